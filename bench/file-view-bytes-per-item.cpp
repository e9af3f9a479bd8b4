// The memory a file view adds per item at 1,000,000 items over the owner's own array of names:
// the content, Select All, and one switch of style that carries the selection to another view
// (a second list view stands in the icon view's slot). Peak resident bytes of the process at the
// end, less the resident bytes once the owner's array was built, per item.
#include "file-view-owner.h"
#include "uFileView.h"
#include "uListView.h"

#include <QFontMetricsF>

#include <fstream>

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
    const TFakeOwner Owner(cCount);
    const std::vector<int32_t> Tags = Owner.Tags(cCount);
    TFileView View;
    View.resize(1200, 800);
    View.InstallView(vsIcons, std::make_unique<TListView>());
    View.SetViewStyle(vsList);
    View.OnGetData = [&Owner](int32_t ATag, int32_t, bool&) {
        return ATag >= 0 && ATag < cCount ? Owner.Names[static_cast<size_t>(ATag)] : std::string();
    };
    // The fonts load once, at the first text measured; that is no cost per item.
    QFontMetricsF(View.font()).horizontalAdvance(QStringLiteral("file000000-00.docx"));
    QCoreApplication::processEvents();
    const int64_t Baseline = std::max(ResidentBytes(), int64_t(1));

    View.AddItems(Tags, 1);
    View.SelectAll();
    View.SetViewStyle(vsIcons);
    QCoreApplication::processEvents();
    if (View.SelCount() != cCount) {
        std::fprintf(stderr, "file-view-bytes-per-item: the switch kept %d of %d selected\n", View.SelCount(), cCount);
        return 1;
    }
    const double PerItem = static_cast<double>(PeakResidentBytes() - Baseline) / cCount;
    std::printf("file-view-bytes-per-item: %.1f bytes (target <= 32)\n", PerItem);
    return 0;
}
