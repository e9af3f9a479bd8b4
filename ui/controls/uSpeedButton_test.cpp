// Tests of the program's speed button: the pressed look only while it stays pressed and is
// pressed, the toggle of a button that stays pressed, and the opacity while disabled.
#include "uSpeedButton.h"

#include "UiTestSupport.h"

#include <QImage>
#include <QTest>

namespace {

// The look is tested by comparing grabbed images of buttons of the same size and state, so the
// tests need no knowledge of how the style draws. The flags are checked next to the images, and
// clicks go through simulated mouse events.
class SpeedButtonTest : public TUiTest
{};

QImage Look(TSpeedButton& AButton)
{
    AButton.repaint();
    return AButton.grab().toImage();
}

} // namespace

TEST_F(SpeedButtonTest, ThePressedLookNeedsStaysPressedAndIsPressed)
{
    struct
    {
        bool StaysPressed;
        bool IsPressed;
        bool PressedLook;
    } const Cases[] = {
        {false, false, false},
        {false, true, false},
        {true, false, false},
        {true, true, true},
    };
    TSpeedButton Normal;
    Normal.resize(40, 30);
    Normal.show();
    // The reference is a button whose flags were never touched; the size matches the buttons
    // below, as images of different sizes would differ anyway.
    const QImage NormalLook = Look(Normal);
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.StaysPressed) + std::to_string(Case.IsPressed));
        TSpeedButton Button;
        Button.resize(40, 30);
        Button.show();
        Button.SetStaysPressed(Case.StaysPressed);
        Button.SetIsPressed(Case.IsPressed);
        // IsPressed gives back the value as written, even for {false, true}, where it has no
        // effect on the look.
        EXPECT_EQ(Button.IsPressed(), Case.IsPressed);
        EXPECT_EQ(Button.PressedLook(), Case.PressedLook);
        EXPECT_EQ(Look(Button) != NormalLook, Case.PressedLook) << "only the pressed look differs from the normal one";
    }
}

TEST_F(SpeedButtonTest, IsPressedWrittenBeforeStaysPressedDoesNotCount)
{
    TSpeedButton Button;
    Button.SetIsPressed(true);
    // The first write stored the value but not the look, as the button did not stay pressed then,
    // and this call does not work the look out again. Writing IsPressed once more does.
    Button.SetStaysPressed(true);
    EXPECT_FALSE(Button.PressedLook());
    Button.SetIsPressed(true);
    EXPECT_TRUE(Button.PressedLook());
}

TEST_F(SpeedButtonTest, AButtonThatStaysPressedTogglesWithEachClick)
{
    TSpeedButton Button;
    Button.resize(40, 30);
    Button.show();
    Button.SetStaysPressed(true);
    QTest::mouseClick(&Button, Qt::LeftButton);
    EXPECT_TRUE(Button.IsPressed());
    EXPECT_TRUE(Button.PressedLook());
    QTest::mouseClick(&Button, Qt::LeftButton);
    EXPECT_FALSE(Button.IsPressed());

    TSpeedButton Plain;
    Plain.resize(40, 30);
    Plain.show();
    QTest::mouseClick(&Plain, Qt::LeftButton);
    // Without StaysPressed the click handler leaves the value alone.
    EXPECT_FALSE(Plain.IsPressed());
}

TEST_F(SpeedButtonTest, ADisabledButtonFadesToItsDisabledOpacity)
{
    TSpeedButton Button;
    EXPECT_FLOAT_EQ(Button.DisabledOpacity(), 0.4f);
    Button.setText("Sort");
    Button.resize(60, 30);
    Button.show();
    const QImage Enabled = Look(Button);
    Button.setEnabled(false);
    const QImage Faded = Look(Button);
    // The button is still disabled, so the style's own disabled drawing is in both images and only
    // the opacity can make Faded and Opaque differ.
    Button.SetDisabledOpacity(1);
    const QImage Opaque = Look(Button);
    EXPECT_NE(Faded, Opaque);
    EXPECT_NE(Faded, Enabled);
}
