// A folder of 1,000,000 found files in the file list of the main window, offscreen, with the real
// frame and its details view: the fill (filter, icons and the fast sort; the slower of a filter
// that passes everything and one of the six kinds, which looks every extension up), a Name header
// click against `sort -V --parallel=1` of the same names, the fast sort against `LC_ALL=C sort
// --parallel=1` of its keys, a re-fill with deleted files hidden and shown again keeping 10,000
// selected, Page Down steps with a synchronous repaint, and the resident bytes per item. The peers
// run in the same run, alternating with ours, best of several.
#include "BenchSupport.h"
#include "Names1m.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uEngineServices.h"
#include "uFileList.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMain.h"

#include <QApplication>
#include <QKeyEvent>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int32_t cFiles = 1000000;
constexpr int32_t cRuns = 3;
constexpr int32_t cSelected = 10000;
constexpr int32_t cPageSteps = 200;
constexpr int64_t cFolderCluster = 10;

// Resident bytes now and at the peak so far.
int64_t ResidentBytes()
{
    std::ifstream Statm("/proc/self/statm");
    int64_t Size = 0, Resident = 0;
    Statm >> Size >> Resident;
    return Resident * sysconf(_SC_PAGESIZE);
}

int64_t PeakResidentBytes()
{
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return int64_t(Usage.ru_maxrss) * 1024;
}

double TimeOf(const std::function<void()>& AWork)
{
    const auto Start = std::chrono::steady_clock::now();
    AWork();
    return Seconds(Start);
}

double PeerTime(const std::string& ACommand)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run(ACommand))
        return -1;
    return Seconds(Start);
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

    const std::vector<std::string> Names = MakeNames1m(cFiles);
    const std::string NamesFile = Work + "/names1m.txt";
    const std::string KeysFile = Work + "/keys1m.txt";
    {
        std::ofstream Out(NamesFile);
        std::ofstream Keys(KeysFile);
        for (const std::string& Name : Names) {
            Out << Name << '\n';
            // The fast sort's key: the file type byte, the name without hyphens cut to 64 units.
            std::string Key;
            int32_t Units = 0;
            for (size_t I = 0; I < Name.size() && Units < TfrmFileList::cFastSortTextLength; ++I) {
                if (Name[I] == '-')
                    continue;
                Key += Name[I];
                if ((static_cast<uint8_t>(Name[I]) & 0xC0) != 0x80)
                    ++Units;
            }
            Keys << "3\t" << Key << '\n';
        }
    }

    TDriveInfo Drive;
    Drive.Caption = "disk";
    Drive.DriveTypes = {dtVolume, dtMounted};
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = 2048;
    Drive.Analysed = aiFull;
    Drives->List.push_back(Drive);
    TFileInfo Info;
    Files->ClearInfo(Info, 0);
    Info.blnFolder = true;
    Info.FirstCluster = cFolderCluster;
    Info.strName = "big";
    const int64_t Folder = Files->Add(Info, cRootCluster, true);
    Info.blnFolder = false;
    for (int32_t I = 0; I < cFiles; ++I) {
        Info.FirstCluster = 100 + I;
        Info.aSize = 1000 + I % 5000;
        Info.blnDeleted = I % 10 == 0;
        Info.strName = Names[size_t(I)];
        Files->Add(Info, cFolderCluster, true);
    }
    Services.DriveModel->Drives().SetCurrent(0);
    malloc_trim(0);
    const int64_t BaseResident = ResidentBytes();
    const int64_t BasePeak = PeakResidentBytes();

    TFileFilter Filter;
    Filter.Existing = true;
    Filter.Deleted = true;
    Filter.AllFiles = true;
    TfrmFileList List(Services);
    List.resize(900, 700);
    List.show();
    QCoreApplication::processEvents();
    List.OnGetFileFilter = [&Filter](TFileFilter& AFilter) { AFilter = Filter; };
    FileListViewStyle = vsDetails;
    FileListSortIndex = 0;
    FileListSortReverse = 1;
    auto Fill = [&] {
        List.Clear();
        List.SetViewCategory(vcFiles);
        List.AddFiles(Folder, -1, false);
    };

    double FillTime = 1e9, NameTime = 1e9, SortV = 1e9, FastTime = 1e9, CSort = 1e9, FilterTime = 1e9;
    int64_t SortPeak = 0;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        FileListSortIndex = 0;
        FileListSortReverse = 1;
        // The kinds: every file's extension through the hashed extension sets.
        Filter.AllFiles = false;
        Filter.Archive = Filter.Audio = Filter.Database = Filter.Document = Filter.Image = Filter.Video = true;
        const double KindsTime = TimeOf(Fill);
        if (List.Count() <= 0 || List.Count() > cFiles) {
            std::fprintf(stderr, "file-list-1m: %d items listed by kind\n", List.Count());
            return 1;
        }
        Filter.AllFiles = true;
        Filter.Archive = Filter.Audio = Filter.Database = Filter.Document = Filter.Image = Filter.Video = false;
        FillTime = std::min(FillTime, std::max(KindsTime, TimeOf(Fill)));
        if (List.Count() != cFiles) {
            std::fprintf(stderr, "file-list-1m: %d items listed\n", List.Count());
            return 1;
        }
        // A Name header click: Name is the sort column, so the click reverses it.
        NameTime = std::min(NameTime, TimeOf([&] { List.SetSortIndex(0); }));
        SortPeak = std::max(SortPeak, PeakResidentBytes());
        SortV = BestTime(SortV, PeerTime("sort -V --parallel=1 " + Quote(NamesFile) + " > /dev/null"), "sort -V");
        FileListSortReverse = 1;
        FastTime = std::min(FastTime, TimeOf([&] { List.FileView()->SortFast(false); }));
        CSort = BestTime(CSort, PeerTime("LC_ALL=C sort --parallel=1 " + Quote(KeysFile) + " > /dev/null"), "sort");
        // Deleted files hidden, then shown again, keeping 10,000 selected across each re-fill.
        std::vector<int32_t> Items = List.FileView()->Items();
        // Existing files only, so that each of them stays through the re-fill without deleted ones.
        std::vector<int32_t> Selected;
        for (size_t I = 0; I < Items.size() && Selected.size() < size_t(cSelected); I += 89)
            if (!Files->List[size_t(Items[I])].FileInfo.blnDeleted)
                Selected.push_back(Items[I]);
        List.FileView()->SetSelectedItems(Selected);
        double Slowest = 0;
        for (const bool Deleted : {false, true}) {
            Filter.Deleted = Deleted;
            Slowest = std::max(Slowest, TimeOf([&] {
                                   const std::vector<int64_t> Saved = List.SelectedItems();
                                   Fill();
                                   List.SetSelectedItems(Saved);
                               }));
        }
        FilterTime = std::min(FilterTime, Slowest);
        if (List.SelCount() != cSelected) {
            std::fprintf(stderr, "file-list-1m: %d selected after the re-fills\n", List.SelCount());
            return 1;
        }
        std::printf("run %d: fill %.3f s, name click %.3f s, sort -V %.3f s, fast sort %.3f s, C sort %.3f s, "
                    "filter %.3f s\n",
                    Run + 1, FillTime, NameTime, SortV, FastTime, CSort, FilterTime);
    }

    // Page Down from the top, each step painted before the next.
    List.FileView()->SetSelectedItems({List.FileView()->Items().front()});
    QWidget* View = List.FileView()->CurrentView() ? List.FileView()->CurrentView()->Control() : nullptr;
    double PageTime = -1;
    if (View) {
        View->setFocus();
        PageTime = TimeOf([&] {
                       for (int32_t I = 0; I < cPageSteps; ++I) {
                           QKeyEvent Press(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
                           QApplication::sendEvent(View, &Press);
                           View->repaint();
                       }
                   }) /
                   cPageSteps;
    }
    // What the list holds once the sorts are over, without the heap pages the allocator still
    // keeps from them.
    malloc_trim(0);
    const int64_t RestResident = ResidentBytes();

    std::remove(NamesFile.c_str());
    std::remove(KeysFile.c_str());
    std::printf("file-list-1m-fill-ms: %.0f ms (target <= 1500)\n", FillTime * 1000);
    std::printf("file-list-1m-sort-name-vs-sort-V: %.2f ratio (target <= 0.8)\n", NameTime / SortV);
    std::printf("file-list-1m-fastsort-vs-C-sort: %.2f ratio (target <= 1.0)\n", FastTime / CSort);
    std::printf("file-list-1m-filter-ms: %.0f ms (target <= 1500)\n", FilterTime * 1000);
    std::printf("file-list-1m-page-ms: %.2f ms (target <= 8)\n", PageTime * 1000);
    std::printf("file-list-1m-bytes-per-item-sorting: %.0f bytes (target <= 160)\n",
                double(SortPeak - std::max(BasePeak, BaseResident)) / cFiles);
    std::printf("file-list-1m-bytes-per-item: %.0f bytes (target <= 16)\n",
                double(RestResident - BaseResident) / cFiles);
    UnbindEngineServices();
    RemoveInterfaceHooks();
    FreeEngine();
    return 0;
}
