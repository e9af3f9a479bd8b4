// Tests of the encodings table: every row's 256 bytes against the tables that independent tools
// (Python's codecs, iconv, uconv) decode, the rows no converter knows, the names, the fallback
// tables used where a code page is missing, and the Unicode rows.
#include "ATCodepages.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

// Each byte value appears once and in order, so the character at index B of the decoded text is
// what the code page makes of byte B.
std::string AllBytes()
{
    std::string Result(256, '\0');
    for (int32_t I = 0; I < 256; I++)
        Result[static_cast<size_t>(I)] = static_cast<char>(I);
    return Result;
}

// The code page whose table a row's bytes are finally read through.
int32_t ReferenceCodePage(TATEncoding AEncoding)
{
    // GetEncodingCodePage may answer -1, 1 or 2, which are not real code page numbers that an
    // outside tool could look up. The six general rows are therefore given the page they should
    // read like, and the others use their own.
    switch (AEncoding) {
    case vEncANSI:
        return cSystemAnsiCodePage;
    case vEncOEM:
        return cSystemOemCodePage;
    case vEncMac:
        return cSystemMacCodePage;
    case vEncEBCDIC:
        return 37;
    case vEncKOI8:
        return 20866;
    case vEncISO:
        return 28591;
    default:
        return GetEncodingCodePage(AEncoding);
    }
}

struct TReference
{
    // Names the converter that produced the table, so that a mismatch can say what it was compared
    // with.
    std::string Tool;
    std::u16string Table;
};

class CodepagesTest : public ::testing::Test
{
protected:
    // The reference tables, made once by one run of the tools.
    static void MakeReferences()
    {
        // The map is static and outlives a single test, so a filled map is reused. After a failed
        // run it is still empty and the next call tries again.
        if (!References.empty())
            return;
        // Failures here only leave the map empty; the calling test has to assert that it is
        // filled.
        if (FindTool("python3").empty() || FindTool("iconv").empty() || FindTool("uconv").empty())
            return;
        std::string Command = "python3 " + (SourceDir() / "tests/fixtures/hexview/codepage-tables.py").string();
        // Stops before the four Unicode rows, which have no 256-entry table to compare.
        for (int32_t I = 0; I <= vEncEBTurkishLatin5; I++)
            Command += " " + std::to_string(ReferenceCodePage(static_cast<TATEncoding>(I)));
        std::string Output;
        if (RunCommand(Command, &Output) != 0)
            return;
        std::istringstream Lines(Output);
        std::string Line;
        // One line holds a code page, the tool's name and hexadecimal UTF-16 units: "437 iconv 41
        // 42" would give the units 0041h and 0042h under key 437. The number of units is not
        // checked here but by the test that uses them.
        while (std::getline(Lines, Line)) {
            std::istringstream Words(Line);
            int32_t CodePage = 0;
            TReference Reference;
            Words >> CodePage >> Reference.Tool;
            std::string Hex;
            while (Words >> Hex)
                Reference.Table.push_back(static_cast<char16_t>(std::stoul(Hex, nullptr, 16)));
            References[CodePage] = Reference;
        }
    }
    // The installed flags live outside the fixture, so they are restored even when an assertion
    // ends a test early.
    void TearDown() override { ResetEncodingInstalled(); }

    static std::map<int32_t, TReference> References;
};
std::map<int32_t, TReference> CodepagesTest::References;

} // namespace

TEST_F(CodepagesTest, EveryRowDecodesItsBytesAsTheIndependentToolsDo)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("iconv");
    VELMORA_NEED_TOOL("uconv");
    MakeReferences();
    ASSERT_FALSE(References.empty()) << "the reference tables could not be made";
    // The code pages that neither glibc's iconv nor ICU converts.
    const std::vector<TATEncoding> NotInstalled = {vEncArMac, vEncHebMac, vEncEBKoreanExt};
    for (int32_t I = 0; I <= vEncEBTurkishLatin5; I++) {
        const TATEncoding Encoding = static_cast<TATEncoding>(I);
        SCOPED_TRACE(GetEncodingName(Encoding) + " (code page " + std::to_string(ReferenceCodePage(Encoding)) + ")");
        const bool Missing = std::find(NotInstalled.begin(), NotInstalled.end(), Encoding) != NotInstalled.end();
        EXPECT_EQ(IsEncodingInstalled(Encoding), !Missing);
        const std::u16string Decoded = EncodingToWideString(AllBytes(), Encoding);
        // A row without a converter gives a single "?" for the whole input, not one per byte.
        if (Missing) {
            EXPECT_EQ(Decoded, u"?");
            EXPECT_EQ(GetEncodingTable(Encoding), nullptr);
            continue;
        }
        // Checked before the lookup, because operator[] would silently insert an empty reference
        // for an absent page.
        ASSERT_EQ(References.count(ReferenceCodePage(Encoding)), 1u);
        const TReference& Reference = References[ReferenceCodePage(Encoding)];
        ASSERT_EQ(Reference.Table.size(), 256u) << Reference.Tool;
        // One unit per byte is what makes the indexing below valid.
        ASSERT_EQ(Decoded.size(), 256u);
        // Compared as int so that a failure prints code values, and with EXPECT so that the
        // remaining bytes are still checked.
        for (int32_t B = 0; B < 256; B++)
            EXPECT_EQ(int(Decoded[static_cast<size_t>(B)]), int(Reference.Table[static_cast<size_t>(B)]))
                << "byte " << B << " against " << Reference.Tool;
    }
}

TEST_F(CodepagesTest, AByteTheCodePageLeavesUndefinedIsTheReplacementCharacter)
{
    EXPECT_EQ(EncodingToWideString("\x81", vEncWEuroWin), std::u16string(1, cUndefinedByteChar));
    EXPECT_EQ(EncodingToWideString("\x81", vEncANSI), std::u16string(1, cUndefinedByteChar));
    EXPECT_EQ(EncodingToWideString("A\x80", vEncANSI), u"A\u20AC");
}

TEST_F(CodepagesTest, NamesAndInstalledFlags)
{
    EXPECT_EQ(GetEncodingName(vEncANSI), "ANSI (Windows)");
    EXPECT_EQ(GetEncodingName(vEncEBUSCanada), "IBM EBCDIC (US-Canada)");
    EXPECT_EQ(GetEncodingName(vEncUnicodeBE), "Unicode (UTF-16 Big Endian)");
    EXPECT_EQ(GetEncodingName(vEncCyrKOI8R), "Cyrillic (KOI8-R)");
    EXPECT_FALSE(IsEncodingInstalled(vEncUnicodeLE));
    EXPECT_FALSE(IsEncodingInstalled(vEncUnicodeBE));
    EXPECT_TRUE(IsEncodingInstalled(vEncKOI8));
    EXPECT_TRUE(IsEncodingInstalled(vEncUnicode8));
    // Groups are contiguous and follow in order.
    for (int32_t I = 1; I < cATEncodingCount; I++)
        EXPECT_LE(GetEncodingGroup(static_cast<TATEncoding>(I - 1)), GetEncodingGroup(static_cast<TATEncoding>(I)));
}

TEST_F(CodepagesTest, TheFallbackTablesStandInForMissingCodePages)
{
    struct TCase
    {
        TATEncoding Missing;
        TATEncoding Encoding;
        std::string Bytes;
        std::u16string Expected;
    };
    // In the last case C1h is the small Cyrillic a of KOI8-R; the fallback turns it into E0h, the
    // same letter in Windows-1251, which the ANSI page 1252 reads as U+00E0.
    const TCase Cases[] = {
        {vEncEBUSCanada, vEncEBCDIC, "\xC1\xC2\xC3\x40", u"ABC "},
        // 81h passes, 85h becomes "?" before the ANSI conversion (81h is undefined there).
        {vEncWEuroISO1, vEncISO, "\x81\x85\xE9", u"\uFFFD?\u00E9"},
        // KOI8-R's letters land on Windows-1251's, read here through the ANSI code page.
        {vEncCyrKOI8R, vEncKOI8, "A\xC1", u"A\u00E0"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(GetEncodingName(Case.Encoding));
        SetEncodingInstalledForTest(Case.Missing, false);
        EXPECT_EQ(EncodingToWideString(Case.Bytes, Case.Encoding), Case.Expected);
        // Reset in each round, so that a case runs with only its own row missing.
        ResetEncodingInstalled();
    }
}

TEST_F(CodepagesTest, UnicodeRowsAndEmptyText)
{
    // The Base64 run AGEAYgBj holds the bytes 00 61 00 62 00 63, which are "abc" in UTF-16; the
    // closing minus is swallowed.
    EXPECT_EQ(EncodingToWideString("Hi +AGEAYgBj-", vEncUnicode7), u"Hi abc");
    EXPECT_EQ(EncodingToWideString("1 +- 1", vEncUnicode7), u"1 + 1");
    EXPECT_EQ(EncodingToWideString("\xC3\xA9\xFF", vEncUnicode8), u"\u00E9\uFFFD");
    EXPECT_EQ(EncodingToWideString("AB", vEncUnicodeLE), u"");
    EXPECT_EQ(EncodingToWideString("AB", vEncUnicodeBE), u"");
    // Empty input stays empty even for rows without a converter, where other text would give "?".
    for (int32_t I = 0; I < cATEncodingCount; I++)
        EXPECT_EQ(EncodingToWideString("", static_cast<TATEncoding>(I)), u"");
}
