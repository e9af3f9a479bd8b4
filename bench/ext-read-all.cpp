// bench-ext-read-all FOLDER: a 1 GiB ext4 volume of 50,000 files (about 860 MB, made by mke2fs -d
// from a tree of files of 0 to 65000 bytes), every file read through the engine's file-data read
// in the recovery's 128 KiB pieces, against one debugfs process that cats every inode to
// /dev/null; and 2,000 of the files against one icat process per file. The image is in the page
// cache; the two sides alternate, best of several runs. The ratios are our time over theirs
// (lower is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uExtX.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int64_t cPiece = 131072;
constexpr int32_t cRuns = 3;
// Serves both as the cap on the icat sample and as the divisor of its stride. The file list must
// therefore hold at least this many entries: with fewer the stride would be 0 and the first file
// would be picked over and over.
constexpr size_t cIcatFiles = 2000;

struct TBenchFile
{
    uint32_t Inode = 0;
    int64_t Size = 0;
};

// The source tree: 50 folders of 5 sub-folders of 200 files, sizes drawn from a fixed set, the
// bytes cut from one random megabyte.
bool MakeTree(const std::filesystem::path& ARoot)
{
    // The fixed seed gives the same sizes and offsets on each run with the same Python. 50 * 5 *
    // 200 makes the 50,000 files that main expects. The offset stops at len(blob) - size, so no
    // slice is cut short. os.makedirs raises when a folder already exists, so the root must not
    // hold a tree from an earlier run.
    const std::string Script = R"(
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
blob = rng.randbytes(1 << 20)
sizes = [0, 100, 700, 3000, 9000, 20000, 40000, 65000]
for d in range(50):
    for k in range(5):
        folder = os.path.join(root, "dir%02d" % d, "sub%d" % k)
        os.makedirs(folder)
        for n in range(200):
            size = rng.choice(sizes)
            at = rng.randrange(0, len(blob) - size + 1)
            with open(os.path.join(folder, "f%03d.bin" % n), "wb") as out:
                out.write(blob[at:at + size])
)";
    const std::filesystem::path Maker = ARoot.parent_path() / "maketree.py";
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // script is complete on disk before python3 opens it.
    std::ofstream(Maker) << Script;
    return Run("python3 '" + Maker.string() + "' '" + ARoot.string() + "'");
}

// Inode numbers from fls, sizes from the source files.
std::vector<TBenchFile> ListFiles(const std::filesystem::path& AImage, const std::filesystem::path& ASource)
{
    std::vector<TBenchFile> Result;
    // -F lists files only and -p prints each path from the volume's root, which lets the same path
    // be looked up under ASource.
    FILE* Pipe = popen(("fls -r -p -F '" + AImage.string() + "'").c_str(), "r");
    if (Pipe == nullptr)
        return Result;
    char Line[4096];
    while (fgets(Line, sizeof(Line), Pipe) != nullptr) {
        std::string Text(Line);
        if (!Text.empty() && Text.back() == '\n')
            Text.pop_back();
        // For "r/r 12:\tdir00/sub0/f000.bin" the colon is at 6: the inode is the text from 4 up to
        // it, "12", and the path starts at 8, past the colon and the tab.
        const size_t Colon = Text.find(":\t");
        if (Text.rfind("r/r ", 0) != 0 || Colon == std::string::npos)
            continue;
        std::error_code Error;
        // The error_code form returns instead of throwing, so an entry with no counterpart in the
        // source tree is skipped.
        const auto Size = std::filesystem::file_size(ASource / Text.substr(Colon + 2), Error);
        if (Error)
            continue;
        Result.push_back({static_cast<uint32_t>(std::stoul(Text.substr(4, Colon - 4))), static_cast<int64_t>(Size)});
    }
    pclose(Pipe);
    return Result;
}

// Needs no analysis of the volume: each TFile is filled by hand, with the inode number in
// FirstCluster and the size taken from the source tree.
double TimeOurs(int32_t ADrive, const std::vector<TBenchFile>& AFiles, int64_t& ABytes)
{
    ABytes = 0;
    TBytes Piece;
    const auto Start = std::chrono::steady_clock::now();
    for (const TBenchFile& Each : AFiles) {
        TFile File;
        File.FileInfo.blnFolder = false;
        File.FileInfo.aDriveNumber = ADrive;
        File.FileInfo.FirstCluster = Each.Inode;
        File.FileInfo.aSize = Each.Size;
        // The full piece is requested even when less of the file is left, and ABytes adds up what
        // was returned. The largest file here has 65,000 bytes, under one piece, so each file
        // takes a single call and an empty one takes none.
        for (int64_t At = 0; At < Each.Size; At += cPiece) {
            General->GetFileData(Piece, File, At, cPiece, -1);
            ABytes += static_cast<int64_t>(Piece.size());
        }
    }
    return Seconds(Start);
}

// The time includes starting the shell. Callers must test for -1 before taking a minimum, or a
// failed command would win as the best time.
double TimeCommand(const std::string& ACommand)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run(ACommand))
        return -1;
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-ext-read-all FOLDER\n");
        return 1;
    }
    for (const char* Tool : {"mkfs.ext4", "debugfs", "fls", "icat", "python3"}) {
        // The sbin folders are tested too because they are often absent from an ordinary user's
        // PATH; the mkfs.ext4 and debugfs commands below add them for the same reason.
        if (!Run(std::string("command -v ") + Tool + " >/dev/null 2>&1 || test -x /sbin/" + Tool +
                 " || test -x /usr/sbin/" + Tool)) {
            std::fprintf(stderr, "bench-ext-read-all: missing %s\n", Tool);
            return 1;
        }
    }
    const std::filesystem::path Folder = argv[1];
    const std::filesystem::path Source = Folder / "src";
    const std::filesystem::path Image = Folder / "bench.img";
    // These settings are inherited by the child processes. Together with the fixed UUID, the fake
    // clock keeps run-dependent values out of the new volume.
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C", 1);
    setenv("E2FSPROGS_FAKE_TIME", "1678000000", 1);
    if (!MakeTree(Source) ||
        !Run("PATH=$PATH:/sbin:/usr/sbin mkfs.ext4 -q -F -b 4096 -U 0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9 -d '" +
             Source.string() + "' '" + Image.string() + "' 1G >/dev/null 2>&1")) {
        std::fprintf(stderr, "bench-ext-read-all: the volume could not be made\n");
        return 1;
    }
    const std::vector<TBenchFile> Files = ListFiles(Image, Source);
    // Fewer than 50 * 5 * 200 entries means that part of the tree did not reach the image or was
    // not matched to its source. Passing this also keeps the icat stride above 0.
    if (Files.size() < 50000) {
        std::fprintf(stderr, "bench-ext-read-all: fls listed %zu files\n", Files.size());
        return 1;
    }
    const std::filesystem::path Commands = Folder / "cat.cmds";
    {
        std::ofstream Stream(Commands);
        // The angle brackets make debugfs take the number as an inode, not as a path.
        for (const TBenchFile& Each : Files)
            Stream << "cat <" << Each.Inode << ">\n";
    }

    CreateEngine();
    Drives->RegisterImagePath(Image.string());
    TDriveInfo Drive;
    Drive.Caption = "bench";
    Drive.Drive = Image.string();
    Drive.DriveTypes = {dtMounted};
    Drive.BytesPerSector = 512;
    // A 1 GiB image gives 1,073,741,824 / 512 = 2,097,152 sectors.
    Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(Image)) / 512;
    Drive.FileSystem = fsExt4;
    const int32_t Number = Drives->Add(Drive, false);
    if (Number < 0 || !ExtX->GetDriveInfo(&Drives->List[static_cast<size_t>(Number)], true, false)) {
        std::fprintf(stderr, "bench-ext-read-all: the volume was not recognised\n");
        return 1;
    }
    // The image in the page cache.
    Run("cat '" + Image.string() + "' >/dev/null");

    const std::string Debugfs =
        "PATH=$PATH:/sbin:/usr/sbin debugfs -f '" + Commands.string() + "' '" + Image.string() + "' >/dev/null 2>&1";
    double Ours = 1e9;
    double Theirs = 1e9;
    int64_t Bytes = 0;
    for (int32_t R = 0; R < cRuns; ++R) {
        // Called before each round and outside the timed span, so its cost is not part of our
        // figure.
        ExtX->DoAfterAnalyse(nullptr);
        Ours = BestTime(Ours, TimeOurs(Number, Files, Bytes), "bench-ext-read-all: our read");
        const double Time = TimeCommand(Debugfs);
        if (Time < 0) {
            std::fprintf(stderr, "bench-ext-read-all: debugfs failed\n");
            return 1;
        }
        Theirs = std::min(Theirs, Time);
    }
    std::printf("ext-read-all: %lld files, %lld bytes; ours %.3f s, debugfs %.3f s\n",
                static_cast<long long>(Files.size()), static_cast<long long>(Bytes), Ours, Theirs);

    // 2,000 files spread over the volume, one icat process each.
    std::vector<TBenchFile> Some;
    // With 50,000 files the stride is 25, giving indexes 0, 25 and so on to 49,975, exactly 2,000
    // files. The size test ends the loop when the division leaves a remainder and the stride would
    // yield more.
    for (size_t I = 0; I < Files.size() && Some.size() < cIcatFiles; I += Files.size() / cIcatFiles)
        Some.push_back(Files[I]);
    const std::filesystem::path Script = Folder / "icat.sh";
    {
        std::ofstream Stream(Script);
        for (const TBenchFile& Each : Some)
            Stream << "icat '" << Image.string() << "' " << Each.Inode << " >/dev/null\n";
    }
    double OursSome = 1e9;
    double Icat = 1e9;
    for (int32_t R = 0; R < 2; ++R) {
        ExtX->DoAfterAnalyse(nullptr);
        int64_t SomeBytes = 0;
        OursSome = BestTime(OursSome, TimeOurs(Number, Some, SomeBytes), "bench-ext-read-all: our read");
        const double Time = TimeCommand("sh '" + Script.string() + "'");
        if (Time < 0) {
            std::fprintf(stderr, "bench-ext-read-all: icat failed\n");
            return 1;
        }
        Icat = std::min(Icat, Time);
    }
    std::printf("ext-read-2000: ours %.4f s, icat %.3f s\n", OursSome, Icat);
    FreeEngine();
    std::printf("ext-read-all-time-vs-debugfs: %.2f ratio (target <= 1.0)\n", Ours / Theirs);
    std::printf("ext-read-2000-time-vs-icat: %.4f ratio (target <= 1.0)\n", OursSome / Icat);
    return 0;
}
