// bench-recovery-list FOLDER: the recovery list of the main window, offscreen, over 1,000,000 found
// files: 1,000,000 file indexes added in ten batches of 100,000, half of each batch listed already
// (by the batches before it; the first batch's repeats are of its own first half), then a sort by
// type; against `sort -n -u --parallel=1` of the same numbers in the same order, in the same run,
// alternating, best of 3. Also the peak resident bytes per listed entry while it runs, above what
// the empty list already holds once it is shown (its fonts, styles and collation tables, which do
// not grow with the entries).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uEngineServices.h"
#include "uInterfaceFunc.h"
#include "uRecoveryList.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int32_t cFiles = 1000000;
constexpr int32_t cBatches = 10;
constexpr int32_t cBatchSize = 100000;
constexpr int32_t cRuns = 3;

// A found file's name: one of a few patterns of cameras, documents and downloads, with one in a
// hundred written with letters beyond ASCII.
std::string NameOf(int32_t AIndex, std::mt19937& ARandom)
{
    static const char* const cExtensions[] = {"jpg", "JPG", "png", "docx", "pdf", "mp4", "txt", "zip", "xlsx", "mov"};
    static const char* const cPatterns[] = {"IMG_%05d.%s",     "DSC%05d.%s",    "scan %d.%s",
                                            "invoice-%06d.%s", "holiday_%d.%s", "B%07d.%s"};
    const char* Extension = cExtensions[ARandom() % 10];
    char Text[96];
    if (ARandom() % 100 == 0)
        std::snprintf(Text, sizeof(Text),
                      "\xC3\x9C"
                      "bersicht %d.%s",
                      AIndex, Extension);
    else
        std::snprintf(Text, sizeof(Text), cPatterns[ARandom() % 6], AIndex, Extension);
    return Text;
}

int64_t ResidentBytes()
{
    std::ifstream Statm("/proc/self/statm");
    int64_t Size = 0, Resident = 0;
    Statm >> Size >> Resident;
    return Resident * sysconf(_SC_PAGESIZE);
}

// The peak resident bytes since the last ResetPeak (the kernel's high-water mark).
int64_t PeakResidentBytes()
{
    std::ifstream Status("/proc/self/status");
    for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind("VmHWM:", 0) == 0)
            return std::stoll(Line.substr(6)) * 1024;
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return int64_t(Usage.ru_maxrss) * 1024;
}

void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication App(argc, argv);
    const std::string Work = argc > 1 ? argv[1] : "/tmp";
    CreateEngine();
    InstallInterfaceHooks();
    BindEngineServices();

    TDriveInfo Drive;
    Drive.Caption = "disk";
    Drive.DriveTypes = {dtVolume, dtMounted};
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = 2048;
    Drives->List.push_back(Drive);
    std::mt19937 Random(590059);
    TFileInfo Info;
    Files->ClearInfo(Info, 0);
    Info.blnFolder = false;
    for (int32_t I = 0; I < cFiles; ++I) {
        Info.FirstCluster = 100 + I;
        Info.aSize = 1000 + int64_t(Random() % 100000);
        Info.strName = NameOf(I, Random);
        Files->Add(Info, cRootCluster, true);
    }

    // Each batch: 50,000 files not listed yet and 50,000 listed by the batches before it,
    // shuffled together. The first batch has none before it: its second half repeats its first
    // half, which is listed by the time the repeats come.
    std::vector<int32_t> Order(cFiles);
    for (int32_t I = 0; I < cFiles; ++I)
        Order[size_t(I)] = I;
    std::shuffle(Order.begin(), Order.end(), Random);
    std::vector<std::vector<int32_t>> Batches(cBatches);
    const std::string Numbers = Work + "/numbers.txt";
    {
        std::ofstream Out(Numbers);
        const size_t New = size_t(cBatchSize / 2);
        for (int32_t B = 0; B < cBatches; ++B) {
            std::vector<int32_t>& Batch = Batches[size_t(B)];
            Batch.assign(Order.begin() + ptrdiff_t(size_t(B) * New), Order.begin() + ptrdiff_t(size_t(B + 1) * New));
            // The files listed before this batch's repeats come: the earlier batches', or for the
            // first batch its own new half.
            const size_t Listed = B == 0 ? New : size_t(B) * New;
            for (size_t I = 0; I < New; ++I)
                Batch.push_back(Order[Random() % Listed]);
            if (B == 0)
                std::shuffle(Batch.begin() + ptrdiff_t(New), Batch.end(), Random);
            else
                std::shuffle(Batch.begin(), Batch.end(), Random);
            for (const int32_t Number : Batch)
                Out << Number << '\n';
        }
    }
    const std::string Peer = "sort -n -u --parallel=1 " + Quote(Numbers) + " > /dev/null";
    Run(Peer);

    RecoveryListViewStyle = vsDetails;
    int64_t BaseResident = 0;
    double Ours = 1e9, Theirs = 1e9;
    int64_t Peak = 0;
    size_t Listed = 0;
    for (int32_t Attempt = 0; Attempt < cRuns; ++Attempt) {
        RecoveryListSortIndex = 0;
        RecoveryListSortReverse = 1;
        auto List = std::make_unique<TfrmRecoveryList>(Services);
        List->resize(400, 600);
        List->ApplySettings(true);
        List->show();
        QCoreApplication::processEvents();
        if (Attempt == 0) {
            malloc_trim(0);
            BaseResident = ResidentBytes();
            ResetPeak();
        }
        const auto Start = std::chrono::steady_clock::now();
        for (const std::vector<int32_t>& Batch : Batches)
            List->AddFiles(Batch, false);
        List->SortByColumn(1);
        const double Time = Seconds(Start);
        if (Attempt == 0)
            Peak = PeakResidentBytes();
        Listed = List->Items().size();
        if (Listed != size_t(cFiles / 2) || List->Count() != cFiles / 2) {
            std::fprintf(stderr, "recovery-list: %zu entries listed\n", Listed);
            return 1;
        }
        Ours = std::min(Ours, Time);
        List.reset();
        malloc_trim(0);
        const auto PeerStart = std::chrono::steady_clock::now();
        if (!Run(Peer)) {
            std::fprintf(stderr, "recovery-list: sort failed\n");
            return 1;
        }
        const double PeerTime = Seconds(PeerStart);
        Theirs = std::min(Theirs, PeerTime);
        std::printf("run %d: list %.3f s, sort -n -u %.3f s\n", Attempt + 1, Time, PeerTime);
    }
    std::remove(Numbers.c_str());
    std::printf("recovery-list-1m-vs-sort-u: %.2f ratio (target <= 0.8)\n", Ours / Theirs);
    std::printf("recovery-list-bytes-per-entry: %.0f bytes (target <= 40)\n",
                double(Peak - BaseResident) / double(Listed));
    UnbindEngineServices();
    RemoveInterfaceHooks();
    FreeEngine();
    return 0;
}
