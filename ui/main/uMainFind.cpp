// The main window's file search: where it starts, and its run under the progress window.
#include "uMain.h"
#include "uMainPrivate.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uAbout.h"
#include "uBreadcrumbs.h"
#include "uCloseDialog.h"
#include "uCommunity.h"
#include "uFileList.h"
#include "uFind.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uNavigation.h"
#include "uPopupMenu.h"
#include "uProgramInstance.h"
#include "uProgress.h"
#include "uRecoveryList.h"
#include "uResources.h"
#include "uSearchProgress.h"
#include "uSettings.h"
#include "uSplash.h"
#include "uStatusBar.h"
#include "uSystemIcons.h"
#include "uWhere.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <utility>

// ---------------------------------------------------------------------------------------------
// File search
// ---------------------------------------------------------------------------------------------

std::string TfMain::GetFindLocation()
{
    try {
        TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
        // The tags from cGroupPhysicalDrives to cGroupMyComputer form one unbroken range that this
        // test relies on. The custom folders node lies outside it and so keeps its own caption,
        // while the RAID group lies inside and gets the general text.
        if (!Node || (Node->Tag() >= cGroupPhysicalDrives && Node->Tag() <= cGroupMyComputer))
            return Lang::e_General[15];
        return Node->Text().toStdString();
    } catch (...) {
        return Lang::e_General[15];
    }
}

// Appends to AList without clearing it, so that several folders can be gathered into one list.
// Messages are pumped after each folder, so handlers may run between two calls.
void TfMain::AddFolderChildren(int64_t AFileIndex, std::vector<int64_t>& AList)
{
    if (!FServices.DriveModel)
        return;
    TFindWalk::AppendFolderChildren(*FServices.DriveModel, AFileIndex, AList);
    ProcessMessages();
}

// Gathers the entries directly below the selected place, which the walk then takes as its first
// work. In the quick form only empty or not empty matters: the list may hold just one folder's
// entries, or the selected folder itself.
void TfMain::GetFindStartFolders(std::vector<int64_t>& AFolders, bool AQuick)
{
    AFolders.clear();
    try {
        if (!FServices.DriveModel)
            return;
        TDriveModelService& Model = *FServices.DriveModel;
        TFilesService& Files = Model.Files();
        TDrivesService& Drives = Model.Drives();
        TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
        const int64_t Tag = Node ? Node->Tag() : cNodePlaceholder;
        // The quick form runs with every refresh of the commands: it gathers without pumping.
        auto Add = [&](int64_t AFolder) {
            if (AQuick)
                TFindWalk::AppendFolderChildren(Model, AFolder, AFolders);
            else
                AddFolderChildren(AFolder, AFolders);
            // True only in the quick form and once something was found, which ends the caller's
            // loop early. The full form gets false each time and so visits every folder.
            return AQuick && !AFolders.empty();
        };
        // Scans the file list from the start for the drive's root entry; -1 means there is none,
        // and the caller then skips that drive.
        auto RootOf = [&](int32_t ADrive) -> int64_t {
            for (int64_t I = 0; I < Files.FileCount(); ++I)
                if (const TFile* File = Files.File(I);
                    File && File->FileInfo.aDriveNumber == ADrive && Files.IsRootDir(File->FileInfo))
                    return I;
            return -1;
        };
        // A tag from 0 up is an index into the file list; the group and placeholder tags are
        // negative and fall through to the branches below.
        if (Node && Tag >= 0) {
            // An index that no longer fits ends with an empty list. It must not fall through, or
            // the search would widen to every drive.
            const TFile* File = Files.IsWrongNumber(Tag) ? nullptr : Files.File(Tag);
            if (!File)
                return;
            const int32_t Drive = File->FileInfo.aDriveNumber;
            // For a folder the quick form doesn't read the contents: it is enough that the drive
            // was analysed, so an empty folder on such a drive counts too.
            if (AQuick) {
                if (!Drives.IsWrongNumber(Drive)) {
                    const TDriveInfo& Info = Drives.List()[static_cast<size_t>(Drive)];
                    if (Info.Analysed != aiNone || Info.FullAnalysed != aiNone)
                        AFolders.push_back(Tag);
                }
                return;
            }
            Add(Tag);
            // Sub-drives join only when the root itself is selected; a folder further down is
            // searched alone.
            if (Files.IsRootDir(Tag) && Drives.HasSubDrives(Drive)) {
                // A copy, because Add pumps messages between the rounds and the loop must not
                // depend on the drive list staying unchanged meanwhile.
                const std::vector<int32_t> SubDrives = Drives.List()[static_cast<size_t>(Drive)].SubDrives;
                for (const int32_t SubDrive : SubDrives)
                    if (const int64_t Root = RootOf(SubDrive); Root >= 0)
                        Add(Root);
            }
            return;
        }
        if (Node && Tag == cGroupCustomFolders) {
            TFoldersService* Folders = FoldersService();
            if (!Folders)
                return;
            const TCustomFolders Custom = Folders->CustomFolders();
            for (const TCustomFolder& Folder : Custom)
                if (Add(Folder.FileIndex))
                    return;
            return;
        }
        // No node, another group node or a placeholder: every drive's root folder.
        for (int64_t I = 0; I < Files.FileCount(); ++I)
            if (const TFile* File = Files.File(I); File && Files.IsRootDir(File->FileInfo) && Add(I))
                return;
    } catch (...) {
        // After an exception the quick form reports nothing to search, while the full form keeps
        // what it gathered until then.
        if (AQuick)
            AFolders.clear();
    }
}

// Doesn't end the walk itself: it clears the flag that the walk's check in SearchFiles reads, so
// the walk stops at its next check and its hits stay.
void TfMain::CancelSearch()
{
    Guarded([&] {
        if (FServices.DriveModel)
            FServices.DriveModel->SetIsSearching(false);
    })();
    ProcessMessages(true);
}

void TfMain::RunFindFile()
{
    Guarded([&] {
        if (!FServices.DriveModel)
            return;
        TDriveModelService& Model = *FServices.DriveModel;
        // If only the model's flag is set, it is cleared and a new search follows; if FFindRunning
        // is set, this call is nested in a running search and must return.
        if (Model.IsSearching() || FFindRunning) {
            Model.SetIsSearching(false);
            ProcessMessages(true);
            // Asked again from inside the running search's pump: that search stops, no other starts.
            if (FFindRunning)
                return;
        }
        if (Model.Files().FileCount() <= 0)
            return;
        TFlagGuard Running(FFindRunning);
        Model.SetIsSearching(true);
        FSearchText = TrimText(GetFindText());
        // Guards run in reverse order: AfterModalForm first, then this one, and FFindRunning is
        // released last, so it still holds while the message is open. NothingFound has to be read
        // before the flag is cleared, since a flag already down marks a cancelled search, which
        // gets no message.
        TScopeGuard Finally([this, &Model] {
            const bool NothingFound = Model.IsSearching() && FSearchResults.empty();
            Model.SetIsSearching(false);
            UpdateStatusIcon();
            UpdateStatusBar();
            if (NothingFound)
                ShowMessage(FormatText(Lang::Message[0], {TFormatArgument(TrimText(GetFindText()))}), mtInformation,
                            mbOK);
        });
        // Needed although SearchFiles clears too: that one returns before its own clear when there
        // are no start folders, and old hits would then suppress the not-found message.
        FSearchResults.clear();
        if (FFileList) {
            FFileList->Clear();
            FFileList->SetViewCategory(vcSearchResults);
            FFileList->PopupMenu(flmFiles);
        }
        TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
        const int32_t Icon = Node ? Node->ImageIndex() : StandardIcons.MyComputer;
        BeforeModalForm();
        TScopeGuard After([this] { AfterModalForm(); });
        ShowSearchProgress(
            this, GetFindText(), Icon, [this] { SearchFiles(); }, [this] { CancelSearch(); }, FServices.DiskTools);
    })();
}

void TfMain::SearchFiles()
{
    Guarded([&] {
        if (!FServices.DriveModel)
            return;
        TDriveModelService& Model = *FServices.DriveModel;
        if (FBreadcrumbs)
            FBreadcrumbs->SetSearchPath(ToQString(FormatText(Lang::Main[3], {TFormatArgument(GetFindLocation())})));
        std::vector<int64_t> Work;
        GetFindStartFolders(Work, false);
        if (Work.empty())
            return;
        FSearchResults.clear();
        TFindWalk Walk(Model);
        FFindWalk = &Walk;
        // Declared after Walk and so destroyed before it: FFindWalk never points to a walk that is
        // gone.
        TScopeGuard Forget([this] { FFindWalk = nullptr; });
        Walk.Start(std::move(Work));
        Guarded([&] {
            Walk.Run(
                FSearchResults,
                [&Model](int64_t AHits) {
                    // The count is capped before it is narrowed: 3000000000 hits would be shown as
                    // 2147483647 instead of wrapping.
                    UpdateSearchProgress(static_cast<int32_t>(std::min<int64_t>(AHits, INT32_MAX)));
                    ProcessMessages();
                    // Read after the pump, so a cancel clicked during it counts at this same
                    // check.
                    return Model.IsSearching();
                },
                [] { ProcessMessages(); });
        })();
        // The hits so far, also after a cancel. A compaction during the walk may have listed some
        // of them already.
        if (FFileList) {
            FFileList->Clear();
            FFileList->AddFindFiles(FSearchResults);
        }
    })();
}

// While a search runs no dialog opens: RunFindFile is called only for its stopping branch.
// Otherwise the search starts only if the dialog returns mrOk.
void TfMain::actFindFileExecute()
{
    Guarded([&] {
        // From inside a running search's pump: that search stops.
        if (FFindRunning) {
            RunFindFile();
            return;
        }
        if (ShowFindFile(GetFindLocation()) == mrOk)
            RunFindFile();
    })();
}
