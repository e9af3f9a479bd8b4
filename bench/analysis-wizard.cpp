// bench-analysis-wizard FOLDER: the analysis wizard's own cost. A 2 GiB FAT32 image (4 KiB
// clusters) with 50,000 files in 500 folders, made by mkfs.fat and mtools, is analysed the way the
// wizard proposes for a FAT32 volume (its file system read by its reader), once through the wizard
// on the offscreen platform (shown, Next on the analysis type, the progress page receiving the
// engine's reports, the finish page, Finish) and once by TGeneral::AnalyseSystem alone, alternating,
// best of several runs with the image in the page cache. Ratios of times (lower is better):
//   analysis-wizard-time-vs-bare: the wizard's run over the bare analysis;
//   analysis-wizard-time-vs-fls: the wizard's run over `fls -r -p`.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uAnalyseMaster.h"
#include "uEngineServices.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uSystemIcons.h"
#include "uTreeView.h"

#include <QApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int32_t cRuns = 5;

const char* const cMakeTree = R"(import os, random, sys
root = sys.argv[1]
rng = random.Random(42)
blob = rng.randbytes(4 << 20)
for folder in range(500):
    path = os.path.join(root, "dir%03d" % folder, "Folder number %04d" % folder)
    os.makedirs(path)
    for number in range(100):
        size = rng.randint(0, 32000)
        start = rng.randint(0, len(blob) - size)
        with open(os.path.join(path, "f%05d data file.bin" % (folder * 100 + number)), "wb") as handle:
            handle.write(blob[start:start + size])
)";

double TimeCommand(const std::string& ACommand)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run(ACommand))
        return -1;
    return Seconds(Start);
}

// The bare analysis: a fresh engine, the image mounted, AnalyseSystem; -1 when nothing was found.
double Bare(const std::string& AImage)
{
    FreeEngine();
    CreateEngine();
    PartRecAnalyseInfo = TPartRecAnalyseInfo();
    const int32_t Drive = Drives->Mount(AImage, false);
    if (Drive < 0)
        return -1;
    const auto Start = std::chrono::steady_clock::now();
    ContinueAnalyse = true;
    Files->FoundCount = 0;
    General->AnalyseSystem(Drive);
    ContinueAnalyse = false;
    const double Result = Seconds(Start);
    return Files->FoundCount > 0 ? Result : -1;
}

// The same through the wizard opened on the drive's node of a folder tree.
double Wizard(const std::string& AImage)
{
    FreeEngine();
    CreateEngine();
    PartRecAnalyseInfo = TPartRecAnalyseInfo();
    BindEngineServices();
    TTreeView Tree;
    Services.DriveModel->Folders()->AssignTreeView(&Tree);
    const int32_t Drive = Drives->Mount(AImage, false);
    double Result = -1;
    if (Drive >= 0) {
        TTreeViewItem* Group = Folders->AddMountedPartitions();
        const TDriveInfo& Info = Drives->List[static_cast<size_t>(Drive)];
        TTreeViewItem* Root = Folders->AddParent(Info.Caption, Drive, cRootCluster, Info.DriveIcon, Group);
        const int BaseLevel = QThread::currentThread()->loopLevel();
        QTimer Starter;
        Starter.setInterval(0);
        QObject::connect(&Starter, &QTimer::timeout, [&] {
            TfAnalyseMaster* Form = AnalyseMasterForm();
            if (Form == nullptr || !Form->isVisible() || QThread::currentThread()->loopLevel() <= BaseLevel)
                return;
            Starter.stop();
            Form->actNext->trigger();
            Form->actNext->trigger();
        });
        TAnalyseChosenObject Chosen;
        const auto Start = std::chrono::steady_clock::now();
        Starter.start();
        const bool Done = Services.Wizards->ShowAnalyseMaster(
            Root, Chosen, nullptr, [] {}, [] { return -1; }, [] {}, false);
        Result = Seconds(Start);
        if (!Done || Files->FoundCount == 0)
            Result = -1;
    }
    Services.DriveModel->Folders()->AssignTreeView(nullptr);
    UnbindEngineServices();
    return Result;
}

void Figure(const char* AName, double AOurs, double ATheirs, const char* ATarget)
{
    if (AOurs <= 0 || ATheirs <= 0) {
        std::printf("%s: could not be measured\n", AName);
        return;
    }
    std::printf("%s: %.2f ratio (target %s) [ours %.3f s, theirs %.3f s]\n", AName, AOurs / ATheirs, ATarget, AOurs,
                ATheirs);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const fs::path Folder = argv[1];
    std::error_code Error;
    fs::create_directory_symlink(VELMORA_LANGUAGE_DIR, Folder / "Language", Error);
    SetProgramFolder(Folder.string());
    CreateEngine();
    InstallInterfaceHooks();
    CreateSystemIcons();
    if (!LoadInterfaceLanguage("English")) {
        std::fprintf(stderr, "analysis-wizard: no language files in %s\n", VELMORA_LANGUAGE_DIR);
        return 1;
    }

    const std::string Big = (Folder / "big32.img").string();
    const std::string Tree = (Folder / "big").string();
    const std::string Env = "PATH=$PATH:/usr/sbin:/sbin TZ=UTC LC_ALL=C ";
    const fs::path Maker = Folder / "mktree.py";
    std::ofstream(Maker) << cMakeTree;
    if (!Run("python3 " + Maker.string() + " " + Tree) ||
        !Run(Env + "mkfs.fat -F 32 -S 512 -s 8 -n BIGVOL -C " + Big + " 2097152 >/dev/null") ||
        !Run(Env + "MTOOLS_SKIP_CHECK=1 mcopy -i " + Big + " -s -m " + Tree + "/* ::")) {
        std::fprintf(stderr, "cannot make the image (mkfs.fat, mcopy, python3)\n");
        return 1;
    }
    fs::remove_all(Tree);

    double Ours = 1e9, Plain = 1e9, Fls = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        const double W = Wizard(Big);
        const double B = Bare(Big);
        const double F = TimeCommand("fls -r -p -f fat32 " + Big + " > /dev/null");
        if (W < 0 || B < 0 || F < 0) {
            std::fprintf(stderr, "analysis-wizard: a run failed (wizard %.3f, bare %.3f, fls %.3f)\n", W, B, F);
            return 1;
        }
        Ours = std::min(Ours, W);
        Plain = std::min(Plain, B);
        Fls = std::min(Fls, F);
    }
    FreeEngine();
    Figure("analysis-wizard-time-vs-bare", Ours, Plain, "<= 1.05");
    Figure("analysis-wizard-time-vs-fls", Ours, Fls, "<= 0.5");
    return 0;
}
