// Tests of the main window over the fake services (and, for mounting, over the engine): the splash
// hand-over, building the window, the commands of the command line and of a second start, the
// refresh on device arrival and its deferral while drive numbers are held, the column rules, the
// window settings, the modal bracket, the Where bar and closing.
#include "e_uEngine.h"
#include "uMain.h"

#include "MountedVolumes.h"
#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uBreadcrumbs.h"
#include "uCloseDialog.h"
#include "uEngineServices.h"
#include "uFileList.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uNavigation.h"
#include "uPopupMenu.h"
#include "uProgramInstance.h"
#include "uRecoveryList.h"
#include "uServiceFakes.h"
#include "uSplash.h"
#include "uWhere.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test a window over fake services, in a program folder of its own. SetUp fills the
// settings globals that the window reads, a test changes those it cares about, and then MakeForm
// builds the window or ShowForm builds and shows it. The hooks write what the window asks of the
// toolbar, the path and the list into the drive model's log, so one log holds the service calls
// and the hook calls in the order they came.
class MainFormTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // The program's folder: the language files, and the settings file written on close.
        std::filesystem::create_directory_symlink(BuildDir() / "Language", FRoot.Path() / "Language");
        SetProgramFolder(FRoot.Path().string());
        // The settings are program-wide globals and outlive a test, so they are reset before the
        // values below are assigned. In the other order the reset would wipe the bounds that the
        // window tests count on.
        ResetSettings();
        MainLanguage = "English";
        LoadInterfaceLanguage("English");
        MainMaximize = false;
        MainLeft = 40;
        MainTop = 30;
        MainWidth = 1000;
        MainHeight = 700;
        // Closing asks nothing unless a test clears this, so a close in a test that is about
        // something else does not wait for an answer.
        MainDontAskOnClose = true;
        Fakes = std::make_unique<TFakeServices>();
    }

    // The window goes first because it still refers to the fakes, and the fakes go before the base
    // class cleans up. The global hooks are emptied because their lambdas may refer to locals of
    // the test that has just ended.
    void TearDown() override
    {
        Form.reset();
        Fakes.reset();
        OnGetScreenSize = nullptr;
        OnBringToFront = nullptr;
        SetProgressHooks({});
        TUiTest::TearDown();
    }

    // Builds the window without showing it. The hooks are attached once the constructor has
    // returned, so what the window asks for while it is being built does not reach the log through
    // them. A test that wants to see such calls has to cause them again.
    TfMain& MakeForm()
    {
        Form = std::make_unique<TfMain>(Services);
        Form->OnOpenPath = [this](const std::string& APath) { Log().Add("OpenPath " + APath); };
        Form->OnRefreshFolder = [this] { Log().Add("RefreshFolder"); };
        Form->OnFoldersChange = [this] { Log().Add("FoldersChange"); };
        Form->OnSetToolbarPanelVisible = [this](TToolbarPanel APanel, bool AVisible) {
            Log().Add("ToolbarPanel " + std::to_string(static_cast<int>(APanel)) + " " + (AVisible ? "1" : "0"));
        };
        return *Form;
    }

    TfMain& ShowForm()
    {
        MakeForm();
        Form->show();
        // Waits for the splitter to have a width, not just for the window to be visible: column
        // sizes read before the first layout would say nothing. The processEvents after it
        // delivers what the show has queued.
        EXPECT_TRUE(WaitUntil([this] { return Form->isVisible() && Form->spColumns->width() > 0; }));
        QCoreApplication::processEvents();
        return *Form;
    }

    // The log lives in the fake drive model, so it goes when the fakes are reset. A test that
    // drops the fakes for the engine must not use the hooks of MakeForm afterwards.
    TCallLog& Log() { return Fakes->DriveModel.Log; }
    // The calls without the folder model's, which follow every drive added.
    std::vector<std::string> DriveCalls()
    {
        std::vector<std::string> Result;
        // A search with rfind from position 0 is the starts-with test used throughout this file:
        // the match cannot begin later than the first character, so the rest of the line is not
        // looked at.
        for (const std::string& Line : Log().Lines())
            if (Line.rfind("Folders.", 0) != 0)
                Result.push_back(Line);
        return Result;
    }
    TFakeDrives& Drives() { return Fakes->DriveModel.FakeDrives; }

    // Writes ASize zero bytes under the test's own folder and returns the full path. The tests
    // that use it need a file that exists, not one with a readable content.
    std::string MakeFile(const std::string& AName, int64_t ASize = 4096)
    {
        const std::filesystem::path Path = FRoot.Path() / AName;
        std::ofstream(Path, std::ios::binary) << std::string(static_cast<size_t>(ASize), '\0');
        return Path.string();
    }

    // Members are destroyed in reverse order, the window before the fakes and the fakes before the
    // folder. The order of the declarations therefore matches the one TearDown keeps, and holds
    // also when TearDown has not reset them.
    TTempDir FRoot;
    std::unique_ptr<TFakeServices> Fakes;
    std::unique_ptr<TfMain> Form;
};

enum TAnswer
{
    anOk,
    anCancel
};

// Answers the next close dialog: ticks its box when asked, runs ADuring, then presses the button.
void AnswerCloseDialog(TAnswer AAnswer, bool ATick, std::function<void()> ADuring = {})
{
    // The question runs its own event loop inside close(), so the answer has to be prepared
    // beforehand. The timer polls every 10 ms and does nothing until the active modal widget is a
    // close dialog that is already visible.
    auto* Timer = new QTimer(qApp);
    // The arguments are captured by value, as this function has returned long before the timer
    // fires. ADuring may still refer to locals of the test, which waits inside close() meanwhile.
    QObject::connect(Timer, &QTimer::timeout, qApp, [=] {
        auto* Dialog = qobject_cast<TfCloseDialog*>(QApplication::activeModalWidget());
        if (!Dialog || !Dialog->isVisible())
            return;
        // The timer is stopped before ADuring runs and the button is clicked: ADuring may send
        // events, and a further tick would answer a second time. It is deleted later, not here,
        // because this code runs inside its own signal.
        Timer->stop();
        Timer->deleteLater();
        if (ATick)
            Dialog->cbDontAsk->setChecked(true);
        if (ADuring)
            ADuring();
        (AAnswer == anOk ? Dialog->btnOk : Dialog->btnCancel)->click();
    });
    Timer->start(10);
}

int64_t Elapsed(const QElapsedTimer& ATimer)
{
    return ATimer.elapsed();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------

TEST_F(MainFormTest, TheSplashLastsASecondWhileTheMessageLoopRuns)
{
    // The splash reads this clock instead of the real one. 250 ms of its time are spent before the
    // window is built, so the hide timer has to be set to the minimum time less 250. The timer
    // itself then waits out that rest in real time.
    int64_t Now = 5000;
    SetSplashClock([&Now] { return Now; });
    ShowSplash();
    ASSERT_NE(GetSplash(), nullptr);
    Now += 250;
    MakeForm();
    // The spy is attached right after the construction. That is early enough, because the window
    // is shown from the splash's timer and no event has been handled since.
    QSignalSpy Shown(Form.get(), &TfMain::FormShown);
    // Building the window does not wait for the splash: the rest of its second is left to a timer.
    EXPECT_FALSE(Form->isVisible());
    ASSERT_NE(GetSplash(), nullptr);
    EXPECT_TRUE(GetSplash()->tmrHide->isActive());
    EXPECT_EQ(GetSplash()->tmrHide->interval(), cSplashMinimumTime - 250);
    // Events posted meanwhile are handled before the hand-over: nothing sleeps.
    bool Handled = false;
    QTimer::singleShot(0, [&Handled] { Handled = true; });
    ASSERT_TRUE(WaitUntil([&] { return Shown.count() > 0; }));
    EXPECT_TRUE(Handled);
    // After the hand-over the splash pointer is null and the main form is registered. A test or a
    // caller that still held the splash would hold a window that is gone.
    EXPECT_EQ(GetSplash(), nullptr);
    EXPECT_EQ(GetMainForm(), Form.get());
    EXPECT_TRUE(Form->isVisible());
}

// With no splash on screen there is no hand-over to wait for, and the constructor leaves the
// showing to its caller. That is why ShowForm calls show() itself.
TEST_F(MainFormTest, WithoutASplashTheWindowWaitsToBeShown)
{
    MakeForm();
    QCoreApplication::processEvents();
    EXPECT_FALSE(Form->isVisible());
}

TEST_F(MainFormTest, BuildingTheWindowFillsTheDriveListWhileLoading)
{
    // Both flags are raised beforehand to see that building the window clears them: a new window
    // starts with no analysis and no search running, whatever the model said before.
    Fakes->DriveModel.Analysing = true;
    Fakes->DriveModel.Searching = true;
    // The two locals start with the wrong answer. If the drive list were never filled, FillAction
    // would not run and the checks after the construction would fail.
    bool LoadingDuringFill = false;
    bool HandlersDuringFill = true;
    // This runs inside the window's constructor, which is the one moment the test is about: the
    // loading flag is set and the two global handlers are not attached yet.
    Drives().FillAction = [&] {
        // Form is not assigned while the constructor is still running, so the window is looked for
        // among the application's top-level widgets instead.
        for (QWidget* Widget : QApplication::topLevelWidgets())
            if (auto* Main = qobject_cast<TfMain*>(Widget))
                LoadingDuringFill = Main->IsLoading();
        // A second start or a device that comes while the enumeration pumps messages waits.
        HandlersDuringFill = OnCommandReceived || OnDeviceChanged;
    };
    MakeForm();
    EXPECT_EQ(Log().Count("Fill"), 1u);
    EXPECT_TRUE(LoadingDuringFill);
    EXPECT_FALSE(HandlersDuringFill);
    EXPECT_FALSE(Form->IsLoading());
    // From here the construction is over: loading is off, the flags raised above are down, and the
    // handlers for a second start and for devices are in place. The order matters, because a
    // command handled during the fill would act on a half-filled list.
    EXPECT_FALSE(Fakes->DriveModel.Analysing);
    EXPECT_FALSE(Fakes->DriveModel.Searching);
    EXPECT_TRUE(OnCommandReceived);
    EXPECT_TRUE(OnDeviceChanged);
    EXPECT_EQ(Form->windowTitle().toStdString(), "Velmora RAID Recovery 2.8");
    ASSERT_NE(Fakes->Preview.Pane, nullptr);
    EXPECT_EQ(Fakes->Preview.Pane->Widget()->parentWidget(), Form->laPreview);
    EXPECT_FALSE(Form->actWhere->isVisible());
    EXPECT_FALSE(Form->actWhereBar->isVisible());

    // The regions: the button bar, three columns and the two panes of the right one.
    EXPECT_EQ(Form->pnButtons->height(), TfMain::cButtonsHeight);
    // The column code addresses the panes by position, so the order left, main, right is checked
    // along with their number. The same goes for the preview above the recovery list in the right
    // column.
    EXPECT_EQ(Form->spColumns->count(), 3);
    EXPECT_EQ(Form->spColumns->widget(0), Form->laLeft);
    EXPECT_EQ(Form->spColumns->widget(1), Form->laMain);
    EXPECT_EQ(Form->spColumns->widget(2), Form->laRight);
    EXPECT_EQ(Form->spRightPanels->widget(0), Form->laPreview);
    EXPECT_EQ(Form->spRightPanels->widget(1), Form->laRecoveryList);
    // A collapsible pane could be dragged to nothing, which the minimum widths and heights of the
    // column rules do not allow.
    EXPECT_FALSE(Form->spColumns->childrenCollapsible());
    EXPECT_FALSE(Form->spRightPanels->childrenCollapsible());
    for (QWidget* Region : {Form->laLeft, Form->laMain, Form->laRight, Form->laPreview, Form->laRecoveryList,
                            Form->laToolbar, Form->laStatusBar})
        EXPECT_NE(Region->layout(), nullptr) << Region->objectName().toStdString();

    // Unbound services leave the window without their parts.
    Form.reset();
    ResetServices();
    // The drive model is the one service bound again. The window can be built with it alone; it
    // then has no preview pane and reports no wizard as showing.
    Services.DriveModel = &Fakes->DriveModel;
    MakeForm();
    EXPECT_EQ(Form->frmPreview, nullptr);
    EXPECT_FALSE(Form->IsMasterShowing());
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

TEST_F(MainFormTest, ACommandIsAPrefixInAnyCaseFollowedByItsArgument)
{
    // The prefix is matched without regard to case and the argument is taken as it stands. Of the
    // two blanks after Dsk_File one belongs to the prefix and one stays in the path, so the log
    // shows two blanks after Mount. A prefix without an argument, or without the blank that
    // dsk_file needs, gives no call.
    struct
    {
        const char* Command;
        bool WizardShown;
        const char* Call; // empty: nothing at all
    } const Cases[] = {
        {"DSK_FILE /x.img", false, "Mount /x.img 1"},
        {"dsk_file /x.img", false, "Mount /x.img 1"},
        {"Dsk_File  /y y.dsk", false, "Mount  /y y.dsk 1"},
        {"dsk_file ", false, ""},
        {"dsk_file", false, ""},
        {"dsk_file/x.img", false, ""},
        {"path_", false, ""},
        {"path_/a b", false, "OpenPath /a b"},
        {"PATH_/a b", false, "OpenPath /a b"},
        {"path_/a b", true, ""},
        {"dsk_file /x.img", true, "Mount /x.img 1"},
        {"_HELPER", false, ""},
        {"", false, ""},
        {"/some/file", false, ""},
    };
    MakeForm();
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string("'") + Case.Command + "'" + (Case.WizardShown ? " with a wizard" : ""));
        Log().Clear();
        // An open wizard stops path_ but not dsk_file: going to a folder would move the tree away
        // under the wizard, while a new drive is just added to the list.
        Fakes->Wizards.AnalyseMasterVisible = Case.WizardShown;
        Form->ProcessCommand(Case.Command);
        // An empty Call stands for an empty list of calls, not for a list with an empty line in
        // it; the comparison below would tell the two apart.
        std::vector<std::string> Expected =
            *Case.Call ? std::vector<std::string>{Case.Call} : std::vector<std::string>{};
        // A drive that arrives while a wizard is open only re-fills the list.
        if (Case.WizardShown && !Expected.empty() && Expected.front().rfind("Mount", 0) == 0)
            Expected.push_back("RefreshFolder");
        EXPECT_EQ(DriveCalls(), Expected);
    }
    // Either wizard stops "path_".
    Log().Clear();
    // The first wizard's flag is cleared before the second one's is set, so the refusal that
    // follows can come from the recovery wizard alone.
    Fakes->Wizards.AnalyseMasterVisible = false;
    Fakes->Wizards.RecoveryMasterVisible = true;
    EXPECT_TRUE(Form->IsMasterShowing());
    Form->ProcessCommand("path_/a");
    EXPECT_TRUE(Log().Lines().empty());
}

// This goes through the handler of a second start, where the argument is checked before it is
// used. In these cases a relative path, a missing file, a folder given to dsk_file and a file
// given to path_ lead to no call. The path is also normalised: the /./ in the middle and the slash
// at the end are gone from the call that follows.
TEST_F(MainFormTest, AForwardedCommandComesToTheFrontAndPassesTheChannelChecks)
{
    // The name holds a blank on purpose: the argument is everything after the prefix, not its
    // first word.
    const std::string Image = MakeFile("disk one.dsk");
    std::filesystem::create_directory(FRoot.Path() / "Docs");
    const std::string Folder = (FRoot.Path() / "Docs").string();
    struct
    {
        std::string Command;
        std::string Call;
    } const Cases[] = {
        {"dsk_file " + Image, "Mount " + Image + " 1"},
        {"DSK_FILE " + Image, "Mount " + Image + " 1"},
        {"dsk_file " + FRoot.Path().string() + "/./disk one.dsk", "Mount " + Image + " 1"},
        {"dsk_file disk one.dsk", ""},
        {"dsk_file " + FRoot.Path().string() + "/missing.dsk", ""},
        {"dsk_file " + Folder, ""},
        {"path_" + Folder, "OpenPath " + Folder},
        {"PATH_" + Folder + "/", "OpenPath " + Folder},
        {"path_" + Image, ""},
        {"path_Docs", ""},
        {"", ""},
        {"anything else", ""},
    };
    int Fronts = 0;
    OnBringToFront = [&] { ++Fronts; };
    MakeForm();
    for (const auto& Case : Cases) {
        SCOPED_TRACE("'" + Case.Command + "'");
        Log().Clear();
        // The count is compared with the one before the call, so each case proves its own call to
        // the front, also the refused commands and the empty one.
        const int Before = Fronts;
        // The global handler is called directly, as the channel between two program starts would
        // call it. It was attached by the constructor of the window made above.
        OnCommandReceived(Case.Command);
        EXPECT_EQ(Fronts, Before + 1) << "every forwarded start brings the window to the front";
        EXPECT_EQ(DriveCalls(), Case.Call.empty() ? std::vector<std::string>{} : std::vector<std::string>{Case.Call});
    }
}

TEST_F(MainFormTest, TheCommandLineIsHandledOnceAfterTheFirstShow)
{
    const std::string Image = MakeFile("start.dsk");
    // DriveCalls is what the command line leads to, RaidMasters how often the RAID wizard opens.
    // An argument after the program's name, even the unknown one, keeps the wizard away although
    // the setting asks for it; it opens in the one case that has the setting and no argument.
    struct
    {
        const char* Name;
        std::vector<std::string> Arguments;
        bool ShowOnStartup;
        std::vector<std::string> DriveCalls;
        size_t RaidMasters;
    } const Cases[] = {
        {"an image", {"velmora-raid-recovery", "dsk_file " + Image}, false, {"Mount " + Image + " 1"}, 0},
        {"an image and the wizard setting",
         {"velmora-raid-recovery", "dsk_file " + Image},
         true,
         {"Mount " + Image + " 1"},
         0},
        {"an unknown argument", {"velmora-raid-recovery", "--verbose"}, true, {}, 0},
        {"the wizard setting", {"velmora-raid-recovery"}, true, {}, 1},
        {"nothing", {"velmora-raid-recovery"}, false, {}, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<const char*> Arguments;
        for (const std::string& Argument : Case.Arguments)
            Arguments.push_back(Argument.c_str());
        // SetParams gets pointers into the strings of the case. Those live in the table, so they
        // stay valid until the window of this pass has read them and is gone.
        SetParams(static_cast<int>(Arguments.size()), Arguments.data());
        MasterShowOnStartup = Case.ShowOnStartup;
        Fakes->RaidMaster.Log.Clear();
        Fakes->Preview.Log.Clear();
        // The clock starts before the timer can: what it shows is never less than the timer's wait.
        QElapsedTimer Clock;
        Clock.start();
        ShowForm();
        // Cleared after the window is shown, so that the log holds what the start-up timer does
        // and not the filling of the drive list that belongs to the construction.
        Log().Clear();
        EXPECT_TRUE(Form->tmrOnShow->isActive());
        ASSERT_TRUE(WaitUntil([&] { return !Form->tmrOnShow->isActive(); }));
        // A timer may fire a little before its interval is over, so 20 ms are allowed for. The
        // check is there to see that the command waits for the timer and does not run inside the
        // show.
        EXPECT_GE(Elapsed(Clock), TfMain::cOnShowInterval - 20);
        QCoreApplication::processEvents();
        EXPECT_EQ(DriveCalls(), Case.DriveCalls);
        // The wizard is opened with -1 where opening it for a certain RAID passes that drive's
        // number: at start-up there is no drive to begin with.
        EXPECT_EQ(Fakes->RaidMaster.Log.Count("ShowRaidMaster -1"), Case.RaidMasters);
        if (Case.RaidMasters > 0) {
            EXPECT_EQ(Fakes->Preview.Log.Count("PausePreview"), 1u) << "the RAID wizard opens in the modal bracket";
            EXPECT_EQ(Fakes->Preview.Log.Count("ResumePreview"), 1u);
        }
        Form.reset();
    }
    // The parameters are program-wide, so they are emptied again. Otherwise the next window built
    // in this process would meet the arguments of the last case.
    SetParams(0, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Device arrival
// ---------------------------------------------------------------------------------------------

TEST_F(MainFormTest, OnlyABurstEndingInAnArrivalRefreshesTheDriveList)
{
    // The device watch passes its findings through this queue. A queued call on qApp puts them
    // into the event loop of the main thread, the one thread where the widgets may be touched.
    ProgramInstance.SetMainThreadQueue([](std::function<void()> AProcedure) {
        QMetaObject::invokeMethod(qApp, std::move(AProcedure), Qt::QueuedConnection);
    });
    int WriteEnd = -1;
    // The fake source hands the write end of its channel back through WriteEnd. The test then
    // plays the system by writing one line for each device event.
    ASSERT_TRUE(ProgramInstance.StartDeviceWatch(std::make_unique<TFakeDeviceEventSource>(WriteEnd)));
    ASSERT_GE(WriteEnd, 0);
    MakeForm();
    // The last event of a burst decides: add, remove, add gives one refresh and add, remove gives
    // none. A change that comes with a size counts like an arrival. The events of a burst are not
    // counted one by one, so three lines still give a single refresh.
    struct
    {
        const char* Name;
        std::vector<std::string> Events;
        size_t Refreshes;
    } const Cases[] = {
        {"a burst ending in an arrival", {"add /dev/sdx 2048", "remove /dev/sdx 0", "add /dev/sdx 2048"}, 1},
        {"a removal alone", {"remove /dev/sdx 0"}, 0},
        {"a burst ending in a removal", {"add /dev/sdy 2048", "remove /dev/sdy 0"}, 0},
        {"one arrival", {"add /dev/sdz 4096"}, 1},
        {"media put into a reader", {"change /dev/sdz 8192"}, 1},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Log().Clear();
        for (const std::string& Event : Case.Events) {
            const std::string Line = Event + "\n";
            // The length written is checked, because a line cut short would be read as another
            // event or as none, and the count at the end would be wrong for a reason that has
            // nothing to do with the window.
            ASSERT_EQ(write(WriteEnd, Line.data(), Line.size()), static_cast<ssize_t>(Line.size()));
            // A condition that is never true makes WaitUntil a plain pause that keeps the event
            // loop running. The events of one burst come 30 ms apart and the long wait follows
            // after the last.
            WaitUntil([] { return false; }, 30);
        }
        // Waits out the debounce time and 400 ms more before counting, so that a refresh too many
        // is found just as a missing one is.
        WaitUntil([] { return false; }, cDeviceTimerInterval + 400);
        EXPECT_EQ(Log().Count("DeviceInserted"), Case.Refreshes);
    }
    close(WriteEnd);
}

TEST_F(MainFormTest, NoRefreshWhileDriveNumbersAreHeldAndOneSoonAfter)
{
    bool ProgressShowing = false;
    TProgressHooks Hooks;
    // The hook reads a local of this test. TearDown installs empty hooks, so nothing asks for that
    // local once the test is over.
    Hooks.IsShowing = [&] { return ProgressShowing; };
    SetProgressHooks(Hooks);
    QDialog Tool;
    Tool.setWindowModality(Qt::ApplicationModal);
    // Each entry switches one reason for a busy drive list on and off. The same sequence then runs
    // for all ten: two arrivals while busy, no refresh, the release, and one refresh. A new reason
    // for holding drive numbers belongs into this table.
    struct
    {
        const char* Name;
        std::function<void(bool)> Set;
    } const Cases[] = {
        {"an analysis", [&](bool A) { Fakes->DriveModel.Analysing = A; }},
        {"a recovery", [&](bool A) { Fakes->DriveModel.Recovering = A; }},
        {"a file search", [&](bool A) { Fakes->DriveModel.Searching = A; }},
        {"the progress dialog", [&](bool A) { ProgressShowing = A; }},
        {"the analysis wizard", [&](bool A) { Fakes->Wizards.AnalyseMasterVisible = A; }},
        {"the signature-search wizard", [&](bool A) { Fakes->Wizards.DeepAnalyseMasterVisible = A; }},
        {"the recovery wizard", [&](bool A) { Fakes->Wizards.RecoveryMasterVisible = A; }},
        {"the RAID wizard", [&](bool A) { Fakes->RaidMaster.RaidMasterVisible = A; }},
        {"the disk-image wizard", [&](bool A) { Fakes->DiskTools.SaveImageVisible = A; }},
        {"a modal tool", [&](bool A) { Tool.setVisible(A); }},
    };
    MakeForm();
    // The list is set to drives because an arrival refreshes the shown list only then. The test
    // after this one shows the kinds of list that stay as they are.
    ViewCategory = vcDrives;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Log().Clear();
        Case.Set(true);
        QCoreApplication::processEvents();
        EXPECT_TRUE(Form->IsDriveListBusy());
        // Two arrivals are announced while busy and a single refresh is expected later: the wish
        // is remembered as a running timer, not as a number.
        Form->DeviceChanged(true);
        Form->DeviceChanged(true);
        // Two intervals and 50 ms are long enough for the timer to run out more than once. That it
        // is still active afterwards shows that it goes on asking while the list is busy, where a
        // timer that fired once would have lost the arrival.
        WaitUntil([] { return false; }, 2 * TfMain::cDeviceInsertedInterval + 50);
        EXPECT_EQ(Log().Count("DeviceInserted"), 0u) << "nothing renumbered while busy";
        EXPECT_TRUE(Form->tmrDeviceInserted->isActive());
        // Once the list is free the debounce timer, still running at its interval, renumbers.
        Case.Set(false);
        EXPECT_TRUE(Form->tmrDeviceInserted->isActive());
        EXPECT_EQ(Form->tmrDeviceInserted->interval(), TfMain::cDeviceInsertedInterval);
        ASSERT_TRUE(WaitUntil([&] { return Log().Count("DeviceInserted") > 0; }));
        // One more interval is waited after the refresh has been seen, to catch a second one. The
        // log is then compared as a whole, which also fixes the order: first the numbers, then the
        // list.
        WaitUntil([] { return false; }, TfMain::cDeviceInsertedInterval + 50);
        EXPECT_EQ(Log().Lines(), (std::vector<std::string>{"DeviceInserted", "RefreshFolder"}));
        EXPECT_FALSE(Form->tmrDeviceInserted->isActive());
    }
}

TEST_F(MainFormTest, AnArrivalWhileIdleRefreshesAtOnce)
{
    // With nothing busy the arrival is handled inside the call, so the log is compared without
    // letting the event loop run. Only the drive list is filled again; the other kinds just get
    // the new numbers.
    struct
    {
        TViewCategory Category;
        std::vector<std::string> Calls;
    } const Cases[] = {
        {vcDrives, {"DeviceInserted", "RefreshFolder"}},
        {vcFiles, {"DeviceInserted"}},
        {vcSubDrives, {"DeviceInserted"}},
    };
    MakeForm();
    for (const auto& Case : Cases) {
        SCOPED_TRACE(static_cast<int>(Case.Category));
        ViewCategory = Case.Category;
        Log().Clear();
        Form->DeviceChanged(true);
        EXPECT_EQ(Log().Lines(), Case.Calls);
        // A call with false stands for something other than an arrival. It adds nothing to the
        // log, which is why the same lines are expected as before, and it leaves no timer behind.
        Form->DeviceChanged(false);
        EXPECT_EQ(Log().Lines(), Case.Calls);
        EXPECT_FALSE(Form->tmrDeviceInserted->isActive());
    }
}

// ---------------------------------------------------------------------------------------------
// Columns
// ---------------------------------------------------------------------------------------------

TEST_F(MainFormTest, TheFileListColumnKeepsItsMinimumWidth)
{
    // Both side columns have the minimum 150, the main column too. At 700 the main column would
    // get 700 - 280 - 300 = 120, so 30 are taken from the right one: 280, 150, 270. At 500 the
    // right one gives all it can, down to 150, and the left one gives the rest: 500 - 150 - 150 =
    // 200. At 580 the right column has just reached its minimum and the left one is still whole.
    struct
    {
        double Width;
        double Left;
        double Right;
        TColumnWidths Expected;
    } const Cases[] = {
        {700, 280, 300, {280, 150, 270}}, {500, 280, 300, {200, 150, 150}}, {1000, 280, 300, {280, 420, 300}},
        {730, 280, 300, {280, 150, 300}}, {729, 280, 300, {280, 150, 299}}, {580, 280, 300, {280, 150, 150}},
        {600, 200, 151, {200, 249, 151}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Width);
        // The function is static and works on plain numbers, so the rule is tested without a
        // window. The splitters' own width is not part of it; the caller takes that off first.
        const TColumnWidths Result = TfMain::pnMainResize(Case.Width, Case.Left, Case.Right, 150, 150);
        EXPECT_DOUBLE_EQ(Result.Left, Case.Expected.Left);
        EXPECT_DOUBLE_EQ(Result.Main, Case.Expected.Main);
        EXPECT_DOUBLE_EQ(Result.Right, Case.Expected.Right);
    }
}

TEST_F(MainFormTest, TheRecoveryListLeavesThePreviewItsMinimumHeight)
{
    // The limit is the column less the splitter and the preview's minimum: 700 - 4 - 150 = 546. A
    // wish of 546 passes and 547 is cut by one. In a column of 300 only 146 would be left, so the
    // list's own minimum of 150 wins.
    struct
    {
        double Column;
        double Wanted;
        double Expected;
    } const Cases[] = {
        {700, 650, 546}, {700, 300, 300}, {700, 546, 546}, {700, 547, 546}, {300, 300, 150}, {100, 300, 150},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Column) + " " + std::to_string(Case.Wanted));
        const double Height = TfMain::laRightResize(Case.Column, Case.Wanted, 4, 150);
        EXPECT_DOUBLE_EQ(Height, Case.Expected);
        // The preview's share is checked only where the column has room for both minimums. With
        // 300 the list takes 150 and leaves the preview 146, which is the accepted result and not
        // a breach of the rule.
        if (Case.Column - 4 - Case.Expected >= 150) {
            EXPECT_GE(Case.Column - 4 - Height, 150.0) << "the preview keeps 150";
        }
    }
}

TEST_F(MainFormTest, NarrowingTheWindowTakesFromTheRightColumnFirst)
{
    MainTreeWidth = 280;
    MainRightPanelsWidth = 300;
    ShowForm();
    // The window's own minimum size is lifted, or it would stop the resizing before the narrow
    // steps are reached.
    Form->setMinimumSize(0, 0);
    // Three columns have two splitters between them, and their width is not the columns' to share.
    // All the expected sizes are therefore computed from the window's width less this amount.
    const int Handles = 2 * TfMain::cSplitterSize;
    // The steps follow one another on the same window, so each starts from the widths the last one
    // left. Narrowing takes from the right column and then from the left. Widening to 900 gives
    // neither of them anything back: both keep what they were cut to and the main column gets the
    // whole gain.
    struct
    {
        int Width;
        QList<int> Sizes;
    } const Steps[] = {
        {1000, {280, 1000 - Handles - 580, 300}},
        {600, {280, 150, 600 - Handles - 430}},
        {500, {500 - Handles - 300, 150, 150}},
        {900, {500 - Handles - 300, 900 - Handles - 150 - (500 - Handles - 300), 150}},
    };
    for (const auto& Step : Steps) {
        SCOPED_TRACE(Step.Width);
        Form->resize(Step.Width, Form->height());
        EXPECT_TRUE(WaitUntil([&] { return Form->spColumns->width() == Step.Width; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(Form->spColumns->sizes(), Step.Sizes);
        // The splitter's sizes are its intention, the widget's width is the result. Both are
        // compared, so a minimum size somewhere inside the main column could not push it wider
        // unseen.
        EXPECT_EQ(Form->laMain->width(), Step.Sizes[1]);
    }
}

TEST_F(MainFormTest, AStoredRecoveryListHeightLeavesRoomForThePreview)
{
    PreviewIsOn = true;
    RecoveryListIsOn = true;
    // More than the column can give while the preview keeps its minimum. It is set before the
    // window is built, as a height stored by an earlier run on a taller window would be.
    RecoveryListHeight = 650;
    ShowForm();
    ASSERT_TRUE(Form->laPreview->isVisible());
    ASSERT_TRUE(Form->laRecoveryList->isVisible());
    const int Column = Form->spRightPanels->height();
    // Makes sure that the stored height really is too large for this column. On a screen with a
    // much taller window the limit would not apply and the checks below would prove nothing.
    ASSERT_LT(Column - 650 - TfMain::cSplitterSize, TfMain::cSplitterMinSize);
    EXPECT_EQ(Form->laPreview->height(), TfMain::cSplitterMinSize);
    EXPECT_EQ(Form->laRecoveryList->height(), Column - TfMain::cSplitterSize - TfMain::cSplitterMinSize);
    EXPECT_EQ(RecoveryListHeight, 650) << "the stored height stays the wish";

    // The user's move of the splitter is kept.
    QSplitterHandle* Handle = Form->spRecoveryList;
    // The splitter is dragged by events sent straight to its handle. The local position starts one
    // pixel into the handle and the global one is derived from it, since the splitter may work
    // with either.
    const QPoint Start(Handle->width() / 2, 1);
    const QPoint Press = Handle->mapToGlobal(Start);
    const QPoint Target = Press + QPoint(0, 120);
    QMouseEvent Down(QEvent::MouseButtonPress, QPointF(Start), QPointF(Press), Qt::LeftButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(Handle, &Down);
    // A move names no button of its own but has the left one among those held down, which is how
    // Qt reports a drag. Without the held button the handle would take it for mere hovering.
    QMouseEvent Move(QEvent::MouseMove, QPointF(Start + QPoint(0, 120)), QPointF(Target), Qt::NoButton, Qt::LeftButton,
                     {});
    QCoreApplication::sendEvent(Handle, &Move);
    QMouseEvent Up(QEvent::MouseButtonRelease, QPointF(Start + QPoint(0, 120)), QPointF(Target), Qt::LeftButton,
                   Qt::NoButton, {});
    QCoreApplication::sendEvent(Handle, &Up);
    QCoreApplication::processEvents();
    // The recovery list lies below the preview, so moving the handle down by 120 takes 120 from
    // the list and gives them to the preview.
    EXPECT_EQ(Form->laRecoveryList->height(), Column - TfMain::cSplitterSize - TfMain::cSplitterMinSize - 120);
    // The user's own move does rewrite the setting, unlike the limit the window applied by itself
    // above, which left the 650 in place.
    EXPECT_EQ(RecoveryListHeight, Form->laRecoveryList->height());
}

TEST_F(MainFormTest, ThePanelSwitchesShowTheStoredPanes)
{
    struct
    {
        bool Preview;
        bool RecoveryList;
        bool FindFileBar;
        bool ImageBar;
    } const Cases[] = {
        {true, true, true, false},
        {true, false, false, true},
        {false, true, true, true},
        {false, false, false, false},
    };
    // The settings are written before the window is made, since it takes them over on its way to
    // the screen. Each case therefore gets a window of its own, which is dropped at the end of the
    // pass.
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Preview) + std::to_string(Case.RecoveryList));
        PreviewIsOn = Case.Preview;
        RecoveryListIsOn = Case.RecoveryList;
        MainFindFileBar = Case.FindFileBar;
        MainImageBar = Case.ImageBar;
        ShowForm();
        // Showing the panes sets the switches, and the switches write the settings. These two
        // checks see that the start-up does not turn a stored value round on that way.
        EXPECT_EQ(PreviewIsOn, Case.Preview);
        EXPECT_EQ(RecoveryListIsOn, Case.RecoveryList);
        EXPECT_EQ(Form->laPreview->isVisible(), Case.Preview);
        EXPECT_EQ(Form->laRecoveryList->isVisible(), Case.RecoveryList);
        // The right column and its splitter are there as soon as one of the two panes is. The
        // splitter between the panes needs both, since a single pane fills the column.
        EXPECT_EQ(Form->laRight->isVisible(), Case.Preview || Case.RecoveryList);
        EXPECT_EQ(Form->spRight->isVisible(), Case.Preview || Case.RecoveryList);
        EXPECT_EQ(Form->spRecoveryList->isVisible(), Case.Preview && Case.RecoveryList);
        EXPECT_EQ(Form->actPreview->isChecked(), Case.Preview);
        EXPECT_EQ(Form->actRecoveryList->isChecked(), Case.RecoveryList);
        EXPECT_EQ(Form->actFindFileBar->isChecked(), Case.FindFileBar);
        EXPECT_EQ(Form->actImageBar->isChecked(), Case.ImageBar);
        EXPECT_EQ(Form->actRecoveryList->toolTip().toStdString(), Lang::Menu[Case.RecoveryList ? 30 : 29]);

        // Switching them at run time.
        Fakes->Preview.Log.Clear();
        // A trigger flips the stored state, so what is expected from here on is the negation of
        // the case's preview value, while the recovery list stays as it was.
        Form->actPreview->trigger();
        EXPECT_EQ(PreviewIsOn, !Case.Preview);
        EXPECT_EQ(Form->laPreview->isVisible(), !Case.Preview);
        // Off clears the pane; on shows the selection, and with nothing selected the pane stays clear.
        EXPECT_EQ(Fakes->Preview.Log.Count("Pane.ClearPreview"), 1u);
        EXPECT_EQ(Form->laRight->isVisible(), !Case.Preview || Case.RecoveryList);
        Log().Clear();
        Form->actFindFileBar->trigger();
        // Panel 2 is the find bar, and the digit after it is the state now asked for: a bar that
        // was on is sent 0.
        EXPECT_EQ(Log().Lines(),
                  std::vector<std::string>{std::string("ToolbarPanel 2 ") + (Case.FindFileBar ? "0" : "1")});
        Form.reset();
    }
}

TEST_F(MainFormTest, ApplyingTheSettingsShowsTheBarsAsStored)
{
    MainFindFileBar = false;
    MainImageBar = true;
    Form = std::make_unique<TfMain>(Services);
    // The hooks of the toolbar are in place from the start in the program; here the bars are
    // applied again with them.
    Form->OnSetToolbarPanelVisible = [this](TToolbarPanel APanel, bool AVisible) {
        Log().Add("ToolbarPanel " + std::to_string(static_cast<int>(APanel)) + " " + (AVisible ? "1" : "0"));
    };
    Log().Clear();
    Form->ApplySettings(true);
    // Two lines in a fixed order: the find bar as panel 2 with its stored 0, then the image bar as
    // panel 3 with its stored 1.
    EXPECT_EQ(Log().Lines(), (std::vector<std::string>{"ToolbarPanel 2 0", "ToolbarPanel 3 1"}));
    // Applying a setting must not write it back changed. A switch that toggled instead of taking
    // the stored value would show up here.
    EXPECT_FALSE(MainFindFileBar);
    EXPECT_TRUE(MainImageBar);
}

// ---------------------------------------------------------------------------------------------
// Window settings
// ---------------------------------------------------------------------------------------------

TEST_F(MainFormTest, TheFirstStartIsCentredOnTheScreen)
{
    // The screen is 1280 by 1024. The default window of 1024 by 768 leaves 256 in both directions,
    // and half of that is the 128 expected for left and top.
    OnGetScreenSize = [](double& AWidth, double& AHeight) {
        AWidth = 1280;
        AHeight = 1024;
        return true;
    };
    // The fixture has put bounds of its own into the settings. They are reset here, so that
    // LoadSettings, finding no file, has to work the position out from the screen.
    ResetSettings();
    ASSERT_FALSE(std::filesystem::exists(GetSettingsFileName()));
    LoadSettings();
    EXPECT_DOUBLE_EQ(MainLeft, 128);
    EXPECT_DOUBLE_EQ(MainTop, 128);
    MakeForm();
    // The window has not been shown yet, so its position and size are still the normal ones, while
    // the state flag already says maximised. This way both can be checked on one window.
    EXPECT_EQ(Form->pos(), QPoint(128, 128));
    EXPECT_EQ(Form->size(), QSize(1024, 768));
    EXPECT_TRUE(Form->windowState() & Qt::WindowMaximized) << "maximised by default";
}

// Also run under xvfb-run, where the window system reports the states itself.
TEST_F(MainFormTest, AMaximisedWindowStoresOnlyMaximize)
{
    MainLeft = 40;
    MainTop = 30;
    MainWidth = 1000;
    MainHeight = 700;
    ShowForm();
    // The normal geometry is noted while the window is not maximised. It is compared with the one
    // after maximising at the end of the test.
    const QRect Normal = Form->normalGeometry();
    // The handler of the timer is called directly instead of waiting for its interval. This first
    // call copies the normal bounds into the settings and gives the values that must survive the
    // maximising.
    Form->tmrFormPosTimer();
    EXPECT_FALSE(MainMaximize);
    EXPECT_DOUBLE_EQ(MainWidth, Form->width());
    const double Left = MainLeft;
    const double Top = MainTop;
    const double Width = MainWidth;
    const double Height = MainHeight;

    Form->showMaximized();
    ASSERT_TRUE(WaitUntil([&] { return (Form->windowState() & Qt::WindowMaximized) != 0; }));
    Form->tmrFormPosTimer();
    EXPECT_TRUE(MainMaximize);
    // While maximised only the flag may change. If the bounds followed as well, the next start
    // would restore a window of the size of the whole screen and the user's own size would be
    // lost.
    EXPECT_DOUBLE_EQ(MainLeft, Left);
    EXPECT_DOUBLE_EQ(MainTop, Top);
    EXPECT_DOUBLE_EQ(MainWidth, Width);
    EXPECT_DOUBLE_EQ(MainHeight, Height);
    EXPECT_TRUE(Form->tmrFormPos->isActive()) << "the timer runs on";
    // Applying the settings with false must neither bring the window back to normal nor touch the
    // stored bounds. The normal geometry is checked too, since it is what the window returns to.
    Form->ApplySettings(false);
    EXPECT_TRUE(MainMaximize);
    EXPECT_DOUBLE_EQ(MainWidth, Width);
    EXPECT_EQ(Form->normalGeometry().size(), Normal.size());

    Form->close();
    // Closing writes the settings file, which is now read back by a separate reader: the flag is
    // stored together with the normal size and not with that of the screen.
    TIniFile Saved;
    ASSERT_TRUE(Saved.LoadFromFile(GetSettingsFileName()));
    EXPECT_TRUE(Saved.ReadBool("Main", "Maximize", false));
    EXPECT_DOUBLE_EQ(Saved.ReadFloat("Main", "Width", 0), Width);
    EXPECT_DOUBLE_EQ(Saved.ReadFloat("Main", "Height", 0), Height);
}

TEST_F(MainFormTest, TheActiveWindowCopiesItsBoundsEveryTwoSeconds)
{
    // The window is not shown in this test. Activation and deactivation are called as handlers,
    // and the test looks at the timer alone: it runs just while the window is active, so an
    // inactive window does not go on copying its bounds.
    MakeForm();
    EXPECT_FALSE(Form->tmrFormPos->isActive());
    Form->FormActivate();
    EXPECT_TRUE(Form->tmrFormPos->isActive());
    EXPECT_EQ(Form->tmrFormPos->interval(), TfMain::cFormPosInterval);
    Form->FormDeactivate();
    EXPECT_FALSE(Form->tmrFormPos->isActive());
}

TEST_F(MainFormTest, TheSettingsFileHoldsTheColumnWidthsAfterClosing)
{
    VELMORA_NEED_TOOL("python3");
    // Two widths that are neither the defaults of this file's other tests nor equal to each other,
    // so a swap of the two columns would be noticed.
    MainTreeWidth = 312;
    MainRightPanelsWidth = 333;
    ShowForm();
    const QList<int> Sizes = Form->spColumns->sizes();
    ASSERT_EQ(Sizes.size(), 3);
    EXPECT_EQ(Sizes[0], 312);
    EXPECT_EQ(Sizes[2], 333);
    EXPECT_TRUE(Form->close());
    // The file is read by Python's configparser, so the check does not rest on the program's own
    // reader. Setting optionxform to str keeps the case of the keys, and utf-8-sig drops a byte
    // order mark if the file begins with one.
    const std::string Script = "import configparser; c = configparser.ConfigParser(); c.optionxform = str; "
                               "c.read('" +
                               GetSettingsFileName() +
                               "', encoding='utf-8-sig'); m = c['Main']; "
                               "print(m['TreeWidth'], m['RightPanelsWidth'], m['Maximize'])";
    std::string Output;
    ASSERT_EQ(RunCommand("python3 -c \"" + Script + "\"", &Output), 0) << Output;
    double Tree = 0;
    double Right = 0;
    int Maximize = -1;
    // The scan returns the number of values read. Anything but 3 means that a key was missing or
    // not a number, and the output is then shown with the failure.
    ASSERT_EQ(std::sscanf(Output.c_str(), "%lf %lf %d", &Tree, &Right, &Maximize), 3) << Output;
    EXPECT_DOUBLE_EQ(Tree, Sizes[0]);
    EXPECT_DOUBLE_EQ(Right, Sizes[2]);
    EXPECT_EQ(Maximize, 0);
}

// ---------------------------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------------------------

TEST_F(MainFormTest, CancelInTheCloseQuestionKeepsTheWindowAndTheSetting)
{
    MainDontAskOnClose = false;
    ShowForm();
    // The box is ticked in both rounds, so the button alone makes the difference. Cancel drops the
    // tick together with the question and writes nothing; OK keeps the tick and saves it to the
    // file.
    AnswerCloseDialog(anCancel, true);
    EXPECT_FALSE(Form->close());
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(MainDontAskOnClose);
    EXPECT_FALSE(std::filesystem::exists(GetSettingsFileName())) << "nothing is written while the window stays";

    AnswerCloseDialog(anOk, true);
    // This round runs on the same window, so it also shows that a cancelled question leaves the
    // window able to ask again.
    EXPECT_TRUE(Form->close());
    EXPECT_FALSE(Form->isVisible());
    EXPECT_TRUE(MainDontAskOnClose);
    TIniFile Saved;
    ASSERT_TRUE(Saved.LoadFromFile(GetSettingsFileName()));
    EXPECT_TRUE(Saved.ReadBool("Main", "DontAskOnClose", false));
}

TEST_F(MainFormTest, ACloseRequestWhileTheQuestionIsOpenIsIgnored)
{
    MainDontAskOnClose = false;
    ShowForm();
    // Starts as true, the state a new close event has. Only a window that refuses the inner event
    // can turn it to false.
    bool Inner = true;
    int Dialogs = 0;
    AnswerCloseDialog(anCancel, false, [&] {
        // The window system's close box, pressed again.
        QCloseEvent Again;
        QCoreApplication::sendEvent(Form.get(), &Again);
        Inner = Again.isAccepted();
        // Counted while the first question is still open. The outer Cancel then ends it, and the
        // window has to be there afterwards.
        for (QWidget* Widget : QApplication::topLevelWidgets())
            if (qobject_cast<TfCloseDialog*>(Widget) && Widget->isVisible())
                ++Dialogs;
    });
    EXPECT_FALSE(Form->close());
    EXPECT_FALSE(Inner);
    EXPECT_EQ(Dialogs, 1);
    EXPECT_TRUE(Form->isVisible());
}

TEST_F(MainFormTest, ACloseQuestionThatFailsDoesNotTrapTheUser)
{
    MainDontAskOnClose = false;
    ShowForm();
    int Asked = 0;
    // The hook replaces the dialog and returns 0, as one that ended without an answer. The window
    // takes that as leave to close and still saves its settings; treating it as Cancel would leave
    // a user whose dialog fails with no way out.
    Form->OnShowCloseDialog = [&](QWidget*, TMsgDlgType, TMsgDlgButtons, const std::string&, const std::string&,
                                  bool&) {
        ++Asked;
        return 0;
    };
    EXPECT_TRUE(Form->close());
    EXPECT_EQ(Asked, 1);
    // Without an answer the setting of the box stays as it was, though the file is written.
    EXPECT_FALSE(MainDontAskOnClose);
    EXPECT_TRUE(std::filesystem::exists(GetSettingsFileName()));
}

TEST_F(MainFormTest, TheCloseQuestionUsesTheLanguageTexts)
{
    MainDontAskOnClose = false;
    ShowForm();
    std::vector<std::string> Texts;
    // The hook takes the dialog's place, notes what it was given and answers Cancel, so the window
    // is still there for the checks. The flag arrives as false: the box is not ticked in advance.
    Form->OnShowCloseDialog = [&](QWidget* AOwner, TMsgDlgType AType, TMsgDlgButtons AButtons, const std::string& AText,
                                  const std::string& ACheckBoxText, bool& AFlag) {
        Texts = {AText, ACheckBoxText};
        EXPECT_EQ(AOwner, Form.get());
        EXPECT_EQ(AType, mtConfirmation);
        EXPECT_EQ(AButtons, mbOKCancel);
        EXPECT_FALSE(AFlag);
        return static_cast<int32_t>(mrCancel);
    };
    EXPECT_FALSE(Form->close());
    EXPECT_EQ(Texts, (std::vector<std::string>{Lang::e_Message[16], Lang::e_Message[17]}));
}

// ---------------------------------------------------------------------------------------------
// Modal bracket, updates, the Where bar, the tree's changes
// ---------------------------------------------------------------------------------------------

TEST_F(MainFormTest, TheModalBracketPausesWhatItIsAskedToAndResumesBoth)
{
    // The two arguments choose what is paused, in the order preview, thumbnails. The pane's own
    // DoBeforeModalForm comes in each of the four cases, even when nothing is paused.
    struct
    {
        bool Preview;
        bool Thumbnails;
        std::vector<std::string> Before;
    } const Cases[] = {
        {true, true, {"PausePreview", "PauseThumbnails", "Pane.DoBeforeModalForm"}},
        {true, false, {"PausePreview", "Pane.DoBeforeModalForm"}},
        {false, true, {"PauseThumbnails", "Pane.DoBeforeModalForm"}},
        {false, false, {"Pane.DoBeforeModalForm"}},
    };
    MakeForm();
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Preview) + std::to_string(Case.Thumbnails));
        Fakes->Preview.Log.Clear();
        Form->BeforeModalForm(Case.Preview, Case.Thumbnails);
        EXPECT_EQ(Fakes->Preview.Log.Lines(), Case.Before);
        Fakes->Preview.Log.Clear();
        // The closing half takes no arguments and does not know what was paused: it resumes both.
        // A resume without a pause before it is therefore a normal call for the preview service.
        Form->AfterModalForm();
        EXPECT_EQ(Fakes->Preview.Log.Lines(), (std::vector<std::string>{"ResumePreview", "ResumeThumbnails"}));
    }
}

// The flag is what other parts of the window ask before they react to changes, so it has to be
// down again as soon as the bracket is closed.
TEST_F(MainFormTest, BeginAndEndUpdateBracketTheUpdatingFlag)
{
    MakeForm();
    EXPECT_FALSE(Form->IsUpdating());
    Form->BeginUpdate();
    EXPECT_TRUE(Form->IsUpdating());
    Form->EndUpdate();
    EXPECT_FALSE(Form->IsUpdating());
}

TEST_F(MainFormTest, TheWhereBarIsOfferedOnlyForAnAnalysedCurrentDrive)
{
    // Offered is true when the current drive has a valid number and either kind of analysis, a
    // partial one included. The number 5 is out of range in a list of one drive. WhereBar is the
    // stored wish, which decides how the bar is shown but not whether it is offered.
    struct
    {
        const char* Name;
        int32_t Current;
        TAnalyseInformation Analysed;
        TAnalyseInformation FullAnalysed;
        bool WhereBar;
        bool Offered;
    } const Cases[] = {
        {"no current drive", -1, aiFull, aiNone, true, false},
        {"a wrong number", 5, aiFull, aiNone, true, false},
        {"not analysed", 0, aiNone, aiNone, true, false},
        {"analysed, bar on", 0, aiPartial, aiNone, true, true},
        {"fully analysed, bar off", 0, aiNone, aiFull, false, true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Drives().Drives.clear();
        const int32_t Drive = Drives().AddDrive("Disk", {dtPhysical});
        // The drive is analysed in the first two cases as well, so what refuses the bar there is
        // the current number alone.
        Drives().Drives[static_cast<size_t>(Drive)].Analysed = Case.Analysed;
        Drives().Drives[static_cast<size_t>(Drive)].FullAnalysed = Case.FullAnalysed;
        Drives().CurrentDrive = Case.Current;
        MainWhereBar = Case.WhereBar;
        MakeForm();
        Log().Clear();
        // The clock starts before the timer can: what it shows is never less than the timer's wait.
        QElapsedTimer Clock;
        Clock.start();
        // The commands become visible inside the call, while the bar waits for the timer. The
        // timer is started only for an offered bar, so a refused one has nothing pending.
        Form->ShowWhereBar(true);
        EXPECT_EQ(Form->actWhere->isVisible(), Case.Offered);
        EXPECT_EQ(Form->actWhereBar->isVisible(), Case.Offered);
        EXPECT_EQ(Form->tmrShowWhere->isActive(), Case.Offered);
        if (Case.Offered) {
            EXPECT_EQ(Form->actWhere->text().toStdString(), Lang::Menu[66]);
            ASSERT_TRUE(WaitUntil([&] { return !Form->tmrShowWhere->isActive(); }));
            // 50 ms are allowed for a timer that fires a little early.
            EXPECT_GE(Elapsed(Clock), TfMain::cShowWhereInterval - 50);
            EXPECT_EQ(Form->actWhereBar->isChecked(), Case.WhereBar);
            EXPECT_EQ(MainWhereBar, Case.WhereBar);
            // Panel 4 is the Where bar. It gets one line with the stored setting as its state, so
            // an offered bar that the user has switched off is sent 0.
            EXPECT_EQ(Log().Lines(),
                      std::vector<std::string>{std::string("ToolbarPanel 4 ") + (Case.WhereBar ? "1" : "0")});
            // A second offer while it shows changes nothing.
            Form->ShowWhereBar(true);
            EXPECT_FALSE(Form->tmrShowWhere->isActive());
        }
        Log().Clear();
        // Withdrawing the offer hides the commands and sends 0 for the panel in each case, also
        // where nothing had been offered. The stored setting is not asked here.
        Form->ShowWhereBar(false);
        EXPECT_FALSE(Form->actWhere->isVisible());
        EXPECT_FALSE(Form->actWhereBar->isVisible());
        EXPECT_EQ(Log().Lines(), std::vector<std::string>{"ToolbarPanel 4 0"});
        Form.reset();
    }
}

TEST_F(MainFormTest, TheFileListFollowsTheTreeOnceItsChangesSettle)
{
    MakeForm();
    Log().Clear();
    // Each change starts the timer again, so a burst of changes gives one refresh once the timer
    // runs out (the burst is made without pumping, so no machine stalls it into two).
    for (int I = 0; I < 10; ++I) {
        Form->FolderListChange();
        EXPECT_TRUE(Form->tmrFolderListChange->isActive());
        EXPECT_EQ(Form->tmrFolderListChange->interval(), TfMain::cFolderListChangeInterval);
    }
    // No event has been handled since the first change, so nothing can have been filled yet: a
    // call made directly from FolderListChange would be seen here.
    EXPECT_EQ(Log().Count("FoldersChange"), 0u);
    ASSERT_TRUE(WaitUntil([&] { return Log().Count("FoldersChange") > 0; }));
    EXPECT_FALSE(Form->tmrFolderListChange->isActive());
    // 100 ms more, to see that the ten changes do not bring a second call.
    WaitUntil([] { return false; }, 100);
    EXPECT_EQ(Log().Count("FoldersChange"), 1u);
}

TEST_F(MainFormTest, ChangingTheLanguageRecaptionsTheModel)
{
    MakeForm();
    Log().Clear();
    // Choosing the language already in use is not skipped: the texts are loaded and handed round
    // again.
    EXPECT_TRUE(Form->ChangeLanguage("English"));
    // The model re-captions itself, then the file list is filled again in the new texts.
    EXPECT_EQ(Log().Lines(), (std::vector<std::string>{"Drives.UpdateLanguage", "Files.UpdateLanguage",
                                                       "Folders.UpdateLanguage", "FoldersChange"}));
    EXPECT_FALSE(Form->IsUpdating());
    Log().Clear();
    // A language without files gives false and leaves the model untouched. The log stays empty, so
    // the refusal comes before the first service is told about the change.
    EXPECT_FALSE(Form->ChangeLanguage("Klingon"));
    EXPECT_TRUE(Log().Lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Over the engine
// ---------------------------------------------------------------------------------------------

TEST_F(MainFormTest, AForwardedImageBecomesOneDriveOfTheEngine)
{
    VELMORA_NEED_TOOL("mkfs.ext4");
    const std::filesystem::path Source = FRoot.Path() / "src";
    std::filesystem::create_directories(Source / "Docs");
    std::ofstream(Source / "Docs" / "a.txt") << "hello\n";
    const std::string Image = (FRoot.Path() / "e.img").string();
    // The option -d fills the new file system from the folder, so no mount is needed. The fixed
    // UUID, label, time and zone leave nothing in the image to chance from one run to the next.
    const std::string Make = "TZ=UTC LC_ALL=C E2FSPROGS_FAKE_TIME=1700000000 mkfs.ext4 -q -F -d '" + Source.string() +
                             "' -U 11111111-2222-3333-4444-555555555555 -L uitest '" + Image + "' 16M >/dev/null 2>&1";
    ASSERT_EQ(RunCommand(Make), 0);
    std::string Size;
    // The size is taken from the system, not from the 16M given to mkfs, and compared below with
    // what the engine reports for the drive.
    ASSERT_EQ(RunCommand("stat -c %s '" + Image + "'", &Size), 0);

    // The fakes are dropped before the engine takes their place among the services. From here on
    // the names with a leading :: are the engine's own globals, as the fixture has a Drives() of
    // its own.
    Fakes.reset();
    BindEngineServices();
    // The window's own handlers: the test's log went with the fakes, and the tree's change timer
    // that the new drive starts may run out before the window goes.
    Form = std::make_unique<TfMain>(Services);
    // The new drive gets the next number, so this value is the old count and the index of the new
    // drive at once.
    const int32_t Before = ::Drives->Count();
    OnCommandReceived("dsk_file " + Image);
    ASSERT_EQ(::Drives->Count(), Before + 1);
    EXPECT_EQ(::Drives->GetSize(Before), std::stoll(Size));
    EXPECT_TRUE(::Drives->IsMounted(Before));
    // The window goes while the services it uses are still bound.
    Form.reset();
    UnbindEngineServices();
}

// ---------------------------------------------------------------------------------------------
// The folder tree over the engine's folder model
// ---------------------------------------------------------------------------------------------

namespace {

// Runs the window over the engine's own drives, files and folders, with fakes for the wizards, the
// preview and the RAID service. A recording list stands in for the file list, so a test reads from
// its log what the list was filled with, in which order and how often.
class MainFolderTreeTest : public MainFormTest
{
protected:
    void SetUp() override
    {
        MainFormTest::SetUp();
        BindEngineServices();
        // BindEngineServices fills the service table, so the fakes are put in after it. Before it
        // they would be overwritten.
        Services.Wizards = &Fakes->Wizards;
        Services.Preview = &Fakes->Preview;
        // The RAID constructor that the settings open after start-up is not what these tests see.
        Services.RaidMaster = &Fakes->RaidMaster;
        Form = std::make_unique<TfMain>(Services);
        // From this call on the fills go to the recording list. It comes before the window is
        // shown, so that the start-up does not fill the real one.
        Form->SetFileList(&FileList);
        Tree = Form->FolderList();
        Form->show();
        ASSERT_TRUE(WaitUntil([this] { return Form->isVisible(); }));
    }
    void TearDown() override
    {
        // The folder model checks itself at the end of each test of this class, while the window
        // and its tree still exist. An empty text means that nothing was found wrong.
        EXPECT_EQ(::Folders->CheckInvariants(), "");
        Form.reset();
        UnbindEngineServices();
        MainFormTest::TearDown();
    }

    // A mounted volume announced to the window; its root node.
    static TTreeViewItem* AddDrive(const std::string& ACaption)
    {
        TDriveInfo Drive;
        Drive.Caption = ACaption;
        // The drive is only announced: no file is made under this path. What a test wants to see
        // below the root it adds to the file list itself.
        Drive.Drive = "/tmp/" + ACaption + ".img";
        Drive.DriveTypes = {dtVolume, dtMounted};
        // 512 bytes by 2048 sectors make a volume of 1 MiB.
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = 2048;
        const int32_t Number = ::Drives->Add(Drive, true);
        return ::Folders->GetRootNode(Number);
    }
    static int64_t DriveOf(TTreeViewItem* AItem)
    {
        // Goes from the tag of the node to the record in the file list, so the node must be one
        // with a file index. A group node has a negative tag and must not be passed.
        return ::Files->List[static_cast<size_t>(AItem->Tag())].FileInfo.aDriveNumber;
    }
    // Folders f1..fN below the root, read into the tree.
    static void ReadFolders(TTreeViewItem* ARoot, int32_t ACount)
    {
        const int32_t Drive = static_cast<int32_t>(DriveOf(ARoot));
        // The folders get the clusters 101, 102 and so on, with the root as their parent. They are
        // in the file list only; the tree shows them once FillDriveNodes has run, which is why
        // that comes last.
        for (int32_t I = 1; I <= ACount; ++I) {
            TFileInfo Info;
            ::Files->ClearInfo(Info, Drive);
            Info.blnFolder = true;
            Info.FirstCluster = 100 + I;
            Info.strName = "f" + std::to_string(I);
            ::Files->Add(Info, cRootCluster, true);
        }
        ::Folders->FillDriveNodes(ARoot);
    }
    std::string LastFill() const
    {
        // Searches the log from its end for a line that begins with Add, which covers the fills
        // with files and with drives. The result is empty if the list has not been filled since
        // the log was cleared.
        for (auto Line = FileList.Log.Lines().rbegin(); Line != FileList.Log.Lines().rend(); ++Line)
            if (Line->rfind("Add", 0) == 0)
                return *Line;
        return {};
    }

    // This member goes before Form, which belongs to the base class. TearDown resets the window
    // first, so the window does not outlive the list it was given.
    TRecordingFileList FileList;
    TFolderList* Tree = nullptr;
};

} // namespace

TEST_F(MainFolderTreeTest, ArrowKeysHeldDownFillTheFileListOnceAfterTheLast)
{
    // Twelve folders are read, the first is selected and ten keys follow, so the selection stays
    // inside the list and does not stop at its end.
    TTreeViewItem* Root = AddDrive("disk");
    ASSERT_NE(Root, nullptr);
    ReadFolders(Root, 12);
    Root->SetExpanded(true);
    ASSERT_TRUE(Root->IsExpanded());
    Tree->SetSelected(Root->CustomItemByIndex(0));
    Tree->setFocus();
    // The blank at the end closes the number. Without it the tag 12 would also match a line for
    // 123.
    const std::string First = "AddFiles " + std::to_string(Root->CustomItemByIndex(0)->Tag()) + " ";
    // The first selection starts the timer as well. Its fill is waited for and cleared from the
    // log, or it would be counted among the fills of the keys.
    ASSERT_TRUE(WaitUntil([&] { return LastFill().rfind(First, 0) == 0; }));
    FileList.Log.Clear();
    // Held-down keys come faster than the change timer runs out: they are sent without the event
    // loop running between them, so no stall of the machine can let the timer run out among them.
    for (int I = 0; I < 10; ++I) {
        QTest::keyClick(Tree, Qt::Key_Down);
        EXPECT_EQ(FileList.Log.Count("Clear"), 0u) << "nothing is filled while the keys come (key " << I << ")";
    }
    // The tree itself follows each key at once: ten steps down from item 0 lead to item 10. Only
    // the file list is late.
    EXPECT_EQ(Tree->Selected(), Root->CustomItemByIndex(10));
    ASSERT_TRUE(WaitUntil([&] { return FileList.Log.Count("Clear") > 0; }));
    // 150 ms more after the first fill, to see that no other follows.
    WaitUntil([] { return false; }, 150);
    EXPECT_EQ(FileList.Log.Count("Clear"), 1u);
    EXPECT_EQ(LastFill().rfind("AddFiles " + std::to_string(Root->CustomItemByIndex(10)->Tag()) + " ", 0), 0u)
        << LastFill();
}

TEST_F(MainFolderTreeTest, GoingUpReselectsTheFolderOneCameFromAndTheKindOfNodeDecidesTheFill)
{
    TTreeViewItem* Root = AddDrive("disk");
    ASSERT_NE(Root, nullptr);
    ReadFolders(Root, 4);
    TTreeViewItem* F3 = Root->CustomItemByIndex(2);
    Tree->SetSelected(F3);
    // The handler is called directly in place of waiting for the tree's timer, so the fill is in
    // the log when the call returns.
    Form->FoldersChange();
    // The first number is the folder shown, the second the item to select in it. It is -1 here, as
    // the folder was not reached from below, and F3 after going up.
    EXPECT_EQ(LastFill(), "AddFiles " + std::to_string(F3->Tag()) + " -1 0");
    EXPECT_EQ(::Drives->Current, DriveOf(F3));
    std::string Name;
    // The name returned is that of the node above, here the drive's root. It is kept for the
    // second call further down, which has to empty it again.
    ASSERT_TRUE(Form->GetUpEnabled(Name));
    EXPECT_EQ(Name, "disk");
    Form->GoUp();
    EXPECT_EQ(Tree->Selected(), Root);
    Form->FoldersChange();
    EXPECT_EQ(LastFill(), "AddFiles " + std::to_string(Root->Tag()) + " " + std::to_string(F3->Tag()) + " 0")
        << "the file list selects the folder one came from";
    // Up again: the group, shown as drives, with the drive's root selected.
    Form->GoUp();
    Form->FoldersChange();
    // A group is filled through AddDrives, not AddFiles, and the number is the root one came from.
    // The kind of node also changes the list to drives and gives it the popup menu of disks.
    EXPECT_EQ(LastFill(), "AddDrives " + std::to_string(Root->Tag()));
    EXPECT_EQ(ViewCategory, vcDrives);
    EXPECT_EQ(FileList.Log.Lines().back(), "PopupMenu pmDisks");
    // Above a group there is nothing to go to: the answer is false, and the name, which still held
    // the drive's, comes back empty.
    EXPECT_FALSE(Form->GetUpEnabled(Name));
    EXPECT_EQ(Name, "");
    Form->GoUp();
    // Going up from the group is allowed and changes nothing, so a caller need not ask first.
    EXPECT_EQ(Tree->Selected(), Root->ParentItem()) << "nothing above a group";
    // While a wizard is shown the file list is left as it is.
    Fakes->Wizards.AnalyseMasterVisible = true;
    FileList.Log.Clear();
    Tree->SetSelected(Root);
    Form->FoldersChange();
    EXPECT_EQ(FileList.Log.Count("Clear"), 0u);
    Fakes->Wizards.AnalyseMasterVisible = false;
}

// A list filled at once for the node just selected (as the analysis wizard's end fills it) is not
// filled again when the tree's change timer runs out: what the user chose in it meanwhile stays.
TEST_F(MainFolderTreeTest, AListFilledAtOnceIsNotFilledAgainWhenTheTreesTimerRunsOut)
{
    TTreeViewItem* Root = AddDrive("disk");
    ReadFolders(Root, 2);
    // Adding the drive and its folders has started the timer. It has to run out first, so that the
    // fills counted below belong to the selections made here.
    ASSERT_TRUE(WaitUntil([this] { return !Form->tmrFolderListChange->isActive(); }));
    // Two nodes are tried, a root and a folder, because the kind of node decides how the list is
    // filled.
    for (TTreeViewItem* Node : {Root, Root->CustomItemByIndex(1)}) {
        Tree->SetSelected(Node);
        ASSERT_TRUE(Form->tmrFolderListChange->isActive());
        FileList.Log.Clear();
        // The list is filled inside the call, and the timer that the selection had started is
        // stopped. Three intervals later the count is still 1.
        Form->RefreshFolder();
        EXPECT_EQ(FileList.Log.Count("Clear"), 1u);
        EXPECT_EQ(LastFill().rfind("AddFiles " + std::to_string(Node->Tag()) + " ", 0), 0u) << LastFill();
        EXPECT_FALSE(Form->tmrFolderListChange->isActive()) << "no second fill is pending";
        WaitUntil([] { return false; }, 3 * TfMain::cFolderListChangeInterval);
        EXPECT_EQ(FileList.Log.Count("Clear"), 1u);
    }
    // While a wizard is shown the list is left as it is, and the timer's fill still comes.
    Fakes->Wizards.AnalyseMasterVisible = true;
    Tree->SetSelected(Root);
    FileList.Log.Clear();
    // Nothing is filled here because of the wizard, so the pending timer must be left alone. If it
    // were stopped, the list would go on showing the node selected before.
    Form->RefreshFolder();
    EXPECT_EQ(FileList.Log.Count("Clear"), 0u);
    EXPECT_TRUE(Form->tmrFolderListChange->isActive());
    Fakes->Wizards.AnalyseMasterVisible = false;
    ASSERT_TRUE(WaitUntil([this] { return FileList.Log.Count("Clear") > 0; }));
    EXPECT_EQ(LastFill().rfind("AddFiles " + std::to_string(Root->Tag()) + " ", 0), 0u) << LastFill();
}

TEST_F(MainFolderTreeTest, AClickOnTheSelectedNodeBringsItsContentBackFromSearchResults)
{
    TTreeViewItem* Root = AddDrive("disk");
    ReadFolders(Root, 2);
    Tree->SetSelected(Root);
    ASSERT_TRUE(WaitUntil([this] { return FileList.Log.Count("Clear") > 0; }));
    FileList.Log.Clear();
    // The list is set to search results without a change in the tree. The click below then hits a
    // node that is already selected, so no change of selection can bring the folder back, only the
    // click itself.
    FileList.SetViewCategory(vcSearchResults);
    const QRect Rect = Tree->GetItemRect(Root);
    ASSERT_FALSE(Rect.isEmpty());
    SendClick(Tree->viewport(), QPoint(Rect.left() + 60, Rect.center().y()));
    ASSERT_TRUE(WaitUntil([this] { return FileList.Log.Count("Clear") > 0; }));
    EXPECT_EQ(ViewCategory, vcFiles);
    EXPECT_EQ(LastFill().rfind("AddFiles " + std::to_string(Root->Tag()), 0), 0u);
    // Without search results a click on the selected node changes nothing.
    WaitUntil([] { return false; }, 100);
    // The second click meets a list that shows the folder already. The log is cleared after a
    // pause, so that a late fill of the first click is not taken for one of the second.
    FileList.Log.Clear();
    SendClick(Tree->viewport(), QPoint(Rect.left() + 60, Rect.center().y()));
    WaitUntil([] { return false; }, 150);
    EXPECT_EQ(FileList.Log.Count("Clear"), 0u);
}

TEST_F(MainFolderTreeTest, ExpandingAnUnreadDriveOpensTheWizardOnceAndExpandsAfterSuccess)
{
    TTreeViewItem* Root = AddDrive("disk");
    ASSERT_TRUE(::Folders->NodeCanBeAnalysed(Root));
    // The wizard fails first: the node stays unread, and the preview is resumed all the same.
    Fakes->Wizards.AnalyseMasterAction = [](TTreeViewItem*) { throw std::runtime_error("wizard failed"); };
    Fakes->Wizards.Log.Clear();
    Fakes->Preview.Log.Clear();
    // The node has not been read, so the window is asked before it opens. One call to the wizard
    // is expected for one attempt; a tree that asked again while the first answer is pending would
    // show 2.
    Root->SetExpanded(true);
    EXPECT_FALSE(Root->IsExpanded());
    EXPECT_EQ(Fakes->Wizards.Log.Count("ShowAnalyseMaster"), 1u);
    EXPECT_EQ(Fakes->Preview.Log.Count("PausePreview"), 1u);
    EXPECT_EQ(Fakes->Preview.Log.Count("ResumePreview"), 1u) << "the bracket closes on error too";
    EXPECT_TRUE(::Folders->NodeCanBeAnalysed(Root));

    // The wizard reads the drive and succeeds: the node opens.
    Fakes->Wizards.AnalyseMasterResult = true;
    // The action adds three folders while the wizard is open, so there is something below the node
    // when the success is reported. The count of 3 checked below comes from here.
    Fakes->Wizards.AnalyseMasterAction = [](TTreeViewItem* AItem) { ReadFolders(AItem, 3); };
    Fakes->Wizards.Log.Clear();
    Root->SetExpanded(true);
    EXPECT_EQ(Fakes->Wizards.Log.Count("ShowAnalyseMaster"), 1u);
    EXPECT_TRUE(Root->IsExpanded());
    EXPECT_EQ(Root->Count(), 3);

    // During an analysis of this drive, another drive asks first; Cancel keeps the analysis.
    TTreeViewItem* Other = AddDrive("other");
    ::Drives->Current = static_cast<int32_t>(DriveOf(Root));
    // The analysis is marked as running on the first drive, which has been made current, and then
    // the node of the other drive is opened.
    Services.DriveModel->SetIsAnalysing(true);
    Fakes->Wizards.Log.Clear();
    {
        // Answers the message boxes that come up in its block, false for Cancel and true for OK.
        // Its scope ends before the next answer is set up, so the two rounds cannot mix.
        TMessageAnswers Answers({false});
        Other->SetExpanded(true);
        EXPECT_EQ(Answers.Answered(), 1u);
    }
    EXPECT_EQ(Fakes->Wizards.Log.Count("ShowAnalyseMaster"), 0u);
    EXPECT_TRUE(Services.DriveModel->IsAnalysing());
    {
        TMessageAnswers Answers({true});
        // The same attempt again, this time with OK: the running analysis is stopped first and the
        // wizard for the other drive opens after it.
        Other->SetExpanded(true);
    }
    EXPECT_FALSE(Services.DriveModel->IsAnalysing()) << "OK stops the running analysis";
    EXPECT_EQ(Fakes->Wizards.Log.Count("ShowAnalyseMaster"), 1u);
}

// A RAID whose layout is incomplete opens the RAID wizard instead, after Message 4 until its box
// has been ticked once; the signature-search folder opens its own wizard, never the analysis one.
TEST_F(MainFolderTreeTest, OpeningARaidWithAnOpenLayoutOrTheSignatureFolderTakesTheirOwnWizards)
{
    std::vector<std::string> Asked;
    bool Tick = false;
    // Stands in for the warning with its check box and notes both texts. Tick decides whether the
    // box comes back ticked, which is how the window learns that it need not warn again.
    Form->OnShowCloseDialog = [&](QWidget*, TMsgDlgType AType, TMsgDlgButtons AButtons, const std::string& AText,
                                  const std::string& ACheckBoxText, bool& AFlag) {
        EXPECT_EQ(AType, mtInformation);
        EXPECT_EQ(AButtons, mbOK);
        Asked.push_back(AText + "|" + ACheckBoxText);
        AFlag = Tick;
        return static_cast<int32_t>(mrOk);
    };
    MainDontWarnRaid = false;
    TDriveInfo Raid;
    Raid.Caption = "array";
    Raid.DriveTypes = {dtVolume, dtRaid};
    Raid.BytesPerSector = 512;
    Raid.SectorsCount = 2048;
    // A level not chosen yet: the layout lacks its fields.
    Raid.RaidInfo.RaidType = rtAuto;
    // The drive is added like a finished one. What marks it as open is the level set above, for
    // which the layout is not complete.
    const int32_t RaidNumber = ::Drives->Add(Raid, true);
    TTreeViewItem* RaidNode = ::Folders->GetRootNode(RaidNumber);
    ASSERT_NE(RaidNode, nullptr);
    const std::string Warning = Lang::Message[4] + "|" + Lang::e_Message[17];
    Fakes->Wizards.Log.Clear();
    Fakes->Preview.Log.Clear();
    // The third pass would answer with an empty box again, but by then the setting has been stored
    // and the hook is not called.
    for (const bool Ticked : {false, true, false}) {
        SCOPED_TRACE(Ticked);
        Tick = Ticked;
        Form->Analyse(RaidNode->Tag(), false, true, true, RaidNode, false);
    }
    // Asked twice: the second answer ticked the box, and the third time nobody asks.
    EXPECT_EQ(Asked, (std::vector<std::string>{Warning, Warning}));
    EXPECT_TRUE(MainDontWarnRaid);
    // The RAID wizard opens in all three passes, with or without the warning, and is given the
    // number of this drive.
    EXPECT_EQ(Fakes->RaidMaster.Log.Count("ShowRaidMaster " + std::to_string(RaidNumber)), 3u);
    EXPECT_EQ(Fakes->Preview.Log.Count("PausePreview"), 3u);
    EXPECT_EQ(Fakes->Preview.Log.Count("ResumePreview"), 3u);
    EXPECT_EQ(Fakes->Wizards.Log.Count("ShowAnalyseMaster"), 0u);
    EXPECT_TRUE(::Folders->NodeCanBeAnalysed(RaidNode)) << "the RAID is not analysed from here";
    // The setting is a global and is put back by hand, since the rest of the test goes on with the
    // same window.
    MainDontWarnRaid = false;

    // A read drive with a signature-search folder that has not been searched yet.
    TTreeViewItem* Root = AddDrive("disk");
    const int32_t Drive = static_cast<int32_t>(DriveOf(Root));
    TFileInfo Info;
    ::Files->ClearInfo(Info, Drive);
    Info.blnFolder = true;
    // The first cluster is what marks a folder as the one of the signature search; the name is
    // free. Other tests in this file give it other names.
    Info.FirstCluster = cDeepAnalyseCluster;
    Info.strName = "Found by signature";
    ::Files->Add(Info, cRootCluster, true);
    ReadFolders(Root, 1);
    TTreeViewItem* Deep = nullptr;
    // The folder is found by asking the model for its kind, as the tree may put it anywhere among
    // the children. Of the two children one is the plain folder f1.
    for (int32_t I = 0; I < Root->Count(); ++I)
        if (::Files->IsDeepAnalyse(Root->CustomItemByIndex(I)->Tag()))
            Deep = Root->CustomItemByIndex(I);
    ASSERT_NE(Deep, nullptr);
    ASSERT_TRUE(::Folders->NodeCanBeAnalysed(Deep));
    // The wizard is cancelled, then ends with success: only then is the folder selected.
    for (const bool Visible : {true, false}) {
        SCOPED_TRACE(Visible);
        // The flag still being set after the call stands for a wizard that has not ended with
        // success: the selection stays. Once it is clear, the folder becomes the selected node.
        Fakes->Wizards.DeepAnalyseMasterVisible = Visible;
        Fakes->Wizards.Log.Clear();
        Form->Analyse(Deep->Tag(), false, true, false, Deep, false);
        EXPECT_EQ(Fakes->Wizards.Log.Count("ShowDeepAnalyseMaster " + std::to_string(Drive)), 1u);
        EXPECT_EQ(Fakes->Wizards.Log.Count("ShowAnalyseMaster"), 0u);
        EXPECT_EQ(Tree->Selected() == Deep, !Visible);
    }
    Fakes->Wizards.DeepAnalyseMasterVisible = false;
}

TEST_F(MainFolderTreeTest, GoingToAnItemShowsItAndTheSelectedOneAgain)
{
    TTreeViewItem* Root = AddDrive("disk");
    ReadFolders(Root, 3);
    TTreeViewItem* F2 = Root->CustomItemByIndex(1);
    Fakes->Preview.Log.Clear();
    FileList.Log.Clear();
    // Three things are expected of going to an item: it is selected in the tree, the list gets the
    // focus, and the pane is told once that its file is about to change.
    Form->GoToItem(F2);
    EXPECT_EQ(Tree->Selected(), F2);
    EXPECT_EQ(FileList.Log.Count("SetFocus"), 1u);
    EXPECT_EQ(Fakes->Preview.Log.Count("Pane.SelChanging"), 1u) << Fakes->Preview.Log.Lines().size();
    ASSERT_TRUE(WaitUntil([&] { return LastFill().rfind("AddFiles " + std::to_string(F2->Tag()), 0) == 0; }));
    FileList.Log.Clear();
    // The item is selected already, so the tree reports no change and starts no timer. The fill is
    // counted right after the call, which shows that it is made directly.
    Form->GoToItem(F2);
    EXPECT_EQ(FileList.Log.Count("Clear"), 1u) << "the selected item is shown again through its path";
    EXPECT_EQ(Tree->Selected(), F2);
    // A null item is ignored and leaves the selection alone.
    Form->GoToItem(nullptr);
    EXPECT_EQ(Tree->Selected(), F2);
}

// File Location takes a found file or folder of the search results to the folder that holds it in
// the tree and selects it in the list filled there; in any other list it does nothing.
TEST_F(MainFolderTreeTest, FileLocationGoesFromASearchResultToItsFolderAndNowhereElse)
{
    TTreeViewItem* Root = AddDrive("disk");
    ASSERT_NE(Root, nullptr);
    const int32_t Drive = static_cast<int32_t>(DriveOf(Root));
    // The parent is given by its first cluster, not by its index: Sub Folder lies in Docs because
    // its parent is 100, the cluster of Docs, and notes.txt lies in Sub Folder through 101. The
    // result is the index of the new record, which serves as tag in the tree.
    auto Add = [Drive](const char* AName, int64_t AParent, bool AFolder, int64_t ACluster) {
        TFileInfo Info;
        ::Files->ClearInfo(Info, Drive);
        Info.blnFolder = AFolder;
        Info.FirstCluster = ACluster;
        Info.strName = AName;
        return static_cast<int64_t>(::Files->Add(Info, AParent, true));
    };
    const int64_t Docs = Add("Docs", cRootCluster, true, 100);
    const int64_t Sub = Add("Sub Folder", 100, true, 101);
    const int64_t Other = Add("Other", cRootCluster, true, 102);
    const int64_t Notes = Add("notes.txt", 101, false, 200);
    const int64_t Top = Add("top.txt", cRootCluster, false, 201);
    ::Folders->FillDriveNodes(Root);
    Root->SetExpanded(true);
    // The start node is looked for by its tag, since the order of the children in the tree is not
    // given by the order in which they were added.
    TTreeViewItem* Start = nullptr;
    for (int32_t I = 0; I < Root->Count(); ++I)
        if (Root->CustomItemByIndex(I)->Tag() == Other)
            Start = Root->CustomItemByIndex(I);
    ASSERT_NE(Start, nullptr);
    struct TCase
    {
        TViewCategory Kind;
        int64_t Item;
        // The folder shown afterwards; -1: nothing happens.
        int64_t Folder;
    };
    // A found file leads to the folder that holds it and a found folder to the one above it:
    // notes.txt to Sub Folder, Sub Folder to Docs, top.txt to the root. The last three cases
    // differ from the first in the kind of list only.
    const TCase Cases[] = {
        {vcSearchResults, Notes, Sub}, {vcSearchResults, Sub, Docs}, {vcSearchResults, Top, Root->Tag()},
        {vcFiles, Notes, -1},          {vcDrives, Notes, -1},        {vcSubDrives, Notes, -1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(int(Case.Kind)) + " " + ::Files->List[size_t(Case.Item)].FileInfo.strName);
        // Each case begins at Other, which is the answer to none of them. A command that did
        // nothing could not pass for one that found its folder.
        Tree->SetSelected(Start);
        Form->FoldersChange();
        ASSERT_EQ(LastFill().rfind("AddFiles " + std::to_string(Other) + " ", 0), 0u) << LastFill();
        FileList.SetViewCategory(Case.Kind);
        FileList.Selected = {Case.Item};
        FileList.Log.Clear();
        Form->actFindFileLocationExecute();
        // A fill of the list that came later would lose the selection.
        WaitUntil([] { return false; }, 150);
        const std::vector<std::string>& Lines = FileList.Log.Lines();
        if (Case.Folder < 0) {
            // In the other kinds of list the command leaves no trace at all: the tree keeps its
            // node and the recording list gets no call.
            EXPECT_EQ(Tree->Selected(), Start);
            EXPECT_TRUE(Lines.empty()) << Lines.front();
            continue;
        }
        ASSERT_NE(Tree->Selected(), nullptr);
        EXPECT_EQ(Tree->Selected()->Tag(), Case.Folder);
        EXPECT_EQ(ViewCategory, vcFiles);
        EXPECT_EQ(LastFill().rfind("AddFiles " + std::to_string(Case.Folder) + " ", 0), 0u) << LastFill();
        ASSERT_GE(Lines.size(), 2u);
        // The last two lines are fixed in their order: the item is selected after the fill, which
        // would clear the selection, and the focus comes at the end.
        EXPECT_EQ(Lines[Lines.size() - 2], "SetSelectedItems " + std::to_string(Case.Item));
        EXPECT_EQ(Lines.back(), "SetFocus");
        EXPECT_EQ(FileList.Log.Count("Clear"), 1u) << "filled once, before the selection";
    }
}

// Unmount asks about the mounted drives among its targets only, and with none of them asks
// nothing at all.
TEST_F(MainFolderTreeTest, UnmountAsksOnlyAboutMountedDrives)
{
    // One drive is mounted and one is not; both are volumes. The mark dtMounted is the difference
    // the command has to see.
    TTreeViewItem* Mounted = AddDrive("image");
    ASSERT_NE(Mounted, nullptr);
    TDriveInfo Plain;
    Plain.Caption = "plain";
    Plain.Drive = "/tmp/plain.img";
    Plain.DriveTypes = {dtVolume};
    Plain.BytesPerSector = 512;
    Plain.SectorsCount = 2048;
    const int32_t PlainDrive = ::Drives->Add(Plain, true);
    TTreeViewItem* PlainRoot = ::Folders->GetRootNode(PlainDrive);
    ASSERT_NE(PlainRoot, nullptr);
    ASSERT_FALSE(::Drives->IsMounted(PlainDrive));
    const std::string Caption = ::Drives->List[size_t(DriveOf(Mounted))].Caption;
    struct TCase
    {
        const char* Name;
        TViewCategory Kind;
        std::vector<int64_t> Selected;
        int32_t Current;
        std::vector<std::string> Questions;
    };
    // Three cases have no mounted drive among their targets: one selects the plain drive, one
    // selects nothing, and one takes the current drive because the list shows files. The last has
    // both drives selected and asks about one of them.
    const TCase Cases[] = {
        {"none mounted among the selected drives", vcDrives, {PlainRoot->Tag()}, -1, {}},
        {"nothing selected", vcDrives, {}, -1, {}},
        {"a file list of a drive not mounted", vcFiles, {}, PlainDrive, {}},
        {"a mounted one among them",
         vcDrives,
         {PlainRoot->Tag(), Mounted->Tag()},
         -1,
         {FormatText(Lang::e_Message[11], {TFormatArgument(Caption)})}},
    };
    // Taken before the loop. Since Cancel is the answer to any question, the count has to be the
    // same after each case.
    const int32_t Count = ::Drives->Count();
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FileList.SetViewCategory(Case.Kind);
        FileList.Selected = Case.Selected;
        // The recording list does not work Empty out from Selected, so the two are set together.
        FileList.Empty = Case.Selected.empty();
        // The case with a file list is the one that sets the current drive; for the others -1
        // means that it is left as it is, because a drive list does not ask for it.
        if (Case.Current >= 0)
            ::Drives->Current = Case.Current;
        // A question is answered Cancel: nothing closes.
        TMessageAnswers Answers({false, false});
        Form->actUnmountImageExecute();
        // The texts are compared as a whole: a question too many fails just as a missing one, and
        // the caption in it shows which drive was meant.
        EXPECT_EQ(Answers.Texts(), Case.Questions);
        EXPECT_EQ(::Drives->Count(), Count);
    }
}

TEST_F(MainFolderTreeTest, TheExpandCommandFollowsTheSelectedNode)
{
    TTreeViewItem* Root = AddDrive("disk");
    ReadFolders(Root, 2);
    TTreeViewItem* Leaf = Root->CustomItemByIndex(0);
    // Caption is a reference to the language table, so it follows the texts that are loaded when
    // it is compared.
    struct
    {
        const char* Name;
        TTreeViewItem* Item;
        bool Expanded;
        bool Enabled;
        const std::string& Caption;
    } const Cases[] = {
        {"none", nullptr, false, false, Lang::Main[0]},
        {"collapsed", Root, false, true, Lang::Main[0]},
        {"expanded", Root, true, true, Lang::Main[1]},
        {"leaf", Leaf, false, false, Lang::Main[0]},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        if (Case.Item && Case.Item->Count() > 0)
            Case.Item->SetExpanded(Case.Expanded);
        // Starts with the opposite of what is expected, so a function that left the argument alone
        // would fail.
        bool Enabled = !Case.Enabled;
        std::string Caption;
        TfMain::GetExpandActionState(Case.Item, Enabled, Caption);
        EXPECT_EQ(Enabled, Case.Enabled);
        EXPECT_EQ(Caption, Case.Caption);
    }
    // Fixes the two words behind the indexes. The table above compares with the same entries the
    // code uses and could not notice if they were exchanged in the language file.
    EXPECT_EQ(Lang::Main[0], "Expand");
    EXPECT_EQ(Lang::Main[1], "Collapse");
}

// The tree's popup menu sets the Expand command for the node selected when it opens, however it
// is opened.
TEST_F(MainFolderTreeTest, TheTreesPopupMenuSetsTheExpandCommandWhenItOpens)
{
    TTreeViewItem* Root = AddDrive("disk");
    ReadFolders(Root, 2);
    TTreeViewItem* Leaf = Root->CustomItemByIndex(0);
    QAction* Expand = Form->actExpand;
    // The command has to be in this menu, or setting it when the menu opens would have no effect
    // that a user could see.
    ASSERT_TRUE(Form->pmFolders->actions().contains(Expand));
    // The rows form a sequence on one tree: collapsed, expanded, then a leaf, then expanded again.
    // The last row shows that the state of a leaf does not stick to the command.
    struct
    {
        const char* Name;
        TTreeViewItem* Select;
        bool Expanded;
        bool Enabled;
        const std::string& Caption;
    } const Cases[] = {
        {"collapsed", Root, false, true, Lang::Main[0]},
        {"expanded", Root, true, true, Lang::Main[1]},
        {"leaf", Leaf, false, false, Lang::Main[0]},
        {"expanded again", Root, true, true, Lang::Main[1]},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Root->SetExpanded(Case.Expanded);
        Tree->SetSelected(Case.Select);
        // The selection is checked before the menu opens, as the command's state is worked out
        // from it. If the tree refused the node, the rest of the row would speak about another
        // one.
        ASSERT_EQ(Tree->Selected(), Case.Select);
        // What the command showed before says nothing about this node.
        Expand->setEnabled(!Case.Enabled);
        Expand->setText(QStringLiteral("stale"));
        // Opening a menu with popup returns at once, so its entries can be read while it is on
        // screen. It is hidden again before the next row.
        Form->pmFolders->popup(Tree->mapToGlobal(QPoint(20, 20)));
        EXPECT_TRUE(Form->pmFolders->isVisible());
        EXPECT_EQ(Expand->isEnabled(), Case.Enabled);
        EXPECT_EQ(Expand->text().toStdString(), Case.Caption);
        Form->pmFolders->hide();
    }
}

TEST_F(MainFolderTreeTest, ClosingAnImageTakesItsNodesOutOfTheHistories)
{
    TTreeViewItem* Keep = AddDrive("keep");
    TTreeViewItem* Gone = AddDrive("gone");
    ReadFolders(Gone, 2);
    TfrmNavigation& Nav = *Form->frmNavigation;
    // Five visits: keep, gone, its first folder, keep again, its second folder. The navigation
    // keeps them all in order; the edit box of the path bar keeps each node once, which makes four
    // entries.
    for (TTreeViewItem* Item : {Keep, Gone, Gone->CustomItemByIndex(0), Keep, Gone->CustomItemByIndex(1)}) {
        Tree->SetSelected(Item);
        Form->FoldersChange();
    }
    ASSERT_EQ(Nav.Items().size(), 5u);
    // One step back leads from index 4 to index 3, the second visit of the drive that stays. The
    // deletion therefore happens with entries on both sides of the current one.
    Nav.actBack->trigger();
    ASSERT_EQ(Nav.Current(), 3);
    // These are kept as bare addresses. After the deletion they are compared with what the
    // histories hold and not followed.
    const std::set<TTreeViewItem*> Freed = {Gone, Gone->CustomItemByIndex(0), Gone->CustomItemByIndex(1)};
    ASSERT_EQ(Form->FBreadcrumbs->EditBox()->HistoryItems().size(), 4u);
    ::Drives->Delete(static_cast<int32_t>(DriveOf(Gone)));
    for (const auto& Entry : Form->FBreadcrumbs->EditBox()->HistoryItems())
        EXPECT_EQ(Freed.count(Entry.Item), 0u);
    EXPECT_EQ(Form->FBreadcrumbs->EditBox()->HistoryItems().size(), 1u);
    for (TBreadcrumbsButton* Button : Form->FBreadcrumbs->Row()->Buttons()) {
        EXPECT_EQ(Freed.count(Button->Item()), 0u);
        // Filling the popup walks over the node behind the button, so a button that had kept a
        // node of the closed drive would be found here.
        Button->FillPopup();
    }
    // Of the five entries two are left, both for the same node and now next to each other. They
    // become one, and the current index moves with them from 3 to 0.
    ASSERT_EQ(Nav.Items().size(), 1u);
    EXPECT_EQ(Nav.Items()[0], Keep);
    EXPECT_EQ(Nav.Current(), 0);
    // What is left works, and nothing reaches a freed node.
    Nav.pmMainPopup(true);
    Nav.pmMainPopup(false);
    Nav.actBack->trigger();
    Nav.actForward->trigger();
    Nav.BackClicked();
    EXPECT_NE(Tree->Selected(), nullptr);
    // The edit box's drop-down offers only what is left, and each entry goes to its node.
    TBreadcrumbsEdit* EditBox = Form->FBreadcrumbs->EditBox();
    // The drop-down needs an active window and the focus. The edit is opened through its own
    // handler, as a click on the bar would do.
    QApplication::setActiveWindow(Form.get());
    Form->FBreadcrumbs->Row()->OnEditClick();
    ASSERT_TRUE(WaitUntil([&] { return EditBox->IsDropDownShowing(); }));
    QListWidget* List = EditBox->ListBox();
    ASSERT_EQ(static_cast<size_t>(List->count()), EditBox->HistoryItems().size());
    QTest::keyClick(EditBox->Edit(), Qt::Key_End);
    // The down key leads from the edit into the list, onto its first row, and the edit shows the
    // path of that row.
    QTest::keyClick(EditBox->Edit(), Qt::Key_Down);
    ASSERT_EQ(List->currentRow(), 0);
    EXPECT_EQ(EditBox->Edit()->text().toStdString(), EditBox->HistoryItems()[0].Path);
    // Return in the list takes the row: the tree goes to the node stored with the entry, which is
    // one that still exists.
    QTest::keyClick(List, Qt::Key_Return);
    EXPECT_EQ(Tree->Selected(), EditBox->HistoryItems()[0].Item);
    EXPECT_EQ(Freed.count(Tree->Selected()), 0u);
}

TEST_F(MainFolderTreeTest, TheNavigationMenuCarriesTheBarsCommands)
{
    TfrmNavigation& Nav = *Form->frmNavigation;
    // The menu holds the very actions of the navigation bar, in the order back, forward, up.
    // Nothing has to keep two sets of states in step.
    EXPECT_EQ(Form->miNavigation->actions(), (QList<QAction*>{Nav.actBack, Nav.actForward, Nav.actUp}));
    TTreeViewItem* First = AddDrive("first");
    TTreeViewItem* Second = AddDrive("second");
    for (TTreeViewItem* Item : {First, Second}) {
        Tree->SetSelected(Item);
        Form->FoldersChange();
    }
    // The menu's entries are the bar's commands: their states and what they do are the bar's.
    QAction* Back = Form->miNavigation->actions()[0];
    // With two visits and the second one shown, back is possible and forward is not. After the
    // trigger it is the other way round.
    ASSERT_TRUE(Back->isEnabled());
    EXPECT_FALSE(Form->miNavigation->actions()[1]->isEnabled());
    Back->trigger();
    EXPECT_EQ(Tree->Selected(), First);
    EXPECT_FALSE(Back->isEnabled());
    EXPECT_TRUE(Form->miNavigation->actions()[1]->isEnabled());
}

// A navigation that comes back in through the message pump of one still running is dropped: the
// running one does its work once, and the nested one leaves no trace.
TEST_F(MainFolderTreeTest, ANavigationReenteredFromInsideItsPumpIsDropped)
{
    TTreeViewItem* Root = AddDrive("disk");
    ReadFolders(Root, 3);
    TTreeViewItem* First = Root->CustomItemByIndex(0);
    TTreeViewItem* Other = Root->CustomItemByIndex(2);
    // The paths are taken while the tree is at rest, and the second is looked up to make sure that
    // it leads to its node. A nested call with a path that leads nowhere would leave no trace
    // either, and the test would prove nothing.
    const std::string FirstPath = GetTreeItemPath(First, false);
    const std::string OtherPath = GetTreeItemPath(Other, false);
    ASSERT_EQ(Tree->FindItemByPath(OtherPath), Other);
    struct
    {
        const char* Name;
        std::function<void()> Outer;
        std::function<void()> Nested;
    } const Cases[] = {
        {"SetNavPath", [&] { Tree->SetNavPath(FirstPath); }, [&] { Tree->SetNavPath(OtherPath); }},
        {"GoToItem", [&] { Form->GoToItem(First); }, [&] { Form->GoToItem(Other); }},
        // Leaving search results pumps the queue before the list is filled.
        {"FoldersChange",
         [&] {
             Tree->SetSelected(First);
             Services.DriveModel->SetIsSearching(true);
             // The time of the last pump is put far into the past, so the next pump is due at
             // once. Half of the smallest number is used so that the difference to the present
             // still fits into 64 bits.
             LastPumpTime = std::numeric_limits<int64_t>::min() / 2;
             Form->FoldersChange();
         },
         [&] { Form->FoldersChange(); }},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case starts from the root with an empty log, so the one fill counted at the end
        // belongs to the outer call.
        Tree->SetSelected(Root);
        Form->FoldersChange();
        ASSERT_EQ(Tree->Selected(), Root);
        FileList.Log.Clear();
        Fakes->Preview.Log.Clear();
        // True while the outer call is not running. The nested call checks it, because a call that
        // came before or after would be an ordinary navigation and not a nested one.
        bool Outside = true;
        int32_t NestedCalls = 0;
        // The nested call is queued now and delivered by the first event pump, which is the one
        // inside the outer navigation. It therefore starts while the outer call is still on the
        // stack.
        QMetaObject::invokeMethod(
            Form.get(),
            [&] {
                EXPECT_FALSE(Outside) << "the nested call comes while the first one runs";
                ++NestedCalls;
                Case.Nested();
            },
            Qt::QueuedConnection);
        Outside = false;
        Case.Outer();
        Outside = true;
        // Makes sure that the outer call did pump the queue. Without this a navigation that
        // handles no events would pass the checks below for the wrong reason.
        ASSERT_EQ(NestedCalls, 1);
        // The list follows the tree once its change timer has run out.
        ASSERT_TRUE(WaitUntil([&] { return FileList.Log.Count("Clear") > 0; }));
        WaitUntil([] { return false; }, 150);
        EXPECT_EQ(Tree->Selected(), First);
        EXPECT_EQ(FileList.Log.Count("Clear"), 1u);
        EXPECT_EQ(LastFill().rfind("AddFiles " + std::to_string(First->Tag()) + " ", 0), 0u) << LastFill();
        // At most one call: two would mean that the nested navigation had told the pane about its
        // item as well.
        EXPECT_LE(Fakes->Preview.Log.Count("Pane.SelChanging"), 1u);
        EXPECT_FALSE(Services.DriveModel->IsSearching());
        // The newest entry stands at the front of the history.
        EXPECT_EQ(Form->FBreadcrumbs->EditBox()->HistoryItems().front().Item, First);
        for (const auto& Entry : Form->FBreadcrumbs->EditBox()->HistoryItems())
            EXPECT_NE(Entry.Item, Other) << "the nested call showed nothing";
    }
}

// A press anywhere in the window reaches the breadcrumb bar through the application's press hook;
// where the pointer is decides: a press on the bar keeps its drop-down, one outside closes it and
// brings the current path back.
TEST_F(MainFolderTreeTest, APressOutsideTheOpenBreadcrumbEditBoxRestoresThePath)
{
    // Two folders are visited so that the drop-down has two entries to show. The second visit is
    // the path that the edit must come back to.
    TTreeViewItem* Root = AddDrive("disk");
    ReadFolders(Root, 2);
    Tree->SetSelected(Root->CustomItemByIndex(1));
    Form->FoldersChange();
    Tree->SetSelected(Root->CustomItemByIndex(0));
    Form->FoldersChange();
    TBreadcrumbs* Bar = Form->FBreadcrumbs;
    TBreadcrumbsEdit* EditBox = Bar->EditBox();
    QLineEdit* Edit = EditBox->Edit();
    ASSERT_EQ(EditBox->HistoryItems().size(), 2u);
    const QString Shown = Edit->text();
    ASSERT_FALSE(Shown.isEmpty());
    QApplication::setActiveWindow(Form.get());
    // The edit closes its list when it loses the focus, so the test waits until the window really
    // is the active one before it opens it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    Bar->Row()->OnEditClick();
    ASSERT_TRUE(WaitUntil([&] { return Edit->hasFocus() && EditBox->IsDropDownShowing(); }));
    // Text that is no path. It tells the two outcomes apart: kept after a press inside, replaced
    // by the path after one outside.
    Edit->setText("half typed");
    QWindow* Window = Form->windowHandle();
    ASSERT_NE(Window, nullptr);
    // The pointer is moved for real because the hook goes by its position. The press is given to
    // the native window and not to the widget, so that it takes the way through the application
    // that a user's press takes.
    auto PressAt = [&](QWidget* AWidget) {
        const QPoint Global = AWidget->mapToGlobal(AWidget->rect().center());
        QCursor::setPos(Global);
        const QPoint Local = Window->mapFromGlobal(Global);
        QTest::mousePress(Window, Qt::LeftButton, {}, Local);
        QTest::mouseRelease(Window, Qt::LeftButton, {}, Local);
    };
    // The first press lands on the edit itself and must change nothing. It has to come first,
    // since the other one closes the drop-down.
    PressAt(Edit);
    EXPECT_TRUE(EditBox->IsDropDownShowing()) << "a press on the edit box is not outside";
    EXPECT_EQ(Edit->text(), "half typed");
    // The status bar takes no focus: only the hook can tell the edit box of this press.
    ASSERT_EQ(Form->laStatusBar->focusPolicy(), Qt::NoFocus);
    ASSERT_FALSE(Form->laStatusBar->rect().isEmpty());
    PressAt(Form->laStatusBar);
    EXPECT_FALSE(EditBox->IsDropDownShowing());
    EXPECT_EQ(Edit->text(), Shown);
}

// Sibling folders "Docs" and "docs" of a real ext4 volume, reached by typed paths and by a path of
// this computer on a loop mount of the same volume.
TEST_F(MainFolderTreeTest, PathsOnARealVolumeTellFoldersThatDifferInLetterCaseOnly)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-case-names");
    std::string Listing;
    // The image is listed by debugfs first, to be sure that it holds both spellings. With one of
    // them missing the comparisons below would have nothing to tell apart.
    ASSERT_EQ(RunCommand("debugfs -R 'ls -l /' '" + Image.string() + "' 2>/dev/null", &Listing), 0);
    ASSERT_NE(Listing.find(" Docs"), std::string::npos) << Listing;
    ASSERT_NE(Listing.find(" docs"), std::string::npos) << Listing;
    // The wizard analyses the drive of the node it is opened for.
    Fakes->Wizards.AnalyseMasterResult = true;
    // Does the work of the analysis wizard without its window: it reads the node and raises the
    // analysing flag around that. A path below an unread drive can be opened only after such an
    // analysis.
    Fakes->Wizards.AnalyseMasterAction = [](TTreeViewItem* AItem) {
        Services.DriveModel->SetIsAnalysing(true);
        if (AItem)
            ::Folders->AnalyseNode(AItem, false);
        Services.DriveModel->SetIsAnalysing(false);
    };
    // Opens a path and returns that of the node selected afterwards. Any message is answered and
    // then counted: opening a path that exists must not bring one.
    auto Open = [&](const std::string& APath) {
        TMessageAnswers Unexpected({true});
        Form->OpenPath(APath);
        EXPECT_EQ(Unexpected.Answered(), 0u) << APath;
        TTreeViewItem* Selected = Tree->Selected();
        return Selected ? GetTreeItemPath(Selected, false) : std::string();
    };
    const int32_t Drive = ::Drives->Mount(Image.string(), true);
    ASSERT_GE(Drive, 0);
    TTreeViewItem* Root = ::Folders->GetRootNode(Drive);
    ASSERT_NE(Root, nullptr);
    // The caption of the drive begins each typed path. It is read from the tree rather than
    // written down here, since the model makes it.
    const std::string Name = GetTreeItemPath(Root, false);
    ASSERT_FALSE(Name.empty());
    EXPECT_EQ(Open(Name + "/docs"), Name + "/docs");
    ASSERT_NE(Tree->Selected(), nullptr);
    EXPECT_EQ(Tree->Selected()->Text(), "docs");
    EXPECT_EQ(Open(Name + "/Docs"), Name + "/Docs");
    // No exact match: the first that differs in letter case only, in the tree's order.
    TTreeViewItem* FirstCaseMatch = nullptr;
    // The expected node is found the way the rule says, first in the order of the tree. Which of
    // the two spellings that is depends on the sorting, so the test does not name it.
    for (int32_t I = 0; I < Root->Count() && !FirstCaseMatch; ++I)
        if (Root->CustomItemByIndex(I)->Text().compare("DOCS", Qt::CaseInsensitive) == 0)
            FirstCaseMatch = Root->CustomItemByIndex(I);
    ASSERT_NE(FirstCaseMatch, nullptr);
    EXPECT_EQ(Open(Name + "/DOCS"), Name + "/" + FirstCaseMatch->Text().toStdString());
    EXPECT_EQ(Open(Name + "/docs/inner"), Name + "/docs/inner");
    {
        // Docs holds no inner: the message, and nothing else is selected.
        TMessageAnswers Answers({true});
        Form->OpenPath(Name + "/Docs/inner");
        EXPECT_EQ(Answers.Answered(), 1u);
        // The refused path leaves the node of the last good one selected, docs/inner, and does not
        // stop halfway in Docs.
        EXPECT_EQ(GetTreeItemPath(Tree->Selected(), false), Name + "/docs/inner");
    }
    {
        TMessageAnswers Answers({true});
        Form->OpenPath(Name + "/docs/missing");
        ASSERT_EQ(Answers.Texts().size(), 1u);
        // The message names the whole path as it was typed, not just the part that could not be
        // found.
        EXPECT_EQ(Answers.Texts()[0], FormatText(Lang::Message[3], {Name + "/docs/missing"}));
    }

    // A loop mount of the same volume: a path of this computer reaches the same node.
    if (geteuid() != 0)
        GTEST_SKIP() << "a loop mount needs root";
    std::string Loop;
    if (RunCommand("losetup -f --show -r '" + Image.string() + "' 2>/dev/null", &Loop) != 0 || Loop.empty())
        GTEST_SKIP() << "no loop device (losetup)";
    // The output of the command ends with a line break, which would otherwise become part of the
    // device name in the commands below.
    while (!Loop.empty() && (Loop.back() == '\n' || Loop.back() == ' '))
        Loop.pop_back();
    TTempDir Mount;
    // Takes the mount and the loop device away however the test is left, the skip below included.
    // The mount goes first, since a mounted device is still in use. It is declared after the
    // folder and so runs before the folder is removed.
    struct TDetach
    {
        std::string Loop, Dir;
        ~TDetach()
        {
            RunCommand("umount '" + Dir + "' 2>/dev/null");
            RunCommand("losetup -d '" + Loop + "' 2>/dev/null");
        }
    } Detach{Loop, Mount.Path().string()};
    if (RunCommand("mount -o ro '" + Loop + "' '" + Mount.Path().string() + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "the kernel refused the loop mount";
    std::string Found;
    // Asks the system which mount the path belongs to. It has to be this folder and this loop
    // device, or the window would be resolving a path on some other volume.
    ASSERT_EQ(RunCommand("findmnt -no TARGET,SOURCE -T '" + (Mount.Path() / "docs").string() + "'", &Found), 0);
    EXPECT_NE(Found.find(Mount.Path().string()), std::string::npos) << Found;
    EXPECT_NE(Found.find(Loop), std::string::npos) << Found;
    // The loop device as a drive of the list, read and shown like the image.
    const int32_t LoopDrive = ::Drives->Mount(Loop, true);
    ASSERT_GE(LoopDrive, 0);
    TTreeViewItem* LoopRoot = ::Folders->GetRootNode(LoopDrive);
    ASSERT_NE(LoopRoot, nullptr);
    // This goes through the command of a second start with a path of the computer. The window has
    // to find the mount, its device and then the drive in the list that was read from that device.
    Form->CommandReceived("path_" + (Mount.Path() / "docs").string());
    ASSERT_NE(Tree->Selected(), nullptr);
    EXPECT_EQ(Tree->Selected()->Text(), "docs");
    // The node must lie below the loop device's root, not below that of the image, although both
    // hold the same folders.
    EXPECT_EQ(GetTreeItemPath(Tree->Selected(), false), GetTreeItemPath(LoopRoot, false) + "/docs");
    Form->CommandReceived("path_" + (Mount.Path() / "Docs").string());
    EXPECT_EQ(Tree->Selected()->Text(), "Docs");
}

// A long path in the tree and the bar: the leading folders go behind the ellipsis and the current
// one is painted in the bar's last element. VELMORA_SCREENSHOT_DIR keeps the window's picture.
TEST_F(MainFolderTreeTest, TheTreeAndTheBarPaintALongPath)
{
    Form->resize(960, 620);
    TTreeViewItem* Node = AddDrive("Backup disk (sdb1)");
    // Six nested names, together longer than the bar. One holds markup and one an ampersand,
    // characters that Qt can take for formatting or for a shortcut mark when it paints a text.
    const char* const Names[] = {"Projects 2024",
                                 "Customer reports",
                                 "Quarterly <b>summaries</b>",
                                 "Drafts & reviews",
                                 "Final versions of everything",
                                 "Scans"};
    int64_t Cluster = 100;
    for (const char* Name : Names) {
        TFileInfo Info;
        ::Files->ClearInfo(Info, static_cast<int32_t>(DriveOf(Node)));
        Info.blnFolder = true;
        Info.FirstCluster = Cluster;
        Info.strName = Name;
        // The clusters run from 100 upwards and each folder names the one before as its parent, so
        // the six form one chain. The first of them hangs on the root.
        const int64_t Parent = Cluster == 100 ? cRootCluster : Cluster - 1;
        ::Files->Add(Info, Parent, true);
        ++Cluster;
    }
    ::Folders->FillDriveNodes(Node);
    // Each level is opened before its child is taken, and the check on the count stops the test if
    // a level stayed empty. After the loop Node is the innermost folder.
    for (size_t Depth = 0; Depth < std::size(Names); ++Depth) {
        Node->SetExpanded(true);
        ASSERT_GT(Node->Count(), 0);
        Node = Node->CustomItemByIndex(0);
    }
    Tree->SetSelected(Node);
    ASSERT_TRUE(WaitUntil([&] { return LastFill().rfind("AddFiles " + std::to_string(Node->Tag()), 0) == 0; }));
    TBreadcrumbs* Bar = Form->FBreadcrumbs;
    // The change of language builds the texts anew while a long path is shown. The bar and the
    // navigation must still be there once each, not a second time beside the old ones.
    ASSERT_TRUE(Form->ChangeLanguage("English"));
    EXPECT_EQ(Form->pnButtons->findChildren<TBreadcrumbs*>().size(), 1) << "one bar, also after a language change";
    EXPECT_EQ(Form->pnButtons->findChildren<TfrmNavigation*>().size(), 1);
    ASSERT_TRUE(WaitUntil([&] { return !Bar->Row()->Buttons().empty(); }));
    const auto& Buttons = Bar->Row()->Buttons();
    ASSERT_GE(Buttons.size(), 3u);
    // The ellipsis is the second element: the first stays in view, the middle of the path goes
    // behind the ellipsis, and the end of the path follows.
    EXPECT_EQ(Buttons[1]->Type(), bbtEllipsis) << "the path is too long for the bar";
    TBreadcrumbsButton* Last = Buttons.back();
    EXPECT_EQ(Last->Item(), Node);
    EXPECT_EQ(Last->Text(), "Scans");
    // The last element carries dark text on its light background.
    const QImage Picture = Last->grab().toImage();
    int32_t Dark = 0;
    for (int32_t Y = 0; Y < Picture.height(); ++Y)
        for (int32_t X = 0; X < Picture.width(); ++X)
            Dark += qGray(Picture.pixel(X, Y)) < 110 ? 1 : 0;
    EXPECT_GT(Dark, 10);
    // Without the variable no picture is written, and the test ends with the checks above.
    if (const char* Dir = std::getenv("VELMORA_SCREENSHOT_DIR")) {
        Form->grab().save(QString::fromUtf8(Dir) + "/folder-tree-window.png");
        Bar->grab().save(QString::fromUtf8(Dir) + "/breadcrumbs.png");
    }
}

// ---------------------------------------------------------------------------------------------
// Action states
// ---------------------------------------------------------------------------------------------

namespace {

// A small world of drives and files for the state rules: a physical disk, an analysed volume with
// a folder and a file, a mounted image, a RAID-Z drive and a volume that cannot be saved.
class ActionStatesTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        Fakes = std::make_unique<TFakeServices>();
        // The drives are numbered in the order in which they are added: disk 0, volume 1, image 2,
        // RAID-Z 3, empty 4. Roots holds the index of each one's root folder at the same place, so
        // Roots[2] in a table is the root of the image.
        TFakeDrives& D = Fakes->DriveModel.FakeDrives;
        TFakeFiles& F = Fakes->DriveModel.FakeFiles;
        Disk = D.AddDrive("disk", TDriveTypes{dtPhysical});
        Volume = D.AddDrive("vol", TDriveTypes{dtVolume});
        // The volume is the one analysed drive here. The cases on reopening and on saving the
        // analysis rest on that.
        D.Drives[static_cast<size_t>(Volume)].Analysed = aiFull;
        Image = D.AddDrive("img", TDriveTypes{dtVolume, dtMounted});
        RaidZ = D.AddDrive("raidz", TDriveTypes{dtVolume, dtRaidZ});
        Empty = D.AddDrive("empty", TDriveTypes{dtVolume}, 0);
        // Three of the volumes belong to the physical disk. The image does not, as it is a drive
        // of its own.
        D.Drives[static_cast<size_t>(Disk)].Volumes = {Volume, RaidZ, Empty};
        for (int32_t Drive : {Disk, Volume, Image, RaidZ, Empty})
            Roots.push_back(F.AddFile("root", Drive, 0, true, cRootCluster));
        Folder = F.AddFile("Docs", Volume, cRootCluster, true, 100);
        File = F.AddFile("a.txt", Volume, cRootCluster, false, 200, 10);
        // A real tree with one node. The rules only look at whether there is a node and which one
        // it is, so one is enough; its tag is set for each case.
        Tree = std::make_unique<TTreeView>();
        Node = Tree->AddItem(nullptr, QStringLiteral("node"));
    }
    void TearDown() override
    {
        // The tree takes its node with it, so Node must not be used after this.
        Tree.reset();
        Fakes.reset();
        TUiTest::TearDown();
    }

    // A file list showing AKind with ASelected, the tree's node on ANodeTag.
    TActionsSnapshot Snapshot(TViewCategory AKind, std::vector<int64_t> ASelected, int64_t ANodeTag)
    {
        // Fills the snapshot by hand, so the rules are tested without a window. ListCount is 10
        // whatever is selected, and the flags not named here keep their defaults, which makes the
        // snapshot an idle one. A test then changes the fields it is about.
        TActionsSnapshot S;
        S.Drives = &Fakes->DriveModel.FakeDrives;
        S.Files = &Fakes->DriveModel.FakeFiles;
        S.Folders = &Fakes->DriveModel.FakeFolders;
        S.DiskTools = &Fakes->DiskTools;
        S.ListKind = AKind;
        S.Selected = std::move(ASelected);
        S.ListCount = 10;
        S.TreeHasNodes = true;
        // The node and the snapshot get the same tag. The rules read it from the snapshot, while
        // the folder model may look at the node itself.
        Node->SetTag(ANodeTag);
        S.Node = Node;
        S.NodeTag = ANodeTag;
        return S;
    }

    std::unique_ptr<TFakeServices> Fakes;
    std::unique_ptr<TTreeView> Tree;
    TTreeViewItem* Node = nullptr;
    int32_t Disk = -1, Volume = -1, Image = -1, RaidZ = -1, Empty = -1;
    std::vector<int64_t> Roots;
    int64_t Folder = -1, File = -1;
};

} // namespace

TEST_F(ActionStatesTest, DriveCommandsFollowTheDriveTarget)
{
    // The flags are those of the commands of the list, the ones that go by the drive target.
    // Current is -1 in the cases with a selection in a drive list, which shows that the current
    // drive is not asked there.
    struct TCase
    {
        const char* Name;
        TViewCategory Kind;
        std::vector<int64_t> Selected;
        bool Analysing;
        int32_t Current;
        bool FindPartitions, Unmount, CloseDiskVisible, VirtualVisible, CreateImage;
    };
    // The row with the volume and the image shows the two ways of reading a selection. Unmount
    // goes by the first item, the volume, and stays off; creating an image asks both drives, and
    // both agree. With the volume and the empty drive the second one refuses, while the partition
    // search still goes by the first.
    const TCase Cases[] = {
        // No target in a drive list without a selection.
        {"drive list, nothing selected", vcDrives, {}, false, 1, false, false, false, false, false},
        {"drive list, the image", vcDrives, {Roots[2]}, false, -1, false, true, true, true, true},
        {"drive list, the volume", vcDrives, {Roots[1]}, false, -1, true, false, false, true, true},
        // Several drives: one that cannot be saved disables the image.
        {"drive list, volume and image", vcDrives, {Roots[1], Roots[2]}, false, -1, true, false, false, true, true},
        {"drive list, volume and empty", vcDrives, {Roots[1], Roots[4]}, false, -1, true, false, false, true, false},
        {"drive list, RAID-Z", vcDrives, {Roots[3]}, false, -1, true, false, false, false, false},
        // Other lists work on the current drive.
        {"files of the image", vcFiles, {}, false, 2, false, true, true, true, true},
        {"files of the volume", vcFiles, {File}, false, 1, true, false, false, true, true},
        {"busy", vcDrives, {Roots[2]}, true, -1, false, false, false, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Fakes->DriveModel.FakeDrives.CurrentDrive = Case.Current;
        // The tree's node is a group in each case. It counts as a node, which several commands
        // need, but it is no drive's root, so none of the results can come from it.
        TActionsSnapshot S = Snapshot(Case.Kind, Case.Selected, cGroupMyComputer);
        S.IsAnalysing = Case.Analysing;
        const TDiskActionStates D = UpdateDiskActions(S);
        const TImageActionStates I = UpdateImageActions(S);
        EXPECT_EQ(D.actFindPartitionsEnabled, Case.FindPartitions);
        EXPECT_EQ(I.actUnmountImageEnabled, Case.Unmount);
        EXPECT_EQ(D.actCloseDiskVisible, Case.CloseDiskVisible);
        EXPECT_EQ(D.actCreateVirtualPartitionVisible, Case.VirtualVisible);
        // Enabled follows the idle state alone, since a node is there, whereas visible follows the
        // drive. That is why the two are compared with different columns.
        EXPECT_EQ(D.actCreateVirtualPartitionEnabled, !Case.Analysing);
        EXPECT_EQ(I.actCreateImageEnabled, Case.CreateImage);
        EXPECT_EQ(I.actMountImageEnabled, !Case.Analysing);
    }
}

TEST_F(ActionStatesTest, FolderTwinsFollowTheSelectedNode)
{
    // The twins in the tree's menu go by the node and not by the list, so nothing is selected here
    // and the tag alone changes from row to row.
    struct TCase
    {
        const char* Name;
        int64_t NodeTag;
        bool FindPartitions, Virtual, CloseDisk, CreateImage, MountImage, HexViewer;
    };
    // Mounting is offered on groups and the rest on drive roots. The group of custom folders is
    // left out of the mounting. The RAID-Z root can be searched for partitions but offers neither
    // a virtual partition nor an image nor the viewer, and an ordinary folder offers none of them.
    const TCase Cases[] = {
        {"a group node", cGroupMyComputer, false, false, false, false, true, false},
        {"the group of physical drives", cGroupPhysicalDrives, false, false, false, false, true, false},
        {"the group of custom folders", cGroupCustomFolders, false, false, false, false, false, false},
        {"the disk's root", Roots[0], true, true, false, true, false, true},
        {"the image's root", Roots[2], false, true, true, true, false, true},
        {"the RAID-Z root", Roots[3], true, false, false, false, false, false},
        {"a folder", Folder, false, false, false, false, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TActionsSnapshot S = Snapshot(vcFiles, {}, Case.NodeTag);
        const TDiskActionStates D = UpdateDiskActions(S);
        const TImageActionStates I = UpdateImageActions(S);
        const TToolActionStates T = UpdateToolActions(S);
        EXPECT_EQ(D.actFoldersFindPartitionsVisible, Case.FindPartitions);
        EXPECT_EQ(D.actFoldersCreateVirtualPartitionVisible, Case.Virtual);
        // True in each row, even where the command is hidden: its enabled state asks only whether
        // the window is idle.
        EXPECT_TRUE(D.actFoldersCreateVirtualPartitionEnabled);
        EXPECT_EQ(D.actFoldersCloseDiskVisible, Case.CloseDisk);
        EXPECT_EQ(I.actFoldersCreateImageVisible, Case.CreateImage);
        EXPECT_EQ(I.actFoldersMountImageVisible, Case.MountImage);
        EXPECT_EQ(T.actFoldersHexViewerVisible, Case.HexViewer);
    }
}

TEST_F(ActionStatesTest, MainCommandsFollowTheSelectionAndTheBusyFlags)
{
    struct TCase
    {
        const char* Name;
        TViewCategory Kind;
        std::vector<int64_t> Selected;
        int64_t NodeTag;
        bool Analysing, WizardShown;
        bool Open, Reopen, Recovery, AddToList, RaidConstructor, Master;
    };
    // The first three rows show that opening needs one folder, while recovery takes a file or two
    // items as well. Under a group node the drives of a drive list can be opened and reopened but
    // not recovered; found files under the same node can be. Without a wizard a running analysis
    // turns the constructor and the wizard command off.
    const TCase Cases[] = {
        {"a folder", vcFiles, {Folder}, Roots[1], false, false, true, false, true, true, true, true},
        {"a file", vcFiles, {File}, Roots[1], false, false, false, false, true, true, true, true},
        {"two items", vcFiles, {Folder, File}, Roots[1], false, false, false, false, true, true, true, true},
        // Nothing selected: the node is re-opened and recovered.
        {"the analysed volume's root", vcFiles, {}, Roots[1], false, false, false, true, true, false, true, true},
        {"the physical disk's root", vcSubDrives, {}, Roots[0], false, false, false, false, false, false, true, true},
        {"a group node with drives",
         vcDrives,
         {Roots[1]},
         cGroupMyComputer,
         false,
         false,
         true,
         true,
         false,
         false,
         true,
         true},
        {"search results under a group",
         vcSearchResults,
         {File},
         cGroupMyComputer,
         false,
         false,
         false,
         false,
         true,
         true,
         true,
         true},
        // While an analysis runs its wizard keeps the RAID constructor and the wizard enabled.
        {"analysing, wizard shown", vcFiles, {File}, Roots[1], true, true, false, false, true, true, true, true},
        {"analysing, no wizard", vcFiles, {File}, Roots[1], true, false, false, false, true, true, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TActionsSnapshot S = Snapshot(Case.Kind, Case.Selected, Case.NodeTag);
        S.IsAnalysing = Case.Analysing;
        S.AnalyseMasterVisible = Case.WizardShown;
        const TMainActionStates M = UpdateMainActions(S);
        EXPECT_EQ(M.actOpenVisible, Case.Open);
        EXPECT_EQ(M.actReopenVisible, Case.Reopen);
        EXPECT_EQ(M.actRecoveryEnabled, Case.Recovery);
        EXPECT_EQ(M.actAddToRecoveryListVisible, Case.AddToList);
        // Dragging into the list follows the same rule as the command that adds to it, so one
        // column serves for both.
        EXPECT_EQ(M.DragToRecoveryList, Case.AddToList);
        EXPECT_EQ(M.actRaidConstructorEnabled, Case.RaidConstructor);
        EXPECT_EQ(M.actMasterEnabled, Case.Master);
        // The same in each row, because one analysed drive is enough and the volume is one. The
        // part below takes its analysis away.
        EXPECT_TRUE(M.actSaveAnalysisInfoEnabled);
    }
    // The progress dialog counts as the wizard; without drives nothing is offered.
    TActionsSnapshot S = Snapshot(vcFiles, {}, Roots[1]);
    S.IsAnalysing = true;
    S.ProgressShowing = true;
    EXPECT_TRUE(UpdateMainActions(S).actRaidConstructorEnabled);
    Fakes->DriveModel.FakeDrives.Drives[static_cast<size_t>(Volume)].Analysed = aiNone;
    // The snapshot is made new to drop the two busy flags set above. What is refused now is
    // refused for the missing analysis.
    S = Snapshot(vcFiles, {}, Roots[1]);
    EXPECT_FALSE(UpdateMainActions(S).actSaveAnalysisInfoEnabled);
    EXPECT_FALSE(UpdateMainActions(S).actReopenVisible);
    Fakes->DriveModel.FakeDrives.Drives.clear();
    // The snapshot holds pointers to the fakes, so emptying the list of drives changes what it
    // says without building it again.
    EXPECT_FALSE(UpdateMainActions(S).actRaidConstructorEnabled);
    EXPECT_FALSE(UpdateMainActions(S).actMasterEnabled);
}

TEST_F(ActionStatesTest, TheRecoveryListCommandNeedsAShownListWithItems)
{
    // The last row has items in a list that is switched off, the middle one a shown list without
    // items. Either of the two conditions alone is not enough.
    const std::tuple<bool, int32_t, bool> Cases[] = {{true, 2, true}, {true, 0, false}, {false, 2, false}};
    for (const auto& [On, Count, Enabled] : Cases) {
        TActionsSnapshot S = Snapshot(vcFiles, {}, Roots[1]);
        S.RecoveryListOn = On;
        S.RecoveryListCount = Count;
        EXPECT_EQ(UpdateMainActions(S).actRecoveryFromListEnabled, Enabled) << On << " " << Count;
    }
}

TEST_F(ActionStatesTest, ListAndToolCommandsFollowTheSelection)
{
    struct TCase
    {
        const char* Name;
        TViewCategory Kind;
        std::vector<int64_t> Selected;
        bool SelectAll, Clear, Properties, HexViewer, Location, FullScreen;
        int32_t LocationText;
    };
    // With nothing selected the viewer goes by the node, the volume's root, and is offered. A
    // folder offers its properties but no viewer, and a RAID-Z drive is a root that the viewer
    // refuses. Two items turn off the commands that need exactly one.
    const TCase Cases[] = {
        {"nothing selected", vcFiles, {}, true, false, true, true, false, false, 48},
        {"a file", vcFiles, {File}, true, true, true, true, false, true, 48},
        {"a folder", vcFiles, {Folder}, true, true, true, false, false, false, 47},
        {"two", vcFiles, {File, Folder}, true, true, false, false, false, false, 48},
        {"a found folder", vcSearchResults, {Folder}, true, true, true, false, true, false, 47},
        {"a found file", vcSearchResults, {File}, true, true, true, true, true, false, 48},
        {"a drive", vcDrives, {Roots[1]}, true, true, true, true, false, false, 47},
        {"a RAID-Z drive", vcDrives, {Roots[3]}, true, true, true, false, false, false, 47},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TActionsSnapshot S = Snapshot(Case.Kind, Case.Selected, Roots[1]);
        const TListActionStates L = UpdateListActions(S);
        const TToolActionStates T = UpdateToolActions(S);
        EXPECT_EQ(L.actSelectAllEnabled, Case.SelectAll);
        EXPECT_EQ(L.actClearSelectionEnabled, Case.Clear);
        EXPECT_TRUE(L.actInvertSelectionEnabled);
        EXPECT_EQ(T.actPropertiesEnabled, Case.Properties);
        EXPECT_EQ(T.actFoldersPropertiesEnabled, Case.Properties);
        EXPECT_EQ(T.actHexViewerEnabled, Case.HexViewer);
        EXPECT_EQ(T.actFindFileLocationVisible, Case.Location);
        // The text is compared only where the command is visible. The rule gives it a value in any
        // case, 47 for a folder and 48 otherwise, but nobody sees it then.
        if (Case.Location) {
            EXPECT_EQ(T.FindFileLocationText, Case.LocationText);
        }
        EXPECT_EQ(T.actPreviewFullScreenVisible, Case.FullScreen);
        EXPECT_FALSE(T.actAddCustomFolderVisible);
    }
    // Every item selected leaves Select All nothing to do.
    TActionsSnapshot S = Snapshot(vcFiles, {File, Folder}, Roots[1]);
    // Two selected of two: the counts are equal, so there is nothing left to select.
    S.ListCount = 2;
    EXPECT_FALSE(UpdateListActions(S).actSelectAllEnabled);
    // An empty tree offers nothing of the list.
    S.TreeHasNodes = false;
    const TListActionStates L = UpdateListActions(S);
    // Joined with or, so that a single one of the four left on fails the check.
    EXPECT_FALSE(L.FileListVisible || L.ViewControlsEnabled || L.SortEnabled || L.ViewEnabled);
    EXPECT_TRUE(L.ShowEmptyTree);
    EXPECT_FALSE(UpdateFolderActions(S).HasPopupMenu);
}

TEST_F(ActionStatesTest, EngineerCommandsNeedEngineerModeAndAPhysicalDrive)
{
    // The fixture's physical disk is turned into a RAID, and a plain physical disk is added beside
    // it. The first offers reading and the second writing; the volume offers neither, as it is not
    // physical.
    Fakes->DriveModel.FakeDrives.Drives[static_cast<size_t>(Disk)].DriveTypes.Include(dtRaid);
    const int32_t Plain = Fakes->DriveModel.FakeDrives.AddDrive("plain", TDriveTypes{dtPhysical});
    const int64_t PlainRoot = Fakes->DriveModel.FakeFiles.AddFile("root", Plain, 0, true, cRootCluster);
    struct TCase
    {
        bool Engineer;
        std::vector<int64_t> Selected;
        bool Write, Read, Info;
    };
    // The command for the list of RAIDs is the reverse of the others: it needs the engineer mode
    // and an empty selection.
    const TCase Cases[] = {{true, {PlainRoot}, true, false, false},   {true, {Roots[0]}, false, true, false},
                           {true, {Roots[1]}, false, false, false},   {true, {}, false, false, true},
                           {false, {PlainRoot}, false, false, false}, {false, {}, false, false, false}};
    for (const TCase& Case : Cases) {
        TActionsSnapshot S = Snapshot(vcDrives, Case.Selected, cGroupMyComputer);
        S.EngineerMode = Case.Engineer;
        const TToolActionStates T = UpdateToolActions(S);
        EXPECT_EQ(T.actEngineerRaidWriteBlocksVisible, Case.Write);
        EXPECT_EQ(T.actEngineerRaidReadBlocksVisible, Case.Read);
        EXPECT_EQ(T.actEngineerRaidsInfoVisible, Case.Info);
    }
}

TEST_F(ActionStatesTest, EachListKindOffersItsSortAndViewSets)
{
    struct TCase
    {
        TViewCategory Kind;
        bool DriveSort, FileSort, List, Thumbnails, Disks, Filter;
    };
    // Drives and sub-drives share their sort commands, but the view as disks belongs to drives
    // alone and the filter to the three other kinds. Files and search results are treated alike
    // throughout.
    const TCase Cases[] = {{vcFiles, false, true, true, true, false, true},
                           {vcDrives, true, false, false, false, true, false},
                           {vcSubDrives, true, false, false, false, false, true},
                           {vcSearchResults, false, true, true, true, false, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(static_cast<int>(Case.Kind));
        const TViewCategoryStates R = ViewCategoryStates(Case.Kind, true);
        EXPECT_EQ(R.DriveSortVisible, Case.DriveSort);
        EXPECT_EQ(R.FileSortVisible, Case.FileSort);
        EXPECT_EQ(R.actViewListVisible, Case.List);
        EXPECT_EQ(R.actViewThumbnailsVisible, Case.Thumbnails);
        EXPECT_EQ(R.actViewDisksVisible, Case.Disks);
        EXPECT_EQ(R.FilterVisible, Case.Filter);
        // The same kind is asked again with false for the second argument: thumbnails are off then
        // for each kind, files included.
        EXPECT_FALSE(ViewCategoryStates(Case.Kind, false).actViewThumbnailsVisible);
    }
}

TEST_F(ActionStatesTest, ReopeningFollowsTheDriveAndTheDeepAnalysisFolder)
{
    TFakeDrives& D = Fakes->DriveModel.FakeDrives;
    TFakeFiles& F = Fakes->DriveModel.FakeFiles;
    // The sub-drive is analysed, so its mark as a sub-drive is the one thing that keeps its root
    // from being reopened.
    const int32_t Sub = D.AddDrive("sub", TDriveTypes{dtVolume});
    D.Drives[static_cast<size_t>(Sub)].Analysed = aiFull;
    D.Drives[static_cast<size_t>(Sub)].IsSubDrive = true;
    const int64_t SubRoot = F.AddFile("root", Sub, 0, true, cRootCluster);
    const int64_t Deep = F.AddFile("deep", Volume, cRootCluster, true, cDeepAnalyseCluster);
    // The same special folder on the disk, whose full analysis has not run. Together with the one
    // on the volume it shows that the drive decides and not the folder.
    const int64_t RawDeep = F.AddFile("deep", Disk, cRootCluster, true, cDeepAnalyseCluster);
    D.Drives[static_cast<size_t>(Volume)].FullAnalysed = aiFull;
    struct TCase
    {
        const char* Name;
        std::vector<int64_t> Selected;
        int64_t NodeTag;
        bool Analysing, Recovering;
        bool Reopen, FoldersReopen;
    };
    // Reopen has the selected item as its target and takes the node only with an empty selection.
    // The folder twin looks at the node alone. In the row with two items the two differ: no single
    // target for the first, the volume's root for the second. Analysing and recovering each turn
    // both off.
    const TCase Cases[] = {
        {"the analysed volume's node", {}, Roots[1], false, false, true, true},
        {"an unanalysed drive's node", {}, Roots[2], false, false, false, false},
        {"a sub-drive's node", {}, SubRoot, false, false, false, false},
        {"a deep-analysis folder after a full analysis", {}, Deep, false, false, true, true},
        {"a deep-analysis folder without one", {}, RawDeep, false, false, false, false},
        {"an ordinary folder's node", {}, Folder, false, false, false, false},
        {"a group node", {}, cGroupMyComputer, false, false, false, false},
        // The selected item is the target; the node's twin still follows the node.
        {"the volume selected under a group", {Roots[1]}, cGroupMyComputer, false, false, true, false},
        {"two selected", {Roots[1], Deep}, Roots[1], false, false, false, true},
        {"analysing", {}, Roots[1], true, false, false, false},
        {"recovering", {}, Roots[1], false, true, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TActionsSnapshot S = Snapshot(vcDrives, Case.Selected, Case.NodeTag);
        S.IsAnalysing = Case.Analysing;
        S.IsRecovering = Case.Recovering;
        EXPECT_EQ(UpdateMainActions(S).actReopenVisible, Case.Reopen);
        EXPECT_EQ(UpdateFolderActions(S).actFoldersReopenVisible, Case.FoldersReopen);
        EXPECT_TRUE(UpdateMainActions(S).actRaidConstructorVisible);
    }
}

TEST_F(ActionStatesTest, RecoveryOfANodeNeedsSomethingToRecover)
{
    // A folder on the physical disk. The disk's root cannot be recovered as a whole, but what lies
    // below it can.
    const int64_t DiskFolder = Fakes->DriveModel.FakeFiles.AddFile("Docs", Disk, cRootCluster, true, 300);
    TTreeViewItem* Custom = Tree->AddItem(nullptr, QStringLiteral("Desktop"));
    TCustomFolder Entry;
    Entry.Item = Custom;
    // This entry is what makes the node a custom one. Its tag in the table is that of the ordinary
    // folder Docs, so the tag cannot be what the rule goes by.
    Fakes->DriveModel.FakeFolders.Custom.push_back(Entry);
    struct TCase
    {
        const char* Name;
        TTreeViewItem* Node;
        int64_t NodeTag;
        int64_t ListCount;
        bool Unread;
        bool Recovery;
    };
    // The number of items counts for a root only: the folder of the disk passes with an empty
    // list, the volume's root does not. The two rows with the custom node have to stay in this
    // order, because the child added for the second one is not taken away again.
    const TCase Cases[] = {
        {"a volume's root with files", Node, Roots[1], 10, false, true},
        {"a volume's root with an empty list", Node, Roots[1], 0, false, false},
        {"a physical disk's root", Node, Roots[0], 10, false, false},
        {"a folder of the physical disk", Node, DiskFolder, 0, false, true},
        {"a group node", Node, cGroupMyComputer, 10, false, false},
        // A custom folder's node stands for a folder entry; it is read when it is opened.
        {"a custom folder opened already", Custom, Folder, 0, false, true},
        {"a custom folder not opened yet", Custom, Folder, 0, true, false},
        {"no node", nullptr, 0, 10, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TActionsSnapshot S = Snapshot(vcFiles, {}, Case.NodeTag);
        // The snapshot was made with the fixture's node, which is replaced here, also by null in
        // the last row. The tag is then given to the node that is really used.
        S.Node = Case.Node;
        S.ListCount = Case.ListCount;
        if (Case.Node)
            Case.Node->SetTag(Case.NodeTag);
        // A child with the placeholder tag marks a node that has not been read. The folder model
        // then says that the node can still be analysed, and the rule refuses the recovery.
        if (Case.Unread)
            Tree->AddItem(Case.Node, QStringLiteral("..."))->SetTag(cNodePlaceholder);
        const TMainActionStates M = UpdateMainActions(S);
        EXPECT_EQ(M.actRecoveryEnabled, Case.Recovery);
        // With nothing selected there is nothing to drag or to add to the list.
        EXPECT_FALSE(M.actAddToRecoveryListVisible);
        EXPECT_FALSE(M.DragToRecoveryList);
    }
}

TEST_F(ActionStatesTest, ToolCommandsFollowTheirOwnFacts)
{
    // Files in this set are the ones the fake offers other first clusters for. The second file is
    // left out of it and is otherwise alike.
    Fakes->DiskTools.FirstClusterFiles.insert(static_cast<int32_t>(File));
    const int64_t Other = Fakes->DriveModel.FakeFiles.AddFile("b.txt", Volume, cRootCluster, false, 201, 10);
    struct TCase
    {
        const char* Name;
        TViewCategory Kind;
        std::vector<int64_t> Selected;
        bool StartFolders, Analysing, Windows11;
        bool FindFile, FirstCluster, CustomFolderEnabled, Preview, Thumbnails;
    };
    // Each command has a fact of its own. The first cluster needs one item in a list of files or
    // found files, so the same file in a drive list does not offer it. It stays visible during an
    // analysis, while adding a custom folder is turned off. The last row changes just what depends
    // on the system: the preview and the thumbnails.
    const TCase Cases[] = {
        {"a FAT32 file with candidates", vcFiles, {File}, true, false, true, true, true, true, true, true},
        {"a found file with candidates", vcSearchResults, {File}, true, false, true, true, true, true, true, true},
        {"a file without candidates", vcFiles, {Other}, true, false, true, true, false, true, true, true},
        {"two files", vcFiles, {File, Other}, true, false, true, true, false, true, true, true},
        {"in a drive list", vcDrives, {File}, false, false, true, false, false, true, true, true},
        {"analysing", vcFiles, {File}, true, true, true, true, true, false, true, true},
        {"before Windows 11", vcFiles, {}, true, false, false, true, false, true, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TActionsSnapshot S = Snapshot(Case.Kind, Case.Selected, Roots[1]);
        S.HasFindStartFolders = Case.StartFolders;
        S.IsAnalysing = Case.Analysing;
        S.Windows11 = Case.Windows11;
        const TToolActionStates T = UpdateToolActions(S);
        EXPECT_EQ(T.actFindFileEnabled, Case.FindFile);
        EXPECT_EQ(T.actChangeFirstClusterVisible, Case.FirstCluster);
        EXPECT_TRUE(T.actChangeFirstClusterEnabled);
        EXPECT_EQ(T.actAddCustomFolderEnabled, Case.CustomFolderEnabled);
        EXPECT_FALSE(T.actAddCustomFolderVisible);
        EXPECT_EQ(T.actPreviewVisible, Case.Preview);
        EXPECT_EQ(UpdateListActions(S).actViewThumbnailsEnabled, Case.Thumbnails);
    }
    // Custom folders need a drive to add to.
    Fakes->DriveModel.FakeDrives.Drives.clear();
    // With no drive left the count is 0. The service itself is still there, so it is the number
    // that refuses.
    EXPECT_FALSE(UpdateToolActions(Snapshot(vcFiles, {}, Roots[1])).actAddCustomFolderEnabled);
    // An empty tree offers no thumbnails either.
    TActionsSnapshot S = Snapshot(vcFiles, {}, Roots[1]);
    S.TreeHasNodes = false;
    EXPECT_FALSE(UpdateListActions(S).actViewThumbnailsEnabled);
}

// ---------------------------------------------------------------------------------------------
// The commands of the window
// ---------------------------------------------------------------------------------------------

namespace {

// The window's 77 commands, with the category each belongs to.
const std::map<std::string, std::vector<std::string>> cCommands = {
    {"Main",
     {"actRaidConstructor", "actMaster", "actRecovery", "actFoldersRecovery", "actAddToRecoveryList",
      "actRecoveryFromList", "actOpen", "actReopen", "actFoldersReopen", "actSaveAnalysisInfo", "actLoadAnalysisInfo"}},
    {"Edit",
     {"actSelectAll", "actInvertSelection", "actClearSelection", "actFindFile", "actFindFileLocation",
      "actChangeFirstCluster"}},
    {"Image", {"actCreateImage", "actMountImage", "actUnmountImage", "actFoldersCreateImage", "actFoldersMountImage"}},
    {"Help", {"actHelp", "actFeedback", "actCommunity", "actWhere", "actAbout"}},
    {"View",
     {"actRefresh", "actViewDisks", "actViewThumbnails", "actViewLargeIcons", "actViewIcons", "actViewList",
      "actViewDetails", "actViewTiles"}},
    {"Sort",
     {"actSortByName", "actSortByType", "actSortBySize", "actSortByFreeSize", "actSortByFileSystem", "actSortByStatus",
      "actSortByModified", "actSortByCreated", "actSortAscending", "actSortDescending"}},
    {"Filter",
     {"actFilterExisting", "actFilterDeleted", "actFilterAllFiles", "actFilterArchive", "actFilterAudio",
      "actFilterDatabase", "actFilterDocument", "actFilterImage", "actFilterVideo"}},
    {"Disk",
     {"actFindPartitions", "actFoldersFindPartitions", "actCreateVirtualPartition", "actFoldersCreateVirtualPartition",
      "actCloseDisk", "actFoldersCloseDisk"}},
    {"Others",
     {"actExpand", "actAddCustomFolder", "actPreviewFullScreen", "actHexViewer", "actFoldersHexViewer", "actProperties",
      "actFoldersProperties", "actSettings", "actExit"}},
    {"Engineer", {"actEngineerRaidWriteBlocks", "actEngineerRaidReadBlocks", "actEngineerRaidsInfo"}},
    {"Panels", {"actImageBar", "actFindFileBar", "actWhereBar", "actPreview", "actRecoveryList"}},
};

// Writes a copy of a language file with every text prefixed "T:".
void WritePrefixedLanguage(const std::filesystem::path& ASource, const std::filesystem::path& ATarget)
{
    // Headings in brackets, comments and lines without an equals sign are copied as they are. In
    // the others the prefix goes right behind the first equals sign: a line A=Open becomes
    // A=T:Open. A text with further equals signs is kept whole.
    std::ifstream In(ASource);
    std::ofstream Out(ATarget);
    std::string Line;
    while (std::getline(In, Line)) {
        const size_t Equal = Line.find('=');
        if (!Line.empty() && Line[0] != '[' && Line[0] != ';' && Equal != std::string::npos)
            Line = Line.substr(0, Equal + 1) + "T:" + Line.substr(Equal + 1);
        Out << Line << '\n';
    }
}

std::string Text(const QAction* AAction)
{
    // Takes the part before the first tab, since the text of an action may carry its key behind
    // one. The comparison is then with the caption alone.
    return AAction->text().section(QLatin1Char('\t'), 0, 0).toStdString();
}

// A key bound to an action or a shortcut object: its context and the widgets it is bound to.
struct TKeyBinding
{
    std::string Name;
    Qt::ShortcutContext Context;
    // The widgets whose focus or window the key belongs to. Which of them count is decided where
    // the binding is collected.
    std::vector<QWidget*> Widgets;
};

// Two bindings of a key meet only inside one window. There they meet if either holds for the whole
// window, or if their widgets are the same or one lies inside the other. Keys bound to two panels
// side by side do not meet, as the focus is in one of them at a time.
bool Overlap(const TKeyBinding& A, const TKeyBinding& B)
{
    for (QWidget* WA : A.Widgets)
        for (QWidget* WB : B.Widgets) {
            if (WA->window() != WB->window())
                continue;
            if (A.Context == Qt::WindowShortcut || B.Context == Qt::WindowShortcut)
                return true;
            if (WA == WB || WA->isAncestorOf(WB) || WB->isAncestorOf(WA))
                return true;
        }
    return false;
}

// Closes the menu that opened, once it is shown.
void CloseNextPopup()
{
    // Has to be called before the menu is opened: a menu that runs its own event loop gives
    // control back only once it is closed. The timer looks every 10 ms, and stops itself before
    // closing the popup so that it closes just one.
    auto* Timer = new QTimer(qApp);
    QObject::connect(Timer, &QTimer::timeout, qApp, [Timer] {
        if (QWidget* Popup = QApplication::activePopupWidget()) {
            Timer->stop();
            Timer->deleteLater();
            Popup->close();
        }
    });
    Timer->start(10);
}

} // namespace

TEST_F(MainFormTest, EveryCommandIsAnActionOfItsCategory)
{
    MakeForm();
    // The check goes both ways. Each name of the table must be an action of the window with the
    // table's category, and each action of the window that has a category must be in the table. A
    // command added on one side alone fails.
    size_t Total = 0;
    std::set<std::string> Names;
    for (const auto& [Category, Actions] : cCommands)
        for (const std::string& Name : Actions) {
            SCOPED_TRACE(Name);
            auto* Action = Form->findChild<QAction*>(QString::fromStdString(Name));
            ASSERT_NE(Action, nullptr);
            EXPECT_EQ(Action->property("Category").toString().toStdString(), Category);
            // The names go into a set for the way back, while Total counts each entry, so a name
            // listed twice in the table would raise the total above 77.
            Names.insert(Name);
            ++Total;
        }
    EXPECT_EQ(Total, 77u);
    size_t WithCategory = 0;
    // The form's own; the recovery list's commands are the list's.
    for (const QAction* Action : Form->findChildren<QAction*>(QString(), Qt::FindDirectChildrenOnly))
        if (Action->property("Category").isValid()) {
            ++WithCategory;
            EXPECT_TRUE(Names.count(Action->objectName().toStdString())) << Action->objectName().toStdString();
        }
    EXPECT_EQ(WithCategory, 77u);
    // Tags, groups and first checks.
    const std::pair<QAction*, int> Views[] = {
        {Form->actViewDisks, 0}, {Form->actViewThumbnails, 1}, {Form->actViewLargeIcons, 2}, {Form->actViewIcons, 3},
        {Form->actViewList, 4},  {Form->actViewDetails, 5},    {Form->actViewTiles, 6}};
    // The number stored with each view command is what ties it to a view style, so the order of
    // this table is part of the contract. Membership in one group makes the commands exclude each
    // other.
    for (const auto& [Action, Tag] : Views) {
        EXPECT_EQ(Action->data().toInt(), Tag);
        EXPECT_EQ(Action->actionGroup(), Form->agView);
        EXPECT_FALSE(Action->icon().isNull());
    }
    for (QAction* Action : {Form->actSortByName, Form->actSortAscending, Form->actFilterExisting,
                            Form->actFilterDeleted, Form->actFilterAllFiles})
        EXPECT_TRUE(Action->isChecked()) << Action->objectName().toStdString();
    for (QAction* Action : {Form->actRefresh, Form->actHelp, Form->actFeedback, Form->actCommunity})
        EXPECT_FALSE(Action->icon().isNull()) << Action->objectName().toStdString();
    // Thirteen commands have keys (Exit two, Find Partitions its shared one).
    const std::pair<QAction*, QKeySequence> Keys[] = {{Form->actMaster, QKeySequence("Ctrl+M")},
                                                      {Form->actRecovery, QKeySequence("Ctrl+R")},
                                                      {Form->actRecoveryFromList, QKeySequence("Ctrl+Alt+R")},
                                                      {Form->actFindFile, QKeySequence("Ctrl+F")},
                                                      {Form->actHelp, QKeySequence("F1")},
                                                      {Form->actRefresh, QKeySequence("F5")},
                                                      {Form->actCreateVirtualPartition, QKeySequence("Ctrl+N")},
                                                      {Form->actPreviewFullScreen, QKeySequence("Ctrl+Alt+Return")},
                                                      {Form->actHexViewer, QKeySequence("Ctrl+H")},
                                                      {Form->actProperties, QKeySequence("Alt+Return")},
                                                      {Form->actExit, QKeySequence("Alt+F4")}};
    for (const auto& [Action, Key] : Keys)
        EXPECT_EQ(Action->shortcut(), Key) << Action->objectName().toStdString();
    // This key sits on a shortcut object and not on an action, because two commands share it: the
    // one of the list and its twin in the tree. The object decides between them when the key is
    // pressed.
    EXPECT_EQ(Form->scFindPartitions->key(), QKeySequence("Ctrl+P"));
}

TEST_F(MainFormTest, NoKeyIsBoundTwiceWhereBothApply)
{
    MakeForm();
    ASSERT_NE(Form->frmRecoveryList, nullptr);
    std::map<QKeySequence, std::vector<TKeyBinding>> Bindings;
    // The recovery list's panel lies inside the window.
    const QList<QAction*> Actions = Form->findChildren<QAction*>();
    // Shows that the search reaches into the recovery list, which has a hex viewer command of its
    // own. Without these actions the likeliest clash would go unnoticed.
    ASSERT_TRUE(Actions.contains(Form->frmRecoveryList->Widget()->findChild<QAction*>("actHexViewer")));
    for (QAction* Action : Actions) {
        TKeyBinding Binding{Action->objectName().toStdString(), Action->shortcutContext(), {}};
        // Menus and buttons are also among the objects that show an action, but they are not taken
        // as places where its key applies. What is left are the widgets the action was added to
        // for its key.
        for (QObject* Object : Action->associatedObjects())
            if (auto* Widget = qobject_cast<QWidget*>(Object); Widget && !qobject_cast<QMenu*>(Widget) &&
                                                               !qobject_cast<QMenuBar*>(Widget) &&
                                                               !qobject_cast<QAbstractButton*>(Widget))
                Binding.Widgets.push_back(Widget);
        // An action may have several keys, and each gets its own entry with the same widgets.
        for (const QKeySequence& Key : Action->shortcuts())
            Bindings[Key].push_back(Binding);
    }
    for (QShortcut* Shortcut : Form->findChildren<QShortcut*>())
        Bindings[Shortcut->key()].push_back(
            {Shortcut->objectName().toStdString(), Shortcut->context(), {qobject_cast<QWidget*>(Shortcut->parent())}});
    // Guards the loops below, which would pass without a single comparison if nothing had been
    // collected.
    EXPECT_GE(Bindings.size(), 14u);
    // Within one key each pair is compared once. Several bindings of the same key are allowed as
    // long as no two of them can apply at the same moment.
    for (const auto& [Key, List] : Bindings)
        for (size_t I = 0; I < List.size(); ++I)
            for (size_t J = I + 1; J < List.size(); ++J)
                EXPECT_FALSE(Overlap(List[I], List[J]))
                    << Key.toString().toStdString() << ": " << List[I].Name << " and " << List[J].Name;
}

TEST_F(MainFormTest, KeysReachTheCommandOfWhereTheFocusIs)
{
    RecoveryListIsOn = true;
    ShowForm();
    auto* RecoveryList = dynamic_cast<TfrmRecoveryList*>(Form->frmRecoveryList);
    ASSERT_NE(RecoveryList, nullptr);
    Form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    // The commands are made available here, whatever the state rules say, to see where keys go.
    bool TwinVisible = true;
    // The window updates its commands while the test runs and would hide some of them again. The
    // hook puts the three into the state needed here at each such update.
    Form->OnUpdateActions = [&] {
        for (QAction* Action : {Form->actFindPartitions, Form->actFoldersFindPartitions, Form->actHexViewer}) {
            Action->setEnabled(true);
            Action->setVisible(Action != Form->actFoldersFindPartitions || TwinVisible);
        }
    };
    Form->OnUpdateActions();
    QSignalSpy List(Form->actFindPartitions, &QAction::triggered);
    QSignalSpy Twin(Form->actFoldersFindPartitions, &QAction::triggered);
    QSignalSpy Hex(Form->actHexViewer, &QAction::triggered);

    Form->FolderList()->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return Form->FolderList()->hasFocus(); }));
    // With the focus in the tree the shared key goes to the folder twin, and the command of the
    // list is not run as well.
    QTest::keyClick(Form->FolderList(), Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(Twin.count(), 1);
    EXPECT_EQ(List.count(), 0);
    // A hidden twin leaves the key to the list's command.
    TwinVisible = false;
    Form->OnUpdateActions();
    // The same key and the same focus, with the twin hidden: now the list's command answers and
    // the twin's count stays at 1.
    QTest::keyClick(Form->FolderList(), Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(Twin.count(), 1);
    EXPECT_EQ(List.count(), 1);
    TwinVisible = true;
    Form->OnUpdateActions();

    QWidget* View = Form->frmFileList->FileView();
    View->setFocus();
    // The focus may land on a child of the view, so both possibilities are accepted, and the key
    // is then sent to the widget that really has it.
    ASSERT_TRUE(WaitUntil([&] { return View->hasFocus() || View->isAncestorOf(QApplication::focusWidget()); }));
    QWidget* Focused = QApplication::focusWidget();
    QTest::keyClick(Focused, Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(List.count(), 2);
    EXPECT_EQ(Twin.count(), 1);
    QTest::keyClick(Focused, Qt::Key_H, Qt::ControlModifier);
    EXPECT_EQ(Hex.count(), 1);

    // In the recovery list its own viewer opens, and only that.
    QSignalSpy ListHex(RecoveryList->actHexViewer, &QAction::triggered);
    Drives().Drives.clear();
    // The recovery list needs a file on a known drive for its viewer, so one of each is made, and
    // the added row is selected before the key is pressed.
    Drives().AddDrive("Disk", {dtPhysical});
    RecoveryList->AddFiles(
        {static_cast<int32_t>(Fakes->DriveModel.FakeFiles.AddFile("a.bin", 0, cRootCluster, false, 5, 10))}, false);
    RecoveryList->fvMain->SetSelectedItems({0});
    RecoveryList->fvMain->SetFocus();
    ASSERT_TRUE(WaitUntil([&] { return RecoveryList->IsFocused(); }));
    ASSERT_TRUE(RecoveryList->actHexViewer->isEnabled());
    // The key is the one pressed above in the file list. The window's own viewer keeps its count
    // of 1, and the viewer of the recovery list goes from 0 to 1.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_H, Qt::ControlModifier);
    EXPECT_EQ(ListHex.count(), 1);
    EXPECT_EQ(Hex.count(), 1);
    EXPECT_EQ(Fakes->DiskTools.Log.Count("ShowHexViewer 1 0"), 1u);
}

TEST_F(MainFormTest, TheQuitKeysGoThroughTheCloseQuestion)
{
    ShowForm();
    Form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    // The fixture switches the question off for the other tests. Here it is on, and it is switched
    // off again at the end, since the setting is a global.
    MainDontAskOnClose = false;
    int Asked = 0;
    Form->OnShowCloseDialog = [&](QWidget*, TMsgDlgType, TMsgDlgButtons, const std::string&, const std::string&,
                                  bool&) {
        // Cancel keeps the window, so the second key can be tried on the same one. The count shows
        // that the key led to the question, and the visible window that its answer was respected.
        ++Asked;
        return static_cast<int32_t>(mrCancel);
    };
    const std::pair<Qt::Key, Qt::KeyboardModifiers> Keys[] = {{Qt::Key_Q, Qt::ControlModifier},
                                                              {Qt::Key_F4, Qt::AltModifier}};
    for (const auto& [Key, Modifiers] : Keys) {
        const int Before = Asked;
        QTest::keyClick(Form->FolderList(), Key, Modifiers);
        EXPECT_EQ(Asked, Before + 1) << QKeySequence(Key | Modifiers).toString().toStdString();
        EXPECT_TRUE(Form->isVisible());
    }
    MainDontAskOnClose = true;
}

TEST_F(MainFormTest, ATestLanguageRecaptionsTheWholeWindow)
{
    // The program's folder gets a language of its own beside English.
    const std::filesystem::path Folder = FRoot.Path() / "Language";
    // SetUp has put a link to the build's language files here. Removing it takes away the link and
    // not what it points to. A real folder replaces it, so that the test language is not written
    // into the build.
    std::filesystem::remove(Folder);
    std::filesystem::create_directories(Folder / "Common");
    // A language consists of two files, one in the folder itself and one in Common. The empty name
    // stands for the folder itself.
    for (const char* Sub : {"", "Common"}) {
        const std::filesystem::path Source = BuildDir() / "Language" / Sub / "English.lng";
        std::filesystem::copy_file(Source, Folder / Sub / "English.lng");
        WritePrefixedLanguage(Source, Folder / Sub / "Test.lng");
    }
    MakeForm();
    EXPECT_EQ(Form->windowTitle().toStdString(), "Velmora RAID Recovery 2.8");
    // The widths are noted before the change. Each text grows by the two characters of the prefix,
    // so a button that is fitted to its text must be wider afterwards.
    const int ButtonWidth = Form->frmToolbar->Panels()[1].Buttons[0].Button->width();
    std::map<QToolButton*, int> DropDownWidths;
    for (QToolButton* Button : {Form->btnFilter, Form->btnSort, Form->btnView, Form->btnHelp})
        DropDownWidths[Button] = Button->width();
    ASSERT_TRUE(Form->ChangeLanguage("Test"));
    EXPECT_EQ(Form->windowTitle().toStdString(), "Velmora RAID Recovery 2.8");
    // Every command but the engineer's fixed texts, and the Where command while it is not offered.
    const std::set<std::string> Fixed = {"actEngineerRaidWriteBlocks", "actEngineerRaidReadBlocks",
                                         "actEngineerRaidsInfo", "actWhere"};
    // The prefix proves that a text was read from the new file. A caption that is set once and
    // forgotten on a change of language would still be without it.
    for (const auto& [Category, Actions] : cCommands)
        for (const std::string& Name : Actions) {
            const QAction* Action = Form->findChild<QAction*>(QString::fromStdString(Name));
            if (!Fixed.count(Name)) {
                EXPECT_EQ(Text(Action).rfind("T:", 0), 0u) << Name << ": " << Text(Action);
            }
        }
    EXPECT_EQ(Text(Form->actAbout), "T:About Velmora RAID Recovery...");
    EXPECT_EQ(Form->actRecovery->toolTip().toStdString().rfind("T:", 0), 0u);
    for (QMenu* Menu : {Form->miFile, Form->miEdit, Form->miView, Form->miPanels, Form->miSort, Form->miNavigation,
                        Form->miFilter, Form->miLanguage, Form->miService, Form->miHelp, Form->miDisksView,
                        Form->miDisksSort, Form->miFilesView, Form->miFilesSort})
        EXPECT_EQ(Menu->title().toStdString().rfind("T:", 0), 0u) << Menu->objectName().toStdString();
    // The drop-down buttons are fitted to their longer texts.
    for (QToolButton* Button : {Form->btnFilter, Form->btnSort, Form->btnView, Form->btnHelp}) {
        // Both the text and the width are checked: a new text in a button of the old width would
        // be cut off.
        EXPECT_EQ(Button->text().toStdString().rfind("T:", 0), 0u) << Button->objectName().toStdString();
        EXPECT_GT(Button->width(), DropDownWidths[Button]) << Button->objectName().toStdString();
    }
    // The toolbar's buttons have texts of their own beside those of the actions. The Where command
    // is left out, because it has no caption from the language while it is not offered.
    for (const TfrmToolbar::TToolPanel& Panel : Form->frmToolbar->Panels())
        for (const TfrmToolbar::TToolButton& Button : Panel.Buttons)
            if (Button.Button->Action() != Form->actWhere) {
                EXPECT_EQ(Button.Button->text().toStdString().rfind("T:", 0), 0u)
                    << Button.Button->text().toStdString();
            }
    EXPECT_GT(Form->frmToolbar->Panels()[1].Buttons[0].Button->width(), ButtonWidth);

    // A language without its main-window file changes nothing.
    std::filesystem::remove(Folder / "Test.lng");
    // Only the file in the main folder is gone, the one in Common is still there. The change is
    // refused as a whole, so the texts do not end up half in one language and half in another.
    const std::string Before = Text(Form->actMaster);
    EXPECT_FALSE(Form->ChangeLanguage("Test"));
    EXPECT_EQ(Text(Form->actMaster), Before);
}

TEST_F(MainFormTest, AConfiguredLanguageWithoutFilesFallsBackToEnglish)
{
    MainLanguage = "Klingon";
    // SetUp has loaded the English texts already. They are cleared, or a window that loaded
    // nothing at all could still show English captions.
    Lang::Menu.Clear();
    MakeForm();
    EXPECT_EQ(Text(Form->actMaster), Lang::Menu[1]);
    EXPECT_NE(Text(Form->actMaster), "Master");
}

TEST_F(MainFormTest, TheFilterButtonResetsAnActiveFilterOrDropsItsMenu)
{
    ShowForm();
    // The signal belongs to QMenu, from which the popup menu is derived, so the pointer is turned
    // into that class for the spy.
    QSignalSpy Shown(static_cast<QMenu*>(Form->pmFilter), &QMenu::aboutToShow);
    // Without an active filter the right button does nothing: there is nothing to reset, and the
    // menu belongs to the left one.
    QTest::mousePress(Form->btnFilter, Qt::RightButton);
    EXPECT_EQ(Shown.count(), 0);
    // Prepared before the press, since the menu is open until something closes it. The button must
    // not stay pressed in after that.
    CloseNextPopup();
    QTest::mousePress(Form->btnFilter, Qt::LeftButton);
    EXPECT_EQ(Shown.count(), 1);
    EXPECT_FALSE(Form->btnFilter->isChecked());

    // A kind chosen presses the button in; then any press resets the filter and opens nothing.
    Form->actFilterImage->trigger();
    EXPECT_TRUE(Form->btnFilter->isChecked());
    // The picture tells the two states apart as well: 8 with an active filter, 7 without one.
    EXPECT_EQ(Form->btnFilter->property("ImageIndex").toInt(), 8);
    for (const Qt::MouseButton Button : {Qt::RightButton, Qt::LeftButton}) {
        // Two changes are made in each pass, a kind of file and the deleted entries, so the reset
        // has to bring back both groups of the filter and not just the last change.
        Form->actFilterImage->trigger();
        Form->actFilterDeleted->trigger();
        ASSERT_TRUE(Form->btnFilter->isChecked());
        QTest::mousePress(Form->btnFilter, Button);
        EXPECT_FALSE(Form->btnFilter->isChecked());
        EXPECT_EQ(Form->btnFilter->property("ImageIndex").toInt(), 7);
        const TFileFilter& F = Form->FileFilter();
        // The state of a fresh filter: existing and deleted entries and all kinds of files. The
        // single kind chosen above is off again.
        EXPECT_TRUE(F.Existing && F.Deleted && F.AllFiles && !F.Image);
        // Still the one opening from the beginning: a press that resets the filter does not drop
        // the menu as well, whichever button it was.
        EXPECT_EQ(Shown.count(), 1);
    }
}

TEST_F(MainFormTest, AFailingRecoveryWizardStillResumesThePreviewAndClearsTheFlag)
{
    MakeForm();
    bool RecoveringInside = false;
    // Runs while the recovery wizard would be open. It notes the flag first and then throws, so
    // the test sees both that the flag was up inside and that it is down after the failure.
    Fakes->Wizards.RecoveryMasterAction = [&] {
        RecoveringInside = Fakes->DriveModel.Recovering;
        throw std::runtime_error("the wizard failed");
    };
    // The command exists twice, for the list and for the tree, and each has to close its bracket
    // by itself.
    for (const auto& Run : {std::function<void()>([this] { Form->actRecoveryExecute(); }),
                            std::function<void()>([this] { Form->actFoldersRecoveryExecute(); })}) {
        Fakes->Preview.Log.Clear();
        RecoveringInside = false;
        Run();
        EXPECT_TRUE(RecoveringInside);
        EXPECT_FALSE(Fakes->DriveModel.Recovering);
        // The same five calls as after a normal end. The exception does not come out of the
        // command either, as the test calls it without catching anything.
        EXPECT_EQ(Fakes->Preview.Log.Lines(),
                  (std::vector<std::string>{"PausePreview", "PauseThumbnails", "Pane.DoBeforeModalForm",
                                            "ResumePreview", "ResumeThumbnails"}));
    }
}

// The drive model of an engine that fails while Failing is set: every reach for the drives, the
// files, the folders or the analysis throws; Failures counts the reaches.
class TFailingDriveModel : public TFakeDriveModel
{
public:
    // A switch rather than a model that fails from the start: the window is built and shown while
    // the model works, and only the single command meets the failure.
    bool Failing = false;
    int32_t Failures = 0;

    // The four ways to the engine's services are all led through Reached, so a command cannot get
    // round the failure by asking for another one of them.
    TDrivesService& Drives() override { return Reached(TFakeDriveModel::Drives()); }
    TFilesService& Files() override { return Reached(TFakeDriveModel::Files()); }
    TFoldersService* Folders() override { return &Reached(*TFakeDriveModel::Folders()); }
    TAnalysisService* Analysis() override { return &Reached(*TFakeDriveModel::Analysis()); }

private:
    // Counts before it throws. A command that ended early for some other reason would leave the
    // count at 0, which the test takes as a failure.
    template <typename TService>
    TService& Reached(TService& AService)
    {
        if (Failing) {
            ++Failures;
            throw std::runtime_error("the engine failed");
        }
        return AService;
    }
};

TEST_F(MainFormTest, CommandsCalledDirectlyEndQuietlyWhenTheEngineFails)
{
    // Declared before the guard below, so it is destroyed after it. The window is gone by then and
    // the service table points to the fixture's model again.
    TFailingDriveModel Model;
    Services.DriveModel = &Model;
    // The window goes before the model, also when the test ends early.
    struct TUnbind
    {
        std::function<void()> Run;
        ~TUnbind() { Run(); }
    } Unbind{[this] {
        Form.reset();
        Services.DriveModel = &Fakes->DriveModel;
    }};
    Model.FakeDrives.AddDrive("disk", {dtPhysical});
    // Mounting starts with a choice of files. With an empty choice the command would end before it
    // reached the engine.
    Fakes->DiskTools.MountImageResult = {"/x.img"};
    ShowForm();
    // These are entry points that are called by other code and not through an action, so each has
    // to catch its failures itself.
    const std::vector<std::pair<const char*, std::function<void()>>> Commands = {
        {"ProcessCommand", [this] { Form->ProcessCommand("dsk_file /x.img"); }},
        {"MasterMountImage", [this] { Form->MasterMountImage(); }},
        {"DeviceChanged", [this] { Form->DeviceChanged(true); }},
        {"ShowDrivesWith", [this] { Form->ShowDrivesWith(0); }},
        {"ChangeAnalysingStatus", [this] { Form->ChangeAnalysingStatus(0, true); }},
        {"RunFindFile", [this] { Form->RunFindFile(); }},
        {"SearchFiles", [this] { Form->SearchFiles(); }},
    };
    // As many answers as there are commands lie ready, so an unexpected message could not stop the
    // test. At the end none of them may have been used.
    TMessageAnswers Answers(std::vector<bool>(Commands.size(), true));
    for (const auto& [Name, Run] : Commands) {
        SCOPED_TRACE(Name);
        Model.Failures = 0;
        Model.Failing = true;
        EXPECT_NO_THROW(Run());
        // The model works again before events are handled, so that what a command has left to a
        // timer or to the queue does not meet the failure.
        Model.Failing = false;
        EXPECT_GT(Model.Failures, 0) << "the command reaches the engine";
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(Answers.Answered(), 0u) << "a failing command shows no message of its own";
}

TEST_F(MainFormTest, TheRecoveryListTakesTheSelectionAndShowsItself)
{
    TRecordingFileList FileList;
    RecoveryListIsOn = false;
    MakeForm();
    TRecoveryListFrame& RecoveryList = *Form->frmRecoveryList;
    Form->SetFileList(&FileList);
    const int64_t A = Fakes->DriveModel.FakeFiles.AddFile("a", 0, cRootCluster, false, 5);
    const int64_t B = Fakes->DriveModel.FakeFiles.AddFile("b", 0, cRootCluster, false, 6);
    // The recording list is empty at first. The command must then neither add an entry nor switch
    // the panel on.
    Form->actAddToRecoveryListExecute();
    EXPECT_TRUE(RecoveryList.Items().empty()) << "nothing selected, nothing added";
    FileList.Selected = {A, B};
    FileList.Empty = false;
    Form->actAddToRecoveryListExecute();
    ASSERT_EQ(RecoveryList.Items().size(), 2u);
    EXPECT_EQ(RecoveryList.Items()[0].FileNumber, A);
    EXPECT_EQ(RecoveryList.Items()[1].FileNumber, B);
    EXPECT_FALSE(RecoveryList.Items()[1].Deleted);
    // The panel was off at the start. Adding to the list switches it on, so the user sees where
    // the files went.
    EXPECT_TRUE(RecoveryListIsOn);
    // The list's own recovery: one tree per entry, with the entry's deleted flag.
    Form->actRecoveryFromListExecute();
    ASSERT_EQ(Fakes->Wizards.RecoveryFiles.size(), 2u);
    EXPECT_EQ(Fakes->Wizards.RecoveryFiles[1].FileNumber, B);
    // Hidden, it does nothing.
    Form->actRecoveryList->trigger();
    // The trigger toggles the panel, which the line above had shown, so it is hidden from here on
    // while its two entries stay.
    ASSERT_FALSE(RecoveryListIsOn);
    Fakes->Wizards.Log.Clear();
    // With the panel hidden its recovery must not run, although there are entries: the user would
    // be recovering a list that is not on screen.
    Form->actRecoveryFromListExecute();
    EXPECT_TRUE(Fakes->Wizards.Log.Lines().empty());
}

TEST_F(MainFormTest, TheHexViewerAndPropertiesOpenForTheSelection)
{
    TRecordingFileList FileList;
    // Emptied first, so that the drive added next gets the number 0 and is the only one.
    Drives().Drives.clear();
    const int32_t Drive = Drives().AddDrive("Disk", {dtPhysical});
    Drives().CurrentDrive = Drive;
    MakeForm();
    Form->SetFileList(&FileList);
    TFakeFiles& Files = Fakes->DriveModel.FakeFiles;
    // A root folder stands for its drive in both commands, which is why it leads to the drive's
    // viewer and properties and not to those of a folder.
    const int64_t Root = Files.AddFile("", Drive, 0, true, cRootCluster);
    const int64_t File = Files.AddFile("a.bin", Drive, cRootCluster, false, 5, 100);
    const int64_t Gone = Files.AddFile("b.bin", Drive, cRootCluster, false, 6, 100, true);
    const int64_t Folder = Files.AddFile("docs", Drive, cRootCluster, true, 7);
    TCallLog& Log = Fakes->DiskTools.Log;
    // Set once, as the cases have something selected; the last one has an index that no file has.
    FileList.Empty = false;
    struct TCase
    {
        const char* Name;
        std::vector<int64_t> Selected;
        std::vector<std::string> HexViewer;
        std::vector<std::string> Properties;
    };
    // The numbers are the object kinds: hvoDrive 0, hvoFile 1; poSystem 0, poDrive 1, poFile 2.
    const TCase Cases[] = {
        {"a file", {File}, {"ShowHexViewer 1 0"}, {"ShowProperties 2 1"}},
        {"a deleted file", {Gone}, {"ShowHexViewer 1 0"}, {"ShowProperties 2 1"}},
        {"a drive's root folder", {Root}, {"ShowHexViewer 0 0"}, {"ShowProperties 1 1"}},
        {"a folder: properties only", {Folder}, {}, {"ShowProperties 2 1"}},
        {"two items: the viewer takes the first, properties nothing", {File, Folder}, {"ShowHexViewer 1 0"}, {}},
        {"an entry that does not exist", {99}, {}, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FileList.Selected = Case.Selected;
        // The log is cleared before each of the two commands, so the calls of one cannot be taken
        // for those of the other.
        Log.Clear();
        Form->actHexViewerExecute();
        EXPECT_EQ(Log.Lines(), Case.HexViewer);
        Log.Clear();
        Form->actPropertiesExecute();
        EXPECT_EQ(Log.Lines(), Case.Properties);
    }
    // With nothing selected the folder tree's twins answer: no node, nothing.
    FileList.Selected.clear();
    Log.Clear();
    Form->actHexViewerExecute();
    Form->actPropertiesExecute();
    // The tree has no selected node in this test, so passing the command on to the twins ends
    // there.
    EXPECT_TRUE(Log.Lines().empty());
}

TEST_F(MainFormTest, TheToolCommandsHandTheToolsTheirTargets)
{
    TRecordingFileList FileList;
    Drives().Drives.clear();
    const int32_t Disk = Drives().AddDrive("Disk", {dtPhysical});
    const int32_t Image = Drives().AddDrive("Image", {dtMounted, dtVolume});
    const int32_t Found = Drives().AddDrive("Found", {dtFound, dtVolume});
    const int32_t Locked = Drives().AddDrive("Locked", {dtPhysical});
    // This drive is one that the system does not open without further rights. The commands that
    // would read it have to stop before their dialog.
    Drives().NeedingAccess = {Locked};
    // The image is the current drive, number 1. It is the target of the commands in a file list,
    // whatever file is selected there.
    Drives().CurrentDrive = Image;
    PreviewIsOn = true;
    MakeForm();
    Form->SetFileList(&FileList);
    FileList.Empty = false;
    // The computer's node, under which the drives are shown.
    ASSERT_NE(Fakes->DriveModel.FakeFolders.AddMyComputer(), nullptr);
    TFakeFiles& Files = Fakes->DriveModel.FakeFiles;
    std::vector<int64_t> Root;
    // One root folder for each drive in the order of their numbers, so Root[0] is the disk,
    // Root[1] the image, Root[2] the found partition and Root[3] the locked drive.
    for (const int32_t Drive : {Disk, Image, Found, Locked})
        Root.push_back(Files.AddFile("", Drive, 0, true, cRootCluster));
    const int64_t Photo = Files.AddFile("photo.jpg", Image, cRootCluster, false, 5, 100);
    const int64_t Folder = Files.AddFile("docs", Image, cRootCluster, true, 6);
    TFakeDiskTools& Tools = Fakes->DiskTools;
    struct TCase
    {
        const char* Name;
        TViewCategory Kind;
        std::vector<int64_t> Selected;
        std::function<void()> Run;
        std::vector<std::string> ToolCalls;
        // The drive list's and the file list's calls, and whether the list was filled again.
        std::vector<std::string> DriveCalls;
        std::vector<std::string> ListCalls;
        bool Refilled;
        // The preview's work paused around a tool: all, or the thumbnails only.
        const char* Paused;
    };
    // Makes a call without arguments out of a handler of the window. Form is read when the call is
    // made, not when the table is built.
    auto Do = [this](void (TfMain::*AHandler)()) { return [this, AHandler] { (Form.get()->*AHandler)(); }; };
    // In a drive list the targets are the selected drives, elsewhere the current one, which gives
    // the 1 in the calls from file lists. With nothing selected two of the tools get -1. Unmount
    // and close differ on the same three drives: the first takes the mounted image, the second the
    // found partition as well.
    const TCase Cases[] = {
        {"Create Image of two selected drives: one wizard",
         vcDrives,
         {Root[0], Root[1]},
         Do(&TfMain::actCreateImageExecute),
         {"ShowSaveImage 0 1"},
         {},
         {},
         false,
         "PausePreview"},
        {"Create Image when one needs full disk access: nothing",
         vcDrives,
         {Root[0], Root[3]},
         Do(&TfMain::actCreateImageExecute),
         {},
         {},
         {},
         false,
         nullptr},
        {"Create Image in a file list: the current drive",
         vcFiles,
         {Photo},
         Do(&TfMain::actCreateImageExecute),
         {"ShowSaveImage 1"},
         {},
         {},
         false,
         "PausePreview"},
        {"Unmount with none mounted: no drive to ask about",
         vcDrives,
         {Root[0], Root[2]},
         Do(&TfMain::actUnmountImageExecute),
         {},
         {"CloseDisks"},
         {},
         false,
         nullptr},
        {"Unmount with nothing selected: nothing at all",
         vcDrives,
         {},
         Do(&TfMain::actUnmountImageExecute),
         {},
         {},
         {},
         false,
         nullptr},
        {"Unmount of several: the mounted one",
         vcDrives,
         {Root[0], Root[1], Root[2]},
         Do(&TfMain::actUnmountImageExecute),
         {},
         {"CloseDisks 1"},
         {},
         false,
         nullptr},
        {"Close disk of several: those that can close",
         vcDrives,
         {Root[0], Root[1], Root[2]},
         Do(&TfMain::actCloseDiskExecute),
         {},
         {"CloseDisks 1 2"},
         {},
         false,
         nullptr},
        {"Find Partitions with nothing selected: no drive; nothing found refills",
         vcDrives,
         {},
         Do(&TfMain::actFindPartitionsExecute),
         {"ShowFindPartitions -1"},
         {},
         {},
         true,
         "PausePreview"},
        {"Find Partitions on a locked drive: no dialog, the list refilled",
         vcDrives,
         {Root[3]},
         Do(&TfMain::actFindPartitionsExecute),
         {},
         {},
         {},
         true,
         nullptr},
        {"Create Virtual Partition with nothing selected: no drive, nothing more",
         vcDrives,
         {},
         Do(&TfMain::actCreateVirtualPartitionExecute),
         {"ShowCreateVirtualPartition -1"},
         {},
         {},
         false,
         "PausePreview"},
        {"Create Virtual Partition in a file list: on the current drive",
         vcFiles,
         {},
         Do(&TfMain::actCreateVirtualPartitionExecute),
         {"ShowCreateVirtualPartition 1"},
         {},
         {},
         false,
         "PausePreview"},
        {"full screen in a file list",
         vcFiles,
         {Photo},
         Do(&TfMain::actPreviewFullScreenExecute),
         {},
         {},
         {},
         false,
         "PauseThumbnails"},
        {"full screen of a folder: nothing",
         vcFiles,
         {Folder},
         Do(&TfMain::actPreviewFullScreenExecute),
         {},
         {},
         {},
         false,
         nullptr},
        {"full screen of two: nothing",
         vcFiles,
         {Photo, Photo},
         Do(&TfMain::actPreviewFullScreenExecute),
         {},
         {},
         {},
         false,
         nullptr},
        {"Change First Cluster with the preview on",
         vcFiles,
         {Photo},
         Do(&TfMain::actChangeFirstClusterExecute),
         {"ShowChangeFirstCluster photo.jpg 0 1"},
         {},
         {},
         false,
         nullptr},
        {"Change First Cluster of two: nothing",
         vcFiles,
         {Photo, Folder},
         Do(&TfMain::actChangeFirstClusterExecute),
         {},
         {},
         {},
         false,
         nullptr},
    };
    // Closing takes drives from the list: each case starts from the same four.
    const TDrivesInfo AllDrives = Drives().Drives;
    // The cases differ in the kind of list and in the selection, which both have to be set before
    // the command runs. The logs are cleared after that, so that they hold the command's own
    // calls.
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Drives().Drives = AllDrives;
        ViewCategory = Case.Kind;
        FileList.Selected = Case.Selected;
        Tools.Log.Clear();
        Log().Clear();
        FileList.Log.Clear();
        Fakes->Preview.Log.Clear();
        Case.Run();
        EXPECT_EQ(Tools.Log.Lines(), Case.ToolCalls);
        // The drive model's log also holds lines that this table does not speak about. Just those
        // of closing are picked out and compared.
        std::vector<std::string> Closes;
        for (const std::string& Line : Log().Lines())
            if (Line.rfind("CloseDisks", 0) == 0)
                Closes.push_back(Line);
        EXPECT_EQ(Closes, Case.DriveCalls);
        std::vector<std::string> Selects;
        for (const std::string& Line : FileList.Log.Lines())
            if (Line.rfind("SelectDrive", 0) == 0)
                Selects.push_back(Line);
        EXPECT_EQ(Selects, Case.ListCalls);
        // A refill is counted through the window's hook, as the command asks for it there and does
        // not fill the list itself.
        EXPECT_EQ(Log().Count("RefreshFolder"), Case.Refilled ? 1u : 0u);
        const std::vector<std::string>& Preview = Fakes->Preview.Log.Lines();
        if (Case.Paused) {
            // The case names the one thing that is paused. The check after it makes sure that a
            // command which pauses the thumbnails alone leaves the preview running.
            EXPECT_EQ(Fakes->Preview.Log.Count(Case.Paused), 1u);
            EXPECT_EQ(Fakes->Preview.Log.Count("PausePreview"), std::string(Case.Paused) == "PausePreview" ? 1u : 0u);
            EXPECT_EQ(Fakes->Preview.Log.Count("ResumePreview"), 1u) << "resumed after";
        } else {
            EXPECT_EQ(Fakes->Preview.Log.Count("PausePreview") + Fakes->Preview.Log.Count("PauseThumbnails"), 0u)
                << (Preview.empty() ? "" : Preview.front());
        }
    }
    EXPECT_EQ(Fakes->Preview.Log.Count("ShowPreviewFullScreen"), 0u);

    // A search that finds a partition shows the drives with it selected.
    Drives().Drives = AllDrives;
    ViewCategory = vcDrives;
    FileList.Selected = {Root[0]};
    FileList.Log.Clear();
    // The number that the fake dialog reports as found. The window then shows the drives and
    // selects this one, where a search without a result just filled the list again.
    Tools.FindPartitionsResult = Found;
    Form->actFindPartitionsExecute();
    EXPECT_EQ(FileList.Log.Count("SelectDrive " + std::to_string(Found)), 1u);
    // Full screen only in file lists.
    for (const TViewCategory Kind : {vcFiles, vcDrives, vcSubDrives, vcSearchResults}) {
        ViewCategory = Kind;
        FileList.Selected = {Photo};
        Fakes->Preview.Log.Clear();
        Form->actPreviewFullScreenExecute();
        EXPECT_EQ(Fakes->Preview.Log.Count("ShowPreviewFullScreen " + std::to_string(Photo)), Kind == vcFiles ? 1u : 0u)
            << int(Kind);
    }
    // File Location does nothing outside search results (nor, here, in them: the fake folder model
    // gives the file no path in the tree; the tests over the engine's folder tree go to the folder).
    for (const TViewCategory Kind : {vcFiles, vcDrives, vcSubDrives, vcSearchResults}) {
        ViewCategory = Kind;
        FileList.Selected = {Photo};
        FileList.Log.Clear();
        Form->actFindFileLocationExecute();
        EXPECT_EQ(FileList.Log.Count("SetSelectedItems"), 0u) << int(Kind);
    }
    // Mount Image: the chosen file mounted and its drive selected in the drives.
    ViewCategory = vcFiles;
    // The choice is a real file this time, as it is mounted. The new drive comes last, so its
    // number is the count less one.
    Tools.MountImageResult = {MakeFile("chosen.img")};
    FileList.Log.Clear();
    Form->actMountImageExecute();
    EXPECT_EQ(Log().Count("Mount " + Tools.MountImageResult.front() + " 1"), 1u);
    EXPECT_EQ(FileList.Log.Count("SelectDrive " + std::to_string(Drives().Count() - 1)), 1u);
    Tools.MountImageResult.clear();
    FileList.Log.Clear();
    Form->actMountImageExecute();
    EXPECT_EQ(FileList.Log.Count("SelectDrive"), 0u) << "a cancelled choice mounts nothing";
    // Properties of a group node: the computer's.
    TTreeViewItem* Group = Fakes->DriveModel.FakeFolders.AddMyComputer();
    ASSERT_NE(Group, nullptr);
    // The computer's node is a group, so there is no drive or file to describe. The call has the
    // kind for the system.
    Form->FolderList()->SetSelected(Group);
    FileList.Selected.clear();
    Tools.Log.Clear();
    Form->actPropertiesExecute();
    EXPECT_EQ(Tools.Log.Lines(), (std::vector<std::string>{"ShowProperties 0 1"}));
    // The engineer's commands: reading from the selected drive; the writing entry itself does nothing.
    ViewCategory = vcDrives;
    FileList.Selected = {Root[1]};
    Fakes->RaidMaster.Log.Clear();
    Tools.Log.Clear();
    Log().Clear();
    Form->actEngineerRaidReadBlocksExecute();
    Form->actEngineerRaidsInfoExecute();
    Form->actEngineerRaidWriteBlocksExecute();
    // Reading is given the number of the selected drive, the list of RAIDs needs none. The writing
    // entry leaves no call, because the drive is written only through one of its strides.
    EXPECT_EQ(Fakes->RaidMaster.Log.Lines(), (std::vector<std::string>{"RaidReadBlocks 1", "RaidShowInfo"}));
    EXPECT_TRUE(Tools.Log.Lines().empty());
    EXPECT_TRUE(Log().Lines().empty());
}

TEST_F(MainFormTest, WritingTestStampsIsChosenByStrideFromTheDrivesMenu)
{
    TRecordingFileList FileList;
    Drives().Drives.clear();
    // The physical disk offers the entry and the volume does not. The disk gets the number 0,
    // which is the first number in the call expected below.
    const int32_t Disk = Drives().AddDrive("Disk", {dtPhysical});
    const int32_t Volume = Drives().AddDrive("Volume", {dtVolume});
    Drives().CurrentDrive = Disk;
    MainEngineerMode = true;
    MakeForm();
    Form->SetFileList(&FileList);
    FileList.Empty = false;
    ASSERT_NE(Fakes->DriveModel.FakeFolders.AddMyComputer(), nullptr);
    TFakeFiles& Files = Fakes->DriveModel.FakeFiles;
    const int64_t DiskRoot = Files.AddFile("", Disk, 0, true, cRootCluster);
    const int64_t VolumeRoot = Files.AddFile("", Volume, 0, true, cRootCluster);
    // The drives' menu holds the entry, which opens the service's stride choices.
    EXPECT_EQ(Fakes->RaidMaster.Log.Count("RaidWriteBlocksCreateMenu"), 1u);
    ASSERT_NE(Form->miEngineerRaidWriteBlocks, nullptr);
    // The entry opens the menu that the service has filled, so the strides on offer are the
    // service's and not the window's.
    EXPECT_EQ(Form->actEngineerRaidWriteBlocks->menu(), Form->miEngineerRaidWriteBlocks);
    EXPECT_TRUE(Form->pmDisks->actions().contains(Form->actEngineerRaidWriteBlocks));
    const QList<QAction*> Choices = Form->miEngineerRaidWriteBlocks->actions();
    ASSERT_EQ(Choices.size(), 2);
    ViewCategory = vcDrives;
    struct TCase
    {
        std::vector<int64_t> Selected;
        bool Visible;
        const char* Written;
    };
    // A choice writes on the drive of the first selected item; the entry itself writes nothing.
    const TCase Cases[] = {{{DiskRoot}, true, "RaidWriteBlocks 0 65536"}, {{VolumeRoot}, false, nullptr}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Visible);
        FileList.Selected = Case.Selected;
        // The states are worked out anew after the selection has changed. The recording list does
        // not tell the window of it.
        Form->UpdateActions();
        EXPECT_EQ(Form->actEngineerRaidWriteBlocks->isVisible(), Case.Visible);
        // A hidden action is a disabled one.
        EXPECT_EQ(Form->actEngineerRaidWriteBlocks->isEnabled(), Case.Visible);
        Fakes->RaidMaster.Log.Clear();
        // Triggering the entry itself must write nothing, since no stride has been chosen by that.
        Form->actEngineerRaidWriteBlocks->trigger();
        EXPECT_TRUE(Fakes->RaidMaster.Log.Lines().empty());
        if (!Case.Written)
            continue;
        // The first choice writes with the stride 65536 on drive 0. For the volume there is no
        // text in the table and the pass has ended before this.
        Choices.front()->trigger();
        EXPECT_EQ(Fakes->RaidMaster.Log.Lines(), (std::vector<std::string>{Case.Written}));
    }
    // Outside the engineer mode the entry is not offered.
    MainEngineerMode = false;
    FileList.Selected = {DiskRoot};
    Form->UpdateActions();
    EXPECT_FALSE(Form->actEngineerRaidWriteBlocks->isVisible());
    // The window takes its entries back when it goes.
    Fakes->RaidMaster.Log.Clear();
    Form.reset();
    // The window tells the service that the menu goes, as the choices in it were made by the
    // service.
    EXPECT_EQ(Fakes->RaidMaster.Log.Lines(), (std::vector<std::string>{"RaidWriteBlocksDestroyMenu"}));
    // Without the engineer service there are no choices, and the entry stays disabled.
    Services.RaidMaster = nullptr;
    MainEngineerMode = true;
    MakeForm();
    Form->SetFileList(&FileList);
    Form->UpdateActions();
    // With no service the menu is not made at all. The entry stays in place but disabled, even
    // with the engineer mode on and the disk selected.
    EXPECT_EQ(Form->miEngineerRaidWriteBlocks, nullptr);
    EXPECT_EQ(Form->actEngineerRaidWriteBlocks->menu(), nullptr);
    EXPECT_FALSE(Form->actEngineerRaidWriteBlocks->isEnabled());
}

TEST_F(MainFormTest, TheCommandsOfToolsNotBuiltStayDisabled)
{
    Drives().Drives.clear();
    const int32_t Disk = Drives().AddDrive("Disk", {dtPhysical});
    Drives().CurrentDrive = Disk;
    MakeForm();
    // Each kind of tool with the commands that cannot work without it. The command of the list and
    // its twin in the tree are often both named, since each has its own state.
    const std::pair<TDiskToolKind, std::vector<QAction*>> Tools[] = {
        {tkSaveImage, {Form->actCreateImage, Form->actFoldersCreateImage}},
        {tkMountImage, {Form->actMountImage, Form->actFoldersMountImage}},
        {tkFindPartitions, {Form->actFoldersFindPartitions}},
        {tkVirtualPartition, {Form->actCreateVirtualPartition}}};
    Form->UpdateActions();
    // Mounting needs nothing selected: its tool alone decides.
    EXPECT_TRUE(Form->actMountImage->isEnabled());
    for (const auto& [Kind, Actions] : Tools)
        Fakes->DiskTools.Missing.insert(Kind);
    // The states are computed a second time with unchanged drives and selection. A missing tool
    // has to win over a rule that would offer its command.
    Form->UpdateActions();
    for (const auto& [Kind, Actions] : Tools)
        for (QAction* Action : Actions)
            EXPECT_FALSE(Action->isEnabled()) << Action->objectName().toStdString();
}

TEST_F(MainFormTest, ThePanelSwitchesShareTheRightColumn)
{
    PreviewIsOn = true;
    RecoveryListIsOn = true;
    ShowForm();
    // Asks whether the widget would be visible if the window were, so a pane counts as hidden only
    // for its own switch or that of a pane around it.
    auto Shown = [this](QWidget* AWidget) { return AWidget->isVisibleTo(Form.get()); };
    ASSERT_TRUE(Shown(Form->laPreview) && Shown(Form->laRecoveryList) && Shown(Form->spRecoveryList));
    EXPECT_TRUE(Form->actRecoveryFromList->isVisible());
    // The preview off: the list fills the column, without the splitter between them.
    Fakes->Preview.Log.Clear();
    Form->actPreview->trigger();
    EXPECT_FALSE(PreviewIsOn) << "the setting is written at once";
    EXPECT_FALSE(Shown(Form->laPreview));
    EXPECT_TRUE(Shown(Form->laRecoveryList));
    EXPECT_FALSE(Shown(Form->spRecoveryList));
    EXPECT_TRUE(Shown(Form->laRight) && Shown(Form->spRight));
    EXPECT_EQ(Fakes->Preview.Log.Count("Pane.ClearPreview"), 1u);
    // The list takes the whole column once the layout has followed. One pixel is allowed for
    // rounding.
    ASSERT_TRUE(WaitUntil([this] { return Form->laRecoveryList->height() >= Form->spRightPanels->height() - 1; }));
    // Both off: no column and no splitter beside it; Recovery from list goes with the list.
    Form->actRecoveryList->trigger();
    // With both panes off the column goes, and so does the command that recovers from the list.
    // The tool tip changes with the switch: entry 29 offers to show the list, 30 to hide it.
    EXPECT_FALSE(RecoveryListIsOn);
    EXPECT_FALSE(Shown(Form->laRight));
    EXPECT_FALSE(Shown(Form->spRight));
    EXPECT_FALSE(Form->actRecoveryFromList->isVisible());
    EXPECT_EQ(Form->actRecoveryList->toolTip().toStdString(), Lang::Menu[29]);
    // The list alone again, then both.
    Form->actRecoveryList->trigger();
    EXPECT_TRUE(Form->actRecoveryFromList->isVisible());
    EXPECT_TRUE(Shown(Form->laRight) && Shown(Form->spRight) && Shown(Form->laRecoveryList));
    EXPECT_EQ(Form->actRecoveryList->toolTip().toStdString(), Lang::Menu[30]);
    Form->actPreview->trigger();
    // Both panes are back and with them the splitter between them, which the single pane had done
    // without.
    EXPECT_TRUE(PreviewIsOn && RecoveryListIsOn);
    EXPECT_TRUE(Shown(Form->spRecoveryList));
    // The recovery list's close button hides it.
    auto* List = dynamic_cast<TfrmRecoveryList*>(Form->frmRecoveryList);
    ASSERT_NE(List, nullptr);
    // The button inside the recovery list has to lead to the same switch as the command, so the
    // setting changes along with the panel.
    List->btnClose->click();
    EXPECT_FALSE(RecoveryListIsOn);
    EXPECT_FALSE(Shown(Form->laRecoveryList));
}

namespace {

// Closes the modal window that opens next, once it is up, after running ADuring.
void CloseNextModal(std::function<void(QWidget*)> ADuring = {})
{
    // Queued before the modal window opens and delivered by that window's own event loop. The wait
    // inside bridges the time until the window is the active modal one. If none comes, nothing is
    // closed.
    QTimer::singleShot(0, [ADuring] {
        if (!WaitUntil([] { return QApplication::activeModalWidget() != nullptr; }))
            return;
        QWidget* Modal = QApplication::activeModalWidget();
        if (ADuring)
            ADuring(Modal);
        // A dialog is rejected, so that the caller sees a cancelled choice. Another kind of window
        // is simply closed.
        if (auto* Dialog = qobject_cast<QDialog*>(Modal))
            Dialog->reject();
        else
            Modal->close();
    });
}

} // namespace

TEST_F(MainFormTest, OnlyTheAboutBoxLeavesThePreviewRunning)
{
    // The box for the community lists the social pages, so it needs at least one address.
    LinksSocialPages[0] = "https://social.example.test/velmora";
    ShowForm();
    // The start-up step after the first show opens the RAID wizard in its own modal bracket: it
    // must have run before the counting starts, however slow the machine.
    ASSERT_TRUE(WaitUntil([this] { return !Form->tmrOnShow->isActive(); }));
    struct TCase
    {
        QAction* Action;
        bool Paused;
    };
    const TCase Cases[] = {{Form->actAbout, false}, {Form->actCommunity, true}, {Form->actWhere, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Action->objectName().toStdString());
        Fakes->Preview.Log.Clear();
        bool Opened = false;
        // A number that no real count reaches. If the window never opened, the comparison below
        // would fail even for the case that expects 0.
        size_t PausedInside = 99;
        CloseNextModal([&](QWidget*) {
            Opened = true;
            PausedInside = Fakes->Preview.Log.Count("PausePreview");
        });
        // A disabled action ignores a trigger, so the commands are enabled by hand, without regard
        // to the state rules.
        Case.Action->setEnabled(true);
        Case.Action->trigger();
        EXPECT_TRUE(Opened);
        // Counted from inside the modal window, because afterwards the pause and the resume could
        // no longer be told apart in time.
        EXPECT_EQ(PausedInside, Case.Paused ? 1u : 0u);
        EXPECT_EQ(Fakes->Preview.Log.Count("ResumePreview"), Case.Paused ? 1u : 0u);
    }
}

TEST_F(MainFormTest, WhereOffersWhatIsThereAndTheBarFollowsTheSetting)
{
    Drives().Drives.clear();
    const int32_t Drive = Drives().AddDrive("Disk", {dtPhysical});
    // Either the bar or the Where command needs an analysed current drive. The full analysis has
    // not run, so it is among the ways offered below.
    Drives().Drives[0].Analysed = aiFull;
    Drives().CurrentDrive = Drive;
    MainWhereBar = true;
    ShowForm();
    TFakeFiles& Files = Fakes->DriveModel.FakeFiles;
    const int64_t Root = Files.AddFile("Disk", Drive, 0, true, cRootCluster);
    // The drive's node is made with the index of its root folder. The folder added in the second
    // pass is hung below it.
    TTreeViewItem* RootNode = Fakes->DriveModel.FakeFolders.AddParent("Disk", Drive, Root, -1, nullptr);
    ASSERT_NE(RootNode, nullptr);
    // The drive's node is the one shown, and the commands follow it.
    Form->FolderList()->SetSelected(RootNode);
    Form->UpdateActions();
    Form->ShowWhereBar(true);
    ASSERT_TRUE(WaitUntil([this] { return !Form->tmrShowWhere->isActive(); }));
    ASSERT_TRUE(Form->actWhereBar->isChecked());
    // Two passes with the same window: without the lost-and-found folder and then with it. Each
    // pass clicks the box once, so the first switches the bar off and the second on again, and the
    // setting equals the loop's value afterwards.
    for (const bool LostAndFound : {false, true}) {
        SCOPED_TRACE(LostAndFound);
        if (LostAndFound) {
            // The drive's lost-and-found folder in the tree.
            const int64_t Lost = Files.AddFile("Lost and Found", Drive, cRootCluster, true, cLostAndFoundCluster);
            TTreeViewItem* Node = Form->FolderList()->AddItem(RootNode, QStringLiteral("Lost and Found"));
            Node->SetTag(Lost);
        }
        std::vector<TWhereType> Offered;
        // Runs inside the modal window, the one moment when the offered ways can be read. They are
        // copied, as the window and its items are gone after that.
        CloseNextModal([&](QWidget* AModal) {
            auto* Where = qobject_cast<TfWhere*>(AModal);
            if (!Where)
                return;
            for (const TWhereItem* Item : Where->Items())
                Offered.push_back(Item->WhereType);
            // The box switches the bar off, or on again.
            Where->cbDontShow->click();
        });
        Log().Clear();
        Form->actWhereExecute();
        // Never the signature search from here; the find, as Find File is offered for the analysed
        // drive.
        EXPECT_TRUE(Form->actFindFile->isEnabled());
        // The order is part of the check. The new way comes second, behind the folders, and the
        // last part of this test relies on that place.
        EXPECT_EQ(Offered, LostAndFound
                               ? (std::vector<TWhereType>{wtFolders, wtLostAndFound, wtFullAnalyse, wtFindFile})
                               : (std::vector<TWhereType>{wtFolders, wtFullAnalyse, wtFindFile}));
        EXPECT_EQ(MainWhereBar, LostAndFound);
        EXPECT_EQ(Form->actWhereBar->isChecked(), MainWhereBar);
        // The change of the box reaches the toolbar once, with the new state. A second line would
        // mean that the setting and the command each told it.
        EXPECT_EQ(Log().Count(std::string("ToolbarPanel 4 ") + (MainWhereBar ? "1" : "0")), 1u);
    }
    // The lost-and-found way opens that folder.
    QTimer::singleShot(0, [] {
        if (WaitUntil([] { return qobject_cast<TfWhere*>(QApplication::activeModalWidget()) != nullptr; }))
            qobject_cast<TfWhere*>(QApplication::activeModalWidget())
                ->ItemClick(qobject_cast<TfWhere*>(QApplication::activeModalWidget())->Items()[1]);
    });
    // The way chosen is the second item, the lost-and-found folder. Opening it means that its node
    // becomes the selected one in the tree.
    Form->actWhereExecute();
    ASSERT_NE(Form->FolderList()->Selected(), nullptr);
    EXPECT_EQ(Form->FolderList()->Selected()->Text().toStdString(), "Lost and Found");
}

// The special folders are looked for on the current drive, and on the other drives in order only
// while the current drive has not been analysed at all.
TEST_F(MainFormTest, TheSpecialFoldersAreTheCurrentDrivesOrWhileItIsUnreadTheFirstOthers)
{
    // Three drives are used, so that the order of the search can be seen: the first has no special
    // folder, the second has one of them and the third has both.
    Drives().Drives.clear();
    const int32_t First = Drives().AddDrive("First", {dtPhysical});
    const int32_t Second = Drives().AddDrive("Second", {dtPhysical});
    const int32_t Third = Drives().AddDrive("Third", {dtPhysical});
    ShowForm();
    TFakeFiles& Files = Fakes->DriveModel.FakeFiles;
    std::map<int32_t, TTreeViewItem*> Roots;
    for (const int32_t Drive : {First, Second, Third}) {
        const int64_t Root = Files.AddFile("Disk", Drive, 0, true, cRootCluster);
        Roots[Drive] = Fakes->DriveModel.FakeFolders.AddParent("Disk", Drive, Root, -1, nullptr);
        ASSERT_NE(Roots[Drive], nullptr);
    }
    // Puts the folder into the file list and a node with its index under the drive's root. The
    // search reads the tag of the node and the cluster of the record, so both are needed.
    auto AddSpecial = [&](int32_t ADrive, const char* AName, int64_t ACluster) {
        const int64_t File = Files.AddFile(AName, ADrive, cRootCluster, true, ACluster);
        TTreeViewItem* Node = Form->FolderList()->AddItem(Roots[ADrive], QString::fromUtf8(AName));
        Node->SetTag(File);
        return Node;
    };
    // A plain folder first: the search looks past it.
    AddSpecial(Second, "plain", 100);
    // The drives get different sets: second has a lost-and-found folder only, third has that and
    // the one of the signature search. A result therefore tells on which drive it was found.
    TTreeViewItem* SecondLost = AddSpecial(Second, "Lost and Found", cLostAndFoundCluster);
    TTreeViewItem* ThirdLost = AddSpecial(Third, "Lost and Found", cLostAndFoundCluster);
    TTreeViewItem* ThirdDeep = AddSpecial(Third, "Found by signature", cDeepAnalyseCluster);
    struct TCase
    {
        int32_t Current;
        TAnalyseInformation Analysed;
        TTreeViewItem* Lost;
        TTreeViewItem* Deep;
    };
    // The second drive, analysed, has no folder of the signature search and the answer is null.
    // Unread, the same drive gives its own lost-and-found folder and takes the other from the
    // third. A partial analysis of the first is enough to end the search there. Without a current
    // drive the search goes through the drives as for an unread one.
    const TCase Cases[] = {
        {Third, aiFull, ThirdLost, ThirdDeep},   {Second, aiFull, SecondLost, nullptr},
        {Second, aiNone, SecondLost, ThirdDeep}, {First, aiPartial, nullptr, nullptr},
        {First, aiNone, SecondLost, ThirdDeep},  {-1, aiNone, SecondLost, ThirdDeep},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Current) + " " + std::to_string(Case.Analysed));
        Drives().CurrentDrive = Case.Current;
        // The value stays for the later cases, so the third drive remains analysed. That it is
        // still searched then shows that the analysis of the current drive alone decides.
        if (Case.Current >= 0)
            Drives().Drives[size_t(Case.Current)].Analysed = Case.Analysed;
        EXPECT_EQ(Form->GetLostAndFoundNode(), Case.Lost);
        EXPECT_EQ(Form->GetDeepAnalyseNode(), Case.Deep);
    }
}

TEST_F(MainFormTest, LinksReachTheOpenerOnlyAsWebOrMailAddresses)
{
    MakeForm();
    std::vector<std::string> Opened;
    // Stands in for the system's opener and collects what would have been opened, so the test
    // starts no browser.
    Form->OnOpenURL = [&Opened](const std::string& AURL) { Opened.push_back(AURL); };
    const std::pair<const char*, size_t> Sites[] = {
        {"file:///etc/passwd", 0}, {"javascript:alert(1)", 0}, {"", 0}, {"https://example.test", 1}};
    for (const auto& [Site, Count] : Sites) {
        SCOPED_TRACE(Site);
        // The site's address is a setting read by the command, and the test puts addresses of
        // other kinds into it. Only what passes the check of the scheme may come out at the hook.
        LinksSiteAddress = Site;
        Opened.clear();
        Form->actFeedbackExecute();
        ASSERT_EQ(Opened.size(), Count);
        for (const std::string& URL : Opened)
            EXPECT_TRUE(IsOpenableURL(URL)) << URL;
    }
    // The last entry of the table is the one that passes, so its address is still held here. The
    // page is added to the site's address with a single slash between them.
    EXPECT_EQ(Opened, (std::vector<std::string>{"https://example.test/support.php"}));
    Opened.clear();
    Form->actHelpExecute();
    EXPECT_EQ(Opened, (std::vector<std::string>{"https://example.test/raid_recovery/help/"}));
}

TEST_F(MainFormTest, ACustomFolderGoesUnderItsGroup)
{
    TRecordingFileList FileList;
    MakeForm();
    Form->SetFileList(&FileList);
    TFakeFolders& Folders = Fakes->DriveModel.FakeFolders;
    // Without a node for the group there is no place in the tree. The result is -1 and no entry is
    // made, so the list and the tree stay in step.
    EXPECT_EQ(Form->AddCustomFolderNode("/home/user/photos"), -1) << "no group for it";
    EXPECT_TRUE(Folders.Custom.empty());
    TTreeViewItem* Group = Form->FolderList()->AddItem(nullptr, QStringLiteral("Folders"));
    // The group is recognised by its tag; the caption is free. The tag has to be set before the
    // folder is added.
    Group->SetTag(cGroupCustomFolders);
    // The result is the place in the list of custom folders, 0 for the first.
    EXPECT_EQ(Form->AddCustomFolderNode("/home/user/photos"), 0);
    ASSERT_EQ(Folders.Custom.size(), 1u);
    EXPECT_EQ(Folders.Custom[0].Path, "/home/user/photos");
    EXPECT_EQ(Folders.Custom[0].FolderType, cftFolder);
    // Through the command: a cancelled choice adds nothing; a chosen folder is selected in the list.
    std::string Choice;
    // The hook stands in for the choice of a folder. An empty text is a cancelled choice, a path
    // is the one chosen.
    Form->OnBrowseForFolder = [&Choice] { return Choice; };
    Form->actAddCustomFolderExecute();
    EXPECT_EQ(Folders.Custom.size(), 1u);
    Choice = "/srv/data";
    // Room for more entries is made in advance, so the next one does not move those already there
    // to another place in memory.
    Folders.Custom.reserve(4);
    Form->actAddCustomFolderExecute();
    ASSERT_EQ(Folders.Custom.size(), 2u);
    // The group is selected in the tree and the new folder in the list it fills. The folder is
    // named by its index in the file list, not by its path.
    EXPECT_EQ(Form->FolderList()->Selected(), Group);
    EXPECT_EQ(FileList.Log.Count("SetSelectedItems " + std::to_string(Folders.Custom[1].FileIndex)), 1u);
}

TEST_F(MainFormTest, TheRecoveryListsPreviewGoesThroughThePane)
{
    // The preview is off at first. Showing a file from the recovery list needs the pane, so the
    // call has to switch it on and write the setting.
    PreviewIsOn = false;
    MakeForm();
    const int64_t File = Fakes->DriveModel.FakeFiles.AddFile("clip.mp4", 0, cRootCluster, false, 5);
    TCallLog& Pane = Fakes->Preview.Log;
    Pane.Clear();
    Form->SetRecoveryListPreview(static_cast<int32_t>(File));
    EXPECT_EQ(Pane.Count("Pane.PreviewFile " + std::to_string(File) + " 1"), 1u);
    EXPECT_TRUE(PreviewIsOn) << "the pane was switched on";
    // -1 clears the pane only while it shows the list's file.
    Pane.Clear();
    // The pane's flag for whose file it shows is set by hand. False means that the pane shows a
    // file of the file list, which the recovery list must not take away.
    Fakes->Preview.Pane->RecoveryListPreview = false;
    Form->SetRecoveryListPreview(-1);
    EXPECT_EQ(Pane.Count("Pane.ClearPreview"), 0u);
    Fakes->Preview.Pane->RecoveryListPreview = true;
    Form->SetRecoveryListPreview(-1);
    EXPECT_EQ(Pane.Count("Pane.ClearPreview"), 1u);
    // The controls named here are the ones that belong to the preview, which is the widget of the
    // pane alone.
    EXPECT_EQ(Form->GetPreviewControls(), (TControlArray{Fakes->Preview.Pane->Widget()}));
}

TEST_F(MainFormTest, FilesDraggedFromTheFileListAreQueuedInTheRecoveryList)
{
    Drives().Drives.clear();
    const int32_t Drive = Drives().AddDrive("Disk", {dtVolume});
    Drives().CurrentDrive = Drive;
    RecoveryListIsOn = true;
    PreviewIsOn = false;
    ShowForm();
    TFakeFiles& Files = Fakes->DriveModel.FakeFiles;
    const int64_t Root = Files.AddFile("Disk", Drive, 0, true, cRootCluster);
    std::vector<int64_t> Children;
    for (const char* Name : {"a.txt", "b.txt", "c.txt"})
        Children.push_back(Files.AddFile(Name, Drive, cRootCluster, false, 10 + int64_t(Children.size()), 100));
    // The fake answers the content of a folder from this map, by drive and first cluster. Without
    // the entry the list below would stay empty.
    Drives().Children[{Drive, cRootCluster}] = Children;
    TfrmFileList& FileList = *Form->frmFileList;
    FileList.Clear();
    FileList.SetViewCategory(vcFiles);
    FileList.AddFiles(Root, -1, false);
    // The view with rows is chosen, so that the rows can be looked for from top to bottom below.
    FileList.FileView()->SetViewStyle(vsDetails);
    ASSERT_EQ(FileList.Count(), 3);
    FileList.SetSelectedItems({Children[1], Children[2]});
    // Dragging is allowed by the state rules, so they have to be worked out after the selection
    // has been made.
    Form->UpdateActions();
    auto* RecoveryList = dynamic_cast<TfrmRecoveryList*>(Form->frmRecoveryList);
    ASSERT_NE(RecoveryList, nullptr);
    ASSERT_TRUE(RecoveryList->isVisible());
    // Pressed on a selected row, moved beyond the threshold, released over the recovery list.
    auto* Details = qobject_cast<QAbstractScrollArea*>(FileList.FileView()->CurrentView()->Control());
    ASSERT_NE(Details, nullptr);
    QWidget* Rows = Details->viewport();
    QPoint Press;
    // The height of the heading and of the rows is not assumed: a press is tried every 2 pixels
    // from the top. On one of the two selected rows a press leaves the selection as it is, because
    // a drag may follow. Elsewhere it changes the selection; the button is then released and the
    // selection put back for the next try.
    for (int Y = 2; Y < Rows->height() && Press.isNull(); Y += 2) {
        const std::vector<int64_t> Before = FileList.SelectedItems();
        QMouseEvent Down(QEvent::MouseButtonPress, QPointF(30, Y), QPointF(Rows->mapToGlobal(QPoint(30, Y))),
                         Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Rows, &Down);
        if (FileList.SelectedItems() == Before && Before.size() == 2)
            Press = QPoint(30, Y);
        else {
            QMouseEvent Up(QEvent::MouseButtonRelease, QPointF(30, Y), QPointF(Rows->mapToGlobal(QPoint(30, Y))),
                           Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(Rows, &Up);
            FileList.SetSelectedItems({Children[1], Children[2]});
        }
    }
    ASSERT_FALSE(Press.isNull()) << "a selected row was found";
    // The first move goes 5 by 4 pixels from the press, which is beyond the distance at which a
    // press turns into a drag.
    const QPoint Near = Press + QPoint(5, 4);
    QMouseEvent Start(QEvent::MouseMove, QPointF(Near), QPointF(Rows->mapToGlobal(Near)), Qt::NoButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(Rows, &Start);
    const QPoint Global = RecoveryList->fvMain->mapToGlobal(RecoveryList->fvMain->rect().center());
    // The move goes to the rows although the pointer is over the recovery list: while a button is
    // held, Qt sends the mouse to the widget where it was pressed. The local position is worked
    // out for that widget and the global one says where the pointer is.
    QMouseEvent Move(QEvent::MouseMove, QPointF(Rows->mapFromGlobal(Global)), QPointF(Global), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Rows, &Move);
    QMouseEvent Release(QEvent::MouseButtonRelease, QPointF(Rows->mapFromGlobal(Global)), QPointF(Global),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(Rows, &Release);
    ASSERT_EQ(RecoveryList->Items().size(), 2u);
    // The dropped files come in the order of the file list. The third file was not selected and is
    // not among them.
    EXPECT_EQ(RecoveryList->Items()[0].FileNumber, Children[1]);
    EXPECT_EQ(RecoveryList->Items()[1].FileNumber, Children[2]);
}

TEST_F(MainFormTest, TheAnalysisStateDialogsAnswerTheCommands)
{
    MakeForm();
    TFakeAnalysis& Analysis = Fakes->DriveModel.FakeAnalysis;
    std::vector<std::string> Answers;
    QStringList Filters;
    QString Suffix, Proposed;
    // Takes the place of running the file dialog. It notes the filters, the suffix and the
    // proposed name, then gives out the next prepared answer; with none left it returns false, as
    // a cancelled dialog does.
    Form->OnExecFileDialog = [&](QFileDialog& ADialog, std::string& AFileName) {
        Filters = ADialog.nameFilters();
        Suffix = ADialog.defaultSuffix();
        Proposed = ADialog.selectedFiles().value(0);
        if (Answers.empty())
            return false;
        AFileName = Answers.front();
        Answers.erase(Answers.begin());
        return true;
    };
    // Cancelled: nothing saved.
    Fakes->DriveModel.Log.Clear();
    Form->actSaveAnalysisInfoExecute();
    EXPECT_EQ(Fakes->DriveModel.Log.Count("Save"), 0u);
    // The dialog is inspected on the cancelled run. The suffix makes sure that a name typed
    // without one still gets it.
    EXPECT_EQ(Suffix.toStdString(), "dai");
    EXPECT_TRUE(Proposed.contains(QString::fromStdString(Analysis.GetDefaultFileName("dai"))))
        << Proposed.toStdString();
    ASSERT_EQ(Filters.size(), 1);
    EXPECT_TRUE(Filters[0].endsWith(QStringLiteral("(*.dai)"))) << Filters[0].toStdString();
    Answers = {"/tmp/x.dai"};
    Form->actSaveAnalysisInfoExecute();
    EXPECT_EQ(Fakes->DriveModel.Log.Count("Save"), 1u);
    // A load refreshes the list only when it worked.
    Fakes->DriveModel.Log.Clear();
    Analysis.LoadResult = false;
    Answers = {"/tmp/x.dai"};
    Form->actLoadAnalysisInfoExecute();
    // Loading offers two filters where saving offers one.
    EXPECT_EQ(Filters.size(), 2);
    EXPECT_EQ(Fakes->DriveModel.Log.Count("RefreshFolder"), 0u);
    // The same answer once more, this time with a load that works. The count of the refresh goes
    // from 0 to 1 although the log was not cleared between.
    Analysis.LoadResult = true;
    Answers = {"/tmp/x.dai"};
    Form->actLoadAnalysisInfoExecute();
    EXPECT_EQ(Fakes->DriveModel.Log.Count("RefreshFolder"), 1u);
}

TEST_F(MainFormTest, AnEmptyTreeOffersTheDriveListWithLargeIcons)
{
    // A model without folders leaves the tree empty, which is checked before the states are
    // computed. The window has to start in this state as well.
    Fakes->DriveModel.HasFolders = false;
    MakeForm();
    ASSERT_EQ(Form->FolderList()->topLevelItemCount(), 0);
    Form->UpdateActions();
    EXPECT_TRUE(Form->frmFileList->isHidden());
    EXPECT_FALSE(Form->btnView->isEnabled());
    EXPECT_FALSE(Form->btnSort->isEnabled());
    // A menu is shown in its parent through its menu action, so that is the one whose state is
    // asked for the sort and the navigation menu.
    EXPECT_FALSE(Form->miSort->menuAction()->isEnabled());
    EXPECT_FALSE(Form->miNavigation->menuAction()->isEnabled());
    EXPECT_FALSE(Form->actViewDetails->isEnabled());
    EXPECT_TRUE(Form->actViewLargeIcons->isChecked());
    // The list is treated as one of drives although there is no node. That brings the commands of
    // the drive views in and hides the filter, which a drive list does not have.
    EXPECT_EQ(ViewCategory, vcDrives);
    EXPECT_TRUE(Form->actViewDisks->isVisible());
    EXPECT_FALSE(Form->btnFilter->isVisibleTo(Form.get()));
}

namespace {

// The names in a drive's root folder that the found-file list holds: existing entries, with their
// sizes.
std::map<std::string, int64_t> RootEntries(int32_t ADrive)
{
    // Leaves out deleted entries, the root's own record and entries with a negative first cluster.
    // A folder gets -1 in place of its size, so it cannot be taken for an empty file of the same
    // name.
    std::map<std::string, int64_t> Result;
    for (size_t I = 0; I < ::Files->List.size(); ++I) {
        const TFile& File = ::Files->List[I];
        if (File.FileInfo.aDriveNumber == ADrive && File.ParentCluster == cRootCluster && !File.FileInfo.blnDeleted &&
            !::Files->IsRootDir(int64_t(I)) && File.FileInfo.FirstCluster >= 0)
            Result[File.FileInfo.strName] = File.FileInfo.blnFolder ? -1 : File.FileInfo.aSize;
    }
    return Result;
}

} // namespace

TEST_F(MainFormTest, ARealAnalysisIsSavedAndLoadedAgainWithTheSameFolder)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-tree");
    VELMORA_NEED_TOOL("fls");
    // The names at the top of the volume, as fls sees them (existing entries, no pseudo files).
    std::string Listing;
    // The listing of fls is the outside witness: it reads the same image without any code of this
    // program.
    ASSERT_EQ(RunCommand("fls -r -p '" + Image.string() + "'", &Listing), 0);
    std::set<std::string> Fls;
    std::istringstream Lines(Listing);
    for (std::string Line; std::getline(Lines, Line);) {
        // In a line of fls the path follows a colon and a tab. An asterisk before the colon marks
        // a deleted entry, and such lines are left out here.
        const size_t Colon = Line.find(":\t");
        if (Colon == std::string::npos || Line.find('*') < Colon)
            continue;
        const std::string Path = Line.substr(Colon + 2);
        // The reader leaves the volume label out of the folder.
        if (Path.find('/') == std::string::npos && Path.rfind('$', 0) != 0 &&
            Path.find("(Volume Label Entry)") == std::string::npos)
            Fls.insert(LowerCaseAscii(Path));
    }
    ASSERT_FALSE(Fls.empty());

    // The fakes stay only for the window's hooks into the test's log.
    BindEngineServices();
    // The window goes before the engine, as in the program.
    struct TUnbind
    {
        // A reference to the fixture's member: the window may be made anew during the test, and
        // the one that exists at the end is the one to be closed first.
        std::unique_ptr<TfMain>& Form;
        ~TUnbind()
        {
            Form.reset();
            UnbindEngineServices();
        }
    } Unbind{Form};
    // The window fills the drive list when it is made: the image comes after.
    TMessageAnswers Answers({true, true, true, true, true, true});
    MakeForm();
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Image.string(), Volumes), 0);
    ASSERT_EQ(Volumes.size(), 1u);
    int32_t Drive = Volumes.front().DriveNumber;
    ContinueAnalyse = true;
    // The analysis is run directly on the engine, without the wizard, and returns when the volume
    // has been read.
    General->AnalyseSystem(Drive);
    ContinueAnalyse = false;
    // What the analysis wizard records once its analysis has run.
    ::Drives->List[static_cast<size_t>(Drive)].Analysed = aiFull;
    const std::map<std::string, int64_t> Before = RootEntries(Drive);
    std::set<std::string> Names;
    // fls gives 8.3 names with their lower-case flags; the comparison is of the names' letters.
    for (const auto& [Name, Size] : Before)
        Names.insert(LowerCaseAscii(Name));
    // Both sides are in lower case, so the comparison is of the names and not of how a short name
    // is written. Whole sets are compared, so an entry too many counts as much as a missing one.
    EXPECT_EQ(Names, Fls);

    const std::filesystem::path State = FRoot.Path() / "state.dai";
    std::vector<std::string> Chosen;
    bool QtDialog = false;
    // Gives out the prepared file names one by one and returns false when none is left, which is a
    // cancelled dialog. It also notes whether Qt's own dialog was asked for. The next window gets
    // the same function.
    auto Answer = [&](QFileDialog& ADialog, std::string& AFileName) {
        QtDialog = ADialog.testOption(QFileDialog::DontUseNativeDialog);
        if (Chosen.empty())
            return false;
        AFileName = Chosen.front();
        Chosen.erase(Chosen.begin());
        return true;
    };
    {
        Form->OnExecFileDialog = Answer;
        // The analysed mark was set on the engine directly, so the window has to work out its
        // states before the command can be enabled.
        Form->UpdateActions();
        EXPECT_TRUE(Form->actSaveAnalysisInfo->isEnabled());
        Form->actSaveAnalysisInfoExecute();
        EXPECT_FALSE(std::filesystem::exists(State)) << "a cancelled dialog saves nothing";
        // Run through sudo by another user: Qt's own dialog, and the file is that user's.
        const bool Root = geteuid() == 0;
        if (Root) {
            // The number stands for another user than root. The command looks at these variables
            // to find the user behind sudo.
            setenv("SUDO_UID", "65534", 1);
            setenv("SUDO_GID", "65534", 1);
        }
        Chosen = {State.string()};
        Form->actSaveAnalysisInfoExecute();
        // The variables are taken away before the next check, which may leave the test at once.
        // Otherwise the tests after this one would run as if started through sudo.
        unsetenv("SUDO_UID");
        unsetenv("SUDO_GID");
        ASSERT_TRUE(std::filesystem::exists(State)) << (Answers.Texts().empty() ? "" : Answers.Texts().back());
        if (Root) {
            struct stat Info
            {};
            ASSERT_EQ(stat(State.c_str(), &Info), 0);
            EXPECT_EQ(Info.st_uid, 65534u);
            EXPECT_TRUE(QtDialog);
        }
        Form.reset();
    }

    // The next run has the image's drive again, not yet analysed; the load brings its files back.
    UnbindEngineServices();
    // The engine is freed and made anew, so nothing in memory can bring the files back. What is
    // found after the loading comes from the saved file.
    General->CloseReadSectorInfo();
    FreeEngine();
    CreateEngine();
    LoadInterfaceLanguage("English");
    BindEngineServices();
    MakeForm();
    Volumes.clear();
    ASSERT_GE(MountImageVolumes(Image.string(), Volumes), 0);
    Drive = Volumes.front().DriveNumber;
    // The image is mounted again but not analysed, so its root is still empty. Without this check
    // the entries found later could have been there before the loading.
    EXPECT_TRUE(RootEntries(Drive).empty());
    {
        Form->OnExecFileDialog = Answer;
        // The number of drives is compared round the cancelled dialog, since a load may add or
        // replace drives.
        const int32_t Count = ::Drives->Count();
        Form->actLoadAnalysisInfoExecute();
        EXPECT_EQ(::Drives->Count(), Count) << "a cancelled dialog loads nothing";
        Chosen = {State.string()};
        Form->actLoadAnalysisInfoExecute();
        Form.reset();
    }
    int32_t Loaded = -1;
    // The load may give the drive another number than before, so it is looked for by its entries:
    // the first drive that has any.
    for (int32_t I = 0; I < ::Drives->Count() && Loaded < 0; ++I)
        if (!RootEntries(I).empty())
            Loaded = I;
    ASSERT_GE(Loaded, 0);
    // Names and sizes are compared with those noted before the saving, for folders by the mark -1.
    EXPECT_EQ(RootEntries(Loaded), Before);
}

namespace {

// The paths of a forest of recovery files, each with its deleted flag ("x" or "-"), below the
// names of its drive's root; deleted names without their first character, which FAT does not keep.
void ForestPaths(const TRecoveryFiles& AFiles, const std::string& APrefix, std::set<std::string>& APaths)
{
    // Walks the forest depth first. Each entry adds its own path and hands it, with a slash, to
    // its children as their prefix. The deleted flag comes from the forest's entry, while the name
    // is shortened by the flag of the file's record.
    for (const TRecoveryFile& File : AFiles) {
        const TFile& Record = ::Files->List[size_t(File.FileNumber)];
        std::string Name = LowerCaseAscii(Record.FileInfo.strName);
        if (Record.FileInfo.blnDeleted && !Name.empty())
            Name = Name.substr(1);
        const std::string Path = APrefix + Name;
        APaths.insert(std::string(File.Deleted ? "x " : "- ") + Path);
        ForestPaths(File.Children, Path + "/", APaths);
    }
}

// What `fls -r -p` lists of a FAT volume, in the same form; the label and sleuthkit's own entries
// ($MBR, $FAT1, $FAT2, $OrphanFiles) left out. A deleted entry's name inside a deleted folder
// counts as deleted.
std::set<std::string> FlsPaths(const std::string& AImage)
{
    std::string Listing;
    EXPECT_EQ(RunCommand("fls -r -p '" + AImage + "'", &Listing), 0);
    std::set<std::string> Result;
    std::istringstream Lines(Listing);
    for (std::string Line; std::getline(Lines, Line);) {
        const size_t Colon = Line.find(":\t");
        if (Colon == std::string::npos || Line.find("(Volume Label Entry)") != std::string::npos)
            continue;
        // The asterisk stands before the colon for a deleted entry. One in the path itself lies
        // behind the colon and does not count.
        const bool Deleted = Line.find('*') < Colon;
        std::string Path = LowerCaseAscii(Line.substr(Colon + 2));
        if (Path.empty() || Path[0] == '$')
            continue;
        std::string Shown;
        size_t Start = 0;
        bool InDeleted = false;
        // Goes through the path part by part; End is the next slash or the end of the text, and
        // Start is past the end after the last part, which ends the loop. With docs/_ub/_ig.bin
        // the parts are docs, ub and ig.bin, the mark is set on the second, and the result is x
        // docs/ub/ig.bin.
        while (Start <= Path.size()) {
            const size_t End = std::min(Path.find('/', Start), Path.size());
            std::string Part = Path.substr(Start, End - Start);
            // A deleted folder's or file's first character is "_" in sleuthkit's listing.
            if (!Part.empty() && Part[0] == '_')
                Part = Part.substr(1), InDeleted = true;
            Shown += (Shown.empty() ? "" : "/") + Part;
            Start = End + 1;
        }
        Result.insert(std::string(Deleted || InDeleted ? "x " : "- ") + Shown);
    }
    return Result;
}

} // namespace

TEST_F(MainFormTest, TheListsForestOfARealVolumeIsWhatFlsLists)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-mdel");
    VELMORA_NEED_TOOL("fls");
    const std::set<std::string> Fls = FlsPaths(Image.string());
    // Two paths that the image must hold as deleted. If it had been made otherwise, the comparison
    // at the end could pass without a deleted entry in it.
    ASSERT_TRUE(Fls.count("x docs/2.txt") && Fls.count("x docs/ub/ig.bin")) << "the maker deleted what it says";
    BindEngineServices();
    // The window goes before the engine, as in the program.
    struct TUnbind
    {
        std::unique_ptr<TfMain>& Form;
        ~TUnbind()
        {
            Form.reset();
            UnbindEngineServices();
        }
    } Unbind{Form};
    // The recovery wizard is the recording seam.
    Services.Wizards = &Fakes->Wizards;
    // The RAID constructor stays a fake: its start-up window would wait for an answer.
    Services.RaidMaster = &Fakes->RaidMaster;
    // The panel is off, so the test also sees that adding files switches it on. The command that
    // starts the recovery needs it shown.
    RecoveryListIsOn = false;
    MakeForm();
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Image.string(), Volumes), 0);
    ASSERT_EQ(Volumes.size(), 1u);
    const int32_t Drive = Volumes.front().DriveNumber;
    ContinueAnalyse = true;
    General->AnalyseSystem(Drive);
    ContinueAnalyse = false;
    ::Drives->List[size_t(Drive)].Analysed = aiFull;
    // Everything at the top of the volume, deleted entries included, added from the file list.
    TRecordingFileList FileList;
    FileList.Empty = false;
    // Unlike the helper for the root's names this keeps the deleted entries, as the forest has to
    // mark them. The root's record and the entries with a negative first cluster are left out
    // again.
    for (size_t I = 0; I < ::Files->List.size(); ++I) {
        const TFile& File = ::Files->List[I];
        if (File.FileInfo.aDriveNumber == Drive && File.ParentCluster == cRootCluster &&
            !::Files->IsRootDir(int64_t(I)) && File.FileInfo.FirstCluster >= 0)
            FileList.Selected.push_back(int64_t(I));
    }
    ASSERT_FALSE(FileList.Selected.empty());
    Form->SetFileList(&FileList);
    Form->actAddToRecoveryListExecute();
    ASSERT_TRUE(RecoveryListIsOn);
    // One entry in the list for each selected file: the folders are not unfolded here but when the
    // recovery begins.
    ASSERT_EQ(Form->frmRecoveryList->Count(), static_cast<int32_t>(FileList.Selected.size()));
    Form->UpdateActions();
    ASSERT_TRUE(Form->actRecoveryFromList->isEnabled());
    // The wizard is a fake that keeps the forest it is handed. No file is recovered; the forest
    // itself is what the test compares.
    Form->actRecoveryFromList->trigger();
    std::set<std::string> Forest;
    ForestPaths(Fakes->Wizards.RecoveryFiles, "", Forest);
    // Two sets of paths with their deleted marks, one from the engine's forest and one from fls. A
    // folder left out or a flag that is not passed down to the children would show as a
    // difference.
    EXPECT_EQ(Forest, Fls);
}

TEST_F(MainFormTest, DiskImagesMountThroughMountImageAndCloseAgain)
{
    VELMORA_NEED_FIXTURE_IMAGE(Raw, "disk-map");
    VELMORA_NEED_FIXTURE_IMAGE(Copies, "disk-map-copies");
    // partx of the raw disk: start and sectors of each partition.
    std::vector<std::pair<int64_t, int64_t>> Partx;
    {
        // The numbers lie in a file beside the image, two for each partition. The loop ends at the
        // first pair that cannot be read, and the check on four pairs catches a missing or
        // shortened file.
        std::ifstream In(Copies.string() + ".partx");
        for (int64_t Start = 0, Sectors = 0; In >> Start >> Sectors;)
            Partx.emplace_back(Start, Sectors);
    }
    ASSERT_EQ(Partx.size(), 4u);
    const std::filesystem::path Folder = Copies.string() + ".d";
    // The same disk five times, raw and in four container formats. Since the content is the same,
    // one table of partitions serves for all of them.
    const std::vector<std::filesystem::path> Files = {Raw, Folder / "disk.vmdk", Folder / "disk.vhdx",
                                                      Folder / "disk.qcow2", Folder / "disk.vhd"};
    BindEngineServices();
    // The window goes before the engine, as in the program.
    struct TUnbind
    {
        std::unique_ptr<TfMain>& Form;
        ~TUnbind()
        {
            Form.reset();
            UnbindEngineServices();
        }
    } Unbind{Form};
    // The Mount Image dialog is the recording seam's; the rest is the engine's, with the window's
    // own folder tree and file list.
    Services.DiskTools = &Fakes->DiskTools;
    // Opening a node that was never analysed asks the analysis wizard: the fake's answers no.
    Services.Wizards = &Fakes->Wizards;
    // The RAID constructor stays a fake: its start-up window would wait for an answer.
    Services.RaidMaster = &Fakes->RaidMaster;
    // Made directly and not through MakeForm: the hooks there would replace the window's own
    // handling of paths, folders and the tree, which this test needs.
    Form = std::make_unique<TfMain>(Services);
    Form->show();
    ASSERT_TRUE(WaitUntil([this] { return Form->isVisible() && Form->spColumns->width() > 0; }));
    for (const std::filesystem::path& File : Files) {
        SCOPED_TRACE(File.filename().string());
        // The number of drives before the mounting. The new ones are those from this number on,
        // and after the closing the count has to be back at it.
        const int32_t Before = ::Drives->Count();
        Fakes->DiskTools.MountImageResult = {File.string()};
        Form->actMountImageExecute();
        // Greater and not one more: a disk brings its partitions along as drives of their own.
        ASSERT_GT(::Drives->Count(), Before);
        int32_t Disk = -1;
        // The disk is looked for among the new drives by its path, in the form given or the one
        // with links resolved, as either may be stored.
        for (int32_t I = Before; I < ::Drives->Count() && Disk < 0; ++I)
            if (::Drives->List[size_t(I)].Drive == std::filesystem::canonical(File).string() ||
                ::Drives->List[size_t(I)].Drive == File.string())
                Disk = I;
        ASSERT_GE(Disk, 0);
        // The drives are shown, with the new disk selected.
        ASSERT_TRUE(
            WaitUntil([this] { return ViewCategory == vcDrives && !Form->frmFileList->SelectedItems().empty(); }));
        const std::vector<int64_t> Selected = Form->frmFileList->SelectedItems();
        // One selected item, although several drives have been added: the disk is selected and its
        // partitions are not.
        ASSERT_EQ(Selected.size(), 1u);
        EXPECT_EQ(::Files->List[size_t(Selected.front())].FileInfo.aDriveNumber, Disk);
        // Its partitions are the table's.
        std::vector<std::pair<int64_t, int64_t>> Partitions;
        // The engine also lists the space outside the partitions as volumes. Those are left out,
        // since partx does not know them.
        for (const int32_t Volume : ::Drives->List[size_t(Disk)].Volumes) {
            const TDriveInfo& Info = ::Drives->List[size_t(Volume)];
            if (Info.ReceivedType != rtByUnallocatedSpace)
                Partitions.emplace_back(Info.FirstSector, Info.SectorsCount);
        }
        // The volumes may be in another order than the table, so they are sorted by their first
        // sector. The pairs from partx are taken as they stand.
        std::sort(Partitions.begin(), Partitions.end());
        EXPECT_EQ(Partitions, Partx);
        // Its node and one of its partitions are visited, so that the history holds them.
        TTreeViewItem* Root = Services.DriveModel->Folders()->GetDriveRootItem(Disk);
        ASSERT_NE(Root, nullptr);
        Form->FolderList()->SetSelected(Root);
        Form->FoldersChange();
        // Opening the root shows the partitions below it. One with a file index is then visited
        // too, so the history holds a node below the disk as well as the disk's own.
        Root->SetExpanded(true);
        QCoreApplication::processEvents();
        if (TTreeViewItem* Child = Root->GetFirstChild(); Child && Child->Tag() >= 0) {
            Form->FolderList()->SetSelected(Child);
            Form->FoldersChange();
        }
        const std::vector<TTreeViewItem*>& History = Form->frmNavigation->Items();
        // Makes sure that the history really holds the node before the disk is closed. Otherwise
        // its absence afterwards would mean nothing.
        ASSERT_NE(std::find(History.begin(), History.end(), Root), History.end());
        // Close disk asks about it by its caption; OK removes its nodes.
        Form->ShowDrivesWith(Disk);
        ASSERT_EQ(ViewCategory, vcDrives);
        ASSERT_FALSE(Form->frmFileList->SelectedItems().empty());
        // The caption is copied before the closing, since the record it comes from is gone when
        // the question's text is compared.
        const std::string Caption = ::Drives->List[size_t(Disk)].Caption;
        TMessageAnswers Answers({true});
        Form->UpdateActions();
        Form->actCloseDiskExecute();
        // One question for the disk with all its partitions, not one for each of them.
        ASSERT_EQ(Answers.Answered(), 1u);
        EXPECT_EQ(Answers.Texts().front(), FormatText(Lang::e_Message[11], {TFormatArgument(Caption)}));
        EXPECT_EQ(::Drives->Count(), Before);
        EXPECT_EQ(Services.DriveModel->Folders()->GetDriveRootItem(Disk), nullptr);
        // The history and the path bar no longer hold the nodes that went: using them is safe.
        TfrmNavigation& Navigation = *Form->frmNavigation;
        // The address of the node is compared and not followed. The lines after it then visit each
        // entry that is left, which would reach into a freed node if one had been kept.
        for (const TTreeViewItem* Item : Navigation.Items())
            EXPECT_NE(Item, Root);
        for (int32_t I = 0; I < static_cast<int32_t>(Navigation.Items().size()); ++I)
            Navigation.GoToIndex(I);
        Navigation.actBackExecute();
        Navigation.actForwardExecute();
        for (const TBreadcrumbsEdit::THistoryItem& Entry : Form->FBreadcrumbs->EditBox()->HistoryItems())
            if (Entry.Item)
                Form->GoToItem(Entry.Item);
        // A button with a drop-down opens its menu: it is closed again once shown.
        for (TBreadcrumbsButton* Button : Form->FBreadcrumbs->Row()->Buttons()) {
            // Clicking may open a menu that waits until it is closed, so the timer is started
            // before the click. It belongs to this pass of the loop and ends with it.
            QTimer Closer;
            QObject::connect(&Closer, &QTimer::timeout, [] {
                if (QWidget* Popup = QApplication::activePopupWidget())
                    Popup->close();
            });
            Closer.start(10);
            Button->Click();
        }
        QCoreApplication::processEvents();
    }
}

TEST_F(MainFormTest, TheMenusAndTheToolbarDrawTheirCommands)
{
    ShowForm();
    Form->UpdateActions();
    // The pictures go where VELMORA_SCREENSHOT_DIR says, to be looked at.
    const QString Folder = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    // Each picture has to exist and to be wider than 20 pixels, which catches an empty widget. It
    // is written to disk only if the folder is given.
    auto Keep = [&Folder](const QPixmap& APicture, const char* AName) {
        EXPECT_FALSE(APicture.isNull()) << AName;
        EXPECT_GT(APicture.width(), 20) << AName;
        if (!Folder.isEmpty())
            APicture.save(Folder + QLatin1Char('/') + QLatin1String(AName) + QStringLiteral(".png"));
    };
    for (const auto& [Menu, Name] : {std::pair<QMenu*, const char*>{Form->miFile, "file-menu"},
                                     std::pair<QMenu*, const char*>{Form->pmFiles, "file-list-menu"}}) {
        Menu->popup(Form->mapToGlobal(QPoint(40, 40)));
        // The loop's name is copied into the capture under the same name, because a name from a
        // structured binding cannot be captured directly before C++20.
        ASSERT_TRUE(WaitUntil([Menu = Menu] { return Menu->isVisible(); }));
        QCoreApplication::processEvents();
        Keep(Menu->grab(), Name);
        Menu->close();
    }
    // One command is disabled before the toolbar is painted, so the picture also shows what a
    // disabled button looks like.
    Form->actRecovery->setEnabled(false);
    Keep(Form->frmToolbar->grab(), "toolbar");
    Keep(Form->grab(), "window");
}

TEST_F(MainFormTest, TheFileListsKeysAndChangesReachTheCommands)
{
    TRecordingFileList FileList;
    MakeForm();
    Form->SetFileList(&FileList);
    const int64_t Folder = Fakes->DriveModel.FakeFiles.AddFile("dir", 0, cRootCluster, true, 7);
    const int64_t File = Fakes->DriveModel.FakeFiles.AddFile("a.txt", 0, cRootCluster, false, 8);
    // The spies listen to the commands themselves. The keys of the list have to go through them,
    // so that a disabled command also stops its key.
    QSignalSpy Open(Form->actOpen, &QAction::triggered);
    QSignalSpy Recovery(Form->actRecovery, &QAction::triggered);
    QSignalSpy CloseDisk(Form->actCloseDisk, &QAction::triggered);
    Form->actRecovery->setEnabled(true);
    // Enter: a folder opens, a file is recovered, two items do nothing.
    const std::tuple<std::vector<int64_t>, int, int> Enters[] = {
        {{Folder}, 1, 0}, {{File}, 1, 1}, {{Folder, File}, 1, 1}, {{}, 1, 1}};
    // The numbers are running totals and not those of the single case. The folder raises the first
    // to 1, the file the second to 1, and two items or none leave both as they are.
    for (const auto& [Selected, Opened, Recovered] : Enters) {
        FileList.Selected = Selected;
        Form->FileListEnter();
        EXPECT_EQ(Open.count(), Opened);
        EXPECT_EQ(Recovery.count(), Recovered);
    }
    // Delete closes a disk only while that command is offered.
    Form->actCloseDisk->setProperty("Unbuilt", false);
    Form->actCloseDisk->setEnabled(true);
    // The command is enabled but hidden, so the key must look at whether it is visible as well.
    // After it is shown the same key works.
    Form->actCloseDisk->setVisible(false);
    Form->FileListDelete();
    EXPECT_EQ(CloseDisk.count(), 0);
    Form->actCloseDisk->setVisible(true);
    Form->FileListDelete();
    EXPECT_EQ(CloseDisk.count(), 1);

    // A new view style checks its command and names itself in the View button's hint.
    Form->ViewStyleChanged(vsDetails);
    EXPECT_TRUE(Form->actViewDetails->isChecked());
    // The button takes over the picture of the chosen style; 5 is also the number that the command
    // for details carries.
    EXPECT_EQ(Form->btnView->property("ImageIndex").toInt(), 5);
    EXPECT_EQ(Form->btnView->toolTip().toStdString(),
              FormatText(Lang::e_General[25], {TFormatArgument(Lang::e_General[31])}));
    // A sort column checks the visible command of that number: in a file list column 3 is the
    // status, in a drive list the free size.
    ViewCategory = vcFiles;
    // The window is told of the kind of list before the sorting changes, because the kind decides
    // which sort commands are visible and so which one a number means.
    Form->ViewCategoryChanged(vcFiles);
    // The second argument is the direction: -1 checks the descending command, 1 the ascending one
    // in the call for drives below.
    Form->FileListSortChanged(3, -1);
    EXPECT_TRUE(Form->actSortByStatus->isChecked());
    EXPECT_TRUE(Form->actSortDescending->isChecked());
    EXPECT_EQ(Form->btnSort->toolTip().toStdString(),
              FormatText(Lang::e_General[34], {TFormatArgument(Lang::e_Files[14])}));
    ViewCategory = vcDrives;
    Form->ViewCategoryChanged(vcDrives);
    Form->FileListSortChanged(3, 1);
    EXPECT_TRUE(Form->actSortByFreeSize->isChecked());
    EXPECT_TRUE(Form->actSortAscending->isChecked());
    EXPECT_FALSE(Form->actSortByStatus->isVisible());
    EXPECT_FALSE(Form->btnFilter->isVisibleTo(Form.get()));
    EXPECT_FALSE(Form->miFilter->menuAction()->isVisible());
}

TEST_F(MainFormTest, MenuSeparatorsFollowTheirCommands)
{
    MakeForm();
    Form->UpdateActions();
    EXPECT_FALSE(Form->actOpen->isVisible());
    // A separator is hidden when the commands it divides off are, so the menu does not begin with
    // a line or show two in a row.
    EXPECT_FALSE(Form->miFileSeparator1->isVisible());
    EXPECT_TRUE(Form->miFileSeparator5->isVisible());
    EXPECT_TRUE(Form->miServiceSeparator1->isVisible());
    EXPECT_FALSE(Form->miServiceSeparator3->isVisible());
    // The command is shown by hand, without the state rules, so the separators have to be updated
    // by a call of their own afterwards.
    Form->actReopen->setVisible(true);
    Form->UpdateMenuSeparators();
    EXPECT_TRUE(Form->miFileSeparator1->isVisible());
    // The default commands of their menus are drawn in bold.
    EXPECT_EQ(Form->pmFiles->defaultAction(), Form->actOpen);
    EXPECT_EQ(Form->pmDisks->defaultAction(), Form->actOpen);
    EXPECT_EQ(Form->pmFolders->defaultAction(), Form->actExpand);
    // The style of an entry follows from its action: the sort entries are drawn with a check mark
    // alone, the view entries with a picture and a check mark.
    EXPECT_EQ(TPopupMenu::ItemStyle(Form->pmSort->actions().front()).toStdString(), "menuitem_check");
    EXPECT_EQ(TPopupMenu::ItemStyle(Form->pmView->actions().front()).toStdString(), "menuitem_glyph_check");
}
