// The hex and text view control.
#include "ATBinHex.h"

#include "e_uGlobals.h"
#include "uComboBox.h"
#include "uFunctions.h"
#include "uGoTo.h"
#include "uInterfaceFunc.h"
#include "uPopupMenu.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QIODevice>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr float cVScrollMaximum = 10000;
constexpr int32_t cPageReserveLines = 200;
constexpr int32_t cAutoScrollLines = 5;
constexpr int32_t cAutoScrollUnits = 20;
constexpr int32_t cKeyScrollUnits = 50;
constexpr const char* cFontFamily = "Liberation Mono";
constexpr QRgb cBackgroundColor = 0xFFFFFFFF;

QString HexDigits(uint64_t AValue)
{
    return QString::number(AValue, 16).toUpper();
}

// A character that a run of text can draw in its fixed-width cell: in the font, not combining
// and written left to right.
bool IsSimpleChar(const QFontMetricsF& AMetrics, char16_t AChar)
{
    if (!((AChar >= 0x20 && AChar < 0x0300) || (AChar >= 0x0370 && AChar < 0x0590)))
        return false;
    const QChar Char(AChar);
    return !Char.isMark() && AMetrics.inFontUcs4(AChar);
}

// The drawing surface: paints the page bitmap and hands its input to the control.
class TATBinHexSurface : public QWidget
{
public:
    TATBinHexSurface(TATBinHex* AOwner, QWidget* AParent) : QWidget(AParent), FOwner(AOwner)
    {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::IBeamCursor);
        setAttribute(Qt::WA_OpaquePaintEvent, true);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter Painter(this);
        FOwner->PaintSurface(Painter);
    }
    void mousePressEvent(QMouseEvent* AEvent) override
    {
        FOwner->SurfaceMousePress(AEvent->position(), AEvent->button(), AEvent->modifiers());
    }
    void mouseDoubleClickEvent(QMouseEvent* AEvent) override
    {
        FOwner->SurfaceMousePress(AEvent->position(), AEvent->button(), AEvent->modifiers());
    }
    void mouseMoveEvent(QMouseEvent* AEvent) override
    {
        FOwner->SurfaceMouseMove(AEvent->position(), AEvent->buttons());
    }
    void mouseReleaseEvent(QMouseEvent* AEvent) override
    {
        FOwner->SurfaceMouseRelease(AEvent->position(), AEvent->button());
    }
    void wheelEvent(QWheelEvent* AEvent) override
    {
        const QPoint Delta = AEvent->angleDelta();
        const bool Horizontal = Delta.x() != 0 && Delta.y() == 0;
        FOwner->SurfaceWheel(Horizontal ? Delta.x() : Delta.y(), Horizontal);
        AEvent->accept();
    }
    void keyPressEvent(QKeyEvent* AEvent) override
    {
        if (FOwner->SurfaceKeyDown(AEvent->key(), AEvent->modifiers()))
            AEvent->accept();
        else
            QWidget::keyPressEvent(AEvent);
    }
    void contextMenuEvent(QContextMenuEvent* AEvent) override
    {
        FOwner->SurfaceContextMenu(AEvent->pos(), AEvent->globalPos());
    }
    bool event(QEvent* AEvent) override
    {
        if (AEvent->type() == QEvent::ToolTip) {
            auto* Help = static_cast<QHelpEvent*>(AEvent);
            const QString Text = FOwner->HintTextAt(Help->pos());
            if (Text.isEmpty()) {
                QToolTip::hideText();
                AEvent->ignore();
            } else {
                // The hint is shown as escaped text, its lines kept.
                QString Escaped = Text.toHtmlEscaped();
                Escaped.replace(QStringLiteral("\r\n"), QStringLiteral("<br>"));
                QToolTip::showText(Help->globalPos(),
                                   QStringLiteral("<p style='white-space:pre'>") + Escaped + QStringLiteral("</p>"),
                                   this);
            }
            return true;
        }
        return QWidget::event(AEvent);
    }

private:
    TATBinHex* FOwner;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------------

TATBinHex::TATBinHex(QWidget* AParent) : QWidget(AParent)
{
    FHScrollBar = new QScrollBar(Qt::Horizontal, this);
    FVScrollBar = new QScrollBar(Qt::Vertical, this);
    FHScrollBar->hide();
    FVScrollBar->hide();
    FContent = new QWidget(this);
    FImageContent = new TATBinHexSurface(this, FContent);
    FImageContent->hide();
    FTimerResize = new QTimer(this);
    FTimerResize->setSingleShot(true);
    FTimerResize->setInterval(1);
    FTimerAutoScroll = new QTimer(this);
    FTimerAutoScroll->setInterval(50);
    connect(FTimerResize, &QTimer::timeout, this, Guarded([this] {
                Redraw();
                UpdateScrollBars();
            }));
    connect(FTimerAutoScroll, &QTimer::timeout, this, &TATBinHex::AutoScrollTick);
    connect(FVScrollBar, &QScrollBar::valueChanged, this, &TATBinHex::VScrollChanged);
    connect(FHScrollBar, &QScrollBar::valueChanged, this, &TATBinHex::HScrollChanged);
    FFontOEM = QFont(QString::fromLatin1(cFontFamily));
    FFontOEM.setStyleHint(QFont::Monospace);
    FFontOEM.setFixedPitch(true);
    if (!QFontInfo(FFontOEM).fixedPitch())
        FFontOEM = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    BuildMenu();
    CloseSource();
    LayoutChildren();
}

TATBinHex::~TATBinHex()
{
    CloseSource();
}

QWidget* TATBinHex::Surface() const
{
    return FImageContent;
}

void TATBinHex::SetFocus()
{
    FImageContent->setFocus();
}

// ---------------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------------

void TATBinHex::SetShowBorder(bool AValue)
{
    FShowBorder = AValue;
    LayoutChildren();
    update();
}

void TATBinHex::SetFontOEM(const QFont& AFont)
{
    FFontOEM = AFont;
}

void TATBinHex::SetFontSize(float AValue)
{
    FFontSize = AValue;
}

QFont TATBinHex::DrawingFont() const
{
    // Sized in pixels of the drawing units, so that measuring and drawing agree on any device.
    QFont Font = FFontOEM;
    Font.setPixelSize(std::max(1, static_cast<int>(std::lround(FFontSize * 4.0f / 3.0f))));
    return Font;
}

void TATBinHex::SetMode(TATBinHexMode AValue)
{
    FMode = AValue;
    Reopen();
}

void TATBinHex::SetTextEncoding(TATEncoding AValue)
{
    if (AValue == FEncoding || AValue >= cATEncodingCount)
        return;
    FEncoding = AValue;
    FUtf7Start = -1;
    Redraw();
}

void TATBinHex::ClampWidths()
{
    auto Clamp = [](int32_t AValue, int32_t AMax) { return std::min(AValue < 3 ? 2 : AValue, AMax); };
    FTextWidth = Clamp(FTextWidth, FMaxLengths[vbmodeBinary]);
    auto ClampHex = [&](int32_t AValue, int32_t AMax) {
        int32_t Result = Clamp(AValue, AMax) / 4 * 4;
        return Result < 3 ? 2 : Result;
    };
    FTextWidthHex = ClampHex(FTextWidthHex, FMaxLengths[vbmodeHex]);
    FTextWidthUHex = ClampHex(FTextWidthUHex, FMaxLengths[vbmodeUHex]);
}

void TATBinHex::SetTextWidth(int32_t AValue)
{
    FTextWidth = AValue;
    ClampWidths();
}

void TATBinHex::SetTextWidthHex(int32_t AValue)
{
    FTextWidthHex = AValue;
    ClampWidths();
}

void TATBinHex::SetTextWidthUHex(int32_t AValue)
{
    FTextWidthUHex = AValue;
    ClampWidths();
}

void TATBinHex::SetTextWidthFitHex(bool AValue)
{
    FTextWidthFitHex = AValue;
    if (!AValue)
        SetTextWidthHex(16);
}

void TATBinHex::SetTextWidthFitUHex(bool AValue)
{
    FTextWidthFitUHex = AValue;
    if (!AValue)
        SetTextWidthUHex(8);
}

void TATBinHex::SetTextWrap(bool AValue)
{
    FTextWrap = AValue;
    if (AValue)
        SetHViewPos(0);
    Redraw();
    UpdateScrollBars();
}

void TATBinHex::SetTextNonPrintable(bool AValue)
{
    if (AValue == FTextNonPrintable)
        return;
    FTextNonPrintable = AValue;
    Redraw();
}

void TATBinHex::SetTextOemSpecial(bool AValue)
{
    if (AValue == FTextOemSpecial)
        return;
    FTextOemSpecial = AValue;
    Redraw();
}

void TATBinHex::SetBytesPerSector(int32_t AValue)
{
    FBytesPerSector = AValue;
    FLinesPerSector = (AValue > 0 && FTextWidthHex > 0 && AValue % FTextWidthHex == 0) ? AValue / FTextWidthHex : 0;
}

void TATBinHex::SetFileUnicodeFormat(TATUnicodeFormat AValue)
{
    FFileUnicodeFmt = AValue;
    if (IsUtf16Encoding(FEncoding)) {
        Redraw();
        UpdateScrollBars();
    }
}

void TATBinHex::SetMaxLengths(TATBinHexMode AMode, int32_t AValue)
{
    if (AMode > vbmodeUHex)
        return;
    FMaxLengths[AMode] = std::clamp(AValue, 2, 2048);
    ClampWidths();
}

// ---------------------------------------------------------------------------------------------
// Derived quantities
// ---------------------------------------------------------------------------------------------

int32_t TATBinHex::CharSize() const
{
    if (IsUtf16Encoding(FEncoding))
        return 2;
    return (FMode == vbmodeUnicode || FMode == vbmodeUHex) ? 2 : 1;
}

int32_t TATBinHex::BytesPerLine() const
{
    switch (FMode) {
    case vbmodeBinary:
        return FTextWidth;
    case vbmodeHex:
        return IsUtf16Encoding(FEncoding) ? FTextWidthUHex * CharSize() : FTextWidthHex;
    case vbmodeUHex:
        return FTextWidthUHex * CharSize();
    default:
        return CharSize();
    }
}

int64_t TATBinHex::PosMax() const
{
    int64_t Result = FFileSize - CharSize();
    if (IsUtf16Encoding(FEncoding))
        Result++;
    return std::max<int64_t>(Result, 0);
}

bool TATBinHex::IsEmpty() const
{
    return FFileSize < CharSize();
}

int64_t TATBinHex::LinesTotal() const
{
    const int64_t Bytes = BytesPerLine();
    return Bytes > 0 ? (FFileSize + Bytes - 1) / Bytes : 0;
}

int32_t TATBinHex::LinesInPage() const
{
    return FFontHeight > 0 ? static_cast<int32_t>(static_cast<float>(FContent->height()) / FFontHeight) : 0;
}

int64_t TATBinHex::ViewLine() const
{
    return FViewPos / BytesPerLine();
}

bool TATBinHex::RawCodes() const
{
    return FEncoding == vEncANSI || (FEncoding == vEncOEM && FTextOemSpecial);
}

TATBinHexOutputOptions TATBinHex::OutputOptions() const
{
    TATBinHexOutputOptions Options;
    Options.AnsiDecode = RawCodes();
    Options.ShowNonPrintable = FTextNonPrintable;
    Options.ShowCR = false;
    Options.IsFontOem = true;
    Options.IsFontFixed = FFontMonospaced;
    Options.TabSize = FTabSize;
    return Options;
}

float TATBinHex::CharCellWidth() const
{
    return GetCharCellWidth(QFontMetricsF(DrawingFont()), OutputOptions(), IsUtf16Encoding(FEncoding));
}

// ---------------------------------------------------------------------------------------------
// Sources and the window
// ---------------------------------------------------------------------------------------------

bool TATBinHex::SourceUsable() const
{
    switch (FFileSourceType) {
    case vfSrcFile:
        return !FFileName.isEmpty() && FFileHandle >= 0;
    case vfSrcStream:
        return FStream != nullptr;
    case vfSrcBuffer:
        return static_cast<bool>(OnReadBuffer);
    default:
        return false;
    }
}

void TATBinHex::CloseSource()
{
    if (FFileHandle >= 0) {
        ::close(FFileHandle);
        FFileHandle = -1;
    }
    FBuffer.clear();
    FBuffer.shrink_to_fit();
    FBufferAllocSize = 0;
    FBufferMaxOffset = 0;
    FFileSize = 0;
    FFileOK = true;
    FFileUnicodeFmt = vbUnicodeFmtUnknown;
    FFileSourceType = vfSrcNone;
    FBufferPos = 0;
    FViewPos = 0;
    FViewPageSize = 0;
    FHViewPos = 0;
    FHViewWidth = 0;
    FViewAtEnd = false;
    FSelStart = -1;
    FSelLength = 0;
    FCursorAtSelStart = false;
    FUtf7Start = -1;
    ResetMouse();
    FTimerAutoScroll->stop();
    if (FImageContent)
        FImageContent->move(0, 0);
}

void TATBinHex::ResetMouse()
{
    FMouseDown = false;
    FMouseStart = -1;
    FMouseStartShift = 0;
    FMouseStartDbl = 0;
    FMouseDblClick = false;
    FMouseTriClick = false;
    FMousePressedBefore = false;
    FMouseRelativePos = vmPosInner;
}

void TATBinHex::AllocBuffer()
{
    FMaxLength = FMaxLengths[FMode];
    FBufferMaxOffset = FMaxLength * cPageReserveLines * CharSize();
    FBufferAllocSize = 3 * FBufferMaxOffset;
    FBuffer.assign(static_cast<size_t>(FBufferAllocSize), 0);
}

bool TATBinHex::ReadSource(int64_t APos, uint8_t* ADestination, int64_t ACount, int64_t& AReadSize) const
{
    AReadSize = 0;
    if (!ADestination || !SourceUsable() || ACount < 0 || APos < 0)
        return false;
    std::fill(ADestination, ADestination + ACount, 0);
    switch (FFileSourceType) {
    case vfSrcFile: {
        const ssize_t Read = ::pread(FFileHandle, ADestination, static_cast<size_t>(ACount), APos);
        AReadSize = Read > 0 ? Read : 0;
        return Read > 0;
    }
    case vfSrcStream: {
        if (!FStream->seek(APos))
            return false;
        const qint64 Read = FStream->read(reinterpret_cast<char*>(ADestination), ACount);
        if (Read < 0)
            return false;
        AReadSize = Read;
        return true;
    }
    case vfSrcBuffer: {
        const int64_t Count = std::clamp<int64_t>(std::min(ACount, FFileSize - APos), 0, INT32_MAX);
        int32_t ReadSize = 0;
        bool Result = false;
        FReading = true;
        try {
            Result = OnReadBuffer(APos, ADestination, static_cast<int32_t>(Count), ReadSize);
        } catch (...) {
            Result = false;
        }
        FReading = false;
        AReadSize = std::clamp<int64_t>(ReadSize, 0, Count);
        return Result;
    }
    default:
        return false;
    }
}

void TATBinHex::LoadBuffer(int64_t APos)
{
    if (!SourceUsable() || FBuffer.empty())
        return;
    if (APos >= FBufferPos && APos < FBufferPos + 2 * int64_t(FBufferMaxOffset))
        return;
    const int64_t NewPos = std::max<int64_t>(0, APos - FBufferMaxOffset);
    const int64_t Alloc = FBufferAllocSize;
    const int64_t Shift = NewPos - FBufferPos;
    int64_t ReadSize = 0;
    if (FFileOK && Shift != 0 && std::abs(Shift) < Alloc) {
        // The new window overlaps the old one: keep the bytes it shares and read only the rest.
        uint8_t* Data = FBuffer.data();
        int64_t MissingPos, MissingCount;
        uint8_t* Missing;
        if (Shift > 0) {
            std::memmove(Data, Data + Shift, static_cast<size_t>(Alloc - Shift));
            MissingPos = NewPos + Alloc - Shift;
            Missing = Data + Alloc - Shift;
            MissingCount = Shift;
        } else {
            std::memmove(Data - Shift, Data, static_cast<size_t>(Alloc + Shift));
            MissingPos = NewPos;
            Missing = Data;
            MissingCount = -Shift;
        }
        FBufferPos = NewPos;
        if (MissingPos >= FFileSize)
            std::fill(Missing, Missing + MissingCount, 0);
        else
            FFileOK = ReadSource(MissingPos, Missing, MissingCount, ReadSize);
    } else {
        FBufferPos = NewPos;
        FFileOK = ReadSource(FBufferPos, FBuffer.data(), FBufferAllocSize, ReadSize);
    }
    FUtf7Start = -1;
    if (FFileOK)
        DetectUnicodeFormat();
}

void TATBinHex::DetectUnicodeFormat()
{
    if (FFileUnicodeFmt != vbUnicodeFmtUnknown)
        return;
    FFileUnicodeFmt = vbUnicodeFmtLE;
    if (SourceUsable() && FFileSize > 1) {
        uint8_t Mark[2] = {};
        int64_t ReadSize = 0;
        if (ReadSource(0, Mark, 2, ReadSize) && ReadSize >= 2 && Mark[0] == 0xFE && Mark[1] == 0xFF)
            FFileUnicodeFmt = vbUnicodeFmtBE;
    }
}

void TATBinHex::ComputeOffsetLen()
{
    if (IsEmpty()) {
        FHexOffsetLen = 0;
        return;
    }
    int32_t Digits = 0;
    for (uint64_t Value = static_cast<uint64_t>(FFileSize); Value > 0; Value >>= 4)
        Digits++;
    Digits = std::max(Digits, 8);
    if (Digits % 2 != 0)
        Digits++;
    FHexOffsetLen = Digits;
}

bool TATBinHex::OpenDone(bool AResult, bool ARedraw)
{
    FImageContent->setVisible(AResult);
    if (ARedraw) {
        Redraw();
        UpdateScrollBars();
    }
    if (FEncodingComboBox)
        FEncodingComboBox->setEnabled(AResult);
    return AResult;
}

bool TATBinHex::OpenBuf(int64_t ASize, bool ARedraw)
{
    CloseSource();
    if (!OnReadBuffer)
        return OpenDone(true, ARedraw);
    FFileSize = std::max<int64_t>(ASize, 0);
    FFileSourceType = vfSrcBuffer;
    if (FFileSize < 1024)
        FLinesPerSector = 0;
    AllocBuffer();
    FBufferPos = -int64_t(FBufferAllocSize);
    LoadBuffer(0);
    ComputeOffsetLen();
    return OpenDone(true, ARedraw);
}

bool TATBinHex::OpenStream(QIODevice* AStream, bool ARedraw)
{
    if (AStream && AStream == FStream && FFileSourceType == vfSrcStream)
        return OpenDone(true, ARedraw);
    FStream = AStream;
    CloseSource();
    if (!FStream)
        return OpenDone(true, ARedraw);
    FFileSize = FStream->size();
    FFileSourceType = vfSrcStream;
    AllocBuffer();
    FBufferPos = -int64_t(FBufferAllocSize);
    LoadBuffer(0);
    ComputeOffsetLen();
    return OpenDone(true, ARedraw);
}

bool TATBinHex::Open(const QString& AFileName, bool ARedraw)
{
    if (AFileName == FFileName && FFileSourceType == vfSrcFile)
        return true;
    FFileName = AFileName;
    CloseSource();
    if (AFileName.isEmpty())
        return OpenDone(true, ARedraw);
    const int Handle = ::open(AFileName.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (Handle < 0) {
        FFileSize = 0;
        return OpenDone(false, ARedraw);
    }
    struct stat Status = {};
    FFileSize = ::fstat(Handle, &Status) == 0 ? Status.st_size : 0;
    FFileHandle = Handle;
    FFileSourceType = vfSrcFile;
    AllocBuffer();
    FBufferPos = -int64_t(FBufferAllocSize);
    LoadBuffer(0);
    ComputeOffsetLen();
    return OpenDone(true, ARedraw);
}

void TATBinHex::Close(bool ARedraw)
{
    FFileName.clear();
    CloseSource();
    SetBytesPerSector(0);
    if (ARedraw) {
        Redraw();
        UpdateScrollBars();
    }
}

void TATBinHex::Reopen()
{
    switch (FFileSourceType) {
    case vfSrcBuffer:
        OpenBuf(FFileSize, true);
        break;
    case vfSrcStream: {
        QIODevice* Stream = FStream;
        FStream = nullptr;
        OpenStream(Stream, true);
        break;
    }
    case vfSrcFile: {
        const QString Name = FFileName;
        FFileName.clear();
        Open(Name, true);
        break;
    }
    default:
        break;
    }
}

void TATBinHex::Reload()
{
    if (SourceUsable())
        SetMode(FMode);
}

// ---------------------------------------------------------------------------------------------
// Characters
// ---------------------------------------------------------------------------------------------

bool TATBinHex::InWindow(int64_t APos, int64_t ACount) const
{
    return APos >= FBufferPos && APos + ACount <= FBufferPos + int64_t(FBuffer.size());
}

char16_t TATBinHex::Utf7CharAt(int64_t APos)
{
    const int64_t WindowEnd = FBufferPos + int64_t(FBuffer.size());
    if (FUtf7Start < 0 || APos < FUtf7Start || APos >= FUtf7Start + FUtf7Length) {
        auto Byte = [&](int64_t AAt) { return static_cast<char>(FBuffer[static_cast<size_t>(AAt - FBufferPos)]); };
        auto ShiftStart = [&](int64_t AAt) {
            return AAt + 1 < WindowEnd && Byte(AAt) == '+' && (Byte(AAt + 1) == 'A' || Byte(AAt + 1) == 'B');
        };
        int64_t Start = APos;
        for (int64_t Steps = 0;; Steps++) {
            if (ShiftStart(Start))
                break;
            if (Byte(Start) == '-' && Start < APos) {
                Start++;
                break;
            }
            if (Steps >= 1024 || Start <= FBufferPos)
                break;
            Start--;
        }
        const bool Shifted = Byte(Start) == '+';
        int64_t End = APos + 1;
        const int64_t Limit = std::min(WindowEnd, PosMax() + 1);
        for (int64_t Steps = 0; End < Limit && Steps < 1024; Steps++, End++) {
            if (Byte(End) == '-') {
                End++;
                break;
            }
            if (!Shifted && ShiftStart(End))
                break;
        }
        std::string Run(reinterpret_cast<const char*>(FBuffer.data()) + (Start - FBufferPos),
                        static_cast<size_t>(End - Start));
        FUtf7Start = Start;
        FUtf7Length = End - Start;
        FUtf7Text = Run.empty() ? std::u16string() : Utf7ToWideString(Run);
    }
    const int64_t Offset = APos - FUtf7Start;
    return Offset < int64_t(FUtf7Text.size()) ? FUtf7Text[static_cast<size_t>(Offset)] : 0;
}

char16_t TATBinHex::GetCharAt(int64_t APos, bool AFilter)
{
    if (IsEmpty() || APos < 0 || APos > PosMax() || !InWindow(APos, 1))
        return 0;
    const auto At = [&](int64_t AAt) { return FBuffer[static_cast<size_t>(AAt - FBufferPos)]; };
    char16_t Result = 0;
    if (IsUtf16Encoding(FEncoding)) {
        if (!InWindow(APos, 2))
            return 0;
        const uint8_t First = At(APos), Second = At(APos + 1);
        Result = FFileUnicodeFmt == vbUnicodeFmtBE ? char16_t((First << 8) | Second) : char16_t((Second << 8) | First);
    } else if (FEncoding == vEncUnicode8) {
        uint8_t Bytes[2] = {At(APos), InWindow(APos + 1, 1) && APos + 1 < FFileSize ? At(APos + 1) : uint8_t(0)};
        const std::u16string Text = Utf8ToUtf16(DecodeText(teUTF8, Bytes, Bytes[1] ? 2 : 1));
        Result = Text.empty() ? 0 : Text[0];
        if (Result == 0xFFFD)
            Result = u' ';
    } else if (FEncoding == vEncUnicode7) {
        Result = Utf7CharAt(APos);
    } else if (RawCodes()) {
        Result = At(APos);
    } else {
        const TATByteTable* Table = GetEncodingTable(FEncoding);
        if (Table) {
            Result = (*Table)[At(APos)];
        } else {
            const std::u16string Text = EncodingToWideString(std::string(1, static_cast<char>(At(APos))), FEncoding);
            Result = Text.empty() ? 0 : Text[0];
        }
    }
    if (AFilter) {
        if ((FMode == vbmodeHex || FMode == vbmodeBinary || FMode == vbmodeUHex) &&
            (Result == 9 || Result == 30 || Result == 31 || Result == 152))
            Result = u'.';
        if (Result < FFontFirstChar && !(IsTextMode() && (Result == 9 || Result == 10 || Result == 13)))
            Result = u'.';
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------------------------

void TATBinHex::BeginShapedPage(const QFont& AFont)
{
    // Another font lays every text out anew.
    if (AFont != FShapedFont) {
        FShaped.clear();
        FShapedBefore.clear();
        FShapedFont = AFont;
    }
    FShapedBefore.swap(FShaped);
    FShaped.clear();
}

const QStaticText& TATBinHex::ShapedText(const QFont& AFont, const QString& AText)
{
    const TShapedKey Key{AText, AFont.letterSpacing()};
    auto Found = FShaped.find(Key);
    if (Found != FShaped.end())
        return Found.value();
    auto Before = FShapedBefore.find(Key);
    if (Before != FShapedBefore.end())
        return FShaped.insert(Key, Before.value()).value();
    QStaticText Text(AText);
    Text.setTextFormat(Qt::PlainText);
    Text.prepare(QTransform(), AFont);
    return FShaped.insert(Key, Text).value();
}

void TATBinHex::DrawString(QPainter& APainter, float X, float Y, const QString& AText)
{
    // Control codes keep the painter's own handling; every other text is laid out once a page.
    const bool Plain = std::none_of(AText.begin(), AText.end(), [](QChar C) { return C.unicode() < 0x20; });
    if (Plain)
        APainter.drawStaticText(QPointF(X, Y), ShapedText(APainter.font(), AText));
    else
        APainter.drawText(QRectF(X, Y, 2000, 2000), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, AText);
    FDrawnTexts.push_back({X, Y, AText});
}

bool TATBinHex::IsSelected(int64_t APos) const
{
    if (FSelStart < 0 || FSelLength <= 0)
        return false;
    int64_t Pos = APos;
    if (IsUtf16Encoding(FEncoding))
        Pos -= (Pos - FSelStart) & 1;
    return Pos >= FSelStart && Pos < FSelStart + FSelLength;
}

void TATBinHex::SetMarkedRanges(std::vector<TMarkedRange> ARanges)
{
    std::erase_if(ARanges, [](const TMarkedRange& ARange) { return ARange.Start < 0 || ARange.Length <= 0; });
    std::sort(ARanges.begin(), ARanges.end(),
              [](const TMarkedRange& A, const TMarkedRange& B) { return A.Start < B.Start; });
    std::vector<TMarkedRange> Merged;
    for (const TMarkedRange& Range : ARanges) {
        if (!Merged.empty() && Range.Start <= Merged.back().Start + Merged.back().Length)
            Merged.back().Length =
                std::max(Merged.back().Start + Merged.back().Length, Range.Start + Range.Length) - Merged.back().Start;
        else
            Merged.push_back(Range);
    }
    const bool Changed =
        Merged.size() != FMarkedRanges.size() || !std::equal(Merged.begin(), Merged.end(), FMarkedRanges.begin(),
                                                             [](const TMarkedRange& A, const TMarkedRange& B) {
                                                                 return A.Start == B.Start && A.Length == B.Length;
                                                             });
    FMarkedRanges = std::move(Merged);
    // A host that sets them from inside a window read is drawn when the read is done.
    if (Changed && !FReading && !IsEmpty())
        Redraw();
}

bool TATBinHex::IsMarked(int64_t APos) const
{
    if (FMarkedRanges.empty())
        return false;
    auto After =
        std::upper_bound(FMarkedRanges.begin(), FMarkedRanges.end(), APos,
                         [](int64_t APosition, const TMarkedRange& ARange) { return APosition < ARange.Start; });
    if (After == FMarkedRanges.begin())
        return false;
    --After;
    return APos < After->Start + After->Length;
}

void TATBinHex::DrawCells(QPainter& APainter, float X, float Y, const std::u16string& AText, float ACell,
                          const std::vector<bool>& ASelected)
{
    const QFontMetricsF Metrics(APainter.font());
    bool Simple = FFontMonospaced;
    bool AnySelected = false;
    for (size_t I = 0; I < AText.size(); I++) {
        Simple = Simple && IsSimpleChar(Metrics, AText[I]);
        AnySelected = AnySelected || (I < ASelected.size() && ASelected[I]);
    }
    const float Advance = static_cast<float>(Metrics.horizontalAdvance(QLatin1Char('W')));
    if (Simple && !AnySelected && !AText.empty()) {
        // One run whose letters are spaced to the cells, each centred in its own.
        QFont Spaced = APainter.font();
        const QFont Font = Spaced;
        Spaced.setLetterSpacing(QFont::AbsoluteSpacing, ACell - Advance);
        APainter.setFont(Spaced);
        APainter.setPen(TextColor);
        DrawString(APainter, X + (ACell - Advance) / 2, Y, QString::fromStdU16String(AText));
        APainter.setFont(Font);
        return;
    }
    for (size_t I = 0; I < AText.size(); I++) {
        const float CellX = X + static_cast<float>(I) * ACell;
        const QString Char = QString(QChar(AText[I]));
        const bool Selected = I < ASelected.size() && ASelected[I];
        if (Selected)
            APainter.fillRect(QRectF(CellX, Y, ACell, FFontHeight), ColorSelectedTextBack);
        APainter.setPen(Selected ? ColorSelectedText : TextColor);
        const float Width = static_cast<float>(Metrics.horizontalAdvance(Char));
        DrawString(APainter, CellX + (ACell - Width) / 2, Y, Char);
    }
}

void TATBinHex::DrawHexLines(QPainter& APainter, int32_t ALines, int64_t AFinalPos, TStrPositions* AStrings,
                             float ACell)
{
    const float D = FFontWidthDigits;
    const int32_t W = BytesPerLine();
    const int32_t N = FHexOffsetLen;
    const float S = std::max(GetScreenScale(), 1.0f);
    const bool Utf16 = IsUtf16Encoding(FEncoding);
    const int32_t C = Utf16 ? W / 2 : W;
    const float X0 = 2 + (N + 1) * D;
    const float XT = 2 + (N + 3 * W + 4) * D;
    const float XTDivider = 2 + (N + 3 * W + 3) * D;
    const TATBinHexOutputOptions Options = OutputOptions();
    for (int32_t I = 1; I <= ALines; I++) {
        const int64_t P = FViewPos + int64_t(I - 1) * W;
        if (P >= FFileSize || (AFinalPos >= 0 && P > AFinalPos))
            break;
        const float Y = (I - 1) * FFontHeight;
        // Offset column.
        const QString Offset = HexDigits(static_cast<uint64_t>(P)).rightJustified(N, QLatin1Char('0'));
        APainter.fillRect(QRectF(0, Y, (Offset.size() + 1 / S) * D, FFontHeight), TextColorBackOffset);
        APainter.setPen(TextColor);
        DrawString(APainter, 2, Y, Offset);
        // Hex column.
        APainter.fillRect(QRectF(X0, Y, (3 * W + 2) * D, FFontHeight + 0.5f), TextColorHexBack);
        APainter.fillRect(QRectF(X0 - 1, Y, 1, FFontHeight), TextColorLines);
        // With a font whose digits and blanks are one digit wide, each colour's digits are one
        // string over the whole hex column, blanks where the other colour's bytes stand.
        const int32_t Width = 3 * W;
        QString Digits1(FFontMonospaced ? Width : 0, QLatin1Char(' '));
        QString Digits2(FFontMonospaced ? Width : 0, QLatin1Char(' '));
        bool Any1 = false, Any2 = false;
        for (int32_t J = 0; J < W && P + J < FFileSize; J++) {
            const int64_t Pos = P + J;
            const uint8_t Byte = InWindow(Pos, 1) ? FBuffer[static_cast<size_t>(Pos - FBufferPos)] : 0;
            const int32_t Column = 3 * J + (J >= W / 2 ? 1 : 0);
            const float X = X0 + D + Column * D;
            const bool First = J % 4 < 2;
            static const char cHex[] = "0123456789ABCDEF";
            const bool Selected = IsSelected(Pos);
            if (!Selected && IsMarked(Pos)) {
                const float Left = (J == 0 || J == W / 2) ? X : X - D / 2;
                const float Right = (J == W - 1 || J == W / 2 - 1) ? X + 2 * D : X + 2.5f * D;
                APainter.fillRect(QRectF(Left, Y, Right - Left, FFontHeight), ColorMarkedBack);
            }
            if (Selected) {
                const float Left = (J == 0 || J == W / 2) ? X : X - D / 2;
                const float Right = (J == W - 1 || J == W / 2 - 1) ? X + 2 * D : X + 2.5f * D;
                APainter.fillRect(QRectF(Left, Y, Right - Left, FFontHeight), ColorSelectedTextBack);
                APainter.setPen(ColorSelectedText);
                DrawString(APainter, X, Y, QString(QLatin1Char(cHex[Byte >> 4])) + QLatin1Char(cHex[Byte & 15]));
            } else if (FFontMonospaced) {
                QString& Target = First ? Digits1 : Digits2;
                Target[Column] = QLatin1Char(cHex[Byte >> 4]);
                Target[Column + 1] = QLatin1Char(cHex[Byte & 15]);
                (First ? Any1 : Any2) = true;
            } else {
                APainter.setPen(First ? TextColorHex : TextColorHex2);
                DrawString(APainter, X, Y, QString(QLatin1Char(cHex[Byte >> 4])) + QLatin1Char(cHex[Byte & 15]));
            }
        }
        if (Any1) {
            APainter.setPen(TextColorHex);
            DrawString(APainter, X0 + D, Y, Digits1);
        }
        if (Any2) {
            APainter.setPen(TextColorHex2);
            DrawString(APainter, X0 + D, Y, Digits2);
        }
        // Text column.
        APainter.fillRect(QRectF(X0 + (3 * W + 2) * D, Y, XT + C * ACell + 4 - (X0 + (3 * W + 2) * D), FFontHeight),
                          TextColorBackText);
        APainter.fillRect(QRectF(XTDivider - 1, Y, 1, FFontHeight), TextColorLines);
        std::u16string Chars;
        std::vector<bool> Selected;
        for (int32_t K = 0; K < W; K += Utf16 ? 2 : 1) {
            if (Utf16 ? P + K + 1 >= FFileSize : P + K >= FFileSize)
                break;
            const char16_t Char = GetCharAt(P + K, true);
            if (Char == 0)
                continue;
            Chars.push_back(Char);
            Selected.push_back(IsSelected(P + K));
            if (!Selected.back() && IsMarked(P + K))
                APainter.fillRect(QRectF(XT + float(Chars.size() - 1) * ACell, Y, ACell, FFontHeight), ColorMarkedBack);
        }
        std::u16string Shown = PrepareOutputText(Chars, Options);
        if (Shown.size() != Chars.size())
            Shown = Chars;
        DrawCells(APainter, XT, Y, Shown, ACell, Selected);
        FHViewWidth = std::max(FHViewWidth, XT + C * ACell + 4);
        if (AStrings)
            AStrings->Add(Chars, XT, Y, P);
        // Sector rule after the line that ends a sector, when data follows.
        if (FLinesPerSector > 0 && (FViewPos / W + I) % FLinesPerSector == 0 && P + W < FFileSize) {
            APainter.fillRect(QRectF(0, Y + FFontHeight - 1.5f, FHViewWidth, 1), TextColorLines);
            FDrawnRules.push_back(static_cast<int32_t>(FViewPos / W + I));
        }
    }
}

void TATBinHex::DrawBinaryLines(QPainter& APainter, int32_t ALines, int64_t AFinalPos, TStrPositions* AStrings)
{
    const TATBinHexOutputOptions Options = OutputOptions();
    const QFontMetricsF Metrics(APainter.font());
    for (int32_t I = 1; I <= ALines; I++) {
        const int64_t P = FViewPos + int64_t(I - 1) * FTextWidth;
        if (P >= FFileSize || (AFinalPos >= 0 && P > AFinalPos))
            break;
        const float Y = (I - 1) * FFontHeight;
        std::u16string Chars;
        for (int32_t K = 0; K < FTextWidth && P + K < FFileSize; K++) {
            const char16_t Char = GetCharAt(P + K, true);
            if (Char != 0)
                Chars.push_back(Char);
        }
        APainter.setPen(TextColor);
        DrawString(APainter, 2, Y, QString::fromStdU16String(PrepareOutputText(Chars, Options)));
        if (AStrings)
            AStrings->Add(Chars, 2, Y, P);
        FHViewWidth = std::max(FHViewWidth, 2 + GetOutputTextWidth(Metrics, Chars, Options));
    }
}

void TATBinHex::DrawUHexLines(QPainter& APainter, int32_t ALines, int64_t AFinalPos, TStrPositions* AStrings)
{
    const float D = FFontWidthDigits;
    const int32_t U = FTextWidthUHex;
    const int32_t N = FHexOffsetLen;
    const float X0 = 2 + (N + 1) * D;
    const float XT = 2 + (N + 5 * U + 4) * D;
    const TATBinHexOutputOptions Options = OutputOptions();
    const QFontMetricsF Metrics(APainter.font());
    for (int32_t I = 1; I <= ALines; I++) {
        const int64_t P = FViewPos + int64_t(I - 1) * 2 * U;
        if (P >= FFileSize || (AFinalPos >= 0 && P > AFinalPos))
            break;
        const float Y = (I - 1) * FFontHeight;
        APainter.setPen(TextColor);
        DrawString(APainter, 2, Y, HexDigits(static_cast<uint64_t>(P)).rightJustified(N, QLatin1Char('0')));
        APainter.fillRect(QRectF(X0, Y, (5 * U + 2) * D, FFontHeight), TextColorHexBack);
        std::u16string Chars;
        for (int32_t J = 0; J < U && P + 2 * J + 1 < FFileSize; J++) {
            const int64_t Pos = P + 2 * J;
            const uint8_t First = InWindow(Pos, 2) ? FBuffer[static_cast<size_t>(Pos - FBufferPos)] : 0;
            const uint8_t Second = InWindow(Pos, 2) ? FBuffer[static_cast<size_t>(Pos + 1 - FBufferPos)] : 0;
            const uint16_t Unit =
                FFileUnicodeFmt == vbUnicodeFmtBE ? uint16_t((First << 8) | Second) : uint16_t((Second << 8) | First);
            APainter.setPen((J % 4 < 2) ? TextColorHex : TextColorHex2);
            DrawString(APainter, X0 + D + 5 * J * D + (J >= U / 2 ? D : 0), Y,
                       HexDigits(Unit).rightJustified(4, QLatin1Char('0')));
            const char16_t Char = GetCharAt(Pos, true);
            if (Char != 0)
                Chars.push_back(Char);
        }
        for (float X : {X0, 2 + (N + 5 * (U / 2) + 2) * D, 2 + (N + 5 * U + 3) * D})
            APainter.fillRect(QRectF(X - 1, Y, 1, FFontHeight), TextColorLines);
        APainter.setPen(TextColor);
        DrawString(APainter, XT, Y, QString::fromStdU16String(PrepareOutputText(Chars, Options)));
        if (AStrings)
            AStrings->Add(Chars, XT, Y, P);
        FHViewWidth = std::max(FHViewWidth, XT + GetOutputTextWidth(Metrics, Chars, Options) + 4);
    }
}

void TATBinHex::DrawTextLines(QPainter& APainter, int32_t ALines, int64_t AFinalPos, TStrPositions* AStrings,
                              int64_t& AViewPageSize, bool& AViewAtEnd, float AContentWidth)
{
    const int32_t Step = CharSize();
    const QFontMetricsF Metrics(APainter.font());
    const int32_t L = std::max(ALines - 1, 0);
    int64_t Pos = FViewPos;
    int64_t AfterPage = -1;
    const int64_t End = std::min(FFileSize, FBufferPos + int64_t(FBuffer.size()));
    for (int32_t I = 1; I <= ALines; I++) {
        if (I == L + 1)
            AfterPage = Pos;
        if (Pos >= FFileSize || Pos + Step > End || (AFinalPos >= 0 && Pos > AFinalPos))
            break;
        const float Y = (I - 1) * FFontHeight;
        const int64_t LineStart = Pos;
        std::u16string Line;
        bool Break = false;
        while (Pos + Step <= End && static_cast<int32_t>(Line.size()) < FMaxLength) {
            const char16_t Char = GetCharAt(Pos, true);
            if (Char == 13 || Char == 10) {
                Pos += Step;
                if (Char == 13 && Pos + Step <= End && GetCharAt(Pos, true) == 10)
                    Pos += Step;
                Break = true;
                break;
            }
            Line.push_back(Char == 0 ? u'.' : Char);
            Pos += Step;
        }
        TATBinHexOutputOptions Options = OutputOptions();
        if (FTextWrap && GetOutputTextWidth(Metrics, Line, Options) > AContentWidth - 2) {
            int32_t Fits = 1;
            while (Fits < static_cast<int32_t>(Line.size()) &&
                   GetOutputTextWidth(Metrics, Line.substr(0, static_cast<size_t>(Fits + 1)), Options) <=
                       AContentWidth - 2)
                Fits++;
            const int32_t Keep = std::clamp(FindWrapPosition(Line, Fits), 1, static_cast<int32_t>(Line.size()));
            Pos = LineStart + int64_t(Keep) * Step;
            Line.resize(static_cast<size_t>(Keep));
            Break = false;
            TrimLastBlank(Line);
        }
        Options.ShowCR = Break;
        APainter.setPen(TextColor);
        const std::u16string Shown = PrepareOutputText(Line, Options);
        // Every cell a character takes (all of a tab's) is marked with it.
        std::vector<bool> Selected(Shown.size(), false);
        int32_t Column = 0;
        for (size_t K = 0; K < Line.size() && Column < static_cast<int32_t>(Shown.size()); K++) {
            const int32_t Cells = GetCharCellCount(Line[K], Column, Options);
            const bool CharSelected = IsSelected(LineStart + int64_t(K) * Step);
            for (int32_t C = 0; C < Cells && Column < static_cast<int32_t>(Shown.size()); C++)
                Selected[static_cast<size_t>(Column++)] = CharSelected;
        }
        // The cells of the encoding, as the position table measures them.
        const float Cell = GetCharCellWidth(Metrics, Options, IsUtf16Encoding(FEncoding));
        DrawCells(APainter, 2, Y, Shown, Cell, Selected);
        if (AStrings)
            AStrings->Add(Line, 2, Y, LineStart);
        FHViewWidth = std::max(FHViewWidth, 2 + Shown.size() * Cell);
    }
    if (AfterPage < 0)
        AfterPage = Pos;
    AViewPageSize = std::min(AfterPage, FFileSize) - FViewPos;
    AViewAtEnd = Pos >= FFileSize;
}

void TATBinHex::DrawTo(QImage& ABitmap, float APageWidth, float APageHeight, TStrPositions* AStringsObject,
                       int64_t AFinalPos, int64_t& AViewPageSize, bool& AViewAtEnd)
{
    if (FBufferPos < 0 || FBufferPos > PosMax() || FViewPos < FBufferPos ||
        FViewPos > FBufferPos + 2 * int64_t(FBufferMaxOffset))
        return;
    AViewPageSize = 0;
    AViewAtEnd = false;
    const float S = std::max(GetScreenScale(), 1.0f);
    const QSize Size(std::max(1, static_cast<int>(std::lround(APageWidth * S))),
                     std::max(1, static_cast<int>(std::lround(APageHeight * S))));
    // An opaque page on the control's white background: painting it is a plain copy.
    if (ABitmap.size() != Size || ABitmap.format() != QImage::Format_RGB32) {
        ABitmap = QImage(Size, QImage::Format_RGB32);
    }
    ABitmap.setDevicePixelRatio(S);
    ABitmap.fill(cBackgroundColor);
    FHViewWidth = 0;
    FDrawnTexts.clear();
    FDrawnRules.clear();
    if (AStringsObject)
        AStringsObject->Clear(CharSize());
    QPainter Painter(&ABitmap);
    Painter.setFont(DrawingFont());
    BeginShapedPage(Painter.font());
    const QFontMetricsF Metrics(Painter.font());
    const TATFontMetrics FontMetrics = GetFontMetrics(Metrics, 3);
    FFontHeight = FontMetrics.Height;
    FFontFirstChar = FontMetrics.FirstChar;
    FFontWidthDigits = FontMetrics.WidthDigits;
    FFontMonospaced = FontMetrics.Monospaced;
    // Widths fitted to the page.
    const int32_t Columns =
        std::clamp(static_cast<int32_t>(std::lround((APageWidth - 2) / FFontWidthDigits)), 2, std::max(FMaxLength, 2));
    if (FTextWidthFit)
        SetTextWidth(Columns);
    if (FTextWidthFitHex) {
        int32_t B = Columns - FHexOffsetLen - 4;
        if (B < 0)
            B = Columns - FHexOffsetLen - 1;
        SetTextWidthHex(std::min(B > 11 ? B / 4 : 2, FMaxLength));
    }
    if (FTextWidthFitUHex)
        SetTextWidthUHex(std::min(std::max((Columns - FHexOffsetLen - 4) / 6, 2), FMaxLength));
    const int32_t L =
        std::clamp(static_cast<int32_t>(std::lround((APageHeight - 2) / FFontHeight)), 0, cMaxLinesInPage);
    if (!IsTextMode())
        AViewPageSize = int64_t(L) * BytesPerLine();
    const int32_t Lines = std::min(L + 1, cMaxLinesInPage);
    const float Cell = GetCharCellWidth(Metrics, OutputOptions(), IsUtf16Encoding(FEncoding));
    if (FFileOK) {
        switch (FMode) {
        case vbmodeHex:
            DrawHexLines(Painter, Lines, AFinalPos, AStringsObject, Cell);
            break;
        case vbmodeBinary:
            DrawBinaryLines(Painter, Lines, AFinalPos, AStringsObject);
            break;
        case vbmodeUHex:
            DrawUHexLines(Painter, Lines, AFinalPos, AStringsObject);
            break;
        default:
            DrawTextLines(Painter, Lines, AFinalPos, AStringsObject, AViewPageSize, AViewAtEnd,
                          static_cast<float>(FContent->width()));
            break;
        }
        if (!IsTextMode())
            AViewAtEnd = FViewPos >= FFileSize - int64_t(L) * BytesPerLine();
    }
    if (FHViewWidth > 0)
        FHViewWidth += 2;
}

void TATBinHex::Redraw()
{
    const float S = std::max(GetScreenScale(), 1.0f);
    const float ContentHeight = static_cast<float>(FContent->height());
    if (IsEmpty()) {
        FVScrollBar->hide();
        FHScrollBar->hide();
        FImageContent->hide();
        FBitmap = QImage(std::max(1, static_cast<int>(std::max(FHViewWidth, 1000.0f) * S)),
                         std::max(1, static_cast<int>(ContentHeight * S)), QImage::Format_RGB32);
        FBitmap.fill(cBackgroundColor);
        update();
        return;
    }
    FImageContent->show();
    FPagesDrawn++;
    DrawTo(FBitmap, std::max(FHViewWidth, 1000.0f), ContentHeight, &FStrings, -1, FViewPageSize, FViewAtEnd);
    const double Lines = static_cast<double>(LinesTotal()) * FFontHeight;
    FImageContent->resize(static_cast<int>(std::ceil(FHViewWidth)),
                          static_cast<int>(std::min<double>(ContentHeight, std::ceil(Lines))));
    FImageContent->update();
    update();
}

void TATBinHex::PaintSurface(QPainter& APainter)
{
    const qreal S = FBitmap.devicePixelRatio();
    APainter.drawImage(QRectF(0, 0, FBitmap.width() / S, FBitmap.height() / S), FBitmap);
}

void TATBinHex::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    Painter.fillRect(rect(), QColor::fromRgba(cBackgroundColor));
    if (FShowBorder) {
        Painter.setPen(QColor::fromRgba(0xFFC3CAD5));
        Painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

// ---------------------------------------------------------------------------------------------
// Scroll bars and moving the view
// ---------------------------------------------------------------------------------------------

QRect TATBinHex::ContentRect() const
{
    const int Padding = FShowBorder ? 1 : 0;
    QRect Result = rect().adjusted(Padding, Padding, -Padding, -Padding);
    const int Extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    if (!FVScrollBar->isHidden())
        Result.setRight(Result.right() - Extent);
    if (!FHScrollBar->isHidden())
        Result.setBottom(Result.bottom() - Extent);
    return Result;
}

void TATBinHex::LayoutChildren()
{
    const int Padding = FShowBorder ? 1 : 0;
    const QRect Content = ContentRect();
    const int Extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    FVScrollBar->setGeometry(Content.right() + 1, Padding, Extent, Content.height());
    FHScrollBar->setGeometry(Padding, Content.bottom() + 1, Content.width(), Extent);
    if (FContent->geometry() != Content) {
        FContent->setGeometry(Content);
        FImageContent->resize(FImageContent->width(), Content.height());
        FTimerResize->start();
    }
}

void TATBinHex::resizeEvent(QResizeEvent*)
{
    LayoutChildren();
}

void TATBinHex::UpdateScrollBars()
{
    FSettingScrollBar = true;
    const float ContentWidth = static_cast<float>(FContent->width());
    const float ContentHeight = static_cast<float>(FContent->height());
    const bool HShow = FFileOK && !IsEmpty() && !(IsTextMode() && FTextWrap) &&
                       !(FMode == vbmodeBinary && FTextWidthFit && FFontMonospaced) && FHViewWidth > ContentWidth;
    if (HShow) {
        FHScrollBar->setRange(0, static_cast<int>(std::ceil(FHViewWidth - ContentWidth)));
        FHScrollBar->setPageStep(static_cast<int>(ContentWidth));
        FHScrollBar->setSingleStep(std::max(1, static_cast<int>(ContentWidth / 5)));
        FHScrollBar->show();
    } else {
        FHScrollBar->setValue(0);
        FHScrollBar->hide();
        SetHViewPos(0);
    }
    const double Lines = static_cast<double>(LinesTotal()) * FFontHeight;
    const bool VShow = FFileOK && !IsEmpty() && !(IsTextMode() && FViewPos == 0 && FViewAtEnd) && Lines > ContentHeight;
    if (VShow) {
        const double Maximum = std::min<double>(Lines, cVScrollMaximum);
        FVScrollBar->setRange(0, static_cast<int>(std::max(0.0, Maximum - ContentHeight)));
        FVScrollBar->setPageStep(static_cast<int>(ContentHeight));
        FVScrollBar->setSingleStep(std::max(1, static_cast<int>(ContentHeight / 20)));
        const int64_t Range = LinesTotal() - LinesInPage();
        FVScrollBar->setValue(Range > 0 ? static_cast<int>(FVScrollBar->maximum() * ViewLine() / Range) : 0);
        FVScrollBar->show();
    } else {
        FVScrollBar->setValue(0);
        FVScrollBar->hide();
    }
    FSettingScrollBar = false;
    LayoutChildren();
}

void TATBinHex::VScrollChanged(int AValue)
{
    if (FSettingScrollBar || FVScrollBar->isHidden() || FVScrollBar->maximum() <= 0)
        return;
    const int64_t Range = std::max<int64_t>(LinesTotal() - LinesInPage(), 0);
    const int64_t Line = std::llround(static_cast<double>(Range) * AValue / FVScrollBar->maximum());
    SetViewPos(Line * BytesPerLine(), true);
}

void TATBinHex::HScrollChanged(int AValue)
{
    if (FHScrollBar->isHidden())
        return;
    SetHViewPos(static_cast<float>(AValue));
}

void TATBinHex::SetHViewPos(float AValue)
{
    const float Value = std::max(AValue, 0.0f);
    if (Value == FHViewPos)
        return;
    FHViewPos = Value;
    if (OnScroll)
        OnScroll(this);
    FImageContent->move(-static_cast<int>(FHViewPos), 0);
}

void TATBinHex::SetViewPos(int64_t APos, bool ARedraw)
{
    if (APos == FViewPos || APos < 0)
        return;
    const int64_t Bytes = BytesPerLine();
    FViewPos = std::min(APos, PosMax()) / Bytes * Bytes;
    LoadBuffer(FViewPos);
    if (ARedraw)
        Redraw();
    if (OnScroll)
        OnScroll(this);
}

void TATBinHex::ScrollToLine(int64_t ALine, bool AProcessMessages)
{
    if (FSettingScrollBar)
        return;
    FSettingScrollBar = true;
    const int64_t Range = std::max<int64_t>(0, LinesTotal() - LinesInPage());
    const int64_t Line = std::clamp<int64_t>(ALine, 0, Range);
    SetViewPos(Line * BytesPerLine(), true);
    FVScrollBar->setValue(Range > 0 ? static_cast<int>(static_cast<double>(FVScrollBar->maximum()) * Line / Range) : 0);
    FSettingScrollBar = false;
    if (AProcessMessages)
        ProcessMessages(true);
}

void TATBinHex::GoToByte(int64_t AByte, bool AAbsolute)
{
    FHScrollBar->setValue(0);
    SetHViewPos(0);
    const int64_t Target = AAbsolute ? AByte : FViewPos + AByte;
    ScrollToLine(Target / BytesPerLine(), true);
}

void TATBinHex::GoToLine(int64_t ALine, bool AAbsolute)
{
    GoToByte(std::max<int64_t>(ALine, 0) * FTextWidthHex, AAbsolute);
}

void TATBinHex::GoToSector(int64_t ASector, bool AAbsolute)
{
    GoToLine(ASector * FLinesPerSector, AAbsolute);
}

bool TATBinHex::GoToChosen()
{
    int64_t Position = 0;
    TGotoType Type = gtByte;
    TGotoOffsetType Offset = gotAbsolute;
    if (!ShowGoTo(Position, Type, Offset))
        return false;
    const bool Absolute = Offset == gotAbsolute;
    if (Type == gtSector)
        GoToSector(Position, Absolute);
    else if (Type == gtLine)
        GoToLine(Position, Absolute);
    else
        GoToByte(Position, Absolute);
    return true;
}

bool TATBinHex::GetCurrentSector(int64_t& ASector) const
{
    if (FLinesPerSector <= 0 || FTextWidthHex <= 0 || PosMax() + 1 <= FViewPos)
        return false;
    ASector = std::llround(static_cast<double>(FViewPos) / FTextWidthHex) / FLinesPerSector;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------------------------

bool TATBinHex::ApplySelection(int64_t AStart, int64_t ALength, bool ARedraw)
{
    if (AStart < 0 || AStart > PosMax() || ALength < 0 || (AStart == FSelStart && ALength == FSelLength))
        return false;
    FSelStart = AStart;
    FSelLength = std::min(ALength, PosMax() + CharSize() - AStart);
    if (ARedraw)
        Redraw();
    if (OnSelectionChange)
        OnSelectionChange(this);
    return true;
}

void TATBinHex::SetSelection(int64_t AStart, int64_t ALength)
{
    if (!ApplySelection(AStart, ALength, false))
        return;
    if (!ScrollToSelection(FCursorAtSelStart)) {
        ProcessMessages(true);
        Redraw();
    }
}

void TATBinHex::SelectAll()
{
    ApplySelection(0, FFileSize, true);
}

void TATBinHex::SelectNone()
{
    ApplySelection(0, 0, true);
    FSelStart = -1;
}

bool TATBinHex::ScrollToSelection(bool AToSelStart)
{
    if (FSelStart < 0)
        return false;
    const int64_t Bytes = BytesPerLine();
    int64_t Target = AToSelStart ? FSelStart / Bytes : (FSelStart + FSelLength - 1) / Bytes;
    if (Target >= ViewLine()) {
        if (Target <= ViewLine() + LinesInPage() - 1)
            return false;
        Target = Target + 1 - LinesInPage();
    }
    ScrollToLine(Target, true);
    return true;
}

void TATBinHex::ExtendSelection(int64_t ADelta)
{
    if (FSelStart < 0)
        return;
    int64_t Start = FSelStart;
    int64_t Length = FSelLength;
    if (FCursorAtSelStart) {
        const int64_t Delta = std::max(ADelta, -Start);
        Start += Delta;
        Length -= Delta;
    } else {
        Length += ADelta;
    }
    if (Start + Length > FFileSize)
        Length = FFileSize - Start;
    if (Length <= 0) {
        FCursorAtSelStart = !FCursorAtSelStart;
        Start -= -Length;
        Length = -Length;
    }
    SetSelection(std::max<int64_t>(Start, 0), Length);
}

void TATBinHex::SelectAround(int64_t APos, bool ALine)
{
    const int32_t Step = CharSize();
    auto IsBreak = [&](char16_t AChar) {
        if (ALine)
            return AChar == 13 || AChar == 10;
        if (AChar == 13 || AChar == 10 || AChar == 9 || AChar == 32)
            return true;
        return (AChar >= 33 && AChar <= 47) || (AChar >= 58 && AChar <= 64) || (AChar >= 91 && AChar <= 94) ||
               AChar == 96 || (AChar >= 123 && AChar <= 127);
    };
    auto Valid = [&](int64_t AAt) { return AAt >= 0 && AAt <= PosMax() && InWindow(AAt, Step); };
    if (!Valid(APos))
        return;
    int64_t Start = APos;
    for (int32_t I = 0; I < FMaxLength && Valid(Start - Step) && !IsBreak(GetCharAt(Start - Step, false)); I++)
        Start -= Step;
    int64_t Last = APos;
    for (int32_t I = 0; I < FMaxLength && Valid(Last + Step) && !IsBreak(GetCharAt(Last + Step, false)); I++)
        Last += Step;
    ApplySelection(Start, Last - Start + Step, true);
}

int64_t TATBinHex::PosFromPoint(const QPointF& APoint, bool AStrict) const
{
    return FStrings.GetPosFromCoord(QFontMetricsF(DrawingFont()), static_cast<float>(APoint.x()),
                                    static_cast<float>(APoint.y()), OutputOptions(), IsUtf16Encoding(FEncoding),
                                    AStrict);
}

void TATBinHex::DragSelectTo(const QPointF& APoint)
{
    if (FMouseStart < 0)
        return;
    const int64_t P = PosFromPoint(APoint, false);
    if (P < 0)
        return;
    ApplySelection(std::min(P, FMouseStart), std::abs(P - FMouseStart), true);
}

int64_t TATBinHex::Now() const
{
    if (FClock)
        return FClock();
    static QElapsedTimer Timer;
    if (!Timer.isValid())
        Timer.start();
    return Timer.elapsed();
}

void TATBinHex::SurfaceMousePress(const QPointF& APoint, Qt::MouseButton AButton, Qt::KeyboardModifiers AModifiers)
{
    if (AButton != Qt::LeftButton)
        return;
    FImageContent->setFocus();
    const int64_t P = PosFromPoint(APoint, false);
    if ((AModifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) == Qt::ShiftModifier) {
        ApplySelection(std::max<int64_t>(std::min(P, FMouseStartShift), 0), std::abs(P - FMouseStartShift), true);
        return;
    }
    const int64_t Time = Now();
    if (!FMousePressedBefore || Time - FMouseDownTime > QApplication::doubleClickInterval()) {
        FMouseDblClick = false;
        FMouseTriClick = false;
        SelectNone();
    } else if (FMouseDblClick) {
        FMouseDblClick = false;
        FMouseTriClick = true;
    } else {
        FMouseDblClick = true;
        FMouseTriClick = false;
    }
    FMousePressedBefore = true;
    FMouseDown = true;
    FMouseDownTime = Time;
    FMouseStart = FMouseStartShift = P;
    FMouseStartDbl = P - CharSize();
    if (FMouseDblClick)
        SelectAround(FMouseStartDbl, false);
    else if (FMouseTriClick)
        SelectAround(FMouseStartDbl, true);
}

void TATBinHex::SurfaceMouseMove(const QPointF& APoint, Qt::MouseButtons AButtons)
{
    FMouseLastPos = APoint;
    if (!FMouseDown || !(AButtons & Qt::LeftButton)) {
        FTimerAutoScroll->stop();
        return;
    }
    const float ContentWidth = static_cast<float>(FContent->width());
    const float ContentHeight = static_cast<float>(FContent->height());
    const float X = static_cast<float>(APoint.x());
    const float Y = static_cast<float>(APoint.y());
    if (Y <= 0)
        FMouseRelativePos = vmPosUpper;
    else if (Y >= ContentHeight - 1)
        FMouseRelativePos = vmPosLower;
    else if (X <= FHViewPos + 2)
        FMouseRelativePos = vmPosLefter;
    else if (X >= FHViewPos + ContentWidth - 1)
        FMouseRelativePos = vmPosRighter;
    else
        FMouseRelativePos = vmPosInner;
    if (FMouseRelativePos != vmPosInner) {
        if (!FTimerAutoScroll->isActive())
            FTimerAutoScroll->start();
        return;
    }
    FTimerAutoScroll->stop();
    DragSelectTo(APoint);
}

void TATBinHex::AutoScrollTick()
{
    const QPointF Pointer = FImageContent->mapFromGlobal(QCursor::pos());
    switch (FMouseRelativePos) {
    case vmPosUpper:
        ScrollToLine(ViewLine() - cAutoScrollLines, false);
        DragSelectTo(QPointF(0, -1));
        break;
    case vmPosLower:
        ScrollToLine(ViewLine() + cAutoScrollLines, false);
        DragSelectTo(QPointF(0, FContent->height() + 1));
        break;
    case vmPosLefter:
        FHScrollBar->setValue(FHScrollBar->value() - cAutoScrollUnits);
        DragSelectTo(QPointF(-1, Pointer.y()));
        break;
    case vmPosRighter:
        FHScrollBar->setValue(FHScrollBar->value() + cAutoScrollUnits);
        DragSelectTo(QPointF(FContent->width() + 1, Pointer.y()));
        break;
    default:
        FTimerAutoScroll->stop();
        break;
    }
}

void TATBinHex::SurfaceMouseRelease(const QPointF& APoint, Qt::MouseButton AButton)
{
    if (AButton != Qt::LeftButton)
        return;
    FMouseDown = false;
    FMouseStart = -1;
    FCursorAtSelStart = PosFromPoint(APoint, false) == FSelStart;
    if (FSelLength == 0)
        FSelStart = -1;
    FTimerAutoScroll->stop();
    if (OnSelectionChange)
        OnSelectionChange(this);
}

void TATBinHex::SurfaceWheel(int ADelta, bool AHorizontal)
{
    QScrollBar* Bar = AHorizontal ? FHScrollBar : FVScrollBar;
    Bar->setValue(Bar->value() - Bar->singleStep() * ADelta / 120);
}

bool TATBinHex::SurfaceKeyDown(int AKey, Qt::KeyboardModifiers AModifiers)
{
    const bool Shift = AModifiers & Qt::ShiftModifier;
    const bool Ctrl = AModifiers & Qt::ControlModifier;
    const int64_t B = BytesPerLine();
    const int64_t S = FSelStart;
    const int64_t L = FSelLength;
    bool Consumed = true;
    switch (AKey) {
    case Qt::Key_PageUp:
        if (Shift)
            ExtendSelection(-int64_t(LinesInPage()) * B);
        else
            ScrollToLine(ViewLine() - LinesInPage(), true);
        break;
    case Qt::Key_PageDown:
        if (Shift)
            ExtendSelection(int64_t(LinesInPage()) * B);
        else
            ScrollToLine(ViewLine() + LinesInPage(), true);
        break;
    case Qt::Key_End:
        if (Shift && Ctrl)
            ExtendSelection(FFileSize);
        else if (Shift)
            ExtendSelection(FCursorAtSelStart ? B + B * (S / B) - S : B + B * ((S + L) / B) - S - L);
        else {
            FHScrollBar->setValue(FHScrollBar->maximum());
            if (Ctrl)
                ScrollToLine(LinesTotal(), true);
        }
        break;
    case Qt::Key_Home:
        if (Shift && Ctrl)
            ExtendSelection(-(S + L));
        else if (Shift)
            ExtendSelection(FCursorAtSelStart ? ((S - 1) / B) * B - S : ((S + L - 1) / B) * B - S - L);
        else {
            FHScrollBar->setValue(0);
            if (Ctrl)
                ScrollToLine(0, true);
        }
        break;
    case Qt::Key_Left:
        if (Shift)
            ExtendSelection(-CharSize());
        else
            FHScrollBar->setValue(FHScrollBar->value() - cKeyScrollUnits);
        break;
    case Qt::Key_Right:
        if (Shift)
            ExtendSelection(CharSize());
        else
            FHScrollBar->setValue(FHScrollBar->value() + cKeyScrollUnits);
        break;
    case Qt::Key_Up:
        if (Shift)
            ExtendSelection(-B);
        else
            ScrollToLine(ViewLine() - 1, true);
        break;
    case Qt::Key_Down:
        if (Shift)
            ExtendSelection(B);
        else
            ScrollToLine(ViewLine() + 1, true);
        break;
    case Qt::Key_Insert:
    case Qt::Key_C:
        // Ctrl+Shift+C copies as hex, as the menu shows beside Copy as hex.
        if (Ctrl)
            CopyToClipboard(AKey == Qt::Key_C && Shift);
        else
            Consumed = false;
        break;
    case Qt::Key_A:
        if (Ctrl)
            SelectAll();
        else
            Consumed = false;
        break;
    case Qt::Key_D:
        if (Ctrl)
            SelectNone();
        else
            Consumed = false;
        break;
    default:
        Consumed = false;
        break;
    }
    if (!Consumed && OnKeyDown)
        OnKeyDown(this, AKey, AModifiers);
    return Consumed;
}

// ---------------------------------------------------------------------------------------------
// Clipboard
// ---------------------------------------------------------------------------------------------

std::string TATBinHex::GetSelectionBytes() const
try {
    if (FSelLength <= 0 || FSelStart < 0)
        return {};
    // The cap bounds the read before anything is allocated.
    const int64_t Count = std::min<int64_t>(FSelLength, int64_t(FMaxClipboardDataSizeMb) << 20);
    std::string Result(static_cast<size_t>(Count), '\0');
    int64_t ReadSize = 0;
    if (!ReadSource(FSelStart, reinterpret_cast<uint8_t*>(Result.data()), Count, ReadSize))
        return {};
    Result.resize(static_cast<size_t>(std::clamp<int64_t>(ReadSize, 0, Count)));
    return Result;
} catch (...) {
    return {};
}

std::u16string TATBinHex::SelTextW() const
{
    if (!IsUtf16Encoding(FEncoding))
        return {};
    const std::string Bytes = GetSelectionBytes();
    return BytesToWideString(reinterpret_cast<const uint8_t*>(Bytes.data()), static_cast<int64_t>(Bytes.size()),
                             FFileUnicodeFmt == vbUnicodeFmtBE);
}

void TATBinHex::CopyToClipboard(bool AAsHex)
{
    Guarded([&] {
        std::string Text;
        if (AAsHex) {
            Text = BytesToHexText(GetSelectionBytes());
        } else if (IsUtf16Encoding(FEncoding)) {
            std::u16string Wide = SelTextW();
            ZeroToSpaceWide(Wide);
            Text = Utf16ToUtf8(Wide);
        } else {
            // UTF-8 selections are decoded once, from the bytes as they are.
            std::string Bytes = GetSelectionBytes();
            ZeroToSpaceAnsi(Bytes);
            Text = Utf16ToUtf8(EncodingToWideString(Bytes, FEncoding));
        }
        ::CopyToClipboard(Text);
    })();
}

// ---------------------------------------------------------------------------------------------
// Hints
// ---------------------------------------------------------------------------------------------

QString TATBinHex::HintText(int64_t AByte) const
{
    auto Number = [&](int64_t AValue) -> std::string {
        const std::string Hex = HexDigits(static_cast<uint64_t>(AValue)).toStdString();
        switch (FHintType) {
        case htDecimal:
            return FormatNumber(AValue);
        case htHex:
            return "0x" + Hex;
        case htDecimalHex:
            return FormatNumber(AValue) + " (0x" + Hex + ")";
        default:
            return "";
        }
    };
    if (FHintType == htNone || AByte < 0)
        return {};
    auto Fill = [&](const QString& APattern, int64_t AValue) {
        return QString::fromStdString(FormatText(APattern.toStdString(), {Number(AValue)}));
    };
    if (FBytesPerSector < 1)
        return Fill(LanguageByte, AByte);
    return Fill(LanguageSector, AByte / FBytesPerSector) + QStringLiteral("\r\n") +
           Fill(LanguageByte, AByte % FBytesPerSector) + QStringLiteral("\r\n") + Fill(LanguageFromStart, AByte);
}

QString TATBinHex::HintTextAt(const QPointF& APoint) const
{
    if (FHintType == htNone || IsEmpty() || FMode != vbmodeHex || FFontHeight <= 0)
        return {};
    const int32_t Bytes = BytesPerLine();
    const int64_t Count = std::min<int64_t>(int64_t(Bytes) * (LinesInPage() + 1), FFileSize - FViewPos);
    const int64_t Row = static_cast<int64_t>(std::floor(APoint.y() / FFontHeight));
    if (APoint.y() < 0 || Row < 0)
        return {};
    const float D = FFontWidthDigits;
    const int32_t W = FTextWidthHex;
    float X = 2 + (FHexOffsetLen + 1) * D;
    for (int32_t C = 0; C < Bytes; C++) {
        const float Width = (C == W / 2 - 1 || C == W / 2) ? 3.5f * D : 3 * D;
        if (APoint.x() >= X && APoint.x() < X + Width) {
            const int64_t K = Row * Bytes + C;
            return K < Count ? HintText(FViewPos + K) : QString();
        }
        X += Width;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Popup menu and encodings list
// ---------------------------------------------------------------------------------------------

void TATBinHex::BuildMenu()
{
    FMenu = new TPopupMenu(this);
    auto Add = [&](const QString& ACaption, const QString& AShortcut, auto AAction) {
        QAction* Item = FMenu->addAction(AShortcut.isEmpty() ? ACaption : ACaption + QLatin1Char('\t') + AShortcut);
        connect(Item, &QAction::triggered, this, AAction);
        return Item;
    };
    FMenuItemCopyText =
        Add(QStringLiteral("Copy as text"), QStringLiteral("Ctrl+C"), [this] { CopyToClipboard(false); });
    FMenuItemCopyHex =
        Add(QStringLiteral("Copy as hex"), QStringLiteral("Ctrl+Shift+C"), [this] { CopyToClipboard(true); });
    QAction* Separator = FMenu->addAction(QStringLiteral("-"));
    TPopupMenu::SetItemStyle(Separator, QStringLiteral("menuitem_separator"));
    Separator->setSeparator(true);
    FMenuItemSelectLine = Add(QStringLiteral("Select line"), QString(), [this] {
        const int64_t P = PosFromPoint(FMousePopupPos, false);
        if (P >= 0)
            SelectAround(P, true);
    });
    FMenuItemSelectAll = Add(QStringLiteral("Select all"), QStringLiteral("Ctrl+A"), [this] { SelectAll(); });
    FMenuItemClearSelection =
        Add(QStringLiteral("Clear selection"), QStringLiteral("Ctrl+D"), [this] { SelectNone(); });
    FMenu->addSeparator();
    FMenuItemEncoding = FMenu->addMenu(QStringLiteral("Encoding"));
    QMenu* Group = FMenuItemEncoding;
    int32_t CurrentGroup = 0;
    for (int32_t I = 0; I < cATEncodingCount; I++) {
        const TATEncoding Encoding = static_cast<TATEncoding>(I);
        if (!IsUtf16Encoding(Encoding) && !IsEncodingInstalled(Encoding))
            continue;
        const int32_t RowGroup = GetEncodingGroup(Encoding);
        if (RowGroup != CurrentGroup && RowGroup != 0) {
            // A Unicode group right after group 0 keeps its items under Encoding.
            const bool DirectUnicode = CurrentGroup == 0 && RowGroup == 14;
            if (!DirectUnicode) {
                if (CurrentGroup == 0)
                    FMenuItemEncoding->addSeparator();
                Group = FMenuItemEncoding->addMenu(QString::fromStdString(GetEncodingGroupName(RowGroup)));
                FEncodingGroups.push_back(Group);
            }
            CurrentGroup = RowGroup;
        }
        QAction* Item = Group->addAction(QString::fromStdString(GetEncodingName(Encoding)));
        Item->setCheckable(true);
        Item->setData(int(Encoding));
        connect(Item, &QAction::triggered, this, Guarded([this, Encoding] { PickEncoding(Encoding); }));
        FEncodingItems.push_back(Item);
    }
    UpdateMenuChecks();
}

void TATBinHex::SetLanguagePopup(TATPopupCommand AIndex, const QString& AValue)
{
    auto SetCaption = [&](QAction* AItem) {
        const QString Text = AItem->text();
        const qsizetype Tab = Text.indexOf(QLatin1Char('\t'));
        AItem->setText(Tab >= 0 ? AValue + Text.mid(Tab) : AValue);
    };
    switch (AIndex) {
    case vpCmdSelectLine:
        SetCaption(FMenuItemSelectLine);
        break;
    case vpCmdSelectAll:
        SetCaption(FMenuItemSelectAll);
        break;
    case vpCmdClearSelection:
        SetCaption(FMenuItemClearSelection);
        break;
    case vpCmdCopyText:
        SetCaption(FMenuItemCopyText);
        break;
    case vpCmdCopyHex:
        SetCaption(FMenuItemCopyHex);
        break;
    case vpCmdEncoding:
        FMenuItemEncoding->setTitle(AValue);
        break;
    }
}

void TATBinHex::UpdateMenuChecks()
{
    for (QAction* Item : FEncodingItems)
        Item->setChecked(Item->data().toInt() == FEncoding);
    for (QMenu* Group : FEncodingGroups) {
        bool Holds = false;
        for (QAction* Item : Group->actions())
            Holds = Holds || Item->data().toInt() == FEncoding;
        QFont Font = Group->menuAction()->font();
        Font.setBold(Holds);
        Group->menuAction()->setFont(Font);
    }
}

void TATBinHex::UpdateMenuState()
{
    const bool Shown = !IsEmpty();
    const bool Selection = Shown && FSelLength > 0;
    FMenuItemCopyText->setEnabled(Selection);
    FMenuItemCopyHex->setEnabled(Selection);
    FMenuItemClearSelection->setEnabled(Selection);
    FMenuItemSelectLine->setEnabled(Shown);
    FMenuItemEncoding->menuAction()->setEnabled(Shown);
    FMenuItemSelectAll->setEnabled(Shown && FSelLength < FFileSize);
    const bool Hex = FMode == vbmodeHex;
    FMenuItemCopyText->setVisible(Hex && (FPopupCommands & PopupCommand(vpCmdCopyText)));
    FMenuItemCopyHex->setVisible(Hex && (FPopupCommands & PopupCommand(vpCmdCopyHex)));
    FMenuItemSelectLine->setVisible(Hex && (FPopupCommands & PopupCommand(vpCmdSelectLine)));
    FMenuItemSelectAll->setVisible(Hex && (FPopupCommands & PopupCommand(vpCmdSelectAll)));
    FMenuItemClearSelection->setVisible(Hex && (FPopupCommands & PopupCommand(vpCmdClearSelection)));
    FMenuItemEncoding->menuAction()->setVisible(FPopupCommands & PopupCommand(vpCmdEncoding));
}

void TATBinHex::SurfaceContextMenu(const QPointF& APoint, const QPoint& AGlobal)
{
    FMousePopupPos = APoint;
    UpdateMenuState();
    if (FShowPopup)
        FMenu->Popup(static_cast<float>(AGlobal.x()), static_cast<float>(AGlobal.y()));
}

void TATBinHex::PickEncoding(TATEncoding AEncoding)
{
    if (AEncoding == FEncoding) {
        UpdateMenuChecks();
        return;
    }
    if (AEncoding == vEncUnicodeBE)
        FFileUnicodeFmt = vbUnicodeFmtBE;
    else if (AEncoding == vEncUnicodeLE)
        FFileUnicodeFmt = vbUnicodeFmtLE;
    SetTextEncoding(AEncoding);
    if (FEncodingComboBox) {
        for (int I = 0; I < FEncodingComboBox->count(); I++) {
            if (!FEncodingComboBox->IsUnselectedItem(I) && FEncodingComboBox->itemData(I).toInt() == AEncoding) {
                const QSignalBlocker Blocker(FEncodingComboBox);
                FEncodingComboBox->setCurrentIndex(I);
                break;
            }
        }
    }
    UpdateMenuChecks();
    if (OnOptionsChange)
        OnOptionsChange(this);
}

void TATBinHex::FillEncodingsList(TComboBox* AComboBox)
{
    if (FEncodingComboBox)
        disconnect(FEncodingComboBox, nullptr, this, nullptr);
    FEncodingComboBox = AComboBox;
    if (!AComboBox)
        return;
    AComboBox->setEnabled(FImageContent->isVisible());
    {
        const QSignalBlocker Blocker(AComboBox);
        AComboBox->clear();
        for (int32_t I = 0; I < cATEncodingCount; I++) {
            const TATEncoding Encoding = static_cast<TATEncoding>(I);
            if (!IsUtf16Encoding(Encoding) && !IsEncodingInstalled(Encoding))
                continue;
            if (I > 0 && GetEncodingGroup(Encoding) != GetEncodingGroup(static_cast<TATEncoding>(I - 1)))
                AComboBox->AddUnselectedItem(QStringLiteral("--------------------"));
            AComboBox->addItem(QString::fromStdString(GetEncodingName(Encoding)), QVariant(I));
        }
        for (int I = 0; I < AComboBox->count(); I++) {
            if (!AComboBox->IsUnselectedItem(I) && AComboBox->itemData(I).toInt() == FEncoding) {
                AComboBox->setCurrentIndex(I);
                break;
            }
        }
    }
    connect(AComboBox, &TComboBox::Change, this, Guarded([this, AComboBox] { EncodingListChange(AComboBox); }));
}

void TATBinHex::EncodingListChange(QObject* ASender)
{
    auto* Box = qobject_cast<TComboBox*>(ASender);
    if (!Box || Box->currentIndex() < 0)
        return;
    const TATEncoding Encoding = static_cast<TATEncoding>(Box->itemData(Box->currentIndex()).toInt());
    if (Encoding == FEncoding || Encoding >= cATEncodingCount)
        return;
    if (IsUtf16Encoding(Encoding))
        FFileUnicodeFmt = Box->currentIndex() == Box->count() - 1 ? vbUnicodeFmtBE : vbUnicodeFmtLE;
    SetTextEncoding(Encoding);
    UpdateMenuChecks();
    if (OnOptionsChange)
        OnOptionsChange(this);
}
