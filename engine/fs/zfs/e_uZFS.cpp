// The ZFS reader: block decompression.
#include "e_uZFS.h"

#include "uFunctions.h"

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Compression ids of block pointers.
constexpr uint8_t cCompressLZJB = 3;
constexpr uint8_t cCompressGzip1 = 4;
constexpr uint8_t cCompressGzip9 = 13;
constexpr uint8_t cCompressZLE = 14;
constexpr uint8_t cCompressLZ4 = 15;
constexpr uint8_t cCompressZstd = 16;
// Headers of the framed algorithms (big-endian whatever the pool's byte order).
constexpr int64_t cLz4HeaderSize = 4;
constexpr int64_t cZstdHeaderSize = 8;
// LZJB: matches reach up to 1,023 bytes back; lengths run from 3 to 66.
constexpr int64_t cLZJBWindow = 1024;
constexpr int64_t cLZJBMinMatch = 3;
constexpr int64_t cLZJBMaxMatch = 66;
// ZLE: control bytes below this are literal runs, the others zero runs.
constexpr uint8_t cZLELiteralLimit = 64;

TBytes ZeroBytes(int64_t ASize)
{
    TBytes Result;
    SetBytesLength(Result, ASize);
    return Result;
}

} // namespace

bool TZFS::Lz4Available = true;

void LZJBDecompress(const TBytes& ASource, int64_t AStart, int64_t ACount, TBytes& ADest, int64_t AMaxSize)
try {
    if (AMaxSize <= 0 || ACount <= 0 || AStart < 0)
        return;
    const int64_t Base = static_cast<int64_t>(ADest.size());
    // The output never grows beyond AMaxSize plus one match.
    if (!SetBytesLength(ADest, Base + AMaxSize + cLZJBMaxMatch))
        return;
    const int64_t SourceSize = static_cast<int64_t>(ASource.size());
    const int64_t End = AStart > INT64_MAX - ACount ? INT64_MAX : AStart + ACount;
    int64_t Position = AStart;
    const auto ReadByte = [&]() -> uint8_t {
        const int64_t P = Position++;
        return P < SourceSize ? ASource[static_cast<size_t>(P)] : 0;
    };
    uint8_t* Out = ADest.data() + Base;
    const uint8_t* In = ASource.data();
    // The bytes a whole group (a copy map and eight items of at most two bytes) may take without
    // a check of each read.
    const int64_t Readable = std::min(End, SourceSize);
    int64_t Written = 0;
    uint32_t Mask = 128;
    uint8_t Map = 0;
    while (Written < AMaxSize && Position < End) {
        if (Mask == 128 && Position + 17 <= Readable && Written + 8 * cLZJBMaxMatch <= AMaxSize) {
            // A whole group with room for eight of the longest matches: the output's end and the
            // input's are not reached within it.
            Map = In[Position++];
            for (uint32_t Bit = 1; Bit < 256; Bit <<= 1) {
                if ((Map & Bit) == 0) {
                    Out[Written++] = In[Position++];
                    continue;
                }
                const uint8_t B = In[Position];
                const int64_t Length = (B >> 2) + cLZJBMinMatch;
                const int64_t Offset = (static_cast<int64_t>(B & 3) << 8) | In[Position + 1];
                Position += 2;
                const int64_t Distance = Offset == 0 ? cLZJBWindow : Offset;
                uint8_t* To = Out + Written;
                if (Written >= Distance && Distance >= 8) {
                    // Eight bytes at a time never read what this copy has yet to write; the last
                    // step may write up to seven bytes beyond the match, inside the slack.
                    for (int64_t I = 0; I < Length; I += 8)
                        std::memcpy(To + I, To + I - Distance, 8);
                } else {
                    for (int64_t I = 0; I < Length; ++I)
                        To[I] = Written + I >= Distance ? To[I - Distance] : 0;
                }
                Written += Length;
            }
            continue;
        }
        uint8_t B = ReadByte();
        Mask <<= 1;
        if (Mask == 256) {
            Mask = 1;
            Map = B;
            B = ReadByte();
        }
        if ((Map & Mask) == 0) {
            Out[Written++] = B;
            continue;
        }
        const int64_t Length = (B >> 2) + cLZJBMinMatch;
        const int64_t Offset = (static_cast<int64_t>(B & 3) << 8) | ReadByte();
        // The history ring is the output itself; bytes before the output's start are zeros.
        const int64_t Distance = Offset == 0 ? cLZJBWindow : Offset;
        for (int64_t I = 0; I < Length; ++I, ++Written)
            Out[Written] = Written >= Distance ? Out[Written - Distance] : 0;
    }
    // The bytes beyond the output that the last copy may have written are zeros again.
    if (Written < AMaxSize)
        std::memset(Out + Written, 0, static_cast<size_t>(std::min<int64_t>(8, AMaxSize - Written)));
    const int64_t Produced = std::min(Written, AMaxSize);
    ADest.resize(static_cast<size_t>(Base + (Produced > 0 ? AMaxSize : 0)));
} catch (...) {
}

void TZFS::DecompressZLE(const TBytes& Source, TBytes& Dest, int64_t Size)
try {
    Dest.clear();
    if (Size < 1 || !SetBytesLength(Dest, Size))
        return;
    const int64_t SourceSize = static_cast<int64_t>(Source.size());
    int64_t I = 0;
    int64_t O = 0;
    while (O < Size) {
        if (SourceSize - I < 2)
            break;
        const uint8_t C = Source[static_cast<size_t>(I++)];
        if (C < cZLELiteralLimit) {
            const int64_t N = std::min({static_cast<int64_t>(C) + 1, SourceSize - I, Size - O});
            if (N < 1)
                break;
            std::memcpy(Dest.data() + O, Source.data() + I, static_cast<size_t>(N));
            I += N;
            O += N;
        } else {
            O += C - (cZLELiteralLimit - 1);
        }
    }
} catch (...) {
}

int64_t TZFS::DecompressZstd(const uint8_t* ASource, int64_t ALength, uint8_t* ADestination, int64_t ACapacity,
                             int32_t AWindowLogMax)
{
    if (ASource == nullptr || ADestination == nullptr || ALength <= 0 || ACapacity <= 0)
        return 0;
    // One decoder context per thread, kept: making one costs as much as decoding a small block.
    struct TContext
    {
        ZSTD_DCtx* Context = ZSTD_createDCtx();
        ~TContext() { ZSTD_freeDCtx(Context); }
    };
    thread_local TContext Kept;
    ZSTD_DCtx* Context = Kept.Context;
    // The limit is set on every call: the kept context would carry the last caller's otherwise.
    if (Context == nullptr || ZSTD_isError(ZSTD_DCtx_reset(Context, ZSTD_reset_session_only)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(Context, ZSTD_d_windowLogMax, AWindowLogMax)))
        return 0;
    ZSTD_inBuffer Input{ASource, static_cast<size_t>(ALength), 0};
    ZSTD_outBuffer Output{ADestination, static_cast<size_t>(ACapacity), 0};
    // One frame: stop at its end, at an error, when the output is full or nothing moves.
    for (;;) {
        const size_t InBefore = Input.pos;
        const size_t OutBefore = Output.pos;
        const size_t Code = ZSTD_decompressStream(Context, &Output, &Input);
        if (ZSTD_isError(Code) || Code == 0 || Output.pos >= Output.size ||
            (Input.pos == InBefore && Output.pos == OutBefore))
            break;
    }
    return static_cast<int64_t>(Output.pos);
}

int64_t TZFS::DecompressZlib(const uint8_t* ASource, int64_t ALength, uint8_t* ADestination, int64_t ACapacity)
{
    if (ASource == nullptr || ADestination == nullptr || ALength <= 0 || ACapacity <= 0 || ALength > UINT_MAX ||
        ACapacity > UINT_MAX)
        return 0;
    z_stream Stream{};
    if (inflateInit(&Stream) != Z_OK)
        return 0;
    Stream.next_in = const_cast<Bytef*>(ASource);
    Stream.avail_in = static_cast<uInt>(ALength);
    Stream.next_out = ADestination;
    Stream.avail_out = static_cast<uInt>(ACapacity);
    // The output is bounded by the capacity: a stream that would give more stops there.
    for (;;) {
        const int Code = inflate(&Stream, Z_NO_FLUSH);
        if (Code != Z_OK || Stream.avail_out == 0 || Stream.avail_in == 0)
            break;
    }
    const int64_t Produced = static_cast<int64_t>(Stream.total_out);
    inflateEnd(&Stream);
    return Produced;
}

TBytes TZFS::Decompress(const TBytes& Source, int64_t LogicalSize, uint8_t Compression)
try {
    TBytes Result;
    if (LogicalSize < 1)
        return Result;
    const int64_t SourceSize = static_cast<int64_t>(Source.size());
    if (Compression == cCompressLZJB) {
        LZJBDecompress(Source, 0, SourceSize, Result, LogicalSize);
        return Result;
    }
    if (Compression == cCompressZLE) {
        DecompressZLE(Source, Result, LogicalSize);
        return Result;
    }
    if (Compression == cCompressLZ4) {
        if (SourceSize < cLz4HeaderSize || !Lz4Available)
            return Result;
        Result = ZeroBytes(LogicalSize);
        const int64_t Length =
            std::min<int64_t>(GetUIntFromBytes(Source, 0, 4, boBigEndian), SourceSize - cLz4HeaderSize);
        if (Length > 0 && LogicalSize <= INT_MAX && !Result.empty())
            LZ4_decompress_safe(reinterpret_cast<const char*>(Source.data() + cLz4HeaderSize),
                                reinterpret_cast<char*>(Result.data()), static_cast<int>(Length),
                                static_cast<int>(LogicalSize));
        return Result;
    }
    Result = ZeroBytes(LogicalSize);
    if (Result.empty())
        return Result;
    if (Compression >= cCompressGzip1 && Compression <= cCompressGzip9) {
        DecompressZlib(Source.data(), SourceSize, Result.data(), LogicalSize);
    } else if (Compression == cCompressZstd) {
        if (SourceSize >= cZstdHeaderSize) {
            const int64_t Length =
                std::min<int64_t>(GetUIntFromBytes(Source, 0, 4, boBigEndian), SourceSize - cZstdHeaderSize);
            DecompressZstd(Source.data() + cZstdHeaderSize, Length, Result.data(), LogicalSize);
        }
    } else {
        std::memcpy(Result.data(), Source.data(), static_cast<size_t>(std::min(SourceSize, LogicalSize)));
    }
    return Result;
} catch (...) {
    return TBytes();
}
