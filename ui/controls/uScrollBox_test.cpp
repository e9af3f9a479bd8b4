// Tests of the program's scroll box: each bar suppressed on its own, and the bar sizes that are 0
// without a bar.
#include "uScrollBox.h"

#include "UiTestSupport.h"

#include <QCoreApplication>
#include <QScrollBar>

namespace {

// Each case puts content that is too large into a shown box, sets the two flags, and compares the
// real bars and the reported sizes with them.
class ScrollBoxTest : public TUiTest
{};

} // namespace

TEST_F(ScrollBoxTest, EachBarCanBeKeptHidden)
{
    struct
    {
        bool Horizontal;
        bool Vertical;
    } const Cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Horizontal) + std::to_string(Case.Vertical));
        TScrollBox Box;
        auto* Content = new QWidget;
        // 1000 by 1000 in a box of 200 by 200 needs both bars, so a missing one is due to its flag
        // alone.
        Content->setFixedSize(1000, 1000);
        Box.setWidget(Content);
        Box.resize(200, 200);
        Box.SetShowHScrollBar(Case.Horizontal);
        Box.SetShowVScrollBar(Case.Vertical);
        Box.show();
        ASSERT_TRUE(WaitUntil([&] { return Box.isVisible(); }));
        // Lets pending layout events run, so that the bars have their final state before they are
        // read.
        QCoreApplication::processEvents();
        EXPECT_EQ(Box.horizontalScrollBar()->isVisible(), Case.Horizontal);
        EXPECT_EQ(Box.verticalScrollBar()->isVisible(), Case.Vertical);
        EXPECT_EQ(Box.ScrollBarHeight() > 0, Case.Horizontal);
        EXPECT_EQ(Box.ScrollBarWidth() > 0, Case.Vertical);
        if (Case.Horizontal) {
            EXPECT_EQ(Box.ScrollBarHeight(), Box.horizontalScrollBar()->height());
        }
    }
}
