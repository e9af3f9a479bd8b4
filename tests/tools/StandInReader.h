// The kit's stand-in file-system reader: a reader of a small volume format of our own (written by
// tests/fixtures/standin/mkfs-stand-in), registered in the reader table as the file system its
// header names, so that the kit's tools and their tests run the engine's recognition, mount and
// analysis dispatch end to end before any real reader exists. It keeps the reader convention of
// the real readers: recognition and drive information, the analysis walk with progress, the pump
// and the continue flag, listings, file data read by byte range, damaged records skipped.
//
// The volume, 512-byte sectors, every integer little-endian:
//   sector 0, the header: 0 "VLMSTAND", 8 version (4 bytes, 1), 12 the file system it poses as
//   (1 byte, a TFileSystem value), 16 volume sectors (8), 24 first sector of the record table
//   (8), 32 sectors of the record table (8), 40 records (8), 48 label (32 bytes, UTF-8, zero
//   padded), 508 CRC-32 of bytes 0 to 507 (4);
//   the record table: records back to back inside each sector, never across two; a record
//   length of 0 ends the sector. A record: 0 length (2 bytes, a multiple of 8), 2 flags (1: 1
//   folder, 2 deleted), 3 name length (1), 4 CRC-32 of the record with these 4 bytes zero (4),
//   8 id (8, 1 or more), 16 parent id (8, 0 for the root folder), 24 size in bytes (8), 32 mtime
//   in milliseconds since 1970 UTC (8, signed, 0 for none), 40 first data sector from the
//   volume's start (8), 48 the name's bytes as they are (not converted);
//   the data: each file's bytes in consecutive sectors from its first data sector.
// Times come out as the posed file system's reader gives them: local time for the file systems
// that keep local time, UTC for the others.
#pragma once

#include "e_uTypes.h"

#include <cstdint>
#include <span>

// A defect the stand-in can be built to have, so that the corrupt-image smoke and the sanitizer
// run can be shown to catch it: on a damaged record, spHang keeps reading the same sector
// forever, spCrash reads through a null pointer and spOverread reads one byte past the end of a
// heap buffer (harmless without AddressSanitizer, which reports it).
enum TStandInPlant : uint8_t
{
    spNone,
    spHang,
    spCrash,
    spOverread
};

// The file systems a stand-in volume may pose as: those whose recognition looks at the first
// sector of a drive.
std::span<const TFileSystem> StandInFileSystems();

// Puts the stand-in into the entries of Drives->ReaderHooks of every file system it may pose
// as (replacing what a real reader put there); the engine must exist.
void InstallStandInReader(TStandInPlant APlant = spNone);
