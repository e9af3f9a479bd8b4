// LZO1X decompression and the Btrfs LZO extent frame.
#include "e_uLZO.h"

#include <cstring>
#include <vector>

namespace {

// Btrfs compresses one page per segment and keeps every segment length inside one page of the
// extent: a length that would cross a 4 KiB boundary starts at the next one instead.
constexpr int64_t cLzoPage = 4096;
constexpr int64_t cLzoLengthSize = 4;
// A segment ends with its end marker: a match byte (normally 0x11) and two zero bytes.
constexpr int64_t cLzoTerminatorSize = 3;
// Distances of the short matches of LZO1X that follow a literal run.
constexpr int64_t cM2MaxOffset = 0x0800;

uint32_t ReadU32(const uint8_t* ASource, int64_t ALength, int64_t APosition)
{
    if (APosition < 0 || APosition > ALength - 4)
        return 0;
    uint32_t Value;
    std::memcpy(&Value, ASource + APosition, 4);
    return Value;
}

// Copies ACount bytes (from sizeof(TWord) to twice that) as a head and a tail word, both read
// before either is written; they overlap each other where ACount is short of two words.
template <typename TWord>
inline void CopyHeadAndTail(const uint8_t* ASource, uint8_t* ADestination, int64_t ACount)
{
    TWord Head;
    TWord Tail;
    std::memcpy(&Head, ASource, sizeof(TWord));
    std::memcpy(&Tail, ASource + ACount - static_cast<int64_t>(sizeof(TWord)), sizeof(TWord));
    std::memcpy(ADestination, &Head, sizeof(TWord));
    std::memcpy(ADestination + ACount - static_cast<int64_t>(sizeof(TWord)), &Tail, sizeof(TWord));
}

// Copies ACount bytes between ranges that do not overlap. The short runs that most instructions
// copy go as two fixed-size moves, never past ACount.
inline void CopyApart(const uint8_t* ASource, uint8_t* ADestination, int64_t ACount)
{
    if (ACount >= 8 && ACount <= 16) {
        CopyHeadAndTail<uint64_t>(ASource, ADestination, ACount);
    } else if (ACount >= 4 && ACount < 8) {
        CopyHeadAndTail<uint32_t>(ASource, ADestination, ACount);
    } else if (ACount > 16) {
        std::memcpy(ADestination, ASource, static_cast<size_t>(ACount));
    } else {
        for (int64_t I = 0; I < ACount; ++I)
            ADestination[I] = ASource[I];
    }
}

// The decoder's state: every read and write is checked against these ends.
struct TLzoStream
{
    const uint8_t* Ip;
    const uint8_t* InEnd;
    uint8_t* Op;
    uint8_t* OutStart;
    uint8_t* OutEnd;

    int64_t InLeft() const { return InEnd - Ip; }
    int64_t OutLeft() const { return OutEnd - Op; }

    // An extended length: every zero byte adds 255, then the next byte plus ABase. False when
    // the input ends first.
    bool ReadExtended(int64_t& ALength, int64_t ABase)
    {
        int64_t Length = 0;
        while (Ip < InEnd && *Ip == 0) {
            Length += 255;
            ++Ip;
        }
        if (Ip >= InEnd)
            return false;
        ALength = Length + ABase + *Ip++;
        return true;
    }

    // Copies a literal run; False when the run passes either end.
    bool CopyLiterals(int64_t ACount)
    {
        if (ACount > InLeft() || ACount > OutLeft())
            return false;
        CopyApart(Ip, Op, ACount);
        Op += ACount;
        Ip += ACount;
        return true;
    }

    // Copies a match of ALength bytes from ADistance behind the output; a match cut by the output
    // end is copied as far as there is room. False when the source lies before the output start
    // or the output is full.
    bool CopyMatch(int64_t ADistance, int64_t ALength)
    {
        if (ADistance <= 0 || ADistance > Op - OutStart)
            return false;
        const int64_t Room = OutLeft();
        const int64_t Count = ALength < Room ? ALength : Room;
        const uint8_t* Source = Op - ADistance;
        if (ADistance >= Count) {
            CopyApart(Source, Op, Count);
        } else if (ADistance >= 8) {
            // Overlapping, but eight bytes at a time never read what the step writes.
            int64_t I = 0;
            for (; I + 8 <= Count; I += 8)
                std::memcpy(Op + I, Source + I, 8);
            CopyForward(Source + I, Op + I, Count - I);
        } else {
            CopyForward(Source, Op, Count);
        }
        Op += Count;
        return Count == ALength && Op < OutEnd;
    }
};

} // namespace

void CopyForward(const uint8_t* ASource, uint8_t* ADestination, int64_t ACount)
{
    for (int64_t I = 0; I < ACount; ++I)
        ADestination[I] = ASource[I];
}

int64_t Lzo1xDecompress(const uint8_t* ASource, int64_t ALength, uint8_t* ADestination, int64_t ACapacity)
{
    if (ASource == nullptr || ADestination == nullptr || ALength <= 0 || ACapacity <= 0)
        return 0;
    TLzoStream S{ASource, ASource + ALength, ADestination, ADestination, ADestination + ACapacity};
    const auto Written = [&S]() { return static_cast<int64_t>(S.Op - S.OutStart); };
    // The states of the LZO1X instruction stream: a literal run is followed by a match (where a
    // small byte is a 3-byte short match), a match by 0-3 trailing literals and then either a new
    // step (none) or a match (where a small byte is a 2-byte short match).
    enum TState
    {
        sStep,
        sAfterLiterals,
        sMatch,
        sTrailing
    };
    TState State = sStep;
    int64_t T = 0;
    if (*S.Ip > 17) {
        T = *S.Ip++ - 17;
        if (T < 4) {
            State = sTrailing;
        } else {
            if (!S.CopyLiterals(T))
                return Written();
            State = sAfterLiterals;
        }
    }
    for (;;) {
        switch (State) {
        case sStep: {
            if (S.Ip >= S.InEnd)
                return Written();
            T = *S.Ip++;
            if (T >= 16) {
                State = sMatch;
                break;
            }
            if (T == 0 && !S.ReadExtended(T, 15))
                return Written();
            if (!S.CopyLiterals(T + 3))
                return Written();
            State = sAfterLiterals;
            break;
        }
        case sAfterLiterals: {
            if (S.Ip >= S.InEnd)
                return Written();
            T = *S.Ip++;
            if (T >= 16) {
                State = sMatch;
                break;
            }
            // A short match after a literal run: 3 bytes from beyond the 2 KiB window of the
            // two-byte matches.
            if (S.Ip >= S.InEnd)
                return Written();
            const int64_t Distance = 1 + cM2MaxOffset + (T >> 2) + (static_cast<int64_t>(*S.Ip++) << 2);
            if (!S.CopyMatch(Distance, 3))
                return Written();
            State = sTrailing;
            T = S.Ip[-2] & 3;
            if (T == 0)
                State = sStep;
            break;
        }
        case sMatch: {
            int64_t Distance = 0;
            int64_t Length = 0;
            if (T >= 64) {
                if (S.Ip >= S.InEnd)
                    return Written();
                Distance = 1 + ((T >> 2) & 7) + (static_cast<int64_t>(*S.Ip++) << 3);
                Length = (T >> 5) + 1;
            } else if (T >= 32) {
                Length = T & 31;
                if (Length == 0 && !S.ReadExtended(Length, 31))
                    return Written();
                Length += 2;
                if (S.InLeft() < 2)
                    return Written();
                Distance = 1 + ((S.Ip[0] | (S.Ip[1] << 8)) >> 2);
                S.Ip += 2;
            } else if (T >= 16) {
                Length = T & 7;
                if (Length == 0 && !S.ReadExtended(Length, 7))
                    return Written();
                Length += 2;
                if (S.InLeft() < 2)
                    return Written();
                Distance = ((T & 8) << 11) + ((S.Ip[0] | (S.Ip[1] << 8)) >> 2);
                S.Ip += 2;
                // Distance 0 is the end of the stream.
                if (Distance == 0)
                    return Written();
                Distance += 0x4000;
            } else {
                // A short match after trailing literals: 2 bytes from close behind.
                if (S.Ip >= S.InEnd)
                    return Written();
                Distance = 1 + (T >> 2) + (static_cast<int64_t>(*S.Ip++) << 2);
                Length = 2;
            }
            if (!S.CopyMatch(Distance, Length))
                return Written();
            T = S.Ip[-2] & 3;
            State = T == 0 ? sStep : sTrailing;
            break;
        }
        case sTrailing: {
            // T trailing literals, then a match instruction.
            if (!S.CopyLiterals(T))
                return Written();
            if (S.Ip >= S.InEnd)
                return Written();
            T = *S.Ip++;
            State = sMatch;
            break;
        }
        }
    }
}

int64_t LzoDecompressExtent(const uint8_t* ASource, int64_t ALength, uint8_t* ADestination, int64_t ACapacity)
try {
    if (ASource == nullptr || ADestination == nullptr || ALength < cLzoLengthSize || ACapacity <= 0)
        return 0;
    const int64_t Total = ReadU32(ASource, ALength, 0);
    if (Total > ALength)
        return 0;
    std::vector<uint8_t> Terminators;
    // The length of the segment whose length field begins at APosition, without its end marker;
    // 0 or less when there is none.
    const auto SegmentLength = [&](int64_t APosition) -> int64_t {
        return static_cast<int64_t>(ReadU32(ASource, ALength, APosition)) - cLzoTerminatorSize;
    };
    const auto HasTerminatorAt = [&](int64_t APosition, bool AKnownByte) {
        if (APosition < 0 || APosition > ALength - cLzoTerminatorSize)
            return false;
        const uint8_t First = ASource[APosition];
        if (First == 0 || ASource[APosition + 1] != 0)
            return false;
        if (!AKnownByte)
            return ASource[APosition + 2] == 0;
        for (const uint8_t Known : Terminators)
            if (Known == First)
                return true;
        return false;
    };
    const auto IsSegmentStart = [&](int64_t AStart) {
        const int64_t Length = SegmentLength(AStart);
        if (Length <= 0)
            return false;
        const int64_t Q = AStart + cLzoLengthSize + Length;
        return Q >= 0 && Q <= ALength - 2 && ASource[Q + 1] == 0 && HasTerminatorAt(Q, true);
    };
    const auto AddTerminator = [&](int64_t APosition) {
        if (APosition < 0 || APosition > ALength - 2 || ASource[APosition] == 0 || ASource[APosition + 1] != 0)
            return;
        for (const uint8_t Known : Terminators)
            if (Known == ASource[APosition])
                return;
        Terminators.push_back(ASource[APosition]);
    };
    // Moves APosition to the data of the next segment and answers its length.
    const auto ReadSegmentLength = [&](int64_t& APosition) -> int64_t {
        if (APosition <= cLzoLengthSize) {
            const int64_t Length = SegmentLength(APosition);
            APosition += cLzoLengthSize;
            return Length;
        }
        // APosition is at the previous segment's end marker.
        AddTerminator(APosition);
        int64_t Kernel = APosition + cLzoTerminatorSize;
        if (cLzoPage - Kernel % cLzoPage < cLzoLengthSize)
            Kernel += cLzoPage - Kernel % cLzoPage;
        {
            const int64_t Length = SegmentLength(Kernel);
            if (Length > 0 && Kernel + cLzoLengthSize + Length <= ALength - cLzoTerminatorSize &&
                HasTerminatorAt(Kernel + cLzoLengthSize + Length, false)) {
                APosition = Kernel + cLzoLengthSize;
                return Length;
            }
        }
        // Not where the kernel puts it: look for a length behind zero padding.
        const int64_t Start = APosition + (APosition + 2 < ALength && ASource[APosition + 2] != 0 ? 2 : 3);
        int64_t Length = SegmentLength(Start);
        int64_t Next = Start + cLzoLengthSize;
        int64_t J = Start;
        while (J < ALength && ASource[J] == 0)
            ++J;
        if (J != Start)
            for (int64_t K = J; K >= Start; --K)
                if (IsSegmentStart(K)) {
                    Length = SegmentLength(K);
                    Next = K + cLzoLengthSize;
                    break;
                }
        APosition = Next;
        return Length;
    };
    int64_t Produced = 0;
    int64_t Position = cLzoLengthSize;
    while (Position >= 0 && Position <= ALength - cLzoLengthSize && Produced < ACapacity) {
        const int64_t Length = ReadSegmentLength(Position);
        if (Length <= 0 || Length > ALength - Position)
            break;
        const int64_t Result =
            Lzo1xDecompress(ASource + Position, Length, ADestination + Produced, ACapacity - Produced);
        if (Result <= 0)
            break;
        Produced += Result;
        Position += Length;
    }
    return Produced;
} catch (...) {
    return 0;
}

int64_t LzoDecompressExtent(const TBytes& ACompressed, TBytes& AOutput)
{
    return LzoDecompressExtent(ACompressed.data(), static_cast<int64_t>(ACompressed.size()), AOutput.data(),
                               static_cast<int64_t>(AOutput.size()));
}
