// The text helpers of the hex and text view.
#include "ATHelper.h"

#include "ATCodepages.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Text is drawn from the top left corner of a box this large, so only the corner matters for text
// that fits.
constexpr float cDrawBoxSize = 2000;

QString ToQString(const std::u16string& S)
{
    return QString::fromStdU16String(S);
}

} // namespace

bool IsWordSeparator(char16_t AChar)
{
    // Digits (48 to 57), letters and the underscore (95) are word characters, and so is everything
    // above 127, accented letters included.
    if (AChar <= 47)
        return true;
    return (AChar >= 58 && AChar <= 64) || (AChar >= 91 && AChar <= 94) || AChar == 96 ||
           (AChar >= 123 && AChar <= 127);
}

// Pairs up bytes into UTF-16 units; an odd last byte is dropped, so 5 bytes give 2 units. A null
// buffer or fewer than 2 bytes give empty text. The bytes 20h ACh read as 20ACh in big-endian
// order and as AC20h in little-endian order.
std::u16string BytesToWideString(const uint8_t* ABuffer, int64_t ALength, bool ABigEndian)
{
    std::u16string Result;
    if (!ABuffer || ALength <= 1)
        return Result;
    Result.resize(static_cast<size_t>(ALength / 2));
    for (size_t I = 0; I < Result.size(); I++) {
        const uint8_t First = ABuffer[2 * I];
        const uint8_t Second = ABuffer[2 * I + 1];
        Result[I] =
            ABigEndian ? static_cast<char16_t>((First << 8) | Second) : static_cast<char16_t>((Second << 8) | First);
    }
    return Result;
}

std::string BytesToHexText(const std::string& S)
{
    static const char cDigits[] = "0123456789ABCDEF";
    std::string Result;
    if (S.empty())
        return Result;
    Result.reserve(S.size() * 3);
    for (size_t I = 0; I < S.size(); I++) {
        if (I > 0)
            Result.push_back(' ');
        // Without the unsigned cast a byte such as E9h could be negative where char is signed, and
        // the shift would give a negative index into the digits.
        const uint8_t Byte = static_cast<uint8_t>(S[I]);
        Result.push_back(cDigits[Byte >> 4]);
        Result.push_back(cDigits[Byte & 15]);
    }
    return Result;
}

void ZeroToSpaceAnsi(std::string& S)
{
    std::replace(S.begin(), S.end(), '\0', ' ');
}

void ZeroToSpaceWide(std::u16string& S)
{
    std::replace(S.begin(), S.end(), u'\0', u' ');
}

// APosition counts from 1. In a fixed font the tab runs to the next stop: with size 8, position 1
// gives 8 spaces, position 4 gives 5 and position 9 gives 8 again. In a proportional font it is
// the full size wherever it stands.
std::u16string GetTabExpansion(int32_t ATabSize, int32_t APosition, bool AFontFixed, bool AShowSign, char16_t ASign)
{
    // A size of 0 would divide by zero below. With at least 1, the result has a character for the
    // sign to replace.
    const int32_t TabSize = std::max(ATabSize, 1);
    const int32_t Count = AFontFixed ? TabSize - ((APosition - 1) % TabSize) : TabSize;
    std::u16string Result(static_cast<size_t>(Count), u' ');
    // The sign replaces the middle space rather than being added, so the width is the same with
    // and without it.
    if (AShowSign)
        Result[Result.size() / 2] = ASign;
    return Result;
}

std::u16string ExpandTabs(const std::u16string& S, int32_t ATabSize, bool AFontFixed)
{
    std::u16string Result;
    for (char16_t C : S) {
        // The position is taken from the text expanded so far, not from the index in S, so earlier
        // tabs count at their full width. With size 4, "a", tab, "b", tab becomes 8 characters.
        if (C == u'\t')
            Result += GetTabExpansion(ATabSize, static_cast<int32_t>(Result.size()) + 1, AFontFixed, false, u' ');
        else
            Result.push_back(C);
    }
    return Result;
}

std::u16string PrepareOutputText(const std::u16string& S, const TATBinHexOutputOptions& AOptions)
{
    std::u16string Text = S;
    // Done before the tabs are expanded, so that the spaces a tab turns into stay blank and only
    // real spaces are marked.
    if (AOptions.ShowNonPrintable)
        std::replace(Text.begin(), Text.end(), u' ', AOptions.IsFontOem ? char16_t(250) : char16_t(183));
    std::u16string Result;
    Result.reserve(Text.size());
    const char16_t TabSign = AOptions.IsFontOem ? char16_t(249) : char16_t(187);
    for (char16_t C : Text) {
        if (C == u'\t')
            Result += GetTabExpansion(AOptions.TabSize, static_cast<int32_t>(Result.size()) + 1, AOptions.IsFontFixed,
                                      AOptions.ShowNonPrintable, TabSign);
        else
            Result.push_back(C);
    }
    // Adds one character beyond those of S, which measuring and drawing both include.
    if (AOptions.ShowNonPrintable && AOptions.ShowCR)
        Result.push_back(AOptions.IsFontOem ? char16_t(254) : char16_t(182));
    // Last, because it also covers the signs inserted above. Each unit is cut to its low byte and
    // read through the ANSI page, so 0080h becomes the euro sign (20ACh), while the length stays
    // the same.
    if (AOptions.AnsiDecode) {
        std::string Bytes(Result.size(), '\0');
        for (size_t I = 0; I < Result.size(); I++)
            Bytes[I] = static_cast<char>(Result[I] & 0xFF);
        Result = AnsiToWideString(Bytes);
    }
    return Result;
}

int32_t GetCharCellCount(char16_t AChar, int32_t AColumn, const TATBinHexOutputOptions& AOptions)
{
    if (AChar != u'\t')
        return 1;
    // AColumn is the number of cells already used, hence the + 1. In a fixed font with tab size 8,
    // a tab at column 5 fills 3 cells.
    return static_cast<int32_t>(
        GetTabExpansion(AOptions.TabSize, AColumn + 1, AOptions.IsFontFixed, false, u' ').size());
}

float GetOutputTextWidth(const QFontMetricsF& ACanvas, const std::u16string& S, const TATBinHexOutputOptions& AOptions)
{
    // Measures the same prepared text that DrawOutputText draws, so signs and expanded tabs count.
    return static_cast<float>(ACanvas.horizontalAdvance(ToQString(PrepareOutputText(S, AOptions))));
}

void DrawOutputText(QPainter& ACanvas, float X, float Y, const std::u16string& S,
                    const TATBinHexOutputOptions& AOptions)
{
    ACanvas.drawText(QRectF(X, Y, cDrawBoxSize, cDrawBoxSize), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     ToQString(PrepareOutputText(S, AOptions)));
}

float GetCharCellWidth(const QFontMetricsF& ACanvas, const TATBinHexOutputOptions& AOptions, bool AUnicode)
{
    return GetOutputTextWidth(ACanvas, u"W", AOptions) + (AUnicode ? 6.0f : 1.0f);
}

bool GetCharPositions(const QFontMetricsF& ACanvas, const std::u16string& S, const TATBinHexOutputOptions& AOptions,
                      bool AUnicode, TATCharPositions& APositions)
{
    APositions.fill(0);
    const float W = GetCharCellWidth(ACanvas, AOptions, AUnicode);
    // The length of the prepared text, counted as the drawing counts it.
    const int32_t PreparedLength = static_cast<int32_t>(PrepareOutputText(S, AOptions).size());
    int32_t Column = 0;
    for (size_t I = 1; I <= S.size(); I++) {
        const int32_t Cells = GetCharCellCount(S[I - 1], Column, AOptions);
        // Advances even when no entry is written, since the width of later tabs depends on it.
        Column += Cells;
        if (I < cCharPositionsCount && Column >= 1 && Column <= PreparedLength)
            APositions[I] = APositions[I - 1] + static_cast<float>(Cells) * W;
    }
    return true;
}

float GetLineHeight(const QFontMetricsF& ACanvas, float AExtra)
{
    return static_cast<float>(ACanvas.height()) + AExtra;
}

TATFontMetrics GetFontMetrics(const QFontMetricsF& ACanvas, float AExtra)
{
    TATFontMetrics Result;
    Result.Height = GetLineHeight(ACanvas, AExtra);
    Result.FirstChar = u' ';
    Result.WidthDigits = static_cast<float>(ACanvas.horizontalAdvance(QStringLiteral("0")));
    // A wide and a narrow character with equal advances are taken as proof of a fixed-width font.
    Result.Monospaced =
        ACanvas.horizontalAdvance(QStringLiteral("W")) == ACanvas.horizontalAdvance(QStringLiteral("."));
    return Result;
}

bool IsLineBreakChar(char16_t AChar)
{
    return AChar == 13 || AChar == 10;
}

bool IsWrapChar(char16_t AChar)
{
    return AChar == u'\t' || AChar == u' ' || AChar == u'\\';
}

// Returns how many characters stay on the line, the wrap character included. The search starts one
// character past ACount, so a blank just behind a full line stays with it: "abc def" gives 4 for a
// count of 3 and also for 5. Without a wrap character the result is ACount, even if S is shorter.
int32_t FindWrapPosition(const std::u16string& S, int32_t ACount)
{
    const int32_t Limit = std::min<int32_t>(ACount + 1, static_cast<int32_t>(S.size()));
    for (int32_t I = Limit; I >= 1; I--)
        if (IsWrapChar(S[I - 1]))
            return I;
    return ACount;
}

void TrimLastBlank(std::u16string& S)
{
    // Removes one character at most; a backslash, which is also a wrap character, is kept.
    if (!S.empty() && (S.back() == u' ' || S.back() == u'\t'))
        S.pop_back();
}

namespace {

// The shared search of both finders over 1-based positions; T is char or char16_t.
template <typename TString>
int32_t FindText(const TString& ASubStr, const TString& AText, const TString& AOriginal, bool AForward,
                 bool AWholeWords, bool ALastBlock)
{
    const int32_t SubLength = static_cast<int32_t>(ASubStr.size());
    // N is the last start position at which the substring still fits: 10 characters and a
    // substring of 3 give 8.
    const int32_t N = static_cast<int32_t>(AText.size()) - SubLength + 1;
    if (N <= 0)
        return 0;
    // Looks at the original text, so the lower-cased copy must have the same length for positions
    // to agree. The unsigned step keeps a byte such as E9h at 00E9h instead of extending its sign.
    auto Separator = [&](int32_t AIndex) {
        return IsWordSeparator(static_cast<char16_t>(static_cast<std::make_unsigned_t<typename TString::value_type>>(
            AOriginal[static_cast<size_t>(AIndex - 1)])));
    };
    for (int32_t Step = 0; Step < N; Step++) {
        // Forward runs from 1 to N, backward from N to 1, so the first hit is the nearest in the
        // search direction.
        const int32_t I = AForward ? Step + 1 : N - Step;
        if (AText.compare(static_cast<size_t>(I - 1), static_cast<size_t>(SubLength), ASubStr) != 0)
            continue;
        if (AWholeWords) {
            // A match touching the edge the search runs towards has a neighbour outside this
            // block. Unless this is the last block, that neighbour is unknown, so the match is not
            // accepted as a whole word.
            if (AForward && I == N && !ALastBlock)
                continue;
            if (!AForward && I == 1 && !ALastBlock)
                continue;
            // The edges of the text count as word boundaries. Testing them first also keeps
            // Separator inside the text, since a match at N ends on the last character.
            const bool BeforeOk = I == 1 || Separator(I - 1);
            const bool AfterOk = I == N || Separator(I + SubLength);
            if (!BeforeOk || !AfterOk)
                continue;
        }
        return I;
    }
    return 0;
}

} // namespace

int32_t FindTextAnsi(const std::string& ASubStr, const std::string& AText, bool AForward, bool AWholeWords,
                     bool ACaseSens, bool ALastBlock)
{
    if (ASubStr.empty() || AText.empty())
        return 0;
    if (ACaseSens)
        return FindText(ASubStr, AText, AText, AForward, AWholeWords, ALastBlock);
    // Lower-cased character by character through the system ANSI code page.
    auto Lower = [](const std::string& S) {
        std::u16string Wide = AnsiToWideString(S);
        for (char16_t& C : Wide)
            C = QChar(C).toLower().unicode();
        return WideStringToAnsi(Wide);
    };
    // Only the comparison uses the lower-cased copies; AText goes along unchanged for the word
    // boundary test.
    return FindText(Lower(ASubStr), Lower(AText), AText, AForward, AWholeWords, ALastBlock);
}

int32_t FindTextWide(const std::u16string& ASubStr, const std::u16string& AText, bool AForward, bool AWholeWords,
                     bool ACaseSens, bool ALastBlock)
{
    if (ASubStr.empty() || AText.empty())
        return 0;
    if (ACaseSens)
        return FindText(ASubStr, AText, AText, AForward, AWholeWords, ALastBlock);
    // Lower-cased unit by unit, so that positions keep their meaning.
    auto Lower = [](const std::u16string& S) {
        std::u16string Result = S;
        for (char16_t& C : Result)
            C = QChar(C).toLower().unicode();
        return Result;
    };
    // Lower-casing single units leaves surrogates as they are, so characters stored as pairs match
    // only in the same case.
    return FindText(Lower(ASubStr), Lower(AText), AText, AForward, AWholeWords, ALastBlock);
}

void TStrPositions::Clear(int32_t ACharSize)
{
    // Overwriting the used records drops the text they hold. The character size set here scales
    // the positions of the runs added afterwards, so Clear comes before the first Add.
    for (int32_t I = 0; I < FNum; I++)
        FArray[static_cast<size_t>(I)] = TStrPosRecord();
    FNum = 0;
    FCharSize = static_cast<float>(ACharSize);
}

void TStrPositions::Add(const std::u16string& AStr, float AX, float AY, int64_t APos)
{
    // Runs beyond the capacity are dropped without notice, and the lookups below will not find
    // them.
    if (FNum >= cMaxEntries)
        return;
    FArray[static_cast<size_t>(FNum)] = TStrPosRecord{AStr, AX, AY, APos};
    FNum++;
}

int64_t TStrPositions::RunEnd(const TStrPosRecord& ARecord) const
{
    // The position just past the run: 10 characters of size 2 starting at 100 end at 120.
    return ARecord.Pos + std::llround(static_cast<double>(ARecord.Str.size()) * FCharSize);
}

// Finds the line by AY, then the character by AX. With AStrict, a point outside the text gives -1;
// otherwise it is moved to the nearest start or end the code below picks. An empty list gives -1
// either way.
int64_t TStrPositions::GetPosFromCoord(const QFontMetricsF& ACanvas, float AX, float AY,
                                       const TATBinHexOutputOptions& AOptions, bool AModeUnicode, bool AStrict) const
{
    if (FNum == 0)
        return -1;
    // Relies on the first run added being the topmost.
    if (AY < FArray[0].Y)
        return AStrict ? -1 : FArray[0].Pos;
    const float LineHeight = GetLineHeight(ACanvas, 3);
    for (int32_t I = 0; I < FNum; I++) {
        const TStrPosRecord& Run = FArray[static_cast<size_t>(I)];
        // A run covers the height of its line from Y on, without the lower edge, so touching lines
        // do not both claim a point.
        if (AY < Run.Y || AY >= Run.Y + LineHeight)
            continue;
        if (AX <= Run.X)
            return AStrict ? -1 : Run.Pos;
        TATCharPositions Positions;
        GetCharPositions(ACanvas, Run.Str, AOptions, AModeUnicode, Positions);
        // Keeps J + 1 within the positions array for runs longer than it.
        const size_t Count = std::min<size_t>(Run.Str.size(), cCharPositionsCount - 1);
        // The border between two characters is the middle of the left one, as for a text caret.
        // With edges 0, 10 and 40, an offset of 4 gives character 0, while 5 and 24 give character
        // 1.
        for (size_t J = 0; J < Count; J++)
            if (AX < Run.X + (Positions[J] + Positions[J + 1]) / 2)
                return Run.Pos + std::llround(static_cast<double>(J) * FCharSize);
        return AStrict ? -1 : RunEnd(Run);
    }
    return AStrict ? -1 : RunEnd(FArray[static_cast<size_t>(FNum - 1)]);
}

bool TStrPositions::GetCoordFromPos(const QFontMetricsF& ACanvas, int64_t APos, const TATBinHexOutputOptions& AOptions,
                                    bool AModeUnicode, float& AX, float& AY) const
{
    for (int32_t I = 0; I < FNum; I++) {
        const TStrPosRecord& Run = FArray[static_cast<size_t>(I)];
        // The end is exclusive, so a position where one run ends and the next begins belongs to
        // the next. It also means a character size of 0 matches no run and is never divided by
        // below.
        if (Run.Pos <= APos && APos < RunEnd(Run)) {
            TATCharPositions Positions;
            GetCharPositions(ACanvas, Run.Str, AOptions, AModeUnicode, Positions);
            const int64_t Index = std::llround(static_cast<double>(APos - Run.Pos) / FCharSize);
            // Characters beyond the array share its last entry.
            AX = Run.X + Positions[static_cast<size_t>(std::clamp<int64_t>(Index, 0, cCharPositionsCount - 1))];
            AY = Run.Y;
            return true;
        }
    }
    // Reached for positions in no run, the end of the last run included; the coordinates are
    // cleared rather than left as they were.
    AX = AY = 0;
    return false;
}

float TStrPositions::GetScreenWidth(const QFontMetricsF& ACanvas, const TATBinHexOutputOptions& AOptions) const
{
    float Result = 0;
    for (int32_t I = 0; I < FNum; I++) {
        const TStrPosRecord& Run = FArray[static_cast<size_t>(I)];
        // The right edge of the run, so indented runs count with their offset; an empty list gives
        // 0.
        Result = std::max(Result, Run.X + GetOutputTextWidth(ACanvas, Run.Str, AOptions));
    }
    return Result;
}
