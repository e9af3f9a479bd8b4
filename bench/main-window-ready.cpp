// The time from the start of the main window's building to the window shown, on the fake services
// and with the splash's minimum time off: the work the window does itself (its regions, settings,
// language, system information, icon cache and drive list) before the user sees it. The first
// window of the process is the one a user waits for; later ones show what stays after the caches
// are warm.
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMain.h"
#include "uServiceFakes.h"
#include "uSplash.h"
#include "uSystemIcons.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace {

constexpr int cRuns = 5;

// Milliseconds from ShowSplash to the window's first show; -1 when it did not show.
double OneWindow()
{
    TFakeServices Fakes;
    for (int32_t I = 0; I < 24; ++I)
        Fakes.DriveModel.FakeDrives.AddDrive("Disk " + std::to_string(I), {dtPhysical}, 1 << 20);
    QElapsedTimer Clock;
    Clock.start();
    ShowSplash();
    TfMain Form;
    double Result = -1;
    QObject::connect(&Form, &TfMain::FormShown, &Form, [&] {
        Result = static_cast<double>(Clock.nsecsElapsed()) / 1e6;
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    });
    QTimer::singleShot(10000, qApp, &QCoreApplication::quit);
    QApplication::exec();
    return Result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "main-window-ready: a scratch folder is needed\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The program's folder: the language files of the build, the settings file in the scratch
    // folder.
    std::error_code Error;
    std::filesystem::create_directory_symlink(VELMORA_LANGUAGE_DIR, std::filesystem::path(argv[1]) / "Language", Error);
    SetProgramFolder(argv[1]);
    CreateEngine();
    InstallInterfaceHooks();
    CreateSystemIcons();
    LoadSettings();
    MainMaximize = false;
    MainDontAskOnClose = true;
    if (!LoadInterfaceLanguage("English")) {
        std::fprintf(stderr, "main-window-ready: no language files in %s\n", VELMORA_LANGUAGE_DIR);
        return 1;
    }
    SetSplashMinimumTime(0);

    std::vector<double> Times;
    for (int I = 0; I < cRuns; ++I) {
        const double Time = OneWindow();
        if (Time < 0) {
            std::fprintf(stderr, "main-window-ready: the window did not show\n");
            return 1;
        }
        Times.push_back(Time);
    }
    const double First = Times.front();
    const double Best = *std::min_element(Times.begin() + 1, Times.end());
    std::printf("main-window-ready: first window %.1f ms, best of %d later ones %.1f ms\n", First, cRuns - 1, Best);
    std::printf("main-window-ready-ms: %.1f ms (target <= 300)\n", First);
    FreeSystemIcons();
    RemoveInterfaceHooks();
    FreeSplash();
    FreeEngine();
    return 0;
}
