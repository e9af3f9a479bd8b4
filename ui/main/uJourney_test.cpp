// The user's journeys through the real window, end to end: the main window with every service bound
// to the engine, driven only by mouse clicks and key presses on controls found by their accessible
// names, as a person (or a screen reader) finds them. A disk image forwarded by a second start of
// the program, its FAT32 partition analysed through the wizard, a folder's files with the deleted
// ones, and a folder and two files recovered through the recovery wizard into a new folder: by
// mouse, and by keyboard alone. Every step leaves a picture in the build tree (journeys/).
#include "uMain.h"

#include "RecoveryTestSupport.h"
#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uAnalyseMaster.h"
#include "uDetailView.h"
#include "uDiskView.h"
#include "uEngineServices.h"
#include "uFileList.h"
#include "uFileView.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uMasterWelcome.h"
#include "uProgramInstance.h"
#include "uRecoveryMaster.h"
#include "uStatusBar.h"
#include "uSystemIcons.h"
#include "uTreeView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QKeySequence>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// How long a journey, and any one step of it, may wait for the window. A step that alone takes 3 s
// took more than 20 s on two cores shared with the rest of the suite; the bound only ends a
// journey that went wrong before the test's own time limit (120 s) does, with the step's name.
constexpr int cJourneyPatience = 100000;

std::string Quoted(const std::string& AText)
{
    std::string Result = "'";
    for (char C : AText)
        Result += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Result + "'";
}

// A visible control whose accessible name is the one given (any control when AWithin is null).
QWidget* Named(const QString& AName, QWidget* AWithin = nullptr)
{
    const QList<QWidget*> All = AWithin ? AWithin->findChildren<QWidget*>() : QApplication::allWidgets();
    for (QWidget* Widget : All)
        if (Widget->isVisible() && Widget->accessibleName() == AName)
            return Widget;
    return nullptr;
}

// One line of a listing (the fixture's manifest): what went into the image.
struct TSourceFile
{
    bool Folder = false;
    bool Deleted = false;
    int64_t Size = 0;
    std::string Time;
    std::string Sha256;
};

std::map<std::string, TSourceFile> ReadManifest(const fs::path& AManifest)
{
    std::map<std::string, TSourceFile> Result;
    std::ifstream Input(AManifest);
    for (std::string Line; std::getline(Input, Line);) {
        if (Line.empty() || Line[0] == '#')
            continue;
        std::vector<std::string> Fields;
        std::istringstream Parts(Line);
        for (std::string Field; std::getline(Parts, Field, '\t');)
            Fields.push_back(Field);
        if (Fields.size() != 8)
            continue;
        TSourceFile File;
        File.Folder = Fields[1] == "d";
        File.Deleted = Fields[2] == "x";
        File.Size = std::stoll(Fields[3]);
        File.Time = Fields[4];
        File.Sha256 = Fields[5];
        Result[Fields[7]] = File;
    }
    return Result;
}

// A file's modification time as the listings write it.
std::string ModifiedTime(const fs::path& AFile)
{
    struct stat Info = {};
    if (lstat(AFile.c_str(), &Info) != 0)
        return "?";
    char Text[32];
    struct tm Parts = {};
    gmtime_r(&Info.st_mtime, &Parts);
    strftime(Text, sizeof(Text), "%Y-%m-%dT%H:%M:%SZ", &Parts);
    return Text;
}

// FAT keeps modification times in steps of two seconds.
std::string FatTime(std::string ATime)
{
    if (ATime.size() == 20 && (ATime[18] - '0') % 2 == 1)
        --ATime[18];
    return ATime;
}

// A file's size and modification time to the nanosecond: a source image that the journey wrote
// to would change them.
std::string Stamp(const fs::path& AFile)
{
    struct stat Info = {};
    if (stat(AFile.c_str(), &Info) != 0)
        return "?";
    return std::to_string(Info.st_size) + "@" + std::to_string(Info.st_mtim.tv_sec) + "." +
           std::to_string(Info.st_mtim.tv_nsec);
}

// Everything below a folder, relative to it.
std::set<std::string> Below(const fs::path& AFolder)
{
    std::set<std::string> Result;
    std::error_code Error;
    for (auto It = fs::recursive_directory_iterator(AFolder, Error); !Error && It != fs::end(It); It.increment(Error))
        Result.insert(fs::relative(It->path(), AFolder).string());
    return Result;
}

// The journey: steps run one after the other from a timer, each waiting for what it needs (a
// dialog that opens, a list that fills) before it acts, so that the modal windows the steps open
// run their own loops as they do for a user. After every step a picture of the screen.
class TJourney
{
public:
    using TStep = std::function<bool()>;

    TJourney(std::string AName) : FName(std::move(AName))
    {
        FFolder = BuildDir() / "journeys" / FName;
        std::error_code Error;
        fs::remove_all(FFolder, Error);
        fs::create_directories(FFolder, Error);
        FTimer.setInterval(20);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
    }

    // A step that acts once its condition holds (a condition that never holds ends the journey).
    void Then(const std::string& AName, TStep AStep) { FSteps.push_back({AName, std::move(AStep)}); }

    // Runs every step; the step that failed, or empty.
    std::string Run()
    {
        FStarted.start();
        FTimer.start();
        WaitUntil([this] { return (FSteps.empty() && FPendingPicture.empty()) || !FFailed.empty(); }, cJourneyPatience);
        FTimer.stop();
        if (FFailed.empty() && !FSteps.empty())
            FFailed = FSteps.front().first + " (the journey took too long)";
        return FFailed;
    }

    void Fail(const std::string& AWhy) { FFailed = FSteps.empty() ? AWhy : FSteps.front().first + ": " + AWhy; }
    const fs::path& Folder() const { return FFolder; }

    // The picture of the screen as it stands (the windows in their places under a display
    // server; the top window alone without one).
    void Picture(const std::string& AName)
    {
        char Number[16];
        std::snprintf(Number, sizeof(Number), "%02d-", ++FPictures);
        const QString File = QString::fromStdString((FFolder / (Number + AName + ".png")).string());
        QScreen* Screen = QGuiApplication::primaryScreen();
        QPixmap Shot;
        if (Screen && QGuiApplication::platformName() == "xcb")
            Shot = Screen->grabWindow(0);
        if (Shot.isNull()) {
            QWidget* Top = QApplication::activePopupWidget();
            if (!Top)
                Top = QApplication::activeModalWidget();
            if (!Top)
                Top = QApplication::activeWindow();
            if (Top)
                Shot = Top->grab();
        }
        Shot.save(File);
    }

private:
    void Tick()
    {
        if (FBusy || (FSteps.empty() && FPendingPicture.empty()) || !FFailed.empty())
            return;
        FBusy = true;
        if (!FPendingPicture.empty()) {
            Picture(FPendingPicture);
            FPendingPicture.clear();
        }
        // A window that opens gets the focus, as a window manager gives it.
        if (QWidget* Modal = QApplication::activeModalWidget(); Modal && !Modal->isActiveWindow())
            Modal->activateWindow();
        else if (!Modal && !QApplication::activePopupWidget() && !QApplication::activeWindow())
            for (QWidget* Top : QApplication::topLevelWidgets())
                if (qobject_cast<QMainWindow*>(Top) && Top->isVisible())
                    Top->activateWindow();
        if (FSteps.empty()) {
            FBusy = false;
            return;
        }
        const std::string Name = FSteps.front().first;
        if (!FStepTimer.isValid())
            FStepTimer.start();
        bool Done = false;
        Done = FSteps.front().second();
        if (Done && FFailed.empty()) {
            // The picture of what the step did comes with the next tick, once the window has
            // settled (a click sent from its own event has been handled by then).
            FPendingPicture = Name;
            FSteps.pop_front();
            FStepTimer.invalidate();
        } else if (FFailed.empty() && FStepTimer.elapsed() > cJourneyPatience) {
            FFailed = Name + " (what the step waits for did not come)";
            Picture(Name + "-failed");
        }
        // A journey that failed closes its windows, so that their loops end.
        for (int I = 0; I < 8 && !FFailed.empty() && QApplication::activeModalWidget(); ++I) {
            QWidget* Modal = QApplication::activeModalWidget();
            if (auto* Dialog = qobject_cast<QDialog*>(Modal))
                Dialog->done(0);
            else
                Modal->close();
        }
        FBusy = false;
    }

    std::string FName;
    fs::path FFolder;
    std::deque<std::pair<std::string, TStep>> FSteps;
    QTimer FTimer;
    QElapsedTimer FStarted;
    QElapsedTimer FStepTimer;
    std::string FFailed;
    bool FBusy = false;
    int FPictures = 0;
    std::string FPendingPicture;
};

// The wizards' buttons by their names.
QString NextName()
{
    return QString::fromStdString(Lang::e_Controls[18] + " >");
}
QString FinishName()
{
    return QString::fromStdString(Lang::e_Controls[19]);
}
QString RecoverName()
{
    return QString::fromStdString(Lang::e_Controls[21]);
}
// The toolbar's and menus' names of an action, as its text shows it.
QString ActionName(const QAction* AAction)
{
    QString Text = AAction->text();
    if (const qsizetype Tab = Text.indexOf(QLatin1Char('\t')); Tab >= 0)
        Text.truncate(Tab);
    return Text.remove(QLatin1Char('&'));
}

class JourneyTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        std::filesystem::create_directory_symlink(BuildDir() / "Language", FRoot.Path() / "Language");
        SetProgramFolder(FRoot.Path().string());
        ResetSettings();
        MainLanguage = "English";
        LoadInterfaceLanguage("English");
        MainMaximize = false;
        MainLeft = 0;
        MainTop = 0;
        MainWidth = 1200;
        MainHeight = 860;
        MainDontAskOnClose = true;
        MasterShowOnStartup = false;
        // The channel of this user's running instance, in a folder of the test's own.
        fs::create_directories(FRoot.Path() / "runtime");
        if (const char* Old = std::getenv("XDG_RUNTIME_DIR"))
            FOldRuntime = Old;
        setenv("XDG_RUNTIME_DIR", (FRoot.Path() / "runtime").c_str(), 1);
        SetProcessMessagesHook([] { QCoreApplication::processEvents(); });
        ProgramInstance.SetMainThreadQueue([](std::function<void()> AProcedure) {
            QMetaObject::invokeMethod(qApp, std::move(AProcedure), Qt::QueuedConnection);
        });
        FFirst = IsFirstInstance();
        // The disks of the machine are there, but none that another program attaches meanwhile
        // comes in the middle of a journey.
        ProgramInstance.StopDeviceWatch();
        CreateSystemIcons();
        BindEngineServices();
    }

    void TearDown() override
    {
        Form.reset();
        UnbindEngineServices();
        FreeSystemIcons();
        ProgramInstance.CloseChannel();
        ProgramInstance.SetMainThreadQueue(nullptr);
        OnCommandReceived = nullptr;
        SetProcessMessagesHook({});
        if (FOldRuntime)
            setenv("XDG_RUNTIME_DIR", FOldRuntime->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        TUiTest::TearDown();
    }

    // The program's window, as the first start opens it, with the commands that came meanwhile.
    void OpenWindow()
    {
        Form = std::make_unique<TfMain>(Services);
        Form->show();
        Form->activateWindow();
        ASSERT_TRUE(WaitUntil([this] { return Form->isVisible(); }));
        WaitUntil([this] { return Form->isActiveWindow(); }, 3000);
        ProgramInstance.ReceiveCommand();
    }

    // A second start of the program with an argument: it hands the argument to this instance.
    int SecondStart(const std::string& AArgument)
    {
        const std::string Program = (BuildDir() / "velmora-raid-recovery").string();
        return RunCommand("XDG_RUNTIME_DIR=" + Quoted((FRoot.Path() / "runtime").string()) + " " + Quoted(Program) +
                          " " + Quoted(AArgument) + " >/dev/null 2>&1");
    }

    // ---- Real input

    static QPoint Centre(QWidget* AWidget) { return AWidget->rect().center(); }
    void Click(QWidget* AWidget, Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        Touched(AWidget);
        QTest::mouseClick(AWidget, Qt::LeftButton, AModifiers, Centre(AWidget));
    }
    // A click that opens a modal window: sent from its own event, so that the journey goes on
    // inside the window's loop.
    void ClickLater(QWidget* AWidget)
    {
        Touched(AWidget);
        QPointer<QWidget> Target = AWidget;
        QTimer::singleShot(0, qApp, [Target] {
            if (Target)
                QTest::mouseClick(Target, Qt::LeftButton, Qt::NoModifier, Target->rect().center());
        });
    }
    // Keys go where the focus is, as they do from a keyboard.
    static QWidget* Focused()
    {
        if (QWidget* Popup = QApplication::activePopupWidget())
            return Popup->focusWidget() ? Popup->focusWidget() : Popup;
        // The window on top takes the keys: the modal one when one is open.
        QWidget* Window = QApplication::activeModalWidget();
        if (!Window)
            Window = QApplication::activeWindow();
        if (Window) {
            QWidget* Widget = QApplication::focusWidget();
            if (Widget && Widget->window() == Window)
                return Widget;
            return Window->focusWidget() ? Window->focusWidget() : Window;
        }
        return QApplication::focusWidget();
    }
    // Keys come through the window system to the window on top, which hands them to its focus
    // (the menu key then opens the focused control's popup menu, as from a keyboard).
    static void Key(Qt::Key AKey, Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        QWidget* Widget = Focused();
        QWidget* Window = Widget ? Widget->window() : nullptr;
        if (Window && Window->windowHandle())
            QTest::keyClick(Window->windowHandle(), AKey, AModifiers);
        else if (Widget)
            QTest::keyClick(Widget, AKey, AModifiers);
    }
    // A key that opens a modal window, sent from its own event.
    static void KeyLater(Qt::Key AKey, Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        QTimer::singleShot(0, qApp, [AKey, AModifiers] { Key(AKey, AModifiers); });
    }

    // Every control the journey touches has a name and a description for screen readers.
    void Touched(QWidget* AWidget)
    {
        ASSERT_NE(AWidget, nullptr);
        EXPECT_FALSE(AWidget->accessibleName().isEmpty()) << AWidget->metaObject()->className();
        EXPECT_FALSE(AWidget->accessibleDescription().isEmpty())
            << AWidget->accessibleName().toStdString() << " has no description";
        FTouched.insert(AWidget->accessibleName().toStdString());
    }

    // ---- The window's lists

    // The folder tree's node of a drive's root folder.
    QTreeWidgetItem* DriveNode(int32_t ADrive)
    {
        TTreeViewItem* Node = ::Folders ? ::Folders->GetRootNode(ADrive) : nullptr;
        return Node;
    }
    // Clicks a node of the folder tree (on its text, as a user aims).
    void ClickNode(QTreeWidgetItem* AItem, bool ADouble = false)
    {
        TFolderList* Tree = Form->FolderList();
        Touched(Tree);
        Tree->scrollToItem(AItem);
        const QPoint At = Tree->visualItemRect(AItem).center();
        if (ADouble)
            QTest::mouseDClick(Tree->viewport(), Qt::LeftButton, Qt::NoModifier, At);
        else
            QTest::mouseClick(Tree->viewport(), Qt::LeftButton, Qt::NoModifier, At);
    }

    // The details view of a file view, and the row of an item in it.
    static TDetailView* Details(TFileView* AView) { return dynamic_cast<TDetailView*>(AView->CurrentView()); }
    void ClickItem(TFileView* AView, int32_t ATag, Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        TDetailView* View = Details(AView);
        ASSERT_NE(View, nullptr);
        Touched(View);
        const int32_t Row = View->RowOfTag(ATag);
        ASSERT_GE(Row, 0);
        View->ScrollToRow(Row, false);
        // Beside the name: a click on a chosen item's name starts its renaming.
        const QPointF At = View->CellRect(View->ColumnCount() > 1 ? 1 : 0, Row).center();
        QTest::mouseClick(View->viewport(), Qt::LeftButton, AModifiers, At.toPoint());
    }
    // The tags the file list shows, and the one with a name (letter case ignored).
    std::vector<int32_t> ShownFiles() const { return Form->frmFileList->FileView()->Items(); }
    int32_t ShownFile(const std::string& AName) const
    {
        for (int32_t Tag : ShownFiles())
            if (QString::fromStdString(::Files->List[size_t(Tag)].FileInfo.strName)
                    .compare(QString::fromStdString(AName), Qt::CaseInsensitive) == 0)
                return Tag;
        return -1;
    }

    // The status bar speaks of the chosen files once the list has told the window of the choice.
    bool StatusShowsChosen(size_t ACount) const
    {
        const std::string Header = FormatText(Lang::StatusBar[30], {TFormatArgument(FormatNumber(int64_t(ACount)))});
        return Form->frmStatusBar->ItemsCount() > 0 && Form->frmStatusBar->Entry(0) &&
               Form->frmStatusBar->Entry(0)->Caption == Header;
    }

    // The FAT32 partition of the disk image that was mounted.
    static int32_t Fat32Partition(const fs::path& AImage)
    {
        if (!::Drives)
            return -1;
        for (int32_t I = 0; I < ::Drives->Count(); ++I) {
            const TDriveInfo& Info = ::Drives->List[size_t(I)];
            if (Info.FileSystem == fsFAT32 && ::Drives->IsVolume(I))
                for (int32_t Parent : ::Drives->GetParentPhysicalDrives(I))
                    if (::Drives->List[size_t(Parent)].Drive == AImage.string())
                        return I;
        }
        return -1;
    }

    TTempDir FRoot;
    std::optional<std::string> FOldRuntime;
    std::unique_ptr<TfMain> Form;
    std::set<std::string> FTouched;
    bool FFirst = false;

    // ---- Steps that journeys share

    // The analysis wizard from the toolbar: its welcome page, the drive chosen with a click in its
    // list, the analysis type as it stands, the progress, and Finish.
    void AnalyseByMouse(TJourney& Journey, std::function<int32_t()> ADrive, bool& ProgressSeen)
    {
        Journey.Then("wizard-opened", [&, ADrive] {
            QWidget* Button = Named(ActionName(Form->actMaster), Form.get());
            if (!Button || !Button->isEnabled())
                return false;
            ClickLater(Button);
            return true;
        });
        Journey.Then("welcome", [&, ADrive] {
            TfAnalyseMaster* Wizard = AnalyseMasterForm();
            if (!Wizard || !Wizard->isVisible() || QApplication::activeModalWidget() != Wizard)
                return false;
            EXPECT_EQ(Wizard->FActivePage, 0);
            ClickLater(Named(NextName(), Wizard));
            return true;
        });
        Journey.Then("drive-chosen", [&, ADrive] {
            TfAnalyseMaster* Wizard = AnalyseMasterForm();
            if (!Wizard || Wizard->FActivePage != 1)
                return false;
            auto* Drives = dynamic_cast<TFileView*>(Named("Drives", Wizard));
            if (!Drives)
                return Journey.Fail("the drive list has no name"), false;
            const int64_t Root = ::Folders->GetRootNode(ADrive())->Tag();
            const std::vector<int32_t> Items = Drives->Items();
            if (std::find(Items.begin(), Items.end(), int32_t(Root)) == Items.end())
                return false;
            ClickItem(Drives, int32_t(Root));
            return Drives->SelectedItems() == std::vector<int32_t>{int32_t(Root)};
        });
        Journey.Then("analysis-type", [&, ADrive] {
            TfAnalyseMaster* Wizard = AnalyseMasterForm();
            // A choice the list lost before Next (the page was still settling) is made again, as a
            // person who sees no chosen row clicks it again.
            auto* Drives = dynamic_cast<TFileView*>(Named("Drives", Wizard));
            const int32_t Root = int32_t(::Folders->GetRootNode(ADrive())->Tag());
            if (Wizard && Wizard->FActivePage == 1 && Drives && Drives->SelectedItems() != std::vector<int32_t>{Root}) {
                ClickItem(Drives, Root);
                return false;
            }
            QWidget* Next = Named(NextName(), Wizard);
            if (!Next || !Next->isEnabled())
                return false;
            // The next page comes at once: the click is handled here.
            Click(Next);
            return Wizard->FActivePage == 2;
        });
        Journey.Then("analysis-started", [&, ADrive] {
            TfAnalyseMaster* Wizard = AnalyseMasterForm();
            if (!Wizard || Wizard->FActivePage != 2)
                return false;
            ClickLater(Named(NextName(), Wizard));
            return true;
        });
        Journey.Then("analysis-progress", [&, ADrive] {
            TfAnalyseMaster* Wizard = AnalyseMasterForm();
            if (Wizard && Wizard->FActivePage == 3)
                ProgressSeen = true;
            return Wizard && Wizard->FActivePage >= 3;
        });
        Journey.Then("analysis-finished", [&, ADrive] {
            TfAnalyseMaster* Wizard = AnalyseMasterForm();
            if (!Wizard || Wizard->FActivePage != 4)
                return false;
            QWidget* Finish = Named(FinishName(), Wizard);
            if (!Finish || !Finish->isEnabled())
                return false;
            // The page the Finish button closes: an analysis that ran to its end is not stopped.
            EXPECT_FALSE(Wizard->frmMasterFinish->lblStopped->isVisible());
            Journey.Picture("analysis-summary");
            ClickLater(Finish);
            return true;
        });
    }

    // The recovery wizard from the toolbar's Recover button, to a folder typed into its folder box.
    void RecoverByMouse(TJourney& Journey, const fs::path& Out)
    {
        Journey.Then("recovery-opened", [&] {
            QWidget* Button = Named(ActionName(Form->actRecovery), Form.get());
            if (!Button || !Button->isEnabled())
                return Journey.Fail("the Recover command is not there or disabled"), false;
            ClickLater(Button);
            return true;
        });
        Journey.Then("recovery-type", [&] {
            TfRecoveryMaster* Wizard = RecoveryMasterForm();
            if (!Wizard || !Wizard->isVisible() || QApplication::activeModalWidget() != Wizard ||
                Wizard->FActivePage != 0)
                return false;
            ClickLater(Named(NextName(), Wizard));
            return true;
        });
        Journey.Then("recovery-folder", [&] {
            TfRecoveryMaster* Wizard = RecoveryMasterForm();
            if (!Wizard || Wizard->FActivePage != 3)
                return false;
            auto* Path = qobject_cast<QLineEdit*>(
                Named(QString::fromStdString(Lang::MasterSaveOptions[2]).remove(QLatin1Char(':')).trimmed(), Wizard));
            if (!Path)
                return Journey.Fail("the folder box has no name"), false;
            Click(Path);
            QTest::keyClick(Path, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(Path, QString::fromStdString(Out.string()));
            return Path->text().toStdString() == Out.string();
        });
        Journey.Then("recovery-started", [&] {
            TfRecoveryMaster* Wizard = RecoveryMasterForm();
            QWidget* Recover = Named(RecoverName(), Wizard);
            if (!Recover || !Recover->isEnabled())
                return false;
            ClickLater(Recover);
            return true;
        });
        Journey.Then("recovery-finished", [&] {
            TfRecoveryMaster* Wizard = RecoveryMasterForm();
            if (!Wizard || Wizard->FActivePage != 1)
                return false;
            EXPECT_TRUE(Wizard->FOutcome.FullSuccess()) << Wizard->FOutcome.Error;
            Journey.Picture("recovery-summary");
            ClickLater(Named(FinishName(), Wizard));
            return true;
        });
        Journey.Then("end", [&] { return RecoveryMasterForm() == nullptr; });
    }

    // ---- The fixture's disk: what went in, what fls sees

    // The source files of the disk's FAT32 partition, by path, and the deleted files that fls
    // lists with a metadata address (the recoverable ones), by name, with icat's SHA-256.
    bool ReadDisk(const fs::path& AImage)
    {
        for (const auto& [Path, File] : ReadManifest(AImage.string() + ".manifest"))
            FSource[LowerCaseAscii(Path)] = File;
        std::string Fls;
        if (RunCommand("fls -r -p -o 2048 " + Quoted(AImage.string()), &Fls) != 0)
            return false;
        std::istringstream Lines(Fls);
        for (std::string Line; std::getline(Lines, Line);) {
            // "r/r * 12:\tpath" for a deleted file whose entry still names its data.
            const size_t Tab = Line.find(":\t");
            if (Line.rfind("r/r * ", 0) != 0 || Tab == std::string::npos)
                continue;
            const std::string Inode = Line.substr(6, Tab - 6);
            if (Inode.find("realloc") != std::string::npos)
                continue;
            std::string Sha;
            if (RunCommand("icat -o 2048 " + Quoted(AImage.string()) + " " + Inode + " | sha256sum", &Sha) != 0)
                return false;
            FIcat[LowerCaseAscii(Line.substr(Tab + 2))] = Sha.substr(0, 64);
        }
        return !FSource.empty() && !FIcat.empty();
    }

    // A deleted FAT entry loses the first character of its short name: names compare without it.
    static bool SameDeletedName(const std::string& A, const std::string& B)
    {
        return A.size() == B.size() && A.size() > 1 && LowerCaseAscii(A.substr(1)) == LowerCaseAscii(B.substr(1));
    }

    // What the recovery wrote below the folder equals what went in: the existing files by SHA-256
    // and modification time against the source, the deleted file against icat; nothing else lies
    // there, and nothing beside the folder.
    void CheckRecovered(const fs::path& AOut, const std::set<std::string>& AExpected, const std::string& ADeleted)
    {
        const std::map<std::string, std::string> Written = Sha256Below(AOut);
        std::set<std::string> WrittenNames;
        for (const auto& [Path, Sha] : Written) {
            const fs::path Key = LowerCaseAscii(Path);
            if (!ADeleted.empty() && SameDeletedName(Key.filename().string(), ADeleted))
                WrittenNames.insert((Key.parent_path() / ("_" + Key.filename().string().substr(1))).string());
            else
                WrittenNames.insert(Key.string());
        }
        EXPECT_EQ(WrittenNames, AExpected);
        for (const auto& [Path, Sha] : Written) {
            SCOPED_TRACE(Path);
            const std::string Key = LowerCaseAscii(Path);
            if (!ADeleted.empty() && SameDeletedName(fs::path(Key).filename().string(), ADeleted)) {
                ASSERT_EQ(FIcat.count(ADeleted), 1u);
                EXPECT_EQ(Sha, FIcat.at(ADeleted)) << "the deleted file holds icat's bytes";
                continue;
            }
            ASSERT_EQ(FSource.count(Key), 1u) << "a file that did not go in";
            EXPECT_EQ(Sha, FSource.at(Key).Sha256);
            EXPECT_EQ(ModifiedTime(AOut / Path), FatTime(FSource.at(Key).Time));
        }
    }

    std::map<std::string, TSourceFile> FSource;
    std::map<std::string, std::string> FIcat;
};

} // namespace

// Journey 1: a disk image forwarded by a second start, its FAT32 partition analysed from the
// wizard, a folder opened in the tree with its deleted entry marked, a folder and two files (one
// deleted) chosen in the file list and recovered into a new folder.
TEST_F(JourneyTest, ADiskImageByMouse)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat32-disk");
    ASSERT_TRUE(FFirst) << "this test's instance holds the channel";
    ASSERT_TRUE(ReadDisk(Image));
    ASSERT_EQ(FIcat.count("a long file name with spaces.txt"), 1u) << "fls lists the deleted file as recoverable";
    OpenWindow();
    ASSERT_TRUE(Form);
    const fs::path Out = FRoot.Path() / "target" / "recovered";
    fs::create_directories(Out.parent_path());
    const std::set<std::string> Beside = Below(FRoot.Path());

    const std::string Source = Stamp(Image);

    TJourney Journey("disk-image-by-mouse");
    Journey.Picture("start");
    int32_t Partition = -1;
    Journey.Then("second-start", [&] {
        EXPECT_EQ(SecondStart("dsk_file " + Image.string()), 0);
        return true;
    });
    Journey.Then("drive-shown", [&] {
        Partition = Fat32Partition(Image);
        return Partition >= 0 && DriveNode(Partition) != nullptr && !DriveNode(Partition)->isHidden();
    });
    bool ProgressSeen = false;
    AnalyseByMouse(
        Journey, [&] { return Partition; }, ProgressSeen);
    Journey.Then("root-shown", [&] {
        if (AnalyseMasterForm() != nullptr)
            return false;
        return ShownFile("Docs") >= 0 && ShownFile("lower.txt") >= 0;
    });
    Journey.Then("folder-opened", [&] {
        TTreeViewItem* Root = ::Folders->GetRootNode(Partition);
        QTreeWidgetItem* Docs = nullptr;
        for (int I = 0; I < Root->childCount() && !Docs; ++I)
            if (Root->child(I)->text(0).compare("Docs", Qt::CaseInsensitive) == 0)
                Docs = Root->child(I);
        if (!Docs)
            return false;
        ClickNode(Docs);
        return true;
    });
    Journey.Then("folder-files", [&] {
        const int32_t Report = ShownFile("report-2024.bin");
        int32_t Deleted = -1;
        for (int32_t Tag : ShownFiles())
            if (::Files->List[size_t(Tag)].FileInfo.blnDeleted && ::Files->List[size_t(Tag)].FileInfo.blnFolder)
                Deleted = Tag;
        if (Report < 0 || Deleted < 0)
            return false;
        EXPECT_FALSE(::Files->List[size_t(Report)].FileInfo.blnDeleted);
        EXPECT_TRUE(SameDeletedName(::Files->List[size_t(Deleted)].FileInfo.strName, "Sub Folder"));
        // The deleted entry is marked in the list: its status column says so, and its icon is
        // another than the existing folder's.
        TFileView* List = Form->frmFileList->FileView();
        TDetailView* View = Details(List);
        EXPECT_NE(View, nullptr);
        auto StatusOf = [&](int32_t ATag) {
            for (int32_t Column = 0; View && Column < View->ColumnCount(); ++Column) {
                bool Bold = false;
                const std::string Text = List->OnGetData(ATag, Column, Bold);
                if (Text == Lang::e_Files[0] || Text == Lang::e_Files[1])
                    return Text;
            }
            return std::string();
        };
        EXPECT_EQ(StatusOf(Deleted), Lang::e_Files[1]);
        EXPECT_EQ(StatusOf(Report), Lang::e_Files[0]);
        EXPECT_EQ(List->OnGetImageIndex(Deleted), StandardIcons.FolderDeleted);
        return true;
    });
    Journey.Then("root-opened", [&] {
        ClickNode(::Folders->GetRootNode(Partition));
        return true;
    });
    std::vector<int32_t> Chosen;
    Journey.Then("files-chosen", [&] {
        const int32_t Photos = ShownFile("PHOTOS");
        const int32_t Lower = ShownFile("lower.txt");
        int32_t Deleted = -1;
        for (int32_t Tag : ShownFiles())
            if (SameDeletedName(::Files->List[size_t(Tag)].FileInfo.strName, "A long file name with spaces.txt"))
                Deleted = Tag;
        if (Photos < 0 || Lower < 0 || Deleted < 0)
            return false;
        EXPECT_TRUE(::Files->List[size_t(Deleted)].FileInfo.blnDeleted);
        TFileView* View = Form->frmFileList->FileView();
        ClickItem(View, Photos);
        ClickItem(View, Lower, Qt::ControlModifier);
        ClickItem(View, Deleted, Qt::ControlModifier);
        Chosen = {Photos, Lower, Deleted};
        std::vector<int32_t> Selected = View->SelectedItems();
        std::sort(Selected.begin(), Selected.end());
        std::sort(Chosen.begin(), Chosen.end());
        EXPECT_EQ(Selected, Chosen);
        return true;
    });
    Journey.Then("choice-shown", [&] { return StatusShowsChosen(Chosen.size()); });
    RecoverByMouse(Journey, Out);
    const std::string Failed = Journey.Run();
    ASSERT_EQ(Failed, "") << "pictures in " << Journey.Folder();
    EXPECT_TRUE(ProgressSeen) << "the analysis showed its progress";

    CheckRecovered(Out, {"photos/img0001.jpg", "lower.txt", "_ long file name with spaces.txt"},
                   "a long file name with spaces.txt");
    std::set<std::string> Now = Below(FRoot.Path());
    std::set<std::string> Added;
    std::set_difference(Now.begin(), Now.end(), Beside.begin(), Beside.end(), std::inserter(Added, Added.end()));
    for (const std::string& Path : Added)
        EXPECT_EQ(Path.rfind("target/recovered", 0), 0u) << Path << " was written outside the chosen folder";
    EXPECT_EQ(Stamp(Image), Source) << "the source image was written to";
}

// Journey 3: journey 1 without the mouse: the window's keys open the wizards, the arrows choose
// the drive, the tree's folder and the files (Ctrl+Space adds one to the choice), Tab moves
// between the panes and boxes, and Enter answers.
TEST_F(JourneyTest, ADiskImageByKeyboard)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat32-disk");
    ASSERT_TRUE(FFirst) << "this test's instance holds the channel";
    ASSERT_TRUE(ReadDisk(Image));
    OpenWindow();
    ASSERT_TRUE(Form);
    const fs::path Out = FRoot.Path() / "target" / "by keyboard";
    fs::create_directories(Out.parent_path());
    const std::set<std::string> Beside = Below(FRoot.Path());

    const std::string Source = Stamp(Image);

    TJourney Journey("disk-image-by-keyboard");
    Journey.Picture("start");
    int32_t Partition = -1;
    // Presses a key until the condition holds, at most as often as there are rows to pass.
    auto PressUntil = [](Qt::Key AKey, Qt::KeyboardModifiers AModifiers, const std::function<bool()>& ACondition) {
        for (int I = 0; I < 64 && !ACondition(); ++I)
            Key(AKey, AModifiers);
        return ACondition();
    };
    Journey.Then("second-start", [&] {
        EXPECT_EQ(SecondStart("dsk_file " + Image.string()), 0);
        return true;
    });
    Journey.Then("drive-shown", [&] {
        Partition = Fat32Partition(Image);
        return Partition >= 0 && DriveNode(Partition) != nullptr;
    });
    Journey.Then("wizard-key", [&] {
        KeyLater(Qt::Key_M, Qt::ControlModifier);
        return true;
    });
    Journey.Then("welcome", [&] {
        TfAnalyseMaster* Wizard = AnalyseMasterForm();
        if (!Wizard || QApplication::activeModalWidget() != Wizard || Wizard->FActivePage != 0)
            return false;
        KeyLater(Qt::Key_Return);
        return true;
    });
    Journey.Then("drive-chosen", [&] {
        TfAnalyseMaster* Wizard = AnalyseMasterForm();
        if (!Wizard || Wizard->FActivePage != 1)
            return false;
        auto* Drives = dynamic_cast<TFileView*>(Named("Drives", Wizard));
        if (!Drives || !Details(Drives) || !Details(Drives)->hasFocus())
            return false;
        Touched(Details(Drives));
        const int32_t Root = int32_t(::Folders->GetRootNode(Partition)->Tag());
        auto Chosen = [&] { return Drives->SelectedItems() == std::vector<int32_t>{Root}; };
        Key(Qt::Key_Home);
        if (!PressUntil(Qt::Key_Down, Qt::NoModifier, Chosen))
            return Journey.Fail("the arrows do not reach the partition"), false;
        KeyLater(Qt::Key_Return);
        return true;
    });
    Journey.Then("analysis-type", [&] {
        TfAnalyseMaster* Wizard = AnalyseMasterForm();
        if (!Wizard || Wizard->FActivePage != 2)
            return false;
        KeyLater(Qt::Key_Return);
        return true;
    });
    Journey.Then("analysis-finished", [&] {
        TfAnalyseMaster* Wizard = AnalyseMasterForm();
        if (!Wizard || Wizard->FActivePage != 4 || !Wizard->btnNext->isEnabled())
            return false;
        EXPECT_FALSE(Wizard->frmMasterFinish->lblStopped->isVisible());
        Journey.Picture("analysis-summary");
        KeyLater(Qt::Key_Return);
        return true;
    });
    Journey.Then("root-shown",
                 [&] { return AnalyseMasterForm() == nullptr && ShownFile("Docs") >= 0 && Form->isActiveWindow(); });
    Journey.Then("tree-focused", [&] {
        TFolderList* Tree = Form->FolderList();
        if (!PressUntil(Qt::Key_Tab, Qt::NoModifier, [&] { return Tree->hasFocus(); }))
            return Journey.Fail("Tab does not reach the folder tree"), false;
        Touched(Tree);
        return true;
    });
    Journey.Then("folder-opened", [&] {
        TFolderList* Tree = Form->FolderList();
        auto OnDocs = [&] {
            return Tree->currentItem() && Tree->currentItem()->text(0).compare("Docs", Qt::CaseInsensitive) == 0;
        };
        if (!PressUntil(Qt::Key_Down, Qt::NoModifier, OnDocs))
            return Journey.Fail("the arrows do not reach Docs"), false;
        return true;
    });
    Journey.Then("folder-files", [&] { return ShownFile("report-2024.bin") >= 0; });
    Journey.Then("root-opened", [&] {
        TFolderList* Tree = Form->FolderList();
        QTreeWidgetItem* Root = ::Folders->GetRootNode(Partition);
        if (!PressUntil(Qt::Key_Up, Qt::NoModifier, [&] { return Tree->currentItem() == Root; }))
            return Journey.Fail("the arrows do not reach the partition's root"), false;
        return true;
    });
    std::vector<int32_t> Chosen;
    Journey.Then("files-chosen", [&] {
        const int32_t Photos = ShownFile("PHOTOS");
        const int32_t Lower = ShownFile("lower.txt");
        int32_t Deleted = -1;
        for (int32_t Tag : ShownFiles())
            if (SameDeletedName(::Files->List[size_t(Tag)].FileInfo.strName, "A long file name with spaces.txt"))
                Deleted = Tag;
        if (Photos < 0 || Lower < 0 || Deleted < 0)
            return false;
        TFileView* List = Form->frmFileList->FileView();
        TDetailView* View = Details(List);
        if (!View)
            return Journey.Fail("the file list shows no details"), false;
        if (!PressUntil(Qt::Key_Tab, Qt::NoModifier, [&] { return View->hasFocus(); }))
            return Journey.Fail("Tab does not reach the file list"), false;
        Touched(View);
        Chosen = {Photos, Lower, Deleted};
        std::sort(Chosen.begin(), Chosen.end());
        auto IsChosen = [&](int32_t ARow) {
            return std::binary_search(Chosen.begin(), Chosen.end(), View->TagOfRow(ARow));
        };
        Key(Qt::Key_Home);
        for (int32_t Step = 0; Step < 64; ++Step) {
            const int32_t Row = View->FocusedRow();
            const std::vector<int32_t> Selected = View->SelectedItems();
            const bool IsSelected = std::find(Selected.begin(), Selected.end(), View->TagOfRow(Row)) != Selected.end();
            if (IsChosen(Row) != IsSelected)
                Key(Qt::Key_Space, Qt::ControlModifier);
            if (Row == View->LastItemRow())
                break;
            Key(Qt::Key_Down, Qt::ControlModifier);
        }
        std::vector<int32_t> Selected = View->SelectedItems();
        std::sort(Selected.begin(), Selected.end());
        EXPECT_EQ(Selected, Chosen);
        return Selected == Chosen;
    });
    Journey.Then("choice-shown", [&] { return StatusShowsChosen(Chosen.size()); });
    Journey.Then("recovery-opened", [&] {
        // The key the menus show beside Recover.
        if (!Form->actRecovery->isEnabled())
            return Journey.Fail("the Recover command is disabled"), false;
        EXPECT_EQ(Form->actRecovery->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
        KeyLater(Qt::Key_R, Qt::ControlModifier);
        return true;
    });
    Journey.Then("recovery-type", [&] {
        TfRecoveryMaster* Wizard = RecoveryMasterForm();
        if (!Wizard || QApplication::activeModalWidget() != Wizard || Wizard->FActivePage != 0)
            return false;
        KeyLater(Qt::Key_Return);
        return true;
    });
    Journey.Then("recovery-folder", [&] {
        TfRecoveryMaster* Wizard = RecoveryMasterForm();
        if (!Wizard || Wizard->FActivePage != 3)
            return false;
        auto* Path = qobject_cast<QLineEdit*>(
            Named(QString::fromStdString(Lang::MasterSaveOptions[2]).remove(QLatin1Char(':')).trimmed(), Wizard));
        if (!Path)
            return Journey.Fail("the folder box has no name"), false;
        if (!PressUntil(Qt::Key_Tab, Qt::NoModifier, [&] { return Path->hasFocus(); }))
            return Journey.Fail("Tab does not reach the folder box"), false;
        Touched(Path);
        Key(Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(Path, QString::fromStdString(Out.string()));
        return Path->text().toStdString() == Out.string();
    });
    Journey.Then("recovery-started", [&] {
        KeyLater(Qt::Key_Return);
        return true;
    });
    Journey.Then("recovery-finished", [&] {
        TfRecoveryMaster* Wizard = RecoveryMasterForm();
        if (!Wizard || Wizard->FActivePage != 1 || !Wizard->btnNext->isEnabled())
            return false;
        EXPECT_TRUE(Wizard->FOutcome.FullSuccess()) << Wizard->FOutcome.Error;
        Journey.Picture("recovery-summary");
        KeyLater(Qt::Key_Return);
        return true;
    });
    Journey.Then("end", [&] { return RecoveryMasterForm() == nullptr; });
    const std::string Failed = Journey.Run();
    ASSERT_EQ(Failed, "") << "pictures in " << Journey.Folder();

    CheckRecovered(Out, {"photos/img0001.jpg", "lower.txt", "_ long file name with spaces.txt"},
                   "a long file name with spaces.txt");
    std::set<std::string> Now = Below(FRoot.Path());
    for (const std::string& Path : Now) {
        if (!Beside.count(Path)) {
            EXPECT_EQ(Path.rfind("target/by keyboard", 0), 0u) << Path << " was written outside the chosen folder";
        }
    }
    EXPECT_EQ(Stamp(Image), Source) << "the source image was written to";
}

// Journey 2: a broken RAID. Three of the four members of an md RAID 5 opened through Mount Image
// (the fourth withheld), the array shown as degraded with its volume, the volume analysed from
// the wizard, and a folder recovered from it.
TEST_F(JourneyTest, ABrokenRaidByMouse)
{
    VELMORA_NEED_FIXTURE_IMAGE(Volume, "journey-raid");
    ASSERT_TRUE(FFirst) << "this test's instance holds the channel";
    for (const auto& [Path, File] : ReadManifest(Volume.string() + ".manifest"))
        FSource[Path] = File;
    ASSERT_EQ(FSource.count("docs/plan.txt"), 1u);
    // The folder the mount dialog starts in: where the member images lie.
    DiskImagePath = Volume.parent_path().string();
    OpenWindow();
    ASSERT_TRUE(Form);
    const fs::path Out = FRoot.Path() / "target" / "from the array";
    fs::create_directories(Out.parent_path());
    const std::set<std::string> Beside = Below(FRoot.Path());

    std::map<std::string, std::string> Members;
    for (const char* Member : {".0", ".1", ".3"})
        Members[Member] = Stamp(Volume.string() + Member);

    TJourney Journey("broken-raid-by-mouse");
    Journey.Picture("start");
    Journey.Then("mount-opened", [&] {
        QWidget* Button = Named(ActionName(Form->actMountImage), Form.get());
        if (!Button || !Button->isEnabled())
            return Journey.Fail("the Mount Image command is not there or disabled"), false;
        ClickLater(Button);
        return true;
    });
    Journey.Then("members-chosen", [&] {
        QWidget* Dialog = QApplication::activeModalWidget();
        if (!Dialog || Dialog == Form.get() || !Dialog->isVisible())
            return false;
        auto* Name = qobject_cast<QLineEdit*>(Named(QStringLiteral("File name"), Dialog));
        if (!Name)
            return Journey.Fail("the dialog's name box has no name"), false;
        // Typed once the dialog has the keyboard, as a person types into the box they see blink.
        if (!Dialog->isActiveWindow())
            return false;
        Click(Name);
        if (!Name->hasFocus())
            return false;
        const std::string Base = Volume.filename().string();
        QTest::keyClicks(Name, QString::fromStdString("\"" + Base + ".0\" \"" + Base + ".1\" \"" + Base + ".3\""));
        Journey.Picture("members-typed");
        QTest::keyClick(Name, Qt::Key_Return);
        return true;
    });
    int32_t Array = -1;
    int32_t ArrayVolume = -1;
    // The array of these members (the machine may hold other arrays): every member it has is one
    // of the images mounted.
    const auto OfTheseMembers = [&](const TDriveInfo& AInfo) {
        int32_t Found = 0;
        for (const TRaidDisk& Disk : AInfo.RaidInfo.Disks) {
            if (Disk.DriveNumber < 0)
                continue;
            if (::Drives->IsWrongNumber(Disk.DriveNumber) ||
                !Members.count(fs::path(::Drives->List[size_t(Disk.DriveNumber)].Drive).extension().string()) ||
                fs::path(::Drives->List[size_t(Disk.DriveNumber)].Drive).stem() != Volume.filename())
                return false;
            ++Found;
        }
        return Found == int32_t(Members.size());
    };
    Journey.Then("array-shown", [&] {
        if (QApplication::activeModalWidget() != nullptr)
            return false;
        for (int32_t I = 0; I < ::Drives->Count(); ++I) {
            const TDriveInfo& Info = ::Drives->List[size_t(I)];
            if (!OfTheseMembers(Info))
                continue;
            if (::Drives->IsRaid(I) && !::Drives->IsRaidVolume(I) && Info.RaidInfo.Status != rsUnknown)
                Array = I;
            if (::Drives->IsRaidVolume(I) && Info.FileSystem == fsExt4)
                ArrayVolume = I;
        }
        if (Array < 0 || ArrayVolume < 0 || !DriveNode(ArrayVolume))
            return false;
        EXPECT_EQ(::Drives->List[size_t(Array)].RaidInfo.Status, rsRecoverable) << "one member of four is missing";
        return true;
    });
    // The array chosen in the file list, which shows the RAID disks: the status bar says that it
    // can be rebuilt.
    bool ArrayClicked = false;
    Journey.Then("array-status", [&] {
        auto* Map = dynamic_cast<TDiskView*>(Form->frmFileList->FileView()->CurrentView());
        TTreeViewItem* Node = ::Folders->GetRootNode(Array);
        const int32_t Cell = Map && Node ? Map->Map().CellOfTag(int32_t(Node->Tag())) : -1;
        if (Cell < 0)
            return false;
        if (!ArrayClicked) {
            ArrayClicked = true;
            Touched(Map);
            // On the array's own texts, left of its volume's box.
            const QRectF Rect = Map->CellRect(Cell);
            QTest::mouseClick(Map->viewport(), Qt::LeftButton, Qt::NoModifier,
                              QPoint(int(Rect.left()) + 12, int(Rect.top()) + 12));
            return false;
        }
        if (QWidget* Modal = QApplication::activeModalWidget())
            return Journey.Fail(std::string("a click on the array opens ") + Modal->metaObject()->className()), false;
        if (Map->SelectedItems() != std::vector<int32_t>{int32_t(Node->Tag())})
            return Journey.Fail("the click does not choose the array"), false;
        for (int32_t I = 0; I < Form->frmStatusBar->ItemsCount(); ++I)
            if (const TStatusBarItem::TItem* Entry = Form->frmStatusBar->Entry(I);
                Entry && Entry->Caption == Lang::e_Raid[23])
                return Entry->Value == Lang::e_Raid[13] && Entry->lblValue && Entry->lblValue->isVisible() &&
                       Entry->lblValue->text().contains(QString::fromStdString(Lang::e_Raid[13]));
        return false;
    });
    bool ProgressSeen = false;
    AnalyseByMouse(
        Journey, [&] { return ArrayVolume; }, ProgressSeen);
    Journey.Then("root-shown", [&] { return AnalyseMasterForm() == nullptr && ShownFile("docs") >= 0; });
    Journey.Then("folder-chosen", [&] {
        const int32_t Docs = ShownFile("docs");
        ClickItem(Form->frmFileList->FileView(), Docs);
        return Form->frmFileList->FileView()->SelectedItems() == std::vector<int32_t>{Docs};
    });
    RecoverByMouse(Journey, Out);
    const std::string Failed = Journey.Run();
    ASSERT_EQ(Failed, "") << "pictures in " << Journey.Folder();
    EXPECT_TRUE(ProgressSeen) << "the analysis showed its progress";

    std::string Sums;
    ASSERT_EQ(RunCommand("cd " + Quoted(Out.string()) + " && find . -type f | sort", &Sums), 0);
    EXPECT_EQ(Sums, "./docs/inner/leaf.txt\n./docs/plan.txt\n");
    std::map<std::string, std::string> Written = Sha256Below(Out);
    for (const std::string Path : {"docs/plan.txt", "docs/inner/leaf.txt"}) {
        SCOPED_TRACE(Path);
        EXPECT_EQ(Written[Path], FSource.at(Path).Sha256);
        EXPECT_EQ(ModifiedTime(Out / Path), FSource.at(Path).Time);
    }
    for (const std::string& Path : Below(FRoot.Path())) {
        if (!Beside.count(Path)) {
            EXPECT_EQ(Path.rfind("target/from the array", 0), 0u) << Path << " was written outside the chosen folder";
        }
    }
    for (const auto& [Member, Before] : Members)
        EXPECT_EQ(Stamp(Volume.string() + Member), Before) << "member " << Member << " was written to";
}
