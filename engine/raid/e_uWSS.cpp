// Storage Spaces.
#include "e_uWSS.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "e_uRaidAutodetect.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

// Finds Storage Spaces pools on the drives, presents each of their volumes as a RAID drive and
// serves reads from it. A scan checks a drive's header, gathers the database's blocks, joins them
// into records, and parses these into pools, merging the copies found on different disks. Each
// volume then becomes a list of segments sorted by offset, each a small RAID of its own with
// members at particular places on the pool's drives. Reads walk that list and fill unallocated
// stretches with zeros. Disks are tied to drive numbers only after all drives have been scanned,
// and segments keep those numbers, so they must be updated when a drive is deleted.
TWSS* WSS = nullptr;

namespace {

constexpr uint64_t cSpaceDBSignature = 0x5350414345444220; // "SPACEDB "
constexpr const char* cSDBCSignature = "SDBC    ";
constexpr const char* cSDBBSignature = "SDBB";
constexpr int64_t cHeaderSectors = 16;
// The three identifiers lie back to back, 16 bytes each. Which of them name the pool and the disk
// depends on the layout, which ReadDatabaseHeader decides.
constexpr int64_t cHeaderIdentifierA = 16;
constexpr int64_t cHeaderIdentifierB = 32;
constexpr int64_t cHeaderIdentifierC = 48;
// Counted from the start of the "SDBC" sector. The 16-bit value here is in units of 16 bytes and
// moves the next two fields: a value of 2 puts the block size at 32 + 20 = 52 and the factor at 32
// + 24 = 56.
constexpr int64_t cSDBCShift = 8;
constexpr int64_t cSDBCBlockSize = 20;
constexpr int64_t cSDBCFactor = 24;
// A block's useful part is 64 bytes: 16 of header, whose fields the next constants place, then 48
// of record data. The distance between blocks is not fixed here; it is the block size read from
// the drive.
constexpr int64_t cBlockBytes = 64;
constexpr int64_t cBlockPos = 4;
constexpr int64_t cBlockChain = 8;
constexpr int64_t cBlockPiece = 12;
constexpr int64_t cBlockChainSize = 14;
constexpr int64_t cBlockData = 16;
// Byte 0 of a record is its type and byte 1 its version. The variable-length fields start here, so
// a field can be reached only by reading or skipping those before it, in order.
constexpr int64_t cRecordFields = 8;

enum : uint8_t
{
    cRecordPool = 1,
    cRecordDisk = 2,
    cRecordVolume = 3,
    cRecordSlab = 4
};

// Numbers in the header, the blocks and the records are all big-endian, so a plain memory copy
// would give wrong values on a little-endian machine.
uint64_t BigEndian(const TBytes& ARecord, int64_t AOffset, int64_t AWidth)
{
    return GetUIntFromBytes(ARecord, AOffset, AWidth, boBigEndian);
}

// The field readers: each advances APos by its field's nominal length, inside the record or not.
uint8_t ReadFieldByte(const TBytes& ARecord, int64_t& APos)
{
    const uint8_t Result = static_cast<uint8_t>(BigEndian(ARecord, APos, 1));
    APos += 1;
    return Result;
}

// A number is a length byte followed by that many big-endian bytes: 02 01 00 reads as 256 and
// moves APos by 3. A length of 0 or above 8 gives 0, yet APos still passes over the field, so the
// fields after it stay aligned.
uint64_t ReadFieldNumber(const TBytes& ARecord, int64_t& APos)
{
    const int64_t Length = static_cast<int64_t>(BigEndian(ARecord, APos, 1));
    const uint64_t Result = Length >= 1 && Length <= 8 ? BigEndian(ARecord, APos + 1, Length) : 0;
    APos += 1 + Length;
    return Result;
}

void SkipField(const TBytes& ARecord, int64_t& APos)
{
    APos += 1 + static_cast<int64_t>(BigEndian(ARecord, APos, 1));
}

// Unlike the numbers and strings, a GUID has no length in front: it is 16 bare bytes. One that
// runs past the end of the record comes back empty, which the disk and volume parsers take as a
// reason to reject the record.
std::string ReadFieldGUID(const TBytes& ARecord, int64_t& APos)
{
    std::string Result = TWSS::GUIDToText(ARecord.data(), static_cast<int64_t>(ARecord.size()), APos);
    APos += 16;
    return Result;
}

// Decodes up to the first zero unit, so padding after a terminator is lost. An odd last byte is
// ignored. The units are put together by hand to make the result independent of the machine's byte
// order.
std::string Utf16BigEndian(const uint8_t* AData, int64_t ALength)
{
    std::u16string Text;
    Text.reserve(static_cast<size_t>(ALength / 2));
    for (int64_t I = 0; I + 1 < ALength; I += 2) {
        const char16_t Unit = static_cast<char16_t>((AData[I] << 8) | AData[I + 1]);
        if (Unit == 0)
            break;
        Text.push_back(Unit);
    }
    return TrimText(Utf16ToUtf8(Text));
}

// A string is a 16-bit count of UTF-16 units, then the units: a count of 5 takes 2 + 10 bytes.
// Text that runs past the record reads as empty, but APos moves on by the full length all the
// same.
std::string ReadFieldString(const TBytes& ARecord, int64_t& APos)
{
    if (APos < 0 || APos + 2 > static_cast<int64_t>(ARecord.size())) {
        APos += 2;
        return {};
    }
    // The byte length is held in 16 bits, as the count doubled wraps.
    const int64_t Length = static_cast<int64_t>((BigEndian(ARecord, APos, 2) * 2) & 0xFFFF);
    const int64_t From = APos + 2;
    APos = From + Length;
    if (Length == 0 || From + Length > static_cast<int64_t>(ARecord.size()))
        return {};
    return Utf16BigEndian(ARecord.data() + From, Length);
}

// Fills the pool in place, so if one database holds several pool records, the last one parsed sets
// the values. The calls must follow the order of the fields on disk, as each one starts where the
// previous one ended.
bool ParsePoolRecord(const TBytes& ARecord, TWSS::TPool& APool)
{
    const uint8_t Version = static_cast<uint8_t>(BigEndian(ARecord, 1, 1));
    int64_t Pos = cRecordFields;
    SkipField(ARecord, Pos);
    APool.CommandSerialNumber = ReadFieldNumber(ARecord, Pos);
    APool.GUID = ReadFieldGUID(ARecord, Pos);
    APool.Name = ReadFieldString(ARecord, Pos);
    APool.Description = ReadFieldString(ARecord, Pos);
    // The run of bytes skipped here grew by one with version 4. Taking the wrong length would make
    // the sector size come from a neighbouring byte.
    Pos += Version < 4 ? 2 : 3;
    // The byte is the power of two of the sector size: 9 means 2^9 = 512. Any other value is taken
    // as 4096.
    APool.BytesPerSector = ReadFieldByte(ARecord, Pos) == 9 ? 512 : 4096;
    return true;
}

// Adds a disk unless its GUID is empty or already listed, so the first record of a disk wins. The
// pool's GUID comes from the drive's header, as the record itself is not asked for it.
bool ParseDiskRecord(const TBytes& ARecord, const std::string& APoolGUID, TWSS::TPhysicalDisks& ADisks)
{
    TWSS::TPhysicalDisk Disk;
    int64_t Pos = cRecordFields;
    Disk.NumberInPool = static_cast<int32_t>(static_cast<uint32_t>(ReadFieldNumber(ARecord, Pos)));
    Disk.CommandSerialNumber = ReadFieldNumber(ARecord, Pos);
    Disk.GUID = ReadFieldGUID(ARecord, Pos);
    Disk.Name = ReadFieldString(ARecord, Pos);
    Pos += 3;
    Disk.SDBBType = ReadFieldByte(ARecord, Pos);
    Disk.Usage = ReadFieldByte(ARecord, Pos);
    Pos += 1;
    SkipField(ARecord, Pos);
    // The record carries two names; the second, when not empty, replaces the first. It has to be
    // read in either case to bring Pos to the serial number.
    const std::string Second = ReadFieldString(ARecord, Pos);
    if (!Second.empty())
        Disk.Name = Second;
    Disk.Serial = ReadFieldString(ARecord, Pos);
    Disk.PoolGUID = APoolGUID;
    // The record knows only the disk's number within the pool. ScanPools fills in the drive number
    // later by matching GUIDs, and -1 stays for a disk that was not found.
    Disk.DriveNumber = -1;
    if (Disk.GUID.empty() || std::any_of(ADisks.begin(), ADisks.end(),
                                         [&](const TWSS::TPhysicalDisk& AKnown) { return AKnown.GUID == Disk.GUID; }))
        return false;
    ADisks.push_back(std::move(Disk));
    return true;
}

// The level a volume is read with, from its resiliency code, copies and columns; False for a
// code this reader does not know.
bool SetVolumeLevel(TWSS::TVolume& AVolume, uint8_t AVersion)
{
    const int32_t Columns = AVolume.ColumnsCount;
    const int32_t Copies = AVolume.CopiesCount;
    switch (AVolume.OnDiskRaidType) {
    case 1:
        AVolume.RaidType = rt0;
        return true;
    case 2:
        // In this version the column count leaves the copies out: 2 columns in 2 copies become
        // rt01 over 4 members. With a single column it is a plain mirror with as many members as
        // there are copies.
        if (AVersion == 11) {
            AVolume.RaidType = Columns > 1 ? rt01 : rt1;
            AVolume.ColumnsCount = Columns > 1 ? Columns * Copies : std::max(Copies, Columns);
        } else if (Columns > Copies) {
            AVolume.RaidType = Copies == 2 && Columns % 2 == 1 ? rt1e : rt10;
        } else {
            AVolume.RaidType = rt1;
            AVolume.ColumnsCount = std::max(Copies, Columns);
        }
        return true;
    case 3:
        // Three copies of the redundancy count mark dual parity, which single parity would read
        // wrongly: its layout is left for the user to complete.
        AVolume.RaidType = Copies >= 3 ? rtAuto : rt5;
        return true;
    default:
        return false;
    }
}

// Adds a volume once per GUID. A record without a GUID, without a name, with zero columns or
// copies, or with an unknown resiliency code is rejected whole, so a listed volume has a layout to
// work from.
bool ParseVolumeRecord(const TBytes& ARecord, const std::string& APoolGUID, TWSS::TVolumes& AVolumes)
{
    const uint8_t Version = static_cast<uint8_t>(BigEndian(ARecord, 1, 1));
    TWSS::TVolume Volume;
    int64_t Pos = cRecordFields;
    Volume.ID = ReadFieldNumber(ARecord, Pos);
    Volume.CommandSerial = ReadFieldNumber(ARecord, Pos);
    Volume.GUID = ReadFieldGUID(ARecord, Pos);
    if (Volume.GUID.empty() || std::any_of(AVolumes.begin(), AVolumes.end(),
                                           [&](const TWSS::TVolume& AKnown) { return AKnown.GUID == Volume.GUID; }))
        return false;
    // Looks at the name's length without moving Pos, so that ReadFieldString below still finds it.
    // A volume whose name has length 0 is not listed.
    if (BigEndian(ARecord, Pos, 2) == 0)
        return false;
    Volume.Name = ReadFieldString(ARecord, Pos);
    Volume.Description = ReadFieldString(ARecord, Pos);
    Pos += 3;
    uint64_t Size = ReadFieldNumber(ARecord, Pos);
    Volume.PositionInPool = static_cast<int32_t>(static_cast<uint32_t>(ReadFieldNumber(ARecord, Pos)));
    Volume.ProvisionType = ReadFieldByte(ARecord, Pos);
    SkipField(ARecord, Pos);
    Pos += 2;
    // These version tests follow the record's growth: version 3 added one field and two bytes
    // further down, version 6 three bytes here. Each must match the record's own version, or the
    // level, copies and columns would all be read from the wrong bytes.
    if (Version >= 6)
        Pos += 3;
    Volume.OnDiskRaidType = ReadFieldByte(ARecord, Pos);
    if (Version >= 3)
        SkipField(ARecord, Pos);
    Pos += 1;
    Volume.CopiesCount = ReadFieldByte(ARecord, Pos);
    Pos += Version >= 3 ? 3 : 1;
    Volume.ColumnsCount = ReadFieldByte(ARecord, Pos);
    // A slab is 2^28 bytes, or 256 MiB, so a count of 4 gives 1 GiB. Counts below 2^35 stay under
    // 2^63 after the shift and fit a signed 64-bit size. From version 6 on, the field is taken as
    // bytes unchanged.
    if (Version < 6) {
        // Counted in slabs; a count no disk can hold gives an empty volume.
        Size = Size < (uint64_t(1) << 35) ? Size << 28 : 0;
    }
    Volume.Size = Size;
    if (Volume.ColumnsCount == 0 || Volume.CopiesCount == 0 || !SetVolumeLevel(Volume, Version))
        return false;
    Volume.PoolGUID = APoolGUID;
    AVolumes.push_back(std::move(Volume));
    return true;
}

// Reads which slab of which pool disk holds a given column of a volume at a given offset.
// Duplicates are let through here, because choosing between them needs all the slabs at once;
// KeepNewestSlabs does that later.
bool ParseSlabRecord(const TBytes& ARecord, TWSS::TSlabs& ASlabs)
{
    const uint8_t Version = static_cast<uint8_t>(BigEndian(ARecord, 1, 1));
    TWSS::TSlab Slab;
    int64_t Pos = cRecordFields;
    SkipField(ARecord, Pos);
    Slab.CommandSerial = ReadFieldNumber(ARecord, Pos);
    SkipField(ARecord, Pos);
    // Version 2 added fields in two places, here and before the physical disk number, and both
    // must be stepped over to keep the later fields aligned.
    if (Version >= 2) {
        Pos += 1;
        SkipField(ARecord, Pos);
    }
    Slab.VolumeID = ReadFieldNumber(ARecord, Pos);
    Slab.Offset = ReadFieldNumber(ARecord, Pos);
    Slab.VirtualDisk = static_cast<int32_t>(static_cast<uint32_t>(ReadFieldNumber(ARecord, Pos)));
    if (Version >= 2) {
        SkipField(ARecord, Pos);
        SkipField(ARecord, Pos);
    }
    Slab.PhysicalDisk = static_cast<int32_t>(static_cast<uint32_t>(ReadFieldNumber(ARecord, Pos)));
    Slab.Slab = ReadFieldNumber(ARecord, Pos);
    ASlabs.push_back(Slab);
    return true;
}

using TSlabPlace = std::tuple<uint64_t, int32_t, uint64_t>;

// Identifies the place in a volume that a slab fills, not where it lies on a disk. Two slabs with
// equal keys compete for the same column of the same row.
TSlabPlace PlaceOf(const TWSS::TSlab& ASlab)
{
    return {ASlab.VolumeID, ASlab.VirtualDisk, ASlab.Offset};
}

// Per volume, column and row only the slabs of the highest command serial stay: a copy of the
// database written before a disk went away may still name the slab's old place.
void KeepNewestSlabs(TWSS::TSlabs& ASlabs)
{
    std::map<TSlabPlace, uint64_t> Newest;
    for (const TWSS::TSlab& Slab : ASlabs) {
        const auto [At, Added] = Newest.emplace(PlaceOf(Slab), Slab.CommandSerial);
        if (!Added)
            At->second = std::max(At->second, Slab.CommandSerial);
    }
    std::erase_if(ASlabs, [&](const TWSS::TSlab& ASlab) { return ASlab.CommandSerial != Newest[PlaceOf(ASlab)]; });
}

// Turns a disk's number within the pool into a drive number. The result is -1 both for a number
// the pool does not list and for a disk that was not found on any scanned drive, so callers treat
// the two alike as a missing member.
int32_t DiskDriveNumber(int32_t ANumberInPool, const TWSS::TPhysicalDisks& ADisks)
{
    for (const TWSS::TPhysicalDisk& Disk : ADisks) {
        if (Disk.NumberInPool == ANumberInPool)
            return Disk.DriveNumber;
    }
    return -1;
}

int32_t DriveIcon()
{
    TIconLookup* Lookup = GetIconLookup();
    return Lookup != nullptr ? Lookup->GetStandardIcon(itDrive, false) : StandardIcons.DiskNormal;
}

// The bytes of a row of the layout: its data columns' 256 MiB; 0 when the level maps nothing.
int64_t RowCapacity(const TRaidInfo& ARaid)
{
    if (Raid == nullptr || ARaid.Disks.empty())
        return 0;
    // Works on a copy, as the real members' sizes run to the end of their disks. Setting each to
    // one slab makes the level's own size calculation give the capacity of a single row, with
    // parity and copies already taken off.
    TRaidInfo Row = ARaid;
    for (TRaidDisk& Disk : Row.Disks) {
        Disk.IsParentDrive = true;
        Disk.Size = TWSS::cSlabBytes;
    }
    return Raid->GetSize(Row);
}

// The blocks of a database by a key of each, open addressing over block indexes: the join meets
// hundreds of thousands of blocks, and a slot of four bytes keeps the table small.
template <typename TKeyOf>
class TBlockIndex
{
public:
    static constexpr uint32_t cNone = UINT32_MAX;
    // Doubles the table until it has at least one and a half slots per block, so an empty slot
    // always remains and a probe is sure to end. For 100 blocks it needs 150 slots and takes 256.
    // The table cannot grow later, so ACount must cover all the keys that will be put in.
    TBlockIndex(size_t ACount, TKeyOf AKeyOf) : FKeyOf(AKeyOf)
    {
        size_t Capacity = 16;
        while (Capacity < ACount + ACount / 2) {
            Capacity <<= 1;
            // The shift starts at 60 for 16 slots and loses one with every doubling, so the
            // product's top bits always span the whole table: 256 slots go with a shift of 56.
            --FShift;
        }
        FSlots.assign(Capacity, cNone);
        FMask = Capacity - 1;
    }
    // The slot of the key: where its first block is, or the empty slot it would take.
    size_t Slot(uint64_t AKey) const
    {
        // The high bits of the product are used because they depend on all bits of the key, so
        // neighbouring chain numbers are spread out. Collisions move to the next slot, wrapping at
        // the end. Keys are not stored but worked out again from the block index in the slot.
        size_t At = static_cast<size_t>((AKey * 0x9E3779B97F4A7C15ull) >> FShift);
        while (FSlots[At] != cNone && FKeyOf(FSlots[At]) != AKey)
            At = (At + 1) & FMask;
        return At;
    }
    uint32_t At(size_t ASlot) const { return FSlots[ASlot]; }
    // ASlot must come from Slot for this block's key; any other slot would break the probing of
    // other keys.
    void Put(size_t ASlot, uint32_t ABlock) { FSlots[ASlot] = ABlock; }
    size_t Capacity() const { return FSlots.size(); }

private:
    TKeyOf FKeyOf;
    std::vector<uint32_t> FSlots;
    size_t FMask = 0;
    int32_t FShift = 60;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The pool database
// ---------------------------------------------------------------------------------------------

std::string TWSS::GUIDToText(const uint8_t* AData, int64_t ALength, int64_t AOffset)
{
    if (AData == nullptr || AOffset < 0 || AOffset > ALength - 16)
        return {};
    static const char* const cDigits = "0123456789abcdef";
    std::string Result;
    Result.reserve(35);
    for (int64_t Word = 0; Word < 4; ++Word) {
        if (Word > 0)
            Result.push_back('-');
        for (int64_t Byte = 0; Byte < 4; ++Byte) {
            const uint8_t Value = AData[AOffset + Word * 4 + Byte];
            Result.push_back(cDigits[Value >> 4]);
            Result.push_back(cDigits[Value & 15]);
        }
    }
    return Result;
}

// Tells how many reads of cReadSectors cover the database, whose size is R times F bytes, capped
// by cMaxDatabaseBytes. The division rounds up: if one read held 1 MiB, a database of 2.5 MiB
// would take 3. A known drive size limits the count further, so damaged header values cannot cause
// endless reading.
int64_t TWSS::DatabaseReadCount(uint32_t R, uint32_t F, int64_t ASectorSize, int64_t ADriveSectors)
{
    if (R == 0 || F == 0 || ASectorSize <= 0)
        return 0;
    // Both factors are widened first, as their product can exceed 32 bits.
    const uint64_t Bytes = std::min<uint64_t>(uint64_t(R) * uint64_t(F), uint64_t(cMaxDatabaseBytes));
    const uint64_t ReadBytes = uint64_t(cReadSectors) * uint64_t(ASectorSize);
    int64_t Count = static_cast<int64_t>((Bytes + ReadBytes - 1) / ReadBytes);
    if (ADriveSectors > 0)
        Count = std::min(Count, (ADriveSectors + cReadSectors - 1) / cReadSectors);
    return Count;
}

// Looks for a block at every multiple of R and appends what it finds, so one list can gather the
// blocks of many reads. Places without the signature and blocks with chain number 0 are passed
// over.
void TWSS::CollectBlocks(const uint8_t* ABuffer, int64_t ALength, uint32_t R, TInnerSDBBs& ABlocks)
{
    if (ABuffer == nullptr || R == 0)
        return;
    const int64_t Count = ALength / R;
    // A tiny R would make Count close to the number of bytes, so the reservation is also limited
    // to one block per 64 bytes.
    ABlocks.reserve(ABlocks.size() + static_cast<size_t>(std::min<int64_t>(Count, ALength / cBlockBytes)));
    for (int64_t J = 0; J < Count; ++J) {
        const int64_t At = J * R;
        if (At + cBlockBytes > ALength || std::memcmp(ABuffer + At, cSDBBSignature, 4) != 0)
            continue;
        TInnerSDBB Block;
        Block.BlockChainOffset =
            static_cast<uint32_t>(GetUIntFromBytes(ABuffer, ALength, At + cBlockChain, 4, boBigEndian));
        if (Block.BlockChainOffset == 0)
            continue;
        Block.PosInBlock = static_cast<uint32_t>(GetUIntFromBytes(ABuffer, ALength, At + cBlockPos, 4, boBigEndian));
        Block.NumberInBlockChain =
            static_cast<uint16_t>(GetUIntFromBytes(ABuffer, ALength, At + cBlockPiece, 2, boBigEndian));
        Block.BlockChainSize =
            static_cast<uint16_t>(GetUIntFromBytes(ABuffer, ALength, At + cBlockChainSize, 2, boBigEndian));
        std::memcpy(Block.Data.data(), ABuffer + At + cBlockData, Block.Data.size());
        ABlocks.push_back(Block);
    }
}

// Rebuilds records from their 48-byte pieces, which may lie anywhere in the database and in any
// order. Records come out in the order in which their chains first appear. ADropped is only added
// to, so the caller must set it before the call.
void TWSS::JoinBlocks(const TInnerSDBBs& ABlocks, TSDBBs& ARecords, int32_t& ADropped)
{
    ARecords.clear();
    const auto PieceKey = [&](uint32_t ABlock) {
        // The piece number takes the low 16 bits and the chain the 32 above them, so no two pairs
        // share a key: chain 5, piece 2 gives 0x50002.
        return (uint64_t(ABlocks[ABlock].BlockChainOffset) << 16) | ABlocks[ABlock].NumberInBlockChain;
    };
    const auto ChainKey = [&](uint32_t ABlock) { return uint64_t(ABlocks[ABlock].BlockChainOffset); };
    // The first block of each (chain, piece); per chain, its distinct pieces, the top bit set once
    // its record is made.
    TBlockIndex Pieces(ABlocks.size(), PieceKey);
    TBlockIndex Chains(ABlocks.size(), ChainKey);
    constexpr uint32_t cMade = 0x80000000u;
    // Runs parallel to the slots of Chains, which works because that table never moves an entry
    // once it is placed.
    std::vector<uint32_t> ChainPieces(Chains.Capacity(), 0);
    for (uint32_t I = 0; I < ABlocks.size(); ++I) {
        const size_t Piece = Pieces.Slot(PieceKey(I));
        // A piece seen before is ignored: its first copy is used, and it must not raise the count
        // of distinct pieces, or a repeated piece would hide a missing one.
        if (Pieces.At(Piece) != decltype(Pieces)::cNone)
            continue;
        Pieces.Put(Piece, I);
        const size_t Chain = Chains.Slot(ChainKey(I));
        if (Chains.At(Chain) == decltype(Chains)::cNone)
            Chains.Put(Chain, I);
        ++ChainPieces[Chain];
    }
    for (const TInnerSDBB& First : ABlocks) {
        const size_t Chain = Chains.Slot(First.BlockChainOffset);
        if ((ChainPieces[Chain] & cMade) != 0)
            continue;
        const uint32_t Distinct = ChainPieces[Chain];
        ChainPieces[Chain] |= cMade;
        // The count comes from the chain's first block in the list. A count of 0 describes no
        // data, so the chain is left out without being counted as dropped.
        const uint32_t Size = First.BlockChainSize;
        if (Size == 0)
            continue;
        // A chain with fewer distinct pieces than its count lacks one: its fields would shift.
        if (Distinct < Size) {
            ++ADropped;
            continue;
        }
        TBytes Record(static_cast<size_t>(Size) * 48);
        bool Complete = true;
        for (uint32_t K = 0; K < Size; ++K) {
            const uint32_t At = Pieces.At(Pieces.Slot((uint64_t(First.BlockChainOffset) << 16) | K));
            // Enough distinct pieces does not mean the right ones: a chain of 3 holding pieces 0,
            // 1 and 5 passes the count above but has no piece 2.
            if (At == decltype(Pieces)::cNone) {
                Complete = false;
                break;
            }
            std::memcpy(Record.data() + size_t(K) * 48, ABlocks[At].Data.data(), 48);
        }
        if (!Complete) {
            ++ADropped;
            continue;
        }
        ARecords.push_back(std::move(Record));
    }
}

// Parses one copy of the database into a pool of its own, then either adds that pool or merges it
// into the one with the same GUID. When merging, the pool's own fields stay as the first copy gave
// them, and only disks, volumes and slabs it lacks, or newer slabs, are taken over.
void TWSS::ParseDatabase(const TSDBBs& ARecords, const std::string& APoolGUID, TPools& APools, int32_t ADropped)
try {
    TPool Local;
    Local.DroppedRecords = ADropped;
    for (const TBytes& Record : ARecords) {
        try {
            switch (BigEndian(Record, 0, 1)) {
            case cRecordPool:
                ParsePoolRecord(Record, Local);
                break;
            case cRecordDisk:
                ParseDiskRecord(Record, APoolGUID, Local.PhysicalDisks);
                break;
            case cRecordVolume:
                ParseVolumeRecord(Record, APoolGUID, Local.Volumes);
                break;
            case cRecordSlab:
                ParseSlabRecord(Record, Local.Slabs);
                break;
            default:
                break;
            }
        } catch (...) {
        }
    }
    const auto Known =
        std::find_if(APools.begin(), APools.end(), [&](const TPool& APool) { return APool.GUID == Local.GUID; });
    if (Known == APools.end()) {
        KeepNewestSlabs(Local.Slabs);
        APools.push_back(std::move(Local));
        return;
    }
    TPool& Pool = *Known;
    Pool.DroppedRecords += Local.DroppedRecords;
    for (TPhysicalDisk& Disk : Local.PhysicalDisks) {
        if (std::none_of(Pool.PhysicalDisks.begin(), Pool.PhysicalDisks.end(),
                         [&](const TPhysicalDisk& AKnown) { return AKnown.GUID == Disk.GUID; }))
            Pool.PhysicalDisks.push_back(std::move(Disk));
    }
    for (TVolume& Volume : Local.Volumes) {
        if (std::none_of(Pool.Volumes.begin(), Pool.Volumes.end(),
                         [&](const TVolume& AKnown) { return AKnown.GUID == Volume.GUID; }))
            Pool.Volumes.push_back(std::move(Volume));
    }
    // A later copy adds a slab for a place the pool lacks, or one newer than what it has there.
    std::map<TSlabPlace, uint64_t> Places;
    for (const TSlab& Slab : Pool.Slabs) {
        const auto [At, Added] = Places.emplace(PlaceOf(Slab), Slab.CommandSerial);
        if (!Added)
            At->second = std::max(At->second, Slab.CommandSerial);
    }
    for (const TSlab& Slab : Local.Slabs) {
        const auto Known = Places.find(PlaceOf(Slab));
        // A slab with an equal serial is left out: it is the same entry from another disk's copy,
        // and KeepNewestSlabs, which keeps ties, would let it stay twice.
        if (Known == Places.end() || Known->second < Slab.CommandSerial)
            Pool.Slabs.push_back(Slab);
    }
    KeepNewestSlabs(Pool.Slabs);
} catch (...) {
}

// Reads the start of the drive and returns the block size in R, the factor in F and the pool's
// GUID. Returns true only if both numbers are above zero; on an early exit they are 0.
// DatabaseReadCount and CollectBlocks depend on these values, so this must come before
// ReadDatabaseRecords.
bool TWSS::ReadDatabaseHeader(TDrives& ADrives, int32_t ADriveNumber, uint32_t& R, uint32_t& F, std::string& APoolGUID,
                              TDiskGUIDs& ADiskGUIDs)
{
    R = 0;
    F = 0;
    APoolGUID.clear();
    if (ADrives.IsWrongNumber(ADriveNumber) || General == nullptr)
        return false;
    TDriveInfo& Drive = ADrives.List[static_cast<size_t>(ADriveNumber)];
    const int64_t SectorSize = ADrives.GetBytesPerSector(&Drive);
    if (SectorSize <= 0 || SectorSize > 65536)
        return false;
    TBytes Header(static_cast<size_t>(cHeaderSectors * SectorSize));
    if (General->ReadSectors(&Drive, Drive.FirstSector, cHeaderSectors, Header.data(), true) <= 0)
        return false;
    if (GetUIntFromBytes(Header, 0, 8, boBigEndian) != cSpaceDBSignature)
        return false;
    const int64_t Length = static_cast<int64_t>(Header.size());
    const std::string A = GUIDToText(Header.data(), Length, cHeaderIdentifierA);
    const std::string B = GUIDToText(Header.data(), Length, cHeaderIdentifierB);
    const std::string C = GUIDToText(Header.data(), Length, cHeaderIdentifierC);
    // A run of four zero digits in the third identifier is taken to mean that it is no GUID, so
    // the first two are the pool and the disk. Otherwise the pool and the disk are the second and
    // the third.
    const bool FirstLayout = C.find("0000") != std::string::npos;
    APoolGUID = FirstLayout ? A : B;
    const std::string Disk = FirstLayout ? B : C;
    // The disk is noted before the block size is looked for, so its drive number is known even if
    // its own database turns out to be unreadable. The first drive to show a GUID keeps it.
    if (std::none_of(ADiskGUIDs.begin(), ADiskGUIDs.end(),
                     [&](const TDiskGUID& AKnown) { return AKnown.GUID == Disk; }))
        ADiskGUIDs.push_back({ADriveNumber, Disk});
    // The sectors are stepped through by the entry's own sector size where it has one, which may
    // differ from the size the header was read with.
    const int64_t Step = Drive.BytesPerSector > 0 ? Drive.BytesPerSector : SectorSize;
    for (int64_t I = 0; I < cHeaderSectors; ++I) {
        const int64_t At = I * Step;
        if (At + 8 > Length || std::memcmp(Header.data() + At, cSDBCSignature, 8) != 0)
            continue;
        const int64_t Shift = 16 * static_cast<int64_t>(GetUIntFromBytes(Header, At + cSDBCShift, 2, boBigEndian));
        R = static_cast<uint32_t>(GetUIntFromBytes(Header, At + Shift + cSDBCBlockSize, 4, boBigEndian));
        F = static_cast<uint32_t>(GetUIntFromBytes(Header, At + Shift + cSDBCFactor, 4, boBigEndian));
        // Only the first sector with the signature counts; if its values are zero, the search does
        // not go on.
        return R > 0 && F > 0;
    }
    return false;
}

// Collects the blocks of the whole database before joining them, because the pieces of one record
// may fall into different reads.
void TWSS::ReadDatabaseRecords(TDrives& ADrives, int32_t ADriveNumber, uint32_t R, uint32_t F, TSDBBs& ARecords,
                               int32_t& ADropped)
{
    ARecords.clear();
    if (ADrives.IsWrongNumber(ADriveNumber) || General == nullptr)
        return;
    TDriveInfo& Drive = ADrives.List[static_cast<size_t>(ADriveNumber)];
    const int64_t SectorSize = Drive.BytesPerSector > 0 ? Drive.BytesPerSector : ADrives.GetBytesPerSector(&Drive);
    const int64_t DriveSectorSize = ADrives.GetBytesPerSector(&Drive);
    if (SectorSize <= 0 || SectorSize > 65536 || DriveSectorSize <= 0 || DriveSectorSize > 65536)
        return;
    const int64_t Count = DatabaseReadCount(R, F, SectorSize, Drive.SectorsCount);
    TBytes Buffer;
    // The entry's sector size and the one reported for it may differ, so the buffer has room for
    // the larger, while only the length given by the entry's own size is searched.
    if (Count <= 0 || !SetBytesLength(Buffer, cReadSectors * std::max(SectorSize, DriveSectorSize)))
        return;
    const int64_t Length = cReadSectors * SectorSize;
    TInnerSDBBs Blocks;
    for (int64_t I = 0; I < Count; ++I) {
        // The result of the read is not checked. Clearing the buffer first means that after a
        // failed read the blocks of the previous one are not collected again.
        std::fill(Buffer.begin(), Buffer.end(), 0);
        General->ReadSectors(&Drive, Drive.FirstSector + cReadSectors * I, cReadSectors, Buffer.data(), true);
        CollectBlocks(Buffer.data(), Length, R, Blocks);
    }
    JoinBlocks(Blocks, ARecords, ADropped);
}

// Takes one drive from header to merged pool. Any failure is swallowed, so one bad drive does not
// stop the scan of the others.
void TWSS::ScanDrive(TDrives& ADrives, int32_t ADriveNumber, TPools& APools, TDiskGUIDs& ADiskGUIDs)
try {
    uint32_t R = 0;
    uint32_t F = 0;
    std::string PoolGUID;
    if (!ReadDatabaseHeader(ADrives, ADriveNumber, R, F, PoolGUID, ADiskGUIDs))
        return;
    TSDBBs Records;
    int32_t Dropped = 0;
    ReadDatabaseRecords(ADrives, ADriveNumber, R, F, Records, Dropped);
    ParseDatabase(Records, PoolGUID, APools, Dropped);
} catch (...) {
}

// A negative drive number scans every entry that is not a physical drive; otherwise the given
// drive and its volumes are scanned. APools is emptied first, and the result is true if at least
// one pool was found.
bool TWSS::ScanPools(TDrives& ADrives, TPools& APools, int32_t ADriveNumber)
try {
    APools.clear();
    TDiskGUIDs DiskGUIDs;
    if (ADriveNumber < 0) {
        for (int32_t I = 0; I < ADrives.Count(); ++I) {
            if (!ADrives.IsPhysical(I))
                ScanDrive(ADrives, I, APools, DiskGUIDs);
        }
    } else {
        ScanDrive(ADrives, ADriveNumber, APools, DiskGUIDs);
        for (const int32_t Volume : ADrives.GetPhysicalDriveVolumes(ADriveNumber, false))
            ScanDrive(ADrives, Volume, APools, DiskGUIDs);
    }
    // Done after all the scans, since a pool read from one drive also lists disks whose headers
    // are met on drives scanned later.
    for (TPool& Pool : APools) {
        for (TPhysicalDisk& Disk : Pool.PhysicalDisks) {
            const auto Entry = std::find_if(DiskGUIDs.begin(), DiskGUIDs.end(),
                                            [&](const TDiskGUID& AEntry) { return AEntry.GUID == Disk.GUID; });
            Disk.DriveNumber = Entry != DiskGUIDs.end() ? Entry->DriveNumber : -1;
        }
    }
    return !APools.empty();
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Drives of the volumes
// ---------------------------------------------------------------------------------------------

std::vector<TWSSSegment> TWSS::BuildSegments(const TDrives& ADrives, const TPool& APool, const TVolume& AVolume,
                                             const TRaidInfo& ARaid, int64_t ASectorsCount)
{
    std::vector<TWSSSegment> Segments;
    const int64_t S = ARaid.BytesPerSector > 0 ? ARaid.BytesPerSector : 512;
    // The volume's slabs by row, each row in pool order.
    std::map<uint64_t, std::vector<const TSlab*>> Rows;
    for (const TSlab& Slab : APool.Slabs) {
        // The limit on both numbers keeps the multiplications by the slab size below from
        // overflowing. The pointers refer into the pool's list, which must not change while the
        // rows are in use.
        if (Slab.VolumeID == AVolume.ID && Slab.Offset < cMaxSlab && Slab.Slab < cMaxSlab)
            Rows[Slab.Offset].push_back(&Slab);
    }
    const bool Mirror = ARaid.RaidType == rt1;
    const size_t Columns = static_cast<size_t>(std::max(AVolume.ColumnsCount, 0));
    const size_t Copies = static_cast<size_t>(std::max(AVolume.CopiesCount, 0));
    for (const auto& [Row, Slabs] : Rows) {
        TWSSSegment Segment;
        // Offsets on disk count slabs from the start of the volume: offset 3 with 512-byte sectors
        // begins at 3 * 524288 = sector 1572864.
        Segment.Offset = static_cast<int64_t>((Row * uint64_t(cSlabBytes)) / uint64_t(S));
        if (ASectorsCount > 0 && Segment.Offset >= ASectorsCount)
            continue;
        Segment.Raid = ARaid;
        Segment.Raid.Disks.clear();
        // In a striped layout a member's position matters, so all columns start as missing and are
        // filled by number. A mirror's members are interchangeable, so its list starts empty and
        // is built from what is found.
        if (!Mirror)
            Segment.Raid.Disks.assign(Columns, TRaidDisk{false, -1, 0, 0});
        TRaidDisks& Disks = Segment.Raid.Disks;
        // From the end of the pool's list, so that of two slabs for one column the earlier wins.
        for (auto At = Slabs.rbegin(); At != Slabs.rend(); ++At) {
            const TSlab& Slab = **At;
            TRaidDisk Member{false, DiskDriveNumber(Slab.PhysicalDisk, APool.PhysicalDisks), 0, 0};
            if (!ADrives.IsWrongNumber(Member.DriveNumber)) {
                const int64_t Bytes = ADrives.List[static_cast<size_t>(Member.DriveNumber)].SectorsCount *
                                      int64_t(ADrives.GetBytesPerSector(Member.DriveNumber));
                // The pool's slab numbers start two slabs into the drive: slab 3 begins at 5 * 256
                // = 1280 MiB.
                Member.Offset = static_cast<int64_t>((Slab.Slab + 2) * uint64_t(cSlabBytes));
                Member.Size = Bytes - Member.Offset;
                // A slab past the end of its disk is not there to read.
                if (Member.Size <= 0)
                    Member = {false, -1, 0, 0};
            } else {
                Member.DriveNumber = -1;
            }
            if (Mirror) {
                // A drive is listed once per mirror. Missing members share the number -1 and so
                // collapse into one here; the list is filled up to the number of copies below.
                if (std::none_of(Disks.begin(), Disks.end(),
                                 [&](const TRaidDisk& AKnown) { return AKnown.DriveNumber == Member.DriveNumber; }))
                    Disks.push_back(Member);
                continue;
            }
            const int32_t Column = Slab.VirtualDisk;
            if (Column < 0 || static_cast<size_t>(Column) >= Disks.size())
                continue;
            TRaidDisk& Place = Disks[static_cast<size_t>(Column)];
            // A missing member does not replace one that can be read, even if it comes earlier in
            // the pool's list.
            if (!ADrives.IsWrongNumber(Place.DriveNumber) && ADrives.IsWrongNumber(Member.DriveNumber))
                continue;
            Place = Member;
        }
        if (Mirror) {
            if (Disks.size() > Copies)
                Disks.resize(Copies);
            while (Disks.size() < Copies)
                Disks.push_back({false, -1, 0, 0});
        }
        Segments.push_back(std::move(Segment));
    }
    for (size_t I = 0; I < Segments.size(); ++I) {
        // A segment provisionally reaches to the next one, and the last to the end of the volume.
        // The maximum guards against a negative size.
        const int64_t End = I + 1 < Segments.size() ? Segments[I + 1].Offset : ASectorsCount;
        Segments[I].Size = std::max<int64_t>(End - Segments[I].Offset, 0);
        // A row holds its data columns' slabs and no more: past them lies a row without slabs,
        // which is not allocated.
        const int64_t Capacity = RowCapacity(Segments[I].Raid) / S;
        // Say offsets 0 and 3 have slabs and a row holds 256 MiB. At 512-byte sectors the first
        // segment would span 1572864 sectors; the cap leaves 524288, and the rest becomes a gap
        // that reads as zeros.
        if (Capacity > 0)
            Segments[I].Size = std::min(Segments[I].Size, Capacity);
    }
    return Segments;
}

// Describes a volume as a drive entry without adding it to the list. The shared layout must be
// complete before BuildSegments is called, since each segment takes a copy of it. If something
// fails on the way, the entry is returned as far as it was filled.
TDriveInfo TWSS::BuildVolumeDrive(TDrives& ADrives, const TPool& APool, const TVolume& AVolume)
{
    TDriveInfo Drive;
    ADrives.ClearInfo(Drive);
    try {
        Drive.Caption = AVolume.Name;
        Drive.Drive = AVolume.Name;
        Drive.Serial = AVolume.GUID;
        Drive.DriveTypes = {dtPhysical, dtWSS, dtRaid};
        Drive.ReceivedType = rtAutodetected;
        Drive.DriveIcon = DriveIcon();
        Drive.BytesPerSector = APool.BytesPerSector;
        Drive.SectorsCount = static_cast<int64_t>(AVolume.Size / static_cast<uint64_t>(APool.BytesPerSector));
        TRaidInfo& Info = Drive.RaidInfo;
        Info.Manufacturer = rmWindows;
        Info.RaidType = AVolume.RaidType;
        Info.BlockSize = cStripeUnit;
        if (Raid != nullptr) {
            const std::vector<int32_t> Groups = Raid->GetDisksInGroup(AVolume.RaidType, AVolume.ColumnsCount);
            Info.DisksInGroup = Groups.empty() ? 0 : Groups.front();
        }
        Info.BytesPerSector = Drive.BytesPerSector;
        Info.ByteOrder = rboStandard;
        // The size is an unsigned number from the record and could exceed the signed field, so it
        // is cut to the largest value that fits.
        Info.Size = static_cast<int64_t>(std::min<uint64_t>(AVolume.Size, uint64_t(INT64_MAX)));
        Info.Name = AVolume.Name;
        switch (AVolume.RaidType) {
        case rt5:
            Info.BlockOrder = rboLeftSynchronous;
            break;
        case rt1e:
            Info.BlockOrder = rboNear;
            break;
        case rt01:
            // SetVolumeLevel has multiplied the columns by the copies, so dividing gives the width
            // of one copy: 4 members in 2 copies make groups of 2.
            Info.DisksInGroup = AVolume.CopiesCount > 0 ? AVolume.ColumnsCount / AVolume.CopiesCount : 0;
            break;
        case rt10:
            Info.DisksInGroup = AVolume.CopiesCount;
            break;
        default:
            break;
        }
        Drive.WSSInfo.Segments = BuildSegments(ADrives, APool, AVolume, Info, Drive.SectorsCount);
        if (!Drive.WSSInfo.Segments.empty()) {
            const TRaidInfo& First = Drive.WSSInfo.Segments.front().Raid;
            Info = First;
            // The segments keep the exact members of each row. The entry's own RAID shows the
            // pool's disks instead, so the first row's members are replaced by the full list.
            Info.Disks.clear();
            for (const TPhysicalDisk& Disk : APool.PhysicalDisks) {
                TRaidDisk Member{false, Disk.DriveNumber, 0, 0};
                if (!ADrives.IsWrongNumber(Disk.DriveNumber)) {
                    // Pool disks are found on volumes of a physical drive. Where such a parent
                    // exists it is shown as the member, with the partition's place on it in bytes.
                    const std::vector<int32_t> Parents = ADrives.GetParentPhysicalDrives(Disk.DriveNumber);
                    if (!Parents.empty()) {
                        const TDriveInfo& Partition = ADrives.List[static_cast<size_t>(Disk.DriveNumber)];
                        const int64_t Size = ADrives.GetBytesPerSector(Disk.DriveNumber);
                        Member.DriveNumber = Parents.front();
                        Member.Offset = Partition.FirstSector * Size;
                        Member.Size = Partition.SectorsCount * Size;
                    }
                }
                Info.Disks.push_back(Member);
            }
            if (Raid != nullptr)
                Info.Status = Raid->GetStatus(First);
        }
    } catch (...) {
    }
    return Drive;
}

// Registers a volume and then the drives found inside it. These are searched for only if the
// layout is fully known and has segments, but the volume itself is reported and added in any case.
void TWSS::AddVolumeDrive(const TPool& APool, const TVolume& AVolume, TDriveInfo& ADrive, TDrives& ADrives,
                          bool CanAddToTreeView)
try {
    TRaidFound Found;
    Found.Info = ADrive.RaidInfo;
    if (Raid != nullptr && !Raid->HasUndetectedFields(Found.Info) && !ADrive.WSSInfo.Segments.empty())
        Found.Drives = Raid->FindDrives(&ADrive, true);
    if (RaidAutodetect != nullptr) {
        TRaidAutodetect::TEngineerItem Item;
        Item.ReceivedFunction = "Windows Storage Spaces";
        Item.ByteOrder = boBigEndian;
        Item.OndiskRaidType = std::to_string(AVolume.OnDiskRaidType);
        Item.OndiskBlockOrder = -1;
        Item.DroppedRecords = APool.DroppedRecords;
        Item.RaidInfo = ADrive.RaidInfo;
        RaidAutodetect->AddAutodetected(Found, Item);
    }
    ADrives.GetInfo(&ADrive, true, false);
    ADrives.SetDefaultInfo(ADrive);
    if (!ADrive.VolumeName.empty())
        ADrive.Caption = ADrive.Caption + " (" + ADrive.VolumeName + ")";
    const int32_t Number = ADrives.Add(ADrive, CanAddToTreeView);
    if (Number < 0)
        return;
    int32_t Disk = 0;
    for (TDriveInfo& Record : Found.Drives) {
        Record.DriveTypes.Include(dtWSS);
        // The inner drives need the same segments to read their data. They are copied from the
        // stored entry, which exists only now that Add has returned its number.
        Record.WSSInfo = ADrives.List[static_cast<size_t>(Number)].WSSInfo;
        ADrives.CreateRaidVolume(Record, Number, Disk, CanAddToTreeView);
    }
} catch (...) {
}

// The scan is finished before the first volume is added, so the list of drives does not grow while
// it is being walked.
void TWSS::FillDrives(TDrives& ADrives, bool CanAddToTreeView)
try {
    TPools Pools;
    if (!ScanPools(ADrives, Pools, -1))
        return;
    for (const TPool& Pool : Pools) {
        for (const TVolume& Volume : Pool.Volumes) {
            TDriveInfo Drive = BuildVolumeDrive(ADrives, Pool, Volume);
            AddVolumeDrive(Pool, Volume, Drive, ADrives, CanAddToTreeView);
        }
    }
} catch (...) {
}

// Each drive is scanned on its own into a fresh list, and the first one that yields a pool ends
// the search.
bool TWSS::DisksHaveServiceInfo(const std::vector<int32_t>& ADriveNumbers)
try {
    if (Drives == nullptr)
        return false;
    for (const int32_t Number : ADriveNumbers) {
        TPools Pools;
        if (ScanPools(*Drives, Pools, Number))
            return true;
    }
    return false;
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------------------------

int32_t TWSS::ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                          TReadStatus* AStatus)
try {
    if (AStatus != nullptr)
        AStatus->Clear();
    if (DriveInfo == nullptr || Drives == nullptr || Raid == nullptr || Buffer == nullptr || StartingSector < 0 ||
        SectorCount <= 0)
        return 0;
    const int64_t S = Drives->GetBytesPerSector(DriveInfo);
    int64_t Length = 0;
    // The byte count is returned as a 32-bit integer, so longer requests are refused before
    // anything is read.
    if (S <= 0 || __builtin_mul_overflow(SectorCount, S, &Length) || Length > INT32_MAX)
        return 0;
    const std::vector<TWSSSegment>& Segments = DriveInfo->WSSInfo.Segments;
    // The first segment that ends after the start.
    auto Segment = std::upper_bound(
        Segments.begin(), Segments.end(), StartingSector,
        [](int64_t ASector, const TWSSSegment& ASegment) { return ASector < ASegment.Offset + ASegment.Size; });
    if (Segment == Segments.end() || Segment->Offset >= StartingSector + SectorCount)
        return 0;
    auto* Target = static_cast<uint8_t*>(Buffer);
    int64_t Position = StartingSector;
    int64_t Remainder = SectorCount;
    auto Lacking = [&](int64_t ASector, int64_t ACount) {
        if (AStatus != nullptr)
            AStatus->AddUnreadable(ASector, ACount);
    };
    // Each turn handles the gap before a segment, then the segment itself. With segments at 0-99
    // and 200-299, a read of 120 sectors from 90 takes 10 from the first, zeroes 100, and takes 10
    // from the second.
    for (; Remainder > 0; ++Segment) {
        // What lies in no segment (a row without slabs) reads as zeros.
        const int64_t Gap = Segment == Segments.end() ? Remainder : std::min(Remainder, Segment->Offset - Position);
        if (Gap > 0) {
            std::memset(Target + (Position - StartingSector) * S, 0, static_cast<size_t>(Gap * S));
            Lacking(Position, Gap);
            Position += Gap;
            Remainder -= Gap;
        }
        if (Remainder <= 0 || Segment == Segments.end())
            break;
        if (Segment->Size <= 0)
            continue;
        const int64_t Count = std::min(Remainder, Segment->Offset + Segment->Size - Position);
        uint8_t* Into = Target + (Position - StartingSector) * S;
        const int64_t RowSector = Segment->Raid.BytesPerSector > 0 ? Segment->Raid.BytesPerSector : S;
        TReadStatus Status;
        int32_t Read = 0;
        // A row is read only when its sector size equals the drive's, because positions are not
        // converted between sizes. Otherwise Read stays 0 and the part is treated as unreadable.
        if (RowSector == S)
            Read = Raid->ReadSectors(DriveInfo, Segment->Raid, Position - Segment->Offset, Count, Into,
                                     static_cast<int32_t>(S), &Status);
        if (Read <= 0) {
            std::memset(Into, 0, static_cast<size_t>(Count * S));
            Lacking(Position, Count);
        } else {
            for (const TSectorRange& Run : Status.Unreadable)
                Lacking(Segment->Offset + Run.StartingSector, Run.SectorCount);
        }
        Position += Count;
        Remainder -= Count;
    }
    return static_cast<int32_t>(Length);
} catch (...) {
    return 0;
}

// Segments refer to drives by their place in the list, so every reference has to be passed through
// the renumbering when a drive goes. The deleted entry itself is skipped, and entries whose
// references changed are collected in AUpdatedNumbers.
void TWSS::DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers)
try {
    if (Drives == nullptr)
        return;
    for (size_t I = 0; I < Drives->List.size(); ++I) {
        const int32_t Holder = static_cast<int32_t>(I);
        if (Holder == ADriveNumber)
            continue;
        for (TWSSSegment& Segment : Drives->List[I].WSSInfo.Segments) {
            for (TRaidDisk& Disk : Segment.Raid.Disks) {
                if (RenumberDriveReference(Disk.DriveNumber, ADriveNumber))
                    AddUpdatedNumber(AUpdatedNumbers, Holder, ADriveNumber);
            }
        }
    }
} catch (...) {
}

// Refuses while any of the drive's segments still names a member drive. An entry without segments,
// or one whose members are all missing, passes.
bool TWSS::CanDriveBeDeleted(int32_t ADriveNumber) const
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    for (const TWSSSegment& Segment : Drives->List[static_cast<size_t>(ADriveNumber)].WSSInfo.Segments) {
        if (std::any_of(Segment.Raid.Disks.begin(), Segment.Raid.Disks.end(),
                        [](const TRaidDisk& ADisk) { return ADisk.DriveNumber != -1; }))
            return false;
    }
    return true;
} catch (...) {
    return false;
}

// Hooks this code into the drive list and does nothing if that list does not exist yet, so the
// list must be created first. The hooks look up WSS each time they run, so it may be set later or
// be null in between.
void ConnectWSS()
{
    if (Drives == nullptr)
        return;
    Drives->ContainerPasses[cpWSS] = [](TDrives& ADrives, bool CanAddToTreeView) {
        if (WSS != nullptr)
            WSS->FillDrives(ADrives, CanAddToTreeView);
    };
    Drives->MountHooks.DisksHaveServiceInfo[slWSS] = [](const std::vector<int32_t>& ADriveNumbers) {
        return WSS != nullptr && WSS->DisksHaveServiceInfo(ADriveNumbers);
    };
}
