/*
 * Builds and runs the modal properties dialog of the system, a drive or a file. ShowProperties
 * passes the request to a TfProperties; PrepareInfo picks the tab pages and fills them from the
 * engine's records. Edits wait in the controls and in FRaidDisks until OK, which applies the shown
 * pages under one write lock in the order volume, physical disk, RAID, file. FFilling marks
 * filling by code, so that it does not count as a user's change in FPropertiesChanged. Reset
 * refills the pages from the defaults kept beside the current values. Stream contents and file
 * details come later, through callbacks.
 */
#include "uProperties.h"

#include "ATBinHex.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uNTFS.h"
#include "e_uRaid.h"
#include "uComboBox.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uProgress.h"
#include "uRaidChoices.h"
#include "uRaidInfo.h"
#include "uSystemIcons.h"
#include "uSystemInfo.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

// The dialog that is open now. ShowProperties refuses a second one while this is set. A QPointer
// turns null by itself when its object is destroyed, so each way out of ShowProperties, an
// exception included, allows the next dialog without a reset by hand.
QPointer<TfProperties> OpenDialog;

// The sort column and direction of the system drive list, the physical page's volume list and the
// stream list, kept for the whole run.
struct TSortState
{
    int32_t Column = 0;
    // Either 1 or -1. The sort predicates multiply their comparison result by it, so the value 0
    // would make all items equal and leave them in the order they came in.
    int32_t Direction = 1;

    // A click on a header: that column ascending, or the other direction on the sort column.
    void Click(int32_t AColumn)
    {
        // From the start state (column 0, direction 1) a click on column 0 gives direction -1, a
        // click on column 1 then gives column 1 with direction 1, and a second click there gives
        // -1.
        if (AColumn == Column) {
            Direction = -Direction;
        } else {
            Column = AColumn;
            Direction = 1;
        }
    }
};
TSortState SystemDrivesSort;
TSortState PhysicalDrivesSort;
TSortState AdsSort;

// Drives by size on column 1, otherwise (and on equal sizes) by the natural order of their
// captions, in the state's direction.
void SortDrives(std::vector<int32_t>& ANumbers, const TSortState& AState)
{
    // Every entry of ANumbers must be a valid index of Drives->List, since the captions are read
    // without a check; the callers filter the numbers first. The sort is stable, so drives with
    // equal size and caption keep the order they were collected in.
    std::stable_sort(ANumbers.begin(), ANumbers.end(), [&AState](int32_t A, int32_t B) {
        int32_t Result = 0;
        if (AState.Column == 1) {
            const int64_t SizeA = Drives->GetSize(A);
            const int64_t SizeB = Drives->GetSize(B);
            Result = SizeA < SizeB ? -1 : SizeA > SizeB ? 1 : 0;
        }
        if (Result == 0)
            Result = CompareNatural(Drives->List[static_cast<size_t>(A)].Caption,
                                    Drives->List[static_cast<size_t>(B)].Caption);
        // Multiplying by the direction keeps the predicate strict both ways: equal drives give 0
        // and 0 < 0 is false. Negating a finished "less than" instead would call equal items
        // smaller than each other, which std::stable_sort does not allow.
        return Result * AState.Direction < 0;
    });
}

constexpr int32_t cAdsDataType = 0x80;
// The largest block size in bytes that StoreSectorsPerCluster accepts for ReiserFS. With 512-byte
// sectors, 64 sectors give 32,768 and are stored, while 128 sectors give 65,536 and leave the old
// value in place.
constexpr int32_t cReiserFSBlockLimit = 65535;
constexpr int32_t cAdsWidth = 700;
constexpr int32_t cFormHeight = 520;

// Looks up an entry of a language table and falls back to the English default when the entry is
// empty, so a table with gaps still gives a readable label. The entry is copied into a string
// first, so the result does not depend on the table afterwards.
QString Text(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault)
{
    const std::string Entry = ASection[AIndex];
    return QString::fromStdString(Entry.empty() ? std::string(ADefault) : Entry);
}

QString Q(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// Disk-sourced text put into a pattern of the language tables: the text is an argument, never the
// pattern.
QString Pattern(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault, const std::string& AValue)
{
    return Q(FormatText(Text(ASection, AIndex, ADefault).toStdString(), {AValue}));
}

// The locale's thousands separator, as the number formatting writes it.
std::string ThousandSeparator()
{
    // The separator is cut out of a sample: "1,000" has 5 bytes, so one byte from position 1 is
    // taken. "1000" has 4 bytes and gives an empty string, meaning no separator. A separator of
    // two UTF-8 bytes makes 6 bytes and is returned whole.
    const std::string Sample = FormatNumber(1000);
    return Sample.size() > 4 ? Sample.substr(1, Sample.size() - 4) : std::string();
}

// A number field's value: every thousands separator removed, then a signed 64-bit integer.
bool ParseNumberField(const QString& AText, int64_t& AValue)
{
    std::string Plain = AText.trimmed().toStdString();
    const std::string Separator = ThousandSeparator();
    if (!Separator.empty())
        for (size_t At = Plain.find(Separator); At != std::string::npos; At = Plain.find(Separator, At))
            Plain.erase(At, Separator.size());
    if (Plain.empty())
        return false;
    bool Ok = false;
    const qlonglong Value = QString::fromStdString(Plain).toLongLong(&Ok, 10);
    if (Ok)
        AValue = Value;
    return Ok;
}

// A character that a number field takes: a digit, or the thousands separator.
bool IsNumberCharacter(const QString& AText)
{
    // A key press that yields more or less than one UTF-16 unit is not taken as part of a number.
    if (AText.size() != 1)
        return false;
    const QChar C = AText.at(0);
    if (C >= QLatin1Char('0') && C <= QLatin1Char('9'))
        return true;
    const std::string Separator = ThousandSeparator();
    // Compares one Latin-1 character with one byte. A separator that takes several bytes cannot be
    // typed into the field, but ParseNumberField still removes it from the text that FormatNumber
    // put there.
    return Separator.size() == 1 && C.unicode() <= 255 && C.unicode() == static_cast<uint8_t>(Separator[0]);
}

// A field's caption from the language tables, with its colon.
QString Caption(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault)
{
    return Text(ASection, AIndex, ADefault) + QLatin1Char(':');
}

// A value shown in a frameless read-only edit looks like a label, but its text can still be
// selected and copied.
QLineEdit* ReadOnlyEdit(QWidget* AParent)
{
    auto* Edit = new QLineEdit(AParent);
    Edit->setReadOnly(true);
    Edit->setFrame(false);
    return Edit;
}

// Makes a flat list from one pair per column: the width in pixels and the header's horizontal
// alignment. The alignment applies to the header alone, so the code that adds rows sets the
// alignment of number cells itself. Single selection is what lets the handlers work with one
// chosen row.
QTreeWidget* MakeList(QWidget* AParent, const std::vector<std::pair<int, Qt::Alignment>>& AColumns)
{
    auto* List = new QTreeWidget(AParent);
    List->setRootIsDecorated(false);
    List->setColumnCount(static_cast<int>(AColumns.size()));
    List->setSelectionMode(QAbstractItemView::SingleSelection);
    List->setUniformRowHeights(true);
    for (int I = 0; I < static_cast<int>(AColumns.size()); ++I) {
        List->setColumnWidth(I, AColumns[static_cast<size_t>(I)].first);
        List->headerItem()->setTextAlignment(I, AColumns[static_cast<size_t>(I)].second | Qt::AlignVCenter);
    }
    return List;
}

// Without the icon store the result is an empty pixmap, so the lists and pages still fill, just
// without pictures.
QPixmap DriveIcon(int32_t AIconIndex, float ASize)
{
    return SystemIcons != nullptr ? SystemIcons->GetBitmap(AIconIndex, ASize) : QPixmap();
}

// The sector-size choices, and the sectors-per-cluster choices (the powers of two to 65,536).
const std::vector<int64_t>& BytesPerSectorChoices()
{
    static const std::vector<int64_t> Choices = {512, 4096};
    return Choices;
}

const std::vector<int64_t>& SectorsPerClusterChoices()
{
    // Built once, at the first call, and shared from then on. The loop gives 17 values, from 1 to
    // 65,536.
    static const std::vector<int64_t> Choices = [] {
        std::vector<int64_t> Result;
        for (int64_t Value = 1; Value <= 65536; Value *= 2)
            Result.push_back(Value);
        return Result;
    }();
    return Choices;
}

// Fills a choice with the fixed values and chooses AValue: appended when it is not among them, and
// "0" inserted first for 0.
void FillNumberChoice(TComboBox* ACombo, const std::vector<int64_t>& AChoices, int64_t AValue)
{
    ACombo->clear();
    if (AValue == 0)
        AddComboValue(ACombo, QStringLiteral("0"), 0);
    for (const int64_t Choice : AChoices)
        AddComboValue(ACombo, Q(FormatNumber(Choice)), Choice);
    if (AValue != 0 && std::find(AChoices.begin(), AChoices.end(), AValue) == AChoices.end())
        AddComboValue(ACombo, Q(FormatNumber(AValue)), AValue);
    SelectComboValue(ACombo, AValue);
}

// The sectors per cluster (or per block) the drive's record gives for its file system.
int64_t CurrentSectorsPerCluster(TDriveInfo& ADrive)
{
    const int64_t BytesPerSector = ADrive.BytesPerSector;
    auto PerBlock = [BytesPerSector](int64_t ABlockSize) {
        return BytesPerSector > 0 ? ABlockSize / BytesPerSector : 0;
    };
    switch (ADrive.FileSystem) {
    case fsFAT12:
    case fsFAT16:
    case fsFAT32:
        return ADrive.FATInfo.SectorsPerCluster;
    case fsExFAT:
        return ADrive.exFATInfo.SectorsPerCluster;
    case fsNTFS:
        // With the NTFS engine present the value comes from it rather than straight from the
        // record's field.
        return NTFS != nullptr ? NTFS->GetSectorsPerCluster(&ADrive) : ADrive.NTFSInfo.SectorsPerCluster;
    case fsReFS:
        return ADrive.ReFSInfo.SectorsPerCluster;
    case fsAPFS:
        return PerBlock(ADrive.APFSInfo.BlockSize);
    case fsHFS:
        return PerBlock(ADrive.HFSInfo.BlockSize);
    case fsExt2:
    case fsExt3:
    case fsExt4:
        return PerBlock(ADrive.ExtXInfo.BlockSize);
    case fsXFS:
        return PerBlock(ADrive.XFSInfo.BlockSize);
    case fsReiserFS:
        return PerBlock(ADrive.ReiserFSInfo.BlockSize);
    case fsUFS1:
    case fsUFS2:
        return PerBlock(ADrive.UFSInfo.BlockSize);
    default:
        return 0;
    }
}

// Stores a block size only when it fits the field and is at least one byte: a working value is
// never replaced by 0 or by a value the field would cut.
template <typename T>
bool StoreBlockSize(T& AField, int64_t AValue, int64_t ALimit = std::numeric_limits<T>::max())
{
    if (AValue < 1 || AValue > ALimit || AValue > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return false;
    AField = static_cast<T>(AValue);
    return true;
}

// Writes sectors per cluster, or their product with the sector size as a block size, into the
// record of the drive's file system.
void StoreSectorsPerCluster(TDriveInfo& ADrive, int64_t ASectorsPerCluster, int64_t ABytesPerSector)
{
    if (ASectorsPerCluster < 1)
        return;
    int64_t BlockSize = 0;
    // The product is needed by the file systems that record bytes: 8 sectors of 512 bytes are
    // stored as 4,096. If it does not fit 64 bits, those cases store nothing; the cases that store
    // a sector count do not depend on it.
    const bool Fits = !__builtin_mul_overflow(ASectorsPerCluster, ABytesPerSector, &BlockSize);
    switch (ADrive.FileSystem) {
    case fsFAT12:
    case fsFAT16:
    case fsFAT32:
        StoreBlockSize(ADrive.FATInfo.SectorsPerCluster, ASectorsPerCluster);
        break;
    case fsExFAT:
        StoreBlockSize(ADrive.exFATInfo.SectorsPerCluster, ASectorsPerCluster);
        break;
    case fsNTFS:
        StoreBlockSize(ADrive.NTFSInfo.SectorsPerCluster, ASectorsPerCluster);
        break;
    case fsReFS:
        StoreBlockSize(ADrive.ReFSInfo.SectorsPerCluster, ASectorsPerCluster);
        break;
    case fsAPFS:
        if (Fits)
            StoreBlockSize(ADrive.APFSInfo.BlockSize, BlockSize);
        break;
    case fsHFS:
        if (Fits)
            StoreBlockSize(ADrive.HFSInfo.BlockSize, BlockSize);
        break;
    case fsExt2:
    case fsExt3:
    case fsExt4:
        if (Fits)
            StoreBlockSize(ADrive.ExtXInfo.BlockSize, BlockSize);
        break;
    case fsXFS:
        if (Fits)
            StoreBlockSize(ADrive.XFSInfo.BlockSize, BlockSize);
        break;
    case fsReiserFS:
        if (Fits)
            StoreBlockSize(ADrive.ReiserFSInfo.BlockSize, BlockSize, cReiserFSBlockLimit);
        break;
    case fsUFS1:
    case fsUFS2:
        if (Fits)
            StoreBlockSize(ADrive.UFSInfo.BlockSize, BlockSize);
        break;
    default:
        break;
    }
}

// The defaults the engine kept for the drive's file-system values.
void ResetSectorsPerCluster(TDriveInfo& ADrive)
{
    const int64_t SectorsPerCluster = ADrive.DefaultSectorsPerCluster;
    int64_t BlockSize = 0;
    if (__builtin_mul_overflow(SectorsPerCluster, ADrive.DefaultBytesPerSector, &BlockSize))
        BlockSize = 0;
    // Unlike StoreBlockSize this accepts 0, because a default of 0 is passed on as it is and then
    // appears as "0" in the choice. A negative value, or one above the field's maximum, leaves the
    // field unchanged.
    auto Put = [](auto& AField, int64_t AValue) {
        using T = std::remove_reference_t<decltype(AField)>;
        if (AValue >= 0 && AValue <= static_cast<int64_t>(std::numeric_limits<T>::max()))
            AField = static_cast<T>(AValue);
    };
    Put(ADrive.FATInfo.SectorsPerCluster, SectorsPerCluster);
    Put(ADrive.exFATInfo.SectorsPerCluster, SectorsPerCluster);
    Put(ADrive.NTFSInfo.SectorsPerCluster, SectorsPerCluster);
    Put(ADrive.ReFSInfo.SectorsPerCluster, SectorsPerCluster);
    Put(ADrive.APFSInfo.BlockSize, BlockSize);
    Put(ADrive.HFSInfo.BlockSize, BlockSize);
    Put(ADrive.ExtXInfo.BlockSize, BlockSize);
    Put(ADrive.XFSInfo.BlockSize, BlockSize);
    Put(ADrive.ReiserFSInfo.BlockSize, BlockSize);
    Put(ADrive.UFSInfo.BlockSize, BlockSize);
}

// The position counts: the same members in another order are a different array, so a move up or
// down in the RAID list makes the layouts differ.
bool SameDisks(const TRaidDisks& A, const TRaidDisks& B)
{
    if (A.size() != B.size())
        return false;
    for (size_t I = 0; I < A.size(); ++I)
        if (A[I].DriveNumber != B[I].DriveNumber || A[I].IsParentDrive != B[I].IsParentDrive ||
            A[I].Offset != B[I].Offset || A[I].Size != B[I].Size)
            return false;
    return true;
}

// Compares what the array's size can depend on and leaves the status out. ApplyRaid uses it to
// decide whether the sector count has to be worked out again; a new layout field that affects the
// size belongs in this comparison.
bool SameLayout(const TRaidInfo& A, const TRaidInfo& B)
{
    return A.RaidType == B.RaidType && A.BlockOrder == B.BlockOrder && A.BlockSize == B.BlockSize &&
           A.DisksInGroup == B.DisksInGroup && A.ParityGroupOffset == B.ParityGroupOffset &&
           A.RotateParity == B.RotateParity && A.BytesPerSector == B.BytesPerSector && SameDisks(A.Disks, B.Disks);
}

// A change of the records: the preview worker's running request is awaited (it reads under the
// engine's read lock), so that it never sees a half-written record.
class TRecordEdit
{
public:
    TRecordEdit() = default;

private:
    // Held for as long as the object lives, so a TRecordEdit has to be a named local whose scope
    // spans all the writes that belong together.
    TEngineWriteLock FLock;
};

QString TimeText(TDateTime AValue, const char* AFormat)
{
    return Q(DateTimeToCaption(AValue, AFormat));
}

// A blank value hides its edit instead of leaving an empty one on the page. Size, size on disk,
// status, location and the times of the file page go through here.
void SetShownText(QLineEdit* AEdit, const QString& AText)
{
    AEdit->setText(AText);
    AEdit->setVisible(!AText.trimmed().isEmpty());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------------

TfProperties::TfProperties(QWidget* AOwner) : QDialog(AOwner)
{
    FormCreate();
}

// Cuts the ways by which others can call into this dialog before its data goes. The stream viewer
// loses its read callback before it is closed, so closing cannot ask for bytes of a stream whose
// list is about to be cleared. The preview handler is removed only if this dialog had set one.
TfProperties::~TfProperties()
{
    // A late delivery of details must find no handler of this dialog.
    if (FDetailsHandlerSet && Services.Preview != nullptr)
        Services.Preview->SetOnDetailsReceived(nullptr);
    if (bhADS != nullptr) {
        bhADS->OnReadBuffer = nullptr;
        bhADS->Close(false);
    }
    FDetailItems.clear();
    FAds.clear();
    if (NTFS != nullptr)
        NTFS->ClearMemory();
}

// Builds all seven pages once; PrepareInfo later puts the ones that fit the request into tabs. The
// pages have to exist before the check box is set and before ChangeLanguage, which touches
// controls on nearly all of them.
void TfProperties::FormCreate()
{
    setObjectName(QStringLiteral("fProperties"));
    setWindowTitle(QStringLiteral("Properties"));
    resize(392, cFormHeight);
    FDefaultFormWidth = 392;
    auto* Root = new QVBoxLayout(this);
    tcMain = new QTabWidget(this);
    Root->addWidget(tcMain, 1);
    tiHardDrive = MakeVolumePage();
    tiPhysicalDrive = MakePhysicalPage();
    tiFile = MakeFilePage();
    tiSystem = MakeSystemPage();
    tiRaid = MakeRaidPage();
    tiDetails = MakeDetailsPage();
    tiAds = MakeAdsPage();
    // A page outside the tab widget is still a child of the dialog, and a child that is not hidden
    // would be drawn over the other controls when the dialog is shown.
    for (QWidget* Page : {tiHardDrive, tiPhysicalDrive, tiFile, tiSystem, tiRaid, tiDetails, tiAds})
        Page->setParent(this), Page->hide();
    auto* Buttons = new QHBoxLayout();
    btnHelp = new QPushButton(QStringLiteral("Help"), this);
    btnReset = new QPushButton(QStringLiteral("Reset"), this);
    btnOk = new QPushButton(QStringLiteral("OK"), this);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Enter presses this button from most fields, which is why eventFilter swallows Enter in the
    // file size edit.
    btnOk->setDefault(true);
    Buttons->addWidget(btnHelp);
    Buttons->addWidget(btnReset);
    Buttons->addStretch(1);
    Buttons->addWidget(btnOk);
    Buttons->addWidget(btnCancel);
    Root->addLayout(Buttons);
    auto* actHelp = new QAction(this);
    actHelp->setShortcut(QKeySequence(Qt::Key_F1));
    addAction(actHelp);
    connect(actHelp, &QAction::triggered, this, Guarded([] { OpenHelp("ad_properties.php"); }));
    connect(btnHelp, &QPushButton::clicked, this, Guarded([] { OpenHelp("ad_properties.php"); }));
    connect(btnOk, &QPushButton::clicked, this, Guarded([this] { actOkExecute(); }));
    connect(btnCancel, &QPushButton::clicked, this, Guarded([this] { reject(); }));
    connect(btnReset, &QPushButton::clicked, this, Guarded([this] { actResetExecute(); }));
    connect(tcMain, &QTabWidget::currentChanged, this, Guarded([this] { tcMainChange(); }));
    cbAdsSystem->setChecked(PropertiesSystemAttributes);
    ChangeLanguage();
}

QWidget* TfProperties::MakeSystemPage()
{
    auto* Page = new QWidget(this);
    auto* Layout = new QVBoxLayout(Page);
    auto* Form = new QFormLayout();
    lblSystemValue = new QLabel(Page);
    // A QLabel guesses by default whether its text is rich text. Plain text shows a value that
    // contains markup characters as it is. The RAID status and file attribute labels are set the
    // same way.
    lblSystemValue->setTextFormat(Qt::PlainText);
    edSystemComputer = ReadOnlyEdit(Page);
    edSystemUser = ReadOnlyEdit(Page);
    Form->addRow(Caption(Lang::s_Properties, 26, "Operating system"), lblSystemValue);
    Form->addRow(Caption(Lang::s_Properties, 27, "Computer"), edSystemComputer);
    Form->addRow(Caption(Lang::s_Properties, 28, "User name"), edSystemUser);
    Layout->addLayout(Form);
    auto* Links = new QHBoxLayout();
    lblSystemDrives = new QLabel(Page);
    lblSystemVolumes = new QPushButton(Page);
    lblSystemPhysicalDrives = new QPushButton(Page);
    for (QPushButton* Link : {lblSystemVolumes, lblSystemPhysicalDrives}) {
        Link->setFlat(true);
        Link->setCursor(Qt::PointingHandCursor);
        Link->setStyleSheet(QStringLiteral("color: #1E395B; text-decoration: underline; border: none;"));
    }
    Links->addWidget(lblSystemDrives);
    Links->addStretch(1);
    Links->addWidget(lblSystemVolumes);
    Links->addWidget(lblSystemPhysicalDrives);
    Layout->addLayout(Links);
    fvSystemDrives = MakeList(Page, {{210, Qt::AlignLeft}, {100, Qt::AlignRight}});
    Layout->addWidget(fvSystemDrives, 1);
    fvSystemDrives->header()->setSectionsClickable(true);
    // The click changes the sort state that outlives the dialog, then refills the list with the
    // kind already shown, so sorting does not switch between volumes and disks.
    connect(fvSystemDrives->header(), &QHeaderView::sectionClicked, this, Guarded([this](int AColumn) {
                SystemDrivesSort.Click(AColumn);
                FillSystemDrives(FSystemDrivesKind);
            }));
    connect(lblSystemVolumes, &QPushButton::clicked, this, Guarded([this] { FillSystemDrives(0); }));
    connect(lblSystemPhysicalDrives, &QPushButton::clicked, this, Guarded([this] { FillSystemDrives(1); }));
    return Page;
}

// Most values have two controls side by side, one to edit and a read-only twin; FillVolume shows
// one of them according to FCanEdit. The twins take their text from the editable controls, so
// those are filled even when they stay hidden.
QWidget* TfProperties::MakeVolumePage()
{
    auto* Page = new QWidget(this);
    auto* Layout = new QVBoxLayout(Page);
    auto* Top = new QHBoxLayout();
    imgHard = new QLabel(Page);
    imgHard->setFixedSize(48, 48);
    edHardName = ReadOnlyEdit(Page);
    Top->addWidget(imgHard);
    Top->addWidget(edHardName, 1);
    Layout->addLayout(Top);
    auto* Form = new QFormLayout();
    edHardType = ReadOnlyEdit(Page);
    cmbHardFileSystem = new TComboBox(Page);
    edHardFileSystemReadOnly = ReadOnlyEdit(Page);
    auto* FileSystem = new QHBoxLayout();
    FileSystem->addWidget(cmbHardFileSystem, 1);
    FileSystem->addWidget(edHardFileSystemReadOnly, 1);
    edHardSize = ReadOnlyEdit(Page);
    edHardUsed = ReadOnlyEdit(Page);
    imgHardUsed = new QLabel(Page);
    imgHardUsed->setFixedHeight(16);
    auto* Used = new QHBoxLayout();
    Used->addWidget(edHardUsed, 1);
    Used->addWidget(imgHardUsed, 1);
    edHardFree = ReadOnlyEdit(Page);
    edHardFirstSector = new QLineEdit(Page);
    edHardFirstSectorReadOnly = ReadOnlyEdit(Page);
    edHardSectorsCount = new QLineEdit(Page);
    edHardSectorsCountReadOnly = ReadOnlyEdit(Page);
    cmbHardBytesPerSector = new TComboBox(Page);
    edHardBytesPerSectorReadOnly = ReadOnlyEdit(Page);
    lblHardSectorsPerCluster = new QLabel(Page);
    cmbHardSectorsPerCluster = new TComboBox(Page);
    edHardSectorsPerClusterReadOnly = ReadOnlyEdit(Page);
    lblHardClusterSize = new QLabel(Page);
    edHardClusterSize = ReadOnlyEdit(Page);
    // Both controls get the same stretch, but a hidden widget takes no room in a layout, so the
    // visible one of the pair fills the row.
    auto Pair = [Page](QWidget* A, QWidget* B) {
        auto* Box = new QHBoxLayout();
        Box->addWidget(A, 1);
        Box->addWidget(B, 1);
        (void)Page;
        return Box;
    };
    Form->addRow(Caption(Lang::s_Properties, 2, "Type"), edHardType);
    Form->addRow(Caption(Lang::s_Properties, 7, "File system"), FileSystem);
    Form->addRow(Caption(Lang::s_Properties, 9, "Size"), edHardSize);
    Form->addRow(Caption(Lang::s_Properties, 3, "Used space"), Used);
    Form->addRow(Caption(Lang::s_Properties, 5, "Free space"), edHardFree);
    Form->addRow(Caption(Lang::s_Properties, 15, "First sector"), Pair(edHardFirstSector, edHardFirstSectorReadOnly));
    Form->addRow(Caption(Lang::s_Properties, 16, "Sectors"), Pair(edHardSectorsCount, edHardSectorsCountReadOnly));
    Form->addRow(Caption(Lang::s_Properties, 18, "Bytes per sector"),
                 Pair(cmbHardBytesPerSector, edHardBytesPerSectorReadOnly));
    Form->addRow(lblHardSectorsPerCluster, Pair(cmbHardSectorsPerCluster, edHardSectorsPerClusterReadOnly));
    Form->addRow(lblHardClusterSize, edHardClusterSize);
    Layout->addLayout(Form);
    Layout->addStretch(1);
    // The filter limits typing to digits and the separator and records the change. eventFilter
    // names each of these edits, so a further number field needs both this call and an entry
    // there.
    for (QLineEdit* Edit : {edHardFirstSector, edHardSectorsCount})
        Edit->installEventFilter(this);
    // Another file system changes the wording between cluster and block but leaves the numbers as
    // they are. OK then stores them in the record of the file system chosen here.
    connect(cmbHardFileSystem, &TComboBox::Change, this, Guarded([this] {
                UpdateVolumeLabels();
                SetChanged();
            }));
    connect(cmbHardBytesPerSector, &TComboBox::Change, this, Guarded([this] { cmbHardClusterChange(); }));
    connect(cmbHardSectorsPerCluster, &TComboBox::Change, this, Guarded([this] { cmbHardClusterChange(); }));
    return Page;
}

// The page shows one disk at a time. With two or more parent disks a choice replaces the plain
// name, and its index is the index into FPhysicalDrives; with a single disk the sector fields can
// be edited.
QWidget* TfProperties::MakePhysicalPage()
{
    auto* Page = new QWidget(this);
    auto* Layout = new QVBoxLayout(Page);
    auto* Top = new QHBoxLayout();
    imgPhysical = new QLabel(Page);
    imgPhysical->setFixedSize(48, 48);
    edPhysicalName = ReadOnlyEdit(Page);
    cmbPhysicalName = new TComboBox(Page);
    Top->addWidget(imgPhysical);
    Top->addWidget(edPhysicalName, 1);
    Top->addWidget(cmbPhysicalName, 1);
    Layout->addLayout(Top);
    auto* Form = new QFormLayout();
    edPhysicalType = ReadOnlyEdit(Page);
    edPhysicalSize = ReadOnlyEdit(Page);
    edPhysicalSectorsCount = new QLineEdit(Page);
    edPhysicalSectorsCountReadOnly = ReadOnlyEdit(Page);
    cmbPhysicalBytesPerSector = new TComboBox(Page);
    edPhysicalBytesPerSectorReadOnly = ReadOnlyEdit(Page);
    edPhysicalSerialNumber = ReadOnlyEdit(Page);
    auto* Count = new QHBoxLayout();
    Count->addWidget(edPhysicalSectorsCount, 1);
    Count->addWidget(edPhysicalSectorsCountReadOnly, 1);
    auto* Sector = new QHBoxLayout();
    Sector->addWidget(cmbPhysicalBytesPerSector, 1);
    Sector->addWidget(edPhysicalBytesPerSectorReadOnly, 1);
    Form->addRow(Caption(Lang::s_Properties, 2, "Type"), edPhysicalType);
    Form->addRow(Caption(Lang::s_Properties, 9, "Size"), edPhysicalSize);
    Form->addRow(Caption(Lang::s_Properties, 16, "Sectors"), Count);
    Form->addRow(Caption(Lang::s_Properties, 18, "Bytes per sector"), Sector);
    Form->addRow(Caption(Lang::s_Properties, 24, "Serial number"), edPhysicalSerialNumber);
    Layout->addLayout(Form);
    lblPhysicalDrives = new QLabel(Page);
    Layout->addWidget(lblPhysicalDrives);
    fvPhysicalDrives = MakeList(Page, {{210, Qt::AlignLeft}, {100, Qt::AlignRight}});
    Layout->addWidget(fvPhysicalDrives, 1);
    edPhysicalSectorsCount->installEventFilter(this);
    fvPhysicalDrives->header()->setSectionsClickable(true);
    connect(fvPhysicalDrives->header(), &QHeaderView::sectionClicked, this, Guarded([this](int AColumn) {
                PhysicalDrivesSort.Click(AColumn);
                const int Index = cmbPhysicalName->currentIndex();
                if (Index >= 0 && Index < static_cast<int>(FPhysicalDrives.size()))
                    FillPhysicalDrive(FPhysicalDrives[static_cast<size_t>(Index)], false);
            }));
    connect(cmbPhysicalBytesPerSector, &TComboBox::Change, this, Guarded([this] { SetChanged(); }));
    connect(cmbPhysicalName, &TComboBox::Change, this, Guarded([this] {
                // FillPhysicalDrives clears and refills this choice and then fills the page
                // itself, so a change during that time must not start another fill.
                if (FFilling)
                    return;
                const int Index = cmbPhysicalName->currentIndex();
                if (Index >= 0 && Index < static_cast<int>(FPhysicalDrives.size()))
                    FillPhysicalDrive(FPhysicalDrives[static_cast<size_t>(Index)], false);
            }));
    return Page;
}

QWidget* TfProperties::MakeRaidPage()
{
    auto* Page = new QWidget(this);
    auto* Layout = new QVBoxLayout(Page);
    auto* Form = new QFormLayout();
    cmbRaidType = new TComboBox(Page);
    cmbRaidBlockOrder = new TComboBox(Page);
    cmbRaidBlockSize = new TComboBox(Page);
    cmbRaidDisksInGroup = new TComboBox(Page);
    cmbRaidParityGroupOffset = new TComboBox(Page);
    sbRaidRotateParity = new QSpinBox(Page);
    // The minimum 0 stands for no delayed rotation. ChangeLanguage gives the spin box a special
    // text for its minimum, so 0 is shown as a word rather than a digit.
    sbRaidRotateParity->setRange(0, 100000);
    edRaidType = ReadOnlyEdit(Page);
    edRaidBlockOrder = ReadOnlyEdit(Page);
    edRaidBlockSize = ReadOnlyEdit(Page);
    edRaidDisksInGroup = ReadOnlyEdit(Page);
    edRaidParityGroupOffset = ReadOnlyEdit(Page);
    edRaidRotateParity = ReadOnlyEdit(Page);
    const std::pair<QWidget*, QLineEdit*> Rows[] = {{cmbRaidType, edRaidType},
                                                    {cmbRaidBlockOrder, edRaidBlockOrder},
                                                    {cmbRaidBlockSize, edRaidBlockSize},
                                                    {cmbRaidDisksInGroup, edRaidDisksInGroup},
                                                    {cmbRaidParityGroupOffset, edRaidParityGroupOffset},
                                                    {sbRaidRotateParity, edRaidRotateParity}};
    const char* Captions[] = {"RAID type",      "Block order",         "Block size",
                              "Disks in group", "Parity group offset", "Rotate parity count"};
    const int64_t Entries[] = {17, 18, 19, 20, 21, 22};
    for (size_t I = 0; I < std::size(Rows); ++I) {
        auto* Box = new QHBoxLayout();
        Box->addWidget(Rows[I].first, 1);
        Box->addWidget(Rows[I].second, 1);
        Form->addRow(Caption(Lang::e_Raid, Entries[I], Captions[I]), Box);
    }
    Layout->addLayout(Form);
    laRaidStatus = new QWidget(Page);
    auto* Status = new QHBoxLayout(laRaidStatus);
    Status->setContentsMargins(0, 0, 0, 0);
    Status->addWidget(new QLabel(Caption(Lang::e_Raid, 23, "Status"), laRaidStatus));
    lblRaidStatusValue = new QLabel(laRaidStatus);
    lblRaidStatusValue->setTextFormat(Qt::PlainText);
    Status->addWidget(lblRaidStatusValue, 1);
    Layout->addWidget(laRaidStatus);
    Layout->addWidget(new QLabel(Text(Lang::e_Raid, 24, "RAID disks:"), Page));
    fvRaidDrives =
        MakeList(Page, {{200, Qt::AlignLeft}, {100, Qt::AlignLeft}, {100, Qt::AlignRight}, {100, Qt::AlignRight}});
    // The order of the rows is the order of the members in the array, which the move actions
    // change, so this list offers no sorting by column.
    fvRaidDrives->header()->setSectionsClickable(false);
    fvRaidDrives->setContextMenuPolicy(Qt::CustomContextMenu);
    Layout->addWidget(fvRaidDrives, 1);
    pmRaid = new QMenu(this);
    actRaidEdit = pmRaid->addAction(QStringLiteral("Edit disk offset/size"));
    actRaidUp = pmRaid->addAction(QStringLiteral("Move up"));
    actRaidDown = pmRaid->addAction(QStringLiteral("Move down"));
    actRaidEdit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    actRaidUp->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Up));
    actRaidDown->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Down));
    // The shortcuts work while the list itself has the focus. The actions are added to the list as
    // well as to the menu, because a widget shortcut needs a widget to belong to.
    for (QAction* Action : {actRaidEdit, actRaidUp, actRaidDown}) {
        Action->setShortcutContext(Qt::WidgetShortcut);
        fvRaidDrives->addAction(Action);
    }
    connect(actRaidEdit, &QAction::triggered, this, Guarded([this] { actRaidEditExecute(); }));
    connect(actRaidUp, &QAction::triggered, this, Guarded([this] { actRaidUpExecute(); }));
    connect(actRaidDown, &QAction::triggered, this, Guarded([this] { actRaidDownExecute(); }));
    connect(fvRaidDrives, &QTreeWidget::itemSelectionChanged, this, Guarded([this] { RaidDisksSelChanged(); }));
    // The menu opens under the same condition that RaidDisksSelChanged uses to enable its actions,
    // so a read-only array shows no menu at all.
    connect(fvRaidDrives, &QWidget::customContextMenuRequested, this, Guarded([this](const QPoint& APoint) {
                if (FRaidCanEdit && !Drives->IsWSS(FPropertiesInfo.DriveInfo))
                    pmRaid->popup(fvRaidDrives->viewport()->mapToGlobal(APoint));
            }));
    connect(cmbRaidType, &TComboBox::Change, this, Guarded([this] { cmbRaidTypeChange(); }));
    connect(cmbRaidBlockOrder, &TComboBox::Change, this, Guarded([this] {
                FRaidBlockOrderItemIndex = cmbRaidBlockOrder->currentIndex();
                SetChanged();
                UpdateRaidTwins();
            }));
    for (TComboBox* Combo : {cmbRaidBlockSize, cmbRaidDisksInGroup, cmbRaidParityGroupOffset})
        connect(Combo, &TComboBox::Change, this, Guarded([this] {
                    SetChanged();
                    UpdateRaidTwins();
                }));
    // The spin box also reports values set by code. SetChanged ignores those while FFilling is
    // set, but the read-only twin is updated either way.
    connect(sbRaidRotateParity, &QSpinBox::valueChanged, this, Guarded([this] {
                SetChanged();
                UpdateRaidTwins();
            }));
    return Page;
}

QWidget* TfProperties::MakeFilePage()
{
    auto* Page = new QWidget(this);
    auto* Layout = new QVBoxLayout(Page);
    auto* Top = new QHBoxLayout();
    imgFile = new QLabel(Page);
    imgFile->setFixedSize(48, 48);
    edFileName = ReadOnlyEdit(Page);
    Top->addWidget(imgFile);
    Top->addWidget(edFileName, 1);
    Layout->addLayout(Top);
    auto* Form = new QFormLayout();
    edFileType = ReadOnlyEdit(Page);
    edFileStatus = ReadOnlyEdit(Page);
    edFileLocation = ReadOnlyEdit(Page);
    edFileSize = ReadOnlyEdit(Page);
    edFileSizeEdit = new QLineEdit(Page);
    btnFileSize = new QPushButton(QStringLiteral("..."), Page);
    btnFileSize->setFixedWidth(28);
    auto* Size = new QHBoxLayout();
    Size->addWidget(edFileSize, 1);
    Size->addWidget(edFileSizeEdit, 1);
    Size->addWidget(btnFileSize);
    lblFileOnDisk = new QLabel(Caption(Lang::s_Properties, 10, "Size on disk"), Page);
    edFileOnDisk = ReadOnlyEdit(Page);
    edFileCreated = ReadOnlyEdit(Page);
    edFileModified = ReadOnlyEdit(Page);
    edFileAccessed = ReadOnlyEdit(Page);
    lblFileAttributes = new QLabel(Caption(Lang::s_Properties, 14, "Attributes"), Page);
    lblFileAttributesValue = new QLabel(Page);
    lblFileAttributesValue->setTextFormat(Qt::PlainText);
    Form->addRow(Caption(Lang::s_Properties, 2, "Type"), edFileType);
    Form->addRow(Caption(Lang::s_Properties, 6, "Status"), edFileStatus);
    Form->addRow(Caption(Lang::s_Properties, 8, "Location"), edFileLocation);
    Form->addRow(Caption(Lang::s_Properties, 9, "Size"), Size);
    Form->addRow(lblFileOnDisk, edFileOnDisk);
    Form->addRow(Caption(Lang::s_Properties, 11, "Created"), edFileCreated);
    Form->addRow(Caption(Lang::s_Properties, 12, "Modified"), edFileModified);
    Form->addRow(Caption(Lang::s_Properties, 13, "Accessed"), edFileAccessed);
    Form->addRow(lblFileAttributes, lblFileAttributesValue);
    Layout->addLayout(Form);
    Layout->addStretch(1);
    // The size has two states, a read-only caption and an edit with the plain number. It starts
    // with the caption, and btnFileSizeClick switches between them.
    edFileSizeEdit->hide();
    edFileSizeEdit->installEventFilter(this);
    connect(btnFileSize, &QPushButton::clicked, this, Guarded([this] { btnFileSizeClick(); }));
    return Page;
}

QWidget* TfProperties::MakeDetailsPage()
{
    auto* Page = new QWidget(this);
    auto* Layout = new QVBoxLayout(Page);
    fvDetails = MakeList(Page, {{150, Qt::AlignLeft}, {160, Qt::AlignLeft}});
    fvDetails->setRootIsDecorated(false);
    // The groups are expanded by code and the user cannot collapse them, so the rows stay in view.
    fvDetails->setItemsExpandable(false);
    fvDetails->header()->setSectionsClickable(false);
    Layout->addWidget(fvDetails);
    return Page;
}

QWidget* TfProperties::MakeAdsPage()
{
    auto* Page = new QWidget(this);
    auto* Layout = new QVBoxLayout(Page);
    cbAdsSystem = new QCheckBox(QStringLiteral("Show MFT system attribures"), Page);
    Layout->addWidget(cbAdsSystem);
    auto* Split = new QSplitter(Qt::Vertical, Page);
    // The list's parent is the splitter, and UpdateAdsList depends on that: it hides list and
    // viewer together through the list's parent widget.
    fvAds = MakeList(Split, {{50, Qt::AlignLeft}, {230, Qt::AlignLeft}, {120, Qt::AlignRight}, {200, Qt::AlignLeft}});
    // UpdateAdsList sorts the indexes before it makes the rows. Sorting by the widget would
    // compare the cell texts, and "10 KB" would come before "9 KB".
    fvAds->setSortingEnabled(false);
    fvAds->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* Viewer = new QWidget(Split);
    auto* ViewerLayout = new QVBoxLayout(Viewer);
    ViewerLayout->setContentsMargins(0, 0, 0, 0);
    laAdsMenu = new QWidget(Viewer);
    auto* Menu = new QHBoxLayout(laAdsMenu);
    Menu->setContentsMargins(0, 0, 0, 0);
    btnAdsSave = new QPushButton(QStringLiteral("Save..."), laAdsMenu);
    btnAdsGoTo = new QPushButton(QStringLiteral("Goto"), laAdsMenu);
    cmbAdsEncoding = new TComboBox(laAdsMenu);
    Menu->addWidget(btnAdsGoTo);
    Menu->addWidget(btnAdsSave);
    Menu->addWidget(cmbAdsEncoding);
    Menu->addStretch(1);
    ViewerLayout->addWidget(laAdsMenu);
    bhADS = new TATBinHex(Viewer);
    ViewerLayout->addWidget(bhADS, 1);
    Split->addWidget(fvAds);
    Split->addWidget(Viewer);
    Layout->addWidget(Split, 1);
    lblAdsEmpty = new QLabel(Page);
    lblAdsEmpty->setAlignment(Qt::AlignCenter);
    Layout->addWidget(lblAdsEmpty);
    bhADS->FillEncodingsList(cmbAdsEncoding);
    actAdsGoTo = new QAction(QStringLiteral("Goto"), this);
    actAdsGoTo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
    // Works from anywhere in the window, so that Goto can be used while the viewer has the focus;
    // actAdsGoToExecute therefore checks for itself that the stream page is in front. The save
    // shortcut further down belongs to the list alone.
    actAdsGoTo->setShortcutContext(Qt::WindowShortcut);
    addAction(actAdsGoTo);
    connect(actAdsGoTo, &QAction::triggered, this, Guarded([this] { actAdsGoToExecute(); }));
    connect(btnAdsGoTo, &QPushButton::clicked, this, Guarded([this] { actAdsGoToExecute(); }));
    // The viewer holds no stream data of its own from here; it asks through this callback, which
    // reads the stream chosen at that moment. The destructor clears the callback before the stream
    // list goes.
    bhADS->OnReadBuffer = Guarded([this](int64_t APosition, uint8_t* ABuffer, int32_t ASize, int32_t& ARead) {
        return ReadAdsBuffer(APosition, ABuffer, ASize, ARead);
    });
    actAdsSave = new QAction(QStringLiteral("Save..."), fvAds);
    actAdsSave->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    actAdsSave->setShortcutContext(Qt::WidgetShortcut);
    fvAds->addAction(actAdsSave);
    connect(actAdsSave, &QAction::triggered, this, Guarded([this] { actAdsSaveExecute(); }));
    // A click moves the focus to the button, and actAdsSaveExecute does nothing unless the list
    // has it, so the focus is given back first.
    connect(btnAdsSave, &QPushButton::clicked, this, Guarded([this] {
                fvAds->setFocus();
                actAdsSaveExecute();
            }));
    connect(fvAds, &QTreeWidget::itemSelectionChanged, this, Guarded([this] { AdsSelChanged(); }));
    fvAds->header()->setSectionsClickable(true);
    connect(fvAds->header(), &QHeaderView::sectionClicked, this, Guarded([this](int AColumn) {
                AdsSort.Click(AColumn);
                UpdateAdsList(false);
            }));
    connect(cbAdsSystem, &QCheckBox::toggled, this, Guarded([this](bool AChecked) {
                // The setting is kept for the next dialog, so a change made while the pages are
                // being filled must not overwrite it.
                if (FFilling)
                    return;
                PropertiesSystemAttributes = AChecked;
                UpdateAdsList(false);
            }));
    return Page;
}

// Sets the texts of buttons, list headers, actions and some labels. The captions of the form rows
// are made while the pages are built and are not touched here. Called at the end of FormCreate,
// when every control named here exists.
void TfProperties::ChangeLanguage()
{
    btnOk->setText(Text(Lang::e_Controls, 0, "OK"));
    btnCancel->setText(Text(Lang::e_Controls, 1, "Cancel"));
    btnHelp->setText(Text(Lang::e_Controls, 2, "Help"));
    btnReset->setText(Text(Lang::e_Controls, 14, "Reset"));
    fvSystemDrives->setHeaderLabels({Text(Lang::s_Properties, 33, "Name"), Text(Lang::s_Properties, 22, "Size")});
    fvPhysicalDrives->setHeaderLabels({Text(Lang::s_Properties, 21, "Name"), Text(Lang::s_Properties, 22, "Size")});
    lblPhysicalDrives->setText(Text(Lang::s_Properties, 20, "Volumes"));
    lblSystemVolumes->setText(Text(Lang::s_Properties, 31, "Show volumes"));
    lblSystemPhysicalDrives->setText(Text(Lang::s_Properties, 32, "Show physical disks"));
    fvRaidDrives->setHeaderLabels({Text(Lang::s_Properties, 42, "Name"), Text(Lang::e_Raid, 25, "Serial number"),
                                   Q(FormatText("%s (%s)", {Text(Lang::e_Raid, 26, "Offset").toStdString(),
                                                            Text(Lang::e_General, 0, "bytes").toStdString()})),
                                   Text(Lang::s_Properties, 43, "Size")});
    actRaidEdit->setText(Text(Lang::e_Raid, 27, "Edit disk offset/size"));
    actRaidUp->setText(Text(Lang::e_Raid, 28, "Move up"));
    actRaidDown->setText(Text(Lang::e_Raid, 29, "Move down"));
    // QSpinBox shows this text instead of the number while it stands at its minimum, here 0.
    // UpdateRaidTwins copies the displayed text, so the read-only twin shows the same word.
    sbRaidRotateParity->setSpecialValueText(Text(Lang::e_Raid, 8, "None"));
    btnFileSize->setToolTip(Text(Lang::s_Properties, 34, "Change the file size").toHtmlEscaped());
    fvDetails->setHeaderLabels({Text(Lang::s_Properties, 51, "Property"), Text(Lang::s_Properties, 52, "Value")});
    fvAds->setHeaderLabels({Text(Lang::s_Properties, 41, "Stream"), Text(Lang::s_Properties, 42, "Name"),
                            Text(Lang::s_Properties, 43, "Size"), Text(Lang::s_Properties, 44, "Type")});
    cbAdsSystem->setText(Text(Lang::s_Properties, 37, "Show MFT system attributes"));
    lblAdsEmpty->setText(Text(Lang::s_Properties, 36, "The file has no alternate data streams."));
    btnAdsSave->setText(Text(Lang::s_Properties, 38, "Save..."));
    btnAdsSave->setToolTip(Text(Lang::s_Properties, 39, "Save the selected stream to a file").toHtmlEscaped());
    actAdsSave->setText(Text(Lang::s_Properties, 38, "Save..."));
    actAdsGoTo->setText(Text(Lang::s_Goto, 0, "Goto"));
    btnAdsGoTo->setText(Text(Lang::s_Goto, 0, "Goto"));
    btnAdsGoTo->setToolTip(Text(Lang::s_Goto, 0, "Goto").toHtmlEscaped());
}

// ---------------------------------------------------------------------------------------------
// Tabs, titles, the change flag
// ---------------------------------------------------------------------------------------------

void TfProperties::SetTabs(const std::vector<QWidget*>& APages)
{
    // Removing and adding tabs changes the current one and would run tcMainChange for pages that
    // are not filled yet. PrepareInfo calls it once at the end instead. The earlier blocking state
    // is put back rather than simply switched off.
    const bool Blocked = tcMain->blockSignals(true);
    // removeTab takes the page out of the tabs without deleting it, so the same page can be added
    // again by a later call, as Reset does.
    while (tcMain->count() > 0)
        tcMain->removeTab(0);
    for (QWidget* Page : APages)
        tcMain->addTab(Page, QString());
    if (!APages.empty())
        tcMain->setCurrentIndex(0);
    tcMain->blockSignals(Blocked);
}

// Adds the page at the end when it has no tab yet, otherwise changes its text alone. FillFile uses
// it for the pages that appear depending on the file.
void TfProperties::ShowTab(QWidget* APage, const QString& AText)
{
    int Index = tcMain->indexOf(APage);
    if (Index < 0) {
        const bool Blocked = tcMain->blockSignals(true);
        Index = tcMain->addTab(APage, AText);
        tcMain->blockSignals(Blocked);
    }
    tcMain->setTabText(Index, AText);
}

// Tells whether the page takes part in the current request. All pages exist at all times, so OK
// asks this before it reads a page's controls; a page without a tab may never have been filled.
bool TfProperties::ShowsTab(QWidget* APage) const
{
    return tcMain->indexOf(APage) >= 0;
}

// Keeps the window title that belongs to a page. The first title for a page stands until
// PrepareInfo clears the list; a later call for the same page is ignored.
void TfProperties::AddCaption(QWidget* APage, const QString& AText)
{
    for (const auto& Caption : FCaptions)
        if (Caption.first == APage)
            return;
    FCaptions.emplace_back(APage, AText);
}

// Fits title, width and the Reset button to the page in front. It runs on a tab change and once at
// the end of PrepareInfo, when the tabs were put in with their signals blocked.
void TfProperties::tcMainChange()
{
    QWidget* Active = tcMain->currentWidget();
    for (const auto& Caption : FCaptions)
        if (Caption.first == Active)
            setWindowTitle(Caption.second);
    // A single border: the window takes its width from the tab and is not resized by the user.
    setFixedSize(Active == tiAds ? cAdsWidth : FDefaultFormWidth, cFormHeight);
    const bool CanReset = Active == tiHardDrive || Active == tiPhysicalDrive || Active == tiRaid ||
                          (Active == tiFile && FPropertiesInfo.PropertiesObject == poFile);
    btnReset->setEnabled(CanReset);
}

// The flag decides two things at OK: a running job refuses the changes, and ApplyRaid marks the
// array's status as unknown. Values put in by code while FFilling is set do not count.
void TfProperties::SetChanged()
{
    if (!FFilling)
        FPropertiesChanged = true;
}

void TfProperties::ShowMessage(const QString& AText, TMsgDlgType AType)
{
    // A handler set from outside replaces the message box and gets the text without the type.
    if (OnShowMessage)
        OnShowMessage(AText);
    else
        ::ShowMessage(AText.toStdString(), AType, mbOK);
}

bool TfProperties::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    const bool NumberField = AWatched == edHardFirstSector || AWatched == edHardSectorsCount ||
                             AWatched == edPhysicalSectorsCount || AWatched == edFileSizeEdit;
    if (NumberField && AEvent->type() == QEvent::KeyPress) {
        auto* Key = static_cast<QKeyEvent*>(AEvent);
        if (AWatched == edFileSizeEdit) {
            // Enter finishes the size edit in place. Returning true keeps the key from reaching
            // the dialog, where it would press the default button OK.
            if (Key->key() == Qt::Key_Return || Key->key() == Qt::Key_Enter) {
                btnFileSizeClick();
                return true;
            }
            if (Key->key() == Qt::Key_Escape) {
                edFileSizeEdit->hide();
                edFileSize->show();
                return true;
            }
        }
        const QString Typed = Key->text();
        // Keys without a printable character, such as the arrows, go on to the edit untouched. A
        // printable one must be a digit or the separator; returning true drops anything else
        // before the edit sees it.
        if (!Typed.isEmpty() && Typed.at(0).isPrint()) {
            if (!IsNumberCharacter(Typed))
                return true;
            SetChanged();
        }
    }
    return QDialog::eventFilter(AWatched, AEvent);
}

// ---------------------------------------------------------------------------------------------
// Filling
// ---------------------------------------------------------------------------------------------

bool TfProperties::PrepareInfo(bool AReset)
{
    FFilling = true;
    FCaptions.clear();
    bool Result = true;
    try {
        PDriveInfo Drive = FPropertiesInfo.DriveInfo;
        switch (FPropertiesInfo.PropertiesObject) {
        case poSystem:
            SetTabs({tiSystem});
            FillSystem();
            tcMain->setTabText(tcMain->indexOf(tiSystem), Text(Lang::s_Properties, 1, "General"));
            break;
        case poDrive: {
            if (Drive == nullptr) {
                Result = false;
                break;
            }
            bool RaidCanEdit = false;
            const bool HasRaid = Drives->HasRaidInfo(Drive, RaidCanEdit);
            // Editing the array needs three things: the drive has RAID data, the engine allows
            // changing it, and the dialog itself was opened for editing.
            FRaidCanEdit = HasRaid && RaidCanEdit && FCanEdit;
            if (Drives->IsPhysical(Drive)) {
                // A physical drive is its own single entry here, and one entry is the case in
                // which FillPhysicalDrives lets the sector fields be edited.
                FPhysicalDrives = {Drive};
                SetTabs(HasRaid ? std::vector<QWidget*>{tiPhysicalDrive, tiRaid, tiSystem}
                                : std::vector<QWidget*>{tiPhysicalDrive, tiSystem});
                tcMain->setTabText(tcMain->indexOf(tiPhysicalDrive), Text(Lang::s_Properties, 1, "General"));
                FillPhysicalDrives();
                if (HasRaid)
                    FillRaid(AReset);
            } else {
                FPhysicalDrives.clear();
                // For an LVM volume the list of parent disks stays empty, so it gets no physical
                // disk page.
                if (!Drives->IsLVM(Drive))
                    FPhysicalDrives = Drives->GetParentPhysicalDrives(Drive);
                // Going from the end means an erase shifts only entries that were already looked
                // at. The test with I-- suits an unsigned index: three entries give 2, 1, 0, and
                // an empty list gives no pass at all.
                for (size_t I = FPhysicalDrives.size(); I-- > 0;)
                    if (Drives->IsHidden(FPhysicalDrives[I]))
                        FPhysicalDrives.erase(FPhysicalDrives.begin() + static_cast<std::ptrdiff_t>(I));
                std::vector<QWidget*> Pages = {tiHardDrive};
                if (HasRaid)
                    Pages.push_back(tiRaid);
                if (!FPhysicalDrives.empty())
                    Pages.push_back(tiPhysicalDrive);
                Pages.push_back(tiSystem);
                SetTabs(Pages);
                tcMain->setTabText(tcMain->indexOf(tiHardDrive), Text(Lang::s_Properties, 1, "General"));
                FillVolume();
                if (HasRaid)
                    FillRaid(AReset);
                if (!FPhysicalDrives.empty()) {
                    FillPhysicalDrives();
                    tcMain->setTabText(tcMain->indexOf(tiPhysicalDrive), Text(Lang::s_Properties, 48, "Physical Disk"));
                }
            }
            FillSystem();
            tcMain->setTabText(tcMain->indexOf(tiSystem), Text(Lang::s_Properties, 47, "System"));
            break;
        }
        case poFile:
            if (Files == nullptr || Files->IsWrongNumber(FPropertiesInfo.FileNumber)) {
                Result = false;
                break;
            }
            SetTabs({tiFile});
            FillFile(AReset);
            break;
        case poFileByBuffer:
            SetTabs({tiFile});
            FillFile(AReset);
            break;
        default:
            Result = false;
            break;
        }
        if (Result) {
            if (ShowsTab(tiSystem))
                FillSystemDrives(0);
            if (ShowsTab(tiRaid))
                tcMain->setTabText(tcMain->indexOf(tiRaid), QStringLiteral("RAID"));
            // Run by hand because the tabs were set with signals blocked, and after the filling
            // because it reads the captions collected there.
            tcMainChange();
        }
    } catch (...) {
        Result = false;
    }
    // Both flags are cleared on every way through, a failed one too. A filling flag left set would
    // make SetChanged ignore the user's edits, and a change flag left set would count the filling
    // as an edit.
    FFilling = false;
    FPropertiesChanged = false;
    return Result;
}

void TfProperties::FillSystem()
{
    AddCaption(tiSystem, Text(Lang::s_Properties, 25, "System Properties"));
    const TSystemInfo Info = FillSystemInfo();
    // The short system name stands in when there is no full caption.
    lblSystemValue->setText(Q(Info.OSCaption.empty() ? Info.OSName : Info.OSCaption));
    edSystemComputer->setText(Q(Info.ComputerName));
    edSystemUser->setText(Q(GetInvokingUserName()));
}

void TfProperties::FillSystemDrives(int32_t AKind)
{
    // Remembered so that a click on the list's header can sort again without changing the kind. 0
    // means volumes; any other value means physical disks.
    FSystemDrivesKind = AKind;
    lblSystemDrives->setText(AKind == 0 ? Text(Lang::s_Properties, 29, "Volumes")
                                        : Text(Lang::s_Properties, 30, "Physical disks"));
    fvSystemDrives->clear();
    std::vector<int32_t> Numbers;
    for (int32_t I = 0; I < Drives->Count(); ++I) {
        if (Drives->IsHidden(I) || !Drives->IsReally(I) ||
            Drives->List[static_cast<size_t>(I)].ReceivedType == rtByUnallocatedSpace)
            continue;
        // Mounted drives are left out of the physical disks, while volumes are listed without that
        // test.
        if (AKind == 0 ? Drives->IsVolume(I) : (Drives->IsPhysical(I) && !Drives->IsMounted(I)))
            Numbers.push_back(I);
    }
    SortDrives(Numbers, SystemDrivesSort);
    for (const int32_t Number : Numbers) {
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(Number)];
        auto* Item =
            new QTreeWidgetItem(fvSystemDrives, {Q(Drive.Caption), Q(GetSizeCaption(Drives->GetSize(&Drive)))});
        Item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        Item->setIcon(0, DriveIcon(Drive.DriveIcon, 16));
    }
}

// Fills both the editable controls and, through UpdateVolumeLabels and cmbHardClusterChange, their
// read-only twins. It expects FFilling to be set, as PrepareInfo does, because the last call ends
// in SetChanged.
void TfProperties::FillVolume()
{
    TDriveInfo& Drive = *FPropertiesInfo.DriveInfo;
    btnReset->setVisible(FCanEdit);
    // A sector size of 0 means the record's details were not read yet, and the choices and the
    // cluster size below are worked out from it.
    if (Drive.BytesPerSector == 0)
        Drives->GetInfo(&Drive, false, false);
    // The cluster rows are shown for file systems that have clusters or blocks, and for an unknown
    // one so that a value can be entered. An LVM volume with an unknown file system is the
    // exception and shows none.
    const bool ClusterLine = (TDrives::HaveClustersOrBlocks(Drive.FileSystem) || Drive.FileSystem == fsUnknown) &&
                             !(Drives->IsLVM(&Drive) && Drive.FileSystem == fsUnknown);
    AddCaption(tiHardDrive, Pattern(Lang::s_Properties, 0, "Properties of %s", Drive.Caption));
    imgHard->setPixmap(DriveIcon(Drive.DriveIcon, 48));
    edHardName->setText(Q(Drives->GetVolumeName(&Drive)));
    edHardType->setText(Q(Drives->GetDriveTypeCaption(&Drive)));

    cmbHardFileSystem->clear();
    // "Unknown" is offered only to a drive that is unknown now; a known file system can be changed
    // to another one but not to unknown.
    if (Drive.FileSystem == fsUnknown)
        AddComboValue(cmbHardFileSystem, Q(TDrives::GetSystemNameBySystem(fsUnknown, true)), fsUnknown);
    // Runs over the enumeration by value, so every value from fsFAT12 to fsHikvisionFS must name a
    // file system. One added after fsHikvisionFS would be missing from the choice.
    for (int System = fsFAT12; System <= fsHikvisionFS; ++System)
        AddComboValue(cmbHardFileSystem, Q(TDrives::GetSystemNameBySystem(static_cast<TFileSystem>(System), true)),
                      System);
    SelectComboValue(cmbHardFileSystem, Drive.FileSystem);

    const int64_t Size = Drives->GetSize(&Drive);
    edHardSize->setText(Q(GetSizeWithBytesCaption(Size)));
    const bool FreeKnown = Drive.aFreeSize >= 0;
    edHardFree->setText(FreeKnown ? Q(GetSizeWithBytesCaption(Drive.aFreeSize))
                                  : Text(Lang::s_Properties, 4, "Unknown"));
    // A bar needs a size of at least one byte, which also keeps the division below from dividing
    // by zero, and a free size that is known and not larger than the whole. In any other case the
    // text "Unknown" takes its place.
    const bool Bar = Size >= 1 && FreeKnown && Drive.aFreeSize <= Size;
    if (Bar) {
        QPixmap Picture(160, 16);
        Picture.fill(Qt::transparent);
        QPainter Canvas(&Picture);
        // The free share. With 100 GB in all and 25 GB free it is 0.25, and the tooltip says 75%,
        // the used share.
        const double Free = static_cast<double>(Drive.aFreeSize) / static_cast<double>(Size);
        DrawUsageBar(Canvas, QRectF(0, 0, Picture.width(), Picture.height()), Free);
        Canvas.end();
        imgHardUsed->setPixmap(Picture);
        imgHardUsed->setToolTip(QStringLiteral("%1%").arg(std::lround((1.0 - Free) * 100.0)));
    }
    imgHardUsed->setVisible(Bar);
    edHardUsed->setText(Text(Lang::s_Properties, 4, "Unknown"));
    edHardUsed->setVisible(!Bar);

    edHardFirstSector->setText(Q(FormatNumber(Drive.FirstSector)));
    edHardSectorsCount->setText(Q(FormatNumber(Drive.SectorsCount)));
    FillNumberChoice(cmbHardBytesPerSector, BytesPerSectorChoices(), Drive.BytesPerSector);
    // When the cluster rows are hidden the value is 0 and the choice holds "0", which
    // StoreSectorsPerCluster would not store.
    FillNumberChoice(cmbHardSectorsPerCluster, SectorsPerClusterChoices(),
                     ClusterLine ? CurrentSectorsPerCluster(Drive) : 0);

    cmbHardFileSystem->setVisible(FCanEdit);
    edHardFirstSector->setVisible(FCanEdit);
    edHardSectorsCount->setVisible(FCanEdit);
    cmbHardBytesPerSector->setVisible(FCanEdit);
    cmbHardSectorsPerCluster->setVisible(FCanEdit && ClusterLine);
    edHardFileSystemReadOnly->setVisible(!FCanEdit);
    edHardFirstSectorReadOnly->setVisible(!FCanEdit);
    edHardSectorsCountReadOnly->setVisible(!FCanEdit);
    edHardBytesPerSectorReadOnly->setVisible(!FCanEdit);
    edHardSectorsPerClusterReadOnly->setVisible(!FCanEdit && ClusterLine);
    lblHardSectorsPerCluster->setVisible(ClusterLine);
    lblHardClusterSize->setVisible(ClusterLine);
    edHardClusterSize->setVisible(ClusterLine);
    UpdateVolumeLabels();
    cmbHardClusterChange();
}

void TfProperties::UpdateVolumeLabels()
{
    // Goes by the file system chosen in the control, not by the record, so the wording follows the
    // choice before OK is pressed.
    const auto System = static_cast<TFileSystem>(ComboValue(cmbHardFileSystem, fsUnknown));
    const bool Blocks = TDrives::HaveBlocks(System);
    lblHardSectorsPerCluster->setText(Blocks ? Text(Lang::s_Properties, 60, "Sectors per block")
                                             : Text(Lang::s_Properties, 17, "Sectors per cluster"));
    lblHardClusterSize->setText(Blocks ? Text(Lang::s_Properties, 61, "Block size")
                                       : Text(Lang::s_Properties, 19, "Cluster size"));
    edHardFileSystemReadOnly->setText(cmbHardFileSystem->currentText());
}

void TfProperties::cmbHardClusterChange()
{
    // An empty choice has index -1 and gives no product. Otherwise the cluster size is shown at
    // once: 4,096 bytes per sector times 8 sectors gives 32,768 bytes. A product beyond 64 bits
    // leaves the earlier text.
    if (cmbHardBytesPerSector->currentIndex() >= 0 && cmbHardSectorsPerCluster->currentIndex() >= 0) {
        int64_t Product = 0;
        if (!__builtin_mul_overflow(ComboValue(cmbHardBytesPerSector, 0), ComboValue(cmbHardSectorsPerCluster, 0),
                                    &Product))
            edHardClusterSize->setText(Q(GetSizeWithBytesCaption(Product)));
    }
    edHardFirstSectorReadOnly->setText(edHardFirstSector->text());
    edHardSectorsCountReadOnly->setText(edHardSectorsCount->text());
    edHardBytesPerSectorReadOnly->setText(cmbHardBytesPerSector->currentText());
    edHardSectorsPerClusterReadOnly->setText(cmbHardSectorsPerCluster->currentText());
    SetChanged();
}

void TfProperties::FillPhysicalDrives()
{
    btnReset->setVisible(FCanEdit);
    // With several parent disks the page is for viewing: the sector fields can be edited only when
    // there is exactly one disk.
    const bool Editable = FCanEdit && FPhysicalDrives.size() == 1;
    edPhysicalSectorsCount->setVisible(Editable);
    cmbPhysicalBytesPerSector->setVisible(Editable);
    edPhysicalSectorsCountReadOnly->setVisible(!Editable);
    edPhysicalBytesPerSectorReadOnly->setVisible(!Editable);
    const bool Chooser = FPhysicalDrives.size() >= 2;
    // The earlier state is restored at the end rather than set to false, because this runs inside
    // PrepareInfo, which is still filling then. FillPhysicalDrive does the same, as it is also
    // called straight from handlers.
    const bool Was = FFilling;
    FFilling = true;
    cmbPhysicalName->clear();
    for (size_t I = 0; I < FPhysicalDrives.size(); ++I)
        AddComboValue(cmbPhysicalName, Q(Drives->GetVolumeName(FPhysicalDrives[I])), static_cast<int64_t>(I));
    cmbPhysicalName->setVisible(Chooser);
    edPhysicalName->setVisible(!Chooser);
    if (!FPhysicalDrives.empty()) {
        cmbPhysicalName->setCurrentIndex(0);
        FillPhysicalDrive(FPhysicalDrives[0], true);
    }
    FFilling = Was;
}

void TfProperties::FillPhysicalDrive(PDriveInfo ADrive, bool AFirst)
{
    if (ADrive == nullptr)
        return;
    const bool Was = FFilling;
    FFilling = true;
    // The window title is made from the first disk; choosing another disk in the list refills the
    // page and keeps that title.
    if (AFirst)
        AddCaption(tiPhysicalDrive, Pattern(Lang::s_Properties, 0, "Properties of %s", ADrive->Caption));
    edPhysicalName->setText(Q(Drives->GetVolumeName(ADrive)));
    imgPhysical->setPixmap(DriveIcon(ADrive->DriveIcon, 48));
    edPhysicalType->setText(Q(Drives->GetDriveTypeCaption(ADrive)));
    edPhysicalSize->setText(Q(GetSizeWithBytesCaption(Drives->GetSize(ADrive))));
    edPhysicalSectorsCount->setText(Q(FormatNumber(ADrive->SectorsCount)));
    edPhysicalSectorsCountReadOnly->setText(edPhysicalSectorsCount->text());
    FillNumberChoice(cmbPhysicalBytesPerSector, BytesPerSectorChoices(), ADrive->BytesPerSector);
    edPhysicalBytesPerSectorReadOnly->setText(cmbPhysicalBytesPerSector->currentText());
    edPhysicalSerialNumber->setText(ADrive->Serial.empty() ? Text(Lang::s_Properties, 4, "Unknown")
                                                           : Q(ADrive->Serial));
    const bool Mounted = Drives->IsMounted(ADrive);
    lblPhysicalDrives->setVisible(!Mounted);
    fvPhysicalDrives->setVisible(!Mounted);
    if (!Mounted) {
        // A volume list that came with the request is used as it is. Otherwise the engine is asked
        // once, and the flag keeps an empty answer from being asked for again.
        if (FPropertiesInfo.PhysicalVolumes.empty() && !FPhysicalVolumesFilled) {
            for (const int32_t Number : Drives->GetPhysicalDriveVolumes(ADrive, false))
                if (!Drives->IsWrongNumber(Number) &&
                    Drives->List[static_cast<size_t>(Number)].ReceivedType != rtByUnallocatedSpace &&
                    !Drives->IsHidden(Number))
                    FPropertiesInfo.PhysicalVolumes.push_back(Number);
            FPhysicalVolumesFilled = true;
        }
        fvPhysicalDrives->clear();
        std::vector<int32_t> Numbers;
        // Checked again, because a list supplied by the caller has not been through the filter
        // above and each number becomes an index below.
        for (const int32_t Number : FPropertiesInfo.PhysicalVolumes)
            if (!Drives->IsWrongNumber(Number))
                Numbers.push_back(Number);
        SortDrives(Numbers, PhysicalDrivesSort);
        for (const int32_t Number : Numbers) {
            TDriveInfo& Volume = Drives->List[static_cast<size_t>(Number)];
            auto* Item =
                new QTreeWidgetItem(fvPhysicalDrives, {Q(Volume.Caption), Q(GetSizeCaption(Drives->GetSize(&Volume)))});
            Item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
            Item->setIcon(0, DriveIcon(Volume.DriveIcon, 16));
        }
    }
    FFilling = Was;
}

// ---------------------------------------------------------------------------------------------
// The RAID page
// ---------------------------------------------------------------------------------------------

void TfProperties::FillRaid(bool AReset)
{
    TDriveInfo& Drive = *FPropertiesInfo.DriveInfo;
    btnReset->setVisible(FCanEdit);
    AddCaption(tiRaid, Pattern(Lang::s_Properties, 62, "Properties of %s (RAID)", Drive.Caption));
    // Reset reads the default layout directly, so this page needs no temporary change of the
    // record as the volume page does. Either way FRaidDisks is a copy that the list actions change
    // freely until OK.
    const TRaidInfo& Source = AReset ? Drive.DefaultRaidInfo : Drive.RaidInfo;
    FRaidDisks = Source.Disks;
    FillRaidTypes(Source);
    FillRaidChoices(Source, true);
    const std::string Status = Raid->GetStatus(Source.Status);
    lblRaidStatusValue->setText(Q(Status));
    laRaidStatus->setVisible(!Status.empty());
    FillRaidDisks();
    for (QWidget* Control :
         std::initializer_list<QWidget*>{cmbRaidType, cmbRaidBlockOrder, cmbRaidBlockSize, cmbRaidDisksInGroup,
                                         cmbRaidParityGroupOffset, sbRaidRotateParity})
        Control->setVisible(FRaidCanEdit);
    for (QLineEdit* Twin : {edRaidType, edRaidBlockOrder, edRaidBlockSize, edRaidDisksInGroup, edRaidParityGroupOffset,
                            edRaidRotateParity})
        Twin->setVisible(!FRaidCanEdit);
    UpdateRaidTwins();
    RaidDisksSelChanged();
}

// The types on offer follow the default type, not the current one, so the choice stays the same
// after an edit. rtAuto is listed only when it was the default. Signals are blocked, because
// cmbRaidTypeChange would refill the other choices and drop the source's values.
void TfProperties::FillRaidTypes(const TRaidInfo& ASource)
{
    const TRaidType Default = FPropertiesInfo.DriveInfo->DefaultRaidInfo.RaidType;
    cmbRaidType->blockSignals(true);
    cmbRaidType->clear();
    if (Default == rtAuto)
        AddComboValue(cmbRaidType, Q(Raid->GetType(rtAuto, false, false)), rtAuto);
    for (const TRaidType Type : Raid->GetTypes(Default))
        if (Type != rtAuto)
            AddComboValue(cmbRaidType, Q(Raid->GetType(Type, false, true)), Type);
    // The first entry is chosen beforehand, so that there is a choice even if the source's type is
    // not in the list.
    cmbRaidType->setCurrentIndex(0);
    SelectComboValue(cmbRaidType, ASource.RaidType);
    cmbRaidType->blockSignals(false);
}

// The choices that follow the RAID type: block orders, sizes, groups, parity group offset and the
// delayed rotation; with AChosen the source's values are chosen too.
void TfProperties::FillRaidChoices(const TRaidInfo& ASource, bool AChosen)
{
    const TRaidInfo& Default = FPropertiesInfo.DriveInfo->DefaultRaidInfo;
    const bool HasType = cmbRaidType->currentIndex() >= 0;
    const auto Type = static_cast<TRaidType>(ComboValue(cmbRaidType, rtAuto));
    // Saved and restored because there are two callers: FillRaid, during a fill, and
    // cmbRaidTypeChange, after a user's choice. In the second case SetChanged must work again as
    // soon as this returns.
    const bool WasFilling = FFilling;
    FFilling = true;

    // Block orders.
    const TRaidBlockOrders Orders =
        HasType ? Raid->GetBlockOrders(Type, Default.BlockOrder, false) : TRaidBlockOrders();
    const bool AddUnknown = Default.BlockOrder == rboNone && Raid->HasBlockOrders(Type);
    FillComboItems(cmbRaidBlockOrder, Raid->FillBlockOrders(Orders, rboNone, AddUnknown, false));
    FRaidBlockOrderItemIndex = cmbRaidBlockOrder->currentIndex();
    cmbRaidBlockOrder->setEnabled(Raid->HasBlockOrders(Type));
    if (AChosen && SelectComboValue(cmbRaidBlockOrder, ASource.BlockOrder))
        FRaidBlockOrderItemIndex = cmbRaidBlockOrder->currentIndex();

    // Block sizes.
    cmbRaidBlockSize->clear();
    // The value -1 stands for a size that is not known or not used. ApplyRaid stores it as the
    // block size in just that form.
    if (Default.BlockSize < 1 && Raid->HasBlockSizes(Type))
        AddComboValue(cmbRaidBlockSize, Text(Lang::e_Raid, 9, "Unknown"), -1);
    const std::vector<int32_t> Sizes = Raid->GetAllBlockSizes(Type, true, Default.BlockSize);
    for (const int32_t Size : Sizes)
        AddComboValue(cmbRaidBlockSize, Q(GetSizeCaption(Size)), Size);
    if (cmbRaidBlockSize->count() == 0)
        AddComboValue(cmbRaidBlockSize, Text(Lang::e_Raid, 8, "None"), -1);
    cmbRaidBlockSize->setCurrentIndex(0);
    cmbRaidBlockSize->setEnabled(!Sizes.empty());
    if (AChosen && ASource.BlockSize > 0)
        SelectComboValue(cmbRaidBlockSize, ASource.BlockSize);

    // Disks in group.
    cmbRaidDisksInGroup->clear();
    std::vector<int32_t> Groups;
    // The possible groups depend on the number of members as well as on the type; moving or
    // editing disks does not change that number, so they need no refill afterwards.
    if (Raid->HasDisksInGroup(Type))
        Groups = Raid->GetDisksInGroup(Type, static_cast<int32_t>(FRaidDisks.size()));
    for (const int32_t Group : Groups)
        AddComboValue(cmbRaidDisksInGroup, QString::number(Group), Group);
    if (Groups.empty())
        AddComboValue(cmbRaidDisksInGroup, Text(Lang::e_Raid, 8, "None"), -1);
    cmbRaidDisksInGroup->setCurrentIndex(0);
    // The enabled state is more than looks: ApplyRaid reads it to decide whether the group size
    // belongs to the type and may be stored. The same holds for the parity group offset and the
    // rotation.
    cmbRaidDisksInGroup->setEnabled(!Groups.empty());
    if (AChosen && !Groups.empty() && ASource.DisksInGroup > 0)
        SelectComboValue(cmbRaidDisksInGroup, ASource.DisksInGroup);

    // Parity group offset.
    cmbRaidParityGroupOffset->clear();
    const bool HasOffset = Raid->HasParityGroupOffset(Type);
    if (HasOffset) {
        // 0 is off, 1 is on, and -1 marks a type without this setting. ApplyRaid compares with 1,
        // so nothing else can switch it on.
        AddComboValue(cmbRaidParityGroupOffset, Text(Lang::e_General, 22, "Off"), 0);
        AddComboValue(cmbRaidParityGroupOffset, Text(Lang::e_General, 21, "On"), 1);
    } else {
        AddComboValue(cmbRaidParityGroupOffset, Text(Lang::e_Raid, 8, "None"), -1);
    }
    cmbRaidParityGroupOffset->setCurrentIndex(0);
    cmbRaidParityGroupOffset->setEnabled(HasOffset);
    if (AChosen && HasOffset)
        SelectComboValue(cmbRaidParityGroupOffset, ASource.ParityGroupOffset ? 1 : 0);

    UpdateRaidRotateParity();
    // Set after the range-dependent state is settled. A negative count from the source is raised
    // to 0, the lowest value of the spin box.
    if (AChosen)
        sbRaidRotateParity->setValue(std::max(0, ASource.RotateParity));
    FFilling = WasFilling;
}

// A type without delayed rotation gets the value 0 and a disabled control; ApplyRaid then leaves
// the record's count as it is.
void TfProperties::UpdateRaidRotateParity()
{
    const auto Type = static_cast<TRaidType>(ComboValue(cmbRaidType, rtAuto));
    const bool Has = Raid->HasRotateParity(Type);
    sbRaidRotateParity->setEnabled(Has);
    edRaidRotateParity->setEnabled(Has);
    if (!Has)
        sbRaidRotateParity->setValue(0);
}

// The twins copy what the controls display, so they have to be refreshed after every fill or
// change, even while they are hidden.
void TfProperties::UpdateRaidTwins()
{
    edRaidType->setText(cmbRaidType->currentText());
    edRaidBlockOrder->setText(cmbRaidBlockOrder->currentText());
    edRaidBlockSize->setText(cmbRaidBlockSize->currentText());
    edRaidDisksInGroup->setText(cmbRaidDisksInGroup->currentText());
    edRaidParityGroupOffset->setText(cmbRaidParityGroupOffset->currentText());
    edRaidRotateParity->setText(sbRaidRotateParity->text());
}

void TfProperties::cmbRaidTypeChange()
{
    // An empty source is enough here: with AChosen false none of its values are chosen and each
    // list starts at its first entry, since the old settings may not exist for the new type.
    TRaidInfo Current;
    FillRaidChoices(Current, false);
    SetChanged();
    UpdateRaidTwins();
}

// Rebuilds the list from FRaidDisks with one row per member, so a row number is also an index into
// FRaidDisks. The actions depend on that.
void TfProperties::FillRaidDisks()
{
    // The selection is kept by row number, which is right as long as the order is unchanged. The
    // move actions clear the selection before they call this and select the moved rows themselves.
    const std::vector<int> Selected = [this] {
        std::vector<int> Rows;
        for (QTreeWidgetItem* Item : fvRaidDrives->selectedItems())
            Rows.push_back(fvRaidDrives->indexOfTopLevelItem(Item));
        return Rows;
    }();
    fvRaidDrives->clear();
    for (const TRaidDisk& Disk : FRaidDisks) {
        // A member whose drive is not in the list still gets its row, as it holds a place in the
        // array's order. Nothing may be read from Drives->List for it.
        const bool Missing = Drives->IsWrongNumber(Disk.DriveNumber);
        QStringList Row;
        if (Missing) {
            Row << Text(Lang::e_Raid, 16, "Missing disk") << QString();
        } else {
            TDriveInfo& Member = Drives->List[static_cast<size_t>(Disk.DriveNumber)];
            // A real disk is shown with its number in front of the caption, a mounted drive or an
            // LVM member with the caption alone. The caption is passed as an argument, so a
            // percent sign in it is not taken for a pattern.
            if (!Drives->IsMounted(&Member) && !Drives->IsLVM(&Member))
                Row << Q(FormatText(
                    "%s %s", {FormatText(Lang::e_Drives[21].empty() ? std::string("Disk %s") : Lang::e_Drives[21],
                                         {Member.Drive}),
                              Member.Caption}));
            else
                Row << Q(Member.Caption);
            Row << Q(Member.Serial);
        }
        // An offset of 0 is left blank as the normal case. A size of 0 or less reads "0" for a
        // present disk and stays blank for a missing one.
        Row << ((Disk.Offset == 0 || Missing) ? QString() : Q(FormatNumber(Disk.Offset)));
        Row << (Disk.Size <= 0 ? (Missing ? QString() : QStringLiteral("0")) : Q(GetShortSizeCaption(Disk.Size)));
        auto* Item = new QTreeWidgetItem(fvRaidDrives, Row);
        Item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        Item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
        Item->setIcon(0, DriveIcon(Missing ? StandardIcons.DiskDeleted
                                           : Drives->List[static_cast<size_t>(Disk.DriveNumber)].DriveIcon,
                                   16));
    }
    for (const int Row : Selected)
        if (QTreeWidgetItem* Item = fvRaidDrives->topLevelItem(Row))
            Item->setSelected(true);
}

void TfProperties::RaidDisksSelChanged()
{
    // Decides for all three actions, and each action tests its own enabled state before it runs.
    // In a list of three with row 0 chosen, "up" is off because nothing is above and "down" is on
    // because 0 < 2.
    const bool Editable = FRaidCanEdit && !Drives->IsWSS(FPropertiesInfo.DriveInfo);
    std::vector<int> Rows;
    for (QTreeWidgetItem* Item : fvRaidDrives->selectedItems())
        Rows.push_back(fvRaidDrives->indexOfTopLevelItem(Item));
    std::sort(Rows.begin(), Rows.end());
    const int Count = fvRaidDrives->topLevelItemCount();
    actRaidEdit->setEnabled(Editable && Rows.size() == 1);
    actRaidUp->setEnabled(Editable && !Rows.empty() && Rows.front() > 0);
    actRaidDown->setEnabled(Editable && !Rows.empty() && Rows.back() < Count - 1);
}

void TfProperties::actRaidUpExecute()
{
    if (!actRaidUp->isEnabled())
        return;
    std::vector<int> Rows;
    for (QTreeWidgetItem* Item : fvRaidDrives->selectedItems())
        Rows.push_back(fvRaidDrives->indexOfTopLevelItem(Item));
    std::sort(Rows.begin(), Rows.end());
    if (Rows.empty() || Rows.front() <= 0)
        return;
    TRaidDisks Moved;
    // Taken out from the highest row down, so the lower row numbers stay valid; inserting at the
    // front of Moved restores their order. From A B C D with row 2 chosen, C is removed and put
    // back at 1, which gives A C B D.
    for (auto It = Rows.rbegin(); It != Rows.rend(); ++It) {
        Moved.insert(Moved.begin(), FRaidDisks[static_cast<size_t>(*It)]);
        FRaidDisks.erase(FRaidDisks.begin() + *It);
    }
    const int Start = Rows.front() - 1;
    FRaidDisks.insert(FRaidDisks.begin() + Start, Moved.begin(), Moved.end());
    fvRaidDrives->clearSelection();
    FillRaidDisks();
    // The rows were rebuilt, so the moved disks are selected at their new places; repeated use of
    // the shortcut then carries the same disk further up.
    for (int I = 0; I < static_cast<int>(Moved.size()); ++I)
        fvRaidDrives->topLevelItem(Start + I)->setSelected(true);
    SetChanged();
}

void TfProperties::actRaidDownExecute()
{
    if (!actRaidDown->isEnabled())
        return;
    std::vector<int> Rows;
    for (QTreeWidgetItem* Item : fvRaidDrives->selectedItems())
        Rows.push_back(fvRaidDrives->indexOfTopLevelItem(Item));
    std::sort(Rows.begin(), Rows.end());
    if (Rows.empty() || Rows.back() >= static_cast<int>(FRaidDisks.size()) - 1)
        return;
    const int End = Rows.back() + 1;
    TRaidDisks Moved;
    for (auto It = Rows.rbegin(); It != Rows.rend(); ++It) {
        Moved.insert(Moved.begin(), FRaidDisks[static_cast<size_t>(*It)]);
        FRaidDisks.erase(FRaidDisks.begin() + *It);
    }
    // End is counted before the removal, Start after it, hence the correction by the number of
    // moved rows. From A B C D with row 1 chosen, End is 2 and Start is 2 - 1 + 1 = 2, which gives
    // A C B D. Without the + 1 the disk would land where it was.
    const int Start = End - static_cast<int>(Moved.size()) + 1;
    FRaidDisks.insert(FRaidDisks.begin() + Start, Moved.begin(), Moved.end());
    fvRaidDrives->clearSelection();
    FillRaidDisks();
    for (int I = 0; I < static_cast<int>(Moved.size()); ++I)
        fvRaidDrives->topLevelItem(Start + I)->setSelected(true);
    SetChanged();
}

void TfProperties::actRaidEditExecute()
{
    if (!actRaidEdit->isEnabled())
        return;
    const QList<QTreeWidgetItem*> Items = fvRaidDrives->selectedItems();
    if (Items.size() != 1)
        return;
    const int Row = fvRaidDrives->indexOfTopLevelItem(Items.front());
    if (Row < 0 || Row >= static_cast<int>(FRaidDisks.size()))
        return;
    TRaidDisk& Disk = FRaidDisks[static_cast<size_t>(Row)];
    // The options dialog works on copies, so Cancel leaves the member as it was. An accepted
    // result equal to the old values does not count as a change.
    int64_t Offset = Disk.Offset;
    int64_t Size = Disk.Size;
    const bool Accepted = OnRaidDiskOptions ? OnRaidDiskOptions(Disk.DriveNumber, Offset, Size)
                                            : ShowRaidDiskOptions(Disk.DriveNumber, Offset, Size);
    if (Accepted && (Offset != Disk.Offset || Size != Disk.Size)) {
        Disk.Offset = Offset;
        Disk.Size = Size;
        FillRaidDisks();
        SetChanged();
    }
}

// ---------------------------------------------------------------------------------------------
// The file page, Details and Data Streams
// ---------------------------------------------------------------------------------------------

PFile TfProperties::GetFile()
{
    if (FPropertiesInfo.PropertiesObject == poFileByBuffer)
        return &FPropertiesInfo.aFile;
    if (Files == nullptr || Files->IsWrongNumber(FPropertiesInfo.FileNumber))
        return nullptr;
    return &Files->List[static_cast<size_t>(FPropertiesInfo.FileNumber)];
}

void TfProperties::FillFile(bool AReset)
{
    PFile File = GetFile();
    if (File == nullptr)
        return;
    const TFileInfo& Info = File->FileInfo;
    const int64_t Size = AReset ? Info.DefaultSize : Info.aSize;
    // A disk entry in a file listing is recognised by its icon. It is shown as a disk, without a
    // size on disk and without the button that edits the size.
    const bool IsDriveRecord =
        Info.IconIndex == StandardIcons.DiskNormal || Info.IconIndex == StandardIcons.DiskDeleted;
    btnReset->setVisible(FPropertiesInfo.PropertiesObject != poFileByBuffer && FCanEdit && !Info.blnFolder);
    AddCaption(tiFile, Pattern(Lang::s_Properties, 0, "Properties of %s", Info.strName));
    tcMain->setTabText(tcMain->indexOf(tiFile), Text(Lang::s_Properties, 1, "General"));
    imgFile->setPixmap(DriveIcon(Info.IconIndex, 48));
    edFileName->setText(Q(Info.strName));
    QString SizeText;
    QString OnDisk;
    if (IsDriveRecord) {
        lblFileOnDisk->hide();
        edFileType->setText(Text(Lang::e_Drives, 6, "Disk"));
        SizeText = Size >= 1 ? Q(GetSizeWithBytesCaption(Size)) : QString();
    } else if (Info.blnFolder) {
        lblFileOnDisk->show();
        edFileType->setText(Text(Lang::e_General, 6, "Folder"));
    } else {
        lblFileOnDisk->show();
        edFileType->setText(Q(GetFileTypeName(Info.strName)));
        SizeText = Q(GetSizeWithBytesCaption(Size));
        // The edit gets the plain number beside the caption's rounded text, and it is this edit
        // that ApplyFile reads. For folders and disk entries it is not filled, and ApplyFile then
        // finds no number and stores nothing.
        edFileSizeEdit->setText(Q(FormatNumber(Size)));
        OnDisk = Q(GetSizeWithBytesCaption(Files->GetSizeOnDisk(*File)));
    }
    const TFileSystem System = FPropertiesInfo.DriveInfo != nullptr ? FPropertiesInfo.DriveInfo->FileSystem : fsUnknown;
    SetShownText(edFileStatus, FPropertiesInfo.IsFileDeleted ? Text(Lang::e_Files, 1, "Deleted")
                                                             : Text(Lang::e_Files, 0, "Existing"));
    SetShownText(edFileLocation, Q(FPropertiesInfo.Location));
    SetShownText(edFileSize, SizeText);
    SetShownText(edFileOnDisk, OnDisk);
    SetShownText(edFileCreated, TimeText(Info.TimeStamp.dtCreated, "c"));
    SetShownText(edFileModified, TimeText(Info.TimeStamp.dtModified, "c"));
    // FAT keeps the day of the last access without a time, and exFAT is shown the same way here.
    // The second group shows date and time; for any other file system the text is empty and the
    // field is hidden.
    const TFileSystems DateOnly = {fsFAT12, fsFAT16, fsFAT32, fsExFAT};
    const TFileSystems WithTime = {fsNTFS, fsReFS,     fsAPFS, fsHFS,  fsExt2, fsExt3, fsExt4,
                                   fsXFS,  fsReiserFS, fsZFS,  fsUFS1, fsUFS2, fsVMFS};
    SetShownText(edFileAccessed, DateOnly.Contains(System)   ? TimeText(Info.TimeStamp.dtAccessed, "ddddd")
                                 : WithTime.Contains(System) ? TimeText(Info.TimeStamp.dtAccessed, "c")
                                                             : QString());
    const bool Attributes = TDrives::FilesHaveAttributes(System);
    lblFileAttributes->setVisible(Attributes);
    lblFileAttributesValue->setVisible(Attributes);
    lblFileAttributesValue->setText(Q(Files->GetPropertiesText(*File)));
    edFileSizeEdit->hide();
    btnFileSize->setVisible(FCanEdit && FPropertiesInfo.PropertiesObject == poFile && !IsDriveRecord &&
                            !SizeText.trimmed().isEmpty());
    FillDetails();
    // The tabs are added in the order they should appear: details first, then the streams, which
    // FillAds adds if the file has any.
    if (!Info.blnFolder)
        ShowTab(tiDetails, Text(Lang::s_Properties, 50, "Details"));
    FillAds();
}

void TfProperties::btnFileSizeClick()
{
    // isHidden tells whether the edit itself was hidden, whatever its page or window does. The
    // first click opens the edit, the next one reads it and returns to the caption. Text that is
    // no number leaves the caption as it was.
    if (edFileSizeEdit->isHidden()) {
        edFileSize->hide();
        edFileSizeEdit->show();
        edFileSizeEdit->setFocus();
        return;
    }
    int64_t Value = 0;
    if (ParseNumberField(edFileSizeEdit->text(), Value)) {
        edFileSize->setText(Q(GetSizeWithBytesCaption(Value)));
        edFileSizeEdit->setText(Q(FormatNumber(Value)));
    }
    edFileSizeEdit->hide();
    edFileSize->show();
}

// Shows the values known from the record at once as the group "File", then asks the preview worker
// for more. Those groups arrive later in DetailsReceived and are placed above this one.
void TfProperties::FillDetails()
{
    PFile File = GetFile();
    fvDetails->clear();
    // FDetailGroups and FDetailItems describe what the tree shows, so they are cleared together
    // with it and extended with each group added.
    FDetailGroups = 0;
    FDetailItems.clear();
    if (File == nullptr)
        return;
    const TFileInfo& Info = File->FileInfo;
    auto* Group = new QTreeWidgetItem(fvDetails, {Text(Lang::s_Properties, 53, "File")});
    Group->setFirstColumnSpanned(true);
    QFont Bold = Group->font(0);
    Bold.setBold(true);
    Group->setFont(0, Bold);
    const TDetailItems Own = {
        {Text(Lang::s_Properties, 54, "Name").toStdString(), Info.strName},
        {Text(Lang::s_Properties, 55, "Type").toStdString(), GetFileTypeName(Info.strName)},
        {Text(Lang::s_Properties, 56, "Location").toStdString(), FPropertiesInfo.Location},
        {Text(Lang::s_Properties, 57, "Created").toStdString(), DateTimeToCaption(Info.TimeStamp.dtCreated, "c")},
        {Text(Lang::s_Properties, 58, "Modified").toStdString(), DateTimeToCaption(Info.TimeStamp.dtModified, "c")},
        {Text(Lang::s_Properties, 59, "Size").toStdString(), GetSizeCaption(Info.aSize)}};
    for (const TDetailItem& Item : Own) {
        FDetailItems.push_back(Item);
        new QTreeWidgetItem(Group, {Q(Item.Caption), Q(Item.Value)});
    }
    Group->setExpanded(true);
    FDetailGroups = 1;
    if (FPropertiesInfo.PropertiesObject == poFile && Services.Preview != nullptr) {
        // Each request has its own token: a delivery for an older request, or one that comes after
        // this dialog is gone, reaches nothing.
        const uint64_t Token = ++FDetailsToken;
        QPointer<TfProperties> Self(this);
        // The handler has to be in place before the request goes out, or an early answer would
        // reach no one. The flag tells the destructor that there is a handler to remove.
        Services.Preview->SetOnDetailsReceived(Guarded([Self, Token](int32_t AFileIndex, const TDetails& ADetails) {
            if (Self)
                Self->DetailsReceived(Token, AFileIndex, ADetails);
        }));
        FDetailsHandlerSet = true;
        Services.Preview->GetDetails(FPropertiesInfo.FileNumber);
    }
}

void TfProperties::DetailsReceived(uint64_t AToken, int32_t AFileIndex, const TDetails& ADetails)
{
    // Drops an answer to an earlier request, one for another file, and an empty one, so the list
    // keeps what it has.
    if (AToken != FDetailsToken || AFileIndex != FPropertiesInfo.FileNumber || ADetails.empty())
        return;
    // Each group goes in at the top, so the walk is backwards to keep the order: for groups A and
    // B, B is inserted first and A above it, giving A, B, File.
    for (auto It = ADetails.rbegin(); It != ADetails.rend(); ++It) {
        auto* Group = new QTreeWidgetItem({Q(It->Caption)});
        fvDetails->insertTopLevelItem(0, Group);
        Group->setFirstColumnSpanned(true);
        QFont Bold = Group->font(0);
        Bold.setBold(true);
        Group->setFont(0, Bold);
        for (const TDetailItem& Item : It->Items) {
            FDetailItems.push_back(Item);
            new QTreeWidgetItem(Group, {Q(Item.Caption), Q(Item.Value)});
        }
        Group->setExpanded(true);
        ++FDetailGroups;
    }
}

// Reads the rows back from the tree instead of FDetailItems, so groups and items come in the order
// they are shown.
TDetails TfProperties::DetailRows() const
{
    TDetails Result;
    for (int I = 0; I < fvDetails->topLevelItemCount(); ++I) {
        QTreeWidgetItem* Group = fvDetails->topLevelItem(I);
        TDetail Detail{Group->text(0).toStdString(), {}};
        for (int J = 0; J < Group->childCount(); ++J)
            Detail.Items.push_back({Group->child(J)->text(0).toStdString(), Group->child(J)->text(1).toStdString()});
        Result.push_back(std::move(Detail));
    }
    return Result;
}

// Finds the file's data streams and adds their tab if there are any. NTFS and ReFS are the file
// systems asked; for others the file page simply has no such tab.
void TfProperties::FillAds()
{
    FAds.clear();
    PFile File = GetFile();
    if (File == nullptr || FPropertiesInfo.DriveInfo == nullptr)
        return;
    const TFileSystem System = FPropertiesInfo.DriveInfo->FileSystem;
    if (System != fsNTFS && System != fsReFS)
        return;
    bool Read = FPropertiesInfo.PropertiesObject == poFileByBuffer;
    if (!Read) {
        const TFileInfo& Info = File->FileInfo;
        // A positive JournalPosition is enough by itself. Without it all parts of the bracket must
        // hold: with JournalPosition 0 and aDeepAnalyse set nothing is read, while with
        // JournalPosition 5 the streams are read even then.
        Read = (!Info.aDeepAnalyse && (Info.FirstCluster >= 0 || Info.FirstCluster == -12) &&
                File->ParentCluster != cLostAndFoundCluster) ||
               Info.JournalPosition > 0;
    }
    if (!Read)
        return;
    General->FillADS(*File, FAds);
    if (FAds.empty())
        return;
    ShowTab(tiAds, Text(Lang::s_Properties, 35, "Data Streams"));
    UpdateAdsList(true);
}

void TfProperties::UpdateAdsList(bool AFirstFill)
{
    // What is remembered is the index into FAds, kept in each row's user data, not the row number,
    // which changes with sorting and filtering. If the chosen stream is filtered out, nothing is
    // selected afterwards and the viewer closes.
    const int32_t Remembered = ChosenAdsIndex();
    // Clearing and reselecting would each report a change and could reopen the viewer several
    // times. With signals blocked it is brought up to date once, by the AdsSelChanged call at the
    // end.
    const bool Blocked = fvAds->blockSignals(true);
    fvAds->clear();
    std::vector<int32_t> Shown;
    // The rows are built from indexes, and FAds itself is neither sorted nor shortened. That index
    // is also what GetFileData and Recovery are given to name the stream.
    for (int32_t I = 0; I < static_cast<int32_t>(FAds.size()); ++I)
        if (!FAds[static_cast<size_t>(I)].IsSystem || cbAdsSystem->isChecked())
            Shown.push_back(I);
    // Names and type names in their natural order, sizes by value; equal items, and every item on
    // column 0, by type code.
    std::stable_sort(Shown.begin(), Shown.end(), [this](int32_t A, int32_t B) {
        const TADS& First = FAds[static_cast<size_t>(A)];
        const TADS& Second = FAds[static_cast<size_t>(B)];
        int32_t Result = 0;
        if (AdsSort.Column == 1)
            Result = CompareNatural(First.Name, Second.Name);
        else if (AdsSort.Column == 2)
            Result = First.aSize < Second.aSize ? -1 : First.aSize > Second.aSize ? 1 : 0;
        else if (AdsSort.Column == 3)
            Result = CompareNatural(First.sType, Second.sType);
        if (Result == 0)
            Result = First.aType < Second.aType ? -1 : First.aType > Second.aType ? 1 : 0;
        return Result * AdsSort.Direction < 0;
    });
    for (const int32_t Index : Shown) {
        const TADS& Stream = FAds[static_cast<size_t>(Index)];
        auto* Item = new QTreeWidgetItem(
            fvAds, {QStringLiteral("0x%1").arg(QString::number(static_cast<qulonglong>(Stream.aType), 16).toUpper()),
                    Q(Stream.Name), Q(GetSizeCaption(Stream.aSize)), Q(Stream.sType)});
        Item->setData(0, Qt::UserRole, Index);
        Item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        if (!AFirstFill && Index == Remembered)
            Item->setSelected(true);
    }
    fvAds->blockSignals(Blocked);
    const bool Empty = Shown.empty();
    // The parent is the splitter, so list and viewer disappear together and the label takes their
    // place. That happens when all streams are system ones and the box is not checked.
    fvAds->parentWidget()->setVisible(!Empty);
    lblAdsEmpty->setVisible(Empty);
    AdsSelChanged();
}

// Returns the index into FAds of the one selected row, or -1. The bounds are checked because FAds
// may have been cleared or refilled while old rows are still in the list.
int32_t TfProperties::ChosenAdsIndex() const
{
    const QList<QTreeWidgetItem*> Items = fvAds->selectedItems();
    if (Items.size() != 1)
        return -1;
    const int32_t Index = Items.front()->data(0, Qt::UserRole).toInt();
    return Index >= 0 && Index < static_cast<int32_t>(FAds.size()) ? Index : -1;
}

// Opens the chosen stream in the viewer, or closes the viewer when none is chosen, and sets
// buttons and actions to match. The viewer is given just the size; the bytes are fetched through
// ReadAdsBuffer.
void TfProperties::AdsSelChanged()
{
    const int32_t Index = ChosenAdsIndex();
    if (Index >= 0) {
        const TADS& Stream = FAds[static_cast<size_t>(Index)];
        // Type 0x80 is the $DATA attribute of NTFS. Such a stream gets the drive's sector size in
        // the viewer, any other type gets 0.
        bhADS->SetBytesPerSector(Stream.aType == cAdsDataType ? Drives->GetBytesPerSector(FPropertiesInfo.DriveInfo)
                                                              : 0);
        bhADS->OpenBuf(Stream.aSize);
        bhADS->show();
    } else {
        bhADS->hide();
        bhADS->Close();
    }
    laAdsMenu->setVisible(Index >= 0);
    btnAdsGoTo->setEnabled(Index >= 0);
    actAdsGoTo->setEnabled(Index >= 0);
    btnAdsSave->setEnabled(Index >= 0);
    actAdsSave->setEnabled(Index >= 0);
}

bool TfProperties::ReadAdsBuffer(int64_t APosition, uint8_t* ABuffer, int32_t ASize, int32_t& ARead)
{
    ARead = 0;
    const int32_t Index = ChosenAdsIndex();
    PFile File = GetFile();
    if (Index < 0 || ASize <= 0 || File == nullptr)
        return false;
    try {
        TBytes Data;
        General->GetFileData(Data, *File, APosition, ASize, Index);
        // Shorter data is filled up with zeros, so a successful read delivers the full size asked
        // for: with 512 bytes wanted and 100 received, the last 412 are 0. Longer data is cut by
        // the copy below.
        if (Data.size() < static_cast<size_t>(ASize))
            Data.resize(static_cast<size_t>(ASize), 0);
        ARead = ASize;
        std::copy_n(Data.begin(), ASize, ABuffer);
        return true;
    } catch (...) {
        ARead = 0;
        return false;
    }
}

void TfProperties::actAdsGoToExecute()
{
    // The shortcut works in the whole window, so it can arrive while another page is in front or
    // no stream is open.
    if (!isVisible() || tcMain->currentWidget() != tiAds || !bhADS->isVisible())
        return;
    bhADS->GoToChosen();
}

void TfProperties::actAdsSaveExecute()
{
    const int32_t Index = ChosenAdsIndex();
    PFile File = GetFile();
    if (Index < 0 || File == nullptr || !fvAds->hasFocus())
        return;
    QString Name;
    // A handler set from outside supplies the name in place of the file dialog. An empty name
    // means the user gave up.
    if (OnAskSaveName)
        Name = OnAskSaveName();
    else
        Name = QFileDialog::getSaveFileName(this, QString(), QString(),
                                            Text(Lang::s_Properties, 40, "Data File (DAT)|*.dat|All Files|*.*")
                                                .replace(QLatin1Char('|'), QStringLiteral(";;")));
    if (Name.isEmpty())
        return;
    // File and stream are copied before the long job, so the job does not hold pointers into the
    // lists. The job refers to these locals, so it must be finished when this method returns.
    const TADS Stream = FAds[static_cast<size_t>(Index)];
    TFile Copy = *File;
    const std::string Target = Name.toStdString();
    // Doubles as the result: the cancel handler sets it to false, so the message about success
    // appears only if it is still true afterwards.
    ContinueRecovery = true;
    ShowProgress(
        this, Text(Lang::s_Properties, 45, "Saving the data stream...").toStdString(),
        [&Copy, &Target, Index, &Stream] { General->Recovery(Copy, Target, Index, Stream.aSize); },
        [] {
            ContinueRecovery = false;
            ProcessMessages(true);
        });
    if (ContinueRecovery)
        ShowMessage(Text(Lang::s_Properties, 46, "The data stream was saved."), mtInformation);
    ContinueRecovery = false;
}

// ---------------------------------------------------------------------------------------------
// OK and Reset
// ---------------------------------------------------------------------------------------------

bool TfProperties::ApplyVolume()
{
    TDriveInfo& Drive = *FPropertiesInfo.DriveInfo;
    // Stored first, because StoreSectorsPerCluster below picks the record to write by the drive's
    // file system.
    if (cmbHardFileSystem->currentIndex() >= 0)
        Drive.FileSystem = static_cast<TFileSystem>(ComboValue(cmbHardFileSystem, Drive.FileSystem));
    const int64_t BytesPerSector = ComboValue(cmbHardBytesPerSector, 0);
    // Starts with the record's values, which ParseNumberField leaves alone when a field cannot be
    // read. The range check below then tests the combination that would really result.
    int64_t FirstSector = Drive.FirstSector;
    int64_t SectorsCount = Drive.SectorsCount;
    const bool HasFirst = ParseNumberField(edHardFirstSector->text(), FirstSector);
    const bool HasCount = ParseNumberField(edHardSectorsCount->text(), SectorsCount);
    // A range that is empty, negative or beyond the disk that holds the volume is no geometry.
    bool Fits = FirstSector >= 0 && SectorsCount > 0;
    int64_t End = 0;
    if (Fits && __builtin_add_overflow(FirstSector, SectorsCount, &End))
        Fits = false;
    // With one parent disk the end is compared with its size: first sector 2,048 and 1,000,000
    // sectors of 512 bytes end at 513,048,576 bytes. If that is beyond the disk, neither field is
    // stored, while the other values on the page still are. With no or several parents there is no
    // single size to compare with.
    if (Fits && FPhysicalDrives.size() == 1) {
        PDriveInfo Parent = FPhysicalDrives.front();
        const int64_t Sector = BytesPerSector > 0 ? BytesPerSector : Drives->GetBytesPerSector(&Drive);
        int64_t EndBytes = 0;
        if (__builtin_mul_overflow(End, Sector, &EndBytes) || EndBytes > Drives->GetSize(Parent))
            Fits = false;
    }
    if (Fits) {
        if (HasFirst)
            Drive.FirstSector = FirstSector;
        if (HasCount)
            Drive.SectorsCount = SectorsCount;
    }
    // Asks about visibility relative to the page, as another tab may be in front when OK is
    // pressed and isVisible would then be false. Hidden cluster rows hold no value to store.
    if (cmbHardSectorsPerCluster->isVisibleTo(tiHardDrive) && cmbHardSectorsPerCluster->currentIndex() >= 0)
        StoreSectorsPerCluster(Drive, ComboValue(cmbHardSectorsPerCluster, 0),
                               BytesPerSector > 0 ? BytesPerSector : Drive.BytesPerSector);
    // The choice has 64-bit values and the field 32 bits, so the value is checked before the cast.
    // A sector size of 0 is not written.
    if (BytesPerSector > 0 && BytesPerSector <= std::numeric_limits<int32_t>::max())
        Drive.BytesPerSector = static_cast<int32_t>(BytesPerSector);
    return true;
}

// Writes to the disk chosen in the list. When the sector fields are hidden they still hold that
// disk's own values, so storing them puts back what is there. A count of 0, or one that cannot be
// read, is not stored.
bool TfProperties::ApplyPhysical()
{
    const int Index = cmbPhysicalName->currentIndex();
    if (Index < 0 || Index >= static_cast<int>(FPhysicalDrives.size()))
        return true;
    TDriveInfo& Disk = *FPhysicalDrives[static_cast<size_t>(Index)];
    const int64_t BytesPerSector = ComboValue(cmbPhysicalBytesPerSector, 0);
    if (BytesPerSector > 0 && BytesPerSector <= std::numeric_limits<int32_t>::max())
        Disk.BytesPerSector = static_cast<int32_t>(BytesPerSector);
    int64_t Count = 0;
    if (ParseNumberField(edPhysicalSectorsCount->text(), Count) && Count > 0)
        Disk.SectorsCount = Count;
    return true;
}

// Takes the RAID page into the drive's record and its segments. It runs after ApplyVolume and
// ApplyPhysical, so for a changed layout the sector count worked out here replaces theirs.
void TfProperties::ApplyRaid()
{
    TDriveInfo& Drive = *FPropertiesInfo.DriveInfo;
    TRaidInfo& Info = Drive.RaidInfo;
    // A copy, since Info refers to the record that is overwritten below; SameLayout needs both
    // states.
    const TRaidInfo Before = Info;
    // Any change in the dialog makes the status found earlier void. Without one, as after Reset,
    // the status kept with the defaults is put back if its row is shown.
    if (FPropertiesChanged)
        Info.Status = rsUnknown;
    else if (laRaidStatus->isVisibleTo(tiRaid))
        Info.Status = Drive.DefaultRaidInfo.Status;
    Info.RaidType = static_cast<TRaidType>(ComboValue(cmbRaidType, Info.RaidType));
    Info.BlockOrder = static_cast<TRaidBlockOrder>(ComboValue(cmbRaidBlockOrder, Info.BlockOrder));
    Info.BlockSize = static_cast<int32_t>(ComboValue(cmbRaidBlockSize, -1));
    // A disabled control belongs to a setting the RAID type does not have. Its value is just a
    // placeholder, so the record and the segments keep what they had.
    const bool Groups = cmbRaidDisksInGroup->isEnabled();
    const bool Offset = cmbRaidParityGroupOffset->isEnabled();
    const bool Rotate = sbRaidRotateParity->isEnabled();
    if (Groups)
        Info.DisksInGroup = std::max<int32_t>(0, static_cast<int32_t>(ComboValue(cmbRaidDisksInGroup, 0)));
    if (Offset)
        Info.ParityGroupOffset = ComboValue(cmbRaidParityGroupOffset, 0) == 1;
    if (Rotate)
        Info.RotateParity = sbRaidRotateParity->value();
    Info.Disks = FRaidDisks;
    const bool PhysicalSector = ShowsTab(tiPhysicalDrive) && cmbPhysicalBytesPerSector->currentIndex() >= 0 &&
                                ComboValue(cmbPhysicalBytesPerSector, 0) > 0;
    if (PhysicalSector)
        Info.BytesPerSector = static_cast<int32_t>(ComboValue(cmbPhysicalBytesPerSector, 0));
    // The array's size follows every change of its layout, not only of the members' sizes.
    if (!SameLayout(Before, Info) && Drive.BytesPerSector > 0) {
        const int64_t Size = Raid->GetSize(Info);
        if (Size > 0)
            Drive.SectorsCount = Size / Drive.BytesPerSector;
    }
    // Copies the layout settings alone. Each segment keeps its own disks and status, which differ
    // from segment to segment.
    auto CopyFields = [&](TRaidInfo& ASegment) {
        ASegment.RaidType = Info.RaidType;
        ASegment.BlockOrder = Info.BlockOrder;
        ASegment.BlockSize = Info.BlockSize;
        if (Groups)
            ASegment.DisksInGroup = Info.DisksInGroup;
        if (Offset)
            ASegment.ParityGroupOffset = Info.ParityGroupOffset;
        if (Rotate)
            ASegment.RotateParity = Info.RotateParity;
        if (PhysicalSector)
            ASegment.BytesPerSector = Info.BytesPerSector;
    };
    if (Drives->IsWSS(&Drive))
        for (auto& Segment : Drive.WSSInfo.Segments)
            CopyFields(Segment.Raid);
    if (Drives->IsLVM(&Drive) && !Drive.LVMInfo.Segments.empty()) {
        // The first segment takes everything, the disk list included, as the page shows that list.
        // The others get the settings and keep their own disks.
        Drive.LVMInfo.Segments[0].Raid = Info;
        for (size_t I = 1; I < Drive.LVMInfo.Segments.size(); ++I)
            CopyFields(Drive.LVMInfo.Segments[I].Raid);
    }
}

// Reads the number edit, not the caption, even if the edit was never opened: it then still holds
// the size it was filled with. Without a readable number the record is unchanged.
void TfProperties::ApplyFile()
{
    int64_t Value = 0;
    if (!ParseNumberField(edFileSizeEdit->text(), Value) || Files->IsWrongNumber(FPropertiesInfo.FileNumber))
        return;
    Files->List[static_cast<size_t>(FPropertiesInfo.FileNumber)].FileInfo.aSize = Value;
}

// Ends the dialog. Without the right to edit, OK means the same as Cancel, so ShowProperties
// reports no change. While a job is running, changed values are refused and the dialog stays open.
void TfProperties::actOkExecute()
{
    if (!FCanEdit) {
        reject();
        return;
    }
    if (FPropertiesChanged && ContinueAnalyse) {
        ShowMessage(Text(Lang::s_Properties, 49, "The properties cannot be changed while a job is running."));
        return;
    }
    try {
        // One lock for all pages, so a reader finds either the old or the new values. It ends with
        // the try block, before accept closes the dialog.
        TRecordEdit Edit;
        // The order matters: ApplyRaid uses the sector size that the earlier steps may have
        // stored, and has the last word on the sector count.
        if (ShowsTab(tiHardDrive) && FPropertiesInfo.DriveInfo != nullptr)
            ApplyVolume();
        if (ShowsTab(tiPhysicalDrive))
            ApplyPhysical();
        if (ShowsTab(tiRaid) && FRaidCanEdit && FPropertiesInfo.DriveInfo != nullptr)
            ApplyRaid();
        if (ShowsTab(tiFile) && FPropertiesInfo.PropertiesObject == poFile)
            ApplyFile();
    } catch (...) {
        reject();
        return;
    }
    accept();
}

void TfProperties::actResetExecute()
{
    if (ContinueAnalyse) {
        ShowMessage(Text(Lang::s_Properties, 49, "The properties cannot be changed while a job is running."));
        return;
    }
    // The guarded function is called on the spot. The wrapper is used here as around the signal
    // handlers.
    Guarded([&] {
        QWidget* Active = tcMain->currentWidget();
        PDriveInfo Drive = FPropertiesInfo.DriveInfo;
        // The pages are filled from the defaults put into the records for a moment; the records
        // get their own values back at once, so that only OK writes.
        std::unique_ptr<TDriveInfo> SavedVolume;
        PDriveInfo PhysicalDisk = nullptr;
        int32_t SavedBytesPerSector = 0;
        int64_t SavedSectorsCount = 0;
        {
            TRecordEdit Edit;
            if (Active == tiHardDrive && Drive != nullptr) {
                // The whole record is kept, because the defaults go into many of its fields and
                // the filling may read further details into it.
                SavedVolume = std::make_unique<TDriveInfo>(*Drive);
                Drive->FileSystem = Drive->DefaultSystem;
                ResetSectorsPerCluster(*Drive);
                Drive->FirstSector = Drive->DefaultFirstSector;
                Drive->BytesPerSector = static_cast<int32_t>(Drive->DefaultBytesPerSector);
                Drive->SectorsCount = Drive->DefaultSectorsCount;
            }
            const int Index = cmbPhysicalName->currentIndex();
            if (Active == tiPhysicalDrive && Index >= 0 && Index < static_cast<int>(FPhysicalDrives.size())) {
                PhysicalDisk = FPhysicalDrives[static_cast<size_t>(Index)];
                // Two fields are changed for the disk, so keeping these two is enough.
                SavedBytesPerSector = PhysicalDisk->BytesPerSector;
                SavedSectorsCount = PhysicalDisk->SectorsCount;
                PhysicalDisk->BytesPerSector = static_cast<int32_t>(PhysicalDisk->DefaultBytesPerSector);
                PhysicalDisk->SectorsCount = PhysicalDisk->DefaultSectorsCount;
            }
        }
        // The file's record is not touched: the default size goes straight into the two controls,
        // and PrepareInfo(true) fills the page from the default as well.
        if (Active == tiFile && FPropertiesInfo.PropertiesObject == poFile) {
            edFileSizeEdit->hide();
            edFileSize->show();
            if (PFile File = GetFile()) {
                edFileSizeEdit->setText(Q(FormatNumber(File->FileInfo.DefaultSize)));
                edFileSize->setText(Q(GetSizeWithBytesCaption(File->FileInfo.DefaultSize)));
            }
        }
        // The tabs are taken out and put in again, so repainting is held back until the same page
        // is in front once more.
        setUpdatesEnabled(false);
        PrepareInfo(true);
        if (tcMain->indexOf(Active) >= 0)
            tcMain->setCurrentWidget(Active);
        setUpdatesEnabled(true);
        {
            TRecordEdit Edit;
            // Done after the pages are filled, as they read the defaults from the record. The lock
            // is taken afresh, since the first one ended with its block.
            if (SavedVolume != nullptr)
                *Drive = *SavedVolume;
            if (PhysicalDisk != nullptr) {
                PhysicalDisk->BytesPerSector = SavedBytesPerSector;
                PhysicalDisk->SectorsCount = SavedSectorsCount;
            }
        }
        // After Reset the dialog counts as unchanged; the defaults in the controls reach the
        // records when OK is pressed.
        FPropertiesChanged = false;
    })();
}

// ---------------------------------------------------------------------------------------------
// The entry routine
// ---------------------------------------------------------------------------------------------

bool ShowProperties(const TPropertiesInfo& AInfo, bool ACanEdit)
{
    if (OpenDialog)
        return false;
    try {
        auto Dialog = std::make_unique<TfProperties>(GetMainForm());
        OpenDialog = Dialog.get();
        // Request and edit right have to be set before PrepareInfo, which chooses the pages by the
        // one and the visible controls by the other.
        Dialog->SetPropertiesInfo(AInfo);
        Dialog->SetCanEdit(ACanEdit);
        if (!Dialog->PrepareInfo(false))
            return false;
        return Dialog->exec() == QDialog::Accepted;
    } catch (...) {
        return false;
    }
}
