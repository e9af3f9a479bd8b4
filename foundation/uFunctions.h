// General helpers: bounded integer reads from byte buffers, byte and bit helpers, guarded
// resizing of buffers sized from disk data, array helpers and the run list of visited blocks.
#pragma once

#include "e_uTypes.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The value of the ACount (1..8) bytes at AOffset of the buffer, 0 when the field does not lie
// wholly inside it. Any byte order other than boLittleEndian reads big-endian.
inline uint64_t GetUIntFromBytes(const uint8_t* AData, int64_t ALength, int64_t AOffset, int64_t ACount,
                                 TByteOrder AByteOrder = boLittleEndian)
{
    if (AOffset < 0 || ACount <= 0 || ACount > 8 || AData == nullptr)
        return 0;
    if (AOffset > ALength - ACount)
        return 0;
    const uint8_t* Field = AData + AOffset;
    uint64_t Result = 0;
    if (AByteOrder == boLittleEndian) {
        std::memcpy(&Result, Field, static_cast<size_t>(ACount)); // the host is little-endian
        return Result;
    }
    for (int64_t J = 0; J < ACount; ++J)
        Result = (Result << 8) | Field[J];
    return Result;
}

inline uint64_t GetUIntFromBytes(const TBytes& ABuffer, int64_t AOffset, int64_t ACount,
                                 TByteOrder AByteOrder = boLittleEndian)
{
    return GetUIntFromBytes(ABuffer.data(), static_cast<int64_t>(ABuffer.size()), AOffset, ACount, AByteOrder);
}

// The little-endian field sign-extended from its most significant byte; 0 outside the buffer.
inline int64_t GetIntFromBytes(const uint8_t* AData, int64_t ALength, int64_t AOffset, int64_t ACount)
{
    if (AOffset < 0 || ACount <= 0 || ACount > 8 || AData == nullptr || AOffset > ALength - ACount)
        return 0;
    uint64_t Value = GetUIntFromBytes(AData, ALength, AOffset, ACount, boLittleEndian);
    if (ACount < 8 && (AData[AOffset + ACount - 1] & 0x80) != 0)
        Value |= ~uint64_t(0) << (8 * ACount);
    return static_cast<int64_t>(Value);
}

inline int64_t GetIntFromBytes(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    return GetIntFromBytes(ABuffer.data(), static_cast<int64_t>(ABuffer.size()), AOffset, ACount);
}

// Byte and bit helpers.
inline uint32_t MakeFAT12Entry(uint8_t AFirst, uint8_t ASecond, bool AEvenEntry)
{
    if (AEvenEntry)
        return (AFirst + (ASecond & 0x0Fu) * 256u) & 0xFFFu;
    return ((AFirst >> 4) + ASecond * 16u) & 0xFFFu;
}

inline uint32_t MakeWordFromBytes(uint8_t ALow, uint8_t AHigh)
{
    return ALow + AHigh * 256u;
}

inline uint32_t MakeDWordFromBytes(uint8_t AByte0, uint8_t AByte1, uint8_t AByte2, uint8_t AByte3)
{
    return AByte0 | (uint32_t(AByte1) << 8) | (uint32_t(AByte2) << 16) | (uint32_t(AByte3) << 24);
}

inline uint32_t SetBit(uint32_t AValue, uint8_t ABit, bool ASet)
{
    const uint32_t Mask = uint32_t(1) << (ABit % 32);
    return ASet ? (AValue | Mask) : (AValue & ~Mask);
}

inline bool IsBitSet(uint32_t AValue, uint8_t ABit)
{
    return (AValue >> (ABit % 32)) & 1u;
}

// 0 counts as a power of two.
inline bool IsPowerOfTwo(uint64_t AValue)
{
    return (AValue & (AValue - 1)) == 0;
}

// 2 and 4 to the power of the exponent; 0 when the result does not fit 32 bits or is below 1.
inline uint32_t PowerOfTwo(int32_t AExponent)
{
    return (AExponent >= 0 && AExponent < 32) ? uint32_t(1) << AExponent : 0;
}

inline uint32_t PowerOfFour(int32_t AExponent)
{
    return (AExponent >= 0 && AExponent < 16) ? uint32_t(1) << (2 * AExponent) : 0;
}

// Guarded resizing: refuses more than 2^32 elements, a negative count, or an allocation that
// fails; on refusal the array keeps its length and contents.
constexpr int64_t cMaxArrayLength = int64_t(1) << 32;

bool SetBytesLength(TBytes& ABuffer, int64_t ANewLength);
bool SetCardinalsLength(std::vector<uint32_t>& AArray, int64_t ANewLength);
bool SetInt64sLength(std::vector<int64_t>& AArray, int64_t ANewLength);

// Array helpers. Without ACaseSensitive the ASCII letters compare case-insensitively.
bool StrInArray(const std::string& AText, const std::vector<std::string>& AList, bool ACaseSensitive);
bool IntInArray(int32_t AValue, const std::vector<int32_t>& AArray);
void DeleteFromArray(int32_t AValue, std::vector<int32_t>& AArray);

// True when ABlock already lies in a run of the sorted list; with AAdd a block that was absent
// is recorded, growing a neighbouring run or merging two runs that become adjacent.
bool CheckAnalysedBlock(int64_t ABlock, TAnalysedBlocks& AList, bool AAdd);
