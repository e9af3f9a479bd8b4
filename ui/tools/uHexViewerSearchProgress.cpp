/*
 * Runs a long search on the GUI thread inside a modal dialog and lets the user cancel it there.
 * ShowHexViewerSearchProgress creates the dialog, keeps it in OpenProgress and blocks in exec();
 * showEvent arms a one-shot timer whose tick calls OnSearch and then closes the dialog. Progress
 * comes back through SetHexViewerSearchProgress as two stored numbers, which a second timer turns
 * into text. That timer and the Cancel button need the event loop, so they react during the search
 * only when OnSearch lets events be processed.
 */
#include "uHexViewerSearchProgress.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uImageSearch.h"
#include "uInterfaceFunc.h"
#include "uServices.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QPointer<TfHexViewerSearchProgress> OpenProgress;
bool OwnSearchFlag = false;

QString Text(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault)
{
    const std::string Entry = ASection[AIndex];
    return QString::fromStdString(Entry.empty() ? std::string(ADefault) : Entry);
}

} // namespace

// Has to pick its flag by the same test as SetSearchContinue, or a cancel would be written to one
// flag and read from the other.
bool SearchContinue()
{
    if (Services.DriveModel != nullptr)
        return Services.DriveModel->IsSearching();
    return OwnSearchFlag;
}

void SetSearchContinue(bool AValue)
{
    if (Services.DriveModel != nullptr)
        Services.DriveModel->SetIsSearching(AValue);
    else
        OwnSearchFlag = AValue;
}

TfHexViewerSearchProgress::TfHexViewerSearchProgress(QWidget* AOwner) : QDialog(AOwner)
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // Leaves the corners outside the rounded rectangle of paintEvent transparent.
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(336, 156);
    lblHeader = new QLabel(this);
    lblInfo = new QLabel(this);
    btnCancel = new QPushButton(this);
    laImage = new QWidget(this);
    laImage->setFixedSize(TfrmImageSearch::cWidth, TfrmImageSearch::cHeight);
    frmImageSearch = new TfrmImageSearch(laImage);
    tmrRunCode = new QTimer(this);
    tmrRunCode->setInterval(1);
    tmrRunCode->setSingleShot(true);
    tmrInfo = new QTimer(this);
    tmrInfo->setInterval(300);
    auto* Main = new QVBoxLayout(this);
    Main->setContentsMargins(20, 16, 20, 16);
    auto* Top = new QHBoxLayout();
    Top->addWidget(laImage);
    auto* Texts = new QVBoxLayout();
    QFont Bold = lblHeader->font();
    Bold.setBold(true);
    lblHeader->setFont(Bold);
    Texts->addWidget(lblHeader);
    Texts->addWidget(lblInfo);
    Top->addLayout(Texts, 1);
    Main->addLayout(Top);
    auto* Buttons = new QHBoxLayout();
    Buttons->addStretch();
    Buttons->addWidget(btnCancel);
    Main->addLayout(Buttons);
    connect(btnCancel, &QPushButton::clicked, this, Guarded([this] { btnCancelClick(); }));
    connect(tmrRunCode, &QTimer::timeout, this, Guarded([this] { tmrRunCodeTimer(); }));
    connect(tmrInfo, &QTimer::timeout, this, Guarded([this] { tmrInfoTimer(); }));
    ChangeLanguage();
}

TfHexViewerSearchProgress::~TfHexViewerSearchProgress() = default;

void TfHexViewerSearchProgress::ChangeLanguage()
{
    lblHeader->setText(Text(Lang::s_HexViewer, 61, "Searching text..."));
    lblInfo->setText(QStringLiteral("Sector 0 of 0"));
    btnCancel->setText(Text(Lang::e_Controls, 1, "Cancel"));
}

void TfHexViewerSearchProgress::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    // Hidden until the first tick of tmrInfo, so a search shorter than 300 ms never shows the
    // placeholder numbers.
    lblInfo->hide();
    frmImageSearch->SetIconIndex(FSearchImage);
    tmrRunCode->start();
    btnCancel->setFocus();
}

void TfHexViewerSearchProgress::tmrRunCodeTimer()
{
    tmrRunCode->stop();
    frmImageSearch->SetMoving(true);
    Guarded([&] {
        if (OnSearch)
            OnSearch();
    })();
    // Ends the exec() in ShowHexViewerSearchProgress once the search has returned, whether it
    // found something or not.
    close();
}

void TfHexViewerSearchProgress::SetProgress(int64_t ASectorNumber, int64_t ASectorsCount)
{
    FSectorNumber = ASectorNumber;
    FSectorsCount = ASectorsCount;
    // Starting a running timer would restart its interval, so reports coming faster than 300 ms
    // would put the tick off again and again.
    if (!tmrInfo->isActive())
        tmrInfo->start();
}

void TfHexViewerSearchProgress::tmrInfoTimer()
{
    const std::string Pattern = Lang::s_HexViewer[60].empty() ? std::string("Sector %s of %s") : Lang::s_HexViewer[60];
    lblInfo->setText(
        QString::fromStdString(FormatText(Pattern, {FormatNumber(FSectorNumber), FormatNumber(FSectorsCount)})));
    lblInfo->show();
}

void TfHexViewerSearchProgress::btnCancelClick()
{
    // The flag is cleared before events are processed or the window closes. A click handled in the
    // middle of OnSearch does not destroy the window: exec() returns only after the timer tick
    // that runs the search has unwound.
    SetSearchContinue(false);
    ProcessMessages(true);
    close();
}

void TfHexViewerSearchProgress::closeEvent(QCloseEvent* AEvent)
{
    frmImageSearch->SetMoving(false);
    tmrInfo->stop();
    QDialog::closeEvent(AEvent);
}

void TfHexViewerSearchProgress::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    Painter.setRenderHint(QPainter::Antialiasing);
    Painter.setPen(QPen(QColor(0xFFC3CAD5), 1));
    Painter.setBrush(QColor(0xFFFFFFFF));
    // The half pixel inset puts the 1 pixel pen on whole pixels: a width of 336 is drawn from 0.5
    // to 335.5.
    Painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

void ShowHexViewerSearchProgress(QWidget* AForm, int32_t ASearchImage, std::function<void()> AOnSearch)
{
    if (OpenProgress)
        return;
    QWidget* Over = AForm != nullptr ? AForm : GetMainForm();
    auto* Window = new TfHexViewerSearchProgress(Over);
    // Set before exec(), since OnSearch runs inside it and reports its progress through this
    // pointer.
    OpenProgress = Window;
    Window->SetSearchImage(ASearchImage);
    Window->OnSearch = std::move(AOnSearch);
    if (Over != nullptr) {
        const QRect Frame = Over->frameGeometry();
        Window->move(Frame.left() + (Frame.width() - Window->width()) / 2,
                     Frame.top() + (Frame.height() - Window->height()) / 2);
    }
    Window->exec();
    OpenProgress = nullptr;
    delete Window;
}

void SetHexViewerSearchProgress(int64_t ASectorNumber, int64_t ASectorsCount)
{
    // Without an open window the report is dropped, so a search may call this either way.
    if (OpenProgress)
        OpenProgress->SetProgress(ASectorNumber, ASectorsCount);
}

TfHexViewerSearchProgress* HexViewerSearchProgress()
{
    return OpenProgress.data();
}
