// Arithmetic of the disk range picker, free of the interface: numbers typed in the user's number
// format, the units, bytes and sectors with saturating 64-bit products, the limits of the drive,
// the fractions of the range bar with its handle positions, and the texts the picker shows.
#pragma once

#include <cstdint>
#include <string>

// The units of the picker, in the order of its unit box.
enum TSizeUnit : uint8_t
{
    suSectors,
    suBytes,
    suKB,
    suMB,
    suGB,
    suTB
};

// The separators of a number format.
struct TNumberFormat
{
    std::string DecimalSeparator = ".";
    std::string ThousandSeparator;
};

// The separators of the process's locale (as set with setlocale).
TNumberFormat GetLocaleNumberFormat();

// A typed number as exact decimal digits: Whole + Fraction / 10^FractionDigits, with its sign.
// Whole saturates at the largest unsigned 64-bit value.
struct TTypedNumber
{
    bool Negative = false;
    uint64_t Whole = 0;
    uint64_t Fraction = 0;
    int32_t FractionDigits = 0;

    double Value() const;
};

// Reads a typed text: trimmed, every thousands separator removed, then an optional sign, digits
// with at most one decimal separator (at least one digit) and an optional exponent ("1e3").
// False when the rest is not a number in that format.
bool ReadTypedNumber(const std::string& AText, const TNumberFormat& AFormat, TTypedNumber& ANumber);

// The unit of an item of the unit box: 1 bytes, 2 KB, 3 MB, 4 GB, 5 TB, anything else sectors.
TSizeUnit UnitOfIndex(int32_t AIndex);
// Bytes per unit; for sectors the bytes per sector, 0 when that is not above 0.
int64_t GetUnitMultiplier(TSizeUnit AUnit, int32_t ABytesPerSector);

// The number times the multiplier in whole bytes, truncated; 0 for a number that is not above 0
// or a multiplier that is not above 0; the largest 64-bit value when the product does not fit.
int64_t TypedNumberToBytes(const TTypedNumber& ANumber, int64_t AMultiplier);

// The whole sectors of a drive; 0 when the size or the sector size is not above 0.
int64_t GetDiskSectors(int64_t ADiskSize, int32_t ABytesPerSector);

// What the picker shows and the drive it stands for.
struct TDiskRangeInput
{
    bool FullData = true;
    std::string StartText;
    std::string SizeText;
    TSizeUnit Unit = suSectors;
    int64_t DiskSize = 0; // bytes
    int32_t BytesPerSector = 512;
    TNumberFormat Format;
};

// The first sector of the range: 0 for the whole drive; otherwise the typed start in whole
// sectors, no further than the end of the drive. 0 for a text that is not a number, and 0 when
// the sector size is not above 0.
int64_t ReadFirstSector(const TDiskRangeInput& AInput);
// The sectors of the range: the whole drive, or the typed size in whole sectors, no more than
// remain on the drive after the first sector. 0 for a text that is not a number or a size that is
// not above 0, and 0 when the sector size is not above 0.
int64_t ReadSectorsCount(const TDiskRangeInput& AInput);

// The number the bar takes from a typed number: whole for sectors and bytes.
double GetBarNumber(const TTypedNumber& ANumber, TSizeUnit AUnit);
// The fraction of the drive that a typed number stands for (not limited to 0 .. 1). False, and
// the fraction untouched, when the drive size or the multiplier is not above 0.
bool GetBarFraction(const TTypedNumber& ANumber, TSizeUnit AUnit, int64_t AMultiplier, int64_t ADiskSize,
                    double& AFraction);
// The fraction of the drive that a number of sectors stands for; False as above.
bool GetSectorsFraction(int64_t ASectors, int32_t ABytesPerSector, int64_t ADiskSize, double& AFraction);

// The text of a fraction of the drive in the unit: whole numbers with thousands separators for
// sectors and bytes, at most two decimals for the others; "0" without a multiplier.
std::string GetRangeText(double AFraction, int64_t ADiskSize, TSizeUnit AUnit, int64_t AMultiplier);

// The start and the length of the chosen part of the drive as fractions 0 .. 1.
struct TRangeBarValues
{
    double From = 0;
    double Size = 1;
};

// A new start, limited to 0 .. 1; the end stays where it was (the size shrinks or grows, never
// below 0). False when nothing changed (the same value, or not a number).
bool SetBarFrom(TRangeBarValues& AValues, double AValue);
// A new size, limited to 0 .. 1; the start moves back when the size would not fit after it.
bool SetBarSize(TRangeBarValues& AValues, double AValue);

// The widths of the bar and of its two handles.
struct TBarGeometry
{
    double Width = 0;
    double LeftHandleWidth = 10;
    double RightHandleWidth = 10;

    // The track the handles travel; at most 0 when the bar is not wider than its handles.
    double Travel() const { return Width - LeftHandleWidth - RightHandleWidth; }
};

// The left edges of the handles for the values.
void PlaceHandles(const TRangeBarValues& AValues, const TBarGeometry& AGeometry, double& ALeftX, double& ARightX);
// The left edge a dragged handle takes for the wanted one: the left handle stays between the bar's
// left edge and the right handle, the right handle between the left handle and the bar's right edge.
double DragLeftHandle(double AWanted, double ARightX, const TBarGeometry& AGeometry);
double DragRightHandle(double AWanted, double ALeftX, const TBarGeometry& AGeometry);
// The values that the handle positions stand for. When the bar is not wider than its handles the
// values stay as they were and the answer is False.
bool ValuesFromHandles(double ALeftX, double ARightX, const TBarGeometry& AGeometry, TRangeBarValues& AValues);
