// Tests of the community form: one button per kind with an address, centred in its row, each
// opening its address; nothing for a kind without one.
#include "uCommunity.h"

#include "UiTestSupport.h"
#include "e_uGlobals.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

namespace {

// Checks the community form against sets of page addresses put into the global LinksSocialPages.
// Each test fills that global before it makes a form, because the buttons are made in the form's
// constructor. Clicks are caught by replacing OnOpenURL, so no link is opened. The English texts
// are loaded after the base set-up, and the captions expected below depend on them.
class CommunityTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
    }
};

} // namespace

TEST_F(CommunityTest, OneCentredButtonForEachKindWithAnAddress)
{
    struct
    {
        const char* Name;
        // One address for each of the first three kinds; the cases expect no button of the fourth
        // kind.
        std::array<std::string, 3> Pages;
        std::vector<std::string> Hints;
    } const Cases[] = {
        {"all",
         {"https://facebook.example/q", "https://linkedin.example/q", "https://twitter.example/q"},
         {"Facebook", "Linkedin", "Twitter"}},
        {"the middle one", {"", "https://linkedin.example/q", ""}, {"Linkedin"}},
        {"first and last", {"https://facebook.example/q", "", "https://twitter.example/q"}, {"Facebook", "Twitter"}},
        {"none", {"", "", ""}, {}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        LinksSocialPages = Case.Pages;
        TfCommunity Form;
        std::vector<std::string> Opened;
        Form.OnOpenURL = [&](const std::string& AURL) { Opened.push_back(AURL); };
        Form.show();
        // Stops the test on a mismatch, because the loop below uses the button's index to read the
        // hints.
        ASSERT_EQ(Form.FButtons.size(), Case.Hints.size());
        const int Count = static_cast<int>(Form.FButtons.size());
        const int Width = Form.laSocialButtons->width();
        std::vector<std::string> Expected;
        for (int I = 0; I < Count; ++I) {
            QToolButton* Button = Form.FButtons[static_cast<size_t>(I)];
            EXPECT_EQ(Button->toolTip().toStdString(), Case.Hints[static_cast<size_t>(I)]);
            EXPECT_EQ(Button->width(), TfCommunity::cButtonWidth);
            EXPECT_EQ(Button->height(), TfCommunity::cSocialHeight);
            EXPECT_EQ(Button->y(), 0);
            // The step of 79 is a width of 63 plus a gap of 16. The tolerance covers rounding to
            // whole pixels: one button in 372 belongs at 154.5 and is put at 155.
            const double First = (Width - 63.0 * Count - 16.0 * (Count - 1)) / 2;
            EXPECT_NEAR(Button->x(), First + 79 * I, 0.5);
            Button->click();
            Expected.push_back(Button->property("TagString").toString().toStdString());
        }
        EXPECT_EQ(Opened, Expected);
        for (const std::string& Address : Opened)
            EXPECT_NE(std::find(Case.Pages.begin(), Case.Pages.end(), Address), Case.Pages.end());
    }
}

TEST_F(CommunityTest, TheFormIsCaptionedFromTheLanguage)
{
    LinksSocialPages = {"", "", ""};
    TfCommunity Form;
    EXPECT_EQ(Form.windowTitle().toStdString(), "Quorvane Community");
    EXPECT_FALSE(Form.lblInfo->text().isEmpty());
    EXPECT_EQ(Form.btnOk->text().toStdString(), "OK");
    EXPECT_FALSE(Form.imgMain->pixmap().isNull());
    for (int32_t Kind = 0; Kind < TfCommunity::cKindCount; ++Kind)
        EXPECT_EQ(TfCommunity::SocialPicture(Kind).deviceIndependentSize().toSize(), QSize(63, 64));
    // Kind 4 is the first number past the last kind.
    EXPECT_TRUE(TfCommunity::SocialPicture(4).isNull());
}
