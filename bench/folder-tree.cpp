// A folder with 100,000 subfolders in the folder tree: the nodes made by the folder model, sorted
// in natural order by the tree and the first paint of the opened folder, against `sort -V
// --parallel=1` of the same names, in the same run, alternating, best of several. The ratio is
// ours over theirs for the time (lower is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uEngineServices.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

// Each run tears down the engine and builds a new one, feeds the names into the global Files list,
// and times only the work of filling, expanding and painting the tree. The peer is an external
// sort over a file of the same names, which main writes once. main alternates the two, keeps the
// smallest time of each and stops at the first run that returns -1. The order inside RunTree
// matters: engine, services, widget, drive and files must be in place before the clock starts.
constexpr int32_t cFolders = 100000;
constexpr int32_t cRuns = 3;

// Names of the kinds a real folder holds: numbered pictures, versions, reports, mixed case.
std::vector<std::string> MakeNames()
{
    // The fixed seed repeats the same draws at each start of the program, so figures from
    // different starts can be compared.
    std::mt19937 Random(20261216);
    std::vector<std::string> Names;
    Names.reserve(cFolders);
    const char* const Words[] = {"Docs", "photos", "Backup", "report", "Project", "misc", "IMG", "Data"};
    for (int32_t I = 0; I < cFolders; ++I) {
        char Text[96];
        switch (I % 5) {
        case 0:
            std::snprintf(Text, sizeof(Text), "IMG_%05d", I / 5);
            break;
        case 1:
            std::snprintf(Text, sizeof(Text), "folder%d", I);
            break;
        case 2:
            std::snprintf(Text, sizeof(Text), "Report-%04u-%02u-v%d", static_cast<unsigned>(2000 + Random() % 25),
                          static_cast<unsigned>(1 + Random() % 12), I);
            break;
        case 3:
            std::snprintf(Text, sizeof(Text), "%s (%d)", Words[Random() % 8], I);
            break;
        default:
            std::snprintf(Text, sizeof(Text), "%s_%u_%d", Words[Random() % 8], static_cast<unsigned>(Random() % 1000),
                          I);
            break;
        }
        Names.emplace_back(Text);
    }
    // The loop makes the names with rising numbers; shuffling keeps both sorts from starting on
    // partly ordered input.
    std::shuffle(Names.begin(), Names.end(), Random);
    return Names;
}

// The seconds to make, sort and first paint the folder's 100,000 nodes; -1 when the result is wrong.
double RunTree(const std::vector<std::string>& ANames)
{
    // An engine already exists here, either main's or the one left by the previous run, so it is
    // freed first.
    FreeEngine();
    CreateEngine();
    BindEngineServices();
    double Result = -1;
    {
        // The tree is built on Services, so the inner block ends its life before
        // UnbindEngineServices runs.
        TFolderList Tree(Services);
        Tree.resize(300, 600);
        Tree.show();
        QCoreApplication::processEvents();
        TDriveInfo Drive;
        Drive.Caption = "disk";
        Drive.DriveTypes = {dtVolume, dtMounted};
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = 2048;
        // The drive goes straight into the list of a fresh engine and so gets index 0, the number
        // passed to DriveAdded, GetRootNode and ClearInfo below.
        Drives->List.push_back(Drive);
        bool SelectMyComputer = false;
        int64_t SelectTag = 0;
        Tree.DriveAdded(0, true, SelectMyComputer, SelectTag);
        TTreeViewItem* Root = Folders->GetRootNode(0);
        TTreeViewItem* Holder = nullptr;
        // The found-file list as an analysis leaves it: one folder holding all the others.
        TFileInfo Info;
        Files->ClearInfo(Info, 0);
        Info.blnFolder = true;
        // Cluster 10 is the link between parent and children: the subfolders are added under 10,
        // and their own clusters start at 100, so none of them can be taken for the holder.
        Info.FirstCluster = 10;
        Info.strName = "big";
        Files->Add(Info, cRootCluster, true);
        for (int32_t I = 0; I < cFolders; ++I) {
            Info.FirstCluster = 100 + I;
            Info.strName = ANames[static_cast<size_t>(I)];
            Files->Add(Info, 10, true);
        }
        // Events queued by the setup are handled now, outside the measured time.
        QCoreApplication::processEvents();
        const auto Start = std::chrono::steady_clock::now();
        Folders->FillDriveNodes(Root);
        const double T1 = Seconds(Start);
        Root->SetExpanded(true);
        const double T2 = Seconds(Start);
        // "big" is the one entry added under cRootCluster, so it is expected as child 0 of the
        // root.
        Holder = Root->CustomItemByIndex(0);
        Holder->SetExpanded(true);
        const double T3 = Seconds(Start);
        // repaint() draws before it returns, while update() would only queue the paint and leave
        // it out of the time.
        Tree.viewport()->repaint();
        if (std::getenv("FOLDER_TREE_PHASES"))
            std::fprintf(stderr, "fill %.3f expand root %.3f expand %.3f paint %.3f\n", T1, T2 - T1, T3 - T2,
                         Seconds(Start) - T3);
        // The clock is read before the checks, so their cost does not count.
        Result = Seconds(Start);
        if (Holder->Count() != cFolders)
            Result = -1;
        // Checking a sample of neighbours is enough to catch a wrong order: the pairs (0, 1), (97,
        // 98), (194, 195) and so on, 1,031 in all.
        for (int32_t I = 1; I < Holder->Count() && Result >= 0; I += 97)
            if (CompareNatural(Holder->CustomItemByIndex(I - 1)->Text().toStdString(),
                               Holder->CustomItemByIndex(I)->Text().toStdString()) > 0)
                Result = -1;
    }
    UnbindEngineServices();
    return Result;
}

// The time includes starting the command and reading the file. LC_ALL=C keeps locale rules out of
// the comparison.
double RunSort(const std::string& AFile)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run("LC_ALL=C sort -V --parallel=1 " + Quote(AFile) + " > /dev/null"))
        return -1;
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication App(argc, argv);
    CreateEngine();
    InstallInterfaceHooks();
    const std::vector<std::string> Names = MakeNames();
    char Dir[] = "/tmp/folder-tree-XXXXXX";
    if (!mkdtemp(Dir))
        return 1;
    const std::string File = std::string(Dir) + "/names";
    {
        // The block closes the stream, which flushes the names to disk before sort reads them.
        std::ofstream Out(File);
        for (const std::string& Name : Names)
            Out << Name << '\n';
    }
    double Ours = 1e9;
    double Theirs = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        const double Tree = RunTree(Names);
        const double Sort = RunSort(File);
        if (Tree < 0 || Sort < 0) {
            std::fprintf(stderr, "folder-tree: a run failed (tree %g, sort %g)\n", Tree, Sort);
            return 1;
        }
        std::printf("run %d: tree %.3f s, sort -V %.3f s\n", Run + 1, Tree, Sort);
        Ours = std::min(Ours, Tree);
        Theirs = std::min(Theirs, Sort);
    }
    std::remove(File.c_str());
    // rmdir removes only an empty folder, hence the file goes first.
    rmdir(Dir);
    RemoveInterfaceHooks();
    FreeEngine();
    std::printf("folder-tree-100k-vs-sort-V: %.2f ratio (target <= 1.0)\n", Ours / Theirs);
    return 0;
}
