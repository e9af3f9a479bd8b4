// The icon view in thumbnails with 1,000,000 items, every one answering with one shared 240 x 240
// picture that is scaled into its box at paint time, scrolled 200 times to places across the
// content with a repaint after each; the best of several runs, per frame.
#include "file-view-owner.h"
#include "uFileView.h"
#include "uIconView.h"

#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int32_t cCount = 1000000;
constexpr int cSteps = 200;
constexpr int cRuns = 3;

} // namespace

int main(int argc, char** argv)
{
    UseOffscreenPlatform();
    QApplication Application(argc, argv);
    const TFakeOwner Owner(cCount);
    QImage Picture(240, 240, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter Painter(&Picture);
        QLinearGradient Gradient(0, 0, 240, 240);
        Gradient.setColorAt(0, QColor(0x2E, 0x86, 0xC1));
        Gradient.setColorAt(1, QColor(0xF3, 0x9C, 0x12));
        Painter.fillRect(Picture.rect(), Gradient);
    }

    TFileView Files;
    Files.resize(1200, 800);
    Files.OnGetData = [&Owner](int32_t ATag, int32_t, bool&) {
        return ATag >= 0 && ATag < cCount ? Owner.Names[static_cast<size_t>(ATag)] : std::string();
    };
    Files.OnGetThumbnail = [&Picture](int32_t, bool&, bool&) { return Picture; };
    Files.AddItems(Owner.Tags(cCount), 1);
    Files.SetViewStyle(vsThumbnails);
    Files.show();
    QCoreApplication::processEvents();
    auto* Icons = dynamic_cast<TIconView*>(Files.IconView);
    QScrollBar* Bar = Icons ? Icons->verticalScrollBar() : nullptr;
    if (!Icons || !Bar || Bar->maximum() <= 0 || Icons->ColCount() < 2) {
        std::fprintf(stderr, "icon-view-scroll-ms-per-frame: the icon view does not show the items\n");
        return 1;
    }
    double Best = 1e300;
    for (int Run = 0; Run < cRuns; ++Run) {
        const auto Start = std::chrono::steady_clock::now();
        for (int Step = 0; Step < cSteps; ++Step) {
            Bar->setValue(
                static_cast<int>((int64_t(Step) * 7919 + int64_t(Run) * 131) % (int64_t(Bar->maximum()) + 1)));
            Icons->viewport()->repaint();
        }
        Best = std::min(Best, MillisecondsSince(Start));
    }
    std::printf("icon-view-scroll-ms-per-frame: %.2f ms (target <= 16)\n", Best / cSteps);
    return 0;
}
