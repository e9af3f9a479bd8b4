// Engine globals, the message pump and the continue flags.
#include "e_uGlobals.h"

#include "uFunctions.h"

#include <chrono>
#include <mutex>
#include <thread>

// Tested before everything else in ProcessMessages, so even a forced call returns while it is
// false.
std::atomic<bool> PumpEnabled{true};
// Zero here does not mean "long ago": with a clock that reads 30, the difference of 30 would still
// be throttled. HasPumped is what lets the first call through.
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
std::function<int32_t(bool AIsFolder, std::string& AFileName)> OnShowRename;
std::function<bool(double& AWidth, double& AHeight)> OnGetScreenSize;
std::function<void(const std::string& AText)> OnShowWarning;
std::function<void(const std::string& AText)> OnSetClipboardText;
std::function<void()> OnBringToFront;
std::function<int32_t(const std::string& APath)> OnGetDriveOfPath;
std::function<int32_t(const std::string& AText, int32_t ADialogType, int32_t AButtons, int32_t ADefaultButton)>
    OnShowMessage;
TStandardIcons StandardIcons;
std::function<int32_t(const std::string& AName, bool ADeleted)> OnGetFileIcon;

std::string MainLanguage;
double MainLeft;
double MainTop;
double MainWidth;
double MainHeight;
bool MainMaximize;
double MainTreeWidth;
double MainRightPanelsWidth;
bool MainFindFileBar;
bool MainImageBar;
bool MainWhereBar;
bool MainEncryptedInColor;
bool MainDontAskOnClose;
bool MainEngineerMode;
bool MainDontWarnRaid;
TViewStyle FileListViewStyle;
int32_t FileListSortIndex;
int32_t FileListSortReverse;
std::array<double, 6> FileListColumns;
TViewStyle FileListDisksViewStyle;
TViewStyle FileListDisksSubDrivesViewStyle;
int32_t FileListDisksSortIndex;
int32_t FileListDisksSortReverse;
std::array<double, 5> FileListDisksColumns;
bool PreviewIsOn;
bool PreviewDetails;
double PreviewDetailsSize;
bool PreviewFullScreenDetails;
double PreviewFullScreenDetailsSize;
bool PreviewHex;
bool RecoveryListIsOn;
double RecoveryListHeight;
bool RecoveryListMenu;
TViewStyle RecoveryListViewStyle;
int32_t RecoveryListSortIndex;
int32_t RecoveryListSortReverse;
std::array<double, 3> RecoveryListColumns;
int32_t HexViewerFontSize;
int32_t HexViewerHintType;
bool PropertiesSystemAttributes;
bool MasterShowOnStartup;
bool MasterAutoClose;
TRecoveryType MasterRecoveryType;
bool MasterRecoveryRemember;
std::string MasterRecoveryPath;
bool MasterRecoveryFolders;
bool MasterRecoveryADS;
bool MasterRecoveryReplaceSymbols;
std::string MasterRecoveryUnknownSymbols;
std::string MasterZIPFile;
std::string MasterFTPServerName;
std::string MasterFTPUserName;
std::string MasterFTPPassword;
bool MasterFTPRememberPassword;
std::string MasterFTPRemoteDir;
bool MasterFTPPassiveMode;
bool MasterFTPProxyUse;
std::string MasterFTPProxyServerName;
std::string MasterFTPProxyUserName;
std::string MasterFTPProxyPassword;
bool MasterFTPProxyRememberPassword;
std::string DiskImagePath;
int32_t DiskImageType;
bool FindAdvanced;
std::string FindText;
bool FindCaseSensitive;
bool FindWholeWords;
bool FindHiddenFiles;
bool FindSystemFiles;
bool FindBySize;
int32_t FindSizeType;
int32_t FindSizeAtLeast;
int32_t FindSizeSpecify;
bool FindByDate;
int32_t FindDateCreated;
int32_t FindDateType;

std::string LinksSiteAddress;
std::string LinksSupportEmail;
std::string LinksSupportEmailItalian;
std::array<std::string, 3> LinksSocialPages;
int32_t LegacyScrambleMultiplier;
int32_t LegacyScrambleAddend;
int32_t LegacyScrambleKey;

namespace {

// Set before main() runs, so that a program that never calls ResetGlobals starts from them too.
struct TSettingsInitialiser
{
    TSettingsInitialiser() { ResetSettings(); }
};
// Must stay below the settings variables: objects of one source file are initialised in the order
// of their definitions, and ResetSettings assigns to strings that have to be constructed by then.
// It also calls GetDefaultDiskImagePath, which therefore has to work before main() begins.
TSettingsInitialiser SettingsInitialiser;

constexpr int64_t cPumpIntervalMs = 50;

// The steady clock does not go back when the system time is changed, so the difference of two
// readings cannot turn negative.
int64_t SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::mutex PumpMutex;
std::function<void()> PumpHook;
std::function<void(bool)> CursorHook;
std::function<int64_t()> PumpClock = SteadyMilliseconds;
// Starts as the thread that initialises the program's globals and moves to whichever thread last
// called SetProcessMessagesHook.
std::atomic<std::thread::id> PumpThread{std::this_thread::get_id()};
bool HasPumped = false;

} // namespace

// Force lifts the time limit alone: the switch and the thread test still apply. An unforced call
// after a pump at 1000000 returns at 1000050 (50 <= 50) and pumps at 1000051. With no hook
// installed the time is recorded all the same.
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
        // The clock is read again because the hook may take long: the interval counts from the end
        // of the handling, so a slow handler does not use up the job's next 50 ms.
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
    // The caller becomes the pumping thread, also when AHook is empty, so this has to be called
    // from the thread that handles the messages.
    PumpThread = std::this_thread::get_id();
}

void SetEngineCursor(bool ABusy)
{
    std::function<void(bool)> Hook;
    {
        // The hook is copied under the lock and called after its release. If the lock were still
        // held, a hook that itself calls SetEngineCursorHook would lock the same non-recursive
        // mutex twice.
        std::lock_guard<std::mutex> Lock(PumpMutex);
        Hook = CursorHook;
    }
    try {
        if (Hook)
            Hook(ABusy);
    } catch (...) {
    }
}

void SetEngineCursorHook(std::function<void(bool ABusy)> AHook)
{
    std::lock_guard<std::mutex> Lock(PumpMutex);
    CursorHook = std::move(AHook);
}

void SetPumpClock(std::function<int64_t()> AClock)
{
    std::lock_guard<std::mutex> Lock(PumpMutex);
    // An empty std::function throws when called, and the catch in ProcessMessages would swallow
    // that on every call, so nothing would be pumped again. The default clock takes its place
    // instead.
    PumpClock = AClock ? std::move(AClock) : std::function<int64_t()>(SteadyMilliseconds);
    // A reading of the old clock cannot be compared with one of the new, so the next call counts
    // as the first and pumps whatever LastPumpTime holds.
    HasPumped = false;
}

namespace {

TProgressHooks ProgressHooks;
// Not owned: nothing here deletes the object, so whoever installs it has to keep it alive until it
// is replaced and no caller still uses the pointer.
std::atomic<TIconLookup*> IconLookup{nullptr};

} // namespace

bool ShowProgress(const std::string& AHeader, TProgressRunCode ARunCode, TProgressCancel ACancel,
                  TProgressGetInfo AGetInfo)
{
    try {
        if (ProgressHooks.Show)
            return ProgressHooks.Show(AHeader, std::move(ARunCode), std::move(ACancel), std::move(AGetInfo));
        // An empty job counts as run. On this path neither ACancel nor AGetInfo is used.
        if (ARunCode)
            ARunCode();
        return true;
    } catch (...) {
        // The job's own errors are dropped, as the dialog drops them.
        return true;
    }
}

void SetProgress(double AValue)
{
    try {
        if (ProgressHooks.Set)
            ProgressHooks.Set(AValue);
    } catch (...) {
    }
}

bool IsProgressShowing()
{
    try {
        return ProgressHooks.IsShowing ? ProgressHooks.IsShowing() : false;
    } catch (...) {
        return false;
    }
}

// Replaces all three hooks at once: a member left empty in AHooks drops the hook installed before
// rather than keeping it.
void SetProgressHooks(TProgressHooks AHooks)
{
    ProgressHooks = std::move(AHooks);
}

TIconLookup* GetIconLookup()
{
    return IconLookup.load();
}

void SetIconLookup(TIconLookup* ALookup)
{
    IconLookup = ALookup;
}

// Runs before main() and again from ResetGlobals. A new settings variable needs a line here, or it
// keeps its old value through a reset.
void ResetSettings()
{
    MainLanguage.clear();
    MainLeft = 0;
    MainTop = 0;
    // The window starts at 800 by 600; a missing key reads as 1024 by 768.
    MainWidth = 800;
    MainHeight = 600;
    MainMaximize = true;
    MainTreeWidth = 280;
    MainRightPanelsWidth = 300;
    MainFindFileBar = true;
    MainImageBar = true;
    MainWhereBar = true;
    MainEncryptedInColor = true;
    MainDontAskOnClose = false;
    MainEngineerMode = false;
    MainDontWarnRaid = false;
    FileListViewStyle = vsDetails;
    FileListSortIndex = 0;
    FileListSortReverse = 1;
    FileListColumns = {200, 130, 90, 90, 130, 130};
    FileListDisksViewStyle = vsDisks;
    FileListDisksSubDrivesViewStyle = vsDetails;
    FileListDisksSortIndex = 0;
    FileListDisksSortReverse = 1;
    FileListDisksColumns = {200, 160, 90, 90, 110};
    PreviewIsOn = true;
    PreviewDetails = false;
    PreviewDetailsSize = 250;
    PreviewFullScreenDetails = true;
    PreviewFullScreenDetailsSize = 400;
    PreviewHex = true;
    RecoveryListIsOn = false;
    RecoveryListHeight = 300;
    RecoveryListMenu = true;
    RecoveryListViewStyle = vsDetails;
    RecoveryListSortIndex = 0;
    RecoveryListSortReverse = 1;
    RecoveryListColumns = {180, 90, 90};
    HexViewerFontSize = 10;
    HexViewerHintType = 3;
    PropertiesSystemAttributes = false;
    // The wizard starts enabled; a missing key reads as false.
    MasterShowOnStartup = true;
    MasterAutoClose = false;
    MasterRecoveryType = rtSave;
    MasterRecoveryRemember = false;
    MasterRecoveryPath.clear();
    MasterRecoveryFolders = true;
    MasterRecoveryADS = true;
    MasterRecoveryReplaceSymbols = false;
    MasterRecoveryUnknownSymbols.assign(1, '_');
    MasterZIPFile.clear();
    MasterFTPServerName.clear();
    MasterFTPUserName.clear();
    MasterFTPPassword.clear();
    MasterFTPRememberPassword = false;
    MasterFTPRemoteDir.clear();
    MasterFTPPassiveMode = true;
    MasterFTPProxyUse = false;
    MasterFTPProxyServerName.clear();
    MasterFTPProxyUserName.clear();
    MasterFTPProxyPassword.clear();
    MasterFTPProxyRememberPassword = false;
    DiskImagePath = GetDefaultDiskImagePath();
    DiskImageType = 0;
    FindAdvanced = false;
    FindText.clear();
    FindCaseSensitive = false;
    FindWholeWords = false;
    FindHiddenFiles = true;
    FindSystemFiles = true;
    FindBySize = false;
    FindSizeType = 0;
    FindSizeAtLeast = 0;
    FindSizeSpecify = 0;
    FindByDate = false;
    FindDateCreated = 0;
    FindDateType = 0;
    LinksSiteAddress.clear();
    LinksSupportEmail.clear();
    LinksSupportEmailItalian.clear();
    LinksSocialPages = {};
    LegacyScrambleMultiplier = -1;
    LegacyScrambleAddend = -1;
    LegacyScrambleKey = -1;
}

void ProgramStarting() {}

void ProgramFinished() {}

void DoAnalyseProgressChanged(double APosition)
{
    if (OnAnalyseProgressChanged)
        OnAnalyseProgressChanged(APosition);
}

// Cancel stands for each way of getting no answer, so a caller that acts only on mrOk goes no
// further when the box is missing or throws.
int32_t ShowEngineMessage(const std::string& AText, int32_t ADialogType, int32_t AButtons)
{
    try {
        if (!OnShowMessage)
            return mrCancel;
        return OnShowMessage(AText, ADialogType, AButtons, cDefaultButtonNone);
    } catch (...) {
        return mrCancel;
    }
}

TContinueAnalyseScope::TContinueAnalyseScope() : FSaved(ContinueAnalyse)
{
    ContinueAnalyse = true;
}

TContinueAnalyseScope::~TContinueAnalyseScope()
{
    // With FSaved true and the flag cleared during the walk, true && false leaves false, and the
    // outer job sees the Cancel too. With FSaved false the result is false whatever the walk did.
    // Nested scopes pass a Cancel outward one destructor at a time.
    ContinueAnalyse = FSaved && ContinueAnalyse;
}

namespace {

// Atomic, so that increments from several threads are not lost. ResetGlobals leaves it alone:
// callers compare two readings, and a reset in between would spoil the comparison.
std::atomic<int64_t> AnalyseFailures{0};

} // namespace

void NoteAnalyseFailure()
{
    ++AnalyseFailures;
}

int64_t AnalyseFailureCount()
{
    return AnalyseFailures;
}

// Dropping the events matters as much as the values: a handler that captured local variables by
// reference must not be called after they are gone.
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
    OnShowRename = nullptr;
    OnGetScreenSize = nullptr;
    OnShowWarning = nullptr;
    OnSetClipboardText = nullptr;
    OnBringToFront = nullptr;
    OnGetDriveOfPath = nullptr;
    OnShowMessage = nullptr;
    StandardIcons = TStandardIcons();
    OnGetFileIcon = nullptr;
    ResetSettings();
    SetProgressHooks({});
    SetIconLookup(nullptr);
    // Also makes the calling thread the pumping thread.
    SetProcessMessagesHook(nullptr);
    SetEngineCursorHook(nullptr);
    // Puts the steady clock back and clears HasPumped once more.
    SetPumpClock(nullptr);
}
