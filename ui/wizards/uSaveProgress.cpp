// The progress page of saving to a folder.
#include "uSaveProgress.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uImageSave.h"
#include "uInterfaceFunc.h"
#include "uSaveOptions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Finer than the percent label: a fraction of 0.1234 puts the bar at 123 and the label at 12%.
constexpr int cBarMaximum = 1000;
// The same depth as the walk behind GetRecoverySize and GetRecoveryFileCount, so the totals and
// the writing reach equally far down.
constexpr int32_t cMaxDepth = 4096;

QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// Folders "a" and "b" with the name "c.txt" give "a/b/c.txt". An empty name leaves the closing
// slash, which WriteFile uses to show a folder.
std::string JoinNames(const std::vector<std::string>& AFolders, const std::string& AName)
{
    std::string Result;
    for (const std::string& Folder : AFolders)
        Result += Folder + "/";
    return Result + AName;
}

} // namespace

TfrmSaveProgress::TfrmSaveProgress(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmSaveProgress");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(32, 32, 32, 24);
    Layout->setSpacing(12);
    auto* Top = new QHBoxLayout();
    laImage = new QWidget(this);
    laImage->setObjectName("laImage");
    laImage->setFixedSize(TfrmImageSave::cSize, TfrmImageSave::cSize);
    frmImageSave = new TfrmImageSave(laImage);
    frmImageSave->SetIconIndex(StandardIcons.DiskNormal);
    Top->addWidget(laImage);
    Top->addSpacing(16);
    lblInfo = new QLabel("Recovering...", this);
    lblInfo->setObjectName("lblInfo");
    // Keeps a file name that contains markup from being drawn as formatted text.
    lblInfo->setTextFormat(Qt::PlainText);
    // Lets the layout squeeze the label, so a long file name does not force the page wider.
    lblInfo->setMinimumWidth(1);
    Top->addWidget(lblInfo, 1);
    Layout->addLayout(Top);
    auto* Bar = new QHBoxLayout();
    pbMain = new QProgressBar(this);
    pbMain->setObjectName("pbMain");
    pbMain->setRange(0, cBarMaximum);
    pbMain->setValue(0);
    pbMain->setTextVisible(false);
    lblProgress = new QLabel("0%", this);
    lblProgress->setObjectName("lblProgress");
    lblProgress->setFixedWidth(48);
    // The fixed width keeps the bar's length steady while the text grows from 0% to 100%.
    lblProgress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Bar->addWidget(pbMain, 1, Qt::AlignVCenter);
    Bar->addWidget(lblProgress);
    Layout->addLayout(Bar);
    Layout->addStretch(1);
    tmrProgress = new QTimer(this);
    // Only set up here; Recovery and TimeContinue start it.
    tmrProgress->setInterval(500);
    connect(tmrProgress, &QTimer::timeout, this, Guarded([this] { tmrProgressTimer(); }));
}

void TfrmSaveProgress::PrepareInfo()
{
    Guarded([&] {
        lblInfo->setText(ToQString(Lang::MasterSaveProgress[2]));
        pbMain->setValue(0);
        lblProgress->setText("0%");
        FOutcome = TRecoveryOutcome();
        // Paired with TaskbarProgressStop in CloseInfo, so a prepared page has to be closed.
        TaskbarProgressStart();
    })();
}

void TfrmSaveProgress::CloseInfo()
{
    frmImageSave->SetMoving(false);
    TaskbarProgressStop();
}

// Takes the bytes added since the last call, not a running total.
void TfrmSaveProgress::RecoveryProgressChanged(int64_t ASize)
{
    FRecoveredSize += ASize;
}

// Raises the total during the run. If 500 of 1000 bytes are done and 1000 are added, the fraction
// falls to a quarter, but tmrProgressTimer does not move the bar back.
void TfrmSaveProgress::RecoveryProgressAdded(int64_t ASize)
{
    FRecoverySize += ASize;
}

// Halts only the display: the timer and the moving icon. The writing itself is governed by
// ContinueRecovery.
void TfrmSaveProgress::TimePause()
{
    tmrProgress->stop();
    frmImageSave->SetMoving(false);
}

void TfrmSaveProgress::TimeContinue()
{
    tmrProgress->start();
    frmImageSave->SetMoving(true);
}

void TfrmSaveProgress::tmrProgressTimer()
{
    Guarded([&] {
        // While FCurrentFile is -1 the label keeps its earlier text.
        if (::Files != nullptr && !::Files->IsWrongNumber(FCurrentFile))
            lblInfo->setText(
                ToQString(FormatText(Lang::MasterSaveProgress[3],
                                     {TrimText(::Files->List[static_cast<size_t>(FCurrentFile)].FileInfo.strName)})));
        // A total of zero gives 0 instead of a division by zero, and the clamp holds the fraction
        // at 1 when more bytes are reported than were expected.
        const double Fraction =
            FRecoverySize > 0 ? std::clamp(static_cast<double>(FRecoveredSize) / FRecoverySize, 0.0, 1.0) : 0.0;
        // Cut off, not rounded, so 0.9999 shows 999 and 99% and the full bar waits for the last
        // byte.
        const int Value = static_cast<int>(std::trunc(Fraction * pbMain->maximum()));
        // The bar moves forward only, and the taskbar and the percent text change together with
        // it.
        if (pbMain->value() < Value) {
            pbMain->setValue(Value);
            TaskbarProgressSet(static_cast<float>(Fraction));
            lblProgress->setText(ToQString(FormatText("%d%%", {static_cast<int64_t>(std::trunc(Fraction * 100))})));
        }
    })();
}

void TfrmSaveProgress::Recovery(const TRecoveryFiles& AFiles)
{
    FOutcome = TRecoveryOutcome();
    FRecoverySize = GetRecoverySize(AFiles);
    FRecoveredSize = 0;
    FFileCount = GetRecoveryFileCount(AFiles);
    FHandled = 0;
    // The icon keeps moving after this method returns; CloseInfo or TimePause stops it.
    frmImageSave->SetMoving(true);
    if (AFiles.empty())
        return;
    try {
        // Reads the stored setting, not the options page, so ApplySettings(false) must have run
        // before.
        const std::string Path = TrimText(MasterRecoveryPath);
        TRecoveryFolder Folder(Path);
        FCurrentFile = -1;
        // A single file is named from the first tick on. Otherwise the label waits until Walk
        // reaches a file.
        if (AFiles.size() == 1 && ::Files != nullptr && !::Files->IsWrongNumber(AFiles[0].FileNumber) &&
            !::Files->List[static_cast<size_t>(AFiles[0].FileNumber)].FileInfo.blnFolder)
            FCurrentFile = AFiles[0].FileNumber;
        if (!Folder.IsOpen()) {
            FOutcome.Error = Lang::e_Message[13] + " " + ErrorCaption(Folder.ErrorCode());
            // Nothing can be written without the target folder, so the whole count is failed. The
            // timer has not started yet, so there is nothing to undo.
            FOutcome.Failed = FFileCount;
            return;
        }
        tmrProgress->start();
        // Must be set before Walk, which leaves at its first entry when the flag is off.
        ContinueRecovery = true;
        // Both answers are reset, so a choice made for all files holds for one run only.
        FCheckFileName = mrOk;
        FRenameResult = rrSkip;
        Walk(Folder, AFiles, {}, 0);
    } catch (...) {
        // Keeps a more exact error if one was set before the exception.
        if (FOutcome.Error.empty())
            FOutcome.Error = Lang::e_Message[20];
    }
    // Read before the flag is cleared below; otherwise each run would count as stopped.
    FOutcome.Stopped = FOutcome.Stopped || !ContinueRecovery;
    if (FOutcome.Stopped)
        FOutcome.Cancelled += std::max<int64_t>(0, FFileCount - FHandled);
    ContinueRecovery = false;
    tmrProgress->stop();
    // One last refresh by hand, since the progress made after the last tick would otherwise not be
    // shown.
    tmrProgressTimer();
}

void TfrmSaveProgress::Walk(TRecoveryFolder& AFolder, const TRecoveryFiles& AFiles,
                            const std::vector<std::string>& AFolders, int32_t ADepth)
{
    if (ADepth > cMaxDepth)
        return;
    Guarded([&] {
        for (const TRecoveryFile& Entry : AFiles) {
            if (::Files == nullptr || ::Files->IsWrongNumber(Entry.FileNumber))
                continue;
            ProcessMessages();
            // The flag is read right after the messages, so a stop that comes in with them takes
            // hold before the next entry. The levels above return at their own next entry.
            if (!ContinueRecovery)
                return;
            TFile& File = ::Files->List[static_cast<size_t>(Entry.FileNumber)];
            std::string Name = File.FileInfo.strName;
            if (File.FileInfo.blnFolder && !MasterRecoveryFolders) {
                // Without the folder structure the children go into the present folder. Equal
                // names from different folders then meet there and pass through the checks in
                // WriteFile.
                Walk(AFolder, Entry.Children, AFolders, ADepth + 1);
                continue;
            }
            // A name with a character that names may not contain is corrected (or the entry skipped).
            bool Valid = WrongSymbolPos(Name) == 0;
            // After mrNoToAll the question is not asked again: Valid stays false and later entries
            // with such names are skipped.
            if (!Valid && FCheckFileName != mrNoToAll) {
                FCheckFileName = CorrectFileName(Name, File.FileInfo.blnFolder);
                Valid = FCheckFileName == mrOk;
            }
            if (File.FileInfo.blnFolder) {
                if (!Valid) {
                    // A skipped folder takes its contents with it, so the files inside are counted
                    // here; a folder with 3 files adds 3 to both counters.
                    const int64_t Inside = GetRecoveryFileCount(Entry.Children);
                    FOutcome.Skipped += Inside;
                    FHandled += Inside;
                    continue;
                }
                std::vector<std::string> Names = AFolders;
                Names.push_back(SafeFileName(Name));
                std::vector<std::string> Taken;
                int32_t Error = 0;
                // Makes or opens the folder even if no file follows, so empty folders are restored
                // too.
                const int Descriptor = AFolder.OpenFolders(Names, Error, &Taken);
                if (Descriptor < 0) {
                    const int64_t Inside = GetRecoveryFileCount(Entry.Children);
                    FOutcome.Failed += Inside;
                    FHandled += Inside;
                    FOutcome.AddFailure(JoinNames(AFolders, SafeFileName(Name)), ErrorCaption(Error));
                    continue;
                }
                // Files are addressed by their folder names, so the descriptor is not needed
                // further. Closing it before going down keeps a deep tree from holding one open
                // per level.
                TRecoveryFolder::CloseDescriptor(Descriptor);
                // The children go under Taken, the names reported back by OpenFolders, not under
                // the ones asked for.
                Walk(AFolder, Entry.Children, Taken, ADepth + 1);
                continue;
            }
            // Set after the folder branch, so the progress label names files and not folders.
            FCurrentFile = Entry.FileNumber;
            if (!Valid) {
                ++FOutcome.Skipped;
                ++FHandled;
                continue;
            }
            WriteFile(AFolder, File, AFolders, Name, AFiles.size() > 1);
        }
    })();
}

// Settles what happens when the name is taken. FRenameResult outlives the call, so an answer given
// for all files decides later ones without a dialog.
void TfrmSaveProgress::WriteFile(TRecoveryFolder& AFolder, TFile& AFile, const std::vector<std::string>& AFolders,
                                 const std::string& AName, bool AShowAll)
{
    std::string Name = SafeFileName(AName);
    if (!AFolder.Exists(AFolders, Name)) {
        Write(AFolder, AFile, AFolders, Name, false);
        return;
    }
    // Only the answers for all are tested here; a single rrSkip or rrReplace from an earlier file
    // does not match and the user is asked again.
    if (FRenameResult == rrSkipAll) {
        ++FOutcome.Skipped;
        ++FHandled;
        return;
    }
    if (FRenameResult == rrReplaceAll) {
        Write(AFolder, AFile, AFolders, Name, true);
        return;
    }
    // A name typed in the dialog that is taken too brings the dialog back, numbered from that name.
    for (int32_t Round = 0; Round < 1000; ++Round) {
        std::string Proposal;
        // Looks for the first free numbered name, starting at 2.
        for (int32_t Number = 2; Number <= 100000; ++Number) {
            Proposal = NumberedName(Name, Number);
            if (!AFolder.Exists(AFolders, Proposal))
                break;
        }
        // Placed after the search because it needs the free name just found.
        if (FRenameResult == rrRenameAll) {
            Write(AFolder, AFile, AFolders, Proposal, false);
            return;
        }
        std::string Typed;
        AskFileExists(Name, JoinNames({AFolder.Path()}, JoinNames(AFolders, "")), Proposal, true, false, AShowAll,
                      FRenameResult, Typed);
        switch (FRenameResult) {
        case rrCancel:
            // The file is not counted as handled here, so Recovery adds it to the cancelled ones
            // with the rest.
            ContinueRecovery = false;
            FOutcome.Stopped = true;
            return;
        case rrReplace:
        case rrReplaceAll:
            Write(AFolder, AFile, AFolders, Name, true);
            return;
        case rrRename:
            // A typed name gets the same cleaning as a recovered one before it is looked up.
            Name = SafeFileName(Typed);
            if (!AFolder.Exists(AFolders, Name)) {
                Write(AFolder, AFile, AFolders, Name, false);
                return;
            }
            continue;
        case rrRenameAll:
            Write(AFolder, AFile, AFolders, Proposal, false);
            return;
        // Covers skipping one file and skipping all; the second is remembered in FRenameResult.
        default:
            ++FOutcome.Skipped;
            ++FHandled;
            return;
        }
    }
    // Reached after 1000 typed names that were all taken; the file is then skipped so that the
    // counts still add up.
    ++FOutcome.Skipped;
    ++FHandled;
}

void TfrmSaveProgress::Write(TRecoveryFolder& AFolder, TFile& AFile, const std::vector<std::string>& AFolders,
                             const std::string& AName, bool AReplace)
{
    TRecoveryTarget Target;
    Target.Folders = AFolders;
    Target.Name = AName;
    Target.ReplaceExisting = AReplace;
    TRecoveryResult Result = General->Recovery(AFolder, AFile, Target);
    // Streams need a main file to hang on, so they follow only when it was neither stopped nor
    // failed and has a name.
    if (MasterRecoveryADS && Result.Status != rsStopped && Result.Status != rsFailed && !Result.Name.empty()) {
        // The streams go to the file under the name it took.
        TRecoveryTarget Main = Target;
        Main.Name = Result.Name;
        Main.ReplaceExisting = false;
        const TRecoveryResult Streams = General->RecoveryAllADS(AFolder, AFile, Main);
        const int64_t Written = Result.BytesWritten;
        Result.Add(Streams);
        // The byte count of the main file is put back after the merge, so the streams do not
        // change it.
        Result.BytesWritten = Written;
    }
    // Counted once, after the streams are merged in, so a file and its streams make one entry in
    // the outcome.
    Count(AFolder, JoinNames(AFolders, Result.Name.empty() ? AName : Result.Name), Result);
}

void TfrmSaveProgress::Count(TRecoveryFolder& AFolder, const std::string& AShownName, TRecoveryResult& AResult)
{
    ++FHandled;
    switch (AResult.Status) {
    case rsWhole:
        ++FOutcome.Written;
        break;
    case rsPartial:
        ++FOutcome.Partial;
        // A partial file stays on the disk but is listed among the failures too, so the user can
        // see which one is incomplete.
        FOutcome.AddFailure(AShownName, Lang::MasterFinish[13]);
        break;
    case rsStopped:
    case rsFailed: {
        // What a stopped or failed file left is no recovered file: it goes again.
        for (auto Target = AResult.Targets.rbegin(); Target != AResult.Targets.rend(); ++Target) {
            int32_t Error = 0;
            // The error of the removal is not reported; the listed cause stays the one that ended
            // the writing.
            AFolder.RemoveWritten(*Target, Error);
        }
        if (AResult.Status == rsStopped) {
            // Already counted as handled above, so Recovery does not add this file to the
            // cancelled ones a second time.
            ++FOutcome.Cancelled;
            FOutcome.Stopped = true;
        } else {
            ++FOutcome.Failed;
            FOutcome.AddFailure(AShownName, ErrorCaption(AResult.ErrorCode));
        }
        break;
    }
    }
}
