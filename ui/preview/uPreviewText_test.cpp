/*
 * Checks how the text previewer tells text from binary, picks an encoding and decodes the bytes,
 * and how the text statistics are counted. The encoding test runs as a chain: a shell script
 * writes sample files and the answers of outside tools into a temporary directory, then each file
 * is read back, checked as text, detected and decoded, and the result is compared with those
 * answers. The other tests use byte and text tables held in the code.
 */
#include "uPreviewText.h"

#include "TestSupport.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Binary mode and the unformatted stream iterators keep whitespace and line ends as they are. A
// file that cannot be opened gives an empty result, not an error.
TBytes ReadBytes(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

// Goes from the decoded UTF-16 to UTF-8, so that results compare byte for byte with what iconv
// wrote.
std::string Decoded(const TBytes& ABytes, TATEncoding AEncoding)
{
    return Utf16ToUtf8(TPreviewText::DecodeText(ABytes.data(), ABytes.size(), AEncoding));
}

} // namespace

TEST(PreviewTextTest, BinaryOrText)
{
    // Zero bytes that stand apart, as in UTF-16 text, are still text; only a neighbouring pair
    // makes the data binary. A run of $FF must reach eight unbroken: seven is text, and so is
    // four, an 'x' and four more. The empty case may pass a null pointer with length 0.
    const struct
    {
        TBytes Bytes;
        bool Binary;
    } Cases[] = {
        {{}, true},
        {{0}, true},
        {{'a'}, false},
        {{'a', 0, 'b', 0}, false},
        {{'a', 0, 0, 'b'}, true},
        {{'a', 'b', 0, 0}, true},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {{'x', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {{0xFF, 0xFF, 0xFF, 0xFF, 'x', 0xFF, 0xFF, 0xFF, 0xFF}, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::PrintToString(Case.Bytes));
        EXPECT_EQ(TPreviewText::IsBinaryData(Case.Bytes.data(), Case.Bytes.size()), Case.Binary);
    }
}

// Text written by printf and iconv in each encoding, with and without a byte-order mark, decodes
// to what iconv gives back as UTF-8; file(1) and uchardet agree on the encodings they name.
TEST(PreviewTextTest, EncodingsOfFilesMadeByIconv)
{
    VELMORA_NEED_TOOL("iconv");
    VELMORA_NEED_TOOL("file");
    VELMORA_NEED_TOOL("uchardet");
    const TTempDir Temp;
    const std::string Dir = Temp.Path().string();
    struct TCase
    {
        const char* Name;
        // Make is a shell command whose output becomes the sample file; Back reads that file and
        // writes its UTF-8 form.
        const char* Make;
        const char* Back;
        TATEncoding Expected;
        // What file -bi and uchardet answer, where they decide.
        const char* FileCharset;
        const char* Chardet;
    };
    // The doubled backslashes leave the octal escapes for the shell's printf, which turns \303\274
    // into the two UTF-8 bytes of one letter. The string serves as printf's format inside single
    // quotes, so it must hold neither a percent sign nor a single quote.
    const char* const Text = "Gr\\303\\274\\303\\237e aus K\\303\\266ln, caf\\303\\251 na\\303\\257ve\\n";
    // Quotation marks, a dash and the euro sign: bytes only windows-1252 gives these letters.
    const char* const Marks =
        "Gr\\303\\274\\303\\237e aus K\\303\\266ln \\342\\200\\223 \\342\\200\\236caf\\303\\251\\342\\200\\234 "
        "f\\303\\274r 5 \\342\\202\\254, na\\303\\257ve \\303\\244rger \\303\\274ber M\\303\\274ller\\n";
    // For the files with a mark, iconv reads plain UTF-16 and drops the mark, so the decoded text
    // must not hold it either. Pure ASCII is expected as UTF-8. The UTF-7 file is also made of
    // ASCII bytes only, so it has to be recognised by its escape sequences.
    const TCase Cases[] = {
        {"utf16le-bom", "printf '\\377\\376'; printf \"$T\" | iconv -f UTF-8 -t UTF-16LE", "iconv -f UTF-16 -t UTF-8",
         vEncUnicodeLE, "utf-16le", "UTF-16"},
        {"utf16be-bom", "printf '\\376\\377'; printf \"$T\" | iconv -f UTF-8 -t UTF-16BE", "iconv -f UTF-16 -t UTF-8",
         vEncUnicodeBE, "utf-16be", "UTF-16"},
        {"utf16le", "printf \"$T\" | iconv -f UTF-8 -t UTF-16LE", "iconv -f UTF-16LE -t UTF-8", vEncUnicodeLE, nullptr,
         nullptr},
        {"utf16be", "printf \"$T\" | iconv -f UTF-8 -t UTF-16BE", "iconv -f UTF-16BE -t UTF-8", vEncUnicodeBE, nullptr,
         nullptr},
        {"cp1252", "printf \"$T\" | iconv -f UTF-8 -t CP1252", "iconv -f CP1252 -t UTF-8", vEncANSI, "iso-8859-1",
         nullptr},
        {"cp1252-marks", "printf \"$Q\" | iconv -f UTF-8 -t CP1252", "iconv -f CP1252 -t UTF-8", vEncANSI, nullptr,
         "WINDOWS-1252"},
        {"utf8", "printf \"$T\"", "cat", vEncUnicode8, "utf-8", "UTF-8"},
        {"utf8-marks", "printf \"$Q\"", "cat", vEncUnicode8, "utf-8", "UTF-8"},
        {"ascii", "printf 'plain text only\\n'", "cat", vEncUnicode8, "us-ascii", "ASCII"},
        {"utf7", "printf 'Mon ami \\303\\251lan - ok, merci\\n' | iconv -f UTF-8 -t UTF-7", "iconv -f UTF-7 -t UTF-8",
         vEncUnicode7, nullptr, nullptr},
    };
    // One shell run makes every file, its decoding by iconv and the answers of file and uchardet.
    std::string Script = "set -e; cd '" + Dir + "'; T='" + Text + "'; Q='" + Marks + "'; ";
    for (const TCase& Case : Cases) {
        const std::string Name = Case.Name;
        // Each case leaves four files: the sample, then .back, .file and .chardet beside it. The
        // sed step keeps just the charset name from the answer of file.
        Script += "(" + std::string(Case.Make) + ") > " + Name + "; " + Case.Back + " < " + Name + " > " + Name +
                  ".back; file -bi " + Name + " | sed 's/.*charset=//' > " + Name + ".file; uchardet " + Name + " > " +
                  Name + ".chardet; ";
    }
    // Because of set -e, a failing step ends the script with a non-zero status, and the test stops
    // before it reads incomplete files.
    ASSERT_EQ(RunCommand(Script), 0);
    // The line end the tools print stays in the answer, which is why the expected names below get
    // a "\n" added.
    const auto Answer = [&Temp](const TCase& ACase, const char* ASuffix) {
        const TBytes Bytes = ReadBytes(Temp.Path() / (std::string(ACase.Name) + ASuffix));
        return std::string(Bytes.begin(), Bytes.end());
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TBytes Bytes = ReadBytes(Temp.Path() / Case.Name);
        // This also stops on a missing or empty sample, since no bytes count as binary.
        ASSERT_FALSE(TPreviewText::IsBinaryData(Bytes.data(), Bytes.size()));
        const TATEncoding Encoding = TPreviewText::DetectEncoding(Bytes.data(), Bytes.size());
        EXPECT_EQ(Encoding, Case.Expected);
        // Decodes with the detected encoding, not the expected one, so detection and decoding are
        // checked together.
        EXPECT_EQ(Decoded(Bytes, Encoding), Answer(Case, ".back"));
        if (Case.FileCharset != nullptr) {
            EXPECT_EQ(Answer(Case, ".file"), std::string(Case.FileCharset) + "\n");
        }
        if (Case.Chardet != nullptr) {
            EXPECT_EQ(Answer(Case, ".chardet"), std::string(Case.Chardet) + "\n");
        }
    }
}

// UTF-8 of a script with three bytes per character is shorter than half its bytes: it stays UTF-8.
TEST(PreviewTextTest, ThreeByteScriptsStayUtf8)
{
    // Five characters of three bytes each: 15 bytes become 5 UTF-16 units, fewer than half of 15.
    const std::string Text = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99";
    const TBytes Bytes(Text.begin(), Text.end());
    EXPECT_EQ(TPreviewText::DetectEncoding(Bytes.data(), Bytes.size()), vEncUnicode8);
    EXPECT_EQ(Decoded(Bytes, vEncUnicode8), Text);
}

TEST(PreviewTextTest, LinesWordsAndCharacters)
{
    // A final line end opens no further line, so the first text has 2. In the second, each CR LF
    // pair is one break and the empty line counts, giving 3 lines; line ends are not characters,
    // which leaves 'a', 'b', the space and 'c'.
    const struct
    {
        const char* Text;
        int64_t Lines;
        int64_t Words;
        int64_t Chars;
    } Cases[] = {
        {"one two  three\nfour\n", 2, 4, 17},
        {"a\r\n\r\nb c", 3, 3, 4},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        int64_t Lines = 0;
        int64_t Words = 0;
        int64_t Chars = 0;
        CountTextStatistics(Case.Text, Lines, Words, Chars);
        EXPECT_EQ(Lines, Case.Lines);
        EXPECT_EQ(Words, Case.Words);
        EXPECT_EQ(Chars, Case.Chars);
    }
}
