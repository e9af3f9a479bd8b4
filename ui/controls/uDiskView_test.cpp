// Tests of the disk map widget, offscreen: pointer presses with the double-click guard and the
// right button, the wheel, the facts read only when the map is built, selections written before
// the first show, the map inside the file view, hints that show disk texts as plain text, and the
// colours painted.
#include "uDiskView.h"

#include "UiTestSupport.h"
#include "uEngineServices.h"
#include "uFileView.h"
#include "uServiceFakes.h"

#include <QApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStaticText>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

namespace {

// A drive list that counts every query of drive facts.
class TCountingDrives : public TFakeDrives
{
public:
    using TFakeDrives::TFakeDrives;
    // Raised by all the overrides below, GetSize included, so zero here means that none of those
    // queries was made. SizeReads counts sizes alone, and a drive is asked for its size once per
    // map build, which makes it a count of drives read.
    int32_t Reads = 0;
    int32_t SizeReads = 0;

    // The comma operator raises the counter first and then yields the base result. List still
    // hands back the base's own reference, not a copy.
    TDrivesInfo& List() override { return ++Reads, TFakeDrives::List(); }
    bool IsWrongNumber(int32_t A) override { return ++Reads, TFakeDrives::IsWrongNumber(A); }
    bool IsPhysical(int32_t A) override { return ++Reads, TFakeDrives::IsPhysical(A); }
    bool IsRaid(int32_t A) override { return ++Reads, TFakeDrives::IsRaid(A); }
    int64_t GetSize(int32_t A) override { return ++Reads, ++SizeReads, TFakeDrives::GetSize(A); }
    std::string GetDriveTypeCaption(int32_t A) override { return ++Reads, TFakeDrives::GetDriveTypeCaption(A); }
    std::string GetPartitionTypeCaption(int32_t A) override { return ++Reads, TFakeDrives::GetPartitionTypeCaption(A); }
    std::string GetPhysicalPartitionStyle(int32_t A) override
    {
        return ++Reads, TFakeDrives::GetPhysicalPartitionStyle(A);
    }
    std::string GetSystemNameBySystem(int32_t A, bool B) override
    {
        return ++Reads, TFakeDrives::GetSystemNameBySystem(A, B);
    }
    std::string GetSystemNameBySystem(TFileSystem A, bool B) override
    {
        return ++Reads, TFakeDrives::GetSystemNameBySystem(A, B);
    }
};

// The view reads Groups and Drives through raw pointers, so a test fills both first and then calls
// Show, which builds the map. Tests steer the view with events sent to its viewport and check it
// by cell numbers: a disk takes one cell and its volumes the next ones, so after Fill disk D has
// cell 3 * (D - 1) and its FAT and NTFS boxes the two after it.
class DiskViewTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        Drives = std::make_unique<TCountingDrives>(Log);
        View = std::make_unique<TDiskView>();
        View->SetDrives(Drives.get());
        View->SetDiskGroups(&Groups);
        View->SetMultiselect(true);
        // The view's time is the Now member, so the double-click guard is tested by adding to Now
        // instead of sleeping.
        View->SetClock([this] { return Now; });
        View->OnClick = [this](QObject*) { ++Clicks; };
        View->OnDblClick = [this](QObject*) { ++DoubleClicks; };
    }
    void TearDown() override
    {
        // The view goes first because it holds a plain pointer to the drive list.
        View.reset();
        Drives.reset();
        TUiTest::TearDown();
    }
    // Adds a drive and hangs it as a volume on the disk whose tag is ADisk. That disk must already
    // be in Groups; otherwise the drive is added but gets no box. The volume's tag is 1000 plus
    // its drive number, which keeps it apart from the small disk tags. Returns the drive number.
    int32_t AddVolume(int32_t ADisk, const std::string& ACaption, int64_t AFirst, int64_t ASectors, TFileSystem ASystem)
    {
        const int32_t Number = Drives->AddDrive(ACaption, {dtVolume}, ASectors);
        Drives->Drives[static_cast<size_t>(Number)].FirstSector = AFirst;
        Drives->Drives[static_cast<size_t>(Number)].FileSystem = ASystem;
        for (TDiskViewGroup& Group : Groups)
            for (TDiskViewItem& Disk : Group.Items)
                if (Disk.Tag == ADisk)
                    Disk.Volumes.push_back(TDiskViewVolume{1000 + Number, Number});
        return Number;
    }
    // Disks of two volumes each (tags 1 .. ADisks), in one group.
    void Fill(int32_t ADisks)
    {
        // Replaces the contents in place, so the pointer given to the view in SetUp stays good.
        Groups = {TDiskViewGroup{1, "Disks", {}}};
        for (int32_t D = 1; D <= ADisks; ++D) {
            const int32_t Number = Drives->AddDrive("Disk " + std::to_string(D), {dtPhysical}, 200000);
            Groups[0].Items.push_back(TDiskViewItem{D, Number, "Disk " + std::to_string(D), {}});
            // Sectors 2048 to 82047 here and 90000 to 189999 for the next volume: no overlap, and
            // both end inside the disk's 200000, so the boxes share one line.
            AddVolume(D, "FAT " + std::to_string(D), 2048, 80000, fsFAT32);
            AddVolume(D, "NTFS " + std::to_string(D), 90000, 100000, fsNTFS);
        }
    }
    // The first show is what builds the map, so groups, drives and options have to be set before
    // this call.
    void Show(int AWidth = 800, int AHeight = 400)
    {
        View->resize(AWidth, AHeight);
        View->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(View.get()));
    }
    QWidget* Port() const { return View->viewport(); }
    // A point on the cell's own elements: a disk row's header texts, or inside a box.
    QPoint At(int32_t ACell) const
    {
        // A Box below 0 marks the disk's own cell. Its point is taken from the row's data area, on
        // the left, because the volume boxes fill the rest of the row and would take the click
        // themselves.
        const TDiskMap::TCell* Cell = View->Map().Cell(ACell);
        if (Cell && Cell->Box < 0)
            return View->ToViewport(View->Map().DataRect(Cell->Row)).center().toPoint();
        return View->CellRect(ACell).center().toPoint();
    }
    // Cell numbers, unlike SelectedItems, which gives tags.
    std::vector<int32_t> Selected() const { return View->Map().Selection().Selected().Cells(); }

    TCallLog Log;
    std::unique_ptr<TCountingDrives> Drives;
    TDiskViewGroups Groups;
    std::unique_ptr<TDiskView> View;
    // Milliseconds, as the guard test below counts them; the starting value has no meaning of its
    // own.
    int64_t Now = 1000000;
    int32_t Clicks = 0;
    int32_t DoubleClicks = 0;
};

} // namespace

TEST_F(DiskViewTest, ClicksSelectAndTheGuardsKeepTheSelection)
{
    Fill(3);
    Show();
    QSignalSpy Changes(View.get(), &TDiskView::SelChanged);

    SendClick(Port(), At(1));
    EXPECT_EQ(Selected(), (std::vector<int32_t>{1}));
    EXPECT_EQ(Clicks, 1);
    SendClick(Port(), At(3), Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(Selected(), (std::vector<int32_t>{1, 3}));
    // The range runs from cell 3, the last one clicked, to 4. Cell 1 lies outside it and is
    // dropped.
    SendClick(Port(), At(4), Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_EQ(Selected(), (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(View->FocusedPosition(), 4);
    EXPECT_EQ(Changes.count(), 3);

    // The right button leaves selection and focus alone.
    SendClick(Port(), At(0), Qt::RightButton);
    EXPECT_EQ(Selected(), (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(View->FocusedPosition(), 4);

    // A double click, then a press 150 ms later: ignored; 250 ms later: taken.
    SendDoubleClick(Port(), At(4));
    EXPECT_EQ(DoubleClicks, 1);
    // The guard's limit lies somewhere between the two times tried, 150 and 250 ms. Focus is what
    // shows that the press was refused: it stays on 4.
    Now += 150;
    SendClick(Port(), At(6));
    EXPECT_EQ(View->FocusedPosition(), 4);
    // Now 250 ms after the double click but 100 ms after the refused press. Being accepted shows
    // that a refused press does not start the wait afresh.
    Now += 100;
    SendClick(Port(), At(6));
    EXPECT_EQ(Selected(), (std::vector<int32_t>{6}));
    // Up from 3 by two, for the double click and the accepted press; the refused one announces
    // nothing.
    EXPECT_EQ(Changes.count(), 5);
    // Cell 6 is the row of the third disk, whose tag is 3.
    EXPECT_EQ(View->SelectedItems(), (std::vector<int32_t>{3}));
}

TEST_F(DiskViewTest, AWheelNotchMovesTheBarBy84)
{
    Fill(10);
    Show(800, 400);
    QScrollBar* Bar = View->verticalScrollBar();
    // Two notches down need 168 pixels of travel; with less, the bar would stop at its end and the
    // steps below would not be a full 84.
    ASSERT_GT(Bar->maximum(), 84 * 2);
    EXPECT_EQ(Bar->pageStep(), View->WindowHeight());
    EXPECT_EQ(Bar->singleStep(), 84);
    const QPointF Point(50, 50);
    // From the top the bar goes 84, 168, 84, 168. The last delta is an eighth of a notch and still
    // moves a whole step: the direction counts, not the amount.
    for (const int Delta : {-120, -120, 120, -15}) {
        const int Before = Bar->value();
        QWheelEvent Event(Point, Port()->mapToGlobal(Point), QPoint(), QPoint(0, Delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(Port(), &Event);
        EXPECT_EQ(Bar->value(), Before + (Delta > 0 ? -84 : 84)) << Delta;
    }
}

TEST_F(DiskViewTest, FactsAreReadOnlyWhenTheMapIsBuilt)
{
    Fill(4);
    Show();
    // Each drive once.
    EXPECT_EQ(Drives->SizeReads, 12);
    // Cleared after the build, so what follows is counted by itself.
    Drives->Reads = 0;
    Drives->SizeReads = 0;

    // Painting, resizing, hovering and hints must all live on the snapshot, since reading a
    // drive's size may touch the disk.
    View->grab();
    View->resize(500, 300);
    View->grab();
    for (const int32_t Cell : {0, 1, 2, 3})
        SendMouseMove(Port(), At(Cell));
    SendMouseMove(Port(), View->LegendItemRect(0).center().toPoint());
    QHelpEvent Help(QEvent::ToolTip, At(1), Port()->mapToGlobal(At(1)));
    QApplication::sendEvent(Port(), &Help);
    // The delayed row highlight has to run before the count is checked, or reads made by its
    // handler would be missed.
    ASSERT_TRUE(WaitUntil([this] { return !View->HighlightTimer().isActive(); }));
    View->grab();
    EXPECT_EQ(Drives->Reads, 0);

    // A change of style or language takes the snapshot again.
    QEvent Change(QEvent::LanguageChange);
    // Sent to the view itself, not to its viewport, as changeEvent belongs to the view. The
    // counter was at 0, so 12 means one fresh read per drive.
    QApplication::sendEvent(View.get(), &Change);
    EXPECT_EQ(Drives->SizeReads, 12);
}

TEST_F(DiskViewTest, RowHighlightFollowsThePointerAfterItsTimer)
{
    Fill(2);
    Show();
    // Cell 3 is the second disk's own cell, in row 1.
    SendMouseMove(Port(), At(3));
    // Directly after the move the highlight is still pending; it comes when the 20 ms timer fires.
    EXPECT_EQ(View->HighlightedRow(), -1);
    EXPECT_TRUE(View->HighlightTimer().isSingleShot());
    ASSERT_TRUE(WaitUntil([this] { return View->HighlightedRow() == 1; }));
    // A box lights up at once, and the row's highlight goes after the timer.
    SendMouseMove(Port(), At(4));
    EXPECT_EQ(View->HoveredCell(), 4);
    ASSERT_TRUE(WaitUntil([this] { return View->HighlightedRow() == -1; }));
}

TEST_F(DiskViewTest, SelectedItemsWrittenBeforeTheFirstShowAreAppliedThenAndAnnounced)
{
    Fill(2);
    QSignalSpy Changes(View.get(), &TDiskView::SelChanged);
    // Tag 2 is the second disk, cell 3. Tag 1002 is the volume with drive number 2, the NTFS box
    // of the first disk, cell 2, as numbers run from 0 in the order the drives were added.
    View->SetSelectedItems({2, 1000 + 2});
    // Before the first show this builds nothing, so the tags must go on waiting without being lost
    // or announced.
    View->Recreate();
    EXPECT_EQ(View->SelCount(), 0);
    EXPECT_EQ(Changes.count(), 0);
    Show();
    // The tags come back in cell order, 2 before 3, not in the order written, and focus lands on
    // the first of them.
    EXPECT_EQ(View->SelectedItems(), (std::vector<int32_t>{1000 + 2, 2}));
    EXPECT_EQ(View->FocusedPosition(), 2);
    // Both items are applied as one change.
    EXPECT_EQ(Changes.count(), 1);
}

TEST_F(DiskViewTest, TheFileViewShowsItsDisksThroughTheMap)
{
    const int32_t Disk = Drives->AddDrive("Disk", {dtPhysical}, 100000);
    const int32_t Volume = Drives->AddDrive("Volume", {dtVolume}, 50000);
    TFileView Facade;
    auto Map = std::make_unique<TDiskView>();
    Map->SetDrives(Drives.get());
    // Kept because the file view takes ownership on the next line; the pointer is good for as long
    // as Facade lives.
    TDiskView* Shown = Map.get();
    Facade.InstallView(vsDisks, std::move(Map));
    Facade.AddDiskGroup(4, "Volumes");
    Facade.AddDiskItem(7, Disk, "Disk 0", 4);
    // Volume tag 8 under the disk with tag 7, which must have been added before.
    Facade.AddDiskVolume(8, 7, Volume);
    Facade.SetViewStyle(vsDisks);
    Facade.resize(600, 300);
    Facade.show();
    Facade.Update();
    ASSERT_EQ(Shown->Map().CellCount(), 2);
    int32_t Changes = 0;
    // Attached after the map is built, so what the build may announce is left out of the count.
    Facade.OnSelChanged = [&Changes](QObject*) { ++Changes; };
    Facade.SetSelectedItems({8});
    EXPECT_EQ(Facade.SelectedItems(), (std::vector<int32_t>{8}));
    EXPECT_EQ(Facade.SelCount(), 1);
    EXPECT_GE(Changes, 1);
    // Row -1 stands for no row: it clears both the selection and the focus.
    Facade.SelectAndFocusRow(-1);
    EXPECT_EQ(Facade.SelCount(), 0);
    EXPECT_EQ(Facade.FocusedRow(), -1);
}

TEST_F(DiskViewTest, HintsShowDiskTextsAsPlainText)
{
    Groups = {TDiskViewGroup{1, "Disks", {}}};
    const int32_t Disk = Drives->AddDrive("Disk", {dtPhysical}, 200000);
    Groups[0].Items.push_back(TDiskViewItem{1, Disk, "Disk", {}});
    const std::string Label = "<b>bold</b> label that is far too long to fit into its box at all";
    // The box covers half of the disk in a window 420 wide, too narrow for this label, so a hint
    // with the full text is due.
    AddVolume(1, Label, 0, 100000, fsExt4);
    Show(420, 300);
    TDiskView::TLabel Labels[4];
    ASSERT_EQ(View->Labels(1, Labels), 3);
    // Labels[0] is the header, the text that is cut off.
    const QPoint Point = Labels[0].Rect.center().toPoint();
    QHelpEvent Help(QEvent::ToolTip, Point, Port()->mapToGlobal(Point));
    QApplication::sendEvent(Port(), &Help);
    ASSERT_TRUE(WaitUntil([] { return !QToolTip::text().isEmpty(); }));
    // The tags must arrive escaped. Left as they are, the tooltip would read them as rich text and
    // a disk's label could format the hint.
    EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("&lt;b&gt;bold&lt;/b&gt;"))) << QToolTip::text().toStdString();
    // The tooltip is shared by the whole program and would otherwise stay up into the next test.
    QToolTip::hideText();
}

TEST_F(DiskViewTest, SwatchesAndSelectionArePaintedInTheirColours)
{
    Fill(1);
    Show();
    SendClick(Port(), At(2));
    const QImage Image = Port()->grab().toImage();
    const QPoint Fat = View->SwatchArea(1).center().toPoint();
    const QPoint Ntfs = View->SwatchArea(2).center().toPoint();
    // The mask drops the alpha byte, leaving red, green and blue to compare.
    EXPECT_EQ(QColor(Image.pixel(Fat)).rgb() & 0xFFFFFF, 0x579D1Cu);
    EXPECT_EQ(QColor(Image.pixel(Ntfs)).rgb() & 0xFFFFFF, 0x0083FFu);
    // The selected box's fill, away from its texts.
    const QRectF Box = View->CellRect(2);
    // The expected value is cSelectColor without its alpha. The point is 20 pixels in from the
    // right edge and 8 down from the top.
    EXPECT_EQ(QColor(Image.pixel(QPoint(int(Box.right()) - 20, int(Box.top()) + 8))).rgb() & 0xFFFFFF, 0xCCE8FFu);
    // The legend: FAT, then NTFS.
    ASSERT_EQ(View->Map().Legend().size(), 2u);
    EXPECT_EQ(View->Map().Legend()[0].Text, "FAT");
    EXPECT_EQ(View->Map().Legend()[1].Text, "NTFS");
}

TEST_F(DiskViewTest, BoxNamesArePaintedAsTheirGlyphsAndCutAtTheLabelsEdge)
{
    // Two boxes: a name that fits, and one much too long for its narrow box.
    Groups = {TDiskViewGroup{1, "Disks", {}}};
    const int32_t Disk = Drives->AddDrive("Disk", {dtPhysical}, 1000000);
    Groups[0].Items.push_back(TDiskViewItem{1, Disk, "Disk", {}});
    AddVolume(1, "Short", 2048, 800000, fsFAT32);
    // Starts at 2048 + 800000 = 802048, right where the first volume ends, so the two do not
    // overlap and stand side by side. With 120000 sectors against 800000, this box is the narrow
    // one.
    AddVolume(1, "A volume name far too long for its box", 802048, 120000, fsNTFS);
    Show(800, 300);
    // The first paint makes the pictures of the texts and the second reuses them, so both ways of
    // painting are compared with the glyphs.
    for (int Pass = 0; Pass < 2; ++Pass) {
        SCOPED_TRACE(Pass == 0 ? "first paint" : "painted again");
        const QImage Image = Port()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (const int32_t Cell : {1, 2}) {
            SCOPED_TRACE(Cell);
            const QRectF Box = View->CellRect(Cell);
            // The header label as the view lays it out, its text on whole pixels.
            const QRectF Label(Box.left() + 6 + 16 + 4, Box.top() + 2, Box.right() - 4 - (Box.left() + 6 + 16 + 4), 17);
            const QFontMetricsF Metrics(View->font());
            // Centred in the label's 17 pixels and rounded: a line height of 15 puts the text 1
            // pixel below the label's top. Without whole pixels, the smoothed glyph edges would
            // differ from the view's.
            const QPointF Origin(std::round(Label.left()),
                                 std::round(Label.top() + (Label.height() - Metrics.height()) / 2));
            // The label and a few pixels past its edge, inside the box's frame.
            const QRect Area = Label.toAlignedRect().adjusted(0, 0, 3, 0) & Box.toAlignedRect().adjusted(3, 3, -3, -3);
            // The box's fill below its texts, away from the swatch.
            const QRgb Fill = Image.pixel(QPoint(int(Box.left()) + 8, int(Box.bottom()) - 5));
            // The same text drawn as glyphs over the box's fill, cut at the label's right edge.
            QImage Expected(Image.size(), QImage::Format_RGB32);
            Expected.fill(Fill);
            {
                QPainter Painter(&Expected);
                Painter.setFont(View->font());
                Painter.setPen(QColor::fromRgba(TDiskView::cTextColor));
                Painter.setClipRect(Label);
                QStaticText Text(QString::fromStdString(View->Map().Cell(Cell)->Header));
                Text.setTextFormat(Qt::PlainText);
                Painter.drawStaticText(Origin, Text);
            }
            int32_t Ink = 0;
            int32_t Differing = 0;
            int32_t PastEdge = 0;
            for (int Y = Area.top(); Y <= Area.bottom(); ++Y)
                for (int X = Area.left(); X <= Area.right(); ++X) {
                    const QColor Got(Image.pixel(X, Y));
                    const QColor Want(Expected.pixel(X, Y));
                    // Ink is a pixel at least 61 steps darker than the fill by its brightest
                    // channel: on a fill of 250, anything below 190.
                    const bool Inked = Got.value() < QColor(Fill).value() - 60;
                    Ink += Inked ? 1 : 0;
                    PastEdge += Inked && X >= std::ceil(Label.right()) ? 1 : 0;
                    // A channel may be off by up to 48, which leaves room for small differences in
                    // smoothing.
                    Differing += std::abs(Got.red() - Want.red()) > 48 || std::abs(Got.green() - Want.green()) > 48 ||
                                         std::abs(Got.blue() - Want.blue()) > 48
                                     ? 1
                                     : 0;
                }
            // Guards against an empty pass: with no text painted, the next check would find
            // nothing past the edge either.
            EXPECT_GT(Ink, 20) << "the name is painted";
            EXPECT_EQ(PastEdge, 0) << "nothing past the label's edge";
            // One pixel in twenty may differ: with 400 inked pixels, up to 20.
            EXPECT_LE(Differing, Ink / 20) << "where its glyphs go (" << Ink << " inked pixels)";
        }
    }
}

TEST_F(DiskViewTest, KeysReachTheMapAndTheKeyEventSeesThemConsumed)
{
    Fill(3);
    Show();
    std::vector<int32_t> Keys;
    // The key comes by reference after the map has had its turn; a key the map used arrives as 0,
    // one it left alone with its own code.
    View->OnKeyDown = [&Keys](QObject*, int32_t& AKey, char32_t&, Qt::KeyboardModifiers) {
        // QTest presses the modifier keys themselves too.
        if (AKey != Qt::Key_Shift && AKey != Qt::Key_Control && AKey != Qt::Key_Alt)
            Keys.push_back(AKey);
    };
    QSignalSpy Changes(View.get(), &TDiskView::SelChanged);
    View->setFocus();
    SendClick(Port(), At(4));
    QTest::keyClick(View.get(), Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(View.get(), Qt::Key_Down);
    // Shift+Right had grown the selection from cell 4; the plain Down drops that range and leaves
    // one cell.
    EXPECT_EQ(Selected(), (std::vector<int32_t>{6}));
    QTest::keyClick(View.get(), Qt::Key_A, Qt::ControlModifier);
    // Three disks of three cells each.
    EXPECT_EQ(View->SelCount(), 9);
    // Alt keys are left to others.
    QTest::keyClick(View.get(), Qt::Key_Home, Qt::AltModifier);
    EXPECT_EQ(View->FocusedPosition(), 6);
    // Shift+Right, Down and Ctrl+A were used by the map; Alt+Home passed through unchanged.
    EXPECT_EQ(Keys, (std::vector<int32_t>{0, 0, 0, Qt::Key_Home}));
    // The click and the three keys the map used; Alt+Home adds nothing.
    EXPECT_EQ(Changes.count(), 4);
}

TEST_F(DiskViewTest, TheLegendHighlightsAndSelectsItsDrives)
{
    Fill(2);
    Show();
    ASSERT_EQ(View->Map().Legend().size(), 2u);
    // The NTFS entry: the second volume of each disk.
    const QPoint Entry = View->LegendItemRect(1).center().toPoint();
    SendMouseMove(Port(), Entry);
    EXPECT_EQ(View->HoveredLegend(), 1);
    const QImage Image = Port()->grab().toImage();
    const QRectF Ntfs = View->CellRect(2);
    const QRectF Fat = View->CellRect(1);
    // The same spot in both boxes, measured from the top right corner. Neither is selected, so the
    // difference comes from hovering the legend.
    EXPECT_NE(Image.pixel(QPoint(int(Ntfs.right()) - 20, int(Ntfs.top()) + 8)),
              Image.pixel(QPoint(int(Fat.right()) - 20, int(Fat.top()) + 8)));
    // The entry is a button: held down it looks pressed, and released it looks hovered again.
    const QPoint Face = View->LegendItemRect(1).topLeft().toPoint() + QPoint(3, 6);
    const QRgb Hovered = Image.pixel(Face);
    // Press and release are sent separately here, as the held look exists only between them.
    QMouseEvent Press(QEvent::MouseButtonPress, QPointF(Entry), Port()->mapToGlobal(QPointF(Entry)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Port(), &Press);
    EXPECT_EQ(View->PressedLegend(), 1);
    const QRgb Held = Port()->grab().toImage().pixel(Face);
    EXPECT_LT(qGray(Held), qGray(Hovered)) << std::hex << Held << " against " << Hovered;
    QMouseEvent Release(QEvent::MouseButtonRelease, QPointF(Entry), Port()->mapToGlobal(QPointF(Entry)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(Port(), &Release);
    EXPECT_EQ(View->PressedLegend(), -1);
    EXPECT_EQ(Port()->grab().toImage().pixel(Face), Hovered);
    // Cells 2 and 5, the NTFS boxes of the two disks; the click selects the volumes and not their
    // disks.
    EXPECT_EQ(Selected(), (std::vector<int32_t>{2, 5}));
    // Without Multiselect a click on the legend changes nothing.
    View->SetMultiselect(false);
    SendClick(Port(), At(0));
    SendClick(Port(), Entry);
    EXPECT_EQ(Selected(), (std::vector<int32_t>{0}));
    SendMouseMove(Port(), At(0));
    EXPECT_EQ(View->HoveredLegend(), -1);
}

// A real disk image, mounted as the program mounts one and shown as the drive list shows a disk:
// the boxes are the partitions partx reads, the size texts name the file systems blkid finds,
// and the legend follows.
TEST_F(DiskViewTest, AMountedDiskImageShowsItsPartitions)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "disk-map");
    VELMORA_NEED_TOOL("partx");
    VELMORA_NEED_TOOL("blkid");
    UseEnglishTexts();
    BindEngineServices();
    // A local object, so the services are unbound even when an ASSERT leaves the test early.
    struct TUnbind
    {
        ~TUnbind() { UnbindEngineServices(); }
    } Unbind;
    TDrivesService& Service = Services.DriveModel->Drives();
    const int32_t Disk = Service.Mount(Image.string(), false);
    ASSERT_GE(Disk, 0);
    // A copy, so it does not depend on the service's list staying as it is.
    const TDriveInfo DiskInfo = Service.List()[static_cast<size_t>(Disk)];
    // Here the tags are the drive numbers themselves.
    Groups = {TDiskViewGroup{8, "Mounted", {TDiskViewItem{Disk, Disk, DiskInfo.Caption, {}}}}};
    for (const int32_t Volume : DiskInfo.Volumes)
        Groups[0].Items[0].Volumes.push_back(TDiskViewVolume{Volume, Volume});
    // Without a list of its own the view uses the program's, where the image is mounted, instead
    // of the fakes from SetUp.
    View->SetDrives(nullptr);
    View->SetShowGroups(true);
    Show(1000, 400);

    std::string Partitions;
    // One line per partition with its first sector and its length; -g leaves out the heading,
    // which would stop the number reading below.
    ASSERT_EQ(RunCommand("partx -g -o START,SECTORS '" + Image.string() + "'", &Partitions), 0);
    std::istringstream Lines(Partitions);
    std::vector<std::pair<int64_t, int64_t>> Expected;
    for (int64_t Start = 0, Sectors = 0; Lines >> Start >> Sectors;)
        Expected.emplace_back(Start, Sectors);
    ASSERT_EQ(Expected.size(), 4u);
    const TDiskMap& Map = View->Map();
    // The disk's own cell and its four partitions.
    ASSERT_EQ(Map.CellCount(), 5);
    ASSERT_EQ(Map.Rows()[0].Lines, 1);
    // From the names used in this test to the form in which the size text shows them.
    const std::map<std::string, std::string> cNames{{"FAT32", "[FAT32]"}, {"ext4", "[Ext4]"}, {"ntfs", "[NTFS]"}};
    double Left = -1;
    for (size_t I = 0; I < Expected.size(); ++I) {
        SCOPED_TRACE(I);
        const TDiskMap::TCell& Cell = *Map.Cell(static_cast<int32_t>(I + 1));
        EXPECT_EQ(Cell.Facts.FirstSector, Expected[I].first);
        EXPECT_EQ(Cell.Facts.SectorsCount, Expected[I].second);
        EXPECT_EQ(Cell.Facts.Size, Expected[I].second * 512);
        // The boxes stand left to right in the order of the partitions.
        const QRectF Box = View->CellRect(static_cast<int32_t>(I + 1));
        EXPECT_GT(Box.left(), Left);
        Left = Box.left();

        std::string Found;
        // The offset is in bytes: a partition at sector 2048 is probed at 1048576. The exit status
        // is not checked, because blkid also reports failure when it recognises nothing, and that
        // leaves Name empty.
        RunCommand("blkid -p -O " + std::to_string(Expected[I].first * 512) + " -o export '" + Image.string() + "'",
                   &Found);
        std::string Name;
        // FAT is told by its version, since blkid gives the type vfat for FAT12 and FAT16 as well.
        if (Found.find("VERSION=FAT32") != std::string::npos)
            Name = "FAT32";
        else if (Found.find("TYPE=ext4") != std::string::npos)
            Name = "ext4";
        else if (Found.find("TYPE=ntfs") != std::string::npos)
            Name = "ntfs";
        // Where blkid knows no file system, the size text must not name one in brackets.
        if (Name.empty())
            EXPECT_EQ(Cell.SizeText.find('['), std::string::npos) << Cell.SizeText;
        else
            EXPECT_NE(Cell.SizeText.find(cNames.at(Name)), std::string::npos) << Cell.SizeText << " for " << Found;
    }
    std::vector<std::string> Legend;
    for (const TDiskLegendEntry& Entry : Map.Legend())
        Legend.push_back(Entry.Text);
    // The legend's own order, not the disk's.
    EXPECT_EQ(Legend, (std::vector<std::string>{"FAT", "NTFS", "Ext2/3/4", "Unknown"}));
    // The entry for unknown file systems closes the legend, in opaque red.
    EXPECT_EQ(Map.Legend().back().Color, 0xFFFF0000u);
}
