// Interface helpers: message dialog, cursor, window bounds, folder dialogs, mouse hook, drawing
// and layout helpers.
#include "uInterfaceFunc.h"

#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uProgress.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QThread>

#include <algorithm>
#include <cmath>

// Serves as the Qt Widgets side of the program's interface: messages, cursors, window bounds,
// folder choice, control widths and small drawings. InstallInterfaceHooks plugs functions from
// here into callbacks that other code calls, and RemoveInterfaceHooks takes them out again.
// Message boxes and folder dialogs first ask IsGuiThread and return a cancelled result elsewhere,
// then use GetMainForm when they have no better parent. The forced cursor, the main window and the
// scale override are shared file-level state, while per-control settings live in dynamic
// properties of the widgets. Many functions swallow exceptions, so a failure leaves a default
// result or an unfinished change rather than an error.
TCursorService CursorService;

namespace {

// A QPointer turns null by itself when the form is destroyed, so GetMainForm can fall back to
// searching instead of returning a dangling pointer.
QPointer<QWidget> MainForm;
// Mirrors the override cursor of the application: crDefault means that none is set. SetCursor
// relies on this to choose between pushing, changing and popping.
TCursor ForcedCursor = crDefault;
// Zero means no override, and GetScreenScale then asks the primary screen.
float ScreenScaleOverride = 0;

// Holds the TCursor code given to a control, because a widget itself keeps only the Qt shape and
// several codes could not be told apart from it, such as unknown ones that become an arrow.
constexpr const char* cOwnCursorProperty = "velmoraCursor";
constexpr const char* cRightAnchoredProperty = "velmoraRightAnchored";

// Needs a full QApplication, not just a core one, because the callers go on to create widgets.
// Without an application the result is false, so dialogs are refused rather than crashing.
bool IsGuiThread()
{
    auto* Application = qobject_cast<QApplication*>(QCoreApplication::instance());
    return Application != nullptr && QThread::currentThread() == Application->thread();
}

QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

Qt::CursorShape CursorShape(TCursor ACursor)
{
    switch (ACursor) {
    case crHourGlass:
        return Qt::WaitCursor;
    case crAppStart:
        return Qt::BusyCursor;
    case crHandPoint:
        return Qt::PointingHandCursor;
    case crIBeam:
        return Qt::IBeamCursor;
    case crSizeWE:
        return Qt::SizeHorCursor;
    case crSizeNS:
        return Qt::SizeVerCursor;
    case crSizeAll:
        return Qt::SizeAllCursor;
    case crCross:
        return Qt::CrossCursor;
    case crNo:
        return Qt::ForbiddenCursor;
    case crHelp:
        return Qt::WhatsThisCursor;
    case crDrag:
        return Qt::DragMoveCursor;
    default:
        return Qt::ArrowCursor;
    }
}

// Hands every mouse-button press of the application to OnApplicationMouseDown. Window objects
// receive each press once, before the widgets under the pointer see it.
class TMouseButtonHook : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* AObject, QEvent* AEvent) override
    {
        try {
            // A filter on the application sees events for its objects at each stage of delivery.
            // Only QWindow objects pass isWindowType, so the copies of the same press that go on
            // to widgets are not counted again.
            if (AEvent->type() == QEvent::MouseButtonPress && AObject->isWindowType() && OnApplicationMouseDown) {
                switch (static_cast<QMouseEvent*>(AEvent)->button()) {
                case Qt::LeftButton:
                    OnApplicationMouseDown(0);
                    break;
                case Qt::RightButton:
                    OnApplicationMouseDown(1);
                    break;
                case Qt::MiddleButton:
                    OnApplicationMouseDown(2);
                    break;
                default:
                    break;
                }
            }
        } catch (...) {
            // The handler's errors are its own.
        }
        // False lets the press travel on to its target. Returning true would make the interface
        // deaf to clicks.
        return false;
    }
};

QPointer<TMouseButtonHook> MouseButtonHook;

// Gives the caption that the width functions measure. A control of another kind yields an empty
// string, so GetTextWidth returns just the two margins for it.
QString ControlText(const QWidget* AControl)
{
    if (const auto* Label = qobject_cast<const QLabel*>(AControl))
        return Label->text();
    if (const auto* Button = qobject_cast<const QAbstractButton*>(AControl))
        return Button->text();
    if (const auto* Edit = qobject_cast<const QLineEdit*>(AControl))
        return Edit->text();
    if (const auto* Group = qobject_cast<const QGroupBox*>(AControl))
        return Group->title();
    if (const auto* Combo = qobject_cast<const QComboBox*>(AControl))
        return Combo->currentText();
    return {};
}

// Names the types of the entries of Qt's file dialogs by their names alone: reading an entry to
// find its type blocks on files such as /proc/kmsg and would freeze the dialog.
class TNameOnlyIconProvider : public QFileIconProvider
{
public:
    QString type(const QFileInfo& AInfo) const override
    {
        if (AInfo.isDir())
            return QStringLiteral("Folder");
        // MatchExtension with the bare file name keeps the lookup away from the contents. Passing
        // the QFileInfo with the default mode could open the file.
        return FDatabase.mimeTypeForFile(AInfo.fileName(), QMimeDatabase::MatchExtension).comment();
    }

private:
    QMimeDatabase FDatabase;
};

// The dialogs do not take ownership of their icon provider, so it must outlive them. One static
// instance, built on first use, serves both folder dialogs.
TNameOnlyIconProvider& NameOnlyIconProvider()
{
    static TNameOnlyIconProvider Provider;
    return Provider;
}

// The nearest existing folder at or above the path; the home folder when there is none.
QString ExistingFolder(const QString& APath)
{
    QString Path = QDir::cleanPath(APath);
    // Climbs one level per pass: for /data/photos/2020 with only /data present it tries the full
    // path, then /data/photos, and stops at /data. The root needs its own test because its parent
    // is again the root, which would keep the loop going.
    while (!Path.isEmpty() && Path != QLatin1String("/") && !QFileInfo(Path).isDir())
        Path = QFileInfo(Path).path();
    // The original argument is tested too, so an empty path leads to the home folder.
    return Path.isEmpty() || !QFileInfo(Path).isDir() || APath.isEmpty() ? QDir::homePath() : Path;
}

// The folder dialog of BrowseForFolder: refuses to close on a folder that is not usable.
class TBrowseFolderDialog : public QFileDialog
{
public:
    TBrowseFolderDialog() : QFileDialog(nullptr)
    {
        setFileMode(QFileDialog::Directory);
        // The Qt dialog is required: accept and the search for the button box work on Qt's own
        // widgets, which a native dialog would bypass. ReadOnly keeps the user from creating,
        // renaming or deleting folders here.
        setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog | QFileDialog::ReadOnly);
        setIconProvider(&NameOnlyIconProvider());
        setDirectory(QDir::homePath());
        // Selecting an entry and entering a folder are separate signals, and both change what
        // would be chosen, so both refresh the button.
        connect(this, &QFileDialog::currentChanged, this, [this](const QString& APath) { UpdateOkButton(APath); });
        connect(this, &QFileDialog::directoryEntered, this, [this](const QString& APath) { UpdateOkButton(APath); });
    }

    QString ChosenPath() const
    {
        // In directory mode Qt reports the folder being viewed when nothing is selected, so the
        // result is normally not empty. cleanPath also drops a trailing slash.
        const QStringList Files = selectedFiles();
        return Files.isEmpty() ? QString() : QDir::cleanPath(Files.first());
    }

    void accept() override
    {
        // This test decides, while the button state is only a hint to the user. IsUsableFolder
        // refuses a mount point itself as well as read-only, remote, optical and kernel file
        // systems: with a writable disk mounted on /media/disk, that path is refused but
        // /media/disk/photos is accepted. The dialog just stays open on refusal.
        if (!IsUsableFolder(ChosenPath().toStdString()))
            return;
        QFileDialog::accept();
    }

private:
    void UpdateOkButton(const QString& APath)
    {
        // The button box is a child that QFileDialog builds for itself, so it is looked up by
        // type. Matching the role rather than the caption works in any language.
        if (auto* Box = findChild<QDialogButtonBox*>()) {
            for (QAbstractButton* Button : Box->buttons())
                if (Box->buttonRole(Button) == QDialogButtonBox::AcceptRole)
                    Button->setEnabled(IsUsableFolder(QDir::cleanPath(APath).toStdString()));
        }
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------

void InstallInterfaceHooks()
{
    // AllEvents includes user input, so handlers may run in the middle of the work that called
    // this hook. Code that pumps messages must expect its state to be changed by them.
    SetProcessMessagesHook([] { QCoreApplication::processEvents(QEventLoop::AllEvents); });
    SetEngineCursorHook([](bool ABusy) { SetCursor(ABusy ? crHourGlass : crDefault); });
    // The dialog type and buttons arrive as plain integers, so their numbering must agree with
    // TMsgDlgType and TMsgDlgButtons. The fourth argument is ignored.
    OnShowMessage = [](const std::string& AText, int32_t ADialogType, int32_t AButtons, int32_t) {
        return ShowMessage(AText, static_cast<TMsgDlgType>(ADialogType), static_cast<TMsgDlgButtons>(AButtons));
    };
    InstallProgressHooks();
    // Before the application object exists the filter is skipped, so a later call is needed to add
    // it. The second test keeps repeated calls from installing another filter, which would report
    // each press twice.
    if (QCoreApplication::instance() && !MouseButtonHook) {
        // The application becomes the parent and deletes the hook if RemoveInterfaceHooks has not
        // done so. The QPointer notices either way.
        MouseButtonHook = new TMouseButtonHook(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(MouseButtonHook);
    }
}

void RemoveInterfaceHooks()
{
    SetProcessMessagesHook(nullptr);
    SetEngineCursorHook(nullptr);
    OnShowMessage = nullptr;
    SetProgressHooks({});
    // Destroying the object also removes it as an event filter and clears the QPointer, so a later
    // install works again. Deleting null is harmless.
    delete MouseButtonHook.data();
    // Pops an override cursor that is still active, so a busy pointer does not outlast the hooks.
    SetCursor(crDefault);
}

void SetMainForm(QWidget* AForm)
{
    MainForm = AForm;
}

QWidget* GetMainForm()
{
    if (MainForm)
        return MainForm;
    // Widgets may be listed only on the interface thread, so the search below is refused
    // elsewhere.
    if (!IsGuiThread())
        return nullptr;
    // Used when no form was registered or it has been destroyed: the first visible QMainWindow
    // stands in for it.
    for (QWidget* Widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(Widget) && Widget->isVisible())
            return Widget;
    return nullptr;
}

int32_t ShowMessage(const std::string& AText, TMsgDlgType AType, TMsgDlgButtons AButtons)
{
    try {
        // A message from another thread is not shown, and the caller gets the same answer as if
        // the user had cancelled.
        if (!IsGuiThread())
            return mrCancel;
        QMessageBox::Icon Icon = QMessageBox::Warning;
        switch (AType) {
        case mtError:
            Icon = QMessageBox::Critical;
            break;
        case mtInformation:
            Icon = QMessageBox::Information;
            break;
        case mtConfirmation:
            Icon = QMessageBox::Question;
            break;
        default:
            break;
        }
        // The active modal widget comes first: a box owned by a window that is blocked behind a
        // dialog could open beneath it. The active window and then the main form are the
        // fallbacks, and a null parent is still valid.
        QWidget* Parent = QApplication::activeModalWidget();
        if (!Parent)
            Parent = QApplication::activeWindow();
        if (!Parent)
            Parent = GetMainForm();
        QString Text = ToQString(AText);
        Text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        QMessageBox Box(Icon, QGuiApplication::applicationDisplayName(), Text, QMessageBox::NoButton, Parent);
        // Texts name files and folders: never read them as markup.
        Box.setTextFormat(Qt::PlainText);
        QPushButton* OkButton = Box.addButton(QMessageBox::Ok);
        QPushButton* CancelButton = AButtons == mbOKCancel ? Box.addButton(QMessageBox::Cancel) : nullptr;
        // An empty translation keeps the caption that Qt supplies.
        if (!Lang::e_Controls[0].empty())
            OkButton->setText(ToQString(Lang::e_Controls[0]));
        if (CancelButton && !Lang::e_Controls[1].empty())
            CancelButton->setText(ToQString(Lang::e_Controls[1]));
        // Escape and the window's close button act as Cancel when there is one, otherwise as OK. A
        // message with a single button therefore returns mrOk however the user closes it.
        Box.setEscapeButton(CancelButton ? static_cast<QAbstractButton*>(CancelButton) : OkButton);
        Box.exec();
        return Box.clickedButton() == OkButton ? mrOk : mrCancel;
    } catch (...) {
        return mrCancel;
    }
}

std::string WrongSymbolsText()
{
    return "\\ / : * ? \" < > |";
}

void ShowWrongSymbolsMessage()
{
    ShowMessage(FormatText(Lang::e_Message[10], {WrongSymbolsText()}), mtWarning, mbOK);
}

// ---------------------------------------------------------------------------------------------

void TCursorService::SetCursor(QWidget* AControl, TCursor ACursor)
{
    try {
        if (!AControl)
            return;
        // The code is stored even for crDefault, so GetCursor reports the last value set.
        AControl->setProperty(cOwnCursorProperty, int(ACursor));
        // Unsetting lets the control take its parent's cursor again, whereas setting an arrow
        // would hide that one.
        if (ACursor == crDefault)
            AControl->unsetCursor();
        else
            AControl->setCursor(CursorShape(ACursor));
    } catch (...) {
    }
}

TCursor TCursorService::GetCursor(const QWidget* AControl) const
{
    // A forced cursor hides the ones of the controls, so it is also what the caller is told.
    if (ForcedCursor != crDefault)
        return ForcedCursor;
    if (!AControl)
        return crDefault;
    // A control that was never given a cursor here has no such property, and the conversion then
    // yields code 0.
    return static_cast<TCursor>(AControl->property(cOwnCursorProperty).toInt());
}

void SetCursor(TCursor ACursor)
{
    try {
        if (IsGuiThread()) {
            // Qt keeps override cursors on a stack. The first forced cursor pushes one entry,
            // later ones replace it, and crDefault pops it. Hourglass, then hand, then default
            // thus needs just one restore, and calls are not counted: a single crDefault ends the
            // forced cursor however often it was set.
            if (ACursor != crDefault) {
                if (ForcedCursor == crDefault)
                    QGuiApplication::setOverrideCursor(CursorShape(ACursor));
                else
                    QGuiApplication::changeOverrideCursor(CursorShape(ACursor));
            } else if (ForcedCursor != crDefault) {
                QGuiApplication::restoreOverrideCursor();
            }
        }
        ForcedCursor = ACursor;
    } catch (...) {
    }
}

TCursor GetCursor()
{
    return ForcedCursor;
}

// ---------------------------------------------------------------------------------------------

void RestoreFormBounds(QWidget* AForm, float ALeft, float ATop, float AWidth, float AHeight, bool AMaximized)
{
    try {
        if (!AForm)
            return;
        // The special states are cleared before moving and resizing so that the numbers become the
        // normal bounds. Maximizing comes last, and leaving that state then returns the window to
        // them.
        AForm->setWindowState(AForm->windowState() &
                              ~(Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen));
        AForm->move(qRound(ALeft), qRound(ATop));
        AForm->resize(qRound(AWidth), qRound(AHeight));
        if (AMaximized)
            MaximizeForm(AForm);
    } catch (...) {
    }
}

void SaveFormBounds(const QWidget* AForm, float& ALeft, float& ATop, float& AWidth, float& AHeight, bool& AMaximized)
{
    try {
        if (!AForm)
            return;
        const Qt::WindowStates State = AForm->windowState();
        AMaximized = (State & Qt::WindowMaximized) != 0;
        // The flag is already set here, but the four bounds keep the caller's values: the size of
        // a maximized, minimized or full-screen window is not the one to restore later.
        if (State & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen))
            return;
        // x and y include the window frame, while width and height leave it out. That matches move
        // and resize in RestoreFormBounds, so saved values can be passed back unchanged.
        ALeft = AForm->x();
        ATop = AForm->y();
        AWidth = AForm->width();
        AHeight = AForm->height();
    } catch (...) {
    }
}

void MaximizeForm(QWidget* AForm)
{
    // Drops the minimized flag, because a window with both flags would stay in the taskbar.
    if (AForm)
        AForm->setWindowState((AForm->windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
}

float GetScreenScale()
{
    try {
        if (ScreenScaleOverride > 0)
            return ScreenScaleOverride;
        // Without a graphical application there is no screen to ask, so the scale is 1.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            return 1;
        const QScreen* Screen = QGuiApplication::primaryScreen();
        return Screen ? static_cast<float>(Screen->devicePixelRatio()) : 1;
    } catch (...) {
        return 1;
    }
}

void SetScreenScale(float AScale)
{
    // Zero, a negative value or NaN fails the comparison and brings back the scale of the screen.
    ScreenScaleOverride = AScale > 0 ? AScale : 0;
}

void TaskbarProgressStart() {}

void TaskbarProgressStop() {}

void TaskbarProgressSet(float) {}

// ---------------------------------------------------------------------------------------------

bool SelectFolderDialog(const std::string& ACaption, const std::string& ARoot, std::string& AFolder,
                        bool AAllowNewFolder, QWidget* AOwner)
{
    try {
        if (!IsGuiThread())
            return false;
        // AFolder is both input and output. ARoot is only the starting place when AFolder is empty
        // and does not confine the user to that branch.
        const std::string Start = AFolder.empty() ? ARoot : AFolder;
        QFileDialog Dialog(AOwner ? AOwner : GetMainForm(), ToQString(ACaption), ExistingFolder(ToQString(Start)));
        Dialog.setFileMode(QFileDialog::Directory);
        QFileDialog::Options Options = QFileDialog::ShowDirsOnly;
        if (!AAllowNewFolder)
            Options |= QFileDialog::ReadOnly;
        Dialog.setOptions(Options);
        Dialog.setIconProvider(&NameOnlyIconProvider());
        if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty())
            return false;
        const QString Chosen = QDir::cleanPath(Dialog.selectedFiles().first());
        if (Chosen.isEmpty())
            return false;
        // Written only after a folder was accepted, so the caller's value survives a cancel or an
        // early failure.
        AFolder = Chosen.toStdString();
        return true;
    } catch (...) {
        return false;
    }
}

std::string BrowseForFolder()
{
    try {
        if (!IsGuiThread())
            return {};
        TBrowseFolderDialog Dialog;
        if (Dialog.exec() != QDialog::Accepted)
            return {};
        const std::string Path = Dialog.ChosenPath().toStdString();
        // Checks again after the dialog has closed, because mounts can change in between. An empty
        // string means cancelled or no longer usable.
        return IsUsableFolder(Path) ? Path : std::string();
    } catch (...) {
        return {};
    }
}

// ---------------------------------------------------------------------------------------------

float GetTextWidth(const QWidget* AControl, float AMargin)
{
    try {
        if (!AControl)
            return 0;
        const QString Text = ControlText(AControl);
        const QFontMetricsF Metrics(AControl->font());
        qreal Width = 0;
        // Measures each line separately and keeps the widest, since line breaks do not add width.
        // The margin is counted once per side: a widest line of 80.2 with a margin of 5 gives
        // 90.2.
        for (const QString& Line : Text.split(QLatin1Char('\n')))
            Width = std::max(Width, Metrics.horizontalAdvance(Line));
        return static_cast<float>(Width) + 2 * AMargin;
    } catch (...) {
        return 0;
    }
}

void FitControlWidth(QWidget* AControl, float AMargin, float AMinimum)
{
    try {
        if (!AControl)
            return;
        float Width = GetTextWidth(AControl, AMargin);
        // The minimum applies to the width with margins included, and zero or less switches it
        // off.
        if (AMinimum > 0 && Width <= AMinimum)
            Width = AMinimum;
        // Rounds up so that a fraction of a pixel does not cut the text: 90.2 becomes 91.
        AControl->setFixedWidth(static_cast<int>(std::ceil(Width)));
    } catch (...) {
    }
}

void UpdateCutTextHint(QWidget* AControl, float AMargin)
{
    try {
        if (!AControl)
            return;
        // The full text becomes the tooltip only while it does not fit. Otherwise the tooltip is
        // cleared, including one set elsewhere, so call this again after a change of text or
        // width.
        if (GetTextWidth(AControl, AMargin) > AControl->width())
            AControl->setToolTip(ControlText(AControl));
        else
            AControl->setToolTip(QString());
    } catch (...) {
    }
}

void SetSameWidth(const TControlArray& AControls, bool AIncludeFirstWidth, float AMargin)
{
    try {
        if (AControls.empty())
            return;
        float Width = 0;
        // Null entries measure as 0 and do not affect the maximum.
        for (const QWidget* Control : AControls)
            Width = std::max(Width, GetTextWidth(Control, AMargin));
        // Takes the current width of the first control as a lower limit. Since that width may come
        // from an earlier call, repeated calls can widen the group but not narrow it.
        if (AIncludeFirstWidth && AControls.front())
            Width = std::max(Width, static_cast<float>(AControls.front()->width()));
        const int NewWidth = static_cast<int>(std::ceil(Width));
        for (QWidget* Control : AControls) {
            if (!Control)
                continue;
            // A right-anchored control moves by the change to keep its right edge: at x 200 and
            // width 80, a new width of 100 gives a change of 20 and x 180, so the edge stays at
            // 280. The old width must be read before setFixedWidth replaces it.
            const int Change = NewWidth - Control->width();
            if (Control->property(cRightAnchoredProperty).toBool())
                Control->move(Control->x() - Change, Control->y());
            Control->setFixedWidth(NewWidth);
        }
    } catch (...) {
    }
}

void SetRightAnchored(QWidget* AControl, bool AAnchored)
{
    if (AControl)
        AControl->setProperty(cRightAnchoredProperty, AAnchored);
}

void ApplyStyleLookupToAll(QWidget* AControl)
{
    try {
        if (!AControl)
            return;
        QStyle* Style = AControl->style();
        // Unpolish followed by polish makes the style evaluate the widget again, which is needed
        // when a dynamic property used by a style sheet has changed.
        Style->unpolish(AControl);
        Style->polish(AControl);
        AControl->update();
        // Children include layouts and other objects that are not widgets, so the cast filters
        // them before the recursion.
        for (QObject* Child : AControl->children())
            if (auto* Widget = qobject_cast<QWidget*>(Child))
                ApplyStyleLookupToAll(Widget);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------

QSize FitBitmapSize(const QSize& ASize, float AMaxWidth, float AMaxHeight)
{
    // The negated comparisons also catch NaN. With no usable limit the size comes back unchanged.
    if (ASize.isEmpty() || !(AMaxWidth > 0) || !(AMaxHeight > 0))
        return ASize;
    const double Width = ASize.width();
    const double Height = ASize.height();
    // At least one pixel remains on a side: 1000 x 2 fitted into 100 x 100 gives a height of 0.2,
    // which rounds to 0 and is raised to 1.
    auto Side = [](double AValue) { return std::max(1, static_cast<int>(std::nearbyint(AValue))); };
    // The side that exceeds its limit by the larger ratio sets the scale, so the other side fits
    // as well. For 400 x 200 in 100 x 100 the ratios are 4 and 2, giving 100 x 50. Smaller
    // pictures are never enlarged, and equal ratios take the height branch.
    if (Width / AMaxWidth > Height / AMaxHeight) {
        if (Width > AMaxWidth)
            return QSize(Side(AMaxWidth), Side(Height * AMaxWidth / Width));
    } else if (Height > AMaxHeight) {
        return QSize(Side(Width * AMaxHeight / Height), Side(AMaxHeight));
    }
    return ASize;
}

void ResizeBitmap(QImage& ABitmap, float AMaxWidth, float AMaxHeight)
{
    try {
        if (ABitmap.isNull())
            return;
        const QSize NewSize = FitBitmapSize(ABitmap.size(), AMaxWidth, AMaxHeight);
        if (NewSize == ABitmap.size())
            return;
        // Premultiplied alpha keeps the hidden colours of transparent pixels from bleeding into
        // smoothed edges. A resized image therefore comes back in this format, while one that
        // already fits keeps its own.
        ABitmap = ABitmap.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                      .scaled(NewSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } catch (...) {
    }
}

void ResizeBitmap(QPixmap& ABitmap, float AMaxWidth, float AMaxHeight)
{
    try {
        if (ABitmap.isNull())
            return;
        const QSize NewSize = FitBitmapSize(ABitmap.size(), AMaxWidth, AMaxHeight);
        if (NewSize != ABitmap.size())
            ABitmap = ABitmap.scaled(NewSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } catch (...) {
    }
}

void DrawGroupHeader(QPainter& ACanvas, const QRectF& ARect, const QString& ACaption, const QColor& ABackground,
                     const QFont& AFont)
{
    try {
        const QColor Color = QColor::fromRgba(cGroupHeaderColor);
        // The header occupies the lowest 32 units of the rectangle, inset by 7 at both sides;
        // extra height above stays plain background.
        QRectF Band(ARect.left() + 7, ARect.bottom() - 32, ARect.width() - 14, 32);
        ACanvas.save();
        ACanvas.fillRect(ARect, ABackground);
        ACanvas.fillRect(QRectF(Band.left(), Band.bottom() - 5, Band.width(), 1), Color);
        // Leaves room for the line: in a rectangle from 0 to 40 the band starts at 8, the line
        // lies at 35 and the text is centred between 12 and 32.
        Band.adjust(0, 4, 0, -8);
        QFont Font = AFont;
        Font.setBold(false);
        Font.setItalic(false);
        ACanvas.setFont(Font);
        ACanvas.setPen(Color);
        ACanvas.drawText(Band, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, ACaption);
        ACanvas.restore();
    } catch (...) {
    }
}

bool GroupHeaderContains(const QRectF& AHeaderRect, const QPointF& APoint, const QString& ACaption, const QFont& AFont)
{
    try {
        QFont Font = AFont;
        Font.setBold(false);
        // The 7 is the left inset used by DrawGroupHeader, so the clickable width ends where the
        // caption does and the empty band to its right does not react.
        const qreal Width = 7 + QFontMetricsF(Font).horizontalAdvance(ACaption);
        return QRectF(AHeaderRect.left(), AHeaderRect.top(), Width, AHeaderRect.height()).contains(APoint);
    } catch (...) {
        return false;
    }
}

void DrawUsageBar(QPainter& ACanvas, const QRectF& ARect, double AFreeFraction)
{
    try {
        QRectF Bar = ARect;
        Bar.setHeight(14);
        Bar.moveTop(ARect.center().y() - 7);
        ACanvas.fillRect(Bar, QColor::fromRgba(cUsageBarFrameColor));
        const qreal Scale = ACanvas.device() ? ACanvas.device()->devicePixelRatioF() : 1;
        // One device pixel in logical units, 0.5 at a scale of 2, so that the frame stays equally
        // thin on dense screens.
        const qreal Pixel = 1 / (Scale > 0 ? Scale : 1);
        Bar.adjust(Pixel, Pixel, -Pixel, -Pixel);
        ACanvas.fillRect(Bar, QColor::fromRgba(cUsageBarBackColor));
        double Used = 1 - AFreeFraction;
        // Written as a negation so that NaN also becomes 0 and draws no filling.
        if (!(Used > 0))
            Used = 0;
        // A free fraction below 0 would draw past the frame.
        Used = std::min(Used, 1.0);
        // Measured on the area inside the frame: with 100 units and a free fraction of 0.25, the
        // filling is 75 wide.
        Bar.setWidth(std::nearbyint(Bar.width() * Used));
        if (Bar.width() > 0)
            ACanvas.fillRect(Bar, QColor::fromRgba(AFreeFraction < 0.1 ? cUsageBarLowColor : cUsageBarColor));
    } catch (...) {
    }
}

void AddDriveGroups(TFileViewGrouping& AFileView)
{
    try {
        struct TGroup
        {
            // The numbers identify the groups, while the order of the rows is the order in which
            // they are added. Both tables must use the same number for the same caption.
            int32_t Number;
            const TLanguageSection& Section;
            int32_t Index;
        };
        const TGroup ListGroups[] = {
            {3, Lang::e_General, 10}, {1, Lang::e_Raid, 0},   {2, Lang::e_Raid, 1},   {4, Lang::e_Drives, 0},
            {5, Lang::e_Drives, 4},   {6, Lang::e_Drives, 2}, {7, Lang::e_Drives, 1}, {8, Lang::e_Drives, 3},
        };
        // Repeats a subset of the list groups in its own order; 3, 5 and 6 are not added as disk
        // groups.
        const TGroup DiskGroups[] = {
            {1, Lang::e_Raid, 0},   {2, Lang::e_Raid, 1},   {7, Lang::e_Drives, 1},
            {4, Lang::e_Drives, 0}, {8, Lang::e_Drives, 3},
        };
        // Old groups go first so that a repeated call does not add them twice. Captions are read
        // from the language sections during the call, so calling again picks up changed texts.
        AFileView.DeleteGroups();
        for (const TGroup& Group : ListGroups)
            AFileView.AddGroup(Group.Number, Group.Section[Group.Index]);
        for (const TGroup& Group : DiskGroups)
            AFileView.AddDiskGroup(Group.Number, Group.Section[Group.Index]);
    } catch (...) {
    }
}
