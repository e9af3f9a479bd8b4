// bench-zip-split-write-time-vs-zip FOLDER: 242 MiB of files (8 x 16 MiB random bytes, 8 files of
// `seq 1 2000000` text, 14 MiB each) put into an ext4 image by mke2fs -d, found by the ext reader, and written by the
// recovery wizard's ZIP writer as a Deflate level 5 archive in 64 MiB volumes; against
// `zip -q -r -s 64m -5` of the same files on disk. Image and files are in the page cache; the two
// alternate, best of several runs. The ratio is our time over zip's (lower is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uZIPProgress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Must stay a multiple of eight: MakeData fills a vector of cFileBytes / 8 words, here 16777216 /
// 8 = 2097152, and then writes cFileBytes bytes out of it.
constexpr int64_t cFileBytes = 16 * 1024 * 1024;
constexpr int32_t cFilesOfEachKind = 8;
// Has to agree with the "-s 64m" in TimeZip, or the two sides would write volumes of different
// sizes.
constexpr int64_t cVolumeBytes = 64 * 1024 * 1024;
constexpr int32_t cRuns = 3;

// Stops with false at the first file that cannot be written or command that fails, which makes
// main give up before the image is built.
bool MakeData(const std::filesystem::path& AFolder)
{
    std::filesystem::create_directories(AFolder);
    // The fixed seed gives the same bytes on each invocation, so results can be compared from one
    // to the next.
    std::mt19937_64 Random(242);
    std::vector<uint64_t> Block(cFileBytes / sizeof(uint64_t));
    for (int32_t I = 1; I <= cFilesOfEachKind; ++I) {
        // The block is refilled for each file from the running generator, so the random files
        // differ from one another.
        for (uint64_t& Word : Block)
            Word = Random();
        FILE* File = std::fopen((AFolder / ("random" + std::to_string(I) + ".bin")).c_str(), "wb");
        if (File == nullptr || std::fwrite(Block.data(), 1, cFileBytes, File) != size_t(cFileBytes)) {
            if (File != nullptr)
                std::fclose(File);
            return false;
        }
        std::fclose(File);
        const std::string Text = (AFolder / ("seq" + std::to_string(I) + ".txt")).string();
        if (!Run("seq 1 2000000 > " + Quote(Text)))
            return false;
    }
    return true;
}

// Changes into the folder first, so that the archive stores names relative to it. A failed command
// gives -1, which main tells from a time by its sign.
double TimeZip(const std::filesystem::path& AFolder)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run("cd " + Quote(AFolder.string()) + " && zip -q -r -s 64m -5 outz.zip data"))
        return -1;
    return Seconds(Start);
}

void RemoveOutputs(const std::filesystem::path& AFolder)
{
    // The listing does not descend, and data and data.img match neither prefix, so the inputs
    // survive. The prefixes cover the numbered volumes too, such as outz.z01.
    for (const auto& Entry : std::filesystem::directory_iterator(AFolder)) {
        const std::string Name = Entry.path().filename().string();
        if (Name.rfind("outz.", 0) == 0 || Name.rfind("ours.zip", 0) == 0)
            std::filesystem::remove(Entry.path());
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    const std::filesystem::path Data = Folder / "data";
    const std::string Image = (Folder / "data.img").string();
    if (!MakeData(Data) ||
        !Run("mke2fs -q -F -t ext4 -d " + Quote(Data.string()) + " " + Quote(Image) + " 300M >/dev/null 2>&1")) {
        std::fprintf(stderr, "cannot make the files and their image (seq, mke2fs)\n");
        return 1;
    }
    // Everything in the page cache.
    Run("cat " + Quote(Image) + " " + Quote(Data.string()) + "/* > /dev/null");

    CreateEngine();
    const int32_t Mounted = Drives->Mount(Image, false);
    int32_t Drive = -1;
    // A negative mount result makes the search start at entry 0. The first entry with a recognised
    // file system is taken, which may lie after the mounted one.
    for (int32_t I = std::max(Mounted, 0); I < Drives->Count() && Drive < 0; ++I)
        if (Drives->List[static_cast<size_t>(I)].FileSystem != fsUnknown)
            Drive = I;
    if (Drive < 0) {
        std::fprintf(stderr, "cannot mount %s\n", Image.c_str());
        return 1;
    }
    // Has to be set before the analysis; TAllFS::AddFoundFile, for one, adds nothing while this
    // flag is false.
    ContinueAnalyse = true;
    General->AnalyseSystem(Drive);
    TRecoveryFiles Forest;
    int64_t Bytes = 0;
    for (size_t I = 0; I < Files->List.size(); ++I) {
        const TFile& File = Files->List[I];
        if (File.FileInfo.aDriveNumber == Drive && !File.FileInfo.blnFolder && !File.FileInfo.blnDeleted &&
            File.FileInfo.aSize > 1024 * 1024) {
            TRecoveryFile Entry;
            Entry.FileNumber = static_cast<int32_t>(I);
            Forest.push_back(Entry);
            Bytes += File.FileInfo.aSize;
        }
    }
    // With a file missing, our writer would have less to do than zip and the ratio would look too
    // good.
    if (Forest.size() != 2 * cFilesOfEachKind) {
        std::fprintf(stderr, "the ext reader found %zu of the %d files\n", Forest.size(), 2 * cFilesOfEachKind);
        return 1;
    }

    TZIPProgress Writer;
    // Gives -1 unless the writer reports full success and at least two volumes. The 128 MiB of
    // random bytes do not compress, so a single volume would mean that no splitting took place.
    auto TimeOurs = [&]() {
        ContinueRecovery = true;
        const auto Start = std::chrono::steady_clock::now();
        Writer.Recovery(Forest, (Folder / "ours.zip").string(), "", cmNormal, cVolumeBytes);
        const double Elapsed = Seconds(Start);
        return Writer.Outcome().FullSuccess() && Writer.ArchiveFiles().size() >= 2 ? Elapsed : -1.0;
    };
    double BestOurs = 1e9;
    double BestZip = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        // Old outputs go before each side is timed and outside the measured span. Given an
        // existing archive, zip would try to update it instead of writing a new one.
        RemoveOutputs(Folder);
        const double Ours = TimeOurs();
        RemoveOutputs(Folder);
        const double Zip = TimeZip(Folder);
        if (Ours < 0 || Zip < 0) {
            std::fprintf(stderr, "a run failed (%s)\n", Ours < 0 ? Writer.Outcome().Error.c_str() : "zip");
            return 1;
        }
        // The minimum is kept because other load on the machine can only lengthen a run; the start
        // value of 1e9 seconds gives way to the first result.
        BestOurs = std::min(BestOurs, Ours);
        BestZip = std::min(BestZip, Zip);
    }
    RemoveOutputs(Folder);
    std::printf("zip-split-write-time (%lld MiB): %.2f s, zip %.2f s\n", static_cast<long long>(Bytes >> 20), BestOurs,
                BestZip);
    std::printf("zip-split-write-time-vs-zip: %.2f ratio (target <= 1.0)\n", BestOurs / BestZip);
    FreeEngine();
    return 0;
}
