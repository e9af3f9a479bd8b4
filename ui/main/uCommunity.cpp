// The community form.
#include "uCommunity.h"

#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uResources.h"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Builds and shows a modal dialog with a picture on top, a row of round link buttons, a line of
// text and an OK button. The constructor lays out the widgets, takes the dialog's size from the
// picture and only then calls AddButtons, because the row is centred from the dialog's width. A
// click hands the button's address to OnOpenURL, which ShowCommunity may replace before the dialog
// runs. OpenCommunity is the shared mark that keeps ShowCommunity from opening a second dialog
// while the first one runs.
constexpr int32_t cSocialPictureWidth = 63;
constexpr int32_t cSocialPictureHeight = 64;
constexpr int32_t cOkWidth = 80;

// The three tables are indexed by kind, so an entry added or moved in one has to be added or moved
// in the others and in the order GetSocialLink answers to. The glyphs are UTF-8 and are read as
// such when painted.
const char* const cHints[TfCommunity::cKindCount] = {"Facebook", "Linkedin", "Twitter", "Youtube"};
const QRgb cKindColors[TfCommunity::cKindCount] = {0xFF1877F2, 0xFF0A66C2, 0xFF1D9BF0, 0xFFFF0000};
const char* const cKindGlyphs[TfCommunity::cKindCount] = {"f", "in", "t", "\xE2\x96\xB6"};

QPointer<TfCommunity> OpenCommunity;

QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

} // namespace

// Paints the picture at run time: a filled circle in the kind's colour with a white glyph centred
// on it. A kind outside 0 to 3 gives a null pixmap, which keeps the table lookups below in range.
QPixmap TfCommunity::SocialPicture(int32_t AKind)
{
    if (AKind < 0 || AKind >= cKindCount)
        return {};
    const qreal Scale = GetScreenScale();
    QPixmap Picture(QSize(cSocialPictureWidth, cSocialPictureHeight) * Scale);
    // Set before the painter opens, so that the drawing below stays in 63 by 64 coordinates
    // whatever the scale. At a scale of 2 the pixmap has 126 by 128 pixels, and the circle of 54
    // still leaves margins of 4.5 and 5.
    Picture.setDevicePixelRatio(Scale);
    Picture.fill(Qt::transparent);
    QPainter Painter(&Picture);
    Painter.setRenderHint(QPainter::Antialiasing);
    Painter.setPen(Qt::NoPen);
    Painter.setBrush(QColor::fromRgba(cKindColors[AKind]));
    Painter.drawEllipse(QRectF(4.5, 5, 54, 54));
    QFont Font = Painter.font();
    Font.setPixelSize(AKind == 3 ? 22 : 28);
    Font.setBold(true);
    Painter.setFont(Font);
    Painter.setPen(Qt::white);
    Painter.drawText(QRectF(4.5, 5, 54, 54), Qt::AlignCenter, QString::fromUtf8(cKindGlyphs[AKind]));
    return Picture;
}

TfCommunity::TfCommunity(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName("fCommunity");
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
    imgMain->setFixedHeight(cPictureHeight);
    MainLayout->addWidget(imgMain);
    MainLayout->addSpacing(cSocialTopMargin);
    laSocialButtons = new QWidget(pnMain);
    laSocialButtons->setObjectName("laSocialButtons");
    laSocialButtons->setFixedHeight(cSocialHeight);
    MainLayout->addWidget(laSocialButtons);
    lblInfo = new QLabel("Thousands of satisfied people are using our software. Join our community!", pnMain);
    lblInfo->setObjectName("lblInfo");
    lblInfo->setAlignment(Qt::AlignCenter);
    lblInfo->setWordWrap(true);
    MainLayout->addWidget(lblInfo, 1);
    Layout->addWidget(pnMain, 1);

    laButtons = new QWidget(this);
    laButtons->setObjectName("laButtons");
    laButtons->setFixedHeight(cButtonsHeight);
    auto* ButtonsLayout = new QVBoxLayout(laButtons);
    ButtonsLayout->setContentsMargins(0, 0, 0, 0);
    ButtonsLayout->setSpacing(0);
    auto* Line = new QWidget(laButtons);
    Line->setObjectName("lnButtons");
    Line->setFixedHeight(1);
    Line->setAttribute(Qt::WA_StyledBackground, true);
    Line->setStyleSheet("#lnButtons { background: #C3CAD5; }");
    ButtonsLayout->addWidget(Line);
    auto* Row = new QHBoxLayout();
    Row->setContentsMargins(12, 0, 12, 0);
    Row->addStretch(1);
    btnOk = new QPushButton("OK", laButtons);
    btnOk->setObjectName("btnOk");
    btnOk->setDefault(true);
    btnOk->setFixedWidth(cOkWidth);
    Row->addWidget(btnOk);
    ButtonsLayout->addLayout(Row, 1);
    Layout->addWidget(laButtons);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);

    const QPixmap Picture = dmResources.GetBitmap(TdmResources::bnCommunity);
    imgMain->setPixmap(Picture);
    const QSize PictureSize = Picture.deviceIndependentSize().toSize();
    const int32_t Width = PictureSize.width() > 0 ? PictureSize.width() : cClientWidth;
    // The height follows the picture: one 250 high gives 416 + 250 - 220 = 446. Without a picture
    // the form keeps its default size.
    const int32_t Height = cClientHeight + (PictureSize.height() > 0 ? PictureSize.height() - cPictureHeight : 0);
    if (PictureSize.height() > 0)
        imgMain->setFixedHeight(PictureSize.height());
    setFixedSize(Width, Height);
    AddButtons();
    ChangeLanguage();
}

TfCommunity::~TfCommunity()
{
    // The buttons go before the base class deletes its children. A deleted widget takes itself out
    // of its parent's child list, so Qt does not delete it again.
    for (auto Button = FButtons.rbegin(); Button != FButtons.rend(); ++Button)
        delete *Button;
    FButtons.clear();
}

// Appends to FButtons without clearing it, so it is run once per form, from the constructor. The
// tooltip, picture and address of a button all come from the same kind.
void TfCommunity::AddButtons()
{
    for (int32_t Kind = 0; Kind < cKindCount; ++Kind) {
        const std::string Address = GetSocialLink(Kind);
        if (Address.empty())
            continue;
        auto* Button = new QToolButton(laSocialButtons);
        Button->setObjectName(QString("btnSocial%1").arg(Kind));
        Button->setCursor(Qt::PointingHandCursor);
        Button->setAutoRaise(true);
        Button->setIcon(SocialPicture(Kind));
        Button->setIconSize(QSize(cSocialPictureWidth, cSocialPictureHeight));
        Button->setToolTip(cHints[Kind]);
        Button->setProperty("StyleLookup", QStringLiteral("community_button"));
        Button->setProperty("TagString", ToQString(Address));
        Button->setGeometry(0, 0, cButtonWidth, cSocialHeight);
        // The address is captured by value because the local one ends with this pass of the loop.
        // OnOpenURL is read at the click, so a handler set after construction still applies.
        connect(Button, &QToolButton::clicked, this, [this, Address] {
            if (OnOpenURL)
                OnOpenURL(Address);
        });
        FButtons.push_back(Button);
    }
    ArrangeButtons();
}

void TfCommunity::ArrangeButtons()
{
    const int32_t Count = static_cast<int32_t>(FButtons.size());
    if (Count == 0)
        return;
    // Measured on the dialog, since the row spans its full width and may not have been laid out
    // yet. Four buttons in 372 give (372 - 252 - 48) / 2 = 36, so they stand at 36, 115, 194 and
    // 273.
    const double Left = (width() - cButtonWidth * Count - cButtonGap * (Count - 1)) / 2.0;
    for (int32_t I = 0; I < Count; ++I)
        FButtons[static_cast<size_t>(I)]->move(qRound(Left + I * (cButtonWidth + cButtonGap)), 0);
}

void TfCommunity::resizeEvent(QResizeEvent* AEvent)
{
    QDialog::resizeEvent(AEvent);
    ArrangeButtons();
}

void TfCommunity::ChangeLanguage()
{
    setWindowTitle(ToQString(FormatText(Lang::s_Community[2], {cMakerName})));
    // An empty translation keeps the text the constructor gave the widget; the same holds for the
    // button below.
    if (const std::string Info = Lang::s_Community[3]; !Info.empty())
        lblInfo->setText(ToQString(Info));
    if (const std::string Ok = Lang::e_Controls[0]; !Ok.empty())
        btnOk->setText(ToQString(Ok));
}

void ShowCommunity(std::function<void(const std::string& AURL)> AOnOpenURL)
{
    try {
        // Dialog.exec runs its own event loop, in which another request for the form can arrive;
        // it ends here.
        if (OpenCommunity)
            return;
        TfCommunity Dialog(GetMainForm());
        if (AOnOpenURL)
            Dialog.OnOpenURL = std::move(AOnOpenURL);
        OpenCommunity = &Dialog;
        // Centres the dialog on the main form: a centre of (800, 500) and a size of 372 by 416
        // give (614, 292).
        if (QWidget* Owner = GetMainForm())
            Dialog.move(Owner->geometry().center() - QPoint(Dialog.width() / 2, Dialog.height() / 2));
        Dialog.exec();
        OpenCommunity = nullptr;
    } catch (...) {
        // An exception ends the form quietly, and clearing the mark lets the next call open it
        // again.
        OpenCommunity = nullptr;
    }
}
