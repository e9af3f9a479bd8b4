// What the fuzz targets share. An input stands for one to four files, given as pieces (bytes at
// a sector of a file), so that a few KiB describe an image whose structures lie megabytes apart.
// The files are written into a folder of the process and opened as the user opens them: image
// files mounted through the drive list (which reads their partition tables, RAID and
// volume-manager metadata and virtual-disk formats), then every volume analysed, listed again
// without an analysis, and the data of every found file read; or an analysis-state file loaded;
// or a decompressor run on the input itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Inputs

// Bytes of file File that start at byte 512 × Sector.
struct TFuzzPiece
{
    uint8_t File = 0;
    uint32_t Sector = 0;
    std::vector<uint8_t> Bytes;
};

// An input is a run of pieces, each a header of seven bytes (the file's index, the sector as a
// little-endian u32, the length as a little-endian u16) and that many bytes; a piece cut short by
// the input's end keeps the bytes there are. A piece of length 0 only makes its file reach the
// sector.
constexpr size_t cFuzzPieceHeader = 7;
constexpr size_t cFuzzMaxPiece = 65535;
std::vector<TFuzzPiece> DecodeFuzzPieces(const uint8_t* AData, size_t ASize);
// Appends the pieces to AOutput; a piece longer than cFuzzMaxPiece becomes several.
void EncodeFuzzPieces(const std::vector<TFuzzPiece>& APieces, std::vector<uint8_t>& AOutput);

// ---- Targets

enum TFuzzAction : uint8_t
{
    // The files are mounted as a set of images; every volume is analysed, listed and read.
    faMount,
    // File 0 is mounted and the partition search runs over it for every file system it knows.
    faPartitionSearch,
    // File 0 is an analysis-state file to load; the files it lists are read.
    faLoadState,
    // The input is a method (its first byte) and a compressed stream.
    faDecompress
};

struct TFuzzTarget
{
    std::string Name;
    TFuzzAction Action;
    // The names of the files, file 0 first (the input's file indexes wrap around them); virtual
    // disks are told apart by their extensions, snapshot chains find their parents by name.
    std::vector<std::string> FileNames;
    // No file grows beyond this: what lies past it is dropped.
    int64_t MaxFileBytes;
};

const std::vector<TFuzzTarget>& FuzzTargets();
// The target of the name, or nullptr.
const TFuzzTarget* FindFuzzTarget(const std::string& AName);

// What one input came to: the volumes whose file system was recognised (and their file systems,
// TFileSystem values in the order of the volumes), the partitions that the files' partition tables gave,
// the arrays and the logical volumes of volume groups that the files completed, the files found
// and the bytes of file data read.
struct TFuzzOutcome
{
    int32_t Volumes = 0;
    std::vector<uint8_t> FileSystems;
    int32_t Partitions = 0;
    int32_t Arrays = 0;
    int32_t LogicalVolumes = 0;
    int64_t FoundFiles = 0;
    int64_t DataBytes = 0;
};

// Runs one input against the target, from a freshly created engine. The folder the files are
// written into is made once per process.
TFuzzOutcome RunFuzzInput(const TFuzzTarget& ATarget, const uint8_t* AData, size_t ASize);

// The folder of this process into which the files of an input are written.
const std::string& FuzzFolder();
