// Engine globals, the message pump and the continue flags.
#include "e_uGlobals.h"

#include <chrono>
#include <mutex>
#include <thread>

std::atomic<bool> PumpEnabled{true};
int64_t LastPumpTime = 0;
std::atomic<bool> ContinueAnalyse{false};
std::atomic<bool> ContinueRecovery{false};
double ProgressBase = 0.0;
double ProgressShare = 1.0;
TPartRecAnalyseInfo PartRecAnalyseInfo;

std::function<void(int32_t ADriveNumber, bool AStarted)> OnAnalyseStateChanged;
std::function<void(double APosition)> OnAnalyseProgressChanged;
std::function<void()> OnFileListBuilding;
std::function<void(int64_t ASize)> OnRecoveryProgressChanged;
std::function<void(int64_t ASize)> OnRecoveryProgressAdded;

std::function<void(int32_t AButton)> OnApplicationMouseDown;
std::function<void()> OnFirstClusterChanged;
std::function<std::string(int32_t AFileIndex)> OnGetFilePath;

namespace {

constexpr int64_t cPumpIntervalMs = 50;

int64_t SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::mutex PumpMutex;
std::function<void()> PumpHook;
std::function<int64_t()> PumpClock = SteadyMilliseconds;
std::atomic<std::thread::id> PumpThread{std::this_thread::get_id()};
bool HasPumped = false;

} // namespace

void ProcessMessages(bool Force)
{
    try {
        if (!PumpEnabled)
            return;
        if (std::this_thread::get_id() != PumpThread.load())
            return;
        const int64_t Now = PumpClock();
        if (!Force && HasPumped && Now - LastPumpTime <= cPumpIntervalMs)
            return;
        if (PumpHook)
            PumpHook();
        LastPumpTime = PumpClock();
        HasPumped = true;
    } catch (...) {
        // Message handlers catch their own errors; nothing reaches a job from here.
    }
}

void SetProcessMessagesHook(std::function<void()> AHook)
{
    std::lock_guard<std::mutex> Lock(PumpMutex);
    PumpHook = std::move(AHook);
    PumpThread = std::this_thread::get_id();
}

void SetPumpClock(std::function<int64_t()> AClock)
{
    std::lock_guard<std::mutex> Lock(PumpMutex);
    PumpClock = AClock ? std::move(AClock) : std::function<int64_t()>(SteadyMilliseconds);
    HasPumped = false;
}

void ProgramStarting() {}

void ProgramFinished() {}

void DoAnalyseProgressChanged(double APosition)
{
    if (OnAnalyseProgressChanged)
        OnAnalyseProgressChanged(APosition);
}

TContinueAnalyseScope::TContinueAnalyseScope() : FSaved(ContinueAnalyse)
{
    ContinueAnalyse = true;
}

TContinueAnalyseScope::~TContinueAnalyseScope()
{
    ContinueAnalyse = FSaved && ContinueAnalyse;
}

void ResetGlobals()
{
    PumpEnabled = true;
    LastPumpTime = 0;
    HasPumped = false;
    ContinueAnalyse = false;
    ContinueRecovery = false;
    ProgressBase = 0.0;
    ProgressShare = 1.0;
    PartRecAnalyseInfo = TPartRecAnalyseInfo();
    OnAnalyseStateChanged = nullptr;
    OnAnalyseProgressChanged = nullptr;
    OnFileListBuilding = nullptr;
    OnRecoveryProgressChanged = nullptr;
    OnRecoveryProgressAdded = nullptr;
    OnApplicationMouseDown = nullptr;
    OnFirstClusterChanged = nullptr;
    OnGetFilePath = nullptr;
    SetProcessMessagesHook(nullptr);
    SetPumpClock(nullptr);
}
