// Tests of the hex and text view control: the drawn lines against xxd's dump of a sparse file,
// the paged window (reads counted through the data callback), offsets, sector rules, encodings
// in the text column, jumps, and the empty and closed states.
#include "ATBinHex.h"

#include "UiTestSupport.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QScrollBar>

#include <gtest/gtest.h>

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
    QString Offset;
    std::vector<QString> Hex;
    QString Text;
};

class BinHexTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        Hex = std::make_unique<TATBinHex>();
        Hex->resize(900, 420);
        Hex->show();
    }
    void TearDown() override
    {
        Hex.reset();
        TUiTest::TearDown();
    }

    // Data of ASize bytes from AByteAt, every read recorded.
    void Feed(int64_t ASize, std::function<uint8_t(int64_t)> AByteAt)
    {
        ByteAt = std::move(AByteAt);
        Hex->OnReadBuffer = [this](int64_t APosition, uint8_t* ABuffer, int32_t ASize, int32_t& AReadSize) {
            Reads.push_back({APosition, ASize});
            for (int32_t I = 0; I < ASize; I++)
                ABuffer[I] = ByteAt(APosition + I);
            AReadSize = ASize;
            return ASize > 0;
        };
        ASSERT_TRUE(Hex->OpenBuf(ASize, true));
    }
    void FeedBytes(const std::string& ABytes)
    {
        Data = ABytes;
        Feed(static_cast<int64_t>(Data.size()), [this](int64_t APos) { return static_cast<uint8_t>(Data[APos]); });
    }

    // The page's lines as drawn, in the drawing's own units: hex digits sit at whole digit
    // widths from the hex column, characters in cells of the cell width from the text column.
    std::vector<TLine> DrawnLines() const
    {
        const float D = Hex->FontWidthDigits();
        const int32_t N = Hex->HexOffsetLen();
        const int32_t W = Hex->BytesPerLine();
        const float X0 = 2 + (N + 1) * D;
        const float XT = 2 + (N + 3 * W + 4) * D;
        const float Cell = Hex->CharCellWidth();
        std::map<int, TLine> Lines;
        std::map<int, std::map<int, QChar>> HexGrid, TextGrid;
        for (const TATBinHex::TDrawnText& Item : Hex->DrawnTexts()) {
            const int Row = static_cast<int>(std::lround(Item.Y / Hex->FontHeight()));
            if (Item.X < X0) {
                Lines[Row].Offset = Item.Text;
            } else if (Item.X < XT - D) {
                const int Column = static_cast<int>(std::lround((Item.X - X0 - D) / D));
                for (int K = 0; K < Item.Text.size(); K++)
                    HexGrid[Row][Column + K] = Item.Text[K];
            } else {
                const int First = static_cast<int>(std::floor((Item.X - XT) / Cell + 0.01));
                for (int K = 0; K < Item.Text.size(); K++)
                    TextGrid[Row][First + K] = Item.Text[K];
            }
        }
        std::vector<TLine> Result;
        for (auto& [Row, Line] : Lines) {
            for (int32_t J = 0; J < W; J++) {
                const int Column = 3 * J + (J >= W / 2 ? 1 : 0);
                if (HexGrid[Row].count(Column) && HexGrid[Row].count(Column + 1))
                    Line.Hex.push_back(QString(HexGrid[Row][Column]) + HexGrid[Row][Column + 1]);
            }
            for (auto& [Column, Char] : TextGrid[Row])
                Line.Text += Char;
            Result.push_back(Line);
        }
        return Result;
    }

    std::unique_ptr<TATBinHex> Hex;
    std::function<uint8_t(int64_t)> ByteAt;
    std::string Data;
    struct TRead
    {
        int64_t Position;
        int32_t Size;
    };
    std::vector<TRead> Reads;
};

// xxd's lines: offset, the 16 hex bytes, the text column.
std::vector<TLine> XxdLines(const std::string& AFile, int64_t AOffset, int64_t ALength)
{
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
        std::istringstream Bytes(HexPart);
        std::string Byte;
        while (Bytes >> Byte)
            Line.Hex.push_back(QString::fromStdString(Byte));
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
    const int64_t Size = 10000000000;
    const std::vector<std::pair<int64_t, std::string>> Markers = {{0, "VELMORA\tHEX\x01VIEW"},
                                                                  {4099, "unaligned marker ~}|{"},
                                                                  {5000000000, "middle of the file"},
                                                                  {Size - 21, "the last bytes here."},
                                                                  {Size - 300, std::string("\x7E\x20\x00\x1F", 4)}};
    ASSERT_EQ(RunCommand("truncate -s " + std::to_string(Size) + " " + File), 0);
    for (const auto& [Offset, Text] : Markers) {
        const std::string Bytes = Dir.Path() / ("m" + std::to_string(Offset));
        FILE* Out = std::fopen(Bytes.c_str(), "wb");
        std::fwrite(Text.data(), 1, Text.size(), Out);
        std::fclose(Out);
        ASSERT_EQ(RunCommand("dd if=" + Bytes + " of=" + File + " bs=1 seek=" + std::to_string(Offset) +
                             " conv=notrunc status=none"),
                  0);
    }
    const int Handle = ::open(File.c_str(), O_RDONLY);
    ASSERT_GE(Handle, 0);
    Feed(Size, [Handle](int64_t APos) {
        uint8_t Byte = 0;
        return ::pread(Handle, &Byte, 1, APos) == 1 ? Byte : uint8_t(0);
    });
    EXPECT_EQ(Hex->HexOffsetLen(), 10);
    for (int64_t Offset : {int64_t(0), int64_t(4096), int64_t(5000000000) - 32, Size - 320, Size - 1}) {
        SCOPED_TRACE("view at " + std::to_string(Offset));
        Hex->GoToByte(Offset, true);
        const std::vector<TLine> Ours = DrawnLines();
        ASSERT_FALSE(Ours.empty());
        const int64_t First = Ours.front().Offset.toLongLong(nullptr, 16);
        const std::vector<TLine> Theirs = XxdLines(File, First, int64_t(Ours.size()) * 16);
        ASSERT_EQ(Ours.size(), Theirs.size());
        for (size_t I = 0; I < Ours.size(); I++) {
            SCOPED_TRACE("line " + Ours[I].Offset.toStdString());
            EXPECT_EQ(Ours[I].Offset.size(), 10);
            EXPECT_EQ(Ours[I].Offset, Ours[I].Offset.toUpper());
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
    Feed(Size, [](int64_t APos) { return static_cast<uint8_t>(APos % 251); });
    // The window, and the two bytes of a byte-order mark.
    ASSERT_EQ(Reads.size(), 2u);
    EXPECT_EQ(Reads[0].Position, 0);
    EXPECT_EQ(Reads[0].Size, 180000);
    EXPECT_EQ(Reads[1].Position, 0);
    EXPECT_EQ(Reads[1].Size, 2);
    EXPECT_EQ(Hex->BufferAllocSize(), 180000);
    EXPECT_EQ(Hex->HexOffsetLen(), 12);
    // Line by line through the first two thirds: no read until the view leaves them.
    Reads.clear();
    QKeyEvent Down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    for (int I = 0; I < 20; I++)
        QCoreApplication::sendEvent(Hex->Surface(), &Down);
    EXPECT_EQ(Hex->ViewPos(), 20 * 16);
    Hex->GoToByte(120000 - 16 * 10, true);
    while (Hex->ViewPos() + 16 < 120000)
        QCoreApplication::sendEvent(Hex->Surface(), &Down);
    EXPECT_TRUE(Reads.empty());
    QCoreApplication::sendEvent(Hex->Surface(), &Down);
    ASSERT_EQ(Reads.size(), 1u);
    EXPECT_EQ(Reads[0].Position, Hex->ViewPos() - 60000);
    // The last page, by a jump and by the scroll bar.
    Reads.clear();
    Hex->GoToByte(Size - 1, true);
    EXPECT_EQ(Hex->ViewPos(), (Hex->LinesTotal() - Hex->LinesInPage()) * 16);
    EXPECT_TRUE(Hex->ViewAtEnd());
    ASSERT_EQ(Reads.size(), 1u);
    EXPECT_LE(Reads[0].Size, 180000);
    const std::vector<TLine> Last = DrawnLines();
    ASSERT_FALSE(Last.empty());
    EXPECT_EQ(Last.back().Offset, QString::number(Size - 16, 16).toUpper().rightJustified(12, '0'));
    EXPECT_EQ(Last.back().Hex.size(), 16u);
    EXPECT_EQ(Last.back().Hex.back(), QString::number((Size - 1) % 251, 16).toUpper().rightJustified(2, '0'));
    ASSERT_TRUE(Hex->VScrollBar()->isVisible());
    EXPECT_EQ(Hex->VScrollBar()->maximum() + Hex->VScrollBar()->pageStep(), 10000);
    Hex->VScrollBar()->setValue(0);
    EXPECT_EQ(Hex->ViewPos(), 0);
    EXPECT_EQ(DrawnLines().front().Offset, "000000000000");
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
        int32_t Digits;
    } Cases[] = {{1000, 8}, {10000000000, 10}, {2000000000000, 12}, {int64_t(1) << 40, 12}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Size);
        Feed(Case.Size, [](int64_t) { return uint8_t(0); });
        EXPECT_EQ(Hex->HexOffsetLen(), Case.Digits);
        const std::vector<TLine> Lines = DrawnLines();
        ASSERT_GE(Lines.size(), 2u);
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
        EXPECT_EQ(Hex->GetCurrentSector(Sector), !Case.Rules.empty());
    }
    EXPECT_EQ(Hex->LinesPerSector(), 0);
    Hex->SetBytesPerSector(4096);
    EXPECT_EQ(Hex->LinesPerSector(), 256);
}

TEST_F(BinHexTest, TheTextColumnShowsTheEncoding)
{
    FeedBytes(std::string("A\x09\x98z\xE9", 5) + std::string(11, '\0'));
    std::vector<TLine> Lines = DrawnLines();
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_EQ(Lines[0].Text, QString::fromUtf16(u"A..z\u00E9...........").left(16));
    // UTF-16 in the hex mode: 16 bytes and 8 characters a line; a leading FE FF reads big-endian.
    Hex->SetTextEncoding(vEncUnicodeLE);
    FeedBytes(std::string("\xFE\xFF\x00\x41\x00\x42", 6) + std::string(26, '\0'));
    EXPECT_EQ(Hex->FileUnicodeFormat(), vbUnicodeFmtBE);
    Lines = DrawnLines();
    ASSERT_EQ(Lines.size(), 2u);
    EXPECT_EQ(Lines[0].Hex.size(), 16u);
    EXPECT_EQ(Lines[0].Text.size(), 8);
    EXPECT_EQ(Lines[0].Text.mid(1, 2), "AB");
}

TEST_F(BinHexTest, JumpsStayInsideTheData)
{
    FeedBytes(std::string(100000, 'a'));
    Hex->GoToByte(50000, true);
    const int64_t At = Hex->ViewPos();
    EXPECT_EQ(At, 50000 / 16 * 16);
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
    Hex->SetTextEncoding(vEncUnicodeBE);
    Feed(1, [](int64_t) { return uint8_t(0x41); });
    EXPECT_FALSE(Hex->Surface()->isVisible());
    Hex->SetTextEncoding(vEncANSI);
    FeedBytes(std::string(5000, 'a'));
    EXPECT_TRUE(Hex->Surface()->isVisible());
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
    EXPECT_TRUE(Hex->OpenBuf(5000, true));
    EXPECT_FALSE(Hex->FileReadOK());
    EXPECT_TRUE(Hex->DrawnTexts().empty());
    EXPECT_FALSE(Hex->VScrollBar()->isVisible());
}
