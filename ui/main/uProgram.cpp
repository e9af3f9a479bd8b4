// The program body.
#include "uProgram.h"
#include "e_uEngine.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uCloseDialog.h"
#include "uEngineServices.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uProgramInstance.h"
#include "uSystemIcons.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Runs the program from its arguments to its exit code. RunProgram makes a TStartup, whose Run
// first deals with the starts that end early, then creates the application and the engine, shows
// the splash, loads settings and language, runs the main window and tears everything down in
// Finish. The rest of the program reaches the windows through global handlers, which are set here
// and must be cleared before the object they capture is gone. In test mode the start-up also
// writes its progress to standard output and takes the commands "ok" and "close" from standard
// input.
QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// The start-up's own state: the application once it exists and the test switches.
class TStartup
{
public:
    TStartup(int AArgumentCount, char** AArguments) : FArgumentCount(AArgumentCount), FArguments(AArguments)
    {
        const char* Report = std::getenv("VELMORA_TEST_REPORT");
        // An unset or empty variable and "0" leave the reports off; any other value turns them on.
        FReport = Report != nullptr && *Report != '\0' && std::string(Report) != "0";
        FSplashTime = cSplashMinimumTime;
        if (const char* Splash = std::getenv("VELMORA_TEST_SPLASH_MS"); Splash != nullptr && *Splash != '\0') {
            char* End = nullptr;
            const long Value = std::strtol(Splash, &End, 10);
            // Only a whole number from 0 to below the usual time is taken, so the switch can
            // shorten the splash but not lengthen it. "12x" is refused because End stops at the x,
            // and a number too large for long comes back as its limit, which is out of range.
            if (End != nullptr && *End == '\0' && Value >= 0 && Value < cSplashMinimumTime)
                FSplashTime = static_cast<int32_t>(Value);
        }
    }

    int Run(TRunMainForm ARunMainForm);

private:
    void EnsureApplication();
    void InstallHandlers();
    void Report(const std::string& ALine) const;
    void ReadTestInput();
    void PressDefaultButton();
    void CloseMainForm();
    int RunMainWindow();
    void Finish();

    // QApplication keeps a reference to the argument count, so the count lives here and is
    // declared before FApplication, to outlast it.
    int FArgumentCount;
    char** FArguments;
    bool FReport = false;
    int32_t FSplashTime = cSplashMinimumTime;
    std::unique_ptr<QApplication> FApplication;
    // Declared after the application, so it is destroyed before it.
    std::unique_ptr<QSocketNotifier> FInput;
    std::string FInputText;
    // Clears itself when the window is destroyed, so a late "close" command finds null rather than
    // a dead window.
    QPointer<QMainWindow> FMainForm;
};

// Reports the close question when the close dialog shows.
class TQuestionReport : public QObject
{
public:
    explicit TQuestionReport(std::function<void(const std::string&)> AReport) : FReport(std::move(AReport)) {}

protected:
    // Installed on the application, it sees the events of all its objects, hence the test for the
    // type. It only watches: the base class returns false and the event goes on to the dialog.
    bool eventFilter(QObject* AObject, QEvent* AEvent) override
    {
        if (AEvent->type() == QEvent::Show)
            if (auto* Dialog = qobject_cast<TfCloseDialog*>(AObject)) {
                FReport("question " + Dialog->lblMain->text().toStdString());
                FReport("ready");
            }
        return QObject::eventFilter(AObject, AEvent);
    }

private:
    std::function<void(const std::string&)> FReport;
};

void TStartup::Report(const std::string& ALine) const
{
    if (!FReport)
        return;
    std::fwrite(ALine.data(), 1, ALine.size(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is buffered in blocks; without the flush a test waiting for "ready" would
    // not see the line in time.
    std::fflush(stdout);
}

void TStartup::EnsureApplication()
{
    // An early warning may have made the application already, and there can be only one.
    if (FApplication)
        return;
    FApplication = std::make_unique<QApplication>(FArgumentCount, FArguments);
    QApplication::setApplicationName(cProductName);
    QApplication::setApplicationVersion(cProductVersion);
    QApplication::setOrganizationName(cMakerName);
    if (FReport) {
        // A notifier needs an application to deliver its signals, so it is made here and only in
        // test mode.
        FInput = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(FInput.get(), &QSocketNotifier::activated, Guarded([this] { ReadTestInput(); }));
    }
}

void TStartup::ReadTestInput()
{
    char Buffer[256];
    const ssize_t Count = read(STDIN_FILENO, Buffer, sizeof(Buffer));
    if (Count <= 0) {
        // At the end of the input the descriptor stays readable, so the notifier would fire
        // without pause if left on.
        FInput->setEnabled(false); // the input has ended
        return;
    }
    // A read may end within a line, so the rest waits for the next one: "ok\nclo" runs "ok" and
    // keeps "clo" until "se\n" arrives.
    FInputText.append(Buffer, static_cast<size_t>(Count));
    size_t End = 0;
    while ((End = FInputText.find('\n')) != std::string::npos) {
        const std::string Line = TrimText(FInputText.substr(0, End));
        FInputText.erase(0, End + 1);
        // Handled once this notification has returned: a dialog that opens runs its own loop.
        if (Line == "ok")
            QTimer::singleShot(0, qApp, Guarded([this] { PressDefaultButton(); }));
        else if (Line == "close")
            QTimer::singleShot(0, qApp, Guarded([this] { CloseMainForm(); }));
    }
}

void TStartup::PressDefaultButton()
{
    QWidget* Modal = QApplication::activeModalWidget();
    // A message box is a dialog too, so it must be tested first: it knows its default button,
    // while in other dialogs the button has to be searched for. With no modal window both casts
    // give null and nothing happens.
    if (auto* Box = qobject_cast<QMessageBox*>(Modal)) {
        if (QPushButton* Button = Box->defaultButton())
            Button->click();
        else
            Box->accept();
        return;
    }
    if (auto* Dialog = qobject_cast<QDialog*>(Modal)) {
        for (QPushButton* Button : Dialog->findChildren<QPushButton*>())
            if (Button->isDefault() && Button->isVisible()) {
                Button->click();
                return;
            }
        Dialog->accept();
    }
}

void TStartup::CloseMainForm()
{
    if (FMainForm)
        FMainForm->close();
}

void TStartup::InstallHandlers()
{
    SetProcessMessagesHook([] { QCoreApplication::processEvents(); });
    ProgramInstance.SetMainThreadQueue([](std::function<void()> AProcedure) {
        // Queued even when called on the main thread: the procedure runs later from the event
        // loop, not inside the caller.
        QMetaObject::invokeMethod(qApp, std::move(AProcedure), Qt::QueuedConnection);
    });
    OnSetClipboardText = Guarded([](const std::string& AText) {
        if (QClipboard* Clipboard = QGuiApplication::clipboard())
            Clipboard->setText(ToQString(AText));
    });
    OnBringToFront = Guarded([] {
        // A modal dialog blocks the other windows, so it goes first. Otherwise the last visible
        // window in the list is taken.
        QWidget* Window = QApplication::activeModalWidget();
        if (Window == nullptr) {
            for (QWidget* TopLevel : QApplication::topLevelWidgets())
                if (TopLevel->isVisible())
                    Window = TopLevel;
        }
        if (Window != nullptr) {
            Window->raise();
            Window->activateWindow();
        }
    });
    OnGetScreenSize = Guarded([](double& AWidth, double& AHeight) {
        const QScreen* Screen = QGuiApplication::primaryScreen();
        // The caller's width and height stay untouched when there is no screen.
        if (Screen == nullptr)
            return false;
        AWidth = Screen->availableGeometry().width();
        AHeight = Screen->availableGeometry().height();
        return true;
    });
}

// The main window on the services of the engine, until it closes.
int TStartup::RunMainWindow()
{
    // These three set-ups are undone in the reverse order after the window is gone.
    InstallInterfaceHooks();
    CreateSystemIcons();
    BindEngineServices();
    // The block below ends the window before the engine services and icons it uses are taken away.
    int Result = 0;
    {
        // Declared before the window, so the filter and the variable Shown, which the callback
        // refers to, outlive it.
        TQuestionReport Questions([this](const std::string& ALine) { Report(ALine); });
        QMainWindow* Shown = nullptr;
        const std::unique_ptr<QMainWindow> Form = CreateMainForm(Guarded([this, &Shown] {
            // Shown is null until CreateMainForm returns, so a call made during the creation
            // reports nothing.
            if (FReport && Shown) {
                Report("title " + Shown->windowTitle().toStdString());
                Report("ready");
            }
        }));
        Shown = Form.get();
        FMainForm = Form.get();
        if (FReport) {
            qApp->installEventFilter(&Questions);
            // The capture copies the old handler before the assignment replaces it; reading the
            // global inside would make the handler call itself.
            OnCommandReceived = Guarded([this, Handler = OnCommandReceived](const std::string& AText) {
                // The size in bytes comes before the text, so a reader can tell where a command
                // with line breaks ends.
                Report("command " + std::to_string(AText.size()) + " " + AText);
                if (Handler)
                    Handler(AText);
            });
        }
        // Commands that came while the program started.
        ProgramInstance.ReceiveCommand();
        Result = QApplication::exec();
        // The filter is a local object and must leave the application before the block ends.
        // Without test mode it was never installed and the call does nothing.
        qApp->removeEventFilter(&Questions);
        FMainForm = nullptr;
    }
    UnbindEngineServices();
    FreeSystemIcons();
    RemoveInterfaceHooks();
    return Result;
}

// Ends both the normal run and the one without language files. The early exits in Run do not come
// here: they clear only the warning handler, the one handler set by then.
void TStartup::Finish()
{
    ProgramInstance.CloseChannel();
    ProgramInstance.SetMainThreadQueue(nullptr);
    OnCommandReceived = nullptr;
    OnDeviceChanged = nullptr;
    OnSetClipboardText = nullptr;
    OnBringToFront = nullptr;
    OnGetScreenSize = nullptr;
    OnShowWarning = nullptr;
    FreeSplash();
    ClearFileTypesCache();
    FreeEngine();
    ProgramFinished();
    // Cleared last, so the steps above can still have pending events processed.
    SetProcessMessagesHook(nullptr);
}

int TStartup::Run(TRunMainForm ARunMainForm)
{
    SetParams(FArgumentCount, FArguments);
    // The foundation's few messages of its own come before the application; it is made for them.
    OnShowWarning = Guarded([this](const std::string& AText) {
        EnsureApplication();
        QMessageBox Box(QMessageBox::Warning, ToQString(GetProductTitle()), ToQString(AText), QMessageBox::Ok);
        // Keeps a file name or other text that looks like markup from being read as such.
        Box.setTextFormat(Qt::PlainText);
        // Runs once the box has its event loop, so "ready" is not reported before the box can take
        // an "ok". With the box as context, the call is dropped if the box is gone.
        QTimer::singleShot(0, &Box, [this, AText] {
            Report("warning " + AText);
            Report("ready");
        });
        Box.exec();
    });
    if (IsRunFromZip(true)) {
        OnShowWarning = nullptr;
        return 1;
    }
    // A second start hands its argument over and ends without a window.
    if (!IsFirstInstance()) {
        OnShowWarning = nullptr;
        return 0;
    }
    if (IsHelperStart()) {
        // This exit skips Finish, so the channel is closed here.
        ProgramInstance.CloseChannel();
        OnShowWarning = nullptr;
        return 0;
    }

    EnsureApplication();
    ProgramStarting();
    CreateEngine();
    InstallHandlers();
    SetSplashMinimumTime(FSplashTime);
    ShowSplash();
    // The main event loop does not run yet, so the splash gets its chance to be drawn here, before
    // the loading below.
    QCoreApplication::processEvents();
    Report("splash");

    // A C program starts in the plain C locale; this takes the user's from the environment before
    // the settings are read.
    setlocale(LC_ALL, "");
    ReadLocaleSettings();
    LoadSettings();
    // If the chosen language fails, English is tried once, and MainLanguage then names English. If
    // English itself was chosen, it is not tried again.
    if (!LoadInterfaceLanguage(MainLanguage) && MainLanguage != "English") {
        MainLanguage = "English";
        LoadInterfaceLanguage(MainLanguage);
    }
    // Tests the loaded texts themselves, as the result of the second attempt is not looked at.
    if (Lang::StatusBar[0].empty()) {
        // The language files cannot tell it: the message is in English.
        FreeSplash();
        OnShowWarning("The language files of the program were not found in " + GetLanguagePath() + ".");
        Finish();
        return 1;
    }
    BeforeMainFormCreated();

    int Result = 0;
    // A caller's own function takes the place of the main window and gets the splash. Result stays
    // 0 unless one of the two returns a value.
    Guarded([&] { Result = ARunMainForm ? ARunMainForm(GetSplash()) : RunMainWindow(); })();
    Finish();
    return Result;
}

} // namespace

int RunProgram(int AArgumentCount, char** AArguments, TRunMainForm ARunMainForm)
{
    // The start-up object is destroyed, and the application with it, before the result is
    // returned. An exception that gets this far becomes exit code 1.
    try {
        TStartup Startup(AArgumentCount, AArguments);
        return Startup.Run(std::move(ARunMainForm));
    } catch (...) {
        return 1;
    }
}
