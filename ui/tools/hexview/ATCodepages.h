// The text encodings of the hex and text view: the table of the 76 encodings with their groups,
// names and Windows code page numbers, which of them this system can convert, and the
// conversion of 8-bit text in any of them to UTF-16. Single-byte code pages are decoded through
// one 256-entry table per row, built once at start from the system's converters.
#pragma once

#include <array>
#include <cstdint>
#include <string>

enum TATEncoding : uint8_t
{
    vEncANSI,
    vEncOEM,
    vEncEBCDIC,
    vEncKOI8,
    vEncISO,
    vEncMac,
    vEncWEuroDOS,
    vEncWEuroISO1,
    vEncWEuroISO2,
    vEncWEuroMac,
    vEncWEuroWin,
    vEncCEuroDOS,
    vEncCEuroISO,
    vEncCEuroMac,
    vEncCEuroWin,
    vEncBalDOS,
    vEncBalISO1,
    vEncBalISO2,
    vEncBalWin,
    vEncCyrDOS,
    vEncCyrISO,
    vEncCyrKOI8R,
    vEncCyrKOI8U,
    vEncCyrMacC,
    vEncCyrMacU,
    vEncCyrWin,
    vEncUSOEM,
    vEncGreekDOS,
    vEncGreekISO,
    vEncGreekMac,
    vEncGreekWin,
    vEncLatin3,
    vEncTurDOS,
    vEncTurISO,
    vEncTurMac,
    vEncTurWin,
    vEncArDOS1,
    vEncArDOS2,
    vEncArDOS3,
    vEncArISO,
    vEncArMac,
    vEncArWin,
    vEncHebDOS,
    vEncHebISO1,
    vEncHebISO2,
    vEncHebMac,
    vEncHebWin,
    vEncThai,
    vEncViet,
    vEncEBUSCanada,
    vEncEBInternational,
    vEncEBLatin1,
    vEncEBLatin2,
    vEncEBGreek,
    vEncEBGreekModern,
    vEncEBGermany,
    vEncEBDenmarkNorway,
    vEncEBFinlandSweden,
    vEncEBUnitedKingdom,
    vEncEBFrance,
    vEncEBIcelandic,
    vEncEBCyrRussian,
    vEncEBCyrSerbian,
    vEncEBItaly,
    vEncEBLatinAmerica,
    vEncEBJapaneseKatExt,
    vEncEBKoreanExt,
    vEncEBArabic,
    vEncEBHebrew,
    vEncEBThai,
    vEncEBTurkish,
    vEncEBTurkishLatin5,
    vEncUnicode7,
    vEncUnicode8,
    vEncUnicodeLE,
    vEncUnicodeBE
};
constexpr int32_t cATEncodingCount = 76;

// The code pages that stand in for the system's ANSI, OEM and Macintosh code pages.
constexpr int32_t cSystemAnsiCodePage = 1252;
constexpr int32_t cSystemOemCodePage = 437;
constexpr int32_t cSystemMacCodePage = 10000;

// A byte that its code page leaves undefined (81h in Windows-1252) decodes as this character.
constexpr char16_t cUndefinedByteChar = 0xFFFD;

// The UTF-16 set: text in these encodings is not 8-bit text.
inline bool IsUtf16Encoding(TATEncoding AEncoding)
{
    return AEncoding == vEncUnicodeLE || AEncoding == vEncUnicodeBE;
}

// The row's group (0 for the six general rows, 1 to 14 for the named groups), the group's name,
// the row's own name and its Windows code page (-1 none, 1 and 2 the system OEM and Macintosh
// code pages).
int32_t GetEncodingGroup(TATEncoding AEncoding);
std::string GetEncodingGroupName(int32_t AGroup);
std::string GetEncodingRowName(TATEncoding AEncoding);
int32_t GetEncodingCodePage(TATEncoding AEncoding);

// The row's name, with its group's name before it for rows of a named group:
// "Cyrillic (KOI8-R)".
std::string GetEncodingName(TATEncoding AEncoding);
bool IsEncodingInstalled(TATEncoding AEncoding);

using TATByteTable = std::array<char16_t, 256>;
// The byte-to-UTF-16 table of a row whose code page is installed, else nullptr. The general rows
// (ANSI, OEM, EBCDIC, KOI8, ISO, Mac) give the table their bytes are finally read through, the
// fallback tables already applied.
const TATByteTable* GetEncodingTable(TATEncoding AEncoding);

std::u16string EncodingToWideString(const std::string& S, TATEncoding AEncoding);
std::u16string CodepageToWideString(const std::string& S, TATEncoding AEncoding);
// The bytes through the system ANSI code page.
std::u16string AnsiToWideString(const std::string& S);
// UTF-16 back to the system ANSI code page; characters it cannot hold become "?".
std::string WideStringToAnsi(const std::u16string& S);
// RFC 2152 UTF-7.
std::u16string Utf7ToWideString(const std::string& S);

// For tests: marks a row installed or not as if the system had (not) offered its code page, and
// returns every row to what the system offers.
void SetEncodingInstalledForTest(TATEncoding AEncoding, bool AInstalled);
void ResetEncodingInstalled();
