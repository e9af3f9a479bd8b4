/*
 * Turns the bytes of a file into text and shows it. In the module, GetData rejects binary data,
 * detects the encoding, stores it in the preview data and makes the details and the thumbnail from
 * the decoded text as far as they are asked for. In the frame, Preview copies the bytes, selects
 * the detected encoding in the box, and ShowText decodes with whatever the box has selected. The
 * two halves thus meet in TextEncoding, and choosing another encoding decodes the same copy again
 * without a new read. Both cut the data at cMaxTextBytes.
 */
#include "uPreviewText.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uLanguage.h"
#include "uComboBox.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMemo.h"
#include "uPreviewEngine.h"
#include "uServices.h"
#include "uSpeedButton.h"

#include <QAction>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>

namespace {

constexpr const char* cSeparatorItem = "--------------------";
constexpr int cButtonsHeight = 32;
constexpr int cEncodingWidth = 260;
constexpr int cThumbnailSide = 120;

// Finds two zero bytes in a row at any offset, even or odd: 41 00 00 01 counts, although as UTF-16
// the two zeros belong to different characters. memchr jumps from zero to zero, so text without
// zeros costs one pass.
bool HasZeroPair(const uint8_t* AData, size_t ALength)
{
    const uint8_t* Position = AData;
    const uint8_t* End = AData + ALength;
    while (Position < End) {
        const void* Found = std::memchr(Position, 0, static_cast<size_t>(End - Position));
        if (Found == nullptr)
            return false;
        const uint8_t* Zero = static_cast<const uint8_t*>(Found);
        if (Zero + 1 < End && Zero[1] == 0)
            return true;
        Position = Zero + 1;
    }
    return false;
}

// Finds eight FF bytes in a row at any offset. memchr leads to the next FF, and the eight bytes
// from there are compared as one word.
bool HasFFRun(const uint8_t* AData, size_t ALength)
{
    constexpr uint64_t cAllFF = ~uint64_t(0);
    const uint8_t* Position = AData;
    const uint8_t* End = AData + ALength;
    while (End - Position >= 8) {
        const void* Found = std::memchr(Position, 0xFF, static_cast<size_t>(End - Position));
        if (Found == nullptr)
            return false;
        const uint8_t* First = static_cast<const uint8_t*>(Found);
        // Fewer than eight bytes are left from the first FF on, so neither it nor a later one can
        // start a full run.
        if (End - First < 8)
            return false;
        uint64_t Word = 0;
        // Copied and not read through a cast pointer, since First can lie at an unaligned address.
        std::memcpy(&Word, First, sizeof(Word));
        if (Word == cAllFF)
            return true;
        Position = First + 1;
    }
    return false;
}

// Text of Latin letters written as UTF-16 without a byte-order mark: most code units have one
// zero byte, always on the same side of the pair.
TATEncoding Utf16WithoutMark(const uint8_t* AData, size_t ALength)
{
    // Below four bytes there are too few pairs to judge by, and the data counts as UTF-8.
    const size_t Pairs = ALength / 2;
    if (Pairs < 2)
        return vEncUnicode8;
    size_t EvenZeros = 0;
    size_t OddZeros = 0;
    for (size_t I = 0; I + 1 < ALength; I += 2) {
        EvenZeros += AData[I] == 0;
        OddZeros += AData[I + 1] == 0;
    }
    // One side must be zero in more than half of the pairs and the other less than a quarter as
    // often. "Hello" in little-endian order has 5 pairs, 5 odd zeros and no even ones: 10 > 5 and
    // 0 < 5. Text without zero bytes fails both tests and stays UTF-8.
    if (OddZeros * 2 > Pairs && EvenZeros * 4 < OddZeros)
        return vEncUnicodeLE;
    if (EvenZeros * 2 > Pairs && OddZeros * 4 < EvenZeros)
        return vEncUnicodeBE;
    return vEncUnicode8;
}

// 1-based position of the first occurrence, 0 when none.
size_t Pos(const std::u16string& ASubText, const std::u16string& AText)
{
    const size_t Found = AText.find(ASubText);
    return Found == std::u16string::npos ? 0 : Found + 1;
}

QString FromUtf8(const std::string& AText)
{
    return QString::fromStdString(AText);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------------------------

bool TPreviewText::IsBinaryData(const uint8_t* AData, size_t ALength)
{
    // Nothing to show counts as binary as well, so GetData ends without a text for an empty file.
    if (AData == nullptr || ALength == 0 || (ALength == 1 && AData[0] == 0))
        return true;
    // Latin text in UTF-16 passes this test, as its zeros are parted by letters: "Hi" is 48 00 69
    // 00. Areas filled with zeros do not.
    if (ALength > 1 && HasZeroPair(AData, ALength))
        return true;
    return ALength > 7 && HasFFRun(AData, ALength);
}

TATEncoding TPreviewText::DetectEncoding(const uint8_t* AData, size_t ALength)
{
    TATEncoding Result = vEncUnicode8;
    try {
        // A byte-order mark decides before the zeros are counted, so marked text in other scripts,
        // whose high bytes are not zero, is recognised too.
        if (ALength >= 2 && AData[0] == 0xFF && AData[1] == 0xFE)
            Result = vEncUnicodeLE;
        else if (ALength >= 2 && AData[0] == 0xFE && AData[1] == 0xFF)
            Result = vEncUnicodeBE;
        else
            Result = Utf16WithoutMark(AData, ALength);
        if (Result != vEncUnicode8)
            return Result;
        const std::u16string Text = DecodeText(AData, ALength, Result);
        const size_t Wanted = ALength / 2;
        // Text that comes out much shorter than half the bytes stays UTF-8 without the tests
        // below. For instance, 99 bytes of three-byte characters give 33 units, and 34 is less
        // than the wanted 49.
        if (Text.empty() || Text.size() + 1 < Wanted)
            return Result;
        // A replacement character is taken as the sign of bytes that are not valid UTF-8, and the
        // single-byte encoding is used instead.
        if (Text.find(u'\uFFFD') != std::u16string::npos)
            return vEncANSI;
        // UTF-7 writes other characters as base64 between a plus and a minus; runs for code points
        // below U+0400 begin with A, those from U+0400 to U+07FF with B. Such a run after a space,
        // together with a dash before a space, is the hint. Pos counts from 1, so a result above 4
        // means that at least four characters come before the match.
        const size_t PlusA = Pos(u" +A", Text);
        const size_t PlusB = Pos(u" +B", Text);
        const size_t Dash = Pos(u"- ", Text);
        if ((PlusA > 4 || PlusB > 4) && Dash > 4) {
            const std::u16string Utf7 = DecodeText(AData, ALength, vEncUnicode7);
            // The hint alone is not enough, as plain text can contain the same signs. UTF-7 is
            // accepted when decoding shortens the text, that is, when encoded runs really turned
            // into fewer characters.
            if (Utf7.size() < Text.size())
                Result = vEncUnicode7;
        }
    } catch (...) {
        return Result;
    }
    return Result;
}

std::u16string TPreviewText::DecodeText(const uint8_t* AData, size_t ALength, TATEncoding AEncoding)
{
    try {
        if (AData == nullptr || ALength == 0)
            return {};
        if (IsUtf16Encoding(AEncoding)) {
            const bool BigEndian = AEncoding == vEncUnicodeBE;
            // The division drops an odd last byte: 5 bytes give 2 units, and the loop does not
            // read past the end.
            std::u16string Result(ALength / 2, u'\0');
            for (size_t I = 0; I < Result.size(); ++I) {
                const uint8_t First = AData[I * 2];
                const uint8_t Second = AData[I * 2 + 1];
                // The bytes 41 00 become 0041 in little-endian and 4100 in big-endian order.
                Result[I] = BigEndian ? char16_t((First << 8) | Second) : char16_t((Second << 8) | First);
            }
            // The mark is removed in either order. FF FE read as big-endian gives FFFE, so no
            // stray sign appears at the start when the user picks the opposite order.
            if (!Result.empty() && (Result[0] == 0xFEFF || Result[0] == 0xFFFE))
                Result.erase(0, 1);
            return Result;
        }
        return EncodingToWideString(std::string(reinterpret_cast<const char*>(AData), ALength), AEncoding);
    } catch (...) {
        // A failed decoding becomes an empty text, which GetData reports as no result and the
        // frame shows as an empty memo.
        return {};
    }
}

// Returns true when at least one of the wanted parts was made. The detected encoding is left in
// AData for the frame, which selects it in its box.
bool TPreviewText::GetData(int32_t AFileIndex, const PPreviewData AData, const TPreviewThreadTypes& ATypes,
                           const TOnPreviewCanAbort& OnCanAbort)
{
    bool Result = false;
    try {
        if (AData == nullptr)
            return false;
        const uint8_t* Bytes = AData->Data.data();
        const size_t Length = std::min(AData->Data.size(), cMaxTextBytes);
        std::string Text;
        if (!IsBinaryData(Bytes, Length)) {
            const TATEncoding Encoding = DetectEncoding(Bytes, Length);
            AData->TextEncoding = Encoding;
            Text = Utf16ToUtf8(DecodeText(Bytes, Length, Encoding));
        }
        // The request may be given up once the decoding is done, before details and thumbnail are
        // made. Binary data ends here too: its Text is still empty and TextEncoding has not been
        // touched.
        if ((OnCanAbort && OnCanAbort()) || Text.empty())
            return false;
        if (ATypes.Contains(ptPreview))
            Result = true;
        if (ATypes.Contains(ptDetails) && AddDetails(AFileIndex, Text, AData->Details))
            Result = true;
        // The thumbnail is drawn into a bitmap that has to be in AData already; without one this
        // part is skipped.
        if (ATypes.Contains(ptThumbnail) && AData->Bitmap && MakeThumbnail(Text, *AData->Bitmap))
            Result = true;
    } catch (...) {
        // A part finished before the exception still counts: when the thumbnail fails after
        // ptPreview was granted, the answer stays true.
        return Result;
    }
    return Result;
}

bool TPreviewText::AddDetails(int32_t AFileIndex, const std::string& AText, TDetails& ADetails)
{
    TFile File;
    if (!CopyPreviewFile(AFileIndex, File))
        return false;
    int64_t Lines = 0;
    int64_t Words = 0;
    int64_t Chars = 0;
    CountTextStatistics(AText, Lines, Words, Chars);
    std::string Name = File.FileInfo.strName;
    // The name is cut at its last dot: "notes.old.txt" becomes "notes.old", while a name without a
    // dot stays whole.
    const size_t Dot = Name.rfind('.');
    if (Dot != std::string::npos)
        Name.erase(Dot);
    TDetail Detail;
    Detail.Caption = Lang::s_PreviewDetails[0];
    AddDetailItem(Detail, Lang::s_PreviewDetails[4], Name);
    AddDetailItem(Detail, Lang::s_PreviewDetails[12], FormatNumber(Lines));
    AddDetailItem(Detail, Lang::s_PreviewDetails[30], FormatNumber(Words));
    AddDetailItem(Detail, Lang::s_PreviewDetails[13], FormatNumber(Chars));
    // Appended, so details already in the list are kept.
    ADetails.push_back(std::move(Detail));
    return true;
}

bool TPreviewText::MakeThumbnail(const std::string& AText, TBitmap& ABitmap)
{
    // Runs of empty lines would use up the little room of the picture, so the text is compacted
    // first; if nothing is left, there is no thumbnail.
    const std::string Compact = CompactEmptyLines(AText);
    if (Compact.empty())
        return false;
    const float Scale = GetScreenScale();
    // The image grows with the screen scale and the painter is scaled alike, so the drawing below
    // keeps to a square of 120. At a scale of 1.5 the image has 180 pixels a side.
    const int Side = std::max(1, int(std::lround(cThumbnailSide * Scale)));
    QImage Image(Side, Side, QImage::Format_RGBA8888);
    Image.fill(QColor::fromRgba(0xFFF9F9F9));
    {
        // The painter has a block of its own so that it has finished with the image before the
        // pixels are copied.
        QPainter Painter(&Image);
        Painter.scale(Scale, Scale);
        QFont Font = Painter.font();
        Font.setPointSizeF(10);
        Painter.setFont(Font);
        Painter.setPen(QColor::fromRgba(0xFF202020));
        Painter.drawText(QRectF(5, 5, 110, 110), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, FromUtf8(Compact));
    }
    ABitmap.Width = Image.width();
    ABitmap.Height = Image.height();
    // At four bytes a pixel the rows need no padding, so the copy is exactly width by height by 4:
    // 129600 bytes for 180 by 180.
    ABitmap.Pixels.assign(Image.constBits(), Image.constBits() + Image.sizeInBytes());
    return ABitmap.Width > 0 && ABitmap.Height > 0;
}

// ---------------------------------------------------------------------------------------------
// The frame
// ---------------------------------------------------------------------------------------------

TfrmPreviewText::TfrmPreviewText(QWidget* AOwner) : QWidget(AOwner)
{
    resize(400, 300);
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);
    meText = new TMemo(this);
    meText->setObjectName(QStringLiteral("meText"));
    meText->setReadOnly(true);
    meText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Layout->addWidget(meText, 1);

    laButtons = new QWidget(this);
    laButtons->setObjectName(QStringLiteral("laButtons"));
    laButtons->setFixedHeight(cButtonsHeight);
    laButtons->setStyleSheet(QStringLiteral("#laButtons { background: #F3F4F8; border-top: 1px solid #EBECF0; }"));
    auto* Buttons = new QHBoxLayout(laButtons);
    Buttons->setContentsMargins(6, 0, 6, 0);
    actFirstCluster = new QAction(QStringLiteral("Change first cluster"), this);
    connect(actFirstCluster, &QAction::triggered, this, Guarded([this] { actFirstClusterExecute(); }));
    btnFirstCluster = new TSpeedButton(laButtons);
    btnFirstCluster->setDefaultAction(actFirstCluster);
    Buttons->addWidget(btnFirstCluster);
    lblEncoding = new QLabel(QStringLiteral("Encoding:"), laButtons);
    Buttons->addWidget(lblEncoding);
    cmbEncoding = new TComboBox(laButtons);
    cmbEncoding->setObjectName(QStringLiteral("cmbEncoding"));
    cmbEncoding->setFixedWidth(cEncodingWidth);
    cmbEncoding->setMaxVisibleItems(16);
    Buttons->addWidget(cmbEncoding);
    Buttons->addStretch(1);
    Layout->addWidget(laButtons);
    actFirstCluster->setVisible(false);
    btnFirstCluster->setVisible(false);
    SetButtons(cmbEncoding);
}

// Makes the frame work with the given encoding box, its own or one from elsewhere, and fills it.
// The former box is disconnected first, or it would go on changing the text. With null the frame
// has no encoding to decode with, and ShowText does nothing.
void TfrmPreviewText::SetButtons(TComboBox* AComboBox)
{
    Guarded([&] {
        if (FComboBox != nullptr)
            disconnect(FComboBox, nullptr, this, nullptr);
        FComboBox = AComboBox;
        if (FComboBox == nullptr)
            return;
        connect(FComboBox, &TComboBox::Change, this, Guarded([this] { EncodingChange(); }));
        FillEncodings();
    })();
}

void TfrmPreviewText::FillEncodings()
{
    // The flag makes EncodingChange ignore a change that comes through although the box's signals
    // are blocked; the text would otherwise be decoded while the list is half built.
    FFilling = true;
    const QSignalBlocker Blocker(FComboBox);
    FComboBox->clear();
    for (int32_t I = 0; I < cATEncodingCount; ++I) {
        const auto Encoding = static_cast<TATEncoding>(I);
        // The UTF-16 encodings are decoded by DecodeText itself and need no installed converter.
        if (!IsUtf16Encoding(Encoding) && !IsEncodingInstalled(Encoding))
            continue;
        if (I > 0 && GetEncodingGroup(Encoding) != GetEncodingGroup(static_cast<TATEncoding>(I - 1)))
            FComboBox->AddUnselectedItem(QString::fromLatin1(cSeparatorItem));
        // The number of the encoding travels as item data, because separators and skipped
        // encodings make the item's position differ from it.
        FComboBox->addItem(FromUtf8(GetEncodingName(Encoding)), I);
    }
    FFilling = false;
}

void TfrmPreviewText::Preview(int32_t AFileIndex, PPreviewData AData)
{
    Guarded([&] {
        FFileIndex = AFileIndex;
        actFirstCluster->setVisible(Services.DiskTools != nullptr &&
                                    Services.DiskTools->CanChangeFirstCluster(AFileIndex));
        btnFirstCluster->setVisible(actFirstCluster->isVisible());
        // The frame keeps its own copy, so a later change of encoding does not depend on AData.
        // With null the copy is empty, and the box keeps its selection.
        FData.clear();
        if (AData != nullptr) {
            const size_t Length = std::min(AData->Data.size(), TPreviewText::cMaxTextBytes);
            FData.assign(AData->Data.begin(), AData->Data.begin() + static_cast<std::ptrdiff_t>(Length));
        }
        if (FComboBox != nullptr && AData != nullptr) {
            FFilling = true;
            const QSignalBlocker Blocker(FComboBox);
            // A separator without data would read as 0 and match the encoding of that number,
            // hence the second test. If the detected encoding is not in the list, the former
            // selection stays and is used for decoding.
            for (int I = 0; I < FComboBox->count(); ++I)
                if (FComboBox->itemData(I).toInt() == AData->TextEncoding && !FComboBox->IsUnselectedItem(I)) {
                    FComboBox->setCurrentIndex(I);
                    break;
                }
            FFilling = false;
        }
        // Called directly, since the selection above was made with the signals blocked.
        ShowText();
        if (FFullScreen)
            meText->setFocus();
    })();
}

void TfrmPreviewText::ShowText()
{
    // Without a box, without a selection or on a separator there is no encoding to use, and the
    // memo keeps the text it has.
    if (FComboBox == nullptr || FComboBox->currentIndex() < 0 || FComboBox->IsUnselectedItem(FComboBox->currentIndex()))
        return;
    const auto Encoding = static_cast<TATEncoding>(FComboBox->currentData().toInt());
    const std::u16string Text = TPreviewText::DecodeText(FData.data(), FData.size(), Encoding);
    meText->setPlainText(QString::fromUtf16(Text.data(), static_cast<qsizetype>(Text.size())));
}

void TfrmPreviewText::EncodingChange()
{
    if (!FFilling)
        ShowText();
}

void TfrmPreviewText::actFirstClusterExecute()
{
    if (Services.DiskTools == nullptr)
        return;
    TFile* File = nullptr;
    // The entry is taken from the live list at the moment of the click, after a new check of the
    // index, because the list can have changed since Preview.
    if (::Files != nullptr && !::Files->IsWrongNumber(FFileIndex))
        File = &::Files->List[static_cast<size_t>(FFileIndex)];
    if (File != nullptr)
        Services.DiskTools->ShowChangeFirstCluster(*File, false, true);
}

float TfrmPreviewText::GetButtonsHeight() const
{
    return laButtons->isVisibleTo(const_cast<TfrmPreviewText*>(this)) ? float(laButtons->height()) : 0.0f;
}

void TfrmPreviewText::SetShowButtons(bool AValue)
{
    laButtons->setVisible(AValue);
}

void TfrmPreviewText::ChangeLanguage()
{
    actFirstCluster->setToolTip(LanguageText(Lang::s_ChangeFirstCluster, 4, actFirstCluster->text()).toHtmlEscaped());
    lblEncoding->setText(LanguageText(Lang::s_HexViewer, 1, lblEncoding->text()));
    // A caption of another length moves the box along the bar, so the room left for it is worked
    // out again.
    laButtonsResized();
}

void TfrmPreviewText::resizeEvent(QResizeEvent* AEvent)
{
    QWidget::resizeEvent(AEvent);
    laButtonsResized();
}

void TfrmPreviewText::laButtonsResized()
{
    // The box gets its full 260 or what is left to its right: in a bar 300 wide with the box at
    // 90, it becomes 210. The lower limit of 0 covers a bar that ends before the box. A box set
    // from elsewhere through SetButtons is not resized here.
    if (FComboBox == cmbEncoding)
        cmbEncoding->setFixedWidth(std::max(0, std::min(cEncodingWidth, laButtons->width() - cmbEncoding->x())));
}
