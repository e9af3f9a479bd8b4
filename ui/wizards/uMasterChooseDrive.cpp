// The choose-drive page of the analysis wizard.
#include "uMasterChooseDrive.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "uFileView.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace {

// The list's sort column and direction, kept while the program runs.
int32_t SortColumn = 0;
// Either 1 or -1, used as a factor on the result of a comparison.
int32_t SortDirection = 1;

// Passed to AddItem as the group of a custom folder, where a drive passes the number from
// GetViewGroup.
constexpr int32_t cCustomFolderGroup = 3;

// The options link: the menu opens under it on a press of the left button.
class TOptionsLabel : public QLabel
{
public:
    using QLabel::QLabel;
    std::function<void()> OnLeftDown;

protected:
    void mousePressEvent(QMouseEvent* AEvent) override
    {
        if (AEvent->button() == Qt::LeftButton && OnLeftDown)
            OnLeftDown();
    }
};

// The higher rank comes first in ascending order, because CompareDrives subtracts the first
// drive's rank from the second's. The order of the tests matters: a volume gets 4 or 5 even if it
// is also found or mounted, and a found drive gets 2 even if it is mounted.
int32_t KindRank(TDrives& AList, int32_t ADrive)
{
    if (AList.IsVolume(ADrive))
        return AList.IsRemovable(ADrive) ? 4 : 5;
    if (AList.IsFound(ADrive))
        return 2;
    if (AList.IsMounted(ADrive))
        return 1;
    return 3;
}

// A drive tool whose window exists: the commands of the others stay disabled.
bool HasTool(TDiskToolKind AKind)
{
    return Services.DiskTools != nullptr && Services.DiskTools->HasTool(AKind);
}

} // namespace

// Changes only the stored settings. An open page is not sorted again here; a page takes them over
// in PrepareInfo.
void ResetChooseDriveSort()
{
    SortColumn = 0;
    SortDirection = 1;
}

TfrmMasterChooseDrive::TfrmMasterChooseDrive(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmMasterChooseDrive");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(16, 12, 16, 8);
    FFileView = new TFileView(this);
    FFileView->setObjectName("FFileView");
    FFileView->SetMultiselect(false);
    FFileView->SetShowGroups(true);
    FFileView->SetShowEmptyGroups(false);
    FFileView->SetShowHeader(true);
    FFileView->SetColumnClick(true);
    FFileView->SetShowIcons(true);
    FFileView->SetViewStyle(vsDetails);
    Layout->addWidget(FFileView, 1);

    auto* Buttons = new QHBoxLayout();
    Buttons->addStretch(1);
    auto* Options = new TOptionsLabel(this);
    Options->setObjectName("lblOptions");
    Options->setTextFormat(Qt::PlainText);
    Options->setCursor(Qt::PointingHandCursor);
    Options->setStyleSheet("color: #5092D9;");
    // The lambda reads pmMain and lblOptions when the link is pressed, not now, which is why it
    // can be set before either has its value.
    Options->OnLeftDown = Guarded([this] { pmMain->popup(lblOptions->mapToGlobal(QPoint(0, lblOptions->height()))); });
    lblOptions = Options;
    Buttons->addWidget(lblOptions);
    Layout->addLayout(Buttons);

    pmMain = new QMenu(this);
    // Makes an action owned by the page and ties it to one of the page's methods. It has no text
    // yet; ChangeLanguage sets that.
    auto NewAction = [this](const char* AName, void (TfrmMasterChooseDrive::*AHandler)()) {
        auto* Action = new QAction(this);
        Action->setObjectName(AName);
        connect(Action, &QAction::triggered, this,
                Guarded([this, AHandler] { Guarded([&] { (this->*AHandler)(); })(); }));
        return Action;
    };
    actCreateImage = NewAction("actCreateImage", &TfrmMasterChooseDrive::actCreateImageExecute);
    actMountImage = NewAction("actMountImage", &TfrmMasterChooseDrive::actMountImageExecute);
    actFindPartitions = NewAction("actFindPartitions", &TfrmMasterChooseDrive::actFindPartitionsExecute);
    actCreateVirtualPartition =
        NewAction("actCreateVirtualPartition", &TfrmMasterChooseDrive::actCreateVirtualPartitionExecute);
    actCloseDisk = NewAction("actCloseDisk", &TfrmMasterChooseDrive::actCloseDiskExecute);
    actAddCustomFolder = NewAction("actAddCustomFolder", &TfrmMasterChooseDrive::actAddCustomFolderExecute);
    pmMain->addAction(actCreateImage);
    pmMain->addAction(actMountImage);
    pmMain->addSeparator();
    pmMain->addAction(actFindPartitions);
    pmMain->addAction(actCreateVirtualPartition);
    pmMain->addAction(actCloseDisk);
    pmMain->addSeparator();
    pmMain->addAction(actAddCustomFolder);

    FFileView->OnDblClick = Guarded([this](QObject*) {
        if (IsSelected() && OnNextClick)
            OnNextClick(this);
    });
    FFileView->OnKeyDown = Guarded([this](QObject*, int32_t& AKey, char32_t&, Qt::KeyboardModifiers) {
        if ((AKey == Qt::Key_Return || AKey == Qt::Key_Enter) && OnNextClick) {
            AKey = 0;
            OnNextClick(this);
        }
    });
    // While FUpdating is set the selection may change as the list is rebuilt, so the actions are
    // not refreshed for those steps; PostInfo or the command concerned does it afterwards.
    FFileView->OnSelChanged = Guarded([this](QObject*) {
        if (!FUpdating)
            UpdateActions();
    });
    // The tag of an item is its index in Files->List, not a drive number. The callbacks for text,
    // icon and order all start from that index and find the drive or custom folder through it.
    FFileView->OnGetData = Guarded([this](int32_t ATag, int32_t AColumn, bool&) { return GetItemText(ATag, AColumn); });
    FFileView->OnGetImageIndex = Guarded([this](int32_t ATag) { return GetItemImageIndex(ATag); });
    FFileView->OnCompare = Guarded([this](int32_t A, int32_t B, bool) { return CompareItems(A, B); });
    FFileView->OnColumnClick = Guarded([this](int32_t AColumn) { SortByColumn(AColumn); });

    // The order of the columns is a contract: RenameColumn in ChangeLanguage, the cases in
    // GetItemText and those in CompareDrives use the same numbers 0 to 4.
    FFileView->AddColumn(200, Qt::AlignLeft, Lang::e_Files[11]);
    FFileView->AddColumn(160, Qt::AlignLeft, Lang::e_Files[12]);
    FFileView->AddColumn(90, Qt::AlignRight, Lang::e_Files[13]);
    FFileView->AddColumn(90, Qt::AlignRight, Lang::e_Drives[28]);
    FFileView->AddColumn(110, Qt::AlignLeft, Lang::e_Drives[29]);
    AddDriveGroups(*FFileView);
}

TfrmMasterChooseDrive::~TfrmMasterChooseDrive()
{
    // Dropped before the columns go, so that a selection change reported during the teardown
    // cannot call UpdateActions on a page being destroyed.
    FFileView->OnSelChanged = nullptr;
    FFileView->DeleteColumns();
}

void TfrmMasterChooseDrive::ChangeLanguage()
{
    FFileView->SetAccessibleTexts(QStringLiteral("Drives"), QString::fromStdString(Lang::MasterChooseDrive[1]));
    actFindPartitions->setText(QString::fromStdString(Lang::Menu[11]));
    actCreateVirtualPartition->setText(QString::fromStdString(Lang::Menu[35]));
    actCreateImage->setText(QString::fromStdString(Lang::Menu[52]));
    actMountImage->setText(QString::fromStdString(Lang::Menu[54]));
    actCloseDisk->setText(QString::fromStdString(Lang::e_Controls[34]));
    actAddCustomFolder->setText(QString::fromStdString(Lang::e_Controls[33]));
    lblOptions->setText(QString::fromStdString(Lang::e_Controls[32]));
    // Renames the columns in place, so their numbers and the sort column stay valid when the
    // language changes.
    FFileView->RenameColumn(0, Lang::e_Files[11]);
    FFileView->RenameColumn(1, Lang::e_Files[12]);
    FFileView->RenameColumn(2, Lang::e_Files[13]);
    FFileView->RenameColumn(3, Lang::e_Drives[28]);
    FFileView->RenameColumn(4, Lang::e_Drives[29]);
}

void TfrmMasterChooseDrive::PrepareInfo(TAnalyseMasterGetSelectedDrive AOnGetSelectedDrive)
{
    try {
        FOnGetSelectedDrive = std::move(AOnGetSelectedDrive);
        // The sort settings belong to the program and not to the page, so a new page opens in the
        // order last chosen. They must be set before FillList, which sorts at its end.
        FFileView->SetSortIndex(SortColumn);
        FFileView->SetSortReverse(SortDirection);
        FUpdating = true;
        ChangeLanguage();
        FillList();
        FUpdating = false;
    } catch (...) {
        // Has to be cleared on failure too: left set, it would make the page ignore later
        // selection changes and added drives.
        FUpdating = false;
    }
}

// The second half of opening the page, to be called after PrepareInfo has filled the list, since
// it selects one of the items.
void TfrmMasterChooseDrive::PostInfo()
{
    Guarded([&] {
        if (FOnGetSelectedDrive) {
            // The callback gives the tag of an item, that is a file index; a negative value clears
            // the selection.
            const int32_t Item = FOnGetSelectedDrive();
            FFileView->SetSelectedItems(Item >= 0 ? std::vector<int32_t>{Item} : std::vector<int32_t>{});
        }
        // Called outright because the selection may be the same as before, or there may be no
        // callback at all.
        UpdateActions();
        SetFocus();
    })();
}

void TfrmMasterChooseDrive::SetFocus()
{
    FFileView->SetFocus();
}

std::vector<int32_t> TfrmMasterChooseDrive::Items() const
{
    return FFileView->Items();
}

// Turns a file index into the number of the drive it lies on, or -1 if there is no file list or
// the index is outside it.
int32_t TfrmMasterChooseDrive::DriveOf(int32_t AFileIndex) const
{
    if (::Files == nullptr || ::Files->IsWrongNumber(AFileIndex))
        return -1;
    return ::Files->List[static_cast<size_t>(AFileIndex)].FileInfo.aDriveNumber;
}

void TfrmMasterChooseDrive::FillList()
{
    FFileView->BeginUpdate();
    Guarded([&] {
        FFileView->ClearItems();
        if (::Files != nullptr && ::Drives != nullptr) {
            const int64_t Count = static_cast<int64_t>(::Files->List.size());
            // Counts in 64 bits but stops at INT32_MAX, because item tags are 32-bit and a larger
            // index would not survive the cast.
            for (int64_t I = 0; I < Count && I <= INT32_MAX; ++I) {
                const auto Index = static_cast<int32_t>(I);
                // The root of a sub-drive gets no item of its own; SelectDrive goes to the parent
                // drive for it.
                if (::Files->IsRootDir(I) && !::Drives->IsSubDrive(DriveOf(Index)))
                    AddDriveItem(Index);
                else if (::Files->IsCustomFolder(I))
                    AddCustomFolderItem(Index);
            }
        }
        FFileView->Update();
        FFileView->Sort(true);
    })();
    FFileView->EndUpdate();
}

void TfrmMasterChooseDrive::AddDriveItem(int32_t AFileIndex)
{
    const int32_t Drive = DriveOf(AFileIndex);
    // Tested before the lines below use the number as an index into Drives->List. Hidden drives
    // are left out as well.
    if (Drive < 0 || ::Drives->IsWrongNumber(Drive) || ::Drives->IsHidden(Drive))
        return;
    // A RAID with fields still undetected is not offered for analysis. If Raid is not there the
    // question cannot be asked, and the drive is listed.
    if (::Drives->IsRaid(Drive) && ::Raid != nullptr &&
        ::Raid->HasUndetectedFields(::Drives->List[static_cast<size_t>(Drive)].RaidInfo))
        return;
    FFileView->AddItem(AFileIndex, ::Drives->GetViewGroup(Drive));
}

void TfrmMasterChooseDrive::AddCustomFolderItem(int32_t AFileIndex)
{
    if (::Files != nullptr && !::Files->IsWrongNumber(AFileIndex))
        FFileView->AddItem(AFileIndex, cCustomFolderGroup);
}

bool TfrmMasterChooseDrive::IsSelected() const
{
    return FFileView->SelCount() > 0;
}

TAnalyseChosenObject TfrmMasterChooseDrive::ChosenObject() const
{
    TAnalyseChosenObject Result;
    Result.aType = actDrive;
    // The answer for "nothing chosen": type actDrive with drive -1. The type alone therefore does
    // not prove a selection, and callers have to test the number too.
    Result.DriveNumber = -1;
    Result.CustomFolderNumber = 0;
    try {
        const std::vector<int32_t> Selected = FFileView->SelectedItems();
        if (Selected.empty() || ::Files == nullptr || ::Files->IsWrongNumber(Selected.front()))
            return Result;
        const int32_t Index = Selected.front();
        const int32_t Custom = ::Files->GetCustomFolder(Index);
        if (Custom >= 0) {
            Result.aType = actCustomFolder;
            Result.CustomFolderNumber = Custom;
        }
        // Set for a custom folder as well, to the drive its file entry lies on, so a caller that
        // wants a drive must look at aType first.
        Result.DriveNumber = DriveOf(Index);
    } catch (...) {
        return Result;
    }
    return Result;
}

void TfrmMasterChooseDrive::UpdateActions()
{
    Guarded([&] {
        const TAnalyseChosenObject Chosen = ChosenObject();
        // False for a custom folder although that also carries a drive number, so the image and
        // close commands stay off for folders.
        const bool IsDrive = IsSelected() && Chosen.aType == actDrive && Chosen.DriveNumber >= 0;
        const bool HasDrives = ::Drives != nullptr && ::Drives->Count() > 0;
        // Without a handler the command is hidden; with one it is shown but stays disabled until
        // there is a drive.
        actAddCustomFolder->setVisible(static_cast<bool>(OnAddCustomFolder));
        actAddCustomFolder->setEnabled(HasDrives);
        actCreateImage->setEnabled(HasTool(tkSaveImage) && IsDrive && !::Drives->IsMounted(Chosen.DriveNumber));
        actCreateVirtualPartition->setEnabled(HasTool(tkVirtualPartition) && HasDrives);
        actFindPartitions->setEnabled(HasTool(tkFindPartitions) && HasDrives);
        actMountImage->setEnabled(static_cast<bool>(OnMountImage));
        actCloseDisk->setEnabled(Services.DriveModel != nullptr && IsDrive &&
                                 ::Drives->CanCloseDisk(Chosen.DriveNumber));
        // Next needs only a selected item, so unlike the drive commands it is also enabled for a
        // custom folder.
        if (OnSetNextEnabled)
            OnSetNextEnabled(this, IsSelected());
    })();
}

void TfrmMasterChooseDrive::actAddCustomFolderExecute()
{
    if (!OnAddCustomFolder)
        return;
    const std::string Path = BrowseForFolder();
    if (Path.empty())
        return;
    // The result is an index into Folders->CustomFolders, not an item tag. A negative one leaves
    // the list and the selection as they were.
    const int32_t Index = OnAddCustomFolder(Path);
    if (Index >= 0) {
        // The list must be filled again first: the new folder has no item to select until then.
        FillList();
        SelectCustomFolder(Index);
    }
}

void TfrmMasterChooseDrive::actCloseDiskExecute()
{
    const TAnalyseChosenObject Chosen = ChosenObject();
    // The conditions are tested again here and do not rely on the action having been disabled.
    if (Services.DriveModel == nullptr || Chosen.aType != actDrive || ::Drives == nullptr ||
        !::Drives->CanCloseDisk(Chosen.DriveNumber))
        return;
    std::vector<int32_t> List{Chosen.DriveNumber};
    // The list is not refreshed here; DriveDeleted is the method that fills it again and picks a
    // new selection.
    Services.DriveModel->Drives().CloseDisks(List);
}

void TfrmMasterChooseDrive::actCreateImageExecute()
{
    const TAnalyseChosenObject Chosen = ChosenObject();
    if (HasTool(tkSaveImage) && IsSelected() && Chosen.aType == actDrive && Chosen.DriveNumber >= 0)
        Services.DiskTools->ShowSaveImage({Chosen.DriveNumber});
}

void TfrmMasterChooseDrive::actCreateVirtualPartitionExecute()
{
    if (!HasTool(tkVirtualPartition))
        return;
    // SelectDrive ignores a number outside the drive list, so such a result leaves the selection
    // alone.
    SelectDrive(Services.DiskTools->ShowCreateVirtualPartition(ChosenObject().DriveNumber));
}

void TfrmMasterChooseDrive::actFindPartitionsExecute()
{
    if (!HasTool(tkFindPartitions) || ::Drives == nullptr)
        return;
    // Holds back DriveAdded during the search, so the list is not rebuilt for each partition found
    // but once at the end. ChosenObject also keeps reading an unchanged selection meanwhile.
    FUpdating = true;
    const int32_t Before = ::Drives->Count();
    int32_t Found = -1;
    Guarded([&] { Found = Services.DiskTools->ShowFindPartitions(ChosenObject().DriveNumber); })();
    FUpdating = false;
    if (::Drives->Count() != Before) {
        FillList();
        UpdateActions();
        // Without a number from the tool the first new drive is taken. Numbers start at 0 and new
        // drives are expected at the end, so with 5 drives before, the first new one is number 5.
        if (Found < 0)
            Found = Before;
        SelectDrive(Found);
    }
}

void TfrmMasterChooseDrive::actMountImageExecute()
{
    if (!OnMountImage || ::Drives == nullptr)
        return;
    const int32_t Before = ::Drives->Count();
    FFileView->BeginUpdate();
    // FUpdating stays clear here, unlike in the partition search, so a DriveAdded during the mount
    // fills the list again. The update bracket spans the whole call.
    Guarded([&] { OnMountImage(this); })();
    FFileView->EndUpdate();
    // The old count is the number of the first drive added; if nothing was mounted the selection
    // stays.
    if (::Drives->Count() > Before)
        SelectDrive(Before);
}

void TfrmMasterChooseDrive::SelectDrive(int32_t ADriveNumber)
{
    Guarded([&] {
        if (::Drives == nullptr || ::Files == nullptr || ::Drives->IsWrongNumber(ADriveNumber))
            return;
        // Sub-drives have no item in the list, so the parent is selected in their place.
        if (::Drives->IsSubDrive(ADriveNumber))
            ADriveNumber = ::Drives->GetParentDriveForSubDrive(ADriveNumber);
        // The test for a root directory is needed because a custom folder on the same drive gives
        // the same drive number. If no item fits, the selection is not changed.
        for (int32_t Item : FFileView->Items())
            if (::Files->IsRootDir(Item) && DriveOf(Item) == ADriveNumber) {
                FFileView->SetSelectedItems({Item});
                return;
            }
    })();
}

void TfrmMasterChooseDrive::SelectCustomFolder(int32_t AIndex)
{
    if (::Folders == nullptr || AIndex < 0 || AIndex >= static_cast<int32_t>(::Folders->CustomFolders.size()))
        return;
    // The file index serves as the item's tag, as it does in AddCustomFolderItem.
    FFileView->SetSelectedItems({::Folders->CustomFolders[static_cast<size_t>(AIndex)].FileIndex});
}

// Takes the first volume in the order of the file list, which need not be the order shown, and
// falls back on the current drive if there is no volume.
void TfrmMasterChooseDrive::SelectDefaultDrive()
{
    if (::Files == nullptr || ::Drives == nullptr)
        return;
    const int64_t Count = static_cast<int64_t>(::Files->List.size());
    for (int64_t I = 0; I < Count && I <= INT32_MAX; ++I)
        if (::Files->IsRootDir(I) && ::Drives->IsVolume(DriveOf(static_cast<int32_t>(I)))) {
            SelectDrive(DriveOf(static_cast<int32_t>(I)));
            return;
        }
    SelectDrive(::Drives->Current);
}

void TfrmMasterChooseDrive::DriveAdded(int32_t)
{
    Guarded([&] {
        // Skipped while actFindPartitionsExecute or PrepareInfo is at work, since both fill the
        // list themselves.
        if (!FUpdating)
            FillList();
    })();
}

void TfrmMasterChooseDrive::DriveDeleted(int32_t)
{
    Guarded([&] {
        // Unlike DriveAdded this does not wait for FUpdating. The selection is then made anew, as
        // the drive that was selected may be the one that has gone.
        FillList();
        SelectDefaultDrive();
    })();
}

void TfrmMasterChooseDrive::SortByColumn(int32_t AColumn)
{
    Guarded([&] {
        // A second click on the same column turns the order round, 1 to -1 and back; another
        // column starts ascending. The view gets both values before it sorts.
        if (AColumn == SortColumn) {
            SortDirection = -SortDirection;
        } else {
            SortColumn = AColumn;
            SortDirection = 1;
        }
        FFileView->SetSortIndex(SortColumn);
        FFileView->SetSortReverse(SortDirection);
        FFileView->Sort(true);
    })();
}

int32_t TfrmMasterChooseDrive::CompareItems(int32_t A, int32_t B) const
{
    try {
        if (::Files == nullptr || ::Files->IsWrongNumber(A) || ::Files->IsWrongNumber(B))
            return 0;
        const int32_t CustomA = ::Files->GetCustomFolder(A);
        const int32_t CustomB = ::Files->GetCustomFolder(B);
        // A folder and a drive are not ordered against each other; only two of a kind are
        // compared.
        if ((CustomA >= 0) != (CustomB >= 0))
            return 0;
        if (CustomA >= 0)
            return CompareCustomFolders(CustomA, CustomB);
        return CompareDrives(DriveOf(A), DriveOf(B));
    } catch (...) {
        return 0;
    }
}

int32_t TfrmMasterChooseDrive::CompareCustomFolders(int32_t I, int32_t J) const
{
    if (::Folders == nullptr)
        return 0;
    const auto Count = static_cast<int32_t>(::Folders->CustomFolders.size());
    if (I < 0 || J < 0 || I >= Count || J >= Count)
        return 0;
    // Folders go by caption whatever the sort column is; a click on a column changes only their
    // direction.
    return CompareNatural(::Folders->CustomFolders[static_cast<size_t>(I)].Caption,
                          ::Folders->CustomFolders[static_cast<size_t>(J)].Caption) *
           SortDirection;
}

int32_t TfrmMasterChooseDrive::CompareDrives(int32_t D1, int32_t D2) const
{
    if (::Drives == nullptr || ::Drives->IsWrongNumber(D1) || ::Drives->IsWrongNumber(D2))
        return 0;
    TDrives& List = *::Drives;
    const TDriveInfo& A = List.List[static_cast<size_t>(D1)];
    const TDriveInfo& B = List.List[static_cast<size_t>(D2)];
    // The kind of drive outweighs the column. A fixed volume (5) against a found partition (2)
    // gives 2 - 5 = -3, so the volume comes first; in descending order the sign turns and it comes
    // last.
    int32_t Result = KindRank(List, D2) - KindRank(List, D1);
    if (Result == 0) {
        switch (SortColumn) {
        case 1:
            Result = CompareNatural(List.GetDriveTypeCaption(D1), List.GetDriveTypeCaption(D2));
            break;
        case 2: {
            const int64_t S1 = List.GetSize(D1);
            const int64_t S2 = List.GetSize(D2);
            // Compared and not subtracted, because a difference of 64-bit sizes may not fit the
            // 32-bit result: one of 8 GiB, or 2^33, would be cut down to 0 and look like a tie.
            Result = S1 > S2 ? 1 : (S1 < S2 ? -1 : 0);
            break;
        }
        case 3:
            // A negative free size, for which GetItemText shows nothing, sorts below any real
            // value, zero included.
            Result = A.aFreeSize > B.aFreeSize ? 1 : (A.aFreeSize < B.aFreeSize ? -1 : 0);
            break;
        case 4: {
            const int Order =
                QString::fromStdString(List.GetSystemNameBySystem(D1, true))
                    .toLower()
                    .localeAwareCompare(QString::fromStdString(List.GetSystemNameBySystem(D2, true)).toLower());
            Result = Order > 0 ? 1 : (Order < 0 ? -1 : 0);
            break;
        }
        // The name column has no case of its own: its result stays 0 and the caption comparison
        // below decides.
        default:
            break;
        }
    }
    if (Result == 0) {
        // Testing D1 alone is enough: the ranks are equal here, and only volumes have rank 4 or 5,
        // so D2 is a volume too. Volumes with a letter come before those without; if neither has
        // one, the captions are compared.
        if (List.IsVolume(D1) && (!A.DriveLetter.empty() || !B.DriveLetter.empty())) {
            if (A.DriveLetter.empty())
                Result = 1;
            else if (B.DriveLetter.empty())
                Result = -1;
            else
                Result = QString::fromStdString(A.DriveLetter)
                             .compare(QString::fromStdString(B.DriveLetter), Qt::CaseInsensitive);
        } else {
            Result = CompareNatural(A.Caption, B.Caption);
        }
    }
    // The last resort for two drives alike in everything above. It keeps different drives from
    // comparing as equal, so their order does not depend on where they stood before.
    if (Result == 0)
        Result = D1 - D2;
    // The direction is applied once, at the end, and so turns round the kind, the column and the
    // tie-breaks together.
    return Result * SortDirection;
}

std::string TfrmMasterChooseDrive::GetItemText(int32_t AFileIndex, int32_t AColumn) const
{
    try {
        if (::Files == nullptr || ::Drives == nullptr || ::Files->IsWrongNumber(AFileIndex))
            return {};
        const int32_t Custom = ::Files->GetCustomFolder(AFileIndex);
        // A custom folder has text in the first two columns only, its caption and a fixed word for
        // its type; the size and file-system columns stay blank.
        if (Custom >= 0) {
            if (AColumn == 0 && ::Folders != nullptr && Custom < static_cast<int32_t>(::Folders->CustomFolders.size()))
                return ::Folders->CustomFolders[static_cast<size_t>(Custom)].Caption;
            if (AColumn == 1)
                return Lang::e_General[6];
            return {};
        }
        const int32_t Drive = DriveOf(AFileIndex);
        if (::Drives->IsWrongNumber(Drive))
            return {};
        const TDriveInfo& Info = ::Drives->List[static_cast<size_t>(Drive)];
        switch (AColumn) {
        case 0:
            return Info.Caption;
        case 1:
            return ::Drives->GetDriveTypeCaption(Drive);
        case 2: {
            const int64_t Size = ::Drives->GetSize(Drive);
            // A size of zero or less is shown as blank and not as a number.
            return Size > 0 ? GetShortSizeCaption(Size) : std::string();
        }
        case 3:
            // Zero is shown here, unlike in the size column, because a full volume really has no
            // free space; only a negative value counts as unknown. Drives that are not volumes
            // stay blank.
            return ::Drives->IsVolume(Drive) && Info.aFreeSize >= 0 ? GetShortSizeCaption(Info.aFreeSize)
                                                                    : std::string();
        case 4:
            // A physical disk has no file system of its own, so the column gives its partition
            // style instead.
            return ::Drives->IsPhysical(Drive) ? ::Drives->GetPhysicalPartitionStyle(Drive)
                                               : ::Drives->GetSystemNameBySystem(Drive, false);
        default:
            return {};
        }
    } catch (...) {
        return {};
    }
}

int32_t TfrmMasterChooseDrive::GetItemImageIndex(int32_t AFileIndex) const
{
    try {
        if (::Files == nullptr || ::Drives == nullptr || ::Files->IsWrongNumber(AFileIndex))
            return -1;
        // Folders are looked up first, as in GetItemText, because their entries also lead to a
        // drive and would otherwise get that drive's icon. The answer is -1 when no icon can be
        // found.
        const int32_t Custom = ::Files->GetCustomFolder(AFileIndex);
        if (Custom >= 0)
            return ::Folders != nullptr && Custom < static_cast<int32_t>(::Folders->CustomFolders.size())
                       ? ::Folders->CustomFolders[static_cast<size_t>(Custom)].IconIndex
                       : -1;
        const int32_t Drive = DriveOf(AFileIndex);
        return ::Drives->IsWrongNumber(Drive) ? -1 : ::Drives->List[static_cast<size_t>(Drive)].DriveIcon;
    } catch (...) {
        return -1;
    }
}
