// The recovery forest of a large folder: one folder holding 1,000 folders of 1,000 files each,
// added to the engine's found-file list the way a reader adds them, built by the main window into
// the tree the recovery wizard receives. Measured against `find DIR -printf ''` over the same tree
// of empty files on tmpfs in the same run (best of several, alternating), and the heap the forest
// keeps per entry.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uLanguage.h"
#include "uEngineServices.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMain.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int64_t cFolders = 1000;
constexpr int64_t cFilesPerFolder = 1000;
constexpr int32_t cRuns = 5;
// Cluster numbers must not overlap, because entries name their parent by cluster: the top folder
// has 50, the folders 100 to 1099 and the files 1100 to 1001099. Raising cFolders moves the files'
// range along with it.
constexpr int64_t cTopCluster = 50;
constexpr int64_t cFirstFolderCluster = 100;

// Bytes in allocated blocks as glibc's allocator counts them, not resident memory. Only the
// difference between two calls is of use here.
size_t HeapInUse()
{
    return mallinfo2().uordblks;
}

// Counts the entries of this level and then, by recursion, those below each of them; an empty list
// gives 0.
size_t CountEntries(const TRecoveryFiles& AFiles)
{
    size_t Result = AFiles.size();
    for (const TRecoveryFile& File : AFiles)
        Result += CountEntries(File.Children);
    return Result;
}

// The same tree of empty files, for find.
bool MakeTree(const std::filesystem::path& ARoot)
{
    for (int64_t F = 0; F < cFolders; ++F) {
        const std::filesystem::path Folder = ARoot / ("folder " + std::to_string(F));
        std::error_code Error;
        std::filesystem::create_directories(Folder, Error);
        if (Error)
            return false;
        for (int64_t I = 0; I < cFilesPerFolder; ++I) {
            // The name starts with the slash that joins it to the folder's path, as in
            // "/IMG_000007.JPG".
            char Name[32];
            std::snprintf(Name, sizeof(Name), "/IMG_%06lld.JPG", static_cast<long long>(I));
            const int Handle = ::open((Folder.string() + Name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (Handle < 0)
                return false;
            ::close(Handle);
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "recovery-forest: a scratch folder is needed\n");
        return 1;
    }
    // Qt reads the platform when the application object is constructed, so this has to come first.
    // A platform already set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);
    std::error_code Error;
    // The result in Error is not examined, so a link left in the scratch folder by an earlier run
    // does not stop this one.
    std::filesystem::create_directory_symlink(VELMORA_LANGUAGE_DIR, std::filesystem::path(argv[1]) / "Language", Error);
    SetProgramFolder(argv[1]);
    CreateEngine();
    InstallInterfaceHooks();
    MainDontAskOnClose = true;
    LoadInterfaceLanguage("English");

    // The found-file list: the folder, its folders and their files on one drive of its own.
    BindEngineServices();
    TfMain Form(Services);
    Form.OnFoldersChange = [] {};
    Form.OnRefreshFolder = [] {};
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    Drive.Caption = "bench";
    const int32_t DriveNumber = Drives->Add(Drive, false);
    if (DriveNumber < 0) {
        std::fprintf(stderr, "recovery-forest: the drive cannot be added\n");
        return 1;
    }
    Files->DoBeforeAnalyse(DriveNumber);
    TFileInfo Folder;
    Files->ClearInfo(Folder, DriveNumber);
    Folder.blnFolder = true;
    Folder.FirstCluster = cTopCluster;
    Folder.strName = "top";
    // The second argument is the parent's cluster, while the returned value is what the forest is
    // later built from. Cluster 50 links the folders below to this one.
    const int64_t Top = Files->Add(Folder, cRootCluster, true);
    TFileInfo File;
    Files->ClearInfo(File, DriveNumber);
    File.blnFolder = false;
    File.aSize = 123456;
    // Folder and File are reused for each entry; only the name and cluster change, and the other
    // fields keep the values set above.
    for (int64_t F = 0; F < cFolders; ++F) {
        Folder.FirstCluster = cFirstFolderCluster + F;
        Folder.strName = "folder " + std::to_string(F);
        Files->Add(Folder, cTopCluster, true);
        for (int64_t I = 0; I < cFilesPerFolder; ++I) {
            char Name[32];
            std::snprintf(Name, sizeof(Name), "IMG_%06lld.JPG", static_cast<long long>(I));
            File.strName = Name;
            // Folder 2, file 5 gets 100 + 1000 + 2000 + 5 = 3105, a number no other entry has.
            File.FirstCluster = cFirstFolderCluster + cFolders + F * cFilesPerFolder + I;
            Files->Add(File, Folder.FirstCluster, true);
        }
    }
    // 1 + 1,000 + 1,000,000 = 1,001,001, the top folder included. The tree for find has as many
    // entries, its root standing for the top folder.
    const size_t Expected = size_t(1 + cFolders + cFolders * cFilesPerFolder);

    // The peer's tree, on tmpfs when there is one.
    std::filesystem::path Base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : argv[1];
    std::string Template = (Base / "velmora-forest.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so Template holds the real path only after this
    // call and Tree must be copied from it afterwards.
    if (!mkdtemp(Template.data())) {
        std::fprintf(stderr, "recovery-forest: no scratch folder in %s\n", Base.c_str());
        return 1;
    }
    const std::filesystem::path Tree = Template;
    // Deletes the tree on each return from main below, the failing ones included. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    struct TRemove
    {
        std::filesystem::path Path;
        ~TRemove()
        {
            std::error_code Ignored;
            std::filesystem::remove_all(Path, Ignored);
        }
    } Remove{Tree};
    if (!MakeTree(Tree)) {
        std::fprintf(stderr, "recovery-forest: the tree for find cannot be made in %s\n", Tree.c_str());
        return 1;
    }

    double Ours = 1e9;
    double Theirs = 1e9;
    double BytesPerEntry = 0;
    for (int32_t Round = 0; Round < cRuns; ++Round) {
        // The heap is read outside the timed span. Forest belongs to the round, so its memory is
        // released before the next round takes its own starting value.
        const size_t Before = HeapInUse();
        const auto Start = std::chrono::steady_clock::now();
        TRecoveryFiles Forest;
        Form.AddRecoveryFile(Top, false, true, Forest);
        const double Time = Seconds(Start);
        // Read while Forest is still alive, so the difference is what the finished forest keeps,
        // not what building it used for a while.
        const size_t After = HeapInUse();
        const size_t Entries = CountEntries(Forest);
        // A forest with entries missing would look faster and smaller, so a wrong count ends the
        // benchmark.
        if (Entries != Expected) {
            std::fprintf(stderr, "recovery-forest: %zu entries in the forest, %zu expected\n", Entries, Expected);
            return 1;
        }
        Ours = std::min(Ours, Time);
        // The sizes are unsigned, so a heap that shrank is taken as 0 instead of wrapping to a
        // huge number. 48,048,048 bytes over 1,001,001 entries give 48.0. Each round overwrites
        // the value, so the last round's is printed, not the best.
        BytesPerEntry = double(After > Before ? After - Before : 0) / double(Entries);
        const auto FindStart = std::chrono::steady_clock::now();
        // The empty format makes find walk the whole tree and print nothing. Its time includes
        // starting the command.
        if (!Run("find " + Quote(Tree.string()) + " -printf ''")) {
            std::fprintf(stderr, "recovery-forest: find failed\n");
            return 1;
        }
        Theirs = std::min(Theirs, Seconds(FindStart));
    }
    std::printf("forest %.3f s, find %.3f s\n", Ours, Theirs);
    // Time over time, so lower is better: 0.4 s against 1.0 s prints 0.40.
    std::printf("recovery-forest-1m-vs-find: %.2f ratio (target <= 0.5)\n", Ours / Theirs);
    std::printf("recovery-forest-bytes-per-entry: %.1f bytes (target <= 48)\n", BytesPerEntry);
    UnbindEngineServices();
    return 0;
}
