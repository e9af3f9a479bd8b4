// General helpers.
#include "uFunctions.h"
#include "uNaturalSortKey.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uProgramInstance.h"
#include "uSystemInfo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <istream>
#include <langinfo.h>
#include <limits>
#include <locale.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The range check comes before the cast, because a negative length turned into size_t would ask
// for an enormous block. A length outside 0..cMaxArrayLength, or an exception from the resize such
// as a lack of memory, gives false and leaves AArray as it was. Growing keeps the old elements and
// value-initialises the new ones, so integers start at zero; shrinking drops the tail.
template <typename T>
bool GuardedResize(std::vector<T>& AArray, int64_t ANewLength)
{
    if (ANewLength < 0 || ANewLength > cMaxArrayLength)
        return false;
    try {
        AArray.resize(static_cast<size_t>(ANewLength)); // strong guarantee: unchanged on failure
        return true;
    } catch (...) {
        return false;
    }
}

// Changes a..z and leaves every other byte alone. The bytes of a multi-byte UTF-8 character
// therefore pass through intact, and the result does not depend on the C locale as that of toupper
// would.
char UpperAscii(char AChar)
{
    return (AChar >= 'a' && AChar <= 'z') ? static_cast<char>(AChar - 'a' + 'A') : AChar;
}

// Folding never changes the length, so texts of different sizes are told apart without looking at
// a character. Letters outside ASCII must match byte for byte: "É" and "é" count as different
// here.
bool SameAsciiCaseInsensitive(const std::string& A, const std::string& B)
{
    if (A.size() != B.size())
        return false;
    for (size_t I = 0; I < A.size(); ++I)
        if (UpperAscii(A[I]) != UpperAscii(B[I]))
            return false;
    return true;
}

// Only a hint: the run index is checked against the list passed in before it is used.
thread_local int64_t LastCheckedBlock = -1;
// Both hints belong to the thread, not to a list, so one thread working on several lists shares
// them between all of these lists. That is why the index may lie past the end, or at an unrelated
// run, of the list at hand. A block of -1 means that nothing has been checked yet.
thread_local size_t LastRunIndex = 0;

// A run covers Start up to but not including Start + Size: with Start 10 and Size 5 it holds 10 to
// 14. The distance is taken in unsigned arithmetic after the lower bound has been tested, so Start
// + Size is never formed and cannot overflow near the largest block number.
bool RunContains(const TAnalysedBlock& ARun, int64_t ABlock)
{
    return ABlock >= ARun.Start && uint64_t(ABlock) - uint64_t(ARun.Start) < ARun.Size;
}

// The block right after the run (the run cannot grow past the largest block number).
bool RunEndsBefore(const TAnalysedBlock& ARun, int64_t ABlock)
{
    // With Start 10 and Size 5 this holds for block 15 alone: 15 - 10 equals the size. Block 14 is
    // still inside the run, and block 16 would leave a gap.
    return ABlock > ARun.Start && uint64_t(ABlock) - uint64_t(ARun.Start) == ARun.Size;
}

// The size of a run is added up in 32 bits. Each join is tested against this limit first, as a sum
// past it would wrap to a small number and lose blocks from the list.
constexpr uint32_t cMaxRunSize = std::numeric_limits<uint32_t>::max();

} // namespace

// The three Set...Length functions give GuardedResize a fixed element type each, so that callers
// can use it without seeing the template. On false the length is unchanged, and the caller must
// not index up to the length it asked for.
bool SetBytesLength(TBytes& ABuffer, int64_t ANewLength)
{
    return GuardedResize(ABuffer, ANewLength);
}

bool SetCardinalsLength(std::vector<uint32_t>& AArray, int64_t ANewLength)
{
    return GuardedResize(AArray, ANewLength);
}

bool SetInt64sLength(std::vector<int64_t>& AArray, int64_t ANewLength)
{
    return GuardedResize(AArray, ANewLength);
}

// The search is linear and stops at the first match. Without case sensitivity just the ASCII
// letters are folded. An empty list gives false.
bool StrInArray(const std::string& AText, const std::vector<std::string>& AList, bool ACaseSensitive)
{
    for (const std::string& Item : AList)
        if (ACaseSensitive ? Item == AText : SameAsciiCaseInsensitive(Item, AText))
            return true;
    return false;
}

bool IntInArray(int32_t AValue, const std::vector<int32_t>& AArray)
{
    return std::find(AArray.begin(), AArray.end(), AValue) != AArray.end();
}

// Removes the first element equal to AValue; further duplicates stay, and a value that is not
// found changes nothing. The order of the remaining elements is kept.
void DeleteFromArray(int32_t AValue, std::vector<int32_t>& AArray)
{
    auto It = std::find(AArray.begin(), AArray.end(), AValue);
    if (It != AArray.end())
        AArray.erase(It);
}

// Tells whether the block is already covered by a run and, with AAdd, enters it when it is not. A
// block entered by this very call still gives false, so the caller sees it as new exactly once.
// The list must be sorted by Start without overlaps, since the binary search depends on it; each
// branch that changes the list keeps it so.
bool CheckAnalysedBlock(int64_t ABlock, TAnalysedBlocks& AList, bool AAdd)
{
    bool Result = false;
    try {
        // Index of the first run that starts after the block.
        size_t Index = AList.size();
        bool IndexKnown = false;
        // A scan that asks for one block after the other finds its place here without a search.
        // The hint holds when the remembered run still starts at or before the block and the
        // following run, if there is one, starts after it. That is the same position upper_bound
        // would give, so a stale hint from another list either proves right or is dropped.
        if (LastCheckedBlock >= 0 && ABlock == LastCheckedBlock + 1 && LastRunIndex < AList.size()) {
            const TAnalysedBlock& Run = AList[LastRunIndex];
            const bool NextStartsAfter = LastRunIndex + 1 == AList.size() || AList[LastRunIndex + 1].Start > ABlock;
            if (Run.Start <= ABlock && NextStartsAfter) {
                Index = LastRunIndex + 1;
                IndexKnown = true;
            }
        }
        if (!IndexKnown) {
            // Finds the first run whose Start is greater than the block. The one run that can
            // contain the block is then the one just before it, at Index - 1; with Index 0 the
            // block lies before every run.
            auto It = std::upper_bound(
                AList.begin(), AList.end(), ABlock,
                [](int64_t ABlockNumber, const TAnalysedBlock& ARun) { return ABlockNumber < ARun.Start; });
            Index = static_cast<size_t>(It - AList.begin());
        }

        if (Index > 0 && RunContains(AList[Index - 1], ABlock)) {
            LastRunIndex = Index - 1;
            Result = true;
        } else if (AAdd) {
            // The block can touch the run on its left, the run on its right, both or neither.
            // Merging whenever it touches keeps the list short: a full sequential pass ends as one
            // run as long as the size fits.
            const bool JoinsPrevious =
                Index > 0 && RunEndsBefore(AList[Index - 1], ABlock) && AList[Index - 1].Size < cMaxRunSize;
            // The run at Index starts after the block, so Start - 1 cannot go below the smallest
            // number.
            const bool JoinsNext =
                Index < AList.size() && AList[Index].Start - 1 == ABlock && AList[Index].Size < cMaxRunSize;
            // The block closes the gap between two runs. With runs {10, 5} and {16, 4}, block 15
            // gives a size of 5 + 1 + 4 = 10, so {10, 10} stays and the second run is erased. When
            // the sum would pass cMaxRunSize, the next branch adds the block to the left run
            // alone, and two touching runs remain.
            if (JoinsPrevious && JoinsNext && uint64_t(AList[Index - 1].Size) + 1 + AList[Index].Size <= cMaxRunSize) {
                AList[Index - 1].Size += 1 + AList[Index].Size;
                AList.erase(AList.begin() + static_cast<std::ptrdiff_t>(Index));
                LastRunIndex = Index - 1;
            } else if (JoinsPrevious) {
                AList[Index - 1].Size += 1;
                LastRunIndex = Index - 1;
            } else if (JoinsNext) {
                // The run grows downwards, so its Start moves with its Size; changing one without
                // the other would shift the blocks it covers. The order of the list is kept
                // because the run on the left ends before this block.
                AList[Index].Start -= 1;
                AList[Index].Size += 1;
                LastRunIndex = Index;
            } else {
                // Inserting at Index keeps the list sorted by Start. This is the step that can
                // need memory, so a failure here leaves through the catch with the list and the
                // remembered index unchanged.
                AList.insert(AList.begin() + static_cast<std::ptrdiff_t>(Index), TAnalysedBlock{ABlock, 1});
                LastRunIndex = Index;
            }
        }
    } catch (...) {
        // A failed insert leaves the list as it was; the result so far stands.
    }
    // Stored on each way out, found or not, so that the next block in sequence can use the hint.
    LastCheckedBlock = ABlock;
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Text encodings
// ---------------------------------------------------------------------------------------------

namespace {

constexpr char32_t cReplacementCharacter = 0xFFFD;

// Windows-1252 at 0x80..0x9F; the five unassigned bytes map to the C1 controls of the same value,
// as the Windows code page does.
constexpr char16_t cWindows1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                           0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes one to four bytes by the size of the code point. Surrogates and values above U+10FFFF
// have no UTF-8 form and become U+FFFD, so the text stays valid whatever is passed in. Example:
// U+20AC falls in the three-byte range and gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, the bytes E2
// 82 AC.
void AppendUtf8(std::string& AText, char32_t ACodePoint)
{
    if (ACodePoint > 0x10FFFF || (ACodePoint >= 0xD800 && ACodePoint <= 0xDFFF))
        ACodePoint = cReplacementCharacter;
    if (ACodePoint < 0x80) {
        AText += static_cast<char>(ACodePoint);
    } else if (ACodePoint < 0x800) {
        AText += static_cast<char>(0xC0 | (ACodePoint >> 6));
        AText += static_cast<char>(0x80 | (ACodePoint & 0x3F));
    } else if (ACodePoint < 0x10000) {
        AText += static_cast<char>(0xE0 | (ACodePoint >> 12));
        AText += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
        AText += static_cast<char>(0x80 | (ACodePoint & 0x3F));
    } else {
        AText += static_cast<char>(0xF0 | (ACodePoint >> 18));
        AText += static_cast<char>(0x80 | ((ACodePoint >> 12) & 0x3F));
        AText += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
        AText += static_cast<char>(0x80 | (ACodePoint & 0x3F));
    }
}

// The next code point of a UTF-8 text at AIndex, which moves past it. A malformed sequence gives
// U+FFFD and moves past its longest well-formed start (at least one byte), as Unicode advises.
char32_t NextCodePoint(const uint8_t* AData, size_t ALength, size_t& AIndex)
{
    // AIndex must be below ALength; the callers loop on that condition. Since at least one byte is
    // consumed each time, such a loop ends for any input.
    const uint8_t Lead = AData[AIndex];
    if (Lead < 0x80) {
        ++AIndex;
        return Lead;
    }
    size_t Count = 0;
    char32_t CodePoint = 0;
    // The allowed range of the second byte depends on the lead byte; later bytes use the full
    // 0x80..0xBF. Narrowing it here rejects overlong forms, surrogates and too large values at the
    // second byte, so the finished code point needs no further test.
    uint8_t SecondLow = 0x80;
    uint8_t SecondHigh = 0xBF;
    // C0 and C1 are left out as lead bytes because they could only begin overlong forms of ASCII
    // characters. They fall to the last branch, as do stray continuation bytes and F5 to FF.
    if (Lead >= 0xC2 && Lead <= 0xDF) {
        Count = 1;
        CodePoint = Lead & 0x1F;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
        Count = 2;
        CodePoint = Lead & 0x0F;
        if (Lead == 0xE0)
            SecondLow = 0xA0; // no overlong forms
        if (Lead == 0xED)
            SecondHigh = 0x9F; // no surrogates
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
        Count = 3;
        CodePoint = Lead & 0x07;
        if (Lead == 0xF0)
            SecondLow = 0x90;
        if (Lead == 0xF4)
            SecondHigh = 0x8F; // nothing above U+10FFFF
    } else {
        ++AIndex;
        return cReplacementCharacter;
    }
    for (size_t J = 1; J <= Count; ++J) {
        const uint8_t Low = J == 1 ? SecondLow : 0x80;
        const uint8_t High = J == 1 ? SecondHigh : 0xBF;
        // The offending byte itself is not consumed, since it may begin the next character. In E2
        // 82 41 the test fails at J = 2, the index moves by two and U+FFFD is returned; the
        // following call then yields "A".
        if (AIndex + J >= ALength || AData[AIndex + J] < Low || AData[AIndex + J] > High) {
            AIndex += J;
            return cReplacementCharacter;
        }
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 2 to 0x82 and
        // then to 0x20AC.
        CodePoint = (CodePoint << 6) | (AData[AIndex + J] & 0x3F);
    }
    AIndex += Count + 1;
    return CodePoint;
}

// Malformed input gives U+FFFD elements rather than an error, and the number of elements equals
// Utf8Length of the same text.
std::u32string ToCodePoints(const std::string& AText)
{
    std::u32string Result;
    const auto* Data = reinterpret_cast<const uint8_t*>(AText.data());
    size_t Index = 0;
    while (Index < AText.size())
        Result += NextCodePoint(Data, AText.size(), Index);
    return Result;
}

std::string FromUtf16Units(const std::u16string& AUnits)
{
    std::string Result;
    for (size_t I = 0; I < AUnits.size(); ++I) {
        const char16_t Unit = AUnits[I];
        if (Unit >= 0xD800 && Unit <= 0xDBFF && I + 1 < AUnits.size() && AUnits[I + 1] >= 0xDC00 &&
            AUnits[I + 1] <= 0xDFFF) {
            AppendUtf8(Result, 0x10000 + ((char32_t(Unit) - 0xD800) << 10) + (char32_t(AUnits[I + 1]) - 0xDC00));
            ++I;
        } else {
            AppendUtf8(Result, Unit); // a lone surrogate becomes U+FFFD there
        }
    }
    return Result;
}

// The parameter is unsigned on purpose: as a signed char, the bytes of a multi-byte UTF-8
// character would be negative and count as blank.
bool IsBlankOrControl(unsigned char AChar)
{
    return AChar <= ' ';
}

} // namespace

// Turns bytes of the given encoding into valid UTF-8. Bytes that mean nothing in that encoding
// become U+FFFD instead of ending the conversion. A null pointer, a length of zero and a lack of
// memory all give an empty text, so a caller cannot tell a failure from empty input.
std::string DecodeText(TTextEncoding AEncoding, const uint8_t* AData, size_t ALength)
{
    std::string Result;
    if (AData == nullptr || ALength == 0)
        return Result;
    try {
        switch (AEncoding) {
        case teASCII:
            for (size_t I = 0; I < ALength; ++I)
                AppendUtf8(Result, AData[I] < 0x80 ? char32_t(AData[I]) : cReplacementCharacter);
            break;
        case teUTF8: {
            size_t Index = 0;
            // Decoding and encoding again looks redundant for UTF-8 input, but it replaces each
            // malformed sequence by U+FFFD, so the result is well formed.
            while (Index < ALength)
                AppendUtf8(Result, NextCodePoint(AData, ALength, Index));
            break;
        }
        case teUTF16LE:
        case teUTF16BE: {
            std::u16string Units;
            Units.reserve(ALength / 2);
            // Units are built byte by byte, which works for any alignment and on any byte order of
            // the machine. The condition I + 1 < ALength drops a single odd byte at the end.
            for (size_t I = 0; I + 1 < ALength; I += 2)
                Units += AEncoding == teUTF16LE ? char16_t(AData[I] | (AData[I + 1] << 8))
                                                : char16_t((AData[I] << 8) | AData[I + 1]);
            Result = FromUtf16Units(Units);
            break;
        }
        case teWindows1252:
            for (size_t I = 0; I < ALength; ++I) {
                const uint8_t Byte = AData[I];
                // Outside 0x80..0x9F a Windows-1252 byte equals its code point: 0xE9 is U+00E9,
                // written as C3 A9. Inside the range the table decides: 0x80 becomes U+20AC.
                AppendUtf8(Result, (Byte >= 0x80 && Byte <= 0x9F) ? char32_t(cWindows1252High[Byte - 0x80]) : Byte);
            }
            break;
        }
    } catch (...) {
        Result.clear();
    }
    return Result;
}

std::string Utf16ToUtf8(const std::u16string& AText)
{
    try {
        return FromUtf16Units(AText);
    } catch (...) {
        return {};
    }
}

// Code points from U+10000 up take two units. U+1F600 less 0x10000 is 0xF600; its upper ten bits
// give D83D and its lower ten bits DE00. ToCodePoints yields neither surrogates nor values above
// U+10FFFF, so the plain cast in the other branch loses nothing. A failure gives an empty text,
// not half of one.
std::u16string Utf8ToUtf16(const std::string& AText)
{
    std::u16string Result;
    try {
        for (char32_t CodePoint : ToCodePoints(AText)) {
            if (CodePoint >= 0x10000) {
                CodePoint -= 0x10000;
                Result += char16_t(0xD800 + (CodePoint >> 10));
                Result += char16_t(0xDC00 + (CodePoint & 0x3FF));
            } else {
                Result += char16_t(CodePoint);
            }
        }
    } catch (...) {
        Result.clear();
    }
    return Result;
}

// Counts code points, not bytes and not what a reader sees as one character: a letter followed by
// a combining accent counts as two. A malformed sequence counts as one, just as it becomes one
// U+FFFD when decoded.
size_t Utf8Length(const std::string& AText)
{
    const auto* Data = reinterpret_cast<const uint8_t*>(AText.data());
    size_t Index = 0;
    size_t Count = 0;
    while (Index < AText.size()) {
        NextCodePoint(Data, AText.size(), Index);
        ++Count;
    }
    return Count;
}

// Strips spaces and all control characters, tabs and line breaks included, from both ends. Last
// never passes below First, so a text of blanks alone gives an empty result. Blanks outside ASCII,
// such as the no-break space, stay.
std::string TrimText(const std::string& AText)
{
    size_t First = 0;
    size_t Last = AText.size();
    while (First < Last && IsBlankOrControl(static_cast<unsigned char>(AText[First])))
        ++First;
    while (Last > First && IsBlankOrControl(static_cast<unsigned char>(AText[Last - 1])))
        --Last;
    return AText.substr(First, Last - First);
}

std::string UpperCaseAscii(std::string AText)
{
    for (char& Char : AText)
        Char = UpperAscii(Char);
    return AText;
}

std::string LowerCaseAscii(std::string AText)
{
    for (char& Char : AText)
        if (Char >= 'A' && Char <= 'Z')
            Char = static_cast<char>(Char - 'A' + 'a');
    return AText;
}

bool SameTextAscii(const std::string& A, const std::string& B)
{
    return SameAsciiCaseInsensitive(A, B);
}

// ---------------------------------------------------------------------------------------------
// Numbers, sizes, times and texts
// ---------------------------------------------------------------------------------------------

namespace {

// The separators and formats of the locale, read once; the locale handle formats dates.
struct TLocaleFormat
{
    // An empty separator or an empty Grouping turns grouping off in GroupDigits.
    std::string ThousandSeparator;
    std::string DecimalSeparator = ".";
    // The bytes of lconv's grouping: each is the size of one digit group, counted from the right,
    // and the last one repeats.
    std::string Grouping;
    // A strftime format, not a finished text; DateTimeToCaption uses it for a single "t".
    std::string ShortTimeFormat = "%H:%M";
    std::string DateSeparator = "/";
    std::string TimeSeparator = ":";
    // Owned through a shared pointer whose deleter calls freelocale, so the handle lives as long
    // as the last holder of this structure. It stays empty when duplocale fails, and FormatTm then
    // falls back on the global locale.
    std::shared_ptr<std::remove_pointer_t<locale_t>> Locale;
};

// Guards the pointer below, not what it points to. A finished TLocaleFormat is const and is
// replaced as a whole, so readers use their copy of the pointer without the lock.
std::mutex LocaleMutex;
std::shared_ptr<const TLocaleFormat> CurrentLocaleFormat;

// The first character of a strftime format that is not part of a conversion.
std::string FirstSeparator(const std::string& AFormat, const std::string& ADefault)
{
    // Passes over whole conversions, flags and modifiers included. In "%-d.%m" the index goes from
    // "%" over "-" to "d", the loop steps on, and "." is returned. Spaces are not taken for
    // separators; a format with nothing else gives ADefault.
    for (size_t I = 0; I < AFormat.size(); ++I) {
        if (AFormat[I] == '%') {
            ++I;
            while (I < AFormat.size() && (AFormat[I] == '-' || AFormat[I] == '_' || AFormat[I] == '0' ||
                                          AFormat[I] == 'E' || AFormat[I] == 'O'))
                ++I;
            continue;
        }
        if (AFormat[I] != ' ')
            return std::string(1, AFormat[I]);
    }
    return ADefault;
}

std::shared_ptr<const TLocaleFormat> MakeLocaleFormat()
{
    auto Result = std::make_shared<TLocaleFormat>();
    {
        const lconv* Conv = localeconv();
        if (Conv != nullptr) {
            // The strings of localeconv belong to the C library and may be overwritten by a later
            // call, so they are copied at once.
            Result->ThousandSeparator = Conv->thousands_sep ? Conv->thousands_sep : "";
            Result->DecimalSeparator = Conv->decimal_point && *Conv->decimal_point ? Conv->decimal_point : ".";
            Result->Grouping = Conv->grouping ? Conv->grouping : "";
        }
    }
    locale_t Handle = duplocale(LC_GLOBAL_LOCALE);
    if (Handle != static_cast<locale_t>(0)) {
        Result->Locale.reset(Handle, [](locale_t ALocale) { freelocale(ALocale); });
        std::string TimeFormat = nl_langinfo_l(T_FMT, Handle);
        std::string AmPmFormat = nl_langinfo_l(T_FMT_AMPM, Handle);
        // A locale without a twelve-hour form reports an empty text here; the substitute keeps
        // "%r" from being expanded to nothing.
        if (AmPmFormat.empty())
            AmPmFormat = "%I:%M:%S %p";
        // "%T" and "%r" are spelled out first, because both the separator and the seconds are
        // looked for in the text of the format and would be hidden inside these short forms.
        for (size_t Pos; (Pos = TimeFormat.find("%T")) != std::string::npos;)
            TimeFormat.replace(Pos, 2, "%H:%M:%S");
        for (size_t Pos; (Pos = TimeFormat.find("%r")) != std::string::npos;)
            TimeFormat.replace(Pos, 2, AmPmFormat);
        Result->TimeSeparator = FirstSeparator(TimeFormat, ":");
        // The short time is the long one without its seconds.
        const size_t Seconds = TimeFormat.find("%S");
        if (Seconds != std::string::npos) {
            // The separator before the seconds goes with them. In "%H:%M:%S" the seconds are at 6,
            // Start moves back to the ":" at 5 and three characters are erased, which leaves
            // "%H:%M". A space is kept, and so is an "M", which is the letter of "%M" when nothing
            // stands between the two conversions.
            size_t Start = Seconds;
            if (Start > 0 && TimeFormat[Start - 1] != ' ' && TimeFormat[Start - 1] != 'M')
                --Start;
            TimeFormat.erase(Start, Seconds + 2 - Start);
        }
        // A format without minutes, for instance one that uses some other combined conversion, is
        // not usable as a short time and is replaced by the plain form.
        if (TimeFormat.find("%M") == std::string::npos)
            TimeFormat = "%H:%M";
        Result->ShortTimeFormat = TimeFormat;
        Result->DateSeparator = FirstSeparator(nl_langinfo_l(D_FMT, Handle), "/");
    }
    return Result;
}

// The first call builds the format while holding the lock, so two threads starting together do not
// both build it. The returned pointer keeps that format alive even when ReadLocaleSettings swaps
// in a new one during its use.
std::shared_ptr<const TLocaleFormat> LocaleFormat()
{
    std::lock_guard<std::mutex> Lock(LocaleMutex);
    if (!CurrentLocaleFormat)
        CurrentLocaleFormat = MakeLocaleFormat();
    return CurrentLocaleFormat;
}

// The integer digits with the locale's grouping.
std::string GroupDigits(const std::string& ADigits, const TLocaleFormat& AFormat)
{
    // The sizes are collected from the right and written from the left. With a Grouping of 3 and
    // then 2, "1234567" gives the sizes 3, 2, 2 and the text "12,34,567"; with 3 alone it gives
    // "1,234,567". Once Grouping is used up, Size keeps its last value, which is how the last
    // group repeats.
    if (AFormat.ThousandSeparator.empty() || AFormat.Grouping.empty())
        return ADigits;
    std::vector<size_t> Groups; // sizes from the right
    size_t Remaining = ADigits.size();
    size_t GroupIndex = 0;
    size_t Size = 0;
    while (Remaining > 0) {
        if (GroupIndex < AFormat.Grouping.size()) {
            const unsigned char Value = static_cast<unsigned char>(AFormat.Grouping[GroupIndex]);
            if (Value == CHAR_MAX || Value == 0x7F) {
                Size = Remaining; // no further grouping
            } else if (Value > 0) {
                Size = Value;
            }
            ++GroupIndex;
        }
        // Without a size there is nothing to repeat; taking all remaining digits also ensures that
        // the loop makes progress.
        if (Size == 0)
            Size = Remaining;
        const size_t Take = std::min(Size, Remaining);
        Groups.push_back(Take);
        Remaining -= Take;
    }
    std::string Result;
    size_t Pos = 0;
    for (size_t I = Groups.size(); I-- > 0;) {
        if (!Result.empty())
            Result += AFormat.ThousandSeparator;
        Result.append(ADigits, Pos, Groups[I]);
        Pos += Groups[I];
    }
    return Result;
}

// |AValue| rounded first to APrecision significant digits and then, on those decimal digits, to
// ADecimals decimals, half away from zero: integer digits and exactly ADecimals decimals.
void RoundedDigits(double AValue, int32_t APrecision, int32_t ADecimals, std::string& AIntegerDigits,
                   std::string& AFractionDigits)
{
    // The defaults are the finished answer for zero and for each early return. ADecimals must not
    // be negative and APrecision must be at least 1; NumberText clamps both before calling.
    AIntegerDigits = "0";
    AFractionDigits.assign(static_cast<size_t>(ADecimals), '0');
    const double Magnitude = std::fabs(AValue);
    if (Magnitude == 0)
        return;
    // Rounding to significant digits first removes the noise of the binary form. 1.005 is stored
    // slightly below its written value; at 15 digits it reads 1.00500000000000, so two decimals
    // give 1.01, where rounding the stored value directly would give 1.00.
    char Buffer[64];
    const auto Converted =
        std::to_chars(Buffer, Buffer + sizeof(Buffer), Magnitude, std::chars_format::scientific, APrecision - 1);
    if (Converted.ec != std::errc())
        return;
    const std::string Scientific(Buffer, Converted.ptr);
    const size_t ExponentPos = Scientific.find('e');
    if (ExponentPos == std::string::npos)
        return;
    std::string Digits;
    for (size_t I = 0; I < ExponentPos; ++I)
        if (Scientific[I] >= '0' && Scientific[I] <= '9')
            Digits += Scientific[I];
    // The value is 0.Digits times ten to the power of Exponent.
    int32_t Exponent = std::atoi(Scientific.c_str() + ExponentPos + 1) + 1;
    // Keep is the number of digits that survive. A negative count means the value is below a tenth
    // of the last decimal place, which rounds to zero: 0.0009 with two decimals has Exponent -3
    // and Keep -1.
    const int64_t Keep = int64_t(Exponent) + ADecimals;
    if (Keep < 0)
        return;
    if (Keep < int64_t(Digits.size())) {
        const bool RoundUp = Digits[static_cast<size_t>(Keep)] >= '5';
        Digits.resize(static_cast<size_t>(Keep));
        if (RoundUp) {
            // Nines turn to zeros while the carry moves left. 9.996 with two decimals keeps "999",
            // which becomes "000"; the carry then goes in front as "1000" and Exponent grows to 2,
            // giving 10.00. When Keep is 0 the digits are empty and the same branch yields a
            // single "1": 0.006 becomes 0.01.
            size_t I = Digits.size();
            while (I > 0 && Digits[I - 1] == '9')
                Digits[--I] = '0';
            if (I == 0) {
                Digits.insert(Digits.begin(), '1');
                ++Exponent;
            } else {
                ++Digits[I - 1];
            }
        }
    }
    // Computed again because the carry may have raised Exponent. Filling up with zeros makes both
    // substr calls below stay inside the text, also for large values with few significant digits.
    const int64_t Length = int64_t(Exponent) + ADecimals;
    if (int64_t(Digits.size()) < Length)
        Digits.append(static_cast<size_t>(Length - int64_t(Digits.size())), '0');
    if (Exponent > 0) {
        AIntegerDigits = Digits.substr(0, static_cast<size_t>(Exponent));
        AFractionDigits = Digits.substr(static_cast<size_t>(Exponent), static_cast<size_t>(ADecimals));
    } else {
        // A value below one needs -Exponent zeros after the decimal point before its first digit.
        // With 0.01, Exponent is -1, so "0" and "1" make "01".
        AFractionDigits = std::string(static_cast<size_t>(-Exponent), '0') + Digits;
        AFractionDigits.resize(static_cast<size_t>(ADecimals), '0');
    }
}

// The value in the locale's number form: thousands separators and exactly ADecimals decimals.
std::string NumberText(double AValue, int32_t APrecision, int32_t ADecimals, bool AGrouping = true)
{
    if (std::isnan(AValue))
        return "NAN";
    if (std::isinf(AValue))
        return AValue < 0 ? "-INF" : "INF";
    // Seventeen significant digits identify any double, so more would add nothing. The limits also
    // keep the converted text well within the buffer of RoundedDigits.
    APrecision = std::clamp(APrecision, 1, 17);
    ADecimals = std::clamp(ADecimals, 0, 18);
    const auto Format = LocaleFormat();
    std::string IntegerDigits;
    std::string FractionDigits;
    RoundedDigits(AValue, APrecision, ADecimals, IntegerDigits, FractionDigits);
    // Judged on the rounded digits, not on AValue, so that -0.001 with two decimals shows as
    // "0.00" and not with a minus sign.
    const bool IsZero = IntegerDigits.find_first_not_of('0') == std::string::npos &&
                        FractionDigits.find_first_not_of('0') == std::string::npos;
    std::string Result = (AValue < 0 && !IsZero) ? "-" : "";
    Result += AGrouping ? GroupDigits(IntegerDigits, *Format) : IntegerDigits;
    if (ADecimals > 0)
        Result += Format->DecimalSeparator + FractionDigits;
    return Result;
}

std::string SizeWord(int32_t AIndex)
{
    return Lang::e_General[AIndex];
}

// Negating in unsigned arithmetic also works for the smallest int64_t, whose positive counterpart
// does not fit the signed type: it gives 2^63.
uint64_t Magnitude(int64_t AValue)
{
    return AValue < 0 ? uint64_t(0) - uint64_t(AValue) : uint64_t(AValue);
}

constexpr uint64_t cKiB = uint64_t(1) << 10;
constexpr uint64_t cMiB = uint64_t(1) << 20;
constexpr uint64_t cGiB = uint64_t(1) << 30;
constexpr uint64_t cTiB = uint64_t(1) << 40;

// Mode 1 rounds to a whole number, mode 2 cuts the fraction off, and anything else shows up to two
// decimals without closing zeros. Under the default rounding mode nearbyint takes a half to the
// even neighbour, so 2.5 becomes 2 and 3.5 becomes 4.
std::string ScaledSize(double AQuotient, int32_t ARoundMode)
{
    if (ARoundMode == 1)
        return FormatFloatNumber(std::nearbyint(AQuotient), 15, 0, true);
    if (ARoundMode == 2)
        return FormatFloatNumber(std::trunc(AQuotient), 15, 0, true);
    return FormatFloatNumber(AQuotient, 15, 2, false);
}

// Day numbers: 30 December 1899 is day 0, 1 January 1970 is day 25569.
constexpr int64_t cUnixEpochDay = 25569;
// A double, so that dividing by it gives the fraction of a day directly.
constexpr double cMillisecondsPerDay = 86400000.0;

// The parts of a decoded TDateTime. The defaults are day 0 itself, 30 December 1899: a Saturday,
// and day 363 of its year when 1 January counts as 0. DayOfWeek and DayOfYear follow the numbering
// of std::tm, because FormatTm copies them there unchanged.
struct TDecodedDateTime
{
    int32_t Year = 1899;
    int32_t Month = 12;
    int32_t Day = 30;
    int32_t Hour = 0;
    int32_t Minute = 0;
    int32_t Second = 0;
    int32_t Millisecond = 0;
    int32_t DayOfWeek = 6; // 0 Sunday
    int32_t DayOfYear = 363;
};

// Days since 1 January 1970 to a civil date (proleptic Gregorian calendar).
void CivilFromDays(int64_t ADays, int32_t& AYear, int32_t& AMonth, int32_t& ADay)
{
    // Years are counted from 1 March, which puts the leap day at the end, and in eras of 400
    // years, which are 146097 days each. For ADays 0 the sum is 719468: era 4, day 135080 of it,
    // year 369, day 306 from March, month index 10. This gives day 1, month 1 and year 369 + 1600
    // + 1 = 1970.
    ADays += 719468;
    // Division truncates towards zero, so a negative number is moved down first to get the era
    // below; DayOfEra then lies in 0..146096 for dates of either sign.
    const int64_t Era = (ADays >= 0 ? ADays : ADays - 146096) / 146097;
    const int64_t DayOfEra = ADays - Era * 146097;
    const int64_t YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
    const int64_t DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
    const int64_t MonthIndex = (5 * DayOfYear + 2) / 153;
    ADay = static_cast<int32_t>(DayOfYear - (153 * MonthIndex + 2) / 5 + 1);
    AMonth = static_cast<int32_t>(MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9);
    AYear = static_cast<int32_t>(YearOfEra + Era * 400 + (AMonth <= 2 ? 1 : 0));
}

// The inverse of CivilFromDays with the same shifted year: January and February belong to the year
// before. 1 January 1970 becomes year 1969, day 306 of it and day 135080 of era 4, and 4 * 146097
// + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t AYear, int64_t AMonth, int64_t ADay)
{
    AYear -= AMonth <= 2 ? 1 : 0;
    const int64_t Era = (AYear >= 0 ? AYear : AYear - 399) / 400;
    const int64_t YearOfEra = AYear - Era * 400;
    const int64_t DayOfYear = (153 * (AMonth > 2 ? AMonth - 3 : AMonth + 9) + 2) / 5 + ADay - 1;
    const int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
    return Era * 146097 + DayOfEra - 719468;
}

// A day number outside years 1..9999 does not decode.
bool DecodeDateTime(TDateTime AValue, TDecodedDateTime& AResult)
{
    // NaN and the infinities are refused here, since converting them to an integer below would be
    // undefined. The upper bound is 1 January 10000, the first day that no longer fits.
    if (!std::isfinite(AValue) || AValue < -693593.0 || AValue >= 2958466.0)
        return false;
    // Before day 0 the integer part is the day and the fraction still counts forward from its
    // midnight: -1.25 is 29 December 1899, 06:00. Hence trunc and fabs; floor would give the wrong
    // day and time.
    const double DayPart = std::trunc(AValue);
    int64_t Milliseconds = std::llround(std::fabs(AValue - DayPart) * cMillisecondsPerDay);
    // A fraction just below one day can round up to 86400000, which would decode as hour 24. The
    // cap makes it 23:59:59.999 of the same day.
    Milliseconds = std::min<int64_t>(Milliseconds, int64_t(cMillisecondsPerDay) - 1);
    const int64_t Days = static_cast<int64_t>(DayPart) - cUnixEpochDay;
    CivilFromDays(Days, AResult.Year, AResult.Month, AResult.Day);
    AResult.Hour = static_cast<int32_t>(Milliseconds / 3600000);
    AResult.Minute = static_cast<int32_t>(Milliseconds / 60000 % 60);
    AResult.Second = static_cast<int32_t>(Milliseconds / 1000 % 60);
    AResult.Millisecond = static_cast<int32_t>(Milliseconds % 1000);
    // The added 7 keeps the remainder positive for days before 1970. Day 0 of 1970 gives (0 + 7 +
    // 4) % 7 = 4, and 4 is Thursday when Sunday is 0.
    AResult.DayOfWeek = static_cast<int32_t>(((Days % 7) + 7 + 4) % 7); // 1 January 1970 was a Thursday
    AResult.DayOfYear = static_cast<int32_t>(Days - DaysFromCivil(AResult.Year, 1, 1));
    return true;
}

// std::tm counts years from 1900 and months from 0, hence the two subtractions. When the result
// does not fit the buffer, strftime returns 0 and the text is empty.
std::string FormatTm(const char* AFormat, const TDecodedDateTime& AValue, const TLocaleFormat& ALocale)
{
    std::tm Tm{};
    Tm.tm_year = AValue.Year - 1900;
    Tm.tm_mon = AValue.Month - 1;
    Tm.tm_mday = AValue.Day;
    Tm.tm_hour = AValue.Hour;
    Tm.tm_min = AValue.Minute;
    Tm.tm_sec = AValue.Second;
    Tm.tm_wday = AValue.DayOfWeek;
    Tm.tm_yday = AValue.DayOfYear;
    char Buffer[256];
    size_t Length = 0;
    // The format is one of ours, never a text from outside.
    if (ALocale.Locale)
        Length = strftime_l(Buffer, sizeof(Buffer), AFormat, &Tm, ALocale.Locale.get());
    else
        Length = std::strftime(Buffer, sizeof(Buffer), AFormat, &Tm);
    return std::string(Buffer, Length);
}

// AWidth is a minimum: 7 at width 2 gives "07", and 123 at width 2 stays "123".
std::string PaddedNumber(int64_t AValue, size_t AWidth)
{
    std::string Digits = std::to_string(AValue);
    if (Digits.size() < AWidth)
        Digits.insert(0, AWidth - Digits.size(), '0');
    return Digits;
}

// Counts how often one letter repeats from APos on, in either case, so "Mm" is a run of two.
// ALowerLetter must be a lower-case ASCII letter for the comparison with its capital to work.
size_t RunLength(const std::string& AText, size_t APos, char ALowerLetter)
{
    size_t Count = 0;
    while (APos + Count < AText.size() &&
           (AText[APos + Count] == ALowerLetter || AText[APos + Count] == ALowerLetter - 'a' + 'A'))
        ++Count;
    return Count;
}

bool StartsWithNoCase(const std::string& AText, size_t APos, const char* APrefix)
{
    const size_t Length = std::strlen(APrefix);
    return APos + Length <= AText.size() && SameAsciiCaseInsensitive(AText.substr(APos, Length), APrefix);
}

} // namespace

// Called to pick up a changed locale. The new format is built before the lock is taken, so other
// threads wait just for the swap; texts already being formatted finish with the old one.
void ReadLocaleSettings()
{
    auto Format = MakeLocaleFormat();
    std::lock_guard<std::mutex> Lock(LocaleMutex);
    CurrentLocaleFormat = std::move(Format);
}

std::string GetDecimalSeparator()
{
    try {
        return LocaleFormat()->DecimalSeparator;
    } catch (...) {
        return ".";
    }
}

std::string GetThousandSeparator()
{
    try {
        return LocaleFormat()->ThousandSeparator;
    } catch (...) {
        return {};
    }
}

std::string FormatNumber(int64_t AValue)
{
    try {
        // Through the floating-point form, as the numbers on screen always were: exact to 2^53.
        return NumberText(static_cast<double>(AValue), 17, 0);
    } catch (...) {
        return {};
    }
}

std::string FormatFloatNumber(double AValue, int32_t APrecision, int32_t ADecimals, bool AWhole)
{
    try {
        if (AWhole)
            return NumberText(AValue, APrecision, 0);
        std::string WithDecimals = NumberText(AValue, APrecision, ADecimals);
        const std::string Whole = NumberText(AValue, APrecision, 0);
        if (WithDecimals == Whole)
            return WithDecimals;
        // Leaves at least one decimal: ADecimals - 1 zeros at most are removed, so the loop cannot
        // run into the separator or the integer digits. If the remaining decimal is also 0, the
        // form without decimals is returned, which drops the separator as well.
        for (int32_t I = 0; I < ADecimals - 1; ++I) {
            if (WithDecimals.empty() || WithDecimals.back() != '0')
                return WithDecimals;
            WithDecimals.pop_back();
        }
        if (!WithDecimals.empty() && WithDecimals.back() == '0')
            return Whole;
        return WithDecimals;
    } catch (...) {
        return {};
    }
}

// Picks the largest unit that the size reaches, in steps of 1024, and shows the quotient by
// ARoundMode. 1536 bytes give 1.5 with SizeWord(1). The sign is dropped by Magnitude. Sizes below
// 1024 are shown as exact integers, without grouping.
std::string GetSizeCaption(int64_t ASize, int32_t ARoundMode)
{
    try {
        const uint64_t Size = Magnitude(ASize);
        if (Size < cKiB)
            return std::to_string(Size) + " " + SizeWord(0);
        const double Value = static_cast<double>(Size);
        if (Size < cMiB)
            return ScaledSize(Value / double(cKiB), ARoundMode) + " " + SizeWord(1);
        if (Size < cGiB)
            return ScaledSize(Value / double(cMiB), ARoundMode) + " " + SizeWord(2);
        if (Size < cTiB)
            return ScaledSize(Value / double(cGiB), ARoundMode) + " " + SizeWord(3);
        return ScaledSize(Value / double(cTiB), ARoundMode) + " " + SizeWord(4);
    } catch (...) {
        return {};
    }
}

// Like GetSizeCaption, but it stays with the gigabyte word however large the size is, and from 100
// on it cuts the decimals off to keep the text short. 1.5 TiB is shown as 1536, grouped as the
// locale asks, and 99.5 GiB as 99.5.
std::string GetShortSizeCaption(int64_t ASize)
{
    try {
        const uint64_t Size = Magnitude(ASize);
        if (Size < cKiB)
            return std::to_string(Size) + " " + SizeWord(0);
        const double Value = static_cast<double>(Size);
        if (Size < cMiB)
            return ScaledSize(Value / double(cKiB), 0) + " " + SizeWord(1);
        if (Size < cGiB)
            return ScaledSize(Value / double(cMiB), 0) + " " + SizeWord(2);
        const double Gigabytes = Value / double(cGiB);
        if (Gigabytes < 100)
            return ScaledSize(Gigabytes, 0) + " " + SizeWord(3);
        return ScaledSize(Gigabytes, 2) + " " + SizeWord(3);
    } catch (...) {
        return {};
    }
}

std::string GetBytesCaption(int64_t ASize)
{
    try {
        return FormatNumber(ASize) + " " + SizeWord(0);
    } catch (...) {
        return {};
    }
}

// Zero is shown once, in bytes; both forms would say the same.
std::string GetSizeWithBytesCaption(int64_t ASize)
{
    try {
        if (ASize == 0)
            return GetBytesCaption(ASize);
        return GetSizeCaption(ASize, 0) + " (" + GetBytesCaption(ASize) + ")";
    } catch (...) {
        return {};
    }
}

// Hours are not wrapped into days and have no leading zero: 3725 seconds give "1:02:05" and 360000
// give "100:00:00". The precision .2 pads minutes and seconds to two digits.
std::string SecondsToCaption(int64_t ASeconds)
{
    try {
        const int64_t Hours = ASeconds / 3600;
        const int64_t Minutes = (ASeconds % 3600) / 60;
        const int64_t Seconds = ASeconds % 60;
        char Buffer[64];
        std::snprintf(Buffer, sizeof(Buffer), "%lld:%.2lld:%.2lld", static_cast<long long>(Hours),
                      static_cast<long long>(Minutes), static_cast<long long>(Seconds));
        return Buffer;
    } catch (...) {
        return {};
    }
}

// No range is checked here; the month is expected in 1..12. Hours, minutes, seconds and
// milliseconds are summed into a fraction of a day, so 06:00 adds 0.25.
TDateTime EncodeDateTime(int32_t AYear, int32_t AMonth, int32_t ADay, int32_t AHour, int32_t AMinute, int32_t ASecond,
                         int32_t AMillisecond)
{
    const int64_t Days = DaysFromCivil(AYear, AMonth, ADay) + cUnixEpochDay;
    const double Time =
        ((double(AHour) * 60 + AMinute) * 60 + ASecond + AMillisecond / 1000.0) * 1000.0 / cMillisecondsPerDay;
    // Before day 0 the time of day still counts forward from midnight.
    return Days >= 0 ? double(Days) + Time : double(Days) - Time;
}

TDateTime UnixTimeToDateTime(double ASeconds)
{
    return ASeconds / 86400.0 + double(cUnixEpochDay);
}

double DateTimeToUnixTime(TDateTime ADateTime)
{
    return (ADateTime - double(cUnixEpochDay)) * 86400.0;
}

// Walks through AFormat and replaces each run of a known letter by the matching part of the date;
// other characters are copied. Zero, a value that does not decode and a failure give an empty
// text. The result is trimmed, so blanks around a part that produced nothing disappear.
std::string DateTimeToCaption(TDateTime ADateTime, const std::string& AFormat)
{
    try {
        constexpr double c1January1980 = 29221.0;
        // Zero stands for no date. The whole of 1 January 1980 is treated the same way, whatever
        // its time: it is the first day FAT can store and so what an unset FAT date usually reads
        // as.
        if (ADateTime == 0 || std::trunc(ADateTime) == c1January1980)
            return {};
        TDecodedDateTime Value;
        if (!DecodeDateTime(ADateTime, Value))
            return {};
        const auto Locale = LocaleFormat();
        const std::string LowerFormat = LowerCaseAscii(AFormat);
        // The twelve-hour marker usually follows the hour, so the whole format is searched before
        // the first hour is written. Hours 0 and 12 both show as 12, and 15 shows as 3.
        const bool TwelveHours = LowerFormat.find("am/pm") != std::string::npos ||
                                 LowerFormat.find("a/p") != std::string::npos ||
                                 LowerFormat.find("ampm") != std::string::npos;
        const int32_t ShownHour = TwelveHours ? (Value.Hour % 12 == 0 ? 12 : Value.Hour % 12) : Value.Hour;
        const bool HasTime = Value.Hour != 0 || Value.Minute != 0 || Value.Second != 0 || Value.Millisecond != 0;
        std::string Result;
        // Decides what "m" means: minutes after an hour, months otherwise. In "hh:mm" the ":"
        // leaves the flag set, so "mm" gives minutes; in "dd.mm.yyyy" it is not set and "mm" gives
        // the month. Date and time letters reset it, while separators, quoted text and the am/pm
        // markers do not.
        bool AfterHour = false;
        for (size_t I = 0; I < AFormat.size();) {
            const char Char = AFormat[I];
            const char Lower = (Char >= 'A' && Char <= 'Z') ? static_cast<char>(Char - 'A' + 'a') : Char;
            if (Char == '"' || Char == '\'') {
                const size_t End = AFormat.find(Char, I + 1);
                const size_t Stop = End == std::string::npos ? AFormat.size() : End;
                Result.append(AFormat, I + 1, Stop - I - 1);
                I = Stop + 1;
                continue;
            }
            switch (Lower) {
            case 'c':
                Result += FormatTm("%x", Value, *Locale);
                // A value at exactly midnight is shown as a date alone.
                if (HasTime)
                    Result += " " + FormatTm("%X", Value, *Locale);
                ++I;
                AfterHour = false;
                continue;
            case 'd': {
                const size_t Count = RunLength(AFormat, I, 'd');
                if (Count == 1)
                    Result += std::to_string(Value.Day);
                else if (Count == 2)
                    Result += PaddedNumber(Value.Day, 2);
                else if (Count == 3)
                    Result += FormatTm("%a", Value, *Locale);
                else if (Count == 4)
                    Result += FormatTm("%A", Value, *Locale);
                else if (Count == 5)
                    Result += FormatTm("%x", Value, *Locale);
                else
                    Result += FormatTm("%A, %-d %B %Y", Value, *Locale);
                I += Count;
                AfterHour = false;
                continue;
            }
            case 'm': {
                const size_t Count = RunLength(AFormat, I, 'm');
                // Runs of three or more letters are month names even after an hour, since minutes
                // have no such form.
                if (AfterHour && Count <= 2)
                    Result += Count == 1 ? std::to_string(Value.Minute) : PaddedNumber(Value.Minute, 2);
                else if (Count == 1)
                    Result += std::to_string(Value.Month);
                else if (Count == 2)
                    Result += PaddedNumber(Value.Month, 2);
                else if (Count == 3)
                    Result += FormatTm("%b", Value, *Locale);
                else
                    Result += FormatTm("%B", Value, *Locale);
                I += Count;
                AfterHour = false;
                continue;
            }
            case 'y': {
                const size_t Count = RunLength(AFormat, I, 'y');
                // One or two letters give the last two digits of the year, three or more give at
                // least four digits: 2007 becomes "07" or "2007".
                Result += Count <= 2 ? PaddedNumber(Value.Year % 100, 2) : PaddedNumber(Value.Year, 4);
                I += Count;
                AfterHour = false;
                continue;
            }
            case 'h': {
                const size_t Count = RunLength(AFormat, I, 'h');
                Result += Count == 1 ? std::to_string(ShownHour) : PaddedNumber(ShownHour, 2);
                I += Count;
                AfterHour = true;
                continue;
            }
            case 'n': {
                const size_t Count = RunLength(AFormat, I, 'n');
                Result += Count == 1 ? std::to_string(Value.Minute) : PaddedNumber(Value.Minute, 2);
                I += Count;
                AfterHour = false;
                continue;
            }
            case 's': {
                const size_t Count = RunLength(AFormat, I, 's');
                Result += Count == 1 ? std::to_string(Value.Second) : PaddedNumber(Value.Second, 2);
                I += Count;
                AfterHour = false;
                continue;
            }
            case 'z': {
                const size_t Count = RunLength(AFormat, I, 'z');
                Result += Count < 3 ? std::to_string(Value.Millisecond) : PaddedNumber(Value.Millisecond, 3);
                I += Count;
                AfterHour = false;
                continue;
            }
            case 't': {
                const size_t Count = RunLength(AFormat, I, 't');
                Result += FormatTm(Count == 1 ? Locale->ShortTimeFormat.c_str() : "%X", Value, *Locale);
                // A run of "t" is taken two letters at a time, so a third "t" starts a new short
                // time.
                I += std::min<size_t>(Count, 2);
                AfterHour = false;
                continue;
            }
            case 'a':
                // The longer markers are tested as a whole, and the letter case of their first
                // character decides that of the output. An "a" that begins none of them leaves the
                // switch and is copied as a plain character.
                if (StartsWithNoCase(AFormat, I, "am/pm")) {
                    const bool Upper = AFormat[I] == 'A';
                    Result += Value.Hour < 12 ? (Upper ? "AM" : "am") : (Upper ? "PM" : "pm");
                    I += 5;
                    continue;
                }
                if (StartsWithNoCase(AFormat, I, "a/p")) {
                    const bool Upper = AFormat[I] == 'A';
                    Result += Value.Hour < 12 ? (Upper ? "A" : "a") : (Upper ? "P" : "p");
                    I += 3;
                    continue;
                }
                if (StartsWithNoCase(AFormat, I, "ampm")) {
                    Result += FormatTm("%p", Value, *Locale);
                    I += 4;
                    continue;
                }
                break;
            case '/':
                Result += Locale->DateSeparator;
                ++I;
                continue;
            case ':':
                Result += Locale->TimeSeparator;
                ++I;
                continue;
            default:
                break;
            }
            Result += Char;
            ++I;
        }
        return TrimText(Result);
    } catch (...) {
        return {};
    }
}

// Adds the offset from universal time that applied in the local zone at that very moment, summer
// time included. The fraction of a second is kept, because the offset is added to the value passed
// in and not to the rounded one. If the value is not finite, is out of range or cannot be
// converted, it comes back unchanged.
TDateTime ToLocalTime(TDateTime AUniversalTime)
{
    try {
        if (!std::isfinite(AUniversalTime))
            return AUniversalTime;
        // To the millisecond first: a day number rarely holds a whole second exactly.
        const double Seconds = std::floor(std::round(DateTimeToUnixTime(AUniversalTime) * 1000.0) / 1000.0);
        // Converting a double that does not fit time_t is undefined, so far-off values leave
        // before the cast.
        if (std::fabs(Seconds) > 1e14)
            return AUniversalTime;
        const time_t Moment = static_cast<time_t>(Seconds);
        // The entries of one folder often carry the same moment, several times each: the offset
        // of the last moment is kept for the zone it was worked out in.
        struct TLastOffset
        {
            bool Known = false;
            time_t Moment = 0;
            bool Zoned = false;
            std::string Zone;
            long Offset = 0;
        };
        // One entry for each thread, so no lock is needed. The value of TZ is part of the key: a
        // changed zone, or one that appears or disappears, must not get the offset of the old one.
        thread_local TLastOffset Last;
        const char* Zone = std::getenv("TZ");
        if (Last.Known && Last.Moment == Moment && Last.Zoned == (Zone != nullptr) &&
            (Zone == nullptr || Last.Zone == Zone))
            return AUniversalTime + double(Last.Offset) / 86400.0;
        std::tm Local{};
        if (localtime_r(&Moment, &Local) == nullptr)
            return AUniversalTime;
        // Known is cleared before the fields change and set after the last one. Copying the zone
        // text can throw, and a half-filled entry would otherwise pair the new moment with the old
        // offset.
        Last.Known = false;
        Last.Moment = Moment;
        Last.Zoned = Zone != nullptr;
        Last.Zone = Zone != nullptr ? Zone : "";
        Last.Offset = Local.tm_gmtoff;
        Last.Known = true;
        return AUniversalTime + double(Local.tm_gmtoff) / 86400.0;
    } catch (...) {
        return AUniversalTime;
    }
}

// Reads up to 64 bits with or without "0x", in either letter case. "0x00FF" gives 255 and sixteen
// F give -1, as the bits are taken over unchanged. A text with no digits left after trimming and
// removing the prefix gives 0 and true. On false AValue is not touched.
bool HexToInt64(const std::string& AText, int64_t& AValue)
{
    try {
        std::string Text = UpperCaseAscii(TrimText(AText));
        if (Text.size() >= 2 && Text[0] == '0' && Text[1] == 'X')
            Text.erase(0, 2);
        uint64_t Value = 0;
        int32_t Significant = 0;
        for (char Char : Text) {
            uint64_t Digit = 0;
            if (Char >= '0' && Char <= '9')
                Digit = uint64_t(Char - '0');
            else if (Char >= 'A' && Char <= 'F')
                Digit = uint64_t(Char - 'A' + 10);
            else
                return false;
            // Leading zeros are not counted, so a number padded beyond sixteen digits is still
            // accepted. The limit is tested before the multiplication, which therefore cannot push
            // bits out at the top.
            if (Significant > 0 || Digit != 0)
                ++Significant;
            // More than 16 significant digits do not fit 64 bits.
            if (Significant > 16)
                return false;
            Value = Value * 16 + Digit;
        }
        AValue = static_cast<int64_t>(Value);
        return true;
    } catch (...) {
        return false;
    }
}

// Reads a fixed-length text field. An offset outside the buffer gives an empty text, and a count
// that reaches past the end is cut to what is there: offset 6 and count 10 in a buffer of 8 read
// two bytes. The sum of offset and count is never formed in 32 bits.
std::string BytesToString(TTextEncoding AEncoding, const TBytes& ABuffer, int32_t AOffset, int32_t ACount)
{
    try {
        if (AOffset < 0 || size_t(AOffset) >= ABuffer.size())
            return {};
        int64_t Count = ACount;
        if (Count > int64_t(ABuffer.size()) - AOffset)
            Count = int64_t(ABuffer.size()) - AOffset;
        if (Count <= 0)
            return {};
        std::string Text = DecodeText(AEncoding, ABuffer.data() + AOffset, static_cast<size_t>(Count));
        // The cut at the first zero comes after decoding; in UTF-16 a zero byte is half of most
        // Latin characters and would end the text too early. It comes before trimming so that
        // padding behind the zero plays no part.
        const size_t Nul = Text.find('\0');
        if (Nul != std::string::npos)
            Text.resize(Nul);
        return TrimText(Text);
    } catch (...) {
        return {};
    }
}

// Counts from 1 and in bytes, with 0 for not found: "b" in "abcb" gives 4. An empty ASubText
// counts as not found, unlike in rfind.
int32_t LastPos(const std::string& ASubText, const std::string& AText)
{
    if (ASubText.empty() || ASubText.size() > AText.size())
        return 0;
    const size_t Pos = AText.rfind(ASubText);
    return Pos == std::string::npos ? 0 : static_cast<int32_t>(Pos + 1);
}

namespace {

// Simple lower-case folding of the Latin, Greek and Cyrillic letters.
char32_t FoldCase(char32_t C)
{
    // The ranges follow the layout of the Unicode blocks. In some of them capital and small letter
    // lie a fixed distance apart, in others they alternate: where the capital is even, C | 1 gives
    // the small one, and where it is odd, one is added. 0xD7 is the multiplication sign in the
    // middle of the Latin capitals and must stay as it is.
    if (C >= 'A' && C <= 'Z')
        return C + 32;
    if (C < 0xC0)
        return C;
    if (C <= 0xDE && C != 0xD7)
        return C + 32;
    if (C >= 0x100 && C <= 0x137)
        return C | 1;
    if (C >= 0x139 && C <= 0x148)
        return (C & 1) ? C + 1 : C;
    if (C >= 0x14A && C <= 0x177)
        return C | 1;
    // This capital has its small letter in the Latin-1 block, outside the pairs around it.
    if (C == 0x178)
        return 0xFF;
    if (C >= 0x179 && C <= 0x17E)
        return (C & 1) ? C + 1 : C;
    if (C >= 0x391 && C <= 0x3AB && C != 0x3A2)
        return C + 32;
    if (C >= 0x400 && C <= 0x40F)
        return C + 80;
    if (C >= 0x410 && C <= 0x42F)
        return C + 32;
    return C;
}

// Order of the kinds of characters in names: the period, other signs, numbers, letters.
int32_t CharacterClass(char32_t C)
{
    // The period comes first so that a name sorts before longer names that go on with another
    // sign: "a.txt" precedes "a (2).txt". Everything from 0x80 up counts as a letter.
    // AppendNaturalSortKey stores these numbers plus one, so a change here changes the keys too.
    if (C == '.')
        return 0;
    if (C >= '0' && C <= '9')
        return 2;
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C >= 0x80)
        return 3;
    return 1;
}

bool IsDigit(char32_t C)
{
    return C >= '0' && C <= '9';
}

// The natural order over two sequences of code points (bytes for ASCII texts).
template <class TUnit>
int32_t CompareNaturalUnits(const TUnit* First, size_t FirstSize, const TUnit* Second, size_t SecondSize)
{
    // Digit runs are compared as numbers, all else character by character: first by class, then by
    // folded code point. "file2" comes before "file10" because a number with fewer digits is
    // smaller. If one name is the beginning of the other, the shorter comes first. Names that
    // differ in letter case alone give 0.
    size_t I = 0;
    size_t J = 0;
    int32_t LeadingZeros = 0; // decides only between otherwise equal names
    while (I < FirstSize && J < SecondSize) {
        if (IsDigit(First[I]) && IsDigit(Second[J])) {
            size_t EndI = I;
            size_t EndJ = J;
            while (EndI < FirstSize && IsDigit(First[EndI]))
                ++EndI;
            while (EndJ < SecondSize && IsDigit(Second[EndJ]))
                ++EndJ;
            size_t StartI = I;
            size_t StartJ = J;
            // The last digit is kept even when it is a zero, so "000" has one digit, the value 0,
            // and not an empty number.
            while (StartI + 1 < EndI && First[StartI] == '0')
                ++StartI;
            while (StartJ + 1 < EndJ && Second[StartJ] == '0')
                ++StartJ;
            const size_t LengthI = EndI - StartI;
            const size_t LengthJ = EndJ - StartJ;
            // Without leading zeros, more digits mean a larger number. Comparing digits as text
            // also avoids any overflow, however long the run is.
            if (LengthI != LengthJ)
                return LengthI < LengthJ ? -1 : 1;
            for (size_t K = 0; K < LengthI; ++K) // same lengths: by value
                if (First[StartI + K] != Second[StartJ + K])
                    return First[StartI + K] < Second[StartJ + K] ? -1 : 1;
            // The first run with a different count of zeros is remembered, and the name with more
            // zeros will go first: "a01" before "a1". It is not returned at once, since a later
            // difference counts more: "a01c" still follows "a1b".
            if (LeadingZeros == 0 && StartI - I != StartJ - J)
                LeadingZeros = (StartI - I) > (StartJ - J) ? -1 : 1;
            I = EndI;
            J = EndJ;
            continue;
        }
        const int32_t ClassI = CharacterClass(First[I]);
        const int32_t ClassJ = CharacterClass(Second[J]);
        if (ClassI != ClassJ)
            return ClassI < ClassJ ? -1 : 1;
        const char32_t FoldedI = FoldCase(First[I]);
        const char32_t FoldedJ = FoldCase(Second[J]);
        if (FoldedI != FoldedJ)
            return FoldedI < FoldedJ ? -1 : 1;
        ++I;
        ++J;
    }
    if (I < FirstSize)
        return 1;
    if (J < SecondSize)
        return -1;
    return LeadingZeros;
}

bool IsAscii(const std::string& AText)
{
    for (const char C : AText)
        if (static_cast<uint8_t>(C) >= 0x80)
            return false;
    return true;
}

} // namespace

// Returns -1, 0 or 1 in natural order. Both names must be ASCII for the comparison on bytes;
// otherwise both are decoded, so that folding sees whole characters. Running out of memory gives
// 0, as if the names were equal.
int32_t CompareNatural(const std::string& A, const std::string& B)
{
    try {
        // ASCII names, the usual case, are compared in place: a byte is its code point.
        if (IsAscii(A) && IsAscii(B))
            return CompareNaturalUnits(reinterpret_cast<const uint8_t*>(A.data()), A.size(),
                                       reinterpret_cast<const uint8_t*>(B.data()), B.size());
        const std::u32string First = ToCodePoints(A);
        const std::u32string Second = ToCodePoints(B);
        return CompareNaturalUnits(First.data(), First.size(), Second.data(), Second.size());
    } catch (...) {
        return 0;
    }
}

// Appends a key whose plain byte order is the order of CompareNatural, which lets many names be
// sorted without decoding each of them at every comparison. The bytes must be compared as
// unsigned, as std::string does. What AKey already holds is kept, on failure too, so several parts
// can be put into one key.
bool AppendNaturalSortKey(std::string_view AName, std::string& AKey)
{
    const size_t Start = AKey.size();
    try {
        // Each character is its class (one above CharacterClass, 0 ends the name) and its folded
        // code point in UTF-8, whose byte order is the code points' order; a digit run is the
        // digits' class, its length without leading zeros in four bytes and those digits. The
        // leading zeros of the runs, which decide only between otherwise equal names, follow the
        // end. Digits are single bytes, so the runs are found in the bytes themselves.
        const auto* Data = reinterpret_cast<const uint8_t*>(AName.data());
        const size_t Size = AName.size();
        // Finds the end of the digit run at AFirst and its first significant digit, by the same
        // rule as CompareNaturalUnits: one zero is left when all digits are zeros. Both passes use
        // it, so they agree on the runs.
        auto RunOf = [Data, Size](size_t AFirst, size_t& AStart, size_t& AEnd) {
            AEnd = AFirst;
            while (AEnd < Size && IsDigit(Data[AEnd]))
                ++AEnd;
            AStart = AFirst;
            while (AStart + 1 < AEnd && Data[AStart] == '0')
                ++AStart;
        };
        size_t I = 0;
        while (I < Size) {
            if (IsDigit(Data[I])) {
                size_t First = 0, End = 0;
                RunOf(I, First, End);
                const size_t Length = End - First;
                AKey.push_back(static_cast<char>(CharacterClass('0') + 1));
                // The highest byte goes first so that byte order equals number order. "a10" gives
                // class 4 and "a", then class 3, the length 00 00 00 02, "10" and the closing 0.
                // For "a9" the length is 1, which decides before any digit is compared.
                for (int Shift = 24; Shift >= 0; Shift -= 8)
                    AKey.push_back(static_cast<char>((Length >> Shift) & 0xFF));
                AKey.append(AName.data() + First, Length);
                I = End;
                continue;
            }
            const char32_t Unit = NextCodePoint(Data, Size, I);
            AKey.push_back(static_cast<char>(CharacterClass(Unit) + 1));
            AppendUtf8(AKey, FoldCase(Unit));
        }
        // Lower than any class byte, so a name sorts before every longer name that begins with it.
        AKey.push_back('\0');
        for (I = 0; I < Size;) {
            if (!IsDigit(Data[I])) {
                ++I;
                continue;
            }
            size_t First = 0, End = 0;
            RunOf(I, First, End);
            // More zeros give a smaller byte and so sort first, as in CompareNatural: "a1" ends
            // with FF and "a01" with FE. Counts above 0xFE are treated alike, which keeps the
            // result in one byte.
            AKey.push_back(static_cast<char>(0xFF - std::min<size_t>(First - I, 0xFE)));
            I = End;
        }
        return true;
    } catch (...) {
        AKey.resize(Start);
        return false;
    }
}

// An empty result means failure: even the key of an empty name has one byte, its closing zero. The
// reserve is just an estimate, and runs of digits may need more.
std::string NaturalSortKey(const std::string& AName)
{
    std::string Key;
    try {
        Key.reserve(AName.size() * 2 + 8);
    } catch (...) {
        return {};
    }
    if (!AppendNaturalSortKey(AName, Key))
        return {};
    return Key;
}

// Takes "\r\n", a lone "\r" and a lone "\n" as one line break each, also mixed in one text. A
// break at the very end does not add an empty line: "a\r\nb\n" gives "a" and "b", while "a\n\nb"
// gives three lines.
std::vector<std::string> SplitLines(const std::string& AText)
{
    std::vector<std::string> Lines;
    size_t Start = 0;
    size_t I = 0;
    while (I < AText.size()) {
        if (AText[I] == '\r' || AText[I] == '\n') {
            Lines.push_back(AText.substr(Start, I - Start));
            if (AText[I] == '\r' && I + 1 < AText.size() && AText[I + 1] == '\n')
                ++I;
            Start = ++I;
        } else {
            ++I;
        }
    }
    if (Start < AText.size())
        Lines.push_back(AText.substr(Start));
    return Lines;
}

// Trims every line and leaves one empty line where there were several: "a", three empty lines and
// "b" come out with a single empty line between them. Line breaks are written as "\n" whatever
// they were before. On failure the text is returned unchanged.
std::string CompactEmptyLines(const std::string& AText)
{
    try {
        std::vector<std::string> Lines = SplitLines(TrimText(AText));
        std::vector<std::string> Kept;
        // Starts as true so that empty lines before the first text are dropped; after that it is
        // true exactly while the last kept line is an empty one.
        bool SkipEmpty = true;
        for (const std::string& Line : Lines) {
            std::string Trimmed = TrimText(Line);
            if (!Trimmed.empty()) {
                SkipEmpty = false;
                Kept.push_back(std::move(Trimmed));
            } else if (!SkipEmpty) {
                Kept.emplace_back();
                SkipEmpty = true;
            }
        }
        std::string Result;
        for (size_t I = 0; I < Kept.size(); ++I) {
            if (I > 0)
                Result += '\n';
            Result += Kept[I];
        }
        return TrimText(Result);
    } catch (...) {
        return AText;
    }
}

// Runs of spaces are first reduced to one, which affects both counts: "a  b" is two words and
// three characters. Characters are code points, and line breaks are not among them.
void CountTextStatistics(const std::string& AText, int64_t& ALines, int64_t& AWords, int64_t& AChars)
{
    ALines = 0;
    AWords = 0;
    AChars = 0;
    try {
        std::string Collapsed;
        Collapsed.reserve(AText.size());
        for (char Char : AText)
            if (Char != ' ' || Collapsed.empty() || Collapsed.back() != ' ')
                Collapsed += Char;
        const std::vector<std::string> Lines = SplitLines(Collapsed);
        ALines = static_cast<int64_t>(Lines.size());
        for (const std::string& Line : Lines) {
            AChars += static_cast<int64_t>(Utf8Length(Line));
            const std::string Trimmed = TrimText(Line);
            if (Trimmed.empty())
                continue;
            // One space separates two words once the runs are collapsed and the ends trimmed. Just
            // the space counts as a separator, so words parted by a tab are counted as one.
            AWords += 1 + std::count(Trimmed.begin(), Trimmed.end(), ' ');
        }
    } catch (...) {
        // The counts so far stand.
    }
}

void AddDetailItem(TDetail& ADetail, const std::string& ACaption, const std::string& AValue)
{
    try {
        ADetail.Items.push_back(TDetailItem{ACaption, AValue});
    } catch (...) {
        // A detail that cannot be added is left out.
    }
}

namespace {

// Bounds the memory that one loaded text can take; ReadAllBytes gives up above it.
constexpr size_t cMaxLoadedText = 256u * 1024 * 1024;

std::vector<std::string> DecodeLines(const std::string& ABytes, TTextEncoding AEncoding)
{
    const auto* Data = reinterpret_cast<const uint8_t*>(ABytes.data());
    return SplitLines(DecodeText(AEncoding, Data, ABytes.size()));
}

// Tells whether decoding would have to replace something. U+FFFD may also be written properly in
// the text, so the result of NextCodePoint alone is not enough.
bool IsValidUtf8(const std::string& ABytes)
{
    const auto* Data = reinterpret_cast<const uint8_t*>(ABytes.data());
    size_t Index = 0;
    while (Index < ABytes.size()) {
        const size_t Before = Index;
        if (NextCodePoint(Data, ABytes.size(), Index) == cReplacementCharacter) {
            // A real U+FFFD is three bytes EF BF BD.
            if (Index - Before != 3 || static_cast<uint8_t>(ABytes[Before]) != 0xEF)
                return false;
        }
    }
    return true;
}

// The last block is usually short: read then sets the end-of-file state, but gcount still tells
// how many bytes arrived, and these are appended before the loop ends. On false ABytes holds the
// part read so far, which both callers throw away.
bool ReadAllBytes(std::istream& AStream, std::string& ABytes)
{
    char Buffer[65536];
    while (AStream) {
        AStream.read(Buffer, sizeof(Buffer));
        const std::streamsize Count = AStream.gcount();
        if (Count <= 0)
            break;
        if (ABytes.size() + size_t(Count) > cMaxLoadedText)
            return false;
        ABytes.append(Buffer, static_cast<size_t>(Count));
    }
    return true;
}

} // namespace

// Works out the encoding from the bytes: a byte-order mark decides first, then text that is valid
// UTF-8 is taken as such, and the rest is read as Windows-1252. AList is replaced at the very end,
// so on a failure or an oversized text it keeps its old lines. Plain ASCII is valid UTF-8 and
// needs no case of its own.
void SafeLoadFromStream(std::vector<std::string>& AList, std::istream& AStream)
{
    try {
        std::string Bytes;
        if (!ReadAllBytes(AStream, Bytes))
            return;
        TTextEncoding Encoding = teUTF8;
        if (Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            // The mark is removed, as it would otherwise stay as an invisible character in front
            // of the first line. compare accepts texts shorter than the mark and finds them
            // unequal.
            Bytes.erase(0, 3);
        } else if (Bytes.compare(0, 2, "\xFF\xFE") == 0) {
            Bytes.erase(0, 2);
            Encoding = teUTF16LE;
        } else if (Bytes.compare(0, 2, "\xFE\xFF") == 0) {
            Bytes.erase(0, 2);
            Encoding = teUTF16BE;
        } else if (!IsValidUtf8(Bytes)) {
            Encoding = teWindows1252;
        }
        AList = DecodeLines(Bytes, Encoding);
    } catch (...) {
        // Errors are ignored.
    }
}

// Here the caller states the encoding and nothing is guessed. A byte-order mark is removed when it
// belongs to that encoding; any other leading bytes are decoded like the rest. A file that does
// not open or is too large leaves AList as it was.
void SafeLoadFromFile(std::vector<std::string>& AList, const std::string& AFileName, TTextEncoding AEncoding)
{
    try {
        std::ifstream Stream(AFileName, std::ios::binary);
        if (!Stream)
            return;
        std::string Bytes;
        if (!ReadAllBytes(Stream, Bytes))
            return;
        if (AEncoding == teUTF8 && Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
            Bytes.erase(0, 3);
        else if (AEncoding == teUTF16LE && Bytes.compare(0, 2, "\xFF\xFE") == 0)
            Bytes.erase(0, 2);
        else if (AEncoding == teUTF16BE && Bytes.compare(0, 2, "\xFE\xFF") == 0)
            Bytes.erase(0, 2);
        AList = DecodeLines(Bytes, AEncoding);
    } catch (...) {
        // Errors are ignored.
    }
}

// ---------------------------------------------------------------------------------------------
// Placeholders of language texts
// ---------------------------------------------------------------------------------------------

namespace {

// The fewest digits that read back to the same double, with the locale's decimal separator but no
// grouping. to_chars may choose the exponent form for very large or very small values.
std::string ShortestReal(double AValue)
{
    if (!std::isfinite(AValue))
        return std::isnan(AValue) ? "NAN" : (AValue < 0 ? "-INF" : "INF");
    char Buffer[64];
    const auto Converted = std::to_chars(Buffer, Buffer + sizeof(Buffer), AValue);
    std::string Text(Buffer, Converted.ptr);
    const auto Format = LocaleFormat();
    const size_t Point = Text.find('.');
    if (Point != std::string::npos)
        Text.replace(Point, 1, Format->DecimalSeparator);
    return Text;
}

// Turns one argument into text for FormatText. A type letter that does not suit the argument is
// not an error: a text under "d" or "f" is written as it is, and a number under "s" in its plain
// form. A negative APrecision means that none was given.
std::string RenderArgument(const TFormatArgument& AArgument, char AType, int32_t APrecision)
{
    const bool HasPrecision = APrecision >= 0;
    switch (AType) {
    case 'd':
    case 'u':
        if (AArgument.Kind() == TFormatArgument::fkInteger) {
            int64_t Value = AArgument.Integer();
            std::string Sign;
            // The sign is kept apart so that zeros go between it and the digits: -5 with "%.3d"
            // gives "-005". Under "u" the bits are read as unsigned, so -1 becomes
            // 18446744073709551615.
            uint64_t Digits = Magnitude(Value);
            if (AType == 'u')
                Digits = static_cast<uint64_t>(Value);
            else if (Value < 0)
                Sign = "-";
            std::string Text = std::to_string(Digits);
            if (HasPrecision && Text.size() < size_t(APrecision))
                Text.insert(0, size_t(APrecision) - Text.size(), '0');
            return Sign + Text;
        }
        if (AArgument.Kind() == TFormatArgument::fkReal)
            return NumberText(std::trunc(AArgument.Real()), 17, 0, false);
        return AArgument.Text();
    case 'x':
        if (AArgument.Kind() == TFormatArgument::fkInteger) {
            char Buffer[32];
            std::snprintf(Buffer, sizeof(Buffer), "%llX", static_cast<unsigned long long>(AArgument.Integer()));
            std::string Text = Buffer;
            if (HasPrecision && Text.size() < size_t(APrecision))
                Text.insert(0, size_t(APrecision) - Text.size(), '0');
            return Text;
        }
        return AArgument.Kind() == TFormatArgument::fkText ? AArgument.Text() : ShortestReal(AArgument.Real());
    case 'f':
    case 'n': {
        double Value = 0;
        if (AArgument.Kind() == TFormatArgument::fkInteger)
            Value = double(AArgument.Integer());
        else if (AArgument.Kind() == TFormatArgument::fkReal)
            Value = AArgument.Real();
        else
            return AArgument.Text();
        // Two decimals when none are given. "n" differs from "f" by the grouping of the integer
        // digits.
        return NumberText(Value, 15, HasPrecision ? APrecision : 2, AType == 'n');
    }
    case 'g':
        if (AArgument.Kind() == TFormatArgument::fkReal)
            return ShortestReal(AArgument.Real());
        if (AArgument.Kind() == TFormatArgument::fkInteger)
            return std::to_string(AArgument.Integer());
        return AArgument.Text();
    default: // 's'
        if (AArgument.Kind() == TFormatArgument::fkInteger)
            return std::to_string(AArgument.Integer());
        if (AArgument.Kind() == TFormatArgument::fkReal)
            return ShortestReal(AArgument.Real());
        if (HasPrecision && Utf8Length(AArgument.Text()) > size_t(APrecision)) {
            // Cut at a character boundary.
            const std::u32string CodePoints = ToCodePoints(AArgument.Text());
            std::string Text;
            // The test above makes sure that there are more than APrecision code points, so each
            // index is valid; Utf8Length and ToCodePoints count alike.
            for (size_t I = 0; I < size_t(APrecision); ++I)
                AppendUtf8(Text, CodePoints[I]);
            return Text;
        }
        return AArgument.Text();
    }
}

} // namespace

// Fills placeholders such as "%s", "%d" or "%1:s" from AArguments. An index chooses the argument
// and also sets where the next placeholder without an index continues: after "%1:s" a plain "%s"
// takes argument 2. What cannot be filled is copied to the result, so a faulty language text stays
// readable. If memory runs out, the pattern itself is returned.
std::string FormatText(const std::string& APattern, const std::vector<TFormatArgument>& AArguments)
{
    std::string Result;
    try {
        size_t NextArgument = 0;
        size_t I = 0;
        while (I < APattern.size()) {
            const char Char = APattern[I];
            if (Char != '%') {
                Result += Char;
                ++I;
                continue;
            }
            if (I + 1 < APattern.size() && APattern[I + 1] == '%') {
                Result += '%';
                I += 2;
                continue;
            }
            // "%" [index ":"] ["-"] [width] ["." precision] type
            size_t J = I + 1;
            // Reads digits at J and moves it on; the result tells whether there were any. Six
            // digits at most are taken, which bounds the width and precision a pattern can ask
            // for.
            auto ReadNumber = [&](int64_t& AValue) {
                const size_t Start = J;
                AValue = 0;
                while (J < APattern.size() && APattern[J] >= '0' && APattern[J] <= '9' && J - Start < 6)
                    AValue = AValue * 10 + (APattern[J++] - '0');
                return J > Start;
            };
            int64_t Index = -1;
            int64_t Number = 0;
            const size_t BeforeIndex = J;
            if (ReadNumber(Number) && J < APattern.size() && APattern[J] == ':') {
                Index = Number;
                ++J;
            } else {
                // The digits were not followed by ":", so they are no index. J goes back and the
                // same digits are read again as the width: "%5d" has width 5, "%5:d" has index 5.
                J = BeforeIndex;
            }
            bool LeftAlign = false;
            if (J < APattern.size() && APattern[J] == '-') {
                LeftAlign = true;
                ++J;
            }
            int64_t Width = 0;
            ReadNumber(Width);
            int64_t Precision = -1;
            if (J < APattern.size() && APattern[J] == '.') {
                ++J;
                if (!ReadNumber(Precision))
                    Precision = -1;
            }
            const char Type =
                J < APattern.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(APattern[J]))) : '\0';
            const bool KnownType =
                Type == 's' || Type == 'd' || Type == 'u' || Type == 'x' || Type == 'f' || Type == 'g' || Type == 'n';
            const size_t ArgumentIndex = Index >= 0 ? size_t(Index) : NextArgument;
            if (!KnownType || ArgumentIndex >= AArguments.size()) {
                // Written as it stands: a placeholder without an argument, or no placeholder at all.
                const size_t End = KnownType ? J + 1 : J;
                Result.append(APattern, I, std::max(End, I + 1) - I);
                I = std::max(End, I + 1);
                continue;
            }
            std::string Text = RenderArgument(AArguments[ArgumentIndex], Type, static_cast<int32_t>(Precision));
            // The width is measured in characters, not bytes, so that texts with accented letters
            // line up. It is a minimum: a longer text is not cut.
            const size_t Length = Utf8Length(Text);
            if (size_t(Width) > Length)
                Text.insert(LeftAlign ? Text.size() : 0, size_t(Width) - Length, ' ');
            Result += Text;
            NextArgument = ArgumentIndex + 1;
            I = J + 1;
        }
    } catch (...) {
        return APattern;
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// File names
// ---------------------------------------------------------------------------------------------

namespace {

// The first character of a UTF-8 text, or an empty text.
std::string FirstCharacter(const std::string& AText)
{
    if (AText.empty())
        return {};
    const auto* Data = reinterpret_cast<const uint8_t*>(AText.data());
    size_t Index = 0;
    NextCodePoint(Data, AText.size(), Index);
    return AText.substr(0, Index);
}

// The longest start of AText of at most ABytes bytes that ends at a character boundary.
std::string CutAtCharacter(const std::string& AText, size_t ABytes)
{
    if (AText.size() <= ABytes)
        return AText;
    // AText[Cut] is the first byte left out. While it is a continuation byte, the cut would split
    // a character and moves back. With a two-byte character at 4 and 5 and a limit of 5, the text
    // is cut at 4.
    size_t Cut = ABytes;
    while (Cut > 0 && (static_cast<uint8_t>(AText[Cut]) & 0xC0) == 0x80)
        --Cut;
    return AText.substr(0, Cut);
}

// Limits one path component to cMaxNameBytes bytes, as file systems count bytes and not
// characters. With AKeepExtension the part before the last dot is shortened and the extension
// stays whole.
std::string ShortenName(const std::string& AName, bool AKeepExtension)
{
    if (AName.size() <= cMaxNameBytes)
        return AName;
    if (AKeepExtension) {
        const size_t Dot = AName.rfind('.');
        // A dot in first place marks a hidden file, not an extension. An extension that fills the
        // limit by itself leaves no room for a name, so such a name is simply cut at the end.
        if (Dot != std::string::npos && Dot > 0 && AName.size() - Dot < cMaxNameBytes) {
            const std::string Extension = AName.substr(Dot);
            return CutAtCharacter(AName.substr(0, Dot), cMaxNameBytes - Extension.size()) + Extension;
        }
    }
    return CutAtCharacter(AName, cMaxNameBytes);
}

} // namespace

// The characters that Windows does not allow in file names, so that recovered names work on such
// volumes too. As all of them are ASCII, testing single bytes of a UTF-8 name cannot hit part of
// another character.
bool IsWrongSymbol(char AChar)
{
    switch (AChar) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
        return true;
    default:
        return false;
    }
}

// Counts from 1 in bytes; 0 means that the name has none of these characters.
int32_t WrongSymbolPos(const std::string& AName)
{
    for (size_t I = 0; I < AName.size(); ++I)
        if (IsWrongSymbol(AName[I]))
            return static_cast<int32_t>(I + 1);
    return 0;
}

std::string ReplaceWrongSymbols(const std::string& AName, char ASymbol)
{
    try {
        // A replacement that is itself not allowed would split the name into folders.
        const char Symbol = IsWrongSymbol(ASymbol) || ASymbol == '\0' ? '_' : ASymbol;
        std::string Result = AName;
        for (char& Char : Result)
            if (IsWrongSymbol(Char))
                Char = Symbol;
        return Result;
    } catch (...) {
        return AName;
    }
}

std::string DeleteWrongSymbols(const std::string& AName)
{
    try {
        std::string Result;
        for (char Char : AName)
            if (!IsWrongSymbol(Char))
                Result += Char;
        if (Result.empty())
            return ReplaceWrongSymbols(AName, '_');
        return Result;
    } catch (...) {
        return AName;
    }
}

// Makes sure that a name with characters that are not allowed is dealt with, by replacement or by
// asking. mrOk means go on with AName as it now stands. Without automatic replacement, and with no
// OnShowRename set, the answer is mrNo.
TModalResult CorrectFileName(std::string& AName, bool AFolder)
{
    try {
        if (WrongSymbolPos(AName) == 0)
            return mrOk;
        if (MasterRecoveryReplaceSymbols) {
            // One character is used even if the setting holds more; it may have several bytes,
            // which is why the name is rebuilt instead of being changed in place.
            std::string Replacement = FirstCharacter(MasterRecoveryUnknownSymbols);
            if (Replacement.empty())
                return mrOk;
            if (Replacement.size() == 1 && IsWrongSymbol(Replacement[0]))
                Replacement = "_";
            std::string Result;
            for (char Char : AName) {
                if (IsWrongSymbol(Char))
                    Result += Replacement;
                else
                    Result += Char;
            }
            AName = Result;
            return mrOk;
        }
        if (!OnShowRename)
            return mrNo;
        // The handler works on a copy, which is taken over after it returns, whatever its answer;
        // if it throws, AName is unchanged. An answer of mrNone is turned into mrNo, so callers
        // need not know a third case.
        std::string Name = AName;
        const int32_t Result = OnShowRename(AFolder, Name);
        AName = Name;
        return Result == mrNone ? mrNo : static_cast<TModalResult>(Result);
    } catch (...) {
        return mrOk;
    }
}

// Shortens each part between slashes on its own. The last part is taken as the file name and keeps
// its extension; in folder names a dot has no special meaning. Slashes stay where they are, so a
// leading, doubled or closing slash survives.
std::string ShortenPath(const std::string& AFullPath)
{
    try {
        std::string Result;
        size_t Start = 0;
        while (Start <= AFullPath.size()) {
            size_t End = AFullPath.find('/', Start);
            const bool Last = End == std::string::npos;
            if (Last)
                End = AFullPath.size();
            Result += ShortenName(AFullPath.substr(Start, End - Start), Last);
            if (Last)
                break;
            Result += '/';
            Start = End + 1;
        }
        return Result;
    } catch (...) {
        return AFullPath;
    }
}

// ---------------------------------------------------------------------------------------------
// File-type cache
// ---------------------------------------------------------------------------------------------

namespace {

// Guards FileTypes in all four functions below. The type is copied out under the lock, so no
// caller keeps a reference into the list.
std::mutex FileTypesMutex;
TFileTypes FileTypes;

} // namespace

// Compares AExt exactly, letter case included, so callers must use the same form for looking up
// and for storing. AType is untouched when nothing is found.
bool FindCachedFileType(const std::string& AExt, std::string& AType)
{
    std::lock_guard<std::mutex> Lock(FileTypesMutex);
    for (const TFileType& Type : FileTypes) {
        if (Type.Ext == AExt) {
            AType = Type.AType;
            return true;
        }
    }
    return false;
}

void CacheFileType(const std::string& AExt, const std::string& AType)
{
    try {
        std::lock_guard<std::mutex> Lock(FileTypesMutex);
        // The first description stored for an extension stays. Two threads may both miss it and
        // look it up, and the second one then adds no duplicate.
        for (const TFileType& Type : FileTypes)
            if (Type.Ext == AExt)
                return;
        FileTypes.push_back(TFileType{AExt, AType});
    } catch (...) {
        // Without a cache entry the description is looked up again next time.
    }
}

void ClearFileTypesCache()
{
    std::lock_guard<std::mutex> Lock(FileTypesMutex);
    FileTypes.clear();
}

size_t FileTypesCacheCount()
{
    std::lock_guard<std::mutex> Lock(FileTypesMutex);
    return FileTypes.size();
}

// ---------------------------------------------------------------------------------------------
// The program, its command line and its start-up checks
// ---------------------------------------------------------------------------------------------

namespace {

std::mutex ParamsMutex;
std::vector<std::string> Params;

} // namespace

std::string GetProductTitle()
{
    return std::string(cProductName) + " " + cProductVersion;
}

// The new list is built before the lock is taken, so a failure leaves the old one complete. A null
// argument becomes an empty text, which keeps the positions of the others.
void SetParams(int AArgumentCount, const char* const* AArguments)
{
    try {
        std::vector<std::string> List;
        for (int I = 0; AArguments != nullptr && I < AArgumentCount; ++I)
            List.emplace_back(AArguments[I] != nullptr ? AArguments[I] : "");
        std::lock_guard<std::mutex> Lock(ParamsMutex);
        Params = std::move(List);
    } catch (...) {
        // The command line stays as it was.
    }
}

// Entry 0 is the program's own name, as in argv, and is not counted. The test for an empty list
// keeps size() - 1 from wrapping before SetParams has run.
int32_t ParamCount()
{
    std::lock_guard<std::mutex> Lock(ParamsMutex);
    return Params.empty() ? 0 : static_cast<int32_t>(Params.size() - 1);
}

// Index 0 gives the program's name, 1 to ParamCount the arguments. Any other index gives an empty
// text, the same as an argument that is empty.
std::string ParamStr(int32_t AIndex)
{
    try {
        std::lock_guard<std::mutex> Lock(ParamsMutex);
        if (AIndex < 0 || static_cast<size_t>(AIndex) >= Params.size())
            return {};
        return Params[static_cast<size_t>(AIndex)];
    } catch (...) {
        return {};
    }
}

// The program is taken to run from inside an archive when its language folder is absent and its
// own path goes through a folder ending in ".zip". Both are needed: an archive unpacked into a
// folder with such a name has its languages beside it. AShowMessage affects the warning, not the
// result.
bool IsRunFromZip(bool AShowMessage)
{
    try {
        const std::string Folder = GetExePath();
        struct stat Status
        {};
        const std::string LanguageFolder = GetLanguagePath();
        const bool HasLanguages =
            !LanguageFolder.empty() && stat(LanguageFolder.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
        // An archive manager that runs a program from inside an archive shows it as a folder named
        // after the archive; the letter case of the extension is as written.
        if (HasLanguages || Folder.find(".zip/") == std::string::npos)
            return false;
        if (AShowMessage && OnShowWarning)
            OnShowWarning("Please extract the archive for running the program.");
        return true;
    } catch (...) {
        return false;
    }
}

// If the check itself fails, the answer is true, so that the program starts rather than refusing
// to.
bool IsFirstInstance()
{
    try {
        return ProgramInstance.CanInitialize();
    } catch (...) {
        return true;
    }
}

bool IsHelperStart()
{
    try {
        return ParamCount() >= 1 && ParamStr(1) == "_helper";
    } catch (...) {
        return false;
    }
}

void BeforeMainFormCreated() {}

bool FullDiskAccessSupported()
{
    return false;
}

bool IsFullPartRecAnalyse()
{
    return PartRecAnalyseInfo.FullAnalyse;
}

void CopyToClipboard(const std::string& AText)
{
    try {
        if (OnSetClipboardText)
            OnSetClipboardText(AText);
    } catch (...) {
        // No clipboard: nothing to do.
    }
}

void BringToFront()
{
    try {
        if (OnBringToFront)
            OnBringToFront();
    } catch (...) {
        // The window stays where it is.
    }
}

void GetSystemInfo(TSystemInfo& ASystemInfo)
{
    try {
        ASystemInfo = FillSystemInfo();
    } catch (...) {
        // Errors are ignored.
    }
}

// ---------------------------------------------------------------------------------------------
// Web and help links
// ---------------------------------------------------------------------------------------------

namespace {

// The values index TLanguageFolders::Folders, so their order must match the columns of the table.
enum TLinkKind : uint8_t
{
    lkHelp,
    lkHome,
    lkSupport,
    lkProduct
};

// One row for each language: the folder under the site root for every link kind. An empty entry
// leads to the root, either because the language has no pages of that kind in the table or for the
// whole row, as with "dutch".
struct TLanguageFolders
{
    const char* Language;   // lower case
    const char* Folders[4]; // help, home, support, product; empty for the site root
};

constexpr TLanguageFolders cLanguageFolders[] = {
    {"arabic", {"", "ae/", "ae/", "ae/"}},       {"chinese", {"", "cn/", "cn/", "cn/"}},
    {"deutsch", {"de/", "de/", "de/", "de/"}},   {"dutch", {"", "", "", ""}},
    {"french", {"fr/", "fr/", "fr/", "fr/"}},    {"italian", {"it/", "it/", "it/", "it/"}},
    {"japanese", {"", "jp/", "jp/", "jp/"}},     {"polish", {"", "", "", ""}},
    {"russian", {"ru/", "ru/", "ru/", "ru/"}},   {"spanish", {"", "es/", "", "es/"}},
    {"ukrainian", {"ua/", "ua/", "ua/", "ua/"}},
};

// A language that is not in the table, or a failure, gives an empty folder and so the pages at the
// site root. MainLanguage is lowered first because the table is in lower case.
std::string LanguageFolder(TLinkKind AKind)
{
    try {
        const std::string Language = LowerCaseAscii(MainLanguage);
        for (const TLanguageFolders& Entry : cLanguageFolders)
            if (Language == Entry.Language)
                return Entry.Folders[AKind];
    } catch (...) {
        // The root.
    }
    return {};
}

// The site address without, and with, its closing "/".
std::string BareSite()
{
    // All closing slashes are removed, so that callers can add exactly one, however the address
    // was entered.
    std::string Site = TrimText(LinksSiteAddress);
    while (!Site.empty() && Site.back() == '/')
        Site.pop_back();
    return Site;
}

std::string SiteRoot()
{
    return BareSite() + "/";
}

bool StartsWith(const std::string& AText, const std::string& APrefix)
{
    return AText.compare(0, APrefix.size(), APrefix) == 0;
}

// True when the address begins with a scheme of its own ("https:", "file:", "javascript:"); a host
// followed by its port ("example.test:8080") has none.
bool HasScheme(const std::string& AURL)
{
    const size_t Colon = AURL.find(':');
    // A scheme must begin with a letter and may go on with letters, digits, "+", "-" and ".". If
    // another character comes before the colon, as in "host/a:b", the colon belongs to the path.
    if (Colon == std::string::npos || Colon == 0 || !std::isalpha(static_cast<unsigned char>(AURL[0])))
        return false;
    for (size_t I = 1; I < Colon; ++I) {
        const unsigned char Char = static_cast<unsigned char>(AURL[I]);
        if (!std::isalnum(Char) && Char != '+' && Char != '-' && Char != '.')
            return false;
    }
    const size_t End = std::min(AURL.find_first_of("/?#", Colon + 1), AURL.size());
    if (End == Colon + 1)
        return true;
    for (size_t I = Colon + 1; I < End; ++I)
        if (!std::isdigit(static_cast<unsigned char>(AURL[I])))
            return true;
    return false;
}

// The web scheme put in front of an address without one. An address that names another scheme
// stays as it is, so that it is never dressed up as a web address (and so never opened).
std::string WithScheme(const std::string& AURL, const char* AScheme)
{
    return HasScheme(AURL) ? AURL : AScheme + AURL;
}

std::string WithHttp(const std::string& AURL)
{
    return WithScheme(AURL, "http://");
}

std::string SiteNameOf(std::string AURL)
{
    if (StartsWith(AURL, "http://"))
        AURL.erase(0, 7);
    if (StartsWith(AURL, "https://"))
        AURL.erase(0, 8);
    if (!AURL.empty() && AURL.back() == '/')
        AURL.pop_back();
    return AURL;
}

} // namespace

// The parts fit together because SiteRoot ends in one slash and every non-empty folder of the
// table does too. For "deutsch" the path begins with "de/raid_recovery/help/". No scheme is added
// here.
std::string GetHelpURL(const std::string& ATopic)
{
    try {
        return SiteRoot() + LanguageFolder(lkHelp) + "raid_recovery/help/" + ATopic;
    } catch (...) {
        return {};
    }
}

void OpenHelp(const std::string& ATopic)
{
    OpenURL(GetHelpURL(ATopic));
}

std::string GetHomePageURL()
{
    try {
        const std::string Folder = LanguageFolder(lkHome);
        if (Folder.empty())
            return BareSite();
        return BareSite() + "/" + Folder;
    } catch (...) {
        return {};
    }
}

std::string GetHomePageLink()
{
    return WithScheme(GetHomePageURL(), "https://");
}

// The home page may lead into a language folder, as in "example.test/de". A name that still
// contains a slash is therefore replaced by that of the bare site.
std::string GetSiteName()
{
    try {
        std::string Name = SiteNameOf(GetHomePageURL());
        if (Name.find('/') != std::string::npos || Name.find('\\') != std::string::npos)
            Name = SiteNameOf(BareSite());
        return Name;
    } catch (...) {
        return {};
    }
}

std::string GetSupportURL()
{
    try {
        // No site, no support page: a host-less "http:///support.php" is no address.
        if (BareSite().empty())
            return {};
        return WithHttp(SiteRoot() + LanguageFolder(lkSupport) + "support.php");
    } catch (...) {
        return {};
    }
}

std::string GetProductPageURL()
{
    try {
        return WithHttp(SiteRoot() + LanguageFolder(lkProduct) + "raid_recovery/");
    } catch (...) {
        return {};
    }
}

std::string GetSupportEmail()
{
    return LowerCaseAscii(MainLanguage) == "italian" ? LinksSupportEmailItalian : LinksSupportEmail;
}

// An index outside the list gives an empty text, which reads the same as a page that is not set.
std::string GetSocialLink(int32_t AKind)
{
    if (AKind < 0 || AKind >= int32_t(LinksSocialPages.size()))
        return {};
    return LinksSocialPages[static_cast<size_t>(AKind)];
}

bool HasSocialLinks()
{
    for (int32_t Kind = 0; Kind <= 3; ++Kind)
        if (!GetSocialLink(Kind).empty())
            return true;
    return false;
}

bool IsOpenableURL(const std::string& AURL)
{
    const std::string Text = LowerCaseAscii(TrimText(AURL));
    if (!(StartsWith(Text, "https://") || StartsWith(Text, "http://") || StartsWith(Text, "mailto:")))
        return false;
    // Whatever follows the scheme must be one plain argument for the desktop's opener.
    for (char Char : Text)
        if (static_cast<unsigned char>(Char) < ' ' || Char == 0x7F)
            return false;
    const size_t Rest = Text.find(':') + 1;
    return Text.find_first_not_of("/", Rest) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// INI files
// ---------------------------------------------------------------------------------------------

namespace {

// An INI entry is one line. A break inside a value would end it there, and the rest would be read
// back as a line of its own, perhaps as another key or a section.
std::string WithoutLineBreaks(const std::string& AValue)
{
    std::string Result = AValue;
    for (char& Char : Result)
        if (Char == '\r' || Char == '\n')
            Char = ' ';
    return Result;
}

// The whole trimmed text must be a number: "12px" and an overflowing value fail. from_chars takes
// no "+", so it is skipped first. AValue may already be changed when the result is false, so
// callers must test the result before using it.
bool ParseInteger(const std::string& AText, int64_t& AValue)
{
    const std::string Text = TrimText(AText);
    if (Text.empty())
        return false;
    const char* First = Text.data();
    const char* Last = Text.data() + Text.size();
    if (*First == '+')
        ++First;
    const auto Parsed = std::from_chars(First, Last, AValue);
    return Parsed.ec == std::errc() && Parsed.ptr == Last;
}

bool ParseReal(const std::string& AText, double& AValue)
{
    std::string Text = TrimText(AText);
    if (Text.empty())
        return false;
    // Written with "."; a file from an older version may use the locale's ",".
    if (Text.find('.') == std::string::npos) {
        const size_t Comma = Text.find(',');
        // A single comma is read as the decimal separator: "1,5" gives 1.5. With two or more they
        // could only be thousands separators, so the text is left alone and fails to parse.
        // from_chars ignores the locale, so the same file reads alike everywhere.
        if (Comma != std::string::npos && Text.find(',', Comma + 1) == std::string::npos)
            Text[Comma] = '.';
    }
    const char* First = Text.data();
    const char* Last = Text.data() + Text.size();
    if (*First == '+')
        ++First;
    double Value = 0;
    const auto Parsed = std::from_chars(First, Last, Value, std::chars_format::general);
    if (Parsed.ec != std::errc() || Parsed.ptr != Last || !std::isfinite(Value))
        return false;
    AValue = Value;
    return true;
}

} // namespace

// Reads a whole file and hands it to LoadFromText. Whatever was loaded before is dropped first, so
// after false the object is empty and can still be written to. Without AFollowLinks a symbolic
// link as the last part of the path makes the open fail.
bool TIniFile::LoadFromFile(const std::string& AFileName, bool AFollowLinks)
{
    FSections.clear();
    try {
        const int Descriptor = open(AFileName.c_str(), O_RDONLY | O_CLOEXEC | (AFollowLinks ? 0 : O_NOFOLLOW));
        if (Descriptor < 0)
            return false;
        struct stat Status
        {};
        std::string Bytes;
        // Asked of the open descriptor and not of the path, so the answer is about the very file
        // that is read. A folder can also be opened for reading, hence the test for a regular
        // file.
        bool Ok = fstat(Descriptor, &Status) == 0 && S_ISREG(Status.st_mode) && Status.st_size <= cMaxIniFileSize;
        if (Ok) {
            char Buffer[65536];
            for (;;) {
                const ssize_t Count = read(Descriptor, Buffer, sizeof(Buffer));
                if (Count < 0) {
                    // A signal can interrupt the call before anything is read; that is no error,
                    // and the read is repeated.
                    if (errno == EINTR)
                        continue;
                    Ok = false;
                    break;
                }
                if (Count == 0)
                    break;
                // The file may have grown since its size was asked for, so the limit is tested
                // again on what is actually read.
                if (int64_t(Bytes.size()) + Count > cMaxIniFileSize) {
                    Ok = false;
                    break;
                }
                Bytes.append(Buffer, static_cast<size_t>(Count));
            }
        }
        // The loop is left by break rather than by return, so that the descriptor is closed on
        // failure as well.
        close(Descriptor);
        if (!Ok)
            return false;
        LoadFromText(Bytes);
        return true;
    } catch (...) {
        FSections.clear();
        return false;
    }
}

// Splits the text into sections and lines. Each line keeps its raw text, and Key and ValueStart
// merely point into its meaning, so Text() can give back comments, blank lines and spacing
// unchanged. A section header is reduced to its trimmed name.
void TIniFile::LoadFromText(const std::string& AText)
{
    FSections.clear();
    std::string Text = AText.compare(0, 3, "\xEF\xBB\xBF") == 0 ? AText.substr(3) : AText;
    // Decoding replaces malformed bytes, so every text read from the object is valid UTF-8.
    Text = DecodeText(teUTF8, reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
    // This section has no header, so FindSection skips it and its keys cannot be read, but its
    // lines are written back. It also makes FSections.back() valid for the first line.
    FSections.push_back(TSection{}); // the lines before the first section header
    for (const std::string& Raw : SplitLines(Text)) {
        const std::string Trimmed = TrimText(Raw);
        if (Trimmed.size() >= 2 && Trimmed.front() == '[' && Trimmed.back() == ']') {
            TSection Section;
            Section.Name = TrimText(Trimmed.substr(1, Trimmed.size() - 2));
            Section.HasHeader = true;
            FSections.push_back(std::move(Section));
            continue;
        }
        TLine Line;
        Line.Raw = Raw;
        const size_t Equals = Raw.find('=');
        // Blank lines, comments and lines without "=" keep an empty Key, which is how the search
        // functions recognise that they are not entries.
        if (!Trimmed.empty() && Trimmed[0] != ';' && Trimmed[0] != '#' && Equals != std::string::npos) {
            // For "Left = 10" the Key is "Left" and ValueStart is 6, just behind the "=". The
            // value is " 10" with its blank; the number readers trim it, ReadString does not. A
            // further "=" belongs to the value.
            Line.Key = TrimText(Raw.substr(0, Equals));
            Line.ValueStart = Equals + 1;
        }
        FSections.back().Lines.push_back(std::move(Line));
    }
}

std::string TIniFile::Text() const
{
    std::string Result;
    for (const TSection& Section : FSections) {
        if (Section.HasHeader)
            Result += "[" + Section.Name + "]\n";
        for (const TLine& Line : Section.Lines)
            Result += Line.Raw + "\n";
    }
    return Result;
}

// Writes a temporary file beside the target and renames it over the old one, so a reader finds
// either the complete old file or the complete new one. The temporary file must be in the same
// folder, as rename does not work across file systems. The new file has the rights of the
// temporary one, so the caller sets owner and permissions afterwards.
bool TIniFile::SaveToFile(const std::string& AFileName) const
{
    try {
        const std::string Content = "\xEF\xBB\xBF" + Text();
        const size_t Slash = AFileName.rfind('/');
        const std::string Folder = Slash == std::string::npos ? std::string(".") : AFileName.substr(0, Slash + 1);
        std::string Temporary = AFileName + ".XXXXXX";
        const int Descriptor = mkstemp(Temporary.data()); // mode 0600, a new file of our own
        if (Descriptor < 0)
            return false;
        bool Ok = true;
        size_t Written = 0;
        // write may take just a part of the data, so the loop goes on from where it stopped. An
        // interrupted call is repeated; any other error, or a call that writes nothing, ends the
        // loop.
        while (Ok && Written < Content.size()) {
            const ssize_t Count = write(Descriptor, Content.data() + Written, Content.size() - Written);
            if (Count < 0 && errno == EINTR)
                continue;
            Ok = Count > 0;
            if (Ok)
                Written += static_cast<size_t>(Count);
        }
        // The data must be on the disk before the rename; otherwise a power failure could leave
        // the new name with incomplete content.
        Ok = Ok && fsync(Descriptor) == 0;
        // close stands on the left so that it runs even after a failure. Its result counts too,
        // since some file systems report a write error only then.
        Ok = close(Descriptor) == 0 && Ok;
        Ok = Ok && rename(Temporary.c_str(), AFileName.c_str()) == 0;
        if (!Ok)
            unlink(Temporary.c_str());
        return Ok;
    } catch (...) {
        return false;
    }
}

// Names are compared without regard to ASCII case. If a name occurs twice, the first section is
// found. The pointer is valid until the object is next changed.
const TIniFile::TSection* TIniFile::FindSection(const std::string& AName) const
{
    for (const TSection& Section : FSections)
        if (Section.HasHeader && SameAsciiCaseInsensitive(Section.Name, AName))
            return &Section;
    return nullptr;
}

// Looks in the first section with the name and takes its first line with the key, so a duplicate
// further down has no effect on reading. All the Read functions for single values go through here.
const TIniFile::TLine* TIniFile::FindLine(const std::string& ASection, const std::string& AKey) const
{
    const TSection* Section = FindSection(ASection);
    if (Section == nullptr)
        return nullptr;
    for (const TLine& Line : Section->Lines)
        if (!Line.Key.empty() && SameAsciiCaseInsensitive(Line.Key, AKey))
            return &Line;
    return nullptr;
}

bool TIniFile::SectionExists(const std::string& ASection) const
{
    return FindSection(ASection) != nullptr;
}

bool TIniFile::ValueExists(const std::string& ASection, const std::string& AKey) const
{
    return FindLine(ASection, AKey) != nullptr;
}

std::vector<std::string> TIniFile::ReadSections() const
{
    std::vector<std::string> Result;
    for (const TSection& Section : FSections)
        if (Section.HasHeader)
            Result.push_back(Section.Name);
    return Result;
}

// Unlike FindLine, this goes through every section with the name, so the list can hold keys of a
// repeated section, and duplicates.
std::vector<std::string> TIniFile::ReadSectionKeys(const std::string& ASection) const
{
    std::vector<std::string> Result;
    for (const TSection& Section : FSections)
        if (Section.HasHeader && SameAsciiCaseInsensitive(Section.Name, ASection))
            for (const TLine& Line : Section.Lines)
                if (!Line.Key.empty())
                    Result.push_back(Line.Key);
    return Result;
}

// Returns everything behind the "=", blanks included. ADefault is used when the key is absent; a
// key with an empty value gives an empty text.
std::string TIniFile::ReadString(const std::string& ASection, const std::string& AKey,
                                 const std::string& ADefault) const
{
    const TLine* Line = FindLine(ASection, AKey);
    return Line ? Line->Raw.substr(Line->ValueStart) : ADefault;
}

// The number is parsed in 64 bits and then tested against 32, so a value that is too large gives
// ADefault instead of a wrapped one.
int32_t TIniFile::ReadInteger(const std::string& ASection, const std::string& AKey, int32_t ADefault) const
{
    const TLine* Line = FindLine(ASection, AKey);
    int64_t Value = 0;
    if (Line == nullptr || !ParseInteger(Line->Raw.substr(Line->ValueStart), Value) ||
        Value < std::numeric_limits<int32_t>::min() || Value > std::numeric_limits<int32_t>::max())
        return ADefault;
    return static_cast<int32_t>(Value);
}

// Any number other than 0 is true. Words such as "true" are not numbers and give ADefault.
bool TIniFile::ReadBool(const std::string& ASection, const std::string& AKey, bool ADefault) const
{
    const TLine* Line = FindLine(ASection, AKey);
    int64_t Value = 0;
    if (Line == nullptr || !ParseInteger(Line->Raw.substr(Line->ValueStart), Value))
        return ADefault;
    return Value != 0;
}

double TIniFile::ReadFloat(const std::string& ASection, const std::string& AKey, double ADefault) const
{
    const TLine* Line = FindLine(ASection, AKey);
    double Value = 0;
    if (Line == nullptr || !ParseReal(Line->Raw.substr(Line->ValueStart), Value))
        return ADefault;
    return Value;
}

// Changes the key's line, adds the key to its section, or adds the section, whichever is the first
// that applies. It works on the first section with the name, the same one that FindLine reads, so
// a value written is the value read back.
void TIniFile::WriteString(const std::string& ASection, const std::string& AKey, const std::string& AValue)
{
    const std::string Key = WithoutLineBreaks(TrimText(AKey));
    const std::string Value = WithoutLineBreaks(AValue);
    TLine NewLine;
    NewLine.Raw = Key + "=" + Value;
    NewLine.Key = Key;
    NewLine.ValueStart = Key.size() + 1;
    for (TSection& Section : FSections) {
        if (!Section.HasHeader || !SameAsciiCaseInsensitive(Section.Name, ASection))
            continue;
        for (TLine& Line : Section.Lines) {
            if (!Line.Key.empty() && SameAsciiCaseInsensitive(Line.Key, Key)) {
                // What stands before the value is kept, with the key's spelling and the blanks
                // before the "=": "Left = 10" becomes "Left =20". ValueStart remains right because
                // the front part does not change.
                Line.Raw = Line.Raw.substr(0, Line.ValueStart) + Value;
                return;
            }
        }
        // After the section's last key, before the blank lines that part it from the next.
        size_t Position = Section.Lines.size();
        while (Position > 0 && TrimText(Section.Lines[Position - 1].Raw).empty())
            --Position;
        Section.Lines.insert(Section.Lines.begin() + static_cast<std::ptrdiff_t>(Position), NewLine);
        return;
    }
    if (!FSections.empty()) {
        TSection& Previous = FSections.back();
        // A new section is set apart by one blank line, unless the section before it is empty or
        // already ends with one.
        if (!Previous.Lines.empty() && !TrimText(Previous.Lines.back().Raw).empty())
            Previous.Lines.push_back(TLine{});
    }
    TSection Section;
    Section.Name = WithoutLineBreaks(ASection);
    Section.HasHeader = true;
    Section.Lines.push_back(NewLine);
    FSections.push_back(std::move(Section));
}

void TIniFile::WriteInteger(const std::string& ASection, const std::string& AKey, int32_t AValue)
{
    WriteString(ASection, AKey, std::to_string(AValue));
}

void TIniFile::WriteBool(const std::string& ASection, const std::string& AKey, bool AValue)
{
    WriteString(ASection, AKey, AValue ? "1" : "0");
}

// The shortest digits that read back to the same double, with "." whatever the locale is.
// ReadFloat therefore returns exactly what was written.
void TIniFile::WriteFloat(const std::string& ASection, const std::string& AKey, double AValue)
{
    char Buffer[64];
    const auto Converted = std::to_chars(Buffer, Buffer + sizeof(Buffer), AValue);
    WriteString(ASection, AKey, std::string(Buffer, Converted.ptr));
}

// Removes one line, the first match. Missing sections and keys are passed over without an error,
// and the section's header stays even when its last key goes.
void TIniFile::DeleteKey(const std::string& ASection, const std::string& AKey)
{
    for (TSection& Section : FSections) {
        if (!Section.HasHeader || !SameAsciiCaseInsensitive(Section.Name, ASection))
            continue;
        for (auto It = Section.Lines.begin(); It != Section.Lines.end(); ++It) {
            if (!It->Key.empty() && SameAsciiCaseInsensitive(It->Key, AKey)) {
                Section.Lines.erase(It);
                return;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Settings file
// ---------------------------------------------------------------------------------------------

namespace {

// Tells ReadSetting and WriteSetting which type stands behind TSetting::Variable and how it is
// stored. The view style and the recovery type are integers in the file, with a range check on
// reading.
enum TSettingKind : uint8_t
{
    skText,
    skProtected,
    skBool,
    skInteger,
    skReal,
    skViewStyle,
    skRecoveryType,
    skColumns
};

// Joins one key of the file to one global variable. Variable carries no type, and both functions
// cast it by Kind alone, so a row whose Kind does not match its variable would read or overwrite
// foreign memory. For skColumns it points to the first of HighIndex + 1 doubles, and Key is a
// format with "%d".
struct TSetting
{
    const char* Section;
    const char* Key;
    TSettingKind Kind;
    void* Variable;
    int32_t HighIndex = 0; // columns only
};

// Every key of the file, in the order in which it is read and written.
std::vector<TSetting> SettingsTable()
{
    // Reading and writing share this table, so a row added here is both loaded and saved. Keys
    // that are new to the file are added in this order. The rows hold addresses of the variables,
    // not values, so a table always shows their current state.
    return {
        {"Main", "Language", skText, &MainLanguage},
        {"Main", "Left", skReal, &MainLeft},
        {"Main", "Top", skReal, &MainTop},
        {"Main", "Width", skReal, &MainWidth},
        {"Main", "Height", skReal, &MainHeight},
        {"Main", "Maximize", skBool, &MainMaximize},
        {"Main", "TreeWidth", skReal, &MainTreeWidth},
        {"Main", "RightPanelsWidth", skReal, &MainRightPanelsWidth},
        {"Main", "FindFileBar", skBool, &MainFindFileBar},
        {"Main", "ImageBar", skBool, &MainImageBar},
        {"Main", "WhereBar", skBool, &MainWhereBar},
        {"Main", "EncryptedInColor", skBool, &MainEncryptedInColor},
        {"Main", "DontAskOnClose", skBool, &MainDontAskOnClose},
        {"Main", "EngineerMode", skBool, &MainEngineerMode},
        {"Main", "DontWarnRaid", skBool, &MainDontWarnRaid},
        {"FileList", "ViewStyle", skViewStyle, &FileListViewStyle},
        {"FileList", "SortIndex", skInteger, &FileListSortIndex},
        {"FileList", "SortReverse", skInteger, &FileListSortReverse},
        {"FileList", "Column%d", skColumns, FileListColumns.data(), int32_t(FileListColumns.size()) - 1},
        {"FileListDisks", "ViewStyle", skViewStyle, &FileListDisksViewStyle},
        {"FileListDisks", "SubDrivesViewStyle", skViewStyle, &FileListDisksSubDrivesViewStyle},
        {"FileListDisks", "SortIndex", skInteger, &FileListDisksSortIndex},
        {"FileListDisks", "SortReverse", skInteger, &FileListDisksSortReverse},
        {"FileListDisks", "Column%d", skColumns, FileListDisksColumns.data(), int32_t(FileListDisksColumns.size()) - 1},
        {"Preview", "IsOn", skBool, &PreviewIsOn},
        {"Preview", "Details", skBool, &PreviewDetails},
        {"Preview", "DetailsSize", skReal, &PreviewDetailsSize},
        {"Preview", "FullScreenDetails", skBool, &PreviewFullScreenDetails},
        {"Preview", "FullScreenDetailsSize", skReal, &PreviewFullScreenDetailsSize},
        {"Preview", "Hex", skBool, &PreviewHex},
        {"RecoveryList", "IsOn", skBool, &RecoveryListIsOn},
        {"RecoveryList", "Height", skReal, &RecoveryListHeight},
        {"RecoveryList", "Menu", skBool, &RecoveryListMenu},
        {"RecoveryList", "ViewStyle", skViewStyle, &RecoveryListViewStyle},
        {"RecoveryList", "SortIndex", skInteger, &RecoveryListSortIndex},
        {"RecoveryList", "SortReverse", skInteger, &RecoveryListSortReverse},
        {"RecoveryList", "Column%d", skColumns, RecoveryListColumns.data(), int32_t(RecoveryListColumns.size()) - 1},
        {"HexViewer", "FontSize", skInteger, &HexViewerFontSize},
        {"HexViewer", "HintType", skInteger, &HexViewerHintType},
        {"Properties", "SystemAttributes", skBool, &PropertiesSystemAttributes},
        {"Master", "ShowOnStartup", skBool, &MasterShowOnStartup},
        {"Master", "AutoClose", skBool, &MasterAutoClose},
        {"Master_Recovery", "Type", skRecoveryType, &MasterRecoveryType},
        {"Master_Recovery", "Remember", skBool, &MasterRecoveryRemember},
        {"Master_Recovery", "Path", skText, &MasterRecoveryPath},
        {"Master_Recovery", "Folders", skBool, &MasterRecoveryFolders},
        {"Master_Recovery", "ADS", skBool, &MasterRecoveryADS},
        {"Master_Recovery", "ReplaceSymbols", skBool, &MasterRecoveryReplaceSymbols},
        {"Master_Recovery", "UnknownSymbols", skText, &MasterRecoveryUnknownSymbols},
        {"Master_ZIP", "File", skText, &MasterZIPFile},
        {"Master_FTP", "ServerName", skProtected, &MasterFTPServerName},
        {"Master_FTP", "UserName", skProtected, &MasterFTPUserName},
        {"Master_FTP", "Password", skProtected, &MasterFTPPassword},
        {"Master_FTP", "RememberPassword", skBool, &MasterFTPRememberPassword},
        {"Master_FTP", "RemoteDir", skProtected, &MasterFTPRemoteDir},
        {"Master_FTP", "PassiveMode", skBool, &MasterFTPPassiveMode},
        {"Master_FTP_Proxy", "Use", skBool, &MasterFTPProxyUse},
        {"Master_FTP_Proxy", "ServerName", skProtected, &MasterFTPProxyServerName},
        {"Master_FTP_Proxy", "UserName", skProtected, &MasterFTPProxyUserName},
        {"Master_FTP_Proxy", "Password", skProtected, &MasterFTPProxyPassword},
        {"Master_FTP_Proxy", "RememberPassword", skBool, &MasterFTPProxyRememberPassword},
        {"DiskImage", "Path", skText, &DiskImagePath},
        {"DiskImage", "Type", skInteger, &DiskImageType},
        {"Find", "Advanced", skBool, &FindAdvanced},
        {"Find", "Text", skText, &FindText},
        {"Find", "CaseSensitive", skBool, &FindCaseSensitive},
        {"Find", "WholeWords", skBool, &FindWholeWords},
        {"Find", "HiddenFiles", skBool, &FindHiddenFiles},
        {"Find", "SystemFiles", skBool, &FindSystemFiles},
        {"Find", "BySize", skBool, &FindBySize},
        {"Find", "SizeType", skInteger, &FindSizeType},
        {"Find", "SizeAtLeast", skInteger, &FindSizeAtLeast},
        {"Find", "SizeSpecify", skInteger, &FindSizeSpecify},
        {"Find", "ByDate", skBool, &FindByDate},
        {"Find", "DateCreated", skInteger, &FindDateCreated},
        {"Find", "DateType", skInteger, &FindDateType},
    };
}

bool IsSetting(const TSetting& ASetting, const char* ASection, const char* AKey)
{
    return std::strcmp(ASetting.Section, ASection) == 0 && std::strcmp(ASetting.Key, AKey) == 0;
}

// The variable's present value serves as the default, so a key that is absent or not valid changes
// nothing, apart from the exceptions made below.
void ReadSetting(const TIniFile& AFile, const TSetting& ASetting)
{
    switch (ASetting.Kind) {
    case skText: {
        auto& Variable = *static_cast<std::string*>(ASetting.Variable);
        Variable = AFile.ReadString(ASetting.Section, ASetting.Key, Variable);
        break;
    }
    case skProtected: {
        auto& Variable = *static_cast<std::string*>(ASetting.Variable);
        // Only a key that is present is unprotected; otherwise the variable keeps its value.
        if (AFile.ValueExists(ASetting.Section, ASetting.Key))
            Variable = UnprotectValue(AFile.ReadString(ASetting.Section, ASetting.Key, ""));
        break;
    }
    case skBool: {
        auto& Variable = *static_cast<bool*>(ASetting.Variable);
        bool Default = Variable;
        // Without its key in the file this setting is off, whatever the variable held before.
        if (IsSetting(ASetting, "Master", "ShowOnStartup"))
            Default = false;
        Variable = AFile.ReadBool(ASetting.Section, ASetting.Key, Default);
        break;
    }
    case skInteger: {
        auto& Variable = *static_cast<int32_t*>(ASetting.Variable);
        Variable = AFile.ReadInteger(ASetting.Section, ASetting.Key, Variable);
        break;
    }
    case skReal: {
        auto& Variable = *static_cast<double*>(ASetting.Variable);
        double Default = Variable;
        // Without a stored size the window starts at 1024 by 768, not at the present values of the
        // variables.
        if (IsSetting(ASetting, "Main", "Width"))
            Default = 1024;
        else if (IsSetting(ASetting, "Main", "Height"))
            Default = 768;
        Variable = AFile.ReadFloat(ASetting.Section, ASetting.Key, Default);
        break;
    }
    case skViewStyle: {
        auto& Variable = *static_cast<TViewStyle*>(ASetting.Variable);
        const int32_t Value = AFile.ReadInteger(ASetting.Section, ASetting.Key, Variable);
        // The number comes from a file that anyone can edit. It is cast to the enumeration only
        // when it lies between the first and the last value; otherwise the variable stays.
        if (Value >= vsDisks && Value <= vsTiles)
            Variable = static_cast<TViewStyle>(Value);
        break;
    }
    case skRecoveryType: {
        auto& Variable = *static_cast<TRecoveryType*>(ASetting.Variable);
        const int32_t Value = AFile.ReadInteger(ASetting.Section, ASetting.Key, Variable);
        if (Value >= rtSave && Value <= rtUploadFTP)
            Variable = static_cast<TRecoveryType>(Value);
        break;
    }
    case skColumns:
        ReadColumns(AFile, ASetting.Section, static_cast<double*>(ASetting.Variable), ASetting.HighIndex, ASetting.Key);
        break;
    }
}

void WriteSetting(TIniFile& AFile, const TSetting& ASetting)
{
    switch (ASetting.Kind) {
    case skText:
        AFile.WriteString(ASetting.Section, ASetting.Key, *static_cast<const std::string*>(ASetting.Variable));
        break;
    case skProtected: {
        std::string Value = *static_cast<const std::string*>(ASetting.Variable);
        // A password reaches the file only while the user asks for it to be remembered.
        if (IsSetting(ASetting, "Master_FTP", "Password") && !MasterFTPRememberPassword)
            Value.clear();
        if (IsSetting(ASetting, "Master_FTP_Proxy", "Password") && !MasterFTPProxyRememberPassword)
            Value.clear();
        AFile.WriteString(ASetting.Section, ASetting.Key, ProtectValue(Value));
        break;
    }
    case skBool: {
        const bool Value = *static_cast<const bool*>(ASetting.Variable);
        // An engineer's key stays in the file; the program never writes it as off.
        if (IsSetting(ASetting, "Main", "EngineerMode") && !Value)
            break;
        AFile.WriteBool(ASetting.Section, ASetting.Key, Value);
        break;
    }
    case skInteger:
        AFile.WriteInteger(ASetting.Section, ASetting.Key, *static_cast<const int32_t*>(ASetting.Variable));
        break;
    case skReal:
        AFile.WriteFloat(ASetting.Section, ASetting.Key, *static_cast<const double*>(ASetting.Variable));
        break;
    case skViewStyle:
        AFile.WriteInteger(ASetting.Section, ASetting.Key, *static_cast<const TViewStyle*>(ASetting.Variable));
        break;
    case skRecoveryType:
        AFile.WriteInteger(ASetting.Section, ASetting.Key, *static_cast<const TRecoveryType*>(ASetting.Variable));
        break;
    case skColumns:
        WriteColumns(AFile, ASetting.Section, static_cast<const double*>(ASetting.Variable), ASetting.HighIndex,
                     ASetting.Key);
        break;
    }
}

// A 16-bit constant of the installation, decimal or "0x" hexadecimal; -1 when missing or invalid.
int32_t ReadWordConstant(const TIniFile& AFile, const char* ASection, const char* AKey)
{
    const std::string Text = TrimText(AFile.ReadString(ASection, AKey, ""));
    int64_t Value = -1;
    // The prefix needs at least one digit behind it; "0x" alone goes to ParseInteger and fails
    // there. "0x1F" gives 31, while a negative number or one above 0xFFFF gives -1 like an absent
    // key.
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
        if (!HexToInt64(Text, Value))
            return -1;
    } else if (!ParseInteger(Text, Value)) {
        return -1;
    }
    return (Value >= 0 && Value <= 0xFFFF) ? static_cast<int32_t>(Value) : -1;
}

void ReadInstallationConfiguration(const TIniFile& AFile)
{
    // These keys are read but are not in SettingsTable, so the program does not write them. They
    // survive a save because SaveSettings starts from the file's present content.
    LinksSiteAddress = TrimText(AFile.ReadString("Links", "Site", LinksSiteAddress));
    LinksSupportEmail = TrimText(AFile.ReadString("Links", "SupportEmail", LinksSupportEmail));
    LinksSupportEmailItalian = TrimText(AFile.ReadString("Links", "SupportEmailItalian", LinksSupportEmailItalian));
    const char* SocialKeys[] = {"Facebook", "LinkedIn", "Twitter"};
    for (size_t I = 0; I < LinksSocialPages.size(); ++I)
        LinksSocialPages[I] = TrimText(AFile.ReadString("Links", SocialKeys[I], LinksSocialPages[I]));
    LegacyScrambleMultiplier = ReadWordConstant(AFile, "LegacyProtection", "Multiplier");
    LegacyScrambleAddend = ReadWordConstant(AFile, "LegacyProtection", "Addend");
    LegacyScrambleKey = ReadWordConstant(AFile, "LegacyProtection", "StartKey");
}

std::string ColumnKey(const std::string& AFormat, int32_t AIndex)
{
    // The format is "Column%d" or another of our own; only its "%d" is filled.
    return FormatText(AFormat, {AIndex});
}

} // namespace

// Reads AHighIndex + 1 numbers, so AColumns must have at least that many elements. With "Column%d"
// the keys are Column0, Column1 and so on. A missing column keeps its present width.
void ReadColumns(const TIniFile& AFile, const std::string& ASection, double* AColumns, int32_t AHighIndex,
                 const std::string& AFormat)
{
    try {
        for (int32_t I = 0; I <= AHighIndex; ++I)
            AColumns[I] = AFile.ReadFloat(ASection, ColumnKey(AFormat, I), AColumns[I]);
    } catch (...) {
        // What was read stays.
    }
}

void WriteColumns(TIniFile& AFile, const std::string& ASection, const double* AColumns, int32_t AHighIndex,
                  const std::string& AFormat)
{
    try {
        for (int32_t I = 0; I <= AHighIndex; ++I)
            AFile.WriteFloat(ASection, ColumnKey(AFormat, I), AColumns[I]);
    } catch (...) {
        // What was written stays.
    }
}

// Loads the file, reads the installation's keys, then every row of the table, and finally corrects
// what does not fit this system. Later steps depend on earlier ones: the corrections work on the
// values just read.
void LoadSettings()
{
    const std::string FileName = GetSettingsFileName();
    try {
        TIniFile File;
        File.LoadFromFile(FileName); // a missing file reads as empty
        ReadInstallationConfiguration(File);
        for (const TSetting& Setting : SettingsTable())
            ReadSetting(File, Setting);
        PreviewIsOn = PreviewIsOn && IsWindows11();
        // No language in the file or in the variable means that none has been chosen yet. The
        // default language is then set and the window is centred: with a screen of 1920 by 1080
        // and a window of 1024 by 768 the corner is at 448, 156.
        if (MainLanguage.empty()) {
            MainLanguage = GetDefaultLanguage();
            double ScreenWidth = 0;
            double ScreenHeight = 0;
            if (OnGetScreenSize && OnGetScreenSize(ScreenWidth, ScreenHeight)) {
                MainLeft = (ScreenWidth - MainWidth) / 2;
                MainTop = (ScreenHeight - MainHeight) / 2;
            }
        }
        // The direction is either -1 or 1; a 0 or any other number from the file becomes 1.
        if (FileListSortReverse != -1)
            FileListSortReverse = 1;
        if (FileListDisksSortReverse != -1)
            FileListDisksSortReverse = 1;
        // Thumbnails are replaced by the detailed list where IsWindows11() is false, so a view
        // style from the file cannot select them there.
        if (!IsWindows11() && FileListViewStyle == vsThumbnails)
            FileListViewStyle = vsDetails;
        ProcessMessages(false);
    } catch (...) {
        // Whatever was not read keeps its default.
    }
    // Outside the try block, so both calls are made even when reading failed half-way.
    UpdateFileOwner(FileName);
    UpdateFilePermissions(FileName);
}

// Loads the file as it is now, puts the table's values into it and saves it. Starting from the
// file keeps comments, unknown keys and the installation's constants. A file that is absent or
// unreadable loads as empty and is then created anew.
void SaveSettings()
{
    try {
        const std::string FileName = GetSettingsFileName();
        if (FileName.empty())
            return;
        const size_t Slash = FileName.rfind('/');
        // The settings folder may not exist at the first save. For a portable program folder this
        // step is left out.
        if (Slash != std::string::npos && !IsPortableProgramFolder())
            CreateFolder(FileName.substr(0, Slash + 1));
        TIniFile File;
        File.LoadFromFile(FileName);
        try {
            for (const TSetting& Setting : SettingsTable())
                WriteSetting(File, Setting);
        } catch (...) {
            // The file is written with what was changed so far.
        }
        // Owner and permissions are set again after each save, because the rename puts a new file,
        // with rights for its creator alone, in the place of the old one.
        if (File.SaveToFile(FileName)) {
            UpdateFileOwner(FileName);
            UpdateFilePermissions(FileName);
        }
    } catch (...) {
        // The user is not told when the file cannot be written.
    }
}
