// A file search for "report-2024" over 1,000,000 found files in one folder, against find(1) with
// -iname over the same names as empty files in one folder on tmpfs, in the same run, alternating,
// best of several; the hit counts must agree. Also the bytes the search's work list and visited
// set hold per entry.
#include "BenchSupport.h"
#include "Names1m.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uEngineServices.h"
#include "uFileList.h"
#include "uFind.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMain.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t cFiles = 1000000;
constexpr int32_t cRuns = 3;
// Parent links go by cluster number, so this one must differ from those of the files, which run
// from 100 to 1,000,099.
constexpr int64_t cFolderCluster = 10;
const char* const cText = "report-2024";

// The folder of the peer's files: tmpfs when there is one, else the scratch folder.
std::string PeerFolder(const std::string& AWork)
{
    std::error_code Error;
    const std::filesystem::path Shm = "/dev/shm";
    if (std::filesystem::is_directory(Shm, Error) && access(Shm.c_str(), W_OK) == 0) {
        // mkdtemp writes the chosen name over the six X, so this must be a writable array; the
        // return copies it into the string before the array goes away.
        char Template[] = "/dev/shm/velmora-find1m.XXXXXX";
        if (mkdtemp(Template))
            return Template;
    }
    // Nothing is created here: main makes this folder together with its "big" subfolder.
    return AWork + "/find1m";
}

// The number of lines of a file.
int64_t LineCount(const std::string& AFile)
{
    std::ifstream In(AFile);
    int64_t Count = 0;
    // A last line without a newline still counts, and a file that can't be opened gives 0.
    for (std::string Line; std::getline(In, Line);)
        ++Count;
    return Count;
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

    // The names must be unique: a repeated one would reopen the same peer file but add a second
    // entry to ours, and the hit counts could differ.
    const std::vector<std::string> Names = MakeUniqueNames1m(cFiles);
    // The peer's folder: the same names as empty files.
    const std::string Peer = PeerFolder(Work);
    const std::string PeerBig = Peer + "/big";
    std::filesystem::create_directories(PeerBig);
    for (const std::string& Name : Names) {
        const int Handle = open((PeerBig + "/" + Name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (Handle < 0) {
            std::perror(Name.c_str());
            std::filesystem::remove_all(Peer);
            return 1;
        }
        // Closed at once, since a million open handles would run into the descriptor limit.
        close(Handle);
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
    // The tree is built from the top: "disk" at the root cluster, "big" below it, then the files
    // below cluster 10. Info is reused, so a field keeps its value until it is set again.
    Info.FirstCluster = cRootCluster;
    Info.strName = "disk";
    Files->Add(Info, cPseudoEntryParent, true);
    Info.FirstCluster = cFolderCluster;
    Info.strName = "big";
    Files->Add(Info, cRootCluster, true);
    Info.blnFolder = false;
    for (int32_t I = 0; I < cFiles; ++I) {
        Info.FirstCluster = 100 + I;
        Info.aSize = 0;
        Info.strName = Names[size_t(I)];
        Files->Add(Info, cFolderCluster, true);
    }
    TDriveModelService& Model = *Services.DriveModel;
    Model.Drives().SetCurrent(0);

    TfrmFileList List(Services);
    List.resize(900, 700);
    List.show();
    QCoreApplication::processEvents();
    TFilledData Data;
    Data.Text = cText;
    Data.UpperText = UpperCaseAscii(cText);

    const std::string PeerOutput = Work + "/find-hits.txt";
    double Ours = 1e9, Theirs = 1e9;
    int64_t OurHits = -1, TheirHits = -1;
    int64_t MostBytes = 0;
    for (int32_t Round = 0; Round < cRuns; ++Round) {
        // Our time covers the walk and the filling of the list with its hits.
        const auto Start = std::chrono::steady_clock::now();
        SetFilledData(Data);
        // A new walk each round, so that no round profits from what an earlier one visited.
        TFindWalk Walk(Model);
        Walk.Start(Model.Drives().GetParentClusters(0, cRootCluster));
        std::vector<int32_t> Hits;
        Walk.Run(
            Hits,
            [&](int64_t) {
                // Sampled while the walk runs, because the figure wanted is the highest over all
                // rounds, not what is left at the end.
                MostBytes = std::max(MostBytes, Walk.Bytes());
                ProcessMessages();
                return true;
            },
            [] { ProcessMessages(); });
        List.Clear();
        List.SetViewCategory(vcSearchResults);
        List.AddFindFiles(Hits);
        const double OursNow = Seconds(Start);
        Ours = std::min(Ours, OursNow);
        OurHits = List.Count();

        const auto PeerStart = std::chrono::steady_clock::now();
        // For the text above the pattern is *report-2024*, a match anywhere in the name in either
        // case. Neither the peer folder nor "big" matches it, so the folders add no hits. The
        // lines are counted after the clock has stopped.
        if (!Run("find " + Quote(Peer) + " -iname " + Quote(std::string("*") + cText + "*") + " > " +
                 Quote(PeerOutput))) {
            std::fprintf(stderr, "find-1m: find failed\n");
            std::filesystem::remove_all(Peer);
            return 1;
        }
        const double TheirsNow = Seconds(PeerStart);
        Theirs = std::min(Theirs, TheirsNow);
        TheirHits = LineCount(PeerOutput);
        std::printf("run %d: ours %.3f s (%lld hits), find %.3f s (%lld hits)\n", Round + 1, OursNow,
                    static_cast<long long>(OurHits), TheirsNow, static_cast<long long>(TheirHits));
    }
    // Removed before the counts are checked, so that a mismatch leaves no files behind either.
    std::filesystem::remove_all(Peer);
    std::remove(PeerOutput.c_str());
    // These are the counts of the last round; two zeros would agree without proving anything, so
    // they fail too.
    if (OurHits != TheirHits || OurHits <= 0) {
        std::fprintf(stderr, "find-1m: %lld hits, find has %lld\n", static_cast<long long>(OurHits),
                     static_cast<long long>(TheirHits));
        return 1;
    }
    // Each side's best may come from a different round: 0.2 s against 0.5 s gives 0.40.
    std::printf("find-1m-time-vs-find: %.2f ratio (target <= 0.5)\n", Ours / Theirs);
    std::printf("find-1m-bytes-per-entry: %.1f bytes (target <= 12)\n", double(MostBytes) / cFiles);
    UnbindEngineServices();
    RemoveInterfaceHooks();
    FreeEngine();
    return 0;
}
