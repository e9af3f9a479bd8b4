// Tests of the program's combo box: items that cannot be chosen by code, by the mouse or by the
// keys, the step over them, and the caption of the chosen item.
#include "uComboBox.h"

#include "UiTestSupport.h"

#include <QAbstractItemView>
#include <QSignalSpy>
#include <QTest>

namespace {

class ComboBoxTest : public TUiTest
{
protected:
    // Items: a plain text for each entry, "--" for one that cannot be chosen.
    void Fill(TComboBox& ABox, const std::vector<QString>& AItems)
    {
        for (const QString& Item : AItems) {
            if (Item == "--")
                ABox.AddUnselectedItem("--------------------");
            else
                ABox.addItem(Item, QVariant(0));
        }
    }
};

} // namespace

TEST_F(ComboBoxTest, AnItemThatCannotBeChosenIsNeverChosenAndRaisesNoChange)
{
    TComboBox Box;
    Fill(Box, {"A", "--", "B"});
    Box.setCurrentIndex(2);
    QSignalSpy Changes(&Box, &TComboBox::Change);

    // By code.
    Box.setCurrentIndex(1);
    EXPECT_EQ(Box.currentIndex(), 2);
    EXPECT_EQ(Changes.count(), 0);
    EXPECT_EQ(Box.Text(), "B");

    // By the mouse, in the open list.
    Box.show();
    Box.showPopup();
    QAbstractItemView* List = Box.view();
    ASSERT_TRUE(WaitUntil([&] { return List->isVisible(); }));
    const QRect Separator = List->visualRect(List->model()->index(1, 0));
    QTest::mouseClick(List->viewport(), Qt::LeftButton, {}, Separator.center());
    QCoreApplication::processEvents();
    EXPECT_EQ(Box.currentIndex(), 2);
    EXPECT_EQ(Changes.count(), 0);
    Box.hidePopup();

    // A choosable item still changes, once.
    Box.setCurrentIndex(0);
    EXPECT_EQ(Box.currentIndex(), 0);
    EXPECT_EQ(Changes.count(), 1);
}

TEST_F(ComboBoxTest, UpAndDownStepOverASingleItemThatCannotBeChosen)
{
    struct
    {
        const char* Name;
        std::vector<QString> Items;
        int Start;
        Qt::Key Key;
        int Expected;
        int Changes;
    } const Cases[] = {
        {"down over a separator", {"A", "B", "--", "C", "D"}, 1, Qt::Key_Down, 3, 1},
        {"up over a separator", {"A", "B", "--", "C", "D"}, 3, Qt::Key_Up, 1, 1},
        {"down from the first item", {"A", "--", "B"}, 0, Qt::Key_Down, 2, 1},
        {"down onto a last separator", {"A", "B", "--"}, 1, Qt::Key_Down, 1, 0},
        {"up onto a first separator", {"--", "A", "B"}, 1, Qt::Key_Up, 1, 0},
        {"down without separators", {"A", "B", "C"}, 0, Qt::Key_Down, 1, 1},
        {"up without separators", {"A", "B", "C"}, 2, Qt::Key_Up, 1, 1},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TComboBox Box;
        Fill(Box, Case.Items);
        Box.setCurrentIndex(Case.Start);
        ASSERT_EQ(Box.currentIndex(), Case.Start);
        Box.show();
        QSignalSpy Changes(&Box, &TComboBox::Change);
        QTest::keyClick(&Box, Case.Key);
        EXPECT_EQ(Box.currentIndex(), Case.Expected);
        EXPECT_EQ(Changes.count(), Case.Changes);
    }
}

TEST_F(ComboBoxTest, TextIsTheChosenCaptionAndEmptyWithNothingChosen)
{
    TComboBox Box;
    EXPECT_EQ(Box.Text(), "");
    // A first item that cannot be chosen is not chosen when it is added.
    Fill(Box, {"--", "UTF-8", "UTF-16"});
    EXPECT_EQ(Box.currentIndex(), -1);
    EXPECT_EQ(Box.Text(), "");
    EXPECT_TRUE(Box.HasUnselectedItems());
    EXPECT_TRUE(Box.IsUnselectedItem(0));
    EXPECT_FALSE(Box.IsUnselectedItem(1));
    Box.setCurrentIndex(2);
    EXPECT_EQ(Box.Text(), "UTF-16");
}
