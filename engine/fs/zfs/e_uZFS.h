// The ZFS reader. Block decompression: LZJB and ZLE decoded here, zlib, lz4 and zstd through
// their libraries; the logical bytes of a block are always exactly its logical size long.
#pragma once

#include "e_uTypes.h"

#include <cstdint>

// Decodes ACount LZJB bytes of ASource from AStart and appends the output to ADest (callers pass
// it empty); the output ends exactly AMaxSize long, or empty when nothing was decoded.
void LZJBDecompress(const TBytes& ASource, int64_t AStart, int64_t ACount, TBytes& ADest, int64_t AMaxSize);

class TZFS
{
public:
    // The logical bytes of a block of the given compression id: ALogicalSize bytes, zero where
    // nothing was decoded; empty for LZJB that decodes nothing and for an lz4 block shorter than
    // its header or without the lz4 decoder.
    static TBytes Decompress(const TBytes& Source, int64_t LogicalSize, uint8_t Compression);
    // Dest becomes ASize bytes decoded from the zero-length encoding in Source.
    static void DecompressZLE(const TBytes& Source, TBytes& Dest, int64_t Size);
    // Decodes one zstd frame into at most ACapacity bytes; answers the bytes produced. A frame
    // whose window is above 2^AWindowLogMax bytes (0: the library's own limit) gives nothing, so
    // that the decoder's window buffer stays within what the format can have written.
    static int64_t DecompressZstd(const uint8_t* ASource, int64_t ALength, uint8_t* ADestination, int64_t ACapacity,
                                  int32_t AWindowLogMax = 0);
    // Inflates one zlib stream (RFC 1950 header) into at most ACapacity bytes; answers the bytes
    // produced.
    static int64_t DecompressZlib(const uint8_t* ASource, int64_t ALength, uint8_t* ADestination, int64_t ACapacity);

    // Whether the lz4 decoder is there; tests turn it off to see the reader without it.
    static bool Lz4Available;
};
