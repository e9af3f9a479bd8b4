// bench-ext-list FOLDER: the ext reader's plain listing (GetFiles, which also reads every inode)
// of a 1 GiB ext4 volume of 50,000 files against `fls -r -m /` (which reads every inode too),
// and for comparison against `fls -r` and libfsext's `fsextinfo -H`; best of three, the image in
// the page cache, each side in the same run. The ratios are our time over theirs.
#include "e_uEngine.h"
#include "ext-walks.h"

#include <algorithm>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-ext-list FOLDER\n");
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    const std::filesystem::path Image = Folder / "list.img";
    if (!ExtBench::MakeVolume(Folder, Image, "1G")) {
        std::fprintf(stderr, "bench-ext-list: the volume could not be made\n");
        return 1;
    }
    const int32_t Number = ExtBench::OpenVolume(Image);
    if (Number < 0) {
        std::fprintf(stderr, "bench-ext-list: the volume was not recognised\n");
        return 1;
    }
    Run("cat '" + Image.string() + "' >/dev/null");
    const std::string Path = "'" + Image.string() + "'";
    double Ours = 1e9;
    double Body = 1e9;
    double Plain = 1e9;
    double Info = 1e9;
    size_t Count = 0;
    const bool HaveFsext = Run("command -v fsextinfo >/dev/null 2>&1");
    for (int32_t Round = 0; Round < 3; ++Round) {
        ExtX->DoAfterAnalyse(nullptr);
        TFileArray Result;
        const auto Start = std::chrono::steady_clock::now();
        {
            TContinueAnalyseScope Continue;
            General->GetFiles(&Drives->List[static_cast<size_t>(Number)], Result, false, {});
        }
        Ours = std::min(Ours, Seconds(Start));
        Count = Result.size();
        Body = std::min(Body, ExtBench::TimeCommand("fls -r -m / " + Path + " >/dev/null"));
        Plain = std::min(Plain, ExtBench::TimeCommand("fls -r " + Path + " >/dev/null"));
        if (HaveFsext)
            Info = BestTime(Info, ExtBench::TimeCommand("fsextinfo -H " + Path + " >/dev/null 2>&1"), "fsextinfo");
    }
    if (Count < 50000 || Body <= 0 || Plain <= 0) {
        std::fprintf(stderr, "bench-ext-list: %zu files listed, or fls failed\n", Count);
        return 1;
    }
    std::printf("ext-list: %zu files; GetFiles %.3f s, fls -r -m / %.3f s, fls -r %.3f s\n", Count, Ours, Body, Plain);
    std::printf("ext-list-vs-fls-m: %.2f ratio (target <= 1.0)\n", Ours / Body);
    std::printf("ext-list-vs-fls: %.2f ratio (target none)\n", Ours / Plain);
    if (HaveFsext && Info > 0)
        std::printf("ext-list-vs-fsextinfo: %.2f ratio (target none)\n", Ours / Info);
    FreeEngine();
    return 0;
}
