// The disk map with 64 disks of 32 volumes each at 1920 x 1080, offscreen: building the map
// (Recreate) and one full repaint, against a QGraphicsScene that holds the same boxes, swatches
// and texts as items, filled and painted into a QGraphicsView of the same size in the same run,
// alternating, best of several runs.
//   bench-disk-map [WORK]                    the figures
//   bench-disk-map --screenshot FILE          a small map with every kind of cell, saved as a picture
#include "file-view-owner.h"
#include "uDiskView.h"
#include "uServiceFakes.h"
#include "uSystemIcons.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t cDisks = 64;
constexpr int32_t cVolumes = 32;
constexpr int cRuns = 7;
constexpr int cWidth = 1920;
constexpr int cHeight = 1080;

// Eight entries taken by (D + V) % 8, so neighbouring volumes differ and each disk starts one
// entry further on than the last.
const TFileSystem cSystems[] = {fsNTFS, fsFAT32, fsExt4, fsExFAT, fsXFS, fsBtrfs, fsHFS, fsUnknown};

// Disks of volumes side by side, in four groups; the volumes' file systems in turn.
void FillDisks(TFakeDrives& ADrives, TDiskViewGroups& AGroups, int32_t ADisks, int32_t AVolumes)
{
    AGroups.clear();
    for (int32_t G = 0; G < 4; ++G)
        AGroups.push_back(TDiskViewGroup{G, "Group " + std::to_string(G + 1), {}});
    for (int32_t D = 0; D < ADisks; ++D) {
        const int32_t Disk = ADrives.AddDrive("Disk " + std::to_string(D), {dtPhysical}, 2000000);
        ADrives.Drives[static_cast<size_t>(Disk)].DriveIcon = StandardIcons.DiskNormal;
        ADrives.DriveTypeCaptions[Disk] = "Physical disk";
        TDiskViewItem Item{Disk, Disk, "Disk " + std::to_string(D), {}};
        for (int32_t V = 0; V < AVolumes; ++V) {
            const int32_t Number = ADrives.AddDrive("Volume " + std::to_string(V), {dtVolume}, 50000 + V * 1000);
            TDriveInfo& Info = ADrives.Drives[static_cast<size_t>(Number)];
            // Starts lie 60,000 sectors apart. With 32 volumes the last begins at 1,862,048 and is
            // 81,000 long, so it still ends inside the disk's 2,000,000 sectors.
            Info.FirstSector = 2048 + int64_t(V) * 60000;
            Info.FileSystem = cSystems[(D + V) % std::size(cSystems)];
            Info.DriveIcon = StandardIcons.DiskNormal;
            ADrives.PartitionTypeCaptions[Number] = "Primary";
            Item.Volumes.push_back(TDiskViewVolume{Number, Number});
        }
        // Spreads the disks evenly in order: of 64, disk 15 gives 60 / 64 = 0 and disk 16 gives 1.
        // Since D stays below ADisks, the result is at most 3, the last group.
        AGroups[static_cast<size_t>(D * 4 / ADisks)].Items.push_back(std::move(Item));
    }
}

// The same content as scene items: per row its frame and four texts, per box its frame, swatch
// and three texts.
void FillScene(QGraphicsScene& AScene, const TDiskView& AView)
{
    AScene.clear();
    // The geometry and texts come from the view's own map, so that map has to be built before this
    // runs, and both sides then show the same cells.
    const TDiskMap& Map = AView.Map();
    for (int32_t C = 0; C < Map.CellCount(); ++C) {
        const TDiskMap::TCell& Cell = *Map.Cell(C);
        const TDiskMap::TRectD R = Map.CellRect(C);
        auto* Box = AScene.addRect(QRectF(R.Left, R.Top, R.Width, R.Height), QPen(QColor(0xC3, 0xCA, 0xD5)),
                                   QBrush(QColor::fromRgba(Cell.Box < 0 ? 0xFFF2F4F6 : 0xAAFFFFFF)));
        // The texts are children of the box and are cut at its edge. The box itself stays at
        // position 0, 0 with its rectangle in scene coordinates, which is why the children can be
        // placed in scene coordinates too.
        Box->setFlag(QGraphicsItem::ItemClipsChildrenToShape);
        if (Cell.ShowSwatch)
            AScene.addRect(QRectF(R.Left + R.Width - 12, R.Top + R.Height - 12, 10, 10), Qt::NoPen,
                           QBrush(QColor::fromRgba(Cell.Color)));
        int32_t Line = 0;
        for (const std::string* Text : {&Cell.Header, &Cell.Info, &Cell.SizeText, &Cell.TypeText}) {
            // A negative Box marks the cell of the row itself, which shows all four texts; a
            // volume's box leaves out Info. Comparing addresses tells which text it is, even if
            // two have the same content.
            if (Cell.Box >= 0 && Text == &Cell.Info)
                continue;
            auto* Item = new QGraphicsSimpleTextItem(QString::fromStdString(*Text), Box);
            // Line counts only the texts that are made, so a skipped one leaves no gap: they sit
            // 2, 18, 34 and 50 below the top.
            Item->setPos(R.Left + 6, R.Top + 2 + 16 * Line++);
        }
    }
}

double BestOf(double ABest, double AValue)
{
    return std::min(ABest, AValue);
}

int Screenshot(const char* AFile)
{
    TCallLog Log;
    TFakeDrives Drives(Log);
    TDiskViewGroups Groups;
    Groups.push_back(TDiskViewGroup{1, "Physical drives", {}});
    Groups.push_back(TDiskViewGroup{2, "Mounted images", {}});
    // AGroup is the index into Groups, 0 or 1, not the number 1 or 2 that the group carries.
    auto AddDisk = [&](int32_t AGroup, const std::string& ACaption, int64_t ASectors) {
        const int32_t Disk = Drives.AddDrive(ACaption, {dtPhysical}, ASectors);
        Drives.Drives[static_cast<size_t>(Disk)].DriveIcon = StandardIcons.DiskNormal;
        Drives.DriveTypeCaptions[Disk] = "Physical disk";
        Groups[static_cast<size_t>(AGroup)].Items.push_back(
            TDiskViewItem{Disk, Disk, "Disk " + std::to_string(Disk), {}});
        return Disk;
    };
    // The volume goes to the disk added last in its group, so each disk must be followed by its
    // own volumes before the next disk of that group is added.
    auto AddVolume = [&](int32_t AGroup, const std::string& ACaption, int64_t AFirst, int64_t ASectors,
                         TFileSystem ASystem, TReceivedType AReceived = rtByMBR) {
        const int32_t Number = Drives.AddDrive(ACaption, {dtVolume}, ASectors);
        TDriveInfo& Info = Drives.Drives[static_cast<size_t>(Number)];
        Info.FirstSector = AFirst;
        Info.FileSystem = ASystem;
        Info.ReceivedType = AReceived;
        Info.DriveIcon = StandardIcons.DiskNormal;
        Drives.PartitionTypeCaptions[Number] = AReceived == rtByUnallocatedSpace ? "Unallocated" : "Primary";
        Groups[static_cast<size_t>(AGroup)].Items.back().Volumes.push_back(TDiskViewVolume{Number, Number});
    };
    AddDisk(0, "QEMU HARDDISK", 262144);
    // The four volumes fill the disk without a gap: 2048 + 81920 = 83968, then 145408, 186368 and
    // at last 262144, the size of the disk.
    AddVolume(0, "MAPFAT", 2048, 81920, fsFAT32);
    AddVolume(0, "mapext", 83968, 61440, fsExt4);
    AddVolume(0, "mapntfs", 145408, 40960, fsNTFS);
    // A caption with markup in it, to show in the picture how the view draws such text.
    AddVolume(0, "<b>not bold</b>", 186368, 75776, fsUnknown);
    AddDisk(0, "Samsung SSD 870", 1953525168);
    AddVolume(0, "EFI", 2048, 204800, fsFAT32);
    AddVolume(0, "Windows", 206848, 1000000000, fsNTFS);
    // A volume found inside another one: a line of its own.
    AddVolume(0, "Found NTFS", 300000, 400000000, fsNTFS);
    // Begins where the large NTFS volume ends, 206848 + 1000000000, and runs to the disk's last
    // sector: 1000206848 + 953318320 = 1953525168.
    AddVolume(0, "Unallocated", 1000206848, 953318320, fsUnknown, rtByUnallocatedSpace);
    // A disk without volumes, so that a row with no boxes is in the picture as well.
    AddDisk(0, "Empty disk", 100000);
    AddDisk(1, "backup.img", 4000000);
    AddVolume(1, "Time Machine", 40, 3999000, fsHFS);

    TDiskView View;
    View.SetDrives(&Drives);
    View.SetDiskGroups(&Groups);
    View.SetShowGroups(true);
    View.SetMultiselect(true);
    View.resize(1000, 620);
    View.show();
    QCoreApplication::processEvents();
    View.SetSelectedItems({2, 8});
    View.activateWindow();
    View.setFocus();
    // Events are handled once more before the grab, so that the effects of the activation and the
    // focus can reach the view first.
    QCoreApplication::processEvents();
    const QPixmap Shot = View.grab();
    if (!Shot.save(QString::fromLocal8Bit(AFile))) {
        std::fprintf(stderr, "bench-disk-map: cannot save %s\n", AFile);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Settled before the QApplication exists, because Qt picks its platform when that is
    // constructed. A screenshot keeps the default platform; the measurement runs offscreen.
    const bool Shot = argc >= 3 && std::strcmp(argv[1], "--screenshot") == 0;
    if (!Shot)
        UseOffscreenPlatform();
    QApplication Application(argc, argv);
    // Comes after the QApplication, which Qt needs for pixmaps, and before the disks are filled
    // in, since both ways of filling them read StandardIcons.
    CreateSystemIcons();
    // The build's language files, for the size words and the legend's texts.
    SetProgramFolder(VELMORA_BUILD_DIR);
    // A failure is only reported; the run goes on without those texts.
    if (!LoadInterfaceLanguage("English"))
        std::fprintf(stderr, "bench-disk-map: no language files in %s\n", VELMORA_BUILD_DIR);
    if (Shot)
        return Screenshot(argv[2]);

    TCallLog Log;
    TFakeDrives Drives(Log);
    TDiskViewGroups Groups;
    FillDisks(Drives, Groups, cDisks, cVolumes);
    TDiskView View;
    View.SetDrives(&Drives);
    View.SetDiskGroups(&Groups);
    View.SetShowGroups(true);
    View.resize(cWidth, cHeight);
    View.show();
    QCoreApplication::processEvents();
    // One cell for each disk and one for each volume: 64 * 33 = 2112. The map must also be taller
    // than the window, as the runs below scroll it.
    if (View.Map().CellCount() != cDisks * (1 + cVolumes) || View.verticalScrollBar()->maximum() <= 0) {
        std::fprintf(stderr, "disk-map: the map does not show the disks\n");
        return 1;
    }

    QGraphicsScene Scene;
    QGraphicsView Peer(&Scene);
    Peer.resize(cWidth, cHeight);
    Peer.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Peer.show();
    QCoreApplication::processEvents();

    double Recreate = 1e300;
    double Fill = 1e300;
    double Paint = 1e300;
    double PeerPaint = 1e300;
    for (int Run = 0; Run < cRuns; ++Run) {
        auto Start = std::chrono::steady_clock::now();
        // The map is rebuilt before FillScene, which reads it. The two times make the first ratio:
        // building our map against filling the scene.
        View.Recreate();
        Recreate = BestOf(Recreate, MillisecondsSince(Start));
        Start = std::chrono::steady_clock::now();
        FillScene(Scene, View);
        Fill = BestOf(Fill, MillisecondsSince(Start));

        // A different place for each run, kept within the bar's range by the remainder; run 0 is
        // at the top. Both bars get the same value, so the two views paint about the same rows.
        const int Value = (Run * 1777) % (View.verticalScrollBar()->maximum() + 1);
        View.verticalScrollBar()->setValue(Value);
        Peer.verticalScrollBar()->setValue(Value);
        // The peer paints once untimed, so that work left over from refilling and scrolling the
        // scene does not count in its figure. Its timed repaint is the second one, while ours is
        // timed at the first after the scroll.
        Peer.viewport()->repaint();
        Start = std::chrono::steady_clock::now();
        View.viewport()->repaint();
        Paint = BestOf(Paint, MillisecondsSince(Start));
        Start = std::chrono::steady_clock::now();
        Peer.viewport()->repaint();
        PeerPaint = BestOf(PeerPaint, MillisecondsSince(Start));
    }
    // Both ratios are our time over Qt's, so a value below 1 means that the disk map is faster.
    std::printf("disk-map-recreate-vs-qgraphicsscene: %.2f ratio (target <= 1.0)\n", Recreate / Fill);
    std::printf("disk-map-paint-vs-qgraphicsview: %.2f ratio (target <= 1.0)\n", Paint / PeerPaint);
    std::printf("disk-map-paint-ms: %.2f ms (target <= 8)\n", Paint);
    return 0;
}
