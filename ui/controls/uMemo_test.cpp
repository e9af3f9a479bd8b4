// Tests of the program's memo: no frame and no background of its own, text from its edges.
#include "uMemo.h"

#include "UiTestSupport.h"

#include <QVBoxLayout>

namespace {

class MemoTest : public TUiTest
{};

} // namespace

TEST_F(MemoTest, TheMemoShowsWhatLiesBehindItAndStartsItsTextAtTheEdge)
{
    QWidget Back;
    Back.setAutoFillBackground(true);
    QPalette Colours = Back.palette();
    Colours.setColor(QPalette::Window, QColor(0x20, 0x80, 0x40));
    Back.setPalette(Colours);
    auto* Layout = new QVBoxLayout(&Back);
    Layout->setContentsMargins(0, 0, 0, 0);
    auto* Memo = new TMemo(&Back);
    Layout->addWidget(Memo);
    Memo->setPlainText("Text");
    Back.resize(200, 100);
    Back.show();
    Back.repaint();
    EXPECT_EQ(Memo->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(Memo->document()->documentMargin(), 0);
    const QImage Image = Back.grab().toImage();
    // No frame line and no white field: the corners show the colour behind the memo.
    EXPECT_EQ(Image.pixelColor(0, 0), QColor(0x20, 0x80, 0x40));
    EXPECT_EQ(Image.pixelColor(199, 99), QColor(0x20, 0x80, 0x40));
    EXPECT_LE(Memo->cursorRect().left(), 1) << "the text starts at the memo's left edge";
    EXPECT_LE(Memo->cursorRect().top(), 1);
}
