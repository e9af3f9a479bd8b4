// bench-fs-listing-data-vs-sha256sum FOLDER: the data path of the reader test kit against a plain
// hasher. fs-listing --data reads every file of a stand-in volume (8 files of 32 MiB) through the
// engine's file-data read in pieces of 128 KiB and hashes it; sha256sum hashes the same bytes
// read straight from the source files. Warm cache, alternating, best of three; the ratio is our
// time over sha256sum's (lower is better).
#include "FsListingBench.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int cFiles = 8;
constexpr size_t cFileBytes = size_t(32) << 20;

bool MakeTree(const std::string& ATree, std::vector<std::string>& APaths)
{
    std::error_code Error;
    std::filesystem::create_directories(ATree, Error);
    if (Error)
        return false;
    uint64_t State = 0x16;
    std::vector<uint64_t> Block(cFileBytes / sizeof(uint64_t));
    for (int I = 0; I < cFiles; ++I) {
        for (uint64_t& Word : Block) {
            State = State * 6364136223846793005ull + 1442695040888963407ull;
            Word = State;
        }
        const std::string Path = ATree + "/file" + std::to_string(I) + ".bin";
        std::ofstream File(Path, std::ios::binary);
        File.write(reinterpret_cast<const char*>(Block.data()), static_cast<std::streamsize>(cFileBytes));
        if (!File)
            return false;
        APaths.push_back(Path);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::string Folder = argv[1];
    const std::string Image = Folder + "/standin-data.img";
    std::vector<std::string> Sources;
    if (!MakeTree(Folder + "/tree", Sources)) {
        std::fprintf(stderr, "cannot write the source files in %s\n", Folder.c_str());
        return 1;
    }
    const TCommandRun Made = RunCommand(
        {"python3", VELMORA_SOURCE_DIR "/tests/fixtures/standin/mkfs-stand-in", "--tree", Folder + "/tree", Image},
        "/dev/null", Folder + "/errors.txt");
    if (Made.Status != 0) {
        std::fprintf(stderr, "mkfs-stand-in failed: %s\n", Made.Errors.c_str());
        return 1;
    }
    std::vector<std::string> Peer = {"sha256sum"};
    Peer.insert(Peer.end(), Sources.begin(), Sources.end());
    return CompareWithPeer("fs-listing-data-vs-sha256sum", {VELMORA_FS_LISTING, "--stand-in", "--data", Image}, Peer,
                           1.5, Folder)
               ? 0
               : 1;
}
