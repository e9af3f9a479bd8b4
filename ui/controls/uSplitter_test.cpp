// Tests of the splitter: which pane a bar resizes, the minimum and the largest size, a far edge
// that stays, the owner's corrections and refusals, and the looks with and without a grip.
#include "uSplitter.h"

#include "UiTestSupport.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <memory>
#include <optional>

namespace {

// Drives a shown splitter with synthetic mouse events and checks the pane lengths, far edges,
// cursor and drawn pixels that result. Make builds the splitter with both panes at 298 pixels, so
// the expected sizes follow from the drag distance. DragBar turns a distance into a press, some
// moves and a release, and SendMouse delivers them synchronously, so sizes can be read as soon as
// the drag returns. Length, FarEdge and Along take their axis from the splitter's orientation,
// which lets one table of cases serve side-by-side and stacked panes.
void SendMouse(QWidget* AWidget, QEvent::Type AType, const QPoint& AGlobal, Qt::MouseButton AButton,
               Qt::MouseButtons AButtons)
{
    // Worked out anew for each event: the bar moves under the pointer during a drag, so a local
    // point from an earlier event would no longer match the screen position.
    const QPointF Local = AWidget->mapFromGlobal(QPointF(AGlobal));
    QMouseEvent Event(AType, Local, QPointF(AGlobal), AButton, AButtons, Qt::NoModifier);
    QApplication::sendEvent(AWidget, &Event);
}

// Drags the bar by the pointer, as a hand does: the pointer moves on the screen while the bar
// follows it, in a few steps.
void DragBar(QSplitterHandle* AHandle, QPoint ADelta, int ASteps = 5)
{
    // Taken once, in screen coordinates. Later points are offsets from it, so the bar's own
    // movement does not add to the distance.
    const QPoint Start = AHandle->mapToGlobal(AHandle->rect().center());
    SendMouse(AHandle, QEvent::MouseButtonPress, Start, Qt::LeftButton, Qt::LeftButton);
    // Multiplying before dividing makes the last step land on the full distance: 40 in five steps
    // gives 8, 16, 24, 32 and 40.
    for (int Step = 1; Step <= ASteps; ++Step)
        SendMouse(AHandle, QEvent::MouseMove, Start + ADelta * Step / ASteps, Qt::NoButton, Qt::LeftButton);
    SendMouse(AHandle, QEvent::MouseButtonRelease, Start + ADelta, Qt::LeftButton, Qt::NoButton);
}

class TSplitterTest : public TUiTest
{
protected:
    // Two panes of 298 and 298 pixels (600 across, one 4-pixel bar) with the given alignment.
    void Make(TSplitterAlign AAlign, float AMinSize)
    {
        // Assigning the new splitter destroys the one of the previous case together with its
        // panes, so a table can call Make once per case.
        FSplitter = std::make_unique<TSplitter>();
        FSplitter->SetAlign(AAlign);
        FSplitter->SetMinSize(AMinSize);
        // The panes start without a parent; addWidget hands them to the splitter, which deletes
        // them. The fixture's raw pointers own nothing.
        FFirst = new QWidget;
        FSecond = new QWidget;
        FSplitter->addWidget(FFirst);
        FSplitter->addWidget(FSecond);
        // Square, so that the same lengths hold for panes side by side and one above the other.
        FSplitter->resize(600, 600);
        FSplitter->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FSplitter.get()));
        // 298 + 4 + 298 fills the 600 pixels exactly, which leaves QSplitter no difference to
        // spread over the panes.
        FSplitter->setSizes({298, 298});
        ASSERT_EQ(Length(FFirst), 298);
    }
    int Length(QWidget* APane) const { return FSplitter->IsHorizontal() ? APane->width() : APane->height(); }
    int FarEdge(QWidget* APane) const
    {
        return FSplitter->IsHorizontal() ? APane->x() + APane->width() : APane->y() + APane->height();
    }
    QPoint Along(int AOffset) const { return FSplitter->IsHorizontal() ? QPoint(AOffset, 0) : QPoint(0, AOffset); }
    void TearDown() override
    {
        // The splitter goes before the base fixture is torn down, not later with the members.
        FSplitter.reset();
        TUiTest::TearDown();
    }

    std::unique_ptr<TSplitter> FSplitter;
    QWidget* FFirst = nullptr;
    QWidget* FSecond = nullptr;
};

} // namespace

// Checks for each alignment which pane takes the drag and where the drag is stopped. The two
// lengths add up to 596 in every case, so what one pane gains the other loses.
TEST_F(TSplitterTest, DraggingResizesTheAlignedNeighbour)
{
    struct TCase
    {
        const char* Name;
        TSplitterAlign Align;
        float MinSize;
        int Drag;
        int First; // sizes afterwards
        int Second;
    };
    // With a minimum of 200, a drag of 250 on the left asks for 548, but the other pane must keep
    // 200, so 596 - 200 = 396 is the most. With a minimum of 350 that limit is 246, below the
    // minimum itself, and the pane gets 350.
    const TCase Cases[] = {
        {"left, a little", TSplitterAlign::Left, 200, 40, 338, 258},
        {"left, past the minimum", TSplitterAlign::Left, 200, -250, 200, 396},
        {"left, past the room the other pane needs", TSplitterAlign::Left, 200, 250, 396, 200},
        {"most left", TSplitterAlign::MostLeft, 60, -500, 60, 536},
        {"no room for both minimums: the neighbour's wins", TSplitterAlign::Left, 350, 100, 350, 246},
        {"right, a little", TSplitterAlign::Right, 100, -40, 258, 338},
        {"right, past the minimum", TSplitterAlign::Right, 100, 400, 496, 100},
        {"right, past the room", TSplitterAlign::Right, 100, -400, 100, 496},
        {"top", TSplitterAlign::Top, 100, 50, 348, 248},
        {"top, past the minimum", TSplitterAlign::Top, 100, -250, 100, 496},
        {"bottom", TSplitterAlign::Bottom, 100, 50, 348, 248},
        {"bottom, past the minimum", TSplitterAlign::Bottom, 100, 250, 496, 100},
        {"client resizes nothing", TSplitterAlign::Client, 20, 80, 298, 298},
        {"none resizes nothing", TSplitterAlign::None, 20, 80, 298, 298},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Make(Case.Align, Case.MinSize);
        const int SecondFarEdge = FarEdge(FSecond);
        // QSplitter keeps a hidden handle 0 before the first pane; handle 1 is the bar between the
        // two panes.
        DragBar(FSplitter->handle(1), Along(Case.Drag));
        EXPECT_EQ(Length(FFirst), Case.First);
        EXPECT_EQ(Length(FSecond), Case.Second);
        EXPECT_EQ(FarEdge(FSecond), SecondFarEdge) << "the far edge stays";
        EXPECT_EQ(FSplitter->handle(1)->cursor().shape(),
                  FSplitter->IsHorizontal() ? Qt::SplitHCursor : Qt::SplitVCursor);
    }
}

TEST_F(TSplitterTest, TheOwnerCorrectsOrRefuses)
{
    struct TCase
    {
        const char* Name;
        TSplitterAlign Align;
        std::optional<float> Corrected; // none refuses
        int Drag;
        int Neighbour;
    };
    // Make sets the minimum to 200, yet the last case expects 150: the owner's correction is the
    // final word and is not raised to the minimum again.
    const TCase Cases[] = {
        {"refused on the left", TSplitterAlign::Left, std::nullopt, 60, 298},
        {"refused on the right", TSplitterAlign::Right, std::nullopt, -60, 298},
        {"corrected on the left", TSplitterAlign::Left, 250.f, 90, 250},
        {"corrected on the right", TSplitterAlign::Right, 333.f, 10, 333},
        {"corrected below the minimum", TSplitterAlign::Left, 150.f, 10, 150},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Make(Case.Align, 200);
        // Counts the calls so that the size of the first one can be kept. Later moves of the same
        // drag call the handler again, after it has already corrected or refused a size.
        int Asked = 0;
        // A drag of 60 moves 12 pixels in its first of five steps, so the left pane is asked for
        // 298 + 12 = 310. On the right, a drag of -60 asks for the same 310.
        float FirstAsked = 0;
        FSplitter->OnCanResize = [&](float& ANewSize, bool& AAccept) {
            EXPECT_TRUE(AAccept) << "Accept arrives True";
            if (Asked++ == 0)
                FirstAsked = ANewSize;
            if (Case.Corrected)
                ANewSize = *Case.Corrected;
            else
                AAccept = false;
        };
        // Enough for this table, which uses Left and Right alone.
        QWidget* Neighbour = Case.Align == TSplitterAlign::Left ? FFirst : FSecond;
        DragBar(FSplitter->handle(1), Along(Case.Drag));
        EXPECT_EQ(Length(Neighbour), Case.Neighbour);
        EXPECT_GT(Asked, 0);
        // The first move asks for the size the pointer wants.
        EXPECT_FLOAT_EQ(FirstAsked, Case.Align == TSplitterAlign::Left ? 298 + Case.Drag / 5 : 298 - Case.Drag / 5);
    }
}

// A size set by code between two drags must count as the new starting point. A splitter that
// ignored a request equal to its last dragged size would leave the pane at 300 here instead of
// 250.
TEST_F(TSplitterTest, ASizeGivenInBetweenDoesNotSwallowTheNextDrag)
{
    Make(TSplitterAlign::Left, 100);
    DragBar(FSplitter->handle(1), QPoint(-48, 0));
    ASSERT_EQ(Length(FFirst), 250);
    FSplitter->setSizes({300, 296});
    ASSERT_EQ(Length(FFirst), 300);
    // The same size as the last drag gave, reached from elsewhere in one move.
    DragBar(FSplitter->handle(1), QPoint(-50, 0), 1);
    EXPECT_EQ(Length(FFirst), 250);
}

TEST_F(TSplitterTest, LooksAndGrip)
{
    struct TCase
    {
        const char* Look;
        bool ShowGrip;
        bool Grip;
        bool Bar;
    };
    const TCase Cases[] = {
        {"", true, true, false},         {"", false, false, false},         {"_clear", true, false, false},
        {"hsplitter", true, true, true}, {"hsplitter", false, false, true},
    };
    // One splitter serves all the cases, so the test also covers changing from one look to
    // another.
    Make(TSplitterAlign::Left, 20);
    ASSERT_EQ(FSplitter->handleWidth(), TSplitter::cThickness);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Look) + (Case.ShowGrip ? " with grip" : " without grip"));
        FSplitter->SetStyleLookup(QString::fromLatin1(Case.Look));
        FSplitter->SetShowGrip(Case.ShowGrip);
        EXPECT_EQ(FSplitter->GripShown(), Case.Grip);
        QSplitterHandle* Handle = FSplitter->handle(1);
        QPixmap Picture(Handle->size());
        // White stands for "nothing drawn": pixels that the bar leaves alone keep this colour.
        Picture.fill(Qt::white);
        // DrawChildren without DrawWindowBackground leaves out the widget background, which would
        // otherwise cover the white.
        Handle->render(&Picture, QPoint(), QRegion(), QWidget::DrawChildren);
        const QImage Image = Picture.toImage();
        const QPoint Middle(Handle->width() / 2, Handle->height() / 2);
        // Ten pixels from the top is far from the grip in the middle, so this pixel tells whether
        // the bar itself is painted.
        const QPoint Edge(Handle->width() / 2, 10);
        EXPECT_EQ(QColor(Image.pixel(Middle)) == QColor::fromRgba(TSplitter::cGripColor), Case.Grip);
        // Compared with white and not with cBarColor, because the half-transparent colour is
        // blended with the white below it.
        EXPECT_EQ(QColor(Image.pixel(Edge)) != QColor(Qt::white), Case.Bar);
    }
}
