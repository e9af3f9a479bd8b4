// The recovery type page and the type picture.
#include "uRecoverType.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uInterfaceFunc.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

// Lets the user pick where recovered files go and draws a matching picture that can cross-fade
// when the kind changes. On the page, PrepareInfo fills in the texts and loads the stored choice
// through ApplySettings(true); later clicks reach SetRecoveryType by way of rbChange, and
// ApplySettings(false) writes the choice back to the global settings. The page doesn't touch the
// picture itself: OnTypeChanged is its hook for passing a new kind on. The picture keeps an
// opacity and a visibility flag per image; ShowType sets them, the animations move them and
// paintEvent draws from them.
constexpr int cPictureSize = 56;

QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// The measures are fractions of S, so the drawing scales with the side of its square: at S = 56
// the case runs from 4.48 to 51.52 across.
void DrawDisk(QPainter& APainter, double S)
{
    APainter.setPen(QPen(QColor(0x4A, 0x55, 0x68), S * 0.03));
    QLinearGradient Body(0, S * 0.3, 0, S * 0.75);
    Body.setColorAt(0, QColor(0xE8, 0xEB, 0xF0));
    Body.setColorAt(1, QColor(0xA9, 0xB2, 0xC0));
    APainter.setBrush(Body);
    APainter.drawRoundedRect(QRectF(S * 0.08, S * 0.32, S * 0.84, S * 0.42), S * 0.08, S * 0.08);
    APainter.setPen(Qt::NoPen);
    APainter.setBrush(QColor(0x3C, 0xB3, 0x71));
    APainter.drawEllipse(QRectF(S * 0.74, S * 0.57, S * 0.08, S * 0.08));
    APainter.setBrush(QColor(0x6B, 0x75, 0x85));
    APainter.drawRect(QRectF(S * 0.18, S * 0.6, S * 0.4, S * 0.04));
}

void DrawArchive(QPainter& APainter, double S)
{
    APainter.setPen(QPen(QColor(0x8A, 0x5A, 0x1E), S * 0.03));
    APainter.setBrush(QColor(0xF2, 0xC2, 0x6B));
    APainter.drawRoundedRect(QRectF(S * 0.16, S * 0.14, S * 0.68, S * 0.74), S * 0.06, S * 0.06);
    APainter.setPen(Qt::NoPen);
    APainter.setBrush(QColor(0x5C, 0x3D, 0x14));
    // Six teeth alternate between two columns that touch (0.44 + 0.06 = 0.50), each 0.07 lower
    // than the last. The sixth starts at 0.16 + 5 * 0.07 = 0.51 and ends at 0.56, clear of the box
    // at 0.6.
    for (int I = 0; I < 6; ++I)
        APainter.drawRect(QRectF(S * (I % 2 == 0 ? 0.44 : 0.5), S * (0.16 + I * 0.07), S * 0.06, S * 0.05));
    APainter.drawRoundedRect(QRectF(S * 0.42, S * 0.6, S * 0.16, S * 0.14), S * 0.03, S * 0.03);
}

void DrawUpload(QPainter& APainter, double S)
{
    APainter.setPen(QPen(QColor(0x1F, 0x5F, 0xA8), S * 0.03));
    APainter.setBrush(QColor(0xCF, 0xE3, 0xF8));
    APainter.drawEllipse(QRectF(S * 0.12, S * 0.12, S * 0.76, S * 0.76));
    APainter.setBrush(Qt::NoBrush);
    APainter.drawEllipse(QRectF(S * 0.32, S * 0.12, S * 0.36, S * 0.76));
    APainter.drawLine(QPointF(S * 0.12, S * 0.5), QPointF(S * 0.88, S * 0.5));
    APainter.drawLine(QPointF(S * 0.5, S * 0.12), QPointF(S * 0.5, S * 0.88));
}

} // namespace

// The pixmap is allocated in device pixels but painted in logical ones: size 56 at a ratio of 2
// gives 112 x 112 pixels, while the drawing code still works from 0 to 56. Without an application
// object the ratio is 1.
QPixmap RecoveryTypePicture(TRecoveryType AType, int ASize)
{
    const qreal Ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap Result(QSize(ASize, ASize) * Ratio);
    Result.setDevicePixelRatio(Ratio);
    // A new pixmap starts with undefined content, so it is cleared before painting.
    Result.fill(Qt::transparent);
    QPainter Painter(&Result);
    Painter.setRenderHint(QPainter::Antialiasing);
    switch (AType) {
    case rtSave:
        DrawDisk(Painter, ASize);
        break;
    case rtCreateZIP:
        DrawArchive(Painter, ASize);
        break;
    case rtUploadFTP:
        DrawUpload(Painter, ASize);
        break;
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// The type page
// ---------------------------------------------------------------------------------------------

TfrmCheckRecoverType::TfrmCheckRecoverType(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmCheckRecoverType");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(48, 32, 48, 24);
    Layout->setSpacing(12);
    laButtons = new QWidget(this);
    laButtons->setObjectName("laButtons");
    auto* Buttons = new QVBoxLayout(laButtons);
    Buttons->setContentsMargins(0, 0, 0, 0);
    Buttons->setSpacing(10);
    rbSave = new QRadioButton("Save to hard disk", laButtons);
    rbSave->setObjectName("rbSave");
    rbCreateZIP = new QRadioButton("Create ZIP archive", laButtons);
    rbCreateZIP->setObjectName("rbCreateZIP");
    rbUploadFTP = new QRadioButton("Upload via FTP", laButtons);
    rbUploadFTP->setObjectName("rbUploadFTP");
    auto* Group = new QButtonGroup(this);
    Group->setObjectName("CheckRecoverType");
    int Tag = 0;
    // Checked before the signals are connected, so building the page doesn't run rbChange.
    rbSave->setChecked(true);
    // The list order gives the group ids 0, 1 and 2, the same order in which ApplySettings indexes
    // the buttons by kind.
    for (QRadioButton* Button : {rbSave, rbCreateZIP, rbUploadFTP}) {
        Group->addButton(Button, Tag++);
        Buttons->addWidget(Button);
        connect(Button, &QRadioButton::toggled, this, Guarded([this, Button] { rbChange(Button); }));
    }
    rbUploadFTP->setVisible(IsAvailable(rtUploadFTP));
    Layout->addWidget(laButtons);
    Layout->addSpacing(8);
    lblComments = new QLabel("Comments", this);
    lblComments->setObjectName("lblComments");
    lblComments->setTextFormat(Qt::PlainText);
    lblComments->setWordWrap(true);
    lblComments->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    Layout->addWidget(lblComments, 1);
    cbRememberMyChoice = new QCheckBox("Remember my choice", this);
    cbRememberMyChoice->setObjectName("cbRememberMyChoice");
    Layout->addWidget(cbRememberMyChoice);
}

bool TfrmCheckRecoverType::IsAvailable(TRecoveryType AType)
{
    return AType == rtSave || AType == rtCreateZIP || AType == rtUploadFTP;
}

// Maps the number instead of casting it, so that ApplySettings gets a kind it can use as an array
// index: 1 gives rtCreateZIP, 2 gives rtUploadFTP, and 0, 7 or -1 give rtSave.
TRecoveryType TfrmCheckRecoverType::FromSetting(int32_t AValue)
{
    const TRecoveryType Type = AValue == 1 ? rtCreateZIP : AValue == 2 ? rtUploadFTP : rtSave;
    return IsAvailable(Type) ? Type : rtSave;
}

void TfrmCheckRecoverType::PrepareInfo(bool ShowRemember)
{
    // Guarded returns a callable, and the closing () runs it at once; the connect calls pass it on
    // without running it.
    Guarded([&] {
        cbRememberMyChoice->setVisible(ShowRemember);
        rbSave->setText(ToQString(Lang::MasterRecoverType[2]));
        rbCreateZIP->setText(ToQString(Lang::MasterRecoverType[4]));
        rbUploadFTP->setText(ToQString(Lang::MasterRecoverType[6]));
        cbRememberMyChoice->setText(ToQString(Lang::MasterRecoverType[8]));
        for (QWidget* Control : {static_cast<QWidget*>(rbSave), static_cast<QWidget*>(rbCreateZIP),
                                 static_cast<QWidget*>(rbUploadFTP), static_cast<QWidget*>(cbRememberMyChoice)})
            FitControlWidth(Control, 14, 0);
        ApplySettings(true);
    })();
}

void TfrmCheckRecoverType::ApplySettings(bool ToForm)
{
    if (ToForm) {
        const TRecoveryType Type = FromSetting(static_cast<int32_t>(MasterRecoveryType));
        // Called directly because the right button may already be checked, as rbSave is on a new
        // page; no toggled signal would then fill in the comment or report the kind.
        SetRecoveryType(Type);
        QRadioButton* Buttons[] = {rbSave, rbCreateZIP, rbUploadFTP};
        {
            // The kind has just been reported, so this button's own signal is held back; otherwise
            // OnTypeChanged could run twice. The button that loses its check still signals, but
            // rbChange ignores it.
            const QSignalBlocker Blocker(Buttons[Type]);
            Buttons[Type]->setChecked(true);
        }
        cbRememberMyChoice->setChecked(MasterRecoveryRemember);
    } else {
        MasterRecoveryType = FRecoveryType;
        // isVisibleTo looks at the box relative to the page, so the choice is stored even while
        // the page itself is hidden. A box hidden by PrepareInfo leaves the stored flag alone.
        if (cbRememberMyChoice->isVisibleTo(this))
            MasterRecoveryRemember = cbRememberMyChoice->isChecked();
    }
}

// Reports the kind even when it is unchanged. It doesn't move the radio buttons, so a caller other
// than rbChange has to check the matching one, as ApplySettings does.
void TfrmCheckRecoverType::SetRecoveryType(TRecoveryType AValue)
{
    Guarded([&] {
        FRecoveryType = AValue;
        const int32_t Entries[] = {3, 5, 7};
        lblComments->setText(ToQString(Lang::MasterRecoverType[Entries[AValue <= rtUploadFTP ? AValue : 0]]));
        if (OnTypeChanged)
            OnTypeChanged(this);
    })();
}

void TfrmCheckRecoverType::rbChange(QRadioButton* ASender)
{
    // A change of choice fires toggled twice, for the button going off and the one going on; only
    // the latter counts.
    if (ASender == nullptr || !ASender->isChecked())
        return;
    if (ASender == rbSave)
        SetRecoveryType(rtSave);
    else if (ASender == rbCreateZIP)
        SetRecoveryType(rtCreateZIP);
    else if (ASender == rbUploadFTP)
        SetRecoveryType(rtUploadFTP);
}

// ---------------------------------------------------------------------------------------------
// The type picture
// ---------------------------------------------------------------------------------------------

TRecoveryImage::TRecoveryImage(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("RecoveryImage");
    setMinimumSize(cPictureSize, cPictureSize);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The itCustom slot stays a null pixmap until SetBitmap fills it, and paintEvent skips null
    // pixmaps.
    FImages[itSave] = RecoveryTypePicture(rtSave, cPictureSize);
    FImages[itCreateZIP] = RecoveryTypePicture(rtCreateZIP, cPictureSize);
    FImages[itUploadFTP] = RecoveryTypePicture(rtUploadFTP, cPictureSize);
    for (int I = 0; I < 4; ++I) {
        const auto Type = static_cast<TImageType>(I);
        auto* Animation = new QVariantAnimation(this);
        Animation->setDuration(cFadeMs);
        connect(Animation, &QVariantAnimation::valueChanged, this, Guarded([this, Type](const QVariant& AValue) {
                    FOpacity[Type] = AValue.toDouble();
                    update();
                }));
        connect(Animation, &QVariantAnimation::finished, this, Guarded([this, Type] { AnimationFinished(Type); }));
        FAnimations[Type] = Animation;
    }
    // Has to follow the loop, because ShowType stops the animations through FAnimations.
    ShowType(false);
}

void TRecoveryImage::SetRecoveryType(TRecoveryType Value, bool Animation)
{
    Guarded([&] {
        const TImageType Type = Value == rtCreateZIP ? itCreateZIP : Value == rtUploadFTP ? itUploadFTP : itSave;
        // Leaving early lets a fade that is already heading for this kind run on undisturbed.
        if (Type == FImageType)
            return;
        FImageType = Type;
        // Counted once per change, although an animated change calls ProcessMessages here and
        // again in ShowType.
        ++FPumpCount;
        ProcessMessages(true);
        ShowType(Animation);
    })();
}

// Unlike SetRecoveryType, this has no early return, so one custom picture can replace another.
void TRecoveryImage::SetBitmap(const QPixmap& Value, bool Animation)
{
    Guarded([&] {
        FImageType = itCustom;
        FImages[itCustom] = Value;
        ++FPumpCount;
        ProcessMessages(true);
        ShowType(Animation);
    })();
}

void TRecoveryImage::ShowType(bool Animation)
{
    if (!Animation) {
        for (int I = 0; I < 4; ++I) {
            // A fade left running would overwrite the opacity set below on its next tick.
            FAnimations[I]->stop();
            FVisible[I] = I == FImageType;
            FOpacity[I] = FVisible[I] ? 1.0 : 0.0;
        }
        update();
        return;
    }
    // The goals are set before ProcessMessages runs. If an old fade of the newly chosen picture
    // ended there with a stale goal of 0, AnimationFinished would hide that picture.
    for (int I = 0; I < 4; ++I)
        FStopValue[I] = I == FImageType ? 1.0 : 0.0;
    // The chosen picture starts again from 0 even if it was still partly visible; the others go on
    // from their present opacity.
    FOpacity[FImageType] = 0;
    FVisible[FImageType] = true;
    ProcessMessages(true);
    // Each picture fades from where it stands towards its stop value.
    for (int I = 0; I < 4; ++I) {
        FAnimations[I]->stop();
        FAnimations[I]->setStartValue(FOpacity[I]);
        FAnimations[I]->setEndValue(FStopValue[I]);
        FAnimations[I]->start();
    }
}

// Hides a picture only once its fade-out is complete, so the old and new pictures overlap until
// then.
void TRecoveryImage::AnimationFinished(TImageType AType)
{
    FOpacity[AType] = FStopValue[AType];
    if (FStopValue[AType] == 0)
        FVisible[AType] = false;
    update();
}

void TRecoveryImage::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    Painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int I = 0; I < 4; ++I) {
        if (!FVisible[I] || FOpacity[I] <= 0 || FImages[I].isNull())
            continue;
        // The target is in logical pixels but the source rectangle is in device pixels: a 112 x
        // 112 pixmap with ratio 2 is drawn 56 x 56, and in a widget 100 wide it starts at 22.
        const QSizeF Size = FImages[I].deviceIndependentSize();
        const QRectF Target((width() - Size.width()) / 2, (height() - Size.height()) / 2, Size.width(), Size.height());
        Painter.setOpacity(FOpacity[I]);
        Painter.drawPixmap(Target, FImages[I], FImages[I].rect());
    }
}
