// The go-to dialog.
#include "uGoTo.h"

#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <charconv>

namespace {

// Set only while ShowGoTo runs its dialog; it both refuses a second dialog and lets GoToDialog
// find the first.
QPointer<TfGoTo> OpenDialog;
// The four remembered values live as long as the program and are written together, after OK or by
// ResetGoToMemory.
bool RememberedHexMode = false;
int64_t RememberedPosition = 0;
TGotoType RememberedGotoType = gtByte;
TGotoOffsetType RememberedOffsetType = gotAbsolute;

// A language entry, or the built-in text while none is loaded.
QString Text(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault)
{
    const std::string Entry = ASection[AIndex];
    return QString::fromStdString(Entry.empty() ? std::string(ADefault) : Entry);
}

} // namespace

std::string GotoThousandsSeparator()
{
    std::string Result;
    // Formats 1000 and keeps what is not a digit: "1,000" gives ",", "1000" gives an empty text. A
    // separator of several UTF-8 bytes stays whole, since none of its bytes is a digit.
    for (char C : FormatNumber(1000))
        if (C < '0' || C > '9')
            Result.push_back(C);
    return Result;
}

std::string GotoPositionText(int64_t APosition, bool AHexMode)
{
    if (!AHexMode)
        return std::to_string(APosition);
    // 64 bits need at most 16 hexadecimal digits. The cast to unsigned turns -1 into sixteen F
    // instead of "-1"; to_chars writes no end mark, so the text is cut at Result.ptr.
    char Buffer[17] = {};
    const auto Result = std::to_chars(Buffer, Buffer + 16, static_cast<uint64_t>(APosition), 16);
    std::string Text(Buffer, Result.ptr);
    return UpperCaseAscii(Text);
}

bool ParseGotoPosition(const std::string& AText, bool AHexMode, int64_t& APosition)
{
    std::string Text = AText;
    const std::string Separator = GotoThousandsSeparator();
    // An empty separator would be found at every place and erase nothing, so the loop would never
    // end. After an erase the search goes on at the same place, because the rest of the text has
    // moved there.
    if (!Separator.empty())
        for (size_t At = Text.find(Separator); At != std::string::npos; At = Text.find(Separator, At))
            Text.erase(At, Separator.size());
    std::erase_if(Text, [](char C) { return C == ' ' || C == '\t'; });
    if (Text.empty()) {
        APosition = 0;
        return true;
    }
    int64_t Value = 0;
    if (AHexMode) {
        if (!HexToInt64(Text, Value))
            return false;
    } else {
        // from_chars takes a leading minus and ignores the locale. It stops at the first foreign
        // character, so "12a" is refused because the end was not reached, while a number too large
        // for 64 bits sets ec.
        const auto Result = std::from_chars(Text.data(), Text.data() + Text.size(), Value, 10);
        if (Result.ec != std::errc() || Result.ptr != Text.data() + Text.size())
            return false;
    }
    APosition = Value;
    return true;
}

bool GotoCharAccepted(char16_t AChar, bool AHexMode)
{
    if (AChar > 255)
        return false;
    // The minus is let in at any place; whether it makes sense there is left to ParseGotoPosition.
    if ((AChar >= u'0' && AChar <= u'9') || AChar == u'-')
        return true;
    const std::string Separator = GotoThousandsSeparator();
    // The cast keeps a separator byte above 127 from turning negative where char is signed, which
    // would never equal AChar.
    if (Separator.size() == 1 && AChar == static_cast<uint8_t>(Separator[0]))
        return true;
    return AHexMode && ((AChar >= u'A' && AChar <= u'F') || (AChar >= u'a' && AChar <= u'f'));
}

int64_t GotoArrowStep(bool AUp, bool ACtrl, bool AHexMode)
{
    // Ctrl moves by one unit of the second digit: 16 in hexadecimal, 10 in decimal.
    const int64_t Step = ACtrl ? (AHexMode ? 16 : 10) : 1;
    return AUp ? Step : -Step;
}

// The English texts set here are replaced by ChangeLanguage at the end. The controls have the
// dialog or its layout as owner, so Qt deletes them with it.
TfGoTo::TfGoTo(QWidget* AParent) : QDialog(AParent ? AParent : GetMainForm())
{
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Goto"));
    setFixedSize(400, 212);
    lblPosition = new QLabel(QStringLiteral("Position:"), this);
    edPosition = new QLineEdit(this);
    cmbBytes = new QComboBox(this);
    cbHex = new QCheckBox(QStringLiteral("Hex mode"), this);
    rbAbsolute = new QRadioButton(QStringLiteral("Absolute offset"), this);
    rbRelative = new QRadioButton(QStringLiteral("Relative offset"), this);
    auto* Group = new QButtonGroup(this);
    Group->addButton(rbAbsolute);
    Group->addButton(rbRelative);
    rbAbsolute->setChecked(true);
    btnGo = new QPushButton(QStringLiteral("Go"), this);
    btnGo->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    tmrUpdatePosition = new QTimer(this);
    // The short single shot puts the reading of the text off until the key has been handled, and
    // keys in quick succession are read together.
    tmrUpdatePosition->setInterval(1);
    tmrUpdatePosition->setSingleShot(true);

    auto* Layout = new QGridLayout(this);
    Layout->addWidget(lblPosition, 0, 0, 1, 2);
    Layout->addWidget(edPosition, 1, 0);
    Layout->addWidget(cmbBytes, 1, 1);
    Layout->addWidget(cbHex, 2, 0);
    Layout->addWidget(rbAbsolute, 3, 0);
    Layout->addWidget(rbRelative, 3, 1);
    auto* Buttons = new QHBoxLayout();
    Buttons->addStretch();
    Buttons->addWidget(btnGo);
    Buttons->addWidget(btnCancel);
    Layout->addLayout(Buttons, 4, 0, 1, 2);

    connect(btnGo, &QPushButton::clicked, this, &TfGoTo::btnGoClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cbHex, &QCheckBox::toggled, this, &TfGoTo::cbHexChange);
    // textEdited reports the user's changes only. The setText in SetPosition does not raise it, so
    // rewriting the text does not start the timer again.
    connect(edPosition, &QLineEdit::textEdited, this, &TfGoTo::edPositionChangeTracking);
    connect(tmrUpdatePosition, &QTimer::timeout, this, &TfGoTo::tmrUpdatePositionTimer);
    edPosition->installEventFilter(this);

    // FormCreate.
    ChangeLanguage();
    SetPosition(0);
}

void TfGoTo::ChangeLanguage()
{
    setWindowTitle(Text(Lang::s_Goto, 0, "Goto"));
    lblPosition->setText(Text(Lang::s_Goto, 2, "Position:"));
    // Emptied first so that a second call does not double the entries. GotoType and SetGotoType
    // rely on this order: 0 byte, 1 sector, 2 line.
    cmbBytes->clear();
    cmbBytes->addItem(Text(Lang::s_Goto, 3, "Byte"));
    cmbBytes->addItem(Text(Lang::s_Goto, 4, "Sector"));
    cmbBytes->addItem(Text(Lang::s_Goto, 5, "Line"));
    cmbBytes->setCurrentIndex(0);
    cbHex->setText(Text(Lang::s_Goto, 6, "Hex mode"));
    rbAbsolute->setText(Text(Lang::s_Goto, 7, "Absolute offset"));
    rbRelative->setText(Text(Lang::s_Goto, 8, "Relative offset"));
    btnGo->setText(Text(Lang::s_Goto, 1, "Go"));
    btnCancel->setText(Text(Lang::e_Controls, 1, "Cancel"));
    FitControlWidth(rbAbsolute, 14, 0);
    FitControlWidth(rbRelative, 14, 0);
}

void TfGoTo::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    edPosition->setFocus();
    // With everything selected, the first typed digit replaces the remembered position.
    edPosition->selectAll();
}

bool TfGoTo::HexMode() const
{
    return cbHex->isChecked();
}

void TfGoTo::SetHexMode(bool AValue)
{
    cbHex->setChecked(AValue);
}

void TfGoTo::SetPosition(int64_t AValue)
{
    FPosition = AValue;
    // setText moves the caret to the end, so it is put back, limited to the new length: caret 5 in
    // "1,000" becomes 4 in "1000".
    const int Caret = edPosition->cursorPosition();
    edPosition->setText(QString::fromStdString(GotoPositionText(AValue, HexMode())));
    edPosition->setCursorPosition(std::min<int>(Caret, static_cast<int>(edPosition->text().size())));
    SetPositionError(false);
}

TGotoType TfGoTo::GotoType() const
{
    switch (cmbBytes->currentIndex()) {
    case 1:
        return gtSector;
    case 2:
        return gtLine;
    default:
        return gtByte;
    }
}

void TfGoTo::SetGotoType(TGotoType AValue)
{
    cmbBytes->setCurrentIndex(AValue == gtSector ? 1 : AValue == gtLine ? 2 : 0);
}

TGotoOffsetType TfGoTo::OffsetType() const
{
    return rbRelative->isChecked() ? gotRelative : gotAbsolute;
}

void TfGoTo::SetOffsetType(TGotoOffsetType AValue)
{
    (AValue == gotRelative ? rbRelative : rbAbsolute)->setChecked(true);
}

void TfGoTo::cbHexChange()
{
    // The number comes from FPosition, not from the text: 255 changes between "255" and "FF", and
    // a text in error gives way to the last valid number.
    SetPosition(FPosition);
}

void TfGoTo::edPositionChangeTracking()
{
    tmrUpdatePosition->start();
}

void TfGoTo::tmrUpdatePositionTimer()
{
    // Needed when btnGoClick or an arrow key calls this directly: the pending timeout would
    // otherwise read the text a second time.
    tmrUpdatePosition->stop();
    UpdatePosition();
}

void TfGoTo::UpdatePosition()
{
    // A valid text is rewritten in its plain form, "007" as "7". A refused one stays in the box
    // for correction, and FPosition keeps the last valid number.
    int64_t Value = FPosition;
    if (ParseGotoPosition(edPosition->text().toStdString(), HexMode(), Value))
        SetPosition(Value);
    else
        SetPositionError(true);
}

void TfGoTo::SetPositionError(bool AValue)
{
    FPositionError = AValue;
    QPalette Palette = edPosition->palette();
    // The normal colour is taken from the label, since the box's own palette may still be red from
    // an earlier error.
    Palette.setColor(QPalette::Text, AValue ? QColor(Qt::red) : lblPosition->palette().color(QPalette::WindowText));
    edPosition->setPalette(Palette);
}

void TfGoTo::btnGoClick()
{
    // Text typed a moment ago is read first.
    if (tmrUpdatePosition->isActive())
        tmrUpdatePositionTimer();
    // In error the dialog stays open, so an accepted dialog holds a valid position.
    if (!FPositionError)
        accept();
}

bool TfGoTo::eventFilter(QObject* AObject, QEvent* AEvent)
{
    if (AObject != edPosition || AEvent->type() != QEvent::KeyPress)
        return QDialog::eventFilter(AObject, AEvent);
    auto* Key = static_cast<QKeyEvent*>(AEvent);
    if (Key->key() == Qt::Key_Up || Key->key() == Qt::Key_Down) {
        // Text typed just before the arrow is read first, so the step starts from it. If that text
        // is refused, the step starts from the last valid number.
        if (tmrUpdatePosition->isActive())
            tmrUpdatePositionTimer();
        SetPosition(FPosition +
                    GotoArrowStep(Key->key() == Qt::Key_Up, Key->modifiers() & Qt::ControlModifier, HexMode()));
        // The key ends here; the line edit does not see it.
        return true;
    }
    const QString Typed = Key->text();
    // Only single printable characters are checked. Backspace, the caret keys and Ctrl shortcuts
    // pass, so pasted text is judged by the parser alone.
    if (Typed.size() == 1 && Typed[0].isPrint() && !(Key->modifiers() & Qt::ControlModifier) &&
        !GotoCharAccepted(Typed[0].unicode(), HexMode()))
        return true;
    return QDialog::eventFilter(AObject, AEvent);
}

bool ShowGoTo(int64_t& APosition, TGotoType& AGotoType, TGotoOffsetType& AOffsetType)
{
    if (OpenDialog)
        return false;
    TfGoTo Dialog;
    // Set before exec, because GoToDialog is asked from inside the dialog's event loop.
    OpenDialog = &Dialog;
    Dialog.SetHexMode(RememberedHexMode);
    Dialog.SetPosition(RememberedPosition);
    Dialog.SetGotoType(RememberedGotoType);
    Dialog.SetOffsetType(RememberedOffsetType);
    const bool Accepted = Dialog.exec() == QDialog::Accepted;
    OpenDialog = nullptr;
    // After Cancel neither the remembered values nor the caller's variables are touched.
    if (!Accepted)
        return false;
    RememberedHexMode = Dialog.HexMode();
    RememberedPosition = Dialog.Position();
    RememberedGotoType = Dialog.GotoType();
    RememberedOffsetType = Dialog.OffsetType();
    APosition = RememberedPosition;
    AGotoType = RememberedGotoType;
    AOffsetType = RememberedOffsetType;
    return true;
}

TfGoTo* GoToDialog()
{
    return OpenDialog;
}

void ResetGoToMemory()
{
    RememberedHexMode = false;
    RememberedPosition = 0;
    RememberedGotoType = gtByte;
    RememberedOffsetType = gotAbsolute;
}
