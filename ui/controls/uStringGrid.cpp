// The program's string grid.
#include "uStringGrid.h"

// Gives the grid its field and frame colours through the palette: a plain box frame is drawn in
// WindowText, so the border colour appears whenever SetBorder turns the frame on.
TStringGrid::TStringGrid(QWidget* AParent) : QTableWidget(AParent)
{
    QPalette Colours = palette();
    Colours.setColor(QPalette::Base, QColor::fromRgba(cBackgroundColor));
    Colours.setColor(QPalette::Window, QColor::fromRgba(cBackgroundColor));
    Colours.setColor(QPalette::WindowText, QColor::fromRgba(cBorderColor));
    setPalette(Colours);
    SetBorder(true);
}

void TStringGrid::SetBorder(bool AValue)
{
    FBorder = AValue;
    setFrameStyle(AValue ? (QFrame::Box | QFrame::Plain) : QFrame::NoFrame);
    setLineWidth(1);
}
