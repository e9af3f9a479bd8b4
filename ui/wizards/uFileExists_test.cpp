// Tests of the file-exists dialog: the answers each button gives (the close box keeps the caller's),
// the rows and columns each caller's choice shows and the size they leave, the stem selected for
// typing, the swallowed characters, the blank and trimmed names of Rename, and the folder captions.
#include "uFileExists.h"

#include "UiTestSupport.h"

#include "e_uLanguage.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

class TFileExistsTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
    }

    // Asks with the flags given, runs the script on the dialog, and answers what came back.
    static std::pair<TRenameResult, std::string> Ask(bool AReplace, bool AResume, bool AAll, TRenameResult AIn,
                                                     const std::function<void(TfFileExists&)>& AScript,
                                                     const std::string& AName = "report.final.docx")
    {
        TModalAnswers Script([&](QWidget* ADialog) {
            auto* Form = qobject_cast<TfFileExists*>(ADialog);
            if (Form == nullptr)
                return false;
            AScript(*Form);
            return true;
        });
        TRenameResult Result = AIn;
        std::string NewName = "untouched";
        AskFileExists(AName, "/home/u/out/", "report.final (2).docx", AReplace, AResume, AAll, Result, NewName);
        EXPECT_EQ(FileExistsForm(), nullptr);
        return {Result, NewName};
    }
};

} // namespace

TEST_F(TFileExistsTest, EveryButtonAnswersItsResult)
{
    struct TCase
    {
        const char* Name;
        QPushButton* TfFileExists::*Button;
        TRenameResult Result;
    };
    const TCase Cases[] = {
        {"Replace", &TfFileExists::btnReplace, rrReplace}, {"Replace All", &TfFileExists::btnReplaceAll, rrReplaceAll},
        {"Skip", &TfFileExists::btnSkip, rrSkip},          {"Skip All", &TfFileExists::btnSkipAll, rrSkipAll},
        {"Resume", &TfFileExists::btnResume, rrResume},    {"Resume All", &TfFileExists::btnResumeAll, rrResumeAll},
        {"Rename", &TfFileExists::btnRename, rrRename},    {"Rename All", &TfFileExists::btnRenameAll, rrRenameAll},
        {"Cancel", &TfFileExists::btnCancel, rrCancel},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const auto [Result, Name] = Ask(true, true, true, rrSkipAll, [&](TfFileExists& F) {
            EXPECT_EQ(F.lblHeading->text().toStdString(), "report.final.docx");
            EXPECT_EQ(F.lblComments->text().toStdString(), "/home/u/out");
            EXPECT_EQ(F.edNewFileName->text().toStdString(), "report.final (2).docx");
            (F.*Case.Button)->click();
        });
        EXPECT_EQ(Result, Case.Result);
        EXPECT_EQ(Name, "report.final (2).docx");
    }
    const auto [Closed, ClosedName] = Ask(true, false, true, rrRenameAll, [](TfFileExists& F) { F.close(); });
    EXPECT_EQ(Closed, rrRenameAll) << "the close box keeps the caller's answer";
    EXPECT_EQ(ClosedName, "report.final (2).docx");
}

// The save page shows Replace, the ZIP writer neither Replace nor Resume; the for-all row only for
// a level with more than one entry. Each hidden column narrows the dialog, the hidden row shortens it.
TEST_F(TFileExistsTest, TheCallersChoiceShapesTheDialog)
{
    struct TCase
    {
        const char* Name;
        bool Replace;
        bool Resume;
        bool All;
    };
    const TCase Cases[] = {{"every answer", true, true, true},
                           {"saving to a folder", true, false, true},
                           {"the ZIP writer", false, false, true},
                           {"a level of one entry", true, false, false}};
    QSize Full;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Ask(Case.Replace, Case.Resume, Case.All, rrSkip, [&](TfFileExists& F) {
            EXPECT_EQ(F.laReplaceOne->isVisible(), Case.Replace);
            EXPECT_EQ(F.laReplaceAll->isVisible(), Case.Replace && Case.All);
            EXPECT_EQ(F.laResumeOne->isVisible(), Case.Resume);
            EXPECT_EQ(F.laButtonsAll->isVisible(), Case.All);
            EXPECT_TRUE(F.btnSkip->isVisible());
            EXPECT_TRUE(F.btnRename->isVisible());
            EXPECT_EQ(F.btnSkip->width(), F.btnRename->width()) << "one common width";
            if (Full.isEmpty()) {
                Full = F.size();
            } else {
                const int Hidden = (Case.Replace ? 0 : 1) + (Case.Resume ? 0 : 1);
                EXPECT_EQ(F.width(), Full.width() - Hidden * (F.btnSkip->width() + 8));
                EXPECT_EQ(F.height() < Full.height(), !Case.All);
            }
            F.btnSkip->click();
        });
    }
}

// The stem is selected so that typing keeps the extension; characters that names may not hold
// are swallowed; Rename trims and refuses a blank name with a warning.
TEST_F(TFileExistsTest, TheNameEditKeepsTheExtensionAndRenameTrims)
{
    const auto [Typed, Name] = Ask(false, false, true, rrSkip, [](TfFileExists& F) {
        EXPECT_EQ(F.edNewFileName->selectedText().toStdString(), "report.final (2)");
        QTest::keyClicks(F.edNewFileName, "new*:?name");
        EXPECT_EQ(F.edNewFileName->text().toStdString(), "newname.docx");
        F.edNewFileName->setText("  spaced.docx  ");
        F.btnRename->click();
    });
    EXPECT_EQ(Typed, rrRename);
    EXPECT_EQ(Name, "spaced.docx");

    TMessageAnswers Warning({true});
    const auto [Blank, BlankName] = Ask(false, false, false, rrSkip, [](TfFileExists& F) {
        F.edNewFileName->setText("   ");
        F.btnRename->click();
        EXPECT_TRUE(F.isVisible()) << "a blank name keeps the dialog open";
        F.btnSkip->click();
    });
    EXPECT_EQ(Blank, rrSkip);
    ASSERT_EQ(Warning.Texts().size(), 1u);
    EXPECT_EQ(Warning.Texts()[0], Lang::s_FileExists[1]);
}

TEST_F(TFileExistsTest, FolderCaptions)
{
    const std::pair<std::string, std::string> Cases[] = {{"C:\\", "C:\\"},
                                                         {"C:\\out\\", "C:\\out"},
                                                         {"/home/u/out/", "/home/u/out"},
                                                         {"/", "/"},
                                                         {"x.zip/docs", "x.zip/docs"}};
    for (const auto& [Path, Caption] : Cases)
        EXPECT_EQ(FileExistsPathCaption(Path), Caption) << Path;
}
