// The modal progress dialog.
#include "uProgress.h"

#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>

#ifdef VELMORA_HAVE_XCB
#include <QGuiApplication>
#include <xcb/xcb.h>
#endif

#include <cmath>
#include <memory>

namespace {

// Set for as long as ShowProgress has a dialog up. A non-null value is what refuses a second
// dialog, and the hooks and GetProgressDialog look it up on each call instead of keeping a pointer
// of their own.
QPointer<TfProgress> ProgressDialog;

// The window is the 320 x 120 background plus the margin on both sides: 336 = 320 + 2 * 8 and 136
// = 120 + 2 * 8. Changing the margin means changing these two as well.
constexpr int cDialogWidth = 336;
constexpr int cDialogHeight = 136;
constexpr int cMargin = 8; // room for the shadow around the background
constexpr int cBarBandTop = 40;
constexpr int cBarBandHeight = 20;
constexpr int cBarHeight = 14;
constexpr QRgb cBackgroundColor = 0xFFF0F0F0;
constexpr QRgb cBorderColor = 0xFFC3CAD5;

// A see-through window only looks right when something composes the windows on the screen; on a
// plain X server its clear pixels show black.
bool CanShowTranslucentWindows()
{
    const QString Platform = QGuiApplication::platformName();
    if (Platform == QLatin1String("offscreen") || Platform.startsWith(QLatin1String("wayland")))
        return true;
#ifdef VELMORA_HAVE_XCB
    // On X11 a compositing manager owns the selection _NET_WM_CM_S0 while it runs, so an owner
    // means clear pixels will be blended. Each failed step answers false, which leads to the
    // opaque drawing.
    if (Platform == QLatin1String("xcb")) {
        auto* X11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* Connection = X11 ? X11->connection() : nullptr;
        if (!Connection)
            return false;
        const QByteArray Name = "_NET_WM_CM_S0";
        // The 1 asks for the atom only if it exists already. When no client has ever created the
        // name the reply holds XCB_ATOM_NONE, and there can be no owner to ask for.
        xcb_intern_atom_reply_t* Atom = xcb_intern_atom_reply(
            Connection, xcb_intern_atom(Connection, 1, static_cast<uint16_t>(Name.size()), Name.constData()), nullptr);
        if (!Atom)
            return false;
        // Copied out first, because the reply is heap memory that the caller must free.
        const xcb_atom_t Selection = Atom->atom;
        free(Atom);
        if (Selection == XCB_ATOM_NONE)
            return false;
        xcb_get_selection_owner_reply_t* Owner =
            xcb_get_selection_owner_reply(Connection, xcb_get_selection_owner(Connection, Selection), nullptr);
        if (!Owner)
            return false;
        const bool HasOwner = Owner->owner != XCB_NONE;
        free(Owner);
        return HasOwner;
    }
#endif
    return false;
}

bool IsGuiThread()
{
    // The cast gives null both without an application object and with a plain QCoreApplication,
    // neither of which can carry widgets.
    auto* Application = qobject_cast<QApplication*>(QCoreApplication::instance());
    return Application != nullptr && QThread::currentThread() == Application->thread();
}

} // namespace

TfProgress::TfProgress(QWidget* AParent) : QDialog(AParent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setWindowTitle(QStringLiteral("Progress"));
    setFixedSize(cDialogWidth, cDialogHeight);
    // Settled before the window is first shown, since the attribute has to be in place when the
    // native window is created. paintEvent picks its way of drawing by the same flag.
    FTranslucent = CanShowTranslucentWindows();
    if (FTranslucent)
        setAttribute(Qt::WA_TranslucentBackground);

    // The controls stand on the background rectangle, which starts at the margin.
    lblHeader = new QLabel(this);
    QFont HeaderFont = lblHeader->font();
    HeaderFont.setBold(true);
    lblHeader->setFont(HeaderFont);
    lblHeader->setGeometry(cMargin + 14, cMargin + 14, 292, 16);
    // Plain text keeps a header with angle brackets from being read as markup.
    lblHeader->setTextFormat(Qt::PlainText);
    lblHeader->setWordWrap(false);

    pbMain = new QProgressBar(this);
    pbMain->setOrientation(Qt::Horizontal);
    pbMain->setRange(0, 100);
    pbMain->setTextVisible(false);
    pbMain->setToolTip(QStringLiteral("0%"));
    pbMain->setStyleSheet(QStringLiteral("QProgressBar { border: 1px solid #BCBCBC; background: #E6E6E6; }"
                                         "QProgressBar::chunk { background: #26A0DA; }"));
    pbMain->setGeometry(cMargin + 14, cMargin + cBarBandTop, 292, cBarBandHeight);

    lblInfo = new QLabel(this);
    lblInfo->setGeometry(cMargin + 30, cMargin + 80, 187, 32);
    lblInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblInfo->setTextFormat(Qt::PlainText);
    lblInfo->setWordWrap(true);

    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setDefault(true);
    btnCancel->setAutoDefault(true);
    // The button grows to the left from a fixed right edge at x = 8 + 306 = 314, which is also
    // where the bar ends (8 + 14 + 292).
    const int ButtonWidth = std::max(80, btnCancel->sizeHint().width());
    const int ButtonHeight = std::max(24, btnCancel->sizeHint().height());
    btnCancel->setGeometry(cMargin + 306 - ButtonWidth, cMargin + 80, ButtonWidth, ButtonHeight);
    connect(btnCancel, &QPushButton::clicked, this, &TfProgress::btnCancelClick);

    tmrRunCode = new QTimer(this);
    tmrRunCode->setInterval(1);
    tmrRunCode->setSingleShot(false);
    connect(tmrRunCode, &QTimer::timeout, this, &TfProgress::tmrRunCodeTimer);
    tmrProgress = new QTimer(this);
    tmrProgress->setInterval(300);
    connect(tmrProgress, &QTimer::timeout, this, &TfProgress::tmrProgressTimer);
    tmrInfo = new QTimer(this);
    tmrInfo->setInterval(300);
    connect(tmrInfo, &QTimer::timeout, this, &TfProgress::tmrInfoTimer);

    // FormCreate: the information line stays hidden until it first holds text.
    lblInfo->hide();
    pbMainApplyStyleLookup();
}

TfProgress::~TfProgress()
{
    // FormDestroy
    tmrInfo->stop();
    // Ends what FormShow began with TaskbarProgressStart. It also runs for a dialog that is
    // destroyed without having been shown.
    TaskbarProgressStop();
}

void TfProgress::SetHeaderText(const QString& AText)
{
    const QString Shown = lblHeader->fontMetrics().elidedText(AText, Qt::ElideRight, lblHeader->width());
    lblHeader->setText(Shown);
    lblHeader->setToolTip(Shown == AText ? QString() : AText);
}

// Call this before the dialog is shown: the job and the information callback are looked up when
// tmrRunCode fires, and a job set later would not be started.
void TfProgress::SetCallbacks(TProgressRunCode ARunCode, TProgressCancel ACancel, TProgressGetInfo AGetInfo)
{
    FOnRunCode = std::move(ARunCode);
    FOnCancel = std::move(ACancel);
    FOnGetInfo = std::move(AGetInfo);
}

void TfProgress::SetProgressValue(double AValue)
{
    // Written as a negated comparison because every comparison with NaN is false; AValue <= 0
    // would let NaN through.
    if (!(AValue > 0))
        return;
    // Only stores the fraction. The bar changes at the next tmrProgress tick, so a job may call
    // this very often at little cost, but it must pump messages for the user to see it.
    FProgressValue = std::min(AValue, 1.0);
}

void TfProgress::pbMainApplyStyleLookup()
{
    pbMain->setFixedHeight(cBarHeight);
    // Centres the bar in its band: 8 + (20 - 14) / 2 + 40 = 51.
    pbMain->move(pbMain->x(), cMargin + (cBarBandHeight - pbMain->height()) / 2 + cBarBandTop);
}

void TfProgress::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    // A window that is hidden and shown again gets another show event; the flag keeps that from
    // starting the job a second time.
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

void TfProgress::FormShow()
{
    FProgressValue = 0;
    // A new QProgressBar holds -1, one below its minimum, so this first tick differs from 0 and
    // puts the bar and its hint at 0%.
    tmrProgressTimer();
    const std::string CancelText = Lang::e_Controls[1];
    if (!CancelText.empty())
        btnCancel->setText(QString::fromStdString(CancelText));
    TaskbarProgressStart();
    // The job goes through the timer because running it here would hold up the show call, and with
    // it exec, until the job returned.
    tmrRunCode->start();
}

// Runs the whole job inside this one slot. The other timers and the buttons work meanwhile only
// through the messages the job pumps, so their slots run nested within FOnRunCode.
void TfProgress::tmrRunCodeTimer()
{
    try {
        // Must come before the job: the timer repeats every millisecond, and the first message
        // pump inside the job would otherwise start the job again.
        tmrRunCode->stop();
        if (FOnRunCode) {
            tmrProgress->start();
            if (FOnGetInfo)
                tmrInfo->start();
            // Makes CloseForm refuse while FOnRunCode is on the stack. It has to be cleared again
            // before the CloseForm below, or the dialog would stay up.
            FRunning = true;
            try {
                FOnRunCode();
            } catch (...) {
                // The job's errors are dropped; the dialog still closes.
            }
            FRunning = false;
            // Reached after a job that threw as well, so ShowProgress reports such a job as run.
            FJobRan = true;
            tmrProgress->stop();
            tmrInfo->stop();
        }
    } catch (...) {
    }
    CloseForm();
}

void TfProgress::tmrProgressTimer()
{
    try {
        if (!isVisible())
            return;
        // Truncated, not rounded: 0.375 gives 37 and 0.999 gives 99, so the bar is full only at a
        // fraction of 1.
        const int32_t Value = static_cast<int32_t>(std::trunc(FProgressValue * pbMain->maximum()));
        // Fractions within the same whole percent end here, so the hint and the taskbar are
        // touched once per percent at most.
        if (Value == pbMain->value())
            return;
        pbMain->setValue(Value);
        pbMain->setToolTip(
            QString::fromStdString(FormatText("%d%%", {static_cast<int32_t>(std::trunc(FProgressValue * 100))})));
        TaskbarProgressSet(static_cast<float>(FProgressValue));
    } catch (...) {
    }
}

void TfProgress::tmrInfoTimer()
{
    try {
        if (!FOnGetInfo)
            return;
        const QString Text = QString::fromStdString(FOnGetInfo());
        lblInfo->setText(Text);
        // Once shown the line stays shown, even when the text becomes empty again. isHidden tells
        // whether the label itself was hidden, whatever the state of the dialog around it.
        lblInfo->setVisible(!lblInfo->isHidden() || !Text.isEmpty());
    } catch (...) {
    }
}

// Serves the button, Escape and the window's close request. During a job it runs inside the job's
// message pump, so the job stands still until the question is answered.
void TfProgress::btnCancelClick()
{
    try {
        if (ShowMessage(Lang::e_Message[4], mtConfirmation, mbOKCancel) != mrOk)
            return;
        if (FOnCancel)
            FOnCancel();
        ProcessMessages(true);
        // Does nothing while the job runs; tmrRunCodeTimer then closes the dialog after the job
        // has returned.
        CloseForm();
    } catch (...) {
    }
}

void TfProgress::CloseForm()
{
    // While the job runs the dialog stays up: the job notices its cleared flag and returns, and
    // the dialog closes then, so nothing else can be started under a job that is still running.
    if (FRunning)
        return;
    // Set before done so that a close event from here on goes to QDialog instead of back to the
    // Cancel question.
    FClosing = true;
    // The result is Accepted after a cancelled job too; ShowProgress goes by JobRan, not by the
    // result of exec.
    done(QDialog::Accepted);
}

void TfProgress::reject()
{
    // Escape is the Cancel button.
    btnCancelClick();
}

void TfProgress::closeEvent(QCloseEvent* AEvent)
{
    if (FClosing) {
        QDialog::closeEvent(AEvent);
        return;
    }
    // The request itself never closes the window. If the user confirms, closing comes through
    // CloseForm.
    AEvent->ignore();
    btnCancelClick();
}

void TfProgress::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    Painter.setRenderHint(QPainter::Antialiasing);
    if (!FTranslucent) {
        Painter.fillRect(rect(), QColor::fromRgba(cBackgroundColor));
        Painter.setPen(QColor::fromRgba(cBorderColor));
        // The half-pixel inset puts the one-pixel pen on pixel centres, which keeps the
        // antialiased border sharp.
        Painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        return;
    }
    const QRectF Background = QRectF(rect()).adjusted(cMargin, cMargin, -cMargin, -cMargin);
    // A soft shadow 4 pixels down and to the right, fading out over the margin.
    const QPointF Offset(2.8, 2.8);
    // Six rectangles, 1 to 6 pixels larger than the background, lie on top of each other, so the
    // shadow is darkest near the middle where all overlap. Their alpha falls from 24 (0.4 * 255 *
    // 0.12 * 6 / 3 = 24.48) to 4.
    for (int Step = 0; Step < 6; ++Step) {
        const qreal Grow = 1 + Step;
        QPainterPath Shadow;
        Shadow.addRoundedRect(Background.translated(Offset).adjusted(-Grow, -Grow, Grow, Grow), 4 + Grow, 4 + Grow);
        Painter.fillPath(Shadow, QColor(0, 0, 0, static_cast<int>(0.4 * 255 * 0.12 * (6 - Step) / 3)));
    }
    QPainterPath Path;
    Path.addRoundedRect(Background.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    // Painted after the shadow, to cover the part of it that lies under the background.
    Painter.fillPath(Path, QColor::fromRgba(cBackgroundColor));
    Painter.setPen(QColor::fromRgba(cBorderColor));
    Painter.drawPath(Path);
}

// ---------------------------------------------------------------------------------------------

QPoint ProgressDialogPosition(const QRect& AForm, const QSize& ADialog)
{
    // C++ division rounds toward zero like the integer halving the layout asks for.
    return QPoint(AForm.left() + (AForm.width() - ADialog.width()) / 2,
                  AForm.top() + (AForm.height() - ADialog.height()) / 2);
}

bool ShowProgress(QWidget* AForm, const std::string& AHeader, TProgressRunCode ARunCode, TProgressCancel ACancel,
                  TProgressGetInfo AGetInfo)
{
    try {
        InstallProgressHooks();
        // Tested before any widget is built, because widgets may be created only on the GUI
        // thread. A nested call from a running job ends here too, without running its own job.
        if (ProgressDialog || !IsGuiThread())
            return false;
        QWidget* Form = AForm ? AForm : GetMainForm();
        // Taken now because ARunCode is moved from below, after which its state is unspecified.
        const bool HasJob = static_cast<bool>(ARunCode);
        auto Dialog = std::make_unique<TfProgress>(Form);
        // Set before exec so that the job can reach its dialog through GetProgressDialog and the
        // hooks.
        ProgressDialog = Dialog.get();
        Dialog->SetHeaderText(QString::fromStdString(AHeader));
        Dialog->SetCallbacks(std::move(ARunCode), std::move(ACancel), std::move(AGetInfo));
        QRect Area;
        if (Form)
            Area = Form->frameGeometry();
        else if (const QScreen* Screen = QGuiApplication::primaryScreen())
            Area = Screen->availableGeometry();
        // Without a form or a screen the area stays invalid and the dialog is left where it is
        // placed by default.
        if (Area.isValid())
            Dialog->move(ProgressDialogPosition(Area, Dialog->size()));
        bool Ran = false;
        try {
            Dialog->exec();
            // A job that did not run means the dialog was closed before tmrRunCode fired; without
            // a job there was nothing to miss.
            Ran = Dialog->JobRan() || !HasJob;
        } catch (...) {
        }
        // Cleared before the destructor runs, so the hooks no longer find a dialog that is being
        // torn down.
        ProgressDialog = nullptr;
        Dialog.reset();
        return Ran;
    } catch (...) {
        ProgressDialog = nullptr;
        return false;
    }
}

TfProgress* GetProgressDialog()
{
    return ProgressDialog;
}

// ShowProgress calls this each time. Repeating it is harmless here because the hooks hold no state
// and read ProgressDialog when they are called.
void InstallProgressHooks()
{
    TProgressHooks Hooks;
    Hooks.Show = [](const std::string& AHeader, TProgressRunCode ARunCode, TProgressCancel ACancel,
                    TProgressGetInfo AGetInfo) {
        return ShowProgress(nullptr, AHeader, std::move(ARunCode), std::move(ACancel), std::move(AGetInfo));
    };
    Hooks.Set = [](double AValue) {
        if (ProgressDialog)
            ProgressDialog->SetProgressValue(AValue);
    };
    Hooks.IsShowing = [] { return ProgressDialog && ProgressDialog->isVisible(); };
    SetProgressHooks(std::move(Hooks));
}
