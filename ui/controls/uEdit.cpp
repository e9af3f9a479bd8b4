// The program's edit box.
#include "uEdit.h"

TEdit::TEdit(QWidget* AParent) : QLineEdit(AParent)
{
    QPalette Colours = palette();
    // Set for both groups, so selected text keeps its colour when the window becomes inactive.
    for (QPalette::ColorGroup Group : {QPalette::Active, QPalette::Inactive})
        Colours.setColor(Group, QPalette::Highlight, QColor::fromRgba(cSelectionColor));
    setPalette(Colours);
}
