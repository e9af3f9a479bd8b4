// Engine globals: the throttled message pump, the continue flags of long jobs, progress
// scaling, the events through which the engine reports analysis and recovery progress, and the
// variables of the settings file.
#pragma once

#include "e_uTypes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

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

// The application's busy cursor around the engine's batches (the arrays AddRaids adds): True
// shows the hourglass, False the default cursor again. The user interface installs the routine
// with the message pump; without it nothing is shown. Empty restores the default.
void SetEngineCursor(bool ABusy);
void SetEngineCursorHook(std::function<void(bool ABusy)> AHook);

// Hooks of the program body around the application's life; nothing to do on Linux.
void ProgramStarting();
void ProgramFinished();

// Raises OnAnalyseProgressChanged when it is set.
void DoAnalyseProgressChanged(double APosition);

// The failures that analyses met and could not go on from (a buffer that could not be had, a
// library that threw): a walk whose catch swallows one notes it, and an analysis during which
// the count grew is not complete. The count only grows; compare it before and after.
void NoteAnalyseFailure();
int64_t AnalyseFailureCount();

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

// ---------------------------------------------------------------------------------------------
// Dialogs and pictures of the user interface as the engine reaches them. The user interface
// installs its implementations at start; without them the engine still runs (tests, tools).
// ---------------------------------------------------------------------------------------------

// The modal progress dialog for jobs of the main thread: the job, the callback that stops it
// when the user confirms Cancel, and the callback that gives the current information line.
using TProgressRunCode = std::function<void()>;
using TProgressCancel = std::function<void()>;
using TProgressGetInfo = std::function<std::string()>;
struct TProgressHooks
{
    std::function<bool(const std::string& AHeader, TProgressRunCode ARunCode, TProgressCancel ACancel,
                       TProgressGetInfo AGetInfo)>
        Show;
    std::function<void(double AValue)> Set;
    std::function<bool()> IsShowing;
};
// Runs the job inside the progress dialog and returns when the dialog has closed. True when the
// job ran; False when it did not, because a dialog is shown already (one at a time) or none can
// be shown: the caller then runs the job itself or reports it. Without an installed dialog the
// job runs at once on the calling thread and the result is True.
bool ShowProgress(const std::string& AHeader, TProgressRunCode ARunCode, TProgressCancel ACancel = {},
                  TProgressGetInfo AGetInfo = {});
// The fraction done (0..1) of the dialog being shown; ignored when none is shown.
void SetProgress(double AValue);
bool IsProgressShowing();
// An empty member leaves that part to the default.
void SetProgressHooks(TProgressHooks AHooks);

// The icon cache: one image list of the program whose indexes the engine stores in its file and
// drive records. The kinds of standard pictures, in this order:
enum TIconType : uint8_t
{
    itFile,
    itFolder,
    itDrive,
    itDriveRemovable
};

// The lookups of the icon cache. Each answers an image index at once (a placeholder picture
// until the real one has been fetched), or -1.
class TIconLookup
{
public:
    virtual ~TIconLookup() = default;
    // The icon of the file type of AName (its extension, without regard to letter case).
    virtual int32_t GetFileIcon(const std::string& AName, bool ADeleted) = 0;
    virtual int32_t GetFileIconByFullPath(const std::string& AName, bool ADeleted) = 0;
    virtual int32_t GetFolderIconByFullPath(const std::string& AName, bool ADeleted) = 0;
    virtual int32_t GetDriveIconByFullPath(const std::string& AName, bool ADeleted) = 0;
    virtual int32_t GetStandardIcon(TIconType AIconType, bool ADeleted) = 0;
};
// The cache the engine asks (the user interface's main cache); none: every lookup gives -1.
TIconLookup* GetIconLookup();
void SetIconLookup(TIconLookup* ALookup);

// The rename dialog, installed by the user interface: shows the name, lets the user change it and
// returns the modal result (1 rename, 7 skip, 13 skip all).
extern std::function<int32_t(bool AIsFolder, std::string& AFileName)> OnShowRename;
// The size of the screen the main window opens on, installed by the user interface.
extern std::function<bool(double& AWidth, double& AHeight)> OnGetScreenSize;
// Services of the user interface that the general helpers reach, installed by the program's
// start-up: a warning with an OK button, the clipboard, bringing the program's window to the front.
extern std::function<void(const std::string& AText)> OnShowWarning;
extern std::function<void(const std::string& AText)> OnSetClipboardText;
extern std::function<void()> OnBringToFront;
// Installed by the drive list: the number of the drive that holds a path, -1 when none does.
extern std::function<int32_t(const std::string& APath)> OnGetDriveOfPath;

// The program's one message box, installed by the user interface: shows the text modally and
// returns the modal result of the button pressed (mrOk 1, mrCancel 2). Without it a question is
// answered with Cancel, as when the box cannot be shown.
extern std::function<int32_t(const std::string& AText, int32_t ADialogType, int32_t AButtons, int32_t ADefaultButton)>
    OnShowMessage;
// Dialog types and button sets of the message box.
constexpr int32_t cDialogWarning = 0;
constexpr int32_t cDialogError = 1;
constexpr int32_t cDialogInformation = 2;
constexpr int32_t cDialogConfirmation = 3;
constexpr int32_t cButtonsOK = 4;
constexpr int32_t cButtonsOKCancel = 12;
// The help button, never shown: no button is preselected.
constexpr int32_t cDefaultButtonNone = 10;
// Shows a text through OnShowMessage; 2 (Cancel) when no message box is installed or it fails.
int32_t ShowEngineMessage(const std::string& AText, int32_t ADialogType, int32_t AButtons);

// The image indexes of the program's fixed pictures. The icon cache of the user interface fills
// them when it prepares its images; until then they are the indexes of its built-in pictures.
struct TStandardIcons
{
    int32_t Up = 0;
    int32_t Deleted = 1;
    int32_t Padlock = 2;
    int32_t Person = 3;
    int32_t Desktop = 4;
    int32_t MyComputer = 5;
    int32_t RecycleBin = 6;
    int32_t Search = 7;
    int32_t DeepAnalyse = 8;
    int32_t FileNormal = 9;
    int32_t FileDeleted = 10;
    int32_t FolderNormal = 11;
    int32_t FolderDeleted = 12;
    int32_t DiskNormal = 13;
    int32_t DiskDeleted = 14;
    int32_t DiskRemovable = 15;
    int32_t DiskRemovableDeleted = 16;
    int32_t DiskMounted = 13;
};
extern TStandardIcons StandardIcons;
// The icon of a file type by the file's name in its normal or deleted look, installed by the icon
// cache of the user interface; -1 when it cannot say.
extern std::function<int32_t(const std::string& AName, bool ADeleted)> OnGetFileIcon;

// ---------------------------------------------------------------------------------------------
// Settings: one variable per key of the settings file, read at start and written at close.
// ---------------------------------------------------------------------------------------------

// "Main"
extern std::string MainLanguage; // the current interface language
extern double MainLeft;
extern double MainTop;
extern double MainWidth;
extern double MainHeight;
extern bool MainMaximize;
extern double MainTreeWidth;
extern double MainRightPanelsWidth;
extern bool MainFindFileBar;
extern bool MainImageBar;
extern bool MainWhereBar;
extern bool MainEncryptedInColor;
extern bool MainDontAskOnClose;
extern bool MainEngineerMode;
extern bool MainDontWarnRaid;
// "FileList"
extern TViewStyle FileListViewStyle;
extern int32_t FileListSortIndex;
extern int32_t FileListSortReverse;
extern std::array<double, 6> FileListColumns;
// "FileListDisks"
extern TViewStyle FileListDisksViewStyle;
extern TViewStyle FileListDisksSubDrivesViewStyle;
extern int32_t FileListDisksSortIndex;
extern int32_t FileListDisksSortReverse;
extern std::array<double, 5> FileListDisksColumns;
// "Preview"
extern bool PreviewIsOn;
extern bool PreviewDetails;
extern double PreviewDetailsSize;
extern bool PreviewFullScreenDetails;
extern double PreviewFullScreenDetailsSize;
extern bool PreviewHex;
// "RecoveryList"
extern bool RecoveryListIsOn;
extern double RecoveryListHeight;
extern bool RecoveryListMenu;
extern TViewStyle RecoveryListViewStyle;
extern int32_t RecoveryListSortIndex;
extern int32_t RecoveryListSortReverse;
extern std::array<double, 3> RecoveryListColumns;
// "HexViewer"
extern int32_t HexViewerFontSize;
extern int32_t HexViewerHintType;
// "Properties"
extern bool PropertiesSystemAttributes;
// "Master"
extern bool MasterShowOnStartup;
extern bool MasterAutoClose;
// "Master_Recovery"
extern TRecoveryType MasterRecoveryType;
extern bool MasterRecoveryRemember;
extern std::string MasterRecoveryPath;
extern bool MasterRecoveryFolders;
extern bool MasterRecoveryADS;
extern bool MasterRecoveryReplaceSymbols;
extern std::string MasterRecoveryUnknownSymbols;
// "Master_ZIP"
extern std::string MasterZIPFile;
// "Master_FTP" (the texts are kept protected in the file)
extern std::string MasterFTPServerName;
extern std::string MasterFTPUserName;
extern std::string MasterFTPPassword;
extern bool MasterFTPRememberPassword;
extern std::string MasterFTPRemoteDir;
extern bool MasterFTPPassiveMode;
// "Master_FTP_Proxy"
extern bool MasterFTPProxyUse;
extern std::string MasterFTPProxyServerName;
extern std::string MasterFTPProxyUserName;
extern std::string MasterFTPProxyPassword;
extern bool MasterFTPProxyRememberPassword;
// "DiskImage"
extern std::string DiskImagePath;
extern int32_t DiskImageType;
// "Find"
extern bool FindAdvanced;
extern std::string FindText;
extern bool FindCaseSensitive;
extern bool FindWholeWords;
extern bool FindHiddenFiles;
extern bool FindSystemFiles;
extern bool FindBySize;
extern int32_t FindSizeType;
extern int32_t FindSizeAtLeast;
extern int32_t FindSizeSpecify;
extern bool FindByDate;
extern int32_t FindDateCreated;
extern int32_t FindDateType;

// Configuration of the installation, read from the settings file and never written by the
// program. "Links": the maker's web site ("https://" and host), the support addresses and the
// social pages (0 Facebook, 1 LinkedIn, 2 Twitter).
extern std::string LinksSiteAddress;
extern std::string LinksSupportEmail;
extern std::string LinksSupportEmailItalian;
extern std::array<std::string, 3> LinksSocialPages;
// "LegacyProtection": the multiplier, addend and starting key of the scrambling with which
// earlier versions stored connection values; -1 while not configured (such values then read as
// empty).
extern int32_t LegacyScrambleMultiplier;
extern int32_t LegacyScrambleAddend;
extern int32_t LegacyScrambleKey;

// Sets every settings variable to the value it has before the settings file is read.
void ResetSettings();

// Sets every global back to its initial value (program start, and between tests).
void ResetGlobals();
