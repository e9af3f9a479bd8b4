// Tests of the text helpers: byte-to-text conversions, tab expansion, the finders' whole-word and
// case rules, wrap points, and the mapping of points to data positions on a page.
#include "ATHelper.h"

#include "UiTestSupport.h"

#include <QFont>
#include <QFontMetricsF>

#include <gtest/gtest.h>

namespace {

// Metrics are built when a test asks for them, because fonts can be used only once a
// QGuiApplication exists.
class HelperTest : public TUiTest
{
protected:
    QFontMetricsF Metrics() const { return QFontMetricsF(QFont(QStringLiteral("Liberation Mono"), 10)); }
};

} // namespace

TEST_F(HelperTest, BytesToText)
{
    // The explicit length 3 keeps the leading zero byte, which would otherwise end the literal.
    // The result has upper-case digit pairs with single spaces between them and none at the end.
    EXPECT_EQ(BytesToHexText(std::string("\x00\x1F\xA0", 3)), "00 1F A0");
    EXPECT_EQ(BytesToHexText("A"), "41");
    EXPECT_EQ(BytesToHexText(""), "");
    const uint8_t Three[] = {0x41, 0x00, 0x42};
    // Two bytes make one character, low byte first here: 41 00 gives U+0041, and the odd third
    // byte is dropped.
    EXPECT_EQ(BytesToWideString(Three, 3, false), u"A");
    const uint8_t BigEndian[] = {0x00, 0x41};
    EXPECT_EQ(BytesToWideString(BigEndian, 2, true), u"A");
    // A single byte is less than one UTF-16 unit, so nothing comes out.
    EXPECT_EQ(BytesToWideString(BigEndian, 1, false), u"");
    std::string Ansi("A\0B", 3);
    ZeroToSpaceAnsi(Ansi);
    EXPECT_EQ(Ansi, "A B");
}

TEST_F(HelperTest, TabsExpandToStopsInAFixedFontAndToTheTabSizeOtherwise)
{
    // The position counts from 1: at cell 3 with stops every 8 cells, two cells are used and 6
    // remain. Without a fixed font the position is ignored and the tab takes the full 8.
    EXPECT_EQ(GetTabExpansion(8, 3, true, false, u' ').size(), 6u);
    EXPECT_EQ(GetTabExpansion(8, 3, false, false, u' ').size(), 8u);
    EXPECT_EQ(ExpandTabs(u"ab\tc", 8, true), u"ab      c");
    TATBinHexOutputOptions Options;
    Options.ShowNonPrintable = true;
    Options.IsFontOem = false;
    Options.IsFontFixed = true;
    Options.ShowCR = true;
    // The blank becomes a middle dot, and the tab at cell 3 becomes 6 cells with its sign inside:
    // 3 blanks, the sign, 2 blanks. The paragraph sign follows the text.
    EXPECT_EQ(PrepareOutputText(u"a \t", Options), u"a\u00B7   \u00BB  \u00B6");
}

TEST_F(HelperTest, FindersKeepWholeWordsAndCase)
{
    struct TCase
    {
        const char* Sub;
        const char* Text;
        bool Forward;
        bool WholeWords;
        bool CaseSens;
        bool LastBlock;
        int32_t Expected;
    };
    // Results count from 1, and 0 means not found. With LastBlock false, a whole-word match
    // touching the block's far edge in the search direction is refused, since the neighbouring
    // character is not known yet.
    const TCase Cases[] = {
        {"ab", "xab", true, true, true, false, 0}, // the match ends the block
        {"ab", "xab", true, true, true, true, 0},  // x before it is a word character
        {"ab", "x ab", true, true, true, true, 3},
        {"ab", "x ab", true, true, true, false, 0},
        {"ab", "ab x", false, true, true, false, 0}, // backward: the match starts the block
        {"ab", "ab x", false, true, true, true, 1},
        {"ab", "ab_ ab", true, true, true, true, 5}, // the underscore belongs to words
        {"ab", "xab", true, false, true, false, 2},
        {"ab", "abab", false, false, true, false, 3},
        {"ABC", "abc", true, false, false, false, 1},
        {"ABC", "abc", true, false, true, false, 0},
        {"\xC9T\xC9", "\xE9t\xE9!", true, true, false, true, 1}, // Windows-1252 É lower-cases to é
        {"", "abc", true, false, false, false, 0},
        {"abcd", "abc", true, false, false, false, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Sub) + " in " + Case.Text);
        EXPECT_EQ(FindTextAnsi(Case.Sub, Case.Text, Case.Forward, Case.WholeWords, Case.CaseSens, Case.LastBlock),
                  Case.Expected);
        // Latin-1 turns each byte into the code point of the same value, so both finders get the
        // same characters and must agree on the position.
        const std::u16string Sub = QString::fromLatin1(Case.Sub).toStdU16String();
        const std::u16string Text = QString::fromLatin1(Case.Text).toStdU16String();
        EXPECT_EQ(FindTextWide(Sub, Text, Case.Forward, Case.WholeWords, Case.CaseSens, Case.LastBlock), Case.Expected);
    }
}

TEST_F(HelperTest, WrapPositions)
{
    // The ninth character falls inside "ghi", so the line breaks after the blank at 8. With no
    // break character, as in the next check, the full count comes back.
    EXPECT_EQ(FindWrapPosition(u"abc def ghi", 9), 8);
    EXPECT_EQ(FindWrapPosition(u"abcdefghij", 4), 4);
    std::u16string Line = u"abc ";
    TrimLastBlank(Line);
    EXPECT_EQ(Line, u"abc");
}

TEST_F(HelperTest, PointsMapToDataPositionsAndBack)
{
    const QFontMetricsF Canvas = Metrics();
    const TATBinHexOutputOptions Options;
    TStrPositions Table;
    Table.Clear(1);
    const float Height = GetLineHeight(Canvas, 3);
    Table.Add(u"abcd", 100, 0, 0);
    Table.Add(u"efgh", 100, Height, 16);
    const float Cell = GetCharCellWidth(Canvas, Options, false);
    // Points are given in cells, so the expected positions do not depend on the font's pixel size.
    // 2.2 cells in lies on the third character, offset 2.
    EXPECT_EQ(Table.GetPosFromCoord(Canvas, 100 + Cell * 2.2f, 1, Options, false, true), 2);
    EXPECT_EQ(Table.GetPosFromCoord(Canvas, 100 + Cell * 1.2f, Height + 1, Options, false, true), 17);
    // Left of a run: its position, unless strict.
    EXPECT_EQ(Table.GetPosFromCoord(Canvas, 10, Height + 1, Options, false, false), 16);
    EXPECT_EQ(Table.GetPosFromCoord(Canvas, 10, Height + 1, Options, false, true), -1);
    // Below the last line: the end of the last run, unless strict.
    EXPECT_EQ(Table.GetPosFromCoord(Canvas, 110, 3 * Height, Options, false, false), 20);
    EXPECT_EQ(Table.GetPosFromCoord(Canvas, 110, 3 * Height, Options, false, true), -1);
    float X = 0, Y = 0;
    // Position 18 is two characters into the run that starts at 16, hence two cells right of X 100
    // on the second line.
    ASSERT_TRUE(Table.GetCoordFromPos(Canvas, 18, Options, false, X, Y));
    EXPECT_FLOAT_EQ(X, 100 + 2 * Cell);
    EXPECT_FLOAT_EQ(Y, Height);
    // The runs cover 0 to 3 and 16 to 19, so 40 belongs to neither.
    EXPECT_FALSE(Table.GetCoordFromPos(Canvas, 40, Options, false, X, Y));
    // Runs beyond 200 are dropped.
    for (int32_t I = 0; I < 300; I++)
        Table.Add(u"x", 0, 0, I);
    // Two runs are already in the table, so only the first 198 of the 300 fit.
    EXPECT_EQ(Table.Count(), TStrPositions::cMaxEntries);
}
