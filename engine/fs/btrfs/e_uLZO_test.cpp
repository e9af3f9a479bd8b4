// Tests of the LZO1X decoder and the Btrfs LZO frame, against pages compressed by liblzo2 and
// framed as the kernel frames them, and against small hand-made streams.
#include "e_uLZO.h"

#include <gtest/gtest.h>

#include <lzo/lzo1x.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t cPage = 4096;

// Text with repeats, and some noise, so that both literals and matches occur.
TBytes SampleData(size_t ASize, uint32_t ASeed)
{
    std::mt19937 Random(ASeed);
    const char* Words[] = {"btrfs ", "extent ", "segment ", "page ", "lzo1x ", "zero ", "\n", "0123456789 "};
    TBytes Result;
    while (Result.size() < ASize) {
        if (Random() % 8 == 0) {
            for (int I = 0; I < 5; ++I)
                Result.push_back(static_cast<uint8_t>(Random()));
        } else {
            const char* Word = Words[Random() % 8];
            Result.insert(Result.end(), Word, Word + std::strlen(Word));
        }
    }
    Result.resize(ASize);
    return Result;
}

enum TCompressor
{
    lcFast,
    lcBest
};

TBytes CompressSegment(const uint8_t* AData, size_t ASize, TCompressor ACompressor)
{
    TBytes Out(ASize + ASize / 16 + 64 + 3);
    std::vector<uint8_t> Work(ACompressor == lcFast ? LZO1X_1_MEM_COMPRESS : LZO1X_999_MEM_COMPRESS);
    lzo_uint Length = Out.size();
    const int Code = ACompressor == lcFast ? lzo1x_1_compress(AData, ASize, Out.data(), &Length, Work.data())
                                           : lzo1x_999_compress(AData, ASize, Out.data(), &Length, Work.data());
    EXPECT_EQ(Code, LZO_E_OK);
    Out.resize(Length);
    return Out;
}

void PutU32(TBytes& ABuffer, size_t APosition, uint32_t AValue)
{
    if (ABuffer.size() < APosition + 4)
        ABuffer.resize(APosition + 4);
    std::memcpy(ABuffer.data() + APosition, &AValue, 4);
}

// Frames the data as Btrfs does: one segment per page; a segment length never crosses a page
// boundary of the extent (zero padding up to the next page instead). AExtraPadding puts that many
// zero bytes before every later segment length as well, where the kernel would not.
TBytes FrameExtent(const TBytes& AData, TCompressor ACompressor, size_t AExtraPadding = 0, int* APaddings = nullptr)
{
    TBytes Frame(4);
    for (size_t Offset = 0; Offset < AData.size(); Offset += cPage) {
        const TBytes Segment =
            CompressSegment(AData.data() + Offset, std::min(cPage, AData.size() - Offset), ACompressor);
        if (Offset > 0)
            Frame.resize(Frame.size() + AExtraPadding);
        if (cPage - Frame.size() % cPage < 4 && APaddings != nullptr)
            ++*APaddings;
        if (cPage - Frame.size() % cPage < 4)
            Frame.resize(Frame.size() + cPage - Frame.size() % cPage);
        PutU32(Frame, Frame.size(), static_cast<uint32_t>(Segment.size()));
        Frame.insert(Frame.end(), Segment.begin(), Segment.end());
    }
    PutU32(Frame, 0, static_cast<uint32_t>(Frame.size()));
    return Frame;
}

TBytes Decode(const TBytes& AFrame, size_t ACapacity, int64_t& AProduced)
{
    TBytes Out(ACapacity);
    AProduced = LzoDecompressExtent(AFrame, Out);
    return Out;
}

// The short matches of an LZO1X stream (an instruction byte below 16 where a match may stand): after
// a literal run of 4 or more (3 bytes at distance 2,049 or more) and after 1 to 3 trailing literals
// of a match (2 bytes), by walking its instructions as liblzo2's decoder reads them.
struct TShortMatches
{
    int AfterRun = 0;
    int AfterTrailing = 0;
};

TShortMatches CountShortMatches(const TBytes& AStream)
{
    TShortMatches Result;
    const auto At = [&AStream](size_t AIndex) -> uint32_t { return AIndex < AStream.size() ? AStream[AIndex] : 0; };
    size_t P = 0;
    // 0: a literal run or a match may follow; 1: a literal run came last; 2: trailing literals.
    int State = 0;
    if (At(0) > 17) {
        const uint32_t Literals = At(0) - 17;
        P = 1 + Literals;
        State = Literals < 4 ? 2 : 1;
    }
    while (P < AStream.size()) {
        uint32_t T = At(P++);
        if (T < 16 && State == 0) {
            if (T == 0) {
                while (P < AStream.size() && At(P) == 0) {
                    T += 255;
                    ++P;
                }
                T += 15 + At(P++);
            }
            P += T + 3;
            State = 1;
            continue;
        }
        if (T < 16) {
            ++(State == 1 ? Result.AfterRun : Result.AfterTrailing);
            P += 1;
        } else if (T >= 64) {
            P += 1;
        } else {
            const uint32_t Mask = T >= 32 ? 31 : 7;
            if ((T & Mask) == 0) {
                while (P < AStream.size() && At(P) == 0)
                    ++P;
                ++P;
            }
            const uint32_t Distance = At(P) | (At(P + 1) << 8);
            P += 2;
            if (T < 32 && (T & 8) == 0 && (Distance >> 2) == 0)
                break; // the end marker
        }
        const uint32_t Trailing = At(P - 2) & 3;
        P += Trailing;
        State = Trailing == 0 ? 0 : 2;
    }
    return Result;
}

class LzoTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(lzo_init(), LZO_E_OK); }
};

} // namespace

TEST_F(LzoTest, KernelFramedExtentsDecodeByteEqual)
{
    struct TCase
    {
        const char* Name;
        size_t Size;
        TCompressor Compressor;
        size_t ExtraPadding;
    };
    const TCase Cases[] = {
        {"one segment of 3,000 bytes", 3000, lcFast, 0},
        {"two pages", 8192, lcFast, 0},
        {"a 128 KiB extent", 131072, lcFast, 0},
        {"a 128 KiB extent, lzo1x_999 (short matches)", 131072, lcBest, 0},
        {"two pages, 5 zero bytes before the second length", 8192, lcFast, 5},
        {"a partial last page", 3 * 4096 + 77, lcBest, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TBytes Data = SampleData(Case.Size, static_cast<uint32_t>(Case.Size));
        const TBytes Frame = FrameExtent(Data, Case.Compressor, Case.ExtraPadding);
        int64_t Produced = 0;
        const TBytes Out = Decode(Frame, Data.size(), Produced);
        EXPECT_EQ(Produced, static_cast<int64_t>(Data.size()));
        EXPECT_TRUE(Out == Data);
        if (Case.Compressor == lcBest) {
            // The best compressor's pages hold short matches after trailing literals, so that the
            // decode above covers them (the form after a literal run is rare: see the hand-made
            // streams).
            TShortMatches Short;
            for (size_t Offset = 0; Offset < Data.size(); Offset += cPage) {
                const TShortMatches Page = CountShortMatches(
                    CompressSegment(Data.data() + Offset, std::min(cPage, Data.size() - Offset), lcBest));
                Short.AfterRun += Page.AfterRun;
                Short.AfterTrailing += Page.AfterTrailing;
            }
            EXPECT_GT(Short.AfterTrailing, 0);
        }
    }
}

TEST_F(LzoTest, KernelPaddingToThePageBoundaryIsFound)
{
    // A first page of zeros then random bytes, as many random ones as make the second segment's
    // length fall into the last 1-3 bytes of the first page, so that the kernel moves it on.
    std::mt19937 Random(7);
    TBytes Noise(cPage);
    for (auto& Byte : Noise)
        Byte = static_cast<uint8_t>(Random());
    int Paddings = 0;
    for (size_t Count = 3800; Count <= cPage && Paddings == 0; ++Count) {
        TBytes Data(2 * cPage);
        std::copy(Noise.begin(), Noise.begin() + static_cast<int64_t>(Count), Data.begin() + (cPage - Count));
        const TBytes Second = SampleData(cPage, 5);
        std::copy(Second.begin(), Second.end(), Data.begin() + cPage);
        const TBytes Frame = FrameExtent(Data, lcFast, 0, &Paddings);
        if (Paddings == 0)
            continue;
        int64_t Produced = 0;
        const TBytes Out = Decode(Frame, Data.size(), Produced);
        EXPECT_EQ(Produced, static_cast<int64_t>(Data.size()));
        EXPECT_TRUE(Out == Data);
    }
    EXPECT_GT(Paddings, 0);
}

TEST_F(LzoTest, EdgeCasesOfTheFrameAndTheStream)
{
    const TBytes Data = SampleData(8192, 3);
    const TBytes Frame = FrameExtent(Data, lcFast);
    {
        SCOPED_TRACE("output shorter than the data gets exactly its length");
        int64_t Produced = 0;
        const TBytes Out = Decode(Frame, 5000, Produced);
        EXPECT_EQ(Produced, 5000);
        EXPECT_TRUE(std::equal(Out.begin(), Out.end(), Data.begin()));
    }
    {
        SCOPED_TRACE("a total length above the input gives 0 and leaves the output");
        TBytes Bad = Frame;
        PutU32(Bad, 0, static_cast<uint32_t>(Bad.size() + 1));
        TBytes Out(8192, 0xEE);
        EXPECT_EQ(LzoDecompressExtent(Bad, Out), 0);
        EXPECT_EQ(Out, TBytes(8192, 0xEE));
    }
    {
        SCOPED_TRACE("a segment length of 2^31 ends the extent");
        TBytes Bad = Frame;
        PutU32(Bad, 4, 0x80000000u);
        TBytes Out(8192);
        EXPECT_EQ(LzoDecompressExtent(Bad, Out), 0);
    }
    {
        SCOPED_TRACE("0x12 starts with one literal taken as the trailing literal of a match");
        // 'A', then a match of 3 at distance 1 (0x40 | ...): t = 64 + ((3 - 1) << 5) ... built below.
        // Match byte: length (t >> 5) + 1 = 3 -> t >> 5 = 2 -> t = 0x40; distance 1 -> low bits 0.
        const TBytes Stream = {0x12, 'A', 0x40, 0x00};
        TBytes Out(4);
        EXPECT_EQ(Lzo1xDecompress(Stream.data(), static_cast<int64_t>(Stream.size()), Out.data(), 4), 4);
        EXPECT_EQ(Out, TBytes(4, 'A'));
    }
    {
        SCOPED_TRACE("0 0 0 0 0x05 is a literal run of 788 bytes");
        TBytes Stream = {0x00, 0x00, 0x00, 0x00, 0x05};
        const TBytes Literals = SampleData(788, 9);
        Stream.insert(Stream.end(), Literals.begin(), Literals.end());
        TBytes Out(1000);
        EXPECT_EQ(Lzo1xDecompress(Stream.data(), static_cast<int64_t>(Stream.size()), Out.data(), 1000), 788);
        EXPECT_TRUE(std::equal(Literals.begin(), Literals.end(), Out.begin()));
    }
    {
        SCOPED_TRACE("a match reaching before the output start ends the stream");
        const TBytes Stream = {0x12, 'A', 0x44, 0x01}; // distance 1 + 1 + 8 = 10
        TBytes Out(16);
        EXPECT_EQ(Lzo1xDecompress(Stream.data(), static_cast<int64_t>(Stream.size()), Out.data(), 16), 1);
    }
    {
        SCOPED_TRACE("a match crossing the output end is cut");
        const TBytes Stream = {0x12, 'A', 0xE0, 0x00}; // 'A' then 8 bytes at distance 1
        TBytes Out(5);
        EXPECT_EQ(Lzo1xDecompress(Stream.data(), static_cast<int64_t>(Stream.size()), Out.data(), 5), 5);
        EXPECT_EQ(Out, TBytes(5, 'A'));
    }
}

TEST_F(LzoTest, ShortMatchesOfHandMadeStreams)
{
    // Each stream ends with the end marker 0x11 0x00 0x00.
    const TBytes Literals = SampleData(2100, 13);
    struct TCase
    {
        const char* Name;
        TBytes Stream;
        TBytes Expected;
        int AfterRun;
        int AfterTrailing;
    };
    TBytes AfterRun = {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 42}; // a literal run of 15 + 8 x 255 + 42 + 3 = 2,100
    AfterRun.insert(AfterRun.end(), Literals.begin(), Literals.end());
    // 3 bytes from distance 1 + 2,048 + (0 >> 2) + (0 << 2), no trailing literal.
    AfterRun.insert(AfterRun.end(), {0x00, 0x00, 0x11, 0x00, 0x00});
    TBytes Expected = Literals;
    Expected.insert(Expected.end(), Literals.begin() + 51, Literals.begin() + 54);
    TBytes Far = AfterRun;
    Far[Far.size() - 4] = 0x04; // distance 2,049 + 4 x 4 = 2,065: still inside the output
    TBytes FarExpected = Literals;
    FarExpected.insert(FarExpected.end(), Literals.begin() + 35, Literals.begin() + 38);
    const TCase Cases[] = {
        {"after a literal run: 3 bytes from 2,049 back", AfterRun, Expected, 1, 0},
        {"after a literal run, the distance's high part from the next byte", Far, FarExpected, 1, 0},
        // 'A' as the trailing literal of the start, then 2 bytes from distance 1 + (0 >> 2) + (0 << 2).
        {"after a trailing literal: 2 bytes from 1 back",
         {0x12, 'A', 0x00, 0x00, 0x11, 0x00, 0x00},
         TBytes(3, 'A'),
         0,
         1},
        // 'A' 'B', then 2 bytes from distance 1 + (5 >> 2) = 2, then 5 & 3 = 1 trailing literal 'C'.
        {"after two trailing literals, with one trailing literal of its own",
         {0x13, 'A', 'B', 0x05, 0x00, 'C', 0x11, 0x00, 0x00},
         {'A', 'B', 'A', 'B', 'C'},
         0,
         1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TShortMatches Short = CountShortMatches(Case.Stream);
        EXPECT_EQ(Short.AfterRun, Case.AfterRun);
        EXPECT_EQ(Short.AfterTrailing, Case.AfterTrailing);
        TBytes Out(Case.Expected.size() + 8, 0xEE);
        EXPECT_EQ(Lzo1xDecompress(Case.Stream.data(), static_cast<int64_t>(Case.Stream.size()), Out.data(),
                                  static_cast<int64_t>(Out.size())),
                  static_cast<int64_t>(Case.Expected.size()));
        EXPECT_TRUE(std::equal(Case.Expected.begin(), Case.Expected.end(), Out.begin()));
    }
}

TEST_F(LzoTest, MutatedInputsStayInsideTheirBuffers)
{
    const TBytes Data = SampleData(2 * cPage, 11);
    const TBytes Good = FrameExtent(Data, lcBest);
    std::mt19937 Random(2024);
    TBytes Input;
    for (int Round = 0; Round < 100000; ++Round) {
        Input = Good;
        const int Changes = 1 + static_cast<int>(Random() % 8);
        for (int I = 0; I < Changes; ++I)
            Input[Random() % Input.size()] = static_cast<uint8_t>(Random());
        if (Random() % 4 == 0)
            Input.resize(Random() % Input.size());
        // The capacity is exact: any write past it is caught by the sanitizer builds, and the
        // guard bytes behind it here.
        const size_t Capacity = 1 + Random() % Data.size();
        TBytes Out(Capacity + 16, 0xA5);
        const int64_t Produced =
            LzoDecompressExtent(Input.data(), static_cast<int64_t>(Input.size()), Out.data(), Capacity);
        ASSERT_LE(Produced, static_cast<int64_t>(Capacity));
        for (size_t J = Capacity; J < Out.size(); ++J)
            ASSERT_EQ(Out[J], 0xA5) << "round " << Round;
    }
}
