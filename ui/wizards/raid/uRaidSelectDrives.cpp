/*
 * Lets the user pick the member disks of an array and state how many members it had. PrepareInfo
 * sets the texts and calls FillDisks, which lists the drives from Candidates, ticks those
 * IsDiskUnused accepts and derives the count from them. The list holds drive numbers as tags, and
 * its callbacks turn a tag into cell text or an icon through the global Drives. Changes to ticks,
 * selection or count lead to UpdateActions, which reports whether Next may be used; CanGoNext and
 * GetCheckedDisks read the final choice.
 */
#include "uRaidSelectDrives.h"

#include "e_uDrives.h"
#include "e_uLanguage.h"
#include "uFileView.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uRaidPageTools.h"
#include "uServices.h"
#include "uSystemIcons.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Shared by all instances of the page and kept outside them, so the chosen order survives when a
// page is destroyed and built again.
int32_t SortColumn = 0;
int32_t SortDirection = 1;

constexpr int cMinimumCount = 2;
constexpr int cMaximumCount = 128;

} // namespace

void ResetSelectDrivesSort()
{
    SortColumn = 0;
    SortDirection = 1;
}

TfrmRaidSelectDrives::TfrmRaidSelectDrives(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName(QStringLiteral("frmRaidSelectDrives"));
    resize(876, 540);
    auto* Root = new QVBoxLayout(this);
    Root->setContentsMargins(0, 0, 0, 0);
    auto* Count = new QHBoxLayout();
    lblCount = new QLabel(QStringLiteral("Specify the number of disks (including lost drives):"), this);
    sbCount = new QSpinBox(this);
    sbCount->setRange(cMinimumCount, cMaximumCount);
    sbCount->setValue(cMinimumCount);
    sbCount->setFixedWidth(82);
    sbCount->installEventFilter(this);
    Count->addWidget(lblCount);
    Count->addSpacing(16);
    Count->addWidget(sbCount);
    Count->addStretch(1);
    Root->addLayout(Count);
    Root->addSpacing(32);
    lblDisks = new QLabel(QStringLiteral("Select RAID disks:"), this);
    Root->addWidget(lblDisks);
    Root->addSpacing(12);
    fvDisks = new TFileView(this);
    fvDisks->setObjectName(QStringLiteral("fvDisks"));
    fvDisks->SetViewStyle(vsDetails);
    fvDisks->SetMultiselect(false);
    fvDisks->SetShowCheckboxes(true);
    fvDisks->SetShowGroups(false);
    fvDisks->SetShowEmptyGroups(false);
    // Going through False hands the setting on to the details view.
    fvDisks->SetShowHeader(false);
    fvDisks->SetShowHeader(true);
    fvDisks->SetShowIcons(true);
    fvDisks->SetColumnClick(true);
    Root->addWidget(fvDisks, 1);
    fvDisks->AddColumn(370, Qt::AlignLeft, "Name");
    fvDisks->AddColumn(220, Qt::AlignLeft, "Serial number");
    fvDisks->AddColumn(120, Qt::AlignRight, "Size");
    fvDisks->AddColumn(120, Qt::AlignLeft, "Type");
    // ATag is a drive number, not a row, so the cells stay right after sorting. The column numbers
    // follow the order of the AddColumn calls above; CellText and ChangeLanguage depend on that
    // order.
    fvDisks->OnGetData = Guarded([this](int32_t ATag, int32_t AColumn, bool&) { return CellText(ATag, AColumn); });
    fvDisks->OnGetImageIndex = Guarded([](int32_t ATag) {
        return Drives != nullptr && !Drives->IsWrongNumber(ATag) ? Drives->List[static_cast<size_t>(ATag)].DriveIcon
                                                                 : StandardIcons.DiskNormal;
    });
    fvDisks->OnCompare = Guarded([this](int32_t A, int32_t B, bool) { return CompareDisks(A, B); });
    fvDisks->OnColumnClick = Guarded([this](int32_t AColumn) { ColumnClick(AColumn); });
    fvDisks->OnSelChanged = Guarded([this](QObject*) { UpdateActions(); });
    fvDisks->OnCheckedChanged = Guarded([this](QObject*) { UpdateActions(); });
    fvDisks->OnKeyDown = Guarded([this](QObject*, int32_t& AKey, char32_t&, Qt::KeyboardModifiers) {
        if ((AKey == Qt::Key_Return || AKey == Qt::Key_Enter) && OnNextClick) {
            AKey = 0;
            OnNextClick(this);
        }
    });
    actHexViewer = new QAction(QStringLiteral("Hex Viewer"), this);
    actHexViewer->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    actProperties = new QAction(QStringLiteral("Properties"), this);
    actProperties->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
    // The shortcuts work while the focus is in this page or a child of it, and for that context
    // the actions must be added to the page itself.
    for (QAction* Action : {actHexViewer, actProperties}) {
        Action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(Action);
    }
    pmMain = new QMenu(this);
    pmMain->addAction(actHexViewer);
    pmMain->addAction(actProperties);
    fvDisks->SetPopupMenu(pmMain);
    connect(actHexViewer, &QAction::triggered, this, Guarded([this] { actHexViewerExecute(); }));
    connect(actProperties, &QAction::triggered, this, Guarded([this] { actPropertiesExecute(); }));
    // Connected last, because UpdateActions reads fvDisks and both actions, which did not exist
    // yet when the count got its first value.
    connect(sbCount, &QSpinBox::valueChanged, this, Guarded([this] { UpdateActions(); }));
}

bool TfrmRaidSelectDrives::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    if (AWatched == sbCount && AEvent->type() == QEvent::KeyPress) {
        const int Key = static_cast<QKeyEvent*>(AEvent)->key();
        // Return is the main key and Enter the keypad one. Answering true keeps the key from the
        // spin box; with no OnNextClick set, the key goes on to it as usual.
        if ((Key == Qt::Key_Return || Key == Qt::Key_Enter) && OnNextClick) {
            OnNextClick(this);
            return true;
        }
    }
    return QWidget::eventFilter(AWatched, AEvent);
}

bool TfrmRaidSelectDrives::IsActive()
{
    // With no handler set the page counts as active, so the two menu commands still work.
    return !OnGetIsActive || OnGetIsActive(this);
}

void TfrmRaidSelectDrives::ChangeLanguage()
{
    actHexViewer->setText(LangText(Lang::s_HexViewer, 0, "Hex Viewer"));
    actProperties->setText(LangText(Lang::e_Controls, 36, "Properties"));
    lblCount->setText(LangText(Lang::RaidSelectDrives, 2, "Specify the number of disks (including lost drives):"));
    lblDisks->setText(LangText(Lang::RaidSelectDrives, 3, "Select RAID disks:"));
    fvDisks->RenameColumn(0, LangPattern(Lang::s_Properties, 42, "Name"));
    fvDisks->RenameColumn(1, LangPattern(Lang::e_Raid, 25, "Serial number"));
    fvDisks->RenameColumn(2, LangPattern(Lang::s_Properties, 43, "Size"));
    fvDisks->RenameColumn(3, LangPattern(Lang::s_Properties, 44, "Type"));
}

void TfrmRaidSelectDrives::PrepareInfo()
{
    Guarded([&] {
        ChangeLanguage();
        FillDisks();
    })();
}

void TfrmRaidSelectDrives::PostInfo()
{
    UpdateActions();
    sbCount->setFocus();
}

std::vector<int32_t> TfrmRaidSelectDrives::Candidates() const
{
    std::vector<int32_t> Result;
    if (Drives == nullptr)
        return Result;
    for (int32_t Drive = 0; Drive < Drives->Count(); ++Drive) {
        // RAIDs are left out. A drive that is not physical gets in only if it is mounted and has
        // no physical parent, so a volume is not offered beside the disk it lies on.
        if (Drives->IsRaid(Drive))
            continue;
        if (Drives->IsPhysical(Drive) || (Drives->IsMounted(Drive) && Drives->GetParentPhysicalDrives(Drive).empty()))
            Result.push_back(Drive);
    }
    return Result;
}

std::set<uint64_t> TfrmRaidSelectDrives::MountedDevices() const
{
    std::set<uint64_t> Result;
    // Drives must not be null here; IsDiskUnused checks that before the call.
    std::ifstream Table(Drives->SystemPaths.MountInfo);
    std::string Line;
    while (std::getline(Table, Line)) {
        // "id parent major:minor root mount-point ...": the third field names the device.
        std::istringstream Fields(Line);
        std::string Id, Parent, Device;
        if (!(Fields >> Id >> Parent >> Device))
            continue;
        unsigned Major = 0, Minor = 0;
        // A line starting with "36 25 8:1" gives major 8 and minor 1. makedev packs them into the
        // form that stat returns in st_rdev, so IsDiskUnused can look a device up in the set. A
        // field without two numbers is skipped.
        if (std::sscanf(Device.c_str(), "%u:%u", &Major, &Minor) == 2)
            Result.insert(makedev(Major, Minor));
    }
    return Result;
}

bool TfrmRaidSelectDrives::IsDiskUnused(int32_t ADriveNumber) const
{
    try {
        if (Drives == nullptr || Drives->Count() == 0 || Drives->IsWrongNumber(ADriveNumber))
            return false;
        const std::set<uint64_t> Mounted = MountedDevices();
        std::vector<int32_t> Parts = Drives->GetPhysicalDriveVolumes(ADriveNumber, true);
        // The disk itself joins its volumes, since a file system can lie straight on a disk
        // without partitions.
        Parts.push_back(ADriveNumber);
        for (int32_t Part : Parts) {
            if (Drives->IsWrongNumber(Part))
                continue;
            const std::string Path = Drives->GetDevicePath(Drives->List[static_cast<size_t>(Part)]);
            struct stat Status
            {};
            // st_rdev is the number of the device the node stands for, while st_dev would name the
            // file system that holds the node. An entry with no path, a failed stat or a node that
            // is no block device is passed over and does not make the disk count as used.
            if (!Path.empty() && stat(Path.c_str(), &Status) == 0 && S_ISBLK(Status.st_mode) &&
                Mounted.count(Status.st_rdev) > 0)
                return false;
        }
        return true;
    } catch (...) {
        // Doubt counts as in use: after an exception, as with a wrong number, the disk starts
        // unticked.
        return false;
    }
}

std::string TfrmRaidSelectDrives::GetDiskCaption(int32_t ADriveNumber) const
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return {};
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
    // A mounted entry shows its bare caption. Others get the drive in front, so with the English
    // text drive 1 with the caption Disk reads "Drive 1 (Disk)".
    if (Drives->IsMounted(ADriveNumber))
        return Drive.Caption;
    return FormatText("%s (%s)",
                      {FormatText(LangPattern(Lang::e_Drives, 21, "Drive %s"), {Drive.Drive}), Drive.Caption});
}

std::string TfrmRaidSelectDrives::CellText(int32_t ADriveNumber, int32_t AColumn) const
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return {};
    switch (AColumn) {
    case 0:
        return GetDiskCaption(ADriveNumber);
    case 1:
        return Drives->List[static_cast<size_t>(ADriveNumber)].Serial;
    case 2: {
        const int64_t Size = Drives->GetSize(ADriveNumber);
        return Size > 0 ? GetShortSizeCaption(Size) : std::string();
    }
    case 3:
        return Drives->GetPhysicalPartitionStyle(ADriveNumber);
    default:
        return {};
    }
}

int32_t TfrmRaidSelectDrives::CompareDisks(int32_t A, int32_t B) const
{
    return CompareDrives(A, B, SortColumn, SortDirection, [this](int32_t ADrive) { return GetDiskCaption(ADrive); });
}

void TfrmRaidSelectDrives::ColumnClick(int32_t AColumn)
{
    // The shared column and direction must be up to date before the sort, because CompareDisks
    // reads them while the view sorts.
    ClickSortColumn(AColumn, SortColumn, SortDirection);
    fvDisks->SetSortIndex(SortColumn);
    fvDisks->SetSortReverse(SortDirection);
    fvDisks->Sort(true);
}

void TfrmRaidSelectDrives::FillDisks()
{
    const std::vector<int32_t> Disks = Candidates();
    std::vector<int32_t> Ticked;
    for (int32_t Drive : Disks)
        if (IsDiskUnused(Drive))
            Ticked.push_back(Drive);
    // Five ticked disks give 5, none or one gives the minimum of 2, and the spin box cuts anything
    // above 128. A changed value runs UpdateActions while the old rows still stand, so it is
    // called again at the end.
    sbCount->setValue(std::max<int>(cMinimumCount, static_cast<int>(Ticked.size())));
    fvDisks->BeginUpdate();
    fvDisks->ClearItems();
    fvDisks->AddItems(Disks, -1);
    fvDisks->SetSortIndex(SortColumn);
    fvDisks->SetSortReverse(SortDirection);
    fvDisks->Update();
    fvDisks->Sort(false);
    // A tick belongs to its drive, whatever row it stands in after the sort.
    fvDisks->SetCheckedItems(Ticked);
    fvDisks->EndUpdate();
    UpdateActions();
}

TRaidDisks TfrmRaidSelectDrives::GetCheckedDisks(bool AIncludeEmpty) const
{
    TRaidDisks Result;
    Guarded([&] {
        for (int32_t Drive : fvDisks->CheckedItems())
            Result.push_back({false, Drive, 0, Drives->GetSize(Drive)});
        // With 3 disks ticked and a count of 5, two entries with drive -1 and size 0 are added.
        // Nothing is cut off when more are ticked than the count; CanGoNext refuses that case.
        if (AIncludeEmpty)
            while (static_cast<int>(Result.size()) < sbCount->value())
                Result.push_back({false, -1, 0, 0});
    })();
    return Result;
}

bool TfrmRaidSelectDrives::CanGoNext()
{
    try {
        const int64_t Ticked = static_cast<int64_t>(GetCheckedDisks(false).size());
        // Fewer ticks than the count are fine, since the rest stand for lost members: 3 of 5
        // passes, 6 of 5 is refused with a message. No ticks at all pass here too; UpdateActions
        // reports that case.
        if (Ticked <= sbCount->value())
            return true;
        const std::string Text = FormatText(LangPattern(Lang::RaidSelectDrives, 4, "Tick no more than %s disks."),
                                            {FormatNumber(sbCount->value())});
        if (OnShowMessage)
            OnShowMessage(Text);
        else
            ShowMessage(Text, mtInformation, mbOK);
        return false;
    } catch (...) {
        // Leaving the page with a member list it could not check would start a wrong search.
        const std::string Text = "The disks could not be checked.";
        if (OnShowMessage)
            OnShowMessage(Text);
        else
            ShowMessage(Text, mtWarning, mbOK);
        return false;
    }
}

void TfrmRaidSelectDrives::UpdateActions()
{
    // The two commands follow the selected row, while Next follows the ticks; a row can be
    // selected without being ticked.
    const bool One = fvDisks->SelCount() == 1;
    actHexViewer->setEnabled(One);
    actProperties->setEnabled(One);
    if (OnSetNextEnabled)
        OnSetNextEnabled(this, fvDisks->CheckedCount() > 0);
}

void TfrmRaidSelectDrives::actHexViewerExecute()
{
    Guarded([&] {
        if (!IsActive() || Drives == nullptr)
            return;
        for (int32_t Drive : fvDisks->SelectedItems()) {
            if (!Drives->IsWrongNumber(Drive)) {
                // The viewer gets a pointer into Drives->List, not a copy, and only the first
                // valid drive of the selection is opened.
                ShowDriveHexViewer(&Drives->List[static_cast<size_t>(Drive)], 0);
                return;
            }
        }
    })();
}

void TfrmRaidSelectDrives::actPropertiesExecute()
{
    Guarded([&] {
        const std::vector<int32_t> Chosen = fvDisks->SelectedItems();
        if (!IsActive() || Drives == nullptr || Chosen.size() != 1 || Drives->IsWrongNumber(Chosen[0]))
            return;
        if (Services.DiskTools == nullptr)
            return;
        // DriveInfo will point into Drives->List as well, so the entry must stay in place until
        // ShowProperties returns.
        TPropertiesInfo Info;
        Info.PropertiesObject = poDrive;
        Info.DriveInfo = &Drives->List[static_cast<size_t>(Chosen[0])];
        // A caption may have changed.
        if (Services.DiskTools->ShowProperties(Info, true))
            fvDisks->Sort(true);
    })();
}
