// Sort of one group of 100,000 found files through the file view's OnCompare, folders first and
// then in natural order, as the file list sorts a large folder when the sort column changes.
// The current view is the details view's slot, so the figure is the sort with its selection
// bookkeeping, not a relayout. Best of three runs, each from the same unsorted order.
#include "file-view-owner.h"
#include "uFileView.h"

int main(int argc, char** argv)
{
    UseOffscreenPlatform();
    QApplication Application(argc, argv);
    constexpr int32_t cCount = 100000;
    const TFakeOwner Owner(cCount);
    TFileView View;
    View.OnCompare = [&Owner](int32_t A, int32_t B, bool) { return Owner.Compare(A, B); };
    double Best = 1e30;
    for (int Run = 0; Run < 3; ++Run) {
        View.DeleteGroups();
        View.AddItems(Owner.Tags(cCount), 1);
        View.SetSelectedItems({10, 20, 30});
        const auto Start = std::chrono::steady_clock::now();
        View.Sort(true);
        Best = std::min(Best, MillisecondsSince(Start));
        const std::vector<int32_t>& Sorted = View.Groups()[0].Items;
        for (size_t I = 1; I < Sorted.size(); ++I)
            if (Owner.Compare(Sorted[I - 1], Sorted[I]) > 0) {
                std::fprintf(stderr, "file-view-sort: the result is out of order at %zu\n", I);
                return 1;
            }
    }
    std::printf("file-view-sort-100k-ms: %.0f ms (target <= 300)\n", Best);
    return 0;
}
