// Tests of the hex viewer's search: the hex text parser and matcher, patterns in the view's
// encodings, the stream searcher's hits across its reads in both directions, whole words at a
// read's end, the stop between reads, a read that delivers nothing, and the find panel.
#include "uHexViewerSearch.h"

#include "UiTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cstring>

namespace {

class THexViewerSearchTest : public TUiTest
{};

// Takes ints so that zeros and values above 0x7F can be listed without casts; a zero is stored
// like any other byte and does not end the string.
std::string Bytes(std::initializer_list<int> AValues)
{
    std::string Result;
    for (const int Value : AValues)
        Result += static_cast<char>(Value);
    return Result;
}

// A searcher over memory that records its reads.
struct TMemory
{
    std::string Data;
    // Position and size as asked for, not the count delivered.
    std::vector<std::pair<int64_t, int64_t>> Reads;
    // The reader holds a pointer to this object, so the object must outlive it, and a later change
    // of Data shows in the next read.
    THexSearchRead Reader()
    {
        return [this](int64_t APos, uint8_t* ABuffer, int64_t ASize) -> int64_t {
            Reads.emplace_back(APos, ASize);
            // Short at the end of the data and zero or less past it: with 1000 bytes, a read of
            // 307 at 899 would deliver 101.
            const int64_t Count = std::min<int64_t>(ASize, static_cast<int64_t>(Data.size()) - APos);
            if (Count <= 0)
                return 0;
            std::memcpy(ABuffer, Data.data() + APos, static_cast<size_t>(Count));
            return Count;
        };
    }
};

// Case counts here unless told otherwise, the reverse of the default in THexViewerSearchOptions. A
// text that gives no pattern fails the test but does not stop it.
THexSearchPattern TextPattern(const std::string& AText, TATEncoding AEncoding, bool ACase = true, bool AWords = false)
{
    THexViewerSearchOptions Options;
    Options.Text = AText;
    Options.CaseSensitive = ACase;
    Options.WholeWords = AWords;
    THexSearchPattern Pattern;
    EXPECT_TRUE(MakeSearchPattern(Options, AEncoding, Pattern)) << AText;
    return Pattern;
}

} // namespace

TEST_F(THexViewerSearchTest, HexText)
{
    struct TCase
    {
        const char* Text;
        bool Valid;
        std::string Bytes;
    };
    // An odd count is padded in front, not at the end: "41424" is read as 04 14 24. The last case
    // shows that a tab is not among the blanks that are dropped.
    const TCase Cases[] = {
        {"4d 5A", true, Bytes({0x4D, 0x5A})},
        {"41424", true, Bytes({0x04, 0x14, 0x24})},
        {"A1B", true, Bytes({0x0A, 0x1B})},
        {"55 AA", true, Bytes({0x55, 0xAA})},
        {"4G", false, ""},
        {"", false, ""},
        {"   ", false, ""},
        {"4\t1", false, ""},
    };
    for (const TCase& Case : Cases) {
        // Starts non-empty, so the invalid cases also prove that a failed parse leaves the result
        // empty.
        std::string Result = "x";
        EXPECT_EQ(HexTextToBytes(Case.Text, Result), Case.Valid) << Case.Text;
        EXPECT_EQ(Result, Case.Bytes) << Case.Text;
    }
}

TEST_F(THexViewerSearchTest, HexMatcher)
{
    const std::string Data = "abcabcab";
    const auto* Buffer = reinterpret_cast<const uint8_t*>(Data.data());
    struct TCase
    {
        const char* Pattern;
        int64_t Start;
        bool Backward;
        int64_t Found;
    };
    // In "abcabcab" the pattern "abc" lies at 0 and 3. From 4 forward nothing is left, as the "ab"
    // at 6 is cut off by the end; from 7 backward the hit is 3. "bca" first lies at 1, so going
    // back from 0 misses it, and an empty pattern matches nowhere.
    const TCase Cases[] = {
        {"abc", 0, false, 0}, {"abc", 1, false, 3}, {"abc", 4, false, -1}, {"ab", 6, false, 6},
        {"abc", 7, true, 3},  {"abc", 2, true, 0},  {"bca", 0, true, -1},  {"", 0, false, -1},
    };
    for (const TCase& Case : Cases) {
        int64_t Found = -1;
        const bool Hit =
            FindHexData(Buffer, static_cast<int64_t>(Data.size()), Case.Pattern, Case.Start, Case.Backward, Found);
        // A miss is turned into -1 here, so the test does not depend on what Found holds after
        // one.
        EXPECT_EQ(Hit ? Found : -1, Case.Found) << Case.Pattern << " from " << Case.Start;
    }
}

// Every needle position around a read boundary, forward and backward, for several chunk sizes:
// the reads overlap, so a needle across two reads is found once and at its place.
TEST_F(THexViewerSearchTest, HitsAcrossReads)
{
    const std::string Needle = "VelmoraNeedle";
    for (const int64_t Chunk : {int64_t(16), int64_t(64), int64_t(4096)}) {
        // The needle has 13 bytes: at -13 it ends right before the boundary at two chunks, from
        // -12 to -1 it straddles it, and from 0 on it starts at or after it. Even with 16-byte
        // chunks it fits: 34 + 13 = 47 of 48 bytes.
        for (int64_t Shift = -static_cast<int64_t>(Needle.size()); Shift <= 2; ++Shift) {
            TMemory Memory;
            Memory.Data.assign(static_cast<size_t>(Chunk * 3), '.');
            const int64_t At = Chunk * 2 + Shift;
            Memory.Data.replace(static_cast<size_t>(At), Needle.size(), Needle);
            const THexSearchPattern Pattern = TextPattern(Needle, vEncANSI);
            THexStreamSearch Search;
            Search.ChunkSize = Chunk;
            int64_t Found = -1;
            ASSERT_TRUE(
                Search.Find(Pattern, Memory.Reader(), static_cast<int64_t>(Memory.Data.size()), 0, false, Found))
                << Chunk << " " << Shift;
            EXPECT_EQ(Found, At);
            const auto Size = static_cast<int64_t>(Memory.Data.size());
            // Size - 1 is past the last place where the needle would fit, so the backward search
            // has to cope with a start that cannot itself be a hit.
            ASSERT_TRUE(Search.Find(Pattern, Memory.Reader(), Size, Size - 1, true, Found)) << Chunk << " " << Shift;
            EXPECT_EQ(Found, At);
            // Starting past the hit finds nothing; starting at it finds it.
            EXPECT_FALSE(Search.Find(Pattern, Memory.Reader(), Size, At + 1, false, Found));
            EXPECT_TRUE(Search.Find(Pattern, Memory.Reader(), Size, At, true, Found));
            EXPECT_FALSE(Search.Find(Pattern, Memory.Reader(), Size, At - 1, true, Found));
        }
    }
}

TEST_F(THexViewerSearchTest, ReadsAreLargeAndSequential)
{
    TMemory Memory;
    Memory.Data.assign(1000, 'x');
    THexStreamSearch Search;
    Search.ChunkSize = 300;
    int64_t Found = -1;
    EXPECT_FALSE(Search.Find(TextPattern("needle", vEncANSI), Memory.Reader(), 1000, 0, false, Found));
    // The first read covers 300 candidate positions, 5 more bytes to complete a needle starting at
    // 299, and one byte after it: 306. Later reads also begin one byte before their first
    // candidate, 299 for 300, which makes 307. The last is cut at the data's end: 1000 - 899 =
    // 101. A change to the overlap or to the neighbour bytes shows up here.
    const std::vector<std::pair<int64_t, int64_t>> Expected = {{0, 306}, {299, 307}, {599, 307}, {899, 101}};
    EXPECT_EQ(Memory.Reads, Expected);
}

TEST_F(THexViewerSearchTest, WholeWordsAndCase)
{
    // A whole word that ends exactly where a read ends, after a longer word that only begins alike.
    TMemory Memory;
    // The longer word starts at 40, the blank is at 64 and the whole word takes 65 to 71, so the
    // text is 72 bytes long before padding.
    Memory.Data = std::string(40, '.') + "wordendx" + std::string(16, '.') + " wordend";
    // Pads to the next multiple of 64, here from 72 to 128, so the whole word is followed by dots
    // and not by the data's end.
    Memory.Data += std::string(64 - Memory.Data.size() % 64, '.');
    const auto Size = static_cast<int64_t>(Memory.Data.size());
    const int64_t Whole = static_cast<int64_t>(Memory.Data.find(" wordend")) + 1;
    THexStreamSearch Search;
    // 65 + 7 = 72 puts the chunk boundary right behind the word's last byte; the character that
    // decides whether the word is whole lies beyond it.
    Search.ChunkSize = Whole + 7;
    int64_t Found = -1;
    ASSERT_TRUE(Search.Find(TextPattern("wordend", vEncANSI, true, true), Memory.Reader(), Size, 0, false, Found));
    EXPECT_EQ(Found, Whole);
    // Without the whole-word test the same search stops earlier, at the start of "wordendx".
    ASSERT_TRUE(Search.Find(TextPattern("wordend", vEncANSI, true, false), Memory.Reader(), Size, 0, false, Found));
    EXPECT_EQ(Found, 40);
    // Starts one past the last byte, which a backward search must accept.
    ASSERT_TRUE(Search.Find(TextPattern("WORDEND", vEncANSI, false, true), Memory.Reader(), Size, Size, true, Found));
    EXPECT_EQ(Found, Whole);
    EXPECT_FALSE(Search.Find(TextPattern("WORDEND", vEncANSI, true, false), Memory.Reader(), Size, 0, false, Found));
    // The data's last bytes: the end of the data counts as a separator.
    Memory.Data = "..end";
    ASSERT_TRUE(Search.Find(TextPattern("end", vEncANSI, true, true), Memory.Reader(), 5, 0, false, Found));
    EXPECT_EQ(Found, 2);
}

TEST_F(THexViewerSearchTest, EncodedTexts)
{
    // Windows-1251 without case, UTF-16LE and UTF-16BE with and without case, UTF-8.
    struct TCase
    {
        const char* Text;
        TATEncoding Encoding;
        bool CaseSensitive;
        std::string Data;
        int64_t Found;
    };
    const std::string Cp1251 = Bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}); // "Привет"
    const std::string Wide = Bytes({'H', 0, 'i', 0, 0x1F, 0x04});           // "HiП" in UTF-16LE
    // Some UTF-16 hits lie at odd offsets, 1 and 3, so the search must not step by whole
    // characters. The pairs that differ only in CaseSensitive show the same data matching without
    // case and missing with it, for Cyrillic letters as well as Latin ones.
    const TCase Cases[] = {
        {"привет", vEncCyrWin, false, "xx" + Cp1251, 2},
        {"ПРИВЕТ", vEncCyrWin, false, "xxx" + Cp1251, 3},
        {"ПРИВЕТ", vEncCyrWin, true, "xxx" + Cp1251, -1},
        {"HiП", vEncUnicodeLE, true, "." + Wide, 1},
        {"hIп", vEncUnicodeLE, false, "..." + Wide, 3},
        {"hIп", vEncUnicodeLE, true, "..." + Wide, -1},
        {"Hi", vEncUnicodeBE, true, Bytes({0, 'x', 0, 'H', 0, 'i'}), 2},
        {"ünï", vEncUnicode8, true, "a\xC3\xBCn\xC3\xAF", 1},
    };
    for (const TCase& Case : Cases) {
        TMemory Memory;
        Memory.Data = Case.Data;
        THexStreamSearch Search;
        // Shorter than the shortest pattern here, the 4 bytes of "Hi" in UTF-16, so a hit always
        // reaches beyond the chunk it starts in.
        Search.ChunkSize = 2;
        int64_t Found = -1;
        const bool Hit = Search.Find(TextPattern(Case.Text, Case.Encoding, Case.CaseSensitive), Memory.Reader(),
                                     static_cast<int64_t>(Memory.Data.size()), 0, false, Found);
        EXPECT_EQ(Hit ? Found : -1, Case.Found) << Case.Text << " in encoding " << int(Case.Encoding);
    }
    // A character the code page has no byte for makes no pattern.
    THexViewerSearchOptions Options;
    Options.Text = "日本";
    THexSearchPattern Pattern;
    EXPECT_FALSE(MakeSearchPattern(Options, vEncCyrWin, Pattern));
}

TEST_F(THexViewerSearchTest, StopsBetweenReadsAndAtAnEmptyRead)
{
    TMemory Memory;
    Memory.Data.assign(10000, 'x');
    Memory.Data.replace(9000, 3, "abc");
    THexStreamSearch Search;
    Search.ChunkSize = 1000;
    int Asked = 0;
    // Asked before a read, it answers true twice and false the third time: two reads are made,
    // progress reaches 1000 and 2000, and the text at 9000 is never reached.
    Search.OnContinue = [&] { return ++Asked < 3; };
    std::vector<int64_t> Progress;
    Search.OnProgress = [&](int64_t APosition) { Progress.push_back(APosition); };
    int64_t Found = -1;
    EXPECT_FALSE(Search.Find(TextPattern("abc", vEncANSI), Memory.Reader(), 10000, 0, false, Found));
    EXPECT_TRUE(Search.Stopped());
    EXPECT_EQ(Memory.Reads.size(), 2u);
    EXPECT_EQ(Progress, (std::vector<int64_t>{1000, 2000}));

    // Data said to be longer than what the reads deliver: the search ends where they end.
    Search.OnContinue = nullptr;
    Memory.Reads.clear();
    // The declared size is 2^40 but only 10000 bytes exist. The tenth read begins at 8999, asks
    // for 1004 bytes and gets 1001; the search must end there and not go on through the declared
    // size.
    EXPECT_FALSE(Search.Find(TextPattern("zzz", vEncANSI), Memory.Reader(), int64_t(1) << 40, 0, false, Found));
    // The same searcher was stopped a moment ago, so this also checks that a new Find clears the
    // state, and that running out of data does not count as a stop.
    EXPECT_FALSE(Search.Stopped());
    EXPECT_EQ(Memory.Reads.size(), 10u) << "the tenth read comes back short";
}

TEST_F(THexViewerSearchTest, FindPanel)
{
    TfrmHexViewerSearch Panel;
    int Finds = 0;
    int Closes = 0;
    Panel.OnFind = [&] { ++Finds; };
    Panel.OnClose = [&] { ++Closes; };
    EXPECT_FALSE(Panel.btnFind->isEnabled());
    // Enter in the empty box still starts a search.
    QTest::keyClick(Panel.cmeText->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(Finds, 1);
    Panel.cmeText->setEditText(QStringLiteral("55 AA"));
    EXPECT_TRUE(Panel.btnFind->isEnabled());
    Panel.rbHexData->setChecked(true);
    EXPECT_FALSE(Panel.cbCaseSensitive->isEnabled());
    EXPECT_FALSE(Panel.cbWholeWords->isEnabled());
    Panel.rbDirectionUp->setChecked(true);
    Panel.btnFind->click();
    // One from the Enter key and one from the click; changing the text or the radio buttons must
    // not start a search.
    EXPECT_EQ(Finds, 2);
    const THexViewerSearchOptions Options = Panel.FindOptions();
    // The text is passed on as typed, blank included; turning it into bytes is left to
    // MakeSearchPattern.
    EXPECT_EQ(Options.Text, "55 AA");
    EXPECT_TRUE(Options.HexData);
    EXPECT_TRUE(Options.Backward);
    Panel.rbText->setChecked(true);
    EXPECT_TRUE(Panel.cbCaseSensitive->isEnabled());
    EXPECT_TRUE(Panel.cbWholeWords->isEnabled());
    // The history: newest first, no duplicates.
    Panel.cmeText->setEditText(QStringLiteral("abc"));
    Panel.btnFind->click();
    Panel.cmeText->setEditText(QStringLiteral("55 AA"));
    Panel.btnFind->click();
    // "55 AA" was searched twice, before and after "abc", so the repeat moves it to the front
    // instead of adding an entry. The search with the empty box leaves no entry either.
    EXPECT_EQ(Panel.History(), (std::vector<std::string>{"55 AA", "abc"}));
    Panel.btnCancel->click();
    EXPECT_EQ(Closes, 1);
}
