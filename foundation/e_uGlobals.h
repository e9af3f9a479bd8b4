// Engine globals: the throttled message pump, the continue flags of long jobs, progress
// scaling and the events through which the engine reports analysis and recovery progress.
#pragma once

#include "e_uTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>

// The pump does nothing while this is False (a worker thread's read, for instance).
extern std::atomic<bool> PumpEnabled;
// Milliseconds of the pump clock when the pump last processed messages.
extern int64_t LastPumpTime;
extern std::atomic<bool> ContinueAnalyse;
extern std::atomic<bool> ContinueRecovery;
extern double ProgressBase;
extern double ProgressShare;
extern TPartRecAnalyseInfo PartRecAnalyseInfo;

extern std::function<void(int32_t ADriveNumber, bool AStarted)> OnAnalyseStateChanged;
extern std::function<void(double APosition)> OnAnalyseProgressChanged;
extern std::function<void()> OnFileListBuilding;
extern std::function<void(int64_t ASize)> OnRecoveryProgressChanged;
extern std::function<void(int64_t ASize)> OnRecoveryProgressAdded;

// Events of the user interface, set by the main window.
extern std::function<void(int32_t AButton)> OnApplicationMouseDown;
extern std::function<void()> OnFirstClusterChanged;
extern std::function<std::string(int32_t AFileIndex)> OnGetFilePath;

// Processes the application's pending messages at most every 51 ms unless forced. Calls from a
// thread other than the one that installed the hook never pump.
void ProcessMessages(bool Force = false);

// The user interface installs the routine that processes its pending messages; tests may also
// install a clock (milliseconds, monotonic). Passing an empty function restores the default.
void SetProcessMessagesHook(std::function<void()> AHook);
void SetPumpClock(std::function<int64_t()> AClock);

// Hooks of the program body around the application's life; nothing to do on Linux.
void ProgramStarting();
void ProgramFinished();

// Raises OnAnalyseProgressChanged when it is set.
void DoAnalyseProgressChanged(double APosition);

// Saves ContinueAnalyse and sets it True for an inner walk; the destructor restores the saved
// value AND the current one, so that a Cancel during the walk survives.
class TContinueAnalyseScope
{
public:
    TContinueAnalyseScope();
    ~TContinueAnalyseScope();
    TContinueAnalyseScope(const TContinueAnalyseScope&) = delete;
    TContinueAnalyseScope& operator=(const TContinueAnalyseScope&) = delete;

private:
    bool FSaved;
};

// Sets every global back to its initial value (program start, and between tests).
void ResetGlobals();
