// bench-vmfs-read FOLDER: the VMFS reader's data of a 1 GiB file in address mode 3 (pointer
// blocks of ".pbc.sf"), by `fs-listing --data` of a VMFS5 datastore that make-vmfs.sh writes in
// FOLDER, against `debugvmfs IMG cat /big.bin > /dev/null` on the same image in the same run: our
// time over theirs (vmfs-read-vs-debugvmfs).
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
    const std::string Image = Folder + "/vmfs-bench.img";
    const TCommandRun Made =
        RunCommand({"bash", VELMORA_SOURCE_DIR "/tests/fixtures/vmfs/make-vmfs.sh", Image, "vmfs-bench"}, "/dev/null",
                   Folder + "/make.err");
    if (Made.Status != 0 || !std::ifstream(Image).good()) {
        std::fprintf(stderr, "make-vmfs.sh failed: %s\n", Made.Errors.c_str());
        return 1;
    }
    // Both sides read the bytes and keep none: ours hashes them, debugvmfs writes them away.
    return CompareWithPeer("vmfs-read-vs-debugvmfs", {VELMORA_FS_LISTING, "--data", Image},
                           {"sh", "-c", "debugvmfs \"$0\" cat /big.bin > /dev/null", Image}, 1.0, Folder)
               ? 0
               : 1;
}
