// bench-carve-vs-photorec FOLDER: the signature search over a raw image of 1 GiB in the page cache,
// against photorec (/cmd mode) and foremost, all three restricted to JPEG, PNG, PDF and ZIP. The
// image is random data with files that ImageMagick, ghostscript and zip made planted at sector
// boundaries (the rest of each file's last sector zero, as a file system writes it). The three
// alternate, best of several runs; each tool's files are compared with the planted ones, and a
// file counts as intact when its bytes are exactly those of a planted file. Our search answers
// through the wizard's filter of kinds; foremost runs in its mode that looks at sector starts
// only, as the others do.
#include "BenchSupport.h"
#include "e_uAllFS.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t cImageBytes = int64_t(1) << 30;
constexpr int64_t cSector = 512;
constexpr int32_t cRuns = 3;

// Sector stays 0 until MakeImage picks the place; RunOurs later looks found files up by it, so the
// image has to be written before any search is scored.
struct TPlanted
{
    std::string Name;
    std::vector<uint8_t> Data;
    int64_t Sector = 0;
};

// Seconds below zero means the run did not finish. Keep and the check near the end of main depend
// on that default, so a failed run must leave it untouched.
struct TRun
{
    double Seconds = -1;
    int64_t Found = 0;
    int64_t Intact = 0;
};

// A file that can't be opened gives an empty vector rather than an error, because the iterators of
// a failed stream meet at once.
std::vector<uint8_t> ReadWhole(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

bool HaveTool(const char* AName)
{
    return Run(std::string("command -v ") + AName + " >/dev/null 2>&1");
}

// The files to plant, made by the tools in AFolder.
bool MakeFiles(const std::filesystem::path& AFolder, std::vector<TPlanted>& AFiles)
{
    const std::string Folder = Quote(AFolder.string());
    // With set -e the first tool that fails ends the subshell, so Run reports the failure instead
    // of leaving a partial set of files.
    std::string Script = "set -e; export TZ=UTC LC_ALL=C; cd " + Folder + "; ";
    // Sizes run from 480x360 (I = 0) to 1536x1152 (I = 11), with quality from 70 to 92. Files 2,
    // 5, 8 and 11 are interlaced, so progressive JPEGs are searched for as well as baseline ones.
    // The fixed seeds keep the fractal the same from run to run.
    for (int I = 0; I < 12; ++I) {
        const int Width = 480 + 96 * I;
        Script += "convert -size " + std::to_string(Width) + "x" + std::to_string(Width * 3 / 4) + " -seed " +
                  std::to_string(100 + I) + " plasma:fractal -quality " + std::to_string(70 + I * 2) +
                  (I % 3 == 2 ? " -interlace JPEG" : "") + " j" + std::to_string(I) + ".jpg; ";
    }
    for (int I = 0; I < 8; ++I)
        Script += "convert -size " + std::to_string(200 + 40 * I) + "x" + std::to_string(150 + 30 * I) + " -seed " +
                  std::to_string(200 + I) + " plasma:fractal -define png:exclude-chunks=date,time p" +
                  std::to_string(I) + ".png; ";
    for (int I = 0; I < 8; ++I)
        Script += "gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o d" + std::to_string(I) +
                  ".pdf -c '/Helvetica findfont 11 scalefont setfont 0 1 " + std::to_string(20 + 15 * I) +
                  " { /L exch def 72 760 L 60 mod 12 mul sub moveto (Line ) show L 10 string cvs show ( of document " +
                  std::to_string(I) + ") show L 60 mod 59 eq { showpage } if } for showpage'; ";
    // Each archive holds two entries, one of varied digits and one of a single repeated letter
    // that shrinks to almost nothing. The options -X and -D leave out extra file attributes and
    // directory entries.
    for (int I = 0; I < 8; ++I) {
        const std::string Dir = "z" + std::to_string(I);
        Script += "mkdir -p " + Dir + "; seq 1 " + std::to_string(2000 + 3000 * I) + " > " + Dir +
                  "/numbers.txt; head -c " + std::to_string(20000 + 10000 * I) + " /dev/zero | tr '\\0' 'x' > " + Dir +
                  "/x.txt; (cd " + Dir + " && zip -q -X -D ../z" + std::to_string(I) + ".zip numbers.txt x.txt); ";
    }
    if (!Run("(" + Script + ") >/dev/null 2>&1"))
        return false;
    // The iterator does not descend, so the text files in the z folders are not picked up, and the
    // extension test passes only finished documents.
    for (const auto& Entry : std::filesystem::directory_iterator(AFolder)) {
        const std::string Ext = Entry.path().extension().string();
        if (Entry.is_regular_file() && (Ext == ".jpg" || Ext == ".png" || Ext == ".pdf" || Ext == ".zip"))
            AFiles.push_back({Entry.path().filename().string(), ReadWhole(Entry.path()), 0});
    }
    // Directory order is unspecified; sorting by name gives a file the same place in the image
    // each time.
    std::sort(AFiles.begin(), AFiles.end(), [](const TPlanted& A, const TPlanted& B) { return A.Name < B.Name; });
    // 12 JPEG, 8 PNG, 8 PDF and 8 ZIP files make 36. Change this number together with the loops
    // above.
    return AFiles.size() == 36;
}

// Random data with the files at sector boundaries spread over the image.
bool MakeImage(const std::string& APath, std::vector<TPlanted>& AFiles)
{
    const int Descriptor = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Descriptor < 0)
        return false;
    // A xorshift generator with a fixed start, so the background is the same in each image. The
    // start must not be zero, because the three shifts would then yield zero forever.
    uint64_t State = 0x9E3779B97F4A7C15ull;
    // The block size must divide the image size, or the last write would run past its end, and be
    // a multiple of 8 for the copy below. Here 1 GiB takes 1024 blocks.
    std::vector<uint8_t> Block(1 << 20);
    bool Ok = true;
    for (int64_t Position = 0; Ok && Position < cImageBytes; Position += static_cast<int64_t>(Block.size())) {
        for (size_t I = 0; I < Block.size(); I += 8) {
            State ^= State << 13;
            State ^= State >> 7;
            State ^= State << 17;
            std::memcpy(Block.data() + I, &State, 8);
        }
        Ok = pwrite(Descriptor, Block.data(), Block.size(), Position) == static_cast<ssize_t>(Block.size());
    }
    // Dividing by one more than the number of files leaves a gap before the first and room after
    // the last. With 36 files this is 2^30 / 37 / 512 = 56679 sectors, about 27 MiB; a planted
    // file must stay below that or it would run into the next.
    const int64_t Spacing = cImageBytes / static_cast<int64_t>(AFiles.size() + 1) / cSector;
    for (size_t I = 0; Ok && I < AFiles.size(); ++I) {
        TPlanted& File = AFiles[I];
        // The added 0 to 7 sectors vary the alignment, so the starts do not all fall on multiples
        // of a larger cluster. File 0 lands at 56679, file 1 at 113358 + 7 = 113365, file 2 at
        // 170037 + 6 = 170043.
        File.Sector = Spacing * static_cast<int64_t>(I + 1) + static_cast<int64_t>(I * 7 % 8);
        std::vector<uint8_t> Padded = File.Data;
        // Rounds up to whole sectors: 1000 bytes become 1024. Only the copy is padded; File.Data
        // keeps the true length, which the scoring compares.
        Padded.resize((Padded.size() + cSector - 1) / cSector * cSector, 0);
        Ok = pwrite(Descriptor, Padded.data(), Padded.size(), File.Sector * cSector) ==
             static_cast<ssize_t>(Padded.size());
    }
    close(Descriptor);
    return Ok;
}

bool ReadAll(const std::string& APath)
{
    const int Descriptor = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
    if (Descriptor < 0)
        return false;
    std::vector<uint8_t> Block(1 << 20);
    ssize_t Got = 0;
    // The data is dropped on purpose; reading it is enough to bring the image into the page cache.
    // The loop ends with 0 at the end of the file and -1 on an error, which the return value tells
    // apart.
    while ((Got = read(Descriptor, Block.data(), Block.size())) > 0) {
    }
    close(Descriptor);
    return Got == 0;
}

// The planted files whose bytes one of the files under AFolder has exactly, and how many files there are.
void Score(const std::filesystem::path& AFolder, const std::vector<TPlanted>& AFiles, TRun& ARun)
{
    // Indexed by length so that only output files as long as a planted one are read and compared;
    // several planted files may share a length.
    std::multimap<size_t, const TPlanted*> BySize;
    for (const TPlanted& File : AFiles)
        BySize.emplace(File.Data.size(), &File);
    // A set, so a planted file that a tool wrote out twice counts as intact once.
    std::set<const TPlanted*> Intact;
    std::error_code Error;
    // With the error code given, a missing output folder yields an empty range, and the run scores
    // no files.
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(AFolder, Error)) {
        // These two are the reports the tools write beside their results, not carved files.
        const std::string Name = Entry.path().filename().string();
        if (!Entry.is_regular_file() || Name == "report.xml" || Name == "audit.txt")
            continue;
        ++ARun.Found;
        const auto Range = BySize.equal_range(static_cast<size_t>(Entry.file_size()));
        if (Range.first == Range.second)
            continue;
        const std::vector<uint8_t> Data = ReadWhole(Entry.path());
        for (auto Each = Range.first; Each != Range.second; ++Each) {
            if (Each->second->Data == Data)
                Intact.insert(Each->second);
        }
    }
    ARun.Intact = static_cast<int64_t>(Intact.size());
}

TRun RunOurs(int32_t ADrive, const std::vector<TPlanted>& AFiles)
{
    TRun Result;
    ContinueAnalyse = true;
    // The clock covers the search alone; reading the found files back and comparing them comes
    // after it has stopped.
    const auto Start = std::chrono::steady_clock::now();
    General->DeepAnalyseSystem(ADrive);
    Result.Seconds = Seconds(Start);
    std::map<int64_t, const TPlanted*> BySector;
    for (const TPlanted& File : AFiles)
        BySector[File.Sector] = &File;
    for (TFile& File : Files->List) {
        if (!File.FileInfo.aDeepAnalyse || File.FileInfo.blnFolder)
            continue;
        ++Result.Found;
        // The drive is added as a bare image, so the first cluster is compared directly with the
        // sector the file was planted at. A hit at another place or with another size counts as
        // found but not as intact.
        const auto Planted = BySector.find(File.FileInfo.FirstCluster);
        if (Planted == BySector.end() || File.FileInfo.aSize != static_cast<int64_t>(Planted->second->Data.size()))
            continue;
        TBytes Data;
        General->GetFileData(Data, File, 0, File.FileInfo.aSize, -1);
        Result.Intact += Data == Planted->second->Data;
    }
    return Result;
}

TRun RunTool(const std::string& ACommand, const std::filesystem::path& AOutput, const std::filesystem::path& AWork,
             const std::vector<TPlanted>& AFiles)
{
    TRun Result;
    std::error_code Error;
    // Results of the previous round must go first: foremost refuses an output folder that is not
    // empty, and old files would be scored again.
    std::filesystem::remove_all(AOutput, Error);
    std::filesystem::create_directories(AWork, Error);
    const auto Start = std::chrono::steady_clock::now();
    // Empty standard input keeps a tool from waiting for a key press. On failure the result goes
    // back with Seconds still at -1.
    if (!Run("cd " + Quote(AWork.string()) + " && " + ACommand + " </dev/null >/dev/null 2>&1"))
        return Result;
    Result.Seconds = Seconds(Start);
    Score(AOutput, AFiles, Result);
    return Result;
}

// Keeps the shortest time, but the counts of the latest run that finished, so time and counts may
// come from different rounds. A failed run changes nothing.
void Keep(TRun& ABest, const TRun& ARun)
{
    if (ARun.Seconds < 0)
        return;
    if (ABest.Seconds < 0 || ARun.Seconds < ABest.Seconds)
        ABest.Seconds = ARun.Seconds;
    ABest.Found = ARun.Found;
    ABest.Intact = ARun.Intact;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    // Checked before the image is made, so a missing tool is reported at once and not after 1 GiB
    // has been written.
    for (const char* Tool : {"convert", "gs", "zip", "photorec", "foremost"}) {
        if (!HaveTool(Tool)) {
            std::fprintf(stderr, "missing tool: %s (tools/install-deps.sh installs it)\n", Tool);
            return 1;
        }
    }
    const std::filesystem::path Folder = argv[1];
    const std::filesystem::path Sources = Folder / "files";
    std::filesystem::create_directories(Sources);
    std::vector<TPlanted> Planted;
    if (!MakeFiles(Sources, Planted)) {
        std::fprintf(stderr, "the tools did not make the files to plant\n");
        return 1;
    }
    const std::string Image = (Folder / "image.bin").string();
    // MakeImage also fills in the sectors of Planted, which RunOurs needs; ReadAll then warms the
    // cache before the first timed run.
    if (!MakeImage(Image, Planted) || !ReadAll(Image)) {
        std::fprintf(stderr, "cannot write %s\n", Image.c_str());
        return 1;
    }

    CreateEngine();
    if (!Drives->RegisterImagePath(Image)) {
        std::fprintf(stderr, "cannot register %s\n", Image.c_str());
        return 1;
    }
    // The record is filled in by hand, without naming a file system; the image has 2^30 / 512 =
    // 2,097,152 sectors.
    TDriveInfo Drive;
    Drive.Drive = Image;
    Drive.Caption = "image";
    Drive.DriveTypes = {dtMounted};
    Drive.BytesPerSector = cSector;
    Drive.SectorsCount = cImageBytes / cSector;
    const int32_t DriveNumber = Drives->Add(Drive, false);
    const std::set<std::string> Kinds = {".jpg", ".png", ".pdf", ".zip"};
    // The callback holds a reference to Kinds, so the set must outlive it; the callback is cleared
    // after the last round, while Kinds still exists. The match is exact, with the dot and in
    // lower case.
    AllFS->OnCanFileBeAdded = [&Kinds](const std::string& AExt) { return Kinds.count(AExt) == 1; };

    const std::filesystem::path PhotoRecWork = Folder / "photorec";
    const std::filesystem::path ForemostWork = Folder / "foremost";
    // photorec adds a number to the folder name given with /d, so its files land in recup.1, the
    // folder scored below. The file options switch all kinds off first and then the four wanted
    // ones on.
    const std::string PhotoRec = "photorec /log /d " + Quote((PhotoRecWork / "recup").string()) + " /cmd " +
                                 Quote(Image) +
                                 " partition_none,options,paranoid,fileopt,everything,disable,jpg,enable,png,enable,"
                                 "pdf,enable,zip,enable,search";
    const std::string Foremost =
        "foremost -q -t jpg,png,pdf,zip -i " + Quote(Image) + " -o " + Quote((ForemostWork / "out").string());

    TRun Ours, Theirs, Fore;
    for (int32_t I = 0; I < cRuns; ++I) {
        Keep(Ours, RunOurs(DriveNumber, Planted));
        std::error_code Error;
        // With an earlier recup.1 still in place photorec would take the next number, and the
        // folder scored would be the wrong one.
        std::filesystem::remove_all(PhotoRecWork, Error);
        Keep(Theirs, RunTool(PhotoRec, PhotoRecWork / "recup.1", PhotoRecWork, Planted));
        Keep(Fore, RunTool(Foremost, ForemostWork / "out", ForemostWork, Planted));
    }
    AllFS->OnCanFileBeAdded = nullptr;
    FreeEngine();
    // Catches a carver whose three rounds all failed (-1), and also keeps zero out of the
    // divisions below.
    if (Ours.Seconds <= 0 || Theirs.Seconds <= 0 || Fore.Seconds <= 0) {
        std::fprintf(stderr, "a carver did not run (ours %.3f s, photorec %.3f s, foremost %.3f s)\n", Ours.Seconds,
                     Theirs.Seconds, Fore.Seconds);
        return 1;
    }
    const size_t Count = Planted.size();
    std::printf("carve-planted-files: %zu files (JPEG, PNG, PDF, ZIP in 1 GiB of random data)\n", Count);
    std::printf("carve-seconds: %.3f s (%lld files found, %lld of the planted intact)\n", Ours.Seconds,
                static_cast<long long>(Ours.Found), static_cast<long long>(Ours.Intact));
    std::printf("photorec-seconds: %.3f s (%lld files found, %lld of the planted intact)\n", Theirs.Seconds,
                static_cast<long long>(Theirs.Found), static_cast<long long>(Theirs.Intact));
    std::printf("foremost-seconds: %.3f s (%lld files found, %lld of the planted intact)\n", Fore.Seconds,
                static_cast<long long>(Fore.Found), static_cast<long long>(Fore.Intact));
    // The peer's time stands on top, so more than 1 means our search is faster: 6 s against 3 s
    // prints 2.00.
    std::printf("carve-speed-vs-photorec: %.2f ratio (target > 1)\n", Theirs.Seconds / Ours.Seconds);
    std::printf("carve-speed-vs-foremost: %.2f ratio (target > 1)\n", Fore.Seconds / Ours.Seconds);
    // With no intact file from photorec there is nothing to divide by: 99 then stands for a clear
    // lead and 1 for a tie at zero. Otherwise 36 against 30 prints 1.20.
    std::printf("carve-intact-vs-photorec: %.2f ratio (target >= 1)\n",
                Theirs.Intact > 0 ? static_cast<double>(Ours.Intact) / static_cast<double>(Theirs.Intact)
                                  : (Ours.Intact > 0 ? 99.0 : 1.0));
    return 0;
}
