// The analysis type page of the analysis wizard.
#include "uMasterAnalyseType.h"

#include "e_uAllFS.h"
#include "e_uDrives.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// The fixed texts of the file-system boxes, by TPartRecAnalyseType.
constexpr const char* cSystemTexts[] = {
    "FAT (Windows, macOS, Linux, Android)",
    "exFAT (Windows, macOS, Linux, Android)",
    "NTFS (Windows)",
    "ReFS (Windows Server)",
    "APFS (macOS)",
    "HFS+ (macOS)",
    "Ext2/3/4 (Linux)",
    "XFS (Linux)",
    "Btrfs (Linux)",
    "ReiserFS (Linux)",
    "ZFS (Linux, FreeBSD, Solaris, OpenSolaris)",
    "UFS (FreeBSD, OpenBSD, NetBSD, Solaris)",
    "VMFS (VMware ESX / ESXi)",
    "HikvisionFS (Hikvision DVR)",
};

// The two columns of boxes, top to bottom: the left one, then the right one.
constexpr TPartRecAnalyseType cLeftColumn[] = {atFAT, atExFAT, atNTFS, atReFS, atAPFS, atHFS, atVMFS};
// Together with cLeftColumn this names each type except atDeep once. A type left out of both would
// have a box that never gets a place in the grid. The tables set positions only; cbTypes stays
// indexed by type.
constexpr TPartRecAnalyseType cRightColumn[] = {atExtX, atXFS, atBtrfs, atReiserFS, atZFS, atUFS, atHikvision};

} // namespace

// Several file systems share a box: the three FAT sizes, Ext2 to Ext4, and both UFS versions.
// Because atDeep doubles as the answer for "no box", SetDefaultSystems has to test for it before
// it ticks anything.
TPartRecAnalyseType AnalyseTypeOfSystem(TFileSystem AFileSystem)
{
    switch (AFileSystem) {
    case fsFAT12:
    case fsFAT16:
    case fsFAT32:
        return atFAT;
    case fsExFAT:
        return atExFAT;
    case fsNTFS:
        return atNTFS;
    case fsReFS:
        return atReFS;
    case fsAPFS:
        return atAPFS;
    case fsHFS:
        return atHFS;
    case fsExt2:
    case fsExt3:
    case fsExt4:
        return atExtX;
    case fsXFS:
        return atXFS;
    case fsBtrfs:
        return atBtrfs;
    case fsReiserFS:
        return atReiserFS;
    case fsZFS:
        return atZFS;
    case fsUFS1:
    case fsUFS2:
        return atUFS;
    case fsVMFS:
        return atVMFS;
    case fsHikvisionFS:
        return atHikvision;
    case fsUnknown:
        break;
    }
    return atDeep;
}

// The signature search needs AllFS; a file system counts as available when at least one of four
// hooks is set in its PartRecHooks entry. The type is checked against the size of that table
// before it is used as an index, and an exception counts as not available.
bool TfrmMasterAnalyseType::IsAnalyseTypeAvailable(TPartRecAnalyseType AType)
{
    try {
        if (AType == atDeep)
            return ::AllFS != nullptr;
        if (::Drives == nullptr || static_cast<size_t>(AType) >= ::Drives->PartRecHooks.size())
            return false;
        const TPartRecHooks& Hooks = ::Drives->PartRecHooks[static_cast<size_t>(AType)];
        return Hooks.AnalyseSectors || Hooks.AnalyseForNewDrive || Hooks.AnalyseSector || Hooks.ReadCandidate;
    } catch (...) {
        return false;
    }
}

TfrmMasterAnalyseType::TfrmMasterAnalyseType(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmMasterAnalyseType");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(24, 12, 24, 12);
    lblDisk = new QLabel(this);
    lblDisk->setObjectName("lblDisk");
    lblDisk->setTextFormat(Qt::PlainText);
    Layout->addWidget(lblDisk);
    Layout->addSpacing(8);

    auto* Group = new QButtonGroup(this);
    rbFast = new QRadioButton(this);
    rbFast->setObjectName("rbFast");
    rbFull = new QRadioButton(this);
    rbFull->setObjectName("rbFull");
    Group->addButton(rbFast);
    Group->addButton(rbFull);
    rbFast->setChecked(true);
    Layout->addWidget(rbFast);
    Layout->addWidget(rbFull);

    auto* Grid = new QGridLayout();
    Grid->setContentsMargins(24, 4, 0, 4);
    Grid->setHorizontalSpacing(24);
    for (size_t I = 0; I < cAnalyseTypeBoxCount; ++I) {
        cbTypes[I] = new QCheckBox(this);
        cbTypes[I]->setObjectName(QString("cbType%1").arg(I));
        // The toggled signal also fires when code changes a box, so filling in the defaults
        // reports the Next state along the way.
        connect(cbTypes[I], &QCheckBox::toggled, this, Guarded([this] { cbAnalyseTypeChange(); }));
    }
    int Row = 0;
    for (TPartRecAnalyseType Type : cLeftColumn)
        Grid->addWidget(cbTypes[Type], Row++, 0);
    Row = 0;
    for (TPartRecAnalyseType Type : cRightColumn)
        Grid->addWidget(cbTypes[Type], Row++, 1);
    cbDeep = cbTypes[atDeep];
    cbDeep->setObjectName("cbDeep");
    // Row is 7 after the right column, so the deep box goes to row 8 across both columns, with row
    // 7 left empty.
    Grid->addWidget(cbDeep, Row + 1, 0, 1, 2);
    Layout->addLayout(Grid);

    lblInfo = new QLabel(this);
    lblInfo->setObjectName("lblInfo");
    lblInfo->setTextFormat(Qt::PlainText);
    lblInfo->setWordWrap(true);
    Layout->addWidget(lblInfo);
    Layout->addStretch(1);

    // Connected last, since the handler reads the boxes and writes lblInfo: the setChecked on
    // rbFast above runs before those exist.
    connect(rbFast, &QRadioButton::toggled, this, Guarded([this] { rbAnalyseTypeChange(); }));
    connect(rbFull, &QRadioButton::toggled, this, Guarded([this] { rbAnalyseTypeChange(); }));
}

void TfrmMasterAnalyseType::ChangeLanguage()
{
    rbFast->setText(QString::fromStdString(Lang::MasterAnalyseType[10]));
    rbFull->setText(QString::fromStdString(Lang::MasterAnalyseType[12]));
    cbDeep->setText(QString::fromStdString(Lang::MasterAnalyseType[13]));
    // Stops one short of the box count: cSystemTexts has 14 entries, and the fifteenth box,
    // cbDeep, has its text from the language table.
    for (size_t I = 0; I + 1 < cAnalyseTypeBoxCount; ++I)
        cbTypes[I]->setText(QString::fromUtf8(cSystemTexts[I]));
}

void TfrmMasterAnalyseType::PrepareInfo(int32_t ADriveNumber, bool SelectFullAnalyse)
{
    Guarded([&] {
        FDriveNumber = ADriveNumber;
        std::string Caption;
        if (::Drives != nullptr && !::Drives->IsWrongNumber(ADriveNumber))
            Caption = ::Drives->List[static_cast<size_t>(ADriveNumber)].Caption;
        lblDisk->setText(QString::fromStdString(FormatText(Lang::MasterAnalyseType[2], {Caption})));
        ChangeLanguage();
        SetDefaultSystems();
        // Has to follow SetDefaultSystems, which may check rbFast and would undo the preselection.
        if (SelectFullAnalyse)
            rbFull->setChecked(true);
        // Called outright because the toggled signals come only on a change: a page prepared again
        // with the same choice would otherwise keep old states.
        UpdateControls();
        UpdateNextEnabled();
    })();
}

void TfrmMasterAnalyseType::SetDefaultSystems()
{
    // Clears what an earlier PrepareInfo or the user has ticked, so that the defaults depend on
    // the current drive alone.
    for (QCheckBox* Box : cbTypes)
        Box->setChecked(false);
    cbDeep->setChecked(IsAnalyseTypeAvailable(atDeep));
    TFileSystems Systems;
    TDrives* List = ::Drives;
    if (List != nullptr && List->IsPhysical(FDriveNumber)) {
        rbFast->setEnabled(true);
        rbFast->setChecked(true);
        // A disk takes the file systems of its volumes: one holding FAT32 and ext4 gets the FAT
        // and the Ext boxes.
        for (int32_t Volume : List->GetPhysicalDriveVolumes(FDriveNumber, false))
            if (!List->IsWrongNumber(Volume))
                Systems.Include(List->List[static_cast<size_t>(Volume)].FileSystem);
    } else if (List != nullptr && !List->IsWrongNumber(FDriveNumber) &&
               List->List[static_cast<size_t>(FDriveNumber)].FileSystem != fsUnknown) {
        rbFast->setEnabled(true);
        rbFast->setChecked(true);
        Systems.Include(List->List[static_cast<size_t>(FDriveNumber)].FileSystem);
    } else {
        // With no known file system there is nothing for a fast scan to go by, so the full
        // analysis is chosen and the fast one disabled.
        rbFull->setChecked(true);
        rbFast->setEnabled(false);
    }
    // Must come before the test for an empty set: a disk whose volumes are all of unknown file
    // system would otherwise miss the fallback and get no file-system box ticked.
    Systems.Exclude(fsUnknown);
    if (Systems.Empty())
        Systems = TFileSystems{fsFAT32, fsExFAT, fsNTFS, fsReFS};
    // Tries the possible members one by one and passes over values beyond fsHikvisionFS. Members
    // that share a box tick it again without effect.
    for (uint32_t I = 0; I < 32; ++I) {
        const auto System = static_cast<TFileSystem>(I);
        if (I <= fsHikvisionFS && Systems.Contains(System)) {
            const TPartRecAnalyseType Type = AnalyseTypeOfSystem(System);
            if (Type != atDeep && IsAnalyseTypeAvailable(Type))
                cbTypes[Type]->setChecked(true);
        }
    }
}

void TfrmMasterAnalyseType::UpdateControls()
{
    const bool Full = rbFull->isChecked();
    // Only the enabled state changes here. Ticks survive a switch to the fast scan and are there
    // again when the full analysis is chosen.
    for (size_t I = 0; I < cAnalyseTypeBoxCount; ++I)
        cbTypes[I]->setEnabled(Full && IsAnalyseTypeAvailable(static_cast<TPartRecAnalyseType>(I)));
    lblInfo->setText(QString::fromStdString(Lang::MasterAnalyseType[Full ? 16 : 17]));
}

void TfrmMasterAnalyseType::UpdateNextEnabled()
{
    if (!OnSetNextEnabled)
        return;
    // The fast scan is enough by itself; the full analysis needs at least one ticked box, and
    // cbDeep counts as one.
    bool Enabled = rbFast->isChecked();
    for (QCheckBox* Box : cbTypes)
        Enabled = Enabled || Box->isChecked();
    OnSetNextEnabled(this, Enabled);
}

void TfrmMasterAnalyseType::rbAnalyseTypeChange()
{
    Guarded([&] {
        UpdateControls();
        UpdateNextEnabled();
    })();
}

void TfrmMasterAnalyseType::cbAnalyseTypeChange()
{
    Guarded([&] { UpdateNextEnabled(); })();
}

TPartRecAnalyseInfo TfrmMasterAnalyseType::PartRecAnalyseInfo() const
{
    TPartRecAnalyseInfo Result;
    Result.FullAnalyse = rbFull->isChecked();
    // Ticks may remain on the disabled boxes during a fast scan, so they are read only for a full
    // analysis.
    if (Result.FullAnalyse)
        for (size_t I = 0; I < cAnalyseTypeBoxCount; ++I)
            if (cbTypes[I]->isChecked())
                Result.AnalyseTypes.Include(static_cast<TPartRecAnalyseType>(I));
    return Result;
}
