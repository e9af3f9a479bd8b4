// The relayout of the list view after a resize at 1,000,000 items: the column maxima are taken
// again from the widths measured once for the content. The median of ten resizes after the
// first, each until the coalesced relayout and its painting have run.
#include "file-view-owner.h"
#include "uListView.h"

#include <QScrollBar>

#include <algorithm>

int main(int argc, char** argv)
{
    UseOffscreenPlatform();
    QApplication Application(argc, argv);
    constexpr int32_t cCount = 1000000;
    const TFakeOwner Owner(cCount);
    TFileViewGroups Groups{TFileViewGroup{1, "files", Owner.Tags(cCount)}};
    TListView View;
    View.SetGroups(&Groups);
    View.OnGetData = [&Owner](int32_t ATag, int32_t, bool&) {
        return ATag >= 0 && ATag < cCount ? Owner.Names[static_cast<size_t>(ATag)] : std::string();
    };
    View.resize(1200, 800);
    View.show();
    QCoreApplication::processEvents();
    View.Realign();
    QCoreApplication::processEvents();

    std::vector<double> Times;
    for (int Resize = 0; Resize <= 10; ++Resize) {
        const int Height = 800 - 24 * (Resize % 5 + 1) - Resize;
        const auto Start = std::chrono::steady_clock::now();
        View.resize(1200 - 7 * Resize, Height);
        QCoreApplication::processEvents();
        const double Time = MillisecondsSince(Start);
        const int Expected = (View.contentsRect().height() - View.horizontalScrollBar()->sizeHint().height()) / 24;
        if (View.RowCount() != Expected) {
            std::fprintf(stderr, "list-view-relayout: %d rows after the resize, not %d\n", View.RowCount(), Expected);
            return 1;
        }
        if (Resize > 0)
            Times.push_back(Time);
    }
    std::sort(Times.begin(), Times.end());
    std::printf("list-view-relayout-ms: %.1f ms (target <= 50)\n", Times[Times.size() / 2]);
    return 0;
}
