// Tests of the program's string grid: the frame switched by Border on a white field.
#include "uStringGrid.h"

#include "UiTestSupport.h"

#include <QHeaderView>

namespace {

class StringGridTest : public TUiTest
{};

} // namespace

TEST_F(StringGridTest, BorderSwitchesTheFrame)
{
    for (bool Border : {true, false}) {
        SCOPED_TRACE(Border);
        TStringGrid Grid;
        Grid.setRowCount(2);
        Grid.setColumnCount(2);
        Grid.horizontalHeader()->hide();
        Grid.verticalHeader()->hide();
        Grid.setShowGrid(false);
        Grid.resize(200, 150);
        Grid.SetBorder(Border);
        Grid.show();
        Grid.repaint();
        const QImage Image = Grid.grab().toImage();
        EXPECT_EQ(Image.pixelColor(0, 100), Border ? QColor::fromRgba(TStringGrid::cBorderColor) : QColor(Qt::white));
        EXPECT_EQ(Image.pixelColor(100, 100), QColor(Qt::white));
    }
}
