// Tests of the toolbar: panel widths that follow the visible buttons, panels that keep their place
// when shown again, and the grey look of disabled buttons.
#include "uToolbar.h"

#include "UiTestSupport.h"

#include <QAction>
#include <QImage>

namespace {

// Runs a real toolbar with five panels and seven actions and checks what its widgets do when the
// actions change. Each test starts from the same shown toolbar, built in SetUp and destroyed in
// TearDown. The tests mostly act through the actions and then read widths, positions or pixels of
// the buttons. The results can be read at once, since the action's signal and the panel layout run
// inside the call that changes the action.
class ToolbarTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        Toolbar = std::make_unique<TfrmToolbar>();
        Toolbar->resize(TfrmToolbar::cWidth, TfrmToolbar::cHeight);
        // The toolbar is the parent of the actions, so the list holds plain pointers that are
        // valid only as long as the toolbar lives.
        for (int I = 0; I < 7; ++I)
            Actions.push_back(new QAction(QStringLiteral("Command %1").arg(I), Toolbar.get()));
        using TB = TfrmToolbar;
        Toolbar->AddPanel(TToolbarPanel::ptRaid, {TB::btRaid}, {Actions[0]});
        Toolbar->AddPanel(TToolbarPanel::ptGeneral, {TB::btMaster, TB::btRecovery}, {Actions[1], Actions[2]});
        Toolbar->AddPanel(TToolbarPanel::ptFindFile, {TB::btFindFile}, {Actions[3]});
        Toolbar->AddPanel(TToolbarPanel::ptImage, {TB::btCreateImage, TB::btMountImage}, {Actions[4], Actions[5]});
        Toolbar->AddPanel(TToolbarPanel::ptWhere, {TB::btWhere}, {Actions[6]});
        Toolbar->show();
        EXPECT_TRUE(WaitUntil([this] { return Toolbar->isVisible(); }));
    }
    void TearDown() override
    {
        Toolbar.reset();
        TUiTest::TearDown();
    }

    // The type must have a panel; the null that FindPanel gives for others would be dereferenced.
    QWidget* Panel(TToolbarPanel AType) { return Toolbar->FindPanel(AType)->Layout; }

    // Pixels whose colour is strong: saturation and value both well above grey.
    static int SaturatedPixels(const QImage& AImage)
    {
        int Count = 0;
        const QImage Image = AImage.convertToFormat(QImage::Format_ARGB32);
        for (int Y = 0; Y < Image.height(); ++Y)
            for (int X = 0; X < Image.width(); ++X) {
                const QColor Color = QColor::fromRgba(Image.pixel(X, Y));
                // Qt gives saturation and value from 0 to 255. The colour (200, 100, 100) has
                // saturation 127 and value 200 and counts; a grey such as (128, 128, 128) has
                // saturation 0 and does not.
                if (Color.alpha() > 128 && Color.hsvSaturation() > 100 && Color.value() > 80)
                    ++Count;
            }
        return Count;
    }

    std::unique_ptr<TfrmToolbar> Toolbar;
    std::vector<QAction*> Actions;
};

} // namespace

TEST_F(ToolbarTest, APanelIsAsWideAsItsVisibleButtons)
{
    QWidget* General = Panel(TToolbarPanel::ptGeneral);
    // A reference into the toolbar's own list; it holds because no panel is added during the test.
    const auto& Buttons = Toolbar->FindPanel(TToolbarPanel::ptGeneral)->Buttons;
    EXPECT_EQ(General->width(), Buttons[0].Button->width() + TfrmToolbar::cButtonMargin + Buttons[1].Button->width());
    Actions[1]->setVisible(false);
    EXPECT_EQ(General->width(), Buttons[1].Button->width());
    // The remaining button moves to the left edge, without the gap of the hidden one.
    EXPECT_EQ(Buttons[1].Button->x(), 0);
    // The only button hidden: no width, the panel itself stays.
    QWidget* Raid = Panel(TToolbarPanel::ptRaid);
    Actions[0]->setVisible(false);
    EXPECT_EQ(Raid->width(), 0);
    EXPECT_TRUE(Raid->isVisible());
    Actions[0]->setVisible(true);
    EXPECT_GT(Raid->width(), 0);
    // Texts and states come from the actions.
    Actions[2]->setText(QStringLiteral("Recovery\tCtrl+R"));
    // The shortcut after the tab is cut off.
    EXPECT_EQ(Buttons[1].Button->text().toStdString(), "Recovery");
    Actions[2]->setEnabled(false);
    EXPECT_FALSE(Buttons[1].Button->isEnabled());
}

TEST_F(ToolbarTest, APanelShownAgainTakesItsPlace)
{
    const int FindFileX = Panel(TToolbarPanel::ptFindFile)->x();
    const int ImageX = Panel(TToolbarPanel::ptImage)->x();
    const int WhereX = Panel(TToolbarPanel::ptWhere)->x();
    Toolbar->SetPanelVisible(TToolbarPanel::ptImage, false);
    EXPECT_FALSE(Panel(TToolbarPanel::ptImage)->isVisible());
    // The hidden panel gives up its width and its gap, so the next one starts exactly where it
    // stood.
    EXPECT_EQ(Panel(TToolbarPanel::ptWhere)->x(), ImageX);
    Toolbar->SetPanelVisible(TToolbarPanel::ptImage, true);
    EXPECT_GT(Panel(TToolbarPanel::ptImage)->x(), FindFileX);
    EXPECT_LT(Panel(TToolbarPanel::ptImage)->x(), Panel(TToolbarPanel::ptWhere)->x());
    // Hiding did not touch the panel's width, so the later panel returns to the same pixel.
    EXPECT_EQ(Panel(TToolbarPanel::ptWhere)->x(), WhereX);
    EXPECT_EQ(Panel(TToolbarPanel::ptFindFile)->x(), FindFileX);
}

TEST_F(ToolbarTest, APanelTypeWithoutAPanelChangesNothing)
{
    TfrmToolbar Empty;
    // With no actions given, the button keeps an empty text and still gets the least width.
    Empty.AddPanel(TToolbarPanel::ptRaid, {TfrmToolbar::btRaid}, {});
    const int X = Empty.FindPanel(TToolbarPanel::ptRaid)->Layout->x();
    Empty.SetPanelVisible(TToolbarPanel::ptWhere, false);
    EXPECT_EQ(Empty.FindPanel(TToolbarPanel::ptWhere), nullptr);
    EXPECT_EQ(Empty.FindPanel(TToolbarPanel::ptRaid)->Layout->x(), X);
    EXPECT_EQ(Empty.Panels().size(), 1u);
}

TEST_F(ToolbarTest, ADisabledButtonIsDrawnInGrey)
{
    TToolbarButton* Button = Toolbar->FindPanel(TToolbarPanel::ptGeneral)->Buttons[0].Button;
    // Without colour at the start, the zero expected below would prove nothing, so the test stops
    // here.
    ASSERT_GT(SaturatedPixels(Button->grab().toImage()), 0);
    // Actions[1] belongs to the first button of the general panel.
    Actions[1]->setEnabled(false);
    EXPECT_EQ(SaturatedPixels(Button->grab().toImage()), 0);
    Actions[1]->setEnabled(true);
    EXPECT_GT(SaturatedPixels(Button->grab().toImage()), 0);
}

TEST_F(ToolbarTest, LongerTextsWidenTheButtonsAndTheirPanel)
{
    QWidget* Where = Panel(TToolbarPanel::ptWhere);
    const int Width = Where->width();
    Actions[6]->setText(QStringLiteral("A much longer text for the command"));
    // The new text alone leaves the button's fixed width unchanged; this call measures it again.
    Toolbar->ResizeButtons();
    EXPECT_GT(Where->width(), Width);
    // A single button adds no gap, so panel and button are equally wide.
    EXPECT_EQ(Where->width(), Toolbar->FindPanel(TToolbarPanel::ptWhere)->Buttons[0].Button->width());
}
