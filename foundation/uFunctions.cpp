// General helpers.
#include "uFunctions.h"

#include <algorithm>
#include <limits>

namespace {

template <typename T>
bool GuardedResize(std::vector<T>& AArray, int64_t ANewLength)
{
    if (ANewLength < 0 || ANewLength > cMaxArrayLength)
        return false;
    try {
        AArray.resize(static_cast<size_t>(ANewLength)); // strong guarantee: unchanged on failure
        return true;
    } catch (...) {
        return false;
    }
}

char UpperAscii(char AChar)
{
    return (AChar >= 'a' && AChar <= 'z') ? static_cast<char>(AChar - 'a' + 'A') : AChar;
}

bool SameAsciiCaseInsensitive(const std::string& A, const std::string& B)
{
    if (A.size() != B.size())
        return false;
    for (size_t I = 0; I < A.size(); ++I)
        if (UpperAscii(A[I]) != UpperAscii(B[I]))
            return false;
    return true;
}

// Only a hint: the run index is checked against the list passed in before it is used.
thread_local int64_t LastCheckedBlock = -1;
thread_local size_t LastRunIndex = 0;

bool RunContains(const TAnalysedBlock& ARun, int64_t ABlock)
{
    return ABlock >= ARun.Start && uint64_t(ABlock) - uint64_t(ARun.Start) < ARun.Size;
}

// The block right after the run (the run cannot grow past the largest block number).
bool RunEndsBefore(const TAnalysedBlock& ARun, int64_t ABlock)
{
    return ABlock > ARun.Start && uint64_t(ABlock) - uint64_t(ARun.Start) == ARun.Size;
}

constexpr uint32_t cMaxRunSize = std::numeric_limits<uint32_t>::max();

} // namespace

bool SetBytesLength(TBytes& ABuffer, int64_t ANewLength)
{
    return GuardedResize(ABuffer, ANewLength);
}

bool SetCardinalsLength(std::vector<uint32_t>& AArray, int64_t ANewLength)
{
    return GuardedResize(AArray, ANewLength);
}

bool SetInt64sLength(std::vector<int64_t>& AArray, int64_t ANewLength)
{
    return GuardedResize(AArray, ANewLength);
}

bool StrInArray(const std::string& AText, const std::vector<std::string>& AList, bool ACaseSensitive)
{
    for (const std::string& Item : AList)
        if (ACaseSensitive ? Item == AText : SameAsciiCaseInsensitive(Item, AText))
            return true;
    return false;
}

bool IntInArray(int32_t AValue, const std::vector<int32_t>& AArray)
{
    return std::find(AArray.begin(), AArray.end(), AValue) != AArray.end();
}

void DeleteFromArray(int32_t AValue, std::vector<int32_t>& AArray)
{
    auto It = std::find(AArray.begin(), AArray.end(), AValue);
    if (It != AArray.end())
        AArray.erase(It);
}

bool CheckAnalysedBlock(int64_t ABlock, TAnalysedBlocks& AList, bool AAdd)
{
    bool Result = false;
    try {
        // Index of the first run that starts after the block.
        size_t Index = AList.size();
        bool IndexKnown = false;
        if (LastCheckedBlock >= 0 && ABlock == LastCheckedBlock + 1 && LastRunIndex < AList.size()) {
            const TAnalysedBlock& Run = AList[LastRunIndex];
            const bool NextStartsAfter = LastRunIndex + 1 == AList.size() || AList[LastRunIndex + 1].Start > ABlock;
            if (Run.Start <= ABlock && NextStartsAfter) {
                Index = LastRunIndex + 1;
                IndexKnown = true;
            }
        }
        if (!IndexKnown) {
            auto It = std::upper_bound(
                AList.begin(), AList.end(), ABlock,
                [](int64_t ABlockNumber, const TAnalysedBlock& ARun) { return ABlockNumber < ARun.Start; });
            Index = static_cast<size_t>(It - AList.begin());
        }

        if (Index > 0 && RunContains(AList[Index - 1], ABlock)) {
            LastRunIndex = Index - 1;
            Result = true;
        } else if (AAdd) {
            const bool JoinsPrevious =
                Index > 0 && RunEndsBefore(AList[Index - 1], ABlock) && AList[Index - 1].Size < cMaxRunSize;
            const bool JoinsNext =
                Index < AList.size() && AList[Index].Start - 1 == ABlock && AList[Index].Size < cMaxRunSize;
            if (JoinsPrevious && JoinsNext && uint64_t(AList[Index - 1].Size) + 1 + AList[Index].Size <= cMaxRunSize) {
                AList[Index - 1].Size += 1 + AList[Index].Size;
                AList.erase(AList.begin() + static_cast<std::ptrdiff_t>(Index));
                LastRunIndex = Index - 1;
            } else if (JoinsPrevious) {
                AList[Index - 1].Size += 1;
                LastRunIndex = Index - 1;
            } else if (JoinsNext) {
                AList[Index].Start -= 1;
                AList[Index].Size += 1;
                LastRunIndex = Index;
            } else {
                AList.insert(AList.begin() + static_cast<std::ptrdiff_t>(Index), TAnalysedBlock{ABlock, 1});
                LastRunIndex = Index;
            }
        }
    } catch (...) {
        // A failed insert leaves the list as it was; the result so far stands.
    }
    LastCheckedBlock = ABlock;
    return Result;
}
