// Tests of the program's list box: the frame switched by Border, the selection fill by focus, the
// hover highlight and its absence without one in the look, and the row height.
#include "uListBox.h"

#include "UiTestSupport.h"

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

namespace {

class ListBoxTest : public TUiTest
{};

// The grab renders the widget with its children and its frame, so APoint counts from the widget's
// outer corner, not from the viewport's.
QColor PixelAt(QWidget& AWidget, const QPoint& APoint)
{
    AWidget.repaint();
    return AWidget.grab().toImage().pixelColor(APoint);
}

} // namespace

TEST_F(ListBoxTest, BorderSwitchesTheFrame)
{
    for (bool Border : {true, false}) {
        SCOPED_TRACE(Border);
        TListBox Box;
        Box.resize(120, 100);
        Box.SetBorder(Border);
        Box.show();
        EXPECT_EQ(Box.Border(), Border);
        // The leftmost pixel column is where the one-pixel frame runs, and half the height keeps
        // clear of the corners. Without a frame the white field reaches this point.
        const QColor Edge = PixelAt(Box, QPoint(0, 50));
        EXPECT_EQ(Edge, Border ? QColor::fromRgba(TListBox::cBorderColor) : QColor(Qt::white))
            << Edge.name().toStdString();
    }
}

TEST_F(ListBoxTest, RowsAreTwentyFourHighAndTheSelectionFollowsTheFocus)
{
    QWidget Form;
    auto* Layout = new QVBoxLayout(&Form);
    auto* Box = new TListBox(&Form);
    // A second widget that can take the focus away from the list.
    auto* Other = new QLineEdit(&Form);
    Layout->addWidget(Box);
    Layout->addWidget(Other);
    for (const char* Text : {"first", "second", "third"})
        Box->addItem(new TListBoxItem(Text));
    Box->addItem("plain");
    Form.resize(200, 200);
    Form.show();
    EXPECT_EQ(Box->visualItemRect(Box->item(0)).height(), TListBox::cItemHeight);
    Box->setCurrentRow(1);
    const QRect Row = Box->visualItemRect(Box->item(1));
    // A point of the row without text: at its right end.
    const QPoint Inside = Box->viewport()->mapTo(Box, QPoint(Row.right() - 3, Row.center().y()));

    Box->setFocus();
    // The focus may arrive only after the window has been activated by the event loop, so the
    // colour is checked after a wait.
    ASSERT_TRUE(WaitUntil([&] { return Box->hasFocus(); }));
    EXPECT_EQ(PixelAt(*Box, Inside), QColor::fromRgba(TListBox::cSelectionColor));
    Other->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return Other->hasFocus(); }));
    EXPECT_EQ(PixelAt(*Box, Inside), QColor::fromRgba(TListBox::cSelectionUnfocusedColor));
}

TEST_F(ListBoxTest, TheHoverHighlightFollowsTheMouseUnlessTheLookHasNone)
{
    for (bool HasHighlight : {true, false}) {
        SCOPED_TRACE(HasHighlight);
        TListBox Box;
        for (const char* Text : {"first", "second"})
            Box.addItem(new TListBoxItem(Text));
        Box.SetHasHighlight(HasHighlight);
        Box.resize(150, 100);
        Box.show();
        const QRect Row = Box.visualItemRect(Box.item(1));
        SendMouseMove(Box.viewport(), Row.center());
        EXPECT_EQ(Box.HighlightedItem(), HasHighlight ? Box.item(1) : nullptr);
        if (HasHighlight) {
            const QPoint Inside = Box.viewport()->mapTo(&Box, QPoint(Row.right() - 3, Row.center().y()));
            const QColor Hover = PixelAt(Box, Inside);
            // The highlight 0x80CCE8FF over white gives a red of about 229 and a blue of 255. The
            // test asks just for a bluish tint, so rounding in the blend does not matter.
            EXPECT_NE(Hover, QColor(Qt::white));
            EXPECT_GT(Hover.blue(), Hover.red());
        }
        // Sent by hand, since the real mouse does not move. In the pass without a highlight this
        // checks that the item stays null.
        QEvent Leave(QEvent::Leave);
        QCoreApplication::sendEvent(Box.viewport(), &Leave);
        EXPECT_EQ(Box.HighlightedItem(), nullptr);
    }
}
