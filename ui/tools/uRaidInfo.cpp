/*
 * Lets the user enter where a RAID member starts on its disk and how long it is, and answers both
 * in bytes. ShowRaidDiskOptions() builds the dialog, hands it the drive number and the two
 * numbers, and writes the results back only after OK. Typing runs edChangeTracking(), which stores
 * the number and its error flag; UpdateState() then derives the red marks, the buttons and the
 * warning from these and the units. FOffset and FSize hold the numbers in the chosen unit, and
 * ToBytes() converts them on reading.
 */
#include "uRaidInfo.h"

#include "e_uDrives.h"
#include "e_uLanguage.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace {

// The dialog now open; the QPointer becomes null by itself when the dialog is destroyed, also when
// an exception ends it.
QPointer<TfRaidInfo> OpenDialog;

constexpr int32_t cUnitSector = 5;

QString Text(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault)
{
    const std::string Entry = ASection[AIndex];
    return QString::fromStdString(Entry.empty() ? std::string(ADefault) : Entry);
}

// The field's number: a plain signed 64-bit decimal, the empty text as 0. False for anything else.
bool ParseNumber(const QString& AText, int64_t& AValue)
{
    const QString Trimmed = AText.trimmed();
    if (Trimmed.isEmpty()) {
        AValue = 0;
        return true;
    }
    bool Ok = false;
    // Ok turns false for letters and also for numbers beyond 64 bits, such as
    // 12345678901234567890.
    const qlonglong Value = Trimmed.toLongLong(&Ok, 10);
    if (!Ok)
        return false;
    AValue = Value;
    return true;
}

} // namespace

TfRaidInfo::TfRaidInfo(QWidget* AOwner) : QDialog(AOwner)
{
    FormCreate();
}

void TfRaidInfo::FormCreate()
{
    setObjectName(QStringLiteral("fRaidInfo"));
    setWindowTitle(QStringLiteral("RAID disk options"));
    auto* Root = new QVBoxLayout(this);
    auto* Grid = new QGridLayout();
    lblOffset = new QLabel(QStringLiteral("Offset:"), this);
    edOffset = new QLineEdit(this);
    cmbOffsetType = new QComboBox(this);
    lblSize = new QLabel(QStringLiteral("Size:"), this);
    edSize = new QLineEdit(this);
    cmbSizeType = new QComboBox(this);
    for (QComboBox* Units : {cmbOffsetType, cmbSizeType})
        Units->addItems({QStringLiteral("Byte"), QStringLiteral("Kb"), QStringLiteral("Mb"), QStringLiteral("Gb"),
                         QStringLiteral("Tb"), QStringLiteral("Sector")});
    Grid->addWidget(lblOffset, 0, 0);
    Grid->addWidget(edOffset, 0, 1);
    Grid->addWidget(cmbOffsetType, 0, 2);
    Grid->addWidget(lblSize, 1, 0);
    Grid->addWidget(edSize, 1, 1);
    Grid->addWidget(cmbSizeType, 1, 2);
    Root->addLayout(Grid);
    lblAttention =
        new QLabel(QStringLiteral("Attention! The disk offset and the size is larger then the real disk size!"), this);
    lblAttention->setWordWrap(true);
    lblAttention->setTextFormat(Qt::PlainText);
    lblAttention->setStyleSheet(QStringLiteral("color: #FF0000;"));
    Root->addWidget(lblAttention);
    auto* Line = new QFrame(this);
    Line->setFrameShape(QFrame::HLine);
    Line->setStyleSheet(QStringLiteral("color: #C3CAD5;"));
    Root->addWidget(Line);
    auto* Buttons = new QHBoxLayout();
    btnReset = new QPushButton(QStringLiteral("Reset"), this);
    btnOk = new QPushButton(QStringLiteral("Ok"), this);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnOk->setDefault(true);
    Buttons->addWidget(btnReset);
    Buttons->addStretch(1);
    Buttons->addWidget(btnOk);
    Buttons->addWidget(btnCancel);
    Root->addLayout(Buttons);

    edOffset->installEventFilter(this);
    edSize->installEventFilter(this);
    connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    connect(btnReset, &QPushButton::clicked, this, [this] { btnResetClick(); });
    connect(edOffset, &QLineEdit::textChanged, this, [this] { edChangeTracking(true); });
    connect(edSize, &QLineEdit::textChanged, this, [this] { edChangeTracking(false); });
    connect(cmbOffsetType, &QComboBox::currentIndexChanged, this, [this] { UpdateState(); });
    connect(cmbSizeType, &QComboBox::currentIndexChanged, this, [this] { UpdateState(); });
    // The handlers are connected by now, so SetOffset() and SetSize() run edChangeTracking() and
    // UpdateState() while DriveNumber is still -1; showEvent() repeats the check with the real
    // drive.
    ChangeLanguage();
    SetOffset(0);
    SetSize(0);
}

void TfRaidInfo::ChangeLanguage()
{
    setWindowTitle(Text(Lang::e_Raid, 34, "RAID disk options"));
    btnOk->setText(Text(Lang::e_Controls, 0, "Ok"));
    btnCancel->setText(Text(Lang::e_Controls, 1, "Cancel"));
    lblOffset->setText(Text(Lang::e_Raid, 35, "Offset:"));
    lblSize->setText(Text(Lang::e_Raid, 36, "Size:"));
    lblAttention->setText(Text(Lang::e_Raid, 37,
                               "Attention! The disk offset and the size is larger then the real "
                               "disk size!"));
    // The order must be that of UnitBytes(): index 0 is bytes, 1 to 4 are the powers of 1024 and 5
    // is the sector, whose text is entry 4 of the section.
    const QString Units[] = {Text(Lang::s_DiskSize, 5, "Byte"), Text(Lang::s_DiskSize, 6, "Kb"),
                             Text(Lang::s_DiskSize, 7, "Mb"),   Text(Lang::s_DiskSize, 8, "Gb"),
                             Text(Lang::s_DiskSize, 9, "Tb"),   Text(Lang::s_DiskSize, 4, "Sector")};
    for (QComboBox* Combo : {cmbOffsetType, cmbSizeType}) {
        for (int I = 0; I < 6; ++I)
            Combo->setItemText(I, Units[I]);
        Combo->setCurrentIndex(0);
    }
}

// Units 1 to 4 shift by ten bits each: Mb is index 2, so 1 << 20 = 1048576. A sector takes the
// drive's own size, or 512 when the drive is missing or reports none; index 0 and an index of -1
// count as bytes.
int64_t TfRaidInfo::UnitBytes(int32_t AUnit) const
{
    if (AUnit == cUnitSector) {
        const int32_t BytesPerSector = Drives->IsWrongNumber(DriveNumber) ? 0 : Drives->GetBytesPerSector(DriveNumber);
        return BytesPerSector > 0 ? BytesPerSector : 512;
    }
    return AUnit >= 1 && AUnit <= 4 ? int64_t(1) << (10 * AUnit) : 1;
}

// The multiplication is checked because a field accepts any 64-bit number from 0 up: 99999999999
// in Tb does not fit in 64 bits and gives -1, the mark for no valid value.
int64_t TfRaidInfo::ToBytes(int64_t AValue, const QComboBox* AUnit) const
{
    int64_t Result = 0;
    if (AValue < 0 || __builtin_mul_overflow(AValue, UnitBytes(AUnit->currentIndex()), &Result))
        return -1;
    return Result;
}

int64_t TfRaidInfo::Offset() const
{
    return FError ? -1 : ToBytes(FOffset, cmbOffsetType);
}

int64_t TfRaidInfo::Size() const
{
    return ToBytes(FSize, cmbSizeType);
}

// Clearing FError first covers the case that the text stays the same, when textChanged does not
// fire; a changed text sets the flag again through edChangeTracking().
void TfRaidInfo::SetOffset(int64_t AValue)
{
    FOffset = AValue;
    FError = false;
    edOffset->setText(QString::number(AValue));
}

void TfRaidInfo::SetSize(int64_t AValue)
{
    FSize = AValue < 0 ? 0 : AValue;
    edSize->setText(QString::number(AValue));
}

int64_t TfRaidInfo::GetDiskSize() const
{
    return Drives->IsWrongNumber(DriveNumber) ? 0 : Drives->GetSize(DriveNumber);
}

void TfRaidInfo::SetEditError(QLineEdit* AEdit, bool AError)
{
    AEdit->setStyleSheet(AError ? QStringLiteral("color: #FF0000;") : QString());
}

// Runs at each change of a field's text. A valid number is stored and written back in plain form,
// so 007 becomes 7; refused text stays in the field and the stored number keeps its last valid
// value, from which the arrow keys count on.
void TfRaidInfo::edChangeTracking(bool AOffset)
{
    if (FUpdating)
        return;
    QLineEdit* Edit = AOffset ? edOffset : edSize;
    int64_t Value = 0;
    // Negative numbers are no offsets or sizes: they stay in the field, marked, like any other
    // text that is no number.
    const bool Valid = ParseNumber(Edit->text(), Value) && Value >= 0;
    if (Valid) {
        (AOffset ? FOffset : FSize) = Value;
        const QString Plain = QString::number(Value);
        if (Edit->text() != Plain && !Edit->text().trimmed().isEmpty()) {
            // setText() fires textChanged again; the flag makes that inner call return at once.
            FUpdating = true;
            Edit->setText(Plain);
            FUpdating = false;
        } else if (Edit->text().trimmed().isEmpty()) {
            FUpdating = true;
            Edit->setText(QStringLiteral("0"));
            // With the 0 selected, the next digit typed replaces it instead of following it.
            Edit->selectAll();
            FUpdating = false;
        }
    }
    if (AOffset)
        FError = !Valid;
    else
        FSizeError = !Valid;
    UpdateState();
}

void TfRaidInfo::UpdateState()
{
    // A number that overflows in bytes in its unit is no value either.
    const bool OffsetRed = FError || ToBytes(FOffset, cmbOffsetType) < 0;
    int64_t SizeValue = 0;
    const bool SizeRed = FSizeError || !ParseNumber(edSize->text(), SizeValue) || ToBytes(FSize, cmbSizeType) < 0;
    SetEditError(edOffset, OffsetRed);
    SetEditError(edSize, SizeRed);
    btnOk->setEnabled(!OffsetRed && !SizeRed);
    const int64_t DiskSize = GetDiskSize();
    const int64_t OffsetBytes = Offset();
    const int64_t SizeBytes = Size();
    btnReset->setEnabled(OffsetBytes != 0 || SizeBytes != DiskSize);
    int64_t End = 0;
    // On a disk of 4096000 bytes, offset 1 and that full size end at 4096001 and raise the
    // warning; a sum that overflows counts as beyond too. It is a warning only: OK stays enabled.
    const bool Beyond =
        OffsetBytes >= 0 && SizeBytes >= 0 && (__builtin_add_overflow(OffsetBytes, SizeBytes, &End) || DiskSize < End);
    lblAttention->setVisible(!Drives->IsWrongNumber(DriveNumber) && Beyond);
}

// A missing member has no disk to start on, so its offset fields are disabled while the size can
// still be set.
void TfRaidInfo::UpdateEnabled()
{
    const bool Present = !Drives->IsWrongNumber(DriveNumber);
    lblOffset->setEnabled(Present);
    edOffset->setEnabled(Present);
    cmbOffsetType->setEnabled(Present);
}

void TfRaidInfo::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    UpdateEnabled();
    UpdateState();
    edOffset->setFocus();
    edOffset->selectAll();
}

// Up and Down step the stored number by one between 0 and INT64_MAX. Of the other printable keys
// only the digits 0 to 9 pass; keys without printable text, such as Backspace, reach the field,
// and pasted text is checked by edChangeTracking().
bool TfRaidInfo::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    if ((AWatched == edOffset || AWatched == edSize) && AEvent->type() == QEvent::KeyPress) {
        auto* Key = static_cast<QKeyEvent*>(AEvent);
        const bool IsOffset = AWatched == edOffset;
        if (Key->key() == Qt::Key_Up || Key->key() == Qt::Key_Down) {
            int64_t& Value = IsOffset ? FOffset : FSize;
            int64_t Next = Value;
            if (Key->key() == Qt::Key_Up) {
                if (Next < INT64_MAX)
                    ++Next;
            } else if (Next > 0) {
                --Next;
            }
            static_cast<QLineEdit*>(AWatched)->setText(QString::number(Next));
            return true;
        }
        const QString Typed = Key->text();
        if (!Typed.isEmpty() && Typed.at(0).isPrint() &&
            !(Typed.at(0) >= QLatin1Char('0') && Typed.at(0) <= QLatin1Char('9')))
            return true;
    }
    return QDialog::eventFilter(AWatched, AEvent);
}

// HasError() catches text that is no number; the other two catch a number that overflows in its
// unit.
void TfRaidInfo::btnOkClick()
{
    if (!HasError() && Offset() >= 0 && Size() >= 0)
        done(QDialog::Accepted);
}

// Sets offset 0 and the whole disk in bytes; a missing drive gives size 0. The units go back to
// Byte after the numbers, so the last UpdateState() sees the values that belong together.
void TfRaidInfo::btnResetClick()
{
    SetOffset(0);
    SetSize(GetDiskSize());
    cmbOffsetType->setCurrentIndex(0);
    cmbSizeType->setCurrentIndex(0);
    UpdateState();
}

bool ShowRaidDiskOptions(int32_t ADriveNumber, int64_t& AOffset, int64_t& ASize)
{
    if (OpenDialog)
        return false;
    try {
        auto Dialog = std::make_unique<TfRaidInfo>(nullptr);
        OpenDialog = Dialog.get();
        Dialog->DriveNumber = ADriveNumber;
        Dialog->SetOffset(AOffset);
        Dialog->SetSize(ASize);
        if (Dialog->exec() != QDialog::Accepted)
            return false;
        const int64_t Offset = Dialog->Offset();
        const int64_t Size = Dialog->Size();
        if (Offset < 0 || Size < 0)
            return false;
        AOffset = Offset;
        ASize = Size;
        return true;
    } catch (...) {
        return false;
    }
}
