// Tests of the hex and text view control: the drawn lines against xxd's dump of a sparse file,
// the paged window (reads counted through the data callback), offsets, sector rules, encodings
// in the text column, jumps, and the empty and closed states.
#include "ATBinHex.h"

#include "UiTestSupport.h"
#include "e_uGlobals.h"
#include "uComboBox.h"
#include "uFunctions.h"
#include "uPopupMenu.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

// One drawn line taken apart by the measured layout: offset, the bytes' hex digits, the text
// column's characters.
struct TLine
{
    // The digits as drawn, leading zeros included, so tests can check the width as well as the
    // value they get by parsing it in base 16.
    QString Offset;
    // One two-digit entry per byte; a line on which the data ends holds fewer entries than the
    // others.
    std::vector<QString> Hex;
    QString Text;
};

// Feeds a shown control through OnReadBuffer, so that each byte it asks for comes from ByteAt and
// each request is logged in Reads. Tests then compare the log, the view state and the page taken
// apart by DrawnLines.
class BinHexTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        Hex = std::make_unique<TATBinHex>();
        Hex->resize(900, 420);
        // Qt reports the children of a hidden window as not visible, so the tests that ask whether
        // the surface or a scroll bar is visible need the control shown.
        Hex->show();
    }
    void TearDown() override
    {
        // Hex is declared before ByteAt, Data and Reads, so left to the destructor it would be
        // destroyed after them, while its callback still refers to them through this.
        Hex.reset();
        TUiTest::TearDown();
    }

    // Data of ASize bytes from AByteAt, every read recorded.
    void Feed(int64_t ASize, std::function<uint8_t(int64_t)> AByteAt)
    {
        // Set before OpenBuf, which already reads the first window through the callback.
        ByteAt = std::move(AByteAt);
        // The ASize of the lambda is the size of one read and hides Feed's ASize, the size of the
        // whole data.
        Hex->OnReadBuffer = [this](int64_t APosition, uint8_t* ABuffer, int32_t ASize, int32_t& AReadSize) {
            // Logs the bytes wanted, before any are delivered, so the log shows what the control
            // asked for.
            Reads.push_back({APosition, ASize});
            // There is no check against the end of the data: the callback's contract is that the
            // control asks for nothing past it, and FeedBytes relies on that when it indexes Data
            // directly.
            for (int32_t I = 0; I < ASize; I++)
                ABuffer[I] = ByteAt(APosition + I);
            AReadSize = ASize;
            return ASize > 0;
        };
        // A fatal assertion in a helper leaves only the helper: the test goes on after a failed
        // Feed, though it is marked as failed.
        ASSERT_TRUE(Hex->OpenBuf(ASize, true));
    }
    void FeedBytes(const std::string& ABytes)
    {
        // The bytes are kept in a member because the callback reads them again whenever the window
        // moves, long after a temporary argument is gone.
        Data = ABytes;
        Feed(static_cast<int64_t>(Data.size()), [this](int64_t APos) { return static_cast<uint8_t>(Data[APos]); });
    }

    // The page's lines as drawn, in the drawing's own units: hex digits sit at whole digit
    // widths from the hex column, characters in cells of the cell width from the text column.
    std::vector<TLine> DrawnLines() const
    {
        // The layout is counted in digit widths after a left margin of 2. With 8 offset digits and
        // 16 bytes a line, X0 is 2 + 9 * D, the first hex digit stands at 2 + 10 * D, the hex part
        // takes 3 * 16 + 1 = 49 columns up to 2 + 59 * D, and the text column starts at 2 + 60 *
        // D.
        const float D = Hex->FontWidthDigits();
        const int32_t N = Hex->HexOffsetLen();
        const int32_t W = Hex->BytesPerLine();
        const float X0 = 2 + (N + 1) * D;
        const float XT = 2 + (N + 3 * W + 4) * D;
        const float Cell = Hex->CharCellWidth();
        std::map<int, TLine> Lines;
        // Keyed by row and column, so the result does not depend on the order in which the page
        // was drawn or on how a line was split into pieces, for example at the edge of a
        // selection.
        std::map<int, std::map<int, QChar>> HexGrid, TextGrid;
        for (const TATBinHex::TDrawnText& Item : Hex->DrawnTexts()) {
            // Rounded rather than cut, since Y is a float product and may lie just below a whole
            // multiple of the line height.
            const int Row = static_cast<int>(std::lround(Item.Y / Hex->FontHeight()));
            // The left edge of a piece decides its column: before X0 it is the offset, up to one
            // digit width before the text column it is hex, the rest is text.
            if (Item.X < X0) {
                Lines[Row].Offset = Item.Text;
            } else if (Item.X < XT - D) {
                // Column 0 is the first digit, one digit width right of X0. The high digit of byte
                // 8 stands at X0 + 26 * D and gives column 25.
                const int Column = static_cast<int>(std::lround((Item.X - X0 - D) / D));
                // A piece may span several bytes with blanks between them. The blanks are left out
                // because the rebuilding below takes a filled column for a digit.
                for (int K = 0; K < Item.Text.size(); K++)
                    if (Item.Text[K] != ' ')
                        HexGrid[Row][Column + K] = Item.Text[K];
            } else {
                // Characters stand in cells of their own width, which may differ from a digit's.
                // The 0.01 makes up for float error: a quotient of 7.9999 still gives cell 8, not
                // 7.
                const int First = static_cast<int>(std::floor((Item.X - XT) / Cell + 0.01));
                for (int K = 0; K < Item.Text.size(); K++)
                    TextGrid[Row][First + K] = Item.Text[K];
            }
        }
        std::vector<TLine> Result;
        // The map is ordered by row, so the lines come out from top to bottom. A row without an
        // offset has no entry here and is left out of the result.
        for (auto& [Row, Line] : Lines) {
            for (int32_t J = 0; J < W; J++) {
                // Three columns a byte, plus one for the wider gap in the middle of the line: byte
                // 7 starts at column 21, byte 8 at column 25.
                const int Column = 3 * J + (J >= W / 2 ? 1 : 0);
                // A byte counts only with both of its digits drawn. Asking by count first keeps
                // the indexing from inserting empty characters for the bytes missing on a short
                // last line.
                if (HexGrid[Row].count(Column) && HexGrid[Row].count(Column + 1))
                    Line.Hex.push_back(QString(HexGrid[Row][Column]) + HexGrid[Row][Column + 1]);
            }
            // Characters are joined in column order, and an empty cell leaves no blank in the
            // result.
            for (auto& [Column, Char] : TextGrid[Row])
                Line.Text += Char;
            Result.push_back(Line);
        }
        return Result;
    }

    std::unique_ptr<TATBinHex> Hex;
    // The value of the byte at an absolute position in the data, asked for byte by byte during a
    // read.
    std::function<uint8_t(int64_t)> ByteAt;
    // Backs ByteAt when the data came through FeedBytes; Feed alone leaves it untouched.
    std::string Data;
    struct TRead
    {
        int64_t Position;
        int32_t Size;
    };
    // Grows with each call of the callback. Tests clear it just before the step whose reads they
    // count.
    std::vector<TRead> Reads;
};

// xxd's lines: offset, the 16 hex bytes, the text column.
std::vector<TLine> XxdLines(const std::string& AFile, int64_t AOffset, int64_t ALength)
{
    // Upper case digits in groups of one byte, 16 a line, to match the control's layout. At the
    // end of the file xxd prints what is left, so fewer lines than asked for may come back.
    std::string Output;
    RunCommand("xxd -u -g1 -c16 -s " + std::to_string(AOffset) + " -l " + std::to_string(ALength) + " " + AFile,
               &Output);
    std::vector<TLine> Result;
    std::istringstream Lines(Output);
    std::string Text;
    while (std::getline(Lines, Text)) {
        TLine Line;
        const size_t Colon = Text.find(':');
        Line.Offset = QString::fromStdString(Text.substr(0, Colon));
        // "OFFSET: 41 42 ... 50  ABC...": the hex part is 16 x 3 characters after ": ".
        const std::string HexPart = Text.substr(Colon + 2, 16 * 3);
        // Splitting at blanks drops the padding xxd puts in place of missing bytes, so a short
        // line gives a short Hex, as in DrawnLines.
        std::istringstream Bytes(HexPart);
        std::string Byte;
        while (Bytes >> Byte)
            Line.Hex.push_back(QString::fromStdString(Byte));
        // Sixteen groups of two digits and a blank make 48 characters, and one more blank
        // separates them from the text; the text therefore starts 2 + 48 + 1 characters after the
        // colon.
        Line.Text = QString::fromStdString(Text.substr(Colon + 2 + 16 * 3 + 1));
        Result.push_back(Line);
    }
    return Result;
}

} // namespace

TEST_F(BinHexTest, EachDrawnLineOfASparseFileEqualsXxd)
{
    VELMORA_NEED_TOOL("xxd");
    VELMORA_NEED_TOOL("truncate");
    TTempDir Dir;
    const std::string File = (Dir.Path() / "sparse.img").string();
    // Beyond the range of 32 bits: the size is 0x2540BE400, nine hex digits, for which the control
    // draws ten. It is also a multiple of 16, so the last line is a full one.
    const int64_t Size = 10000000000;
    // The markers cover control characters, a start off the line boundary (4099 is 4096 + 3), a
    // place past 4 GiB and the end. The text at Size - 21 is 20 bytes long, so the very last byte
    // stays zero. The last marker needs its explicit length because it contains a zero byte.
    const std::vector<std::pair<int64_t, std::string>> Markers = {{0, "VELMORA\tHEX\x01VIEW"},
                                                                  {4099, "unaligned marker ~}|{"},
                                                                  {5000000000, "middle of the file"},
                                                                  {Size - 21, "the last bytes here."},
                                                                  {Size - 300, std::string("\x7E\x20\x00\x1F", 4)}};
    // The file is all hole at first, so its ten billion bytes take next to no disk space where the
    // file system supports sparse files.
    ASSERT_EQ(RunCommand("truncate -s " + std::to_string(Size) + " " + File), 0);
    for (const auto& [Offset, Text] : Markers) {
        const std::string Bytes = Dir.Path() / ("m" + std::to_string(Offset));
        FILE* Out = std::fopen(Bytes.c_str(), "wb");
        std::fwrite(Text.data(), 1, Text.size(), Out);
        std::fclose(Out);
        // With bs=1 the seek counts bytes. Without conv=notrunc dd would cut the file off right
        // after the marker.
        ASSERT_EQ(RunCommand("dd if=" + Bytes + " of=" + File + " bs=1 seek=" + std::to_string(Offset) +
                             " conv=notrunc status=none"),
                  0);
    }
    const int Handle = ::open(File.c_str(), O_RDONLY);
    ASSERT_GE(Handle, 0);
    // pread takes the position with each call and keeps no file offset between calls. The handle
    // has to stay open through all the jumps, since a jump may load a new window.
    Feed(Size, [Handle](int64_t APos) {
        uint8_t Byte = 0;
        return ::pread(Handle, &Byte, 1, APos) == 1 ? Byte : uint8_t(0);
    });
    EXPECT_EQ(Hex->HexOffsetLen(), 10);
    // The second view starts on the line with the marker at 4099, the third two lines above the
    // one at 5000000000. Size - 1 cannot be the top of a full page, so there the view stays on the
    // last page.
    for (int64_t Offset : {int64_t(0), int64_t(4096), int64_t(5000000000) - 32, Size - 320, Size - 1}) {
        SCOPED_TRACE("view at " + std::to_string(Offset));
        Hex->GoToByte(Offset, true);
        const std::vector<TLine> Ours = DrawnLines();
        ASSERT_FALSE(Ours.empty());
        // The position comes from the page itself, since near the end the view does not start at
        // the byte asked for.
        const int64_t First = Ours.front().Offset.toLongLong(nullptr, 16);
        const std::vector<TLine> Theirs = XxdLines(File, First, int64_t(Ours.size()) * 16);
        ASSERT_EQ(Ours.size(), Theirs.size());
        for (size_t I = 0; I < Ours.size(); I++) {
            SCOPED_TRACE("line " + Ours[I].Offset.toStdString());
            EXPECT_EQ(Ours[I].Offset.size(), 10);
            EXPECT_EQ(Ours[I].Offset, Ours[I].Offset.toUpper());
            // Compared as numbers because xxd pads its offsets to a different width than the
            // control.
            EXPECT_EQ(Ours[I].Offset.toLongLong(nullptr, 16), Theirs[I].Offset.toLongLong(nullptr, 16));
            EXPECT_EQ(Ours[I].Hex, Theirs[I].Hex);
            EXPECT_EQ(Ours[I].Text.toStdString(), Theirs[I].Text.toStdString());
        }
    }
    ::close(Handle);
}

TEST_F(BinHexTest, OneWindowIsReadPerMoveOutsideItsMiddleAndTheEndsOf2TBAreReachable)
{
    const int64_t Size = 2000000000000;
    // The period of 251 shares no factor with a line of 16 bytes or a third of the window, so
    // bytes shown from the wrong place differ: a shift of 60000 changes the value by 60000 % 251 =
    // 11.
    Feed(Size, [](int64_t APos) { return static_cast<uint8_t>(APos % 251); });
    // The window, and the two bytes of a byte-order mark.
    ASSERT_EQ(Reads.size(), 2u);
    EXPECT_EQ(Reads[0].Position, 0);
    // Equal to 3 x 200 x 300, three times cMaxLinesInPage lines of the default maximum length. The
    // steps below work with its thirds of 60000 bytes.
    EXPECT_EQ(Reads[0].Size, 180000);
    EXPECT_EQ(Reads[1].Position, 0);
    EXPECT_EQ(Reads[1].Size, 2);
    EXPECT_EQ(Hex->BufferAllocSize(), 180000);
    EXPECT_EQ(Hex->HexOffsetLen(), 12);
    // Line by line through the first two thirds: no read until the view leaves them.
    Reads.clear();
    QKeyEvent Down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    // sendEvent delivers the key before it returns, so the view position can be checked without
    // running the event loop.
    for (int I = 0; I < 20; I++)
        QCoreApplication::sendEvent(Hex->Surface(), &Down);
    EXPECT_EQ(Hex->ViewPos(), 20 * 16);
    Hex->GoToByte(120000 - 16 * 10, true);
    // Starts at 119840 and stops at 119984, the last line start inside the first two thirds. The
    // next key press moves the view to 120000 and must cause the read.
    while (Hex->ViewPos() + 16 < 120000)
        QCoreApplication::sendEvent(Hex->Surface(), &Down);
    EXPECT_TRUE(Reads.empty());
    QCoreApplication::sendEvent(Hex->Surface(), &Down);
    // The new window starts a third before the view; only the part the old one lacks is read.
    ASSERT_EQ(Reads.size(), 1u);
    EXPECT_EQ(Hex->BufferPos(), Hex->ViewPos() - 60000);
    // With the view at 120000 the window moves to 60000. The old one ended at 180000, so the 60000
    // bytes from there on are all that is missing.
    EXPECT_EQ(Reads[0].Position, Hex->BufferPos() + 120000);
    EXPECT_EQ(Reads[0].Size, Hex->ViewPos() - 60000);
    // Recomputes each byte from its position in the data, so a window moved with its kept part in
    // the wrong place shows up as a mismatch.
    auto PageMatches = [&] {
        const std::vector<TLine> Lines = DrawnLines();
        for (size_t I = 0; I < Lines.size(); I++)
            for (size_t J = 0; J < Lines[I].Hex.size(); J++)
                if (Lines[I].Hex[J].toInt(nullptr, 16) != (Hex->ViewPos() + int64_t(I) * 16 + int64_t(J)) % 251)
                    return false;
        // An empty page must not pass merely because the loops found nothing to compare.
        return !Lines.empty();
    };
    EXPECT_TRUE(PageMatches());
    // Back up again: the window moves back, reading what lies before it.
    Reads.clear();
    Hex->GoToByte(1000, true);
    ASSERT_EQ(Reads.size(), 1u);
    EXPECT_EQ(Reads[0].Position, 0);
    EXPECT_TRUE(PageMatches());
    // The last page, by a jump and by the scroll bar.
    Reads.clear();
    Hex->GoToByte(Size - 1, true);
    // A jump to the last byte does not put that byte on top: the view stops where the last line of
    // the data is the bottom line of a full page.
    EXPECT_EQ(Hex->ViewPos(), (Hex->LinesTotal() - Hex->LinesInPage()) * 16);
    EXPECT_TRUE(Hex->ViewAtEnd());
    ASSERT_EQ(Reads.size(), 1u);
    EXPECT_LE(Reads[0].Size, 180000);
    const std::vector<TLine> Last = DrawnLines();
    ASSERT_FALSE(Last.empty());
    // The size is a multiple of 16, so the last line starts exactly 16 bytes before the end.
    EXPECT_EQ(Last.back().Offset, QString::number(Size - 16, 16).toUpper().rightJustified(12, '0'));
    EXPECT_EQ(Last.back().Hex.size(), 16u);
    EXPECT_EQ(Last.back().Hex.back(), QString::number((Size - 1) % 251, 16).toUpper().rightJustified(2, '0'));
    ASSERT_TRUE(Hex->VScrollBar()->isVisible());
    // The bar has a fixed scale of 10000 instead of one step a line: the data has 125,000,000,000
    // lines, more than the int values of a QScrollBar can count.
    EXPECT_EQ(Hex->VScrollBar()->maximum() + Hex->VScrollBar()->pageStep(), 10000);
    Hex->VScrollBar()->setValue(0);
    EXPECT_EQ(Hex->ViewPos(), 0);
    EXPECT_EQ(DrawnLines().front().Offset, "000000000000");
    // One step stands for 12,500,000 lines here, so positions between are coarse, but both ends of
    // the bar must land exactly on the first and the last page.
    Hex->VScrollBar()->setValue(Hex->VScrollBar()->maximum());
    EXPECT_EQ(Hex->ViewPos(), (Hex->LinesTotal() - Hex->LinesInPage()) * 16);
    for (const TRead& Read : Reads)
        EXPECT_LE(Read.Size, 180000);
}

TEST_F(BinHexTest, OffsetDigitsFollowTheDataSize)
{
    const struct
    {
        int64_t Size;
        // The count has a floor of 8 and is even in all these cases: 1000 needs three digits and
        // gets 8, while 2000000000000 and 1 << 40 need eleven and get 12.
        int32_t Digits;
    } Cases[] = {{1000, 8}, {10000000000, 10}, {2000000000000, 12}, {int64_t(1) << 40, 12}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Size);
        Feed(Case.Size, [](int64_t) { return uint8_t(0); });
        EXPECT_EQ(Hex->HexOffsetLen(), Case.Digits);
        const std::vector<TLine> Lines = DrawnLines();
        ASSERT_GE(Lines.size(), 2u);
        // The second line starts at byte 16, which is 10 in hex, padded to the full width.
        EXPECT_EQ(Lines[1].Offset, QString("10").rightJustified(Case.Digits, '0'));
    }
}

TEST_F(BinHexTest, SectorRulesFollowEverySectorButTheLast)
{
    Hex->resize(900, 2600);
    QCoreApplication::processEvents();
    const struct
    {
        int64_t Size;
        int32_t BytesPerSector;
        std::vector<int32_t> Rules;
    } Cases[] = {{1000, 512, {}}, {2048, 512, {32, 64, 96}}, {2048, 520, {}}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Size) + " bytes, sectors of " + std::to_string(Case.BytesPerSector));
        Hex->SetBytesPerSector(Case.BytesPerSector);
        FeedBytes(std::string(static_cast<size_t>(Case.Size), 'x'));
        Hex->Redraw();
        EXPECT_EQ(Hex->DrawnRules(), Case.Rules);
        int64_t Sector = -1;
        // The two answers go together in these cases: where no rules are drawn there is no current
        // sector to report either.
        EXPECT_EQ(Hex->GetCurrentSector(Sector), !Case.Rules.empty());
    }
    EXPECT_EQ(Hex->LinesPerSector(), 0);
    Hex->SetBytesPerSector(4096);
    // Follows from the line width alone, 4096 / 16, although the data loaded at this point is only
    // 2048 bytes long.
    EXPECT_EQ(Hex->LinesPerSector(), 256);
}

TEST_F(BinHexTest, TheTextColumnShowsTheEncoding)
{
    // Five bytes and eleven zeros fill exactly one line. The explicit length keeps the array
    // constructor in step with the literal's count.
    FeedBytes(std::string("A\x09\x98z\xE9", 5) + std::string(11, '\0'));
    std::vector<TLine> Lines = DrawnLines();
    ASSERT_EQ(Lines.size(), 1u);
    // The tab, the byte 0x98 and the zeros all show as dots; 0xE9 is a printable letter in this
    // encoding.
    EXPECT_EQ(Lines[0].Text, QString::fromUtf16(u"A..z\u00E9...........").left(16));
    // UTF-16 in the hex mode: 16 bytes and 8 characters a line; a leading FE FF reads big-endian.
    Hex->SetTextEncoding(vEncUnicodeLE);
    FeedBytes(std::string("\xFE\xFF\x00\x41\x00\x42", 6) + std::string(26, '\0'));
    // The byte-order mark in the data wins over the little-endian encoding chosen just before.
    EXPECT_EQ(Hex->FileUnicodeFormat(), vbUnicodeFmtBE);
    Lines = DrawnLines();
    ASSERT_EQ(Lines.size(), 2u);
    EXPECT_EQ(Lines[0].Hex.size(), 16u);
    EXPECT_EQ(Lines[0].Text.size(), 8);
    // The mark itself takes the first character cell, so the letters are found from index 1.
    EXPECT_EQ(Lines[0].Text.mid(1, 2), "AB");
}

TEST_F(BinHexTest, JumpsStayInsideTheData)
{
    FeedBytes(std::string(100000, 'a'));
    Hex->GoToByte(50000, true);
    const int64_t At = Hex->ViewPos();
    // Rounds down to the start of a line; 50000 is exactly 3125 lines, so here the view starts at
    // the byte itself.
    EXPECT_EQ(At, 50000 / 16 * 16);
    // A relative jump of -5 lines leaves the view where it is, while the relative jump of -16
    // bytes after it moves the view back by one line.
    Hex->GoToLine(-5, false);
    EXPECT_EQ(Hex->ViewPos(), At);
    Hex->GoToByte(-16, false);
    EXPECT_EQ(Hex->ViewPos(), At - 16);
    Hex->GoToByte(10000000, true);
    EXPECT_EQ(Hex->ViewPos(), (Hex->LinesTotal() - Hex->LinesInPage()) * 16);
    Hex->SetBytesPerSector(512);
    Hex->GoToSector(3, true);
    EXPECT_EQ(Hex->ViewPos(), 3 * 512);
    int64_t Sector = 0;
    ASSERT_TRUE(Hex->GetCurrentSector(Sector));
    EXPECT_EQ(Sector, 3);
}

TEST_F(BinHexTest, EmptyAndClosedStates)
{
    Feed(0, [](int64_t) { return uint8_t(0); });
    EXPECT_FALSE(Hex->Surface()->isVisible());
    EXPECT_FALSE(Hex->VScrollBar()->isVisible());
    EXPECT_FALSE(Hex->HScrollBar()->isVisible());
    // Two bytes make a character in this encoding, so data of a single byte has nothing to show
    // and is treated like empty data.
    Hex->SetTextEncoding(vEncUnicodeBE);
    Feed(1, [](int64_t) { return uint8_t(0x41); });
    EXPECT_FALSE(Hex->Surface()->isVisible());
    Hex->SetTextEncoding(vEncANSI);
    FeedBytes(std::string(5000, 'a'));
    EXPECT_TRUE(Hex->Surface()->isVisible());
    // With sectors set and data loaded, the missing sector checked below comes from Close and not
    // from the settings.
    Hex->SetBytesPerSector(512);
    Hex->Close(true);
    int64_t Sector = 0;
    EXPECT_FALSE(Hex->GetCurrentSector(Sector));
    EXPECT_EQ(Hex->FileSize(), 0);
    // A failed read draws an empty page and says so.
    Hex->OnReadBuffer = [](int64_t, uint8_t*, int32_t, int32_t& AReadSize) {
        AReadSize = 0;
        return false;
    };
    // Opening succeeds even though the first read fails; the failure is reported through
    // FileReadOK.
    EXPECT_TRUE(Hex->OpenBuf(5000, true));
    EXPECT_FALSE(Hex->FileReadOK());
    EXPECT_TRUE(Hex->DrawnTexts().empty());
    EXPECT_FALSE(Hex->VScrollBar()->isVisible());
}

// A long text line wraps after the last blank that fits, losing that blank; a line without
// blanks is cut where the width ends; switching wrapping on scrolls back to the left edge and
// hides the horizontal bar.
TEST_F(BinHexTest, TextWrapCutsLongLinesAfterABlankThatFits)
{
    std::string Words;
    for (int I = 0; I < 60; I++)
        Words += "word" + std::to_string(I) + " ";
    // The last blank would be missing from the line rebuilt below, so it is taken off here. That
    // leaves 409 characters: ten words of 5, fifty of 6 and 59 blanks.
    Words.pop_back();
    FeedBytes(Words + "\n" + std::string(400, 'x') + "\n");
    Hex->SetMode(vbmodeText);
    ASSERT_TRUE(Hex->HScrollBar()->isVisible()) << "an unwrapped line wider than the view";
    // Scrolled half way first, so that the value of 0 after switching to wrapping shows a real
    // return to the left edge.
    Hex->HScrollBar()->setValue(Hex->HScrollBar()->maximum() / 2);
    Hex->SetTextWrap(true);
    EXPECT_EQ(Hex->HScrollBar()->value(), 0);
    EXPECT_FALSE(Hex->HScrollBar()->isVisible());
    std::vector<QString> Lines;
    for (const TATBinHex::TDrawnText& Item : Hex->DrawnTexts()) {
        Lines.push_back(Item.Text);
        // The right edge of each piece, taken as one digit width a character, must stay within the
        // control.
        EXPECT_LE(Item.X + Hex->FontWidthDigits() * Item.Text.size(), Hex->width()) << Item.Text.toStdString();
    }
    // The words' line, rebuilt from its pieces; then the pieces of the blank-less line.
    QString Rebuilt;
    size_t I = 0;
    for (; I < Lines.size() && Lines[I].startsWith(QStringLiteral("word")); I++) {
        EXPECT_FALSE(Lines[I].endsWith(QLatin1Char(' '))) << Lines[I].toStdString();
        // Each wrap dropped one blank, so joining the pieces with one blank must give back the
        // original line exactly.
        Rebuilt += (Rebuilt.isEmpty() ? QString() : QStringLiteral(" ")) + Lines[I];
    }
    EXPECT_GE(I, 2u) << "the line wraps";
    EXPECT_EQ(Rebuilt.toStdString(), Words);
    qsizetype Cut = 0;
    for (; I < Lines.size() && Lines[I].startsWith(QLatin1Char('x')); I++)
        Cut += Lines[I].size();
    // The pieces of the unbroken run must add up to its full length: no character is lost or
    // repeated at a cut.
    EXPECT_EQ(Cut, 400);
}

// A burst of size changes draws nothing while it lasts and one page, of the new height, once the
// size settles.
TEST_F(BinHexTest, AResizeRedrawsOnceAfterTheSizeSettles)
{
    FeedBytes(std::string(100000, 'r'));
    ASSERT_TRUE(Hex->VScrollBar()->isVisible());
    const int64_t Before = Hex->PagesDrawn();
    const int32_t LinesBefore = Hex->LinesInPage();
    // Three sizes in a row without going back to the event loop, so a timer restarted by each
    // change cannot fire in between.
    for (int Height : {300, 500, 700})
        Hex->resize(900, Height);
    EXPECT_EQ(Hex->PagesDrawn(), Before) << "nothing is drawn while the size changes";
    ASSERT_TRUE(WaitUntil([&] { return Hex->PagesDrawn() > Before; }));
    // Gives a second, superfluous redraw the chance to happen before the pages are counted.
    for (int I = 0; I < 5; I++)
        QCoreApplication::processEvents();
    EXPECT_EQ(Hex->PagesDrawn(), Before + 1);
    EXPECT_GT(Hex->LinesInPage(), LinesBefore);
    const qreal Scale = Hex->Bitmap().devicePixelRatio();
    // The bitmap is measured in device pixels, so its height is divided by the scale before it is
    // compared with the surface's.
    EXPECT_EQ(std::lround(Hex->Bitmap().height() / Scale), Hex->Surface()->height());
    // Every line of the taller page was drawn: one offset each, at x 2, the part-shown last one too.
    int32_t Offsets = 0;
    for (const TATBinHex::TDrawnText& Item : Hex->DrawnTexts())
        Offsets += Item.X == 2 && Item.Text.size() == Hex->HexOffsetLen();
    // LinesInPage counts whole lines only; the extra one is the line cut off by the lower edge.
    EXPECT_EQ(Offsets, Hex->LinesInPage() + 1);
}

// ---------------------------------------------------------------------------------------------
// Selection, clipboard, menu, encodings list and hints
// ---------------------------------------------------------------------------------------------

namespace {

// Adds a captured clipboard, a clock moved by hand and a log of selection events. TextPoint and
// its callers assume lines of 16 bytes with one character cell a byte.
class BinHexSelectionTest : public BinHexTest
{
protected:
    void SetUp() override
    {
        BinHexTest::SetUp();
        // Copies end up in a member, so the tests depend on no system clipboard.
        OnSetClipboardText = [this](const std::string& AText) {
            Clipboard = AText;
            Copies++;
        };
        // Whether two clicks make a double click then depends on Clock alone and not on how fast
        // the test runs.
        Hex->SetClock([this] { return Clock; });
        Hex->OnSelectionChange = [this](TATBinHex* ASender) {
            Events.push_back({ASender->SelStart(), ASender->SelLength()});
        };
    }
    void TearDown() override
    {
        // The lambda holds this, so it must not stay behind in the hook once the fixture is gone.
        OnSetClipboardText = nullptr;
        BinHexTest::TearDown();
    }
    // The middle of the text cell of byte AOffset, on the surface.
    QPoint TextPoint(int64_t AOffset) const
    {
        const float D = Hex->FontWidthDigits();
        const int32_t N = Hex->HexOffsetLen();
        const float XT = 2 + (N + 3 * 16 + 4) * D;
        // Counted from the top of the view, so the byte has to lie on the page shown at the
        // moment.
        const int64_t Line = (AOffset - Hex->ViewPos()) / 16;
        return QPoint(static_cast<int>(XT + ((AOffset % 16) + 0.5f) * Hex->CharCellWidth()),
                      static_cast<int>(Line * Hex->FontHeight() + Hex->FontHeight() / 2));
    }
    void Click(int64_t AOffset, Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        QTest::mouseClick(Hex->Surface(), Qt::LeftButton, AModifiers, TextPoint(AOffset));
    }
    void Key(int AKey, Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        QTest::keyClick(Hex->Surface(), static_cast<Qt::Key>(AKey), AModifiers);
    }

    // A start value that no copy produces, so that a copy of empty text can be told from no copy
    // at all.
    std::string Clipboard = "untouched";
    int Copies = 0;
    int64_t Clock = 100000;
    // Start and length as seen from inside the callback, which may differ from what the control
    // reports afterwards.
    std::vector<std::pair<int64_t, int64_t>> Events;
};

} // namespace

TEST_F(BinHexSelectionTest, SelectionRequestsAreCheckedAndScrolledTo)
{
    FeedBytes(std::string(100000, 'a'));
    Hex->SetSelection(16, 4);
    ASSERT_EQ(Events.size(), 1u);
    Hex->SetSelection(16, 4);
    EXPECT_EQ(Events.size(), 1u) << "the same selection again raises nothing";
    Hex->SetSelection(100000, 4);
    EXPECT_EQ(Hex->SelStart(), 16) << "a start beyond the last byte is ignored";
    Hex->SetSelection(99990, 50);
    // Only the bytes from 99990 to 99999 exist, so a length of 50 is cut to 10.
    EXPECT_EQ(Hex->SelLength(), 10);
    // The range lay below the page: its cursor line (the last one) is now the bottom line.
    EXPECT_EQ(Hex->ViewPos() / 16 + Hex->LinesInPage() - 1, 99999 / 16);
    const int64_t At = Hex->ViewPos();
    Hex->SetSelection(At + 16, 16);
    EXPECT_EQ(Hex->ViewPos(), At) << "a range on the page needs no scrolling";
    Events.clear();
    Hex->SelectNone();
    ASSERT_EQ(Events.size(), 1u);
    // The callback sees a start of 0, and the -1 that means no selection is in place once
    // SelectNone has returned.
    EXPECT_EQ(Events[0], std::make_pair(int64_t(0), int64_t(0)));
    EXPECT_EQ(Hex->SelStart(), -1);
}

TEST_F(BinHexSelectionTest, CopyingAsHexAndAsText)
{
    FeedBytes(std::string("ABC\x41\x00\x42", 6) + std::string(26, '\0'));
    Hex->SetSelection(0, 3);
    Hex->CopyToClipboard(true);
    EXPECT_EQ(Clipboard, "41 42 43");
    Hex->SetSelection(3, 3);
    Hex->CopyToClipboard(false);
    // A zero byte becomes a blank in copied text, while the hex copy keeps it as 00.
    EXPECT_EQ(Clipboard, "A B");
    // Ctrl+Shift+C copies as hex, Ctrl+C and Ctrl+Insert as text.
    Key(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Clipboard, "41 00 42");
    Key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(Clipboard, "A B");
    // Emptied so that the result of Ctrl+Insert cannot be the text left from Ctrl+C.
    Clipboard.clear();
    Key(Qt::Key_Insert, Qt::ControlModifier);
    EXPECT_EQ(Clipboard, "A B");
    Hex->SelectNone();
    Hex->CopyToClipboard(false);
    // Copying without a selection hands over empty text instead of leaving the earlier copy in
    // place.
    EXPECT_EQ(Clipboard, "");
}

TEST_F(BinHexSelectionTest, UnderUtf8CopiesTakeTheBytesAsTheyAre)
{
    FeedBytes(std::string("caf\xC3\xA9 \xE2\x82\xAC!", 10) + std::string(22, ' '));
    Hex->SetTextEncoding(vEncUnicode8);
    // Selections count bytes, not characters: these 10 bytes are 7 characters.
    Hex->SetSelection(0, 10);
    Hex->CopyToClipboard(true);
    EXPECT_EQ(Clipboard, "63 61 66 C3 A9 20 E2 82 AC 21");
    Hex->CopyToClipboard(false);
    EXPECT_EQ(Clipboard, "caf\xC3\xA9 \xE2\x82\xAC!");
}

TEST_F(BinHexSelectionTest, ACopyIsCappedBeforeItIsRead)
{
    const int64_t Size = 20 << 20;
    Feed(Size, [](int64_t APos) { return static_cast<uint8_t>('a' + APos % 26); });
    Hex->SelectAll();
    EXPECT_EQ(Hex->SelLength(), Size);
    Reads.clear();
    Hex->CopyToClipboard(false);
    ASSERT_EQ(Reads.size(), 1u);
    // The selection of 20 MiB is cut to the default limit of 16 MiB before the data is asked for,
    // so the bytes beyond it are not read at all.
    EXPECT_EQ(Reads[0].Size, 16 << 20);
    EXPECT_EQ(Clipboard.size(), size_t(16) << 20);
    Hex->SetMaxClipboardDataSizeMb(1);
    // The limit is kept between 8 and 256, so 1 is raised to 8.
    EXPECT_EQ(Hex->MaxClipboardDataSizeMb(), 8);
}

TEST_F(BinHexSelectionTest, DoubleAndTripleClicksSelectAWordAndATextLine)
{
    FeedBytes(std::string("xx foo_bar(1) yy\r\nnext") + std::string(10, '\n'));
    // foo_bar(1) starts at 3; a click on its "b".
    Click(8);
    EXPECT_EQ(Hex->SelStart(), -1);
    // Well within the double-click time, so this press counts as the second one and the next as
    // the third.
    Clock += 10;
    Click(8);
    EXPECT_EQ(Hex->SelStart(), 3);
    // The underscore belongs to the word and the parenthesis ends it: bytes 3 to 9.
    EXPECT_EQ(Hex->SelLength(), 7) << "foo_bar";
    Clock += 10;
    Click(8);
    EXPECT_EQ(Hex->SelStart(), 0);
    EXPECT_EQ(Hex->SelLength(), 16) << "the text line up to its break, past the drawn line";
    // A press after the double-click time starts afresh; Shift+click selects up to it.
    Clock += QApplication::doubleClickInterval() + 1;
    Click(1);
    EXPECT_EQ(Hex->SelStart(), -1);
    Clock += QApplication::doubleClickInterval() + 1;
    Click(20, Qt::ShiftModifier);
    EXPECT_EQ(Hex->SelStart(), 1);
    // The byte clicked with Shift is left out: the selection runs from byte 1 to byte 19.
    EXPECT_EQ(Hex->SelLength(), 19);
}

TEST_F(BinHexSelectionTest, ShiftKeysExtendTheSelection)
{
    FeedBytes(std::string(64, 'a'));
    Key(Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(Hex->SelStart(), -1) << "no selection, nothing to extend";
    Hex->SetSelection(20, 3);
    Key(Qt::Key_End, Qt::ShiftModifier);
    // Extended to the end of the drawn line, byte 31, and not to the end of the data: 32 - 20 =
    // 12.
    EXPECT_EQ(std::make_pair(Hex->SelStart(), Hex->SelLength()), std::make_pair(int64_t(20), int64_t(12)));
    Key(Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(Hex->SelLength(), 13);
    Key(Qt::Key_Home, Qt::ShiftModifier | Qt::ControlModifier);
    // The anchor stays at byte 20 while the moving end goes to 0, so the selection turns over and
    // now ends just before the anchor.
    EXPECT_EQ(std::make_pair(Hex->SelStart(), Hex->SelLength()), std::make_pair(int64_t(0), int64_t(20)));
    Key(Qt::Key_End, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_EQ(Hex->SelStart() + Hex->SelLength(), 64);
    Key(Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(Hex->SelStart(), -1);
    Key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(Hex->SelLength(), 64);
}

// A drag below the page lets the auto-scroll timer move the page, and the selection follows it
// from the pressed byte.
TEST_F(BinHexSelectionTest, ADragBelowThePageScrollsAndTheSelectionFollows)
{
    FeedBytes(std::string(100000, 'a'));
    const QPointF Pressed = TextPoint(20);
    Hex->SurfaceMousePress(Pressed, Qt::LeftButton, Qt::NoModifier);
    const QPointF Below(Pressed.x(), Hex->Surface()->height() + 5);
    Hex->SurfaceMouseMove(Below, Qt::LeftButton);
    // No more mouse moves are sent, so the ten lines scrolled here can come only from the timer.
    ASSERT_TRUE(WaitUntil([this] { return Hex->ViewPos() >= 16 * 10; }));
    EXPECT_EQ(Hex->SelStart(), 20);
    EXPECT_GT(Hex->SelStart() + Hex->SelLength(), Hex->ViewPos()) << "the selection reaches the moved page";
    Hex->SurfaceMouseRelease(Below, Qt::LeftButton);
    EXPECT_EQ(Hex->SelStart(), 20);
}

// In the text modes a tab spans the cells of its expansion: a point over a character after the
// tab finds that character, and a selection over the tab marks all of its cells.
TEST_F(BinHexSelectionTest, TextModeSelectionsOnLinesWithTabs)
{
    struct TCase
    {
        TATBinHexMode Mode;
        // Text mode over 16-bit data: it takes two bytes a character like the Unicode mode but
        // goes through the other mode setting.
        bool Utf16;
    };
    for (const TCase Case : {TCase{vbmodeText, false}, TCase{vbmodeUnicode, false}, TCase{vbmodeText, true}}) {
        SCOPED_TRACE(std::to_string(int(Case.Mode)) + (Case.Utf16 ? " UTF-16LE" : ""));
        const std::u16string Text = u"a\tbc\r\nxy\r\n";
        std::string Bytes;
        for (char16_t C : Text) {
            // The text is plain ASCII, so the low byte followed by a zero is its UTF-16LE form.
            Bytes.push_back(static_cast<char>(C));
            if (Case.Mode == vbmodeUnicode || Case.Utf16)
                Bytes.push_back('\0');
        }
        Hex->SetTextEncoding(Case.Utf16 ? vEncUnicodeLE : vEncANSI);
        Hex->SetMode(Case.Mode);
        FeedBytes(Bytes);
        const int32_t Step = Case.Mode == vbmodeUnicode || Case.Utf16 ? 2 : 1;
        const float Cell = Hex->CharCellWidth();
        const float Y = Hex->FontHeight() / 2;
        const auto At = [&](float ACells, float AY) { return QPointF(2 + ACells * Cell, AY); };
        // "a" takes cell 0, the tab cells 1 to 7 (up to the stop at 8), "b" cell 8, "c" cell 9.
        Clock += QApplication::doubleClickInterval() + 1;
        Hex->SurfaceMousePress(At(8.2f, Y), Qt::LeftButton, Qt::NoModifier);
        // From the left part of the b's cell to the right part of the c's: a character counts once
        // the drag has passed most of its cell, so both are taken.
        Hex->SurfaceMouseMove(At(9.8f, Y), Qt::LeftButton);
        Hex->SurfaceMouseRelease(At(9.8f, Y), Qt::LeftButton);
        EXPECT_EQ(Hex->SelStart(), 2 * Step) << "the press was over the b";
        EXPECT_EQ(Hex->SelLength(), 2 * Step) << "b and c";
        Clock += QApplication::doubleClickInterval() + 1;
        Hex->SurfaceMousePress(At(4.0f, Y), Qt::LeftButton, Qt::NoModifier);
        // Ends in the left part of the b's cell, which is not enough to take the b.
        Hex->SurfaceMouseMove(At(8.2f, Y), Qt::LeftButton);
        Hex->SurfaceMouseRelease(At(8.2f, Y), Qt::LeftButton);
        EXPECT_EQ(Hex->SelStart(), 1 * Step) << "the press was over the tab";
        EXPECT_EQ(Hex->SelLength(), 1 * Step) << "the tab alone";
        // The tab and the b selected: their cells carry the selection's background, a and c not.
        Hex->SetSelection(Step, 2 * Step);
        const QImage& Page = Hex->Bitmap();
        const qreal Scale = Page.devicePixelRatio();
        const auto Pixel = [&](float ACells, float AY) {
            // The page is stored in device pixels, so surface coordinates are scaled before a
            // pixel is read.
            const QPointF Point = At(ACells, AY) * Scale;
            return Page.pixelColor(static_cast<int>(Point.x()), static_cast<int>(Point.y()));
        };
        for (int C = 1; C <= 7; C++)
            EXPECT_EQ(Pixel(C + 0.5f, Y), Hex->ColorSelectedTextBack) << "tab cell " << C;
        // Taken near the right edge and at the top of the cell, where the glyph is unlikely to
        // cover the background.
        EXPECT_EQ(Pixel(8.9f, 1), Hex->ColorSelectedTextBack) << "the b's cell";
        EXPECT_NE(Pixel(0.1f, 1), Hex->ColorSelectedTextBack) << "the a's cell";
        EXPECT_NE(Pixel(9.9f, 1), Hex->ColorSelectedTextBack) << "the c's cell";
        Hex->SelectNone();
    }
}

// Marked ranges (a host's unreadable data) stand on their own background in both columns; a
// selection over them shows the selection.
TEST_F(BinHexSelectionTest, MarkedBytesStandOnTheirOwnBackground)
{
    // Blanks only, so that no glyph hides the background of the character cells probed below.
    FeedBytes(std::string(4096, ' '));
    const int64_t PagesBefore = Hex->PagesDrawn();
    // 20 to 23 and 22 to 27 merge into the 8 bytes from 20 on. The range with a negative start and
    // the one of length 0 are dropped.
    Hex->SetMarkedRanges({{36, 4}, {20, 4}, {22, 6}, {-5, 3}, {50, 0}});
    ASSERT_EQ(Hex->MarkedRanges().size(), 2u) << "sorted, overlaps merged, empty and negative ones left out";
    EXPECT_EQ(Hex->MarkedRanges()[0].Start, 20);
    EXPECT_EQ(Hex->MarkedRanges()[0].Length, 8);
    EXPECT_EQ(Hex->MarkedRanges()[1].Start, 36);
    EXPECT_EQ(Hex->PagesDrawn(), PagesBefore + 1);
    // Written in merged and sorted form, these compare equal to the ranges kept from the first
    // call.
    Hex->SetMarkedRanges({{20, 8}, {36, 4}});
    EXPECT_EQ(Hex->PagesDrawn(), PagesBefore + 1) << "the same ranges again draw nothing";

    const float D = Hex->FontWidthDigits();
    const int32_t N = Hex->HexOffsetLen();
    const float X0 = 2 + (N + 1) * D;
    const float XT = 2 + (N + 3 * 16 + 4) * D;
    // A reference to the control's own bitmap, so the probes after later redraws see the new page.
    const QImage& Page = Hex->Bitmap();
    const qreal Scale = Page.devicePixelRatio();
    const auto Pixel = [&](float AX, float AY) {
        return Page.pixelColor(static_cast<int>(AX * Scale), static_cast<int>(AY * Scale));
    };
    // Left of a byte's digits (inside its band) and in the middle of its character cell.
    const auto HexColor = [&](int64_t AOffset) {
        const int64_t J = AOffset % 16;
        const float X = X0 + D + (3 * J + (J >= 8 ? 1 : 0)) * D;
        // A quarter digit left of the first digit lies in the gap before the byte, which belongs
        // to the band of that byte.
        return Pixel(X - D / 4, (AOffset / 16 + 0.5f) * Hex->FontHeight());
    };
    const auto TextColor = [&](int64_t AOffset) {
        return Pixel(XT + ((AOffset % 16) + 0.5f) * Hex->CharCellWidth(), (AOffset / 16 + 0.5f) * Hex->FontHeight());
    };
    for (int64_t Offset : {20, 21, 27, 36, 39}) {
        EXPECT_EQ(HexColor(Offset), Hex->ColorMarkedBack) << Offset;
        EXPECT_EQ(TextColor(Offset), Hex->ColorMarkedBack) << Offset;
    }
    // The neighbours right outside both ranges, to catch a band that is one byte too long at
    // either end.
    for (int64_t Offset : {19, 28, 35, 40, 52}) {
        EXPECT_EQ(HexColor(Offset), Hex->TextColorHexBack) << Offset;
        EXPECT_EQ(TextColor(Offset), Hex->TextColorBackText) << Offset;
    }
    Hex->SetSelection(21, 2);
    EXPECT_EQ(HexColor(22), Hex->ColorSelectedTextBack);
    EXPECT_EQ(TextColor(22), Hex->ColorSelectedTextBack);
    // Byte 25 is marked but not selected, so the selection covers only its own part of the marked
    // range.
    EXPECT_EQ(HexColor(25), Hex->ColorMarkedBack);
    Hex->SelectNone();
    Hex->SetMarkedRanges({});
    EXPECT_EQ(HexColor(20), Hex->TextColorHexBack);
}

TEST_F(BinHexSelectionTest, HintTextsByHintType)
{
    // Copied into a string because setlocale may overwrite the text it returned on a later call.
    const std::string Saved = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "en_US.UTF-8")) {
        // A missing locale fails the test on the CI machines and only skips it elsewhere.
        if (IsCI())
            FAIL() << "missing locale: en_US.UTF-8";
        GTEST_SKIP() << "missing locale: en_US.UTF-8";
    }
    ReadLocaleSettings();
    Feed(2000000, [](int64_t) { return uint8_t(0); });
    const struct
    {
        TATHintType Type;
        int32_t BytesPerSector;
        int64_t Byte;
        // With sectors of 512, byte 1234567 lies in sector 2411 (2411 * 512 = 1234432) at byte
        // 135, and the position from the beginning gets its own line. Without sectors the byte
        // line carries the whole position.
        const char* Text;
    } Cases[] = {
        {htDecimalHex, 512, 1234567,
         "Sector: 2,411 (0x96B)\r\nByte: 135 (0x87)\r\nFrom the beginning: 1,234,567 (0x12D687)"},
        {htHex, 0, 255, "Byte: 0xFF"},
        {htDecimal, 0, 1234567, "Byte: 1,234,567"},
        {htNone, 512, 255, ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        Hex->SetHintType(Case.Type);
        Hex->SetBytesPerSector(Case.BytesPerSector);
        EXPECT_EQ(Hex->HintText(Case.Byte).toStdString(), Case.Text);
    }
    // The hint of a point is the hint of the byte whose hex digits lie there.
    Hex->SetHintType(htHex);
    Hex->SetBytesPerSector(0);
    Hex->GoToByte(0x100, true);
    const float D = Hex->FontWidthDigits();
    const float X0 = 2 + (Hex->HexOffsetLen() + 1) * D;
    EXPECT_EQ(Hex->HintTextAt(QPointF(X0 + 1, 1)), "Byte: 0x100");
    // Byte 7's digits end at X0 + 24 * D and byte 8's start at X0 + 26 * D. The point lies between
    // them on the second line and counts for byte 8: 0x110 + 8 = 0x118.
    EXPECT_EQ(Hex->HintTextAt(QPointF(X0 + 3 * D * 7 + 3.5 * D + 1, Hex->FontHeight() + 1)), "Byte: 0x118");
    EXPECT_EQ(Hex->HintTextAt(QPointF(1, 1)), "") << "the offset column has no hint";
    // A language entry that is no format of its own: its placeholders stay as written.
    Hex->LanguageByte = "%s %s %n";
    // The first placeholder takes the value; the second %s and the %n come out literally.
    EXPECT_EQ(Hex->HintText(255).toStdString(), "0xFF %s %n");
    // The locale belongs to the whole process, so it is put back for the tests that follow, and
    // the settings read from it are refreshed.
    std::setlocale(LC_ALL, Saved.c_str());
    ReadLocaleSettings();
}

TEST_F(BinHexSelectionTest, TheEncodingsListAndTheMenu)
{
    // Big-endian text without a byte-order mark, so the byte order has to come from the entry
    // picked in the list.
    FeedBytes(std::string("\x00\x41\x00\x42", 4) + std::string(28, '\0'));
    TComboBox Box;
    Hex->FillEncodingsList(&Box);
    int Separators = 0, Entries = 0;
    for (int I = 0; I < Box.count(); I++)
        (Box.IsUnselectedItem(I) ? Separators : Entries)++;
    // The list has two entries more than there are installed encodings. The number installed
    // depends on the machine, so it is counted here.
    int Expected = 2;
    for (int32_t I = 0; I < cATEncodingCount; I++)
        Expected += IsEncodingInstalled(static_cast<TATEncoding>(I)) ? 1 : 0;
    EXPECT_EQ(Entries, Expected);
    EXPECT_EQ(Separators, 14);
    EXPECT_EQ(Box.Text(), "ANSI (Windows)");
    int Options = 0;
    Hex->OnOptionsChange = [&](TATBinHex*) { Options++; };
    // Changing the index stands for a choice by the user; the last entry selects UTF-16 big-endian
    // and sets the byte order with it.
    Box.setCurrentIndex(Box.count() - 1);
    EXPECT_EQ(Hex->TextEncoding(), vEncUnicodeBE);
    EXPECT_EQ(Hex->FileUnicodeFormat(), vbUnicodeFmtBE);
    EXPECT_EQ(Options, 1);
    EXPECT_EQ(DrawnLines().front().Text.left(2), "AB");
    // Outside the hex mode the menu offers only the encodings.
    Hex->SetMode(vbmodeText);
    // Queued before the menu opens: it runs from the event loop, waits for the popup and closes
    // it, so a menu that holds the call until it closes does not stall the test.
    QTimer::singleShot(0, [] {
        WaitUntil([] { return QApplication::activePopupWidget() != nullptr; });
        if (QWidget* Popup = QApplication::activePopupWidget())
            Popup->close();
    });
    Hex->SurfaceContextMenu(QPointF(1, 1), QPoint(10, 10));
    QStringList Visible;
    // The visibility set for opening the menu is still in place after it has closed, so the items
    // can be checked now.
    for (QAction* Item : Hex->Menu()->actions())
        if (Item->isVisible() && !Item->isSeparator())
            Visible << Item->text();
    EXPECT_EQ(Visible, QStringList{"Encoding"});
}

TEST_F(BinHexSelectionTest, AGrabOfEachModeShowsItsText)
{
    // 8-bit text in English and Cyrillic (Windows-1251) with a few control bytes, and the same
    // kind of text in UTF-16.
    std::string Bytes = "Velmora hex view\r\nSecond line\tof text\r\n";
    // The explicit length of 10 keeps the zero byte and the two control bytes after it.
    Bytes += std::string("\xCF\xF0\xE8\xE2\xE5\xF2 \x00\x01\x02", 10) + "\r\n" + std::string(300, 'z');
    std::string Wide;
    for (char16_t C : std::u16string(u"Velmora hex view\r\n\u041F\u0440\u0438\u0432\u0435\u0442, "
                                     u"\u00E9\u00E8 \u03B1\u03B2\u03B3\r\n") +
                          std::u16string(300, u'z'))
        Wide += std::string{static_cast<char>(C & 0xFF), static_cast<char>(C >> 8)};
    const struct
    {
        const char* Name;
        TATBinHexMode Mode;
        TATEncoding Encoding;
        const std::string& Data;
        // A byte offset. In the UTF-16 cases it is even, so the 6 bytes selected are three whole
        // characters: 36 is 2 * 18, the start of the second line.
        int64_t Selection;
    } Cases[] = {{"hex", vbmodeHex, vEncANSI, Bytes, 8},
                 {"hex-cyrillic", vbmodeHex, vEncCyrWin, Bytes, 40},
                 {"hex-utf16", vbmodeHex, vEncUnicodeLE, Wide, 36},
                 {"text", vbmodeText, vEncANSI, Bytes, 3},
                 {"unicode", vbmodeUnicode, vEncUnicodeLE, Wide, 6}};
    // The pictures are saved only when this variable names a folder; the checks run either way.
    const QByteArray Folder = qgetenv("VELMORA_SCREENSHOT_DIR");
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Hex->SetTextEncoding(Case.Encoding);
        Hex->SetMode(Case.Mode);
        FeedBytes(Case.Data);
        Hex->SetSelection(Case.Selection, 6);
        const QImage Grab = Hex->grab().toImage();
        // Something besides the background is drawn in the selection's colour and the text's.
        bool Selected = false, Text = false;
        for (int Y = 0; Y < Grab.height(); Y++)
            for (int X = 0; X < Grab.width(); X++) {
                const QRgb Pixel = Grab.pixel(X, Y);
                Selected = Selected || Pixel == Hex->ColorSelectedTextBack.rgb();
                // Catches the black and dark blue text but not the selection's background: qGray
                // of 0x0078D7 is (120 * 16 + 215 * 5) / 32 = 93, above the limit of 64.
                Text = Text || qGray(Pixel) < 64;
            }
        EXPECT_TRUE(Selected);
        EXPECT_TRUE(Text);
        if (!Folder.isEmpty())
            Grab.save(QString::fromLocal8Bit(Folder) + "/hexview-" + Case.Name + ".png");
    }
}
