// Tests of the Program Settings dialog: every box to and from its setting on OK, nothing on
// Cancel, the font sizes offered, the hint type and its choices, the hidden file-manager box that
// registers nothing, one dialog at a time, the texts and each tab drawn.
#include "uSettings.h"

#include "UiTestSupport.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

// The settings are process-wide globals that an OK click in one test writes, so each test starts
// again from reset values and English texts; without that the outcome would depend on the order of
// the tests.
class SettingsDialogTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        ResetSettings();
    }
};

// Ties a check box to the global it edits, so that one loop can set, click and compare each pair
// in turn.
struct TBox
{
    // A pointer to member and not to a widget: the tests make several dialogs, and
    // (Dialog.*Box.Box) finds the same box in whichever one is at hand.
    QCheckBox* TfSettings::*Box;
    bool* Setting;
};

const std::vector<TBox>& Boxes()
{
    static const std::vector<TBox> Result = {
        {&TfSettings::cbDontAskOnClose, &MainDontAskOnClose},
        {&TfSettings::cbEncryptedInColor, &MainEncryptedInColor},
        {&TfSettings::cbMasterShowOnStartup, &MasterShowOnStartup},
        {&TfSettings::cbMasterRemember, &MasterRecoveryRemember},
        {&TfSettings::cbMasterAutoclose, &MasterAutoClose},
        {&TfSettings::cbPreviewHex, &PreviewHex},
    };
    return Result;
}

// The processes this process has started and not reaped yet, by the kernel's list of children.
std::set<std::string> ChildProcesses()
{
    // The kernel keeps a children list for each thread, holding what that thread started, so the
    // lists of all threads are joined. A list that cannot be opened adds nothing.
    std::set<std::string> Result;
    for (const auto& Task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream In(Task.path() / "children");
        for (std::string Pid; In >> Pid;)
            Result.insert(Pid);
    }
    return Result;
}

// Folders are entries too, so a new empty folder shows up in a comparison. Paths are compared, not
// contents.
std::set<std::string> FilesBelow(const std::filesystem::path& AFolder)
{
    std::set<std::string> Result;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(AFolder))
        Result.insert(Entry.path().string());
    return Result;
}

} // namespace

TEST_F(SettingsDialogTest, OkStoresEveryBoxAndCancelNothing)
{
    // Each round first stores the opposite of Value, so that a box which ignores its setting, or
    // an OK which stores nothing, cannot pass by luck. With Value true: stored false, Cancel
    // leaves false, OK makes it true.
    for (const bool Value : {true, false}) {
        SCOPED_TRACE(Value);
        for (const TBox& Box : Boxes())
            *Box.Setting = !Value;
        {
            // The inner scope destroys the cancelled dialog before the second one is built, which
            // must therefore take its boxes from the settings again.
            TfSettings Dialog;
            Dialog.ApplySettings(true);
            for (const TBox& Box : Boxes()) {
                // This checks the way in, from setting to box; the way out is checked after the
                // buttons are clicked.
                EXPECT_EQ((Dialog.*Box.Box)->isChecked(), !Value) << (Dialog.*Box.Box)->objectName().toStdString();
                (Dialog.*Box.Box)->setChecked(Value);
            }
            Dialog.btnCancel->click();
            EXPECT_EQ(Dialog.result(), QDialog::Rejected);
        }
        for (const TBox& Box : Boxes())
            EXPECT_EQ(*Box.Setting, !Value);
        TfSettings Dialog;
        Dialog.ApplySettings(true);
        for (const TBox& Box : Boxes())
            (Dialog.*Box.Box)->setChecked(Value);
        Dialog.btnOk->click();
        EXPECT_EQ(Dialog.result(), QDialog::Accepted);
        for (const TBox& Box : Boxes())
            EXPECT_EQ(*Box.Setting, Value) << (Dialog.*Box.Box)->objectName().toStdString();
    }
}

// A size outside the list is shown as 9, and OK then writes that 9 back, so the odd stored value
// does not survive an accepted dialog. A listed size passes through unchanged.
TEST_F(SettingsDialogTest, TheFontSizeIsOneOfTheListAndNineStandsForOthers)
{
    struct TCase
    {
        int32_t Stored;
        const char* Shown;
        int32_t StoredAfterOk;
    };
    // 13 lies between two sizes but is not offered, so it becomes 9 while its neighbour 14 stays.
    // 6 and 48 are kept as listed sizes; 0 and -5 fall back like 13.
    const TCase Cases[] = {{13, "9", 9}, {14, "14", 14}, {6, "6", 6}, {48, "48", 48}, {0, "9", 9}, {-5, "9", 9}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Stored);
        HexViewerFontSize = Case.Stored;
        TfSettings Dialog;
        Dialog.ApplySettings(true);
        EXPECT_EQ(Dialog.cmbHexFontSize->currentText().toStdString(), Case.Shown);
        // The count stays the same for each stored value, so an unlisted size is replaced and not
        // added to the list.
        EXPECT_EQ(Dialog.cmbHexFontSize->count(), 15);
        Dialog.btnOk->click();
        EXPECT_EQ(HexViewerFontSize, Case.StoredAfterOk);
    }
}

TEST_F(SettingsDialogTest, TheHintTypeChecksItsChoiceAndShowHintAloneStoresBoth)
{
    struct TCase
    {
        int32_t Stored;
        bool ShowHint;
        int32_t CheckedId; // -1: none
    };
    // Any value but 0 turns Show hint on, but 7 matches no radio button, so the group reports -1,
    // the Qt answer for no checked button.
    const TCase Cases[] = {{0, false, -1}, {1, true, 1}, {2, true, 2}, {3, true, 3}, {7, true, -1}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Stored);
        HexViewerHintType = Case.Stored;
        TfSettings Dialog;
        Dialog.ApplySettings(true);
        EXPECT_EQ(Dialog.cbHexHint->isChecked(), Case.ShowHint);
        EXPECT_EQ(Dialog.SettingsHexHint->checkedId(), Case.CheckedId);
        for (QRadioButton* Button : {Dialog.rbHexHintDecimal, Dialog.rbHexHintHex, Dialog.rbHexHintDecimalHex})
            EXPECT_EQ(Button->isEnabled(), Case.ShowHint);
        // The expected value follows in three steps: a checked choice is stored as its id (2 gives
        // 2), shown without a choice gives 3 (the case of 7), and not shown gives 0.
        Dialog.btnOk->click();
        // Shown without a choice means both.
        EXPECT_EQ(HexViewerHintType, Case.CheckedId > 0 ? Case.CheckedId : Case.ShowHint ? 3 : 0);
    }
    // Hint type 0, Show hint checked and OK without a choice: both.
    HexViewerHintType = 0;
    TfSettings Dialog;
    Dialog.ApplySettings(true);
    Dialog.cbHexHint->setChecked(true);
    for (QRadioButton* Button : {Dialog.rbHexHintDecimal, Dialog.rbHexHintHex, Dialog.rbHexHintDecimalHex}) {
        EXPECT_TRUE(Button->isEnabled());
        EXPECT_FALSE(Button->isChecked());
    }
    Dialog.btnOk->click();
    EXPECT_EQ(HexViewerHintType, 3);
    // A choice, then Show hint off: no hint.
    TfSettings Other;
    // Starts from the 3 that the dialog before it stored, so the click has to move the choice to
    // 2.
    Other.ApplySettings(true);
    Other.rbHexHintHex->setChecked(true);
    Other.btnOk->click();
    EXPECT_EQ(HexViewerHintType, 2);
    TfSettings Off;
    Off.ApplySettings(true);
    // The stored type is 2 when this dialog loads; turning Show hint off has to win over that
    // choice.
    Off.cbHexHint->setChecked(false);
    Off.btnOk->click();
    EXPECT_EQ(HexViewerHintType, 0);
}

// The file-manager entry has no counterpart here: its box stays hidden, and OK makes no file and
// starts no program.
TEST_F(SettingsDialogTest, TheContextMenuBoxIsHiddenAndOkRegistersNothing)
{
    TTempDir Program;
    // The program folder is global state, so the test sets it back to empty at its end.
    SetProgramFolder(Program.Path().string());
    // Made before the snapshot is taken, so the folder itself is in both lists and does not count
    // as a change.
    std::filesystem::create_directories(Program.Path() / "Explorer");
    const std::set<std::string> Before = FilesBelow(Program.Path());
    const std::set<std::string> ChildrenBefore = ChildProcesses();
    TfSettings Dialog;
    Dialog.ApplySettings(true);
    // Asked relative to the dialog because the dialog is not shown here: isVisible would be false
    // for every control in it and prove nothing.
    EXPECT_FALSE(Dialog.cbContextMenu->isVisibleTo(&Dialog));
    EXPECT_FALSE(Dialog.cbContextMenu->isChecked());
    EXPECT_FALSE(Dialog.FContextMenu);
    // Even a box checked by hand registers nothing while the entry does not exist.
    Dialog.cbContextMenu->setChecked(true);
    Dialog.btnOk->click();
    EXPECT_EQ(Dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(IsContextMenuRegistered());
    EXPECT_EQ(FilesBelow(Program.Path()), Before);
    EXPECT_EQ(ChildProcesses(), ChildrenBefore);
    SetProgramFolder("");
}

TEST_F(SettingsDialogTest, ShowSettingsAnswersOkCancelAndRefusesASecondDialog)
{
    MainDontAskOnClose = false;
    int32_t Step = 0;
    // Starts as true so that the test fails unless the nested call is really made and answers
    // false.
    bool Nested = true;
    int32_t FirstTab = -1;
    TModalAnswers Answers([&](QWidget* AWidget) {
        auto* Dialog = qobject_cast<TfSettings*>(AWidget);
        // Any other modal widget is left unanswered, as false is returned for it.
        if (!Dialog)
            return false;
        FirstTab = Dialog->tcMain->currentIndex();
        Dialog->cbDontAskOnClose->setChecked(true);
        // The first run tries a second dialog while the first is open, then accepts; the next run
        // cancels. Step is raised before the nested call, so a dialog opened by it would meet the
        // Cancel branch instead of nesting once more.
        if (Step++ == 0) {
            Nested = ShowSettings();
            Dialog->btnOk->click();
        } else {
            // The box is cleared and then cancelled, so a Cancel that stored anything would turn
            // the setting false and fail the last check.
            Dialog->cbDontAskOnClose->setChecked(false);
            Dialog->btnCancel->click();
        }
        return true;
    });
    EXPECT_TRUE(ShowSettings());
    EXPECT_FALSE(Nested);
    EXPECT_EQ(FirstTab, 0);
    EXPECT_TRUE(MainDontAskOnClose);
    EXPECT_FALSE(ShowSettings());
    EXPECT_TRUE(MainDontAskOnClose);
    EXPECT_FALSE(IsSettingsShowing());
}

// The language's texts, with the font-size box kept at its distance from its label; each tab is
// drawn (with VELMORA_SCREENSHOT_DIR set the pictures are kept there).
TEST_F(SettingsDialogTest, TheTextsComeFromTheLanguageAndEachTabIsDrawn)
{
    TfSettings Dialog;
    // The free space between the right edge of the label and the box, measured before the label
    // changes.
    const int32_t Gap = Dialog.cmbHexFontSize->x() - (Dialog.lblHexFontSize->x() + Dialog.lblHexFontSize->width());
    EXPECT_EQ(Dialog.windowTitle().toStdString(), Lang::ProgramSettings[0]);
    EXPECT_EQ(Dialog.btnOk->text().toStdString(), Lang::e_Controls[0]);
    EXPECT_EQ(Dialog.tcMain->tabText(0).toStdString(), Lang::ProgramSettings[1]);
    EXPECT_EQ(Dialog.tcMain->tabText(3).toStdString(), Lang::s_HexViewer[0]);
    EXPECT_EQ(Dialog.cbHexHint->text().toStdString(), Lang::ProgramSettings[12]);
    // The foreign text is replaced by ChangeLanguage, which must then place the box by the label's
    // new width; the same gap shows that it did.
    Dialog.lblHexFontSize->setText("A much longer label for the size:");
    Dialog.ChangeLanguage();
    EXPECT_EQ(Dialog.cmbHexFontSize->x() - (Dialog.lblHexFontSize->x() + Dialog.lblHexFontSize->width()), Gap);
    EXPECT_GE(Dialog.cbHexHint->width(), Dialog.cbHexHint->fontMetrics().horizontalAdvance(Dialog.cbHexHint->text()));
    Dialog.ApplySettings(true);
    Dialog.show();
    ASSERT_TRUE(WaitUntil([&] { return Dialog.isVisible(); }));
    const QString Folder = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    for (int32_t Tab = 0; Tab < Dialog.tcMain->count(); ++Tab) {
        Dialog.tcMain->setCurrentIndex(Tab);
        // Lets the events of the tab change run before the picture is taken.
        QCoreApplication::processEvents();
        const QPixmap Picture = Dialog.grab();
        EXPECT_EQ(Picture.size(), QSize(TfSettings::cClientWidth, TfSettings::cClientHeight));
        for (QWidget* Control : Dialog.tcMain->currentWidget()->findChildren<QWidget*>()) {
            // A geometry is relative to the direct parent, so only direct children of the tab page
            // can be held against its rectangle. Hidden controls are passed over.
            if (Control->isVisibleTo(&Dialog) && Control->parentWidget() == Dialog.tcMain->currentWidget()) {
                EXPECT_TRUE(Dialog.tcMain->currentWidget()->rect().contains(Control->geometry()))
                    << Control->objectName().toStdString();
            }
        }
        if (!Folder.isEmpty())
            Picture.save(Folder + QStringLiteral("/settings-tab-%1.png").arg(Tab));
    }
}
