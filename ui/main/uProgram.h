// The program body: the checks made before the application exists (run from an archive, a second
// instance, the helper start), the splash window, the locale, the settings and the interface
// language, then the main window and its message loop.
#pragma once

#include "uSplash.h"

#include <cstdint>
#include <functional>
#include <memory>

class QMainWindow;
class QSplashScreen;

// The program's main window on the program's services, made by the main window's own unit;
// AOnShown runs each time it has been shown (after its show handler).
std::unique_ptr<QMainWindow> CreateMainForm(std::function<void()> AOnShown);

// Creates the main window, which takes over from the splash window when it shows, and runs the
// message loop; returns the exit status.
using TRunMainForm = std::function<int(QSplashScreen* ASplash)>;

// Returns the exit status of the process. Without ARunMainForm the program's main window runs on
// the services of the engine.
//
// Two switches of the environment exist for the program's own tests only:
//   VELMORA_TEST_SPLASH_MS  a shorter minimum time of the splash window, in milliseconds;
//   VELMORA_TEST_REPORT     prints on standard output what the program shows ("splash",
//                           "warning <text>", "title <text>" of the main window, "question <text>"
//                           of the close dialog, each followed by "ready") and every command
//                           received ("command <length> <text>"). On standard input a line "ok"
//                           presses the default button of the message or dialog shown, and a line
//                           "close" asks the main window to close.
int RunProgram(int AArgumentCount, char** AArguments, TRunMainForm ARunMainForm = nullptr);
