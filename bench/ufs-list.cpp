// bench-ufs-list FOLDER: the UFS reader's analysis (tree walk and free-space scan) of a UFS2
// volume of 50,000 files in 500 folders, against `fls -r -m /`, which reads every inode as the
// analysis does. Prints the ratio, ours over fls (target below 1.0).
#include "UFSBench.h"
#include "e_uEngine.h"

#include <algorithm>

using namespace UFSBench;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    std::string Image;
    const int32_t Drive = MakeAndMount("ufs-list", argv[1], Image);
    if (Drive < 0)
        return 1;
    double Ours = 1e9, Fls = 1e9;
    int64_t Found = 0;
    bool Failed = false;
    for (int32_t Round = 0; Round <= cRuns && !Failed; ++Round) {
        const double List = Analyse(Drive, Found);
        const double Peer = TimeCommand("fls -r -m / -f ufs2 " + Quote(Image) + " >/dev/null");
        Failed = Peer < 0;
        if (Round > 0) {
            Ours = std::min(Ours, List);
            Fls = std::min(Fls, Peer);
        }
    }
    FreeEngine();
    std::filesystem::remove(Image);
    if (Failed || Found < 50500) {
        std::fprintf(stderr, "ufs-list: fls failed, or the analysis found %lld entries\n",
                     static_cast<long long>(Found));
        return 1;
    }
    std::printf("ufs-list-ours: %.3f s for %lld entries (best of %d)\n", Ours, static_cast<long long>(Found), cRuns);
    std::printf("ufs-list-fls: %.3f s (best of %d)\n", Fls, cRuns);
    std::printf("ufs-list: %.2f ratio (target < 1.0)\n", Ours / Fls);
    return 0;
}
