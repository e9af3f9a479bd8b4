// The About box.
#include "uAbout.h"

#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uResources.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Builds and shows the modal box with the program's name, version, maker and two links. The
// constructor lays out the widgets, takes the width from the picture, then calls ChangeLanguage
// for the texts and FitHeight for the height. Clicks and hover on the two link labels reach
// eventFilter, which passes an address to OnOpenURL. ShowAbout runs the box in a nested event loop
// and keeps it in OpenAbout for that time, which is how a second call and IsAboutShowing know that
// it is open.
constexpr int32_t cLineHeight = 20;
// Measured from the top of the support line, so it includes that line's own 20 pixels: 36 - 20
// leaves 16 free above the buttons.
constexpr int32_t cFreeAboveButtons = 36;
constexpr int32_t cButtonWidth = 80;

// A QPointer turns null by itself when the dialog is destroyed, so it can't be left pointing at a
// dead box.
QPointer<TfAbout> OpenAbout;

QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// A QLabel has no click signal for plain text, so this label just looks like a link; it reacts
// after the constructor has installed the event filter on it.
QLabel* MakeLink(QWidget* AParent, const char* AName)
{
    auto* Label = new QLabel(AParent);
    Label->setObjectName(AName);
    Label->setCursor(Qt::PointingHandCursor);
    QPalette Colours = Label->palette();
    Colours.setColor(QPalette::WindowText, QColor::fromRgba(TfAbout::cLinkColor));
    Label->setPalette(Colours);
    Label->setTextFormat(Qt::PlainText);
    return Label;
}

} // namespace

TfAbout::TfAbout(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName("fAbout");
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    OnOpenURL = OpenURL;
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);

    pnMain = new QWidget(this);
    pnMain->setObjectName("pnMain");
    pnMain->setAutoFillBackground(true);
    QPalette White = pnMain->palette();
    White.setColor(QPalette::Window, Qt::white);
    pnMain->setPalette(White);
    auto* MainLayout = new QVBoxLayout(pnMain);
    MainLayout->setContentsMargins(0, 0, 0, 0);
    MainLayout->setSpacing(0);
    imgMain = new QLabel(pnMain);
    imgMain->setObjectName("imgMain");
    imgMain->setAlignment(Qt::AlignCenter);
    MainLayout->addWidget(imgMain);

    auto* Texts = new QVBoxLayout();
    FTexts = Texts;
    Texts->setContentsMargins(cSideMargin, 8, cSideMargin, 0);
    Texts->setSpacing(4);
    lblVersion = new QLabel("Program version:", pnMain);
    lblVersion->setObjectName("lblVersion");
    lblVersion->setFixedHeight(cLineHeight);
    Texts->addWidget(lblVersion);
    pnLine2 = new QWidget(pnMain);
    pnLine2->setObjectName("pnLine2");
    pnLine2->setFixedHeight(1);
    pnLine2->setAttribute(Qt::WA_StyledBackground, true);
    pnLine2->setStyleSheet("#pnLine2 { background: #C3CAD5; }");
    Texts->addWidget(pnLine2);
    lblMaker = new QLabel(pnMain);
    lblMaker->setObjectName("lblMaker");
    lblMaker->setFixedHeight(cLineHeight);
    QPalette Grey = lblMaker->palette();
    Grey.setColor(QPalette::WindowText, QColor::fromRgba(cMakerColor));
    lblMaker->setPalette(Grey);
    Texts->addWidget(lblMaker);
    laWeb = new QWidget(pnMain);
    laWeb->setObjectName("laWeb");
    laWeb->setFixedHeight(cLineHeight);
    auto* WebLayout = new QHBoxLayout(laWeb);
    WebLayout->setContentsMargins(0, 0, 0, 0);
    lblWeb = MakeLink(laWeb, "lblWeb");
    WebLayout->addWidget(lblWeb);
    // The stretch takes the rest of the line, so the label is as wide as its text and the empty
    // part beside it isn't clickable.
    WebLayout->addStretch(1);
    Texts->addWidget(laWeb);
    laSupport = new QWidget(pnMain);
    laSupport->setObjectName("laSupport");
    laSupport->setFixedHeight(cLineHeight);
    auto* SupportLayout = new QHBoxLayout(laSupport);
    SupportLayout->setContentsMargins(0, 0, 0, 0);
    lblSupport = MakeLink(laSupport, "lblSupport");
    SupportLayout->addWidget(lblSupport);
    SupportLayout->addStretch(1);
    Texts->addWidget(laSupport);
    Texts->addStretch(1);
    MainLayout->addLayout(Texts, 1);
    Layout->addWidget(pnMain, 1);

    laButtons = new QWidget(this);
    laButtons->setObjectName("laButtons");
    laButtons->setFixedHeight(cButtonsHeight);
    auto* ButtonsLayout = new QVBoxLayout(laButtons);
    ButtonsLayout->setContentsMargins(0, 0, 0, 0);
    ButtonsLayout->setSpacing(0);
    lnButtons = new QWidget(laButtons);
    lnButtons->setObjectName("lnButtons");
    lnButtons->setFixedHeight(1);
    lnButtons->setAttribute(Qt::WA_StyledBackground, true);
    lnButtons->setStyleSheet("#lnButtons { background: #C3CAD5; }");
    ButtonsLayout->addWidget(lnButtons);
    auto* Row = new QHBoxLayout();
    Row->setContentsMargins(cSideMargin, 0, cSideMargin, 0);
    Row->addStretch(1);
    btnOk = new QPushButton("OK", laButtons);
    btnOk->setObjectName("btnOk");
    btnOk->setDefault(true);
    btnOk->setFixedWidth(cButtonWidth);
    Row->addWidget(btnOk);
    ButtonsLayout->addLayout(Row, 1);
    Layout->addWidget(laButtons);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);

    for (QLabel* Link : {lblWeb, lblSupport})
        Link->installEventFilter(this);

    // The picture gives the width; the text lines below it the height.
    const QPixmap Picture = dmResources.GetBitmap(TdmResources::bnAbout);
    imgMain->setPixmap(Picture);
    const QSize PictureSize = Picture.deviceIndependentSize().toSize();
    imgMain->setFixedHeight(PictureSize.height());
    // Without a picture the size is 0 and cClientWidth is used. The size is device independent: a
    // picture 744 pixels wide at ratio 2 gives 372.
    setFixedWidth(PictureSize.width() > 0 ? PictureSize.width() : cClientWidth);
    ChangeLanguage();
    FitHeight();
}

TfAbout::~TfAbout() = default;

// Can be called again for another language: it sets texts only, and the text lines have fixed
// heights, so the height from FitHeight still holds.
void TfAbout::ChangeLanguage()
{
    setWindowTitle(ToQString(FormatText(Lang::s_About[0], {cProductName})));
    if (const std::string Ok = Lang::e_Controls[0]; !Ok.empty())
        btnOk->setText(ToQString(Ok));
    lblVersion->setText(ToQString(FormatText(Lang::s_About[2], {cProductVersion})));
    lblMaker->setText(QString::fromUtf8("\xC2\xA9 %1").arg(cMakerName));
    lblWeb->setText(ToQString(GetSiteName()));
    lblSupport->setText(ToQString(GetSupportEmail()));
}

// Adds up the picture, the top margin and the lines above the support line, each with the spacing
// after it. Lines of 20, 1, 20 and 20 pixels give 8 + 24 + 5 + 24 + 24 = 85 below the picture;
// with 46 for the buttons and 36 of room the box is 167 pixels taller than the picture.
void TfAbout::FitHeight()
{
    // Where the support line will stand: the lines above it keep their heights.
    int32_t SupportTop = imgMain->height() + FTexts->contentsMargins().top();
    for (int I = 0; I < FTexts->count(); ++I) {
        QLayoutItem* Item = FTexts->itemAt(I);
        if (Item->widget() == laSupport)
            break;
        SupportTop += Item->sizeHint().height() + FTexts->spacing();
    }
    setFixedHeight(SupportTop + cButtonsHeight + cFreeAboveButtons);
}

bool TfAbout::eventFilter(QObject* AObject, QEvent* AEvent)
{
    auto* Link = qobject_cast<QLabel*>(AObject);
    if (Link && (Link == lblWeb || Link == lblSupport)) {
        switch (AEvent->type()) {
        case QEvent::Enter:
        case QEvent::Leave: {
            QFont Font = Link->font();
            Font.setUnderline(AEvent->type() == QEvent::Enter);
            Link->setFont(Font);
            break;
        }
        case QEvent::MouseButtonRelease:
            if (OnOpenURL)
                OnOpenURL(Link == lblWeb ? GetHomePageLink() : GetSupportURL());
            return true;
        default:
            break;
        }
    }
    return QDialog::eventFilter(AObject, AEvent);
}

void ShowAbout(std::function<void(const std::string& AURL)> AOnOpenURL)
{
    try {
        // exec below runs an event loop, so this function can be entered again while the box is
        // open.
        if (OpenAbout)
            return;
        TfAbout Dialog(GetMainForm());
        if (AOnOpenURL)
            Dialog.OnOpenURL = std::move(AOnOpenURL);
        OpenAbout = &Dialog;
        // The constructor has already fixed the size, so the box can be centred before it is
        // shown.
        if (QWidget* Owner = GetMainForm())
            Dialog.move(Owner->geometry().center() - QPoint(Dialog.width() / 2, Dialog.height() / 2));
        Dialog.exec();
        OpenAbout = nullptr;
    } catch (...) {
        // An exception ends here: the box is gone and the next call can open a new one.
        OpenAbout = nullptr;
    }
}

bool IsAboutShowing()
{
    return !OpenAbout.isNull();
}
