// The main window's action states after a command or a selection change: UpdateActions with
// 1,000,000 files listed and 100,000 of them selected, against one read of the same selection from
// the file list in the same run (best of several, alternating). The states read the selection
// once; the rest of their work should cost little beside it.
#include "BenchSupport.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uLanguage.h"
#include "uFileList.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMain.h"
#include "uServiceFakes.h"
#include "uSystemIcons.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

constexpr int32_t cFiles = 1000000;
constexpr int32_t cSelected = 100000;
constexpr int32_t cRuns = 7;
constexpr int64_t cFolderCluster = 10;

double TimeOf(const std::function<void()>& AWork)
{
    const auto Start = std::chrono::steady_clock::now();
    AWork();
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "update-actions: a scratch folder is needed\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);
    std::error_code Error;
    std::filesystem::create_directory_symlink(VELMORA_LANGUAGE_DIR, std::filesystem::path(argv[1]) / "Language", Error);
    SetProgramFolder(argv[1]);
    CreateEngine();
    InstallInterfaceHooks();
    CreateSystemIcons();
    MainDontAskOnClose = true;
    if (!LoadInterfaceLanguage("English")) {
        std::fprintf(stderr, "update-actions: no language files in %s\n", VELMORA_LANGUAGE_DIR);
        return 1;
    }

    TFakeServices Fakes;
    TFakeDrives& Drives = Fakes.DriveModel.FakeDrives;
    TFakeFiles& Files = Fakes.DriveModel.FakeFiles;
    const int32_t Drive = Drives.AddDrive("disk", {dtVolume, dtMounted}, 1 << 20);
    Drives.Drives[0].Analysed = aiFull;
    Drives.CurrentDrive = Drive;
    Files.AddFile("root", Drive, 0, true, cRootCluster);
    const int64_t Folder = Files.AddFile("big", Drive, cRootCluster, true, cFolderCluster);
    // The root lists its folder, as an analysed drive's root does.
    Drives.Children[{Drive, cRootCluster}] = {Folder};
    std::vector<int64_t>& Children = Drives.Children[{Drive, cFolderCluster}];
    Files.Files.reserve(size_t(cFiles) + 2);
    Children.reserve(cFiles);
    for (int32_t I = 0; I < cFiles; ++I)
        Children.push_back(Files.AddFile("file" + std::to_string(I) + ".txt", Drive, cFolderCluster, false, 100 + I,
                                         1000 + I % 5000, I % 10 == 0));

    TfMain Form(Services);
    Form.OnFoldersChange = [] {};
    Form.OnRefreshFolder = [] {};
    // The drive's node in the folder tree, selected: the window shows that drive's folder.
    Drives.RaiseAdded(Drive);
    TTreeViewItem* Root = Fakes.DriveModel.FakeFolders.GetDriveRootItem(Drive);
    Form.FolderList()->SetSelected(Root);
    if (!Root || Form.FolderList()->Selected() != Root) {
        std::fprintf(stderr, "update-actions: the drive's node is not selected\n");
        return 1;
    }
    TfrmFileList& List = *Form.frmFileList;
    List.Clear();
    List.SetViewCategory(vcFiles);
    List.AddFiles(Folder, -1, false);
    if (List.Count() != cFiles) {
        std::fprintf(stderr, "update-actions: %d items listed\n", List.Count());
        return 1;
    }
    std::vector<int32_t> Items = List.FileView()->Items();
    std::vector<int32_t> Selected;
    for (size_t I = 0; I < Items.size() && Selected.size() < size_t(cSelected); I += cFiles / cSelected)
        Selected.push_back(Items[I]);
    List.FileView()->SetSelectedItems(Selected);
    if (List.SelCount() != cSelected) {
        std::fprintf(stderr, "update-actions: %d items selected\n", List.SelCount());
        return 1;
    }

    double Ours = 1e9, Read = 1e9;
    size_t Sink = 0;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        Ours = std::min(Ours, TimeOf([&] { Form.UpdateActions(); }));
        Read = std::min(Read, TimeOf([&] { Sink += List.SelectedItems().size(); }));
    }
    if (Sink == 0)
        return 1;
    std::printf("update-actions-vs-selection-read: %.2f ratio (target <= 1.5)\n", Ours / Read);
    std::printf("update-actions-ms: %.2f ms (target <= 5)\n", Ours * 1000);
    return 0;
}
