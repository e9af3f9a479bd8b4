/*
 * Exercises the helpers of uFunctions and the natural sort keys with GoogleTest, from raw byte
 * reads up to starting programs as another user. Many tests walk a table of cases and name the
 * current row through SCOPED_TRACE, so a failing row can be found without a debugger. What the
 * helpers take from the process (locale, environment, time zone, global settings) is set before
 * the call, and the two fixtures save it in SetUp and put it back in TearDown. Steps that cannot
 * be undone, such as lowering a memory limit or giving up root, run in a child process that
 * answers through its exit code. Where a locale, a tool or root rights are needed and absent, the
 * tests concerned skip; a missing locale or time zone fails under CI instead.
 */
#include "uFunctions.h"
#include "uNaturalSortKey.h"

#include "TestSupport.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <limits>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

TBytes Counting(size_t ASize)
{
    TBytes Buffer(ASize);
    for (size_t I = 0; I < ASize; ++I)
        Buffer[I] = static_cast<uint8_t>(I + 1);
    return Buffer;
}

} // namespace

// Reads that do not fit wholly inside the buffer are expected to give 0, not a shortened value:
// offset 509 with count 4 would need index 512 and is refused although three of its bytes exist.
// The row {511, 1} gives 0 for another reason, since the last of the 512 bytes really holds 0.
TEST(BoundedReadTest, EdgesOfTheBuffer)
{
    const TBytes Buffer = Counting(512);
    struct
    {
        // Signed, so that positions before the start can be asked for. The row with the largest
        // int64_t also rules out a bound check that adds offset and count, because that sum would
        // overflow.
        int64_t Offset;
        // Widths of 1 to 8 bytes are meaningful for a 64-bit result; 0, 9 and -3 lie outside and
        // must give 0 even at a valid offset.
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
    // With no bytes at all even offset 0 lies beyond the end, so this covers the smallest buffer a
    // caller can pass.
    const TBytes Empty;
    for (int64_t Offset : {0, 1, 100})
        EXPECT_EQ(GetUIntFromBytes(Empty, Offset, 1, boLittleEndian), 0u);
}

TEST(BoundedReadTest, EveryWidthInBothByteOrders)
{
    // None of the bytes is zero, so a successful read can never give 0. That lets the checks at
    // the end of the loop tell a read from a refusal by the value alone.
    const TBytes Buffer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    for (int64_t Count = 1; Count <= 8; ++Count) {
        SCOPED_TRACE(::testing::Message() << "count " << Count);
        uint64_t Little = 0;
        uint64_t Big = 0;
        // Builds both expectations without the function under test. For count 2 the bytes 0x22 and
        // 0x33 are taken: the little-endian sum is 0x22 | 0x33 << 8 = 0x3322, and the big-endian
        // one shifts 0x22 up before adding 0x33, giving 0x2233.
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
        // One position further the last byte is missing. For count 3, offset 6 still reads 0x77,
        // 0x88 and 0x99, while offset 7 would need index 9 of a nine-byte buffer.
        EXPECT_EQ(GetUIntFromBytes(Buffer, 10 - Count, Count, boBigEndian), 0u);
    }
    // The same two bytes in both orders: 1 + 2 * 256 = 513 with the low byte first, 1 * 256 + 2 =
    // 258 with the high byte first.
    EXPECT_EQ(GetUIntFromBytes(TBytes{0x01, 0x02}, 0, 2, boLittleEndian), 513u);
    EXPECT_EQ(GetUIntFromBytes(TBytes{0x01, 0x02}, 0, 2, boBigEndian), 258u);
    EXPECT_EQ(GetUIntFromBytes(TBytes(8, 0xFF), 0, 8, boLittleEndian), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(GetUIntFromBytes(TBytes{0xAB}, 0, 1, boBigEndian), 0xABu);
}

// The top bit of the last byte read decides the sign, whatever the width, as the bytes are taken
// low byte first. {0x00, 0x80} is 0x8000 = 32768, less 65536 gives -32768; five bytes starting
// with 0xFE are 2^40 - 2 and give -2. {0xFF, 0xFF, 0xFF, 0x7F} keeps its top bit clear and stays
// positive. Reads outside the buffer or wider than 8 bytes give 0, as in the unsigned form.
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
    // A 12-bit entry uses one byte and a half. With true the first byte is the low part and the
    // low half of the second goes above it: 0xD and 0xAB make 0xDAB. With false the high half of
    // the first byte is the lowest digit below the second byte: 0xCD and 0xA make 0xCDA.
    EXPECT_EQ(MakeFAT12Entry(0xAB, 0xCD, true), 0xDABu);
    EXPECT_EQ(MakeFAT12Entry(0xAB, 0xCD, false), 0xCDAu);
    EXPECT_EQ(MakeFAT12Entry(0xFF, 0xFF, true), 0xFFFu);
    // Arguments come low byte first, in the order a little-endian value has in memory, so 0x34,
    // 0x12 makes 0x1234.
    EXPECT_EQ(MakeWordFromBytes(0x34, 0x12), 0x1234u);
    EXPECT_EQ(MakeDWordFromBytes(0x78, 0x56, 0x34, 0x12), 0x12345678u);
    EXPECT_EQ(MakeDWordFromBytes(0, 0, 0, 0xFF), 0xFF000000u);
    EXPECT_EQ(SetBit(0, 3, true), 8u);
    // Index 35 means bit 3, with the value 8, and 0xFF - 8 = 0xF7. In the same way index 33 below
    // means bit 1, which is the one bit set in the value 2.
    EXPECT_EQ(SetBit(0xFF, 35, false), 0xF7u); // index taken mod 32
    EXPECT_TRUE(IsBitSet(0x80000000u, 31));
    EXPECT_TRUE(IsBitSet(2, 33));
    EXPECT_FALSE(IsBitSet(2, 0));
}

TEST(ByteHelpersTest, Powers)
{
    // Zero counts as a power of two here, so a caller that divides by the checked number has to
    // rule out zero on its own.
    EXPECT_TRUE(IsPowerOfTwo(0));
    EXPECT_TRUE(IsPowerOfTwo(1));
    EXPECT_TRUE(IsPowerOfTwo(uint64_t(1) << 63));
    EXPECT_FALSE(IsPowerOfTwo(6));
    EXPECT_EQ(PowerOfTwo(10), 1024u);
    EXPECT_EQ(PowerOfTwo(0), 1u);
    EXPECT_EQ(PowerOfTwo(31), 0x80000000u);
    // Exponents outside 0 to 31 give 0, because 2^32 no longer fits into 32 bits. PowerOfFour
    // reaches that limit at half the exponent: 4^15 is 2^30, while 4^16 would be 2^32.
    EXPECT_EQ(PowerOfTwo(32), 0u);
    EXPECT_EQ(PowerOfTwo(-1), 0u);
    EXPECT_EQ(PowerOfFour(3), 64u);
    EXPECT_EQ(PowerOfFour(15), 1u << 30);
    EXPECT_EQ(PowerOfFour(16), 0u);
    for (int32_t Exponent = 0; Exponent < 32; ++Exponent)
        EXPECT_EQ(PowerOfTwo(Exponent), uint32_t(1) << Exponent) << Exponent;
}

// A refused resize, too long or negative, must answer false and leave length and contents as they
// were. An accepted one keeps the leading elements and fills the new ones with zero: {1, 2, 3} at
// length 5 becomes {1, 2, 3, 0, 0}. The three element types are checked on their own because each
// has its own function.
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
    // In the threadsafe style the child starts the test program anew instead of continuing a
    // forked copy, so it does not inherit whatever memory earlier tests have taken before the
    // limit is set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto ResizeUnderLimit = [] {
        // The operand is widened before the shift, as 2 << 30 does not fit into a plain int. Soft
        // and hard limit are the same, and a lowered hard limit cannot be raised again without
        // privileges, which is why this belongs in a child process.
        const rlimit Limit{rlim_t(2) << 30, rlim_t(2) << 30};
        setrlimit(RLIMIT_AS, &Limit);
        std::vector<int64_t> Numbers = {1, 2};
        // Asks for 2^32 elements of 8 bytes, 32 GiB in all, which is sixteen times the limit. The
        // length itself is allowed, so the refusal has to come from the failed allocation and not
        // from the length check.
        const bool Resized = SetInt64sLength(Numbers, cMaxArrayLength);
        // Code 0 stands for both halves of the promise, refused and contents kept. A child killed
        // by an uncaught allocation error would not exit with a code at all and so fails the
        // expectation too.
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
    // ASSERT rather than EXPECT, because the checks below index the buffer up to its last byte and
    // must not run if it did not grow.
    ASSERT_TRUE(SetBytesLength(Buffer, cMaxArrayLength));
    EXPECT_EQ(Buffer.size(), size_t(cMaxArrayLength));
    EXPECT_EQ(Buffer[0], 9);
    // The last element has index 4294967295, the highest value of 32 bits. Reading it shows that
    // the length was not cut to 32 bits on the way and that the zero fill reached the end.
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
    // B and b match once case is folded, but ä and Ä are left as they are, so the two strings
    // still differ.
    EXPECT_FALSE(StrInArray("äB", List, false)); // only a to z are folded
    EXPECT_FALSE(StrInArray("Alpha", {}, false));

    std::vector<int32_t> Numbers = {3, 1, 3, 2};
    EXPECT_TRUE(IntInArray(2, Numbers));
    EXPECT_FALSE(IntInArray(5, Numbers));
    // Removes the first match only: {3, 1, 3, 2} loses its leading 3 and keeps the second one. A
    // value that is not there, such as 7, leaves the array alone.
    DeleteFromArray(3, Numbers);
    EXPECT_EQ(Numbers, (std::vector<int32_t>{1, 3, 2}));
    DeleteFromArray(7, Numbers);
    EXPECT_EQ(Numbers, (std::vector<int32_t>{1, 3, 2}));
}

// CheckAnalysedBlock answers whether the block was already recorded before the call; with Add set
// it also records a new one. The rows share one list and build on each other, so the order
// matters: 10, 11 and 9 grow into {9, 3}, covering 9 to 11, and the later blocks 20, 5, 15 and -4
// become runs of their own at their sorted places.
TEST(RunListTest, GrowsRunsAndKeepsThemSorted)
{
    TAnalysedBlocks List;
    struct
    {
        int64_t Block;
        // Without it the call is a mere question. Block 21 lies right behind the run at 20 and
        // would extend it, but the list must stay unchanged.
        bool Add;
        // Whether the block was present before the step, not whether it is present after it: the
        // first 10 gives false, the second gives true.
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
        // Stops the test when the number of runs differs, since the loop below indexes both lists
        // by the same I.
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
    // The merge is tried from two starting states. In the consecutive case the call just before
    // asks for 11, the end of the run {10, 2}, so 12 follows it directly; in the other case the
    // call before asks for 100, which belongs to no run.
    for (bool Consecutive : {false, true}) {
        SCOPED_TRACE(Consecutive ? "after its predecessor (cached run)" : "cold");
        TAnalysedBlocks List = {{10, 2}, {13, 3}};
        if (Consecutive)
            EXPECT_TRUE(CheckAnalysedBlock(11, List, true));
        else
            EXPECT_FALSE(CheckAnalysedBlock(100, List, false));
        // The runs cover 10 to 11 and 13 to 15. Adding 12 closes the hole, so one run must remain
        // with start 10 and size 2 + 1 + 3 = 6. Extending only the left neighbour would leave {10,
        // 3} and {13, 3} standing side by side.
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
    // Leaves the run 0 to 99 of the first list as the last one checked. Block 51 falls into that
    // run too, so the next call on the second list would wrongly answer true if it trusted the
    // remembered run without looking at which list it came from.
    EXPECT_TRUE(CheckAnalysedBlock(50, First, false));
    EXPECT_FALSE(CheckAnalysedBlock(51, Second, false));
    EXPECT_EQ(Second.size(), 1u);
    // Block 201 follows the run {200, 1}, so the second list has to grow its own run to size 2.
    EXPECT_FALSE(CheckAnalysedBlock(201, Second, true));
    EXPECT_EQ(Second[0].Size, 2u);
}

// Reading a disk in order is the common pattern: 100000 consecutive blocks must collapse into a
// single run instead of one entry each. The second loop samples the run in steps of 997 and only
// asks, without adding.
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

// ---------------------------------------------------------------------------------------------
// Numbers, sizes and times under several locales
// ---------------------------------------------------------------------------------------------

namespace {

// Runs a test under a locale and restores the previous one.
class TLocaleTest : public TEngineTest, public ::testing::WithParamInterface<const char*>
{
protected:
    // The base fixture is set up first and the old locale is noted before anything can fail or
    // skip. GoogleTest calls TearDown even after a skip or failure in here, so FSaved must already
    // hold a usable name by then.
    void SetUp() override
    {
        TEngineTest::SetUp();
        // Called with a null locale, setlocale only reports the current name. The text is copied
        // into a string because the returned storage may be overwritten by the next call of
        // setlocale.
        FSaved = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, GetParam()) == nullptr) {
            // On a CI machine a missing locale is an error, as skipping there would silently drop
            // the coverage; on a developer's machine it only skips. Both macros return from SetUp
            // at once.
            if (IsCI())
                FAIL() << "missing locale: " << GetParam();
            GTEST_SKIP() << "missing locale: " << GetParam();
        }
        // Has to come after setlocale, here and in TearDown alike, so that the settings read
        // belong to the locale now in force.
        ReadLocaleSettings();
        // Neutral words stand in for the unit names, which keeps the expectations independent of
        // any translation. The number in the word is the unit's step: W0 for bytes, W1 for units
        // of 1024, up to W4 for units of 2^40.
        const char* Words[] = {"W0", "W1", "W2", "W3", "W4"};
        for (size_t I = 0; I < 5; ++I)
            Lang::e_General.Set(I, Words[I]);
    }
    // Undoes SetUp in reverse: first the locale, then the settings that depend on it, and the base
    // fixture last.
    void TearDown() override
    {
        std::setlocale(LC_ALL, FSaved.c_str());
        ReadLocaleSettings();
        TEngineTest::TearDown();
    }
    // Searching backwards from position 0 can match only at the start, so the comparison works as
    // a prefix test and accepts "de_DE.UTF-8".
    bool IsGerman() const { return std::string(GetParam()).rfind("de_DE", 0) == 0; }
    bool IsPlainC() const { return std::string(GetParam()) == "C"; }
    // An expectation written the English way ("1,024.5") in the form of the locale under test.
    std::string Localised(const std::string& AEnglish) const
    {
        // Translates one character at a time into a new string, as replacing first all commas and
        // then all points would turn marks already swapped back again. "1,024.5" becomes "1.024,5"
        // in German and "1024.5" under C, which has no grouping mark.
        std::string Result;
        for (char Char : AEnglish) {
            if (Char == ',')
                Result += IsGerman() ? "." : IsPlainC() ? "" : ",";
            else if (Char == '.')
                Result += IsGerman() ? "," : ".";
            else
                Result += Char;
        }
        return Result;
    }
    std::string FSaved;
};

// Typed as int64_t so that the products stay in 64 bits; cTiB is 2^40 and would not fit into an
// int.
constexpr int64_t cKiB = 1024;
constexpr int64_t cMiB = cKiB * 1024;
constexpr int64_t cGiB = cMiB * 1024;
constexpr int64_t cTiB = cGiB * 1024;

} // namespace

// Each TEST_P of this fixture runs once per name in the list, with GetParam giving the name.
INSTANTIATE_TEST_SUITE_P(Locales, TLocaleTest, ::testing::Values("C", "en_US.UTF-8", "de_DE.UTF-8"));

// The unit is chosen first and the number rounded afterwards. 1048575 is one byte short of 2^20,
// so it stays in W1 as 1023.999 and rounds to 1,024 there instead of moving on to "1 W2". W4 is
// the last unit, hence 1536 * 2^40 reads 1,536 W4. The sign is dropped, even for the smallest
// int64_t: 2^63 / 2^40 = 2^23 = 8,388,608.
TEST_P(TLocaleTest, SizeCaptions)
{
    struct
    {
        int64_t Size;
        // How the number is rounded. Mode 0 keeps up to two decimals, so 1.25 stays; mode 1 rounds
        // to a whole number with halves going to the even side, so 1.5 and 2.5 both give 2; mode 2
        // cuts the fraction off, so 1.75 gives 1.
        int32_t Mode;
        const char* Expected;
    } const Cases[] = {
        {0, 0, "0 W0"},
        {1023, 0, "1023 W0"},
        {1024, 0, "1 W1"},
        {1536, 0, "1.5 W1"},
        {1076, 0, "1.05 W1"},
        {1048575, 0, "1,024 W1"}, // rounded by the two-decimal form
        {-2048, 0, "2 W1"},
        {cMiB * 3 / 2, 0, "1.5 W2"},
        {cTiB, 0, "1 W4"},
        {cGiB * 5 / 4, 1, "1 W3"},
        {cGiB * 5 / 4, 0, "1.25 W3"},
        {cGiB * 3 / 2, 1, "2 W3"}, // halves go to the even neighbour
        {cGiB * 5 / 2, 1, "2 W3"},
        {cGiB * 7 / 4, 2, "1 W3"},
        {cTiB * 1536, 0, "1,536 W4"},
        {std::numeric_limits<int64_t>::min(), 0, "8,388,608 W4"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::Message() << Case.Size << " mode " << Case.Mode);
        EXPECT_EQ(GetSizeCaption(Case.Size, Case.Mode), Localised(Case.Expected));
    }
}

TEST_P(TLocaleTest, ShortSizeAndByteCaptions)
{
    struct
    {
        int64_t Size;
        // The short form spends no decimals on large numbers, so 99.5 stays while 150.7 is cut to
        // 150. It also goes no further than W3: two times 2^40 bytes show as 2,048 W3 where the
        // long form says 2 W4.
        const char* Short;
        const char* Bytes;
        // Joins the long caption and the exact byte count. Zero is the exception and appears just
        // once, while 512 is shown in both places although the two texts are the same.
        const char* WithBytes;
    } const Cases[] = {
        {0, "0 W0", "0 W0", "0 W0"},
        {512, "512 W0", "512 W0", "512 W0 (512 W0)"},
        {1536, "1.5 W1", "1,536 W0", "1.5 W1 (1,536 W0)"},
        {cGiB * 199 / 2, "99.5 W3", "106,837,311,488 W0", "99.5 W3 (106,837,311,488 W0)"},
        {int64_t(150.7 * double(cGiB)), "150 W3", "161,812,892,876 W0", "150.7 W3 (161,812,892,876 W0)"},
        {cTiB * 2, "2,048 W3", "2,199,023,255,552 W0", "2 W4 (2,199,023,255,552 W0)"},
        {cTiB * 3, "3,072 W3", "3,298,534,883,328 W0", "3 W4 (3,298,534,883,328 W0)"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Size);
        EXPECT_EQ(GetShortSizeCaption(Case.Size), Localised(Case.Short));
        EXPECT_EQ(GetBytesCaption(Case.Size), Localised(Case.Bytes));
        EXPECT_EQ(GetSizeWithBytesCaption(Case.Size), Localised(Case.WithBytes));
    }
}

// Integers pass through a double on their way to text. 2^53 + 1 = 9007199254740993 has no exact
// double and comes out as its neighbour ending in 992, so exact figures beyond that size cannot be
// expected.
TEST_P(TLocaleTest, Numbers)
{
    struct
    {
        int64_t Value;
        const char* Expected;
    } const Integers[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {-1234567, "-1,234,567"},
        {(int64_t(1) << 53) + 1, "9,007,199,254,740,992"}, // through the floating-point form
    };
    for (const auto& Case : Integers) {
        SCOPED_TRACE(Case.Value);
        EXPECT_EQ(FormatNumber(Case.Value), Localised(Case.Expected));
    }
    struct
    {
        double Value;
        // Counts significant digits and is applied before the decimals: at 4 digits 123456.789
        // becomes 123,500. It also explains 1.005 giving 1.01, since the stored double lies
        // slightly below 1.005 and only rounding to 15 digits first brings the half back.
        int32_t Precision;
        // The largest number of decimals, not a fixed one. Trailing zeros disappear, so 1.0 reads
        // "1", and a value that rounds away reads "0" without a minus sign, as with -0.001.
        int32_t Decimals;
        // Rounds to a whole number, with the half going up: 1234.5 gives 1,235. Size captions in
        // mode 1 round halves to the even neighbour instead, so the two must not be swapped for
        // each other.
        bool Whole;
        const char* Expected;
    } const Reals[] = {
        {1.5, 15, 2, false, "1.5"},     {1.05, 15, 2, false, "1.05"},     {1.0, 15, 2, false, "1"},
        {12.3, 15, 2, false, "12.3"},   {10.0, 15, 2, false, "10"},       {100.5, 15, 2, false, "100.5"},
        {1234.5, 15, 2, true, "1,235"}, {0.004, 15, 2, false, "0"},       {0.005, 15, 2, false, "0.01"},
        {-0.001, 15, 2, false, "0"},    {1.005, 15, 2, false, "1.01"},    {-2.5, 15, 2, false, "-2.5"},
        {1.1, 15, 3, false, "1.1"},     {999.999, 15, 2, false, "1,000"}, {123456.789, 4, 2, false, "123,500"},
    };
    for (const auto& Case : Reals) {
        SCOPED_TRACE(::testing::Message() << Case.Value << " " << Case.Precision << " " << Case.Decimals);
        EXPECT_EQ(FormatFloatNumber(Case.Value, Case.Precision, Case.Decimals, Case.Whole), Localised(Case.Expected));
    }
}

// Zero, moments on 1 January 1980 at whatever time, and values far out of range all count as no
// date and give an empty text. The format "c" adds the time only when there is one, so Midnight
// shows just its date. In "h:mm" the mm stands for minutes because it follows the hour, while in
// "yyyy-mm-dd" it is the month.
TEST_P(TLocaleTest, DateTimeCaptions)
{
    const TDateTime Afternoon = EncodeDateTime(1980, 1, 2, 13, 45, 30);
    const TDateTime Midnight = EncodeDateTime(1980, 1, 2);
    struct
    {
        TDateTime Value;
        const char* Format;
        // One expectation per locale, as order, year length and month names differ in ways
        // Localised cannot translate. Even a plain "/" in the format turns into the locale's own
        // separator, so "yyyy/mm/dd" gives 2024.02.29 in German.
        const char* C;
        const char* English;
        const char* German;
    } const Cases[] = {
        {0, "c", "", "", ""},
        {EncodeDateTime(1980, 1, 1, 12), "c", "", "", ""},
        {EncodeDateTime(1980, 1, 1, 23, 59, 59), "ddddd", "", "", ""},
        {Midnight, "yyyy-mm-dd", "1980-01-02", "1980-01-02", "1980-01-02"},
        {Midnight, "ddddd", "01/02/80", "01/02/1980", "02.01.1980"},
        {Midnight, "c", "01/02/80", "01/02/1980", "02.01.1980"},
        {Afternoon, "c", "01/02/80 13:45:30", "01/02/1980 01:45:30 PM", "02.01.1980 13:45:30"},
        {Afternoon, "ddddd t", "01/02/80 13:45", "01/02/1980 01:45 PM", "02.01.1980 13:45"},
        {Afternoon, "hh:nn:ss", "13:45:30", "13:45:30", "13:45:30"},
        {Afternoon, "h:mm am/pm", "1:45 pm", "1:45 pm", "1:45 pm"},
        {Afternoon, "d mmmm yyyy", "2 January 1980", "2 January 1980", "2 Januar 1980"},
        {Afternoon, "\"on\" dddd", "on Wednesday", "on Wednesday", "on Mittwoch"},
        {EncodeDateTime(2024, 2, 29, 0, 0, 0, 7), "yyyy/mm/dd zzz", "2024/02/29 007", "2024/02/29 007",
         "2024.02.29 007"},
        {-1.25, "yyyy-mm-dd hh:nn", "1899-12-29 06:00", "1899-12-29 06:00", "1899-12-29 06:00"},
        {1e300, "c", "", "", ""},
    };
    const bool German = IsGerman();
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::Message() << Case.Value << " " << Case.Format);
        EXPECT_EQ(DateTimeToCaption(Case.Value, Case.Format), German       ? Case.German
                                                              : IsPlainC() ? Case.C
                                                                           : Case.English);
    }
}

// Hours are not padded and do not wrap after a day: 3725 is 1 * 3600 + 2 * 60 + 5 and reads
// 1:02:05, while 90000 seconds read 25:00:00. Minutes and seconds always take two digits.
TEST(TimeTest, SecondsToCaption)
{
    struct
    {
        int64_t Seconds;
        const char* Expected;
    } const Cases[] = {{3725, "1:02:05"}, {90000, "25:00:00"}, {0, "0:00:00"}, {59, "0:00:59"}, {360000, "100:00:00"}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Seconds);
        EXPECT_EQ(SecondsToCaption(Case.Seconds), Case.Expected);
    }
}

TEST(TimeTest, DayNumbers)
{
    // Days are counted from 30 December 1899, with the time of day as the fraction. Whole days are
    // exact in a double and may be compared for equality; the Unix epoch is day 25569, so a day
    // and a half after it is 25570.5.
    EXPECT_EQ(EncodeDateTime(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDateTime(1970, 1, 1), 25569.0);
    EXPECT_EQ(EncodeDateTime(1980, 1, 1), 29221.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 1, 1, 12), 36526.5);
    EXPECT_DOUBLE_EQ(UnixTimeToDateTime(86400 * 1.5), 25570.5);
    EXPECT_DOUBLE_EQ(DateTimeToUnixTime(25570.5), 86400 * 1.5);
}

TEST(TimeTest, ToLocalTimeFollowsTheZoneDatabase)
{
    // Both zones are looked up before TZ is touched, so that leaving early through a skip or a
    // failure changes nothing in the environment.
    for (const char* Zone : {"Europe/Berlin", "America/New_York"}) {
        if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + Zone)) {
            if (IsCI())
                FAIL() << "missing time zone " << Zone;
            GTEST_SKIP() << "missing time zone " << Zone;
        }
    }
    const char* Saved = std::getenv("TZ");
    // Copied, because the text getenv points to may change or vanish once setenv is called. After
    // that the pointer serves only to tell whether the variable had been set at all.
    const std::string SavedZone = Saved ? Saved : "";
    struct
    {
        const char* Zone;
        TDateTime Universal;
        TDateTime Local;
    } const Cases[] = {
        {"Europe/Berlin", EncodeDateTime(2024, 1, 15, 12), EncodeDateTime(2024, 1, 15, 13)},
        {"Europe/Berlin", EncodeDateTime(2024, 7, 15, 12), EncodeDateTime(2024, 7, 15, 14)},
        // The change to summer time at 01:00 UTC on 31 March 2024.
        {"Europe/Berlin", EncodeDateTime(2024, 3, 31, 0, 59, 59), EncodeDateTime(2024, 3, 31, 1, 59, 59)},
        {"Europe/Berlin", EncodeDateTime(2024, 3, 31, 1), EncodeDateTime(2024, 3, 31, 3)},
        {"America/New_York", EncodeDateTime(2024, 7, 4, 16), EncodeDateTime(2024, 7, 4, 12)},
        {"America/New_York", EncodeDateTime(2024, 1, 1, 2), EncodeDateTime(2023, 12, 31, 21)},
        {"UTC", EncodeDateTime(2024, 7, 15, 12, 30), EncodeDateTime(2024, 7, 15, 12, 30)},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::Message() << Case.Zone << " " << Case.Universal);
        setenv("TZ", Case.Zone, 1);
        // Makes the C library read the changed TZ again; without it the conversion could still use
        // the zone of the previous row.
        tzset();
        // The tolerance is in days: 1e-9 of a day is about 86 microseconds, enough for the
        // rounding of the fraction and far below the one second that separates the two rows around
        // the change to summer time.
        EXPECT_NEAR(ToLocalTime(Case.Universal), Case.Local, 1e-9);
    }
    // An unset TZ and an empty one mean different zones to the C library, so the variable is
    // removed again if it had not been there before.
    if (Saved)
        setenv("TZ", SavedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// ---------------------------------------------------------------------------------------------
// Parsing and text helpers
// ---------------------------------------------------------------------------------------------

TEST(TextTest, HexToInt64)
{
    // One prefix and surrounding blanks are accepted, and a text without digits reads as 0 with
    // success. The digits fill the 64 bits as a plain pattern, so sixteen F give -1. "abc" is 10 *
    // 256 + 11 * 16 + 12 = 2748.
    struct
    {
        const char* Text;
        bool Ok;
        int64_t Value;
    } const Cases[] = {
        {"0x1F", true, 31},
        {" ff ", true, 255},
        {"", true, 0},
        {"0X", true, 0},
        {"0x10", true, 16},
        {"abc", true, 2748},
        {"FFFFFFFFFFFFFFFF", true, -1},
        {"7fffffffffffffff", true, std::numeric_limits<int64_t>::max()},
        {"00000000000000000001", true, 1}, // leading zeros are not significant
        {"10000000000000000", false, 0},   // 17 significant digits do not fit
        {"12G", false, 0},
        {"$10", false, 0},
        {"1 2", false, 0},
        {"-1", false, 0},
        {"0x0x1", false, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        // A marker that none of the rows expects, so a parser that wrote 0 before failing would be
        // noticed.
        int64_t Value = 12345;
        EXPECT_EQ(HexToInt64(Case.Text, Value), Case.Ok);
        EXPECT_EQ(Value, Case.Ok ? Case.Value : 12345) << "the output is untouched on failure";
    }
}

TEST(TextTest, BytesToString)
{
    // The zero byte ends the text, so six bytes give "DATA" and the X behind it is lost. A count
    // that runs past the buffer is cut to what is there: 1000 bytes from index 2 give "TA". A
    // start before or behind the buffer gives an empty text.
    const TBytes Data = {'D', 'A', 'T', 'A', 0, 'X'};
    // For two-byte encodings the end mark is a whole zero unit, not the single zero bytes that
    // follow each letter. The Z after it must not show up.
    const TBytes Wide = {'N', 0, 'a', 0, 'm', 0, 'e', 0, 0, 0, 'Z', 0};
    const TBytes WideBig = {0, 'N', 0, 'a', 0x00, 0xE9, 0, ' '};
    // Blanks and tabs are trimmed from both ends after decoding, which leaves "Labél" here; the
    // last blank of WideBig goes the same way.
    const TBytes Padded = {' ', ' ', 'L', 'a', 'b', 0xC3, 0xA9, 'l', '\t', ' '};
    const TBytes Ansi = {0x80, ' ', 0xE9, 0x9F};
    // 0xC3 opens a two-byte character but b cannot continue it. The broken byte becomes one
    // replacement character and b is kept, so a damaged name loses as little as possible.
    const TBytes Broken = {'a', 0xC3, 'b', 0xFF};
    struct
    {
        TTextEncoding Encoding;
        // Points at the buffers declared above, which therefore have to outlive the table.
        const TBytes* Buffer;
        int32_t Offset;
        int32_t Count;
        const char* Expected;
    } const Cases[] = {
        {teASCII, &Data, 0, 6, "DATA"},
        {teASCII, &Data, 1, 2, "AT"},
        {teASCII, &Data, 6, 1, ""},
        {teASCII, &Data, 100, 1, ""},
        {teASCII, &Data, -1, 3, ""},
        {teASCII, &Data, 0, 0, ""},
        {teASCII, &Data, 2, 1000, "TA"},
        {teUTF16LE, &Wide, 0, 12, "Name"},
        {teUTF16LE, &Wide, 0, 7, "Nam"}, // the odd last byte is dropped
        {teUTF16BE, &WideBig, 0, 8, "Na\xC3\xA9"},
        {teUTF8, &Padded, 0, 10, "Lab\xC3\xA9l"},
        {teWindows1252, &Ansi, 0, 4, "\xE2\x82\xAC \xC3\xA9\xC5\xB8"},
        {teUTF8, &Broken, 0, 4,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {teASCII, &Ansi, 2, 1, "\xEF\xBF\xBD"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::Message() << int(Case.Encoding) << " at " << Case.Offset << " count " << Case.Count);
        EXPECT_EQ(BytesToString(Case.Encoding, *Case.Buffer, Case.Offset, Case.Count), Case.Expected);
    }
}

TEST(TextTest, Utf16Conversions)
{
    // Units are stored low byte first, so the bytes read as 0xD83D and 0xDE00. Their payloads 0x3D
    // and 0x200 make 0x3D * 0x400 + 0x200 = 0xF600, and with 0x10000 added the result is U+1F600.
    const uint8_t Smiley[] = {0x3D, 0xD8, 0x00, 0xDE}; // U+1F600 as a surrogate pair
    EXPECT_EQ(DecodeText(teUTF16LE, Smiley, 4), "\xF0\x9F\x98\x80");
    // The first half of a pair is followed by an ordinary letter. It must be replaced on its own
    // without swallowing the a.
    const uint8_t Lone[] = {0x3D, 0xD8, 'a', 0};
    EXPECT_EQ(DecodeText(teUTF16LE, Lone, 4), "\xEF\xBF\xBD"
                                              "a");
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80")), "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);
    // Overlong forms and encoded surrogates are not characters.
    const uint8_t Overlong[] = {0xC0, 0xAF, 0xED, 0xA0, 0x80};
    // One replacement character for each of the five bytes, not one for each broken sequence, so
    // the length of the result depends on this rule.
    EXPECT_EQ(DecodeText(teUTF8, Overlong, 5), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextTest, LastPos)
{
    // Positions start at 1, which leaves 0 free for not found. An empty search text and one longer
    // than the text are both answered with 0.
    EXPECT_EQ(LastPos("/", "a/b/c"), 4);
    EXPECT_EQ(LastPos("ab", "abab"), 3);
    EXPECT_EQ(LastPos("x", "abc"), 0);
    EXPECT_EQ(LastPos("", "abc"), 0);
    EXPECT_EQ(LastPos("abcd", "abc"), 0);
}

TEST(TextTest, CompareNatural)
{
    // The order the platform's logical comparison documents, and its rule for leading zeros.
    const std::vector<std::string> Ordered = {
        "2string", "3string", "20string", "st2ring", "st3ring", "st20ring", "string2", "string3", "string20",
    };
    // Compares each name with each other one in both directions, itself included. As the list is
    // in ascending order, the sign must follow the indexes: below zero exactly for I < J, and zero
    // only on the diagonal.
    for (size_t I = 0; I < Ordered.size(); ++I)
        for (size_t J = 0; J < Ordered.size(); ++J) {
            SCOPED_TRACE(Ordered[I] + " against " + Ordered[J]);
            const int32_t Result = CompareNatural(Ordered[I], Ordered[J]);
            EXPECT_EQ(Result < 0, I < J);
            EXPECT_EQ(Result == 0, I == J);
        }
    // Leading zeros matter only when nothing else differs: a1b1 comes before a01b2 because 1
    // equals 01 and then 1 is less than 2, but with equal numbers the form with more zeros goes
    // first, as a01 before a1. The row with 20 and 21 digits exceeds 64 bits, so the digit runs
    // cannot be compared through an integer conversion.
    struct
    {
        const char* A;
        const char* B;
        int32_t Sign;
    } const Cases[] = {
        {"a1b1", "a01b2", -1},
        {"a01b2", "a1b2", -1},
        {"a1b2", "a01b3", -1},
        {"a01", "a1", -1},
        {"ABC", "abc", 0},
        {"\xC3\x84pfel", "\xC3\xA4pfel", 0},
        {"10", "9", 1},
        {"", "a", -1},
        {"a", "", 1},
        {"file.txt", "file1.txt", -1},
        {"Ie4_01", "Ie4_128", -1},
        {"Ie5", "Ie401sp2", -1},
        {"Disk 2", "Disk 10", -1},
        {"_a", "a", -1},
        {"x99999999999999999999", "x100000000000000000000", -1},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string(Case.A) + " against " + Case.B);
        const int32_t Result = CompareNatural(Case.A, Case.B);
        // Reduces the result to -1, 0 or 1, since only its sign carries meaning.
        EXPECT_EQ((Result > 0) - (Result < 0), Case.Sign);
        // Swapping the names must flip the sign. Sorting needs this, as std::sort has undefined
        // behaviour when the order contradicts itself.
        const int32_t Reverse = CompareNatural(Case.B, Case.A);
        EXPECT_EQ((Reverse > 0) - (Reverse < 0), -Case.Sign);
        // The same names behind a letter beyond ASCII compare the same way.
        const int32_t Wide = CompareNatural("\xC3\xA9" + std::string(Case.A), "\xC3\xA9" + std::string(Case.B));
        EXPECT_EQ((Wide > 0) - (Wide < 0), Case.Sign);
    }
}

// The byte keys order every pair of names as the comparison does, ASCII or not.
TEST(TextTest, NaturalSortKeysOrderAsCompareNatural)
{
    const std::vector<std::string> Names = {"file10.txt",
                                            "file9.txt",
                                            "File2.txt",
                                            "file1.txt",
                                            "a-b.txt",
                                            "ab.txt",
                                            "IMG (2).jpg",
                                            "x007",
                                            "x7",
                                            "x08",
                                            "Zeta",
                                            "alpha",
                                            "_under",
                                            "\xC3\x84rger",
                                            "\xC3\xA4rger",
                                            "aerger",
                                            "\xC3\x9F"
                                            "1",
                                            "\xC3\x9F"
                                            "01",
                                            "\xE2\x82\xAC 5",
                                            "",
                                            "a",
                                            "a01b2",
                                            "a1b2",
                                            "\xC3\xA9"
                                            "10",
                                            "\xC3\xA9"
                                            "9",
                                            "\xF0\x9F\x98\x80",
                                            "Ie4_01"};
    // Each pair is checked in both orders, so mistakes that show only between unlike kinds of
    // names are found too, such as an empty name against a digit run or an ASCII name against one
    // beyond it.
    for (const std::string& A : Names)
        for (const std::string& B : Names) {
            SCOPED_TRACE(A + " against " + B);
            const int32_t Expected = CompareNatural(A, B);
            // std::string compares its characters as unsigned bytes, so keys order like raw memory
            // and a sort can work on them without calling CompareNatural for each pair.
            const int32_t Keys = NaturalSortKey(A).compare(NaturalSortKey(B));
            EXPECT_EQ((Keys > 0) - (Keys < 0), (Expected > 0) - (Expected < 0));
        }
    // Appended keys follow what the buffer held, byte for byte the same.
    std::string Buffer = "held";
    for (const std::string& Name : Names) {
        // Marks where the next key begins. Several keys can lie one after the other in a shared
        // buffer, and the caller has to remember these positions to find them again.
        const size_t Start = Buffer.size();
        ASSERT_TRUE(AppendNaturalSortKey(Name, Buffer));
        EXPECT_EQ(Buffer.substr(Start), NaturalSortKey(Name)) << Name;
    }
    EXPECT_EQ(Buffer.substr(0, 4), "held");
}

TEST(TextTest, CompactEmptyLinesAndStatistics)
{
    // Empty lines at both ends disappear and a run of them in between shrinks to one. Lines
    // holding only blanks count as empty, and CR LF comes out as a single line feed, as the next
    // check shows.
    EXPECT_EQ(CompactEmptyLines("\n\na\n\n\nb"), "a\n\nb");
    EXPECT_EQ(CompactEmptyLines("  a  \r\n  \r\n\r\nb  \n\n"), "a\n\nb");
    EXPECT_EQ(CompactEmptyLines(""), "");
    EXPECT_EQ(CompactEmptyLines("a\nb"), "a\nb");
    // Line breaks are not counted as characters and a pair of blanks counts once: "a  b\nc" has a,
    // one blank, b and c, which makes 4. A final line break opens no further line, and characters
    // are counted rather than bytes, so "grüß" has 4 although it takes 6 bytes.
    struct
    {
        const char* Text;
        int64_t Lines;
        int64_t Words;
        int64_t Chars;
    } const Cases[] = {
        {"a  b\nc", 2, 3, 4},
        {"", 0, 0, 0},
        {"  \n x", 2, 1, 3},
        {"one two\r\n\r\nthree\n", 3, 3, 12},
        {"gr\xC3\xBC\xC3\x9F", 1, 1, 4},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        // Zero is a valid count, so the outputs start at -1 to reveal one that was never written.
        int64_t Lines = -1;
        int64_t Words = -1;
        int64_t Chars = -1;
        CountTextStatistics(Case.Text, Lines, Words, Chars);
        EXPECT_EQ(Lines, Case.Lines);
        EXPECT_EQ(Words, Case.Words);
        EXPECT_EQ(Chars, Case.Chars);
    }
}

TEST(TextTest, DetailsAndLoadingLines)
{
    TDetail Detail;
    AddDetailItem(Detail, "Size", "1 KB");
    AddDetailItem(Detail, "Name", "a");
    ASSERT_EQ(Detail.Items.size(), 2u);
    EXPECT_EQ(Detail.Items[1].Caption, "Name");
    EXPECT_EQ(Detail.Items[1].Value, "a");

    std::vector<std::string> Lines;
    // The s suffix keeps the zero bytes inside the literal; as a plain C string it would end after
    // the h. The leading FF FE marks the text as UTF-16 with the low byte first.
    std::istringstream Utf16("\xFF\xFEh\0i\0\n\0x\0"s);
    SafeLoadFromStream(Lines, Utf16);
    EXPECT_EQ(Lines, (std::vector<std::string>{"hi", "x"}));
    // No byte order mark, and 0xE9 followed by CR is not valid UTF-8, so the bytes are read as
    // single-byte text and 0xE9 becomes é. Each load replaces the lines of the one before.
    std::istringstream Ansi("caf\xE9\r\nna\xEFve");
    SafeLoadFromStream(Lines, Ansi);
    EXPECT_EQ(Lines, (std::vector<std::string>{"caf\xC3\xA9", "na\xC3\xAFve"}));
    // The mark at the start is consumed and must not end up in the first line. The literal is
    // split because the letter a would otherwise be read as a further digit of \xBF.
    std::istringstream Utf8("\xEF\xBB\xBF"
                            "a\xC3\xA9\n");
    SafeLoadFromStream(Lines, Utf8);
    EXPECT_EQ(Lines, (std::vector<std::string>{"a\xC3\xA9"}));
    Lines = {"kept"};
    // A file that cannot be opened leaves the list as it was, so a caller may fill in defaults
    // beforehand.
    SafeLoadFromFile(Lines, "/nonexistent/file.txt", teUTF8);
    EXPECT_EQ(Lines, (std::vector<std::string>{"kept"}));
}

TEST(FormatTextTest, Placeholders)
{
    // A placeholder that cannot be served stays in the text as written, and an unknown one uses up
    // no argument, which is why "%q %s" still gives "%q a". An explicit index also moves the
    // counter: after %1:s the next plain %s takes argument 2, so a, b, c give "b c".
    struct
    {
        const char* Pattern;
        // The values carry their own type, so a mismatch with the letter does no harm: %d shows
        // the text "12 files" unchanged. For text the precision counts characters, not bytes, and
        // %.1s keeps the whole two-byte é; for integers it is the least number of digits.
        std::vector<TFormatArgument> Arguments;
        const char* Expected;
    } const Cases[] = {
        {"%s of %s", {"a", "b"}, "a of b"},
        {"%d files", {5}, "5 files"},
        {"%d files", {int64_t(-12)}, "-12 files"},
        {"%s", {}, "%s"}, // no argument: the placeholder stays
        {"%s and %s", {"a"}, "a and %s"},
        {"no placeholder", {"x", 2}, "no placeholder"}, // extra arguments are not shown
        {"100%%", {}, "100%"},
        {"%1:s %0:s", {"a", "b"}, "b a"},
        {"%1:s %s", {"a", "b", "c"}, "b c"},
        {"%5:s", {"a"}, "%5:s"},
        {"%.2d:%.2d", {5, 7}, "05:07"},
        {"[%5s|%-5s]", {"ab", "cd"}, "[   ab|cd   ]"},
        {"%x", {255}, "FF"},
        {"%.4x", {255}, "00FF"},
        {"%q %s", {"a"}, "%q a"},
        {"50% done", {"a"}, "50% done"},
        {"trailing %", {"a"}, "trailing %"},
        {"%s", {"%s %d"}, "%s %d"}, // an argument is never read as a pattern
        {"%d", {"12 files"}, "12 files"},
        {"%s", {1.5}, "1.5"},
        {"%.3s", {"abcdef"}, "abc"},
        {"%.1s", {"\xC3\xA9t\xC3\xA9"}, "\xC3\xA9"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Pattern);
        EXPECT_EQ(FormatText(Case.Pattern, Case.Arguments), Case.Expected);
    }
}

TEST_P(TLocaleTest, PlaceholdersOfNumbers)
{
    // %n groups the digits and shows two decimals unless told otherwise. In the next check 2.25 is
    // exact in binary, and its half is expected to go up to 2.3, where printf would round to the
    // even 2.2.
    EXPECT_EQ(FormatText("%n", {1234567.891}), Localised("1,234,567.89"));
    EXPECT_EQ(FormatText("%.1f", {2.25}), Localised("2.3"));
    EXPECT_EQ(FormatText("%f", {3}), Localised("3.00"));
    EXPECT_EQ(FormatText("%.0n", {int64_t(5000000)}), Localised("5,000,000"));
}

// ---------------------------------------------------------------------------------------------
// File names
// ---------------------------------------------------------------------------------------------

TEST(FileNameTest, WrongSymbols)
{
    EXPECT_EQ(DeleteWrongSymbols("a:b"), "ab");
    // If deleting would leave nothing, each wrong symbol becomes an underscore instead, so the
    // name does not end up empty. The nine symbols checked below take the same path and give nine
    // underscores.
    EXPECT_EQ(DeleteWrongSymbols("::"), "__");
    EXPECT_EQ(DeleteWrongSymbols("plain name.txt"), "plain name.txt");
    EXPECT_EQ(DeleteWrongSymbols("\\/:*?\"<>|"), "_________");
    EXPECT_EQ(ReplaceWrongSymbols("a<b>c|d", '-'), "a-b-c-d");
    EXPECT_EQ(ReplaceWrongSymbols("a/b", '/'), "a_b") << "the replacement may not be a separator itself";
    // Counted from 1, with 0 meaning that no wrong symbol is present.
    EXPECT_EQ(WrongSymbolPos("abc?d"), 4);
    EXPECT_EQ(WrongSymbolPos("abc"), 0);
}

// A clean name passes at once. Otherwise either the wrong symbols are replaced silently, or the
// rename dialog is asked, or, with no dialog installed, the answer is mrNo and the name stays. Any
// dialog result must come back as one of the answers in the table; a closed dialog, result 0,
// counts as mrNo.
TEST(FileNameTest, CorrectFileName)
{
    struct
    {
        const char* Name;
        bool ReplaceSymbols;
        // Only the first character is used, so "-+" puts in a minus. Character means a whole UTF-8
        // sequence, as the é row shows with its two bytes. An empty setting leaves the name as it
        // is but still answers mrOk, and a slash gives way to an underscore.
        const char* UnknownSymbols;
        int32_t DialogResult; // -1: no dialog installed
        const char* DialogName;
        TModalResult Expected;
        const char* ExpectedName;
        bool DialogShown;
    } const Cases[] = {
        {"clean.txt", false, "_", 1, "x", mrOk, "clean.txt", false},
        {"a:b?.txt", true, "_", 1, "x", mrOk, "a_b_.txt", false},
        {"a:b", true, "-+", 1, "x", mrOk, "a-b", false},
        {"a:b", true, "\xC3\xA9x", 1, "x", mrOk,
         "a\xC3\xA9"
         "b",
         false},
        {"a:b", true, "", 1, "x", mrOk, "a:b", false},
        {"a:b", true, "/", 1, "x", mrOk, "a_b", false},
        {"a:b", false, "_", 1, "renamed", mrOk, "renamed", true},
        {"a:b", false, "_", 7, "a:b", mrNo, "a:b", true},
        {"a:b", false, "_", 13, "a:b", mrNoToAll, "a:b", true},
        {"a:b", false, "_", 0, "a:b", mrNo, "a:b", true},
        {"a:b", false, "_", -1, "", mrNo, "a:b", false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::Message()
                     << Case.Name << " replace " << Case.ReplaceSymbols << " dialog " << Case.DialogResult);
        ResetGlobals();
        MasterRecoveryReplaceSymbols = Case.ReplaceSymbols;
        MasterRecoveryUnknownSymbols = Case.UnknownSymbols;
        bool Shown = false;
        bool ShownAsFolder = false;
        // The handler refers to locals of this round, so it must not be called once the round is
        // over.
        if (Case.DialogResult >= 0)
            OnShowRename = [&](bool AIsFolder, std::string& AFileName) {
                Shown = true;
                ShownAsFolder = AIsFolder;
                AFileName = Case.DialogName;
                return Case.DialogResult;
            };
        std::string Name = Case.Name;
        EXPECT_EQ(CorrectFileName(Name, true), Case.Expected);
        EXPECT_EQ(Name, Case.ExpectedName);
        EXPECT_EQ(Shown, Case.DialogShown);
        // CorrectFileName is called with true for a folder, so the flag seen by the dialog must be
        // true exactly when the dialog was shown.
        EXPECT_EQ(ShownAsFolder, Case.DialogShown);
    }
    ResetGlobals();
}

TEST(FileNameTest, ShortenPathKeepsComponentsWithinTheNameLimit)
{
    const std::string LongName = std::string(300, 'n') + ".jpg";
    const std::string LongFolder(300, 'f');
    // 200 two-byte characters and the ending make 404 bytes. Of the 255 allowed, the ending takes
    // 4 and leaves 251, an odd number that would split a character, so the expected result uses
    // 250 and ends up one byte below the limit.
    const std::string Accented = [] {
        std::string Text;
        for (int I = 0; I < 200; ++I)
            Text += "\xC3\xA9";
        return Text + ".txt";
    }();
    // The limit of 255 bytes holds for each component on its own. A long file name gives up part
    // of its stem and keeps the ending: 251 letters and ".jpg" make 255. The folder with the
    // ten-letter ending is simply cut, and a dot at the very start does not begin an ending, so
    // ".hhh..." is cut at the end as well.
    struct
    {
        std::string Path;
        std::string Expected;
    } const Cases[] = {
        {"/target/folder/file.txt", "/target/folder/file.txt"},
        {"/target/" + LongName, "/target/" + std::string(251, 'n') + ".jpg"},
        {"/target/" + LongFolder + "/file.txt", "/target/" + std::string(255, 'f') + "/file.txt"},
        {"/t/" + LongFolder + "." + std::string(10, 'e') + "/x", "/t/" + std::string(255, 'f') + "/x"},
        {"/t/" + Accented, "/t/" + Accented.substr(0, 250) + ".txt"}, // cut between characters
        {"/t/" + std::string(300, 'x'), "/t/" + std::string(255, 'x')},
        {"/t/." + std::string(300, 'h'), "/t/." + std::string(254, 'h')},
        {"", ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Path.size());
        EXPECT_EQ(ShortenPath(Case.Path), Case.Expected);
    }
    // Many short components make a long path that needs nothing.
    std::string Deep;
    // Comes to 3890 bytes in 400 components, none longer than ten characters. Nothing is over the
    // limit of one name, so the path must come back unchanged.
    for (int I = 0; I < 400; ++I)
        Deep += "/folder" + std::to_string(I);
    EXPECT_EQ(ShortenPath(Deep), Deep);
}

// ---------------------------------------------------------------------------------------------
// Web and help links
// ---------------------------------------------------------------------------------------------

TEST(LinksTest, LanguageFolders)
{
    // Which pages have a language folder differs by language and by page. Spanish has its own home
    // and product pages but uses the general support and help pages, and Japanese lacks only the
    // help folder. Languages without a folder, such as Czech and Dutch, get the site address
    // itself as home page, with no slash added.
    struct
    {
        const char* Language;
        const char* Help;
        const char* Home;
        const char* Support;
        const char* Product;
        const char* Email;
    } const Cases[] = {
        {"Deutsch", "https://example.test/de/raid_recovery/help/save.php", "https://example.test/de/",
         "https://example.test/de/support.php", "https://example.test/de/raid_recovery/", "help@example.test"},
        {"DEUTSCH", "https://example.test/de/raid_recovery/help/save.php", "https://example.test/de/",
         "https://example.test/de/support.php", "https://example.test/de/raid_recovery/", "help@example.test"},
        {"Spanish", "https://example.test/raid_recovery/help/save.php", "https://example.test/es/",
         "https://example.test/support.php", "https://example.test/es/raid_recovery/", "help@example.test"},
        {"Japanese", "https://example.test/raid_recovery/help/save.php", "https://example.test/jp/",
         "https://example.test/jp/support.php", "https://example.test/jp/raid_recovery/", "help@example.test"},
        {"Ukrainian", "https://example.test/ua/raid_recovery/help/save.php", "https://example.test/ua/",
         "https://example.test/ua/support.php", "https://example.test/ua/raid_recovery/", "help@example.test"},
        {"Czech", "https://example.test/raid_recovery/help/save.php", "https://example.test",
         "https://example.test/support.php", "https://example.test/raid_recovery/", "help@example.test"},
        {"Italian", "https://example.test/it/raid_recovery/help/save.php", "https://example.test/it/",
         "https://example.test/it/support.php", "https://example.test/it/raid_recovery/", "aiuto@example.test"},
        {"Dutch", "https://example.test/raid_recovery/help/save.php", "https://example.test",
         "https://example.test/support.php", "https://example.test/raid_recovery/", "help@example.test"},
    };
    // The site address may be configured with or without the closing slash; both forms must give
    // the same links, with no double slash in between.
    for (const char* Site : {"https://example.test", "https://example.test/"}) {
        for (const auto& Case : Cases) {
            SCOPED_TRACE(std::string(Site) + " " + Case.Language);
            ResetGlobals();
            LinksSiteAddress = Site;
            LinksSupportEmail = "help@example.test";
            LinksSupportEmailItalian = "aiuto@example.test";
            MainLanguage = Case.Language;
            EXPECT_EQ(GetHelpURL("save.php"), Case.Help);
            EXPECT_EQ(GetHomePageURL(), Case.Home);
            EXPECT_EQ(GetHomePageLink(), Case.Home);
            EXPECT_EQ(GetSupportURL(), Case.Support);
            EXPECT_EQ(GetProductPageURL(), Case.Product);
            EXPECT_EQ(GetSupportEmail(), Case.Email);
            EXPECT_EQ(GetSiteName(), "example.test");
        }
    }
    ResetGlobals();
}

TEST(LinksTest, SiteWithoutSchemeAndSocialPages)
{
    ResetGlobals();
    LinksSiteAddress = "example.test";
    MainLanguage = "Russian";
    // Without a scheme the plain URL stays as configured, the link form gets https and the support
    // address gets http. The help address stays bare, which is why IsOpenableURL turns it down.
    EXPECT_EQ(GetHomePageURL(), "example.test/ru/");
    EXPECT_EQ(GetHomePageLink(), "https://example.test/ru/");
    EXPECT_EQ(GetSupportURL(), "http://example.test/ru/support.php");
    EXPECT_EQ(GetSiteName(), "example.test");
    EXPECT_EQ(GetHelpURL(""), "example.test/ru/raid_recovery/help/");
    EXPECT_FALSE(IsOpenableURL(GetHelpURL(""))) << "an address without scheme is never opened";

    EXPECT_FALSE(HasSocialLinks());
    LinksSocialPages[1] = "https://social.example.test/velmora";
    // One filled entry is enough for HasSocialLinks. An entry that is not filled and an index
    // below zero both give an empty text, so callers need no range check of their own.
    EXPECT_TRUE(HasSocialLinks());
    EXPECT_EQ(GetSocialLink(1), "https://social.example.test/velmora");
    EXPECT_EQ(GetSocialLink(0), "");
    EXPECT_EQ(GetSocialLink(3), "");
    EXPECT_EQ(GetSocialLink(-1), "");
    ResetGlobals();
}

TEST(LinksTest, ASiteOfAnotherSchemeIsNotMadeAWebAddress)
{
    // Only an address without a scheme may be completed with http. The colon in
    // "example.test:8080" belongs to a port, not to a scheme, so that address is completed, while
    // "file:" and the like are kept and then refused by IsOpenableURL.
    struct
    {
        const char* Site;
        const char* Support;
        bool Openable;
    } const Cases[] = {
        {"file:///etc/passwd", "file:///etc/passwd/support.php", false},
        {"javascript:alert(1)", "javascript:alert(1)/support.php", false},
        {"data:text/html,x", "data:text/html,x/support.php", false},
        {"example.test:8080", "http://example.test:8080/support.php", true},
        {"", "", false},
        {"HTTPS://example.test", "HTTPS://example.test/support.php", true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Site);
        ResetGlobals();
        LinksSiteAddress = Case.Site;
        EXPECT_EQ(GetSupportURL(), Case.Support);
        EXPECT_EQ(IsOpenableURL(GetSupportURL()), Case.Openable);
        EXPECT_EQ(IsOpenableURL(GetHomePageLink()), Case.Openable) << GetHomePageLink();
    }
    ResetGlobals();
}

TEST(LinksTest, OnlyWebAndMailAddressesOpen)
{
    // Just http, https and mailto are accepted, whatever their case and with blanks around them. A
    // line break inside the address or a scheme with nothing behind it makes it unusable, and so
    // does a plain path or an option such as "--help".
    struct
    {
        const char* URL;
        bool Openable;
    } const Cases[] = {
        {"https://example.test/help/", true},
        {"HTTP://example.test", true},
        {"  https://example.test  ", true},
        {"mailto:help@example.test", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"--help", false},
        {"/usr/bin/xterm", false},
        {"https://example.test/\nx", false},
        {"https://", false},
        {"", false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.URL);
        EXPECT_EQ(IsOpenableURL(Case.URL), Case.Openable);
    }
}

// ---------------------------------------------------------------------------------------------
// INI files
// ---------------------------------------------------------------------------------------------

TEST(IniFileTest, ReadsTypedValuesWithTheirDefaults)
{
    TIniFile File;
    File.LoadFromText("\xEF\xBB\xBF; comment\n[Main]\nText = spaced \nInt=42\nBig=99999999999\nNeg=-7\nBool=2\n"
                      "Zero=0\nWord=yes\nPoint=12.5\nComma=12,5\nBad=1.2.3\nPlus=+3\n[main]\nLater=1\n");
    // Sections and keys are found regardless of case, while the blanks around a value belong to it
    // and are returned.
    EXPECT_EQ(File.ReadString("MAIN", "text", "d"), " spaced ");
    EXPECT_EQ(File.ReadString("Main", "Missing", "d"), "d");
    EXPECT_EQ(File.ReadString("Other", "Text", "d"), "d");
    EXPECT_EQ(File.ReadInteger("Main", "Int", 1), 42);
    EXPECT_EQ(File.ReadInteger("Main", "Big", 1), 1) << "out of range reads as the default";
    EXPECT_EQ(File.ReadInteger("Main", "Neg", 1), -7);
    EXPECT_EQ(File.ReadInteger("Main", "Plus", 1), 3);
    // A number that does not fit the wanted type as a whole reads as the default: 12.5 is not cut
    // to 12.
    EXPECT_EQ(File.ReadInteger("Main", "Point", 1), 1);
    EXPECT_TRUE(File.ReadBool("Main", "Bool", false));
    EXPECT_FALSE(File.ReadBool("Main", "Zero", true));
    // A word is not a number, so the default decides. Asking with true and with false shows that
    // neither answer comes from the text.
    EXPECT_TRUE(File.ReadBool("Main", "Word", true));
    EXPECT_FALSE(File.ReadBool("Main", "Word", false));
    EXPECT_DOUBLE_EQ(File.ReadFloat("Main", "Point", 0), 12.5);
    // Both a point and a comma may separate the decimals, so a file written under another locale
    // still reads as 12.5. Two points, as in 1.2.3, make the value invalid.
    EXPECT_DOUBLE_EQ(File.ReadFloat("Main", "Comma", 0), 12.5);
    EXPECT_DOUBLE_EQ(File.ReadFloat("Main", "Bad", 7), 7);
    EXPECT_TRUE(File.ValueExists("main", "INT"));
    EXPECT_FALSE(File.ValueExists("main", "Later")) << "the first section of a name answers";
}

TEST(IniFileTest, RewritingKeepsWhatItDoesNotChange)
{
    TIniFile File;
    File.LoadFromText("; kept comment\n[Main]\nA=1\nUnknown=keep me\n\n[Future]\nX=y\n");
    // The key is found without regard to case but keeps its spelling and its place, so the line
    // reads A=2 afterwards.
    File.WriteInteger("main", "a", 2);
    // Line breaks inside a value are turned into blanks. Otherwise the rest of the value would
    // start a line of its own and be read back as a separate key, here EngineerMode.
    File.WriteString("Main", "New", "line1\nline2\rEngineerMode=1");
    File.WriteFloat("Sizes", "Width", 1024.25);
    // The new key goes behind the last key of its section and before the blank line that ends it.
    // A new section is added at the end after a blank line, and the number is written with a
    // point.
    EXPECT_EQ(File.Text(), "; kept comment\n[Main]\nA=2\nUnknown=keep me\nNew=line1 line2 EngineerMode=1\n\n"
                           "[Future]\nX=y\n\n[Sizes]\nWidth=1024.25\n");
    File.DeleteKey("MAIN", "unknown");
    EXPECT_FALSE(File.ValueExists("Main", "Unknown"));
    EXPECT_EQ(File.ReadSections(), (std::vector<std::string>{"Main", "Future", "Sizes"}));
    EXPECT_EQ(File.ReadSectionKeys("main"), (std::vector<std::string>{"A", "New"}));
}

TEST(IniFileTest, FilesOnDisk)
{
    TTempDir Folder;
    const std::string Name = (Folder.Path() / "test.ini").string();
    TIniFile File;
    File.WriteString("S", "K", "v\xC3\xA9");
    ASSERT_TRUE(File.SaveToFile(Name));
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat Status
    {};
    ASSERT_EQ(stat(Name.c_str(), &Status), 0);
    // The mask leaves only the permission bits. Reading and writing are for the owner alone,
    // whatever the umask of the process would allow.
    EXPECT_EQ(Status.st_mode & 0777, 0600u);
    std::ifstream Stream(Name, std::ios::binary);
    const std::string Bytes((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Bytes, "\xEF\xBB\xBF[S]\nK=v\xC3\xA9\n");
    TIniFile Again;
    ASSERT_TRUE(Again.LoadFromFile(Name));
    EXPECT_EQ(Again.ReadString("S", "K", ""), "v\xC3\xA9");
    // Missing files, folders and links read as empty.
    EXPECT_FALSE(Again.LoadFromFile(Name + ".missing"));
    // A failed load also empties the object, which held K from the load before. Values of an
    // earlier file can therefore not be mistaken for those of a missing one.
    EXPECT_FALSE(Again.ValueExists("S", "K"));
    EXPECT_FALSE(Again.LoadFromFile(Folder.Path().string()));
    const std::string Link = (Folder.Path() / "link.ini").string();
    ASSERT_EQ(symlink(Name.c_str(), Link.c_str()), 0);
    // A symbolic link is not followed by default, even though its target is a valid file; the
    // second argument lifts this.
    EXPECT_FALSE(Again.LoadFromFile(Link));
    EXPECT_TRUE(Again.LoadFromFile(Link, true)) << "only when asked";
    EXPECT_EQ(Again.ReadString("S", "K", ""), "v\xC3\xA9");
}

// ---------------------------------------------------------------------------------------------
// The program, its folders and its start-up checks
// ---------------------------------------------------------------------------------------------

namespace {

// A home, a configuration folder and a MIME database of the test's own; the user is the process's.
class ProgramHelpersTest : public TEngineTest
{
protected:
    // The variables are noted and removed first, and then HOME and XDG_CONFIG_HOME are pointed at
    // fresh folders. SUDO_UID and its relatives have to go as well, because a test run started
    // through sudo would otherwise look as if another user had called it.
    void SetUp() override
    {
        TEngineTest::SetUp();
        for (const char* Name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "SUDO_UID", "SUDO_GID",
                                 "PKEXEC_UID", "USER"}) {
            const char* Value = std::getenv(Name);
            // An empty optional means the variable was not set, which TearDown must keep apart
            // from one set to an empty text.
            FEnvironment.emplace_back(Name, Value ? std::optional<std::string>(Value) : std::nullopt);
            unsetenv(Name);
        }
        std::filesystem::create_directories(Home());
        std::filesystem::create_directories(Config());
        setenv("HOME", Home().c_str(), 1);
        setenv("XDG_CONFIG_HOME", Config().c_str(), 1);
    }
    void TearDown() override
    {
        for (const auto& [Name, Value] : FEnvironment) {
            if (Value)
                setenv(Name.c_str(), Value->c_str(), 1);
            else
                unsetenv(Name.c_str());
        }
        TEngineTest::TearDown();
    }
    std::filesystem::path Home() const { return FRoot.Path() / "home"; }
    std::filesystem::path Config() const { return FRoot.Path() / "config"; }

    TTempDir FRoot;
    std::vector<std::pair<std::string, std::optional<std::string>>> FEnvironment;
};

// The array lasts only for the call, its entries point into AArguments, and no null entry follows
// the last one as it would in main. SetParams has to go by the count alone.
void SetArguments(const std::vector<std::string>& AArguments)
{
    std::vector<const char*> Pointers;
    for (const std::string& Argument : AArguments)
        Pointers.push_back(Argument.c_str());
    SetParams(static_cast<int>(Pointers.size()), Pointers.data());
}

// Runs the routine as another user in a child process and gives its answer.
bool AnswerAsUser(uint32_t AUserId, bool (*ARoutine)())
{
    // Giving up root cannot be taken back, so it happens in a copy of the process and the test
    // itself keeps its rights.
    const pid_t Child = fork();
    if (Child == 0) {
        // The order counts: groups first, then the group id, the user id last, since after setuid
        // the process may no longer change the others. Code 2 reports that the switch failed and
        // stays apart from the answers 0 and 1.
        if (setgroups(0, nullptr) != 0 || setgid(AUserId) != 0 || setuid(AUserId) != 0)
            _exit(2);
        // _exit skips the exit handlers and does not flush the output buffers copied from the
        // parent, which would otherwise print pending test output twice.
        _exit(ARoutine() ? 1 : 0);
    }
    int Status = 0;
    // Evaluated from left to right, so waitpid is reached only with a real child and the status is
    // read only after a successful wait. A child killed by a signal or one that exits with 2
    // counts as failure.
    if (Child < 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) > 1) {
        // ADD_FAILURE notes the error without returning, as FAIL cannot be used in a function with
        // a result. The false returned next would satisfy an EXPECT_FALSE, but the recorded
        // failure still turns the test red.
        ADD_FAILURE() << "the child could not become user " << AUserId;
        return false;
    }
    return WEXITSTATUS(Status) == 1;
}

std::string ReadWholeFile(const std::filesystem::path& APath)
{
    // A file that does not exist gives an empty text instead of an error; the polling in
    // DesktopProgramsNeverRunAsRoot relies on that.
    std::ifstream Stream(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

std::string RunForOutput(const std::string& ACommand)
{
    std::string Result;
    FILE* Pipe = popen(ACommand.c_str(), "r");
    if (Pipe == nullptr)
        return Result;
    char Buffer[256];
    // Longer lines arrive in pieces of up to 255 characters and are joined again here. The exit
    // status is not looked at, so a failed command shows only through missing output, and callers
    // check for an empty text.
    while (std::fgets(Buffer, sizeof(Buffer), Pipe) != nullptr)
        Result += Buffer;
    pclose(Pipe);
    return TrimText(Result);
}

} // namespace

TEST(ProgramTest, CommandLineAndHelperStart)
{
    // Only an exact "_helper" as the first argument after the program name counts: other case, a
    // trailing blank or a later position does not.
    struct
    {
        std::vector<std::string> Arguments;
        bool Helper;
    } const Cases[] = {
        {{"velmora-raid-recovery", "_helper"}, true},
        {{"velmora-raid-recovery", "_helper", "path_/tmp"}, true},
        {{"velmora-raid-recovery", "_Helper"}, false},
        {{"velmora-raid-recovery", "_helper "}, false},
        {{"velmora-raid-recovery", "path_/tmp", "_helper"}, false},
        {{"velmora-raid-recovery"}, false},
        {{}, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Arguments.size() > 1 ? Case.Arguments[1] : "(none)");
        SetArguments(Case.Arguments);
        EXPECT_EQ(IsHelperStart(), Case.Helper);
        // The program name is not counted. The empty list is handled on its own because size() - 1
        // would wrap around in an unsigned type.
        EXPECT_EQ(ParamCount(), Case.Arguments.empty() ? 0 : static_cast<int32_t>(Case.Arguments.size() - 1));
        for (size_t I = 0; I < Case.Arguments.size(); ++I)
            EXPECT_EQ(ParamStr(static_cast<int32_t>(I)), Case.Arguments[I]);
        EXPECT_EQ(ParamStr(static_cast<int32_t>(Case.Arguments.size())), "");
        EXPECT_EQ(ParamStr(-1), "");
    }
    SetParams(0, nullptr);
    EXPECT_EQ(GetProductTitle(), "Velmora RAID Recovery 2.8");
}

TEST(ProgramTest, ARunFromInsideAnArchiveIsRefusedWithItsMessage)
{
    TTempDir Temp;
    struct
    {
        const char* Folder;
        bool Languages;
        bool FromZip;
    } const Cases[] = {
        {"Temp/archive.zip/app/", false, true},     {"Temp/archive.zip/", false, true},
        {"Temp/archive.zip/app/", true, false},     {"Temp/ARCHIVE.ZIP/app/", false, false},
        {"Temp/archive.zipped/app/", false, false}, {"Temp/plain/", false, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Folder);
        const std::filesystem::path Folder = Temp.Path() / Case.Folder;
        std::filesystem::create_directories(Folder);
        // The first and third rows use the same folder, once without and once with languages, so
        // what an earlier row left behind is removed first.
        std::filesystem::remove_all(Folder / "Language");
        if (Case.Languages)
            std::filesystem::create_directories(Folder / "Language");
        SetProgramFolder(Folder.string());
        std::vector<std::string> Shown;
        OnShowWarning = [&Shown](const std::string& AText) { Shown.push_back(AText); };
        // The argument decides only whether a message is shown, so with false the list of warnings
        // must stay empty while the answer is the same. An unpacked program has its Language
        // folder beside it, and that alone turns the answer to false inside a folder ending in
        // .zip, which is matched in lower case.
        EXPECT_EQ(IsRunFromZip(false), Case.FromZip);
        EXPECT_TRUE(Shown.empty());
        EXPECT_EQ(IsRunFromZip(true), Case.FromZip);
        EXPECT_EQ(Shown, Case.FromZip ? std::vector<std::string>{"Please extract the archive for running the program."}
                                      : std::vector<std::string>{});
        OnShowWarning = nullptr;
        EXPECT_EQ(IsRunFromZip(true), Case.FromZip) << "without a message box the answer is the same";
    }
    SetProgramFolder("");
}

TEST_F(ProgramHelpersTest, FoldersOfTheProgram)
{
    SetProgramFolder("/opt/velmora");
    EXPECT_EQ(GetResourcesPath(), "/opt/velmora/Resources/");
    EXPECT_EQ(GetResourcesDir(), "/opt/velmora/Resources/");
    EXPECT_EQ(GetContextMenuLibraryPath(), "/opt/velmora/Explorer/ContextMenu.dll");
    std::filesystem::create_directories(FRoot.Path() / "Explorer");
    std::ofstream(FRoot.Path() / "Explorer" / "ContextMenu.dll") << "not ours";
    SetProgramFolder(FRoot.Path().string());
    EXPECT_FALSE(ContextMenuLibraryExists()) << "the extension has no counterpart here";
    EXPECT_FALSE(IsContextMenuRegistered());
    EXPECT_FALSE(RegisterContextMenu(true));
    EXPECT_FALSE(RegisterContextMenu(false));
    EXPECT_FALSE(FullDiskAccessSupported());
    EXPECT_TRUE(IsWindows11());

    UseEnglishTexts();
    EXPECT_EQ(GetDefaultRecoveryFolder(), Home().string() + "/Recovered Files/");
    // The folder name comes from a translated text. Its slashes become underscores, so
    // "../Out/put" stays one component below the home folder instead of climbing out of it.
    Lang::MasterSaveOptions.Set(8, "../Out/put");
    EXPECT_EQ(GetDefaultRecoveryFolder(), Home().string() + "/.._Out_put/") << "a text never names another folder";

    PartRecAnalyseInfo.FullAnalyse = true;
    EXPECT_TRUE(IsFullPartRecAnalyse());
    PartRecAnalyseInfo.FullAnalyse = false;
    EXPECT_FALSE(IsFullPartRecAnalyse());
}

TEST_F(ProgramHelpersTest, UserFoldersComeFromTheUserDirectories)
{
    const std::string HomeText = Home().string();
    // Covers the forms a line can take. $HOME is filled in, a closing slash is dropped, escaped
    // quotes are restored, and the last of two entries for the same folder wins. A value without
    // quotes or with a relative path is ignored, so Pictures and Videos fall back to their usual
    // names below the home folder.
    std::ofstream(Config() / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                  "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                  "XDG_DOWNLOAD_DIR=\"/data/Downloads/\"\n"
                                                  "XDG_MUSIC_DIR=\"$HOME\"\n"
                                                  "XDG_PICTURES_DIR=$HOME/Bilder\n"
                                                  "XDG_DOCUMENTS_DIR=\"$HOME/Old\"\n"
                                                  "XDG_DOCUMENTS_DIR=\"$HOME/Meine \\\"Dokumente\\\"\"\n"
                                                  "XDG_VIDEOS_DIR=\"relative/Videos\"\n";
    OnGetDriveOfPath = [&HomeText](const std::string& APath) { return APath.rfind(HomeText, 0) == 0 ? 3 : -1; };
    struct
    {
        TCustomFolderType Type;
        std::string Path;
        int32_t Drive;
    } const Cases[] = {
        {cftDesktop, HomeText + "/Schreibtisch", 3},
        {cftDocuments, HomeText + "/Meine \"Dokumente\"", 3},
        {cftDownloads, "/data/Downloads", -1},
        {cftMusic, HomeText, 3},
        {cftPictures, HomeText + "/Pictures", 3},
        {cftVideo, HomeText + "/Videos", 3},
        {cftFolder, "", -1},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Path);
        // Both outputs start with values that no row expects, because they must be written in each
        // case, also for cftFolder, which has no path and no drive.
        int32_t Drive = 99;
        std::string Path = "stale";
        EXPECT_EQ(GetCustomFolderPath(Case.Type, Drive, Path), Case.Path);
        EXPECT_EQ(Path, Case.Path);
        EXPECT_EQ(Drive, Case.Drive);
    }
    // Without the file the folders have their usual names; without a drive list no drive.
    std::filesystem::remove(Config() / "user-dirs.dirs");
    OnGetDriveOfPath = nullptr;
    int32_t Drive = 99;
    std::string Path;
    EXPECT_EQ(GetCustomFolderPath(cftDownloads, Drive, Path), HomeText + "/Downloads");
    EXPECT_EQ(Drive, -1);

    if (geteuid() == 0) {
        // Through sudo the folders are the invoking user's, whatever root's environment says.
        setenv("SUDO_UID", "65534", 1);
        setenv("SUDO_GID", "65534", 1);
        // Field 6 of the password entry is the home folder. HOME still points at the folder of the
        // test, so a result built from it would differ.
        const std::string NobodyHome = RunForOutput("getent passwd 65534 | cut -d: -f6");
        ASSERT_FALSE(NobodyHome.empty());
        EXPECT_EQ(GetCustomFolderPath(cftDesktop, Drive, Path), NobodyHome + "/Desktop");
    }
}

TEST_F(ProgramHelpersTest, FileTypeNamesComeFromTheSharedMimeDatabase)
{
    VELMORA_NEED_TOOL("update-mime-database");
    UseEnglishTexts();
    // A database of the test's own, made by the tool that makes the system's.
    const std::filesystem::path Mime = FRoot.Path() / "data" / "mime";
    std::filesystem::create_directories(Mime / "packages");
    // Each extension tests one rule: .vrt the translations, .vrx two claims of unequal weight,
    // .vrc a case-sensitive pattern against a plain one, .vre character entities, and .vrn a type
    // without a comment.
    std::ofstream(Mime / "packages" / "velmora-test.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
           "  <mime-type type=\"application/x-velmora-test\">\n"
           "    <comment>Velmora test file</comment>\n"
           "    <comment xml:lang=\"de\">Velmora-Testdatei</comment>\n"
           "    <comment xml:lang=\"pt_BR\">Arquivo de teste</comment>\n"
           "    <glob pattern=\"*.vrt\"/>\n"
           "  </mime-type>\n"
           "  <mime-type type=\"application/x-velmora-light\">\n"
           "    <comment>Light claim</comment>\n"
           "    <glob pattern=\"*.vrx\" weight=\"40\"/>\n"
           "  </mime-type>\n"
           "  <mime-type type=\"application/x-velmora-heavy\">\n"
           "    <comment>Heavy claim</comment>\n"
           "    <glob pattern=\"*.vrx\" weight=\"60\"/>\n"
           "  </mime-type>\n"
           "  <mime-type type=\"application/x-velmora-any-case\">\n"
           "    <comment>Any case</comment>\n"
           "    <glob pattern=\"*.vrc\"/>\n"
           "  </mime-type>\n"
           "  <mime-type type=\"application/x-velmora-exact-case\">\n"
           "    <comment>Exact case</comment>\n"
           "    <glob pattern=\"*.vrc\" case-sensitive=\"true\"/>\n"
           "  </mime-type>\n"
           "  <mime-type type=\"application/x-velmora-entities\">\n"
           "    <comment>Tom &amp; Jerry &#x263A; &lt;1&gt;</comment>\n"
           "    <glob pattern=\"*.vre\"/>\n"
           "  </mime-type>\n"
           "  <mime-type type=\"application/x-velmora-nameless\">\n"
           "    <glob pattern=\"*.vrn\"/>\n"
           "  </mime-type>\n"
           "</mime-info>\n";
    // The tool builds the lookup files from the XML above; without them the new types would not be
    // found, so a failure here ends the test.
    ASSERT_EQ(std::system(("LC_ALL=C update-mime-database '" + Mime.string() + "' >/dev/null 2>&1").c_str()), 0);
    // Points the user's own data folder at a place that does not exist and the system list at the
    // database of the test, so types installed on the machine cannot answer.
    setenv("XDG_DATA_HOME", (FRoot.Path() / "nothing").c_str(), 1);
    setenv("XDG_DATA_DIRS", (FRoot.Path() / "data").c_str(), 1);

    // Without a comment in the language the untranslated one is used, as for Polish, and
    // Portuguese also accepts the Brazilian text. If no name is known the extension is shown in
    // capitals, and a name without one is just "File". A dot in a folder name or at the very end
    // gives no extension.
    struct
    {
        const char* Language;
        const char* FileName;
        const char* Type;
    } const Cases[] = {
        {"English", "A.VRT", "Velmora test file"},
        {"English", "/folder.d/b.vrt", "Velmora test file"},
        {"Deutsch", "c.vrt", "Velmora-Testdatei"},
        {"PortugueseBR", "c.vrt", "Arquivo de teste"},
        {"Portuguese", "c.vrt", "Arquivo de teste"},
        {"Polish", "c.vrt", "Velmora test file"},
        {"English", "two.vrx", "Heavy claim"},
        {"English", "both.VRC", "Exact case"},
        {"English", "e.vre", "Tom & Jerry \u263A <1>"},
        {"English", "n.vrn", "File \"VRN\""},
        {"English", "unknown.abc", "File \"ABC\""},
        {"English", "archive.tar.vrt", "Velmora test file"},
        {"English", "README", "File"},
        {"English", "folder.d/README", "File"},
        {"English", "ends-with.", "File"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Language) + " " + Case.FileName);
        MainLanguage = Case.Language;
        // Several rows ask for the same extension in different languages; emptying the cache makes
        // each one look it up anew.
        ClearFileTypesCache();
        EXPECT_EQ(GetFileTypeName(Case.FileName), Case.Type);
    }

    // One look-up per extension: later names with it are answered from the cache, until the
    // interface language changes.
    MainLanguage = "English";
    ClearFileTypesCache();
    EXPECT_EQ(GetFileTypeName("first.VRT"), "Velmora test file");
    EXPECT_EQ(GetFileTypeName("x.abc"), "File \"ABC\"");
    // Two entries, one for vrt and one for abc. The spelling VRT shares its entry with vrt, so the
    // look-up of second.vrt below adds none.
    EXPECT_EQ(FileTypesCacheCount(), 2u);
    // With the database gone, a right answer can come only from the cache. After the cache is
    // cleared the same extension falls back to its generic name.
    std::filesystem::remove_all(Mime);
    EXPECT_EQ(GetFileTypeName("second.vrt"), "Velmora test file");
    EXPECT_EQ(FileTypesCacheCount(), 2u);
    ClearFileTypesCache();
    EXPECT_EQ(GetFileTypeName("third.vrt"), "File \"VRT\"");
}

TEST_F(ProgramHelpersTest, FileTypeNamesOfTheSystemDatabase)
{
    VELMORA_NEED_TOOL("update-mime-database");
    // Prints the comment lines that carry no language attribute and keeps the first. The
    // expectation is taken from the installed database, because its wording may differ between
    // systems.
    const std::string Comment = RunForOutput("sed -n 's:^ *<comment>\\(.*\\)</comment>$:\\1:p' "
                                             "/usr/share/mime/text/plain.xml | head -n 1");
    ASSERT_FALSE(Comment.empty()) << "the system's MIME database has no text/plain";
    MainLanguage = "English";
    EXPECT_EQ(GetFileTypeName("notes.TXT"), Comment);
    // German where the database has it.
    const std::string German = RunForOutput("sed -n 's:^ *<comment xml\\:lang=\"de\">\\(.*\\)</comment>$:\\1:p' "
                                            "/usr/share/mime/application/pdf.xml | head -n 1");
    if (!German.empty()) {
        MainLanguage = "Deutsch";
        ClearFileTypesCache();
        EXPECT_EQ(GetFileTypeName("manual.pdf"), German);
    }
}

TEST_F(ProgramHelpersTest, RightsToReadTheDisks)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the answers of root and of another user need root";
    }
    EXPECT_TRUE(IsAdministrator());
    EXPECT_FALSE(AnswerAsUser(65534, IsAdministrator)) << "nobody reads no disk";

    // A disk the user may read gives the user the rights.
    const std::string Losetup = FindTool("losetup");
    if (Losetup.empty() || access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "no loop devices for a disk of the user's";
    const std::filesystem::path Image = FRoot.Path() / "disk.img";
    {
        std::ofstream Stream(Image, std::ios::binary);
        // Moves to the last byte of 1 MiB and writes just that one, which sets the size without
        // writing the rest. The surrounding block closes the stream before the image is attached.
        Stream.seekp(1024 * 1024 - 1);
        Stream.put('\0');
    }
    const std::string Device = RunForOutput(Losetup + " -f --show '" + Image.string() + "' 2>/dev/null");
    if (Device.rfind("/dev/loop", 0) != 0)
        GTEST_SKIP() << "no loop device could be attached";
    struct stat Status
    {};
    ASSERT_EQ(stat(Device.c_str(), &Status), 0);
    // Lets other users read the device, while the test notes the old mode in Status before
    // changing it. The child runs as user 65534 without extra groups, so these read bits are what
    // gives it access.
    ASSERT_EQ(chmod(Device.c_str(), 0644), 0);
    EXPECT_TRUE(AnswerAsUser(65534, IsAdministrator)) << Device;
    // st_mode also holds the file type; the mask passes on only the permission bits. Mode and
    // attachment belong to the whole system and outlast the process, so both are undone here.
    chmod(Device.c_str(), Status.st_mode & 07777);
    EXPECT_EQ(std::system((Losetup + " -d " + Device).c_str()), 0);
}

TEST_F(ProgramHelpersTest, DesktopProgramsNeverRunAsRoot)
{
    const std::filesystem::path Out = FRoot.Path() / "out";
    std::filesystem::create_directories(Out);
    // The started program runs as another user and has to pass through the temporary folder and
    // write into the one below. chmod sets the modes exactly, where a mode given at creation would
    // be reduced by the umask.
    ASSERT_EQ(chmod(FRoot.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(Out.c_str(), 0777), 0);
    // Writes three lines: the user id, the group ids and HOME. The "sh" passed after the script
    // becomes $0, so the output folder arrives as $1 and needs no quoting inside the script.
    const std::string Script = "id -u > \"$1/ids\"; id -G >> \"$1/ids\"; printf '%s\\n' \"$HOME\" >> \"$1/ids\"";
    auto Run = [&]() { return StartAsDesktopUser("/bin/sh", {"-c", Script, "sh", Out.string()}); };
    // The started program writes its answers soon; a busy machine may take a while to run it.
    auto WaitForIds = [&]() {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < Deadline) {
            const std::string Text = ReadWholeFile(Out / "ids");
            // The file appears as soon as the first command runs, so its existence is not enough;
            // three line ends show that the last line is complete. After 20 seconds whatever is
            // there is returned and the checks that follow report what is missing.
            if (std::count(Text.begin(), Text.end(), '\n') >= 3)
                return Text;
            usleep(10000);
        }
        return ReadWholeFile(Out / "ids");
    };

    EXPECT_FALSE(StartAsDesktopUser("sh", {"-c", "true"})) << "only a program named by its full path";
    EXPECT_FALSE(StartAsDesktopUser((FRoot.Path() / "missing").string(), {}));
    if (geteuid() != 0) {
        ASSERT_TRUE(Run());
        EXPECT_EQ(SplitLines(WaitForIds()).at(0), std::to_string(geteuid()));
        return;
    }
    EXPECT_FALSE(Run()) << "as root without an invoking user nothing starts";
    // A pause of 200 milliseconds gives a program started by mistake time to write its file, as
    // the check right after the call could otherwise pass too early.
    usleep(200000);
    EXPECT_FALSE(std::filesystem::exists(Out / "ids"));

    setenv("SUDO_UID", "65534", 1);
    setenv("SUDO_GID", "65534", 1);
    ASSERT_TRUE(Run());
    // An empty or partial result after the deadline has fewer than three lines, so the count is
    // asserted before the lines are indexed.
    const std::vector<std::string> Lines = SplitLines(WaitForIds());
    ASSERT_EQ(Lines.size(), 3u);
    EXPECT_EQ(Lines[0], "65534");
    std::istringstream Groups(Lines[1]);
    for (std::string Group; Groups >> Group;)
        EXPECT_NE(Group, "0") << "no group of root's stays";
    EXPECT_EQ(Lines[2], RunForOutput("getent passwd 65534 | cut -d: -f6"));
}

TEST(CreateFolderTest, AnswersWhetherTheFolderExistsAfterwards)
{
    const TTempDir Temp;
    const std::filesystem::path File = Temp.Path() / "plain-file";
    std::ofstream(File) << "x";
    // The first row creates the nested folders, so the second one asks for a folder that already
    // exists and must still get true. A plain file at the path is not a folder and gives false, as
    // does a path leading through a file.
    const struct
    {
        std::filesystem::path Path;
        bool Expected;
    } Cases[] = {
        {Temp.Path() / "a" / "b" / "c", true}, {Temp.Path() / "a" / "b", true},         {File, false},
        {File / "below-a-file", false},        {"/proc/velmora-no-folder-here", false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Path.string());
        EXPECT_EQ(CreateFolder(Case.Path.string()), Case.Expected);
    }
}

// An error inside the routine (here: no memory for the path) is not reported as success.
TEST(CreateFolderTest, AnErrorAnswersFalse)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-space limit under the sanitizer";
#else
    // The fast style forks without starting the program again, so the child already holds the long
    // path and only what CreateFolder allocates falls under the limit.
    GTEST_FLAG_SET(death_test_style, "fast");
    const TTempDir Temp;
    // One component of 32 MiB, far more than the 8 MiB the child may still take, so even a single
    // copy of the path cannot be allocated.
    const std::string Path = (Temp.Path() / std::string(size_t(32) << 20, 'd')).string();
    const auto CreateUnderLimit = [&Path] {
        long Pages = 0;
        // The first number in statm is the size of the address space in pages. The limit is set
        // relative to it, as a fixed one could already be exceeded by the running program.
        std::ifstream("/proc/self/statm") >> Pages;
        const rlim_t Now = rlim_t(Pages) * rlim_t(sysconf(_SC_PAGESIZE));
        const rlimit Limit{Now + (rlim_t(8) << 20), Now + (rlim_t(8) << 20)};
        setrlimit(RLIMIT_AS, &Limit);
        // The codes are turned round: false from CreateFolder is the wanted answer and gives 0. An
        // exception that escaped would end the child by a signal and not match either.
        std::exit(CreateFolder(Path) ? 1 : 0);
    };
    EXPECT_EXIT(CreateUnderLimit(), ::testing::ExitedWithCode(0), "");
#endif
}
