// Tests of "Where Are My Files": the items offered and their numbers, their texts, the way each
// returns, the least height of an item, the check box and the Where bar's setting, one dialog at a
// time, and a picture of the dialog with three ways.
#include "uWhere.h"

#include "UiTestSupport.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// Fixture for the dialog tests. One of them flips MainWhereBar, so the settings are reset before
// every test rather than once for the group.
class WhereTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        ResetSettings();
    }
};

// Lists the kinds in the order shown, so a single comparison checks which items are there, how
// many, and their order.
std::vector<TWhereType> Kinds(const TfWhere& ADialog)
{
    std::vector<TWhereType> Result;
    for (const TWhereItem* Item : ADialog.Items())
        Result.push_back(Item->WhereType);
    return Result;
}

// Runs AWhile once the modal dialog is up.
void WhenShown(std::function<void(TfWhere&)> AWhile)
{
    // A zero timer fires only once an event loop runs, here the one of the modal dialog, so
    // WhenShown must be called before the blocking ShowWhere. AWhile is captured by value because
    // WhenShown has returned by then.
    QTimer::singleShot(0, [AWhile] {
        if (!WaitUntil([] { return qobject_cast<TfWhere*>(QApplication::activeModalWidget()) != nullptr; }))
            return;
        AWhile(*qobject_cast<TfWhere*>(QApplication::activeModalWidget()));
    });
}

TEST_F(WhereTest, TheFoldersComeFirstAndTheOffersAreNumberedInOrder)
{
    struct TCase
    {
        bool LostAndFound, FullAnalyse, DeepAnalyse, FindFile;
        std::vector<TWhereType> Kinds;
    };
    // The numbers follow the position, not the kind: in the second case the find-file item comes
    // right after the folders and must be numbered 2.
    const TCase Cases[] = {
        {false, false, false, false, {wtFolders}},
        {false, false, false, true, {wtFolders, wtFindFile}},
        {true, true, false, true, {wtFolders, wtLostAndFound, wtFullAnalyse, wtFindFile}},
        {true, true, true, true, {wtFolders, wtLostAndFound, wtFullAnalyse, wtDeepAnalyse, wtFindFile}},
    };
    for (const TCase& Case : Cases) {
        TfWhere Dialog(nullptr, Case.LostAndFound, Case.FullAnalyse, Case.DeepAnalyse, Case.FindFile);
        // An assert, not an expectation: the loop below relies on the items being the expected
        // ones.
        ASSERT_EQ(Kinds(Dialog), Case.Kinds);
        for (size_t I = 0; I < Dialog.Items().size(); ++I) {
            const TWhereItem& Item = *Dialog.Items()[I];
            // rfind with position 0 can match only at the start, so a result of 0 means "starts
            // with"; for I = 1 the header must begin with "2. ".
            EXPECT_EQ(Item.header->text().toStdString().rfind(std::to_string(I + 1) + ". ", 0), 0u)
                << Item.header->text().toStdString();
            // The picture goes by kind, not by number: find-file as the second item has number 2
            // but image index 4.
            EXPECT_EQ(Item.ImageIndex, static_cast<int32_t>(Item.WhereType));
        }
    }
    // The texts of each kind: the folders have no button.
    TfWhere Dialog(nullptr, true, true, true, true);
    // With all five ways offered, an item's position equals the value of its kind, so Items[4] is
    // the find-file item.
    const auto& Items = Dialog.Items();
    EXPECT_EQ(Items[0]->Header,
              FormatText(Lang::WhereFiles[2], {TFormatArgument(1), TFormatArgument(Lang::WhereFiles[3])}));
    EXPECT_TRUE(Items[0]->Button.empty());
    // The dialog is never shown here, so isVisible would be false for every part; isVisibleTo asks
    // whether the part would show along with its item.
    EXPECT_FALSE(Items[0]->button_layout->isVisibleTo(Items[0]));
    EXPECT_EQ(Items[1]->Header,
              FormatText(Lang::WhereFiles[2], {TFormatArgument(2), TFormatArgument(Lang::e_General[17])}));
    EXPECT_EQ(Items[1]->Text, FormatText(Lang::WhereFiles[6], {TFormatArgument(Lang::e_General[17])}));
    EXPECT_EQ(Items[2]->Header,
              FormatText(Lang::WhereFiles[2], {TFormatArgument(3), TFormatArgument(Lang::MasterAnalyseType[11])}));
    EXPECT_EQ(Items[2]->Button, FormatText(Lang::WhereFiles[10], {TFormatArgument(Lang::Master[0])}));
    EXPECT_EQ(Items[4]->Button, Lang::WhereFiles[11]);
    EXPECT_TRUE(Items[4]->button_layout->isVisibleTo(Items[4]));
    EXPECT_EQ(Dialog.windowTitle().toStdString(), Lang::Menu[66]);
    EXPECT_EQ(Dialog.cbDontShow->text().toStdString(), Lang::WhereFiles[1]);
}

TEST_F(WhereTest, AnItemIsAtLeastItsLeastHighAndGrowsWithItsText)
{
    // Shown and laid out first, because the heights below are measured at the items' real widths.
    TfWhere Dialog(nullptr, true, false, false, true);
    Dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
    QCoreApplication::processEvents();
    TWhereItem& Short = *Dialog.Items()[0];
    Short.Text = "short";
    // Header, Text and Button are plain fields; a new value reaches the labels only through
    // ApplyStyle.
    Short.ApplyStyle();
    EXPECT_EQ(Short.heightForWidth(Short.width()), TWhereItem::cMinimumHeight);
    EXPECT_GE(Short.height(), TWhereItem::cMinimumHeight);
    // A long text with a button: the button's bottom.
    TWhereItem& Long = *Dialog.Items()[1];
    std::string Words;
    // The words run from "word0 " to "word119 ", 850 characters in all, enough to wrap over many
    // lines and push the button down.
    for (int I = 0; I < 120; ++I)
        Words += "word" + std::to_string(I) + " ";
    Long.Text = Words;
    Long.ApplyStyle();
    const int Height = Long.heightForWidth(Long.width());
    EXPECT_GT(Height, TWhereItem::cMinimumHeight);
    // The least height alone would not do here: the item has to reach down to the button, which
    // sits under the wrapped text.
    EXPECT_GE(Height, Long.button_layout->geometry().bottom());
}

// Runs the real ShowWhere once for every way of leaving the dialog. OK, Esc and the close box
// choose no item and so return the folders.
TEST_F(WhereTest, TheChoiceIsTheItemClickedAndOkIsTheFolders)
{
    struct TCase
    {
        const char* Name;
        std::function<void(TfWhere&)> Act;
        TWhereType Result;
    };
    // Builds the action for a case: a click on the item or on its button. The point (20, 20) lies
    // left of cTextLeft (196), so that click stands for one on the picture's side and not on the
    // text.
    auto ClickItem = [](int AIndex, bool AOnButton) {
        return [AIndex, AOnButton](TfWhere& ADialog) {
            TWhereItem* Item = ADialog.Items()[size_t(AIndex)];
            QWidget* Target = AOnButton ? static_cast<QWidget*>(Item->button) : Item;
            QTest::mouseClick(Target, Qt::LeftButton, {}, AOnButton ? QPoint(3, 3) : QPoint(20, 20));
        };
    };
    // The indexes fit the offers passed below, which leave out the deep analysis: find-file is
    // therefore item 3, not 4.
    const TCase Cases[] = {
        {"the folders item", ClickItem(0, false), wtFolders},
        {"the lost-and-found item", ClickItem(1, false), wtLostAndFound},
        {"the full analysis button", ClickItem(2, true), wtFullAnalyse},
        {"the find button", ClickItem(3, true), wtFindFile},
        {"OK", [](TfWhere& ADialog) { ADialog.btnOk->click(); }, wtFolders},
        {"Esc", [](TfWhere& ADialog) { QTest::keyClick(&ADialog, Qt::Key_Escape); }, wtFolders},
        {"the close box", [](TfWhere& ADialog) { ADialog.close(); }, wtFolders},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Has to be queued first, since ShowWhere does not return until the action has closed the
        // dialog.
        WhenShown(Case.Act);
        EXPECT_EQ(ShowWhere(true, true, false, true), Case.Result);
        EXPECT_FALSE(IsWhereShowing());
    }
}

TEST_F(WhereTest, TheBoxWritesTheSettingAtOnceAndASecondOpenReturnsAtOnce)
{
    // Both directions: with the bar on, the box starts clear and the click turns the setting off;
    // with it off, the box starts checked and the click turns it on.
    for (const bool Bar : {true, false}) {
        SCOPED_TRACE(Bar);
        MainWhereBar = Bar;
        bool Checked = !Bar;
        bool Second = true;
        // Starts as a value other than the expected wtFolders, so the check below fails if the
        // inner call never ran.
        TWhereType Inner = wtFindFile;
        WhenShown([&](TfWhere& ADialog) {
            Checked = ADialog.cbDontShow->isChecked();
            ADialog.cbDontShow->click();
            // Read while the dialog is still open, which shows that the setting does not wait for
            // OK.
            Second = MainWhereBar;
            // A second open while this one is shown: the folders, and no second dialog.
            Inner = ShowWhere(true, true, true, true);
            ADialog.btnOk->click();
        });
        EXPECT_EQ(ShowWhere(false, false, false, false), wtFolders);
        EXPECT_EQ(Checked, !Bar) << "the box shows the setting";
        EXPECT_EQ(Second, !Bar) << "the click wrote it at once";
        EXPECT_EQ(MainWhereBar, !Bar);
        EXPECT_EQ(Inner, wtFolders);
    }
}

TEST_F(WhereTest, ThePictureOfTheDialogWithThreeWays)
{
    TfWhere Dialog(nullptr, true, true, false, false);
    Dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
    QCoreApplication::processEvents();
    ASSERT_EQ(Dialog.Items().size(), 3u);
    const QImage Picture = Dialog.grab().toImage();
    // The grabbed image is in device pixels: a 480 x 600 dialog gives 960 x 1200 at a ratio of 2.
    EXPECT_EQ(Picture.size(), QSize(TfWhere::cClientWidth, TfWhere::cClientHeight) * Picture.devicePixelRatio());
    for (const TWhereItem* Item : Dialog.Items())
        EXPECT_FALSE(Item->glyphstyle->pixmap().isNull());
    // The pictures go where VELMORA_SCREENSHOT_DIR says, to be looked at.
    const QString Folder = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    // Without the variable the string is empty and no file is written.
    if (!Folder.isEmpty())
        Picture.save(Folder + QStringLiteral("/where.png"));
}

} // namespace
