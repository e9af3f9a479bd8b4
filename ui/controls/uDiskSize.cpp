// The disk range picker: the range bar, the number edits and the frame.
#include "uDiskSize.h"

#include "e_uLanguage.h"
#include "uInterfaceFunc.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadioButton>

#include <cmath>

namespace {

// Both colours carry their alpha in the top byte, which is why the painting code goes through
// QColor::fromRgba.
constexpr QRgb cHandleBorderColor = 0xFF8B8B8B;
constexpr QRgb cHandlePressedColor = 0xFFCCE8FF;

// Sets the flag for its lifetime and puts back the value it found.
class TUpdatingScope
{
public:
    // FOld takes the flag before the body raises it. Scopes may therefore nest: an inner one finds
    // true and puts back true, and the outermost one ends the update.
    explicit TUpdatingScope(bool& AFlag) : FFlag(AFlag), FOld(AFlag) { FFlag = true; }
    ~TUpdatingScope() { FFlag = FOld; }
    // A copy would put the old value back a second time, possibly in the middle of another update.
    TUpdatingScope(const TUpdatingScope&) = delete;
    TUpdatingScope& operator=(const TUpdatingScope&) = delete;

private:
    // A reference, so the flag has to outlive the scope.
    bool& FFlag;
    bool FOld;
};

// PrepareInfo passes the control's present text as the default, so an empty language text leaves
// the control as it is.
QString LanguageText(const TLanguageSection& ASection, int32_t AIndex, const QString& ADefault)
{
    const std::string Text = ASection[AIndex];
    return Text.empty() ? ADefault : QString::fromStdString(Text);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TDiskSize
// ---------------------------------------------------------------------------------------------

TDiskSize::TDiskSize(QWidget* AOwner) : QWidget(AOwner)
{
    // Without tracking, move events would arrive only while a button is held, and the cursor could
    // not change over a handle.
    setMouseTracking(true);
    // Pressing a handle leaves the focus where it is, so an edit being typed in does not raise
    // Exited.
    setFocusPolicy(Qt::NoFocus);
    resize(240, cHandleHeight + cLabelHeight);
    // A widget that is not shown yet gets its resizeEvent later, so the handles are placed here
    // for the size just set.
    PlaceHandles();
}

// Raises no OnChanged; that signal is left to dragging. The comparison uses the value before
// limiting, so 1.5 passes it and SetBarFrom then limits it to 1. The end of the range stays, which
// means that ValueSize can change as well.
void TDiskSize::SetValueFrom(double AValue)
{
    if (AValue == FValues.From)
        return;
    SetBarFrom(FValues, AValue);
    PlaceHandles();
}

// Can change ValueFrom too, when the new size does not fit behind the present start. Like
// SetValueFrom it raises no OnChanged.
void TDiskSize::SetValueSize(double AValue)
{
    if (AValue == FValues.Size)
        return;
    SetBarSize(FValues, AValue);
    PlaceHandles();
}

void TDiskSize::SetTextFrom(const QString& AValue)
{
    if (AValue == FTextFrom)
        return;
    FTextFrom = AValue;
    update();
}

void TDiskSize::SetTextTo(const QString& AValue)
{
    if (AValue == FTextTo)
        return;
    FTextTo = AValue;
    update();
}

QRectF TDiskSize::ButtonFromRect() const
{
    return QRectF(FButtonFromX, 0, cHandleWidth, cHandleHeight);
}

QRectF TDiskSize::ButtonToRect() const
{
    return QRectF(FButtonToX, 0, cHandleWidth, cHandleHeight);
}

// A disabled bar paints the chosen part in the track colour, so the selection does not stand out.
QColor TDiskSize::ActiveColor() const
{
    return QColor::fromRgba(isEnabled() ? cActiveColor : cTrackColor);
}

QSize TDiskSize::sizeHint() const
{
    return QSize(240, cHandleHeight + cLabelHeight);
}

// Painting and hit testing use cHandleWidth, so the geometry must carry it as well in place of the
// defaults of TBarGeometry.
TBarGeometry TDiskSize::Geometry() const
{
    TBarGeometry Result;
    Result.Width = width();
    Result.LeftHandleWidth = cHandleWidth;
    Result.RightHandleWidth = cHandleWidth;
    return Result;
}

TDiskSize::THandle TDiskSize::HandleAt(const QPointF& APoint) const
{
    // The right handle first: at the far right both may touch, and only it can move left then.
    if (ButtonToRect().contains(APoint))
        return hTo;
    if (ButtonFromRect().contains(APoint))
        return hFrom;
    return hNone;
}

// Derives the handle positions from FValues and the current width. The free function needs the
// leading :: because this method hides its name. Dragging goes the other way, from positions to
// values, and does not come through here.
void TDiskSize::PlaceHandles()
{
    ::PlaceHandles(FValues, Geometry(), FButtonFromX, FButtonToX);
    update();
}

void TDiskSize::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    const double Width = width();
    const QColor Track = QColor::fromRgba(cTrackColor);
    // The track is painted in pieces around the handles: left of the left one, right of the right
    // one, and the chosen part between them. When the handles touch, the middle piece has width 0.
    Painter.fillRect(QRectF(0, cTrackTop, FButtonFromX, cTrackHeight), Track);
    const double AfterLeft = FButtonToX + cHandleWidth;
    Painter.fillRect(QRectF(AfterLeft, cTrackTop, Width - AfterLeft, cTrackHeight), Track);
    const double ActiveLeft = FButtonFromX + cHandleWidth;
    Painter.fillRect(QRectF(ActiveLeft, cTrackTop, FButtonToX - ActiveLeft, cTrackHeight), ActiveColor());

    // Switched on after the track, so that the filled rectangles keep hard edges and the rounded
    // handles get smooth ones.
    Painter.setRenderHint(QPainter::Antialiasing);
    for (THandle Handle : {hFrom, hTo}) {
        // The half pixel on each side puts the one-pixel border on pixel centres and keeps it
        // inside the handle's rectangle.
        const QRectF Rect = (Handle == hFrom ? ButtonFromRect() : ButtonToRect()).adjusted(0.5, 0.5, -0.5, -0.5);
        Painter.setPen(QColor::fromRgba(isEnabled() ? cHandleBorderColor : cTrackColor));
        Painter.setBrush(QColor::fromRgba(FPressed == Handle ? cHandlePressedColor : 0xFFFFFFFF));
        Painter.drawRoundedRect(Rect, 2, 2);
    }

    Painter.setPen(QColor::fromRgba(cLabelColor));
    const QRectF Labels(0, cHandleHeight, Width, cLabelHeight);
    Painter.drawText(QRectF(Labels.left(), Labels.top(), 120, Labels.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     FTextFrom);
    // The left text has the first 120 pixels and this one the rest; the limit keeps the width from
    // going negative on a narrower bar.
    Painter.drawText(QRectF(Labels.left() + 120, Labels.top(), std::max(0.0, Width - 120), Labels.height()),
                     Qt::AlignRight | Qt::AlignVCenter, FTextTo);
}

void TDiskSize::mousePressEvent(QMouseEvent* AEvent)
{
    if (AEvent->button() != Qt::LeftButton)
        return;
    FPressed = HandleAt(AEvent->position());
    if (FPressed == hNone)
        return;
    // Remembers where the handle and the mouse were at the press. The moves are measured from this
    // pair, and the mouse in global coordinates.
    FButtonX = FPressed == hFrom ? FButtonFromX : FButtonToX;
    FMouseX = AEvent->globalPosition().x();
    update();
}

void TDiskSize::mouseMoveEvent(QMouseEvent* AEvent)
{
    // Hovering, or a press whose button is no longer down: the cursor is chosen and the values
    // stay as they are.
    if (FPressed == hNone || !(AEvent->buttons() & Qt::LeftButton)) {
        CursorService.SetCursor(this, HandleAt(AEvent->position()) != hNone ? crSizeWE : crDefault);
        return;
    }
    const TBarGeometry Bar = Geometry();
    // The start position plus the whole way of the mouse: a handle pressed at 55 with the mouse at
    // 300 wants 110 when the mouse reaches 355. As limited positions are not added up, a mouse
    // that has overshot an edge must come back the same way before the handle follows.
    const double Wanted = FButtonX + AEvent->globalPosition().x() - FMouseX;
    if (FPressed == hFrom)
        FButtonFromX = DragLeftHandle(Wanted, FButtonToX, Bar);
    else
        FButtonToX = DragRightHandle(Wanted, FButtonFromX, Bar);
    // A bar not wider than its handles keeps its values.
    ValuesFromHandles(FButtonFromX, FButtonToX, Bar, FValues);
    // PlaceHandles is not needed here, since the positions were set directly and the values follow
    // from them.
    update();
    emit OnChanged(this);
}

// Raises no OnChanged, as the moves have already reported the values.
void TDiskSize::mouseReleaseEvent(QMouseEvent* AEvent)
{
    if (AEvent->button() != Qt::LeftButton)
        return;
    FPressed = hNone;
    update();
}

// FValues hold fractions, so a new width moves the handles and leaves the chosen range alone.
void TDiskSize::resizeEvent(QResizeEvent*)
{
    PlaceHandles();
}

void TDiskSize::changeEvent(QEvent* AEvent)
{
    if (AEvent->type() == QEvent::EnabledChange) {
        // A disabled widget receives no mouse release, so a running drag has to end here;
        // otherwise the handle would still count as pressed once the bar is enabled again.
        FPressed = hNone;
        update();
    }
    QWidget::changeEvent(AEvent);
}

// ---------------------------------------------------------------------------------------------
// TDiskSizeEdit
// ---------------------------------------------------------------------------------------------

TDiskSizeEdit::TDiskSizeEdit(QWidget* AParent) : QLineEdit(AParent) {}

// Filters single keys only. Keys without printable text, such as the arrows or Backspace, and
// combinations with Ctrl or Meta go to QLineEdit. Pasting therefore passes unfiltered, and
// ReadTypedNumber has to cope with what arrives.
void TDiskSizeEdit::keyPressEvent(QKeyEvent* AEvent)
{
    const QString Text = AEvent->text();
    const bool Command = AEvent->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    if (!Text.isEmpty() && !Command && Text.at(0).isPrint()) {
        // The same default locale as in TfrmDiskSize::NumberFormat, so the separators let through
        // here are the ones the frame reads.
        const QLocale Locale;
        bool Allowed = Text == Locale.decimalPoint() || Text == Locale.groupSeparator();
        if (!Allowed) {
            Allowed = true;
            // Compares with the ASCII digits, as QChar's own digit test would also accept those of
            // other scripts.
            for (QChar Char : Text)
                Allowed = Allowed && Char >= u'0' && Char <= u'9';
        }
        if (!Allowed) {
            // Marks the key as handled, so that the refused character does not travel on to the
            // parent widget.
            AEvent->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(AEvent);
}

void TDiskSizeEdit::focusOutEvent(QFocusEvent* AEvent)
{
    QLineEdit::focusOutEvent(AEvent);
    emit Exited();
}

// ---------------------------------------------------------------------------------------------
// TfrmDiskSize
// ---------------------------------------------------------------------------------------------

TfrmDiskSize::TfrmDiskSize(QWidget* AOwner) : QWidget(AOwner)
{
    resize(cWidth, cHeight);
    setMinimumHeight(cHeight);

    rbFullData = new QRadioButton(QStringLiteral("Full Data"), this);
    rbFullData->setGeometry(0, 0, 160, 19);
    rbFullData->setChecked(true);
    rbPartialContent = new QRadioButton(QStringLiteral("Partial Content"), this);
    rbPartialContent->setGeometry(0, 26, 160, 19);

    cmbUnits = new QComboBox(this);
    cmbUnits->setGeometry(254, 24, 100, 22);
    // The order must match UnitOfIndex, from 0 for sectors to 5 for TB, and the language texts
    // from index 4 on in PrepareInfo.
    for (const char* Unit : {"Sectors", "Bytes", "KB", "MB", "GB", "TB"})
        cmbUnits->addItem(QString::fromLatin1(Unit));
    cmbUnits->setCurrentIndex(0);

    lblStart = new QLabel(QStringLiteral("Start from"), this);
    lblStart->setGeometry(0, 70, 80, 19);
    lblStart->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    edStart = new TDiskSizeEdit(this);
    edStart->setGeometry(84, 68, 100, 22);
    edStart->setText(QStringLiteral("0"));
    lblSize = new QLabel(QStringLiteral("Size"), this);
    lblSize->setGeometry(190, 70, 60, 19);
    lblSize->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    edSize = new TDiskSizeEdit(this);
    edSize->setGeometry(254, 68, 100, 22);
    edSize->setText(QStringLiteral("0"));
    for (QWidget* Control :
         {static_cast<QWidget*>(cmbUnits), static_cast<QWidget*>(edSize), static_cast<QWidget*>(edStart),
          static_cast<QWidget*>(lblSize), static_cast<QWidget*>(lblStart)})
        Control->setEnabled(false);

    FDiskSizeObject = new TDiskSize(this);
    FDiskSizeObject->setGeometry(0, cBarTop, width(), FDiskSizeObject->sizeHint().height());
    FDiskSizeObject->setEnabled(false);

    // One radio button always turns off as the other turns on: one signal per switch.
    connect(rbFullData, &QRadioButton::toggled, this, [this] { rbChange(); });
    connect(cmbUnits, &QComboBox::currentIndexChanged, this, [this] { cmbUnitsChange(); });
    // textChanged also fires for setText from code, which is why the handlers look at FUpdating.
    // The connections are made after the first texts are set, so construction triggers none of
    // them.
    connect(edStart, &QLineEdit::textChanged, this, [this] { edStartChangeTracking(); });
    connect(edSize, &QLineEdit::textChanged, this, [this] { edSizeChangeTracking(); });
    connect(edStart, &TDiskSizeEdit::Exited, this, [this] { edExit(); });
    connect(edSize, &TDiskSizeEdit::Exited, this, [this] { edExit(); });
    connect(FDiskSizeObject, &TDiskSize::OnChanged, this, [this] { DiskSizeObjectChanged(); });
    // The connections saw no change of the unit box, so the unit and its multiplier are taken once
    // by hand.
    TakeUnit();
}

TfrmDiskSize::~TfrmDiskSize()
{
    // The children go after this destructor; the edit that has the focus loses it then and must
    // not call back into a frame that is gone.
    for (QObject* Child : children())
        QObject::disconnect(Child, nullptr, this, nullptr);
}

TNumberFormat TfrmDiskSize::NumberFormat()
{
    const QLocale Locale;
    TNumberFormat Result;
    Result.DecimalSeparator = Locale.decimalPoint().toStdString();
    Result.ThousandSeparator = Locale.groupSeparator().toStdString();
    return Result;
}

void TfrmDiskSize::PrepareInfo(bool AFullData)
{
    rbFullData->setText(LanguageText(Lang::s_DiskSize, 0, rbFullData->text()));
    rbPartialContent->setText(LanguageText(Lang::s_DiskSize, 1, rbPartialContent->text()));
    lblStart->setText(LanguageText(Lang::s_DiskSize, 2, lblStart->text()));
    lblSize->setText(LanguageText(Lang::s_DiskSize, 3, lblSize->text()));
    // The items are renamed in place, which keeps their order and the current index. The six units
    // use the language texts 4 to 9.
    for (int I = 0; I < cmbUnits->count(); ++I)
        cmbUnits->setItemText(I, LanguageText(Lang::s_DiskSize, 4 + I, cmbUnits->itemText(I)));
    TUpdatingScope Updating(FUpdating);
    if (AFullData)
        rbFullData->setChecked(true);
    else
        rbPartialContent->setChecked(true);
    // rbChange returns at once while FUpdating is set, so the enabled states are brought up to
    // date here.
    UpdateEnabled();
    cmbUnits->setCurrentIndex(0);
    // setCurrentIndex raises no signal when the box already stands at 0, so the unit is taken here
    // in either case.
    TakeUnit();
}

// The bar keeps its fractions: a start at 0.5 stays in the middle of the new drive, and the texts
// are rewritten to match.
void TfrmDiskSize::SetDiskSize(int64_t AValue)
{
    TUpdatingScope Updating(FUpdating);
    FDiskSize = AValue;
    RefreshTexts();
    UpdateEnabled();
}

void TfrmDiskSize::SetBytesPerSector(int32_t AValue)
{
    // Only texts and enabled states change: the rewritten edits raise nothing either.
    TUpdatingScope Updating(FUpdating);
    FBytesPerSector = AValue;
    // Comes before the texts, because in sectors the multiplier is the sector size itself.
    TakeUnit();
    RefreshTexts();
    UpdateEnabled();
}

// The range is read from the edits and not from the bar, so code that moves the bar must rewrite
// the texts before anyone asks for sectors.
TDiskRangeInput TfrmDiskSize::RangeInput() const
{
    TDiskRangeInput Result;
    Result.FullData = !rbPartialContent->isChecked();
    Result.StartText = edStart->text().toStdString();
    Result.SizeText = edSize->text().toStdString();
    Result.Unit = FSizeUnit;
    Result.DiskSize = FDiskSize;
    Result.BytesPerSector = FBytesPerSector;
    Result.Format = NumberFormat();
    return Result;
}

int64_t TfrmDiskSize::FirstSector() const
{
    return ReadFirstSector(RangeInput());
}

// Moves the start and holds the end, so when both values are set this one goes before
// SetSectorsCount. On a full bar of 1000 sectors, start 200 and then count 100 gives exactly that;
// the other way round the end is already at 100 and the size falls to 0.
void TfrmDiskSize::SetFirstSector(int64_t AValue)
{
    TUpdatingScope Updating(FUpdating);
    double Fraction = 0;
    if (HasDrive() && GetSectorsFraction(AValue, FBytesPerSector, FDiskSize, Fraction))
        FDiskSizeObject->SetValueFrom(Fraction);
    RefreshTexts();
    UpdateEnabled();
}

int64_t TfrmDiskSize::SectorsCount() const
{
    return ReadSectorsCount(RangeInput());
}

// Holds the start unless the size does not fit behind it. No OnChanged is raised, as FUpdating
// silences the handlers.
void TfrmDiskSize::SetSectorsCount(int64_t AValue)
{
    TUpdatingScope Updating(FUpdating);
    double Fraction = 0;
    if (HasDrive() && GetSectorsFraction(AValue, FBytesPerSector, FDiskSize, Fraction))
        FDiskSizeObject->SetValueSize(Fraction);
    RefreshTexts();
    UpdateEnabled();
}

bool TfrmDiskSize::FullData() const
{
    return rbFullData->isChecked();
}

void TfrmDiskSize::SetFullData(bool AValue)
{
    TUpdatingScope Updating(FUpdating);
    // Checking the other button is what switches: Qt does not let the checked button of an
    // exclusive group be unchecked directly.
    if (AValue)
        rbFullData->setChecked(true);
    else
        rbPartialContent->setChecked(true);
    UpdateEnabled();
}

void TfrmDiskSize::resizeEvent(QResizeEvent*)
{
    // The new width reaches TDiskSize::resizeEvent, which places the handles again.
    FDiskSizeObject->setGeometry(0, cBarTop, width(), FDiskSizeObject->height());
}

bool TfrmDiskSize::HasDrive() const
{
    // A drive without sectors of a usable size is treated as no drive at all.
    return FDiskSize > 0 && FBytesPerSector > 0;
}

// FSizeUnit and FDiskMultiplier belong together and are derived, so this has to run after a change
// of the unit box or of the sector size.
void TfrmDiskSize::TakeUnit()
{
    FSizeUnit = UnitOfIndex(cmbUnits->currentIndex());
    FDiskMultiplier = GetUnitMultiplier(FSizeUnit, FBytesPerSector);
}

void TfrmDiskSize::RefreshTexts()
{
    // Needed here as well, because edExit and DiskSizeObjectChanged call without a scope of their
    // own. Otherwise setText would feed the rounded text back into the bar through the change
    // handlers.
    TUpdatingScope Updating(FUpdating);
    const auto Text = [this](double AFraction) {
        return QString::fromStdString(GetRangeText(AFraction, FDiskSize, FSizeUnit, FDiskMultiplier));
    };
    // Fraction 1 is the end of the drive, so this label shows the drive's size in the current
    // unit.
    FDiskSizeObject->SetTextTo(Text(1));
    edStart->setText(Text(FDiskSizeObject->ValueFrom()));
    edSize->setText(Text(FDiskSizeObject->ValueSize()));
}

void TfrmDiskSize::UpdateEnabled()
{
    const bool Drive = HasDrive();
    // The choice between whole and part needs a drive; the controls of the part need the partial
    // choice too.
    const bool Part = Drive && rbPartialContent->isChecked();
    rbFullData->setEnabled(Drive);
    rbPartialContent->setEnabled(Drive);
    for (QWidget* Control :
         {static_cast<QWidget*>(cmbUnits), static_cast<QWidget*>(lblSize), static_cast<QWidget*>(lblStart),
          static_cast<QWidget*>(edStart), static_cast<QWidget*>(edSize), static_cast<QWidget*>(FDiskSizeObject)})
        Control->setEnabled(Part);
}

void TfrmDiskSize::rbChange()
{
    if (FUpdating)
        return;
    UpdateEnabled();
    emit OnChanged(this);
}

// Shows the same range in another unit, for example 1,024 MB for a start of 1 GB, and so raises no
// OnChanged. The unit must be taken before the texts are made from it.
void TfrmDiskSize::cmbUnitsChange()
{
    TUpdatingScope Updating(FUpdating);
    TakeUnit();
    RefreshTexts();
}

void TfrmDiskSize::edStartChangeTracking()
{
    if (FUpdating)
        return;
    {
        TUpdatingScope Updating(FUpdating);
        TTypedNumber Number;
        double Fraction = 0;
        // An unreadable text, perhaps half typed, leaves the bar as it was, stays in the edit and
        // raises no signal.
        if (!ReadTypedNumber(edStart->text().toStdString(), NumberFormat(), Number) ||
            !GetBarFraction(Number, FSizeUnit, FDiskMultiplier, FDiskSize, Fraction))
            return;
        const double OldSize = FDiskSizeObject->ValueSize();
        FDiskSizeObject->SetValueFrom(Fraction);
        // Only the other edit is rewritten, and only when its value moved. Rewriting the one being
        // typed in would turn "2." into "2" and take the separator away.
        if (FDiskSizeObject->ValueSize() != OldSize)
            edSize->setText(QString::fromStdString(
                GetRangeText(FDiskSizeObject->ValueSize(), FDiskSize, FSizeUnit, FDiskMultiplier)));
    }
    // The scope has closed by now, so changes that a listener makes to the controls are handled
    // normally.
    emit OnChanged(this);
}

void TfrmDiskSize::edSizeChangeTracking()
{
    if (FUpdating)
        return;
    {
        TUpdatingScope Updating(FUpdating);
        TTypedNumber Number;
        double Fraction = 0;
        if (!ReadTypedNumber(edSize->text().toStdString(), NumberFormat(), Number) ||
            !GetBarFraction(Number, FSizeUnit, FDiskMultiplier, FDiskSize, Fraction))
            return;
        // The mirror of the start edit: a size of 0.8 behind a start of 0.5 moves the start to
        // 0.2, and the start's text must follow.
        const double OldFrom = FDiskSizeObject->ValueFrom();
        FDiskSizeObject->SetValueSize(Fraction);
        if (FDiskSizeObject->ValueFrom() != OldFrom)
            edStart->setText(QString::fromStdString(
                GetRangeText(FDiskSizeObject->ValueFrom(), FDiskSize, FSizeUnit, FDiskMultiplier)));
    }
    emit OnChanged(this);
}

// Once typing is over, the edits take the bar's values in their standard form, which also replaces
// unreadable or excessive input.
void TfrmDiskSize::edExit()
{
    RefreshTexts();
}

void TfrmDiskSize::DiskSizeObjectChanged()
{
    if (FUpdating)
        return;
    // The texts come first, because a listener that asks for FirstSector or SectorsCount gets what
    // the edits say.
    RefreshTexts();
    emit OnChanged(this);
}
