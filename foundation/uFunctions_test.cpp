#include "uFunctions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sys/resource.h>

namespace {

TBytes Counting(size_t ASize)
{
    TBytes Buffer(ASize);
    for (size_t I = 0; I < ASize; ++I)
        Buffer[I] = static_cast<uint8_t>(I + 1);
    return Buffer;
}

} // namespace

TEST(BoundedReadTest, EdgesOfTheBuffer)
{
    const TBytes Buffer = Counting(512);
    struct
    {
        int64_t Offset;
        int64_t Count;
        uint64_t Expected;
    } const Cases[] = {
        {508, 4, 0x00FFFEFDull}, // bytes 509..512 wrap to 0xFD, 0xFE, 0xFF, 0x00
        {509, 4, 0},
        {511, 1, 0x00},
        {512, 1, 0},
        {-1, 4, 0},
        {0, 0, 0},
        {0, 9, 0},
        {0, -3, 0},
        {std::numeric_limits<int64_t>::max(), 8, 0},
        {std::numeric_limits<int64_t>::min(), 8, 0},
        {0, 8, 0x0807060504030201ull},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << Case.Offset << " count " << Case.Count);
        EXPECT_EQ(GetUIntFromBytes(Buffer, Case.Offset, Case.Count, boLittleEndian), Case.Expected);
    }
    const TBytes Empty;
    for (int64_t Offset : {0, 1, 100})
        EXPECT_EQ(GetUIntFromBytes(Empty, Offset, 1, boLittleEndian), 0u);
}

TEST(BoundedReadTest, EveryWidthInBothByteOrders)
{
    const TBytes Buffer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    for (int64_t Count = 1; Count <= 8; ++Count) {
        SCOPED_TRACE(::testing::Message() << "count " << Count);
        uint64_t Little = 0;
        uint64_t Big = 0;
        for (int64_t J = 0; J < Count; ++J) {
            Little |= uint64_t(Buffer[1 + J]) << (8 * J);
            Big = (Big << 8) | Buffer[1 + J];
        }
        EXPECT_EQ(GetUIntFromBytes(Buffer, 1, Count, boLittleEndian), Little);
        EXPECT_EQ(GetUIntFromBytes(Buffer, 1, Count, boBigEndian), Big);
        // Any byte-order value other than little-endian reads big-endian.
        EXPECT_EQ(GetUIntFromBytes(Buffer, 1, Count, static_cast<TByteOrder>(2)), Big);
        // The field may end exactly at the buffer's end, never beyond it.
        EXPECT_NE(GetUIntFromBytes(Buffer, 9 - Count, Count, boBigEndian), 0u);
        EXPECT_EQ(GetUIntFromBytes(Buffer, 10 - Count, Count, boBigEndian), 0u);
    }
    EXPECT_EQ(GetUIntFromBytes(TBytes{0x01, 0x02}, 0, 2, boLittleEndian), 513u);
    EXPECT_EQ(GetUIntFromBytes(TBytes{0x01, 0x02}, 0, 2, boBigEndian), 258u);
    EXPECT_EQ(GetUIntFromBytes(TBytes(8, 0xFF), 0, 8, boLittleEndian), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(GetUIntFromBytes(TBytes{0xAB}, 0, 1, boBigEndian), 0xABu);
}

TEST(BoundedReadTest, SignExtension)
{
    struct
    {
        TBytes Bytes;
        int64_t Offset;
        int64_t Count;
        int64_t Expected;
    } const Cases[] = {
        {{0xFF}, 0, 1, -1},
        {{0x7F}, 0, 1, 127},
        {{0x00, 0x80}, 0, 2, -32768},
        {{0x00, 0x00, 0x80}, 0, 3, -8388608},
        {{0xFF, 0xFF, 0xFF, 0x7F}, 0, 4, 0x7FFFFFFF},
        {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 5, -2},
        {{0, 0, 0, 0, 0, 0, 0, 0x80}, 0, 8, std::numeric_limits<int64_t>::min()},
        {{0x00, 0x80}, 1, 2, 0},  // beyond the end
        {{0x00, 0x80}, -1, 1, 0}, // before the start
        {{0x80}, 0, 9, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::Message() << "count " << Case.Count << " offset " << Case.Offset);
        EXPECT_EQ(GetIntFromBytes(Case.Bytes, Case.Offset, Case.Count), Case.Expected);
    }
}

TEST(ByteHelpersTest, Table)
{
    EXPECT_EQ(MakeFAT12Entry(0xAB, 0xCD, true), 0xDABu);
    EXPECT_EQ(MakeFAT12Entry(0xAB, 0xCD, false), 0xCDAu);
    EXPECT_EQ(MakeFAT12Entry(0xFF, 0xFF, true), 0xFFFu);
    EXPECT_EQ(MakeWordFromBytes(0x34, 0x12), 0x1234u);
    EXPECT_EQ(MakeDWordFromBytes(0x78, 0x56, 0x34, 0x12), 0x12345678u);
    EXPECT_EQ(MakeDWordFromBytes(0, 0, 0, 0xFF), 0xFF000000u);
    EXPECT_EQ(SetBit(0, 3, true), 8u);
    EXPECT_EQ(SetBit(0xFF, 35, false), 0xF7u); // index taken mod 32
    EXPECT_TRUE(IsBitSet(0x80000000u, 31));
    EXPECT_TRUE(IsBitSet(2, 33));
    EXPECT_FALSE(IsBitSet(2, 0));
}

TEST(ByteHelpersTest, Powers)
{
    EXPECT_TRUE(IsPowerOfTwo(0));
    EXPECT_TRUE(IsPowerOfTwo(1));
    EXPECT_TRUE(IsPowerOfTwo(uint64_t(1) << 63));
    EXPECT_FALSE(IsPowerOfTwo(6));
    EXPECT_EQ(PowerOfTwo(10), 1024u);
    EXPECT_EQ(PowerOfTwo(0), 1u);
    EXPECT_EQ(PowerOfTwo(31), 0x80000000u);
    EXPECT_EQ(PowerOfTwo(32), 0u);
    EXPECT_EQ(PowerOfTwo(-1), 0u);
    EXPECT_EQ(PowerOfFour(3), 64u);
    EXPECT_EQ(PowerOfFour(15), 1u << 30);
    EXPECT_EQ(PowerOfFour(16), 0u);
    for (int32_t Exponent = 0; Exponent < 32; ++Exponent)
        EXPECT_EQ(PowerOfTwo(Exponent), uint32_t(1) << Exponent) << Exponent;
}

TEST(GuardedResizeTest, LimitsAndContents)
{
    TBytes Buffer = {1, 2, 3};
    EXPECT_FALSE(SetBytesLength(Buffer, cMaxArrayLength + 1));
    EXPECT_EQ(Buffer, (TBytes{1, 2, 3}));
    EXPECT_FALSE(SetBytesLength(Buffer, -1));
    EXPECT_EQ(Buffer, (TBytes{1, 2, 3}));
    EXPECT_TRUE(SetBytesLength(Buffer, 5));
    EXPECT_EQ(Buffer, (TBytes{1, 2, 3, 0, 0}));
    EXPECT_TRUE(SetBytesLength(Buffer, 0));
    EXPECT_TRUE(Buffer.empty());

    std::vector<uint32_t> Cardinals = {7};
    EXPECT_FALSE(SetCardinalsLength(Cardinals, cMaxArrayLength + 1));
    EXPECT_EQ(Cardinals, std::vector<uint32_t>{7});
    EXPECT_TRUE(SetCardinalsLength(Cardinals, 2));
    EXPECT_EQ(Cardinals, (std::vector<uint32_t>{7, 0}));

    std::vector<int64_t> Numbers = {-5};
    EXPECT_FALSE(SetInt64sLength(Numbers, cMaxArrayLength + 1));
    EXPECT_EQ(Numbers, std::vector<int64_t>{-5});
    EXPECT_TRUE(SetInt64sLength(Numbers, 3));
    EXPECT_EQ(Numbers, (std::vector<int64_t>{-5, 0, 0}));
}

// An allocation that cannot be backed comes back as False with the contents kept, not as a
// killed process: 2^32 elements of 8 bytes under a 2 GiB address-space limit.
TEST(GuardedResizeTest, FailedAllocationIsRefused)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto ResizeUnderLimit = [] {
        const rlimit Limit{rlim_t(2) << 30, rlim_t(2) << 30};
        setrlimit(RLIMIT_AS, &Limit);
        std::vector<int64_t> Numbers = {1, 2};
        const bool Resized = SetInt64sLength(Numbers, cMaxArrayLength);
        std::exit(!Resized && Numbers == std::vector<int64_t>{1, 2} ? 0 : 1);
    };
    EXPECT_EXIT(ResizeUnderLimit(), ::testing::ExitedWithCode(0), "");
#endif
}

// Exactly 2^32 elements are allowed: 4 GiB of bytes.
TEST(GuardedResizeTest, ExactLimitIsAllowed)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "4 GiB allocation under the sanitizer";
#else
    TBytes Buffer = {9};
    ASSERT_TRUE(SetBytesLength(Buffer, cMaxArrayLength));
    EXPECT_EQ(Buffer.size(), size_t(cMaxArrayLength));
    EXPECT_EQ(Buffer[0], 9);
    EXPECT_EQ(Buffer[size_t(cMaxArrayLength) - 1], 0);
#endif
}

TEST(ArrayHelpersTest, Table)
{
    const std::vector<std::string> List = {"Alpha", "beta", "Äb"};
    EXPECT_TRUE(StrInArray("Alpha", List, true));
    EXPECT_FALSE(StrInArray("alpha", List, true));
    EXPECT_TRUE(StrInArray("ALPHA", List, false));
    EXPECT_TRUE(StrInArray("BETA", List, false));
    EXPECT_FALSE(StrInArray("äB", List, false)); // only a to z are folded
    EXPECT_FALSE(StrInArray("Alpha", {}, false));

    std::vector<int32_t> Numbers = {3, 1, 3, 2};
    EXPECT_TRUE(IntInArray(2, Numbers));
    EXPECT_FALSE(IntInArray(5, Numbers));
    DeleteFromArray(3, Numbers);
    EXPECT_EQ(Numbers, (std::vector<int32_t>{1, 3, 2}));
    DeleteFromArray(7, Numbers);
    EXPECT_EQ(Numbers, (std::vector<int32_t>{1, 3, 2}));
}

TEST(RunListTest, GrowsRunsAndKeepsThemSorted)
{
    TAnalysedBlocks List;
    struct
    {
        int64_t Block;
        bool Add;
        bool Expected;
        TAnalysedBlocks After;
    } const Steps[] = {
        {10, true, false, {{10, 1}}},
        {10, true, true, {{10, 1}}},
        {11, true, false, {{10, 2}}},
        {9, true, false, {{9, 3}}},
        {20, true, false, {{9, 3}, {20, 1}}},
        {21, false, false, {{9, 3}, {20, 1}}},
        {5, true, false, {{5, 1}, {9, 3}, {20, 1}}},
        {15, true, false, {{5, 1}, {9, 3}, {15, 1}, {20, 1}}},
        {11, false, true, {{5, 1}, {9, 3}, {15, 1}, {20, 1}}},
        {-4, true, false, {{-4, 1}, {5, 1}, {9, 3}, {15, 1}, {20, 1}}},
    };
    for (const auto& Step : Steps) {
        SCOPED_TRACE(::testing::Message() << "block " << Step.Block << (Step.Add ? " add" : ""));
        EXPECT_EQ(CheckAnalysedBlock(Step.Block, List, Step.Add), Step.Expected);
        ASSERT_EQ(List.size(), Step.After.size());
        for (size_t I = 0; I < List.size(); ++I) {
            EXPECT_EQ(List[I].Start, Step.After[I].Start) << "run " << I;
            EXPECT_EQ(List[I].Size, Step.After[I].Size) << "run " << I;
        }
    }
}

// A block between two runs joins them into one; it is recorded once and then reported present.
TEST(RunListTest, BlockBetweenAdjacentRunsMergesThem)
{
    for (bool Consecutive : {false, true}) {
        SCOPED_TRACE(Consecutive ? "after its predecessor (cached run)" : "cold");
        TAnalysedBlocks List = {{10, 2}, {13, 3}};
        if (Consecutive)
            EXPECT_TRUE(CheckAnalysedBlock(11, List, true));
        else
            EXPECT_FALSE(CheckAnalysedBlock(100, List, false));
        EXPECT_FALSE(CheckAnalysedBlock(12, List, true));
        ASSERT_EQ(List.size(), 1u);
        EXPECT_EQ(List[0].Start, 10);
        EXPECT_EQ(List[0].Size, 6u);
        EXPECT_TRUE(CheckAnalysedBlock(12, List, true));
        EXPECT_EQ(List.size(), 1u);
    }
}

// The cache of the last check is only a hint: another list's state never changes a result.
TEST(RunListTest, CacheNeverLeaksBetweenLists)
{
    TAnalysedBlocks First = {{0, 100}};
    TAnalysedBlocks Second = {{200, 1}};
    EXPECT_TRUE(CheckAnalysedBlock(50, First, false));
    EXPECT_FALSE(CheckAnalysedBlock(51, Second, false));
    EXPECT_EQ(Second.size(), 1u);
    EXPECT_FALSE(CheckAnalysedBlock(201, Second, true));
    EXPECT_EQ(Second[0].Size, 2u);
}

TEST(RunListTest, SequentialWalkBuildsOneRun)
{
    TAnalysedBlocks List;
    for (int64_t Block = 1000; Block < 101000; ++Block)
        ASSERT_FALSE(CheckAnalysedBlock(Block, List, true));
    ASSERT_EQ(List.size(), 1u);
    EXPECT_EQ(List[0].Size, 100000u);
    for (int64_t Block = 1000; Block < 101000; Block += 997)
        EXPECT_TRUE(CheckAnalysedBlock(Block, List, false));
}
