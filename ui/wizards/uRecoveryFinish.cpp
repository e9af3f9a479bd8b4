// The outcome of a recovery and the finish page.
#include "uRecoveryFinish.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uResources.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cstring>
#include <random>

// Reports how a recovery went and offers the closing choices of the wizard. PrepareInfo sets up
// the page for its wizard, with texts, boxes and share buttons, while SetOutcome turns a
// TRecoveryOutcome into a heading, counts and a list of failures. Both end in pnMainResized, which
// divides the white area by hand between the outcome at the top and the recommendation, because
// the two have no common layout. The event filter repeats that work when the area changes size.
// The two boxes write straight to the global settings, but only while they are shown.
bool FinishOpenFolder = true;

namespace {

// The share pages: the address shared, or the text, goes into their one parameter.
constexpr const char* cFacebookShare = "https://www.facebook.com/sharer/sharer.php?u=";
constexpr const char* cTwitterShare = "https://twitter.com/intent/tweet?text=";
// The failures listed on the page; the counts cover the rest.
constexpr size_t cMaxListedFailures = 1000;
// The tallest the picture is drawn.
constexpr int cPictureHeight = 150;

QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// Percent-encodes characters such as spaces, & and #, so the text stays one parameter of the
// address: "a b&c" becomes "a%20b%26c".
std::string Encoded(const std::string& AText)
{
    return QUrl::toPercentEncoding(ToQString(AText)).toStdString();
}

// The network's sign on its button: a rounded square in the network's colour with its letter.
QPixmap ShareIcon(const QColor& AColor, const QString& ALetter)
{
    // The pixmap has 80 x 80 pixels at a ratio of 2, so the drawing below works in 0 to 40, which
    // matches the icon size set on the buttons.
    QPixmap Result(QSize(40, 40) * 2);
    Result.setDevicePixelRatio(2);
    Result.fill(Qt::transparent);
    QPainter Painter(&Result);
    Painter.setRenderHint(QPainter::Antialiasing);
    Painter.setPen(Qt::NoPen);
    Painter.setBrush(AColor);
    Painter.drawRoundedRect(QRectF(2, 2, 36, 36), 8, 8);
    QFont Font = Painter.font();
    Font.setBold(true);
    Font.setPixelSize(24);
    Painter.setFont(Font);
    Painter.setPen(Qt::white);
    Painter.drawText(QRectF(2, 2, 36, 36), Qt::AlignCenter, ALetter);
    return Result;
}

} // namespace

// Beyond the limit further entries are dropped without notice. The counts aren't touched here, so
// the caller has to keep them itself.
void TRecoveryOutcome::AddFailure(const std::string& AName, const std::string& AReason)
{
    if (Failures.size() < cMaxListedFailures)
        Failures.push_back({AName, AReason});
}

std::string ErrorCaption(int32_t AErrorCode)
{
    if (AErrorCode == 0)
        return Lang::e_Message[20];
    char Buffer[256] = {};
    // The GNU form answers the text, which may or may not lie in the buffer.
    const char* Text = strerror_r(AErrorCode, Buffer, sizeof(Buffer));
    return Text != nullptr ? std::string(Text) : std::string();
}

// pnMain gets no layout: its children laOutcome and laCenter are placed by pnMainResized, and the
// share buttons by PlaceShareButtons. A new child of pnMain has to be placed there too.
TfrmFinish::TfrmFinish(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmFinish");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);

    pnMain = new QWidget(this);
    pnMain->setObjectName("pnMain");
    pnMain->setAutoFillBackground(true);
    QPalette White = pnMain->palette();
    White.setColor(QPalette::Window, Qt::white);
    pnMain->setPalette(White);
    // Resize events of pnMain go to pnMain and not to the page, so the page has to watch them
    // through a filter.
    pnMain->installEventFilter(this);
    Layout->addWidget(pnMain, 1);

    laOutcome = new QWidget(pnMain);
    laOutcome->setObjectName("laOutcome");
    auto* Outcome = new QVBoxLayout(laOutcome);
    Outcome->setContentsMargins(32, 16, 32, 8);
    lblOutcome = new QLabel(laOutcome);
    lblOutcome->setObjectName("lblOutcome");
    // The heading can contain an error text from the run; as plain text, characters such as < are
    // shown as they are and not read as markup.
    lblOutcome->setTextFormat(Qt::PlainText);
    lblOutcome->setWordWrap(true);
    QFont Bold = lblOutcome->font();
    Bold.setBold(true);
    lblOutcome->setFont(Bold);
    lblCounts = new QLabel(laOutcome);
    lblCounts->setObjectName("lblCounts");
    lblCounts->setTextFormat(Qt::PlainText);
    lblCounts->setWordWrap(true);
    meFailures = new QPlainTextEdit(laOutcome);
    meFailures->setObjectName("meFailures");
    meFailures->setReadOnly(true);
    meFailures->setLineWrapMode(QPlainTextEdit::NoWrap);
    Outcome->addWidget(lblOutcome);
    Outcome->addWidget(lblCounts);
    Outcome->addWidget(meFailures, 1);

    laCenter = new QWidget(pnMain);
    laCenter->setObjectName("laCenter");
    auto* Center = new QVBoxLayout(laCenter);
    Center->setContentsMargins(0, 0, 0, 16);
    imgMain = new QLabel(laCenter);
    imgMain->setObjectName("imgMain");
    imgMain->setAlignment(Qt::AlignCenter);
    // The picture leaves room for what the run did above it.
    QPixmap Picture = dmResources.GetBitmap(TdmResources::bnRecovery);
    // scaledToHeight counts device pixels, so the limit is multiplied by the ratio: at a ratio of
    // 2 the picture is scaled to 300 pixels, which is 150 on the page. Smaller pictures aren't
    // enlarged.
    if (!Picture.isNull() && Picture.deviceIndependentSize().height() > cPictureHeight)
        Picture = Picture.scaledToHeight(qRound(cPictureHeight * Picture.devicePixelRatio()), Qt::SmoothTransformation);
    imgMain->setPixmap(Picture);
    lblMain = new QLabel("Like the result? Tell your friends about us", laCenter);
    lblMain->setObjectName("lblMain");
    lblMain->setAlignment(Qt::AlignCenter);
    lblMain->setTextFormat(Qt::PlainText);
    laSocialButtons = new QWidget(laCenter);
    laSocialButtons->setObjectName("laSocialButtons");
    laSocialButtons->setFixedHeight(cShareButtonHeight);
    Center->addWidget(imgMain);
    Center->addWidget(lblMain);
    Center->addWidget(laSocialButtons);

    // The order matters: a button's position here is the index that ShareAddress receives, where 0
    // means the Facebook address.
    const std::pair<const char*, QPixmap> Networks[] = {{"Facebook", ShareIcon(QColor(0x18, 0x77, 0xF2), "f")},
                                                        {"Twitter", ShareIcon(QColor(0x1D, 0x9B, 0xF0), "t")}};
    for (size_t I = 0; I < std::size(Networks); ++I) {
        auto* Button = new QPushButton(laSocialButtons);
        Button->setObjectName(QString("btnShare%1").arg(I));
        Button->setFlat(true);
        Button->setCursor(Qt::PointingHandCursor);
        Button->setFixedSize(cShareButtonWidth, cShareButtonHeight);
        Button->setIcon(QIcon(Networks[I].second));
        Button->setIconSize(QSize(40, 40));
        Button->setToolTip(Networks[I].first);
        const int32_t Index = static_cast<int32_t>(I);
        // The address is built on each click, so it uses the site address current at that moment
        // and picks a new text. Index is captured by value because the loop variable is gone by
        // then.
        connect(Button, &QPushButton::clicked, this, Guarded([Index] { OpenURL(ShareAddress(Index)); }));
        FButtons.push_back(Button);
    }
    laSocialButtons->installEventFilter(this);

    auto* Line = new QFrame(this);
    Line->setObjectName("lnButtons");
    Line->setFrameShape(QFrame::HLine);
    Line->setFrameShadow(QFrame::Sunken);
    Layout->addWidget(Line);
    laButtons = new QWidget(this);
    laButtons->setObjectName("laButtons");
    laButtons->setFixedHeight(40);
    auto* Buttons = new QHBoxLayout(laButtons);
    Buttons->setContentsMargins(16, 0, 16, 0);
    cbOpenFolder = new QCheckBox("Open folder with restored files", laButtons);
    cbOpenFolder->setObjectName("cbOpenFolder");
    cbAutoClose = new QCheckBox("Automatic close Master when complete", laButtons);
    cbAutoClose->setObjectName("cbAutoClose");
    Buttons->addWidget(cbOpenFolder, 0, Qt::AlignVCenter);
    Buttons->addWidget(cbAutoClose, 0, Qt::AlignVCenter);
    Buttons->addStretch(1);
    Layout->addWidget(laButtons);

    connect(cbAutoClose, &QCheckBox::toggled, this, Guarded([this] { cbAutoCloseChange(); }));
    connect(cbOpenFolder, &QCheckBox::toggled, this, Guarded([this] { cbOpenFolderChange(); }));
}

// Index 0 gives the Facebook address and other values give the Twitter one. An exception while the
// address is built turns into an empty string.
std::string TfrmFinish::ShareAddress(int32_t AButton)
{
    try {
        if (AButton == 0)
            return cFacebookShare + Encoded(GetHomePageLink());
        // Seeded once, on the first call that gets here, and then shared by later calls.
        static std::mt19937 Random(std::random_device{}());
        // The remainder is 0, 1 or 2, so the entry is 5, 6 or 7.
        const int32_t Entry = 5 + static_cast<int32_t>(Random() % 3);
        const std::string Text = FormatText(Lang::s_Community[Entry], {cProductName}) + " " + GetHomePageURL();
        return cTwitterShare + Encoded(Text);
    } catch (...) {
        return {};
    }
}

// Centres the row, counting one gap fewer than there are buttons: a single button in a width of
// 400 starts at (400 - 63) / 2 = 168. If the row is wider than the space, the result is negative
// and the row sticks out on both sides.
int TfrmFinish::ShareButtonsLeft(int AWidth, int ACount)
{
    if (ACount <= 0)
        return 0;
    return (AWidth - ACount * cShareButtonWidth - (ACount - 1) * cShareButtonGap) / 2;
}

void TfrmFinish::PrepareInfo(bool VCentered, bool ShowAutoClose, bool ShowOpenFolder)
{
    Guarded([&] {
        lblMain->setText(ToQString(Lang::s_Community[4]));
        cbAutoClose->setText(ToQString(Lang::MasterFinish[2]));
        cbOpenFolder->setText(ToQString(Lang::MasterFinish[3]));
        FitControlWidth(cbAutoClose, 14, 0);
        FitControlWidth(cbOpenFolder, 14, 0);
        FVCentered = VCentered;
        cbAutoClose->setVisible(ShowAutoClose);
        // The auto-close box wins when both are asked for, so the two are never shown together.
        cbOpenFolder->setVisible(ShowOpenFolder && !ShowAutoClose);
        {
            // Loading the settings isn't a choice by the user, so the toggled handlers are kept
            // quiet meanwhile.
            const QSignalBlocker AutoClose(cbAutoClose);
            const QSignalBlocker OpenFolder(cbOpenFolder);
            cbAutoClose->setChecked(MasterAutoClose);
            cbOpenFolder->setChecked(FinishOpenFolder);
        }
        imgMain->setVisible(!VCentered);
        // The buttons share the product's home page; without one there is nothing to share.
        const bool CanShare = !GetHomePageURL().empty();
        for (QPushButton* Button : FButtons)
            Button->setVisible(CanShare);
        lblMain->setVisible(CanShare);
        // Hiding the picture or the buttons changes the size hint of laCenter without resizing
        // pnMain, so the filter wouldn't place things anew.
        pnMainResized();
    })();
}

void TfrmFinish::SetOutcome(const TRecoveryOutcome& AOutcome)
{
    Guarded([&] {
        FSuccess = AOutcome.FullSuccess();
        std::string Heading;
        // The first case that applies gives the heading: an error, then a stop, then an incomplete
        // run, then success. A stopped run with failed files is therefore reported as stopped.
        if (!AOutcome.Error.empty())
            Heading = FormatText(Lang::MasterFinish[12], {AOutcome.Error});
        else if (AOutcome.Stopped)
            Heading = Lang::MasterFinish[4];
        else if (!FSuccess)
            Heading = Lang::MasterFinish[5];
        else
            Heading = Lang::MasterFinish[0];
        lblOutcome->setText(ToQString(Heading));
        // After a full success the wizard's heading says it all.
        lblOutcome->setVisible(!FSuccess);
        std::vector<std::string> Lines;
        // A count of zero gets no line unless AAlways is set. A stopped run with 3 written, 1
        // failed and none cancelled gives three lines, from entries 6, 8 and 10.
        auto Count = [&Lines](int32_t AEntry, int64_t AValue, bool AAlways) {
            if (AAlways || AValue > 0)
                Lines.push_back(FormatText(Lang::MasterFinish[AEntry], {FormatNumber(AValue)}));
        };
        Count(6, AOutcome.Written, true);
        Count(7, AOutcome.Partial, false);
        Count(8, AOutcome.Failed, false);
        Count(9, AOutcome.Skipped, false);
        Count(10, AOutcome.Cancelled, AOutcome.Stopped);
        std::string Counts;
        // The line break goes before each line but the first, so the label doesn't end in an empty
        // line.
        for (const std::string& Line : Lines)
            Counts += (Counts.empty() ? "" : "\n") + Line;
        lblCounts->setText(ToQString(Counts));
        std::string List;
        if (!AOutcome.Failures.empty())
            List = Lang::MasterFinish[11] + "\n";
        for (const TRecoveryFailure& Failure : AOutcome.Failures)
            List += Failure.Name + ": " + Failure.Reason + "\n";
        meFailures->setPlainText(ToQString(List));
        meFailures->setVisible(!AOutcome.Failures.empty());
        laCenter->setVisible(FSuccess);
        // Has to follow the change of visibility, because the height of laOutcome depends on
        // whether laCenter is shown.
        pnMainResized();
    })();
}

// The test is relative to the page, so a box that PrepareInfo left visible counts even before the
// page is on screen. A hidden box can still be toggled from code, and that must not change the
// setting.
void TfrmFinish::cbAutoCloseChange()
{
    if (cbAutoClose->isVisibleTo(this))
        MasterAutoClose = cbAutoClose->isChecked();
}

void TfrmFinish::cbOpenFolderChange()
{
    if (cbOpenFolder->isVisibleTo(this))
        FinishOpenFolder = cbOpenFolder->isChecked();
}

// Only listens: the result of the base class is returned, so the watched widgets still handle
// their own resize. The event arrives after the new size is set, so width() and height() are
// already current.
bool TfrmFinish::eventFilter(QObject* AObject, QEvent* AEvent)
{
    if (AEvent->type() == QEvent::Resize) {
        if (AObject == pnMain)
            pnMainResized();
        else if (AObject == laSocialButtons)
            PlaceShareButtons();
    }
    return QWidget::eventFilter(AObject, AEvent);
}

// In a width of 640 the first button lands at (640 - 142) / 2 = 249 and the second at 249 + 63 +
// 16 = 328. Hidden buttons are counted too, which does no harm as PrepareInfo shows or hides them
// together.
void TfrmFinish::PlaceShareButtons()
{
    int Left = ShareButtonsLeft(laSocialButtons->width(), static_cast<int>(FButtons.size()));
    for (QPushButton* Button : FButtons) {
        Button->move(Left, 0);
        Left += cShareButtonWidth + cShareButtonGap;
    }
}

// Suppose the area is 704 x 400 and laCenter wants 300 x 250. Its width is raised to 400, so it
// starts at 152. Its top is 75 when centred and 150 when it sits at the bottom, and laOutcome gets
// that height, or the full 400 if laCenter is hidden. isVisibleTo gives the right answer even
// before the page is shown.
void TfrmFinish::pnMainResized()
{
    Guarded([&] {
        const int Width = pnMain->width();
        const int Height = pnMain->height();
        const QSize Wanted = laCenter->sizeHint();
        const int CenterWidth = std::min(Width, std::max(Wanted.width(), 400));
        const int CenterHeight = std::min(Height, Wanted.height());
        // The wanted height has already been cut to the area's height, so an area that is too low
        // puts laCenter at 0 and leaves no room for laOutcome.
        const int Top = std::max(0, FVCentered ? (Height - CenterHeight) / 2 : Height - CenterHeight);
        laCenter->setGeometry((Width - CenterWidth) / 2, Top, CenterWidth, CenterHeight);
        // The outcome fills what the recommendation leaves.
        laOutcome->setGeometry(0, 0, Width, laCenter->isVisibleTo(pnMain) ? Top : Height);
        PlaceShareButtons();
    })();
}
