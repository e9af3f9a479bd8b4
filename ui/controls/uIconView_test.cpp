// Tests of the icon view, offscreen: the columns rule and the cell geometry by style, hit tests
// with group headers and gaps, keyboard moves across groups, the pointer rules, thumbnails drawn
// scaled at paint time (never enlarged, the padlock case, the deleted overlay), tiles with their
// strips and usage bar, the breaking of an over-long first word, and the fills of the cells.
#include "uIconView.h"

#include "UiTestSupport.h"
#include "uFileView.h"
#include "uSystemIcons.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

// Tags are this base plus the flat cell index across the groups, so cell 9 carries tag 109.
// Keeping the two number ranges apart makes a mix-up of tag and cell show up in a test.
constexpr int32_t cTagBase = 100;
constexpr QRgb cRed = 0xFFFF0000;

// The view and the data it reads live in this fixture. Groups is handed over by address and Names
// is read through OnGetData, so a test changes the data in place and then tells the view.
class IconViewTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        View = std::make_unique<TIconView>();
        View->SetGroups(&Groups);
        View->SetMultiselect(true);
        // The view reads its time from Now, which no test here advances, so timing rules see a
        // clock that stands still.
        View->SetClock([this] { return Now; });
        View->OnGetData = [this](int32_t ATag, int32_t, bool& ABold) -> std::string {
            ABold = false;
            const auto It = Names.find(ATag);
            // A tag without an entry in Names still gets a short text, for example "f103" for tag
            // 103, so a test only names the items whose text matters.
            return It != Names.end() ? It->second : "f" + std::to_string(ATag);
        };
        View->OnSelChanged = [this](QObject*) { ++SelChanges; };
    }
    void TearDown() override
    {
        // The view goes first: it holds the address of Groups and handlers that capture the
        // fixture, and it is a widget that must be gone before the base class tears down.
        View.reset();
        TUiTest::TearDown();
    }
    // One group per entry, with ids from 1, and tags that run on over the group borders: {5, 7}
    // gives tags 100 to 104 in group 1 and 105 to 111 in group 2. An empty list leaves no groups
    // at all.
    void Fill(const std::vector<int32_t>& ASizes)
    {
        Groups.clear();
        int32_t Tag = cTagBase;
        for (size_t I = 0; I < ASizes.size(); ++I) {
            Groups.push_back(TFileViewGroup{static_cast<int32_t>(I + 1), "Group " + std::to_string(I + 1), {}});
            for (int32_t J = 0; J < ASizes[I]; ++J)
                Groups.back().Items.push_back(Tag++);
        }
        // The vector was changed behind the view's back, so it has to be told before the layout is
        // computed again.
        View->ContentChanged();
        View->Realign();
    }
    // The style, and a view whose content area is AWidth x AHeight while no scroll bar is shown.
    void Show(TViewStyle AStyle, int AWidth, int AHeight)
    {
        View->SetViewStyle(AStyle);
        // The padding lies on both sides, hence twice. The border test below shows it to be 2
        // pixels a side: a content width of 238 needs a widget 242 wide.
        View->resize(AWidth + 2 * TIconView::cPadding, AHeight + 2 * TIconView::cPadding);
        View->Realign();
    }
    QWidget* Port() const { return View->viewport(); }
    // Mouse events take viewport pixels, so the cell's point is asked for in those and not in
    // content pixels.
    QPoint At(int32_t ACell) const { return View->ViewportPointOfCell(ACell).toPoint(); }
    void Mouse(QEvent::Type AType, const QPoint& APoint, Qt::MouseButton AButton = Qt::LeftButton,
               Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        // Qt reports the buttons held after the event: a release has none left, while a press or a
        // move still lists the button. A move in turn names no button as its cause, which the
        // event below does with NoButton.
        const Qt::MouseButtons Buttons =
            AType == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(AButton);
        QMouseEvent Event(AType, QPointF(APoint), QPointF(Port()->mapToGlobal(APoint)),
                          AType == QEvent::MouseMove ? Qt::NoButton : AButton, Buttons, AModifiers);
        // Sent to the viewport, because a scroll area gets its mouse input there. sendEvent
        // returns after the handling, so a test can check the result on the next line.
        QApplication::sendEvent(Port(), &Event);
    }
    void ClickAt(const QPoint& APoint, Qt::KeyboardModifiers AModifiers = Qt::NoModifier,
                 Qt::MouseButton AButton = Qt::LeftButton)
    {
        Mouse(QEvent::MouseButtonPress, APoint, AButton, AModifiers);
        Mouse(QEvent::MouseButtonRelease, APoint, AButton, AModifiers);
    }
    void Key(int AKey, Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        // Only the press is sent, and straight to the view, so the tests of the keys need neither
        // a shown window nor the keyboard focus.
        QKeyEvent Event(QEvent::KeyPress, AKey, AModifiers);
        QApplication::sendEvent(View.get(), &Event);
    }
    // Turns the selected tags back into cell indexes in the order SelectedItems gives them; the
    // comparisons with Range therefore also check that this order is ascending.
    std::vector<int32_t> Cells() const
    {
        std::vector<int32_t> Result;
        for (const int32_t Tag : View->SelectedItems())
            Result.push_back(Tag - cTagBase);
        return Result;
    }
    // Both ends are included: Range(2, 5) is {2, 3, 4, 5}.
    static std::vector<int32_t> Range(int32_t AFirst, int32_t ALast)
    {
        std::vector<int32_t> Result;
        for (int32_t I = AFirst; I <= ALast; ++I)
            Result.push_back(I);
        return Result;
    }
    // The inverse of Cells, for calls such as SetSelectedItems that take tags.
    static std::vector<int32_t> TagsOf(const std::vector<int32_t>& ACells)
    {
        std::vector<int32_t> Result;
        for (const int32_t Cell : ACells)
            Result.push_back(cTagBase + Cell);
        return Result;
    }
    // The view painted offscreen, in viewport pixels.
    QImage Paint() const { return Port()->grab().toImage(); }
    // Passing through QColor sets the alpha to opaque, so pixels compare equal to a colour's rgb()
    // whatever the format of the grabbed picture.
    static QRgb Rgb(const QImage& AImage, int AX, int AY) { return QColor(AImage.pixel(AX, AY)).rgb(); }
    // Pixels darker than the text's anti-aliasing leaves in a band of the picture.
    static int DarkPixels(const QImage& AImage, const QRect& ABand)
    {
        // The value is the largest of red, green and blue, so black text counts as dark but a
        // strong colour such as pure red does not. The bottom and right of a QRect are its last
        // pixels, hence the <= in the loops; a band of no height counts 0.
        int Count = 0;
        for (int Y = ABand.top(); Y <= ABand.bottom(); ++Y)
            for (int X = ABand.left(); X <= ABand.right(); ++X)
                Count += QColor(AImage.pixel(X, Y)).value() < 128;
        return Count;
    }

    int64_t Now = 1000000;
    // Runs on through a test and is not reset, so a test compares it with a value noted before.
    int SelChanges = 0;
    TFileViewGroups Groups;
    std::map<int32_t, std::string> Names;
    // Declared after Groups, so it would also be destroyed before the data it points to.
    std::unique_ptr<TIconView> View;
};

} // namespace

// n columns need n cells and n - 1 gaps, so the count is (width + gap) / (cell + gap) rounded
// down, and at least 1. For icons 238 gives 240 / 80 = 3, and 237 gives 239 / 80, which is 2.
TEST_F(IconViewTest, ColumnsFitCellsWithoutTheLastGap)
{
    struct TCase
    {
        const char* Name;
        TViewStyle Style;
        int Width;
        int32_t Columns;
    };
    const TCase Cases[] = {
        {"icons: 238 gives 3 (3 x 78 + 2 x 2)", vsIcons, 238, 3},
        {"icons: 237 gives 2", vsIcons, 237, 2},
        {"icons: narrower than a cell gives 1", vsIcons, 50, 1},
        {"thumbnails: 2 x 162 + 4", vsThumbnails, 328, 2},
        {"thumbnails: one pixel less", vsThumbnails, 327, 1},
        {"large icons: 3 x 94 + 2 x 2", vsLargeIcons, 286, 3},
        {"tiles: 2 x 250 + 8", vsTiles, 508, 2},
    };
    // Three items fit into 600 pixels even in a single column, so no scroll bar takes width away
    // and the content is exactly as wide as the case says.
    Fill({3});
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Show(Case.Style, Case.Width, 600);
        EXPECT_EQ(View->ContentWidth(), Case.Width);
        EXPECT_EQ(View->ColCount(), Case.Columns);
        const TIconView::TCellLayout& Layout = View->CellLayout();
        // The static rule, fed with the cell and gap of the layout, must agree with the count the
        // view uses itself.
        EXPECT_EQ(TIconView::ColumnsFor(Case.Width, Layout.Cell.width(), Layout.Space.width()), Case.Columns);
    }
    // Without the border its padding is content too.
    Show(vsIcons, 236, 600);
    EXPECT_EQ(View->ColCount(), 2);
    View->SetBorder(false);
    // Two pixels of padding a side come back, 236 + 4 = 240, and (240 + 2) / 80 makes three
    // columns where 238 / 80 made two. The count is read without a Realign in between.
    EXPECT_EQ(View->ContentWidth(), 240);
    EXPECT_EQ(View->ColCount(), 3);
    View->SetBorder(true);
    // Taller content than the window: the scroll bar's width comes off the content.
    Fill({40});
    Show(vsIcons, 238, 200);
    EXPECT_EQ(View->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // 40 icons in three columns would take 14 rows of 80 pixels, far more than 200. With the bar's
    // width gone the third column no longer fits, as 238 was the exact minimum.
    EXPECT_EQ(View->ContentWidth(), 238 - View->verticalScrollBar()->sizeHint().width());
    EXPECT_EQ(View->ColCount(), 2);
}

TEST_F(IconViewTest, GeometryByStyleAndCheckBoxes)
{
    struct TCase
    {
        const char* Name;
        TViewStyle Style;
        bool Checkboxes;
        QSizeF Thumbnail;
        QRectF Icon, Text, Box, Check;
    };
    // The box is centred in a cell 162 wide: x is (162 - 120) / 2 = 21, and 100 x 60 goes to x 31
    // and y 4 + (120 - 60) / 2 = 34. A box 150 wide would start at 6, on top of the check box, so
    // it moves to 4 + 13 + 4 = 21. The same 17 pixels shift the tiles' icon from 4 to 21. Beside a
    // 48 pixel icon the check box is centred: 4 + 24 - 6.5 = 21.5.
    const TCase Cases[] = {
        {"thumbnails", vsThumbnails, false, {120, 120}, {41, 22, 80, 80}, {4, 124, 154, 22}, {21, 4, 120, 120}, {}},
        {"thumbnails of 100 x 60",
         vsThumbnails,
         false,
         {100, 60},
         {41, 22, 80, 80},
         {4, 124, 154, 22},
         {31, 34, 100, 60},
         {}},
        {"a thumbnail box wider than 120 moves right of the check box",
         vsThumbnails,
         true,
         {150, 120},
         {41, 22, 80, 80},
         {4, 124, 154, 22},
         {21, 4, 150, 120},
         {4, 4, 13, 13}},
        {"large icons with a check box",
         vsLargeIcons,
         true,
         {120, 120},
         {23, 4, 48, 48},
         {4, 56, 86, 34},
         {},
         {4, 21.5, 13, 13}},
        {"tiles move icon and text by 17",
         vsTiles,
         true,
         {120, 120},
         {21, 4, 48, 48},
         {73, 12, 169, 33},
         {},
         {4, 21.5, 13, 13}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        View->SetShowCheckboxes(Case.Checkboxes);
        View->SetThumbnailSize(Case.Thumbnail);
        // The detour over another style makes the next call a real change in each case, also
        // between the three thumbnail cases, which share their style but not their settings.
        View->SetViewStyle(vsList);
        View->SetViewStyle(Case.Style);
        const TIconView::TCellLayout& Layout = View->CellLayout();
        EXPECT_EQ(Layout.Icon, Case.Icon);
        EXPECT_EQ(Layout.Text, Case.Text);
        // The other styles have no expectation for the thumbnail box, so the empty rectangle in
        // their cases is not compared.
        if (Case.Style == vsThumbnails) {
            EXPECT_EQ(Layout.Thumbnail, Case.Box);
        }
        EXPECT_EQ(Layout.Checkbox, Case.Check);
    }
}

TEST_F(IconViewTest, HitsCellsHeadersAndGaps)
{
    View->SetShowGroups(true);
    Fill({5, 7});
    Show(vsIcons, 238, 600);
    struct TCase
    {
        const char* Name;
        QPointF Point; // content pixels
        int32_t Group;
        bool Header;
        int32_t Cell;
    };
    // Group 1: header 0..32, rows at 32 and 112; group 2 from 192: header, rows at 224, 304, 384.
    const TCase Cases[] = {
        {"the first cell below the header", {10, 40}, 0, false, 0},
        {"the header", {10, 20}, 0, true, -1},
        {"the gap between two cells", {79, 40}, 0, false, -1},
        {"the gap below a row", {10, 32 + 77}, 0, false, -1},
        {"past the last item of a row", {170, 120}, 0, false, -1},
        {"right of the last column", {239, 40}, 0, false, -1},
        {"the second group's header", {10, 200}, 1, true, -1},
        {"the second group's fifth item", {90, 310}, 1, false, 9},
        {"below the last group", {10, 500}, -1, false, -1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Takes content pixels, not viewport pixels, so the points need no conversion.
        const TIconView::THit Hit = View->CellAtPoint(Case.Point);
        EXPECT_EQ(Hit.Group, Case.Group);
        EXPECT_EQ(Hit.Header, Case.Header);
        EXPECT_EQ(Hit.Cell, Case.Cell);
    }
    // Cell 9 is the fifth item of group 2: second row, second column, so x is 80 and y is 224 + 80
    // = 304. The hit at {90, 310} above lies within it.
    EXPECT_EQ(View->CellRect(9), QRectF(80, 304, 78, 76));
    // The cells run from 0 to 11; an index past the last gives an empty rectangle.
    EXPECT_EQ(View->CellRect(12), QRectF());
    // Two headers and five rows make 464 pixels, less than the 600 shown, so no scroll bar
    // disturbs the columns.
    EXPECT_EQ(View->ContentHeight(), 2 * 32 + 5 * 80);
}

TEST_F(IconViewTest, KeysMoveAcrossGroups)
{
    View->SetShowGroups(true);
    Fill({5, 7});
    // The height also sets the page: about six rows of 80 fit, so Page Down from cell 0 aims at 3
    // x 5 = 15 and must stop at the last cell, 11. The content is 464 high, so there is no scroll
    // bar and the three columns stay.
    Show(vsIcons, 238, 480);
    // Three columns: group 1 rows [0 1 2] [3 4], group 2 rows [5 6 7] [8 9 10] [11].
    struct TCase
    {
        const char* Name;
        int32_t From;
        int Key;
        int32_t To;
    };
    // The column is not kept over a group border: Up from 6 ends on 4, the last cell before, and
    // Down from 3 on 5, the first cell after. Within the last group, Down from 9 finds nothing
    // below in its column and takes 11.
    const TCase Cases[] = {
        {"Up in a group's first row: the previous group's last cell", 6, Qt::Key_Up, 4},
        {"Up in the first group's first row stays", 1, Qt::Key_Up, 1},
        {"Up within a group", 9, Qt::Key_Up, 6},
        {"Down in a group's last row: the next group's first cell", 3, Qt::Key_Down, 5},
        {"Down into a short last row", 9, Qt::Key_Down, 11},
        {"Down in the last row stays", 11, Qt::Key_Down, 11},
        {"Left steps back over the group border", 5, Qt::Key_Left, 4},
        {"Right steps on", 4, Qt::Key_Right, 5},
        {"End", 2, Qt::Key_End, 11},
        {"Home", 7, Qt::Key_Home, 0},
        {"Page Down: columns x (rows in the window - 1)", 0, Qt::Key_PageDown, 11},
        {"Down without a focus goes to the first cell", -1, Qt::Key_Down, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Selecting anew makes the cases independent of each other; -1 leaves the view without a
        // focused cell for the last one.
        View->SelectAndFocusCell(Case.From);
        Key(Case.Key);
        EXPECT_EQ(View->FocusedCell(), Case.To);
        EXPECT_EQ(Cells(), std::vector<int32_t>{Case.To});
    }
    // Shift extends from the anchor; Ctrl+A and Ctrl+D report only a change.
    View->SelectAndFocusCell(2);
    Key(Qt::Key_Down, Qt::ShiftModifier);
    // Row [3 4] has no cell below 2, so Down goes on to 5, the first cell of the next group, and
    // not back to 4. With the anchor at 2 the range covers both groups.
    EXPECT_EQ(Cells(), Range(2, 5));
    const int Before = SelChanges;
    Key(Qt::Key_D, Qt::ControlModifier);
    Key(Qt::Key_D, Qt::ControlModifier);
    // The first Ctrl+D empties the selection and is reported; the second finds nothing to change
    // and must stay silent.
    EXPECT_EQ(SelChanges, Before + 1);
    View->SetMultiselect(false);
    Key(Qt::Key_A, Qt::ControlModifier);
    // The selection was already emptied by Ctrl+D, so 0 here shows that Ctrl+A added nothing.
    EXPECT_EQ(View->SelCount(), 0) << "Ctrl+A in single selection";
    // No groups and no items are left, so Home and End have no first or last cell to go to.
    Fill({});
    Key(Qt::Key_End);
    Key(Qt::Key_Home);
    EXPECT_EQ(View->FocusedCell(), -1) << "keys on an empty view change nothing";
}

TEST_F(IconViewTest, PointerRules)
{
    View->SetShowCheckboxes(true);
    View->SetShowGroups(true);
    Fill({5, 7});
    Show(vsIcons, 238, 600);
    int CheckChanges = 0;
    View->OnCheckedChanged = [&CheckChanges](QObject*) { ++CheckChanges; };
    // A point given relative to a cell's corner; negative y reaches into the header above. Content
    // pixels serve as viewport pixels here because the 464 pixel content fits and is not scrolled.
    const auto Point = [this](int32_t ACell, QPointF AInCell) {
        return (View->CellRect(ACell).topLeft() + AInCell).toPoint();
    };
    // Shift-clicks from the focused cell; after ClearSelection from the first.
    View->SelectAndFocusCell(5);
    ClickAt(At(8), Qt::ShiftModifier);
    EXPECT_EQ(Cells(), Range(5, 8));
    // The anchor is still cell 5 and not the end of the previous range: a second Shift-click
    // replaces 5 to 8 by 2 to 5.
    ClickAt(At(2), Qt::ShiftModifier);
    EXPECT_EQ(Cells(), Range(2, 5));
    View->ClearSelection();
    ClickAt(At(3), Qt::ShiftModifier);
    EXPECT_EQ(Cells(), Range(0, 3));

    struct TCase
    {
        const char* Name;
        QPoint Point;
        Qt::MouseButton Button;
        Qt::KeyboardModifiers Modifiers;
        std::vector<int32_t> Cells;
        int32_t Focus;
        int Checks;
    };
    // The gap click keeps the focus on 6 although it clears the selection, while a click right of
    // the caption clears it and moves the focus to 5, the group's first cell. Cell 5 starts at y
    // 224, so the offset -20 hits the header at 204.
    const TCase Cases[] = {
        {"a click in the gap between cells clears", Point(0, {79, 30}), Qt::LeftButton, {}, {}, 6, 0},
        {"a click on a cell makes it the only one", At(9), Qt::LeftButton, {}, {9}, 9, 0},
        {"Ctrl toggles a cell", At(7), Qt::LeftButton, Qt::ControlModifier, {6, 7}, 7, 0},
        {"Ctrl toggles a selected cell off", At(6), Qt::LeftButton, Qt::ControlModifier, {}, 6, 0},
        {"the right button changes nothing", At(9), Qt::RightButton, {}, {6}, 6, 0},
        {"a check box toggles without selection or focus", Point(9, {10, 20}), Qt::LeftButton, {}, {6}, 6, 1},
        {"a group caption selects the group", Point(5, {10, -20}), Qt::LeftButton, {}, Range(5, 11), 5, 0},
        {"right of the caption the selection is emptied", Point(5, {200, -20}), Qt::LeftButton, {}, {}, 5, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case starts from cell 6 alone, selected and focused, so {6} as the result means
        // that the click left the selection as it was.
        View->SelectAndFocusCell(6);
        // Reset after the selection is set up, so that only the click itself is counted.
        CheckChanges = 0;
        ClickAt(Case.Point, Case.Modifiers, Case.Button);
        EXPECT_EQ(Cells(), Case.Cells);
        EXPECT_EQ(View->FocusedCell(), Case.Focus);
        EXPECT_EQ(CheckChanges, Case.Checks);
    }
    // A press on one of several selected cells keeps them until the release.
    View->SetSelectedItems(TagsOf({2, 3, 4}));
    // Press and release are sent apart, not through ClickAt, because the selection has to be
    // checked between them.
    Mouse(QEvent::MouseButtonPress, At(3));
    EXPECT_EQ(Cells(), Range(2, 4));
    Mouse(QEvent::MouseButtonRelease, At(3));
    EXPECT_EQ(Cells(), std::vector<int32_t>{3});
}

TEST_F(IconViewTest, ThumbnailsAreScaledDownAtPaintTimeAndNeverEnlarged)
{
    // StandardIcons is read below, so the icons must be created first; FreeSystemIcons at the end
    // is the counterpart.
    CreateSystemIcons();
    Fill({1});
    // The only cell lies at the viewport's origin, so rectangles relative to the cell are also
    // pixel positions in the grabbed picture.
    Show(vsThumbnails, 400, 300);
    View->SetThumbnailShadow(true);
    QImage Picture;
    bool Deleted = false;
    bool Password = false;
    // The handler captures its answers by reference, so the test changes the picture and the flags
    // between two paints without setting a new handler.
    View->OnGetThumbnail = [&](int32_t, bool& ADeleted, bool& APassword) {
        ADeleted = Deleted;
        APassword = Password;
        return Picture;
    };
    int32_t Icon = StandardIcons.FileNormal;
    View->OnGetImageIndex = [&Icon](int32_t) { return Icon; };
    struct TCase
    {
        const char* Name;
        QSize Size;
        QRectF Drawn;
    };
    // The scale is the smaller of 120 / width and 120 / height, but at most 1. 240 x 120 takes 0.5
    // and lands at y 4 + (120 - 60) / 2 = 34. 60 x 30 would take 2 and stays at 1, at x 21 + 30 =
    // 51 and y 4 + 45 = 49.
    const TCase Cases[] = {
        {"240 x 120 is drawn 120 x 60, centred in the box", {240, 120}, {21, 34, 120, 60}},
        {"60 x 30 is not enlarged", {60, 30}, {51, 49, 60, 30}},
        {"120 x 240 is drawn 60 x 120", {120, 240}, {51, 4, 60, 120}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Picture = QImage(Case.Size, QImage::Format_ARGB32);
        // A single opaque colour stays the same when scaled, so the drawn pixels can be compared
        // exactly, up to the edges.
        Picture.fill(QColor::fromRgba(cRed));
        EXPECT_EQ(View->ThumbnailRect(QSizeF(Case.Size)), Case.Drawn);
        const QImage Image = Paint();
        const QRect Red = Case.Drawn.toRect();
        int Inside = 0;
        for (int Y = Red.top(); Y <= Red.bottom(); ++Y)
            for (int X = Red.left(); X <= Red.right(); ++X)
                Inside += Rgb(Image, X, Y) == cRed;
        EXPECT_EQ(Inside, Red.width() * Red.height()) << "every pixel of the drawn rectangle";
        int Outside = 0;
        // The whole cell of 162 x 148 is searched, so a picture drawn too large or shifted is
        // found as well.
        for (int Y = 0; Y < 148; ++Y)
            for (int X = 0; X < 162; ++X)
                Outside += !Red.contains(X, Y) && Rgb(Image, X, Y) == cRed;
        EXPECT_EQ(Outside, 0);
        // right() and bottom() are the last pixels of the picture, so this point lies two pixels
        // beyond its corner, on ground that is white without a shadow.
        EXPECT_NE(Rgb(Image, Red.right() + 2, Red.bottom() + 2), QColor(Qt::white).rgb()) << "the shadow";
    }

    // A password-protected item: its icon on a light box with the padlock, whatever picture came.
    Picture = QImage(QSize(240, 120), QImage::Format_ARGB32);
    Picture.fill(QColor::fromRgba(cRed));
    Password = true;
    const QImage Locked = Paint();
    const QRgb Box = QColor::fromRgba(TIconView::cPasswordBoxColor).rgb();
    int Red = 0;
    int Icons = 0;
    for (int Y = 0; Y < 148; ++Y)
        for (int X = 0; X < 162; ++X) {
            Red += Rgb(Locked, X, Y) == cRed;
            // The icon's area is 80 x 80 from (41, 22), but the count stops at y 70, where the
            // corner with the padlock starts, so padlock pixels are not taken for the icon.
            Icons += X >= 41 && X < 121 && Y >= 22 && Y < 70 && Rgb(Locked, X, Y) != Box;
        }
    EXPECT_EQ(Red, 0) << "the picture is not drawn";
    EXPECT_GT(Icons, 100) << "the item's icon";
    // A point inside the box near its upper left corner, away from both icon and padlock, where
    // the bare box colour must show.
    EXPECT_EQ(Rgb(Locked, 24, 8), Box);
    // Without the icon only the faint padlock is in the box's corner.
    Icon = -1;
    const QImage PadlockOnly = Paint();
    int Padlock = 0;
    int Elsewhere = 0;
    for (int Y = 4; Y < 124; ++Y)
        for (int X = 21; X < 141; ++X) {
            // The box covers x 21 to 140 and y 4 to 123. The padlock's square is 48 pixels wide
            // and keeps 6 from the right and lower edge: x 87 to 134 and y 70 to 117.
            const bool Corner = X >= 141 - 54 && X < 141 - 6 && Y >= 124 - 54 && Y < 124 - 6;
            const bool Marked = Rgb(PadlockOnly, X, Y) != Box;
            (Corner ? Padlock : Elsewhere) += Marked;
            if (Corner && Marked) {
                // At 40 % opacity even a black stroke leaves 60 % of the light box's brightness,
                // so a darker pixel would mean that the padlock was drawn at full strength.
                EXPECT_GT(QColor(PadlockOnly.pixel(X, Y)).value(), 0x60) << "at 40 %";
            }
        }
    EXPECT_GT(Padlock, 50);
    EXPECT_EQ(Elsewhere, 0);
    // Back to an ordinary item, so that the two pictures compared next differ only by the deleted
    // flag.
    Icon = StandardIcons.FileNormal;
    Password = false;

    // A deleted item gets the overlay over its picture's lower left.
    const QImage Plain = Paint();
    Deleted = true;
    const QImage Marked = Paint();
    int Changed = 0;
    // An area of 80 x 80 that starts 10 pixels left of the box and reaches to y 119. Only changed
    // pixels are counted, so the test does not depend on what the overlay looks like.
    for (int Y = 124 - 84; Y < 120; ++Y)
        for (int X = 11; X < 91; ++X)
            Changed += Plain.pixel(X, Y) != Marked.pixel(X, Y);
    EXPECT_GT(Changed, 100);
    FreeSystemIcons();
}

TEST_F(IconViewTest, TilesStackTheirLinesInStrips)
{
    Fill({1});
    Show(vsTiles, 400, 200);
    std::string First;
    std::string Second;
    float Value = -1;
    // A value of -1 stands for no usage bar. Lines and value must arrive blank on each call,
    // because a handler may leave them untouched for items that have nothing to show.
    View->OnGetInfo = [&](int32_t, std::string& AFirst, std::string& ASecond, float& AValue) {
        EXPECT_TRUE(AFirst.empty() && ASecond.empty() && AValue == -1) << "asked with empty lines and -1";
        AFirst = First;
        ASecond = Second;
        AValue = Value;
    };
    Names[cTagBase] = "Main";
    // The text column of a tile: it starts after the icon at 4 + 48 + 4 = 56 and is 186 wide.
    // ABottom is not included, so neighbouring strips share no pixel row.
    const auto Band = [&](int ATop, int ABottom) { return QRect(56, ATop, 186, ABottom - ATop); };
    struct TCase
    {
        const char* Name;
        std::string First, Second;
        float Value;
        int FirstTop; // of the strips
        int Strips;
    };
    // Strips are 17 pixels high and the stack is centred: two cover y 12 to 45, three cover y 3 to
    // 53. With a value the bar takes the second strip, which leaves no room for the second info
    // line.
    const TCase Cases[] = {
        {"only the main text: in the text rectangle, centred", "", "", -1, 12, 0},
        {"one info line: two lines from 12 below the top", "C: 10 GB", "", -1, 12, 2},
        {"two info lines: three strips", "C: 10 GB", "NTFS", -1, 3, 3},
        {"a value: the bar in strip 2, the first line in strip 3", "C: 10 GB", "hidden", 0.5f, 3, 3},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        First = Case.First;
        Second = Case.Second;
        Value = Case.Value;
        const QImage Image = Paint();
        EXPECT_EQ(DarkPixels(Image, Band(0, Case.FirstTop)), 0) << "nothing above the first strip";
        if (Case.Strips == 0) {
            // Without info lines no strips are used, so the main text is looked for in the whole
            // text rectangle, 33 pixels from y 12.
            EXPECT_GT(DarkPixels(Image, Band(12, 45)), 10);
            continue;
        }
        const auto Strip = [&](int AIndex) {
            return Band(Case.FirstTop + 17 * AIndex, Case.FirstTop + 17 * (AIndex + 1));
        };
        EXPECT_GT(DarkPixels(Image, Strip(0)), 10) << "the main text";
        if (Case.Value >= 0) {
            // The middle of the second strip: 3 + 17 + 8 = 28. At one half the bar changes colour
            // near the middle of the text column, about x 149, so 100 is on the used side and 230
            // on the free one.
            const int Middle = Case.FirstTop + 17 + 8;
            EXPECT_EQ(Rgb(Image, 100, Middle), QColor::fromRgba(cUsageBarColor).rgb()) << "the used half";
            EXPECT_EQ(Rgb(Image, 230, Middle), QColor::fromRgba(cUsageBarBackColor).rgb()) << "the free half";
            EXPECT_GT(DarkPixels(Image, Strip(2)), 0) << "the first line in strip 3";
            EXPECT_EQ(DarkPixels(Image, Band(Case.FirstTop + 51, 58)), 0) << "the second line is not shown";
        } else {
            for (int I = 1; I < Case.Strips; ++I)
                EXPECT_GT(DarkPixels(Image, Strip(I)), 0) << "strip " << I;
            // Looks below the last strip, from 12 + 34 = 46 with two strips and from 3 + 51 = 54
            // with three.
            EXPECT_EQ(DarkPixels(Image, Band(Case.FirstTop + 17 * Case.Strips, 58)), 0);
        }
    }
}

TEST_F(IconViewTest, AnOverLongFirstWordIsBrokenNotCut)
{
    Fill({3});
    Show(vsLargeIcons, 400, 300);
    const QFont Font = View->font();
    const qreal Width = View->CellLayout().Text.width();
    const QString Long = QStringLiteral("Supercalifragilisticexpialidocious.docx");
    // The cases only mean something if the word is too wide for the test machine's font, so the
    // test stops here if it is not.
    ASSERT_GT(QFontMetricsF(Font).horizontalAdvance(Long), Width);
    struct TCase
    {
        const char* Name;
        QString Text;
        qreal Width;
        bool Breaks;
    };
    // Only the first word is looked at: after "Short " the long word stays as it is. Texts of one
    // or two characters stay whole even at widths of 1 and 3, where nothing fits.
    const TCase Cases[] = {
        {"one long word", Long, Width, true},
        {"a long first word before others", Long + QStringLiteral(" and more"), Width, true},
        {"a first word that fits is left to the wrapping", QStringLiteral("Short ") + Long, Width, false},
        {"a text that fits", QStringLiteral("a.txt"), Width, false},
        {"two characters never", QStringLiteral("WW"), 3, false},
        {"one character never", QStringLiteral("W"), 1, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const QString Shown = View->BreakFirstWord(Case.Text, Case.Width, Font);
        if (!Case.Breaks) {
            EXPECT_EQ(Shown, Case.Text);
            continue;
        }
        // The break is an inserted space. It lies inside the first word, so it comes before any
        // space of the text itself and is the first one found.
        const qsizetype Space = Shown.indexOf(QLatin1Char(' '));
        // At least two characters must stand before the break.
        ASSERT_GT(Space, 1);
        EXPECT_LE(QFontMetricsF(Font).horizontalAdvance(Shown.left(Space)), Case.Width);
        // Takes the inserted space out again and adds the character behind it: this longer piece
        // must no longer fit, otherwise the break came too early.
        EXPECT_GT(QFontMetricsF(Font).horizontalAdvance(Shown.left(Space + 1).trimmed() + Shown.mid(Space + 1, 1)),
                  Case.Width)
            << "as much of the word as fits";
        // Dropping the one inserted space must give back the text, with its own spaces in place.
        EXPECT_EQ(Shown.left(Space) + Shown.mid(Space + 1), Case.Text) << "nothing lost";
    }
    View->SetViewStyle(vsThumbnails);
    EXPECT_EQ(View->BreakFirstWord(Long, Width, Font), Long) << "only wrapped styles break words";

    // Drawn: the long word runs on in the second line, a short name takes one line.
    View->SetViewStyle(vsLargeIcons);
    View->Realign();
    // Replaces the whole map, so the third item falls back to "f102". The view asks for the texts
    // through OnGetData.
    Names = {{cTagBase, Long.toStdString()}, {cTagBase + 1, "a.txt"}};
    const QImage Image = Paint();
    const int LineHeight = static_cast<int>(QFontMetricsF(Font).height());
    const QRect Cell0 = View->CellRect(0).toRect();
    const QRect Cell1 = View->CellRect(1).toRect();
    const auto Line = [&](const QRect& ACell, int AIndex) {
        // The text starts 4 from the left and 56 from the top of a large icon cell and is 86 wide.
        // Two pixels are left out above and below each line, so that strokes of the neighbouring
        // line are not counted.
        return QRect(ACell.left() + 4, ACell.top() + 56 + AIndex * LineHeight + 2, 86, LineHeight - 4);
    };
    EXPECT_GT(DarkPixels(Image, Line(Cell0, 0)), 10);
    EXPECT_GT(DarkPixels(Image, Line(Cell0, 1)), 10) << "the rest of the word in the second line";
    EXPECT_GT(DarkPixels(Image, Line(Cell1, 0)), 5);
    EXPECT_EQ(DarkPixels(Image, Line(Cell1, 1)), 0);
}

TEST_F(IconViewTest, PaintsSelectionFocusedAndNot)
{
    QWidget Window;
    auto Other = std::make_unique<TIconView>();
    // Both views show the same groups and texts; only the keyboard focus will tell them apart, so
    // differences between the pictures come from it or from the mouse.
    for (TIconView* Each : {View.get(), Other.get()}) {
        Each->setParent(&Window);
        Each->SetGroups(&Groups);
        Each->SetMultiselect(true);
        Each->OnGetData = View->OnGetData;
    }
    Other->move(300, 0);
    Window.resize(600, 300);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    Fill({6});
    for (TIconView* Each : {View.get(), Other.get()}) {
        Each->SetViewStyle(vsIcons);
        Each->resize(242, 250);
        // Fill only told View about the new items; Other reads the same Groups and has to be told
        // too.
        Each->ContentChanged();
        Each->Realign();
        Each->SetSelectedItems(TagsOf({1, 2}));
    }
    Window.activateWindow();
    View->setFocus();
    // The window system hands over the focus with a delay, so the test waits for it; a picture
    // taken earlier could show the unfocused colours.
    ASSERT_TRUE(WaitUntil([&] { return View->hasFocus(); }));
    SendMouseMove(Port(), At(4));
    // Checked before painting, as the hover colour below is only drawn if the mouse move reached
    // the view.
    ASSERT_EQ(View->HighlightedCell(), 4);
    const QImage Focused = Paint();
    const QImage Unfocused = Other->viewport()->grab().toImage();
    // A point near the cell's left edge, where only the cell's fill is seen and neither icon nor
    // text.
    const auto Sample = [&](int32_t ACell) { return (View->CellRect(ACell).topLeft() + QPointF(3, 20)).toPoint(); };
    EXPECT_EQ(Rgb(Focused, Sample(2).x(), Sample(2).y()), QColor::fromRgba(TIconView::cSelectColor).rgb());
    EXPECT_EQ(Rgb(Unfocused, Sample(2).x(), Sample(2).y()), QColor::fromRgba(TIconView::cSelectUnfocusedColor).rgb());
    EXPECT_EQ(Rgb(Focused, Sample(3).x(), Sample(3).y()), QColor(Qt::white).rgb());
    // Cell 4 is under the mouse but not selected. Its light blue is compared with a tolerance of 2
    // in the red part, which leaves room for rounding.
    const QColor Hover(Focused.pixel(Sample(4)));
    EXPECT_NEAR(Hover.red(), 0xE5, 2);
    EXPECT_EQ(Hover.blue(), 0xFF);
    // The focus frame (the lowest selected cell) one pixel inside the cell, focused only.
    const QPoint Frame = (View->CellRect(1).topLeft() + QPointF(39, 1)).toPoint();
    EXPECT_LT(QColor(Focused.pixel(Frame)).red(), 0xC0);
    EXPECT_EQ(Rgb(Unfocused, Frame.x(), Frame.y()), QColor::fromRgba(TIconView::cSelectUnfocusedColor).rgb());
    // A widget deletes its children, but these two belong to unique pointers. They are taken out
    // of Window so that they are not deleted twice.
    for (TIconView* Each : {View.get(), Other.get()})
        Each->setParent(nullptr);
}

// The four styles side by side with thumbnails, tiles, groups, check boxes and a selection. With
// VELMORA_SCREENSHOT set to a file name the window is saved there (run under xvfb-run).
TEST_F(IconViewTest, FourStylesOnScreen)
{
    CreateSystemIcons();
    QWidget Window;
    Window.setWindowTitle(QStringLiteral("Icon view"));
    // Declared before Views, whose handlers keep a reference to it.
    QImage Photo(240, 180, QImage::Format_ARGB32);
    {
        // The block ends the painter before the image is used, as an image should not be drawn or
        // copied while a painter is still active on it.
        QPainter Painter(&Photo);
        QLinearGradient Gradient(0, 0, 240, 180);
        Gradient.setColorAt(0, QColor(0x2E, 0x86, 0xC1));
        Gradient.setColorAt(1, QColor(0xF3, 0x9C, 0x12));
        Painter.fillRect(Photo.rect(), Gradient);
    }
    // Tags 100 to 103 are the files and the folder, 104 to 106 the drives; the handlers below
    // choose their answers by these numbers.
    Fill({4, 3});
    Names = {{100, "holiday-2024-beach-sunset-panorama.jpg"},
             {101, "a"},
             {102, "Supercalifragilistic.docx"},
             {103, "report.pdf"},
             {104, "C: System"},
             {105, "D: Data"},
             {106, "E: Backup"}};
    std::vector<std::unique_ptr<TIconView>> Views;
    const TViewStyle Styles[] = {vsThumbnails, vsLargeIcons, vsIcons, vsTiles};
    int Left = 0;
    for (const TViewStyle Style : Styles) {
        auto Each = std::make_unique<TIconView>();
        Each->setParent(&Window);
        Each->SetGroups(&Groups);
        Each->SetMultiselect(true);
        Each->SetShowGroups(true);
        Each->SetShowCheckboxes(Style == vsLargeIcons);
        Each->OnGetData = View->OnGetData;
        Each->OnGetImageIndex = [](int32_t ATag) {
            return ATag >= 104   ? StandardIcons.DiskNormal
                   : ATag == 101 ? StandardIcons.FolderNormal
                                 : StandardIcons.FileNormal;
        };
        Each->OnGetThumbnail = [&Photo](int32_t ATag, bool& ADeleted, bool& APassword) {
            ADeleted = ATag == 103;
            APassword = ATag == 102;
            // The folder returns a null image, so it has no thumbnail, while the other items share
            // one photo.
            return ATag == 101 ? QImage() : Photo;
        };
        Each->OnGetInfo = [](int32_t ATag, std::string& AFirst, std::string& ASecond, float& AValue) {
            // Files and the folder leave the lines empty and the value at -1, as they were passed
            // in.
            if (ATag < 104)
                return;
            AFirst = "120 GB free of 500 GB";
            ASecond = "NTFS";
            // 104 and 105 get a bar at 40 % and 5 %; 106 keeps -1, so its tile has room for the
            // second line.
            AValue = ATag == 105 ? 0.05f : (ATag == 104 ? 0.4f : -1);
        };
        Each->SetViewStyle(Style);
        Each->setGeometry(Left, 0, Style == vsTiles ? 520 : 340, 560);
        // Places the next view 8 pixels further right; after the loop this is also the window's
        // width, 3 x 348 + 528 = 1572.
        Left += Each->width() + 8;
        Each->Realign();
        Each->SetSelectedItems({101, 104});
        Each->SetCheckedItems({102});
        Views.push_back(std::move(Each));
    }
    Window.resize(Left, 560);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    Views[1]->setFocus();
    for (auto& Each : Views)
        EXPECT_GT(Each->ColCount(), 0);
    if (const char* File = std::getenv("VELMORA_SCREENSHOT")) {
        // Lets pending layout and paint events run before the window is grabbed.
        QCoreApplication::processEvents();
        EXPECT_TRUE(Window.grab().save(QString::fromLocal8Bit(File)));
    }
    // The views go while Window still exists; a deleted child leaves its parent, so Window does
    // not delete it again. They also go before the icons that their handlers refer to.
    Views.clear();
    FreeSystemIcons();
}

// The file view carries the selection and the checks into the icon view and back, and answers its
// thumbnails and tile lines through its own events.
TEST_F(IconViewTest, TheFileViewShowsItsItemsAsIcons)
{
    TFileView Files;
    Files.resize(600, 400);
    Files.SetShowCheckboxes(true);
    Files.AddGroup(1, "one");
    Files.AddItems({10, 11, 12}, 1);
    // Group 2 was not added by AddGroup, yet its items count like the others in the selection and
    // the thumbnails below.
    Files.AddItems({20, 21}, 2);
    Files.SetSelectedItems({11, 20});
    Files.SetCheckedItems({12});
    int Thumbnails = 0;
    Files.OnGetThumbnail = [&Thumbnails](int32_t, bool&, bool&) {
        ++Thumbnails;
        return QImage();
    };
    Files.SetViewStyle(vsThumbnails);
    auto* Icons = dynamic_cast<TIconView*>(Files.IconView);
    ASSERT_NE(Icons, nullptr);
    // The file view itself is never shown, so isVisible would be false here; isVisibleTo asks
    // whether the icon view would appear along with it.
    EXPECT_TRUE(Icons->isVisibleTo(&Files));
    EXPECT_EQ(Files.SelectedItems(), (std::vector<int32_t>{11, 20}));
    EXPECT_EQ(Files.CheckedItems(), std::vector<int32_t>{12});
    // Item 11 is the second of the five, and the focus is on the first of the selected items.
    EXPECT_EQ(Files.FocusedRow(), 1) << "cells by flat index";
    Icons->viewport()->grab();
    // One paint asks once for each of the five items, through the file view's own event.
    EXPECT_EQ(Thumbnails, 5);
    Files.SelectAndFocusRow(-1);
    EXPECT_EQ(Files.SelCount(), 0);
    // A row past the end is taken as the last one, item 21 at index 4, whereas -1 above emptied
    // the selection.
    Files.SelectAndFocusRow(40);
    EXPECT_EQ(Files.SelectedItems(), std::vector<int32_t>{21});
    Files.SetViewStyle(vsDetails);
    // The selection made in the icon view has to arrive in the details, and the check on 12,
    // untouched since the start, has to survive both changes of style.
    EXPECT_EQ(Files.SelectedItems(), std::vector<int32_t>{21});
    EXPECT_EQ(Files.CheckedItems(), std::vector<int32_t>{12});
}
