// The text helpers of the hex and text view and of its search: how a run of text is prepared,
// measured and drawn, the table of drawn runs that maps points to data positions and back,
// word-wrap helpers, byte-to-text conversions and the 8-bit and UTF-16 finders.
#pragma once

#include <QFontMetricsF>
#include <QString>

#include <array>
#include <cstdint>
#include <string>

class QPainter;

struct TATBinHexOutputOptions
{
    bool AnsiDecode = false;
    bool ShowNonPrintable = false;
    bool ShowCR = false;
    bool IsFontOem = false;
    bool IsFontFixed = false;
    int32_t TabSize = 8;
};

// The word separators of the finders' whole-word matching.
bool IsWordSeparator(char16_t AChar);

std::u16string BytesToWideString(const uint8_t* ABuffer, int64_t ALength, bool ABigEndian);
std::string BytesToHexText(const std::string& S);
void ZeroToSpaceAnsi(std::string& S);
void ZeroToSpaceWide(std::u16string& S);

std::u16string GetTabExpansion(int32_t ATabSize, int32_t APosition, bool AFontFixed, bool AShowSign, char16_t ASign);
std::u16string ExpandTabs(const std::u16string& S, int32_t ATabSize, bool AFontFixed);
std::u16string PrepareOutputText(const std::u16string& S, const TATBinHexOutputOptions& AOptions);
// The cells a character of a run takes in its prepared text when AColumn cells precede it: a tab
// its expansion, any other character one.
int32_t GetCharCellCount(char16_t AChar, int32_t AColumn, const TATBinHexOutputOptions& AOptions);

// The canvas is the font's metrics for measuring, and a painter for drawing.
float GetOutputTextWidth(const QFontMetricsF& ACanvas, const std::u16string& S, const TATBinHexOutputOptions& AOptions);
void DrawOutputText(QPainter& ACanvas, float X, float Y, const std::u16string& S,
                    const TATBinHexOutputOptions& AOptions);
float GetCharCellWidth(const QFontMetricsF& ACanvas, const TATBinHexOutputOptions& AOptions, bool AUnicode);
// The right edges of a run's characters (entry 0 is 0); a tab spans the cells of its expansion,
// as it is drawn.
constexpr int32_t cCharPositionsCount = 2049;
using TATCharPositions = std::array<float, cCharPositionsCount>;
bool GetCharPositions(const QFontMetricsF& ACanvas, const std::u16string& S, const TATBinHexOutputOptions& AOptions,
                      bool AUnicode, TATCharPositions& APositions);
float GetLineHeight(const QFontMetricsF& ACanvas, float AExtra);
struct TATFontMetrics
{
    float Height = 8;
    char16_t FirstChar = u' ';
    float WidthDigits = 4;
    bool Monospaced = false;
};
TATFontMetrics GetFontMetrics(const QFontMetricsF& ACanvas, float AExtra);

bool IsLineBreakChar(char16_t AChar);
bool IsWrapChar(char16_t AChar);
int32_t FindWrapPosition(const std::u16string& S, int32_t ACount);
void TrimLastBlank(std::u16string& S);

int32_t FindTextAnsi(const std::string& ASubStr, const std::string& AText, bool AForward, bool AWholeWords,
                     bool ACaseSens, bool ALastBlock);
int32_t FindTextWide(const std::u16string& ASubStr, const std::u16string& AText, bool AForward, bool AWholeWords,
                     bool ACaseSens, bool ALastBlock);

// The text runs drawn on one page.
class TStrPositions
{
public:
    static constexpr int32_t cMaxEntries = 200;

    TStrPositions() = default;
    void Clear(int32_t ACharSize);
    void Add(const std::u16string& AStr, float AX, float AY, int64_t APos);
    int64_t GetPosFromCoord(const QFontMetricsF& ACanvas, float AX, float AY, const TATBinHexOutputOptions& AOptions,
                            bool AModeUnicode, bool AStrict) const;
    bool GetCoordFromPos(const QFontMetricsF& ACanvas, int64_t APos, const TATBinHexOutputOptions& AOptions,
                         bool AModeUnicode, float& AX, float& AY) const;
    float GetScreenWidth(const QFontMetricsF& ACanvas, const TATBinHexOutputOptions& AOptions) const;
    int32_t Count() const { return FNum; }

private:
    struct TStrPosRecord
    {
        std::u16string Str;
        float X = 0;
        float Y = 0;
        int64_t Pos = 0;
    };
    int64_t RunEnd(const TStrPosRecord& ARecord) const;

    int32_t FNum = 0;
    std::array<TStrPosRecord, cMaxEntries> FArray;
    float FCharSize = 1.0f;
};
