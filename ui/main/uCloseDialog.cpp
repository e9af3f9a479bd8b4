// The close dialog.
#include "uCloseDialog.h"

#include "e_uLanguage.h"
#include "uFunctions.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <cmath>

namespace {

// Builds and runs a modal question with a picture, a text, a check box and one or two buttons, and
// hands the answer back as a number. ShowCloseDialog is the way in: it sets up a dialog on the
// stack, blocks in exec and copies the check box to the caller's flag only for OK. The setters
// work before the dialog is shown; those that change the buttons or the check box end in FitWidth,
// which widens the dialog when the two would meet. PlaceBottom lays out the text and the button
// strip again after each resize. OpenDialog, shared by the free functions, allows one dialog at a
// time.
constexpr int32_t cPictureSize = 32;
constexpr int32_t cPictureLeft = 22;
constexpr int32_t cPictureTop = 27;
constexpr int32_t cTextLeftMargin = 12;
constexpr int32_t cTextTopMargin = 16;
constexpr int32_t cTextRightMargin = 16;
constexpr int32_t cTextBottomMargin = 16;
constexpr int32_t cCheckBoxLeft = 12;
constexpr int32_t cCheckBoxTop = 14;
constexpr int32_t cCheckBoxHeight = 20;
constexpr int32_t cButtonTop = 10;
// The check box keeps this much room before the first button.
constexpr int32_t cCheckBoxGap = 16;

// Set only by ShowCloseDialog, so a dialog constructed directly does not count as open. As a
// QPointer it also turns null by itself when the dialog is destroyed.
QPointer<TfCloseDialog> OpenDialog;

QString ToQString(const std::string& AText)
{
    // The length is passed along, so the text is not cut at an embedded zero byte.
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

} // namespace

TfCloseDialog::TfCloseDialog(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName("fCloseDialog");
    setWindowTitle(ToQString(GetProductTitle()));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setAutoFillBackground(true);
    // The dialog is still hidden, so Qt holds the resize event back until it is shown. PlaceBottom
    // therefore does not run from here, before the child pointers it uses are set.
    setFixedSize(cClientWidth, cClientHeight);

    imgMain = new QLabel(this);
    imgMain->setObjectName("imgMain");
    imgMain->setGeometry(cPictureLeft, cPictureTop, cPictureSize, cPictureSize);
    lblMain = new QLabel(this);
    lblMain->setObjectName("lblMain");
    lblMain->setWordWrap(true);
    // Plain text keeps Qt from reading markup in a caller's message.
    lblMain->setTextFormat(Qt::PlainText);
    lblMain->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lblMain->setText("Do you really want to close the program?");

    laButtons = new QWidget(this);
    laButtons->setObjectName("laButtons");
    // Created before the check box and the buttons, its siblings, so it lies beneath them as their
    // background. The style sheet finds it by its object name, so the two must change together.
    reButtons = new QWidget(laButtons);
    reButtons->setObjectName("reButtons");
    reButtons->setAttribute(Qt::WA_StyledBackground, true);
    reButtons->setStyleSheet("#reButtons { background: #F3F4F8; border-top: 1px solid #EBECF0; }");
    cbDontAsk = new QCheckBox(laButtons);
    cbDontAsk->setObjectName("cbDontAsk");
    cbDontAsk->setText("Don't ask again");
    btnOk = new QPushButton(laButtons);
    btnOk->setObjectName("btnOk");
    btnOk->setText(ToQString(Lang::e_Controls[0]));
    btnOk->setDefault(true);
    btnCancel = new QPushButton(laButtons);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setText(ToQString(Lang::e_Controls[1]));
    // An empty language entry would leave a blank button, so a fixed English word stands in.
    if (btnOk->text().isEmpty())
        btnOk->setText("OK");
    if (btnCancel->text().isEmpty())
        btnCancel->setText("Cancel");
    cbDontAsk->setGeometry(cCheckBoxLeft, cCheckBoxTop, cbDontAsk->sizeHint().width(), cCheckBoxHeight);
    // Positions are relative to laButtons, which starts at the dialog's left edge, so x values
    // here can be compared with the dialog's width.
    btnOk->setGeometry(cOkLeft, cButtonTop, cButtonWidth, cButtonHeight);
    btnCancel->setGeometry(cCancelLeft, cButtonTop, cButtonWidth, cButtonHeight);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Needs the children to exist, since it places the label and both strip widgets.
    PlaceBottom();
    SetDlgType(mtInformation);
}

TfCloseDialog::~TfCloseDialog() = default;

void TfCloseDialog::PlaceBottom()
{
    laButtons->setGeometry(0, height() - cButtonsHeight, width(), cButtonsHeight);
    reButtons->setGeometry(0, 0, laButtons->width(), laButtons->height());
    // The text starts at 22 + 32 + 12 = 66, which leaves 380 - 66 - 16 = 298 pixels at the initial
    // width. The clamps to 0 below keep a very small dialog from giving a negative size.
    const int32_t Left = cPictureLeft + cPictureSize + cTextLeftMargin;
    lblMain->setGeometry(Left, cTextTopMargin, std::max(0, width() - Left - cTextRightMargin),
                         std::max(0, height() - cButtonsHeight - cTextTopMargin - cTextBottomMargin));
}

void TfCloseDialog::resizeEvent(QResizeEvent* AEvent)
{
    QDialog::resizeEvent(AEvent);
    PlaceBottom();
}

void TfCloseDialog::SetDlgType(TMsgDlgType ADlgType)
{
    FPictureIndex = ADlgType == mtConfirmation ? cPictureConfirmation : cPictureInformation;
    const QStyle::StandardPixmap Kind =
        FPictureIndex == cPictureConfirmation ? QStyle::SP_MessageBoxQuestion : QStyle::SP_MessageBoxInformation;
    const qreal Scale = GetScreenScale();
    // The size is in logical pixels and the scale picks the resolution: at 1.5 the picture has 48
    // pixels a side but still covers 32.
    QPixmap Picture = style()->standardIcon(Kind).pixmap(QSize(cPictureSize, cPictureSize), Scale);
    imgMain->setPixmap(Picture);
}

void TfCloseDialog::SetButtons(TMsgDlgButtons AButtons)
{
    const bool HasOk = (AButtons & mbOK) == mbOK;
    // Compared with the whole mask, so that mbOK alone does not bring up Cancel.
    const bool HasCancel = (AButtons & mbOKCancel) == mbOKCancel;
    btnOk->setVisible(HasOk);
    btnCancel->setVisible(HasCancel);
    // Without Cancel the one button stands where Cancel would.
    btnOk->move(HasCancel ? btnCancel->x() - (cCancelLeft - cOkLeft) : btnCancel->x(), btnOk->y());
    if (!HasCancel)
        btnOk->setDefault(true);
    // Moving OK to the left can bring it up against the check box, so the width is checked again.
    FitWidth();
}

void TfCloseDialog::SetText(const QString& AText)
{
    lblMain->setText(AText);
}

void TfCloseDialog::SetCheckBoxText(const QString& AText)
{
    cbDontAsk->setText(AText);
    // The check box gets its new width first, because FitWidth measures from its right edge.
    FitControlWidth(cbDontAsk, cCheckBoxMargin, 0);
    FitWidth();
}

bool TfCloseDialog::CheckBoxChecked() const
{
    return cbDontAsk->isChecked();
}

void TfCloseDialog::SetCheckBoxChecked(bool AValue)
{
    cbDontAsk->setChecked(AValue);
}

void TfCloseDialog::FitWidth()
{
    // isVisibleTo asks whether the button would show together with the dialog; isVisible would be
    // false for both while the dialog is still hidden.
    const int32_t X = btnOk->isVisibleTo(this) ? btnOk->x() : btnCancel->x();
    // A check box 200 wide with OK at 196 gives 12 + 200 + 16 - 196 = 32, so the dialog grows to
    // 412 and the buttons move to 228 and 320. A second call then finds 0 and changes nothing. The
    // dialog is not narrowed again for a shorter text.
    const int32_t Delta =
        static_cast<int32_t>(std::lround(double(cbDontAsk->x() + cbDontAsk->width() + cCheckBoxGap - X)));
    if (Delta <= 0)
        return;
    setFixedSize(width() + Delta, height());
    // The buttons keep their place at the right edge.
    btnOk->move(btnOk->x() + Delta, btnOk->y());
    btnCancel->move(btnCancel->x() + Delta, btnCancel->y());
}

int32_t ShowCloseDialog(QWidget* AOwner, TMsgDlgType ADlgType, TMsgDlgButtons AButtons, const std::string& AText,
                        const std::string& ACheckBoxText, bool& AFlag)
{
    try {
        // exec runs its own event loop, so a second request can arrive while the first dialog is
        // open. It is turned away with AFlag untouched.
        if (OpenDialog)
            return 0;
        TfCloseDialog Dialog(AOwner);
        OpenDialog = &Dialog;
        Dialog.SetDlgType(ADlgType);
        Dialog.SetButtons(AButtons);
        Dialog.SetText(ToQString(AText));
        Dialog.SetCheckBoxText(ToQString(ACheckBoxText));
        Dialog.SetCheckBoxChecked(AFlag);
        // Comes after the texts, because they may have widened the dialog. With the owner's centre
        // at (500, 400), a 380 by 132 dialog goes to (310, 334). With neither an owner nor a main
        // form, Qt chooses the place.
        if (QWidget* Owner = AOwner ? AOwner->window() : GetMainForm())
            Dialog.move(Owner->geometry().center() - QPoint(Dialog.width() / 2, Dialog.height() / 2));
        const int Code = Dialog.exec();
        OpenDialog = nullptr;
        // Escape and the close box end in reject, so they count as Cancel.
        const int32_t Result = Code == QDialog::Accepted ? mrOk : mrCancel;
        if (Result == mrOk)
            AFlag = Dialog.CheckBoxChecked();
        return Result;
    } catch (...) {
        OpenDialog = nullptr;
        return 0;
    }
}

bool IsCloseDialogShowing()
{
    return !OpenDialog.isNull();
}
