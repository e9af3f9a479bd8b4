// The memory the details view adds per item at 1,000,000 items in two groups over the owner's
// own groups: shown with three columns, laid out, and scrolled to the end with a paint there.
// Resident bytes of the process afterwards less the resident bytes once the owner's groups were
// built, per item.
#include "file-view-owner.h"
#include "uDetailView.h"

#include <QFontMetricsF>

#include <fstream>
#include <memory>

namespace {

constexpr int32_t cCount = 1000000;

int64_t ResidentBytes()
{
    std::ifstream Status("/proc/self/status");
    std::string Line;
    while (std::getline(Status, Line))
        if (Line.rfind("VmRSS:", 0) == 0)
            return std::stoll(Line.substr(6)) * 1024;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    UseOffscreenPlatform();
    QApplication Application(argc, argv);
    TDetailView::SetScrollAnimation(false);
    const TFakeOwner Owner(cCount);
    TFileViewGroups Groups(2);
    Groups[0] = TFileViewGroup{1, "Folders", {}};
    Groups[1] = TFileViewGroup{2, "Files", {}};
    for (int32_t Tag = 0; Tag < cCount; ++Tag)
        Groups[Owner.Folders[static_cast<size_t>(Tag)] ? 0 : 1].Items.push_back(Tag);
    // The view's fixed costs (fonts, the style, the window's back buffer) are no cost per item:
    // an empty view in the same window is shown and painted before the baseline, then replaced.
    QWidget Window;
    Window.resize(900, 700);
    auto Empty = std::make_unique<TDetailView>(&Window);
    Empty->resize(900, 700);
    Empty->AddColumn(300, Qt::AlignLeft, "Name");
    Window.show();
    QFontMetricsF(Empty->font()).horizontalAdvance(QStringLiteral("file000000-00.docx"));
    QCoreApplication::processEvents();
    Empty->viewport()->repaint();
    Empty.reset();
    QCoreApplication::processEvents();
    const int64_t Baseline = ResidentBytes();

    TDetailView View(&Window);
    View.resize(900, 700);
    View.SetShowGroups(true);
    View.SetMultiselect(true);
    View.OnGetData = [&Owner](int32_t ATag, int32_t AColumn, bool&) {
        if (ATag < 0 || ATag >= cCount)
            return std::string();
        return AColumn == 0 ? Owner.Names[static_cast<size_t>(ATag)] : std::to_string(ATag);
    };
    View.AddColumn(300, Qt::AlignLeft, "Name");
    View.AddColumn(150, Qt::AlignRight, "Size");
    View.AddColumn(150, Qt::AlignLeft, "Type");
    View.SetGroups(&Groups);
    View.Realign();
    View.show();
    QCoreApplication::processEvents();
    View.viewport()->repaint();
    View.SetScrollPosition(QPointF(0, static_cast<double>(View.MaxScrollY())));
    View.viewport()->repaint();
    QCoreApplication::processEvents();
    if (View.RowCount() != cCount + 4 || View.ScrollY() != View.MaxScrollY()) {
        std::fprintf(stderr, "details-view-bytes-per-item: the view did not reach the end\n");
        return 1;
    }
    const double PerItem = static_cast<double>(ResidentBytes() - Baseline) / cCount;
    std::printf("details-view-bytes-per-item: %.2f bytes (target <= 4)\n", PerItem);
    return 0;
}
