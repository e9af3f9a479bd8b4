// The program's speed button: the pressed look only while the button stays pressed and is
// pressed, and a stronger fade while it is disabled.
#pragma once

#include <QToolButton>

class TSpeedButton : public QToolButton
{
    Q_OBJECT

public:
    static constexpr float cDisabledOpacity = 0.4f;

    explicit TSpeedButton(QWidget* AParent = nullptr);

    // The opacity of the button while it is disabled.
    float DisabledOpacity() const { return FDisabledOpacity; }
    void SetDisabledOpacity(float AValue);
    // A button that stays pressed toggles IsPressed with each click.
    bool StaysPressed() const { return FStaysPressed; }
    void SetStaysPressed(bool AValue);
    bool IsPressed() const { return FPressedValue; }
    void SetIsPressed(bool AValue);
    // True while the pressed look shows in place of the normal one.
    bool PressedLook() const { return FStaysPressed && FIsPressed; }

protected:
    void paintEvent(QPaintEvent* AEvent) override;

private:
    float FDisabledOpacity = cDisabledOpacity;
    bool FStaysPressed = false;
    // The standard IsPressed, and whether it counts for the look.
    bool FPressedValue = false;
    bool FIsPressed = false;
};
