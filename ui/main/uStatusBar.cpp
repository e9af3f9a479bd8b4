// The status bar of the main window.
#include "uStatusBar.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uNavigation.h"
#include "uSystemIcons.h"

#include <QHBoxLayout>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Entries are laid out from this distance to a row's left edge.
constexpr int32_t cRowPadding = TStatusBarItem::cRowBase / 2;

// The length is passed along, so text with a zero character inside is not cut off there.
QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// Changes one role in a copy of the control's own palette and leaves its other colours alone.
// TStatusBarLabel::paintEvent takes its pen from this same role.
void SetTextColor(QWidget* AControl, uint32_t AColor)
{
    QPalette Palette = AControl->palette();
    Palette.setColor(QPalette::WindowText, QColor::fromRgba(AColor));
    AControl->setPalette(Palette);
}

std::string DateCaption(TDateTime ADate)
{
    return DateTimeToCaption(ADate, "ddddd t");
}

// The range of the known (non-zero) times: one date, or the earliest and the latest joined.
std::string DateRange(const std::vector<TDateTime>& ATimes)
{
    // Any tells "nothing found yet" from a real value, so the first known time sets both ends.
    // Times 0, 5, 3 skip the 0 and end with First 3 and Last 5.
    TDateTime First = 0;
    TDateTime Last = 0;
    bool Any = false;
    for (const TDateTime Time : ATimes) {
        if (Time == 0)
            continue;
        if (!Any || Time < First)
            First = Time;
        if (!Any || Time > Last)
            Last = Time;
        Any = true;
    }
    if (!Any)
        return {};
    const std::string From = DateCaption(First);
    const std::string To = DateCaption(Last);
    // The captions are compared, not the times: two moments that read the same once formatted give
    // one date, not a range with equal ends.
    if (From == To || To.empty())
        return From;
    if (From.empty())
        return To;
    return FormatText("%s - %s", {TFormatArgument(From), TFormatArgument(To)});
}

// The format leaves a space at one end when either part is empty; the trim takes it off.
std::string Blank(const std::string& ACaption, const std::string& AValue)
{
    return TrimText(FormatText("%s %s", {TFormatArgument(ACaption), TFormatArgument(AValue)}));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Labels and the usage bar
// ---------------------------------------------------------------------------------------------

TStatusBarLabel::TStatusBarLabel(QWidget* AParent) : QLabel(AParent)
{
    // Names and paths come from disks: never read as markup.
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

// Draws the text itself instead of leaving it to QLabel, so that text wider than the label ends in
// an ellipsis. text() keeps the whole string, which TStatusBarItem::UpdateWidth uses for the hint.
void TStatusBarLabel::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    Painter.setPen(palette().color(QPalette::WindowText));
    Painter.setFont(font());
    const QString Shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
    Painter.drawText(contentsRect(), static_cast<int>(alignment()), Shown);
}

TStatusBarSize::TStatusBarSize(QWidget* AParent) : QWidget(AParent) {}

// The value is the free share of the space, 0 to 1; a negative one means there is no bar to draw.
// update() only schedules the repaint.
void TStatusBarSize::SetFreeSize(double AValue)
{
    FFreeSize = AValue;
    update();
}

void TStatusBarSize::paintEvent(QPaintEvent*)
{
    if (FFreeSize < 0)
        return;
    QPainter Painter(this);
    DrawUsageBar(Painter, QRectF(rect()), FFreeSize);
}

// ---------------------------------------------------------------------------------------------
// An item control
// ---------------------------------------------------------------------------------------------

TStatusBarItem::TStatusBarItem(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("statusbar_item");
    // Builds the rows one below the other: row 0 at the top, row 1 at cRowHeight. The controls are
    // made once here; later calls only refill, move, show or hide them.
    for (size_t I = 0; I < FItems.size(); ++I) {
        TItem& Row = FItems[I];
        const QString Suffix = QString::number(I);
        Row.laMain = new QWidget(this);
        Row.laMain->setObjectName("item_" + Suffix);
        Row.laMain->setGeometry(0, static_cast<int>(I) * cRowHeight, cRowBase, cRowHeight);
        Row.lblCaption = new TStatusBarLabel(Row.laMain);
        Row.lblCaption->setObjectName("caption_" + Suffix);
        Row.lblValue = new TStatusBarLabel(Row.laMain);
        Row.lblValue->setObjectName("value_" + Suffix);
        SetTextColor(Row.lblValue, cValueColor);
        Row.laSize = new TStatusBarSize(Row.laMain);
        Row.laSize->setObjectName("size_" + Suffix);
    }
    setFixedHeight(2 * cRowHeight);
    // Must come last, since it lays out the rows and so needs every label and bar to exist.
    ClearItems();
}

void TStatusBarItem::ClearItems()
{
    for (size_t I = 0; I < FItems.size(); ++I) {
        FItems[I].IsHeader = false;
        FItems[I].Caption.clear();
        FItems[I].Value.clear();
        // -1 hides the bar. 0 would not do, as it stands for a full drive and shows one.
        FItems[I].FreeSize = -1;
        UpdateItemRow(static_cast<int32_t>(I));
    }
    // Called after the loop because the control's width is the larger of both row widths.
    UpdateWidth();
}

void TStatusBarItem::SetItem(bool AFirstItem, bool AIsHeader, const std::string& ACaption, const std::string& AValue,
                             double AFreeSize)
{
    // Only this row is laid out anew, but the width is worked out from both, so a long text in the
    // other row keeps its room.
    const int32_t Index = AFirstItem ? 0 : 1;
    TItem& Row = FItems[static_cast<size_t>(Index)];
    Row.IsHeader = AIsHeader;
    Row.Caption = ACaption;
    Row.Value = AValue;
    Row.FreeSize = AFreeSize;
    UpdateItemRow(Index);
    UpdateWidth();
}

// A negative width means the part is absent, which also drops the caption's right margin; 0 is a
// present but empty part. A caption of 50 and a value of 30 without a bar give cRowBase + 80 +
// cCaptionMarginRight, cut to cMaxRowWidth.
int32_t TStatusBarItem::RowWidth(int32_t ACaptionWidth, int32_t AValueWidth, bool ABarShown)
{
    int32_t Width = cRowBase;
    if (ACaptionWidth >= 0)
        Width += ACaptionWidth + cCaptionMarginRight;
    if (AValueWidth >= 0)
        Width += AValueWidth;
    if (ABarShown)
        Width += cSizeMarginLeft + cSizeWidth;
    return std::min(Width, cMaxRowWidth);
}

// Places caption, value and bar from left to right, with X as the next free position, and stores
// the row's width in FRowWidths. UpdateWidth has to follow, as it applies that width and shortens
// labels that do not fit.
void TStatusBarItem::UpdateItemRow(int32_t AIndex)
{
    TItem& Row = FItems[static_cast<size_t>(AIndex)];
    int32_t X = cRowPadding;
    int32_t CaptionWidth = -1;
    int32_t ValueWidth = -1;
    if (!Row.Caption.empty()) {
        Row.lblCaption->setText(ToQString(Row.Caption));
        SetTextColor(Row.lblCaption, Row.IsHeader ? cHeaderColor : cCaptionColor);
        // The order matters: the text is set first, the label is fitted to it, and only then is
        // its width read for the positions that follow.
        FitControlWidth(Row.lblCaption, 0, 0);
        CaptionWidth = Row.lblCaption->width();
        Row.lblCaption->setGeometry(X, 0, CaptionWidth, cRowHeight);
        Row.lblCaption->show();
        X += CaptionWidth + cCaptionMarginRight;
    } else {
        Row.lblCaption->clear();
        Row.lblCaption->hide();
    }
    if (!Row.Value.empty()) {
        Row.lblValue->setText(ToQString(Row.Value));
        FitControlWidth(Row.lblValue, 0, 0);
        ValueWidth = Row.lblValue->width();
        Row.lblValue->setGeometry(X, 0, ValueWidth, cRowHeight);
        Row.lblValue->show();
        X += ValueWidth;
    } else {
        Row.lblValue->clear();
        Row.lblValue->hide();
    }
    // A free share of exactly 0 still shows the bar; only negative values hide it.
    const bool Bar = Row.FreeSize >= 0;
    Row.laSize->SetFreeSize(Row.FreeSize);
    // The hint gives the used part, not the free one: a free share of 0.25 reads 75%. The max
    // keeps a missing value of -1 from giving 200%.
    Row.laSize->setToolTip(
        QString::asprintf("%d%%", static_cast<int>(std::lround((1 - std::max(0.0, Row.FreeSize)) * 100))));
    Row.laSize->setGeometry(X + cSizeMarginLeft, 0, cSizeWidth, cRowHeight);
    Row.laSize->setVisible(Bar);
    FRowWidths[static_cast<size_t>(AIndex)] = RowWidth(CaptionWidth, ValueWidth, Bar);
}

void TStatusBarItem::UpdateWidth()
{
    // Both rows get the width of the wider one, so the next item in the layout starts beyond the
    // longer text.
    const int32_t Width = std::max(FRowWidths[0], FRowWidths[1]);
    setFixedWidth(Width);
    // A label reaching past the control's right edge ends at it, and shows its whole text as hint.
    for (TItem& Row : FItems) {
        Row.laMain->setFixedWidth(Width);
        for (TStatusBarLabel* Label : {Row.lblCaption, Row.lblValue}) {
            // isHidden reports only an explicit hide. isVisible would also be false while the
            // window itself is not shown yet, and labels filled that early would never be
            // shortened.
            if (Label->isHidden())
                continue;
            // A label at 100 that is 300 wide in a control of 250 is cut to 150; one starting
            // beyond the edge gets width 0 rather than a negative one.
            if (Label->x() + Label->width() > Width)
                Label->setFixedWidth(std::max(0, Width - Label->x()));
            // Runs after the shortening, because the hint depends on the label's final width. Qt
            // tool tips detect markup by themselves, so a hint that was set is replaced by the
            // label's text passed through PlainHint.
            UpdateCutTextHint(Label, 0);
            if (!Label->toolTip().isEmpty())
                Label->setToolTip(PlainHint(Label->text()));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The frame
// ---------------------------------------------------------------------------------------------

TfrmStatusBar::TfrmStatusBar(const TServices& AServices, QWidget* AOwner) : QWidget(AOwner), FServices(AServices)
{
    setObjectName("frmStatusBar");
    resize(800, 56);
    setMinimumHeight(56);
    auto* Layout = new QHBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    pnBackground = new QWidget(this);
    pnBackground->setObjectName("pnBackground");
    pnBackground->setAutoFillBackground(true);
    QPalette Palette = pnBackground->palette();
    Palette.setColor(QPalette::Window, QColor::fromRgba(cBackgroundColor));
    pnBackground->setPalette(Palette);
    Layout->addWidget(pnBackground);
    auto* Inner = new QHBoxLayout(pnBackground);
    Inner->setContentsMargins(12, 4, 0, 4);
    Inner->setSpacing(0);
    imgIcon = new QLabel(pnBackground);
    imgIcon->setObjectName("imgIcon");
    imgIcon->setFixedSize(cIconSize, cIconSize);
    Inner->addWidget(imgIcon, 0, Qt::AlignVCenter);
    laItems = new QWidget(pnBackground);
    laItems->setObjectName("laItems");
    Inner->addWidget(laItems, 1);
    auto* Items = new QHBoxLayout(laItems);
    Items->setContentsMargins(0, 2, 0, 2);
    Items->setSpacing(cItemLeftMargin);
    Items->addSpacing(cItemLeftMargin);
    // Item is a reference to the array's pointer, so the assignment fills FItems itself. The
    // layout order is the order in which AddStatusEntry uses the items.
    for (TStatusBarItem*& Item : FItems) {
        Item = new TStatusBarItem(laItems);
        Items->addWidget(Item, 0, Qt::AlignVCenter);
        Item->ClearItems();
    }
    // The stretch takes up the spare width, which keeps the items together at the left.
    Items->addStretch(1);
}

TfrmStatusBar::~TfrmStatusBar() = default;

// Null without a drive model, as is FilesService; the fill routines test for it before they use
// the service.
TDrivesService* TfrmStatusBar::DrivesService() const
{
    return FServices.DriveModel ? &FServices.DriveModel->Drives() : nullptr;
}

TFilesService* TfrmStatusBar::FilesService() const
{
    return FServices.DriveModel ? &FServices.DriveModel->Files() : nullptr;
}

void TfrmStatusBar::ClearItems()
{
    // Guarded returns a callable, and the trailing () runs it. A return inside such a lambda
    // therefore leaves only the lambda, not the method around it.
    Guarded([&] {
        for (size_t I = FItems.size(); I-- > 0;)
            FItems[I]->ClearItems();
    })();
    // Restarts the numbering, so the next AddStatusEntry writes the header again. Without this,
    // new entries would go on after the cleared ones.
    FItemsCount = 0;
}

void TfrmStatusBar::ChangeIcon(int32_t AIconIndex)
{
    Guarded([&] {
        // Stays -1 until a picture is really set, so FIconIndex never names an icon that is not
        // shown.
        FIconIndex = -1;
        const QPixmap Picture =
            SystemIcons && AIconIndex >= 0 ? SystemIcons->GetBitmap(AIconIndex, cIconSize) : QPixmap();
        if (Picture.isNull()) {
            imgIcon->clear();
            return;
        }
        imgIcon->setPixmap(Picture.scaled(cIconSize, cIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        FIconIndex = AIconIndex;
    })();
}

const TStatusBarItem::TItem* TfrmStatusBar::Entry(int32_t AEntry) const
{
    // Entries are numbered down each item and then to the right: entry 5 is the lower row of item
    // 2. Numbers outside the bar give null.
    if (AEntry < 0 || AEntry >= 2 * cItemCount)
        return nullptr;
    return &FItems[static_cast<size_t>(AEntry / 2)]->Row(AEntry % 2);
}

int32_t TfrmStatusBar::AddStatusEntry(const std::string& ACaption, const std::string& AValue, int64_t ATotal,
                                      int64_t AFree)
{
    // The count goes on rising when the bar is full: surplus entries are numbered but not shown,
    // so the entries added last are the ones that drop out.
    const int32_t Number = FItemsCount++;
    if (Number >= 2 * cItemCount)
        return Number;
    TStatusBarItem* Item = FItems[static_cast<size_t>(Number / 2)];
    // Even numbers go to the upper row, odd ones to the lower: entry 2 is the upper row of item 1
    // and entry 3 the one below it.
    const bool Upper = Number % 2 == 0;
    // Entry 0 is the header: caption and value are joined into one text and the sizes are ignored.
    // For the others a total of 0 or less means no bar, which also rules out a division by zero;
    // 25 free of 100 gives a share of 0.25.
    if (Number == 0)
        Item->SetItem(Upper, true, Blank(ACaption, AValue), std::string(), -1);
    else if (ATotal <= 0)
        Item->SetItem(Upper, false, ACaption, AValue, -1);
    else
        Item->SetItem(Upper, false, ACaption, AValue, static_cast<double>(AFree) / static_cast<double>(ATotal));
    return Number;
}

// ---------------------------------------------------------------------------------------------
// The fill routines
// ---------------------------------------------------------------------------------------------

void TfrmStatusBar::FillRecovering()
{
    Guarded([&] {
        // Clearing comes first so that the text lands in entry 0 and is shown as the header.
        ClearItems();
        AddStatusEntry(Lang::StatusBar[3], std::string());
    })();
}

void TfrmStatusBar::FillSearchResults(const std::string& AText, int64_t AFilesFound)
{
    Guarded([&] {
        ClearItems();
        // Text made only of blanks counts as no text and gets the caption without a search text.
        const std::string Text = TrimText(AText);
        AddStatusEntry(Text.empty() ? Lang::StatusBar[6] : FormatText(Lang::StatusBar[7], {TFormatArgument(Text)}),
                       std::string());
        AddStatusEntry(FormatText(Lang::StatusBar[8], {TFormatArgument(FormatNumber(AFilesFound))}), std::string());
    })();
}

void TfrmStatusBar::FillAnalysing(int32_t ADriveNumber)
{
    Guarded([&] {
        // Tested before ClearItems, so the entries on show stay untouched while the progress is
        // displayed.
        if (IsProgressShowing())
            return;
        ClearItems();
        TDrivesService* Drives = DrivesService();
        TFilesService* Files = FilesService();
        if (!Drives)
            return;
        // A wrong number still gives the header, with an empty name, and the found count; the
        // facts of the drive are then left out.
        const bool Known = !Drives->IsWrongNumber(ADriveNumber);
        const TDriveInfo* Drive = Known ? &Drives->List()[static_cast<size_t>(ADriveNumber)] : nullptr;
        AddStatusEntry(FormatText(Lang::StatusBar[1], {TFormatArgument(Drive ? Drive->Caption : std::string())}),
                       std::string());
        const int32_t Found = Files ? Files->FoundCount() : 0;
        // With nothing found an empty entry is added all the same. It holds the row under the
        // header, so the drive's entries do not jump when the first file turns up.
        if (Found > 0)
            AddStatusEntry(FormatText(Lang::StatusBar[2], {TFormatArgument(FormatNumber(Found))}), std::string());
        else
            AddStatusEntry(std::string(), std::string());
        if (!Drive)
            return;
        AddStatusEntry(Lang::StatusBar[11], Drives->GetDriveTypeCaption(ADriveNumber));
        const int64_t Size = Drives->GetSize(ADriveNumber);
        if (Size > 0) {
            AddStatusEntry(Lang::StatusBar[12], GetSizeCaption(Size));
            const int64_t Free = Drive->aFreeSize;
            // The range check keeps the share given to the usage bar between 0 and 1; a free size
            // that is negative or larger than the drive shows neither bar nor free size.
            if ((Drives->IsVolume(ADriveNumber) || Drives->IsFound(ADriveNumber)) && Free >= 0 && Free <= Size) {
                AddStatusEntry(Lang::StatusBar[13], std::string(), Size, Free);
                AddStatusEntry(Lang::StatusBar[14], GetSizeCaption(Free));
            }
        }
        if (!Drives->IsPhysical(ADriveNumber))
            AddStatusEntry(Lang::StatusBar[16], Drives->GetSystemNameBySystem(ADriveNumber, false));
    })();
}

void TfrmStatusBar::FillRootElement(const std::string& AName, int64_t ASubElementsCount)
{
    // Nothing is cleared here, nor in FillMyComputer, FillFiles, FillSubDrives and FillDrives:
    // entries are added after those present. The first text becomes the header only if ClearItems
    // was called before.
    Guarded([&] {
        AddStatusEntry(AName, std::string());
        AddStatusEntry(Lang::StatusBar[29], FormatNumber(ASubElementsCount));
    })();
}

void TfrmStatusBar::FillMyComputer(const std::string& AName)
{
    Guarded([&] {
        AddStatusEntry(AName, std::string());
        // Works on a copy, or on a default record when FSystemInfo is not set. Each field that is
        // empty is skipped below, and later entries move up into its place.
        const TSystemInfo Info = FSystemInfo ? *FSystemInfo : TSystemInfo();
        if (!Info.ComputerName.empty())
            AddStatusEntry(Info.ComputerName, std::string());
        if (!Info.UserName.empty())
            AddStatusEntry(Lang::StatusBar[9], Info.UserName);
        if (!Info.OSName.empty()) {
            if (!Info.OSCaption.empty())
                AddStatusEntry(Info.OSCaption, Info.OSName);
            else
                AddStatusEntry(Lang::StatusBar[10], Info.OSName);
        }
        if (!Info.CPUName.empty())
            AddStatusEntry(Lang::StatusBar[40], Info.CPUName);
        if (!Info.RamSize.empty())
            AddStatusEntry(Lang::StatusBar[41], Info.RamSize);
        TDrivesService* Drives = DrivesService();
        if (!Drives)
            return;
        int64_t Physical = 0;
        int64_t Others = 0;
        for (int32_t D = 0; D < Drives->Count(); ++D) {
            // Physical drives are counted even when hidden, since the other tests apply only to
            // the rest: those must be neither hidden nor unallocated space, and must pass
            // IsReally.
            if (Drives->IsPhysical(D))
                ++Physical;
            else if (!Drives->IsHidden(D) && Drives->IsReally(D) &&
                     Drives->List()[static_cast<size_t>(D)].ReceivedType != rtByUnallocatedSpace)
                ++Others;
        }
        // Without any physical drive both counts are left out, even if other drives were counted.
        if (Physical > 0) {
            AddStatusEntry(Lang::s_Properties[30], FormatNumber(Physical));
            AddStatusEntry(Lang::s_Properties[20], FormatNumber(Others));
        }
    })();
}

void TfrmStatusBar::FillFiles(int64_t ASelectedCount)
{
    Guarded([&] {
        AddStatusEntry(FormatText(Lang::StatusBar[30], {TFormatArgument(FormatNumber(ASelectedCount))}), std::string());
    })();
}

void TfrmStatusBar::FillFiles(const std::vector<int64_t>& AFiles, bool AIsParentFolderDeleted, int64_t AItemsCount)
{
    Guarded([&] {
        // One file is described in full and several are summed up; an empty list adds nothing.
        if (AFiles.size() == 1)
            AddFile(AFiles.front(), AIsParentFolderDeleted, AItemsCount);
        else if (!AFiles.empty())
            AddFiles(AFiles);
    })();
}

void TfrmStatusBar::AddFile(int64_t AFileIndex, bool AIsParentFolderDeleted, int64_t AItemsCount)
{
    TFilesService* Files = FilesService();
    // A missing service and a wrong index both end as null, so a stale selection adds no entries
    // at all.
    const TFile* File = Files && !Files->IsWrongNumber(AFileIndex) ? Files->File(AFileIndex) : nullptr;
    if (!File)
        return;
    const TFileInfo& Info = File->FileInfo;
    AddStatusEntry(Info.strName, std::string());
    // The disk icon is tested before blnFolder, so an entry that carries it is described as a disk
    // even if it is marked as a folder.
    const bool DiskIcon = Info.IconIndex == StandardIcons.DiskNormal || Info.IconIndex == StandardIcons.DiskDeleted;
    if (DiskIcon)
        AddStatusEntry(Lang::e_Drives[6], std::string());
    else if (Info.blnFolder)
        AddStatusEntry(Lang::e_General[6], std::string());
    else
        AddStatusEntry(GetFileTypeName(Info.strName), std::string());
    // Dates with an empty caption are skipped without a placeholder, so the entries after them
    // move up.
    if (const std::string Modified = DateCaption(Info.TimeStamp.dtModified); !Modified.empty())
        AddStatusEntry(Lang::StatusBar[20], Modified);
    if (const std::string Created = DateCaption(Info.TimeStamp.dtCreated); !Created.empty())
        AddStatusEntry(Lang::StatusBar[21], Created);
    // A file shows its size even when it is 0. A folder shows none, unless it has a disk icon and
    // a size above 0.
    if (!Info.blnFolder || (DiskIcon && Info.aSize > 0))
        AddStatusEntry(Lang::StatusBar[31], GetSizeCaption(Info.aSize));
    // A file that is not marked deleted itself still counts as deleted when its parent folder is.
    AddStatusEntry(Lang::StatusBar[22], Lang::StatusBar[AIsParentFolderDeleted || Info.blnDeleted ? 24 : 23]);
    // -1 means the number of items is not given; 0 is a real count and is shown.
    if (AItemsCount != -1)
        AddStatusEntry(Lang::StatusBar[29], FormatNumber(AItemsCount));
    if (const std::string Mount = Files->GetMountPath(*File); !Mount.empty())
        AddStatusEntry(Lang::StatusBar[42], Mount);
    // The folder path is asked for only among search results, and only if the callback has been
    // set.
    if (ViewCategory == vcSearchResults && OnGetFileFolderPath)
        if (const std::string Path = OnGetFileFolderPath(*File); !Path.empty())
            AddStatusEntry(Lang::StatusBar[37], Path);
}

void TfrmStatusBar::AddFiles(const std::vector<int64_t>& AFiles)
{
    TFilesService* Files = FilesService();
    if (!Files)
        return;
    // Counts the indexes passed in, including those the loop below skips as wrong.
    AddStatusEntry(FormatText(Lang::StatusBar[30], {TFormatArgument(FormatNumber(int64_t(AFiles.size())))}),
                   std::string());
    bool Folder = false;
    int64_t Total = 0;
    std::vector<TDateTime> Modified;
    std::vector<TDateTime> Created;
    for (const int64_t Index : AFiles) {
        const TFile* File = Files->IsWrongNumber(Index) ? nullptr : Files->File(Index);
        if (!File)
            continue;
        Folder = Folder || File->FileInfo.blnFolder;
        // Negative sizes count as 0, so sizes of 100, -1 and 50 add up to 150 instead of lowering
        // the total.
        Total += std::max<int64_t>(0, File->FileInfo.aSize);
        // Unknown times are collected as well; DateRange leaves out the zeros.
        Modified.push_back(File->FileInfo.TimeStamp.dtModified);
        Created.push_back(File->FileInfo.TimeStamp.dtCreated);
    }
    // A single folder in the selection drops the total. The empty entry keeps its row, so the
    // dates stay where they are in either case.
    if (!Folder)
        AddStatusEntry(Blank(Lang::StatusBar[32], GetSizeCaption(Total)), std::string());
    else
        AddStatusEntry(std::string(), std::string());
    if (const std::string Range = DateRange(Modified); !Range.empty())
        AddStatusEntry(Lang::StatusBar[20], Range);
    if (const std::string Range = DateRange(Created); !Range.empty())
        AddStatusEntry(Lang::StatusBar[21], Range);
}

void TfrmStatusBar::FillSubDrives(const std::vector<int64_t>& AFiles)
{
    Guarded([&] {
        TFilesService* Files = FilesService();
        if (AFiles.empty() || !Files)
            return;
        std::vector<int32_t> Drives;
        // The drives are listed only if every index is a root folder. The first other one ends the
        // loop, and the numbers gathered up to then are not used.
        bool AllRoots = true;
        for (const int64_t Index : AFiles) {
            const TFile* File = Files->IsRootDir(Index) ? Files->File(Index) : nullptr;
            if (!File) {
                AllRoots = false;
                break;
            }
            Drives.push_back(File->FileInfo.aDriveNumber);
        }
        // One entry that is no root is described as a file, with its parent taken as not deleted
        // and no item count; a mixed selection shows only its number.
        if (AllRoots)
            AddDrives(Drives);
        else if (AFiles.size() == 1)
            AddFile(AFiles.front(), false, -1);
        else
            AddStatusEntry(FormatText(Lang::StatusBar[30], {TFormatArgument(FormatNumber(int64_t(AFiles.size())))}),
                           std::string());
    })();
}

void TfrmStatusBar::FillDrives(const std::vector<int32_t>& ADrives)
{
    Guarded([&] { AddDrives(ADrives); })();
}

void TfrmStatusBar::AddDrives(const std::vector<int32_t>& ADrives)
{
    TDrivesService* Drives = DrivesService();
    if (!Drives || ADrives.empty())
        return;
    // The facts of each drive are read once, here; a failed read leaves what is known.
    for (const int32_t Number : ADrives) {
        if (Drives->IsWrongNumber(Number))
            continue;
        // Each drive has a guard of its own inside the loop, so the remaining drives still get
        // their turn. GetInfo receives the list's own record, which the code below reads again.
        Guarded([&] { Drives->GetInfo(&Drives->List()[static_cast<size_t>(Number)]); })();
    }
    if (ADrives.size() == 1) {
        AddDrive(ADrives.front());
        return;
    }
    AddStatusEntry(FormatText(Lang::StatusBar[30], {TFormatArgument(FormatNumber(int64_t(ADrives.size())))}),
                   std::string());
    const int32_t First = ADrives.front();
    // The first drive is the yardstick: the flags below start from it, and once a later drive
    // turns one off, it stays off.
    const bool K = Drives->IsPhysical(First);
    const std::string Kind = Drives->GetDriveTypeCaption(First);
    const std::string System = Drives->GetSystemNameBySystem(First, true);
    bool SameKind = true;
    bool SameSystem = true;
    bool TotalShown = true;
    // The first drive must be a volume, the later ones only not physical; one negative free size
    // among drives of known size is enough to drop the free space.
    bool FreeKnown = Drives->IsVolume(First);
    int64_t Total = 0;
    int64_t Free = 0;
    for (const int32_t Number : ADrives) {
        const int64_t Size = Drives->GetSize(Number);
        const bool Physical = Drives->IsPhysical(Number);
        SameKind = SameKind && Drives->GetDriveTypeCaption(Number) == Kind;
        SameSystem = SameSystem && Drives->GetSystemNameBySystem(Number, true) == System;
        // Needs a size above 0 for every drive and no mix of physical and other drives, where a
        // disk and a volume on it could count the same space twice.
        TotalShown = TotalShown && Physical == K && Size > 0;
        Total += std::max<int64_t>(0, Size);
        FreeKnown = FreeKnown && !Physical;
        // A drive without a size is passed over for the free space but has already turned
        // TotalShown off. Sizes 100 and 0 with 25 free on the first show 25 free, but no total and
        // no bar.
        if (Size > 0 && !Drives->IsWrongNumber(Number)) {
            const int64_t DriveFree = Drives->List()[static_cast<size_t>(Number)].aFreeSize;
            FreeKnown = FreeKnown && DriveFree >= 0;
            Free += std::max<int64_t>(0, DriveFree);
        }
    }
    // Added even when the kinds differ, as an empty entry that keeps the row under the header.
    AddStatusEntry(SameKind ? Kind : std::string(), std::string());
    // Two volumes of 100 and 300 with 25 and 75 free give 100 of 400: a share of 0.25, for which
    // the hint reads 75%.
    if (FreeKnown && Free > 0 && TotalShown)
        AddStatusEntry(Lang::StatusBar[33], std::string(), Total, Free);
    if (FreeKnown && Free > 0)
        AddStatusEntry(Lang::StatusBar[34], GetSizeCaption(Free));
    if (TotalShown)
        AddStatusEntry(Lang::StatusBar[32], GetSizeCaption(Total));
    // The system is named only if the first drive is not physical and all drives share the same
    // one.
    if (!K && SameSystem)
        AddStatusEntry(Lang::StatusBar[16], System);
}

void TfrmStatusBar::AddDrive(int32_t ADriveNumber)
{
    TDrivesService* Drives = DrivesService();
    if (!Drives || Drives->IsWrongNumber(ADriveNumber))
        return;
    const TDriveInfo& Drive = Drives->List()[static_cast<size_t>(ADriveNumber)];
    AddStatusEntry(Drive.Caption, std::string());
    AddStatusEntry(Drives->GetDriveTypeCaption(ADriveNumber), std::string());
    const int64_t Size = Drives->GetSize(ADriveNumber);
    // Physical drives take this branch and return: they show the disk's sector data and no usage,
    // file system or mount path.
    if (Drives->IsPhysical(ADriveNumber)) {
        const bool Raid = Drives->IsRaid(ADriveNumber);
        if (Size > 0)
            AddStatusEntry(Lang::StatusBar[12], GetSizeCaption(Size));
        // An array gets no serial entry; its layout follows last through AddRaid, so it is the
        // first to drop out if the bar runs full.
        if (!Raid)
            AddStatusEntry(Lang::StatusBar[15], Drive.Serial);
        if (Drive.SectorsCount > 0)
            AddStatusEntry(Lang::StatusBar[18], FormatNumber(Drive.SectorsCount));
        if (Drive.BytesPerSector > 0)
            AddStatusEntry(Lang::StatusBar[19], FormatNumber(Drive.BytesPerSector));
        if (Raid)
            AddRaid(Drive.RaidInfo);
        return;
    }
    if (Size > 0) {
        const int64_t Free = Drive.aFreeSize;
        // Stricter than FillAnalysing, where IsFound is enough too: here the usage needs IsVolume.
        // The range check again keeps the bar's share between 0 and 1.
        if (Drives->IsVolume(ADriveNumber) && Free >= 0 && Free <= Size) {
            AddStatusEntry(Lang::StatusBar[13], std::string(), Size, Free);
            AddStatusEntry(Lang::StatusBar[14], GetSizeCaption(Free));
        }
        AddStatusEntry(Lang::StatusBar[12], GetSizeCaption(Size));
    }
    AddStatusEntry(Lang::StatusBar[16], Drives->GetSystemNameBySystem(ADriveNumber, true));
    // Unlike the physical branch, both sector numbers are added without a test, so a first sector
    // of 0 is shown.
    AddStatusEntry(Lang::StatusBar[17], FormatNumber(Drive.FirstSector));
    AddStatusEntry(Lang::StatusBar[18], FormatNumber(Drive.SectorsCount));
    if (const std::string Mount = Drives->GetMountPath(&Drive); !Mount.empty())
        AddStatusEntry(Lang::StatusBar[42], Mount);
}

void TfrmStatusBar::AddRaid(const TRaidInfo& ARaid)
{
    // Without the service no array data is added, as even the name of the type comes from it.
    TRaidService* Raid = FServices.Raid;
    if (!Raid)
        return;
    AddStatusEntry(Lang::e_Raid[17], Raid->GetType(ARaid.RaidType, true));
    // What is shown depends on the array's type: a value is added only if the service says the
    // type has it, so fields that mean nothing for that type stay out.
    if (Raid->HasBlockOrders(ARaid.RaidType))
        AddStatusEntry(Lang::e_Raid[18], Raid->GetBlockOrderForProperties(ARaid.RaidType, ARaid.BlockOrder));
    if (Raid->HasBlockSizes(ARaid.RaidType))
        AddStatusEntry(Lang::e_Raid[19], Raid->GetBlockSize(ARaid));
    if (Raid->HasDisksInGroup(ARaid.RaidType))
        AddStatusEntry(Lang::e_Raid[20], FormatNumber(ARaid.DisksInGroup));
    // Here the type alone is not enough: a value of 0 is left out as well.
    if (Raid->HasRotateParity(ARaid.RaidType) && ARaid.RotateParity > 0)
        AddStatusEntry(Lang::e_Raid[22], FormatNumber(ARaid.RotateParity));
    if (ARaid.Status != rsUnknown)
        AddStatusEntry(Lang::e_Raid[23], Raid->GetStatus(ARaid.Status));
}
