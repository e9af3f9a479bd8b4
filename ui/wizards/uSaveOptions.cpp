// The options page of saving to a folder, and the target checks.
#include "uSaveOptions.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStorageInfo>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <set>

namespace {

// A FAT file system holds no file above 4 GiB - 1.
constexpr int64_t cFATFileLimit = 4294967295LL;

// A label's text as the name of the box it stands for: without its accelerator mark and colon.
QString AccessibleLabel(QString AText)
{
    AText.remove(QLatin1Char('&'));
    // Trims from the end until neither mark is left, so "&Path: " becomes "Path" whatever the
    // order of colon and blanks.
    while (AText.endsWith(QLatin1Char(':')) || AText.endsWith(QLatin1Char(' ')))
        AText.chop(1);
    return AText;
}

QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// Null stands for a missing file list as well as for a wrong index. The pointer leads into
// ::Files->List, so use it at once and do not keep it across a change of that list.
const TFile* FileOf(int32_t AFileIndex)
{
    if (::Files == nullptr || ::Files->IsWrongNumber(AFileIndex))
        return nullptr;
    return &::Files->List[static_cast<size_t>(AFileIndex)];
}

// Visits every entry of the tree whose index is valid, with a depth limit against a tree that
// refers to itself.
void ForEachEntry(const TRecoveryFiles& AFiles, const std::function<void(const TFile&)>& AVisit, int32_t ADepth = 0)
{
    // Depths 0 to 4096 are visited; anything deeper is left out without an error.
    if (ADepth > 4096)
        return;
    for (const TRecoveryFile& Entry : AFiles) {
        if (const TFile* File = FileOf(Entry.FileNumber))
            AVisit(*File);
        // The children are visited even when the entry's own index is wrong, and after their
        // parent when it is valid.
        ForEachEntry(Entry.Children, AVisit, ADepth + 1);
    }
}

// Adds the shared closing question to the given text. Only OK gives true, so any other result of
// the box counts as a refusal.
bool Warn(const std::string& AText)
{
    return ShowMessage(AText + "\r\n" + Lang::e_Message[3], mtWarning, mbOKCancel) == mrOk;
}

} // namespace

int64_t GetRecoverySize(const TRecoveryFiles& AFiles)
{
    int64_t Result = 0;
    ForEachEntry(AFiles, [&Result](const TFile& AFile) {
        // The builtin stores the wrapped sum and reports the overflow, and the next line then puts
        // INT64_MAX in its place. From there each further positive size overflows again, so the
        // total stays at the maximum instead of turning negative.
        if (!AFile.FileInfo.blnFolder && AFile.FileInfo.aSize > 0 &&
            __builtin_add_overflow(Result, AFile.FileInfo.aSize, &Result))
            Result = INT64_MAX;
    });
    return Result;
}

int64_t GetRecoveryFileCount(const TRecoveryFiles& AFiles)
{
    int64_t Result = 0;
    // Files of size zero count here although they add nothing to GetRecoverySize. An index that
    // stands in the tree twice counts twice.
    ForEachEntry(AFiles, [&Result](const TFile& AFile) { Result += AFile.FileInfo.blnFolder ? 0 : 1; });
    return Result;
}

bool HasFileAboveFATLimit(const TRecoveryFiles& AFiles)
{
    bool Result = false;
    ForEachEntry(AFiles, [&Result](const TFile& AFile) {
        // The limit itself still fits: 4294967295 bytes pass, 4294967296 is the first size
        // reported. Once true, the result stays true for the rest of the walk.
        Result = Result || (!AFile.FileInfo.blnFolder && AFile.FileInfo.aSize > cFATFileLimit);
    });
    return Result;
}

std::vector<int32_t> GetRecoveryDrives(const TRecoveryFiles& AFiles)
{
    // The set keeps a drive once however many files come from it, and returns the numbers in
    // ascending order. Folders contribute their drive too.
    std::set<int32_t> Result;
    ForEachEntry(AFiles, [&Result](const TFile& AFile) {
        if (::Drives != nullptr && !::Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
            Result.insert(AFile.FileInfo.aDriveNumber);
    });
    return {Result.begin(), Result.end()};
}

bool ConfirmUncheckedTarget()
{
    return Warn(Lang::e_Message[21]);
}

bool ConfirmTargetApartFromSources(const std::string& APath, const TRecoveryFiles& AFiles)
{
    const std::vector<int32_t> Sources = GetRecoveryDrives(AFiles);
    // With no known source drive there is nothing to compare the target with, so the user is not
    // asked.
    if (Sources.empty() || ::Drives == nullptr)
        return true;
    // Apart passes without a question. Shared and unknown each ask with a text of their own, and
    // the user's answer becomes the result.
    switch (::Drives->GetTargetOverlap(APath, Sources)) {
    case toApart:
        return true;
    case toShared:
        return Warn(Lang::e_Message[2]);
    case toUnknown:
        return ConfirmUncheckedTarget();
    }
    return true;
}

std::string TargetDiskOf(const std::string& APath)
{
    try {
        if (APath.empty())
            return {};
        std::error_code Error;
        std::filesystem::path Path = std::filesystem::absolute(APath, Error);
        // The target folder may not exist yet, so the path is climbed to the nearest folder that
        // does. With only /mnt/usb present, /mnt/usb/new/sub is looked up as /mnt/usb.
        while (!Path.empty() && !std::filesystem::exists(Path, Error)) {
            // The root is its own parent; without this test the climb would not end there.
            if (Path.parent_path() == Path)
                return {};
            Path = Path.parent_path();
        }
        const QStorageInfo Storage(ToQString(Path.string()));
        return Storage.isValid() ? Storage.rootPath().toStdString() : std::string();
    } catch (...) {
        // An exception gives the same answer as an unknown disk, an empty string, so callers have
        // one case to handle.
        return {};
    }
}

bool FilterUnknownSymbolKey(QLineEdit* AEdit, QEvent* AEvent)
{
    if (AEvent->type() != QEvent::KeyPress)
        return false;
    const QString Typed = static_cast<QKeyEvent*>(AEvent)->text();
    // Keys without printable text, such as the arrows or Backspace, go on to the edit and keep
    // their usual effect.
    if (Typed.isEmpty() || !Typed.at(0).isPrint())
        return false;
    // The whole text is replaced, not extended: typing "-" over "_" leaves "-".
    if (WrongSymbolPos(Typed.toStdString()) == 0)
        AEdit->setText(Typed.left(1));
    // A refused character is taken as well; if it went on, the edit would insert it by itself.
    return true;
}

TfrmSaveOptions::TfrmSaveOptions(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmSaveOptions");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(32, 28, 32, 20);
    Layout->setSpacing(10);
    auto* PathRow = new QHBoxLayout();
    lblPath = new QLabel("Path:", this);
    lblPath->setObjectName("lblPath");
    edPath = new QLineEdit(this);
    edPath->setObjectName("edPath");
    btnPath = new QPushButton("...", this);
    btnPath->setObjectName("btnPath");
    btnPath->setFixedWidth(32);
    PathRow->addWidget(lblPath);
    PathRow->addWidget(edPath, 1);
    PathRow->addWidget(btnPath);
    Layout->addLayout(PathRow);
    lblSpaceRequired = new QLabel(this);
    lblSpaceRequired->setObjectName("lblSpaceRequired");
    lblSpaceAvailable = new QLabel(this);
    lblSpaceAvailable->setObjectName("lblSpaceAvailable");
    Layout->addWidget(lblSpaceRequired);
    Layout->addWidget(lblSpaceAvailable);
    Layout->addSpacing(12);
    cbRestoreFolders = new QCheckBox("Restore folders structure", this);
    cbRestoreFolders->setObjectName("cbRestoreFolders");
    // The ticks and texts set here hold only until PrepareInfo puts in the translated texts and
    // the stored settings.
    cbRestoreFolders->setChecked(true);
    cbRecoveryADS = new QCheckBox("Recovery alternate data streams (NTFS only)", this);
    cbRecoveryADS->setObjectName("cbRecoveryADS");
    Layout->addWidget(cbRestoreFolders);
    Layout->addWidget(cbRecoveryADS);
    auto* Replace = new QHBoxLayout();
    cbReplaceSymbols = new QCheckBox("Replace all unknown symbols in filename with", this);
    cbReplaceSymbols->setObjectName("cbReplaceSymbols");
    edUnknownSymbols = new QLineEdit("_", this);
    edUnknownSymbols->setObjectName("edUnknownSymbols");
    // Matches the box beside it, which starts unticked; cbReplaceSymbolsChange keeps the two in
    // step later.
    edUnknownSymbols->setEnabled(false);
    edUnknownSymbols->setFixedWidth(28);
    edUnknownSymbols->setAlignment(Qt::AlignCenter);
    Replace->addWidget(cbReplaceSymbols);
    Replace->addSpacing(8);
    Replace->addWidget(edUnknownSymbols);
    Replace->addStretch(1);
    Layout->addLayout(Replace);
    Layout->addStretch(1);

    edUnknownSymbols->installEventFilter(this);
    connect(btnPath, &QPushButton::clicked, this, Guarded([this] { btnPathClick(); }));
    connect(edPath, &QLineEdit::textChanged, this, Guarded([this] { edPathChangeTracking(); }));
    connect(cbReplaceSymbols, &QCheckBox::toggled, this, Guarded([this] { cbReplaceSymbolsChange(); }));
}

bool TfrmSaveOptions::eventFilter(QObject* AObject, QEvent* AEvent)
{
    if (AObject == edUnknownSymbols && FilterUnknownSymbolKey(edUnknownSymbols, AEvent))
        return true;
    return QWidget::eventFilter(AObject, AEvent);
}

void TfrmSaveOptions::PrepareInfo(const TRecoveryFiles& AFiles)
{
    Guarded([&] {
        // The remembered disk is forgotten before the settings are applied, so the free space is
        // read anew even if the page opens on the same disk again.
        FSpaceAvailable = -1;
        FSpaceRequired = 0;
        FLastPath.clear();
        // Set first, because the accessible names below are made from this label's text.
        lblPath->setText(ToQString(Lang::MasterSaveOptions[2]));
        // For screen readers the box is named by its label and described by the page.
        edPath->setAccessibleName(AccessibleLabel(lblPath->text()));
        edPath->setAccessibleDescription(ToQString(Lang::MasterSaveOptions[1]));
        // The button shows only dots, so its spoken name borrows the label: "Path:" gives "Path
        // ...".
        btnPath->setAccessibleName(AccessibleLabel(lblPath->text()) + QStringLiteral(" ..."));
        btnPath->setAccessibleDescription(ToQString(Lang::MasterSaveOptions[0]));
        cbRestoreFolders->setText(ToQString(Lang::MasterSaveOptions[4]));
        cbRecoveryADS->setText(ToQString(Lang::MasterSaveOptions[5]));
        cbReplaceSymbols->setText(ToQString(Lang::MasterSaveOptions[6]));
        for (QWidget* Box : {static_cast<QWidget*>(cbRestoreFolders), static_cast<QWidget*>(cbRecoveryADS),
                             static_cast<QWidget*>(cbReplaceSymbols)})
            FitControlWidth(Box, 14, 0);
        ApplySettings(true);
        // ApplySettings reaches this through textChanged only when the path text really changes.
        // The direct call covers an unchanged path, and FLastPath makes it cheap when the disk was
        // already read.
        UpdateSpaceAvailable();
        FSpaceRequired = GetRecoverySize(AFiles);
        lblSpaceRequired->setText(ToQString(FormatText(Lang::MasterSaveOptions[9], {GetSizeCaption(FSpaceRequired)})));
    })();
}

void TfrmSaveOptions::PostInfo()
{
    // Only a blank path disables Next: three spaces count as empty. Whether the folder is usable
    // is left to CanProcess.
    if (OnSetNextEnabled)
        OnSetNextEnabled(this, !TrimText(edPath->text().toStdString()).empty());
}

void TfrmSaveOptions::ApplySettings(bool ToForm)
{
    if (ToForm) {
        std::string Path = MasterRecoveryPath;
        // The default folder goes into the edit only; the stored setting stays blank until
        // ApplySettings(false) writes it.
        if (TrimText(Path).empty())
            Path = GetDefaultRecoveryFolder();
        edPath->setText(ToQString(Path));
        cbRestoreFolders->setChecked(MasterRecoveryFolders);
        cbRecoveryADS->setChecked(MasterRecoveryADS);
        cbReplaceSymbols->setChecked(MasterRecoveryReplaceSymbols);
        edUnknownSymbols->setText(ToQString(MasterRecoveryUnknownSymbols));
        // Called directly, since toggled is not sent when the stored tick equals the present one.
        cbReplaceSymbolsChange();
    } else {
        // Trimmed in the same way as in CanProcess, so the stored path is the one that was
        // checked.
        MasterRecoveryPath = TrimText(edPath->text().toStdString());
        MasterRecoveryFolders = cbRestoreFolders->isChecked();
        MasterRecoveryADS = cbRecoveryADS->isChecked();
        MasterRecoveryReplaceSymbols = cbReplaceSymbols->isChecked();
        MasterRecoveryUnknownSymbols = edUnknownSymbols->text().toStdString();
    }
}

// Asks in a fixed order: shared storage, free space, FAT limit. The first Cancel ends the checks,
// so later questions are not shown.
bool TfrmSaveOptions::CanProcess(const TRecoveryFiles& AFiles)
{
    try {
        const std::string Path = TrimText(edPath->text().toStdString());
        if (!ConfirmTargetApartFromSources(Path, AFiles))
            return false;
        // Unknown space is kept as -1 and raises no question. With 131072 bytes free and
        // 4294967296 required, the warning appears.
        if (FSpaceAvailable > 0 && FSpaceAvailable < FSpaceRequired && !Warn(Lang::s_SaveImage[8]))
            return false;
        if (HasFileAboveFATLimit(AFiles) && ::Drives != nullptr && ::Drives->IsDiskFAT(Path) &&
            !Warn(Lang::e_Message[18]))
            return false;
        return true;
    } catch (...) {
        // A check that failed says nothing about the target: the user decides, once.
        return ConfirmUncheckedTarget();
    }
}

void TfrmSaveOptions::btnPathClick()
{
    Guarded([&] {
        std::string Folder = TrimText(edPath->text().toStdString());
        // Folder goes in as the present path and comes back as the choice. OnSelectFolder, when
        // set, takes the place of the dialog.
        const bool Chosen = OnSelectFolder ? OnSelectFolder(Lang::MasterSaveOptions[7], Folder)
                                           : SelectFolderDialog(Lang::MasterSaveOptions[7], {}, Folder, true, this);
        // Setting the text sends textChanged, which updates Next and the free space; a cancelled
        // or blank choice leaves the path as it was.
        if (Chosen && !TrimText(Folder).empty())
            edPath->setText(ToQString(Folder));
    })();
}

void TfrmSaveOptions::edPathChangeTracking()
{
    PostInfo();
    UpdateSpaceAvailable();
}

void TfrmSaveOptions::cbReplaceSymbolsChange()
{
    edUnknownSymbols->setEnabled(cbReplaceSymbols->isChecked());
    // The focus moves only on a visible page, so loading the settings beforehand does not pull it
    // away from another control.
    if (isVisible() && edUnknownSymbols->isEnabled())
        edUnknownSymbols->setFocus();
}

// Runs on each change of the path text, so it remembers the last disk read and asks again only
// when the disk differs.
void TfrmSaveOptions::UpdateSpaceAvailable()
{
    try {
        const std::string Disk = TargetDiskOf(TrimText(edPath->text().toStdString()));
        if (Disk.empty()) {
            FLastPath.clear();
            lblSpaceAvailable->clear();
            return;
        }
        // Typing on from /mnt/usb/a to /mnt/usb/ab stays on one disk, and the shown figure is
        // kept.
        if (Disk == FLastPath)
            return;
        int64_t Free = 0;
        if (::Drives != nullptr && ::Drives->GetDiskFreeSpace(TrimText(edPath->text().toStdString()), Free)) {
            FSpaceAvailable = Free;
            // Remembered only after a successful reading; a failed one clears it, so the next
            // change of the text tries again.
            FLastPath = Disk;
            lblSpaceAvailable->setText(ToQString(FormatText(Lang::MasterSaveOptions[10], {GetSizeCaption(Free)})));
        } else {
            FLastPath.clear();
            FSpaceAvailable = -1;
            lblSpaceAvailable->clear();
        }
    } catch (...) {
        FLastPath.clear();
        lblSpaceAvailable->clear();
    }
}
