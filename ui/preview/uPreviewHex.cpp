/*
 * Shows a file's raw bytes without loading the whole file, and in a second widget the file's icon.
 * For the bytes, Preview copies the file record, drops the cached window and opens the hex view
 * with no more than a size; the view then calls back into ReadFileBuffer, which serves it from a
 * 64 KiB window that FillWindow reads from the drive. File index, size and window describe the
 * same file and have to change together. The icon widget takes its icon from the file record or
 * from a lookup by name, and redraws itself by timer while the icon cache is still fetching.
 */
#include "uPreviewHex.h"

#include "ATBinHex.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uComboBox.h"
#include "uInterfaceFunc.h"
#include "uPreviewEngine.h"
#include "uServices.h"
#include "uSpeedButton.h"
#include "uSystemIcons.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace {

constexpr int cButtonsHeight = 32;
constexpr int cIconSide = 128;
// How often the icon frame looks for an icon the cache is still fetching, in milliseconds.
constexpr int cLookAgainInterval = 300;

} // namespace

TfrmPreviewHex::TfrmPreviewHex(QWidget* AOwner) : QWidget(AOwner)
{
    resize(400, 300);
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);
    laMain = new QWidget(this);
    auto* MainLayout = new QVBoxLayout(laMain);
    MainLayout->setContentsMargins(0, 0, 0, 0);
    Layout->addWidget(laMain, 1);

    laButtons = new QWidget(this);
    laButtons->setObjectName(QStringLiteral("laButtons"));
    laButtons->setFixedHeight(cButtonsHeight);
    laButtons->setStyleSheet(QStringLiteral("#laButtons { background: #F3F4F8; border-top: 1px solid #EBECF0; }"));
    auto* Buttons = new QHBoxLayout(laButtons);
    Buttons->setContentsMargins(6, 0, 6, 0);
    actFirstCluster = new QAction(QStringLiteral("Change first cluster"), this);
    connect(actFirstCluster, &QAction::triggered, this, Guarded([this] { actFirstClusterExecute(); }));
    actGoTo = new QAction(QStringLiteral("Go to"), this);
    connect(actGoTo, &QAction::triggered, this, Guarded([this] { actGoToExecute(); }));
    btnFirstCluster = new TSpeedButton(laButtons);
    btnFirstCluster->setDefaultAction(actFirstCluster);
    Buttons->addWidget(btnFirstCluster);
    btnGoTo = new TSpeedButton(laButtons);
    btnGoTo->setDefaultAction(actGoTo);
    Buttons->addWidget(btnGoTo);
    lblEncoding = new QLabel(QStringLiteral("Encoding:"), laButtons);
    Buttons->addWidget(lblEncoding);
    cmbEncoding = new TComboBox(laButtons);
    cmbEncoding->setFixedWidth(260);
    cmbEncoding->setMaxVisibleItems(16);
    Buttons->addWidget(cmbEncoding);
    Buttons->addStretch(1);
    Layout->addWidget(laButtons);

    bhMain = new TATBinHex(laMain);
    MainLayout->addWidget(bhMain);
    bhMain->SetShowBorder(false);
    bhMain->OnReadBuffer = Guarded([this](int64_t APosition, uint8_t* ABuffer, int32_t ACount, int32_t& AReadCount) {
        return ReadFileBuffer(APosition, ABuffer, ACount, AReadCount);
    });
    bhMain->OnKeyDown =
        Guarded([this](TATBinHex*, int AKey, Qt::KeyboardModifiers AModifiers) { HexKeyDown(AKey, AModifiers); });
    bhMain->FillEncodingsList(cmbEncoding);
    actFirstCluster->setVisible(false);
    btnFirstCluster->setVisible(false);
    UpdateControls();
}

TfrmPreviewHex::~TfrmPreviewHex()
{
    // The view is deleted by hand, ahead of the other children. Its callbacks capture this and
    // read FFile and FWindow, which are gone by the time QWidget's destructor would delete the
    // child widgets.
    delete bhMain;
    bhMain = nullptr;
}

void TfrmPreviewHex::Preview(int32_t AFileIndex)
{
    Guarded([&] {
        FFileIndex = AFileIndex;
        // A start of -1 marks the window as empty. Without this reset a read at a position the old
        // window covers would return bytes of the previous file, so it has to happen before
        // OpenBuf lets the view read.
        FWindowStart = -1;
        FWindow.clear();
        actFirstCluster->setVisible(Services.DiskTools != nullptr &&
                                    Services.DiskTools->CanChangeFirstCluster(AFileIndex));
        btnFirstCluster->setVisible(actFirstCluster->isVisible());
        if (!CopyPreviewFile(AFileIndex, FFile)) {
            // With the index at -1 ReadFileBuffer refuses each read, and UpdateControls turns the
            // controls off.
            FFileIndex = -1;
            FFileSize = 0;
            bhMain->Close(true);
        } else {
            // A negative size counts as 0. The view is still opened then, but the controls stay
            // disabled as there is nothing to go to or decode.
            FFileSize = std::max<int64_t>(0, FFile.FileInfo.aSize);
            bhMain->OpenBuf(FFileSize, true);
        }
        UpdateControls();
        if (FFullScreen)
            bhMain->SetFocus();
    })();
}

bool TfrmPreviewHex::FillWindow(int64_t APosition)
{
    if (::General == nullptr)
        return false;
    // Windows start at multiples of cWindowSize. In a file of 100000 bytes position 70000 gives
    // 70000 - 4464 = 65536, and the read is cut to the 34464 bytes left in the file.
    const int64_t Start = APosition - APosition % cWindowSize;
    FWindow.clear();
    // The window counts as loaded before the drive has answered. What the read does not deliver is
    // therefore shown as zeros and is not asked for again while this window stays, so a bad area
    // does not cause a new drive access at each repaint.
    FWindowStart = Start;
    ++FDriveReads;
    ::General->GetFileData(FWindow, FFile, Start, std::min(cWindowSize, FFileSize - Start), -1);
    return true;
}

bool TfrmPreviewHex::ReadFileBuffer(int64_t APosition, uint8_t* ABuffer, int32_t ACount, int32_t& AReadCount)
{
    AReadCount = 0;
    try {
        if (ACount <= 0 || FFileIndex < 0 || ABuffer == nullptr || APosition < 0 || APosition >= FFileSize)
            return false;
        // The count is cut at the end of the file, yet the whole buffer is cleared. With a size of
        // 100000, a request for 64 bytes at 99990 reports 10 bytes and leaves the other 54 zero.
        const int64_t Count = std::min<int64_t>(ACount, FFileSize - APosition);
        std::memset(ABuffer, 0, static_cast<size_t>(ACount));
        int64_t Done = 0;
        // A request may cross a window border and is then served in steps. For 16 bytes at 65530
        // the first pass takes 6 bytes from the window at 0, the second loads the window at 65536
        // and takes the other 10.
        while (Done < Count) {
            const int64_t Position = APosition + Done;
            if (FWindowStart < 0 || Position < FWindowStart || Position >= FWindowStart + cWindowSize)
                if (!FillWindow(Position))
                    break;
            const int64_t Offset = Position - FWindowStart;
            const int64_t InWindow = std::min(Count - Done, FWindowStart + cWindowSize - Position);
            // The window can be shorter than cWindowSize after a short read, even shorter than
            // Offset; the outer limit of 0 keeps the copy length from going negative.
            const int64_t Available =
                std::max<int64_t>(0, std::min<int64_t>(InWindow, int64_t(FWindow.size()) - Offset));
            if (Available > 0)
                std::memcpy(ABuffer + Done, FWindow.data() + Offset, static_cast<size_t>(Available));
            // What the drive did not give stays zero, up to the file's size.
            Done += InWindow;
        }
        // This is the part of the request that lies inside the file, not the number of bytes the
        // drive gave, so unreadable areas do not look like the end of the file to the view.
        AReadCount = static_cast<int32_t>(Count);
        return AReadCount > 0;
    } catch (...) {
        // The count is set after the loop, so an exception on the way ends as false with a count
        // of 0, even when part of the buffer is filled.
        return AReadCount > 0;
    }
}

void TfrmPreviewHex::UpdateControls()
{
    const bool Enabled = FFileIndex >= 0 && FFileSize > 0;
    actGoTo->setEnabled(Enabled);
    lblEncoding->setEnabled(Enabled);
    cmbEncoding->setEnabled(Enabled);
}

void TfrmPreviewHex::HexKeyDown(int AKey, Qt::KeyboardModifiers AModifiers)
{
    // The control bit is tested alone, so Ctrl+Shift+G works too. Going through the action keeps
    // the key and the button under the same enabled state.
    if (AKey == Qt::Key_G && (AModifiers & Qt::ControlModifier) && actGoTo->isEnabled())
        actGoTo->trigger();
}

void TfrmPreviewHex::actGoToExecute()
{
    bhMain->GoToChosen();
}

void TfrmPreviewHex::actFirstClusterExecute()
{
    // The dialog gets the entry of the live list and not the copy in FFile, so the index is
    // checked against the list again at the moment of the click.
    if (Services.DiskTools == nullptr || ::Files == nullptr || ::Files->IsWrongNumber(FFileIndex))
        return;
    Services.DiskTools->ShowChangeFirstCluster(::Files->List[static_cast<size_t>(FFileIndex)], false, true);
}

float TfrmPreviewHex::GetButtonsHeight() const
{
    // isVisibleTo tells whether the bar would show once this frame does. The height is thus right
    // even while the frame is a hidden page of a stack.
    return laButtons->isVisibleTo(const_cast<TfrmPreviewHex*>(this)) ? float(laButtons->height()) : 0.0f;
}

void TfrmPreviewHex::SetShowButtons(bool AValue)
{
    laButtons->setVisible(AValue);
}

void TfrmPreviewHex::ChangeLanguage()
{
    // A tool tip shows text that looks like markup as rich text; escaping makes a translation
    // appear as written.
    actFirstCluster->setToolTip(LanguageText(Lang::s_ChangeFirstCluster, 4, actFirstCluster->text()).toHtmlEscaped());
    actGoTo->setToolTip(LanguageText(Lang::s_Goto, 0, actGoTo->text()).toHtmlEscaped());
    lblEncoding->setText(LanguageText(Lang::s_HexViewer, 1, lblEncoding->text()));
    bhMain->LanguageByte = LanguageText(Lang::s_Goto, 9, bhMain->LanguageByte);
    bhMain->LanguageSector = LanguageText(Lang::s_Goto, 10, bhMain->LanguageSector);
    bhMain->LanguageFromStart = LanguageText(Lang::s_Goto, 11, bhMain->LanguageFromStart);
    // The position in this table is the popup command and the value its entry in e_Controls:
    // command 0 takes entry 39, command 1 entry 27. The order has to follow TATPopupCommand; an
    // empty entry leaves the caption as it is.
    const int Entries[] = {39, 27, 40, 41, 42, 43};
    for (int I = 0; I < 6; ++I) {
        const std::string Text = Lang::e_Controls[Entries[I]];
        if (!Text.empty())
            bhMain->SetLanguagePopup(static_cast<TATPopupCommand>(I), QString::fromStdString(Text));
    }
}

// ---------------------------------------------------------------------------------------------

TfrmPreviewIcon::TfrmPreviewIcon(QWidget* AOwner) : QWidget(AOwner)
{
    resize(400, 300);
    auto* Layout = new QVBoxLayout(this);
    imgMain = new QLabel(this);
    imgMain->setAlignment(Qt::AlignCenter);
    imgMain->setMaximumSize(cIconSide, cIconSide);
    imgMain->setAttribute(Qt::WA_TransparentForMouseEvents);
    Layout->addWidget(imgMain, 0, Qt::AlignCenter);
}

void TfrmPreviewIcon::Preview(int32_t AFileIndex)
{
    Guarded([&] {
        TFile File;
        // These defaults stand when the file record cannot be copied: the frame then shows the
        // icon of a deleted file.
        FIconIndex = StandardIcons.FileDeleted;
        FDeleted = true;
        if (CopyPreviewFile(AFileIndex, File)) {
            FIconIndex = File.FileInfo.IconIndex;
            FDeleted = File.FileInfo.blnDeleted;
            // A file the list has not drawn yet has no icon of its own: its type's icon.
            if (FIconIndex < 0 && GetIconLookup() != nullptr)
                FIconIndex = GetIconLookup()->GetFileIcon(File.FileInfo.strName, FDeleted);
        }
        ShowIcon();
    })();
}

// Runs from Preview and again from the timer. It reads FIconIndex and FDeleted afresh, so a tick
// that comes after a change of file draws the new file's icon.
void TfrmPreviewIcon::ShowIcon()
{
    if (SystemIcons == nullptr)
        return;
    QPixmap Picture = SystemIcons->GetBitmap(FIconIndex, float(cIconSide));
    // Remembered before the fallback replaces Picture; otherwise the plain icon would pass for the
    // wanted one and the retry below would not start.
    const bool Missing = Picture.isNull();
    // An icon whose picture is still being fetched: the plain file icon meanwhile.
    if (Missing)
        Picture =
            SystemIcons->GetBitmap(FDeleted ? StandardIcons.FileDeleted : StandardIcons.FileNormal, float(cIconSide));
    // The largest picture of an icon is 256 pixels: shown at 128, sharp on a dense screen.
    if (Picture.width() > cIconSide)
        Picture.setDevicePixelRatio(qreal(Picture.width()) / cIconSide);
    imgMain->setPixmap(Picture);
    // The icon cache fetches in the background: look again until the picture is there.
    if ((Missing || Picture.isNull()) && SystemIcons->IsFetching() && !FLookingAgain) {
        // Keeps a single timer pending, however many files are previewed within its interval. The
        // timer is bound to this widget and does not fire once the widget is destroyed.
        FLookingAgain = true;
        QTimer::singleShot(cLookAgainInterval, this, Guarded([this] {
                               // Cleared before ShowIcon, so that the call can start the next wait
                               // if the picture is still missing.
                               FLookingAgain = false;
                               ShowIcon();
                           }));
    }
}
