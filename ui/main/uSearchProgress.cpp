// The progress window of a file search.
#include "uSearchProgress.h"

#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uServices.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Client coordinates in a window of 320 x 120. The picture spans x 20 to 80 and the header x 104
// to 306.
constexpr int32_t cImageLeft = 20;
constexpr int32_t cImageTop = 20;
constexpr int32_t cImageWidth = 60;
constexpr int32_t cImageHeight = 48;
constexpr int32_t cHeaderLeft = 104;
constexpr int32_t cHeaderWidth = 202;
constexpr int32_t cHeaderHeight = 48;
constexpr int32_t cButtonWidth = 88;
constexpr int32_t cButtonHeight = 26;

// Set only while ShowSearchProgress has a window on its stack. It blocks a second window and gives
// UpdateSearchProgress its target; a QPointer also turns null by itself when the window is
// destroyed.
QPointer<TfSearchProgress> OpenWindow;

QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

} // namespace

TfSearchProgress::TfSearchProgress(TDiskToolsService* ADiskTools, QWidget* AOwner)
    : QDialog(AOwner, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName("fSearchProgress");
    setAutoFillBackground(true);
    setFixedSize(cClientWidth, cClientHeight);

    reBorder = new QWidget(this);
    reBorder->setObjectName("reBorder");
    reBorder->setAttribute(Qt::WA_StyledBackground, true);
    reBorder->setStyleSheet("#reBorder { background: white; border: 1px solid #C3CAD5; }");
    reBorder->setGeometry(0, 0, cClientWidth, cClientHeight);
    laImage = new QWidget(reBorder);
    laImage->setObjectName("laImage");
    laImage->setGeometry(cImageLeft, cImageTop, cImageWidth, cImageHeight);
    auto* ImageLayout = new QVBoxLayout(laImage);
    ImageLayout->setContentsMargins(0, 0, 0, 0);
    lblHeader = new QLabel(reBorder);
    lblHeader->setObjectName("lblHeader");
    lblHeader->setTextFormat(Qt::PlainText);
    lblHeader->setWordWrap(true);
    lblHeader->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lblHeader->setGeometry(cHeaderLeft, cImageTop, cHeaderWidth, cHeaderHeight);
    lblHeader->setText("Searching file...");
    lblInfo = new QLabel(reBorder);
    lblInfo->setObjectName("lblInfo");
    lblInfo->setTextFormat(Qt::PlainText);
    // The width leaves a gap before the button: 320 - 60 - 88 = 172, so the line ends at x 192 and
    // btnCancel starts at 320 - 20 - 88 = 212.
    lblInfo->setGeometry(cImageLeft, cClientHeight - 12 - cButtonHeight, cClientWidth - 3 * cImageLeft - cButtonWidth,
                         cButtonHeight);
    lblInfo->hide();
    btnCancel = new QPushButton(reBorder);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setText(Lang::e_Controls[1].empty() ? QStringLiteral("Cancel") : ToQString(Lang::e_Controls[1]));
    btnCancel->setDefault(true);
    btnCancel->setGeometry(cClientWidth - cImageLeft - cButtonWidth, cClientHeight - 12 - cButtonHeight, cButtonWidth,
                           cButtonHeight);
    connect(btnCancel, &QPushButton::clicked, this, Guarded([this] { btnCancelClick(); }));

    tmrRunCode = new QTimer(this);
    tmrRunCode->setObjectName("tmrRunCode");
    tmrRunCode->setInterval(cRunCodeInterval);
    // One tick per start, so the search cannot be started again by the same timer while it pumps
    // messages.
    tmrRunCode->setSingleShot(true);
    connect(tmrRunCode, &QTimer::timeout, this, Guarded([this] { tmrRunCodeTimer(); }));
    tmrInfo = new QTimer(this);
    tmrInfo->setObjectName("tmrInfo");
    tmrInfo->setInterval(cInfoInterval);
    connect(tmrInfo, &QTimer::timeout, this, Guarded([this] { tmrInfoTimer(); }));

    if (ADiskTools) {
        // The picture is optional: when creating it fails the pointer stays null, each later use
        // tests it, and the search runs without it.
        try {
            frmImageSearch = ADiskTools->CreateImageSearch(laImage);
            if (frmImageSearch && frmImageSearch->Widget())
                ImageLayout->addWidget(frmImageSearch->Widget());
        } catch (...) {
            frmImageSearch.reset();
        }
    }
}

// Defined here because the header only forward-declares TImageSearchFrame, and unique_ptr needs
// the full type to delete it.
TfSearchProgress::~TfSearchProgress() = default;

// The text is trimmed first: "  report " is shown as "report". A blank text takes the general
// header, and when that is empty too the constructor's "Searching file..." stays.
void TfSearchProgress::SetSearchText(const std::string& AText)
{
    const std::string Text = TrimText(AText);
    if (!Text.empty())
        lblHeader->setText(ToQString(FormatText(Lang::StatusBar[5], {TFormatArgument(Text)})));
    else if (!Lang::StatusBar[4].empty())
        lblHeader->setText(ToQString(Lang::StatusBar[4]));
}

void TfSearchProgress::SetIconIndex(int32_t AIndex)
{
    FIconIndex = AIndex;
    if (frmImageSearch)
        frmImageSearch->SetIconIndex(AIndex);
}

// Stores the newest count and leaves the drawing to tmrInfo. With 5 and then 1234567 inside the
// first 300 ms, the first tick shows only 1234567. A zero starts nothing, and after Finish a late
// count cannot start the timer again.
void TfSearchProgress::SetFoundCount(int32_t AValue)
{
    FFoundCount = AValue;
    // A running timer keeps its time: the count shows every 300 ms while hits keep coming.
    if (AValue > 0 && !tmrInfo->isActive() && !FFinished)
        tmrInfo->start();
}

// The search occupies the event loop, so this tick arrives only when the search pumps messages.
// The line stays hidden until then.
void TfSearchProgress::tmrInfoTimer()
{
    lblInfo->setText(ToQString(FormatText(Lang::StatusBar[8], {TFormatArgument(FormatNumber(FFoundCount))})));
    lblInfo->show();
}

void TfSearchProgress::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    // A window can get more than one show event; a later one must not start the search again.
    if (FRunning || FFinished)
        return;
    if (frmImageSearch)
        frmImageSearch->SetMoving(true);
    // The search waits for a timer tick so that exec() has entered its loop first; Finish can then
    // end that loop with done().
    tmrRunCode->start();
}

void TfSearchProgress::tmrRunCodeTimer()
{
    tmrRunCode->stop();
    if (FRunning || FFinished)
        return;
    // Set around the routine because it pumps messages, and the tick or a show event could
    // otherwise enter here a second time.
    FRunning = true;
    Guarded([&] {
        if (FOnRunCode)
            FOnRunCode();
    })();
    FRunning = false;
    Finish();
}

void TfSearchProgress::Finish()
{
    // Comes first: from here on reject and closeEvent let the window close, and SetFoundCount no
    // longer starts tmrInfo.
    FFinished = true;
    tmrInfo->stop();
    if (frmImageSearch)
        frmImageSearch->SetMoving(false);
    // Accepted is also the result after a cancel; ShowSearchProgress does not look at it.
    done(QDialog::Accepted);
}

// Only asks the search to stop; the window closes through Finish once FOnRunCode has returned.
// Each further click calls FOnCancel again, so that routine must bear repeated calls.
void TfSearchProgress::btnCancelClick()
{
    Guarded([&] {
        if (FOnCancel)
            FOnCancel();
    })();
    ProcessMessages(true);
}

void TfSearchProgress::reject()
{
    // Esc cancels the search; the window closes when the search returns.
    if (!FFinished)
        btnCancelClick();
    else
        QDialog::reject();
}

void TfSearchProgress::closeEvent(QCloseEvent* AEvent)
{
    if (FFinished) {
        QDialog::closeEvent(AEvent);
        return;
    }
    // Without this Qt would hide the window while the search is still running inside it.
    AEvent->ignore();
    btnCancelClick();
}

// Blocks until the search is over, as ARunCode runs inside exec(). When a window is open already,
// ARunCode is not called at all.
void ShowSearchProgress(QWidget* AOwner, const std::string& ASearchText, int32_t AIconIndex, TProgressRunCode ARunCode,
                        TProgressCancel ACancel, TDiskToolsService* ADiskTools)
{
    try {
        if (OpenWindow)
            return;
        TfSearchProgress Window(ADiskTools);
        OpenWindow = &Window;
        Window.FOnRunCode = std::move(ARunCode);
        Window.FOnCancel = std::move(ACancel);
        Window.SetSearchText(ASearchText);
        Window.SetIconIndex(AIconIndex);
        // AOwner serves only for the position and does not become the parent. An owner frame at
        // 100, 80 of 800 x 600 puts the window at 100 + (800 - 320) / 2 = 340 and 80 + (600 - 120)
        // / 2 = 320.
        if (QWidget* Owner = AOwner ? AOwner->window() : GetMainForm()) {
            const QRect Frame = Owner->frameGeometry();
            Window.move(Frame.left() + (Frame.width() - Window.width()) / 2,
                        Frame.top() + (Frame.height() - Window.height()) / 2);
        }
        Window.exec();
        OpenWindow = nullptr;
    } catch (...) {
        OpenWindow = nullptr;
    }
}

void UpdateSearchProgress(int32_t AValue)
{
    if (OpenWindow)
        OpenWindow->SetFoundCount(AValue);
}

TfSearchProgress* SearchProgressWindow()
{
    return OpenWindow.data();
}
