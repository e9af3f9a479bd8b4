// The hex and text view control: data of any size shown page by page as a hex dump with a text
// column (or as text), read through one window of three pages' worth of bytes; selection by the
// mouse and the keys, copying as text or hex, the popup menu with its encodings, the encodings
// list a host places beside it, and position hints over the hex digits.
#pragma once

#include "ATCodepages.h"
#include "ATHelper.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QStaticText>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QIODevice;
class QMenu;
class QScrollBar;
class QTimer;
class TComboBox;
class TPopupMenu;

enum TATBinHexMode : uint8_t
{
    vbmodeText,
    vbmodeBinary,
    vbmodeHex,
    vbmodeUnicode,
    vbmodeUHex
};
enum TATUnicodeFormat : uint8_t
{
    vbUnicodeFmtUnknown,
    vbUnicodeFmtLE,
    vbUnicodeFmtBE
};
enum TATFileSource : uint8_t
{
    vfSrcNone,
    vfSrcFile,
    vfSrcStream,
    vfSrcBuffer
};
enum TATRelativePosition : uint8_t
{
    vmPosInner,
    vmPosUpper,
    vmPosLower,
    vmPosLefter,
    vmPosRighter
};
enum TATHintType : uint8_t
{
    htNone,
    htDecimal,
    htHex,
    htDecimalHex
};
enum TATPopupCommand : uint8_t
{
    vpCmdSelectLine,
    vpCmdSelectAll,
    vpCmdClearSelection,
    vpCmdCopyText,
    vpCmdCopyHex,
    vpCmdEncoding
};
using TATPopupCommands = uint8_t;
constexpr TATPopupCommands cAllPopupCommands = 0x3F;
constexpr TATPopupCommands PopupCommand(TATPopupCommand ACommand)
{
    return static_cast<TATPopupCommands>(1u << ACommand);
}

// The data callback: position, zero-filled destination, bytes wanted (never past the data),
// bytes delivered.
using TATBinHexReadBuffer = std::function<bool(int64_t APosition, uint8_t* ABuffer, int32_t ASize, int32_t& AReadSize)>;
class TATBinHex;
using TATNotifyEvent = std::function<void(TATBinHex* ASender)>;

class TATBinHex : public QWidget
{
    Q_OBJECT

public:
    static constexpr int32_t cMaxLinesInPage = 200;

    explicit TATBinHex(QWidget* AParent = nullptr);
    ~TATBinHex() override;

    bool Open(const QString& AFileName, bool ARedraw = true);
    bool OpenStream(QIODevice* AStream, bool ARedraw = true);
    bool OpenBuf(int64_t ASize, bool ARedraw = true);
    void Close(bool ARedraw = true);
    void Reload();
    void Redraw();
    void DrawTo(QImage& ABitmap, float APageWidth, float APageHeight, TStrPositions* AStringsObject, int64_t AFinalPos,
                int64_t& AViewPageSize, bool& AViewAtEnd);
    void SetFocus();
    void GoToByte(int64_t AByte, bool AAbsolute);
    void GoToLine(int64_t ALine, bool AAbsolute);
    void GoToSector(int64_t ASector, bool AAbsolute);
    // Asks for a place in the Go To dialog and moves there; False when the dialog is cancelled.
    bool GoToChosen();
    bool GetCurrentSector(int64_t& ASector) const;

    // Selection, clipboard, menu and encodings list.
    void SetSelection(int64_t AStart, int64_t ALength);
    void SelectAll();
    void SelectNone();
    bool ScrollToSelection(bool AToSelStart);
    void CopyToClipboard(bool AAsHex);
    int64_t SelStart() const { return FSelStart; }
    int64_t SelLength() const { return FSelLength; }
    std::u16string SelTextW() const;
    void SetLanguagePopup(TATPopupCommand AIndex, const QString& AValue);
    void FillEncodingsList(TComboBox* AComboBox);
    void EncodingListChange(QObject* ASender);

    // Published properties.
    bool ShowBorder() const { return FShowBorder; }
    void SetShowBorder(bool AValue);
    TATHintType HintType() const { return FHintType; }
    void SetHintType(TATHintType AValue) { FHintType = AValue; }
    QFont FontOEM() const { return FFontOEM; }
    void SetFontOEM(const QFont& AFont);
    float FontSize() const { return FFontSize; }
    void SetFontSize(float AValue);
    TATBinHexMode Mode() const { return FMode; }
    void SetMode(TATBinHexMode AValue);
    TATEncoding TextEncoding() const { return FEncoding; }
    void SetTextEncoding(TATEncoding AValue);
    int32_t TextWidth() const { return FTextWidth; }
    void SetTextWidth(int32_t AValue);
    int32_t TextWidthHex() const { return FTextWidthHex; }
    void SetTextWidthHex(int32_t AValue);
    int32_t TextWidthUHex() const { return FTextWidthUHex; }
    void SetTextWidthUHex(int32_t AValue);
    bool TextWidthFit() const { return FTextWidthFit; }
    void SetTextWidthFit(bool AValue) { FTextWidthFit = AValue; }
    bool TextWidthFitHex() const { return FTextWidthFitHex; }
    void SetTextWidthFitHex(bool AValue);
    bool TextWidthFitUHex() const { return FTextWidthFitUHex; }
    void SetTextWidthFitUHex(bool AValue);
    bool TextWrap() const { return FTextWrap; }
    void SetTextWrap(bool AValue);
    bool TextNonPrintable() const { return FTextNonPrintable; }
    void SetTextNonPrintable(bool AValue);
    bool TextOemSpecial() const { return FTextOemSpecial; }
    void SetTextOemSpecial(bool AValue);
    int32_t TextTabSize() const { return FTabSize; }
    void SetTextTabSize(int32_t AValue) { FTabSize = std::clamp(AValue, 2, 16); }
    bool ShowPopup() const { return FShowPopup; }
    void SetShowPopup(bool AValue) { FShowPopup = AValue; }
    TATPopupCommands PopupCommands() const { return FPopupCommands; }
    void SetPopupCommands(TATPopupCommands AValue) { FPopupCommands = AValue; }

    QColor TextColor = QColor::fromRgba(0xFF000000);
    QColor TextColorBackOffset = QColor::fromRgba(0xFFFBFCFE);
    QColor TextColorBackText = QColor::fromRgba(0xFFFBFCFE);
    QColor TextColorHex = QColor::fromRgba(0xFF000080);
    QColor TextColorHex2 = QColor::fromRgba(0xFF0000FF);
    QColor TextColorHexBack = QColor::fromRgba(0xFFF3F4F8);
    QColor ColorSelectedText = QColor::fromRgba(0xFFFFFFFF);
    QColor ColorSelectedTextBack = QColor::fromRgba(0xFF0078D7);
    QColor TextColorLines = QColor::fromRgba(0xFFC5C9D6);
    QColor ColorMarkedBack = QColor::fromRgba(0xFFFFD6D6);

    // Byte ranges the host marks, such as data it could not read and hands over as zeros: in the
    // hex mode their digits and characters stand on ColorMarkedBack. Setting them redraws.
    struct TMarkedRange
    {
        int64_t Start;
        int64_t Length;
    };
    void SetMarkedRanges(std::vector<TMarkedRange> ARanges);
    const std::vector<TMarkedRange>& MarkedRanges() const { return FMarkedRanges; }

    TATBinHexReadBuffer OnReadBuffer;
    TATNotifyEvent OnSelectionChange;
    TATNotifyEvent OnOptionsChange;
    TATNotifyEvent OnScroll;
    // The control's own key-down event: every key the control does not consume.
    std::function<void(TATBinHex* ASender, int AKey, Qt::KeyboardModifiers AModifiers)> OnKeyDown;

    // Public properties.
    QString LanguageByte = QStringLiteral("Byte: %s");
    QString LanguageSector = QStringLiteral("Sector: %s");
    QString LanguageFromStart = QStringLiteral("From the beginning: %s");
    int32_t BytesPerSector() const { return FBytesPerSector; }
    void SetBytesPerSector(int32_t AValue);
    int64_t TopLine() const { return FTextWidthHex ? FViewPos / FTextWidthHex : 0; }
    int32_t MaxClipboardDataSizeMb() const { return FMaxClipboardDataSizeMb; }
    void SetMaxClipboardDataSizeMb(int32_t AValue) { FMaxClipboardDataSizeMb = std::clamp(AValue, 8, 256); }
    QString FileName() const { return FFileName; }
    int64_t FileSize() const { return FFileSize; }
    bool FileReadOK() const { return FFileOK; }
    TATUnicodeFormat FileUnicodeFormat() const { return FFileUnicodeFmt; }
    void SetFileUnicodeFormat(TATUnicodeFormat AValue);
    int32_t MaxLengths(TATBinHexMode AMode) const { return FMaxLengths[AMode]; }
    void SetMaxLengths(TATBinHexMode AMode, int32_t AValue);

    // The hint text of the hex digits of a byte, and of the point of the drawing surface (empty
    // where no hex digits are drawn or hints are off).
    QString HintText(int64_t AByte) const;
    QString HintTextAt(const QPointF& APoint) const;

    // What the page shows, for hosts and tests: the view position, the page's lines and bytes,
    // the measured font metrics, the window and the offset digits.
    int64_t ViewPos() const { return FViewPos; }
    int32_t LinesInPage() const;
    int64_t LinesTotal() const;
    int32_t BytesPerLine() const;
    float FontHeight() const { return FFontHeight; }
    float FontWidthDigits() const { return FFontWidthDigits; }
    bool FontMonospaced() const { return FFontMonospaced; }
    float CharCellWidth() const;
    int32_t HexOffsetLen() const { return FHexOffsetLen; }
    int64_t BufferPos() const { return FBufferPos; }
    int32_t BufferAllocSize() const { return FBufferAllocSize; }
    int32_t LinesPerSector() const { return FLinesPerSector; }
    bool ViewAtEnd() const { return FViewAtEnd; }
    const QImage& Bitmap() const { return FBitmap; }
    // The pages Redraw has drawn into the control's bitmap so far.
    int64_t PagesDrawn() const { return FPagesDrawn; }
    QWidget* Surface() const;
    QScrollBar* VScrollBar() const { return FVScrollBar; }
    QScrollBar* HScrollBar() const { return FHScrollBar; }
    TPopupMenu* Menu() const { return FMenu; }
    // Each piece of text the last page drew: where and what (the text as drawn, decoded).
    struct TDrawnText
    {
        float X;
        float Y;
        QString Text;
    };
    const std::vector<TDrawnText>& DrawnTexts() const { return FDrawnTexts; }
    // The sector rules of the last page, as the 1-based numbers of the lines they follow.
    const std::vector<int32_t>& DrawnRules() const { return FDrawnRules; }
    // The press clock (milliseconds) that double and triple clicks are counted by; tests set one.
    void SetClock(std::function<int64_t()> AClock) { FClock = std::move(AClock); }
    char16_t GetCharAt(int64_t APos, bool AFilter);

    // Input from the drawing surface (its coordinates).
    void SurfaceMousePress(const QPointF& APoint, Qt::MouseButton AButton, Qt::KeyboardModifiers AModifiers);
    void SurfaceMouseMove(const QPointF& APoint, Qt::MouseButtons AButtons);
    void SurfaceMouseRelease(const QPointF& APoint, Qt::MouseButton AButton);
    void SurfaceWheel(int ADelta, bool AHorizontal);
    bool SurfaceKeyDown(int AKey, Qt::KeyboardModifiers AModifiers);
    void SurfaceContextMenu(const QPointF& APoint, const QPoint& AGlobal);
    void PaintSurface(QPainter& APainter);

protected:
    void resizeEvent(QResizeEvent* AEvent) override;
    void paintEvent(QPaintEvent* AEvent) override;

private:
    // Source and window.
    bool SourceUsable() const;
    void CloseSource();
    void AllocBuffer();
    bool ReadSource(int64_t APos, uint8_t* ADestination, int64_t ACount, int64_t& AReadSize) const;
    void LoadBuffer(int64_t APos);
    void DetectUnicodeFormat();
    void ComputeOffsetLen();
    bool OpenDone(bool AResult, bool ARedraw);
    // Derived quantities.
    int32_t CharSize() const;
    int64_t PosMax() const;
    bool IsEmpty() const;
    int64_t ViewLine() const;
    bool IsTextMode() const { return FMode == vbmodeText || FMode == vbmodeUnicode; }
    bool RawCodes() const;
    TATBinHexOutputOptions OutputOptions() const;
    QFont DrawingFont() const;
    bool InWindow(int64_t APos, int64_t ACount) const;
    char16_t Utf7CharAt(int64_t APos);
    // Drawing.
    void DrawHexLines(QPainter& APainter, int32_t ALines, int64_t AFinalPos, TStrPositions* AStrings, float ACell);
    void DrawBinaryLines(QPainter& APainter, int32_t ALines, int64_t AFinalPos, TStrPositions* AStrings);
    void DrawUHexLines(QPainter& APainter, int32_t ALines, int64_t AFinalPos, TStrPositions* AStrings);
    void DrawTextLines(QPainter& APainter, int32_t ALines, int64_t AFinalPos, TStrPositions* AStrings,
                       int64_t& AViewPageSize, bool& AViewAtEnd, float AContentWidth);
    void DrawString(QPainter& APainter, float X, float Y, const QString& AText);
    bool IsSelected(int64_t APos) const;
    // Scrolling.
    void UpdateScrollBars();
    void LayoutChildren();
    QRect ContentRect() const;
    void SetViewPos(int64_t APos, bool ARedraw);
    void ScrollToLine(int64_t ALine, bool AProcessMessages);
    void VScrollChanged(int AValue);
    void HScrollChanged(int AValue);
    void SetHViewPos(float AValue);
    void ClampWidths();
    void Reopen();
    void DrawCells(QPainter& APainter, float X, float Y, const std::u16string& AText, float ACell,
                   const std::vector<bool>& ASelected);
    // Selection.
    bool ApplySelection(int64_t AStart, int64_t ALength, bool ARedraw);
    void ExtendSelection(int64_t ADelta);
    void SelectAround(int64_t APos, bool ALine);
    int64_t PosFromPoint(const QPointF& APoint, bool AStrict) const;
    void DragSelectTo(const QPointF& APoint);
    std::string GetSelectionBytes() const;
    void AutoScrollTick();
    void ResetMouse();
    int64_t Now() const;
    // Menu and encodings.
    void BuildMenu();
    void UpdateMenuChecks();
    void PickEncoding(TATEncoding AEncoding);
    void UpdateMenuState();

    QScrollBar* FHScrollBar = nullptr;
    QScrollBar* FVScrollBar = nullptr;
    QWidget* FContent = nullptr;
    QWidget* FImageContent = nullptr;
    QTimer* FTimerResize = nullptr;
    QTimer* FTimerAutoScroll = nullptr;
    QImage FBitmap;
    TStrPositions FStrings;
    QFont FFontOEM;
    float FFontSize = 10;
    bool FShowBorder = true;

    TATFileSource FFileSourceType = vfSrcNone;
    QString FFileName;
    int FFileHandle = -1;
    QIODevice* FStream = nullptr;
    int64_t FFileSize = 0;
    bool FFileOK = true;
    TATUnicodeFormat FFileUnicodeFmt = vbUnicodeFmtUnknown;

    std::vector<uint8_t> FBuffer;
    int64_t FBufferPos = 0;
    int32_t FBufferMaxOffset = 0;
    int32_t FBufferAllocSize = 0;

    int64_t FViewPos = 0;
    bool FViewAtEnd = false;
    int64_t FViewPageSize = 0;
    float FHViewPos = 0;
    float FHViewWidth = 0;

    int64_t FSelStart = -1;
    int64_t FSelLength = 0;
    bool FCursorAtSelStart = false;

    TATBinHexMode FMode = vbmodeHex;
    TATEncoding FEncoding = vEncANSI;
    int32_t FTextWidth = 80;
    int32_t FTextWidthHex = 16;
    int32_t FTextWidthUHex = 8;
    bool FTextWidthFit = false;
    bool FTextWidthFitHex = false;
    bool FTextWidthFitUHex = false;
    bool FTextWrap = false;
    bool FTextNonPrintable = false;
    bool FTextOemSpecial = false;
    int32_t FTabSize = 8;
    int32_t FMaxLength = 300;
    std::array<int32_t, 5> FMaxLengths = {300, 300, 300, 300, 300};

    float FFontHeight = 8;
    char16_t FFontFirstChar = u' ';
    float FFontWidthDigits = 4;
    bool FFontMonospaced = false;
    int32_t FHexOffsetLen = 0;

    int32_t FBytesPerSector = 0;
    int32_t FLinesPerSector = 0;

    int64_t FUtf7Start = -1;
    int64_t FUtf7Length = 0;
    std::u16string FUtf7Text;

    bool FMouseDown = false;
    int64_t FMouseDownTime = 0;
    int64_t FMouseStart = -1;
    int64_t FMouseStartShift = 0;
    int64_t FMouseStartDbl = 0;
    bool FMouseDblClick = false;
    bool FMouseTriClick = false;
    bool FMousePressedBefore = false;
    QPointF FMousePopupPos;
    QPointF FMouseLastPos;
    TATRelativePosition FMouseRelativePos = vmPosInner;
    int32_t FMaxClipboardDataSizeMb = 16;

    TPopupMenu* FMenu = nullptr;
    QAction* FMenuItemCopyText = nullptr;
    QAction* FMenuItemCopyHex = nullptr;
    QAction* FMenuItemSelectLine = nullptr;
    QAction* FMenuItemSelectAll = nullptr;
    QAction* FMenuItemClearSelection = nullptr;
    QMenu* FMenuItemEncoding = nullptr;
    std::vector<QAction*> FEncodingItems;
    std::vector<QMenu*> FEncodingGroups;
    bool FShowPopup = true;
    TATPopupCommands FPopupCommands = cAllPopupCommands;
    TComboBox* FEncodingComboBox = nullptr;
    TATHintType FHintType = htNone;

    bool FSettingScrollBar = false;
    int64_t FPagesDrawn = 0;
    std::vector<TMarkedRange> FMarkedRanges; // sorted by start, not overlapping
    bool IsMarked(int64_t APos) const;
    mutable bool FReading = false; // inside OnReadBuffer
    std::vector<TDrawnText> FDrawnTexts;
    std::vector<int32_t> FDrawnRules;
    // Texts laid out for drawing, by text and letter spacing, kept for the page drawn last and the
    // one before it: a page moved by a line lays out only its new line.
    struct TShapedKey
    {
        QString Text;
        qreal Spacing;
        bool operator==(const TShapedKey& AOther) const { return Spacing == AOther.Spacing && Text == AOther.Text; }
    };
    friend size_t qHash(const TShapedKey& AKey, size_t ASeed) { return qHash(AKey.Text, ASeed) ^ qHash(AKey.Spacing); }
    QHash<TShapedKey, QStaticText> FShaped;
    QHash<TShapedKey, QStaticText> FShapedBefore;
    QFont FShapedFont;
    void BeginShapedPage(const QFont& AFont);
    const QStaticText& ShapedText(const QFont& AFont, const QString& AText);
    std::function<int64_t()> FClock;
};
