// Tests of the program's spin box: the text shown for 0, read back as 0, and Escape kept from the
// standard keys only while there is such a text.
#include "uSpinBox.h"

#include "UiTestSupport.h"

#include <QDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace {

// The tests look at the text in the box's line edit and at the value read back from it, with and
// without a zero text, and then at whether Escape gets through to a dialog around the box.
class SpinBoxTest : public TUiTest
{};

// QSpinBox keeps lineEdit protected; this makes it public for the tests.
class TTestSpinBox : public TSpinBox
{
public:
    using TSpinBox::lineEdit;
};

} // namespace

TEST_F(SpinBoxTest, ZeroTextStandsForTheValueZero)
{
    struct
    {
        const char* ZeroText;
        int Value;
        const char* Shown;
    } const Cases[] = {
        {"none", 0, "none"},
        {"none", 3, "3"},
        {"", 0, "0"},
        {"", 5, "5"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string(Case.ZeroText) + " " + std::to_string(Case.Value));
        TTestSpinBox Box;
        Box.setRange(0, 10);
        Box.setValue(Case.Value);
        // Set after the value on purpose: the text already on show must change without a change of
        // value.
        Box.SetZeroText(Case.ZeroText);
        EXPECT_EQ(Box.lineEdit()->text().toStdString(), Case.Shown);
        // Back to 0 after another value.
        Box.setValue(Case.Value == 0 ? 7 : 0);
        // The step away and back makes the box build its text anew, for example 0, 7, 0 must show
        // "none" again.
        Box.setValue(Case.Value);
        EXPECT_EQ(Box.lineEdit()->text().toStdString(), Case.Shown);
    }

    TTestSpinBox Box;
    Box.setRange(0, 10);
    Box.setValue(4);
    Box.SetZeroText("none");
    // Starts from 4, so the 0 expected below can only come from reading the typed text.
    Box.lineEdit()->setText("none");
    Box.interpretText();
    EXPECT_EQ(Box.value(), 0);
}

TEST_F(SpinBoxTest, EscapeIsKeptOnlyWhileThereIsAZeroText)
{
    for (const char* ZeroText : {"none", ""}) {
        SCOPED_TRACE(ZeroText);
        QDialog Dialog;
        auto* Layout = new QVBoxLayout(&Dialog);
        auto* Box = new TSpinBox(&Dialog);
        Layout->addWidget(Box);
        Box->SetZeroText(ZeroText);
        Dialog.show();
        Box->setFocus();
        // The key must reach the box as the focused widget, so the test waits for the focus.
        ASSERT_TRUE(WaitUntil([&] { return Box->hasFocus(); }));
        QSignalSpy Rejected(&Dialog, &QDialog::rejected);
        QTest::keyClick(Box, Qt::Key_Escape);
        EXPECT_EQ(Rejected.count(), *ZeroText ? 0 : 1) << "the standard keys close the dialog with Escape";
    }
}
