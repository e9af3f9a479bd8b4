// The program body: the checks made before the application exists (run from an archive, a second
// instance, the helper start), the splash window, the locale, the settings and the interface
// language, then the main window and its message loop.
#pragma once

#include <cstdint>
#include <functional>

class QSplashScreen;

// At least this long the splash window is shown.
constexpr int32_t cSplashMinimumTime = 1000;

// Creates and shows the main window, closes the splash window when the main window shows, and runs
// the message loop; returns the exit status.
using TRunMainForm = std::function<int(QSplashScreen* ASplash)>;

// Returns the exit status of the process. Without ARunMainForm the start-up ends by showing the
// product title and the language's texts, and the program ends on OK.
//
// Two switches of the environment exist for the program's own tests only:
//   VELMORA_TEST_SPLASH_MS  a shorter minimum time of the splash window, in milliseconds;
//   VELMORA_TEST_REPORT     prints on standard output what the program shows ("splash",
//                           "warning <text>", "title <text>", "text <line>", then "ready") and
//                           every command received ("command <length> <text>"), and presses the
//                           default button of the message shown when a line "ok" comes on
//                           standard input.
int RunProgram(int AArgumentCount, char** AArguments, TRunMainForm ARunMainForm = nullptr);
