// LZO1X decompression and the frame in which Btrfs stores LZO-compressed extents: a total length,
// then segments of one 4 KiB page each, every one behind its own length.
#pragma once

#include "e_uTypes.h"

#include <cstdint>

// Decodes a whole LZO extent into AOutput, whose length the caller sets to the extent's decoded
// size beforehand (zeroed); answers the bytes produced. Bytes past them keep their content.
int64_t LzoDecompressExtent(const TBytes& ACompressed, TBytes& AOutput);
int64_t LzoDecompressExtent(const uint8_t* ASource, int64_t ALength, uint8_t* ADestination, int64_t ACapacity);
// Decodes one LZO1X stream of ALength bytes (without its end marker, or with it) into at most
// ACapacity bytes; answers the bytes written. Never reads or writes outside the two buffers.
int64_t Lzo1xDecompress(const uint8_t* ASource, int64_t ALength, uint8_t* ADestination, int64_t ACapacity);
// Copies from low to high addresses, so that a copy overlapping its own output repeats its pattern.
void CopyForward(const uint8_t* ASource, uint8_t* ADestination, int64_t ACount);
