// The ZFS reader: block pointers and block reads over plain, mirrored and RAID-Z vdevs (with the
// parity rebuild of missing columns), dnodes, object sets and ZAP objects, and block
// decompression (LZJB and ZLE decoded here, zlib, lz4 and zstd through their libraries).
#pragma once

#include "e_uTypes.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Decodes ACount LZJB bytes of ASource from AStart and appends the output to ADest (callers pass
// it empty); the output ends exactly AMaxSize long, or empty when nothing was decoded.
void LZJBDecompress(const TBytes& ASource, int64_t AStart, int64_t ACount, TBytes& ADest, int64_t AMaxSize);

using TZFSBlkPtrs = std::vector<TZFSBlkPtr>;
using TZFSDirectBlkPtrs = std::vector<TZFSDirectBlkPtr>;

class TZFS
{
public:
    // One object's dnode as decoded.
    struct TDnode
    {
        uint8_t aType = 0;
        uint8_t IndBlkShift = 0;
        uint8_t nLevels = 0;
        uint8_t nBlkPtr = 0;
        uint8_t BonusType = 0;
        uint8_t ExtraSlots = 0;
        uint8_t Compress = 0;
        uint8_t Flags = 0;
        uint16_t DataBlksZSec = 0;
        uint16_t Bonuslen = 0;
        uint64_t MaxBlkId = 0;
        uint64_t Used = 0;
        TZFSBlkPtrs BlkPtrs;
        TByteOrder BonusByteOrder = boBigEndian;
        TBytes Bonus;
    };

    struct TObjSet
    {
        TDnode DnodePhys;
        uint64_t OSType = 0;
    };

    // The columns of one RAID-Z block as read: parity columns empty when not read, data columns
    // empty when missing.
    struct TDiskData
    {
        TBytes PDisk;
        TBytes QDisk;
        TBytes RDisk;
        std::vector<TBytes> DDisks;
    };

    struct TZapLeafEntry
    {
        uint16_t Number = 0;
        uint8_t IntSize = 0;
        uint16_t Next = 0;
        uint16_t NameChunk = 0;
        uint16_t NameLength = 0;
        uint16_t ValueChunk = 0;
        uint16_t ValueLength = 0;
    };

    struct TZapLeafArray
    {
        uint16_t Number = 0;
        uint16_t Next = 0;
        TBytes Data;
    };

    struct TZapItem
    {
        std::string Name;
        uint8_t AType = 0;
        uint64_t Value = 0;
    };
    using TZapItems = std::vector<TZapItem>;

    // A file's bonus buffer decoded (times in UTC).
    struct TZnode
    {
        TDateTime Atime = 0;
        TDateTime Mtime = 0;
        TDateTime Ctime = 0;
        TDateTime Crtime = 0;
        uint64_t Gen = 0;
        uint64_t Mode = 0;
        uint64_t Size = 0;
        uint64_t Parent = 0;
        uint64_t Links = 0;
        uint64_t XAttr = 0;
        uint64_t RDev = 0;
        uint64_t Flags = 0;
        uint64_t Uid = 0;
        uint64_t Gid = 0;
    };

    // The geometry of one RAID-Z block on its top-level vdev.
    struct TRaidZMap
    {
        int32_t n = 0;
        int32_t nparity = 0;
        int64_t u = 0;
        int64_t FirstCol = 0;
        int64_t Row = 0;
        int64_t s = 0;
        int32_t DataCols = 0;
        int32_t Swap = 0;
        // Units of each data column and of a parity column.
        std::vector<int64_t> DataUnits;
        int64_t ParityUnits = 0;
    };

    // ---- Block pointers and block reads

    static TZFSBlkPtr DecodeBlkPtr(const TBytes& Bytes, int32_t Offset, TByteOrder ByteOrder);
    static TZFSDVA DecodeDVA(const TBytes& Bytes, int32_t Offset, TByteOrder ByteOrder);
    static int32_t GetDVACount(const TZFSBlkPtr& BlkPtr);
    // The top-level vdev of the drive's pool that DVA Copy names, or nullptr.
    static const TZFSVdev* FindVdev(PDriveInfo ADriveInfo, const TZFSBlkPtr& BlkPtr, int32_t Copy);
    // The logical bytes of the block through copy Copy (0..2): empty for a wrong copy, a vdev the
    // pool does not hold or an absurd size, else at least the logical size, zero where nothing
    // could be read. A copy whose member reads all fail gives way to the block's other copies.
    TBytes ReadBlock(PDriveInfo ADriveInfo, const TZFSBlkPtr& BlkPtr, int32_t Copy, int32_t ExtraSectors);
    // The geometry of a RAID-Z block: False when the vdev cannot hold it (no data column).
    static bool GetRaidZMap(const TZFSVdev& AVdev, const TZFSDVA& ADVA, int64_t APhysicalBytes, TRaidZMap& AMap);
    static int32_t GetParitySwap(const TZFSVdev& AVdev, int64_t AOffset);
    // The physical bytes of a RAID-Z block (data columns joined), missing columns rebuilt from
    // parity; AFailed set when a column could be neither read nor rebuilt, ARebuiltByCode when
    // columns were rebuilt through the Q or R parity.
    TBytes ReadRaidZ(PDriveInfo ADriveInfo, const TZFSVdev& AVdev, const TZFSBlkPtr& BlkPtr, int32_t Copy,
                     bool* AFailed = nullptr, bool* ARebuiltByCode = nullptr);
    // The missing data columns rebuilt in place from the parity columns read (P, Q, R in order,
    // as many as there are missing columns); columns that cannot be rebuilt become zeros of
    // their length. False when some column stayed zeros.
    bool RebuildMissing(TDiskData& ADiskData, const std::vector<int64_t>& AColumnBytes) const;
    // Drops the decoded blocks kept from earlier reads.
    void ClearCache();

    // ---- Objects

    static TDnode DecodeDnode(const TBytes& Bytes, int32_t Offset, TByteOrder ByteOrder);
    // The data blocks of an object in the order of its data. AMaxBlkId (the dnode's highest block
    // id; -1: none given) ends the walk after the object's last block; ADataBlockItems (the
    // dnode's data block size in 512-byte items; 0: taken from the blocks met) sizes holes.
    bool GetDirectBlkPtrs(PDriveInfo ADriveInfo, const TZFSBlkPtrs& BlkPtrs, TZFSDirectBlkPtrs& AResult,
                          int64_t AMaxBlkId = -1, uint64_t ADataBlockItems = 0);
    bool GetDirectBlkPtrs(PDriveInfo ADriveInfo, const TDnode& ADnode, TZFSDirectBlkPtrs& AResult);
    bool ReadDnode(PDriveInfo ADriveInfo, const TZFSDirectBlkPtrs& DirectBlkPtrs, uint64_t Obj, TDnode& ADnode,
                   const TBytes& Types);
    bool ReadObjSet(PDriveInfo ADriveInfo, const TZFSBlkPtr& BlkPtr, TObjSet& AObjSet);
    TZapItems ReadZap(PDriveInfo ADriveInfo, const TZFSBlkPtrs& BlkPtrs, const TBytes& Bonus, TByteOrder ByteOrder);
    static const TZapItem* FindZapItem(const TZapItems& Items, const std::string& Name);
    static TZnode DecodeZnode(const TBytes& Bytes, int32_t Offset, TByteOrder ByteOrder);
    static TZnode DecodeSA(const TBytes& Bytes, int32_t Offset, TByteOrder ByteOrder);
    static void ApplyBonus(const TDnode& ADnode, TFileInfo& AFileInfo);
    // The entries of one micro ZAP block or one fat ZAP leaf block, appended to AItems.
    static void ReadMicroZap(const TBytes& ABlock, TByteOrder AByteOrder, TZapItems& AItems);
    static void ReadZapLeafBlock(const TBytes& ABlock, TByteOrder AByteOrder, TZapItems& AItems);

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

private:
    struct TCachedBlock
    {
        std::vector<int64_t> Key;
        TBytes Bytes;
    };

    // AWorthKeeping: the block took decoding (decompression or a rebuild through Q or R).
    TBytes ReadCopy(PDriveInfo ADriveInfo, const TZFSBlkPtr& BlkPtr, int32_t Copy, int32_t ExtraSectors, bool& AFailed,
                    bool& AWorthKeeping);
    TBytes ReadPlain(PDriveInfo ADriveInfo, const TZFSVdev& AVdev, const TZFSBlkPtr& BlkPtr, int32_t Copy,
                     int32_t ExtraSectors, bool& AFailed);
    TBytes ReadMirror(PDriveInfo ADriveInfo, const TZFSVdev& AVdev, const TZFSBlkPtr& BlkPtr, int32_t Copy,
                      int32_t ExtraSectors, bool& AFailed);
    bool ExpandBlkPtr(PDriveInfo ADriveInfo, const TZFSBlkPtr& ABlkPtr, TZFSDirectBlkPtrs& AResult, uint64_t& ACounter,
                      uint64_t AEndItem, uint64_t& ADataBlockItems, std::set<std::array<int64_t, 3>>& AVisited,
                      int32_t ADepth);
    void ReadFatZap(PDriveInfo ADriveInfo, const TZFSDirectBlkPtrs& ABlocks, const TBytes& Bonus, TByteOrder ByteOrder,
                    TZapItems& AItems);
    void ReadZapLeaf(PDriveInfo ADriveInfo, const TZFSBlkPtr& ABlkPtr, TZapItems& AItems);

    std::recursive_mutex FLock;
    std::vector<TCachedBlock> FCache;
    // The parity columns of the RAID-Z block being read.
    std::array<TBytes, 3> FParity;
};
