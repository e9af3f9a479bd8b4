// bench-preview-fetch FOLDER: the preview engine on a 1 GiB FAT32 image made by mkfs.fat and
// mtools, holding a 512 MiB file without extension (fetched whole, as mail) and a 64 MiB picture;
// the images lie in the page cache.
//   preview-peak-rss-per-fetched-byte: the process's peak resident bytes over the 512 MiB the
//       preview of the extension-less file fetched (lower is better);
//   preview-fetch-time-vs-icat: the picture's preview (fetch and text test) against `icat` of the
//       same file from the same image, alternating, best of several runs (lower is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uPreviewEngine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <strings.h>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;

constexpr int32_t cRuns = 5;

// Walks the global file list from the front and returns the index of the first live file of that
// drive whose name matches without regard to case, or -1. Folders and deleted entries are passed
// over, so a deleted namesake cannot be picked.
int32_t FindFile(int32_t ADrive, const std::string& AName)
{
    for (size_t I = 0; I < Files->List.size(); ++I) {
        const TFileInfo& Info = Files->List[I].FileInfo;
        if (Info.aDriveNumber == ADrive && !Info.blnFolder && !Info.blnDeleted &&
            strcasecmp(Info.strName.c_str(), AName.c_str()) == 0)
            return int32_t(I);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const fs::path Folder = argv[1];
    const std::string Image = (Folder / "preview32.img").string();
    const std::string Env = "PATH=$PATH:/usr/sbin:/sbin TZ=UTC LC_ALL=C ";
    const std::string Mail = (Folder / "BIGMAIL").string();
    const std::string Picture = (Folder / "PICTURE.JPG").string();
    // The order matters: mcopy needs the image and both sources, and the chain stops at the first
    // command that fails. mkfs.fat counts its size in KiB, so 1048576 gives 1 GiB, and with -C it
    // refuses a path that exists, so FOLDER must not hold preview32.img yet.
    if (!Run("head -c 536870912 /dev/urandom > " + Quote(Mail)) ||
        !Run("head -c 67108864 /dev/urandom > " + Quote(Picture)) ||
        !Run(Env + "mkfs.fat -F 32 -S 512 -s 8 -n PREVIEW -C " + Quote(Image) + " 1048576 >/dev/null") ||
        !Run(Env + "mcopy -i " + Quote(Image) + " " + Quote(Mail) + " " + Quote(Picture) + " ::")) {
        std::fprintf(stderr, "cannot make the image (mkfs.fat, mcopy)\n");
        return 1;
    }
    fs::remove(Mail);
    fs::remove(Picture);
    std::string Inode;
    if (!Run("fls " + Quote(Image) + " > " + Quote((Folder / "fls.txt").string())))
        std::fprintf(stderr, "fls is missing: no icat figure\n");
    else
        Run("sed -n 's/^r\\/r \\([0-9]*\\):\\tPICTURE.JPG$/\\1/p' " + Quote((Folder / "fls.txt").string()) + " > " +
            Quote((Folder / "inode.txt").string()));
    if (FILE* Handle = std::fopen((Folder / "inode.txt").string().c_str(), "r")) {
        char Buffer[64] = {};
        if (std::fgets(Buffer, sizeof(Buffer), Handle))
            Inode = std::string(Buffer, strcspn(Buffer, "\n"));
        std::fclose(Handle);
    }
    Run("cat " + Quote(Image) + " > /dev/null");

    CreateEngine();
    ContinueAnalyse = true;
    const int32_t Drive = Drives->Mount(Image, false);
    int32_t Volume = -1;
    // The analysis and FindFile take the index of the FAT32 entry, not the number Mount returned;
    // with several such entries the last one wins.
    for (int32_t I = 0; I < Drives->Count(); ++I)
        if (Drives->List[size_t(I)].FileSystem == fsFAT32)
            Volume = I;
    if (Drive < 0 || Volume < 0) {
        std::fprintf(stderr, "the image does not mount\n");
        return 1;
    }
    General->AnalyseSystem(Volume);
    const int32_t MailIndex = FindFile(Volume, "BIGMAIL");
    const int32_t PictureIndex = FindFile(Volume, "PICTURE.JPG");
    if (MailIndex < 0 || PictureIndex < 0) {
        std::fprintf(stderr, "the files are not found\n");
        return 1;
    }

    {
        // Runs before the picture's passes because ru_maxrss is a high-water mark of the whole
        // process that never falls; memory used by the mount and the analysis counts in it too.
        TPreviewEngine Engine;
        TPreviewType Kind = ptNone;
        Engine.Preview(MailIndex, {ptPreview}, Kind, {}, nullptr);
        const int64_t Fetched = Engine.RequestedBytes();
        Engine.ClearData();
        rusage Usage{};
        getrusage(RUSAGE_SELF, &Usage);
        // Linux gives ru_maxrss in KiB, hence the factor. A peak of 640 MiB over 512 MiB fetched
        // prints 1.25.
        const double Peak = double(Usage.ru_maxrss) * 1024.0;
        // A fetch short of the full 512 MiB would divide the peak by too few bytes, so no ratio is
        // printed.
        if (Fetched < 536870912)
            std::printf("preview-peak-rss-per-fetched-byte: could not be measured\n");
        else
            std::printf("preview-peak-rss-per-fetched-byte: %.2f ratio (target <= 1.2) [peak %.0f MiB]\n",
                        Peak / double(Fetched), Peak / 1048576.0);
    }

    // Both start above any real time, so the first pass replaces them; Theirs still at 1e9 after
    // the loop means that no icat run succeeded.
    double Ours = 1e9;
    double Theirs = 1e9;
    TPreviewEngine Engine;
    for (int32_t Run_ = 0; Run_ < cRuns; ++Run_) {
        const auto Start = std::chrono::steady_clock::now();
        TPreviewType Kind = ptNone;
        Engine.Preview(PictureIndex, {ptPreview}, Kind, {}, nullptr);
        // The clock is read before ClearData, so dropping the fetched data is not charged to the
        // preview.
        Ours = std::min(Ours, Seconds(Start));
        Engine.ClearData();
        if (!Inode.empty()) {
            const auto Peer = std::chrono::steady_clock::now();
            if (Run("icat " + Quote(Image) + " " + Inode + " > /dev/null"))
                Theirs = std::min(Theirs, Seconds(Peer));
        }
    }
    if (Inode.empty() || Theirs >= 1e9)
        std::printf("preview-fetch-time-vs-icat: could not be measured\n");
    else
        std::printf("preview-fetch-time-vs-icat: %.2f ratio (target <= 0.8) [ours %.3f s, icat %.3f s]\n",
                    Ours / Theirs, Ours, Theirs);
    return 0;
}
