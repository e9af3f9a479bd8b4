// The program's speed button.
#include "uSpeedButton.h"

#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>

// A click toggles the pressed value only while the button stays pressed; the setters store their
// value and ask for a repaint, and painting takes the look from PressedLook.
TSpeedButton::TSpeedButton(QWidget* AParent) : QToolButton(AParent)
{
    setAutoRaise(true);
    connect(this, &QToolButton::clicked, this, [this] {
        if (FStaysPressed)
            SetIsPressed(!FPressedValue);
    });
}

void TSpeedButton::SetDisabledOpacity(float AValue)
{
    FDisabledOpacity = AValue;
    update();
}

void TSpeedButton::SetStaysPressed(bool AValue)
{
    FStaysPressed = AValue;
    update();
}

void TSpeedButton::SetIsPressed(bool AValue)
{
    FPressedValue = AValue;
    // Settled when written: a later SetStaysPressed(true) does not bring the look, so
    // SetStaysPressed has to come first.
    FIsPressed = AValue && FStaysPressed;
    update();
}

void TSpeedButton::paintEvent(QPaintEvent*)
{
    QStylePainter Painter(this);
    if (!isEnabled())
        Painter.setOpacity(FDisabledOpacity);
    QStyleOptionToolButton Option;
    initStyleOption(&Option);
    // The style's own pressed flags are replaced by PressedLook, except while the mouse holds the
    // button down.
    if (PressedLook())
        Option.state |= QStyle::State_On | QStyle::State_Sunken;
    else if (!isDown())
        Option.state &= ~(QStyle::State_On | QStyle::State_Sunken);
    Painter.drawComplexControl(QStyle::CC_ToolButton, Option);
}
