// Interface helpers shared by every window: the message dialog, the forced cursor, window bounds,
// the screen scale, the folder dialogs, the application-wide mouse-button hook, and the drawing
// and layout helpers of the views and dialogs. Part of the user interface (Qt).
#pragma once

#include "e_uGlobals.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class QPainter;
class QWidget;

// An array of the interface's controls.
using TControlArray = std::vector<QWidget*>;

// ---------------------------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------------------------

// A handler as it is connected to a signal or an engine event: a failure inside it ends it
// quietly with the neutral value of its result (the handlers show no messages of their own; the
// dialogs and engine calls they start do), so that no exception reaches Qt or the engine. The
// result takes the arguments the handler takes, so Qt drops those of a signal it does not want.
template <typename THandler>
class TGuarded
{
public:
    explicit TGuarded(THandler AHandler) : FHandler(std::move(AHandler)) {}

    template <typename... TArgs>
    requires std::invocable<THandler&, TArgs...>
    auto operator()(TArgs&&... AArgs) -> std::invoke_result_t<THandler&, TArgs...>
    {
        using TResult = std::invoke_result_t<THandler&, TArgs...>;
        try {
            return FHandler(std::forward<TArgs>(AArgs)...);
        } catch (...) {
            return Dropped<TResult>();
        }
    }

private:
    template <typename TResult>
    static TResult Dropped()
    {
        if constexpr (!std::is_void_v<TResult>)
            return TResult{};
    }

    THandler FHandler;
};

template <typename THandler>
TGuarded<std::decay_t<THandler>> Guarded(THandler&& AHandler)
{
    return TGuarded<std::decay_t<THandler>>(std::forward<THandler>(AHandler));
}

// ---------------------------------------------------------------------------------------------
// Start and end of the interface
// ---------------------------------------------------------------------------------------------

// Installs what the engine and the foundation reach the interface through: the message pump
// (QCoreApplication::processEvents), the message dialog, the progress dialog and the application
// mouse hook. Called once on the main thread after the application object exists.
void InstallInterfaceHooks();
// Removes them again (end of the program, and between tests).
void RemoveInterfaceHooks();

// The window that dialogs centre on when their caller names none; without one the first visible
// main window of the application.
void SetMainForm(QWidget* AForm);
QWidget* GetMainForm();

// ---------------------------------------------------------------------------------------------
// Message dialog
// ---------------------------------------------------------------------------------------------

// Kinds and buttons of the program's one message dialog, numbered as the engine's message seam
// (ShowEngineMessage) numbers them.
enum TMsgDlgType : int32_t
{
    mtWarning = cDialogWarning,
    mtError = cDialogError,
    mtInformation = cDialogInformation,
    mtConfirmation = cDialogConfirmation
};
enum TMsgDlgButtons : int32_t
{
    mbOK = cButtonsOK,
    mbOKCancel = cButtonsOKCancel
};
// Shows the text modally with the kind's icon and the buttons, no button preselected by the
// program; 1 for OK, 2 for Cancel or for closing the dialog, and 2 when no dialog can be shown
// (no application, another thread than the main one) or the dialog fails. The engine's messages
// reach it through OnShowMessage once InstallInterfaceHooks has run.
int32_t ShowMessage(const std::string& AText, TMsgDlgType AType, TMsgDlgButtons AButtons);
// The warning that a new name holds a character that names may not contain.
void ShowWrongSymbolsMessage();
// The list of those characters as the warning shows it.
std::string WrongSymbolsText();

// ---------------------------------------------------------------------------------------------
// Cursor
// ---------------------------------------------------------------------------------------------

enum TCursor : int16_t
{
    crDefault = 0,
    crArrow,
    crHourGlass,
    crAppStart,
    crHandPoint,
    crIBeam,
    crSizeWE,
    crSizeNS,
    crSizeAll,
    crCross,
    crNo,
    crHelp,
    crDrag // items dragged over a control that takes them
};

// Every control of the program sets its cursor through this service; while a cursor is forced
// it shows over the whole application instead of the controls' own.
class TCursorService
{
public:
    // Sets the control's own cursor (crDefault: the control's default).
    void SetCursor(QWidget* AControl, TCursor ACursor);
    // The cursor the control shows: the forced one while one is forced, else its own.
    TCursor GetCursor(const QWidget* AControl) const;
};
extern TCursorService CursorService;

// Forces the cursor over the whole application; crDefault ends the forcing.
void SetCursor(TCursor ACursor);
TCursor GetCursor();

// ---------------------------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------------------------

// Puts the window into the normal state with these bounds (position of its frame, size of its
// client area), then maximizes it when asked, so that un-maximizing returns to these bounds.
void RestoreFormBounds(QWidget* AForm, float ALeft, float ATop, float AWidth, float AHeight, bool AMaximized);
// AMaximized is True exactly when the window is maximized; the bounds are written only while the
// window is in the normal state, so a maximized or minimized window leaves them as they were.
void SaveFormBounds(const QWidget* AForm, float& ALeft, float& ATop, float& AWidth, float& AHeight, bool& AMaximized);
void MaximizeForm(QWidget* AForm);
// The scale of the primary screen (1.5 for 150 %), 1 without a screen.
float GetScreenScale();
// Makes GetScreenScale answer a fixed scale (0 goes back to the screen's own).
void SetScreenScale(float AScale);

// The taskbar button's progress indicator has no counterpart on the Linux desktops the program
// targets; these do nothing.
void TaskbarProgressStart();
void TaskbarProgressStop();
void TaskbarProgressSet(float AFraction);

// ---------------------------------------------------------------------------------------------
// Folder dialogs
// ---------------------------------------------------------------------------------------------

// The folder picker, starting in AFolder (or ARoot when AFolder is empty), with a button for new
// folders only when asked. True when the user chose a folder, which is then in AFolder (without a
// trailing separator unless it is the root).
bool SelectFolderDialog(const std::string& ACaption, const std::string& ARoot, std::string& AFolder,
                        bool AAllowNewFolder, QWidget* AOwner = nullptr);
// Asks for a folder of the computer to show in the folder tree; OK stays disabled while the
// selection is not a usable folder. The chosen path when it is usable, else an empty text.
std::string BrowseForFolder();
// A folder the program may offer as a folder of the computer: an existing folder that is not the
// root of a mounted volume (the volume itself is a drive of the analysis), and that lies on a
// local, writable file system (not a pseudo, network or optical one).
bool IsUsableFolder(const std::string& APath);

// One mount of the mount table.
struct TMountPoint
{
    std::string MountPath; // the folder it is mounted on
    std::string FileSystem;
    bool ReadOnly = false;
};
// The mounts listed in the text of /proc/self/mountinfo, in its order.
std::vector<TMountPoint> ParseMountInfo(const std::string& AText);
// IsUsableFolder for a folder given by its resolved path, over a mount table.
bool IsUsableFolderOnMounts(const std::string& ARealPath, const std::vector<TMountPoint>& AMounts);

// ---------------------------------------------------------------------------------------------
// Text controls (labels, buttons, check boxes, edits, group boxes)
// ---------------------------------------------------------------------------------------------

// The width of the control's text in its font plus twice the margin; 0 without a control or for
// a control without text.
float GetTextWidth(const QWidget* AControl, float AMargin);
// Sets the width to the text width; with a minimum above 0, a text no wider than it gives the
// minimum.
void FitControlWidth(QWidget* AControl, float AMargin, float AMinimum);
// Shows the text as the control's hint while it is cut.
void UpdateCutTextHint(QWidget* AControl, float AMargin);
// Gives every control the width of the widest text (and at least the first control's width when
// asked); a control anchored to the right keeps its right edge.
void SetSameWidth(const TControlArray& AControls, bool AIncludeFirstWidth, float AMargin);
// Marks a control as anchored to the right edge of its parent (it grows to the left).
void SetRightAnchored(QWidget* AControl, bool AAnchored);
// Re-applies the style to the control and all its children, depth first.
void ApplyStyleLookupToAll(QWidget* AControl);

// ---------------------------------------------------------------------------------------------
// Bitmaps and view drawing
// ---------------------------------------------------------------------------------------------

// Scales a non-empty picture down to fit, keeping its proportions; never up. Safe on any thread
// for images.
void ResizeBitmap(QImage& ABitmap, float AMaxWidth, float AMaxHeight);
void ResizeBitmap(QPixmap& ABitmap, float AMaxWidth, float AMaxHeight);
// The size ResizeBitmap gives a picture of that size.
QSize FitBitmapSize(const QSize& ASize, float AMaxWidth, float AMaxHeight);

// The header of a group of a list or icon view: a caption over a thin line in the last 32 pixels
// of the rectangle.
void DrawGroupHeader(QPainter& ACanvas, const QRectF& ARect, const QString& ACaption, const QColor& ABackground,
                     const QFont& AFont = QFont());
// True when the point lies on the header's caption (from its left to 7 + the caption's width).
bool GroupHeaderContains(const QRectF& AHeaderRect, const QPointF& APoint, const QString& ACaption,
                         const QFont& AFont = QFont());
// The usage bar of a drive: the used part in blue, or red below a tenth free.
void DrawUsageBar(QPainter& ACanvas, const QRectF& ARect, double AFreeFraction);

constexpr uint32_t cGroupHeaderColor = 0xFF1E3287;
constexpr uint32_t cUsageBarFrameColor = 0xFFBCBCBC;
constexpr uint32_t cUsageBarBackColor = 0xFFE6E6E6;
constexpr uint32_t cUsageBarLowColor = 0xFFDA2626;
constexpr uint32_t cUsageBarColor = 0xFF26A0DA;

// The groups of a file view as the drive groups need them; the file view implements it.
class TFileViewGrouping
{
public:
    virtual ~TFileViewGrouping() = default;
    // Appends a list group; nothing when one with that number exists.
    virtual void AddGroup(int32_t AGroup, const std::string& ACaption) = 0;
    // Appends a disk-map group; nothing when one with that number exists.
    virtual void AddDiskGroup(int32_t AGroup, const std::string& ACaption) = 0;
    // Removes every list and disk-map group with their items and lays the view out again.
    virtual void DeleteGroups() = 0;
};

// Declares the groups of drives in a file view: the RAID members, RAID volumes, folders, system
// volumes, removable volumes, found partitions, drives that are not volumes, mounted images.
void AddDriveGroups(TFileViewGrouping& AFileView);
