// bench-hfs-listing FOLDER: the HFS+ reader's listing of 50,000 files in 100 folders (xorriso's
// volume, made in FOLDER) by fs-listing, which mounts the volume and runs the analysis, against
// `fls -r -p -f hfs` on the same image in the same run: our time over theirs.
#include "FsListingBench.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::string Folder = argv[1];
    const std::string Image = Folder + "/hfs-50000.img";
    const TCommandRun Made = RunCommand({"bash", VELMORA_SOURCE_DIR "/tests/fixtures/hfs/make-hfs.sh", Image, "bench"},
                                        "/dev/null", Folder + "/make.err");
    if (Made.Status != 0 || !std::ifstream(Image).good()) {
        std::fprintf(stderr, "make-hfs.sh failed: %s\n", Made.Errors.c_str());
        return 1;
    }
    return CompareWithPeer("hfs-listing", {VELMORA_FS_LISTING, Image}, {"fls", "-r", "-p", "-f", "hfs", Image}, 1.0,
                           Folder)
               ? 0
               : 1;
}
