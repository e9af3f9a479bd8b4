// bench-refs-analyse-vs-fls-ext4 FOLDER: the ReFS reader's full analysis (tables, then the scan
// for unreferenced pages) of a version 3 volume with 4 KiB clusters holding 100,000 files in 100
// folders, written by tests/fixtures/refs/make-refs.sh (no ReFS tool exists on Linux), against
// `fls -r -p` of an ext4 image that mke2fs -d made from the same tree, both images in the page
// cache. Best of three, alternating; the ratio is our time over fls's. The time per 10,000
// entries is printed, and so is the ratio to a pread of the volume's metadata pages.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uReFS.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

// Returns -1 when the command fails, so the caller must test the result before taking a minimum.
// The time includes starting the process.
double TimeCommand(const std::string& ACommand)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run(ACommand))
        return -1;
    return Seconds(Start);
}

// The metadata ranges of a manifest.
std::vector<std::pair<int64_t, int64_t>> MetadataRanges(const std::filesystem::path& AManifest)
{
    // Stays empty when the manifest cannot be opened or has no metadata line, because getline then
    // gives nothing to collect.
    std::vector<std::pair<int64_t, int64_t>> Result;
    std::ifstream In(AManifest);
    std::string Line;
    while (std::getline(In, Line)) {
        // rfind with position 0 tries a match only at the start of the line, so this is a prefix
        // test that does not search the rest.
        if (Line.rfind("# metadata\t", 0) != 0)
            continue;
        // The prefix is 11 characters long, tab included. A line "# metadata", tab, "4096 8192"
        // leaves "4096 8192", stored as {4096, 8192}: byte offsets, the end exclusive.
        std::istringstream Fields(Line.substr(11));
        int64_t Start = 0;
        int64_t End = 0;
        Fields >> Start >> End;
        Result.emplace_back(Start, End);
    }
    return Result;
}

// Makes one pread per range, in the order given, as a floor for what reading the metadata alone
// costs. Opening, closing and buffer growth are inside the time; -1 means the open or a read
// failed.
double TimePread(const std::filesystem::path& AImage, const std::vector<std::pair<int64_t, int64_t>>& ARanges)
{
    const auto Start = std::chrono::steady_clock::now();
    const int Handle = open(AImage.c_str(), O_RDONLY);
    if (Handle < 0)
        return -1;
    // Shared by all the ranges, so memory is allocated again only when a range is longer than
    // those before it.
    std::vector<char> Buffer;
    for (const auto& [From, To] : ARanges) {
        Buffer.resize(size_t(To - From));
        if (pread(Handle, Buffer.data(), Buffer.size(), From) < 0) {
            close(Handle);
            return -1;
        }
    }
    close(Handle);
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-refs-analyse-vs-fls-ext4 FOLDER\n");
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    const std::filesystem::path Image = Folder / "refs.img";
    const std::filesystem::path Ext4 = Folder / "ext4.img";
    const std::filesystem::path Tree = Folder / "tree";
    if (!Run("bash " + Quote(VELMORA_SOURCE_DIR "/tests/fixtures/refs/make-refs.sh") + " " + Quote(Image.string()) +
             " bench >/dev/null") ||
        !std::filesystem::exists(Image)) {
        std::fprintf(stderr, "bench-refs-analyse-vs-fls-ext4: the volume could not be made\n");
        return 1;
    }
    // The same tree: 100 folders of 1,000 small files.
    const std::string MakeTree = "cd " + Quote(Folder.string()) +
                                 " && mkdir -p tree && cd tree && for D in $(seq 0 99); do mkdir d$D && "
                                 "(cd d$D && for F in $(seq -w 0 999); do echo x > f$F.txt; done); done";
    // seq -w pads the numbers, giving f000.txt to f999.txt in each folder. The tree needs over
    // 100,100 inodes, so -N asks for 120,000 rather than leaving the number to the image size.
    if (!Run("bash -c " + Quote(MakeTree)) ||
        !Run("E2FSPROGS_FAKE_TIME=1678000000 mke2fs -q -F -t ext4 -N 120000 -d " + Quote(Tree.string()) + " " +
             Quote(Ext4.string()) + " 1G >/dev/null 2>&1")) {
        std::fprintf(stderr, "bench-refs-analyse-vs-fls-ext4: the ext4 peer could not be made\n");
        return 1;
    }
    // The tree only feeds mke2fs and is not read again, so it goes before the timing starts.
    std::filesystem::remove_all(Tree);
    CreateEngine();
    Drives->RegisterImagePath(Image.string());
    TDriveInfo Record;
    Record.Caption = "bench";
    Record.Drive = Image.string();
    Record.DriveTypes = {dtMounted};
    Record.BytesPerSector = 512;
    // Whole sectors only: the division drops a last part shorter than 512 bytes.
    Record.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(Image)) / 512;
    Record.FileSystem = fsReFS;
    const int32_t Number = Drives->Add(Record, false);
    // A negative number from Add becomes a null pointer, which the next test catches before
    // GetDriveInfo is called with it.
    PDriveInfo Drive = Number >= 0 ? &Drives->List[static_cast<size_t>(Number)] : nullptr;
    if (Drive == nullptr || !ReFS->GetDriveInfo(Drive) || Drive->ReFSInfo.ObjectIDTable.empty()) {
        std::fprintf(stderr, "bench-refs-analyse-vs-fls-ext4: the volume was not recognised\n");
        return 1;
    }
    const auto Ranges = MetadataRanges(Image.string() + ".manifest");
    const std::string Fls = "fls -r -p " + Quote(Ext4.string()) + " >/dev/null";
    // Brings both images into the page cache, so that the first round does not pay for disk reads
    // the later ones are spared.
    Run("cat " + Quote(Image.string()) + " " + Quote(Ext4.string()) + " >/dev/null");
    double Ours = 1e9;
    double Theirs = 1e9;
    double Reads = 1e9;
    size_t Found = 0;
    for (int32_t Round = 0; Round < 3; ++Round) {
        // Runs before the clock starts, so dropping the former round's entries is not counted as
        // analysis.
        Files->Clear(Number, false);
        const auto Start = std::chrono::steady_clock::now();
        {
            // Lives only inside these braces, so it is gone before the time is taken and before
            // fls runs.
            TContinueAnalyseScope Continue;
            ReFS->AnalyseSystem(Number);
        }
        Ours = std::min(Ours, Seconds(Start));
        // Overwritten in each round: the check and the per-entry figure below use the count of the
        // last one.
        Found = Files->List.size();
        const double FlsTime = TimeCommand(Fls);
        const double PreadTime = TimePread(Image, Ranges);
        // Tested before the minimums are updated, since a -1 would otherwise win as the best time.
        if (FlsTime <= 0 || PreadTime < 0) {
            std::fprintf(stderr, "bench-refs-analyse-vs-fls-ext4: fls or pread failed\n");
            return 1;
        }
        Theirs = std::min(Theirs, FlsTime);
        Reads = std::min(Reads, PreadTime);
    }
    // The files alone make 100,000 entries, so a smaller count means that the analysis missed some
    // and its time cannot be compared.
    if (Found < 100000) {
        std::fprintf(stderr, "bench-refs-analyse-vs-fls-ext4: %zu entries found\n", Found);
        return 1;
    }
    std::printf("refs-analyse: %zu entries; analysis %.3f s, fls -r -p (ext4) %.3f s, pread of %zu pages %.4f s\n",
                Found, Ours, Theirs, Ranges.size(), Reads);
    // For example, 0.5 s for 100,100 entries gives about 0.05 s.
    std::printf("refs-analyse-per-10000-entries: %.4f s\n", Ours / double(Found) * 10000.0);
    std::printf("refs-analyse-vs-pread: %.2f ratio\n", Reads > 0 ? Ours / Reads : 0.0);
    std::printf("refs-analyse-vs-fls-ext4: %.2f ratio (target <= 1.0)\n", Ours / Theirs);
    FreeEngine();
    return 0;
}
