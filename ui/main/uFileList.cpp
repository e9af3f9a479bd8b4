// The file list of the main window over the found-file list.
#include "uFileList.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uDiskView.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMain.h"

#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>

namespace {

constexpr int32_t cFileColumns = 6;
constexpr int32_t cDriveColumns = 5;

// The sort's rank of an entry: the deep-analysis folder, the lost-and-found folder, other folders,
// files.
enum TFileType : uint8_t
{
    ftDeepAnalyse,
    ftLostAndFound,
    ftFolder,
    ftFile
};

int32_t Sign(int64_t A, int64_t B)
{
    return A < B ? -1 : (A > B ? 1 : 0);
}

int32_t SignOf(double A, double B)
{
    return A < B ? -1 : (A > B ? 1 : 0);
}

int32_t CompareTextCaseless(const std::string& A, const std::string& B)
{
    return QString::fromStdString(A).compare(QString::fromStdString(B), Qt::CaseInsensitive);
}

// The fast sort's text: every "-" removed, cut to AUnits UTF-16 units, " " for an empty one; in
// UTF-8, with AWide telling that it holds characters beyond the 16-bit plane (whose UTF-8 order
// is not their UTF-16 order).
std::string FastText(const std::string& AText, int32_t AUnits, bool& AWide)
{
    std::string Result;
    Result.reserve(std::min<size_t>(AText.size(), static_cast<size_t>(AUnits)));
    int32_t Units = 0;
    AWide = false;
    size_t I = 0;
    while (I < AText.size() && Units < AUnits) {
        const auto C = static_cast<uint8_t>(AText[I]);
        size_t Length = 1;
        int32_t Width = 1;
        if (C >= 0xF0) {
            Length = 4;
            Width = 2;
        } else if (C >= 0xE0) {
            Length = 3;
        } else if (C >= 0xC0) {
            Length = 2;
        }
        Length = std::min(Length, AText.size() - I);
        if (C == '-') {
            ++I;
            continue;
        }
        if (Units + Width > AUnits)
            break;
        if (Width == 2)
            AWide = true;
        Result.append(AText, I, Length);
        Units += Width;
        I += Length;
    }
    if (Result.empty())
        Result = " ";
    return Result;
}

// The first eight bytes of a text as a number whose order is theirs (zeros after the end: a text
// that ends first is smaller, as in the full comparison, which decides when these are equal).
uint64_t PrefixOf(const std::string& AText)
{
    uint64_t Result = 0;
    for (size_t I = 0; I < 8; ++I)
        Result = (Result << 8) | (I < AText.size() ? static_cast<uint8_t>(AText[I]) : 0u);
    return Result;
}

// Ordinal order of UTF-16 units.
int32_t CompareOrdinal(const std::string& A, bool AWideA, const std::string& B, bool AWideB)
{
    if (!AWideA && !AWideB) {
        const int R = A.compare(B);
        return R < 0 ? -1 : (R > 0 ? 1 : 0);
    }
    const std::u16string WA = QString::fromStdString(A).toStdU16String();
    const std::u16string WB = QString::fromStdString(B).toStdU16String();
    return WA < WB ? -1 : (WB < WA ? 1 : 0);
}

} // namespace

// What the per-pair comparison of one entry looks at, made once per sort.
struct TfrmFileList::TSortKey
{
    bool Valid = false;
    bool Root = false;
    int32_t Drive = -1;
    uint8_t Type = ftFile;
    bool InLost = false;
    int64_t FirstCluster = 0;
    // The natural key of the name (the name itself when none could be made).
    bool HasNaturalKey = false;
    uint64_t NaturalPrefix = 0;
    std::string NaturalKey;
    const std::string* Name = nullptr;
    int32_t TypeRank = 0;
    int64_t Size = 0;
    int32_t StatusRank = 0;
    double Time = 0;
};

struct TfrmFileList::TSortKeys
{
    int32_t SortIndex = 0;
    int32_t R = 1;
    std::vector<TSortKey> Keys;
    // Tag to key: a dense table when the tags lie close together, else a hash.
    int32_t DenseBase = 0;
    std::vector<int32_t> Dense;
    std::unordered_map<int32_t, int32_t> Sparse;
    const TSortKey* Find(int32_t ATag) const
    {
        if (!Dense.empty()) {
            const int64_t Offset = int64_t(ATag) - DenseBase;
            if (Offset < 0 || Offset >= int64_t(Dense.size()) || Dense[size_t(Offset)] < 0)
                return nullptr;
            return &Keys[size_t(Dense[size_t(Offset)])];
        }
        const auto It = Sparse.find(ATag);
        return It == Sparse.end() ? nullptr : &Keys[size_t(It->second)];
    }
};

TfrmFileList::TfrmFileList(const TServices& AServices, QWidget* AOwner) : QWidget(AOwner), FServices(AServices)
{
    setObjectName("frmFileList");
    resize(320, 240);
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);

    auto MakeTimer = [this](int32_t AInterval, void (TfrmFileList::*AHandler)()) {
        auto* Timer = new QTimer(this);
        Timer->setInterval(AInterval);
        Timer->setSingleShot(true);
        connect(Timer, &QTimer::timeout, this, AHandler);
        return Timer;
    };
    tmrEnter = MakeTimer(1, &TfrmFileList::tmrEnterTimer);
    tmrSelChanged = MakeTimer(cSelChangedInterval, &TfrmFileList::tmrSelChangedTimer);
    tmrMakeThumbnails = MakeTimer(cMakeThumbnailsInterval, &TfrmFileList::tmrMakeThumbnailsTimer);
    tmrThumbnailsUpdated = MakeTimer(cThumbnailsUpdatedInterval, &TfrmFileList::tmrThumbnailsUpdatedTimer);

    FFileView = new TFileView(this);
    FFileView->SetAccessibleTexts(QStringLiteral("Files"),
                                  QStringLiteral("The drives, or the files and folders of the folder chosen in the "
                                                 "folder tree; deleted ones are marked"));
    Layout->addWidget(FFileView);
    auto DiskView = std::make_unique<TDiskView>(FFileView);
    if (FServices.DriveModel)
        DiskView->SetDrives(&FServices.DriveModel->Drives());
    FFileView->InstallView(vsDisks, std::move(DiskView));
    FFileView->SetBorder(false);
    FFileView->SetShowEmptyGroups(false);
    FFileView->SetMultiselect(true);
    FFileView->SetShowHeader(true);
    FFileView->SetColumnClick(true);
    FFileView->SetColumnResize(true);
    FFileView->SetShowIcons(true);

    FFileView->OnGetData = [this](int32_t ATag, int32_t AColumn, bool& ABold) { return GetData(ATag, AColumn, ABold); };
    FFileView->OnGetInfo = [this](int32_t ATag, std::string& A1, std::string& A2, float& AValue) {
        GetInfo(ATag, A1, A2, AValue);
    };
    FFileView->OnGetImageIndex = [this](int32_t ATag) { return GetImageIndex(ATag); };
    FFileView->OnGetThumbnail = [this](int32_t ATag, bool& ADeleted, bool& APassword) {
        return GetThumbnail(ATag, ADeleted, APassword);
    };
    FFileView->OnCompare = [this](int32_t A, int32_t B, bool ADisk) { return Compare(A, B, ADisk); };
    FFileView->OnCompareFast = [this](std::vector<int32_t>& AItems) { CompareFast(AItems); };
    FFileView->OnColumnClick = [this](int32_t AColumn) { SetSortIndex(AColumn); };
    FFileView->OnColumnResized = [this](int32_t AColumn, float AWidth) { ColumnResized(AColumn, AWidth); };
    FFileView->OnDblClick = [this](QObject*) { tmrEnter->start(); };
    FFileView->OnKeyDown = [this](QObject*, int32_t& AKey, char32_t&, Qt::KeyboardModifiers AShift) {
        KeyDown(AKey, AShift);
    };
    FFileView->OnDragDrop = [this](QObject* Sender, const TDragObject& AData, const QPointF& APoint) {
        if (OnDragDrop)
            OnDragDrop(Sender, AData, APoint);
    };
    FFileView->OnSelChanged = [this](QObject*) { ViewSelChanged(); };

    reEmptyFolder = new QWidget(this);
    reEmptyFolder->setObjectName("reEmptyFolder");
    reEmptyFolder->setAutoFillBackground(true);
    QPalette Palette = reEmptyFolder->palette();
    Palette.setColor(QPalette::Window, QColor::fromRgba(0xFFFFFFFF));
    reEmptyFolder->setPalette(Palette);
    lblEmptyFolder = new QLabel(reEmptyFolder);
    lblEmptyFolder->setObjectName("lblEmptyFolder");
    // Names of folders never reach this label, but keep it plain anyway.
    lblEmptyFolder->setTextFormat(Qt::PlainText);
    lblEmptyFolder->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lblEmptyFolder->setWordWrap(true);
    lblEmptyFolder->setStyleSheet(QString("color: #%1;").arg(cEmptyFolderTextColor & 0xFFFFFF, 6, 16, QChar('0')));
    lblEmptyFolder->setText("This folder is empty");
    reEmptyFolder->hide();
    reEmptyFolder->raise();

    if (FServices.Preview)
        FServices.Preview->SetOnThumbnailsUpdated([this] { tmrThumbnailsUpdated->start(); });
}

TfrmFileList::~TfrmFileList()
{
    if (FServices.Preview)
        FServices.Preview->SetOnThumbnailsUpdated(nullptr);
    TFileView* View = FFileView;
    FFileView = nullptr;
    delete View;
}

void TfrmFileList::resizeEvent(QResizeEvent* AEvent)
{
    QWidget::resizeEvent(AEvent);
    reEmptyFolder->setGeometry(rect());
    lblEmptyFolder->setGeometry(0, cEmptyFolderTopMargin, width(), cEmptyFolderHeight);
}

// ---------------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------------

bool TfrmFileList::IsDriveList() const
{
    return ViewCategory == vcDrives || ViewCategory == vcSubDrives;
}

bool TfrmFileList::ValidFile(int64_t AFileIndex) const
{
    return FServices.DriveModel && !FServices.DriveModel->Files().IsWrongNumber(AFileIndex);
}

const TFile* TfrmFileList::FileOf(int64_t AFileIndex) const
{
    return ValidFile(AFileIndex) ? FServices.DriveModel->Files().File(AFileIndex) : nullptr;
}

bool TfrmFileList::ValidDriveRoot(int64_t AFileIndex, int32_t& ADriveNumber) const
{
    const TFile* File = FileOf(AFileIndex);
    if (!File || !FServices.DriveModel->Files().IsRootDir(AFileIndex))
        return false;
    ADriveNumber = File->FileInfo.aDriveNumber;
    return !FServices.DriveModel->Drives().IsWrongNumber(ADriveNumber);
}

std::string TfrmFileList::StatusText(const TFile& AFile) const
{
    return (AFile.FileInfo.blnDeleted || FAllFilesDeleted) ? Lang::e_Files[1] : Lang::e_Files[0];
}

int32_t TfrmFileList::CurrentSortIndex() const
{
    return IsDriveList() ? FileListDisksSortIndex : FileListSortIndex;
}

int32_t TfrmFileList::CurrentSortReverse() const
{
    return IsDriveList() ? FileListDisksSortReverse : FileListSortReverse;
}

int32_t TfrmFileList::Count() const
{
    return FFileView ? FFileView->Count() : 0;
}

int32_t TfrmFileList::SelCount() const
{
    return FFileView ? FFileView->SelCount() : 0;
}

// ---------------------------------------------------------------------------------------------
// Cells, tiles, icons and thumbnails
// ---------------------------------------------------------------------------------------------

std::string TfrmFileList::GetData(int32_t ATag, int32_t AColumn, bool& ABold)
try {
    ABold = false;
    if (!ValidFile(ATag))
        return {};
    return IsDriveList() ? DriveData(ATag, AColumn, ABold) : FileData(ATag, AColumn, ABold);
} catch (...) {
    return {};
}

std::string TfrmFileList::DriveData(int32_t ATag, int32_t AColumn, bool& ABold)
{
    TDrivesService& Drives = FServices.DriveModel->Drives();
    int32_t Drive = -1;
    if (!ValidDriveRoot(ATag, Drive)) {
        if (AColumn == 0) {
            ABold = true;
            return FileOf(ATag)->FileInfo.strName;
        }
        return AColumn == 1 ? Lang::e_General[6] : std::string();
    }
    const TDriveInfo& Info = Drives.List()[size_t(Drive)];
    switch (AColumn) {
    case 0:
        return Info.Caption;
    case 1:
        return Drives.GetDriveTypeCaption(Drive);
    case 2: {
        const int64_t Size = Drives.GetSize(Drive);
        return Size > 0 ? GetShortSizeCaption(Size) : std::string();
    }
    case 3:
        return Drives.IsVolume(Drive) && Info.aFreeSize >= 0 ? GetShortSizeCaption(Info.aFreeSize) : std::string();
    case 4:
        return Drives.IsPhysical(Drive) ? Drives.GetPhysicalPartitionStyle(Drive)
                                        : Drives.GetSystemNameBySystem(Drive, false);
    default:
        return {};
    }
}

std::string TfrmFileList::FileData(int32_t ATag, int32_t AColumn, bool& ABold)
{
    TFilesService& Files = FServices.DriveModel->Files();
    const TFile* File = Files.File(ATag);
    const TFileInfo& Info = File->FileInfo;
    const bool Bold = Files.IsFontBold(ATag);
    if (AColumn == 0) {
        ABold = Bold;
        return Info.strName;
    }
    if (AColumn == 1)
        return Info.blnFolder ? Lang::e_General[6] : GetFileTypeName(Info.strName);
    if (Bold)
        return {};
    switch (AColumn) {
    case 2:
        return Files.GetSizeInKB(ATag);
    case 3:
        return StatusText(*File);
    case 4:
        return DateTimeToCaption(Info.TimeStamp.dtModified, "ddddd t");
    case 5:
        return DateTimeToCaption(Info.TimeStamp.dtCreated, "ddddd t");
    default:
        return {};
    }
}

void TfrmFileList::GetInfo(int32_t ATag, std::string& AFirstLine, std::string& ASecondLine, float& AValue)
try {
    if (!ValidFile(ATag))
        return;
    TDrivesService& Drives = FServices.DriveModel->Drives();
    int32_t Drive = -1;
    if (ValidDriveRoot(ATag, Drive)) {
        if (Drives.IsPhysical(Drive)) {
            AFirstLine = Drives.GetDriveTypeCaption(Drive);
            return;
        }
        const std::string Name = Drives.GetSystemNameBySystem(Drive, false);
        std::string Line = Name.empty() ? std::string() : FormatText("[%s]", {Name});
        const int64_t Size = Drives.GetSize(Drive);
        if (Size > 0) {
            Line = TrimText(FormatText("%s %s", {GetShortSizeCaption(Size), Line}));
            const int64_t Free = Drives.List()[size_t(Drive)].aFreeSize;
            if (Free >= 0 && Free <= Size)
                AValue = static_cast<float>(double(Free) / double(Size));
        }
        AFirstLine = Line;
        return;
    }
    const TFile* File = FileOf(ATag);
    if (IsDriveList() || File->FileInfo.blnFolder) {
        AFirstLine = Lang::e_General[6];
        return;
    }
    AFirstLine = GetFileTypeName(File->FileInfo.strName);
    ASecondLine = GetSizeCaption(File->FileInfo.aSize, 0);
} catch (...) {
}

int32_t TfrmFileList::GetImageIndex(int32_t FileNumber)
try {
    const TFile* File = FileOf(FileNumber);
    if (!File)
        return -1;
    int32_t Drive = -1;
    if (ValidDriveRoot(FileNumber, Drive))
        return FServices.DriveModel->Drives().List()[size_t(Drive)].DriveIcon;
    const TFileInfo& Info = File->FileInfo;
    if (FServices.DriveModel->Files().IsDeepAnalyse(FileNumber))
        return StandardIcons.DeepAnalyse;
    if (FAllFilesDeleted && !Info.blnDeleted) {
        if (Info.blnFolder)
            return Info.IconIndex == StandardIcons.FolderNormal ? StandardIcons.FolderDeleted : Info.IconIndex;
        if (TIconLookup* Lookup = GetIconLookup())
            return Lookup->GetFileIcon(Info.strName, true);
        return Info.IconIndex;
    }
    return Info.IconIndex;
} catch (...) {
    return -1;
}

QImage TfrmFileList::GetThumbnail(int32_t FileNumber, bool& Deleted, bool& PasswordProtected)
try {
    PasswordProtected = false;
    const TFile* File = FileOf(FileNumber);
    if (!File || FServices.DriveModel->Files().IsRootDir(FileNumber) || File->FileInfo.blnFolder)
        return {};
    const TThumbnail& Thumbnail = File->FileInfo.Thumbnail;
    if (!Thumbnail.Received)
        return {};
    Deleted = FAllFilesDeleted || File->FileInfo.blnDeleted;
    PasswordProtected = Thumbnail.PasswordProtected;
    const TBitmap* Image = Thumbnail.Image.get();
    if (!Image || Image->Width <= 0 || Image->Height <= 0)
        return {};
    const uint64_t Bytes = uint64_t(Image->Width) * uint64_t(Image->Height) * 4;
    if (Image->Pixels.size() < Bytes)
        return {};
    // Wraps the entry's own pixels: the view draws the picture before this call's result dies.
    return QImage(Image->Pixels.data(), Image->Width, Image->Height, Image->Width * 4, QImage::Format_ARGB32);
} catch (...) {
    return {};
}

// ---------------------------------------------------------------------------------------------
// The list kind and the style
// ---------------------------------------------------------------------------------------------

void TfrmFileList::Clear()
try {
    FAllFilesDeleted = false;
    if (FServices.Preview)
        FServices.Preview->ClearThumbnails();
    FFileView->ClearItems();
    ShowEmptyState(false);
} catch (...) {
}

void TfrmFileList::FilesCompacted(const TFileCompaction&)
try {
    // The thumbnail queue follows the compaction in the preview engine.
    FFileView->ClearItems();
    ShowEmptyState(false);
} catch (...) {
}

void TfrmFileList::SetViewCategory(TViewCategory Value)
try {
    ViewCategory = Value;
    FFileView->SetShowGroups(Value == vcDrives);
    FFileView->DeleteColumns();
    const bool Drives = IsDriveList();
    const int32_t Columns = Drives ? cDriveColumns : cFileColumns;
    for (int32_t I = 0; I < Columns; ++I) {
        const double Width = Drives ? FileListDisksColumns[size_t(I)] : FileListColumns[size_t(I)];
        const bool Trailing = Drives ? (I == 2 || I == 3) : (I == 2);
        FFileView->AddColumn(static_cast<float>(Width), Trailing ? Qt::AlignRight : Qt::AlignLeft, "");
    }
    for (int32_t I = 0; I < Columns; ++I) {
        std::string Caption = Lang::e_Files[11 + I];
        if (Drives && I == 3)
            Caption = Lang::e_Drives[28];
        else if (Drives && I == 4)
            Caption = Lang::e_Drives[29];
        FFileView->RenameColumn(I, Caption);
    }
    if (Value == vcDrives)
        AddDriveGroups(*FFileView);
    else
        FFileView->DeleteGroups();
    TViewStyle Style = FileListViewStyle;
    if (Value == vcDrives)
        Style = FileListDisksViewStyle;
    else if (Value == vcSubDrives)
        Style = FileListDisksSubDrivesViewStyle;
    FFileView->SetViewStyle(Style);
    FFileView->SetSortIndex(CurrentSortIndex());
    FFileView->SetSortReverse(CurrentSortReverse());
    if (OnViewCategoryChanged)
        OnViewCategoryChanged(ViewCategory);
    if (OnViewStyleChanged)
        OnViewStyleChanged(FFileView->ViewStyle());
    if (OnSortChanged)
        OnSortChanged(CurrentSortIndex(), CurrentSortReverse());
} catch (...) {
}

void TfrmFileList::SetViewStyle(TViewStyle Value)
try {
    FFileView->SetViewStyle(Value);
    if (IsDriveList()) {
        FileListDisksViewStyle = Value;
        if (Value != vsDisks)
            FileListDisksSubDrivesViewStyle = Value;
    } else {
        FileListViewStyle = Value;
    }
    if (Value == vsThumbnails)
        tmrMakeThumbnails->start();
    else if (FServices.Preview)
        FServices.Preview->ClearThumbnails();
    if (OnViewStyleChanged)
        OnViewStyleChanged(Value);
} catch (...) {
}

void TfrmFileList::PopupMenu(TFileListMenu AMenu)
{
    QMenu* Menu = AMenu == flmDisks ? FDisksMenu : FFilesMenu;
    if (Menu == FPopupMenu)
        return;
    FPopupMenu = Menu;
    FFileView->SetPopupMenu(Menu);
}

void TfrmFileList::SetPopupMenus(QMenu* AFilesMenu, QMenu* ADisksMenu)
{
    FFilesMenu = AFilesMenu;
    FDisksMenu = ADisksMenu;
}

void TfrmFileList::SetDragDestControls(const TControlArray& AControls)
{
    FFileView->SetDragDestControls(AControls);
}

// ---------------------------------------------------------------------------------------------
// Fills
// ---------------------------------------------------------------------------------------------

void TfrmFileList::AddDriveRoot(int64_t AFileIndex, int32_t ADriveNumber)
{
    TDrivesService& Drives = FServices.DriveModel->Drives();
    if (Drives.IsWrongNumber(ADriveNumber) || Drives.IsHidden(ADriveNumber))
        return;
    FFileView->AddItem(static_cast<int32_t>(AFileIndex),
                       FFileView->ShowGroups() ? Drives.GetViewGroup(ADriveNumber) : -1);
}

void TfrmFileList::AddDrives(int64_t SelectIndex)
try {
    if (!FServices.DriveModel)
        return;
    TDrivesService& Drives = FServices.DriveModel->Drives();
    TFilesService& Files = FServices.DriveModel->Files();
    TDriveFileNumbers Pairs;
    const int64_t FileCount = std::min<int64_t>(Files.FileCount(), INT32_MAX);
    for (int64_t I = 0; I < FileCount; ++I) {
        if (!Files.IsRootDir(I))
            continue;
        const int32_t Drive = Files.File(I)->FileInfo.aDriveNumber;
        if (Drives.IsWrongNumber(Drive) || Drives.IsSubDrive(Drive))
            continue;
        AddDriveRoot(I, Drive);
        Pairs.push_back({Drive, static_cast<int32_t>(I)});
    }
    auto PairOf = [&Pairs](int32_t ADrive) {
        for (const TDriveFileNumber& Pair : Pairs)
            if (Pair.DriveNumber == ADrive)
                return Pair.FileNumber;
        return -1;
    };
    int32_t Mounted = 0;
    for (int32_t Drive = 0; Drive < Drives.Count(); ++Drive) {
        if (Drives.IsHidden(Drive))
            continue;
        if (!Drives.IsPhysical(Drive) && !Drives.GetParentPhysicalDrives(Drive).empty())
            continue;
        const int32_t Entry = PairOf(Drive);
        if (Entry < 0)
            continue;
        const TDriveInfo& Info = Drives.List()[size_t(Drive)];
        std::string Header;
        if (Drives.IsPhysical(Drive) && Drives.IsRaid(Drive)) {
            Header = Info.Caption;
        } else if (Drives.IsPhysical(Drive)) {
            if (Drives.IsMounted(Drive))
                Header = FormatText(Lang::s_DiskManager[1], {Mounted++});
            else
                Header = FormatText(Lang::s_DiskManager[0], {Info.Drive});
            const std::string Style = Drives.GetPhysicalPartitionStyle(Drive);
            if (!Style.empty())
                Header = FormatText("%s (%s)", {Header, Style});
        } else {
            Header = Info.Caption;
        }
        FFileView->AddDiskItem(Entry, Drive, Header, Drives.GetViewGroup(Drive));
        for (const int32_t Volume : Drives.GetPhysicalDriveVolumes(Drive, false)) {
            const int32_t VolumeEntry = PairOf(Volume);
            if (VolumeEntry >= 0)
                FFileView->AddDiskVolume(VolumeEntry, Entry, Volume);
        }
    }
    SortItems(false);
    if (SelectIndex >= 0)
        SetSelectedItems({SelectIndex});
} catch (...) {
}

void TfrmFileList::AddSubDrives(int64_t FileIndex, int64_t SelectIndex)
try {
    const TFile* Parent = FileOf(FileIndex);
    if (!Parent)
        return;
    TDrivesService& Drives = FServices.DriveModel->Drives();
    TFilesService& Files = FServices.DriveModel->Files();
    const int32_t ParentDrive = Parent->FileInfo.aDriveNumber;
    if (Drives.IsWrongNumber(ParentDrive))
        return;
    const std::vector<int32_t> SubDrives = Drives.List()[size_t(ParentDrive)].SubDrives;
    const int64_t FileCount = std::min<int64_t>(Files.FileCount(), INT32_MAX);
    for (int64_t I = 0; I < FileCount; ++I) {
        const TFile* File = Files.File(I);
        if (!File)
            continue;
        const int32_t Drive = File->FileInfo.aDriveNumber;
        if (Files.IsDeepAnalyse(I) && Drive == ParentDrive) {
            FFileView->AddItem(static_cast<int32_t>(I), -1);
            continue;
        }
        if (!Files.IsRootDir(I) || Drives.IsWrongNumber(Drive) || !Drives.List()[size_t(Drive)].IsSubDrive)
            continue;
        if (std::find(SubDrives.begin(), SubDrives.end(), Drive) != SubDrives.end())
            AddDriveRoot(I, Drive);
    }
    SortItems(false);
    if (SelectIndex >= 0)
        SetSelectedItems({SelectIndex});
} catch (...) {
}

void TfrmFileList::AddCustomFolders()
try {
    Clear();
    if (!FServices.DriveModel || !FServices.DriveModel->Folders())
        return;
    for (const TCustomFolder& Folder : FServices.DriveModel->Folders()->CustomFolders())
        if (Folder.FileIndex >= 0 && Folder.FileIndex <= INT32_MAX)
            FFileView->AddItem(static_cast<int32_t>(Folder.FileIndex), -1);
    SortItems(false);
} catch (...) {
}

void TfrmFileList::AddFiles(int64_t FileIndex, int64_t SelectIndex, bool AllDeleted)
try {
    const TFile* Folder = FileOf(FileIndex);
    if (!Folder)
        return;
    FAllFilesDeleted = AllDeleted;
    TFilesService& Files = FServices.DriveModel->Files();
    const std::vector<int64_t> Children =
        FServices.DriveModel->Drives().GetParentClusters(Folder->FileInfo.aDriveNumber, Folder->FileInfo.FirstCluster);
    TFileFilter Filter;
    Filter.Existing = true;
    Filter.Deleted = true;
    Filter.AllFiles = true;
    if (OnGetFileFilter)
        OnGetFileFilter(Filter);
    std::vector<int32_t> Kept;
    Kept.reserve(Children.size());
    for (const int64_t Child : Children) {
        if (Child < 0 || Child > INT32_MAX || !Files.IsFiltered(Child, AllDeleted, Filter))
            continue;
        Kept.push_back(static_cast<int32_t>(Child));
        Files.UpdateIcon(Child);
    }
    if (Kept.empty()) {
        EmptyFolderCheck(!Children.empty());
        return;
    }
    if (FServices.Preview)
        FServices.Preview->ClearThumbnails();
    const size_t KeptCount = Kept.size();
    FFileView->AddItems(Kept, -1);
    Kept = std::vector<int32_t>();
    if (KeptCount <= cFastSortThreshold)
        SortItems(false);
    else
        SortItemsFast(false);
    if (SelectIndex >= 0)
        SetSelectedItems({SelectIndex});
    if (FFileView->ViewStyle() == vsThumbnails)
        tmrMakeThumbnails->start();
} catch (...) {
}

void TfrmFileList::AddFindFiles(const std::vector<int32_t>& AFiles)
try {
    FFileView->AddItems(AFiles, -1);
    EmptyFolderCheck(false);
    if (AFiles.size() <= cFastSortThreshold)
        SortItems(false);
    else
        SortItemsFast(false);
    if (FFileView->ViewStyle() == vsThumbnails && FServices.Preview)
        FServices.Preview->AddThumbnails(AFiles, false);
} catch (...) {
}

void TfrmFileList::EmptyFolderCheck(bool AFiltered)
{
    const bool Empty = FFileView->Count() == 0;
    if (Empty) {
        bool Analysed = true;
        if (FServices.DriveModel) {
            TDrivesService& Drives = FServices.DriveModel->Drives();
            const int32_t Current = Drives.Current();
            if (!Drives.IsWrongNumber(Current)) {
                const TDriveInfo& Info = Drives.List()[size_t(Current)];
                Analysed = Info.Analysed != aiNone || Info.FullAnalysed != aiNone;
            }
        }
        QString Text;
        if (!Analysed)
            Text = QString::fromStdString(Lang::Main[13] + "\r\n" + Lang::Main[14]);
        else if (AFiltered)
            Text = QString::fromStdString(Lang::Main[5] + "\r\n" +
                                          FormatText(Lang::Main[6], {Lang::Main[2], Lang::Menu[44]}));
        else
            Text = QString::fromStdString(Lang::Main[5]);
        lblEmptyFolder->setText(Text);
    }
    ShowEmptyState(Empty);
}

void TfrmFileList::ShowEmptyState(bool AEmpty)
{
    reEmptyFolder->setVisible(AEmpty);
    if (AEmpty) {
        reEmptyFolder->setGeometry(rect());
        reEmptyFolder->raise();
    }
}

bool TfrmFileList::EmptyFolderShown() const
{
    return !reEmptyFolder->isHidden();
}

// ---------------------------------------------------------------------------------------------
// Selection, keys and timers
// ---------------------------------------------------------------------------------------------

void TfrmFileList::SelectDrive(int32_t ADriveNumber)
try {
    if (ViewCategory != vcDrives || !FServices.DriveModel)
        return;
    if (FServices.DriveModel->Drives().IsWrongNumber(ADriveNumber)) {
        FFileView->ClearSelection();
        return;
    }
    for (const int32_t Tag : FFileView->Items()) {
        int32_t Drive = -1;
        if (ValidDriveRoot(Tag, Drive) && Drive == ADriveNumber) {
            FFileView->SetSelectedItems({Tag});
            return;
        }
    }
} catch (...) {
}

std::vector<int64_t> TfrmFileList::SelectedItems()
{
    const std::vector<int32_t> Tags = FFileView->SelectedItems();
    return std::vector<int64_t>(Tags.begin(), Tags.end());
}

void TfrmFileList::SetSelectedItems(const std::vector<int64_t>& AItems)
{
    std::vector<int32_t> Tags;
    Tags.reserve(AItems.size());
    for (const int64_t Item : AItems)
        if (Item >= 0 && Item <= INT32_MAX)
            Tags.push_back(static_cast<int32_t>(Item));
    FFileView->SetSelectedItems(Tags);
}

void TfrmFileList::SetFocus()
{
    FFileView->SetFocus();
}

void TfrmFileList::ClearSelection()
try {
    FFileView->ClearSelection();
} catch (...) {
}

void TfrmFileList::SelectAll()
try {
    FFileView->SelectAll();
} catch (...) {
}

void TfrmFileList::InvertSelection()
try {
    FFileView->InvertSelection();
} catch (...) {
}

void TfrmFileList::KeyDown(int32_t& AKey, Qt::KeyboardModifiers AShift)
{
    if (AKey == Qt::Key_Backspace) {
        if (OnBack)
            OnBack(this);
    } else if (AKey == Qt::Key_Return || AKey == Qt::Key_Enter) {
        if (!(AShift & Qt::AltModifier))
            tmrEnter->start();
    } else if (AKey == Qt::Key_Delete) {
        if (OnDelete)
            OnDelete(this);
    }
}

void TfrmFileList::ViewSelChanged()
{
    if (OnSelChanging)
        OnSelChanging(this);
    tmrSelChanged->stop();
    tmrSelChanged->start();
}

void TfrmFileList::tmrEnterTimer()
{
    tmrEnter->stop();
    if (OnEnter && FFileView->SelCount() > 0) {
        OnEnter(this);
        FFileView->SetFocus();
    }
}

void TfrmFileList::tmrSelChangedTimer()
{
    tmrSelChanged->stop();
    if (!OnSelChanged)
        return;
    FFileView->BeginUpdate();
    try {
        OnSelChanged(tmrSelChanged);
    } catch (...) {
    }
    FFileView->EndUpdate();
}

void TfrmFileList::tmrMakeThumbnailsTimer()
{
    tmrMakeThumbnails->stop();
    if (FFileView->ViewStyle() == vsThumbnails && FServices.Preview)
        FServices.Preview->AddThumbnails(FFileView->Items(), false);
}

void TfrmFileList::tmrThumbnailsUpdatedTimer()
{
    tmrThumbnailsUpdated->stop();
    if (FFileView->ViewStyle() == vsThumbnails)
        FFileView->Repaint();
}

// ---------------------------------------------------------------------------------------------
// Sort column, direction and widths
// ---------------------------------------------------------------------------------------------

void TfrmFileList::SetSortIndex(int32_t Value)
try {
    if (Value == CurrentSortIndex()) {
        SetSortReverse(-CurrentSortReverse());
        return;
    }
    (IsDriveList() ? FileListDisksSortIndex : FileListSortIndex) = Value;
    FFileView->SetSortIndex(Value);
    SetSortReverse(1);
} catch (...) {
}

void TfrmFileList::SetSortReverse(int32_t Value)
try {
    (IsDriveList() ? FileListDisksSortReverse : FileListSortReverse) = Value;
    if (OnSortChanged)
        OnSortChanged(CurrentSortIndex(), Value);
    FFileView->SetSortReverse(Value);
    SortItems(true);
} catch (...) {
}

void TfrmFileList::ColumnResized(int32_t AColumn, float AWidth)
{
    if (AColumn < 0)
        return;
    if (IsDriveList()) {
        if (AColumn < cDriveColumns)
            FileListDisksColumns[size_t(AColumn)] = AWidth;
    } else if (AColumn < cFileColumns) {
        FileListColumns[size_t(AColumn)] = AWidth;
    }
}

// ---------------------------------------------------------------------------------------------
// The per-pair order
// ---------------------------------------------------------------------------------------------

TfrmFileList::TSortKey TfrmFileList::MakeSortKey(int32_t ATag) const
{
    TSortKey Key;
    const TFile* File = FileOf(ATag);
    if (!File)
        return Key;
    TFilesService& Files = FServices.DriveModel->Files();
    const TFileInfo& Info = File->FileInfo;
    Key.Valid = true;
    int32_t Drive = -1;
    if (ValidDriveRoot(ATag, Drive)) {
        Key.Root = true;
        Key.Drive = Drive;
    } else if (Files.IsRootDir(ATag)) {
        // A root entry of a wrong drive: the drive rules give 0 against another root.
        Key.Root = true;
    }
    if (Files.IsDeepAnalyse(ATag))
        Key.Type = ftDeepAnalyse;
    else if (Files.IsLostAndFound(ATag))
        Key.Type = ftLostAndFound;
    else
        Key.Type = Info.blnFolder ? ftFolder : ftFile;
    Key.InLost = File->ParentCluster == cLostAndFoundCluster;
    Key.FirstCluster = Info.FirstCluster;
    Key.Name = &Info.strName;
    Key.NaturalKey = NaturalSortKey(Info.strName);
    Key.HasNaturalKey = !Key.NaturalKey.empty();
    Key.NaturalPrefix = PrefixOf(Key.NaturalKey);
    Key.Size = Info.aSize;
    Key.StatusRank = (Info.blnDeleted || FAllFilesDeleted) ? 1 : 0;
    return Key;
}

void TfrmFileList::SortItems(bool ASaveSelection)
{
    auto Keys = std::make_unique<TSortKeys>();
    try {
        Keys->SortIndex = CurrentSortIndex();
        Keys->R = CurrentSortReverse();
        const std::vector<int32_t> Tags = FFileView->Items();
        Keys->Keys.reserve(Tags.size());
        int32_t Low = INT32_MAX;
        int32_t High = INT32_MIN;
        for (const int32_t Tag : Tags) {
            Low = std::min(Low, Tag);
            High = std::max(High, Tag);
        }
        const bool Dense = !Tags.empty() && int64_t(High) - Low < int64_t(Tags.size()) * 4 + 64;
        if (Dense) {
            Keys->DenseBase = Low;
            Keys->Dense.assign(size_t(int64_t(High) - Low + 1), -1);
        }
        const bool FileList = !IsDriveList();
        // The type descriptions get numbers in the order they first come, then ranks in their
        // case-insensitive order; the two status texts likewise.
        std::unordered_map<std::string, int32_t> TypeIds;
        std::vector<const std::string*> TypeNames;
        for (const int32_t Tag : Tags) {
            const int32_t Slot = static_cast<int32_t>(Keys->Keys.size());
            if (Dense) {
                int32_t& Entry = Keys->Dense[size_t(int64_t(Tag) - Low)];
                if (Entry >= 0)
                    continue;
                Entry = Slot;
            } else if (!Keys->Sparse.emplace(Tag, Slot).second) {
                continue;
            }
            TSortKey Key = MakeSortKey(Tag);
            if (Key.Valid && FileList) {
                const TFileInfo& Info = FileOf(Tag)->FileInfo;
                if (Keys->SortIndex == 1) {
                    const auto Inserted = TypeIds.emplace(
                        Info.blnFolder ? Lang::e_General[6] : GetFileTypeName(Info.strName), int32_t(TypeNames.size()));
                    if (Inserted.second)
                        TypeNames.push_back(&Inserted.first->first);
                    Key.TypeRank = Inserted.first->second;
                } else if (Keys->SortIndex == 4) {
                    Key.Time = Info.TimeStamp.dtModified;
                } else if (Keys->SortIndex == 5) {
                    Key.Time = Info.TimeStamp.dtCreated;
                }
            }
            Keys->Keys.push_back(std::move(Key));
        }
        if (!TypeNames.empty()) {
            std::vector<int32_t> ById(TypeNames.size());
            for (size_t I = 0; I < ById.size(); ++I)
                ById[I] = int32_t(I);
            std::stable_sort(ById.begin(), ById.end(), [&TypeNames](int32_t A, int32_t B) {
                return CompareTextCaseless(*TypeNames[size_t(A)], *TypeNames[size_t(B)]) < 0;
            });
            std::vector<int32_t> Rank(TypeNames.size());
            int32_t Current = 0;
            for (size_t I = 0; I < ById.size(); ++I) {
                if (I > 0 && CompareTextCaseless(*TypeNames[size_t(ById[I - 1])], *TypeNames[size_t(ById[I])]) != 0)
                    ++Current;
                Rank[size_t(ById[I])] = Current;
            }
            for (TSortKey& Key : Keys->Keys)
                if (Key.Valid)
                    Key.TypeRank = Rank[size_t(Key.TypeRank)];
        }
        if (CompareTextCaseless(Lang::e_Files[0], Lang::e_Files[1]) > 0)
            for (TSortKey& Key : Keys->Keys)
                Key.StatusRank = 1 - Key.StatusRank;
        else if (CompareTextCaseless(Lang::e_Files[0], Lang::e_Files[1]) == 0)
            for (TSortKey& Key : Keys->Keys)
                Key.StatusRank = 0;
        FSortKeys = std::move(Keys);
    } catch (...) {
        FSortKeys.reset();
    }
    FFileView->Sort(ASaveSelection);
    FSortKeys.reset();
}

int32_t TfrmFileList::Compare(int32_t Item1, int32_t Item2, bool ADisk)
try {
    TSortKey Own1;
    TSortKey Own2;
    const TSortKey* K1 = FSortKeys ? FSortKeys->Find(Item1) : nullptr;
    const TSortKey* K2 = FSortKeys ? FSortKeys->Find(Item2) : nullptr;
    if (!K1) {
        Own1 = MakeSortKey(Item1);
        K1 = &Own1;
    }
    if (!K2) {
        Own2 = MakeSortKey(Item2);
        K2 = &Own2;
    }
    if (!K1->Valid || !K2->Valid)
        return 0;
    const int32_t R = FSortKeys ? FSortKeys->R : CurrentSortReverse();
    const int32_t SortIndex = FSortKeys ? FSortKeys->SortIndex : CurrentSortIndex();
    if (K1->Root && K2->Root) {
        if (K1->Drive < 0 || K2->Drive < 0)
            return 0;
        return CompareDrives(K1->Drive, K2->Drive, ADisk, R);
    }
    if (K1->Type == ftDeepAnalyse)
        return -R;
    if (K2->Type == ftDeepAnalyse)
        return R;
    if (K1->Type == ftLostAndFound)
        return -R;
    if (K2->Type == ftLostAndFound)
        return R;
    const bool Folder1 = K1->Type == ftFolder;
    const bool Folder2 = K2->Type == ftFolder;
    if (Folder1 != Folder2)
        return Folder1 ? -R : R;
    if (K1->InLost)
        return Sign(K1->FirstCluster, K2->FirstCluster) * R;
    auto Natural = [K1, K2] {
        if (K1->HasNaturalKey && K2->HasNaturalKey) {
            if (K1->NaturalPrefix != K2->NaturalPrefix)
                return K1->NaturalPrefix < K2->NaturalPrefix ? -1 : 1;
            const int C = K1->NaturalKey.compare(K2->NaturalKey);
            return C < 0 ? -1 : (C > 0 ? 1 : 0);
        }
        return CompareNatural(*K1->Name, *K2->Name);
    };
    int32_t Result = 0;
    switch (SortIndex) {
    case 0:
        Result = Natural();
        break;
    case 1:
        if (FSortKeys)
            Result = Sign(K1->TypeRank, K2->TypeRank);
        else {
            const TFileInfo& I1 = FileOf(Item1)->FileInfo;
            const TFileInfo& I2 = FileOf(Item2)->FileInfo;
            Result = CompareTextCaseless(I1.blnFolder ? Lang::e_General[6] : GetFileTypeName(I1.strName),
                                         I2.blnFolder ? Lang::e_General[6] : GetFileTypeName(I2.strName));
        }
        break;
    case 2:
        Result = Sign(K1->Size, K2->Size);
        if (Result == 0)
            Result = Natural();
        break;
    case 3:
        Result = FSortKeys ? Sign(K1->StatusRank, K2->StatusRank)
                           : CompareTextCaseless(StatusText(*FileOf(Item1)), StatusText(*FileOf(Item2)));
        if (Result == 0)
            Result = Natural();
        break;
    case 4:
    case 5: {
        double T1 = K1->Time;
        double T2 = K2->Time;
        if (!FSortKeys) {
            const TTimeStamp& S1 = FileOf(Item1)->FileInfo.TimeStamp;
            const TTimeStamp& S2 = FileOf(Item2)->FileInfo.TimeStamp;
            T1 = SortIndex == 4 ? S1.dtModified : S1.dtCreated;
            T2 = SortIndex == 4 ? S2.dtModified : S2.dtCreated;
        }
        Result = SignOf(T1, T2);
        if (Result == 0)
            Result = Natural();
        break;
    }
    default:
        return 0;
    }
    return Result * R;
} catch (...) {
    return 0;
}

int32_t TfrmFileList::CompareDrives(int32_t D1, int32_t D2, bool ADisk, int32_t R)
{
    TDrivesService& Drives = FServices.DriveModel->Drives();
    if (Drives.IsSubDrive(D1))
        return Sign(D1, D2) * R;
    const TDriveInfo& I1 = Drives.List()[size_t(D1)];
    const TDriveInfo& I2 = Drives.List()[size_t(D2)];
    int32_t Result = 0;
    switch (CurrentSortIndex()) {
    case 1:
        Result = CompareNatural(Drives.GetDriveTypeCaption(D1), Drives.GetDriveTypeCaption(D2));
        break;
    case 2:
        Result = Sign(Drives.GetSize(D1), Drives.GetSize(D2));
        break;
    case 3:
        Result = Sign(I1.aFreeSize, I2.aFreeSize);
        break;
    case 4:
        Result = CompareTextCaseless(Drives.GetSystemNameBySystem(D1, true), Drives.GetSystemNameBySystem(D2, true));
        break;
    default:
        break;
    }
    if (Result == 0) {
        if (ADisk) {
            if (Drives.IsPhysical(D1) && !Drives.IsRaid(D1))
                Result = Sign(D1, D2);
            else
                Result = CompareTextCaseless(I1.Drive, I2.Drive);
        } else if (Drives.IsVolume(D1)) {
            const bool Empty1 = I1.DriveLetter.empty();
            const bool Empty2 = I2.DriveLetter.empty();
            if (Empty1 && Empty2)
                Result = CompareNatural(I1.Caption, I2.Caption);
            else if (Empty1)
                Result = 1;
            else if (Empty2)
                Result = -1;
            else
                Result = CompareTextCaseless(I1.DriveLetter, I2.DriveLetter);
        } else {
            Result = CompareNatural(I1.Caption, I2.Caption);
        }
    }
    if (Result == 0)
        Result = Sign(D1, D2);
    return (Result < 0 ? -1 : (Result > 0 ? 1 : 0)) * R;
}

// ---------------------------------------------------------------------------------------------
// The fast whole-group order
// ---------------------------------------------------------------------------------------------

void TfrmFileList::SortItemsFast(bool ASaveSelection)
{
    FFileView->SortFast(ASaveSelection);
}

void TfrmFileList::CompareFast(std::vector<int32_t>& AItems)
try {
    if (AItems.empty())
        return;
    const int32_t SortIndex = CurrentSortIndex();
    if (SortIndex < 0 || SortIndex > 5)
        return;
    const int32_t R = CurrentSortReverse() == -1 ? -1 : 1;
    TFilesService& Files = FServices.DriveModel->Files();
    struct TRow
    {
        int32_t FileNumber;
        uint8_t Type;
        bool CaptionWide;
        bool TextWide;
        uint64_t CaptionPrefix;
        uint64_t TextPrefix;
        std::string Caption;
        // The key field: text (sort index 1 and 3) or number (2, 4, 5); for 0 the caption itself.
        std::string Text;
        int64_t Integer;
        double Time;
    };
    std::vector<TRow> Rows;
    Rows.reserve(AItems.size());
    const std::string FolderText = Lang::e_General[6];
    for (const int32_t Item : AItems) {
        const TFile* File = FileOf(Item);
        if (!File)
            return;
        const TFileInfo& Info = File->FileInfo;
        TRow Row{Item, ftFile, false, false, 0, 0, {}, {}, 0, 0};
        if (Files.IsDeepAnalyse(Item))
            Row.Type = ftDeepAnalyse;
        else if (Files.IsLostAndFound(Item))
            Row.Type = ftLostAndFound;
        else if (Info.blnFolder)
            Row.Type = ftFolder;
        Row.Caption = FastText(Info.strName, cFastSortTextLength, Row.CaptionWide);
        switch (SortIndex) {
        case 1:
            Row.Text = FastText(Info.blnFolder ? FolderText : GetFileTypeName(Info.strName), cFastSortTextLength,
                                Row.TextWide);
            break;
        case 2:
            Row.Integer = Info.aSize;
            break;
        case 3:
            Row.Text = FastText(StatusText(*File), cFastSortTextLength, Row.TextWide);
            break;
        case 4:
            Row.Time = Info.TimeStamp.dtModified;
            break;
        case 5:
            Row.Time = Info.TimeStamp.dtCreated;
            break;
        default:
            break;
        }
        Row.CaptionPrefix = PrefixOf(Row.Caption);
        Row.TextPrefix = PrefixOf(Row.Text);
        Rows.push_back(std::move(Row));
    }
    // Texts without characters beyond the 16-bit plane compare by their first bytes first.
    auto Texts = [](const std::string& A, uint64_t APrefix, bool AWide, const std::string& B, uint64_t BPrefix,
                    bool BWide) {
        if (!AWide && !BWide && APrefix != BPrefix)
            return APrefix < BPrefix ? -1 : 1;
        return CompareOrdinal(A, AWide, B, BWide);
    };
    std::vector<int32_t> Order(Rows.size());
    for (size_t I = 0; I < Order.size(); ++I)
        Order[I] = static_cast<int32_t>(I);
    std::stable_sort(Order.begin(), Order.end(), [&Rows, &Texts, SortIndex, R](int32_t AIndex, int32_t BIndex) {
        const TRow& A = Rows[size_t(AIndex)];
        const TRow& B = Rows[size_t(BIndex)];
        int32_t C = Sign(A.Type, B.Type);
        if (C == 0) {
            switch (SortIndex) {
            case 1:
            case 3:
                C = Texts(A.Text, A.TextPrefix, A.TextWide, B.Text, B.TextPrefix, B.TextWide);
                break;
            case 2:
                C = Sign(A.Integer, B.Integer);
                break;
            case 4:
            case 5:
                C = SignOf(A.Time, B.Time);
                break;
            default:
                break;
            }
        }
        if (C == 0)
            C = Texts(A.Caption, A.CaptionPrefix, A.CaptionWide, B.Caption, B.CaptionPrefix, B.CaptionWide);
        return C * R < 0;
    });
    for (size_t I = 0; I < Order.size() && I < AItems.size(); ++I)
        AItems[I] = Rows[size_t(Order[I])].FileNumber;
} catch (...) {
}
