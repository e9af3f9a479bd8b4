// The file list of the main window over the found-file list.
#include "uFileList.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uDiskView.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uNaturalSortKey.h"
#include "uNavigation.h"
#include "uTypeExtension.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

// Fills, draws and sorts the main window's list, which shows either drives or the entries of a
// folder. The items in the view are bare tags, each an index into the file service, and the view
// asks back through callbacks for texts, icons, thumbnails and comparisons. The Add methods put
// tags in, then sort: SortItems prepares keys in FSortKeys for Compare, while long file lists go
// through SortItemsFast to CompareFast. ViewCategory decides which remembered columns, style and
// sort apply, so it is set before a fill. Selection, Enter and thumbnail work is put off through
// single-shot timers.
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

// Compares instead of subtracting, since the difference of two 64-bit values can overflow and turn
// the sign round.
int32_t Sign(int64_t A, int64_t B)
{
    return A < B ? -1 : (A > B ? 1 : 0);
}

// A value that is no number fails both tests and so gives 0 against anything.
int32_t SignOf(double A, double B)
{
    return A < B ? -1 : (A > B ? 1 : 0);
}

// Only the sign of the result has a meaning; it need not be -1 or 1.
int32_t CompareTextCaseless(const std::string& A, const std::string& B)
{
    return QString::fromStdString(A).compare(QString::fromStdString(B), Qt::CaseInsensitive);
}

// The fast sort's text of a name (ACaption: every "-" removed, " " for an empty one) or of a key
// field (as it is), cut to AUnits UTF-16 units; appended to AOut as bytes whose plain order is the
// ordinal order of the text's UTF-16 units. A text within the 16-bit plane is its own UTF-8; one
// with characters beyond it (whose UTF-8 order is not their UTF-16 order) is written unit by unit,
// each unit in the UTF-8 form of its value, surrogates included, which keeps the units' order.
// AScratch is reused between calls.
void AppendFastText(const std::string& AText, int32_t AUnits, std::string& AOut, std::string& AScratch,
                    bool ACaption = true)
{
    // AOut may already hold other texts, so everything below works from this offset on and leaves
    // the earlier bytes alone.
    const size_t Start = AOut.size();
    int32_t Units = 0;
    bool Wide = false;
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
        // A text that ends in the middle of a character gives only the bytes it has.
        Length = std::min(Length, AText.size() - I);
        // A dropped hyphen uses up none of the allowed units: "a-b" becomes "ab" and counts as
        // two.
        if (C == '-' && ACaption) {
            ++I;
            continue;
        }
        // A character beyond the 16-bit plane counts as two units and is not split. With one unit
        // left the text ends before it, so the result can be one unit shorter than the limit.
        if (Units + Width > AUnits)
            break;
        if (Width == 2)
            Wide = true;
        AOut.append(AText, I, Length);
        Units += Width;
        I += Length;
    }
    if (AOut.size() == Start) {
        if (ACaption)
            AOut += ' ';
        return;
    }
    if (!Wide)
        return;
    // UTF-8 order fails here: U+FF5E (EF BD 9E) sorts before U+1F600 (F0 and up), but in UTF-16
    // the unit FF5E follows D83D. Written unit by unit, D83D becomes ED A0 BD, which sorts before
    // EF BD 9E as it should.
    AScratch.assign(AOut, Start, std::string::npos);
    AOut.resize(Start);
    const QString Text = QString::fromUtf8(AScratch.data(), static_cast<qsizetype>(AScratch.size()));
    for (const QChar Unit : Text) {
        const char16_t Value = Unit.unicode();
        if (Value < 0x80) {
            AOut += static_cast<char>(Value);
        } else if (Value < 0x800) {
            AOut += static_cast<char>(0xC0 | (Value >> 6));
            AOut += static_cast<char>(0x80 | (Value & 0x3F));
        } else {
            AOut += static_cast<char>(0xE0 | (Value >> 12));
            AOut += static_cast<char>(0x80 | ((Value >> 6) & 0x3F));
            AOut += static_cast<char>(0x80 | (Value & 0x3F));
        }
    }
}

// Eight bytes of a text from AFrom on as a number whose order is theirs (zeros after the end).
uint64_t BytesAt(const std::string& AText, size_t AOffset, size_t ALength, size_t AFrom)
{
    // The first byte lands in the highest place, so comparing two numbers compares the bytes from
    // left to right. "ab" gives 0x6162000000000000, which is below the 0x6200000000000000 of "b".
    uint64_t Result = 0;
    for (size_t I = AFrom; I < AFrom + 8; ++I)
        Result = (Result << 8) | (I < ALength ? static_cast<uint8_t>(AText[AOffset + I]) : 0u);
    return Result;
}

// Numbers whose unsigned order is the order of the values.
uint64_t OrderedInteger(int64_t AValue)
{
    // Turning the top bit over moves the negative values below the others: -1 becomes
    // 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000.
    return static_cast<uint64_t>(AValue) ^ (uint64_t(1) << 63);
}

uint64_t OrderedDouble(double AValue)
{
    // Both zeros are one value, and a value that is no number compares as zero.
    if (AValue == 0 || std::isnan(AValue))
        AValue = 0;
    uint64_t Bits = 0;
    std::memcpy(&Bits, &AValue, sizeof(Bits));
    // Negative values have all their bits turned over, because a larger magnitude must come
    // earlier; the others only get the top bit. So -2 gives 0x3FFFFFFFFFFFFFFF, -1 gives
    // 0x400FFFFFFFFFFFFF and 1 gives 0xBFF0000000000000, in rising order.
    return (Bits & (uint64_t(1) << 63)) ? ~Bits : Bits | (uint64_t(1) << 63);
}

// One item of the fast sort.
struct TFastKey
{
    // The fields are compared in the order type, field, heads, full caption, position. With the
    // name column Field stays 0 for each item, and the caption decides within a type.
    uint64_t Field = 0;
    uint64_t Head0 = 0;
    uint64_t Head1 = 0;
    uint32_t Offset = 0;
    uint32_t Position = 0;
    // Holds the caption's length in bytes. A unit of well-formed text takes at most three bytes,
    // so the length fits only while cFastSortTextLength is no more than 85.
    uint8_t Length = 0;
    uint8_t Type = ftFile;
};

// The is_transparent mark, together with std::equal_to<>, lets the maps be searched with a
// string_view without building a string for each file.
struct TStringHash
{
    using is_transparent = void;
    size_t operator()(std::string_view AText) const { return std::hash<std::string_view>{}(AText); }
};

// The texts of the fast sort's key field: an id per distinct text (the type descriptions looked
// up once per extension as the names spell it), and their ranks in the texts' ordinal order. Unlike
// the caption they keep their hyphens.
class TFastTexts
{
public:
    uint32_t IdOfText(const std::string& AText)
    {
        const auto Found = FIds.find(AText);
        if (Found != FIds.end())
            return Found->second;
        // The id is the text's index in FKeys, so the map entry and the key have to be added
        // together. Ids follow the order of arrival; Ranks turns them into an order.
        const uint32_t Id = static_cast<uint32_t>(FKeys.size());
        FIds.emplace(AText, Id);
        std::string Key;
        std::string Scratch;
        AppendFastText(AText, TfrmFileList::cFastSortTextLength, Key, Scratch, false);
        FKeys.push_back(std::move(Key));
        return Id;
    }
    // The description's id of a file's type: GetFileTypeName reads only the part from the last
    // dot after the last slash.
    uint32_t IdOfType(const std::string& AName)
    {
        const std::string_view Extension = TypeExtensionOf(AName);
        const auto Found = FExtensions.find(Extension);
        if (Found != FExtensions.end())
            return Found->second;
        // The description is asked for with a made-up name that has the same extension: ".txt" is
        // looked up as "x.txt", and no extension as an empty name. Thousands of files of one type
        // thus cost one lookup.
        const uint32_t Id = IdOfText(GetFileTypeName(Extension.empty() ? std::string() : "x" + std::string(Extension)));
        // The key is a copy, because the view points into the caller's name and would not outlast
        // it.
        FExtensions.emplace(std::string(Extension), Id);
        return Id;
    }
    // The rank of each id: equal texts share one.
    std::vector<uint32_t> Ranks() const
    {
        // Sorts the ids by their keys, then numbers them, moving on only where the key changes. If
        // id 0 is "pdf" and id 1 is "doc", the result is {1, 0}. Texts that differ only past the
        // cut have different ids but one rank.
        std::vector<uint32_t> Order(FKeys.size());
        for (size_t I = 0; I < Order.size(); ++I)
            Order[I] = static_cast<uint32_t>(I);
        std::sort(Order.begin(), Order.end(), [this](uint32_t A, uint32_t B) { return FKeys[A] < FKeys[B]; });
        std::vector<uint32_t> Result(FKeys.size(), 0);
        uint32_t Rank = 0;
        for (size_t I = 0; I < Order.size(); ++I) {
            if (I > 0 && FKeys[Order[I - 1]] != FKeys[Order[I]])
                ++Rank;
            Result[Order[I]] = Rank;
        }
        return Result;
    }

private:
    std::unordered_map<std::string, uint32_t, TStringHash, std::equal_to<>> FIds;
    std::unordered_map<std::string, uint32_t, TStringHash, std::equal_to<>> FExtensions;
    std::vector<std::string> FKeys;
};

} // namespace

// What the per-pair comparison of one entry looks at, made once per sort.
struct TfrmFileList::TSortKey
{
    // The first sixteen bytes of the name's natural key, the rest in the sort's buffer.
    uint64_t Natural0 = 0;
    uint64_t Natural1 = 0;
    // The column's value as a number whose order is the value's: the type description's rank,
    // the size, the status text's rank or the time.
    uint64_t Value = 0;
    int64_t FirstCluster = 0;
    // An offset and not a pointer, because the shared buffer moves in memory as later names are
    // added.
    uint32_t NaturalOffset = 0;
    uint32_t NaturalLength = 0;
    int32_t Drive = -1;
    // The key's place in the sort's keys, while they are ranked.
    uint32_t Slot = 0;
    uint8_t Type = ftFile;
    // False for a tag without an entry; Compare then answers 0.
    bool Valid = false;
    bool Root = false;
    bool InLost = false;
    // False when the name gave no key or the buffer outgrew 32-bit offsets. One such item keeps
    // SortItems from ranking, and its pairs are compared by name through CompareNatural.
    bool HasNaturalKey = false;
};

// One drive as the drive comparison sees it. The column's own fact is read only for its column
// (the size may have to be read from the disk).
struct TfrmFileList::TDriveFacts
{
    int32_t Drive = -1;
    // Tells a filled record from the empty places of the table, which has one place for each drive
    // number.
    bool Taken = false;
    bool SubDrive = false;
    bool Physical = false;
    bool Raid = false;
    bool Volume = false;
    int64_t Size = 0;
    int64_t FreeSize = 0;
    std::string Caption;
    std::string DriveText;
    std::string DriveLetter;
    std::string TypeCaption;
    std::string SystemName;
};

// What one run of SortItems prepares for Compare. It lives in FSortKeys only while the view sorts,
// so the column and direction in it hold for the whole run. Slots are first indexes into Keys;
// RankSortKeys may later replace them by ranks.
struct TfrmFileList::TSortKeys
{
    int32_t SortIndex = 0;
    int32_t R = 1;
    std::vector<TSortKey> Keys;
    // The facts of the drives whose roots are sorted, by drive number.
    std::vector<TDriveFacts> Drives;
    const TDriveFacts* FactsOf(int32_t ADrive) const
    {
        if (ADrive < 0 || size_t(ADrive) >= Drives.size() || !Drives[size_t(ADrive)].Taken)
            return nullptr;
        return &Drives[size_t(ADrive)];
    }
    // The natural keys of the names, one after another.
    std::string Naturals;
    // Tag to slot: a dense table when the tags lie close together, else a hash. With Ranked the
    // slot is the item's rank in the order of the comparison (equal items share one) and the
    // keys are gone.
    int32_t DenseBase = 0;
    std::vector<int32_t> Dense;
    TTagIndex Sparse;
    bool Ranked = false;
    const int32_t* Slot(int32_t ATag) const
    {
        if (!Dense.empty()) {
            // Taken in 64 bits, since a tag far from the base could overflow 32. A negative entry
            // marks a number in the range that no item has.
            const int64_t Offset = int64_t(ATag) - DenseBase;
            if (Offset < 0 || Offset >= int64_t(Dense.size()) || Dense[size_t(Offset)] < 0)
                return nullptr;
            return &Dense[size_t(Offset)];
        }
        return Sparse.Find(ATag);
    }
    const TSortKey* Find(int32_t ATag) const
    {
        // After ranking, a slot is no longer an index into Keys, and Keys is empty, so there is no
        // key to give.
        if (Ranked)
            return nullptr;
        const int32_t* Found = Slot(ATag);
        return Found ? &Keys[size_t(*Found)] : nullptr;
    }
};

// Builds the view, connects its callbacks, lays the empty-folder panel over it and, last,
// subscribes to the preview engine. By then the timer that its notice starts exists.
TfrmFileList::TfrmFileList(const TServices& AServices, QWidget* AOwner) : QWidget(AOwner), FServices(AServices)
{
    setObjectName("frmFileList");
    // The children that resizeEvent places do not exist yet. Qt holds the resize event of a widget
    // that has not been shown back until it is shown.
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
    // A one-millisecond wait lets the key or mouse event that asked for it finish first; OnEnter
    // may refill the very list that sent the event.
    tmrEnter = MakeTimer(1, &TfrmFileList::tmrEnterTimer);
    tmrSelChanged = MakeTimer(cSelChangedInterval, &TfrmFileList::tmrSelChangedTimer);
    tmrMakeThumbnails = MakeTimer(cMakeThumbnailsInterval, &TfrmFileList::tmrMakeThumbnailsTimer);
    tmrThumbnailsUpdated = MakeTimer(cThumbnailsUpdatedInterval, &TfrmFileList::tmrThumbnailsUpdatedTimer);

    FFileView = new TFileView(this);
    FFileView->SetAccessibleTexts(QStringLiteral("Files"),
                                  QStringLiteral("The drives, or the files and folders of the folder chosen in the "
                                                 "folder tree; deleted ones are marked"));
    Layout->addWidget(FFileView);
    FViewOpacity = new QGraphicsOpacityEffect;
    FViewOpacity->setOpacity(1);
    // An enabled effect makes Qt paint the view through an off-screen picture, so it is switched
    // on only for the empty state. The view owns the effect once it is set.
    FViewOpacity->setEnabled(false);
    FFileView->setGraphicsEffect(FViewOpacity);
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

    FFileView->OnGetData =
        Guarded([this](int32_t ATag, int32_t AColumn, bool& ABold) { return GetData(ATag, AColumn, ABold); });
    FFileView->OnGetInfo = Guarded(
        [this](int32_t ATag, std::string& A1, std::string& A2, float& AValue) { GetInfo(ATag, A1, A2, AValue); });
    FFileView->OnGetImageIndex = Guarded([this](int32_t ATag) { return GetImageIndex(ATag); });
    FFileView->OnGetThumbnail = Guarded(
        [this](int32_t ATag, bool& ADeleted, bool& APassword) { return GetThumbnail(ATag, ADeleted, APassword); });
    FFileView->OnCompare = Guarded([this](int32_t A, int32_t B, bool ADisk) { return Compare(A, B, ADisk); });
    FFileView->OnCompareFast = Guarded([this](std::vector<int32_t>& AItems) { CompareFast(AItems); });
    FFileView->OnColumnClick = Guarded([this](int32_t AColumn) { SetSortIndex(AColumn); });
    FFileView->OnColumnResized = Guarded([this](int32_t AColumn, float AWidth) { ColumnResized(AColumn, AWidth); });
    FFileView->OnDblClick = Guarded([this](QObject*) { tmrEnter->start(); });
    FFileView->OnKeyDown =
        Guarded([this](QObject*, int32_t& AKey, char32_t&, Qt::KeyboardModifiers AShift) { KeyDown(AKey, AShift); });
    FFileView->OnDragDrop = Guarded([this](QObject* Sender, const TDragObject& AData, const QPointF& APoint) {
        if (OnDragDrop)
            OnDragDrop(Sender, AData, APoint);
    });
    FFileView->OnSelChanged = Guarded([this](QObject*) { ViewSelChanged(); });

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
    // The mask drops the alpha byte, and the padding keeps six digits: a value of 0x0000FF has to
    // be written as 0000ff and not as ff.
    lblEmptyFolder->setStyleSheet(QString("color: #%1;").arg(cEmptyFolderTextColor & 0xFFFFFF, 6, 16, QChar('0')));
    lblEmptyFolder->setText("This folder is empty");
    reEmptyFolder->hide();
    reEmptyFolder->raise();

    // The callback captures this object, so the destructor has to take it back. Starting a running
    // timer begins its wait again, which gathers a burst of notices into one repaint.
    if (FServices.Preview)
        FServices.Preview->SetOnThumbnailsUpdated(Guarded([this] { tmrThumbnailsUpdated->start(); }));
}

TfrmFileList::~TfrmFileList()
{
    // First of all the preview engine loses its callback, which would otherwise start a timer of a
    // destroyed object.
    if (FServices.Preview)
        FServices.Preview->SetOnThumbnailsUpdated(nullptr);
    TFileView* View = FFileView;
    // Cleared before the delete, so that Count and SelCount answer 0 if they are called while the
    // view goes down. The effect dies with the view, and its pointer is cleared as well.
    FFileView = nullptr;
    FViewOpacity = nullptr;
    delete View;
}

void TfrmFileList::resizeEvent(QResizeEvent* AEvent)
{
    QWidget::resizeEvent(AEvent);
    // The panel is not in the layout, so its place has to follow the widget's size here.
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

// Null for a number outside the list or without a drive model; callers test the result and not the
// number. The entry stays the file service's own.
const TFile* TfrmFileList::FileOf(int64_t AFileIndex) const
{
    return ValidFile(AFileIndex) ? FServices.DriveModel->Files().File(AFileIndex) : nullptr;
}

// True only for a root directory whose drive number is valid. ADriveNumber is also written for a
// root with a wrong drive number, so use it only after a true result.
bool TfrmFileList::ValidDriveRoot(int64_t AFileIndex, int32_t& ADriveNumber) const
{
    const TFile* File = FileOf(AFileIndex);
    if (!File || !FServices.DriveModel->Files().IsRootDir(AFileIndex))
        return false;
    ADriveNumber = File->FileInfo.aDriveNumber;
    return !FServices.DriveModel->Drives().IsWrongNumber(ADriveNumber);
}

// A file in a folder that is itself shown as deleted counts as deleted, whatever its own flag
// says. The sort's status keys follow the same rule and must change with it.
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
    // A drive list can also hold an entry that is no drive root, such as the deep-analysis folder
    // AddSubDrives puts in. It shows its name in bold and the folder text as its type; the other
    // columns stay empty.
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
        // A negative free size gives an empty cell, while 0 is shown as a size.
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
    // Entries in bold show only name and type. ABold itself is set for the name column alone, so
    // the type is drawn in the normal font.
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
{
    // The output values are left as the view passed them wherever there is nothing to say, so the
    // view has to set its own defaults.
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
            // Without a system name the format leaves a space at the end, which the trim removes.
            Line = TrimText(FormatText("%s %s", {GetShortSizeCaption(Size), Line}));
            const int64_t Free = Drives.List()[size_t(Drive)].aFreeSize;
            // The share is given only for a free size within the drive's size: 50 of 200 gives
            // 0.25. The test on Size above keeps the division from a zero.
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
    // The order matters: a drive root takes its drive's icon, then the deep-analysis folder its
    // own, and only the remaining entries are looked at for the deleted look.
    if (FServices.DriveModel->Files().IsDeepAnalyse(FileNumber))
        return StandardIcons.DeepAnalyse;
    // The entry itself is not deleted but is listed under a deleted folder. A folder with the
    // normal icon gets the deleted one, a folder with another icon keeps it, and a file's icon is
    // looked up again as deleted.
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
    // Both flags are set before the picture is examined, so a file whose thumbnail came without a
    // usable picture still reports them.
    Deleted = FAllFilesDeleted || File->FileInfo.blnDeleted;
    PasswordProtected = Thumbnail.PasswordProtected;
    const TBitmap* Image = Thumbnail.Image.get();
    if (!Image || Image->Width <= 0 || Image->Height <= 0)
        return {};
    // Multiplied in 64 bits, because 40000 by 40000 pixels already need 6400000000 bytes, more
    // than 32 bits hold. The test below keeps the image from reading past the pixel buffer.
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
{
    // Call this before a new fill. AddFiles and AddFindFiles add to what is already in the view,
    // and the deleted mark of the last folder would otherwise colour the next list.
    FAllFilesDeleted = false;
    if (FServices.Preview)
        FServices.Preview->ClearThumbnails();
    FFileView->ClearItems();
    ShowEmptyState(false);
}

void TfrmFileList::FilesCompacted(const TFileCompaction&)
{
    // The thumbnail queue follows the compaction in the preview engine.
    FFileView->ClearItems();
    ShowEmptyState(false);
}

void TfrmFileList::SetViewCategory(TViewCategory Value)
{
    // Set first, because IsDriveList, CurrentSortIndex and CurrentSortReverse all read it below.
    ViewCategory = Value;
    FFileView->SetShowGroups(Value == vcDrives);
    FFileView->DeleteColumns();
    const bool Drives = IsDriveList();
    const int32_t Columns = Drives ? cDriveColumns : cFileColumns;
    for (int32_t I = 0; I < Columns; ++I) {
        const double Width = Drives ? FileListDisksColumns[size_t(I)] : FileListColumns[size_t(I)];
        // Sizes are aligned right: the size and free-size columns of drives, the size column of
        // files.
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
    // Set on the view directly and not through SetViewStyle, which would write the style back to
    // the remembered values. Showing sub-drives would then overwrite the style kept for the drive
    // list.
    FFileView->SetViewStyle(Style);
    FFileView->SetSortIndex(CurrentSortIndex());
    FFileView->SetSortReverse(CurrentSortReverse());
    if (OnViewCategoryChanged)
        OnViewCategoryChanged(ViewCategory);
    if (OnViewStyleChanged)
        OnViewStyleChanged(FFileView->ViewStyle());
    if (OnSortChanged)
        OnSortChanged(CurrentSortIndex(), CurrentSortReverse());
}

// Applies a style the user chose and remembers it for the kind of list shown. For drives the
// choice also becomes the sub-drives' style, except vsDisks, which is remembered for the drive
// list alone.
void TfrmFileList::SetViewStyle(TViewStyle Value)
{
    FFileView->SetViewStyle(Value);
    if (IsDriveList()) {
        FileListDisksViewStyle = Value;
        if (Value != vsDisks)
            FileListDisksSubDrivesViewStyle = Value;
    } else {
        FileListViewStyle = Value;
    }
    if (Value == vsThumbnails)
        StartMakeThumbnails();
    else if (FServices.Preview)
        FServices.Preview->ClearThumbnails();
    if (OnViewStyleChanged)
        OnViewStyleChanged(Value);
}

void TfrmFileList::PopupMenu(TFileListMenu AMenu)
{
    QMenu* Menu = AMenu == flmDisks ? FDisksMenu : FFilesMenu;
    // Nothing is done when the wanted menu is already set. SetPopupMenus only stores the two
    // menus, so a new pair reaches the view with the next call here.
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

// Works in two passes: the first adds the roots as items and notes which entry belongs to which
// drive, the second builds the disks and their volumes from those pairs. The second pass needs the
// complete list, because a volume's root may come after its disk's.
void TfrmFileList::AddDrives(int64_t SelectIndex)
{
    if (!FServices.DriveModel)
        return;
    TDrivesService& Drives = FServices.DriveModel->Drives();
    TFilesService& Files = FServices.DriveModel->Files();
    TDriveFileNumbers Pairs;
    // Tags are 32-bit, so entries past that range cannot be listed.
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
        // A volume on a physical drive is skipped here, because it is added under that drive by
        // AddDiskVolume below. One without a physical parent gets a disk item of its own.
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
}

// Lists the sub-drives of one drive, plus that drive's deep-analysis folder. FileIndex may be any
// entry of the drive, because only its drive number is used.
void TfrmFileList::AddSubDrives(int64_t FileIndex, int64_t SelectIndex)
{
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
        // Roots of other drives' sub-drives fail this test, and AddDriveRoot leaves out the hidden
        // ones.
        if (std::find(SubDrives.begin(), SubDrives.end(), Drive) != SubDrives.end())
            AddDriveRoot(I, Drive);
    }
    SortItems(false);
    if (SelectIndex >= 0)
        SetSelectedItems({SelectIndex});
}

void TfrmFileList::AddCustomFolders()
{
    // Unlike the other fills, this one empties the list itself.
    Clear();
    if (!FServices.DriveModel || !FServices.DriveModel->Folders())
        return;
    for (const TCustomFolder& Folder : FServices.DriveModel->Folders()->CustomFolders())
        if (Folder.FileIndex >= 0 && Folder.FileIndex <= INT32_MAX)
            FFileView->AddItem(static_cast<int32_t>(Folder.FileIndex), -1);
    SortItems(false);
}

void TfrmFileList::AddFiles(int64_t FileIndex, int64_t SelectIndex, bool AllDeleted)
{
    const TFile* Folder = FileOf(FileIndex);
    if (!Folder)
        return;
    // Set before the filter, the sort and the painting, which all depend on it: the status text
    // and the status keys read this field.
    FAllFilesDeleted = AllDeleted;
    TFilesService& Files = FServices.DriveModel->Files();
    const std::vector<int64_t> Children =
        FServices.DriveModel->Drives().GetParentClusters(Folder->FileInfo.aDriveNumber, Folder->FileInfo.FirstCluster);
    TFileFilter Filter;
    // Without a handler the filter lets both existing and deleted files of any type through.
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
        // Children that exist but were all filtered out give another message than a folder with
        // none. The check counts the view's items, so the message appears only if the list was
        // empty before.
        EmptyFolderCheck(!Children.empty());
        return;
    }
    if (FServices.Preview)
        FServices.Preview->ClearThumbnails();
    const size_t KeptCount = Kept.size();
    FFileView->AddItems(Kept, -1);
    // Assigning an empty vector gives the memory back before the sort, which clear() would not do.
    // The count was saved for the choice below.
    Kept = std::vector<int32_t>();
    // The two sorts order names differently. The fast one compares the start of the name unit by
    // unit without hyphens, so it puts "file10" before "file2", since 1 is less than 2.
    if (KeptCount <= cFastSortThreshold)
        SortItems(false);
    else
        SortItemsFast(false);
    if (SelectIndex >= 0)
        SetSelectedItems({SelectIndex});
    if (FFileView->ViewStyle() == vsThumbnails)
        StartMakeThumbnails();
}

void TfrmFileList::AddFindFiles(const std::vector<int32_t>& AFiles)
{
    FFileView->AddItems(AFiles, -1);
    EmptyFolderCheck(false);
    if (AFiles.size() <= cFastSortThreshold)
        SortItems(false);
    else
        SortItemsFast(false);
    if (FFileView->ViewStyle() == vsThumbnails && FServices.Preview)
        FServices.Preview->AddThumbnails(AFiles, false);
}

void TfrmFileList::EmptyFolderCheck(bool AFiltered)
{
    const bool Empty = FFileView->Count() == 0;
    if (Empty) {
        // Stays true without a drive model or a current drive, and the plain message is shown.
        // Only a current drive with neither analysis done brings the text about that.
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
    // The view is made transparent and not hidden, so for Qt it stays a visible widget that can
    // keep the keyboard focus.
    FViewOpacity->setOpacity(AEmpty ? 0 : 1);
    FViewOpacity->setEnabled(AEmpty);
    if (AEmpty) {
        reEmptyFolder->setGeometry(rect());
        reEmptyFolder->raise();
    }
}

bool TfrmFileList::EmptyFolderShown() const
{
    // Asks for the panel's own state. isVisible() would be false as long as a window around it has
    // not been shown.
    return !reEmptyFolder->isHidden();
}

// ---------------------------------------------------------------------------------------------
// Selection, keys and timers
// ---------------------------------------------------------------------------------------------

void TfrmFileList::SelectDrive(int32_t ADriveNumber)
{
    // Works only in the main drive list. A wrong number clears the selection, while a valid drive
    // that is not listed leaves it as it is.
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
    // Indexes that do not fit a tag are dropped, so a list with only such indexes reaches the view
    // empty.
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
{
    FFileView->ClearSelection();
}

void TfrmFileList::SelectAll()
{
    FFileView->SelectAll();
}

void TfrmFileList::InvertSelection()
{
    FFileView->InvertSelection();
}

void TfrmFileList::KeyDown(int32_t& AKey, Qt::KeyboardModifiers AShift)
{
    if (AKey == Qt::Key_Backspace) {
        if (OnBack)
            OnBack(this);
    } else if (AKey == Qt::Key_Return || AKey == Qt::Key_Enter) {
        // Enter goes through the same timer as a double click, so both reach OnEnter after their
        // event has ended. With Alt held the key does nothing here.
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
    // Restarting the wait merges quick changes: ten arrow presses, each within the interval of the
    // last, give ten calls of OnSelChanging and one of OnSelChanged.
    tmrSelChanged->stop();
    tmrSelChanged->start();
}

void TfrmFileList::tmrEnterTimer()
{
    tmrEnter->stop();
    // The selection is tested when the timer fires, since it may have changed since the key was
    // pressed.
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
    // Every BeginUpdate needs its EndUpdate, so nothing between the two may leave the method. The
    // handler receives the timer as its sender.
    FFileView->BeginUpdate();
    Guarded([&] { OnSelChanged(tmrSelChanged); })();
    FFileView->EndUpdate();
}

void TfrmFileList::StartMakeThumbnails()
{
    // Each call moves the due time on, so switching quickly between folders asks for the
    // thumbnails of the last one only. FClock, when set, replaces the system's clock.
    FThumbnailsDue = (FClock ? FClock() : SteadyClockMs()) + cMakeThumbnailsInterval;
    tmrMakeThumbnails->start(cMakeThumbnailsInterval);
}

void TfrmFileList::tmrMakeThumbnailsTimer()
{
    tmrMakeThumbnails->stop();
    // A timer may fire a little early (coarse timers by up to 5 %): the rest is waited for.
    const int64_t Left = FThumbnailsDue - (FClock ? FClock() : SteadyClockMs());
    if (Left > 0) {
        // With 12 ms left the timer runs for another 12. The upper limit keeps a clock that was
        // set back from stretching the wait beyond one interval.
        tmrMakeThumbnails->start(static_cast<int>(std::min<int64_t>(Left, cMakeThumbnailsInterval)));
        return;
    }
    // The style is tested again, because the user may have left the thumbnails during the wait.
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
{
    if (Value == CurrentSortIndex()) {
        // A second click on the same column turns the direction round, 1 to -1 and back. A new
        // column starts at 1, and SetSortReverse does the sorting in both cases, so a click sorts
        // once.
        SetSortReverse(-CurrentSortReverse());
        return;
    }
    (IsDriveList() ? FileListDisksSortIndex : FileListSortIndex) = Value;
    FFileView->SetSortIndex(Value);
    SetSortReverse(1);
}

void TfrmFileList::SetSortReverse(int32_t Value)
{
    (IsDriveList() ? FileListDisksSortReverse : FileListSortReverse) = Value;
    if (OnSortChanged)
        OnSortChanged(CurrentSortIndex(), Value);
    FFileView->SetSortReverse(Value);
    // Sorting by a click keeps the selection and uses SortItems for a list of any length, also for
    // one that AddFiles put in order with the fast sort.
    SortItems(true);
}

void TfrmFileList::ColumnResized(int32_t AColumn, float AWidth)
{
    // The width goes into the array that SetViewCategory reads when it next makes the columns; a
    // number past the last column is ignored.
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

TfrmFileList::TSortKey TfrmFileList::MakeSortKey(int32_t ATag, std::string& ANaturals) const
{
    TSortKey Key;
    const TFile* File = FileOf(ATag);
    if (!File)
        return Key;
    TFilesService& Files = FServices.DriveModel->Files();
    const TFileInfo& Info = File->FileInfo;
    Key.Valid = true;
    if (Files.IsRootDir(Info)) {
        // A root entry of a wrong drive: the drive rules give 0 against another root.
        Key.Root = true;
        if (!FServices.DriveModel->Drives().IsWrongNumber(Info.aDriveNumber))
            Key.Drive = Info.aDriveNumber;
    }
    if (Files.IsDeepAnalyse(Info))
        Key.Type = ftDeepAnalyse;
    else if (Files.IsLostAndFound(Info))
        Key.Type = ftLostAndFound;
    else
        Key.Type = Info.blnFolder ? ftFolder : ftFile;
    Key.InLost = File->ParentCluster == cLostAndFoundCluster;
    Key.FirstCluster = Info.FirstCluster;
    const size_t Offset = ANaturals.size();
    Key.HasNaturalKey = AppendNaturalSortKey(Info.strName, ANaturals) && ANaturals.size() - Offset <= UINT32_MAX &&
                        Offset <= UINT32_MAX;
    if (Key.HasNaturalKey) {
        Key.NaturalOffset = static_cast<uint32_t>(Offset);
        Key.NaturalLength = static_cast<uint32_t>(ANaturals.size() - Offset);
        Key.Natural0 = BytesAt(ANaturals, Offset, Key.NaturalLength, 0);
        Key.Natural1 = BytesAt(ANaturals, Offset, Key.NaturalLength, 8);
    } else {
        // Takes back whatever a failed attempt left in the buffer, so the next key starts right
        // after the last good one.
        ANaturals.resize(Offset);
    }
    return Key;
}

// Prepares one key per item and hands the sort to the view, which calls Compare for its pairs.
// Where the keys allow one consistent order, RankSortKeys reduces each pair to two numbers.
// ASaveSelection is passed on to the view.
void TfrmFileList::SortItems(bool ASaveSelection)
{
    auto Keys = std::make_unique<TSortKeys>();
    try {
        Keys->SortIndex = CurrentSortIndex();
        Keys->R = CurrentSortReverse();
        const std::vector<int32_t> Tags = FFileView->Items();
        Keys->Keys.reserve(Tags.size());
        Keys->Naturals.reserve(Tags.size() * 24);
        int32_t Low = INT32_MAX;
        int32_t High = INT32_MIN;
        for (const int32_t Tag : Tags) {
            Low = std::min(Low, Tag);
            High = std::max(High, Tag);
        }
        // The table may have about four places per item plus 64. For 100 tags a span of 463 still
        // gets a table of 464 places; from a span of 464 on the hash is used.
        const bool Dense = !Tags.empty() && int64_t(High) - Low < int64_t(Tags.size()) * 4 + 64;
        if (Dense) {
            Keys->DenseBase = Low;
            Keys->Dense.assign(size_t(int64_t(High) - Low + 1), -1);
        } else {
            Keys->Sparse.Reserve(Tags.size());
        }
        const bool FileList = !IsDriveList();
        // The type descriptions get numbers in the order they first come (one lookup per
        // extension as the names spell it), then ranks in their case-insensitive order; the two
        // status texts likewise.
        std::unordered_map<std::string, int32_t> TypeIds;
        std::unordered_map<std::string, int32_t, TStringHash, std::equal_to<>> ExtensionIds;
        // Pointers to the map's own keys. An unordered_map does not move its elements when it
        // grows, so they stay valid as long as nothing is erased.
        std::vector<const std::string*> TypeNames;
        auto TypeId = [&TypeIds, &TypeNames](const std::string& AText) {
            const auto Inserted = TypeIds.emplace(AText, int32_t(TypeNames.size()));
            if (Inserted.second)
                TypeNames.push_back(&Inserted.first->first);
            return Inserted.first->second;
        };
        const int32_t FolderId = Keys->SortIndex == 1 ? TypeId(Lang::e_General[6]) : 0;
        // Whether the comparison orders these keys as one consistent order (no roots, at most one
        // deep-analysis and one lost-and-found entry, all or none in the lost-and-found folder).
        bool Consistent = FileList;
        int32_t DeepCount = 0;
        int32_t LostCount = 0;
        int32_t InLostCount = 0;
        for (const int32_t Tag : Tags) {
            const int32_t Slot = static_cast<int32_t>(Keys->Keys.size());
            if (Dense) {
                int32_t& Entry = Keys->Dense[size_t(int64_t(Tag) - Low)];
                // A tag that occurs twice keeps its first key.
                if (Entry >= 0)
                    continue;
                Entry = Slot;
            } else {
                int32_t& Entry = Keys->Sparse.Insert(Tag, -1);
                if (Entry >= 0)
                    continue;
                Entry = Slot;
            }
            TSortKey Key = MakeSortKey(Tag, Keys->Naturals);
            // Drive facts are read once per drive and sort, not once per pair, since reading the
            // size can go to the disk.
            if (Key.Valid && Key.Root && Key.Drive >= 0) {
                if (Keys->Drives.empty())
                    Keys->Drives.resize(size_t(std::max(FServices.DriveModel->Drives().Count(), 0)));
                if (size_t(Key.Drive) < Keys->Drives.size() && !Keys->Drives[size_t(Key.Drive)].Taken)
                    Keys->Drives[size_t(Key.Drive)] = MakeDriveFacts(Key.Drive, Keys->SortIndex);
            }
            if (Key.Valid && FileList) {
                const TFileInfo& Info = FileOf(Tag)->FileInfo;
                if (Keys->SortIndex == 1) {
                    if (Info.blnFolder) {
                        // For the type column Value is an id for now; it becomes a rank once all
                        // the descriptions are known.
                        Key.Value = uint64_t(FolderId);
                    } else {
                        const std::string_view Extension = TypeExtensionOf(Info.strName);
                        auto Found = ExtensionIds.find(Extension);
                        if (Found == ExtensionIds.end())
                            Found = ExtensionIds.emplace(std::string(Extension), TypeId(GetFileTypeName(Info.strName)))
                                        .first;
                        Key.Value = uint64_t(Found->second);
                    }
                } else if (Keys->SortIndex == 2) {
                    Key.Value = OrderedInteger(Info.aSize);
                } else if (Keys->SortIndex == 3) {
                    Key.Value = (Info.blnDeleted || FAllFilesDeleted) ? 1 : 0;
                } else if (Keys->SortIndex == 4) {
                    Key.Value = OrderedDouble(Info.TimeStamp.dtModified);
                } else if (Keys->SortIndex == 5) {
                    Key.Value = OrderedDouble(Info.TimeStamp.dtCreated);
                }
            }
            if (!Key.Valid || Key.Root || !Key.HasNaturalKey)
                Consistent = false;
            DeepCount += Key.Type == ftDeepAnalyse;
            LostCount += Key.Type == ftLostAndFound;
            InLostCount += Key.InLost;
            Keys->Keys.push_back(Key);
        }
        // Outside these limits the answer for a pair can depend on which item is asked for first,
        // and ranks cannot express that. Such lists are compared pair by pair.
        if (DeepCount > 1 || LostCount > 1 || (InLostCount > 0 && size_t(InLostCount) != Keys->Keys.size()))
            Consistent = false;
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
            // Ids become ranks. If "Text" came first and "archive" second, their ids 0 and 1 turn
            // into 1 and 0; descriptions that differ only in case share a rank.
            for (TSortKey& Key : Keys->Keys)
                if (Key.Valid)
                    Key.Value = uint64_t(Rank[size_t(Key.Value)]);
        }
        if (Keys->SortIndex == 3) {
            const int32_t Texts = CompareTextCaseless(Lang::e_Files[0], Lang::e_Files[1]);
            // Value was 1 for deleted and 0 for the rest. If the deleted status text sorts first,
            // the two are swapped; if both texts compare equal, all become 0 and the names decide.
            for (TSortKey& Key : Keys->Keys)
                Key.Value = Texts > 0 ? 1 - Key.Value : (Texts == 0 ? 0 : Key.Value);
        }
        if (Consistent && Keys->Keys.size() > 1)
            RankSortKeys(*Keys, Tags);
        FSortKeys = std::move(Keys);
    } catch (...) {
        // Failing to prepare the keys costs only speed: without them Compare reads the values from
        // the entries.
        FSortKeys.reset();
    }
    FFileView->Sort(ASaveSelection);
    // The keys describe the list as it was for this one sort, so they must not be left for a later
    // Compare.
    FSortKeys.reset();
}

// Where the comparison is one consistent order over the keys, each item's slot becomes its rank
// in that order, found by one sort of the keys themselves, and the keys go: the view's sort then
// compares two numbers per pair.
void TfrmFileList::RankSortKeys(TSortKeys& AKeys, const std::vector<int32_t>& ATags) const
{
    const size_t Count = AKeys.Keys.size();
    std::vector<TSortKey>& Keys = AKeys.Keys;
    for (size_t I = 0; I < Count; ++I)
        Keys[I].Slot = static_cast<uint32_t>(I);
    const std::string& Naturals = AKeys.Naturals;
    const int32_t SortIndex = AKeys.SortIndex;
    const int32_t R = AKeys.R;
    std::sort(Keys.begin(), Keys.end(), [&Naturals, SortIndex, R](const TSortKey& A, const TSortKey& B) {
        return CompareKeys(A, Naturals, B, Naturals, SortIndex, R) < 0;
    });
    std::vector<int32_t> Rank(Count, 0);
    int32_t Current = 0;
    for (size_t I = 0; I < Count; ++I) {
        // Equal neighbours share a rank: three keys of which the last two are equal get 0, 1 and
        // 1. Compare then still answers 0 for equal items.
        if (I > 0 && CompareKeys(Keys[I - 1], Naturals, Keys[I], Naturals, SortIndex, R) != 0)
            ++Current;
        Rank[Keys[I].Slot] = Current;
    }
    // Only the used places are changed; the gaps keep their -1, by which Slot tells that there is
    // no such item.
    for (int32_t& Slot : AKeys.Dense)
        if (Slot >= 0)
            Slot = Rank[size_t(Slot)];
    if (AKeys.Dense.empty()) {
        TTagIndex Ranks;
        Ranks.Reserve(AKeys.Sparse.Size());
        for (const int32_t Tag : ATags)
            if (const int32_t* Slot = AKeys.Sparse.Find(Tag))
                Ranks.Insert(Tag, Rank[size_t(*Slot)]);
        AKeys.Sparse = std::move(Ranks);
    }
    // Gives the memory back before the view sorts. Ranked has to be set along with this, since
    // Find would otherwise index the empty vector.
    AKeys.Keys = std::vector<TSortKey>();
    AKeys.Naturals = std::string();
    AKeys.Ranked = true;
}

// The rules of the entries' kinds (the deep-analysis folder, the lost-and-found folder, folders
// before files, the lost-and-found folder's entries by first cluster); ADecided tells whether they
// decided.
int32_t TfrmFileList::CompareKinds(const TSortKey& K1, const TSortKey& K2, int32_t R, bool& ADecided)
{
    ADecided = true;
    // The first operand of this kind wins, so for two deep-analysis entries the answer depends on
    // their order; the same goes for lost-and-found. SortItems therefore ranks only lists with at
    // most one of each.
    if (K1.Type == ftDeepAnalyse)
        return -R;
    if (K2.Type == ftDeepAnalyse)
        return R;
    if (K1.Type == ftLostAndFound)
        return -R;
    if (K2.Type == ftLostAndFound)
        return R;
    const bool Folder1 = K1.Type == ftFolder;
    const bool Folder2 = K2.Type == ftFolder;
    // The direction applies to the kinds too: with R = 1 a folder against a file gives -1, with R
    // = -1 it gives 1. A descending list is the full mirror image, with files before folders.
    if (Folder1 != Folder2)
        return Folder1 ? -R : R;
    // Only the first key is tested, on the ground that the entries of one folder share their
    // parent.
    if (K1.InLost)
        return Sign(K1.FirstCluster, K2.FirstCluster) * R;
    ADecided = false;
    return 0;
}

int32_t TfrmFileList::CompareNaturalKeys(const TSortKey& K1, const std::string& ANaturals1, const TSortKey& K2,
                                         const std::string& ANaturals2)
{
    // Most of the work is two number comparisons; the buffer is read only when the first sixteen
    // bytes are equal.
    if (K1.Natural0 != K2.Natural0)
        return K1.Natural0 < K2.Natural0 ? -1 : 1;
    if (K1.Natural1 != K2.Natural1)
        return K1.Natural1 < K2.Natural1 ? -1 : 1;
    // Equal heads and equal lengths of up to 16 mean equal keys. With unequal lengths the missing
    // bytes were counted as zeros, so the full comparison has to decide.
    if (K1.NaturalLength <= 16 && K1.NaturalLength == K2.NaturalLength)
        return 0;
    const int C = std::string_view(ANaturals1.data() + K1.NaturalOffset, K1.NaturalLength)
                      .compare(std::string_view(ANaturals2.data() + K2.NaturalOffset, K2.NaturalLength));
    return C < 0 ? -1 : (C > 0 ? 1 : 0);
}

// The comparison of two file entries with natural keys by the keys of one sort (not two roots:
// the drive rules order those).
int32_t TfrmFileList::CompareKeys(const TSortKey& K1, const std::string& ANaturals1, const TSortKey& K2,
                                  const std::string& ANaturals2, int32_t ASortIndex, int32_t R)
{
    bool Decided = false;
    const int32_t Kinds = CompareKinds(K1, K2, R, Decided);
    if (Decided)
        return Kinds;
    int32_t Result = 0;
    switch (ASortIndex) {
    case 0:
        Result = CompareNaturalKeys(K1, ANaturals1, K2, ANaturals2);
        break;
    case 1:
        // The type column has no second criterion: files of one type compare as equal here, and
        // their order is left to the view's sort. The columns below fall back on the name.
        Result = K1.Value < K2.Value ? -1 : (K1.Value > K2.Value ? 1 : 0);
        break;
    case 2:
    case 3:
    case 4:
    case 5:
        Result = K1.Value < K2.Value ? -1 : (K1.Value > K2.Value ? 1 : 0);
        if (Result == 0)
            Result = CompareNaturalKeys(K1, ANaturals1, K2, ANaturals2);
        break;
    default:
        return 0;
    }
    return Result * R;
}

// Tries the cheapest way first: ranks, then prepared keys, then keys made on the spot. This lets
// it answer correctly outside a sort as well, only more slowly. An exception gives 0, so none
// reaches the view's sort.
int32_t TfrmFileList::Compare(int32_t Item1, int32_t Item2, bool ADisk)
try {
    // Ranks are made for file lists only, so a comparison of disks goes past them.
    if (FSortKeys && FSortKeys->Ranked && !ADisk) {
        const int32_t* Rank1 = FSortKeys->Slot(Item1);
        const int32_t* Rank2 = FSortKeys->Slot(Item2);
        if (Rank1 && Rank2)
            return *Rank1 < *Rank2 ? -1 : (*Rank1 > *Rank2 ? 1 : 0);
    }
    std::string Own;
    TSortKey Own1;
    TSortKey Own2;
    const TSortKey* K1 = FSortKeys ? FSortKeys->Find(Item1) : nullptr;
    const TSortKey* K2 = FSortKeys ? FSortKeys->Find(Item2) : nullptr;
    // Keys made here have their natural keys in a buffer of their own.
    const std::string* N1 = FSortKeys ? &FSortKeys->Naturals : &Own;
    const std::string* N2 = N1;
    if (!K1) {
        Own1 = MakeSortKey(Item1, Own);
        K1 = &Own1;
        N1 = &Own;
    }
    if (!K2) {
        // Both keys may share this buffer: they hold offsets, and the first key's bytes keep their
        // place when the second is appended.
        Own2 = MakeSortKey(Item2, Own);
        K2 = &Own2;
        N2 = &Own;
    }
    if (!K1->Valid || !K2->Valid)
        return 0;
    const int32_t R = FSortKeys ? FSortKeys->R : CurrentSortReverse();
    const int32_t SortIndex = FSortKeys ? FSortKeys->SortIndex : CurrentSortIndex();
    if (K1->Root && K2->Root) {
        if (K1->Drive < 0 || K2->Drive < 0)
            return 0;
        const TDriveFacts* F1 = FSortKeys ? FSortKeys->FactsOf(K1->Drive) : nullptr;
        const TDriveFacts* F2 = FSortKeys ? FSortKeys->FactsOf(K2->Drive) : nullptr;
        TDriveFacts OwnFacts1;
        TDriveFacts OwnFacts2;
        if (!F1) {
            OwnFacts1 = MakeDriveFacts(K1->Drive, SortIndex);
            F1 = &OwnFacts1;
        }
        if (!F2) {
            OwnFacts2 = MakeDriveFacts(K2->Drive, SortIndex);
            F2 = &OwnFacts2;
        }
        return CompareDrives(*F1, *F2, ADisk, SortIndex, R);
    }
    // Keys made on the spot are kept out, because MakeSortKey does not fill their Value and
    // CompareKeys would take them all as equal.
    if (FSortKeys && K1 != &Own1 && K2 != &Own2 && K1->HasNaturalKey && K2->HasNaturalKey)
        return CompareKeys(*K1, *N1, *K2, *N2, SortIndex, R);
    // Outside a sort (or for an item the sort has no key of): the values from the entries.
    bool Decided = false;
    const int32_t Kinds = CompareKinds(*K1, *K2, R, Decided);
    if (Decided)
        return Kinds;
    auto Natural = [&] {
        if (K1->HasNaturalKey && K2->HasNaturalKey)
            return CompareNaturalKeys(*K1, *N1, *K2, *N2);
        return CompareNatural(FileOf(Item1)->FileInfo.strName, FileOf(Item2)->FileInfo.strName);
    };
    // Both entries exist, since keys without an entry were turned away above.
    const TFileInfo& I1 = FileOf(Item1)->FileInfo;
    const TFileInfo& I2 = FileOf(Item2)->FileInfo;
    int32_t Result = 0;
    switch (SortIndex) {
    case 0:
        Result = Natural();
        break;
    case 1:
        Result = CompareTextCaseless(I1.blnFolder ? Lang::e_General[6] : GetFileTypeName(I1.strName),
                                     I2.blnFolder ? Lang::e_General[6] : GetFileTypeName(I2.strName));
        break;
    case 2:
        Result = Sign(I1.aSize, I2.aSize);
        if (Result == 0)
            Result = Natural();
        break;
    case 3:
        Result = CompareTextCaseless(StatusText(*FileOf(Item1)), StatusText(*FileOf(Item2)));
        if (Result == 0)
            Result = Natural();
        break;
    case 4:
    case 5: {
        const double T1 = SortIndex == 4 ? I1.TimeStamp.dtModified : I1.TimeStamp.dtCreated;
        const double T2 = SortIndex == 4 ? I2.TimeStamp.dtModified : I2.TimeStamp.dtCreated;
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

TfrmFileList::TDriveFacts TfrmFileList::MakeDriveFacts(int32_t ADrive, int32_t ASortIndex) const
{
    TDriveFacts Facts;
    Facts.Drive = ADrive;
    Facts.Taken = true;
    TDrivesService& Drives = FServices.DriveModel->Drives();
    // For a wrong number the record is still marked as taken, with only the number in it.
    if (Drives.IsWrongNumber(ADrive))
        return Facts;
    Facts.SubDrive = Drives.IsSubDrive(ADrive);
    Facts.Physical = Drives.IsPhysical(ADrive);
    Facts.Raid = Drives.IsRaid(ADrive);
    Facts.Volume = Drives.IsVolume(ADrive);
    const TDriveInfo& Info = Drives.List()[size_t(ADrive)];
    Facts.FreeSize = Info.aFreeSize;
    Facts.Caption = Info.Caption;
    Facts.DriveText = Info.Drive;
    Facts.DriveLetter = Info.DriveLetter;
    // The facts for ties are read for each column, but the type caption, the size and the system
    // name only for their own column.
    switch (ASortIndex) {
    case 1:
        Facts.TypeCaption = Drives.GetDriveTypeCaption(ADrive);
        break;
    case 2:
        Facts.Size = Drives.GetSize(ADrive);
        break;
    case 4:
        Facts.SystemName = Drives.GetSystemNameBySystem(ADrive, true);
        break;
    default:
        break;
    }
    return Facts;
}

// Sub-drives go by drive number whatever the column. For the rest the column's fact comes first,
// then a rule for ties, and last the drive number, so two different drives do not compare as
// equal. The name column has no case of its own and goes straight to the rule for ties.
int32_t TfrmFileList::CompareDrives(const TDriveFacts& D1, const TDriveFacts& D2, bool ADisk, int32_t ASortIndex,
                                    int32_t R)
{
    if (D1.SubDrive)
        return Sign(D1.Drive, D2.Drive) * R;
    int32_t Result = 0;
    switch (ASortIndex) {
    case 1:
        Result = CompareNatural(D1.TypeCaption, D2.TypeCaption);
        break;
    case 2:
        Result = Sign(D1.Size, D2.Size);
        break;
    case 3:
        Result = Sign(D1.FreeSize, D2.FreeSize);
        break;
    case 4:
        Result = CompareTextCaseless(D1.SystemName, D2.SystemName);
        break;
    default:
        break;
    }
    if (Result == 0) {
        if (ADisk) {
            if (D1.Physical && !D1.Raid)
                Result = Sign(D1.Drive, D2.Drive);
            else
                Result = CompareTextCaseless(D1.DriveText, D2.DriveText);
        } else if (D1.Volume) {
            // Volumes with a letter come before those without one, and two without a letter go by
            // caption. As R is applied at the end, a descending sort turns this round as well.
            const bool Empty1 = D1.DriveLetter.empty();
            const bool Empty2 = D2.DriveLetter.empty();
            if (Empty1 && Empty2)
                Result = CompareNatural(D1.Caption, D2.Caption);
            else if (Empty1)
                Result = 1;
            else if (Empty2)
                Result = -1;
            else
                Result = CompareTextCaseless(D1.DriveLetter, D2.DriveLetter);
        } else {
            Result = CompareNatural(D1.Caption, D2.Caption);
        }
    }
    if (Result == 0)
        Result = Sign(D1.Drive, D2.Drive);
    // Brought to -1, 0 or 1 first, since the text comparisons may return other numbers.
    return (Result < 0 ? -1 : (Result > 0 ? 1 : 0)) * R;
}

// ---------------------------------------------------------------------------------------------
// The fast whole-group order
// ---------------------------------------------------------------------------------------------

void TfrmFileList::SortItemsFast(bool ASaveSelection)
{
    FFileView->SortFast(ASaveSelection);
}

// Puts the items in order in one go, without a callback per pair. AItems is written only in the
// last loop, so each early return leaves the order as it was.
void TfrmFileList::CompareFast(std::vector<int32_t>& AItems)
{
    if (AItems.empty())
        return;
    const int32_t SortIndex = CurrentSortIndex();
    if (SortIndex < 0 || SortIndex > 5)
        return;
    const bool Descending = CurrentSortReverse() == -1;
    TFilesService& Files = FServices.DriveModel->Files();
    // One key per item: the file type, the key field as a number whose order is the field's (the
    // rank of its text among the texts of the sort), and the caption as bytes whose order is the
    // ordinal UTF-16 order, its first sixteen in two numbers. All captions share one buffer.
    std::vector<TFastKey> Keys;
    Keys.reserve(AItems.size());
    std::string Captions;
    Captions.reserve(AItems.size() * 16);
    std::string Scratch;
    // Key-field texts: one id per extension (the type description) or per status, ranked at the end.
    TFastTexts Texts;
    const std::string FolderText = Lang::e_General[6];
    for (size_t Position = 0; Position < AItems.size(); ++Position) {
        PrefetchFoundFiles(Files, AItems, Position);
        const TFile* File = Files.File(AItems[Position]);
        if (!File)
            return;
        const TFileInfo& Info = File->FileInfo;
        TFastKey Key;
        Key.Position = static_cast<uint32_t>(Position);
        if (Files.IsDeepAnalyse(Info))
            Key.Type = ftDeepAnalyse;
        else if (Files.IsLostAndFound(Info))
            Key.Type = ftLostAndFound;
        else if (Info.blnFolder)
            Key.Type = ftFolder;
        else
            Key.Type = ftFile;
        switch (SortIndex) {
        case 1:
            // Stores an id for the moment. Equal texts share one, so the descriptions are compared
            // once, when Ranks sorts them, and not for each pair of files.
            Key.Field = Info.blnFolder ? Texts.IdOfText(FolderText) : Texts.IdOfType(Info.strName);
            break;
        case 2:
            Key.Field = OrderedInteger(Info.aSize);
            break;
        case 3:
            Key.Field = Texts.IdOfText(StatusText(*File));
            break;
        case 4:
            Key.Field = OrderedDouble(Info.TimeStamp.dtModified);
            break;
        case 5:
            Key.Field = OrderedDouble(Info.TimeStamp.dtCreated);
            break;
        default:
            break;
        }
        const size_t Offset = Captions.size();
        AppendFastText(Info.strName, cFastSortTextLength, Captions, Scratch);
        // The offsets are 32-bit; past that size the sort is given up.
        if (Captions.size() > UINT32_MAX)
            return;
        Key.Offset = static_cast<uint32_t>(Offset);
        Key.Length = static_cast<uint8_t>(Captions.size() - Offset);
        Key.Head0 = BytesAt(Captions, Offset, Key.Length, 0);
        Key.Head1 = BytesAt(Captions, Offset, Key.Length, 8);
        Keys.push_back(Key);
    }
    // Only these two columns hold ids; for the others Field is already a number in the right
    // order.
    if (SortIndex == 1 || SortIndex == 3) {
        const std::vector<uint32_t> Ranks = Texts.Ranks();
        for (TFastKey& Key : Keys)
            Key.Field = Ranks[size_t(Key.Field)];
    }
    // A copy, because writing in place would overwrite items still to be read. With {50, 60, 70}
    // and sorted positions 2, 0, 1 the result is {70, 50, 60}.
    const std::vector<int32_t> Source = AItems;
    const char* Bytes = Captions.data();
    // Below 0, 0 or above 0 by every field but the position; ties keep the position order.
    auto Fields = [Bytes](const TFastKey& A, const TFastKey& B) {
        if (A.Type != B.Type)
            return A.Type < B.Type ? -1 : 1;
        if (A.Field != B.Field)
            return A.Field < B.Field ? -1 : 1;
        if (A.Head0 != B.Head0)
            return A.Head0 < B.Head0 ? -1 : 1;
        if (A.Head1 != B.Head1)
            return A.Head1 < B.Head1 ? -1 : 1;
        // Captions of at most sixteen bytes are fully in the two heads. Longer ones, and those
        // whose lengths differ though the heads agree, are read from the buffer.
        if (A.Length <= 16 && B.Length <= 16 && A.Length == B.Length)
            return 0;
        const int C =
            std::string_view(Bytes + A.Offset, A.Length).compare(std::string_view(Bytes + B.Offset, B.Length));
        return C < 0 ? -1 : (C > 0 ? 1 : 0);
    };
    // The position makes up for std::sort not being stable. It rises in both directions, so
    // turning the order round does not turn equal items round.
    if (Descending)
        std::sort(Keys.begin(), Keys.end(), [&Fields](const TFastKey& A, const TFastKey& B) {
            const int32_t C = Fields(A, B);
            return C != 0 ? C > 0 : A.Position < B.Position;
        });
    else
        std::sort(Keys.begin(), Keys.end(), [&Fields](const TFastKey& A, const TFastKey& B) {
            const int32_t C = Fields(A, B);
            return C != 0 ? C < 0 : A.Position < B.Position;
        });
    for (size_t I = 0; I < Keys.size(); ++I)
        AItems[I] = Source[Keys[I].Position];
}
