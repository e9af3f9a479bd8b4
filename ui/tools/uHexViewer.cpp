/*
 * Shows the raw bytes of a drive or a file in a modal dialog, with an information panel on the
 * left and a map of the object's structure on the right. ShowHexViewer creates the window, and its
 * first showEvent starts FormShow, which opens the data in bhMain and fills both panels. From then
 * on bhMain pulls bytes through ReadBuffer, while the tree takes its texts from RowCells and its
 * jump targets from RowSector. Those two and the Fill...Structure methods share FTableState and
 * must agree on how roots and children are numbered. Sectors that fail to read, while scrolling or
 * in a search, collect in FUnreadable and are marked in the view.
 */
#include "uHexViewer.h"

#include "e_uDrives.h"
#include "e_uExtX.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uNTFS.h"
#include "e_uRaid.h"
#include "e_uXFS.h"
#include "uComboBox.h"
#include "uFunctions.h"
#include "uHexViewerSearchProgress.h"
#include "uInterfaceFunc.h"
#include "uProperties.h"
#include "uSystemIcons.h"
#include "uVirtualTree.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace {

// At most one viewer is open at a time, and this pointer holds it. A QPointer turns null by itself
// when the dialog is destroyed, so HexViewer() does not hand out a dangling address.
QPointer<TfHexViewer> OpenViewer;
// Hook that turns a file into its location text. While it is empty, FillFileInfo leaves out the
// Location row.
std::function<std::string(const TFile& AFile)> FileLocation;

// Colours are 0xAARRGGBB. The tree cells and DrawPhysicalNode take them whole, while Place cuts
// off the alpha byte for its style sheet.
constexpr QRgb cCaptionColor = 0xFF5A6779;
constexpr QRgb cValueColor = 0xFF1E395B;
constexpr QRgb cLineColor = 0xFFC3CAD5;
constexpr QRgb cTruncatedColor = 0xFFFF0000;

// Falls back to ADefault when the language section has an empty entry, so a caption missing from a
// translation still shows in English. Nothing ties ADefault to the entry at AIndex, so both have
// to be changed together.
QString Text(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault)
{
    const std::string Entry = ASection[AIndex];
    return QString::fromStdString(Entry.empty() ? std::string(ADefault) : Entry);
}

QString Q(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// "Sector %s", "Block %s", "Group %s" and "Byte %s" with the number's thousands separators.
QString Numbered(const char* AWord, int64_t AValue)
{
    return QStringLiteral("%1 %2").arg(QLatin1String(AWord), Q(FormatNumber(AValue)));
}

// The cast to unsigned makes a negative value print as its 64-bit pattern instead of with a minus
// sign. 511 gives "1FF"; the 0x prefix is left to the caller.
QString Hex(int64_t AValue)
{
    return QString::number(static_cast<qulonglong>(AValue), 16).toUpper();
}

QString Unknown()
{
    return Text(Lang::s_HexViewer, 31, "Unknown");
}

QString SizeText(int64_t AValue)
{
    return Q(GetSizeCaption(AValue));
}

QString SizeHint(int64_t AValue)
{
    return Q(FormatText("%s %s", {FormatNumber(AValue), Lang::e_General[0]}));
}

// Division for sizes that come from disk structures and may be 0. The result -1 is the value
// RowSector uses for "no target", so a caller can return it as it is. Otherwise it truncates:
// SafeDiv(1024, 512) is 2 and SafeDiv(1024, 4096) is 0.
int64_t SafeDiv(int64_t A, int64_t B)
{
    return B != 0 ? A / B : -1;
}

// PlainText keeps Qt from reading a volume or file name that contains tags as markup. The mask
// drops the alpha byte and the padding to six digits keeps leading zeros: 0xFF000000 gives
// "#000000", where an unpadded 0 would give "#0", which is no valid colour.
void Place(QLabel* ALabel, QRgb AColor)
{
    ALabel->setTextFormat(Qt::PlainText);
    ALabel->setStyleSheet(QStringLiteral("color: #%1;").arg(AColor & 0xFFFFFF, 6, 16, QLatin1Char('0')));
}

} // namespace

// Builds the widgets and leaves reading the drive to FormShow. AOffset waits in FOffset until
// then, since a jump needs the view to know the size of its data.
TfHexViewer::TfHexViewer(QWidget* AOwner, const THexViewerInfo& AHexViewerInfo, int64_t AOffset)
    : QDialog(AOwner), FHexViewerInfo(AHexViewerInfo), FOffset(AOffset)
{
    FormCreate();
}

// The focus connection goes first: destroying child widgets can move the focus, and qApp would
// then call FormFocusChanged on a window that is half gone.
TfHexViewer::~TfHexViewer()
{
    disconnect(FFocusConnection);
    ClearInfo();
}

// ---------------------------------------------------------------------------------------------
// Creation and texts
// ---------------------------------------------------------------------------------------------

void TfHexViewer::FormCreate()
{
    setObjectName(QStringLiteral("fHexViewer"));
    resize(900, 600);
    setMinimumSize(800, 600);
    setStyleSheet(QStringLiteral("TfHexViewer { background: white; }"));
    auto* Root = new QVBoxLayout(this);
    Root->setContentsMargins(0, 0, 0, 0);
    Root->setSpacing(0);

    // Creates an action and stores it in the member passed by reference. Adding it to the window
    // is what makes its shortcut work although it sits in no menu bar. An empty key sequence
    // leaves the action without a shortcut, so it runs only when something triggers it.
    auto MakeAction = [this](QAction*& AAction, const QKeySequence& AKey, void (TfHexViewer::*AHandler)()) {
        AAction = new QAction(this);
        if (!AKey.isEmpty()) {
            AAction->setShortcut(AKey);
            AAction->setShortcutContext(Qt::WindowShortcut);
        }
        addAction(AAction);
        if (AHandler)
            connect(AAction, &QAction::triggered, this, Guarded([this, AHandler] { (this->*AHandler)(); }));
    };
    MakeAction(actGoTo, QKeySequence(Qt::CTRL | Qt::Key_G), &TfHexViewer::actGoToExecute);
    MakeAction(actFind, QKeySequence(Qt::CTRL | Qt::Key_F), &TfHexViewer::actFindExecute);
    // A trigger flips the mark of a checkable action before the handler runs; actFindExecute then
    // sets it from the panel's real visibility.
    actFind->setCheckable(true);
    MakeAction(actFindNext, QKeySequence(Qt::Key_F3), &TfHexViewer::actFindNextExecute);
    MakeAction(actCalc, QKeySequence(Qt::CTRL | Qt::Key_L), &TfHexViewer::actCalcExecute);
    MakeAction(actHelp, QKeySequence(Qt::Key_F1), &TfHexViewer::actHelpExecute);
    // Esc is handled with the keys, so that it reaches the find panel first.
    MakeAction(actClose, QKeySequence(), &TfHexViewer::actCloseExecute);
    MakeAction(actInfo, QKeySequence(), &TfHexViewer::actInfoExecute);
    MakeAction(actRightInfo, QKeySequence(), &TfHexViewer::actRightInfoExecute);
    actRightInfo->setCheckable(true);
    MakeAction(actRightInfoGoTo, QKeySequence(), &TfHexViewer::actRightInfoGoToExecute);
    MakeAction(actRightInfoProperties, QKeySequence(Qt::ALT | Qt::Key_Return),
               &TfHexViewer::actRightInfoPropertiesExecute);
    // Stays off until UpdatePropertiesAction finds a selected row that has properties to show.
    actRightInfoProperties->setEnabled(false);
    pmRightInfo = new QMenu(this);
    pmRightInfo->addAction(actRightInfoProperties);

    // The top bar.
    pnTop = new QWidget(this);
    pnTop->setObjectName(QStringLiteral("pnTop"));
    auto* Top = new QHBoxLayout(pnTop);
    Top->setContentsMargins(8, 6, 8, 6);
    // Buttons hold no logic of their own: a click triggers the action, so button and shortcut run
    // the same handler. NoFocus leaves the keyboard focus in the hex view, the tree or the find
    // panel when a button is pressed.
    auto MakeButton = [this](QPushButton*& AButton, QAction* AAction) {
        AButton = new QPushButton(pnTop);
        AButton->setFlat(true);
        AButton->setFocusPolicy(Qt::NoFocus);
        connect(AButton, &QPushButton::clicked, AAction, &QAction::trigger);
    };
    MakeButton(btnGoTo, actGoTo);
    MakeButton(btnFind, actFind);
    MakeButton(btnInfo, actInfo);
    MakeButton(btnRightInfo, actRightInfo);
    MakeButton(btnCalc, actCalc);
    MakeButton(btnHelp, actHelp);
    // A click flips a checkable button on its own. actInfoExecute and actRightInfoExecute then set
    // the mark from FLeftInfo and FRightInfo, so that the button cannot drift from the state it
    // stands for.
    btnInfo->setCheckable(true);
    btnRightInfo->setCheckable(true);
    lblEncoding = new QLabel(pnTop);
    cmbEncoding = new TComboBox(pnTop);
    cmbEncoding->setMaxVisibleItems(16);
    Top->addWidget(btnGoTo);
    Top->addWidget(btnFind);
    Top->addSpacing(12);
    Top->addWidget(lblEncoding);
    Top->addWidget(cmbEncoding);
    Top->addStretch();
    Top->addWidget(btnInfo);
    Top->addWidget(btnRightInfo);
    Top->addWidget(btnCalc);
    Top->addWidget(btnHelp);
    Root->addWidget(pnTop);

    // The three columns.
    auto* Middle = new QHBoxLayout();
    Middle->setSpacing(0);
    laInfo = new QFrame(this);
    laInfo->setObjectName(QStringLiteral("laInfo"));
    laInfo->setFixedWidth(242);
    laInfo->setStyleSheet(QStringLiteral("#laInfo { border-right: 1px solid #C3CAD5; }"));
    FInfoLayout = new QVBoxLayout(laInfo);
    FInfoLayout->setContentsMargins(8, 8, 8, 8);
    FInfoLayout->setSpacing(4);
    // This stretch has to stay the last item of the layout. AddInfoHeader and AddInfoBlock insert
    // at count() - 1, just above it, so the rows pile up from the top and the free space stays
    // below them.
    FInfoLayout->addStretch();
    laMain = new QWidget(this);
    auto* MainLayout = new QVBoxLayout(laMain);
    MainLayout->setContentsMargins(0, 0, 0, 0);
    laRightInfo = new QFrame(this);
    laRightInfo->setObjectName(QStringLiteral("laRightInfo"));
    laRightInfo->setFixedWidth(280);
    laRightInfo->setStyleSheet(QStringLiteral("#laRightInfo { border-left: 1px solid #C3CAD5; }"));
    auto* RightLayout = new QVBoxLayout(laRightInfo);
    RightLayout->setContentsMargins(8, 8, 8, 8);
    lblRightInfo = new QLabel(laRightInfo);
    Place(lblRightInfo, cValueColor);
    RightLayout->addWidget(lblRightInfo);
    Middle->addWidget(laInfo);
    // Only the hex view gets a stretch factor; the side panels have fixed widths. In a window 900
    // pixels wide with both panels open it is left with 900 - 242 - 280 = 378 pixels.
    Middle->addWidget(laMain, 1);
    Middle->addWidget(laRightInfo);
    Root->addLayout(Middle, 1);

    // The status bar.
    pnBottom = new QWidget(this);
    pnBottom->setObjectName(QStringLiteral("pnBottom"));
    auto* Bottom = new QHBoxLayout(pnBottom);
    Bottom->setContentsMargins(8, 4, 8, 4);
    lblSectorCaption = new QLabel(pnBottom);
    lblSectorValue = new QLabel(pnBottom);
    lblUnreadable = new QLabel(pnBottom);
    lblSelectionCaption = new QLabel(pnBottom);
    lblSelectionValue = new QLabel(pnBottom);
    Place(lblSectorCaption, cCaptionColor);
    Place(lblSelectionCaption, cCaptionColor);
    Place(lblSectorValue, cValueColor);
    Place(lblSelectionValue, cValueColor);
    Place(lblUnreadable, 0xFFC00000);
    lblUnreadable->hide();
    Bottom->addWidget(lblSectorCaption);
    Bottom->addWidget(lblSectorValue);
    Bottom->addSpacing(16);
    Bottom->addWidget(lblUnreadable);
    Bottom->addStretch();
    Bottom->addWidget(lblSelectionCaption);
    Bottom->addWidget(lblSelectionValue);
    Root->addWidget(pnBottom);

    // 1. The hex control.
    bhMain = new TATBinHex(laMain);
    MainLayout->addWidget(bhMain);
    bhMain->SetFontSize(static_cast<float>(HexViewerFontSize));
    // Clamped to 0..3 before the cast, so a setting out of range cannot turn into an invalid
    // TATHintType.
    bhMain->SetHintType(static_cast<TATHintType>(std::clamp<int32_t>(HexViewerHintType, 0, 3)));
    bhMain->SetShowBorder(false);
    // The view gets its bytes through this callback, so it has to be in place before FormShow
    // calls OpenBuf.
    bhMain->OnReadBuffer = Guarded([this](int64_t APosition, uint8_t* ABuffer, int32_t ASize, int32_t& AReadSize) {
        return ReadBuffer(APosition, ABuffer, ASize, AReadSize);
    });
    bhMain->OnScroll = Guarded([this](TATBinHex*) { UpdateStatus(); });
    bhMain->OnSelectionChange = Guarded([this](TATBinHex*) { UpdateStatus(); });
    // Keys the control leaves reach the window's own key handling.
    bhMain->FillEncodingsList(cmbEncoding);

    // 2. The tree.
    vtMain = new TVirtualTree(laRightInfo);
    RightLayout->addWidget(vtMain, 1);
    vtMain->SetAutosizeLastCol(true);
    vtMain->SetShowBorder(false);
    // Selecting a row both refreshes the Properties action and moves the hex view to the row's
    // sector. On an NTFS record the refresh reads that record from the drive, so walking through
    // such rows costs a read for each of them.
    connect(vtMain, &TVirtualTree::OnSelectionChanged, this, Guarded([this] {
                UpdatePropertiesAction();
                actRightInfoGoTo->trigger();
            }));
    vtMain->OnExpanding = Guarded([this](TVirtualNode* ANode) { AddChildrenOf(ANode); });

    // 3. The find panel.
    frmSearch = new TfrmHexViewerSearch(this);
    frmSearch->hide();
    frmSearch->OnFind = Guarded([this] { SearchFind(); });
    frmSearch->OnClose = Guarded([this] { HideSearch(); });
    FFocusConnection = connect(qApp, &QApplication::focusChanged, this, Guarded([this] { FormFocusChanged(); }));

    // 4. and 5.
    ChangeLanguage();
    // Both flags start as false so that the two calls below turn them on and set check marks and
    // hints in one go. The calls come last because they go through HideSearch, which needs
    // frmSearch. The right panel can still stay hidden, as UpdateRightInfoAction shows it only for
    // a known FTableState.
    FLeftInfo = false;
    FRightInfo = false;
    actInfoExecute();
    actRightInfoExecute();
}

// Needs the widgets it touches to exist, so FormCreate calls it near its end. The buttons copy
// their texts from the actions and therefore come after them. The tooltips of btnInfo and
// btnRightInfo are not set here: they depend on whether the panel is open and belong to the toggle
// methods.
void TfHexViewer::ChangeLanguage()
{
    setWindowTitle(Text(Lang::s_HexViewer, 0, "Hex Viewer"));
    lblEncoding->setText(Text(Lang::s_HexViewer, 1, "Encoding:"));
    actGoTo->setText(Text(Lang::s_HexViewer, 38, "Go to"));
    actGoTo->setToolTip(Text(Lang::s_Goto, 0, "Go to"));
    actFind->setText(Text(Lang::s_HexViewer, 4, "Find"));
    actFind->setToolTip(Text(Lang::s_HexViewer, 4, "Find"));
    actFindNext->setText(Text(Lang::s_HexViewer, 50, "Find next"));
    actCalc->setText(Text(Lang::s_HexViewer, 5, "Calculator"));
    actCalc->setToolTip(Text(Lang::s_HexViewer, 5, "Calculator"));
    actHelp->setText(Text(Lang::s_HexViewer, 6, "Documentation"));
    actHelp->setToolTip(Text(Lang::s_HexViewer, 6, "Documentation"));
    actRightInfoProperties->setText(Text(Lang::e_Controls, 36, "Properties"));
    lblSectorCaption->setText(Text(Lang::s_HexViewer, 7, "Current sector:"));
    lblSelectionCaption->setText(Text(Lang::s_HexViewer, 9, "Selection:"));
    lblRightInfo->setText(QStringLiteral("Drive areas"));
    bhMain->LanguageByte = Text(Lang::s_Goto, 9, "Byte: %s");
    bhMain->LanguageSector = Text(Lang::s_Goto, 10, "Sector: %s");
    bhMain->LanguageFromStart = Text(Lang::s_Goto, 11, "From the beginning: %s");
    bhMain->SetLanguagePopup(vpCmdSelectLine, Text(Lang::e_Controls, 39, "Select line"));
    bhMain->SetLanguagePopup(vpCmdSelectAll, Text(Lang::e_Controls, 27, "Select all"));
    bhMain->SetLanguagePopup(vpCmdClearSelection, Text(Lang::e_Controls, 40, "Clear selection"));
    bhMain->SetLanguagePopup(vpCmdCopyText, Text(Lang::e_Controls, 41, "Copy as text"));
    bhMain->SetLanguagePopup(vpCmdCopyHex, Text(Lang::e_Controls, 42, "Copy as hex"));
    bhMain->SetLanguagePopup(vpCmdEncoding, Text(Lang::e_Controls, 43, "Encoding"));
    btnGoTo->setText(actGoTo->text());
    btnFind->setText(actFind->text());
    btnCalc->setText(actCalc->text());
    btnHelp->setText(actHelp->text());
    btnInfo->setText(QStringLiteral("Info"));
    btnRightInfo->setText(QStringLiteral("Map"));
    btnGoTo->setToolTip(actGoTo->toolTip());
    btnFind->setToolTip(actFind->toolTip());
    btnCalc->setToolTip(actCalc->toolTip());
    btnHelp->setToolTip(actHelp->toolTip());
}

// ---------------------------------------------------------------------------------------------
// Opening, data and status
// ---------------------------------------------------------------------------------------------

void TfHexViewer::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    // Qt sends a show event again whenever a hidden window reappears. FShown lets the data be
    // opened the first time only.
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

// Opens the object in a fixed order: drive information, sector size, the file's runs, OpenBuf, the
// panels, and the jump last. ReadBuffer needs FReadFragments and the sector size, and the panels
// show fields of the drive, so moving OpenBuf or the Fill calls up would make them work without
// their data.
void TfHexViewer::FormShow()
{
    PDriveInfo Drive = FHexViewerInfo.DriveInfo;
    const bool IsFile = FHexViewerInfo.HexViewerObject == hvoFile;
    // Without a drive, or for a folder, which has no bytes to view, the window still opens, but
    // with its actions off. FillRightInfo, which would choose a map, is skipped, and
    // UpdateRightInfoAction brings the right panel in line with that.
    if (Drive == nullptr || Drives == nullptr || (IsFile && FHexViewerInfo.aFile.FileInfo.blnFolder)) {
        actGoTo->setEnabled(false);
        actFind->setEnabled(false);
        cmbEncoding->setEnabled(false);
        UpdateRightInfoAction();
        UpdateStatus();
        return;
    }
    SetCursor(crHourGlass);
    Guarded([&] {
        Drives->GetInfo(Drive, false, true);
        const int32_t BPS = BytesPerSector();
        bhMain->SetBytesPerSector(BPS);
        int64_t Size = 0;
        if (IsFile) {
            Size = std::max<int64_t>(FHexViewerInfo.aFile.FileInfo.aSize, 0);
            // Rounds up, so that a partly filled last sector counts: 1000 bytes at 512 per sector
            // give (1000 + 511) / 512 = 2. A negative size was raised to 0 above and gives no
            // sectors.
            FSectorsCount = BPS > 0 ? (Size + BPS - 1) / BPS : 0;
            // These runs serve ReadBuffer, which uses them to turn failed drive sectors back into
            // sectors of the file. The map loads a list of its own into FileFragments.
            bool Resident = false;
            if (General != nullptr)
                General->GetFileFragments(FHexViewerInfo.aFile, FReadFragments, Resident, -1);
        } else {
            Size = std::max<int64_t>(Drives->GetSize(Drive), 0);
            FSectorsCount = Drive->SectorsCount;
        }
        bhMain->OpenBuf(Size, true);
        actGoTo->setEnabled(Size > 0);
        actFind->setEnabled(Size > 0);
        cmbEncoding->setEnabled(Size > 0);
        FillInfo();
        FillRightInfo();
        UpdateStatus();
        // An offset of 0 or less means no jump. It has to follow OpenBuf, which tells the view how
        // large the data is.
        if (FOffset > 0)
            bhMain->GoToByte(FOffset, true);
    })();
    SetCursor(crDefault);
    if (bhMain->isVisible())
        bhMain->SetFocus();
}

// Always returns a positive number, so callers may divide by it. A file view takes the sector size
// of the drive that FileInfo names, which need not be FHexViewerInfo.DriveInfo. If that number is
// invalid or its sector size is 0, the size of DriveInfo counts, and 512 is the last resort.
int32_t TfHexViewer::BytesPerSector() const
{
    const PDriveInfo Drive = FHexViewerInfo.DriveInfo;
    if (Drive == nullptr)
        return 512;
    if (FHexViewerInfo.HexViewerObject == hvoFile && Drives != nullptr) {
        const int32_t Number = FHexViewerInfo.aFile.FileInfo.aDriveNumber;
        if (!Drives->IsWrongNumber(Number) && Drives->List[static_cast<size_t>(Number)].BytesPerSector > 0)
            return Drives->List[static_cast<size_t>(Number)].BytesPerSector;
    }
    return Drive->BytesPerSector > 0 ? Drive->BytesPerSector : 512;
}

// Feeds the hex view. A short read is reported as a full one with the rest zeroed; false is
// returned only for unusable arguments, a missing drive or an exception. Failed sectors are
// collected during the read and handed to NoteUnreadable in sectors of the viewed object: counted
// from the volume's start for a drive, from the file's start for a file.
bool TfHexViewer::ReadBuffer(int64_t APosition, uint8_t* ABuffer, int32_t ASize, int32_t& AReadSize)
{
    AReadSize = 0;
    try {
        if (ASize <= 0 || ABuffer == nullptr || FHexViewerInfo.DriveInfo == nullptr)
            return false;
        TBytes Bytes;
        std::vector<TUnreadableRange> Ranges;
        {
            // The scope covers just the read. NoteUnreadable, which updates the view, is called
            // after the scope has closed, so whatever it sets off is not recorded here.
            TReadErrorScope Scope;
            if (FHexViewerInfo.HexViewerObject == hvoFile) {
                if (General != nullptr)
                    General->GetFileData(Bytes, FHexViewerInfo.aFile, APosition, ASize, -1);
            } else if (Drives != nullptr) {
                Bytes = Drives->GetDriveData(FHexViewerInfo.DriveInfo, APosition, ASize);
            }
            const int64_t First = FHexViewerInfo.DriveInfo->FirstSector;
            for (const TReadErrorScope::TEntry& Entry : Scope.Entries()) {
                // The volume's first sector is taken off: an error at 2148 on a volume that starts
                // at 2048 is sector 100 of the view.
                if (FHexViewerInfo.HexViewerObject == hvoDrive) {
                    Ranges.push_back({Entry.Range.StartingSector - First, Entry.Range.SectorCount});
                    continue;
                }
                // A file's drive sectors back to the file's own sectors through its runs.
                for (const TFileFragment& Fragment : FReadFragments) {
                    // A negative drive sector marks a sparse run. It has no sectors on the drive,
                    // so none of them can have failed.
                    if (Fragment.FirstSectorInDrive < 0)
                        continue;
                    // The overlap of the failed range with one run. Take a run of 8 sectors at
                    // drive sector 100 that holds the file from its sector 10 on, and an error of
                    // 10 sectors at 104: From is 104, To is min(114, 108) = 108, and file sectors
                    // 14 to 17 are noted. Without an overlap From is not below To. One error can
                    // touch several runs, so the loop goes on after a hit.
                    const int64_t From = std::max(Entry.Range.StartingSector - First, Fragment.FirstSectorInDrive);
                    const int64_t To = std::min(Entry.Range.StartingSector - First + Entry.Range.SectorCount,
                                                Fragment.FirstSectorInDrive + Fragment.SectorCount);
                    if (From < To)
                        Ranges.push_back({Fragment.FirstSectorInFile + From - Fragment.FirstSectorInDrive, To - From});
                }
            }
        }
        NoteUnreadable(Ranges);
        // A short or failed read shows zeros and never ends the view early.
        const size_t Count = std::min(Bytes.size(), static_cast<size_t>(ASize));
        if (Count > 0)
            std::memcpy(ABuffer, Bytes.data(), Count);
        // With Count = 0 this clears the whole buffer, so bytes left from an earlier use cannot
        // show up as data.
        std::memset(ABuffer + Count, 0, static_cast<size_t>(ASize) - Count);
        AReadSize = ASize;
        return true;
    } catch (...) {
        return false;
    }
}

// Adds failed ranges to FUnreadable and keeps that list sorted by first sector, with no two ranges
// that overlap or touch. Nothing here takes a range out again, so a sector that failed once stays
// marked while the window is open. An empty batch returns early and leaves the view alone.
void TfHexViewer::NoteUnreadable(const std::vector<TUnreadableRange>& ARanges)
{
    if (ARanges.empty())
        return;
    for (const TUnreadableRange& Range : ARanges) {
        if (Range.SectorCount <= 0)
            continue;
        FUnreadable.push_back(Range);
    }
    std::sort(FUnreadable.begin(), FUnreadable.end(),
              [](const TUnreadableRange& A, const TUnreadableRange& B) { return A.FirstSector < B.FirstSector; });
    std::vector<TUnreadableRange> Merged;
    for (const TUnreadableRange& Range : FUnreadable) {
        // Works only on the sorted list, where the last merged range is the one the next can still
        // touch. Because of <=, neighbours join too. From {10, 4}, {12, 1} and {14, 2} the second
        // lies inside the first; then 14 <= 10 + 4 holds and the end moves to 16, which leaves
        // {10, 6}. The max keeps an enclosed range from shortening the one around it.
        if (!Merged.empty() && Range.FirstSector <= Merged.back().FirstSector + Merged.back().SectorCount) {
            TUnreadableRange& Last = Merged.back();
            Last.SectorCount =
                std::max(Last.FirstSector + Last.SectorCount, Range.FirstSector + Range.SectorCount) - Last.FirstSector;
        } else {
            Merged.push_back(Range);
        }
    }
    FUnreadable = std::move(Merged);
    // The view marks the zeros that stand for them.
    if (bhMain != nullptr) {
        // Marks are given in bytes: the sectors {10, 6} at 512 bytes become {5120, 3072}.
        const int64_t Bytes = BytesPerSector();
        std::vector<TATBinHex::TMarkedRange> Marked;
        for (const TUnreadableRange& Range : FUnreadable)
            Marked.push_back({Range.FirstSector * Bytes, Range.SectorCount * Bytes});
        bhMain->SetMarkedRanges(std::move(Marked));
    }
    UpdateStatus();
}

// Rebuilds the status bar from the view's state and FUnreadable. It runs on scrolling, on
// selection changes and for each batch of unreadable sectors, so it must stay cheap and must not
// do anything that leads back into it, such as moving the view or reading the drive.
void TfHexViewer::UpdateStatus()
{
    int64_t Sector = 0;
    if (bhMain != nullptr && bhMain->FileSize() > 0 && bhMain->GetCurrentSector(Sector)) {
        // Sectors are counted from 1 here, as the count is.
        const int64_t Shown = Sector + 1;
        // Past the known count the total is left out, so that the label cannot read "6 of 5".
        if (Shown > FSectorsCount)
            lblSectorValue->setText(Q(FormatNumber(Shown)));
        else
            lblSectorValue->setText(Q(FormatText(Lang::s_HexViewer[8].empty() ? "%s of %s" : Lang::s_HexViewer[8],
                                                 {FormatNumber(Shown), FormatNumber(FSectorsCount)})));
        lblSectorCaption->show();
        lblSectorValue->show();
    } else {
        lblSectorCaption->hide();
        lblSectorValue->hide();
    }
    const int64_t Length = bhMain != nullptr ? bhMain->SelLength() : 0;
    if (Length < 1) {
        lblSelectionCaption->hide();
        lblSelectionValue->hide();
    } else {
        // The second number is the last selected byte, not the one after it: 512 bytes from offset
        // 512 show as 0x200 - 0x3FF.
        const int64_t Start = bhMain->SelStart();
        lblSelectionValue->setText(
            QStringLiteral("%1 (0x%2 - 0x%3)").arg(Q(GetSizeCaption(Length)), Hex(Start), Hex(Start + Length - 1)));
        lblSelectionCaption->show();
        lblSelectionValue->show();
    }
    if (FUnreadable.empty()) {
        lblUnreadable->hide();
    } else {
        QStringList Parts;
        // Lists the first three ranges in ascending order and "..." for the rest. A range is
        // written with its first and last sector, so {10, 6} gives 10-15, and a single sector
        // gives just one number.
        for (size_t I = 0; I < FUnreadable.size() && I < 3; ++I) {
            const TUnreadableRange& Range = FUnreadable[I];
            Parts << (Range.SectorCount == 1
                          ? Q(FormatNumber(Range.FirstSector))
                          : QStringLiteral("%1-%2").arg(Q(FormatNumber(Range.FirstSector)),
                                                        Q(FormatNumber(Range.FirstSector + Range.SectorCount - 1))));
        }
        if (FUnreadable.size() > 3)
            Parts << QStringLiteral("...");
        lblUnreadable->setText(QStringLiteral("Unreadable sectors (shown as zeros): %1").arg(Parts.join(", ")));
        lblUnreadable->show();
    }
}

// ---------------------------------------------------------------------------------------------
// Actions and keys
// ---------------------------------------------------------------------------------------------

void TfHexViewer::HideSearch()
{
    // actFindExecute is a toggle, so this test is what makes the method a pure hide. Without it, a
    // call with the panel already hidden would open it, and most handlers here begin with such a
    // call.
    if (frmSearch->isVisible())
        actFindExecute();
}

// Toggles the find panel, taking the current state from the panel itself and not from a flag.
// setChecked does not emit triggered, so setting the mark does not call this method again. When
// the panel closes, the focus goes back to the hex view.
void TfHexViewer::actFindExecute()
{
    const bool Show = !frmSearch->isVisible();
    actFind->setChecked(Show);
    if (Show) {
        // Resized before it is moved, because the position uses its width: in a window of 900
        // pixels a panel 300 wide goes to x = 900 - 300 - 4 = 596. Its top edge ends up 4 pixels
        // below the top of laMain.
        frmSearch->adjustSize();
        frmSearch->move(width() - frmSearch->width() - 4, laMain->geometry().top() - 4 + 8);
    }
    frmSearch->setVisible(Show);
    if (!Show && bhMain->isVisible())
        bhMain->SetFocus();
}

// Closes in two steps: the first call puts away an open find panel, the next one closes the
// window.
void TfHexViewer::actCloseExecute()
{
    if (frmSearch->isVisible())
        HideSearch();
    else
        close();
}

// The find panel is put away even if no jump follows. FormShow switches the action off for an
// object without bytes, and the test keeps GoToChosen from being called then.
void TfHexViewer::actGoToExecute()
{
    HideSearch();
    if (!actGoTo->isEnabled())
        return;
    bhMain->GoToChosen();
}

void TfHexViewer::actCalcExecute()
{
    HideSearch();
    RunCalculator();
}

void TfHexViewer::actHelpExecute()
{
    HideSearch();
    OpenHelp("ad_hex_editor.php");
}

void TfHexViewer::actInfoExecute()
{
    HideSearch();
    FLeftInfo = !FLeftInfo;
    laInfo->setVisible(FLeftInfo);
    btnInfo->setChecked(FLeftInfo);
    const QString Hint = FLeftInfo ? Text(Lang::s_HexViewer, 3, "Hide the information panel")
                                   : Text(Lang::s_HexViewer, 2, "Show the information panel");
    actInfo->setToolTip(Hint);
    btnInfo->setToolTip(Hint);
}

// Flips only the wish to see the panel. Whether it really shows is decided in
// UpdateRightInfoAction, which also knows if there is a map.
void TfHexViewer::actRightInfoExecute()
{
    HideSearch();
    FRightInfo = !FRightInfo;
    actRightInfo->setChecked(FRightInfo);
    btnRightInfo->setChecked(FRightInfo);
    UpdateRightInfoAction();
}

// FRightInfo is what the user asked for, FTableState what there is to show. With tsUnknown both
// the button and the panel vanish, but FRightInfo is kept and counts again as soon as a map
// exists.
void TfHexViewer::UpdateRightInfoAction()
{
    if (FTableState == tsUnknown) {
        actRightInfo->setVisible(false);
        btnRightInfo->setVisible(false);
        laRightInfo->setVisible(false);
        return;
    }
    actRightInfo->setVisible(true);
    btnRightInfo->setVisible(true);
    laRightInfo->setVisible(FRightInfo);
    // Index of the "hide" text; the matching "show" text is the entry before it. Files use 37 and
    // 36, physical drives 33 and 32, file system maps 35 and 34.
    int Shown = 37;
    if (FTableState == tsPhysical)
        Shown = 33;
    else if (FTableState != tsFile)
        Shown = 35;
    const QString Hint = FRightInfo ? Text(Lang::s_HexViewer, Shown, "Hide the right panel")
                                    : Text(Lang::s_HexViewer, Shown - 1, "Show the right panel");
    actRightInfo->setToolTip(Hint);
    btnRightInfo->setToolTip(Hint);
}

// Decides whether the selected row has properties: on a physical drive a root that stands for a
// volume, on NTFS a record below an MFT run. Root 0 of the NTFS map holds the boot sectors and is
// ruled out. The menu can be attached while the action is off, for instance when a record cannot
// be loaded.
void TfHexViewer::UpdatePropertiesAction()
{
    bool Enabled = false;
    bool Popup = false;
    TVirtualNode* Node = vtMain->SelectedNode();
    if (FTableState == tsPhysical) {
        Enabled = Node != nullptr && Node->ParentNode() == nullptr && Node->GetIndex() >= 0 &&
                  static_cast<size_t>(Node->GetIndex()) < FHexViewerInfo.PhysicalVolumes.size();
        Popup = true;
    } else if (FTableState == tsNTFS && Node != nullptr && Node->ParentNode() != nullptr &&
               Node->ParentNode()->GetIndex() != 0) {
        // This is more than a test: it reads and parses the record and leaves the result in
        // NTFSPropertiesFile, where ShowMFTRecordProperties picks it up.
        Enabled = LoadNTFSPropertiesFile();
        Popup = true;
    }
    actRightInfoProperties->setEnabled(Enabled);
    vtMain->SetPopupMenu(Popup ? pmRightInfo : nullptr);
}

// Returns true when the key is used up. An open find panel is asked first and may take the key for
// itself. An Esc it does not take closes the panel or the window through actCloseExecute.
bool TfHexViewer::KeyDown(int AKey, Qt::KeyboardModifiers AShift)
{
    if (frmSearch->isVisible() && frmSearch->ParentKeyDown(AKey, AShift))
        return true;
    if (AKey == Qt::Key_Escape) {
        actCloseExecute();
        return true;
    }
    return false;
}

void TfHexViewer::keyPressEvent(QKeyEvent* AEvent)
{
    // QDialog closes on Esc by itself, which would skip the step that only puts away the find
    // panel, so Esc is never passed on to it.
    if (KeyDown(AEvent->key(), AEvent->modifiers()))
        AEvent->accept();
    else if (AEvent->key() != Qt::Key_Escape)
        QDialog::keyPressEvent(AEvent);
}

// Fires for focus changes anywhere in the application and passes them on only while the find panel
// is open.
void TfHexViewer::FormFocusChanged()
{
    if (frmSearch != nullptr && frmSearch->isVisible())
        frmSearch->ParentFocusChanged();
}

// Releases map data at closing time. The window object lives on until ShowHexViewer deletes it;
// rows that look up their entry in one of the emptied lists get null from At and stay blank.
void TfHexViewer::closeEvent(QCloseEvent* AEvent)
{
    FATStructure = {};
    NTFSStructure = {};
    ExtXStructure = {};
    ReiserFSStructure = {};
    FileFragments.clear();
    if (NTFS != nullptr)
        NTFS->ClearMemory();
    QDialog::closeEvent(AEvent);
}

// ---------------------------------------------------------------------------------------------
// The search
// ---------------------------------------------------------------------------------------------

void TfHexViewer::SearchFind()
{
    if (frmSearch->isVisible())
        actFindExecute();
    // The options are copied because F3 repeats the search later without the panel. A new search
    // and a repeated one both run through actFindNextExecute.
    FSearchOptions = frmSearch->FindOptions();
    actFindNext->setEnabled(true);
    actFindNextExecute();
}

// Runs one search with the stored options. DoSearch is started from within
// ShowHexViewerSearchProgress and reports back through two flags: FFound for a hit, and the global
// continue flag, which is false afterwards if the search was stopped. A stopped search ends
// without a message and without moving the focus.
void TfHexViewer::actFindNextExecute()
{
    SetSearchContinue(true);
    FFound = false;
    ShowHexViewerSearchProgress(this, FSearchImage, [this] { DoSearch(); });
    if (!SearchContinue())
        return;
    // The search ended by itself: the flag is not left set for the main window's file search.
    SetSearchContinue(false);
    if (FFound)
        bhMain->SetFocus();
    else
        ShowNotFound();
}

void TfHexViewer::ShowNotFound()
{
    // If OnShowMessage is set, the handler gets the text in place of the dialog.
    const QString Message = Text(Lang::s_HexViewer, 62, "The search text was not found.");
    if (OnShowMessage)
        OnShowMessage(Message);
    else
        ShowMessage(Message.toStdString(), mtInformation, mbOK);
}

// Finds the next hit and selects it. The selection doubles as the search position: with a hit of 4
// bytes selected at 100, the next forward search starts at 104 and a backward one at 99, so
// repeated calls move on. The early returns leave FFound false, and the caller then reports that
// nothing was found.
void TfHexViewer::DoSearch()
{
    Guarded([&] {
        const int64_t Size = bhMain->FileSize();
        if (FSearchOptions.Text.empty() || FSectorsCount == 0 || Size <= 0)
            return;
        const bool IsFile = FHexViewerInfo.HexViewerObject == hvoFile;
        if (IsFile && (Drives == nullptr || Drives->IsWrongNumber(FHexViewerInfo.aFile.FileInfo.aDriveNumber)))
            return;
        THexSearchPattern Pattern;
        if (!MakeSearchPattern(FSearchOptions, bhMain->TextEncoding(), Pattern))
            return;
        const int64_t S = BytesPerSector();
        const bool Selected = bhMain->SelLength() != 0;
        int64_t Current = 0;
        const bool HasCurrent = bhMain->GetCurrentSector(Current);
        int64_t Start = 0;
        // Without a selection the search starts at the current sector: sector 3 at 512 bytes is
        // offset 1536 going forward and 1535, the byte before it, going backward. Backward from
        // sector 0 or from a selection at offset 0 there is nothing left to look at, so the search
        // ends at once.
        if (!FSearchOptions.Backward) {
            if (Selected)
                Start = bhMain->SelStart() + bhMain->SelLength();
            else
                Start = HasCurrent ? Current * S : 0;
        } else if (Selected) {
            if (bhMain->SelStart() <= 0)
                return;
            Start = bhMain->SelStart() - 1;
        } else {
            Start = HasCurrent ? Current * S - 1 : 0;
            if (Start < 0)
                return;
        }
        THexStreamSearch Search;
        Search.ChunkSize = SearchChunkSize;
        Search.OnContinue = Guarded([] { return SearchContinue(); });
        // Progress is given in sectors because FSectorsCount is. ProcessMessages lets the
        // application handle waiting events during the loop; without it the progress window could
        // not react until the search is over.
        Search.OnProgress = Guarded([this, S](int64_t APosition) {
            SetHexViewerSearchProgress(APosition / S, FSectorsCount);
            ProcessMessages();
        });
        // Drive reads go straight into the searcher's buffer, whole sectors at a time.
        Search.Alignment = IsFile ? 1 : S;
        const THexSearchRead Read = [this, IsFile, S](int64_t APos, uint8_t* ABuffer, int64_t ALength) -> int64_t {
            if (IsFile) {
                // A file read that delivers nothing ends the search.
                TBytes Bytes;
                General->GetFileData(Bytes, FHexViewerInfo.aFile, APos, ALength, -1);
                const size_t Count = std::min(Bytes.size(), static_cast<size_t>(ALength));
                if (Count > 0)
                    std::memcpy(ABuffer, Bytes.data(), Count);
                // Returns the bytes really delivered, without the zero padding of ReadBuffer, so
                // that the searcher sees a short read for what it is.
                return static_cast<int64_t>(Count);
            }
            PDriveInfo Drive = FHexViewerInfo.DriveInfo;
            // Rounded up to whole sectors, so ABuffer has to take Sectors * S bytes: a request for
            // 1000 bytes reads 2 sectors, or 1024 bytes. APos / S is exact as long as APos lies on
            // a sector border, which Alignment = S asks for.
            const int64_t Sectors = (ALength + S - 1) / S;
            std::vector<TUnreadableRange> Ranges;
            {
                TReadErrorScope Scope;
                General->ReadSectors(Drive, Drive->FirstSector + APos / S, Sectors, ABuffer, true);
                for (const TReadErrorScope::TEntry& Entry : Scope.Entries())
                    Ranges.push_back({Entry.Range.StartingSector - Drive->FirstSector, Entry.Range.SectorCount});
            }
            NoteUnreadable(Ranges);
            // Unread sectors are zeros, searched like any other data.
            return ALength;
        };
        int64_t Found = -1;
        if (Search.Find(Pattern, Read, Size, Start, FSearchOptions.Backward, Found)) {
            FFound = true;
            bhMain->SetSelection(Found, static_cast<int64_t>(Pattern.Bytes.size()));
        }
    })();
}

// ---------------------------------------------------------------------------------------------
// The left panel
// ---------------------------------------------------------------------------------------------

void TfHexViewer::ClearInfo()
{
    // Deletes headers and blocks, the newest first; rows are children of their block and go with
    // it. FLastBlock has to be reset as well, or the next AddInfoItem would add its row to a
    // deleted frame.
    for (auto It = FInfoWidgets.rbegin(); It != FInfoWidgets.rend(); ++It)
        delete *It;
    FInfoWidgets.clear();
    FInfoRows.clear();
    FLastBlock = nullptr;
}

// Apart from building the header, this keeps the icon index in FSearchImage, which
// actFindNextExecute passes on to the progress window.
void TfHexViewer::AddInfoHeader(int32_t AIconIndex, const QString& ACaption, const QString& AType)
{
    auto* Header = new QWidget(laInfo);
    Header->setFixedHeight(48);
    auto* Icon = new QLabel(Header);
    Icon->setGeometry(0, 0, 48, 48);
    if (SystemIcons != nullptr)
        Icon->setPixmap(SystemIcons->GetBitmap(AIconIndex, 48));
    auto* Title = new QLabel(Header);
    Title->setGeometry(64, 6, 154, 18);
    Title->setText(ACaption);
    Place(Title, 0xFF000000);
    auto* Type = new QLabel(Header);
    Type->setGeometry(64, 26, 154, 18);
    Type->setText(AType);
    Place(Type, cCaptionColor);
    FInfoLayout->insertWidget(FInfoLayout->count() - 1, Header);
    FInfoWidgets.push_back(Header);
    FInfoTitle = ACaption;
    FSearchImage = AIconIndex;
}

// Starts a new group, which the following AddInfoItem calls fill through FLastBlock. A caption, if
// given, becomes the group's first row, so FLastBlock has to be set before that call.
void TfHexViewer::AddInfoBlock(const QString& ACaption)
{
    auto* Block = new QFrame(laInfo);
    Block->setObjectName(QStringLiteral("InfoBlock"));
    Block->setStyleSheet(QStringLiteral("#InfoBlock { border-top: 1px solid #C3CAD5; }"));
    auto* Layout = new QVBoxLayout(Block);
    Layout->setContentsMargins(0, 10, 0, 0);
    Layout->setSpacing(4);
    FInfoLayout->insertWidget(FInfoLayout->count() - 1, Block);
    FInfoWidgets.push_back(Block);
    FLastBlock = Block;
    if (!ACaption.isEmpty())
        AddInfoItem(ACaption, {}, {}, false);
}

// Needs an open block: if AddInfoBlock has not been called before, the row is dropped. Without a
// value the caption takes the full 226 pixels, the panel's 242 less two margins of 8; otherwise
// caption and value get 108 each. FInfoRows keeps the plain texts in the order the rows were
// added.
void TfHexViewer::AddInfoItem(const QString& ACaption, const QString& AValue, const QString& AHint, bool AHasValue)
{
    if (FLastBlock == nullptr)
        return;
    auto* Row = new QWidget(FLastBlock);
    auto* Layout = new QHBoxLayout(Row);
    Layout->setContentsMargins(0, 0, 0, 0);
    auto* Caption = new QLabel(ACaption, Row);
    Place(Caption, cCaptionColor);
    Caption->setFixedWidth(AHasValue ? 108 : 226);
    Layout->addWidget(Caption);
    if (AHasValue) {
        auto* Value = new QLabel(AValue, Row);
        Place(Value, cValueColor);
        Value->setFixedWidth(108);
        Value->setToolTip((AHint.isEmpty() ? AValue : AHint).toHtmlEscaped());
        Layout->addWidget(Value);
    }
    Layout->addStretch();
    static_cast<QVBoxLayout*>(FLastBlock->layout())->addWidget(Row);
    FInfoRows.push_back({ACaption, AValue, AHint});
}

void TfHexViewer::AddInfoSize(const QString& ACaption, int64_t AValue)
{
    AddInfoItem(ACaption, SizeText(AValue), SizeHint(AValue));
}

// Shows the used share in whole percent: a size of 200 with 50 free gives 1 - 0.25 = 0.75, or 75%.
// A size below 1, a negative free size or more free than total gives the unknown text, and the
// same test keeps a zero size out of the division.
void TfHexViewer::AddInfoUsage(const QString& ACaption, int64_t ASize, int64_t AFree)
{
    if (ASize < 1 || AFree < 0 || AFree > ASize) {
        AddInfoItem(ACaption, Unknown());
        return;
    }
    const double Used = 1.0 - static_cast<double>(AFree) / static_cast<double>(ASize);
    AddInfoItem(ACaption, QStringLiteral("%1%").arg(std::lround(Used * 100)));
}

// A drive number that is not valid stands for a missing member and gets a row of its own, so the
// list of disks keeps its full length. Mounted drives show just their caption, the others their
// number and size as well.
void TfHexViewer::AddInfoRaidDisk(int32_t ADriveNumber)
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber)) {
        AddInfoItem(Text(Lang::e_Raid, 16, "Missing disk"), {}, {}, false);
        return;
    }
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
    if (Drives->IsMounted(ADriveNumber))
        AddInfoItem(Q(Drive.Caption), {}, {}, false);
    else
        AddInfoItem(Q(FormatText("%s (%s), %s", {FormatText(Lang::e_Drives[21], {Drive.Drive}), Drive.Caption,
                                                 GetShortSizeCaption(Drives->GetSize(ADriveNumber))})),
                    {}, {}, false);
}

void TfHexViewer::FillInfo()
{
    // Clears first, so that the panel ends up empty when there is no drive, and old rows do not
    // pile up when it is filled again.
    ClearInfo();
    if (FHexViewerInfo.DriveInfo == nullptr || Drives == nullptr)
        return;
    Guarded([&] {
        if (FHexViewerInfo.HexViewerObject == hvoFile)
            FillFileInfo();
        else if (Drives->IsPhysical(FHexViewerInfo.DriveInfo))
            FillPhysicalInfo();
        else
            FillDriveInfo();
    })();
}

void TfHexViewer::FillFileInfo()
{
    const TFile& File = FHexViewerInfo.aFile;
    const TFileInfo& Info = File.FileInfo;
    AddInfoHeader(Info.IconIndex, Q(Info.strName), Q(GetFileTypeName(Info.strName)));
    AddInfoBlock();
    AddInfoItem(Text(Lang::s_HexViewer, 23, "Status"), Q(Lang::e_Files[Info.blnDeleted ? 1 : 0]));
    if (FileLocation)
        AddInfoItem(Text(Lang::s_HexViewer, 24, "Location"), Q(FileLocation(File)));
    AddInfoBlock();
    AddInfoSize(Text(Lang::s_HexViewer, 25, "Size"), Info.aSize);
    if (::Files != nullptr)
        AddInfoSize(Text(Lang::s_HexViewer, 26, "Size on disk"), ::Files->GetSizeOnDisk(File));
    AddInfoBlock();
    AddInfoItem(Text(Lang::s_HexViewer, 27, "Created"), Q(DateTimeToCaption(Info.TimeStamp.dtCreated, "c")));
    AddInfoItem(Text(Lang::s_HexViewer, 28, "Modified"), Q(DateTimeToCaption(Info.TimeStamp.dtModified, "c")));
    const TFileSystem System = FHexViewerInfo.DriveInfo->FileSystem;
    // FAT12, FAT16 and FAT32 store the last access as a date with no time, and this group is
    // formatted with "ddddd" instead of "c". The systems named in the second test get no Accessed
    // row.
    if (System == fsFAT12 || System == fsFAT16 || System == fsFAT32 || System == fsExFAT)
        AddInfoItem(Text(Lang::s_HexViewer, 29, "Accessed"), Q(DateTimeToCaption(Info.TimeStamp.dtAccessed, "ddddd")));
    else if (System != fsBtrfs && System != fsHikvisionFS && System != fsUnknown)
        AddInfoItem(Text(Lang::s_HexViewer, 29, "Accessed"), Q(DateTimeToCaption(Info.TimeStamp.dtAccessed, "c")));
    if (TDrives::FilesHaveAttributes(System) && ::Files != nullptr) {
        AddInfoBlock();
        // The first property sits beside the caption and the others follow in rows with an empty
        // caption. With no properties at all the caption still shows, with an empty value.
        const std::vector<std::string> Names = ::Files->GetProperties(File);
        AddInfoItem(Text(Lang::s_HexViewer, 30, "Attributes"), Names.empty() ? QString() : Q(Names[0]));
        for (size_t I = 1; I < Names.size(); ++I)
            AddInfoItem(QString(), Q(Names[I]));
    }
}

void TfHexViewer::FillPhysicalInfo()
{
    PDriveInfo Drive = FHexViewerInfo.DriveInfo;
    // A RAID shows its own caption as the title and gets no rows for volume name, serial number
    // and partition style. Its layout is described by the block that FillRaidInfo adds at the end.
    const bool IsRaid = Drives->IsRaid(Drive);
    AddInfoHeader(Drive->DriveIcon, IsRaid ? Q(Drive->Caption) : Q(FormatText(Lang::s_HexViewer[42], {Drive->Drive})),
                  Q(Drives->GetDriveTypeCaption(Drive)));
    if (!IsRaid) {
        AddInfoBlock();
        AddInfoItem(Text(Lang::s_HexViewer, 11, "Volume name"), Q(Drives->GetVolumeName(Drive)));
        AddInfoItem(Text(Lang::s_HexViewer, 12, "Serial number"), Drive->Serial.empty() ? Unknown() : Q(Drive->Serial));
    }
    AddInfoBlock();
    AddInfoSize(Text(Lang::s_HexViewer, 13, "Size"), Drives->GetSize(Drive));
    AddInfoItem(Text(Lang::s_HexViewer, 14, "Sectors"), Q(FormatNumber(Drive->SectorsCount)));
    AddInfoItem(Text(Lang::s_HexViewer, 15, "Bytes per sector"), Q(FormatNumber(Drive->BytesPerSector)));
    if (!IsRaid) {
        AddInfoBlock();
        AddInfoItem(Text(Lang::s_HexViewer, 48, "Partition style"), Q(Drives->GetPhysicalPartitionStyle(Drive)));
    }
    bool CanEdit = false;
    if (Drives->HasRaidInfo(Drive, CanEdit))
        FillRaidInfo(Drive->RaidInfo);
}

void TfHexViewer::FillDriveInfo()
{
    PDriveInfo Drive = FHexViewerInfo.DriveInfo;
    AddInfoHeader(Drive->DriveIcon, Q(Drive->Caption), Q(Drives->GetDriveTypeCaption(Drive)));
    AddInfoBlock();
    AddInfoItem(Text(Lang::s_HexViewer, 11, "Volume name"), Q(Drives->GetVolumeName(Drive)));
    AddInfoItem(Text(Lang::s_HexViewer, 16, "File system"), Q(Drives->GetSystemNameBySystem(Drive, true)));
    AddInfoBlock();
    const int64_t Size = Drives->GetSize(Drive);
    // A negative free size means that it is not known. It must not reach AddInfoSize, which would
    // format it as a real size; AddInfoUsage makes the same test for the percentage.
    const int64_t Free = Drive->aFreeSize;
    AddInfoUsage(Text(Lang::s_HexViewer, 17, "Usage"), Size, Free);
    if (Free < 0)
        AddInfoItem(Text(Lang::s_HexViewer, 18, "Free space"), Unknown());
    else
        AddInfoSize(Text(Lang::s_HexViewer, 18, "Free space"), Free);
    AddInfoSize(Text(Lang::s_HexViewer, 13, "Size"), Size);
    AddInfoBlock();
    AddInfoItem(Text(Lang::s_HexViewer, 19, "First sector"), Q(FormatNumber(Drive->FirstSector)));
    AddInfoItem(Text(Lang::s_HexViewer, 14, "Sectors"), Q(FormatNumber(Drive->SectorsCount)));
    // If no cluster size can be told, bytes per sector joins the block above instead of opening
    // one with the cluster rows. Otherwise the size is sectors times bytes: 8 sectors of 512 bytes
    // give 4096. Names switch between block and cluster to suit the file system.
    int64_t PerCluster = 0;
    if (Drives->GetSectorsPerCluster(Drive, PerCluster)) {
        AddInfoBlock();
        AddInfoItem(Text(Lang::s_HexViewer, 15, "Bytes per sector"), Q(FormatNumber(Drive->BytesPerSector)));
        const bool Blocks = TDrives::HaveBlocks(Drive->FileSystem);
        AddInfoItem(Blocks ? Text(Lang::s_Properties, 60, "Sectors per block")
                           : Text(Lang::s_HexViewer, 20, "Sectors per cluster"),
                    Q(FormatNumber(PerCluster)));
        AddInfoSize(Blocks ? Text(Lang::s_Properties, 61, "Block size") : Text(Lang::s_HexViewer, 21, "Cluster size"),
                    PerCluster * Drive->BytesPerSector);
    } else {
        AddInfoItem(Text(Lang::s_HexViewer, 15, "Bytes per sector"), Q(FormatNumber(Drive->BytesPerSector)));
    }
    const std::string MountPath = Drives->GetMountPath(Drive);
    if (!MountPath.empty()) {
        AddInfoBlock();
        AddInfoItem(Text(Lang::s_HexViewer, 63, "Mount path"), Q(MountPath));
    }
    // Shown only for exactly one parent drive: a volume that lies on several has no single disk to
    // describe here. LVM volumes are left out before the parents are even looked up.
    if (!Drives->IsLVM(Drive)) {
        const PDrivesInfo Parents = Drives->GetParentPhysicalDrives(Drive);
        if (Parents.size() == 1 && Parents[0] != nullptr) {
            const PDriveInfo Parent = Parents[0];
            AddInfoBlock();
            AddInfoItem(Text(Lang::s_HexViewer, 22, "Physical disk"), Q(Parent->Caption));
            AddInfoSize(Text(Lang::s_HexViewer, 13, "Size"), Drives->GetSize(Parent));
            AddInfoItem(Text(Lang::s_HexViewer, 14, "Sectors"), Q(FormatNumber(Parent->SectorsCount)));
            AddInfoItem(Drives->IsRaid(Parent) ? Text(Lang::s_Properties, 2, "RAID")
                                               : Text(Lang::s_HexViewer, 48, "Partition style"),
                        Q(Drives->GetPhysicalPartitionStyle(Parent)));
        }
    }
    bool CanEdit = false;
    if (Drives->HasRaidInfo(Drive, CanEdit))
        FillRaidInfo(Drive->RaidInfo);
}

void TfHexViewer::FillRaidInfo(const TRaidInfo& ARaidInfo)
{
    // The rows depend on the RAID type: the Has... calls tell whether a type knows a setting, so a
    // value without meaning for it is not shown. Rotate parity also needs a value above 0, and the
    // byte order appears only when it is the reversed one.
    if (Raid == nullptr)
        return;
    AddInfoBlock();
    AddInfoItem(Text(Lang::e_Raid, 17, "RAID type"), Q(Raid->GetType(ARaidInfo.RaidType, true, false)));
    if (Raid->HasBlockOrders(ARaidInfo.RaidType))
        AddInfoItem(Text(Lang::e_Raid, 18, "Block order"),
                    Q(Raid->GetBlockOrderForProperties(ARaidInfo.RaidType, ARaidInfo.BlockOrder)));
    if (Raid->HasBlockSizes(ARaidInfo.RaidType))
        AddInfoItem(Text(Lang::e_Raid, 19, "Block size"), Q(Raid->GetBlockSize(ARaidInfo, false)));
    if (Raid->HasDisksInGroup(ARaidInfo.RaidType))
        AddInfoItem(Text(Lang::e_Raid, 20, "Disks in group"), Q(FormatNumber(ARaidInfo.DisksInGroup)));
    if (Raid->HasParityGroupOffset(ARaidInfo.RaidType))
        AddInfoItem(Text(Lang::e_Raid, 21, "Parity group offset"),
                    Q(Lang::e_General[ARaidInfo.ParityGroupOffset ? 21 : 22]));
    if (Raid->HasRotateParity(ARaidInfo.RaidType) && ARaidInfo.RotateParity > 0)
        AddInfoItem(Text(Lang::e_Raid, 22, "Rotate parity"), Q(FormatNumber(ARaidInfo.RotateParity)));
    if (ARaidInfo.ByteOrder == rbo4ByteReverse)
        AddInfoItem(Text(Lang::e_Raid, 31, "Byte order"), Q(Raid->GetByteOrder(ARaidInfo.ByteOrder)));
    if (!ARaidInfo.Disks.empty()) {
        AddInfoBlock(Text(Lang::e_Raid, 24, "Disks"));
        for (const TRaidDisk& Disk : ARaidInfo.Disks)
            AddInfoRaidDisk(Disk.DriveNumber);
    }
}

// ---------------------------------------------------------------------------------------------
// The right panel: the structure map
// ---------------------------------------------------------------------------------------------

void TfHexViewer::FillRightInfo()
{
    // Rebuilds the map, in the same order for each kind of object: FTableState first, as
    // SetRightInfo picks columns and callbacks by it, then the Fill method, which adds the rows.
    // Nodes and the three root lists are cleared together because they share their indexes.
    // Besides FormShow, ShowVolumeProperties calls this after a change.
    FTableState = tsUnknown;
    vtMain->BeginUpdate();
    Guarded([&] {
        vtMain->ClearNodes();
        FRootRows.clear();
        FRootSpans.clear();
        FRootTruncated.clear();
        PDriveInfo Drive = FHexViewerInfo.DriveInfo;
        // Without a drive nothing is added: the state stays tsUnknown, and UpdateRightInfoAction
        // hides the panel.
        if (Drive == nullptr || Drives == nullptr) {
        } else if (FHexViewerInfo.HexViewerObject == hvoFile) {
            FTableState = tsFile;
            SetRightInfo();
            FillFileStructure();
        } else if (Drives->IsPhysical(Drive)) {
            FTableState = tsPhysical;
            SetRightInfo();
            FillPhysicalStructure();
        } else {
            lblRightInfo->setText(Text(Lang::s_HexViewer, 45, "File system structure"));
            switch (Drive->FileSystem) {
            case fsFAT12:
            case fsFAT16:
            case fsFAT32:
                FTableState = tsFAT;
                SetRightInfo();
                FillFATStructure(false);
                break;
            case fsExFAT:
                FTableState = tsExFAT;
                SetRightInfo();
                FillFATStructure(true);
                break;
            case fsNTFS:
                FTableState = tsNTFS;
                SetRightInfo();
                FillNTFSStructure();
                break;
            case fsAPFS:
                FTableState = tsAPFS;
                SetRightInfo();
                FillAPFSStructure();
                break;
            case fsHFS:
                FTableState = tsHFS;
                SetRightInfo();
                FillHFSStructure();
                break;
            case fsExt2:
            case fsExt3:
            case fsExt4:
                FTableState = tsExtX;
                SetRightInfo();
                FillExtXStructure();
                break;
            case fsXFS:
                FTableState = tsXFS;
                SetRightInfo();
                FillXFSStructure();
                break;
            case fsBtrfs:
                FTableState = tsBtrfs;
                SetRightInfo();
                FillBtrfsStructure();
                break;
            case fsReiserFS:
                FTableState = tsReiserFS;
                SetRightInfo();
                FillReiserFSStructure();
                break;
            case fsZFS:
                FTableState = tsZFS;
                SetRightInfo();
                FillZFSStructure();
                break;
            case fsUFS1:
            case fsUFS2:
                FTableState = tsUFS;
                SetRightInfo();
                FillUFSStructure();
                break;
            case fsVMFS:
                FTableState = tsVMFS;
                SetRightInfo();
                FillVMFSStructure();
                break;
            default:
                // ReFS and the DVR file system have no map until their readers give one.
                break;
            }
        }
    })();
    vtMain->EndUpdate();
    // A known file system can end up without rows, for example when its structure could not be
    // read. The tree is then hidden, while the panel and its caption stay.
    vtMain->setVisible(vtMain->RootNodeCount() > 0);
    UpdateRightInfoAction();
    UpdatePropertiesAction();
}

// A physical drive has one drawn node per volume through OnDrawNode; the other maps give text per
// cell through OnGetNodeData. Each branch sets one callback and clears the other, so a refill
// leaves no old handler behind. Height 80 holds the four lines of DrawPhysicalNode, the last of
// which ends at 57 + 18 = 75.
void TfHexViewer::SetRightInfo()
{
    vtMain->DeleteColumns();
    if (FTableState == tsPhysical) {
        vtMain->SetNodeHeight(80);
        vtMain->OnGetNodeData = nullptr;
        vtMain->OnDrawNode = Guarded([this](QPainter& ACanvas, const QRectF& ARect, TVirtualNode* ANode,
                                            bool ASelected) { DrawPhysicalNode(ACanvas, ARect, ANode, ASelected); });
    } else {
        vtMain->SetNodeHeight(TVirtualTree::GetDefaultNodeHeight());
        vtMain->OnGetNodeData =
            Guarded([this](TVirtualNode* ANode, int32_t AColumn, bool ASelected, QString& AText, bool& ASpan,
                           QRgb& AColor) { GetNodeData(ANode, AColumn, ASelected, AText, ASpan, AColor); });
        vtMain->OnDrawNode = nullptr;
        vtMain->AddColumn(130);
    }
    vtMain->AddColumn(0);
}

// Roots with their child counts; children come when a root first opens, so that large sets
// cost nothing until they are looked at.
void TfHexViewer::AddRoots(const std::vector<int64_t>& AChildCounts, const std::vector<bool>& ASpans)
{
    // The three lists run parallel to the root nodes, so the loop stops at the first node that
    // cannot be added instead of pushing entries that have no node. ASpans may be shorter than the
    // counts: a missing entry counts as true, which lets the root's text run across both columns.
    for (size_t I = 0; I < AChildCounts.size(); ++I) {
        TVirtualNode* Node = vtMain->AddNode(nullptr);
        if (Node == nullptr)
            break;
        FRootRows.push_back(std::max<int64_t>(AChildCounts[I], 0));
        FRootSpans.push_back(I < ASpans.size() ? ASpans[I] : true);
        FRootTruncated.push_back(false);
        Node->SetChildrenToCome(AChildCounts[I] > 0);
    }
}

// Runs when a node is about to open. Only roots have children, so other nodes are ignored. The
// count comes from FRootRows, cut to what one node can hold. The new nodes carry no data; their
// content is looked up by index when it is needed.
void TfHexViewer::AddChildrenOf(TVirtualNode* ANode)
{
    if (ANode == nullptr || ANode->ParentNode() != nullptr)
        return;
    const auto Root = static_cast<size_t>(ANode->GetIndex());
    if (Root >= FRootRows.size())
        return;
    vtMain->AddNodes(ANode, std::min<int64_t>(FRootRows[Root], TVirtualNodeList::cMaxCount));
}

// Text and colour of one cell. RowCells fills both columns at once and the one asked for is
// picked. An exception leaves the cell empty instead of escaping into the tree's painting.
void TfHexViewer::GetNodeData(TVirtualNode* ANode, int32_t AColumn, bool ASelected, QString& AText, bool& ASpan,
                              QRgb& AColor)
{
    AText.clear();
    try {
        const bool IsRoot = ANode->ParentNode() == nullptr;
        const int64_t Root = IsRoot ? ANode->GetIndex() : ANode->ParentNode()->GetIndex();
        // Only the first column of a root can span. A root without an entry in FRootSpans counts
        // as spanning.
        ASpan = IsRoot && AColumn == 0 && (static_cast<size_t>(Root) >= FRootSpans.size() || FRootSpans[Root]);
        const bool Focused = vtMain->IsFocused();
        if (!ASelected)
            AColor = AColumn == 0 ? cValueColor : cCaptionColor;
        else if (Focused)
            AColor = AColumn == 0 ? 0xFF000000 : 0xFF6D6D6D;
        else
            AColor = 0xFF010101;
        QString Column0;
        QString Column1;
        QRgb Color1 = AColor;
        // Color1 starts as the normal colour of the cell, so the red that RowCells sets on a
        // truncation row also wins over the selection colour. It is used for the second column
        // only.
        RowCells(Root, IsRoot ? -1 : ANode->GetIndex(), Column0, Column1, Color1);
        if (AColumn == 0) {
            AText = Column0;
        } else {
            AText = Column1;
            AColor = Color1;
        }
    } catch (...) {
        AText.clear();
    }
}

// The same texts without the tree's paint state: the colour of the second column starts as
// cCaptionColor whether or not the row is selected. ANode must not be null, and unlike in
// GetNodeData exceptions reach the caller.
void TfHexViewer::RowTexts(TVirtualNode* ANode, QString& AColumn0, QString& AColumn1, QRgb& AColor1)
{
    const bool IsRoot = ANode->ParentNode() == nullptr;
    const int64_t Root = IsRoot ? ANode->GetIndex() : ANode->ParentNode()->GetIndex();
    AColumn0.clear();
    AColumn1.clear();
    AColor1 = cCaptionColor;
    RowCells(Root, IsRoot ? -1 : ANode->GetIndex(), AColumn0, AColumn1, AColor1);
}

// The sector a row leads to, or -1 if ANode is null, the row has no place of its own or the lookup
// throws.
int64_t TfHexViewer::RowGoTo(TVirtualNode* ANode)
{
    if (ANode == nullptr)
        return -1;
    const bool IsRoot = ANode->ParentNode() == nullptr;
    const int64_t Root = IsRoot ? ANode->GetIndex() : ANode->ParentNode()->GetIndex();
    try {
        return RowSector(Root, IsRoot ? -1 : ANode->GetIndex());
    } catch (...) {
        return -1;
    }
}

void TfHexViewer::actRightInfoGoToExecute()
{
    HideSearch();
    // Rows without a target, such as most headings, give -1 and leave the view where it is. The
    // sector counts from the start of the viewed object, not from the start of the physical drive.
    const int64_t Sector = RowGoTo(vtMain->SelectedNode());
    if (Sector >= 0)
        bhMain->GoToSector(Sector, true);
}

namespace {

// Element I of a list, or nothing.
template <typename TList>
const typename TList::value_type* At(const TList& AList, int64_t AIndex)
{
    // The negative test has to come before the cast, which would turn -1 into a huge index. The
    // pointer is good only until the list changes. As the address of an element is taken, the
    // function cannot be used on a std::vector<bool>.
    if (AIndex < 0 || static_cast<size_t>(AIndex) >= AList.size())
        return nullptr;
    return &AList[static_cast<size_t>(AIndex)];
}

// An ID that is not listed gives an empty name, and the row then shows only its block number.
const char* HFSFileName(int64_t AID)
{
    switch (AID) {
    case 3:
        return "Extents";
    case 4:
        return "Catalog";
    case 6:
        return "Allocation";
    case 7:
        return "Startup";
    case 8:
        return "Attributes";
    case 17:
        return "Journal";
    default:
        return "";
    }
}

// The positions in these three lists are the root numbers that AddRoots, RowCells and RowSector
// work with. A name added or moved here needs the same change in the child counts and in the cases
// of both methods.
constexpr const char* cExtRoots[] = {"Groups", "Superblocks", "Group descriptors", "Block bitmaps", "Inode bitmaps",
                                     "Inodes", "Data"};
constexpr const char* cXFSRoots[] = {"Groups", "Superblocks", "Free space", "Inodes", "Free list", "Journal"};
constexpr const char* cUFSRoots[] = {"Groups", "Superblocks", "Group descriptors", "Inodes"};

} // namespace

// Fills PhysicalVolumes only when it is empty, so a list that came with THexViewerInfo or from an
// earlier call keeps its order. Volumes are roots without children, and the node's index is the
// index in this list; DrawPhysicalNode, RowSector and ShowVolumeProperties rely on that.
void TfHexViewer::FillPhysicalStructure()
{
    std::vector<int32_t>& Volumes = FHexViewerInfo.PhysicalVolumes;
    if (Volumes.empty()) {
        const std::vector<int32_t> Numbers = Drives->GetPhysicalDriveVolumes(FHexViewerInfo.DriveInfo, false);
        for (const int32_t Number : Numbers) {
            if (Drives->IsWrongNumber(Number))
                continue;
            const int64_t First = Drives->List[static_cast<size_t>(Number)].FirstSector;
            // Insertion sort by first sector: the position walks back as long as the volume before
            // it begins later. Volumes found at 2048, 8192 and 4096 end up as 2048, 4096, 8192.
            // The strict comparison keeps volumes with the same first sector in the order in which
            // they were found.
            auto Position = Volumes.end();
            while (Position != Volumes.begin() &&
                   Drives->List[static_cast<size_t>(*(Position - 1))].FirstSector > First)
                --Position;
            Volumes.insert(Position, Number);
        }
    }
    lblRightInfo->setText(Volumes.empty() ? Text(Lang::s_HexViewer, 44, "No partitions were found.")
                                          : Text(Lang::s_HexViewer, 43, "Partitions"));
    AddRoots(std::vector<int64_t>(Volumes.size(), 0));
}

void TfHexViewer::DrawPhysicalNode(QPainter& ACanvas, const QRectF& ARect, TVirtualNode* ANode, bool)
{
    const int32_t* Number = At(FHexViewerInfo.PhysicalVolumes, ANode->GetIndex());
    if (Number == nullptr || Drives == nullptr || Drives->IsWrongNumber(*Number))
        return;
    const TDriveInfo& Volume = Drives->List[static_cast<size_t>(*Number)];
    const double L = ARect.left();
    const double T = ARect.top();
    const double W = ARect.width();
    if (SystemIcons != nullptr)
        ACanvas.drawPixmap(QRectF(L + 8, T + 3, 32, 32), SystemIcons->GetBitmap(Volume.DriveIcon, 32), QRectF());
    TVirtualTreeTextLayout& Layout = vtMain->TextLayout();
    Layout.Draw(ACanvas, QRectF(L + 48, T + 3, W - 56, 18), Q(Volume.Caption), cValueColor);
    const std::string Name = Drives->GetSystemNameBySystem(*Number, false);
    const std::string Size = GetSizeCaption(Drives->GetSize(*Number));
    Layout.Draw(ACanvas, QRectF(L + 48, T + 21, W - 56, 18),
                Q(Name.empty() ? Size : FormatText("%s [%s]", {Size, Name})), cCaptionColor);
    Layout.Draw(ACanvas, QRectF(L + 8, T + 39, W - 16, 18), Q(Drives->GetDriveTypeCaption(*Number)), cCaptionColor);
    Layout.Draw(
        ACanvas, QRectF(L + 8, T + 57, W - 16, 18),
        Q(FormatText(Lang::s_Goto[10].empty() ? "Sector: %s" : Lang::s_Goto[10], {FormatNumber(Volume.FirstSector)})),
        cCaptionColor);
}

// The roots are boot sectors, FATs, data area and root directory. The last two have no children
// and show their own sector in the second column, so their text must not span.
void TfHexViewer::FillFATStructure(bool AExFAT)
{
    const PDriveInfo Drive = FHexViewerInfo.DriveInfo;
    FATStructure = {};
    int32_t Count = 0;
    int64_t First = 0;
    int64_t Size = 0;
    if (AExFAT) {
        // exFAT keeps the backup of its boot region from sector 12 on, and FAT32 usually has its
        // backup boot sector at 6. FAT12 and FAT16 have no backup, so their list keeps one entry.
        FATStructure.BootSectors = {0, 12};
        Count = Drive->exFATInfo.FATCount;
        First = Drive->exFATInfo.FATFirstSector;
        Size = Drive->exFATInfo.FATSize;
        FATStructure.DataArea = Drive->exFATInfo.DataFirstSector;
        FATStructure.RootDir = Drive->exFATInfo.RootDirFirstSector;
    } else {
        FATStructure.BootSectors = {0};
        if (Drive->FileSystem == fsFAT32)
            FATStructure.BootSectors.push_back(6);
        Count = Drive->FATInfo.FATCount;
        First = Drive->FATInfo.FATFirstSector;
        Size = Drive->FATInfo.FATSize;
        FATStructure.DataArea = Drive->FATInfo.DataFirstSector;
        FATStructure.RootDir = Drive->FATInfo.RootDirFirstSector;
    }
    // A count from a damaged boot sector stays small: FATs beyond the drive are not listed.
    for (int32_t I = 0; I < Count && I < 256; ++I) {
        // The FATs follow each other without a gap: with the first at 32 and a size of 1000 they
        // lie at 32 and 1032. When the drive's sector count is not known the end test is off, and
        // only the cap of 256 bounds the list.
        const int64_t Sector = First + I * Size;
        if (Sector >= Drive->SectorsCount && Drive->SectorsCount > 0)
            break;
        FATStructure.FAT.push_back(Sector);
    }
    AddRoots(
        {static_cast<int64_t>(FATStructure.BootSectors.size()), static_cast<int64_t>(FATStructure.FAT.size()), 0, 0},
        {true, true, false, false});
    for (int I = 0; I < 2; ++I)
        if (TVirtualNode* Node = vtMain->RootNodes()[static_cast<size_t>(I)])
            Node->SetIsExpanded(true);
}

void TfHexViewer::FillNTFSStructure()
{
    PDriveInfo Drive = FHexViewerInfo.DriveInfo;
    NTFSStructure = {};
    // NTFS keeps the copy of its boot sector in the last sector of the volume. The max avoids a
    // negative entry when the sector count is 0.
    NTFSStructure.BootSectors = {0, std::max<int64_t>(Drive->SectorsCount - 1, 0)};
    // The record list lives in the drive's NTFSInfo, so it is built here only if nothing has done
    // so before.
    if (!Drive->NTFSInfo.IsMFTStructureFilled && NTFS != nullptr)
        NTFS->FillMFTStructure(Drive);
    const int64_t BPS = BytesPerSector();
    const int64_t RecordSize = Drive->NTFSInfo.MFTRecordSize;
    // Runs of records that follow each other on the disk; a record shorter than a sector is
    // placed by its byte position (sector and offset), so such records group as well.
    int64_t Previous = -1;
    const std::vector<::TMFTRecord>& Records = Drive->NTFSInfo.MFTStructure;
    for (size_t I = 0; I < Records.size(); ++I) {
        // With 512-byte sectors and 1024-byte records, records at sectors 100, 102 and 200 have
        // the positions 51200, 52224 and 102400. The first step is 1024 and stays in the run, the
        // second is larger and opens a new one. With 4096-byte sectors four records share a sector
        // at offsets 0, 1024, 2048 and 3072 and still form one run.
        const int64_t Position = Records[I].Sector * BPS + Records[I].Offset;
        if (NTFSStructure.MFT.empty() || Position - Previous != RecordSize)
            NTFSStructure.MFT.emplace_back();
        NTFSStructure.MFT.back().push_back({static_cast<int64_t>(I), Records[I].Sector});
        Previous = Position;
    }
    // Root 0 holds the boot sector and its copy, so run n becomes root n + 1. RowCells, RowSector
    // and LoadNTFSPropertiesFile subtract the 1 again. The run roots do not span, because they may
    // show a fragment number in the second column.
    std::vector<int64_t> Counts = {2};
    std::vector<bool> Spans = {true};
    for (const TMFTRecords& Run : NTFSStructure.MFT) {
        Counts.push_back(static_cast<int64_t>(Run.size()));
        Spans.push_back(false);
    }
    AddRoots(Counts, Spans);
}

void TfHexViewer::FillHFSStructure()
{
    // General fills a variant, which is taken over only if it holds the expected type; otherwise
    // the member keeps the value it had. The methods for Btrfs, ZFS, UFS, VMFS and APFS follow the
    // same pattern, some of them adding no roots in that case.
    TFileSystemStructure Result;
    General->FillStructure(FHexViewerInfo.DriveInfo, Result);
    if (const auto* Structure = std::get_if<THFSStructure>(&Result))
        HFSStructure = *Structure;
    AddRoots({static_cast<int64_t>(HFSStructure.VolumeHeaders.size()),
              static_cast<int64_t>(HFSStructure.SystemFiles.size())});
}

void TfHexViewer::FillExtXStructure()
{
    PDriveInfo Drive = FHexViewerInfo.DriveInfo;
    ExtXStructure = {};
    if (ExtX == nullptr || !ExtX->IsSystemFilled(Drive))
        return;
    ExtX->FillGroups(Drive, false, ExtXStructure.Groups);
    // On volumes with sparse superblocks not every group has a copy. This list of group numbers
    // turns row n under the superblock and descriptor roots back into its group.
    for (size_t I = 0; I < ExtXStructure.Groups.size(); ++I)
        if (ExtXStructure.Groups[I].HasSuperBlockCopy)
            ExtXStructure.SuperBlockGroups.push_back(static_cast<uint32_t>(I));
    const auto G = static_cast<int64_t>(ExtXStructure.Groups.size());
    const auto S = static_cast<int64_t>(ExtXStructure.SuperBlockGroups.size());
    // With flexible block groups the bitmaps and inode tables of F groups lie together, starting
    // in the first group of the set, so those three roots get one row per set. 20 groups with F =
    // 16 give K = (20 + 15) / 16 = 2 rows, for groups 0 and 16. The max turns an unset size into
    // 1, and K then equals G.
    const int64_t F = std::max<int64_t>(Drive->ExtXInfo.FlexibleBlockGroupsSize, 1);
    const int64_t K = (G + F - 1) / F;
    AddRoots({G, S, S, K, K, K, G});
}

void TfHexViewer::FillXFSStructure()
{
    const TXFSInfo& Info = FHexViewerInfo.DriveInfo->XFSInfo;
    // The first five roots have one child per allocation group. The journal root is added only
    // when a journal block is known, and it has one row per journal block.
    std::vector<int64_t> Counts(5, Info.AGCount);
    if (Info.JournalBlock > 0)
        Counts.push_back(Info.JournalSize);
    AddRoots(Counts);
}

void TfHexViewer::FillReiserFSStructure()
{
    const TReiserFSInfo& Info = FHexViewerInfo.DriveInfo->ReiserFSInfo;
    ReiserFSStructure = {};
    const int64_t B = Info.BlockSize;
    if (B > 0) {
        // A bitmap block has one bit for each block it covers. At 4096 bytes that is 32768 blocks,
        // so 100000 blocks need 4 bitmaps. The first comes right after the superblock, at 65536 /
        // 4096 + 1 = 17; the others stand at the start of the range they cover, at 32768, 65536
        // and 98304.
        const int64_t PerBitmap = B * 8;
        const int64_t Count = (int64_t(Info.TotalBlockCount) + PerBitmap - 1) / PerBitmap;
        for (int64_t I = 0; I < Count; ++I)
            ReiserFSStructure.Bitmaps.push_back(static_cast<uint32_t>(I == 0 ? 65536 / B + 1 : I * PerBitmap));
    }
    AddRoots({0, 0, 0, static_cast<int64_t>(ReiserFSStructure.Bitmaps.size())}, {false, false, false, true});
}

void TfHexViewer::FillBtrfsStructure()
{
    TFileSystemStructure Result;
    General->FillStructure(FHexViewerInfo.DriveInfo, Result);
    if (const auto* Structure = std::get_if<TBtrfsStructure>(&Result))
        BtrfsStructure = *Structure;
    AddRoots({static_cast<int64_t>(BtrfsStructure.size())});
    if (vtMain->RootNodeCount() > 0 && !BtrfsStructure.empty())
        vtMain->RootNodes()[0]->SetIsExpanded(true);
}

void TfHexViewer::FillZFSStructure()
{
    TFileSystemStructure Result;
    General->FillStructure(FHexViewerInfo.DriveInfo, Result);
    if (const auto* Structure = std::get_if<TZFSStructure>(&Result)) {
        ZFSStructure = *Structure;
        // Four labels with 131 rows each: blank space, boot header, info and the uberblocks 0 to
        // 127. RowCells and RowSector test against the same 131 before they use I - 3 as the
        // uberblock's number.
        AddRoots({131, 131, 131, 131});
    }
}

void TfHexViewer::FillUFSStructure()
{
    TFileSystemStructure Result;
    General->FillStructure(FHexViewerInfo.DriveInfo, Result);
    if (const auto* Structure = std::get_if<TUFSStructure>(&Result))
        UFSStructure = *Structure;
    // Without any group no root is added, and FillRightInfo then hides the tree.
    if (!UFSStructure.empty())
        AddRoots(std::vector<int64_t>(4, static_cast<int64_t>(UFSStructure.size())));
}

void TfHexViewer::FillVMFSStructure()
{
    TFileSystemStructure Result;
    General->FillStructure(FHexViewerInfo.DriveInfo, Result);
    const auto* Structure = std::get_if<TVMFSStructure>(&Result);
    if (Structure == nullptr)
        return;
    VMFSStructure = *Structure;
    // The volume header and the LVM information, then one root per datastore with its files.
    std::vector<int64_t> Counts = {0, 0};
    // Extent n becomes root n + 2, behind the two single rows; RowCells and RowSector subtract the
    // 2 again. No root spans, since each shows a sector in the second column.
    for (const TVMFSStructureExtent& Extent : VMFSStructure.Extents)
        Counts.push_back(static_cast<int64_t>(Extent.Files.size()));
    AddRoots(Counts, std::vector<bool>(Counts.size(), false));
}

void TfHexViewer::FillAPFSStructure()
{
    TFileSystemStructure Result;
    General->FillStructure(FHexViewerInfo.DriveInfo, Result);
    const auto* Structure = std::get_if<TAPFSStructure>(&Result);
    if (Structure == nullptr)
        return;
    APFStructure = *Structure;
    // Root 0 is the container and volume n is root n + 1. Each has four children, whose order is
    // set by the Names and Values arrays in RowCells and by the Values arrays in RowSector. Only
    // the container spans, because a volume shows its name in the second column.
    std::vector<int64_t> Counts(APFStructure.Volumes.size() + 1, 4);
    std::vector<bool> Spans(Counts.size(), false);
    Spans[0] = true;
    AddRoots(Counts, Spans);
}

void TfHexViewer::FillFileStructure()
{
    FileFragments.clear();
    TFile& File = FHexViewerInfo.aFile;
    const TFileInfo& Info = File.FileInfo;
    if (Info.aSize > 0) {
        // Such a file is shown as one run built from FirstCluster, with its size rounded up to
        // sectors: 1000 bytes at 512 per sector give N = 2. No fragment list is asked for.
        if (Info.aDeepAnalyse) {
            if (!Drives->IsWrongNumber(Info.aDriveNumber)) {
                const int64_t S =
                    std::max<int32_t>(Drives->List[static_cast<size_t>(Info.aDriveNumber)].BytesPerSector, 1);
                const int64_t N = (Info.aSize + S - 1) / S;
                if (N > 0)
                    FileFragments.push_back({Info.FirstCluster, 0, N});
            }
        } else if (FHexViewerInfo.DriveInfo->FileSystem != fsHikvisionFS) {
            bool Resident = false;
            General->GetFileFragments(File, FileFragments, Resident, -1);
        }
    }
    lblRightInfo->setText(FileFragments.empty() ? Text(Lang::s_HexViewer, 47, "The file has no fragments to show.")
                                                : Text(Lang::s_HexViewer, 46, "File fragments"));
    // The whole map stays near cMaxFileRows rows; a fragment that reaches the cap keeps at least
    // 11 rows, the last of them the truncation row.
    auto Total = static_cast<int64_t>(FileFragments.size());
    std::vector<int64_t> Counts;
    std::vector<bool> Truncated;
    for (const TFileFragment& Fragment : FileFragments) {
        // Total starts with one row per fragment and grows by the rows granted. If the cap were
        // 1000, fragments of 900 and 500 sectors would bring Total to 2 + 900 = 902, and the
        // second would get max(1000 - 902, 11) = 98 rows, the last one reading [Truncated]. A
        // fragment of 5 sectors beyond the cap keeps its 5 rows, as min picks Wanted, and is not
        // marked as cut.
        const int64_t Wanted = std::max<int64_t>(Fragment.SectorCount, 0);
        int64_t Rows = Wanted;
        if (Total + Wanted > cMaxFileRows)
            Rows = std::max<int64_t>(std::min(Wanted, std::max<int64_t>(cMaxFileRows - Total, 11)), 0);
        Total += Rows;
        Counts.push_back(Rows);
        Truncated.push_back(Rows < Wanted);
    }
    AddRoots(Counts, std::vector<bool>(Counts.size(), false));
    // AddRoots has just filled this list with false, so the real flags can be stored only after
    // it.
    FRootTruncated = Truncated;
}

// Texts of one row. AChild below 0 means the root itself, otherwise it is the child's index. The
// strings arrive empty, and a row without an entry leaves them so. This is the twin of RowSector:
// here a place is named in the units of the file system, often blocks, and there the same row
// becomes a sector of the view.
void TfHexViewer::RowCells(int64_t ARoot, int64_t AChild, QString& AColumn0, QString& AColumn1, QRgb& AColor1)
{
    const PDriveInfo Drive = FHexViewerInfo.DriveInfo;
    const bool IsRoot = AChild < 0;
    const int64_t I = AChild;
    switch (FTableState) {
    case tsFAT:
    case tsExFAT:
        if (ARoot == 0) {
            if (IsRoot)
                AColumn0 = QStringLiteral("Boot sector");
            else if (const int64_t* Sector = At(FATStructure.BootSectors, I)) {
                AColumn0 = I == 0 ? QStringLiteral("Main") : QStringLiteral("Copy");
                AColumn1 = Numbered("Sector", *Sector);
            }
        } else if (ARoot == 1) {
            if (IsRoot)
                AColumn0 = QStringLiteral("FAT table");
            else if (const int64_t* Sector = At(FATStructure.FAT, I)) {
                AColumn0 = QStringLiteral("FAT %1").arg(I);
                AColumn1 = Numbered("Sector", *Sector);
            }
        } else if (ARoot == 2) {
            // Both names stand for the same value, the first sector of the data area; on exFAT the
            // row is listed as the allocation bitmap.
            AColumn0 = FTableState == tsExFAT ? QStringLiteral("Allocation Bitmap") : QStringLiteral("Data area");
            AColumn1 = Numbered("Sector", FATStructure.DataArea);
        } else if (ARoot == 3) {
            AColumn0 = QStringLiteral("Root directory");
            AColumn1 = Numbered("Sector", FATStructure.RootDir);
        }
        break;
    case tsNTFS:
        if (ARoot == 0) {
            if (IsRoot)
                AColumn0 = QStringLiteral("Boot sector");
            else if (const int64_t* Sector = At(NTFSStructure.BootSectors, I)) {
                AColumn0 = I == 0 ? QStringLiteral("Main") : QStringLiteral("Copy");
                AColumn1 = Numbered("Sector", *Sector);
            }
        } else if (const TMFTRecords* Run = At(NTFSStructure.MFT, ARoot - 1)) {
            if (IsRoot) {
                AColumn0 = QStringLiteral("MFT");
                // A fragment number is shown only if the MFT is split into at least two runs.
                // Numbers start at 0, so root 1 is fragment 0.
                if (NTFSStructure.MFT.size() >= 2)
                    AColumn1 = QStringLiteral("[Fragment %1]").arg(ARoot - 1);
            } else if (const TMFTRecord* Record = At(*Run, I)) {
                AColumn0 = QString::number(I);
                AColumn1 = Numbered("Sector", Record->SectorNumber);
            }
        }
        break;
    case tsHFS:
        if (ARoot == 0) {
            if (IsRoot)
                AColumn0 = QStringLiteral("Boot sector");
            else if (const int64_t* Sector = At(HFSStructure.VolumeHeaders, I)) {
                AColumn0 = I == 0 ? QStringLiteral("Main") : QStringLiteral("Copy");
                AColumn1 = Numbered("Sector", *Sector);
            }
        } else if (ARoot == 1) {
            if (IsRoot)
                AColumn0 = QStringLiteral("System files");
            else if (const THFSSystemFileOffset* File = At(HFSStructure.SystemFiles, I)) {
                AColumn0 = QLatin1String(HFSFileName(File->ID));
                AColumn1 = Numbered("Block", File->Block);
            }
        }
        break;
    case tsExtX: {
        if (ARoot < 0 || ARoot >= 7)
            break;
        if (IsRoot) {
            AColumn0 = QLatin1String(cExtRoots[ARoot]);
            break;
        }
        const int64_t F = std::max<int64_t>(Drive->ExtXInfo.FlexibleBlockGroupsSize, 1);
        // Turns a row into its group. Superblock and descriptor rows go through SuperBlockGroups,
        // bitmap and inode rows stand for the first group of a flexible set, and the other rows
        // are the groups themselves. With F = 16, row 1 of the block bitmaps is group 16. A
        // missing list entry gives -1 and leaves the row empty.
        const int64_t Group =
            (ARoot == 1 || ARoot == 2)
                ? (At(ExtXStructure.SuperBlockGroups, I) != nullptr ? *At(ExtXStructure.SuperBlockGroups, I) : -1)
            : (ARoot >= 3 && ARoot <= 5) ? I * F
                                         : I;
        if (Group < 0)
            break;
        AColumn0 = QStringLiteral("Group %1").arg(Group);
        // The main superblock sits at byte 1024 whatever the block size is, so it is given in
        // bytes. As a block it would be 1 with 1 KiB blocks but 0 with larger ones.
        if (ARoot == 1 && I == 0)
            AColumn1 = Numbered("Byte", 1024);
        else {
            int64_t Value = -1;
            const int64_t BPG = Drive->ExtXInfo.BlocksPerGroup;
            const int64_t First = Drive->ExtXInfo.FirstDataBlock;
            const TExtXGroup* Info = At(ExtXStructure.Groups, Group);
            switch (ARoot) {
            case 0:
            case 1:
                Value = First + Group * BPG;
                break;
            case 2:
                // The first row asks ExtX for the main descriptor table. In the other groups the
                // copy comes right after the superblock copy, hence the block after the group's
                // start.
                Value = I == 0 ? static_cast<int64_t>(ExtX->GetMainGroupDescriptorsLocation(Drive))
                               : First + Group * BPG + 1;
                break;
            case 3:
                Value = Info ? Info->BlockBitmapLocation : -1;
                break;
            case 4:
                Value = Info ? Info->InodeBitmapLocation : -1;
                break;
            case 5:
                Value = Info ? Info->InodesLocation : -1;
                break;
            default:
                Value = Info ? Info->DataLocation : -1;
                break;
            }
            if (Value >= 0)
                AColumn1 = Numbered("Block", Value);
        }
        break;
    }
    case tsXFS: {
        const TXFSInfo& Info = Drive->XFSInfo;
        if (ARoot < 0 || ARoot >= 6)
            break;
        if (IsRoot) {
            AColumn0 = QLatin1String(cXFSRoots[ARoot]);
            break;
        }
        if (ARoot == 5) {
            AColumn0 = Numbered("Block", I);
            // The place comes from RowSector, so the text and the jump target cannot differ. If
            // the block cannot be converted, the second column stays empty.
            const int64_t Sector = RowSector(ARoot, AChild);
            if (Sector >= 0)
                AColumn1 = Numbered("Sector", Sector);
            break;
        }
        AColumn0 = QStringLiteral("Group %1").arg(Q(FormatNumber(I)));
        if (ARoot == 0)
            AColumn1 = Numbered("Block", I * static_cast<int64_t>(Info.AGSize));
        else
            AColumn1 = Numbered("Sector", RowSector(ARoot, AChild));
        break;
    }
    case tsReiserFS: {
        const int64_t B = Drive->ReiserFSInfo.BlockSize;
        if (ARoot == 0 && IsRoot) {
            AColumn0 = QStringLiteral("Boot sector");
            AColumn1 = QStringLiteral("Block %1").arg(0);
        } else if (ARoot == 1 && IsRoot) {
            AColumn0 = QStringLiteral("Superblock");
            AColumn1 = QStringLiteral("Block %1").arg(SafeDiv(65536, B));
        } else if (ARoot == 2 && IsRoot) {
            AColumn0 = QStringLiteral("Journal");
            AColumn1 = QStringLiteral("Block %1").arg(Drive->ReiserFSInfo.JournalBlock);
        } else if (ARoot == 3) {
            if (IsRoot)
                AColumn0 = QStringLiteral("Block bitmaps");
            else if (const uint32_t* Block = At(ReiserFSStructure.Bitmaps, I)) {
                AColumn0 = QStringLiteral("Bitmap %1").arg(I);
                AColumn1 = Numbered("Block", *Block);
            }
        }
        break;
    }
    case tsBtrfs:
        if (IsRoot)
            AColumn0 = QStringLiteral("SuperBlock");
        else if (const TBtrfsStructureRecord* Record = At(BtrfsStructure, I)) {
            AColumn0 = Q(Record->Name);
            AColumn1 = Numbered("Sector", Record->Address);
        }
        break;
    case tsZFS:
        if (IsRoot)
            AColumn0 = QStringLiteral("Vdev label %1").arg(ARoot);
        else if (ARoot >= 0 && ARoot < 4 && I >= 0 && I < 131) {
            AColumn0 = I == 0   ? QStringLiteral("Blank space")
                       : I == 1 ? QStringLiteral("Boot header")
                       : I == 2 ? QStringLiteral("Info")
                                : QStringLiteral("Uberblock %1").arg(I - 3);
            AColumn1 = Numbered("Sector", RowSector(ARoot, AChild));
        }
        break;
    case tsUFS:
        if (ARoot < 0 || ARoot >= 4)
            break;
        if (IsRoot)
            AColumn0 = QLatin1String(cUFSRoots[ARoot]);
        else if (const TUFSStructureGroup* Group = At(UFSStructure, I)) {
            AColumn0 = QStringLiteral("Group %1").arg(Q(FormatNumber(I)));
            // Indexed by the root number, so the order has to follow cUFSRoots. RowSector has the
            // same array and needs the same change.
            const int64_t Values[] = {Group->Offset, Group->SuperBlock, Group->DescriptorGroup, Group->Inodes};
            AColumn1 = Numbered("Block", Values[ARoot]);
        }
        break;
    case tsVMFS:
        if (ARoot < 2) {
            if (IsRoot) {
                AColumn0 = ARoot == 0 ? QStringLiteral("VolumeInfo") : QStringLiteral("LVMInfo");
                AColumn1 = Numbered("Sector", ARoot == 0 ? VMFSStructure.VolumeInfo : VMFSStructure.LVMInfo);
            }
        } else if (const TVMFSStructureExtent* Extent = At(VMFSStructure.Extents, ARoot - 2)) {
            if (IsRoot) {
                AColumn0 = Q(Extent->Name);
                AColumn1 = Numbered("Sector", Extent->Address);
            } else if (const TVMFSStructureFile* File = At(Extent->Files, I)) {
                AColumn0 = Q(File->Name);
                AColumn1 = Numbered("Sector", File->Address);
            }
        }
        break;
    case tsAPFS:
        if (ARoot == 0) {
            if (IsRoot)
                AColumn0 = QStringLiteral("Container");
            else if (I >= 0 && I < 4) {
                const char* Names[] = {"Superblock", "Object map", "Checkpoint desc.", "Checkpoint data"};
                const TAPFSContainerStructure& C = APFStructure.Container;
                const int64_t Values[] = {C.Superblock, C.ObjectMap, C.CheckpointDescriptor, C.CheckpointData};
                AColumn0 = QLatin1String(Names[I]);
                AColumn1 = Numbered("Block", Values[I]);
            }
        } else if (const TAPFSVolumeStructure* Volume = At(APFStructure.Volumes, ARoot - 1)) {
            if (IsRoot) {
                AColumn0 = QStringLiteral("Volume %1").arg(ARoot - 1);
                AColumn1 = Q(Volume->VolumeName);
            } else if (I >= 0 && I < 4) {
                const char* Names[] = {"Superblock", "Object map", "Extents", "Snapshots"};
                const int64_t Values[] = {Volume->Superblock, Volume->ObjectMap, Volume->ExtentTree,
                                          Volume->SnapshotTree};
                AColumn0 = QLatin1String(Names[I]);
                AColumn1 = Numbered("Block", Values[I]);
            }
        }
        break;
    case tsFile:
        // FRootRows and FRootTruncated have the same indexes as the fragments, which is how the
        // last row of a cut fragment is told from a sector row. Sector rows name the sector on the
        // drive; a sparse run, marked by a negative FirstSectorInDrive, has none to name.
        if (const TFileFragment* Fragment = At(FileFragments, ARoot)) {
            if (IsRoot) {
                AColumn0 = QStringLiteral("Fragment %1").arg(ARoot);
                AColumn1 = QStringLiteral("[%1 sectors]").arg(Fragment->SectorCount);
            } else if (FRootTruncated[static_cast<size_t>(ARoot)] && I == FRootRows[static_cast<size_t>(ARoot)] - 1) {
                AColumn1 = QStringLiteral("[Truncated]");
                AColor1 = cTruncatedColor;
            } else {
                AColumn0 = QString::number(I);
                AColumn1 = Fragment->FirstSectorInDrive < 0 ? QStringLiteral("[Sparse]")
                                                            : Numbered("Sector", Fragment->FirstSectorInDrive + I);
            }
        }
        break;
    default:
        break;
    }
}

// Target sector of a row, counted from the start of the viewed object, or -1 for none. Block
// numbers become sectors as block * block size / bytes per sector: block 10 of 4096 bytes is
// sector 80 at 512. The numbering of roots and children has to match RowCells and the Fill
// methods.
int64_t TfHexViewer::RowSector(int64_t ARoot, int64_t AChild)
{
    const PDriveInfo Drive = FHexViewerInfo.DriveInfo;
    if (Drive == nullptr)
        return -1;
    const int64_t BPS = BytesPerSector();
    const bool IsRoot = AChild < 0;
    const int64_t I = AChild;
    switch (FTableState) {
    case tsPhysical:
        // A volume's FirstSector is used as it stands, since here the whole drive is in view and
        // not the volume.
        if (IsRoot)
            if (const int32_t* Number = At(FHexViewerInfo.PhysicalVolumes, ARoot))
                if (!Drives->IsWrongNumber(*Number))
                    return Drives->List[static_cast<size_t>(*Number)].FirstSector;
        return -1;
    case tsFAT:
    case tsExFAT:
        if (ARoot == 0 && !IsRoot)
            return At(FATStructure.BootSectors, I) ? *At(FATStructure.BootSectors, I) : -1;
        if (ARoot == 1 && !IsRoot)
            return At(FATStructure.FAT, I) ? *At(FATStructure.FAT, I) : -1;
        if (ARoot == 2)
            return FATStructure.DataArea;
        if (ARoot == 3)
            return FATStructure.RootDir;
        return -1;
    case tsNTFS:
        if (IsRoot)
            return -1;
        if (ARoot == 0)
            return At(NTFSStructure.BootSectors, I) ? *At(NTFSStructure.BootSectors, I) : -1;
        if (const TMFTRecords* Run = At(NTFSStructure.MFT, ARoot - 1))
            if (const TMFTRecord* Record = At(*Run, I))
                return Record->SectorNumber;
        return -1;
    case tsHFS:
        if (IsRoot)
            return -1;
        if (ARoot == 0)
            return At(HFSStructure.VolumeHeaders, I) ? *At(HFSStructure.VolumeHeaders, I) : -1;
        if (const THFSSystemFileOffset* File = At(HFSStructure.SystemFiles, I))
            return SafeDiv(static_cast<int64_t>(File->Block) * Drive->HFSInfo.BlockSize, BPS);
        return -1;
    case tsExtX: {
        if (IsRoot)
            return -1;
        const int64_t B = Drive->ExtXInfo.BlockSize;
        const int64_t BPG = Drive->ExtXInfo.BlocksPerGroup;
        // Group i begins at the first data block (1 on volumes of 1 KiB blocks) plus i groups.
        const int64_t First = Drive->ExtXInfo.FirstDataBlock;
        const int64_t F = std::max<int64_t>(Drive->ExtXInfo.FlexibleBlockGroupsSize, 1);
        int64_t Block = -1;
        // The formulas match those in RowCells. With 1 KiB blocks, First = 1 and 8192 blocks per
        // group, group 1 begins at block 8193, which is sector 8193 * 1024 / 512 = 16386.
        if (ARoot == 0)
            Block = I < static_cast<int64_t>(ExtXStructure.Groups.size()) ? First + I * BPG : -1;
        else if (ARoot == 1 || ARoot == 2) {
            const uint32_t* Group = At(ExtXStructure.SuperBlockGroups, I);
            if (Group == nullptr)
                return -1;
            // Byte 1024 is sector 2 at 512 bytes per sector. At 4096 the division gives 0, the
            // sector that contains the superblock.
            if (ARoot == 1 && I == 0)
                return SafeDiv(1024, BPS);
            Block = ARoot == 1 ? First + *Group * BPG
                    : I == 0   ? static_cast<int64_t>(ExtX->GetMainGroupDescriptorsLocation(Drive))
                               : First + *Group * BPG + 1;
        } else if (ARoot >= 3 && ARoot <= 6) {
            // Root 6 has one row per group, roots 3 to 5 one per flexible set, so only the latter
            // multiply the row by F.
            const TExtXGroup* Group = At(ExtXStructure.Groups, ARoot == 6 ? I : I * F);
            if (Group == nullptr)
                return -1;
            Block = ARoot == 3   ? Group->BlockBitmapLocation
                    : ARoot == 4 ? Group->InodeBitmapLocation
                    : ARoot == 5 ? Group->InodesLocation
                                 : Group->DataLocation;
        }
        return Block < 0 ? -1 : SafeDiv(Block * B, BPS);
    }
    case tsXFS: {
        if (IsRoot)
            return -1;
        const TXFSInfo& Info = Drive->XFSInfo;
        if (ARoot == 5) {
            // An XFS block number carries its allocation group in the upper bits, so it cannot
            // simply be multiplied by the block size; the conversion is left to the XFS reader.
            int64_t Sector = -1;
            if (XFS != nullptr && XFS->BlockNumberToSectorNumber(Drive, Info.JournalBlock + I, Sector))
                return Sector;
            return -1;
        }
        // A is the start of allocation group I. Its first sectors hold the superblock and the
        // headers for free space, inodes and free list, in the order of roots 1 to 4, hence A +
        // (ARoot - 1). With 1000 blocks of 4096 bytes per group and 512-byte sectors, group 2
        // starts at 16000 and its inode header, root 3, lies at 16002.
        const int64_t A = SafeDiv(I * static_cast<int64_t>(Info.AGSize) * Info.BlockSize, BPS);
        if (A < 0)
            return -1;
        return ARoot == 0 ? A : A + (ARoot - 1);
    }
    case tsReiserFS: {
        const int64_t B = Drive->ReiserFSInfo.BlockSize;
        if (ARoot == 0 && IsRoot)
            return 0;
        // 65536 is first brought down to a whole block, the same one RowCells shows: with
        // 4096-byte blocks that is block 16, or sector 128 at 512 bytes per sector.
        if (ARoot == 1 && IsRoot)
            return SafeDiv(SafeDiv(65536, B) * B, BPS);
        if (ARoot == 2 && IsRoot)
            return SafeDiv(int64_t(Drive->ReiserFSInfo.JournalBlock) * B, BPS);
        if (ARoot == 3 && !IsRoot)
            if (const uint32_t* Block = At(ReiserFSStructure.Bitmaps, I))
                return SafeDiv(int64_t(*Block) * B, BPS);
        return -1;
    }
    case tsBtrfs:
        if (const TBtrfsStructureRecord* Record = At(BtrfsStructure, I); Record && !IsRoot)
            return Record->Address;
        return -1;
    case tsZFS: {
        if (IsRoot || ARoot < 0 || ARoot >= 4 || I < 0 || I >= 131)
            return -1;
        const TZFSStructureRecord& Label = ZFSStructure[static_cast<size_t>(ARoot)];
        return I == 0 ? Label.Sector : I == 1 ? Label.BootHeader : I == 2 ? Label.Info : Label.Uberblocks[I - 3];
    }
    case tsUFS:
        if (const TUFSStructureGroup* Group = At(UFSStructure, I); Group && !IsRoot && ARoot >= 0 && ARoot < 4) {
            const int64_t Values[] = {Group->Offset, Group->SuperBlock, Group->DescriptorGroup, Group->Inodes};
            return SafeDiv(Values[ARoot] * Drive->UFSInfo.BlockSize, BPS);
        }
        return -1;
    case tsVMFS:
        if (ARoot < 2)
            return IsRoot ? (ARoot == 0 ? VMFSStructure.VolumeInfo : VMFSStructure.LVMInfo) : -1;
        if (const TVMFSStructureExtent* Extent = At(VMFSStructure.Extents, ARoot - 2)) {
            if (IsRoot)
                return Extent->Address;
            if (const TVMFSStructureFile* File = At(Extent->Files, I))
                return File->Address;
        }
        return -1;
    case tsAPFS: {
        if (IsRoot || I < 0 || I >= 4)
            return -1;
        int64_t Block = -1;
        if (ARoot == 0) {
            const TAPFSContainerStructure& C = APFStructure.Container;
            const int64_t Values[] = {C.Superblock, C.ObjectMap, C.CheckpointDescriptor, C.CheckpointData};
            Block = Values[I];
        } else if (const TAPFSVolumeStructure* Volume = At(APFStructure.Volumes, ARoot - 1)) {
            const int64_t Values[] = {Volume->Superblock, Volume->ObjectMap, Volume->ExtentTree, Volume->SnapshotTree};
            Block = Values[I];
        }
        return Block < 0 ? -1 : SafeDiv(Block * Drive->APFSInfo.BlockSize, BPS);
    }
    case tsFile:
        // The view shows the file and not the drive, so the target is a sector within the file,
        // although the row's text names the sector on the drive. In a run that starts at file
        // sector 10, row 3 leads to 13. This works for sparse runs as well.
        if (const TFileFragment* Fragment = At(FileFragments, ARoot); Fragment && !IsRoot)
            return Fragment->FirstSectorInFile + I;
        return -1;
    default:
        return -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Opening the window
// ---------------------------------------------------------------------------------------------

void SetHexViewerFileLocation(std::function<std::string(const TFile& AFile)> AHandler)
{
    FileLocation = std::move(AHandler);
}

// Runs the viewer modally and returns once it is closed. A call while a viewer is open does
// nothing, which also covers calls made from within exec().
void ShowHexViewer(const THexViewerInfo& AHexViewerInfo, int64_t AOffset)
{
    if (OpenViewer)
        return;
    TfHexViewer* Viewer = nullptr;
    Guarded([&] {
        Viewer = new TfHexViewer(nullptr, AHexViewerInfo, AOffset);
        // Has to be set before exec, which returns only after the window has closed; until then
        // HexViewer() and the test above depend on it.
        OpenViewer = Viewer;
        if (QWidget* Main = GetMainForm())
            Viewer->move(Main->frameGeometry().center() - Viewer->rect().center());
        Viewer->exec();
    })();
    OpenViewer = nullptr;
    // Viewer is still null if it was not created, and delete accepts that.
    delete Viewer;
}

// The open viewer, or null. ShowHexViewer owns it and deletes it when the dialog ends, so callers
// should not keep the pointer.
TfHexViewer* HexViewer()
{
    return OpenViewer.data();
}

// Loads and parses the selected MFT record into NTFSPropertiesFile. False means that no usable
// record is selected, the read failed or nothing was found in it. A failure leaves the file of an
// earlier row in NTFSPropertiesFile, so the result has to be checked before that member is used.
bool TfHexViewer::LoadNTFSPropertiesFile()
{
    try {
        PDriveInfo Drive = FHexViewerInfo.DriveInfo;
        TVirtualNode* Node = vtMain->SelectedNode();
        if (Drive == nullptr || Node == nullptr || Node->ParentNode() == nullptr || NTFS == nullptr)
            return false;
        const TMFTRecords* Run = At(NTFSStructure.MFT, Node->ParentNode()->GetIndex() - 1);
        const TMFTRecord* Record = Run != nullptr ? At(*Run, Node->GetIndex()) : nullptr;
        const int64_t BPS = BytesPerSector();
        const int64_t RecordSize = Drive->NTFSInfo.MFTRecordSize;
        // RecordSize / BPS is 0 when a record is smaller than a sector, such as 1024 bytes on
        // 4096-byte sectors, and no properties are offered then. With 512-byte sectors it is 2,
        // and the buffer is made for exactly those two sectors.
        if (Record == nullptr || BPS <= 0 || RecordSize <= 0 || RecordSize / BPS <= 0)
            return false;
        TBytes Buffer(static_cast<size_t>((RecordSize / BPS) * BPS), 0);
        // SectorNumber counts from the start of the volume, so the volume's first sector is added
        // to get the sector on the drive.
        if (General->ReadSectors(Drive, Drive->FirstSector + Record->SectorNumber, RecordSize / BPS, Buffer.data(),
                                 true) <= 0)
            return false;
        TFileArray Found;
        bool HasMainRecord = false;
        std::string VolumeName;
        NTFS->AnalyseMFTRecord(Drive, Buffer, 0, false, Found, HasMainRecord, VolumeName, Record->MFTNumber, -1, 0,
                               false);
        if (Found.empty())
            return false;
        NTFSPropertiesFile = Found.front();
        NTFSPropertiesFile.FileInfo.IconIndex = StandardIcons.FileNormal;
        return true;
    } catch (...) {
        return false;
    }
}

void TfHexViewer::actRightInfoPropertiesExecute()
{
    // The focus is tested before HideSearch, because hiding the panel hands the focus to the hex
    // view and the test would then fail. As the properties belong to the row selected in the tree,
    // the shortcut does nothing while another control has the focus.
    if (!vtMain->IsFocused() || !actRightInfoProperties->isEnabled())
        return;
    HideSearch();
    if (FTableState == tsPhysical)
        ShowVolumeProperties();
    else if (FTableState == tsNTFS)
        ShowMFTRecordProperties();
}

// When ShowProperties returns true the tree is rebuilt, which removes the old nodes, so Node must
// not be used after FillRightInfo. The volume is found again by its drive number, and its new node
// is selected to keep the user's place.
void TfHexViewer::ShowVolumeProperties()
{
    TVirtualNode* Node = vtMain->SelectedNode();
    if (Node == nullptr || Node->ParentNode() != nullptr)
        return;
    const int64_t Row = Node->GetIndex();
    const int32_t* Number = At(FHexViewerInfo.PhysicalVolumes, Row);
    if (Number == nullptr || Drives->IsWrongNumber(*Number))
        return;
    TPropertiesInfo Info;
    Info.PropertiesObject = poDrive;
    // This is an address inside Drives->List and not a copy, so the list must not be rebuilt while
    // the dialog is open.
    Info.DriveInfo = &Drives->List[static_cast<size_t>(*Number)];
    if (!ShowProperties(Info, true))
        return;
    // The dialog may have changed the volume's record in place.
    const int32_t Volume = *Number;
    FillRightInfo();
    const auto& Volumes = FHexViewerInfo.PhysicalVolumes;
    const auto Found = std::find(Volumes.begin(), Volumes.end(), Volume);
    if (Found != Volumes.end()) {
        const auto Index = static_cast<int32_t>(Found - Volumes.begin());
        const TVirtualNodes Roots = vtMain->RootNodes();
        if (Index < static_cast<int32_t>(Roots.size()))
            vtMain->SetSelectedNode(Roots[static_cast<size_t>(Index)]);
    }
    UpdatePropertiesAction();
    vtMain->setFocus();
}

// Shows the file that LoadNTFSPropertiesFile stored when the row was selected; the record is not
// read again here. The enabled action is the only sign that this file belongs to the selected row,
// which is why it is tested once more.
void TfHexViewer::ShowMFTRecordProperties()
{
    if (!actRightInfoProperties->isVisible() || !actRightInfoProperties->isEnabled())
        return;
    TPropertiesInfo Info;
    Info.PropertiesObject = poFileByBuffer;
    Info.DriveInfo = FHexViewerInfo.DriveInfo;
    Info.aFile = NTFSPropertiesFile;
    Info.IsFileDeleted = NTFSPropertiesFile.FileInfo.blnDeleted;
    // FirstCluster is what fills the %s, so for a file taken from an MFT record it serves as the
    // record's number in the location text.
    Info.Location = FormatText(Lang::s_HexViewer[49].empty() ? std::string("MFT record %s") : Lang::s_HexViewer[49],
                               {NTFSPropertiesFile.FileInfo.FirstCluster});
    ShowProperties(Info, true);
}
