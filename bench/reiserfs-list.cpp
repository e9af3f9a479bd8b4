// bench-reiserfs-list FOLDER: the ReiserFS reader's analysis (fs-listing: the walk of the tree,
// the journal scan, the found-file list) of a 512 MiB 3.6 volume that the kernel filled with
// 20,000 files in 200 folders, against `debugreiserfs -d IMAGE > /dev/null`, which reads and
// prints every node of the tree. Lower is better.
#include "FsListingBench.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string Folder = argv[1];
    const std::string Image = Folder + "/reiserfs-bench.img";
    const TCommandRun Made =
        RunCommand({"bash", VELMORA_SOURCE_DIR "/tests/fixtures/reiserfs/make-reiserfs.sh", Image, "bench"},
                   "/dev/null", Folder + "/make.err");
    if (Made.Status != 0 || !std::ifstream(Image)) {
        std::fprintf(stderr, "bench-reiserfs-list: the image could not be made: %s\n", Made.Errors.c_str());
        return 1;
    }
    const bool Ran = CompareWithPeer("reiserfs-list-vs-debugreiserfs", {VELMORA_FS_LISTING, Image},
                                     {"sh", "-c", "debugreiserfs -d '" + Image + "' > /dev/null"}, 1.0, Folder);
    return Ran ? 0 : 1;
}
