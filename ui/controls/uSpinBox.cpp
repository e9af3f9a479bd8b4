// The program's spin box.
#include "uSpinBox.h"

#include <QKeyEvent>

// Conversion to text, conversion back and validation all treat the zero text as the value 0; with
// an empty zero text each falls through to QSpinBox.
TSpinBox::TSpinBox(QWidget* AParent) : QSpinBox(AParent) {}

void TSpinBox::SetZeroText(const QString& AText)
{
    if (AText == FZeroText)
        return;
    // Stored before the refresh below, which would otherwise show the old text.
    FZeroText = AText;
    // Shows the value again through textFromValue.
    setPrefix(prefix());
}

QString TSpinBox::textFromValue(int AValue) const
{
    if (!FZeroText.isEmpty() && AValue == 0)
        return FZeroText;
    return QSpinBox::textFromValue(AValue);
}

int TSpinBox::valueFromText(const QString& AText) const
{
    if (!FZeroText.isEmpty() && AText == FZeroText)
        return 0;
    return QSpinBox::valueFromText(AText);
}

QValidator::State TSpinBox::validate(QString& AText, int& APosition) const
{
    // Without this the standard check would refuse the text, as it is not a number.
    if (!FZeroText.isEmpty() && AText == FZeroText)
        return QValidator::Acceptable;
    return QSpinBox::validate(AText, APosition);
}

void TSpinBox::keyPressEvent(QKeyEvent* AEvent)
{
    if (!FZeroText.isEmpty() && AEvent->key() == Qt::Key_Escape) {
        // An accepted key does not travel on to the parent, so a dialog around the box stays open.
        AEvent->accept();
        return;
    }
    QSpinBox::keyPressEvent(AEvent);
}
