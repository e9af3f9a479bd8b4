// Arithmetic of the disk range picker, free of the interface.
#include "uDiskRange.h"

#include "uFunctions.h"

#include <algorithm>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <limits>

namespace {

// Units are powers of 1024. The largest, 2^40, stays below the 2^41 that the fraction precision
// below relies on.
constexpr int64_t cKB = int64_t(1) << 10;
constexpr int64_t cMB = int64_t(1) << 20;
constexpr int64_t cGB = int64_t(1) << 30;
constexpr int64_t cTB = int64_t(1) << 40;

// Fraction digits kept of a typed number: enough for an exact truncation of the fraction times any
// multiplier below 2^41 to whole bytes.
constexpr int32_t cMaxFractionDigits = 18;
// An exponent beyond this saturates (or vanishes) whatever the digits; it also bounds the loops.
constexpr int64_t cMaxExponent = 4000;

bool IsDigit(char AChar)
{
    return AChar >= '0' && AChar <= '9';
}

// The result fits 64 bits only up to an exponent of 19; ReadTypedNumber stores 18 fraction digits,
// so its numbers stay within that.
uint64_t PowerOfTen(int32_t AExponent)
{
    uint64_t Result = 1;
    for (int32_t I = 0; I < AExponent; ++I)
        Result *= 10;
    return Result;
}

// Whole bytes of a fraction of the drive. A fraction made from a whole number of bytes comes back
// to that number even when the division and the product are off by an ulp.
int64_t FractionToBytes(double AFraction, int64_t ADiskSize)
{
    // NaN has to be stopped here, because clamp would pass it through to the integer conversion at
    // the end.
    if (ADiskSize <= 0 || std::isnan(AFraction))
        return 0;
    const double Bytes = std::clamp(AFraction, 0.0, 1.0) * static_cast<double>(ADiskSize);
    const double Nearest = std::nearbyint(Bytes);
    double Whole = std::trunc(Bytes);
    // The tolerance is relative, a few ulps of the product. A result of 4095.9999999999995 becomes
    // 4096, while 4095.9 is still truncated to 4095.
    if (std::fabs(Bytes - Nearest) <= 4 * DBL_EPSILON * std::fabs(Bytes))
        Whole = Nearest;
    // Comparing as doubles before converting keeps a size near the 64-bit limit, which may round
    // up, from overflowing the cast.
    if (Whole >= static_cast<double>(ADiskSize))
        return ADiskSize;
    return Whole <= 0 ? 0 : static_cast<int64_t>(Whole);
}

} // namespace

// An empty decimal point leaves the default of TNumberFormat in place, whereas an empty thousands
// separator is accepted and means that digits are not grouped.
TNumberFormat GetLocaleNumberFormat()
{
    TNumberFormat Result;
    const lconv* Conv = std::localeconv();
    if (Conv != nullptr) {
        if (Conv->decimal_point != nullptr && *Conv->decimal_point != '\0')
            Result.DecimalSeparator = Conv->decimal_point;
        if (Conv->thousands_sep != nullptr)
            Result.ThousandSeparator = Conv->thousands_sep;
    }
    return Result;
}

// The sign is applied last, to whole and fraction together. Wholes above 2^53 may be rounded, so
// exact byte counts go through TypedNumberToBytes instead.
double TTypedNumber::Value() const
{
    double Result = static_cast<double>(Whole);
    if (FractionDigits > 0)
        Result += static_cast<double>(Fraction) / static_cast<double>(PowerOfTen(FractionDigits));
    return Negative ? -Result : Result;
}

// Collects the digits into one string and tracks the decimal point as an index into it, so an
// exponent merely shifts that index. ANumber is written only on success; on false it keeps its
// former value.
bool ReadTypedNumber(const std::string& AText, const TNumberFormat& AFormat, TTypedNumber& ANumber)
{
    try {
        std::string Text = TrimText(AText);
        const std::string& Thousands = AFormat.ThousandSeparator;
        // An empty separator would be found at position 0 forever, hence the check. Group
        // positions are not verified: with a comma separator, "1,2,3" reads as 123.
        if (!Thousands.empty()) {
            for (size_t Pos; (Pos = Text.find(Thousands)) != std::string::npos;)
                Text.erase(Pos, Thousands.size());
        }
        const std::string& Decimal = AFormat.DecimalSeparator;
        size_t Pos = 0;
        bool Negative = false;
        if (Pos < Text.size() && (Text[Pos] == '+' || Text[Pos] == '-')) {
            Negative = Text[Pos] == '-';
            ++Pos;
        }
        std::string Digits;
        // Point counts the digits before the decimal point, -1 until one is met. "1.5e3" gives the
        // digits "15" with Point 1, which the exponent moves to 4, so the whole part reads 1500.
        int64_t Point = -1;
        while (Pos < Text.size()) {
            if (IsDigit(Text[Pos])) {
                Digits += Text[Pos++];
            } else if (Point < 0 && !Decimal.empty() && Text.compare(Pos, Decimal.size(), Decimal) == 0) {
                Point = static_cast<int64_t>(Digits.size());
                Pos += Decimal.size();
            } else {
                break;
            }
        }
        // A lone sign or separator is refused here, but ".5" and "5." pass, since one digit on
        // either side is enough.
        if (Digits.empty())
            return false;
        if (Point < 0)
            Point = static_cast<int64_t>(Digits.size());
        if (Pos < Text.size() && (Text[Pos] == 'e' || Text[Pos] == 'E')) {
            ++Pos;
            bool NegativeExponent = false;
            if (Pos < Text.size() && (Text[Pos] == '+' || Text[Pos] == '-')) {
                NegativeExponent = Text[Pos] == '-';
                ++Pos;
            }
            if (Pos >= Text.size() || !IsDigit(Text[Pos]))
                return false;
            int64_t Exponent = 0;
            for (; Pos < Text.size() && IsDigit(Text[Pos]); ++Pos)
                Exponent = std::min(cMaxExponent, Exponent * 10 + (Text[Pos] - '0'));
            Point += NegativeExponent ? -Exponent : Exponent;
        }
        // Anything left over, such as a unit suffix or a second decimal separator, rejects the
        // whole text.
        if (Pos != Text.size())
            return false;

        // Leading zeros carry nothing.
        const size_t FirstSignificant = Digits.find_first_not_of('0');
        if (FirstSignificant == std::string::npos) {
            Digits.clear();
        } else {
            Digits.erase(0, FirstSignificant);
            Point -= static_cast<int64_t>(FirstSignificant);
        }
        const int64_t Count = static_cast<int64_t>(Digits.size());
        // Positions outside the digits read as zero, which pads both a whole part extended by an
        // exponent and a fraction that starts after the point.
        auto DigitAt = [&](int64_t AIndex) -> uint64_t {
            return (AIndex < 0 || AIndex >= Count) ? 0 : uint64_t(Digits[static_cast<size_t>(AIndex)] - '0');
        };

        TTypedNumber Result;
        Result.Negative = Negative;
        // With no leading zeros left, more than 20 whole digits cannot fit 64 bits. A plain zero
        // has no digits and is exempt, so "0e100" remains 0.
        if (Count > 0 && Point > 20) {
            Result.Whole = std::numeric_limits<uint64_t>::max();
        } else {
            for (int64_t I = 0; I < Point; ++I) {
                const uint64_t Digit = DigitAt(I);
                // Tests before multiplying whether Whole * 10 + Digit would pass the maximum, as
                // unsigned arithmetic would wrap silently.
                if (Result.Whole > (std::numeric_limits<uint64_t>::max() - Digit) / 10) {
                    Result.Whole = std::numeric_limits<uint64_t>::max();
                    break;
                }
                Result.Whole = Result.Whole * 10 + Digit;
            }
        }
        // A saturated whole gets no fraction. Otherwise 18 digits are taken from Point on, and
        // further ones are cut, not rounded: for "0.05" Fraction is 5 * 10^16.
        if (Result.Whole != std::numeric_limits<uint64_t>::max()) {
            Result.FractionDigits = cMaxFractionDigits;
            for (int64_t I = Point; I < Point + cMaxFractionDigits; ++I)
                Result.Fraction = Result.Fraction * 10 + DigitAt(I);
        }
        ANumber = Result;
        return true;
    } catch (...) {
        return false;
    }
}

// Index 0 and any index outside 1 to 5 mean sectors.
TSizeUnit UnitOfIndex(int32_t AIndex)
{
    switch (AIndex) {
    case 1:
        return suBytes;
    case 2:
        return suKB;
    case 3:
        return suMB;
    case 4:
        return suGB;
    case 5:
        return suTB;
    default:
        return suSectors;
    }
}

// Returns 0 for sectors of unknown size; the conversions below take a multiplier of 0 as "no
// usable unit".
int64_t GetUnitMultiplier(TSizeUnit AUnit, int32_t ABytesPerSector)
{
    switch (AUnit) {
    case suBytes:
        return 1;
    case suKB:
        return cKB;
    case suMB:
        return cMB;
    case suGB:
        return cGB;
    case suTB:
        return cTB;
    case suSectors:
    default:
        return ABytesPerSector > 0 ? ABytesPerSector : 0;
    }
}

// Works in integers throughout, so no precision is lost to doubles. 1.5 with a multiplier of 1024
// gives 1024 plus 5 * 10^17 * 1024 / 10^18 = 512, hence 1536. Negative numbers give 0 and
// oversized ones the largest int64_t.
int64_t TypedNumberToBytes(const TTypedNumber& ANumber, int64_t AMultiplier)
{
    if (ANumber.Negative || AMultiplier <= 0)
        return 0;
    constexpr int64_t cLargest = std::numeric_limits<int64_t>::max();
    int64_t Bytes = 0;
    if (__builtin_mul_overflow(ANumber.Whole, static_cast<uint64_t>(AMultiplier), &Bytes) || Bytes < 0)
        return cLargest;
    if (ANumber.FractionDigits > 0 && ANumber.Fraction > 0) {
        // The fraction has at most 18 digits and the multiplier is below 2^63: the product fits.
        const unsigned __int128 Part = static_cast<unsigned __int128>(ANumber.Fraction) *
                                       static_cast<unsigned __int128>(AMultiplier) / PowerOfTen(ANumber.FractionDigits);
        // Compares against the room left, since adding first could overflow Bytes.
        if (Part > static_cast<unsigned __int128>(cLargest - Bytes))
            return cLargest;
        Bytes += static_cast<int64_t>(Part);
    }
    return Bytes;
}

// A partial sector at the end is not counted: 1000 bytes with 512-byte sectors make 1.
int64_t GetDiskSectors(int64_t ADiskSize, int32_t ABytesPerSector)
{
    if (ADiskSize <= 0 || ABytesPerSector <= 0)
        return 0;
    return ADiskSize / ABytesPerSector;
}

// Unreadable text counts as 0, and a start inside a sector is rounded down to it: 1 MB with
// 512-byte sectors is sector 2048. The result may equal the sector count of the disk, which leaves
// no room for a size.
int64_t ReadFirstSector(const TDiskRangeInput& AInput)
{
    if (AInput.BytesPerSector <= 0 || AInput.FullData)
        return 0;
    TTypedNumber Number;
    if (!ReadTypedNumber(AInput.StartText, AInput.Format, Number))
        return 0;
    const int64_t Bytes = TypedNumberToBytes(Number, GetUnitMultiplier(AInput.Unit, AInput.BytesPerSector));
    return std::min(Bytes / AInput.BytesPerSector, GetDiskSectors(AInput.DiskSize, AInput.BytesPerSector));
}

int64_t ReadSectorsCount(const TDiskRangeInput& AInput)
{
    if (AInput.BytesPerSector <= 0)
        return 0;
    const int64_t DiskSectors = GetDiskSectors(AInput.DiskSize, AInput.BytesPerSector);
    if (AInput.FullData)
        return DiskSectors;
    TTypedNumber Number;
    if (!ReadTypedNumber(AInput.SizeText, AInput.Format, Number))
        return 0;
    const int64_t Bytes = TypedNumberToBytes(Number, GetUnitMultiplier(AInput.Unit, AInput.BytesPerSector));
    // The first sector is already limited to the disk, so the remainder is never negative and
    // start plus count cannot run past the end.
    return std::min(Bytes / AInput.BytesPerSector, DiskSectors - ReadFirstSector(AInput));
}

// Sectors and bytes are indivisible, so a typed 1.5 places the bar as 1; larger units keep their
// fraction.
double GetBarNumber(const TTypedNumber& ANumber, TSizeUnit AUnit)
{
    const double Value = ANumber.Value();
    return (AUnit == suSectors || AUnit == suBytes) ? std::trunc(Value) : Value;
}

// The fraction is not limited to 0..1: a negative or oversized number gives a value outside it,
// which SetBarFrom and SetBarSize clamp.
bool GetBarFraction(const TTypedNumber& ANumber, TSizeUnit AUnit, int64_t AMultiplier, int64_t ADiskSize,
                    double& AFraction)
{
    if (AMultiplier <= 0 || ADiskSize <= 0)
        return false;
    AFraction = GetBarNumber(ANumber, AUnit) * static_cast<double>(AMultiplier) / static_cast<double>(ADiskSize);
    return !std::isnan(AFraction);
}

bool GetSectorsFraction(int64_t ASectors, int32_t ABytesPerSector, int64_t ADiskSize, double& AFraction)
{
    if (ABytesPerSector <= 0 || ADiskSize <= 0)
        return false;
    AFraction = static_cast<double>(ASectors) * ABytesPerSector / static_cast<double>(ADiskSize);
    return true;
}

// The fraction is first reduced to whole bytes and only then divided by the unit, so the text
// reflects a byte count that exists on the drive.
std::string GetRangeText(double AFraction, int64_t ADiskSize, TSizeUnit AUnit, int64_t AMultiplier)
{
    if (AMultiplier <= 0)
        return "0";
    const double Value = static_cast<double>(FractionToBytes(AFraction, ADiskSize)) / static_cast<double>(AMultiplier);
    return FormatFloatNumber(Value, 100, 2, AUnit == suSectors || AUnit == suBytes);
}

// Moves the start while the end stays put: From 0.2 and Size 0.5 set to 0.4 leaves Size 0.3. A
// start beyond the old end gives an empty range. True means a stored value changed.
bool SetBarFrom(TRangeBarValues& AValues, double AValue)
{
    if (std::isnan(AValue) || AValue == AValues.From)
        return false;
    const TRangeBarValues Old = AValues;
    AValues.From = std::clamp(AValue, 0.0, 1.0);
    AValues.Size = std::max(0.0, Old.From + Old.Size - AValues.From);
    return AValues.From != Old.From || AValues.Size != Old.Size;
}

// The requested size wins over the start: with From 0.6, a Size of 0.7 pulls From back to 0.3 so
// that the range still ends within the bar.
bool SetBarSize(TRangeBarValues& AValues, double AValue)
{
    if (std::isnan(AValue) || AValue == AValues.Size)
        return false;
    const TRangeBarValues Old = AValues;
    AValues.Size = std::clamp(AValue, 0.0, 1.0);
    AValues.From = std::min(AValues.From, 1.0 - AValues.Size);
    return AValues.From != Old.From || AValues.Size != Old.Size;
}

// The right handle is offset by the width of the left one, so an empty range shows the two side by
// side instead of overlapping.
void PlaceHandles(const TRangeBarValues& AValues, const TBarGeometry& AGeometry, double& ALeftX, double& ARightX)
{
    const double Travel = std::max(0.0, AGeometry.Travel());
    ALeftX = AValues.From * Travel;
    ARightX = AGeometry.LeftHandleWidth + (AValues.From + AValues.Size) * Travel;
}

// The limit set by the right handle is applied last and therefore prevails over the zero bound.
double DragLeftHandle(double AWanted, double ARightX, const TBarGeometry& AGeometry)
{
    return std::min(std::max(AWanted, 0.0), ARightX - AGeometry.LeftHandleWidth);
}

// Mirrors DragLeftHandle: the bar's end is applied first, then the left handle, which prevails.
double DragRightHandle(double AWanted, double ALeftX, const TBarGeometry& AGeometry)
{
    return std::max(std::min(AWanted, AGeometry.Width - AGeometry.RightHandleWidth),
                    ALeftX + AGeometry.LeftHandleWidth);
}

// Inverse of PlaceHandles. With a travel of 200 and a left handle 10 wide, positions 50 and 160
// give From 0.25 and Size 150 / 200 - 0.25 = 0.5. AValues is untouched on false.
bool ValuesFromHandles(double ALeftX, double ARightX, const TBarGeometry& AGeometry, TRangeBarValues& AValues)
{
    const double Travel = AGeometry.Travel();
    // Written as a negated comparison so that a NaN travel is refused along with zero and negative
    // ones.
    if (!(Travel > 0) || std::isnan(ALeftX) || std::isnan(ARightX))
        return false;
    const double From = std::clamp(ALeftX / Travel, 0.0, 1.0);
    AValues.From = From;
    AValues.Size = std::clamp((ARightX - AGeometry.LeftHandleWidth) / Travel - From, 0.0, 1.0 - From);
    return true;
}
