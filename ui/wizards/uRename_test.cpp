// Tests of the rename dialog: the first character that names may not hold selected, typed ones
// swallowed, Rename with such a character left (message, or replacement when asked for), the
// replacement switched on for all later names, the close box as Skip, one dialog at a time, and
// the name correction reaching the dialog through the program's binding.
#include "uRename.h"

#include "UiTestSupport.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uEngineServices.h"
#include "uFunctions.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

class TRenameTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        MasterRecoveryReplaceSymbols = false;
        MasterRecoveryUnknownSymbols = "_";
    }
};

} // namespace

// What the dialog answers for each way of closing it, with the name it hands back and the settings
// it leaves.
TEST_F(TRenameTest, AnswersNamesAndSettingsByTheButtonPressed)
{
    struct TCase
    {
        const char* Name;
        bool Folder;
        std::string OldName;
        std::function<void(TfRename&)> Script;
        int32_t Result;
        std::string NewName;
        bool ReplaceAfter;
        size_t Messages;
    };
    const TCase Cases[] = {
        {"Rename with the name typed", false, "a:b*c.txt",
         [](TfRename& F) {
             F.edNewFileName->setText("abc.txt");
             F.btnRename->click();
         },
         mrOk, "abc.txt", false, 0},
        {"Rename with surrounding blanks trimmed", false, " x.txt ", [](TfRename& F) { F.btnRename->click(); }, mrOk,
         "x.txt", false, 0},
        {"Rename with a character left and no replacement stays open", false, "a:b.txt",
         [](TfRename& F) {
             F.btnRename->click();
             EXPECT_TRUE(F.isVisible());
             EXPECT_EQ(F.edNewFileName->selectionStart(), 1);
             F.btnSkip->click();
         },
         mrNo, "a:b.txt", false, 1},
        {"replacement on: a colon becomes the replacement and stays switched on", true, "a:b",
         [](TfRename& F) {
             F.cbReplaceSymbols->setChecked(true);
             F.btnRename->click();
         },
         mrOk, "a_b", true, 0},
        {"Skip All", false, "a?b", [](TfRename& F) { F.btnSkipAll->click(); }, mrNoToAll, "a?b", false, 0},
        {"the close box is Skip", false, "a|b", [](TfRename& F) { F.close(); }, mrNo, "a|b", false, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        MasterRecoveryReplaceSymbols = false;
        TMessageAnswers Messages({true});
        bool Shown = false;
        TModalAnswers Script([&](QWidget* ADialog) {
            auto* Form = qobject_cast<TfRename*>(ADialog);
            if (Form == nullptr)
                return false;
            Shown = true;
            EXPECT_EQ(Form->edOldFileName->text().toStdString(), Case.OldName);
            EXPECT_EQ(Form->windowTitle().toStdString(), Case.Folder ? Lang::s_Rename[1] : Lang::s_Rename[0]);
            Case.Script(*Form);
            return true;
        });
        std::string Name = Case.OldName;
        EXPECT_EQ(ShowRename(Case.Folder, Name), Case.Result);
        EXPECT_TRUE(Shown);
        EXPECT_EQ(Name, Case.NewName);
        EXPECT_EQ(MasterRecoveryReplaceSymbols, Case.ReplaceAfter);
        EXPECT_EQ(Messages.Answered(), Case.Messages);
        EXPECT_EQ(RenameForm(), nullptr);
    }
}

// The new-name edit starts with the first character that names may not hold selected, swallows
// typed ones, and Rename is enabled only for a name that is not blank; the replacement edit keeps
// the one allowed character typed last.
TEST_F(TRenameTest, TheEditsTakeOnlyCharactersNamesMayHold)
{
    TModalAnswers Script([&](QWidget* ADialog) {
        auto* Form = qobject_cast<TfRename*>(ADialog);
        if (Form == nullptr)
            return false;
        EXPECT_EQ(Form->edNewFileName->selectedText().toStdString(), "<");
        EXPECT_EQ(Form->edNewFileName->selectionStart(), 4);
        Form->edNewFileName->setCursorPosition(0);
        QTest::keyClicks(Form->edNewFileName, "x:/?y");
        EXPECT_EQ(Form->edNewFileName->text().toStdString(), "xynote<a>?.txt");
        Form->edNewFileName->setText("   ");
        EXPECT_FALSE(Form->btnRename->isEnabled());
        Form->edNewFileName->setText("ok.txt");
        EXPECT_TRUE(Form->btnRename->isEnabled());
        Form->cbReplaceSymbols->setChecked(true);
        EXPECT_TRUE(Form->edUnknownSymbols->isEnabled());
        QTest::keyClicks(Form->edUnknownSymbols, "ab*");
        EXPECT_EQ(Form->edUnknownSymbols->text().toStdString(), "b");
        Form->btnRename->click();
        return true;
    });
    std::string Name = "note<a>?.txt";
    EXPECT_EQ(ShowRename(false, Name), mrOk);
    EXPECT_EQ(Name, "ok.txt");
    EXPECT_TRUE(MasterRecoveryReplaceSymbols);
    EXPECT_EQ(MasterRecoveryUnknownSymbols, "b");
}

// A second request while the dialog is open answers Skip at once; once the replacement is on, the
// name correction replaces without asking; before that it asks through the program's binding.
TEST_F(TRenameTest, OneDialogAtATimeAndTheCorrectionAsksThroughTheBinding)
{
    BindEngineServices();
    int32_t Second = -1;
    std::string SecondName = "q?";
    TModalAnswers Script([&](QWidget* ADialog) {
        auto* Form = qobject_cast<TfRename*>(ADialog);
        if (Form == nullptr)
            return false;
        Second = ShowRename(false, SecondName);
        Form->cbReplaceSymbols->setChecked(true);
        Form->btnRename->click();
        return true;
    });
    std::string Name = "a:b";
    EXPECT_EQ(CorrectFileName(Name, false), mrOk);
    EXPECT_EQ(Name, "a_b");
    EXPECT_EQ(Second, mrNo);
    EXPECT_EQ(SecondName, "q?") << "left unchanged";
    EXPECT_EQ(Script.Handled(), 1u);
    std::string Later = "c*d";
    EXPECT_EQ(CorrectFileName(Later, true), mrOk);
    EXPECT_EQ(Later, "c_d");
    EXPECT_EQ(Script.Handled(), 1u) << "no second dialog";
    UnbindEngineServices();
}
