// Tests of the close dialog: picture and buttons by type and set, the width that grows with a long
// check-box text, the flag that only OK stores, and one dialog at a time.
#include "uCloseDialog.h"

#include "UiTestSupport.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace {

// Checks the close dialog in two ways. The layout tests build a TfCloseDialog directly, call its
// setters and show it without blocking, then read the positions of its controls. The others go
// through ShowCloseDialog, which blocks until the dialog is answered, so AnswerCloseDialog has to
// be called first: it leaves a timer that fires inside the dialog's own event loop, inspects the
// dialog and then presses a button. The fixture switches to English texts before each test, since
// the button captions come from the language table.
class CloseDialogTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
    }
};

enum TAnswer
{
    anOk,
    anCancel,
    anCloseBox
};

// Answers the next close dialog: ticks its box when asked, then presses the button or closes it.
void AnswerCloseDialog(TAnswer AAnswer, bool ATick, std::function<void(TfCloseDialog&)> ACheck = {})
{
    // Repeats until a dialog appears, because it is started before the dialog exists. The lambda
    // copies its captures, as this function has returned by the first tick. References held inside
    // ACheck stay valid while the test waits in ShowCloseDialog.
    auto* Timer = new QTimer(qApp);
    QObject::connect(Timer, &QTimer::timeout, qApp, [=] {
        auto* Dialog = qobject_cast<TfCloseDialog*>(QApplication::activeModalWidget());
        // Returning without stopping leaves the timer running, so the next tick tries again.
        if (!Dialog || !Dialog->isVisible())
            return;
        // Stopped before anything else, so that events handled during the check or the click
        // cannot answer twice. The timer is emitting the signal being handled, hence deleteLater
        // and not delete.
        Timer->stop();
        Timer->deleteLater();
        // Runs before the box is touched, so the check sees the state the dialog opened with.
        if (ACheck)
            ACheck(*Dialog);
        // Toggles the box: one that started ticked ends up cleared, which the "OK with the box
        // cleared" case relies on.
        if (ATick)
            Dialog->cbDontAsk->setChecked(!Dialog->cbDontAsk->isChecked());
        switch (AAnswer) {
        case anOk:
            Dialog->btnOk->click();
            break;
        case anCancel:
            Dialog->btnCancel->click();
            break;
        case anCloseBox:
            // QDialog treats close as a rejection, so the caller gets mrCancel as with the Cancel
            // button.
            Dialog->close();
            break;
        }
    });
    Timer->start(10);
}

} // namespace

TEST_F(CloseDialogTest, PictureAndButtonsFollowTypeAndSet)
{
    struct
    {
        const char* Name;
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
        int32_t Picture;
        bool Cancel;
        // With Cancel, OK is expected at 196; without it, at 288, where Cancel would stand.
        int OkLeft;
    } const Cases[] = {
        {"closing the program", mtConfirmation, mbOKCancel, TfCloseDialog::cPictureConfirmation, true,
         TfCloseDialog::cOkLeft},
        {"the RAID warning", mtInformation, mbOK, TfCloseDialog::cPictureInformation, false,
         TfCloseDialog::cCancelLeft},
        {"a warning", mtWarning, mbOKCancel, TfCloseDialog::cPictureInformation, true, TfCloseDialog::cOkLeft},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TfCloseDialog Dialog;
        Dialog.SetDlgType(Case.Type);
        Dialog.SetButtons(Case.Buttons);
        Dialog.SetCheckBoxText("Don't ask again");
        // Needed before the visibility checks, as isVisible is false for children of a hidden
        // dialog.
        Dialog.show();
        EXPECT_EQ(Dialog.PictureIndex(), Case.Picture);
        EXPECT_FALSE(Dialog.imgMain->pixmap().isNull());
        EXPECT_TRUE(Dialog.btnOk->isVisible());
        EXPECT_EQ(Dialog.btnCancel->isVisible(), Case.Cancel);
        EXPECT_EQ(Dialog.btnOk->x(), Case.OkLeft);
        // Holds while the check box is at most 196 - 16 - 12 = 168 pixels wide with both buttons,
        // or 260 with OK alone.
        EXPECT_EQ(Dialog.width(), TfCloseDialog::cClientWidth) << "a short text keeps the width";
        EXPECT_EQ(Dialog.height(), TfCloseDialog::cClientHeight);
    }
}

TEST_F(CloseDialogTest, ALongCheckBoxTextWidensTheDialogInsteadOfOverlappingTheButtons)
{
    for (TMsgDlgButtons Buttons : {mbOKCancel, mbOK}) {
        SCOPED_TRACE(Buttons);
        TfCloseDialog Dialog;
        Dialog.SetButtons(Buttons);
        Dialog.SetCheckBoxText(
            "Do not show this message again, not today, not tomorrow and not on any later day either");
        Dialog.show();
        EXPECT_GT(Dialog.width(), TfCloseDialog::cClientWidth);
        // OK is the leftmost visible button in both sets, so it is the one the check box could run
        // into.
        const QPushButton* First = Dialog.btnOk;
        // The 16 repeats cCheckBoxGap, which is local to the dialog's source file; the two must
        // change together.
        EXPECT_GE(First->x(), Dialog.cbDontAsk->x() + Dialog.cbDontAsk->width() + 16);
        EXPECT_LE(First->x() + First->width(), Dialog.width());
        if (Buttons == mbOKCancel) {
            // Both buttons move by the same amount, so the 92 pixels between their left edges
            // survive the widening.
            EXPECT_EQ(Dialog.btnCancel->x() - Dialog.btnOk->x(), TfCloseDialog::cCancelLeft - TfCloseDialog::cOkLeft);
            EXPECT_LE(Dialog.btnCancel->x() + Dialog.btnCancel->width(), Dialog.width());
        }
    }
}

TEST_F(CloseDialogTest, OnlyOkStoresTheCheckBox)
{
    struct
    {
        const char* Name;
        TAnswer Answer;
        bool Flag;
        // Whether the box is toggled before the answer, not the state it ends in: Flag true with
        // Tick true gives a cleared box.
        bool Tick;
        int32_t Result;
        bool FlagAfter;
    } const Cases[] = {
        {"OK with the box ticked", anOk, false, true, mrOk, true},
        {"OK with the box cleared", anOk, true, true, mrOk, false},
        {"OK untouched", anOk, true, false, mrOk, true},
        {"Cancel with the box ticked", anCancel, false, true, mrCancel, false},
        {"the close box with the box ticked", anCloseBox, false, true, mrCancel, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        bool Flag = Case.Flag;
        // Starts as the opposite of the flag, so the comparison below fails if the check never
        // ran.
        bool Started = !Case.Flag;
        AnswerCloseDialog(Case.Answer, Case.Tick, [&](TfCloseDialog& ADialog) { Started = ADialog.CheckBoxChecked(); });
        const int32_t Result = ShowCloseDialog(nullptr, mtConfirmation, mbOKCancel, "Do you want to close the program?",
                                               "Do not show this message again", Flag);
        EXPECT_EQ(Result, Case.Result);
        EXPECT_EQ(Flag, Case.FlagAfter);
        EXPECT_EQ(Started, Case.Flag) << "the box starts as the flag";
        EXPECT_FALSE(IsCloseDialogShowing());
    }
}

TEST_F(CloseDialogTest, ASecondDialogWhileOneIsOpenReturnsZeroAtOnce)
{
    // A value ShowCloseDialog does not return, so the 0 expected below can only come from the
    // inner call.
    int32_t Inner = -1;
    bool InnerFlag = true;
    bool WasShowing = false;
    // The second request is made from within the first dialog's event loop, the only moment at
    // which one is open. The helper then presses OK, so the outer call still ends normally with
    // mrOk.
    AnswerCloseDialog(anOk, false, [&](TfCloseDialog&) {
        WasShowing = IsCloseDialogShowing();
        Inner = ShowCloseDialog(nullptr, mtInformation, mbOK, "Second", "Box", InnerFlag);
    });
    bool Flag = false;
    EXPECT_EQ(ShowCloseDialog(nullptr, mtConfirmation, mbOKCancel, "First", "Box", Flag), mrOk);
    EXPECT_TRUE(WasShowing);
    EXPECT_EQ(Inner, 0);
    EXPECT_TRUE(InnerFlag);
}

TEST_F(CloseDialogTest, TheTextsComeFromTheCallAndTheLanguage)
{
    std::string Title;
    std::string Text;
    std::string Ok;
    std::string Cancel;
    // The texts are copied out while the dialog is open, since it lives on the stack of
    // ShowCloseDialog and is gone once that returns.
    AnswerCloseDialog(anCancel, false, [&](TfCloseDialog& ADialog) {
        Title = ADialog.windowTitle().toStdString();
        Text = ADialog.lblMain->text().toStdString();
        Ok = ADialog.btnOk->text().toStdString();
        Cancel = ADialog.btnCancel->text().toStdString();
    });
    bool Flag = false;
    ShowCloseDialog(nullptr, mtConfirmation, mbOKCancel, "Do you want to close the program?", "Box", Flag);
    // The whole title is compared, so a change in what GetProductTitle returns has to be repeated
    // here.
    EXPECT_EQ(Title, "Velmora RAID Recovery 2.8");
    EXPECT_EQ(Text, "Do you want to close the program?");
    EXPECT_EQ(Ok, "OK");
    EXPECT_EQ(Cancel, "Cancel");
}
