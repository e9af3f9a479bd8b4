// The program body.
#include "uProgram.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uProgramInstance.h"
#include "uSystemInfo.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QSplashScreen>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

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
        FReport = Report != nullptr && *Report != '\0' && std::string(Report) != "0";
        FSplashTime = cSplashMinimumTime;
        if (const char* Splash = std::getenv("VELMORA_TEST_SPLASH_MS"); Splash != nullptr && *Splash != '\0') {
            char* End = nullptr;
            const long Value = std::strtol(Splash, &End, 10);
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
    int ShowStartupTexts(QSplashScreen* ASplash);
    void Finish();

    int FArgumentCount;
    char** FArguments;
    bool FReport = false;
    int32_t FSplashTime = cSplashMinimumTime;
    std::unique_ptr<QApplication> FApplication;
    std::unique_ptr<QSocketNotifier> FInput;
    std::string FInputText;
};

void TStartup::Report(const std::string& ALine) const
{
    if (!FReport)
        return;
    std::fwrite(ALine.data(), 1, ALine.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void TStartup::EnsureApplication()
{
    if (FApplication)
        return;
    FApplication = std::make_unique<QApplication>(FArgumentCount, FArguments);
    QApplication::setApplicationName(cProductName);
    QApplication::setApplicationVersion(cProductVersion);
    QApplication::setOrganizationName(cMakerName);
    if (FReport) {
        FInput = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(FInput.get(), &QSocketNotifier::activated, [this] { ReadTestInput(); });
    }
}

void TStartup::ReadTestInput()
{
    char Buffer[256];
    const ssize_t Count = read(STDIN_FILENO, Buffer, sizeof(Buffer));
    if (Count <= 0) {
        FInput->setEnabled(false); // the input has ended
        return;
    }
    FInputText.append(Buffer, static_cast<size_t>(Count));
    size_t End = 0;
    while ((End = FInputText.find('\n')) != std::string::npos) {
        const std::string Line = TrimText(FInputText.substr(0, End));
        FInputText.erase(0, End + 1);
        if (Line == "ok")
            PressDefaultButton();
    }
}

void TStartup::PressDefaultButton()
{
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (Box == nullptr)
        return;
    if (QPushButton* Button = Box->defaultButton())
        Button->click();
    else
        Box->accept();
}

void TStartup::InstallHandlers()
{
    SetProcessMessagesHook([] { QCoreApplication::processEvents(); });
    ProgramInstance.SetMainThreadQueue([](std::function<void()> AProcedure) {
        QMetaObject::invokeMethod(qApp, std::move(AProcedure), Qt::QueuedConnection);
    });
    OnSetClipboardText = [](const std::string& AText) {
        if (QClipboard* Clipboard = QGuiApplication::clipboard())
            Clipboard->setText(ToQString(AText));
    };
    OnBringToFront = [] {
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
    };
    OnGetScreenSize = [](double& AWidth, double& AHeight) {
        const QScreen* Screen = QGuiApplication::primaryScreen();
        if (Screen == nullptr)
            return false;
        AWidth = Screen->availableGeometry().width();
        AHeight = Screen->availableGeometry().height();
        return true;
    };
    // Until the main window takes the commands over, a second start brings the program to the
    // front.
    OnCommandReceived = [this](const std::string& AText) {
        Report("command " + std::to_string(AText.size()) + " " + AText);
        BringToFront();
    };
}

// The picture of the splash window, drawn at the screen's resolution.
QPixmap SplashPicture()
{
    constexpr int cWidth = 520;
    constexpr int cHeight = 300;
    const QScreen* Screen = QGuiApplication::primaryScreen();
    const qreal Ratio = Screen != nullptr ? Screen->devicePixelRatio() : 1.0;
    QPixmap Picture(QSize(cWidth, cHeight) * Ratio);
    Picture.setDevicePixelRatio(Ratio);
    QPainter Painter(&Picture);
    Painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient Background(0, 0, cWidth, cHeight);
    Background.setColorAt(0, QColor(0x0B, 0x25, 0x45));
    Background.setColorAt(1, QColor(0x1B, 0x4D, 0x7E));
    Painter.fillRect(QRect(0, 0, cWidth, cHeight), Background);

    // Four member disks of an array, the last one striped with parity.
    for (int I = 0; I < 4; ++I) {
        const QRectF Disk(40 + I * 28, 92 + I * 6, 22, 92);
        Painter.setPen(QPen(QColor(0x8F, 0xB8, 0xDE), 1.5));
        Painter.setBrush(QColor(0x13, 0x31, 0x5C));
        Painter.drawRoundedRect(Disk, 4, 4);
        Painter.setPen(Qt::NoPen);
        Painter.setBrush(I == 3 ? QColor(0xF4, 0xA2, 0x59) : QColor(0x8F, 0xB8, 0xDE));
        for (int J = 0; J < 4; ++J)
            Painter.drawRect(QRectF(Disk.left() + 5, Disk.top() + 10 + J * 19, Disk.width() - 10, 8));
    }

    Painter.setPen(Qt::white);
    QFont Title = Painter.font();
    Title.setPixelSize(30);
    Title.setBold(true);
    Painter.setFont(Title);
    Painter.drawText(QRect(170, 96, cWidth - 190, 40), Qt::AlignLeft | Qt::AlignVCenter, "Velmora");
    Painter.drawText(QRect(170, 132, cWidth - 190, 40), Qt::AlignLeft | Qt::AlignVCenter, "RAID Recovery");
    QFont Small = Painter.font();
    Small.setPixelSize(15);
    Small.setBold(false);
    Painter.setFont(Small);
    Painter.setPen(QColor(0xC9, 0xDC, 0xEE));
    Painter.drawText(QRect(172, 176, cWidth - 190, 24), Qt::AlignLeft | Qt::AlignVCenter,
                     QString("Version %1").arg(cProductVersion));
    Small.setPixelSize(12);
    Painter.setFont(Small);
    Painter.drawText(QRect(20, cHeight - 34, cWidth - 40, 20), Qt::AlignLeft | Qt::AlignVCenter, cMakerName);
    return Picture;
}

// Until the main window exists: the product title and the texts of the interface language, with
// what the status bar shows for the computer.
int TStartup::ShowStartupTexts(QSplashScreen* ASplash)
{
    TSystemInfo Info;
    GetSystemInfo(Info);
    // The title also heads the text: a desktop without a window manager shows no title bar.
    std::vector<std::string> Lines{GetProductTitle(), FormatText(Lang::s_About[2], {cProductVersion}), ""};
    const std::pair<int, const std::string*> Fields[] = {
        {38, &Info.ComputerName}, {9, &Info.UserName}, {10, &Info.OSName}, {40, &Info.CPUName}, {41, &Info.RamSize}};
    for (const auto& [Index, Value] : Fields)
        if (!Value->empty())
            Lines.push_back(Lang::StatusBar[Index] + " " + *Value);
    Lines.push_back("");
    Lines.push_back(Lang::StatusBar[0]);
    std::string Text;
    for (const std::string& Line : Lines)
        Text += (Text.empty() ? "" : "\n") + Line;

    QMessageBox Box(QMessageBox::Information, ToQString(GetProductTitle()), ToQString(Text), QMessageBox::Ok);
    Box.setTextFormat(Qt::PlainText);
    Box.setDefaultButton(QMessageBox::Ok);
    QTimer::singleShot(0, &Box, [this, &Box, &Lines, ASplash] {
        if (ASplash != nullptr)
            ASplash->finish(&Box);
        Report("title " + Box.windowTitle().toStdString());
        for (const std::string& Line : Lines)
            Report("text " + Line);
        Report("ready");
    });
    Box.exec();
    return 0;
}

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
    ClearFileTypesCache();
    FreeEngine();
    ProgramFinished();
    SetProcessMessagesHook(nullptr);
}

int TStartup::Run(TRunMainForm ARunMainForm)
{
    SetParams(FArgumentCount, FArguments);
    // The foundation's few messages of its own come before the application; it is made for them.
    OnShowWarning = [this](const std::string& AText) {
        EnsureApplication();
        QMessageBox Box(QMessageBox::Warning, ToQString(GetProductTitle()), ToQString(AText), QMessageBox::Ok);
        Box.setTextFormat(Qt::PlainText);
        QTimer::singleShot(0, &Box, [this, AText] {
            Report("warning " + AText);
            Report("ready");
        });
        Box.exec();
    };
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
        ProgramInstance.CloseChannel();
        OnShowWarning = nullptr;
        return 0;
    }

    EnsureApplication();
    ProgramStarting();
    CreateEngine();
    InstallHandlers();
    QSplashScreen Splash(SplashPicture());
    Splash.show();
    QElapsedTimer Shown;
    Shown.start();
    QCoreApplication::processEvents();
    Report("splash");
    // Commands that came while the application was made.
    ProgramInstance.ReceiveCommand();

    setlocale(LC_ALL, "");
    ReadLocaleSettings();
    LoadSettings();
    if (!LoadInterfaceLanguage(MainLanguage) && MainLanguage != "English") {
        MainLanguage = "English";
        LoadInterfaceLanguage(MainLanguage);
    }
    if (Lang::StatusBar[0].empty()) {
        // The language files cannot tell it: the message is in English.
        Splash.close();
        OnShowWarning("The language files of the program were not found in " + GetLanguagePath() + ".");
        Finish();
        return 1;
    }
    BeforeMainFormCreated();
    if (const qint64 Left = FSplashTime - Shown.elapsed(); Left > 0) {
        QEventLoop Wait;
        QTimer::singleShot(static_cast<int>(Left), &Wait, &QEventLoop::quit);
        Wait.exec();
    }

    int Result = 0;
    try {
        Result = ARunMainForm ? ARunMainForm(&Splash) : ShowStartupTexts(&Splash);
    } catch (...) {
        // An error that reaches the program's top is dropped.
    }
    Finish();
    return Result;
}

} // namespace

int RunProgram(int AArgumentCount, char** AArguments, TRunMainForm ARunMainForm)
{
    try {
        TStartup Startup(AArgumentCount, AArguments);
        return Startup.Run(std::move(ARunMainForm));
    } catch (...) {
        return 1;
    }
}
