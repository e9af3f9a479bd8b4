// bench-xfs-list FOLDER: the XFS reader's listing (fs-listing --get-files, which lists through
// GetFiles) of a 1200 MiB volume with 50,000 files against fsxfsinfo -H (the hierarchy) and
// against xfs_db's ls of every folder in one process (names and inode numbers only: it reads no
// file inode). Lower is better.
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
    const std::string Image = Folder + "/xfs-bench.img";
    const TCommandRun Made = RunCommand({"bash", VELMORA_SOURCE_DIR "/tests/fixtures/xfs/make-xfs-bench.sh", Image},
                                        "/dev/null", Folder + "/make.err");
    if (Made.Status != 0 || !std::ifstream(Image)) {
        std::fprintf(stderr, "bench-xfs-list: the image could not be made: %s\n", Made.Errors.c_str());
        return 1;
    }
    // One xfs_db process: `path DIR` and `ls` for each of the 101 folders.
    const std::string Commands = Folder + "/ls.cmds";
    {
        std::ifstream Folders(Image + ".folders");
        std::ofstream Out(Commands);
        std::string Line;
        while (std::getline(Folders, Line))
            Out << "path " << Line << "\nls\n";
    }
    bool Ran = CompareWithPeer("xfs-list-vs-fsxfsinfo", {VELMORA_FS_LISTING, "--get-files", Image},
                               {"fsxfsinfo", "-H", Image}, 1.0, Folder);
    Ran = CompareWithPeer("xfs-list-vs-xfs-db-ls", {VELMORA_FS_LISTING, "--get-files", Image},
                          {"sh", "-c", "xfs_db -r -f '" + Image + "' < '" + Commands + "'"}, 2.0, Folder) &&
          Ran;
    return Ran ? 0 : 1;
}
