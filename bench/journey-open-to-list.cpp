// bench-journey-open-to-list FOLDER: the user's way from a disk image handed over by a second
// start (`velmora-raid-recovery "dsk_file IMAGE"`) to the root's files shown in the main window's
// file list: the volume's node clicked in the folder tree, the analysis wizard's Next and Finish
// pressed, the listing of the root folder. The image is the NTFS benchmark's 1 GiB volume of about
// 50,000 files (tests/fixtures/ntfs/make-ntfs-bench.sh; VELMORA_NTFS_BENCH_IMAGE names one made
// before), against `fls -r -p` of the same image in the page cache. Each of our runs is a fresh
// window in a child process of its own; the two sides alternate, best of several runs.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uAnalyseMaster.h"
#include "uEngineServices.h"
#include "uFileList.h"
#include "uFileView.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMain.h"
#include "uProgramInstance.h"
#include "uSystemIcons.h"

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int32_t cRuns = 3;

// The seconds of one journey in a fresh window of this (child) process, -1 when it did not end.
double Journey(const std::string& AImage, const fs::path& AWork, int argc, char** argv)
{
    // Has to be set before QApplication is constructed, which is when the platform is chosen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);
    // A wizard or window that closes must not end exec() before the timer below has seen the
    // listing.
    QApplication::setQuitOnLastWindowClosed(false);
    const fs::path Program = AWork / "program";
    fs::create_directories(Program);
    fs::create_directories(AWork / "runtime");
    std::error_code Error;
    // The program folder is a private one, so the build's language files are linked into it. The
    // overload with an error code lets a link left by an earlier run stand instead of throwing.
    fs::create_directory_symlink(fs::path(VELMORA_BUILD_DIR) / "Language", Program / "Language", Error);
    // The second start inherits this variable, so both processes see the same runtime folder, and
    // each run has its own.
    setenv("XDG_RUNTIME_DIR", (AWork / "runtime").c_str(), 1);
    SetProgramFolder(Program.string());
    CreateEngine();
    InstallInterfaceHooks();
    ResetSettings();
    MainLanguage = "English";
    LoadInterfaceLanguage("English");
    MasterShowOnStartup = false;
    MainDontAskOnClose = true;
    SetProcessMessagesHook([] { QCoreApplication::processEvents(); });
    // Queued procedures run when the event loop next turns, not inside the call that hands them
    // over.
    ProgramInstance.SetMainThreadQueue([](std::function<void()> AProcedure) {
        QMetaObject::invokeMethod(qApp, std::move(AProcedure), Qt::QueuedConnection);
    });
    if (!IsFirstInstance())
        return -1;
    ProgramInstance.StopDeviceWatch();
    CreateSystemIcons();
    BindEngineServices();
    double Result = -1;
    {
        TfMain Form;
        Form.show();
        QCoreApplication::processEvents();
        // Building and first showing the window are left out of the time; starting the second
        // process is part of it.
        const auto Start = std::chrono::steady_clock::now();
        // The command and the image path are quoted together, so they reach the program as one
        // argument.
        const std::string Second = Quote((fs::path(VELMORA_BUILD_DIR) / "velmora-raid-recovery").string()) + " " +
                                   Quote("dsk_file " + AImage) + " >/dev/null 2>&1";
        if (!Run(Second))
            return -1;
        // What the user does, as soon as the window lets them.
        QTimer Steps;
        Steps.setInterval(1);
        bool Clicked = false;
        bool Pressing = false;
        // Each tick looks at the state anew and takes one step at most: press the wizard's button,
        // else click the volume's node once, else test whether the list is there. Nothing waits
        // inside the handler, so the window's own events go on between ticks.
        QObject::connect(&Steps, &QTimer::timeout, [&] {
            // A click is already queued; a second one must not be added before it is delivered.
            if (Pressing)
                return;
            if (TfAnalyseMaster* Wizard = AnalyseMasterForm()) {
                // Both presses go to btnNext, on pages 2 and 4. On other pages, or while the
                // action is disabled, the tick does nothing and the next one looks again.
                if (Wizard->isVisible() && Wizard->actNext->isEnabled() &&
                    (Wizard->FActivePage == 2 || Wizard->FActivePage == 4)) {
                    Pressing = true;
                    QTimer::singleShot(0, Wizard, [Wizard, &Pressing] {
                        // Cleared before the click, because the click may run an event loop of its
                        // own, in which the ticks have to go on working.
                        Pressing = false;
                        QTest::mouseClick(Wizard->btnNext, Qt::LeftButton);
                    });
                }
                return;
            }
            // The condition in the loop stops it at the first match. The file system is compared
            // as well as the path, so an entry for the same image without NTFS is passed over.
            int32_t Volume = -1;
            for (int32_t I = 0; I < Drives->Count() && Volume < 0; ++I)
                if (Drives->List[size_t(I)].Drive == AImage && Drives->List[size_t(I)].FileSystem == fsNTFS)
                    Volume = I;
            TTreeViewItem* Node = Volume >= 0 ? Folders->GetRootNode(Volume) : nullptr;
            if (!Node)
                return;
            // The node is clicked once; later ticks fall through to the test for the end.
            if (!Clicked) {
                Clicked = true;
                TFolderList* Tree = Form.FolderList();
                Tree->scrollToItem(Node);
                // Taken after scrolling, since the rectangle is in viewport coordinates and moves
                // with the scroll position. The click goes to the viewport for the same reason.
                const QPoint At = Tree->visualItemRect(Node).center();
                Pressing = true;
                QTimer::singleShot(0, Tree, [Tree, At, &Pressing] {
                    Pressing = false;
                    QTest::mouseClick(Tree->viewport(), Qt::LeftButton, Qt::NoModifier, At);
                });
                return;
            }
            // All three must hold: a filled list alone could belong to another node, and a
            // selected node may still have no files shown. With ticks of 1 ms the end is noticed
            // about that much late at best.
            if (Drives->List[size_t(Volume)].Analysed != aiNone && Form.FolderList()->Selected() == Node &&
                !Form.frmFileList->FileView()->Items().empty()) {
                Result = Seconds(Start);
                Steps.stop();
                QCoreApplication::quit();
            }
        });
        Steps.start();
        // Gives up after 600,000 ms, ten minutes. Result is then still -1 and the run counts as
        // failed.
        QTimer::singleShot(600000, qApp, &QCoreApplication::quit);
        QApplication::exec();
    }
    // The block above has ended, so the window is destroyed before the services and icons are
    // taken down.
    UnbindEngineServices();
    FreeSystemIcons();
    ProgramInstance.CloseChannel();
    return Result;
}

// Runs Journey in a forked child and gets its seconds back through a pipe. The parent never
// creates a QApplication or an engine itself, so each child starts without state from an earlier
// run.
double Ours(const std::string& AImage, const fs::path& AWork, int argc, char** argv)
{
    int Pipe[2];
    if (pipe(Pipe) != 0)
        return -1;
    const pid_t Child = fork();
    if (Child == 0) {
        close(Pipe[0]);
        const double Value = Journey(AImage, AWork, argc, argv);
        // The double goes over as raw bytes, which works because both ends are the same program.
        // Eight bytes fit in the pipe's buffer, so the child does not wait for the parent to read.
        const bool Written = write(Pipe[1], &Value, sizeof(Value)) == static_cast<ssize_t>(sizeof(Value));
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(Written && Value >= 0 ? 0 : 2);
    }
    // The parent's copy of the write end must be closed before reading. With it open, read would
    // wait forever if the child died without writing; now it returns 0 and Read is false.
    close(Pipe[1]);
    double Value = -1;
    const bool Read = Child > 0 && read(Pipe[0], &Value, sizeof(Value)) == static_cast<ssize_t>(sizeof(Value));
    close(Pipe[0]);
    int Status = 0;
    // A value counts only if the child also exited normally with 0. The child is waited for even
    // when the read failed, so no zombie is left.
    if (Child < 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0 || !Read)
        return -1;
    return Value;
}

double Fls(const std::string& AImage)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run("fls -f ntfs -r -p " + Quote(AImage) + " >/dev/null 2>&1"))
        return -1;
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    if (!Run("command -v fls >/dev/null 2>&1")) {
        std::fprintf(stderr, "missing tool: fls (tools/install-deps.sh installs it)\n");
        return 1;
    }
    const fs::path Folder = argv[1];
    std::string Image = std::getenv("VELMORA_NTFS_BENCH_IMAGE") ? std::getenv("VELMORA_NTFS_BENCH_IMAGE") : "";
    if (Image.empty()) {
        Image = (Folder / "ntfs-bench.img").string();
        const fs::path Script = fs::path(VELMORA_SOURCE_DIR) / "tests" / "fixtures" / "ntfs" / "make-ntfs-bench.sh";
        if (!Run("bash " + Quote(Script.string()) + " " + Quote(Image) + " >/dev/null 2>&1") || !fs::exists(Image)) {
            std::fprintf(stderr, "the benchmark image could not be made (needs root, /dev/fuse, mkntfs, ntfs-3g)\n");
            return 1;
        }
    }
    // Fills the page cache before the first run, so neither side pays for the first read from
    // disk.
    Run("cat " + Quote(Image) + " > /dev/null");
    double BestOurs = 1e30;
    double BestFls = 1e30;
    for (int32_t I = 0; I < cRuns; ++I) {
        // Every run has a work folder of its own, run-0 to run-2, and so its own program and
        // runtime folders.
        BestOurs = BestTime(BestOurs, Ours(Image, Folder / ("run-" + std::to_string(I)), argc, argv), "the journey");
        BestFls = BestTime(BestFls, Fls(Image), "fls");
    }
    std::printf("journey-open-to-list-seconds: %.3f s\n", BestOurs);
    std::printf("fls-seconds: %.3f s\n", BestFls);
    std::printf("journey-open-to-list-vs-fls: %.2f ratio (target <= 1.0)\n", BestOurs / BestFls);
    return 0;
}
