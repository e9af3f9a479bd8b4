// The layout grid as a widget: the request for all parameters, the header of a lost member, the
// columns and gaps it lays out, painting only what the window shows, and the popup's drive and
// offset. With VELMORA_SCREENSHOTS set the grids are saved there for a person to look at.
#include "uRaidGraphics.h"

#include "RaidTestSupport.h"
#include "UiTestSupport.h"

#include "RecordingDiskTools.h"
#include "e_uDrives.h"
#include "e_uRaid.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>

#include <fstream>

namespace fs = std::filesystem;

namespace {

class TRaidGraphicsTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        Services.DiskTools = &FTools;
    }

    // Drives of the drive list made from small files.
    std::vector<int32_t> MountDrives(int32_t ACount)
    {
        std::vector<fs::path> Files;
        for (int32_t I = 0; I < ACount; ++I) {
            Files.push_back(FFolder.Path() / ("disk" + std::to_string(I) + ".img"));
            std::ofstream(Files.back(), std::ios::binary) << std::string(1048576, '\0');
        }
        return RaidTest::MountQuietly(Files);
    }

    static TRaidInfo Layout(TRaidType AType, TRaidBlockOrder AOrder, const std::vector<int32_t>& ADrives,
                            int32_t ADisksInGroup = 0, int32_t ARotate = 0)
    {
        TRaidInfo Info;
        Raid->ClearInfo(Info);
        Info.RaidType = AType;
        Info.BlockOrder = AOrder;
        Info.BlockSize = 65536;
        Info.DisksInGroup = ADisksInGroup;
        Info.RotateParity = ARotate;
        for (size_t I = 0; I < ADrives.size(); ++I)
            Info.Disks.push_back({false, ADrives[I], int64_t(I + 1) * 1048576, 0});
        return Info;
    }

    static void Shot(QWidget& AWidget, const std::string& AName)
    {
        if (const char* Folder = std::getenv("VELMORA_SCREENSHOTS"))
            AWidget.grab().save(QString::fromStdString(std::string(Folder) + "/raid-grid-" + AName + ".png"));
    }

    // The viewport point in the middle of a grid cell.
    static QPoint Middle(const TfrmRaidGraphics& AFrame, int32_t AColumn, int32_t ARow)
    {
        return AFrame.sbMain->CellRect(AColumn, ARow).center();
    }

    TRecordingDiskTools FTools;
    TTempDir FFolder;
};

TEST_F(TRaidGraphicsTest, LayoutsThatCannotBeShownAskForTheParameters)
{
    TfrmRaidGraphics Frame;
    Frame.resize(500, 240);
    Frame.show();
    EXPECT_TRUE(Frame.sbMain->isHidden());
    EXPECT_FALSE(Frame.lblEmpty->isHidden());
    EXPECT_EQ(Frame.lblEmpty->text().toStdString(), "Please specify all RAID parameters");
    const std::vector<int32_t> Drives = MountDrives(2);
    const TRaidInfo Cases[] = {Layout(rtAuto, rboNone, Drives), Layout(rt5, rboNone, Drives),
                               Layout(rt50, rboLeftSynchronous, Drives, 3), Layout(rt5, rboLeftSynchronous, {})};
    for (const TRaidInfo& Info : Cases) {
        Frame.UpdateTable(&Info);
        EXPECT_TRUE(Frame.sbMain->isHidden());
        EXPECT_FALSE(Frame.lblEmpty->isHidden());
        EXPECT_FALSE(Frame.SelectPopupCell(QPoint(40, 50)));
    }
    Shot(Frame, "empty");
}

TEST_F(TRaidGraphicsTest, LostMemberHeaderAndPopupOffsets)
{
    std::vector<int32_t> Drives = MountDrives(3);
    Drives.push_back(-1);
    TfrmRaidGraphics Frame;
    Frame.resize(600, 300);
    Frame.show();
    const TRaidInfo Info = Layout(rt5, rboLeftAsynchronous, Drives);
    Frame.UpdateTable(&Info);
    ASSERT_FALSE(Frame.sbMain->isHidden());
    EXPECT_TRUE(Frame.lblEmpty->isHidden());
    for (int32_t Member = 0; Member < 4; ++Member)
        EXPECT_EQ(Frame.sbMain->IsLostMember(Member), Member == 3) << Member;
    EXPECT_EQ(Frame.sbMain->HeaderText(2).toStdString(), "Drive 2");

    // The header of a member: its drive at offset 0.
    ASSERT_TRUE(Frame.SelectPopupCell(Middle(Frame, 2, 0)));
    EXPECT_EQ(Frame.PopupDrive(), Drives[1]);
    EXPECT_EQ(Frame.PopupOffset(), 0);
    EXPECT_EQ(Frame.actHexViewer->text().toStdString(), "Hex Viewer");
    // Body row 3 of member 1: the member's offset and two blocks, the block named in the caption.
    ASSERT_TRUE(Frame.SelectPopupCell(Middle(Frame, 2, 3)));
    EXPECT_EQ(Frame.PopupOffset(), 2 * 1048576 + 2 * 65536);
    EXPECT_EQ(Frame.actHexViewer->text().toStdString(), "Hex Viewer (block Cp)");
    Frame.actHexViewerExecute();
    EXPECT_EQ(FTools.Drive, &::Drives->List[static_cast<size_t>(Drives[1])]);
    EXPECT_EQ(FTools.Offset, 2 * 1048576 + 2 * 65536);
    Frame.actPropertiesExecute();
    EXPECT_EQ(FTools.Log.Count("ShowProperties 1 1"), 1u);
    // The label column and the lost member: no drive to open.
    EXPECT_FALSE(Frame.SelectPopupCell(Middle(Frame, 0, 2)));
    ASSERT_TRUE(Frame.SelectPopupCell(Middle(Frame, 4, 2)));
    EXPECT_EQ(Frame.PopupDrive(), -1);
    // A real right click on the lost member's cell pops the menu with both commands disabled.
    SendClick(Frame.sbMain->viewport(), Middle(Frame, 4, 2), Qt::RightButton);
    EXPECT_FALSE(Frame.actHexViewer->isEnabled());
    EXPECT_FALSE(Frame.actProperties->isEnabled());
    Frame.pmMain->close();
    SendClick(Frame.sbMain->viewport(), Middle(Frame, 1, 1), Qt::RightButton);
    EXPECT_TRUE(Frame.actHexViewer->isEnabled());
    EXPECT_EQ(Frame.actHexViewer->text().toStdString(), "Hex Viewer (block A1)");
    Frame.pmMain->close();
    FTools.Log.Clear();
    Frame.actHexViewerExecute();
    EXPECT_EQ(FTools.Offset, 1048576);
    Shot(Frame, "raid5-lost-member");
}

TEST_F(TRaidGraphicsTest, GroupsWithGapsAndOnlyVisibleCellsPainted)
{
    const std::vector<int32_t> Drives = MountDrives(6);
    TfrmRaidGraphics Frame;
    Frame.resize(700, 300);
    Frame.show();
    const TRaidInfo Info = Layout(rt50, rboLeftAsynchronous, Drives, 3);
    Frame.UpdateTable(&Info);
    const TRaidGraphicsTable::TColumnLayout& Columns = Frame.sbMain->ColumnLayout();
    ASSERT_EQ(Columns.Widths.size(), 8u);
    EXPECT_EQ(Columns.Widths[0], 30);
    EXPECT_EQ(Columns.Widths[4], 35);
    EXPECT_EQ(Frame.Table().MemberOfColumn(5), 3);
    Frame.grab();
    EXPECT_GT(Frame.sbMain->PaintedCells(), 0);
    Shot(Frame, "raid50");

    // The largest table: only the cells in the window are painted, and they follow the scroll bars.
    std::vector<int32_t> Many(128, Drives[0]);
    const TRaidInfo Large = Layout(rt6, rboLeftSynchronous, Many, 0, 8);
    Frame.UpdateTable(&Large);
    ASSERT_EQ(Frame.Structure().Rows.size(), 1024u);
    ASSERT_TRUE(Frame.sbMain->ColumnLayout().HorizontalBar);
    ASSERT_TRUE(Frame.sbMain->ColumnLayout().VerticalBar);
    Frame.sbMain->verticalScrollBar()->setValue(Frame.sbMain->verticalScrollBar()->maximum());
    Frame.sbMain->horizontalScrollBar()->setValue(Frame.sbMain->horizontalScrollBar()->maximum());
    Frame.grab();
    const QSize View = Frame.sbMain->viewport()->size();
    const int64_t Visible = int64_t(View.height() / TRaidGraphicsTable::cRowHeight + 2) *
                            (View.width() / TRaidGraphicsTable::cMinCellWidth + 2);
    EXPECT_GT(Frame.sbMain->PaintedCells(), 0);
    EXPECT_LE(Frame.sbMain->PaintedCells(), Visible);
    // The bottom right cell of the table is the one in the window's bottom right corner.
    int32_t Column = -1, Row = -1;
    ASSERT_TRUE(Frame.sbMain->CellAtPoint(QPoint(View.width() - 2, View.height() - 2), Column, Row));
    EXPECT_EQ(Column, 128);
    EXPECT_EQ(Row, 1024);
    Shot(Frame, "raid6-128-members-bottom-right");

    // A resize that keeps the row count keeps the cells.
    const TRaidGraphicsTable::TElement* Before = Frame.Table().CellAt(1, 0);
    Frame.resize(710, 300);
    QApplication::processEvents();
    EXPECT_EQ(Frame.Table().CellAt(1, 0), Before);
}

} // namespace
