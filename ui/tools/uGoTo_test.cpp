// Tests of the go-to dialog: the position text in both bases, reading it back under a locale
// with thousands separators, the arrow keys, the error state, and what ShowGoTo remembers.
#include "uGoTo.h"

#include "UiTestSupport.h"
#include "uFunctions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <clocale>
#include <gtest/gtest.h>

namespace {

// Runs each test under a locale whose thousands separator is a comma, with nothing remembered from
// the test before, and puts the former locale back.
class GoToTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        ResetGoToMemory();
        // Copied into a string, because a later setlocale may overwrite the text it returned. It
        // is saved before the early exits below, since TearDown runs after a skip or failure too.
        FSavedLocale = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr) {
            // On a CI machine a missing locale must show as a failure; elsewhere the test is only
            // skipped.
            if (IsCI())
                FAIL() << "missing locale: en_US.UTF-8";
            GTEST_SKIP() << "missing locale: en_US.UTF-8";
        }
        // The settings are read after the locale was set, here and again in TearDown, so they
        // follow the locale in force.
        ReadLocaleSettings();
    }
    void TearDown() override
    {
        std::setlocale(LC_ALL, FSavedLocale.c_str());
        ReadLocaleSettings();
        ResetGoToMemory();
        TUiTest::TearDown();
    }
    // Types into the edit box as a user does and lets the dialog read it.
    static void Type(TfGoTo& ADialog, const QString& AText)
    {
        // The typed keys replace the selected text. If the filter swallows them all, the old text
        // stays.
        ADialog.edPosition->selectAll();
        QTest::keyClicks(ADialog.edPosition, AText);
        // The timer stops once the typed text is due to be read; without the wait the checks could
        // see the raw text.
        WaitUntil([&] { return !ADialog.tmrUpdatePosition->isActive(); });
    }
    // Runs AAction on the dialog that ShowGoTo opens, then ShowGoTo's result.
    static bool Show(const std::function<void(TfGoTo&)>& AAction, int64_t& APosition, TGotoType& AType,
                     TGotoOffsetType& AOffset)
    {
        // ShowGoTo returns only when its dialog closes, so the action is queued first and runs
        // inside the dialog's event loop. The action has to close the dialog, or the call does not
        // return.
        QTimer::singleShot(0, [AAction] {
            TfGoTo* Dialog = nullptr;
            WaitUntil([&] { return (Dialog = GoToDialog()) != nullptr && Dialog->isVisible(); });
            if (Dialog)
                AAction(*Dialog);
        });
        return ShowGoTo(APosition, AType, AOffset);
    }

    std::string FSavedLocale;
};

} // namespace

TEST_F(GoToTest, ThePositionTextInBothBases)
{
    // Each text is checked in both directions; the negative rows pin the 16-digit form, where -2
    // ends in E.
    const struct
    {
        int64_t Position;
        bool Hex;
        const char* Text;
    } Cases[] = {{0, false, "0"},
                 {255, true, "FF"},
                 {255, false, "255"},
                 {-1, false, "-1"},
                 {-1, true, "FFFFFFFFFFFFFFFF"},
                 {-2, true, "FFFFFFFFFFFFFFFE"},
                 {INT64_MAX, true, "7FFFFFFFFFFFFFFF"}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        EXPECT_EQ(GotoPositionText(Case.Position, Case.Hex), Case.Text);
        // No row holds 12345, so a parser that left the variable alone would be noticed.
        int64_t Back = 12345;
        ASSERT_TRUE(ParseGotoPosition(Case.Text, Case.Hex, Back));
        EXPECT_EQ(Back, Case.Position);
    }
}

TEST_F(GoToTest, ReadingTheTextBack)
{
    // The refused rows expect 99, the value set before each call, which proves that a failure
    // leaves the position unchanged.
    const struct
    {
        const char* Text;
        bool Hex;
        bool Ok;
        int64_t Position;
    } Cases[] = {{"1,000", false, true, 1000},
                 {"007", false, true, 7},
                 {"", false, true, 0},
                 {" 1 2 ", false, true, 12},
                 {"-", false, false, 99},
                 {"12a", false, false, 99},
                 {"ff", true, true, 255},
                 {"0xFF", true, true, 255},
                 {"fg", true, false, 99},
                 {"-5", false, true, -5},
                 {"99999999999999999999", false, false, 99}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        int64_t Position = 99;
        EXPECT_EQ(ParseGotoPosition(Case.Text, Case.Hex, Position), Case.Ok);
        EXPECT_EQ(Position, Case.Position);
    }
    // The comma is accepted only because it is the separator of the locale set in SetUp.
    EXPECT_TRUE(GotoCharAccepted(u',', false));
    EXPECT_TRUE(GotoCharAccepted(u'-', false));
    EXPECT_FALSE(GotoCharAccepted(u'a', false));
    EXPECT_TRUE(GotoCharAccepted(u'a', true));
    EXPECT_FALSE(GotoCharAccepted(u'g', true));
    // A digit of another script lies above 255 and is refused before the digits are compared.
    EXPECT_FALSE(GotoCharAccepted(u'\u0660', false));
}

TEST_F(GoToTest, TheEditBoxRewritesValidTextAndMarksTheRest)
{
    TfGoTo Dialog;
    Dialog.show();
    Type(Dialog, "1,000");
    EXPECT_EQ(Dialog.edPosition->text(), "1000");
    EXPECT_EQ(Dialog.Position(), 1000);
    Type(Dialog, "007");
    EXPECT_EQ(Dialog.edPosition->text(), "7");
    Type(Dialog, "x");
    EXPECT_EQ(Dialog.edPosition->text(), "7") << "letters are swallowed in decimal mode";
    // A lone minus passes the character filter but is no number: the text stays, the error is set
    // and the position remains 7.
    Type(Dialog, "-");
    EXPECT_TRUE(Dialog.PositionError());
    EXPECT_EQ(Dialog.edPosition->text(), "-");
    EXPECT_EQ(Dialog.Position(), 7);
    Type(Dialog, "255");
    // Switching the base rewrites the number 255 and leaves its value alone.
    Dialog.cbHex->setChecked(true);
    EXPECT_EQ(Dialog.edPosition->text(), "FF");
    Dialog.cbHex->setChecked(false);
    EXPECT_EQ(Dialog.edPosition->text(), "255");
}

TEST_F(GoToTest, ArrowKeysStepThePosition)
{
    TfGoTo Dialog;
    Dialog.show();
    // A new dialog starts at 0, so one step down reaches -1; negative positions are allowed.
    QTest::keyClick(Dialog.edPosition, Qt::Key_Down);
    EXPECT_EQ(Dialog.Position(), -1);
    EXPECT_EQ(Dialog.edPosition->text(), "-1");
    Dialog.cbHex->setChecked(true);
    EXPECT_EQ(Dialog.edPosition->text(), "FFFFFFFFFFFFFFFF");
    // Ctrl steps by 16 in hexadecimal: -1 + 16 = 15. Back in decimal it steps by 10, giving 25.
    QTest::keyClick(Dialog.edPosition, Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(Dialog.Position(), 15);
    Dialog.cbHex->setChecked(false);
    QTest::keyClick(Dialog.edPosition, Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(Dialog.Position(), 25);
    QTest::keyClick(Dialog.edPosition, Qt::Key_Down, Qt::ControlModifier);
    QTest::keyClick(Dialog.edPosition, Qt::Key_Up);
    // 25 - 10 + 1 = 16.
    EXPECT_EQ(Dialog.Position(), 16);
}

TEST_F(GoToTest, ShowGoToRemembersOnlyWhatOKAccepted)
{
    // The start values differ from those expected later, so the checks show that ShowGoTo really
    // assigned them.
    int64_t Position = -7;
    TGotoType Unit = gtLine;
    TGotoOffsetType Offset = gotRelative;
    bool SecondResult = true;
    // The first call shows the defaults; OK with new values returns and remembers them.
    ASSERT_TRUE(Show(
        [&](TfGoTo& ADialog) {
            EXPECT_EQ(ADialog.edPosition->text(), "0");
            EXPECT_FALSE(ADialog.HexMode());
            EXPECT_EQ(ADialog.GotoType(), gtByte);
            EXPECT_EQ(ADialog.OffsetType(), gotAbsolute);
            int64_t P = 0;
            TGotoType T = gtByte;
            TGotoOffsetType O = gotAbsolute;
            // Called while the first dialog is open, it has to return False at once; the result is
            // checked after that dialog has closed.
            SecondResult = ShowGoTo(P, T, O);
            // Hexadecimal is switched on before typing, because the filter would swallow the f in
            // decimal mode.
            ADialog.cbHex->setChecked(true);
            Type(ADialog, "1f");
            ADialog.cmbBytes->setCurrentIndex(1);
            ADialog.rbRelative->setChecked(true);
            // Go reads any text still waiting and then accepts the dialog.
            ADialog.btnGo->click();
        },
        Position, Unit, Offset));
    EXPECT_FALSE(SecondResult);
    EXPECT_EQ(Position, 0x1F);
    EXPECT_EQ(Unit, gtSector);
    EXPECT_EQ(Offset, gotRelative);
    // A text in error keeps the dialog open; Cancel then returns False and remembers nothing.
    bool StayedOpen = false;
    EXPECT_FALSE(Show(
        [&](TfGoTo& ADialog) {
            EXPECT_EQ(ADialog.edPosition->text(), "1F");
            EXPECT_TRUE(ADialog.HexMode());
            ADialog.cbHex->setChecked(false);
            Type(ADialog, "-");
            // Go is refused because of the lone minus, so the dialog has to be visible still.
            ADialog.btnGo->click();
            StayedOpen = ADialog.isVisible();
            // 500 is valid and read by the dialog, so only Cancel keeps it from being remembered.
            Type(ADialog, "500");
            ADialog.btnCancel->click();
        },
        Position, Unit, Offset));
    EXPECT_TRUE(StayedOpen);
    EXPECT_TRUE(Show(
        [&](TfGoTo& ADialog) {
            // "1F" shows that the position and the hexadecimal mode both survived the cancelled
            // call, which had changed them to 500 and decimal.
            EXPECT_EQ(ADialog.edPosition->text(), "1F");
            EXPECT_EQ(ADialog.GotoType(), gtSector);
            ADialog.btnGo->click();
        },
        Position, Unit, Offset));
    EXPECT_EQ(Position, 0x1F);
}
