// The ZFS reader: block pointers and block reads, RAID-Z reconstruction, objects and ZAP, and
// block decompression.
#include "e_uZFS.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uRaid.h"
#include "uFunctions.h"

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <iostream>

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

// Decompress checks the returned array for emptiness before a decoder writes into it, so a length
// that could not be set ends there and not in a write through a null pointer.
TBytes ZeroBytes(int64_t ASize)
{
    // Growing the empty array fills it with zeros, so whatever a decoder leaves unwritten reads as
    // zero.
    TBytes Result;
    SetBytesLength(Result, ASize);
    return Result;
}

} // namespace

// While this is false, Decompress returns nothing for LZ4 blocks, and ReadCopy then stretches that
// empty result to a logical size full of zeros without reporting a failure.
bool TZFS::Lz4Available = true;

// Appends to ADest: bytes already there stay in front and are not used as history. Whole groups
// far from both ends take a fast path without per-read checks, while the rest goes item by item.
// If at least one byte came out, exactly AMaxSize bytes are appended, the undecoded tail being
// zeros, so the caller cannot tell from the length how much was real. Exceptions are swallowed.
void LZJBDecompress(const TBytes& ASource, int64_t AStart, int64_t ACount, TBytes& ADest, int64_t AMaxSize)
try {
    if (AMaxSize <= 0 || ACount <= 0 || AStart < 0)
        return;
    const int64_t Base = static_cast<int64_t>(ADest.size());
    // The output never grows beyond AMaxSize plus one match.
    if (!SetBytesLength(ADest, Base + AMaxSize + cLZJBMaxMatch))
        return;
    const int64_t SourceSize = static_cast<int64_t>(ASource.size());
    // The end saturates instead of wrapping, so a huge ACount cannot turn into a negative end that
    // would skip the loop.
    const int64_t End = AStart > INT64_MAX - ACount ? INT64_MAX : AStart + ACount;
    int64_t Position = AStart;
    // Past the end of the source this gives zeros but still advances Position, so input shorter
    // than ACount claims ends by reaching End and does not read outside the array.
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
    // The mask stands on the last bit of a used-up group. The item path shifts it to 256, which
    // makes it load a new copy map, so the first source byte is taken as a map. The fast path
    // consumes whole groups and can therefore leave the mask at 128.
    uint32_t Mask = 128;
    uint8_t Map = 0;
    while (Written < AMaxSize && Position < End) {
        // Seventeen is one map byte plus eight items of two bytes; eight matches of 66 bytes need
        // 528 bytes of room. The mask must stand at 128, because otherwise the current map still
        // has unused bits and the next byte is an item, not a map.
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
                // The upper six bits are the length less three, the lower two the top of a ten-bit
                // offset. The bytes 0x09 0x10 give length 2 + 3 = 5 and offset 256 + 16 = 272.
                const int64_t Length = (B >> 2) + cLZJBMinMatch;
                const int64_t Offset = (static_cast<int64_t>(B & 3) << 8) | In[Position + 1];
                Position += 2;
                const int64_t Distance = Offset == 0 ? cLZJBWindow : Offset;
                uint8_t* To = Out + Written;
                // A distance below eight is a repeating pattern that feeds on its own output. With
                // distance 3, an eight-byte step would read five bytes that this copy has not
                // written yet, so such matches go byte by byte, as do those reaching back before
                // the output's start.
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
        // A clear bit means that the byte just read is itself the output; a set bit makes it the
        // first half of a match.
        if ((Map & Mask) == 0) {
            Out[Written++] = B;
            continue;
        }
        // Same item layout as in the fast path, but the second byte comes through ReadByte, since
        // the input may end between the two.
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
    // The last match may start one byte before AMaxSize and run 65 bytes past it. The slack
    // allocated at the start takes that surplus, and the resize below cuts it off.
    const int64_t Produced = std::min(Written, AMaxSize);
    ADest.resize(static_cast<size_t>(Base + (Produced > 0 ? AMaxSize : 0)));
} catch (...) {
}

// Dest is replaced, not appended to, and comes out Size bytes long unless Size is below one or the
// length cannot be set. It starts as zeros, so zero runs need no writing: the output position just
// moves on. A control byte of 5 copies six literal bytes, and one of 70 skips 70 - 63 = 7 zeros.
void TZFS::DecompressZLE(const TBytes& Source, TBytes& Dest, int64_t Size)
try {
    Dest.clear();
    if (Size < 1 || !SetBytesLength(Dest, Size))
        return;
    const int64_t SourceSize = static_cast<int64_t>(Source.size());
    int64_t I = 0;
    int64_t O = 0;
    while (O < Size) {
        // A control byte with nothing behind it can be dropped: a literal run would have no bytes
        // to copy, and a zero run would cover bytes that are zero already.
        if (SourceSize - I < 2)
            break;
        const uint8_t C = Source[static_cast<size_t>(I++)];
        if (C < cZLELiteralLimit) {
            // The run is cut to what the source still has and to what the output still takes, so a
            // damaged length can overrun neither buffer.
            const int64_t N = std::min({static_cast<int64_t>(C) + 1, SourceSize - I, Size - O});
            if (N < 1)
                break;
            std::memcpy(Dest.data() + O, Source.data() + I, static_cast<size_t>(N));
            I += N;
            O += N;
        } else {
            // The position may jump beyond Size here. That is harmless because nothing is written
            // and the loop condition ends the decoding.
            O += C - (cZLELiteralLimit - 1);
        }
    }
} catch (...) {
}

// Returns the number of bytes written, even when decoding stopped at an error, so a short count is
// the one sign of damage or of a frame cut off. Bad arguments or a context that cannot be set up
// give zero. AWindowLogMax bounds the history window, as a power of two, that a frame may demand;
// a frame that wants more fails.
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
    // Being local to the thread, the context needs no lock, and its destructor frees it when the
    // thread ends.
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
        // A return of zero marks the end of the frame; a positive value is a hint that more input
        // or output is expected. A truncated frame keeps returning a positive value, so the test
        // for movement is what ends the loop for it.
        if (ZSTD_isError(Code) || Code == 0 || Output.pos >= Output.size ||
            (Input.pos == InBefore && Output.pos == OutBefore))
            break;
    }
    return static_cast<int64_t>(Output.pos);
}

// Decodes one zlib stream and returns how many bytes came out, also when the stream is damaged or
// ends early. Both lengths must fit zlib's unsigned int counters, so larger ones are refused
// rather than truncated by the casts.
int64_t TZFS::DecompressZlib(const uint8_t* ASource, int64_t ALength, uint8_t* ADestination, int64_t ACapacity)
{
    if (ASource == nullptr || ADestination == nullptr || ALength <= 0 || ACapacity <= 0 || ALength > UINT_MAX ||
        ACapacity > UINT_MAX)
        return 0;
    // Zero-initialising leaves the allocator hooks null, which makes zlib use its own.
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
        // Z_STREAM_END and errors both differ from Z_OK and end the loop. The tests for empty
        // buffers end it as well, since without input or room a further call could make no
        // progress.
        if (Code != Z_OK || Stream.avail_out == 0 || Stream.avail_in == 0)
            break;
    }
    const int64_t Produced = static_cast<int64_t>(Stream.total_out);
    // Reached on each path after a successful inflateInit, so the decoder's state is freed for
    // damaged streams too.
    inflateEnd(&Stream);
    return Produced;
}

// Turns a physical block into LogicalSize bytes. The counts and error codes of the decoders are
// not passed on: a damaged block comes back at full length with zeros where nothing was decoded.
// An id that matches no branch has its bytes copied as they are, cut or zero-padded to
// LogicalSize. An empty result means a size below one, no room, LZJB without output, an LZ4 block
// that is too short or switched off, or an exception.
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
        // A block is stored in whole 512-byte units, so padding may follow the compressed bytes,
        // and LZ4_decompress_safe needs their exact length. For a 1,024-byte block whose header
        // says 1,000, that length is used, as it is within the 1,020 bytes behind the header; a
        // larger claim is cut to 1,020.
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

// ---------------------------------------------------------------------------------------------
// Block pointers and block reads
// ---------------------------------------------------------------------------------------------

namespace {

constexpr int32_t cBlkPtrSize = 128;
constexpr int32_t cDVASize = 16;
constexpr int32_t cBlkPtrProp = 48;
constexpr int32_t cBlkPtrBirth = 80;
constexpr int32_t cBlkPtrFill = 88;
constexpr uint8_t cCompressInherit = 0;
constexpr uint8_t cCompressOff = 2;
// A vdev's data area follows its two front labels and the boot area: 4 MiB in 512-byte units.
constexpr int64_t cVdevDataStart = 8192;
constexpr int64_t cZFSUnit = 512;
// No block is larger than 16 MiB (the largest record size any pool version allows): a size
// word beyond it is damage, not a block to allocate for.
constexpr int64_t cMaxBlockBytes = 16 << 20;
// Decoded blocks kept for the next reads, and the largest kept.
constexpr size_t cCacheBlocks = 8;
// With at most eight blocks kept, this holds the cache to 8 MiB of decoded bytes.
constexpr int64_t cMaxCachedBytes = 1 << 20;

// Both ids mean that the physical bytes are the logical ones. ReadCopy uses this to skip
// Decompress and to judge whether a block is worth caching.
bool IsStoredPlain(uint8_t ACompression)
{
    return ACompression == cCompressInherit || ACompression == cCompressOff;
}

// A copy address that is all zero: a hole (holes may keep type, level and birth).
bool IsHole(const TZFSBlkPtr& ABlkPtr)
{
    const TZFSDVA& DVA = ABlkPtr.DVA[0];
    return !ABlkPtr.IsEmbeded && DVA.ASize == 0 && DVA.Offset == 0 && DVA.Vdev == 0 && !DVA.Gang && DVA.Grid == 0;
}

// A null result stands for a member that is not present. Callers then try another child, fall back
// to the given drive or rebuild the column.
PDriveInfo MemberDrive(int32_t ADriveNumber)
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return nullptr;
    return &Drives->List[static_cast<size_t>(ADriveNumber)];
}

// The byte offset on a member of a 512-byte unit of the vdev's data area; -1 on overflow.
int64_t MemberByteOffset(int64_t AUnit, int64_t AExtraUnits)
{
    // Unit 8 of the data area, for example, lies at (8 + 8,192) * 512 = byte 4,198,400 of the
    // member. Each step is checked for overflow because the unit comes straight from disk.
    int64_t Units = 0;
    int64_t Bytes = 0;
    if (AUnit < 0 || __builtin_add_overflow(AUnit, cVdevDataStart, &Units) ||
        __builtin_add_overflow(Units, AExtraUnits, &Units) || Units < 0 ||
        __builtin_mul_overflow(Units, cZFSUnit, &Bytes))
        return -1;
    return Bytes;
}

// Where a byte range of a member lies in the member drive's own sectors.
struct TMemberRange
{
    int64_t Sector = 0;
    int64_t Count = 0;
    int64_t Skip = 0;
    bool Aligned = false;
};

// Works out the whole sectors that cover a byte range. With 4,096-byte sectors, 4,096 bytes at
// offset 4,194,816 start in sector 1,024 with a skip of 512 and reach into the next sector, so
// Count is 2 and the range is not aligned. False means an empty or negative range, an unusable
// sector size or an overflow. ADrive must not be null.
bool GetMemberRange(PDriveInfo ADrive, int64_t AOffset, int64_t ALength, TMemberRange& ARange)
{
    const int64_t SectorSize = Drives->GetBytesPerSector(ADrive);
    int64_t End = 0;
    if (SectorSize <= 0 || AOffset < 0 || ALength <= 0 || __builtin_add_overflow(AOffset, ALength, &End))
        return false;
    const int64_t First = AOffset / SectorSize;
    ARange.Skip = AOffset % SectorSize;
    // Measured from the start of the first sector, not from AOffset, so the skipped bytes count
    // too; adding SectorSize - 1 rounds up to whole sectors.
    ARange.Count = (End - First * SectorSize + SectorSize - 1) / SectorSize;
    ARange.Aligned = ARange.Skip == 0 && ALength % SectorSize == 0;
    // Sector numbers for the reads count from the start of the disk, hence the drive's own first
    // sector is added.
    return !__builtin_add_overflow(ADrive->FirstSector, First, &ARange.Sector);
}

// Reads ALength bytes at byte AOffset of a member (counted from the drive's start) through the
// drive's own sectors; False when anything stayed unread (zeros there).
bool ReadMemberBytes(PDriveInfo ADrive, int64_t AOffset, int64_t ALength, uint8_t* ADest)
{
    if (ADrive == nullptr || ALength <= 0)
        return false;
    TMemberRange Range;
    if (!GetMemberRange(ADrive, AOffset, ALength, Range)) {
        std::memset(ADest, 0, static_cast<size_t>(ALength));
        return false;
    }
    TReadStatus Status;
    // An aligned range is read straight into the caller's buffer. Otherwise whole sectors go
    // through a buffer of their own, because ADest has room for just ALength bytes and not for the
    // skipped head or the tail.
    if (Range.Aligned) {
        const int32_t Read = General->ReadSectors(ADrive, Range.Sector, Range.Count, ADest, true, &Status);
        // A positive count alone does not mean success, as some sectors of the range may still
        // have been unreadable; the status list tells.
        return Read > 0 && Status.Unreadable.empty();
    }
    TBytes Buffer;
    if (!SetBytesLength(Buffer, Range.Count * Drives->GetBytesPerSector(ADrive))) {
        std::memset(ADest, 0, static_cast<size_t>(ALength));
        return false;
    }
    const int32_t Read = General->ReadSectors(ADrive, Range.Sector, Range.Count, Buffer.data(), true, &Status);
    std::memcpy(ADest, Buffer.data() + Range.Skip, static_cast<size_t>(ALength));
    return Read > 0 && Status.Unreadable.empty();
}

// Zero for the other vdev types, which makes GetRaidZMap refuse them.
int32_t ParityCount(TZFSVdevType AType)
{
    switch (AType) {
    case zvRaidz:
        return 1;
    case zvRaidz2:
        return 2;
    case zvRaidz3:
        return 3;
    default:
        return 0;
    }
}

// The non-zero elements of GF(2^8) form a group of order 255, so exponents repeat after 255 steps
// and the loop stays short. Exponent 0 gives 1 for either base.
uint8_t GaloisPower(uint8_t ABase, int64_t AExponent)
{
    int32_t Result = 1;
    for (int64_t I = 0; I < AExponent % 255; ++I)
        Result = Raid->GaloisMult(Result, ABase);
    return static_cast<uint8_t>(Result);
}

} // namespace

// A first word of 0x0000000100000008 gives vdev 1, Grid 0 and an allocated size of 8 units. The
// offset is the low 63 bits of the second word, in 512-byte units from the start of the vdev's
// data area; MemberByteOffset adds the labels. The top bit is the gang flag.
TZFSDVA TZFS::DecodeDVA(const TBytes& Bytes, int32_t Offset, TByteOrder ByteOrder)
{
    TZFSDVA Result;
    // Two 64-bit words in the block's byte order, then their bit fields.
    const uint64_t Word0 = GetUIntFromBytes(Bytes, Offset, 8, ByteOrder);
    const uint64_t Word1 = GetUIntFromBytes(Bytes, static_cast<int64_t>(Offset) + 8, 8, ByteOrder);
    Result.ASize = static_cast<uint32_t>(Word0 & 0xFFFFFF);
    Result.Grid = static_cast<uint8_t>(Word0 >> 24);
    Result.Vdev = static_cast<uint32_t>(Word0 >> 32);
    Result.Offset = static_cast<int64_t>(Word1 & 0x7FFFFFFFFFFFFFFFULL);
    Result.Gang = (Word1 >> 63) != 0;
    return Result;
}

// Two byte orders meet here: the parameter is the order in which the pointer itself is written,
// while the result's ByteOrder, from bit 63, is that of the block it points to. Walks down a tree
// must pass the latter on when they decode the block's content. Bytes too short for a whole
// pointer give a default one.
TZFSBlkPtr TZFS::DecodeBlkPtr(const TBytes& Bytes, int32_t Offset, TByteOrder ByteOrder)
try {
    TZFSBlkPtr Result;
    if (Offset < 0 || static_cast<int64_t>(Bytes.size()) < static_cast<int64_t>(Offset) + cBlkPtrSize)
        return Result;
    // This word holds the sizes, compression, types, level and the flags; the embedded flag in it
    // decides how the remaining words are read.
    const uint64_t Prop = GetUIntFromBytes(Bytes, Offset + cBlkPtrProp, 8, ByteOrder);
    Result.Compression = static_cast<uint8_t>((Prop >> 32) & 0x7F);
    Result.IsEmbeded = ((Prop >> 39) & 1) != 0;
    Result.eType = static_cast<uint8_t>(Prop >> 40);
    Result.aType = static_cast<uint8_t>(Prop >> 48);
    Result.Level = static_cast<uint8_t>((Prop >> 56) & 0x1F);
    Result.ByteOrder = (Prop >> 63) != 0 ? boLittleEndian : boBigEndian;
    Result.Birth = GetUIntFromBytes(Bytes, Offset + cBlkPtrBirth, 8, ByteOrder);
    // An embedded pointer has no copy addresses and no fill count, since its data occupies those
    // bytes; decoding them as addresses would produce nonsense.
    if (!Result.IsEmbeded) {
        for (int32_t I = 0; I < 3; ++I)
            Result.DVA[static_cast<size_t>(I)] = DecodeDVA(Bytes, Offset + I * cDVASize, ByteOrder);
        // Both sizes are stored less one in 512-byte units: 255 means 256 units, or 128 KiB.
        // Readers of these fields add the one back.
        Result.LSize = static_cast<int32_t>(Prop & 0xFFFF);
        Result.PSize = static_cast<int32_t>((Prop >> 16) & 0xFFFF);
        Result.Fill = GetUIntFromBytes(Bytes, Offset + cBlkPtrFill, 8, ByteOrder);
        return Result;
    }
    Result.LSize = static_cast<int32_t>(Prop & 0xFFFFFF);
    Result.PSize = static_cast<int32_t>((Prop >> 24) & 0xFF);
    const auto Begin = Bytes.begin() + Offset;
    // The payload is the pointer without its property word at 48 and its birth word at 80: bytes 0
    // to 47, 56 to 79 and 88 to 127, which is 48 + 24 + 40 = 112 bytes.
    Result.EmbededData.assign(Begin, Begin + cBlkPtrProp);
    Result.EmbededData.insert(Result.EmbededData.end(), Begin + 56, Begin + cBlkPtrBirth);
    Result.EmbededData.insert(Result.EmbededData.end(), Begin + cBlkPtrFill, Begin + cBlkPtrSize);
    return Result;
} catch (const std::exception& E) {
    std::cerr << "TZFS::DecodeBlkPtr: " << E.what() << '\n';
    return {};
}

// The first copy counts even if its address is empty, so loops over the copies run at least once.
// An embedded pointer has one, its own data.
int32_t TZFS::GetDVACount(const TZFSBlkPtr& BlkPtr)
{
    if (BlkPtr.IsEmbeded)
        return 1;
    return 1 + (BlkPtr.DVA[1].Offset > 0 ? 1 : 0) + (BlkPtr.DVA[2].Offset > 0 ? 1 : 0);
}

// Returns a pointer into the pool's vdev list, valid as long as that list is not changed. Null
// means that Copy is out of range or that the pool has no vdev with the id.
const TZFSVdev* TZFS::FindVdev(PDriveInfo ADriveInfo, const TZFSBlkPtr& BlkPtr, int32_t Copy)
{
    if (ADriveInfo == nullptr || Copy < 0 || Copy > 2)
        return nullptr;
    const uint32_t Id = BlkPtr.DVA[static_cast<size_t>(Copy)].Vdev;
    const std::vector<TZFSVdev>& Vdevs = ADriveInfo->ZFSInfo.Pool.Vdevs;
    // In a list without gaps the id is also the index. The id is compared nevertheless, because a
    // missing vdev shifts the ones after it, and then the search below finds it.
    if (Id < Vdevs.size() && Vdevs[Id].Id == Id)
        return &Vdevs[Id];
    for (const TZFSVdev& Vdev : Vdevs)
        if (Vdev.Id == Id)
            return &Vdev;
    return nullptr;
}

// Reads the physical bytes from the vdev's own drive, or from the drive the caller works on when
// the vdev's is not present. AFailed is set either way; on a failed read the buffer still has its
// full length.
TBytes TZFS::ReadPlain(PDriveInfo ADriveInfo, const TZFSVdev& AVdev, const TZFSBlkPtr& BlkPtr, int32_t Copy,
                       int32_t ExtraSectors, bool& AFailed)
{
    PDriveInfo Drive = MemberDrive(AVdev.DriveNumber);
    if (Drive == nullptr)
        Drive = ADriveInfo;
    TBytes Result;
    const int64_t Length = (static_cast<int64_t>(BlkPtr.PSize) + 1) * cZFSUnit;
    if (!SetBytesLength(Result, Length)) {
        AFailed = true;
        return Result;
    }
    const int64_t Offset = MemberByteOffset(BlkPtr.DVA[static_cast<size_t>(Copy)].Offset, ExtraSectors);
    AFailed = Offset < 0 || !ReadMemberBytes(Drive, Offset, Length, Result.data());
    return Result;
}

// Tries the children in their order and returns the first complete read. When none of them is
// present, the read goes through ReadPlain, so a mirror without known members can still be read
// from the given drive.
TBytes TZFS::ReadMirror(PDriveInfo ADriveInfo, const TZFSVdev& AVdev, const TZFSBlkPtr& BlkPtr, int32_t Copy,
                        int32_t ExtraSectors, bool& AFailed)
{
    TBytes Result;
    bool AnyChild = false;
    const int64_t Length = (static_cast<int64_t>(BlkPtr.PSize) + 1) * cZFSUnit;
    const int64_t Offset = MemberByteOffset(BlkPtr.DVA[static_cast<size_t>(Copy)].Offset, ExtraSectors);
    for (const TZFSVdevChild& Child : AVdev.Children) {
        PDriveInfo Drive = MemberDrive(Child.DriveNumber);
        if (Drive == nullptr)
            continue;
        // The buffer is made once, at the first child that is present, and later children
        // overwrite it.
        if (!AnyChild && !SetBytesLength(Result, Length)) {
            AFailed = true;
            return Result;
        }
        AnyChild = true;
        // A child whose read fails gives way to the next one.
        if (Offset >= 0 && ReadMemberBytes(Drive, Offset, Length, Result.data())) {
            AFailed = false;
            return Result;
        }
    }
    if (!AnyChild)
        return ReadPlain(ADriveInfo, AVdev, BlkPtr, Copy, ExtraSectors, AFailed);
    // Failed children may have left parts of their data behind. Clearing them keeps a failed read
    // from looking like a mixture of several members.
    std::fill(Result.begin(), Result.end(), 0);
    AFailed = true;
    return Result;
}

// Offsets are in 512-byte units: 2,048 is byte 1 MiB, where bit 20 is set, and gives 1; 4,096 is 2
// MiB and gives 0. The order thus alternates from one MiB to the next.
int32_t TZFS::GetParitySwap(const TZFSVdev& AVdev, int64_t AOffset)
{
    // Single parity swaps P and the first data column where bit 20 of the byte offset is set.
    if (AVdev.aType != zvRaidz || AOffset < 0)
        return 0;
    return ((static_cast<uint64_t>(AOffset) * cZFSUnit) & (1ULL << 20)) != 0 ? 1 : 0;
}

// Lays a block out over the children. On five members with single parity and 4 KiB units, u is 8;
// offset 88 is unit 11, so the block starts at child 1 in row 2. For 20,480 bytes, s is 5, spread
// over four data columns. False means a vdev that is not RAID-Z, has too few children, or a size
// or offset outside the accepted range.
bool TZFS::GetRaidZMap(const TZFSVdev& AVdev, const TZFSDVA& ADVA, int64_t APhysicalBytes, TRaidZMap& AMap)
{
    AMap = {};
    AMap.n = static_cast<int32_t>(AVdev.Children.size());
    AMap.nparity = ParityCount(AVdev.aType);
    AMap.u = AVdev.BlockSize / cZFSUnit;
    if (AMap.nparity == 0 || AMap.n <= AMap.nparity || AMap.n > 255 || AMap.u <= 0 || ADVA.Offset < 0 ||
        APhysicalBytes <= 0 || APhysicalBytes > cMaxBlockBytes)
        return false;
    const int64_t b = ADVA.Offset / AMap.u;
    AMap.FirstCol = b % AMap.n;
    AMap.Row = b / AMap.n;
    const int64_t UnitBytes = AMap.u * cZFSUnit;
    // The stored size is rounded up to whole units, since the columns consist of such units; a
    // read may therefore return more bytes than the block pointer names.
    AMap.s = (APhysicalBytes + UnitBytes - 1) / UnitBytes;
    AMap.DataCols = static_cast<int32_t>(std::min<int64_t>(AMap.s, AMap.n - AMap.nparity));
    AMap.Swap = GetParitySwap(AVdev, ADVA.Offset);
    int64_t Remaining = AMap.s;
    for (int32_t I = 0; I < AMap.DataCols; ++I) {
        // Dividing what remains by the columns left, rounded up, gives the surplus to the leading
        // columns: five units over four columns become 2, 1, 1, 1. The rebuilding relies on no
        // column being longer than the one before it.
        const int64_t Share = (Remaining + (AMap.DataCols - I) - 1) / (AMap.DataCols - I);
        AMap.DataUnits.push_back(Share);
        Remaining -= Share;
    }
    // Parity is as long as the longest data column, which is the first: two units for five units
    // over four columns.
    AMap.ParityUnits = (AMap.s + AMap.DataCols - 1) / AMap.DataCols;
    return true;
}

// Reads the data columns, adds parity as far as columns are missing, and rebuilds those: by plain
// XOR when one is missing and P is good, else through RebuildMissing. The result is rounded up to
// whole units. AFailed is set when a column could not be rebuilt; ARebuiltByCode is written just
// in the RebuildMissing case, so the caller's value survives the cheaper paths.
TBytes TZFS::ReadRaidZ(PDriveInfo /*ADriveInfo*/, const TZFSVdev& AVdev, const TZFSBlkPtr& BlkPtr, int32_t Copy,
                       bool* AFailed, bool* ARebuiltByCode)
try {
    // The mutex is recursive because ReadBlock already holds it when it gets here. It guards
    // FParity, whose buffers the columns below point into.
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    TRaidZMap Map;
    const TZFSDVA& DVA = BlkPtr.DVA[static_cast<size_t>(Copy)];
    if (!GetRaidZMap(AVdev, DVA, (static_cast<int64_t>(BlkPtr.PSize) + 1) * cZFSUnit, Map)) {
        if (AFailed != nullptr)
            *AFailed = true;
        return {};
    }
    const int64_t UnitBytes = Map.u * cZFSUnit;
    const int64_t ParityBytes = Map.ParityUnits * UnitBytes;
    TBytes Result;
    if (!SetBytesLength(Result, Map.s * UnitBytes)) {
        if (AFailed != nullptr)
            *AFailed = true;
        return Result;
    }

    // Columns: 0 .. DataCols - 1 the data, read straight into their place in the result, then
    // P, Q and R into buffers of their own.
    struct TColumn
    {
        PDriveInfo Drive = nullptr;
        int64_t Offset = -1;
        int64_t Bytes = 0;
        uint8_t* Data = nullptr;
        bool Read = false;
        bool Good = false;
    };
    const int32_t Count = Map.DataCols + Map.nparity;
    std::vector<TColumn> Columns(static_cast<size_t>(Count));
    // A block may start near the end of a row and go on in the next one. With five members and a
    // first column of 4, position 5 is child 0, one row further. The position stays below twice
    // the number of members, so one subtraction is enough.
    const auto Place = [&](TColumn& AColumn, int64_t APosition, int64_t AUnits) {
        int64_t Row = Map.Row;
        if (APosition >= Map.n) {
            APosition -= Map.n;
            ++Row;
        }
        AColumn.Drive = MemberDrive(AVdev.Children[static_cast<size_t>(APosition)].DriveNumber);
        int64_t RowUnits = 0;
        AColumn.Offset = __builtin_mul_overflow(Row, Map.u, &RowUnits) ? -1 : MemberByteOffset(RowUnits, 0);
        AColumn.Bytes = AUnits * UnitBytes;
        // An address that overflows is treated like an absent member, so the column is rebuilt
        // from parity instead of being read.
        if (AColumn.Offset < 0)
            AColumn.Drive = nullptr;
    };
    int64_t Position = 0;
    for (int32_t I = 0; I < Map.DataCols; ++I) {
        TColumn& Column = Columns[static_cast<size_t>(I)];
        // Normally the parity columns come first and data follows. With the swap, the first data
        // column takes the first position and parity the second, while later data columns keep
        // theirs.
        Place(Column, I < Map.Swap ? Map.FirstCol + I : Map.FirstCol + Map.nparity + I,
              Map.DataUnits[static_cast<size_t>(I)]);
        Column.Data = Result.data() + Position;
        Position += Column.Bytes;
    }
    for (int32_t J = 0; J < Map.nparity; ++J) {
        TColumn& Column = Columns[static_cast<size_t>(Map.DataCols + J)];
        Place(Column, Map.FirstCol + Map.Swap + J, Map.ParityUnits);
        // The parity buffers are members of the class and keep their memory from call to call. The
        // data pointer is taken after the resize, which may move the buffer.
        FParity[static_cast<size_t>(J)].resize(static_cast<size_t>(ParityBytes));
        Column.Data = FParity[static_cast<size_t>(J)].data();
    }

    // Reads the chosen columns: one batch first, then piece by piece what the batch left.
    const auto ReadRaidZColumns = [&](const std::vector<int32_t>& AChosen) {
        // Sized in advance, because the batch entries hold pointers to these segments and growing
        // the vector would invalidate them.
        std::vector<TGeneral::TReadSegment> Segments(AChosen.size());
        std::vector<TGeneral::TScatteredRead> Batch;
        std::vector<int32_t> BatchColumns;
        for (size_t K = 0; K < AChosen.size(); ++K) {
            TColumn& Column = Columns[static_cast<size_t>(AChosen[K])];
            // Marked before the outcome is known: a parity column that was tried and failed must
            // not be chosen again.
            Column.Read = true;
            TMemberRange Range;
            // Columns that do not fall on the member's sector limits are left out of the batch and
            // are read by ReadMemberBytes further down, which cuts them out of whole sectors.
            if (!GetMemberRange(Column.Drive, Column.Offset, Column.Bytes, Range) || !Range.Aligned)
                continue;
            Segments[K] = {Column.Data, Column.Bytes};
            Batch.push_back({Column.Drive, Range.Sector, &Segments[K], 1, false});
            BatchColumns.push_back(AChosen[K]);
        }
        if (!Batch.empty())
            General->ReadSectorsScattered(Batch.data(), Batch.size());
        for (size_t K = 0; K < Batch.size(); ++K)
            if (Batch[K].Done)
                Columns[static_cast<size_t>(BatchColumns[K])].Good = true;
        for (const int32_t Chosen : AChosen) {
            TColumn& Column = Columns[static_cast<size_t>(Chosen)];
            if (!Column.Good)
                Column.Good = ReadMemberBytes(Column.Drive, Column.Offset, Column.Bytes, Column.Data);
            // A failed read may have left part of its data in place. The column is zeroed so that
            // what cannot be rebuilt later reads as zeros.
            if (!Column.Good)
                std::memset(Column.Data, 0, static_cast<size_t>(Column.Bytes));
        }
    };
    // A data column is missing when it has no member or its read failed.
    const auto CountMissingColumns = [&]() {
        int32_t Missing = 0;
        for (int32_t I = 0; I < Map.DataCols; ++I) {
            const TColumn& Column = Columns[static_cast<size_t>(I)];
            if (!Column.Good)
                ++Missing;
        }
        return Missing;
    };
    // Parity only for missing columns, as many as are missing, P first.
    const auto ChooseParity = [&](int32_t ANeed, std::vector<int32_t>& AResult) {
        // Parity already read well counts towards the need. If two columns are missing and P is
        // good, just one more is chosen.
        int32_t Usable = 0;
        for (int32_t J = 0; J < Map.nparity; ++J)
            if (Columns[static_cast<size_t>(Map.DataCols + J)].Good)
                ++Usable;
        for (int32_t J = 0; J < Map.nparity && Usable < ANeed; ++J) {
            const TColumn& Column = Columns[static_cast<size_t>(Map.DataCols + J)];
            if (Column.Read || Column.Drive == nullptr)
                continue;
            AResult.push_back(Map.DataCols + J);
            ++Usable;
        }
    };
    std::vector<int32_t> Chosen;
    for (int32_t I = 0; I < Map.DataCols; ++I)
        if (Columns[static_cast<size_t>(I)].Drive != nullptr)
            Chosen.push_back(I);
    // Members known to be absent are made up for at once, so their parity is read in the same
    // batch as the data.
    ChooseParity(Map.DataCols - static_cast<int32_t>(Chosen.size()), Chosen);
    ReadRaidZColumns(Chosen);
    // Failed reads are missing columns too: read more parity while there is some left.
    int32_t Missing = CountMissingColumns();
    // A failed parity read leaves the need unmet, so the next round picks the following parity
    // column. Each round marks at least one parity column as read, hence there can be no more
    // rounds than parity columns.
    for (;;) {
        Chosen.clear();
        ChooseParity(Missing, Chosen);
        if (Chosen.empty())
            break;
        ReadRaidZColumns(Chosen);
        Missing = CountMissingColumns();
    }
    if (AFailed != nullptr)
        *AFailed = false;
    if (Missing == 0)
        return Result;

    const TColumn& P = Columns[static_cast<size_t>(Map.DataCols)];
    if (Missing == 1 && P.Good) {
        // One column from P: the XOR of P and the other columns, each over its own length.
        int32_t X = 0;
        // The search needs no bound, because exactly one data column is missing here.
        while (Columns[static_cast<size_t>(X)].Good)
            ++X;
        const TColumn& Target = Columns[static_cast<size_t>(X)];
        // Columns at least as long as the target go into one XOR over the target's length; shorter
        // ones are added afterwards over their own length, since their missing tail counts as
        // zeros. For columns of 2, 2 and 1 units with the first missing, P and the second are
        // combined first, then the third goes into the first unit alone.
        std::vector<const uint8_t*> Sources = {P.Data};
        for (int32_t I = 0; I < Map.DataCols; ++I)
            if (I != X && Columns[static_cast<size_t>(I)].Bytes >= Target.Bytes)
                Sources.push_back(Columns[static_cast<size_t>(I)].Data);
        TRaid::XorBytes(Target.Data, Sources.data(), Sources.size(), static_cast<size_t>(Target.Bytes));
        for (int32_t I = 0; I < Map.DataCols; ++I) {
            const TColumn& Column = Columns[static_cast<size_t>(I)];
            if (I == X || Column.Bytes >= Target.Bytes)
                continue;
            const uint8_t* Pair[2] = {Target.Data, Column.Data};
            TRaid::XorBytes(Target.Data, Pair, 2, static_cast<size_t>(Column.Bytes));
        }
        return Result;
    }

    // Any other case: the columns as the parity arithmetic takes them, each as long as the parity.
    TDiskData Data;
    // Parity that was not read well stays empty, which RebuildMissing takes as not available.
    const std::array<TBytes*, 3> Parity = {&Data.PDisk, &Data.QDisk, &Data.RDisk};
    for (int32_t J = 0; J < Map.nparity; ++J) {
        const TColumn& Column = Columns[static_cast<size_t>(Map.DataCols + J)];
        if (Column.Good)
            Parity[static_cast<size_t>(J)]->assign(Column.Data, Column.Data + Column.Bytes);
    }
    std::vector<int64_t> ColumnBytes;
    for (int32_t I = 0; I < Map.DataCols; ++I) {
        const TColumn& Column = Columns[static_cast<size_t>(I)];
        ColumnBytes.push_back(Column.Bytes);
        TBytes& Buffer = Data.DDisks.emplace_back();
        // The empty buffer is the mark by which RebuildMissing recognises a missing column.
        if (!Column.Good)
            continue;
        // Parity was computed as if short columns went on with zeros, so each present column is
        // padded to the parity's length.
        Buffer.assign(static_cast<size_t>(ParityBytes), 0);
        std::memcpy(Buffer.data(), Column.Data, static_cast<size_t>(Column.Bytes));
    }
    const bool Rebuilt = RebuildMissing(Data, ColumnBytes);
    if (AFailed != nullptr)
        *AFailed = !Rebuilt;
    // The caller takes this as worth caching: a block rebuilt through the field arithmetic costs
    // more to read again than a plain one.
    if (ARebuiltByCode != nullptr)
        *ARebuiltByCode = Rebuilt;
    for (int32_t I = 0; I < Map.DataCols; ++I) {
        const TColumn& Column = Columns[static_cast<size_t>(I)];
        const TBytes& Built = Data.DDisks[static_cast<size_t>(I)];
        // The rebuilt column has the parity's length, so just the column's own bytes go back into
        // the result. The minimum also covers a column left empty by an exception in
        // RebuildMissing.
        if (!Column.Good)
            std::memcpy(Column.Data, Built.data(),
                        static_cast<size_t>(std::min<int64_t>(Column.Bytes, static_cast<int64_t>(Built.size()))));
    }
    return Result;
} catch (const std::exception& E) {
    std::cerr << "TZFS::ReadRaidZ: " << E.what() << '\n';
    if (AFailed != nullptr)
        *AFailed = true;
    return {};
}

// Expects present columns in DDisks padded to the parity's length and missing ones empty. It
// removes the known columns from as many parities as there are gaps and solves the remaining
// linear equations over GF(2^8). On success the gaps hold columns of the parity's length; if it
// cannot solve them, they are filled with zeros of their own length and the result is false.
bool TZFS::RebuildMissing(TDiskData& ADiskData, const std::vector<int64_t>& AColumnBytes) const
try {
    const int32_t DataCols = static_cast<int32_t>(ADiskData.DDisks.size());
    std::vector<int32_t> MissingColumns;
    for (int32_t I = 0; I < DataCols; ++I)
        if (ADiskData.DDisks[static_cast<size_t>(I)].empty())
            MissingColumns.push_back(I);
    if (MissingColumns.empty())
        return true;
    const auto ZeroMissing = [&]() {
        for (const int32_t Column : MissingColumns)
            ADiskData.DDisks[static_cast<size_t>(Column)].assign(
                static_cast<size_t>(std::max<int64_t>(0, AColumnBytes[static_cast<size_t>(Column)])), 0);
        return false;
    };
    // The parity columns used: the first as many as there are missing columns, P, Q, R in order.
    const std::array<const TBytes*, 3> Parity = {&ADiskData.PDisk, &ADiskData.QDisk, &ADiskData.RDisk};
    // If P is unavailable, Q and R move up, so two missing columns can be solved from any two of
    // the three parities.
    std::vector<int32_t> Used;
    for (int32_t J = 0; J < 3 && Used.size() < MissingColumns.size(); ++J)
        if (!Parity[static_cast<size_t>(J)]->empty())
            Used.push_back(J);
    const size_t m = MissingColumns.size();
    // Fewer parities than unknowns leave the equations without a single solution.
    if (m > 3 || Used.size() < m || Raid == nullptr)
        return ZeroMissing();
    const size_t Length = Parity[static_cast<size_t>(Used[0])]->size();
    for (const int32_t J : Used)
        if (Parity[static_cast<size_t>(J)]->size() != Length)
            return ZeroMissing();
    for (const TBytes& Column : ADiskData.DDisks)
        if (!Column.empty() && Column.size() < Length)
            return ZeroMissing();

    // Coefficient of data column I in parity J: 1 in P, 2^(m-1-I) in Q, 4^(m-1-I) in R.
    const auto Coefficient = [&](int32_t AParity, int32_t AColumn) -> uint8_t {
        if (AParity == 0)
            return 1;
        // With four data columns the factors are 8, 4, 2, 1 in Q and 64, 16, 4, 1 in R: the last
        // column has factor 1, and each earlier one is multiplied once more.
        return GaloisPower(AParity == 1 ? 2 : 4, DataCols - 1 - AColumn);
    };
    // Syndromes: each parity with the present columns' terms taken out.
    std::vector<TBytes> Syndromes(m);
    for (size_t R = 0; R < m; ++R) {
        const int32_t J = Used[R];
        TBytes& Syndrome = Syndromes[R];
        Syndrome.resize(Length);
        if (J == 0) {
            std::vector<const uint8_t*> Sources = {Parity[0]->data()};
            for (const TBytes& Column : ADiskData.DDisks)
                if (!Column.empty())
                    Sources.push_back(Column.data());
            TRaid::XorBytes(Syndrome.data(), Sources.data(), Sources.size(), Length);
            continue;
        }
        // Addition and subtraction are both XOR in this field, so adding a present column's
        // product to the parity again takes it out.
        Syndrome = *Parity[static_cast<size_t>(J)];
        for (int32_t I = 0; I < DataCols; ++I) {
            const TBytes& Column = ADiskData.DDisks[static_cast<size_t>(I)];
            if (Column.empty())
                continue;
            // The row of products for one factor is looked up by byte value, which replaces a
            // field multiplication for each byte.
            const uint8_t* Row = Raid->Products(Coefficient(J, I));
            for (size_t P = 0; P < Length; ++P)
                Syndrome[P] ^= Row[Column[P]];
        }
    }
    // Solve Syndrome(R) = sum over missing columns C of Coefficient(Used R, C) * D(C): invert the
    // m x m matrix by Gauss-Jordan elimination in GF(2^8).
    uint8_t A[3][6] = {};
    for (size_t R = 0; R < m; ++R) {
        for (size_t C = 0; C < m; ++C)
            A[R][C] = Coefficient(Used[R], MissingColumns[C]);
        A[R][m + R] = 1;
    }
    for (size_t C = 0; C < m; ++C) {
        // A zero on the diagonal cannot be inverted, so a row further down with a non-zero entry
        // is swapped in. If there is none, the equations have no single solution.
        size_t Pivot = C;
        while (Pivot < m && A[Pivot][C] == 0)
            ++Pivot;
        if (Pivot == m)
            return ZeroMissing();
        if (Pivot != C)
            for (size_t K = 0; K < 2 * m; ++K)
                std::swap(A[C][K], A[Pivot][K]);
        // Taken before the row is scaled, because the loop below changes the diagonal entry
        // itself.
        const int32_t Inverse = Raid->GaloisDiv(1, A[C][C]);
        for (size_t K = 0; K < 2 * m; ++K)
            A[C][K] = static_cast<uint8_t>(Raid->GaloisMult(A[C][K], Inverse));
        for (size_t R = 0; R < m; ++R) {
            if (R == C || A[R][C] == 0)
                continue;
            // Copied first, since the loop turns this very entry into zero and the later entries
            // still need the old value.
            const int32_t Factor = A[R][C];
            for (size_t K = 0; K < 2 * m; ++K)
                A[R][K] ^= static_cast<uint8_t>(Raid->GaloisMult(Factor, A[C][K]));
        }
    }
    // Each missing column is the sum of the syndromes weighted by its row of the inverse; factors
    // of 0 and 1 need no table lookups.
    for (size_t C = 0; C < m; ++C) {
        TBytes Column(Length, 0);
        for (size_t R = 0; R < m; ++R) {
            const uint8_t Factor = A[C][m + R];
            if (Factor == 0)
                continue;
            if (Factor == 1) {
                const uint8_t* Sources[2] = {Column.data(), Syndromes[R].data()};
                TRaid::XorBytes(Column.data(), Sources, 2, Length);
                continue;
            }
            const uint8_t* Row = Raid->Products(Factor);
            for (size_t P = 0; P < Length; ++P)
                Column[P] ^= Row[Syndromes[R][P]];
        }
        ADiskData.DDisks[static_cast<size_t>(MissingColumns[C])] = std::move(Column);
    }
    return true;
} catch (const std::exception& E) {
    std::cerr << "TZFS::RebuildMissing: " << E.what() << '\n';
    return false;
}

// Fetches one copy by the vdev's kind and decodes it. The result has at least the logical size,
// with zeros in place of what is lacking, except that an unknown vdev or sizes out of bounds give
// an empty one. AFailed speaks of the reading alone: data that was read but does not decode is not
// reported.
TBytes TZFS::ReadCopy(PDriveInfo ADriveInfo, const TZFSBlkPtr& BlkPtr, int32_t Copy, int32_t ExtraSectors,
                      bool& AFailed, bool& AWorthKeeping)
{
    AFailed = false;
    AWorthKeeping = !IsStoredPlain(BlkPtr.Compression);
    TBytes Physical;
    int64_t LogicalSize = 0;
    if (BlkPtr.IsEmbeded) {
        Physical = BlkPtr.EmbededData;
        // Embedded sizes count bytes, whereas the sizes of stored blocks count 512-byte units.
        LogicalSize = static_cast<int64_t>(BlkPtr.LSize) + 1;
    } else {
        const TZFSVdev* Vdev = FindVdev(ADriveInfo, BlkPtr, Copy);
        LogicalSize = (static_cast<int64_t>(BlkPtr.LSize) + 1) * cZFSUnit;
        const int64_t PhysicalSize = (static_cast<int64_t>(BlkPtr.PSize) + 1) * cZFSUnit;
        // The sizes are checked before a reader allocates for them, as they come from disk and may
        // be damaged.
        if (Vdev == nullptr || LogicalSize > cMaxBlockBytes || PhysicalSize > cMaxBlockBytes || BlkPtr.LSize < 0 ||
            BlkPtr.PSize < 0) {
            AFailed = true;
            return {};
        }
        if (Vdev->aType == zvRaidz || Vdev->aType == zvRaidz2 || Vdev->aType == zvRaidz3)
            Physical = ReadRaidZ(ADriveInfo, *Vdev, BlkPtr, Copy, &AFailed, &AWorthKeeping);
        else if (!Vdev->Children.empty())
            Physical = ReadMirror(ADriveInfo, *Vdev, BlkPtr, Copy, ExtraSectors, AFailed);
        else
            Physical = ReadPlain(ADriveInfo, *Vdev, BlkPtr, Copy, ExtraSectors, AFailed);
    }
    if (LogicalSize > cMaxBlockBytes) {
        AFailed = true;
        return {};
    }
    TBytes Result;
    if (IsStoredPlain(BlkPtr.Compression))
        Result = std::move(Physical);
    else if (!Physical.empty())
        Result = Decompress(Physical, LogicalSize, BlkPtr.Compression);
    // The result is lengthened but not cut: an uncompressed RAID-Z block may be longer, because it
    // was read in whole units.
    if (static_cast<int64_t>(Result.size()) < LogicalSize)
        SetBytesLength(Result, LogicalSize);
    return Result;
}

// Looks in the cache, reads the wanted copy and turns to the others if that read fails. The vdev
// of the wanted copy must be known, or the result is empty without trying the others. If no copy
// can be read, the wanted copy's result is still returned, so callers check the content, by a
// marker or a type.
TBytes TZFS::ReadBlock(PDriveInfo ADriveInfo, const TZFSBlkPtr& BlkPtr, int32_t Copy, int32_t ExtraSectors)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    if (Copy < 0 || Copy > 2)
        return {};
    if (!BlkPtr.IsEmbeded && FindVdev(ADriveInfo, BlkPtr, Copy) == nullptr)
        return {};
    bool Failed = false;
    bool WorthKeeping = false;
    // Embedded data is already in memory, so neither the cache nor other copies come into play.
    if (BlkPtr.IsEmbeded)
        return ReadCopy(ADriveInfo, BlkPtr, Copy, ExtraSectors, Failed, WorthKeeping);

    // Decoded blocks are kept by where they lie, their birth and the members they came from.
    const TZFSDVA& DVA = BlkPtr.DVA[static_cast<size_t>(Copy)];
    const TZFSVdev* Vdev = FindVdev(ADriveInfo, BlkPtr, Copy);
    // The birth tells apart blocks written to the same place at different times. The members are
    // part of the key because assigning other drives to a vdev changes what a read returns.
    std::vector<int64_t> Key = {reinterpret_cast<intptr_t>(ADriveInfo),
                                DVA.Vdev,
                                DVA.Offset,
                                static_cast<int64_t>(BlkPtr.Birth),
                                BlkPtr.LSize,
                                BlkPtr.PSize,
                                BlkPtr.Compression,
                                ExtraSectors,
                                Vdev->DriveNumber};
    for (const TZFSVdevChild& Child : Vdev->Children)
        Key.push_back(Child.DriveNumber);
    for (size_t I = 0; I < FCache.size(); ++I)
        if (FCache[I].Key == Key) {
            // Copied before the rotation, which moves the entry to the front and shifts the ones
            // ahead of it. The list thus runs from the latest used to the longest unused.
            TBytes Result = FCache[I].Bytes;
            std::rotate(FCache.begin(), FCache.begin() + static_cast<std::ptrdiff_t>(I),
                        FCache.begin() + static_cast<std::ptrdiff_t>(I) + 1);
            return Result;
        }

    TBytes Result = ReadCopy(ADriveInfo, BlkPtr, Copy, ExtraSectors, Failed, WorthKeeping);
    // A copy that could not be read gives way to the block's other copies.
    for (int32_t Other = 0; Failed && Other < GetDVACount(BlkPtr); ++Other) {
        if (Other == Copy || FindVdev(ADriveInfo, BlkPtr, Other) == nullptr)
            continue;
        bool OtherFailed = false;
        TBytes OtherResult = ReadCopy(ADriveInfo, BlkPtr, Other, ExtraSectors, OtherFailed, WorthKeeping);
        // Success clears Failed, which ends the loop. The result is then cached under the key of
        // the copy first asked for, so the next request for that copy does not run into the failed
        // read again.
        if (!OtherFailed) {
            Result = std::move(OtherResult);
            Failed = false;
        }
    }
    // Only what took decoding is kept: a stored block reads again as fast as it copies.
    if (!Failed && WorthKeeping && static_cast<int64_t>(Result.size()) <= cMaxCachedBytes) {
        // The last entry is the one unused for the longest time.
        if (FCache.size() >= cCacheBlocks)
            FCache.pop_back();
        FCache.insert(FCache.begin(), {std::move(Key), Result});
    }
    return Result;
} catch (const std::exception& E) {
    std::cerr << "TZFS::ReadBlock: " << E.what() << '\n';
    return {};
}

// The keys hold a drive's address and member numbers, not its content, so they cannot notice when
// something else lies behind the same values. Clearing is the way to drop such blocks.
void TZFS::ClearCache()
{
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    FCache.clear();
}

// ---------------------------------------------------------------------------------------------
// Objects: dnodes, object sets and ZAP
// ---------------------------------------------------------------------------------------------

namespace {

constexpr int32_t cDnodeSize = 512;
constexpr int32_t cDnodeDataBlksZSec = 8;
constexpr int32_t cDnodeBonuslen = 10;
constexpr int32_t cDnodeMaxBlkId = 16;
constexpr int32_t cDnodeUsed = 24;
constexpr int32_t cDnodeBlkPtr0 = 64;
constexpr int32_t cDnodeBlkPtr1 = 192;
constexpr int32_t cDnodeBlkPtr2 = 320;
constexpr int32_t cDnodeMaxBonus = 320;
constexpr uint8_t cObjSetType = 10;
constexpr int32_t cObjSetOSType = 704;
constexpr uint64_t cZapLeaf = 0x8000000000000000ULL;
constexpr uint64_t cZapHeader = 0x8000000000000001ULL;
constexpr uint64_t cZapMicro = 0x8000000000000003ULL;
constexpr int32_t cMicroZapEntry = 64;
constexpr int32_t cMicroZapName = 14;
constexpr int32_t cMicroZapNameLength = 50;
constexpr int32_t cZapLeafHeader = 48;
constexpr int32_t cZapChunk = 24;
constexpr uint8_t cZapChunkEntry = 252;
constexpr uint8_t cZapChunkArray = 251;
constexpr int32_t cZapArrayBytes = 21;
constexpr uint16_t cZapChainEnd = 0xFFFF;
constexpr uint8_t cBonusZnode = 17;
constexpr uint8_t cBonusSA = 44;
constexpr int32_t cZnodeBytes = 144;
constexpr int32_t cSABytes = 128;
// Nothing of a pool lies deeper than this many levels of indirect blocks.
constexpr int32_t cMaxLevels = 31;

// Item counts are computed from sizes on disk and may be absurdly large. Saturating keeps them
// above the end of a walk, while wrapping would bring them back into range.
uint64_t SaturatingMul(uint64_t A, uint64_t B)
{
    uint64_t Result = 0;
    return __builtin_mul_overflow(A, B, &Result) ? UINT64_MAX : Result;
}

uint64_t SaturatingAdd(uint64_t A, uint64_t B)
{
    uint64_t Result = 0;
    return __builtin_add_overflow(A, B, &Result) ? UINT64_MAX : Result;
}

// In a dnode, the second and third block pointers share their bytes with the bonus data. This
// judges by content whether such bytes look like a sibling of the first pointer: same type, a
// physical size not above the logical one, a first copy with an address, and further copies that
// agree with it.
bool IsPlausibleBlkPtr(const TZFSBlkPtr& AFirst, const TZFSBlkPtr& ABlkPtr)
{
    if (ABlkPtr.aType != AFirst.aType || ABlkPtr.PSize > ABlkPtr.LSize)
        return false;
    const TZFSDVA& DVA0 = ABlkPtr.DVA[0];
    if (DVA0.ASize == 0 || DVA0.Offset <= 0)
        return false;
    for (size_t I = 1; I < 3; ++I) {
        const TZFSDVA& DVA = ABlkPtr.DVA[I];
        const bool Empty = DVA.ASize == 0 && DVA.Offset <= 0;
        if (!Empty && (DVA.ASize != DVA0.ASize || DVA.Vdev != DVA0.Vdev))
            return false;
    }
    return true;
}

// An empty list of types accepts whatever was decoded, so ReadDnode then stops at the first copy.
bool IsDnodeTypeAllowed(uint8_t AType, const TBytes& ATypes)
{
    return ATypes.empty() || std::find(ATypes.begin(), ATypes.end(), AType) != ATypes.end();
}

// The entry holding item N, or -1.
int64_t FindDirectBlkPtr(const TZFSDirectBlkPtrs& ABlocks, uint64_t N)
{
    if (ABlocks.empty() || ABlocks[0].ItemCount == 0)
        return -1;
    // Right at once when the object has blocks of one size and no holes: with 32 items a block,
    // item 100 is looked for in entry 3, which holds 96 to 127. Holes have no entries and shift
    // the ones behind them, which is what the search below is for.
    const uint64_t Guess = N / ABlocks[0].ItemCount;
    const auto Covers = [N](const TZFSDirectBlkPtr& ABlock) {
        return N >= ABlock.ItemNumber && N - ABlock.ItemNumber < ABlock.ItemCount;
    };
    if (Guess < ABlocks.size() && Covers(ABlocks[Guess]))
        return static_cast<int64_t>(Guess);
    for (size_t I = 0; I < ABlocks.size(); ++I) {
        const TZFSDirectBlkPtr& Block = ABlocks[I];
        // Entries are in ascending order, so the first one ending after N either holds it or
        // starts after it; in the latter case N lies in a hole.
        if (SaturatingAdd(Block.ItemNumber, Block.ItemCount) > N)
            return N < Block.ItemNumber ? -1 : static_cast<int64_t>(I);
    }
    return -1;
}

void AddZapItem(const std::string& AName, uint64_t AValue, TZFS::TZapItems& AItems)
{
    if (AName.empty())
        return;
    // The top four bits are split off as the item's type: 0x8000000000000022 becomes type 8 and
    // value 34. An unused slot has an empty name and was dropped above.
    AItems.push_back({AName, static_cast<uint8_t>(AValue >> 60), AValue & 0x0FFFFFFFFFFFFFFFULL});
}

// The bytes of an array chain from chunk AChunk; chains that come back to a chunk end there.
TBytes GatherZapArray(const std::vector<const TZFS::TZapLeafArray*>& AArrays, uint16_t AChunk)
{
    TBytes Result;
    // Chunk numbers come from disk, so a chain may point outside the list, to a chunk of another
    // kind or back to itself. Each of these ends it, and the bytes gathered so far are kept.
    std::vector<bool> Visited(AArrays.size(), false);
    uint16_t Chunk = AChunk;
    while (Chunk < AArrays.size() && !Visited[Chunk] && AArrays[Chunk] != nullptr) {
        Visited[Chunk] = true;
        const TZFS::TZapLeafArray& Array = *AArrays[Chunk];
        Result.insert(Result.end(), Array.Data.begin(), Array.Data.end());
        if (Array.Next == cZapChainEnd)
            break;
        Chunk = Array.Next;
    }
    return Result;
}

// Gives 14 for 16,384 and for anything below 32,768, and -1 for zero.
int32_t FloorLog2(uint64_t AValue)
{
    int32_t Result = -1;
    while (AValue != 0) {
        AValue >>= 1;
        ++Result;
    }
    return Result;
}

} // namespace

// Reads the fixed fields and then decides what the bytes from 192 on are: bonus data, further
// block pointers or a single foreign pointer. The first pointer is added without a test, so
// BlkPtrs has at least one entry when the bytes suffice. The byte order is kept with the bonus,
// which is decoded later by ApplyBonus.
TZFS::TDnode TZFS::DecodeDnode(const TBytes& Bytes, int32_t Offset, TByteOrder ByteOrder)
try {
    TDnode Result;
    if (Offset < 0 || static_cast<int64_t>(Bytes.size()) < static_cast<int64_t>(Offset) + cDnodeSize)
        return Result;
    const uint8_t* Base = Bytes.data() + Offset;
    Result.aType = Base[0];
    Result.IndBlkShift = Base[1];
    Result.nLevels = Base[2];
    Result.nBlkPtr = Base[3];
    Result.BonusType = Base[4];
    Result.ExtraSlots = Base[5];
    Result.Compress = Base[6];
    Result.Flags = Base[7];
    Result.DataBlksZSec = static_cast<uint16_t>(GetUIntFromBytes(Bytes, Offset + cDnodeDataBlksZSec, 2, ByteOrder));
    Result.Bonuslen = static_cast<uint16_t>(GetUIntFromBytes(Bytes, Offset + cDnodeBonuslen, 2, ByteOrder));
    Result.MaxBlkId = GetUIntFromBytes(Bytes, Offset + cDnodeMaxBlkId, 8, ByteOrder);
    Result.Used = GetUIntFromBytes(Bytes, Offset + cDnodeUsed, 8, ByteOrder);
    Result.BonusByteOrder = ByteOrder;
    const TZFSBlkPtr First = DecodeBlkPtr(Bytes, Offset + cDnodeBlkPtr0, ByteOrder);
    Result.BlkPtrs.push_back(First);
    // A declared bonus length rules out further pointers. It is cut to 320 bytes, the distance
    // from the bonus at 192 to the end of the 512-byte dnode.
    if (Result.Bonuslen != 0) {
        const auto Begin = Bytes.begin() + Offset + cDnodeBlkPtr1;
        Result.Bonus.assign(Begin, Begin + std::min<int32_t>(Result.Bonuslen, cDnodeMaxBonus));
        return Result;
    }
    const TZFSBlkPtr Second = DecodeBlkPtr(Bytes, Offset + cDnodeBlkPtr1, ByteOrder);
    if (IsPlausibleBlkPtr(First, Second)) {
        Result.BlkPtrs.push_back(Second);
        const TZFSBlkPtr Third = DecodeBlkPtr(Bytes, Offset + cDnodeBlkPtr2, ByteOrder);
        if (IsPlausibleBlkPtr(First, Third))
            Result.BlkPtrs.push_back(Third);
    } else if (Second.aType != 0) {
        // Not a sibling of the first pointer, yet not empty: the 128 bytes are kept as the bonus.
        // ReadFatZap can decode a block pointer from it.
        const auto Begin = Bytes.begin() + Offset + cDnodeBlkPtr1;
        Result.Bonus.assign(Begin, Begin + cBlkPtrSize);
    }
    return Result;
} catch (const std::exception& E) {
    std::cerr << "TZFS::DecodeDnode: " << E.what() << '\n';
    return {};
}

// Walks down the tree in order and lists the data blocks with the number of their first item, an
// item being 512 bytes. ACounter moves on for holes too, so the numbers stay true to the position
// in the object. False ends the whole walk and not just this branch, as the callers pass it
// upwards.
bool TZFS::ExpandBlkPtr(PDriveInfo ADriveInfo, const TZFSBlkPtr& ABlkPtr, TZFSDirectBlkPtrs& AResult,
                        uint64_t& ACounter, uint64_t AEndItem, uint64_t& ADataBlockItems,
                        std::set<std::array<int64_t, 3>>& AVisited, int32_t ADepth)
{
    if (ACounter >= AEndItem || ADepth > cMaxLevels)
        return false;
    if (ABlkPtr.Level == 0) {
        const uint64_t Items = static_cast<uint64_t>(ABlkPtr.LSize) + 1;
        AResult.push_back({ACounter, Items, ABlkPtr});
        // The first data block supplies the block size when the caller did not know it; the size
        // of holes higher up is computed from it.
        if (ADataBlockItems == 0)
            ADataBlockItems = Items;
        ACounter = SaturatingAdd(ACounter, Items);
        return ACounter < AEndItem;
    }
    // An indirect block met twice (a loop or a block named over and over) ends the walk.
    const std::array<int64_t, 3> Where = {ABlkPtr.DVA[0].Vdev, ABlkPtr.DVA[0].Offset,
                                          static_cast<int64_t>(ABlkPtr.Birth)};
    if (!AVisited.insert(Where).second)
        return false;
    const uint32_t L = ABlkPtr.Level;
    for (int32_t Copy = 0; Copy < GetDVACount(ABlkPtr); ++Copy) {
        const TBytes Block = ReadBlock(ADriveInfo, ABlkPtr, Copy, 0);
        std::vector<TZFSBlkPtr> Children;
        std::vector<bool> Matches;
        uint64_t k = 0;
        bool AnyMatch = false;
        for (int64_t Offset = 0; Offset + cBlkPtrSize <= static_cast<int64_t>(Block.size()); Offset += cBlkPtrSize) {
            Children.push_back(DecodeBlkPtr(Block, static_cast<int32_t>(Offset), ABlkPtr.ByteOrder));
            const TZFSBlkPtr& Child = Children.back();
            // A child has to lie exactly one level lower and have its parent's type. Other
            // entries, holes among them, are counted as gaps and not followed.
            const bool Match = Child.Level + 1U == L && Child.aType == ABlkPtr.aType && !IsHole(Child);
            Matches.push_back(Match);
            if (Match) {
                AnyMatch = true;
                k = static_cast<uint64_t>(Child.LSize) + 1;
            }
        }
        if (!AnyMatch)
            continue;
        // A hole below level 1 stands for a whole subtree: (pointers per indirect block)^(L - 1)
        // data blocks.
        const uint64_t PerIndirect = SaturatingMul(static_cast<uint64_t>(ABlkPtr.LSize) + 1, cZFSUnit / cBlkPtrSize);
        for (size_t I = 0; I < Children.size(); ++I) {
            if (Matches[I]) {
                if (!ExpandBlkPtr(ADriveInfo, Children[I], AResult, ACounter, AEndItem, ADataBlockItems, AVisited,
                                  ADepth + 1))
                    return false;
                continue;
            }
            // Directly above the data, a gap is one block, taken to be as large as the last data
            // block named in this indirect block. At level 2, with data blocks of 256 items and
            // 1,024 pointers to a block, a gap stands for 256 * 1,024 = 262,144 items, or 128 MiB.
            uint64_t Skip = k;
            if (L >= 2) {
                Skip = ADataBlockItems;
                for (uint32_t Level = 1; Level < L; ++Level)
                    Skip = SaturatingMul(Skip, PerIndirect);
            }
            ACounter = SaturatingAdd(ACounter, Skip);
            if (ACounter >= AEndItem)
                return false;
        }
        return true;
    }
    return true;
}

// Lists the data blocks below a set of top pointers, with one counter running through all of them.
// Entries are appended to AResult, and after an exception those found until then stay usable. True
// means that the list is not empty, not that the walk was complete.
bool TZFS::GetDirectBlkPtrs(PDriveInfo ADriveInfo, const TZFSBlkPtrs& BlkPtrs, TZFSDirectBlkPtrs& AResult,
                            int64_t AMaxBlkId, uint64_t ADataBlockItems)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    uint64_t Counter = 0;
    uint64_t DataBlockItems = ADataBlockItems;
    uint64_t EndItem = UINT64_MAX;
    // With a known last block the walk stops there: last block 9 and 256 items a block end it at
    // item 2,560. Otherwise it runs until the pointers are used up.
    if (AMaxBlkId >= 0 && DataBlockItems > 0)
        EndItem = SaturatingMul(static_cast<uint64_t>(AMaxBlkId) + 1, DataBlockItems);
    std::set<std::array<int64_t, 3>> Visited;
    for (const TZFSBlkPtr& BlkPtr : BlkPtrs) {
        if (IsHole(BlkPtr)) {
            Counter = SaturatingAdd(Counter, DataBlockItems);
            continue;
        }
        if (!ExpandBlkPtr(ADriveInfo, BlkPtr, AResult, Counter, EndItem, DataBlockItems, Visited, 0))
            break;
    }
    return !AResult.empty();
} catch (const std::exception& E) {
    std::cerr << "TZFS::GetDirectBlkPtrs: " << E.what() << '\n';
    return !AResult.empty();
}

bool TZFS::GetDirectBlkPtrs(PDriveInfo ADriveInfo, const TDnode& ADnode, TZFSDirectBlkPtrs& AResult)
{
    // The mask keeps a damaged block number from turning negative, which would be read as no
    // limit.
    return GetDirectBlkPtrs(ADriveInfo, ADnode.BlkPtrs, AResult, static_cast<int64_t>(ADnode.MaxBlkId & INT64_MAX),
                            ADnode.DataBlksZSec);
}

// Dnodes are 512 bytes, the size of one item, so an object's number is also its item number.
// Copies are tried until one decodes to an allowed type. When the result is false, ADnode may
// already hold what the last copy gave.
bool TZFS::ReadDnode(PDriveInfo ADriveInfo, const TZFSDirectBlkPtrs& DirectBlkPtrs, uint64_t Obj, TDnode& ADnode,
                     const TBytes& Types)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    const int64_t Index = FindDirectBlkPtr(DirectBlkPtrs, Obj);
    if (Index < 0)
        return false;
    const TZFSDirectBlkPtr& Entry = DirectBlkPtrs[static_cast<size_t>(Index)];
    // Object 100 in a block starting at item 96 lies at byte 4 * 512 = 2,048. The limit below
    // guards the narrowing to a 32-bit offset.
    const uint64_t Position = (Obj - Entry.ItemNumber) * cDnodeSize;
    if (Position > INT32_MAX)
        return false;
    for (int32_t Copy = 0; Copy < GetDVACount(Entry.BlkPtr); ++Copy) {
        const TBytes Block = ReadBlock(ADriveInfo, Entry.BlkPtr, Copy, 0);
        ADnode = DecodeDnode(Block, static_cast<int32_t>(Position), Entry.BlkPtr.ByteOrder);
        if (IsDnodeTypeAllowed(ADnode.aType, Types))
            return true;
    }
    return false;
} catch (const std::exception& E) {
    std::cerr << "TZFS::ReadDnode: " << E.what() << '\n';
    return false;
}

// An object set block starts with the dnode that describes its other dnodes. Its type is the test
// of whether a copy holds a real object set; AObjSet is filled before that test, so its content
// counts only when the result is true.
bool TZFS::ReadObjSet(PDriveInfo ADriveInfo, const TZFSBlkPtr& BlkPtr, TObjSet& AObjSet)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    for (int32_t Copy = 0; Copy < GetDVACount(BlkPtr); ++Copy) {
        const TBytes Block = ReadBlock(ADriveInfo, BlkPtr, Copy, 0);
        AObjSet.DnodePhys = DecodeDnode(Block, 0, BlkPtr.ByteOrder);
        AObjSet.OSType = GetUIntFromBytes(Block, cObjSetOSType, 8, BlkPtr.ByteOrder);
        if (AObjSet.DnodePhys.aType == cObjSetType)
            return true;
    }
    return false;
} catch (const std::exception& E) {
    std::cerr << "TZFS::ReadObjSet: " << E.what() << '\n';
    return false;
}

// The first 64 bytes are the header; after it come entries of 64 bytes with the value at 0 and the
// name at 14. Unused entries have an empty name, which AddZapItem drops.
void TZFS::ReadMicroZap(const TBytes& ABlock, TByteOrder AByteOrder, TZapItems& AItems)
{
    const int64_t Size = static_cast<int64_t>(ABlock.size());
    for (int64_t Offset = cMicroZapEntry; Offset + cMicroZapEntry <= Size; Offset += cMicroZapEntry)
        AddZapItem(BytesToString(teUTF8, ABlock, static_cast<int32_t>(Offset + cMicroZapName), cMicroZapNameLength),
                   GetUIntFromBytes(ABlock, Offset, 8, AByteOrder), AItems);
}

// Collects the entry and array chunks in one pass over the whole block, so the hash table is
// skipped, not used. Names and values are then put together from the chains of array chunks. Items
// come out in the order of their chunks.
void TZFS::ReadZapLeafBlock(const TBytes& ABlock, TByteOrder AByteOrder, TZapItems& AItems)
{
    const int64_t Size = static_cast<int64_t>(ABlock.size());
    if (GetUIntFromBytes(ABlock, 0, 8, AByteOrder) != cZapLeaf)
        return;
    // After the header, a hash table of 2^(shift - 5) two-byte entries.
    const int32_t Shift = FloorLog2(static_cast<uint64_t>(Size));
    if (Shift < 6 || Shift > 24)
        return;
    // A 16 KiB block has shift 14 and a table of 512 two-byte entries, so the chunks start at 48 +
    // 1,024 = 1,072, and 638 chunks of 24 bytes fill the rest exactly.
    const int64_t First = cZapLeafHeader + 2 * (int64_t(1) << (Shift - 5));
    std::vector<TZapLeafEntry> Entries;
    std::vector<TZapLeafArray> Arrays;
    // Chunk numbers are 16 bits wide, so chunks beyond 65,535 could not be named by a chain.
    for (int64_t K = 0; First + cZapChunk * (K + 1) <= Size && K <= UINT16_MAX; ++K) {
        const int64_t Chunk = First + cZapChunk * K;
        const uint8_t Kind = ABlock[static_cast<size_t>(Chunk)];
        const auto Word = [&](int64_t AOffset) {
            return static_cast<uint16_t>(GetUIntFromBytes(ABlock, Chunk + AOffset, 2, AByteOrder));
        };
        if (Kind == cZapChunkEntry) {
            TZapLeafEntry Entry;
            Entry.Number = static_cast<uint16_t>(K);
            Entry.IntSize = ABlock[static_cast<size_t>(Chunk + 1)];
            Entry.Next = Word(2);
            Entry.NameChunk = Word(4);
            Entry.NameLength = Word(6);
            Entry.ValueChunk = Word(8);
            Entry.ValueLength = Word(10);
            Entries.push_back(Entry);
        } else if (Kind == cZapChunkArray) {
            TZapLeafArray Array;
            Array.Number = static_cast<uint16_t>(K);
            const auto Begin = ABlock.begin() + Chunk + 1;
            Array.Data.assign(Begin, Begin + cZapArrayBytes);
            Array.Next = Word(22);
            Arrays.push_back(std::move(Array));
        }
    }
    // The pointers are taken after the pass has ended, as Arrays may move its elements while it
    // grows.
    std::vector<const TZapLeafArray*> ByNumber(static_cast<size_t>((Size - First) / cZapChunk) + 1, nullptr);
    for (const TZapLeafArray& Array : Arrays)
        if (Array.Number < ByNumber.size() && ByNumber[Array.Number] == nullptr)
            ByNumber[Array.Number] = &Array;
    for (const TZapLeafEntry& Entry : Entries) {
        const TBytes NameBytes = GatherZapArray(ByNumber, Entry.NameChunk);
        const TBytes ValueBytes = GatherZapArray(ByNumber, Entry.ValueChunk);
        const int32_t NameLength = std::min<int32_t>(Entry.NameLength, static_cast<int32_t>(NameBytes.size()));
        const std::string Name = BytesToString(teUTF8, NameBytes, 0, NameLength);
        // The value is a number of integers of IntSize bytes: one of eight bytes gives a length of
        // 8. Longer values, and chains shorter than they claim, yield 0 but keep their name.
        // Numbers in the chunks are big-endian regardless of the block's order.
        const int64_t ValueLength = static_cast<int64_t>(Entry.IntSize) * Entry.ValueLength;
        const uint64_t Value = ValueLength > 8 || ValueLength > static_cast<int64_t>(ValueBytes.size())
                                   ? 0
                                   : GetUIntFromBytes(ValueBytes, 0, ValueLength, boBigEndian);
        AddZapItem(Name, Value, AItems);
    }
}

// The leaf marker decides whether a copy is usable. A block without it in each copy adds nothing,
// so blocks of another kind may be passed in.
void TZFS::ReadZapLeaf(PDriveInfo ADriveInfo, const TZFSBlkPtr& ABlkPtr, TZapItems& AItems)
{
    for (int32_t Copy = 0; Copy < GetDVACount(ABlkPtr); ++Copy) {
        const TBytes Block = ReadBlock(ADriveInfo, ABlkPtr, Copy, 0);
        if (GetUIntFromBytes(Block, 0, 8, ABlkPtr.ByteOrder) == cZapLeaf) {
            ReadZapLeafBlock(Block, ABlkPtr.ByteOrder, AItems);
            return;
        }
    }
}

// The first block is the header, so the leaves are sought in the blocks after it. If the walk
// found the header alone, the leaves are reached through a block pointer in the bonus, where
// DecodeDnode may have put one.
void TZFS::ReadFatZap(PDriveInfo ADriveInfo, const TZFSDirectBlkPtrs& ABlocks, const TBytes& Bonus,
                      TByteOrder ByteOrder, TZapItems& AItems)
{
    if (ABlocks.size() >= 2) {
        for (size_t I = 1; I < ABlocks.size(); ++I)
            ReadZapLeaf(ADriveInfo, ABlocks[I].BlkPtr, AItems);
        return;
    }
    if (Bonus.empty())
        return;
    TZFSDirectBlkPtrs Leaves;
    GetDirectBlkPtrs(ADriveInfo, {DecodeBlkPtr(Bonus, 0, ByteOrder)}, Leaves);
    for (const TZFSDirectBlkPtr& Leaf : Leaves)
        ReadZapLeaf(ADriveInfo, Leaf.BlkPtr, AItems);
}

// The first word of the first block tells the two layouts apart. Copies are tried until one shows
// a known marker; if none does, the list is empty, just as it is for a directory without entries.
TZFS::TZapItems TZFS::ReadZap(PDriveInfo ADriveInfo, const TZFSBlkPtrs& BlkPtrs, const TBytes& Bonus,
                              TByteOrder ByteOrder)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    TZapItems Result;
    TZFSDirectBlkPtrs Blocks;
    if (!GetDirectBlkPtrs(ADriveInfo, BlkPtrs, Blocks))
        return Result;
    const TZFSBlkPtr& First = Blocks[0].BlkPtr;
    for (int32_t Copy = 0; Copy < GetDVACount(First); ++Copy) {
        const TBytes Block = ReadBlock(ADriveInfo, First, Copy, 0);
        const uint64_t Kind = GetUIntFromBytes(Block, 0, 8, First.ByteOrder);
        if (Kind == cZapHeader) {
            ReadFatZap(ADriveInfo, Blocks, Bonus, ByteOrder, Result);
            break;
        }
        if (Kind == cZapMicro) {
            ReadMicroZap(Block, First.ByteOrder, Result);
            break;
        }
    }
    return Result;
} catch (const std::exception& E) {
    std::cerr << "TZFS::ReadZap: " << E.what() << '\n';
    return {};
}

// Letters are compared without regard to case, byte by byte, and the first match wins. The result
// points into Items and is valid as long as that list is unchanged.
const TZFS::TZapItem* TZFS::FindZapItem(const TZapItems& Items, const std::string& Name)
{
    const auto Lower = [](std::string AText) {
        for (char& C : AText)
            C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
        return AText;
    };
    const std::string Wanted = Lower(Name);
    for (const TZapItem& Item : Items)
        if (Lower(Item.Name) == Wanted)
            return &Item;
    return nullptr;
}

// The fields are 64-bit words at fixed places, the last one ending at byte 144. Shorter bytes give
// a default result.
TZFS::TZnode TZFS::DecodeZnode(const TBytes& Bytes, int32_t Offset, TByteOrder ByteOrder)
{
    TZnode Result;
    if (Offset < 0 || static_cast<int64_t>(Bytes.size()) < static_cast<int64_t>(Offset) + cZnodeBytes)
        return Result;
    const auto Field = [&](int32_t AAt) {
        return GetUIntFromBytes(Bytes, static_cast<int64_t>(Offset) + AAt, 8, ByteOrder);
    };
    // A time is two words, seconds and then nanoseconds; just the seconds are used, which is why
    // the times lie 16 bytes apart.
    const auto Time = [&](int32_t AAt) {
        return UnixTimeToDateTime(static_cast<double>(static_cast<int64_t>(Field(AAt))));
    };
    Result.Atime = Time(0);
    Result.Mtime = Time(16);
    Result.Ctime = Time(32);
    Result.Crtime = Time(48);
    Result.Gen = Field(64);
    Result.Mode = Field(72);
    Result.Size = Field(80);
    Result.Parent = Field(88);
    Result.Links = Field(96);
    Result.XAttr = Field(104);
    Result.RDev = Field(112);
    Result.Flags = Field(120);
    Result.Uid = Field(128);
    Result.Gid = Field(136);
    return Result;
}

// The attributes follow a header of variable length and are read in one fixed order, which differs
// from that of DecodeZnode. The layout number in the low ten bits of the layout word is not
// consulted. A layout word of 0x0402 gives a header of 1 * 8 bytes, so the mode lies at byte 8.
TZFS::TZnode TZFS::DecodeSA(const TBytes& Bytes, int32_t Offset, TByteOrder ByteOrder)
{
    TZnode Result;
    if (Offset < 0)
        return Result;
    // The header's length: bits 10 to 15 of the layout word, in 8-byte units.
    const int64_t Header =
        static_cast<int64_t>((GetUIntFromBytes(Bytes, static_cast<int64_t>(Offset) + 4, 2, ByteOrder) >> 10) & 0x3F) *
        8;
    const int64_t Base = static_cast<int64_t>(Offset) + Header;
    // The header's length comes from the data, so the room for the 128 bytes of attributes is
    // checked after it is known.
    if (static_cast<int64_t>(Bytes.size()) < Base + cSABytes)
        return Result;
    const auto Field = [&](int32_t AAt) { return GetUIntFromBytes(Bytes, Base + AAt, 8, ByteOrder); };
    const auto Time = [&](int32_t AAt) {
        return UnixTimeToDateTime(static_cast<double>(static_cast<int64_t>(Field(AAt))));
    };
    Result.Mode = Field(0);
    Result.Size = Field(8);
    Result.Gen = Field(16);
    Result.Uid = Field(24);
    Result.Gid = Field(32);
    Result.Parent = Field(40);
    Result.Flags = Field(48);
    Result.Atime = Time(56);
    Result.Mtime = Time(72);
    Result.Ctime = Time(88);
    Result.Crtime = Time(104);
    Result.Links = Field(120);
    return Result;
}

// The bonus type chooses the decoder, and another type leaves AFileInfo untouched. A bonus of a
// known type that is too short is applied all the same, with the values of a default TZnode.
void TZFS::ApplyBonus(const TDnode& ADnode, TFileInfo& AFileInfo)
{
    TZnode Znode;
    if (ADnode.BonusType == cBonusZnode)
        Znode = DecodeZnode(ADnode.Bonus, 0, ADnode.BonusByteOrder);
    else if (ADnode.BonusType == cBonusSA)
        Znode = DecodeSA(ADnode.Bonus, 0, ADnode.BonusByteOrder);
    else
        return;
    // A folder keeps the size it has. For the rest, the mask keeps a damaged size from becoming
    // negative.
    if (!AFileInfo.blnFolder) {
        AFileInfo.aSize = static_cast<int64_t>(Znode.Size & INT64_MAX);
        AFileInfo.DefaultSize = AFileInfo.aSize;
    }
    // The attribute flags are in the upper half of the flags word: 0x300000000 has bits 32 and 33
    // set, which means read-only and hidden.
    AFileInfo.Atributes.blnReadOnly = ((Znode.Flags >> 32) & 1) != 0;
    AFileInfo.Atributes.blnHidden = ((Znode.Flags >> 33) & 1) != 0;
    AFileInfo.Atributes.blnSystem = ((Znode.Flags >> 34) & 1) != 0;
    AFileInfo.Atributes.blnArchive = ((Znode.Flags >> 35) & 1) != 0;
    AFileInfo.TimeStamp.dtCreated = ToLocalTime(Znode.Crtime);
    AFileInfo.TimeStamp.dtModified = ToLocalTime(Znode.Mtime);
    AFileInfo.TimeStamp.dtAccessed = ToLocalTime(Znode.Atime);
    AFileInfo.TimeStamp.dtMetadataModified = ToLocalTime(Znode.Ctime);
}
