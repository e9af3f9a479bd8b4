// Tests of the range picker's arithmetic: typed texts to first sector and sector count under the
// English and German number formats, the bar's fractions and texts, and the handle geometry.
#include "uDiskRange.h"

#include "TestSupport.h"
#include "uFunctions.h"

#include <clocale>
#include <cmath>
#include <limits>

namespace {

// The drive of the examples: a 1 TB disk of 512-byte sectors.
constexpr int64_t cDriveBytes = 1000204886016;
// Exactly cDriveBytes / 512 with no remainder, so the whole-drive cases can expect this number
// without rounding.
constexpr int64_t cDriveSectors = 1953525168;
// The ceiling of the byte products: the tests expect it wherever the exact product would be 2^63
// or more.
constexpr int64_t cLargest = std::numeric_limits<int64_t>::max();

// Runs a test under a locale and restores the previous one.
class TDiskRangeLocaleTest : public TEngineTest, public ::testing::WithParamInterface<const char*>
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // With nullptr setlocale merely reports the current locale. The string it returns may be
        // overwritten by the next setlocale, so it is copied before the switch below. The copy
        // also comes ahead of the early exits, because GoogleTest runs TearDown after a failed or
        // skipped SetUp too.
        FSaved = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, GetParam()) == nullptr) {
            // FAIL() returns from SetUp, so the skip below is reached when IsCI() is false. Either
            // way the test body does not run.
            if (IsCI())
                FAIL() << "missing locale: " << GetParam();
            GTEST_SKIP() << "missing locale: " << GetParam();
        }
        ReadLocaleSettings();
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order: first the locale, then the settings read under it, then
        // the base class.
        std::setlocale(LC_ALL, FSaved.c_str());
        ReadLocaleSettings();
        TEngineTest::TearDown();
    }
    // A number written the English way ("1,024.5") in the form of the locale under test.
    std::string Localised(const std::string& AEnglish) const
    {
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test: "de_DE.UTF-8" passes.
        const bool German = std::string(GetParam()).rfind("de_DE", 0) == 0;
        std::string Result;
        // One pass over the characters, so "1,024.5" becomes "1.024,5". Two replacements over the
        // whole string would turn separators that were just written back again.
        for (char Char : AEnglish) {
            if (Char == ',')
                Result += German ? '.' : ',';
            else if (Char == '.')
                Result += German ? ',' : '.';
            else
                Result += Char;
        }
        return Result;
    }
    // The texts and Format have to describe the same locale: Localised picks the separators from
    // the test parameter, GetLocaleNumberFormat from the locale that SetUp has set.
    TDiskRangeInput Input(bool AFullData, TSizeUnit AUnit, const std::string& AStart, const std::string& ASize,
                          int64_t ADiskSize, int32_t ABytesPerSector) const
    {
        TDiskRangeInput Result;
        Result.FullData = AFullData;
        Result.Unit = AUnit;
        Result.StartText = Localised(AStart);
        Result.SizeText = Localised(ASize);
        Result.DiskSize = ADiskSize;
        Result.BytesPerSector = ABytesPerSector;
        Result.Format = GetLocaleNumberFormat();
        return Result;
    }
    std::string FSaved;
};

// The size of a sparse file of the drive's size, as the file system reports it.
int64_t SparseDriveSize(const TTempDir& ADir)
{
    const std::string File = (ADir.Path() / "drive.img").string();
    // truncate sets the length without writing data, so the terabyte takes next to no space where
    // the file system keeps sparse files. The -1 of a failed command cannot equal cDriveBytes and
    // so stops the caller at its ASSERT_EQ.
    if (RunCommand("truncate -s " + std::to_string(cDriveBytes) + " '" + File + "'") != 0)
        return -1;
    std::string Output;
    if (RunCommand("stat -c %s '" + File + "'", &Output) != 0)
        return -1;
    // stoll stops at the first character that is not a digit, so the line end after the number
    // from stat does no harm.
    return std::stoll(Output);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Locales, TDiskRangeLocaleTest, ::testing::Values("en_US.UTF-8", "de_DE.UTF-8"));

TEST_P(TDiskRangeLocaleTest, TypedTextsGiveTheRange)
{
    VELMORA_NEED_TOOL("truncate");
    VELMORA_NEED_TOOL("stat");
    TTempDir Dir;
    const int64_t Drive = SparseDriveSize(Dir);
    // The table below takes Drive as its disk size; a wrong size ends the test here instead of
    // failing case after case.
    ASSERT_EQ(Drive, cDriveBytes);

    struct TCase
    {
        const char* Name;
        bool FullData;
        TSizeUnit Unit;
        const char* Start; // written the English way
        const char* Size;
        int64_t DiskSize;
        int32_t BytesPerSector;
        int64_t FirstSector;
        int64_t SectorsCount;
    };
    // Sectors are whole bytes divided by the sector size, rounded down: 2.5 KB is 2560 bytes or 5
    // sectors, 1,000 bytes are 1 sector. The size is cut to what remains after the start:
    // 1953525168 - 1953525000 leaves 168. A start at the end of the drive leaves 0. The 99999999
    // TB rows first exceed 64 bits and are then cut to the drive. Start and size are read
    // independently, so a negative or unreadable start counts as 0 while a valid size beside it
    // still stands.
    const TCase Cases[] = {
        {"whole drive", true, suSectors, "123", "456", Drive, 512, 0, cDriveSectors},
        {"KB with separators", false, suKB, "1,024", "2.5", Drive, 512, 2048, 5},
        {"sectors with decimals", false, suSectors, "10.7", "3.9", Drive, 512, 10, 3},
        {"start beyond the end", false, suSectors, "5,000,000,000", "100", Drive, 512, cDriveSectors, 0},
        {"size beyond the end", false, suSectors, "1,953,525,000", "1,000", Drive, 512, 1953525000, 168},
        {"TB size that overflows", false, suTB, "0", "99999999", Drive, 512, 0, cDriveSectors},
        {"TB start that overflows", false, suTB, "99999999", "1", Drive, 512, cDriveSectors, 0},
        {"MB on 4096-byte sectors", false, suMB, "1", "0.5", Drive, 4096, 256, 128},
        {"GB with decimals", false, suGB, "1.5", "0.25", Drive, 512, 3145728, 524288},
        {"bytes", false, suBytes, "1,000", "1,024", Drive, 512, 1, 2},
        {"exponent as pasted", false, suBytes, "2e3", "1.024e3", Drive, 512, 3, 2},
        {"grouping anywhere", false, suSectors, "1,0,24", "2", Drive, 512, 1024, 2},
        {"no sector size, whole drive", true, suSectors, "0", "0", Drive, 0, 0, 0},
        {"no sector size, part", false, suKB, "1", "1", Drive, 0, 0, 0},
        {"negative sector size", false, suBytes, "1", "1", Drive, -512, 0, 0},
        {"empty drive", true, suSectors, "0", "0", 0, 512, 0, 0},
        {"empty drive, part", false, suSectors, "10", "10", 0, 512, 0, 0},
        {"letters", false, suSectors, "abc", "abc", Drive, 512, 0, 0},
        {"negative numbers", false, suSectors, "-5", "-5", Drive, 512, 0, 0},
        {"negative start", false, suSectors, "-5", "10", Drive, 512, 0, 10},
        {"zero size", false, suSectors, "10", "0", Drive, 512, 10, 0},
        {"empty texts", false, suKB, "", " ", Drive, 512, 0, 0},
        {"a separator alone", false, suKB, ".", "-", Drive, 512, 0, 0},
        {"blanks around", false, suSectors, " 12 ", "\t7 ", Drive, 512, 12, 7},
        {"text after the number", false, suSectors, "12 KB", "7x", Drive, 512, 0, 0},
        {"two decimal separators", false, suSectors, "1.2.3", "7", Drive, 512, 0, 7},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TDiskRangeInput In =
            Input(Case.FullData, Case.Unit, Case.Start, Case.Size, Case.DiskSize, Case.BytesPerSector);
        EXPECT_EQ(ReadFirstSector(In), Case.FirstSector) << "start " << In.StartText;
        EXPECT_EQ(ReadSectorsCount(In), Case.SectorsCount) << "size " << In.SizeText;
    }
}

TEST_P(TDiskRangeLocaleTest, TypedNumbersToBytesSaturate)
{
    struct TCase
    {
        const char* Text; // written the English way
        int64_t Multiplier;
        int64_t Bytes;
    };
    // 2^23 TB is 2^63 bytes, one more than fits, so 8,388,608 saturates while 8,388,607 is still
    // exact. The row of eighteen nines shows why the digits are kept exactly: as a double it would
    // round to 1 and give 2^40 instead of 2^40 - 1. Fractions of a byte are cut: 10.7 * 512 =
    // 5478.4 gives 5478.
    const TCase Cases[] = {
        {"99999999", int64_t(1) << 40, cLargest},
        {"8,388,607", int64_t(1) << 40, 8388607 * (int64_t(1) << 40)},
        {"8,388,608", int64_t(1) << 40, cLargest},
        {"9,223,372,036,854,775,807", 1, cLargest},
        {"99999999999999999999999999", 1, cLargest},
        {"1e30", 1, cLargest},
        {"9,223,372,036,854,775,806.9", 1, cLargest - 1},
        {"0.999999999999999999", int64_t(1) << 40, (int64_t(1) << 40) - 1},
        {"10.7", 512, 5478},
        {"2.5", 1024, 2560},
        {"0.001", 1024, 1},
        {"1e-30", 1024, 0},
        {"-0", 1024, 0},
        {"-1", 1024, 0},
        {"5", 0, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        TTypedNumber Number;
        // Texts that are too large or negative must still read as numbers; the ceiling and the 0
        // are the work of TypedNumberToBytes.
        ASSERT_TRUE(ReadTypedNumber(Localised(Case.Text), GetLocaleNumberFormat(), Number));
        EXPECT_EQ(TypedNumberToBytes(Number, Case.Multiplier), Case.Bytes);
    }
}

TEST_P(TDiskRangeLocaleTest, BarNumbersAndTexts)
{
    const TNumberFormat Format = GetLocaleNumberFormat();
    struct TCase
    {
        const char* Typed; // written the English way
        TSizeUnit Unit;
        double BarNumber;
        const char* Shown; // after the bar has taken the number
    };
    // Shown can differ from Typed because the text is made from the limited bar value. 5e12 TB
    // ends at fraction 1, the whole drive, which is 0.9097 TB and reads "0.91"; -3 ends at 0.
    // Sectors and bytes lose their decimals already in GetBarNumber.
    const TCase Cases[] = {
        {"10.7", suSectors, 10, "10"},
        {"10.7", suBytes, 10, "10"},
        {"2.50", suKB, 2.5, "2.5"},
        {"1,024", suKB, 1024, "1,024"},
        {"931.51", suGB, 931.51, "931.51"},
        {"1,000", suBytes, 1000, "1,000"},
        {"0.2", suMB, 0.2, "0.2"},
        {"1,953,525,168", suSectors, 1953525168, "1,953,525,168"},
        {"-3", suKB, -3, "0"},
        {"5e12", suTB, 5e12, "0.91"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Typed);
        TTypedNumber Number;
        ASSERT_TRUE(ReadTypedNumber(Localised(Case.Typed), Format, Number));
        EXPECT_DOUBLE_EQ(GetBarNumber(Number, Case.Unit), Case.BarNumber);
        const int64_t Multiplier = GetUnitMultiplier(Case.Unit, 512);
        double Fraction = -1;
        ASSERT_TRUE(GetBarFraction(Number, Case.Unit, Multiplier, cDriveBytes, Fraction));
        // A fresh bar covers the whole drive, and SetBarFrom limits the fraction to 0 .. 1. Its
        // answer is not checked, since a start of 0 changes nothing and gives False.
        TRangeBarValues Bar;
        SetBarFrom(Bar, Fraction);
        EXPECT_EQ(GetRangeText(Bar.From, cDriveBytes, Case.Unit, Multiplier), Localised(Case.Shown));
    }
    // The bar's end text in each unit.
    EXPECT_EQ(GetRangeText(1, cDriveBytes, suSectors, 512), Localised("1,953,525,168"));
    // 1000204886016 / 2^30 is about 931.513, which two decimals show as 931.51.
    EXPECT_EQ(GetRangeText(1, cDriveBytes, suGB, int64_t(1) << 30), Localised("931.51"));
    EXPECT_EQ(GetRangeText(1, cDriveBytes, suTB, int64_t(1) << 40), Localised("0.91"));
    // Without a drive or a sector size the bar takes nothing and the texts are 0.
    TTypedNumber Number;
    // A text without separators reads the same in both locales, so it needs no Localised.
    ASSERT_TRUE(ReadTypedNumber("5", Format, Number));
    // A marker value: the three refused calls below must leave it untouched, hence the exact
    // comparison after them.
    double Fraction = 0.25;
    EXPECT_FALSE(GetBarFraction(Number, suKB, 1024, 0, Fraction));
    EXPECT_FALSE(GetBarFraction(Number, suSectors, GetUnitMultiplier(suSectors, 0), cDriveBytes, Fraction));
    EXPECT_FALSE(GetSectorsFraction(10, 0, cDriveBytes, Fraction));
    EXPECT_EQ(Fraction, 0.25);
    EXPECT_EQ(GetRangeText(0.5, cDriveBytes, suSectors, 0), "0");
    EXPECT_EQ(GetRangeText(0.5, 0, suKB, 1024), "0");
}

TEST(TDiskRangeTest, BarValueWrites)
{
    struct TCase
    {
        const char* Name;
        TRangeBarValues Before;
        bool WriteFrom; // else the size
        double Value;
        TRangeBarValues After;
        bool Changed;
    };
    // NaN compares false with everything, so limits written as plain comparisons could let it
    // through into the bar.
    const double NaN = std::nan("");
    // A new start holds the end: from 0.2 with size 0.5 the end is 0.7, so a start of 0.4 leaves
    // 0.3. A new size holds the start while it fits: 0.8 after a start of 0.5 would end at 1.3, so
    // the start moves back to 1 - 0.8 = 0.2.
    const TCase Cases[] = {
        {"start keeps the end", {0.2, 0.5}, true, 0.4, {0.4, 0.3}, true},
        {"start before keeps the end", {0.2, 0.5}, true, 0.1, {0.1, 0.6}, true},
        {"start beyond the end", {0.2, 0.5}, true, 0.9, {0.9, 0}, true},
        {"start above 1", {0, 1}, true, 5, {1, 0}, true},
        {"start below 0", {0.5, 0.5}, true, -1, {0, 1}, true},
        {"start not a number", {0.2, 0.5}, true, NaN, {0.2, 0.5}, false},
        {"same start", {0.2, 0.5}, true, 0.2, {0.2, 0.5}, false},
        {"size that fits", {0.2, 0.5}, false, 0.7, {0.2, 0.7}, true},
        {"size that moves the start back", {0.5, 0.5}, false, 0.8, {0.2, 0.8}, true},
        {"size above 1", {0.5, 0.5}, false, 3, {0, 1}, true},
        {"size below 0", {0.5, 0.5}, false, -2, {0.5, 0}, true},
        {"size not a number", {0.5, 0.5}, false, NaN, {0.5, 0.5}, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRangeBarValues Values = Case.Before;
        const bool Changed = Case.WriteFrom ? SetBarFrom(Values, Case.Value) : SetBarSize(Values, Case.Value);
        EXPECT_EQ(Changed, Case.Changed);
        // The values come from sums and differences of decimals that doubles cannot hold exactly,
        // so a small tolerance replaces equality.
        EXPECT_NEAR(Values.From, Case.After.From, 1e-12);
        EXPECT_NEAR(Values.Size, Case.After.Size, 1e-12);
    }
}

TEST(TDiskRangeTest, HandleGeometry)
{
    struct TCase
    {
        const char* Name;
        double Width;
        bool LeftHandle;
        double Wanted;
        // The left edge expected for the dragged handle, whichever of the two it is.
        double NewLeft;
        bool ValuesMove;
        TRangeBarValues After;
    };
    // The bar starts at From 0.25, Size 0.5: on a 240-pixel bar the handles stand at 55 and 175.
    const TCase Cases[] = {
        {"left handle to the middle", 240, true, 110, 110, true, {0.5, 0.25}},
        {"left handle stops at the right one", 240, true, 400, 165, true, {0.75, 0}},
        {"left handle stops at the left edge", 240, true, -30, 0, true, {0, 0.75}},
        {"right handle stops at the right edge", 240, false, 500, 230, true, {0.25, 0.75}},
        {"right handle stops at the left one", 240, false, 0, 65, true, {0.25, 0}},
        {"bar as wide as its handles", 20, true, 5, 0, false, {0.25, 0.5}},
        {"bar narrower than its handles", 15, false, 12, 10, false, {0.25, 0.5}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBarGeometry Geometry;
        Geometry.Width = Case.Width;
        // The 240-pixel bar has 220 pixels of travel: the left handle stands at 0.25 * 220 = 55,
        // the right one at 10 + 0.75 * 220 = 175. Dragging the left one to 110 gives a start of
        // 110 / 220 = 0.5 and a size of (175 - 10 - 110) / 220 = 0.25.
        TRangeBarValues Values{0.25, 0.5};
        double Left = 0;
        double Right = 0;
        PlaceHandles(Values, Geometry, Left, Right);
        ASSERT_TRUE(std::isfinite(Left) && std::isfinite(Right));
        // The narrow bars have a travel of 0 and -5, where the positions need to be finite but
        // have no exact expectation.
        if (Case.Width == 240) {
            EXPECT_DOUBLE_EQ(Left, 55);
            EXPECT_DOUBLE_EQ(Right, 175);
        }
        if (Case.LeftHandle)
            Left = DragLeftHandle(Case.Wanted, Right, Geometry);
        else
            Right = DragRightHandle(Case.Wanted, Left, Geometry);
        EXPECT_DOUBLE_EQ(Case.LeftHandle ? Left : Right, Case.NewLeft);
        // Without travel a division by it would give infinity, NaN or a wrong sign, so the answer
        // must be False and the values must stay at 0.25 and 0.5.
        EXPECT_EQ(ValuesFromHandles(Left, Right, Geometry, Values), Case.ValuesMove);
        EXPECT_FALSE(std::isnan(Values.From) || std::isnan(Values.Size));
        EXPECT_NEAR(Values.From, Case.After.From, 1e-12);
        EXPECT_NEAR(Values.Size, Case.After.Size, 1e-12);
    }
}
