// bench-ext-analyse FOLDER: the ext reader's full analysis (the tree walk, the scan of the data
// area that no directory claims, the journal pass) of a 2 GiB ext4 volume holding the 50,000-file
// tree (about half of it free) against `cat` of the image to /dev/null, the image in the page
// cache: the scan reads the free area once, so the analysis should cost little more than one
// read of the volume. Best of three; the ratio is our time over cat's.
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "ext-walks.h"

#include <algorithm>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-ext-analyse FOLDER\n");
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    const std::filesystem::path Image = Folder / "analyse.img";
    if (!ExtBench::MakeVolume(Folder, Image, "2G")) {
        std::fprintf(stderr, "bench-ext-analyse: the volume could not be made\n");
        return 1;
    }
    const int32_t Number = ExtBench::OpenVolume(Image);
    if (Number < 0) {
        std::fprintf(stderr, "bench-ext-analyse: the volume was not recognised\n");
        return 1;
    }
    Run("cat '" + Image.string() + "' >/dev/null");
    double Ours = 1e9;
    double Cat = 1e9;
    size_t Count = 0;
    for (int32_t Round = 0; Round < 3; ++Round) {
        const auto Start = std::chrono::steady_clock::now();
        {
            TContinueAnalyseScope Continue;
            General->AnalyseSystem(Number);
        }
        Ours = std::min(Ours, Seconds(Start));
        Count = Files->List.size();
        Cat = std::min(Cat, ExtBench::TimeCommand("cat '" + Image.string() + "' >/dev/null"));
    }
    if (Count < 50000 || Cat <= 0 || Drives->List[static_cast<size_t>(Number)].Analysed != aiFull) {
        std::fprintf(stderr, "bench-ext-analyse: %zu files found, or the analysis or cat failed\n", Count);
        return 1;
    }
    std::printf("ext-analyse: %zu files; AnalyseSystem %.3f s, cat %.3f s\n", Count, Ours, Cat);
    std::printf("ext-analyse-vs-cat: %.2f ratio (target <= 1.5)\n", Ours / Cat);
    FreeEngine();
    return 0;
}
