// Tests of the program's edit box: the colour of the selected text.
#include "uEdit.h"

#include "UiTestSupport.h"

namespace {

class EditTest : public TUiTest
{};

} // namespace

TEST_F(EditTest, TheSelectionHasTheProgramsColour)
{
    TEdit Edit;
    for (QPalette::ColorGroup Group : {QPalette::Active, QPalette::Inactive}) {
        const QColor Colour = Edit.palette().color(Group, QPalette::Highlight);
        EXPECT_EQ(Colour.rgba(), TEdit::cSelectionColor);
        EXPECT_EQ(Colour.alpha(), 0x7F);
    }
}
