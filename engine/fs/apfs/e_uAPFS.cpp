// The APFS reader. Structures follow Apple's "Apple File System Reference"; every integer is
// little-endian.
#include "e_uAPFS.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

// The one reader object of this format, passed on by RegisterAPFSReader and FreeAPFSReader. Its
// identifier tables and its cached extent list are guarded by locks; the state of a running walk
// (visited blocks, file index, search slots) is not.
TAPFS* APFS = nullptr;

namespace {

// ---- Object header (32 bytes at the start of every object)
constexpr int64_t cObjectChecksum = 0;
constexpr int64_t cObjectID = 8;
constexpr int64_t cObjectTransaction = 16;
constexpr int64_t cObjectType = 24;
// The 32-bit type word is read as two halves, the type at byte 24 and the storage flags at byte
// 26. Flag 0x8000 of this half is therefore bit 31 of the whole word.
constexpr int64_t cObjectFlags = 26;
constexpr int64_t cObjectSubType = 28;
constexpr int64_t cObjectHeaderSize = 32;

constexpr uint8_t cTypeContainer = 1;
constexpr uint8_t cTypeRootNode = 2;
constexpr uint8_t cTypeNode = 3;
constexpr uint8_t cTypeObjectMap = 11;
constexpr uint8_t cTypeVolume = 13;

// ---- B-tree node header (after the object header) and the root's footer
constexpr int64_t cNodeFlags = 32;
constexpr int64_t cNodeLevel = 34;
constexpr int64_t cNodeKeysCount = 36;
constexpr int64_t cNodeTableOffset = 40;
constexpr int64_t cNodeTableLength = 42;
// The node's table of contents, and the key area behind it, are counted from here; the table
// offset in the header is relative to this byte and not to the node's start.
constexpr int64_t cNodeData = 56;
constexpr int64_t cFooterSize = 40;
constexpr int64_t cFooterFlags = 0;
constexpr int64_t cFooterKeySize = 8;
constexpr int64_t cFooterValueSize = 12;
// Bits 1 to 6; ReadBtreeInfo drops the other bits of the footer's flags.
constexpr uint32_t cKnownTreeFlags = 0x7E;
// Tree levels at or above this are not read.
constexpr uint16_t cMaxLevels = 32;

// ---- Object map object and its leaf records
constexpr int64_t cObjectMapTree = 48;
constexpr int64_t cMapKeyObjectID = 0;
constexpr int64_t cMapKeyTransaction = 8;
// An object identifier and a transaction identifier of 8 bytes each.
constexpr int64_t cMapKeySize = 16;
constexpr int64_t cMapValueSize = 4;
constexpr int64_t cMapValueAddress = 8;
constexpr int64_t cMapValueLength = 16;

// ---- Container superblock
constexpr uint32_t cContainerSignature = 0x4253584E; // "NXSB"
constexpr int64_t cContainerSignatureOffset = 32;
constexpr int64_t cContainerBlockSize = 36;
constexpr int64_t cContainerBlockCount = 40;
constexpr int64_t cContainerUUID = 72;
constexpr int64_t cContainerDescriptorBlocks = 104;
constexpr int64_t cContainerDescriptorBase = 112;
constexpr int64_t cContainerDataBase = 120;
constexpr int64_t cContainerObjectMap = 160;
constexpr int64_t cContainerVolumes = 184;
constexpr int32_t cContainerVolumeSlots = 100;
// The top bit of the descriptor block count says that the base address names a B-tree of areas and
// not one contiguous area; the other 31 bits are the count.
constexpr uint32_t cDescriptorIsTree = 0x80000000u;
constexpr uint32_t cMinBlockSize = 4096;
constexpr uint32_t cMaxBlockSize = 65536;

// ---- Volume superblock
constexpr uint32_t cVolumeSignature = 0x42535041; // "APSB"
constexpr int64_t cVolumeSignatureOffset = 32;
constexpr int64_t cVolumeAllocCount = 88;
constexpr int64_t cVolumeObjectMap = 128;
constexpr int64_t cVolumeRootTree = 136;
constexpr int64_t cVolumeExtentTree = 144;
constexpr int64_t cVolumeSnapshotTree = 152;
constexpr int64_t cVolumeFilesCount = 184;
constexpr int64_t cVolumeFoldersCount = 192;
constexpr int64_t cVolumeUUID = 240;
constexpr int64_t cVolumeFlags = 264;
constexpr uint64_t cVolumeEncryptedFlag = 0x8;
constexpr int64_t cVolumeName = 704;
constexpr int64_t cVolumeNameLength = 256;
// The broken container (a volume superblock at the drive's start) is read with 4 KiB blocks.
constexpr uint32_t cBrokenContainerBlockSize = 4096;

// ---- Checkpoint scan
constexpr int64_t cChunkSectors = 256;
// Used twice: as the bound of one area and as the budget that all areas of a scan share.
constexpr int64_t cMaxChunks = 1025;
constexpr int32_t cMaxCheckpointEntries = 1026;
// Areas of a checkpoint tree scanned per drive, whatever the tree names.
constexpr int32_t cMaxCheckpointAreas = 1026;

// ---- File-system records
constexpr uint64_t cRecordIDMask = 0x0FFFFFFFFFFFFFFFull;
// The first 8 bytes of a record's key hold the identifier in the low 60 bits and the record kind
// in the top 4. For example 0x3000000000000010 is kind 3, an inode, of object 16.
constexpr int cRecordKindShift = 60;
constexpr uint32_t cKindInode = 3;
constexpr uint32_t cKindFileExtent = 8;
constexpr uint32_t cKindDirRecord = 9;
constexpr int64_t cRootDirectoryID = 2;
constexpr int64_t cPrivateDirectoryID = 3;
constexpr uint16_t cSubTypeFileSystemTree = 14;

constexpr int64_t cInodeParent = 0;
constexpr int64_t cInodeCreated = 16;
constexpr int64_t cInodeModified = 24;
constexpr int64_t cInodeAccessed = 40;
constexpr int64_t cInodeMode = 80;
constexpr int64_t cInodeExtFieldsCount = 92;
constexpr int64_t cInodeExtFields = 96;
// A descriptor is one type byte, one byte that is not read here, and a 16-bit size.
constexpr int64_t cExtFieldDescriptorSize = 4;
constexpr uint8_t cExtFieldName = 4;
constexpr uint8_t cExtFieldDataStream = 8;

constexpr int64_t cDirKeyNameLength = 8;
constexpr int64_t cDirKeyName = 12;
// The length shares its 32-bit word with other bits; the low 10 bits are the name's length in
// bytes.
constexpr uint32_t cDirNameLengthMask = 0x3FF;
constexpr int64_t cDirValueID = 0;
constexpr int64_t cDirValueAdded = 8;
constexpr int64_t cDirValueFlags = 16;
constexpr int64_t cDirValueSize = 18;

// ---- File extent records
constexpr int64_t cExtentKeySize = 16;
constexpr int64_t cExtentKeyOffset = 8;
constexpr int64_t cExtentValueSize = 16;
constexpr int64_t cExtentValueLength = 0;
constexpr int64_t cExtentValueBlock = 8;
// The low 56 bits are the extent's length in bytes; the top byte is masked off.
constexpr uint64_t cExtentLengthMask = 0x00FFFFFFFFFFFFFFull;
// Contiguous data is read in requests of at most this many bytes.
constexpr int64_t cMaxDataRequest = 1 << 20;

// ---- The scan for orphaned leaves
constexpr int64_t cScanWindowBlocks = 131072;
// The scan starts this many blocks before the lowest tree block that the walk visited.
constexpr int64_t cScanLeadBlocks = 2048;
constexpr int64_t cScanNodeSize = 4096;
// After this many blocks in a row without a find, the scan tests just the first block of each
// read.
constexpr int64_t cScanMissLimit = 8192;
constexpr size_t cScanListLimit = 8192;
constexpr int64_t cScanRequestBytes = 4 << 20;

// The listing's tree walk covers this share of the progress bar.
constexpr double cWalkProgress = 0.6;

// GetUIntFromBytes of a little-endian field, with the common widths copied at a fixed size (the
// walks and the search read millions of fields).
inline uint64_t LE(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    // A field that does not lie wholly in the buffer reads as 0, which lets the parsers above take
    // fields without a test of their own. The comparison subtracts the count from the size, so a
    // huge offset cannot overflow. The fixed-size copies need no alignment, but they take the
    // host's byte order and so rely on a little-endian machine.
    if (AOffset < 0 || ACount <= 0 || ACount > 8 || AOffset > int64_t(ABuffer.size()) - ACount)
        return 0;
    const uint8_t* Field = ABuffer.data() + AOffset;
    switch (ACount) {
    case 1:
        return Field[0];
    case 2: {
        uint16_t Value;
        std::memcpy(&Value, Field, 2);
        return Value;
    }
    case 4: {
        uint32_t Value;
        std::memcpy(&Value, Field, 4);
        return Value;
    }
    case 8: {
        uint64_t Value;
        std::memcpy(&Value, Field, 8);
        return Value;
    }
    default:
        return GetUIntFromBytes(ABuffer, AOffset, ACount, boLittleEndian);
    }
}

// Values from 2^63 up turn negative, which is why callers that test for a value below or equal to
// 0 also reject absurdly large addresses and counts.
int64_t LE64(const TBytes& ABuffer, int64_t AOffset)
{
    return static_cast<int64_t>(LE(ABuffer, AOffset, 8));
}

// The record's own sector size if it is set, else the drive list's answer, else 512 when there is
// no drive list.
int32_t SectorSize(const TDriveInfo* ADriveInfo)
{
    if (ADriveInfo->BytesPerSector > 0)
        return ADriveInfo->BytesPerSector;
    return Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
}

// Only the buffer's pointer is handed on, so the buffer must already have room for ACount sectors.
// Gives 0 when nothing can be read; many callers clear the buffer beforehand and go by its content
// instead of this result.
int32_t ReadSectors(PDriveInfo ADriveInfo, int64_t ASector, int64_t ACount, TBytes& ABuffer)
{
    if (General == nullptr || ACount <= 0)
        return 0;
    return General->ReadSectors(ADriveInfo, ASector, ACount, ABuffer.data(), true);
}

// True when ALength bytes at AOffset lie inside [0, ALimit).
bool Inside(int64_t AOffset, int64_t ALength, int64_t ALimit)
{
    // Comparing with ALimit - AOffset avoids a sum that could overflow. With a limit of 4096, 8
    // bytes at 4090 fail, since just 6 are left; 0 bytes at 4096 pass.
    return AOffset >= 0 && ALength >= 0 && AOffset <= ALimit && ALength <= ALimit - AOffset;
}

// Buffers are sized and divisions made with this value, so it has to be a power of two from 4 KiB
// to 64 KiB made of whole sectors. 4096 passes with sectors of 512 or 4096 bytes and fails with
// sectors of 8192.
bool UsableBlockSize(uint32_t ABlockSize, int32_t ASectorSize)
{
    return ABlockSize >= cMinBlockSize && ABlockSize <= cMaxBlockSize && IsPowerOfTwo(ABlockSize) && ASectorSize > 0 &&
           ABlockSize % uint32_t(ASectorSize) == 0;
}

// Gives an empty string when the range leaves the buffer. The length test protects the narrowing
// to 32 bits in the call below.
std::string ReadUtf8(const TBytes& ABuffer, int64_t AOffset, int64_t ALength)
{
    if (!Inside(AOffset, ALength, int64_t(ABuffer.size())) || ALength > std::numeric_limits<int32_t>::max())
        return {};
    return BytesToString(teUTF8, ABuffer, static_cast<int32_t>(AOffset), static_cast<int32_t>(ALength));
}

TUUID ReadUUID(const TBytes& ABuffer, int64_t AOffset)
{
    TUUID Result{};
    if (Inside(AOffset, int64_t(Result.size()), int64_t(ABuffer.size())))
        std::copy_n(ABuffer.begin() + AOffset, Result.size(), Result.begin());
    return Result;
}

// Room for the volume's files as its superblock counts them, up to a bound of our own and no more
// than the nodes its object map names can hold (a leaf holds at most its block over the key and
// fixed part of an inode value), so that a damaged count reserves no more than the map read.
void ReserveWalk(const TAPFSVolume& AVolume, size_t AMappedNodes, uint32_t ABlockSize, TAPFS::TTreeWalk& AWalk)
{
    // Takes the smallest of three bounds. A superblock that claims 1,000,000 files over a map of
    // 50 nodes of 4096 bytes gives Count 262146 but Held 50 x (4096 / 100) + 2 = 2002, so room for
    // 2002 entries is reserved. This is a hint for the memory alone: the lists still grow past it
    // when needed.
    constexpr int64_t cMaxReserved = int64_t(1) << 18;
    constexpr int64_t cSmallestInodeRecord = 8 + 92;
    // Each count is clamped before the sum, so negative or huge values from the disk can neither
    // shrink nor overflow it.
    const int64_t Count = std::clamp<int64_t>(AVolume.FilesCount, 0, cMaxReserved) +
                          std::clamp<int64_t>(AVolume.FoldersCount, 0, cMaxReserved) + 2;
    const int64_t Held =
        std::min(int64_t(AMappedNodes), cMaxReserved) * (int64_t(ABlockSize) / cSmallestInodeRecord) + 2;
    const size_t Room = size_t(std::min({Count, Held, cMaxReserved}));
    AWalk.Files.reserve(Room);
    AWalk.DirEntries.reserve(Room);
}

// Orders by object and then by transaction. All versions of an object thus stand next to each
// other, oldest first, and the callers of FilterMap rely on the last one being the newest.
bool MapLess(const TAPFS::TMapElement& A, const TAPFS::TMapElement& B)
{
    return A.ObjectID != B.ObjectID ? A.ObjectID < B.ObjectID : A.TransactionID < B.TransactionID;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Objects, B-tree nodes and object maps
// ---------------------------------------------------------------------------------------------

uint64_t TAPFS::Fletcher64(const uint8_t* AData, size_t ALength)
{
    // The sums run over 32-bit words modulo 2^32 - 1 and start at byte 8, because the first 8
    // bytes hold the stored checksum itself. A tail shorter than 4 bytes is left out. For an
    // all-zero block both sums are 0 and the result is 0xFFFFFFFFFFFFFFFF, so a zeroed block with
    // its stored 0 does not pass.
    constexpr uint64_t Modulus = 0xFFFFFFFFull;
    uint64_t Sum1 = 0;
    uint64_t Sum2 = 0;
    for (size_t I = 8; I + 4 <= ALength; I += 4) {
        const uint64_t Word = GetUIntFromBytes(AData, int64_t(ALength), int64_t(I), 4);
        Sum1 = (Sum1 + Word) % Modulus;
        Sum2 = (Sum2 + Sum1) % Modulus;
    }
    const uint64_t Check1 = Modulus - ((Sum1 + Sum2) % Modulus);
    const uint64_t Check2 = Modulus - ((Sum1 + Check1) % Modulus);
    return (Check2 << 32) | Check1;
}

// ALength has to be the object's whole block, since the checksum covers all of it; a shorter piece
// gives another sum.
bool TAPFS::IsChecksumValid(const TBytes& ABuffer, int64_t AOffset, int64_t ALength)
{
    if (ALength < cObjectHeaderSize || !Inside(AOffset, ALength, int64_t(ABuffer.size())))
        return false;
    return Fletcher64(ABuffer.data() + AOffset, size_t(ALength)) == LE(ABuffer, AOffset + cObjectChecksum, 8);
}

void TAPFS::ReadObjectHeader(const TBytes& ABuffer, int64_t AOffset, TObjectHeader& AHeader)
{
    AHeader = TObjectHeader();
    AHeader.ObjectID = LE64(ABuffer, AOffset + cObjectID);
    AHeader.TransactionID = LE64(ABuffer, AOffset + cObjectTransaction);
    // Two bytes are read and the low one is kept. Where the whole word matters, as in
    // IsPhysicalAnchor, it is read from the buffer again.
    AHeader.ObjectType = static_cast<uint8_t>(LE(ABuffer, AOffset + cObjectType, 2));
    const uint64_t Flags = LE(ABuffer, AOffset + cObjectFlags, 2);
    // One storage class is chosen: ephemeral wins over physical, and an object with neither bit is
    // virtual, which means that its identifier has to be looked up in an object map.
    if (Flags & 0x8000)
        AHeader.Flags = ofEphemeral;
    else if (Flags & 0x4000)
        AHeader.Flags = ofPhysical;
    else
        AHeader.Flags = ofVirtual;
    if (Flags & 0x2000)
        AHeader.Flags |= ofNoHeader;
    if (Flags & 0x1000)
        AHeader.Flags |= ofEncrypted;
    if (Flags & 0x0800)
        AHeader.Flags |= ofNonPersistent;
    AHeader.SubType = static_cast<uint8_t>(LE(ABuffer, AOffset + cObjectSubType, 2));
}

// AOffset points just behind the object header, while the constants count from the object's start;
// hence the subtraction. A node at offset 0 is passed as 32, and its flags are then read at 32 +
// 32 - 32 = 32.
void TAPFS::ReadNodeHeader(const TBytes& ABuffer, int64_t AOffset, TNodeHeader& AHeader)
{
    AHeader.Flags = static_cast<uint16_t>(LE(ABuffer, AOffset + cNodeFlags - cObjectHeaderSize, 2));
    AHeader.Level = static_cast<uint16_t>(LE(ABuffer, AOffset + cNodeLevel - cObjectHeaderSize, 2));
    AHeader.KeysCount = static_cast<uint32_t>(LE(ABuffer, AOffset + cNodeKeysCount - cObjectHeaderSize, 4));
    AHeader.TableOffset = static_cast<uint16_t>(LE(ABuffer, AOffset + cNodeTableOffset - cObjectHeaderSize, 2));
    AHeader.TableLength = static_cast<uint16_t>(LE(ABuffer, AOffset + cNodeTableLength - cObjectHeaderSize, 2));
}

// AOffset is the start of the 40-byte footer that a root node carries at its end. The key and
// value sizes found here serve the trees whose table entries have no lengths of their own.
void TAPFS::ReadBtreeInfo(const TBytes& ABuffer, int64_t AOffset, TBtreeInfo& AInfo)
{
    AInfo.Flags = static_cast<uint32_t>(LE(ABuffer, AOffset + cFooterFlags, 4)) & cKnownTreeFlags;
    AInfo.KeySize = static_cast<uint32_t>(LE(ABuffer, AOffset + cFooterKeySize, 4));
    AInfo.ValueSize = static_cast<uint32_t>(LE(ABuffer, AOffset + cFooterValueSize, 4));
}

// Turns the table of contents into key and value positions. In a node with the fixed-size flag an
// entry is two 16-bit offsets and the lengths come from AInfo, so AInfo must already hold the
// values of the tree's root; otherwise an entry is four 16-bit numbers with its own lengths. The
// offsets are left relative: keys count forward from the key area, values backward from the end of
// the value area.
void TAPFS::ReadTOC(const TBytes& ABuffer, int64_t AOffset, const TNodeHeader& AHeader, const TBtreeInfo& AInfo,
                    TBtreeTOCElements& AResult)
{
    AResult.clear();
    const bool Fixed = (AHeader.Flags & nfFixedKVSize) != 0;
    const int64_t EntrySize = Fixed ? 4 : 8;
    // The table's length bounds the entries (at most 16,383), and so does the buffer.
    const int64_t Count = std::min<int64_t>(AHeader.KeysCount, AHeader.TableLength / EntrySize);
    for (int64_t I = 0; I < Count; ++I) {
        const int64_t Entry = AOffset + I * EntrySize;
        if (!Inside(Entry, EntrySize, int64_t(ABuffer.size())))
            break;
        TBtreeTOCElement Element;
        if (Fixed) {
            Element.KeyOffset = static_cast<uint32_t>(LE(ABuffer, Entry, 2));
            Element.KeyLength = AInfo.KeySize;
            Element.ValOffset = static_cast<uint32_t>(LE(ABuffer, Entry + 2, 2));
            Element.ValLength = AInfo.ValueSize;
        } else {
            Element.KeyOffset = static_cast<uint32_t>(LE(ABuffer, Entry, 2));
            Element.KeyLength = static_cast<uint32_t>(LE(ABuffer, Entry + 2, 2));
            Element.ValOffset = static_cast<uint32_t>(LE(ABuffer, Entry + 4, 2));
            Element.ValLength = static_cast<uint32_t>(LE(ABuffer, Entry + 6, 2));
        }
        AResult.push_back(Element);
    }
}

// Works out where keys begin and values end. With 4096 bytes, table offset 0 and table length 448,
// keys start at 56 + 448 = 504. In a root the footer takes 40 bytes, so values end at 4056 and one
// with offset 16 starts at 4040. AInfo is written just for a root, so one AInfo passed down a walk
// keeps the root's sizes for its children. False means that the table claims more than the node
// holds.
bool TAPFS::NodeAreas(const TBytes& ABuffer, const TNodeHeader& AHeader, TBtreeInfo& AInfo, int64_t& AKeyAreaStart,
                      int64_t& AValueAreaEnd)
{
    const int64_t Size = int64_t(ABuffer.size());
    AKeyAreaStart = cNodeData + int64_t(AHeader.TableOffset) + AHeader.TableLength;
    AValueAreaEnd = Size;
    if (AHeader.Flags & nfRoot) {
        ReadBtreeInfo(ABuffer, Size - cFooterSize, AInfo);
        AValueAreaEnd -= cFooterSize;
    }
    return AKeyAreaStart <= AValueAreaEnd;
}

// The result counts from the container's first sector, so callers add FirstSector themselves.
// Block 100 of 4096 bytes on 512-byte sectors gives 800. A negative block or an overflow gives -1,
// which callers have to test before adding anything.
int64_t TAPFS::BlockToSector(const TDriveInfo* ADriveInfo, int64_t ABlock)
{
    const int32_t Sector = SectorSize(ADriveInfo);
    int64_t Bytes = 0;
    if (ABlock < 0 || Sector <= 0 || __builtin_mul_overflow(ABlock, int64_t(ADriveInfo->APFSInfo.BlockSize), &Bytes))
        return -1;
    return Bytes / Sector;
}

// Looks in the newest set alone, the one of the volume being walked. With AAdd the test also marks
// the block, so a walk enters a block once even when damaged nodes point back at each other. With
// no set open it answers false and records nothing, so OpenAnalysedBlocks has to come before a
// walk.
bool TAPFS::IsBlockAnalysed(int64_t ABlock, bool AAdd)
{
    if (FAnalysedBlocks.empty())
        return false;
    TAnalysedBlockSet& Current = FAnalysedBlocks.back();
    if (Current.Blocks.count(ABlock) != 0)
        return true;
    if (AAdd) {
        Current.Blocks.insert(ABlock);
        // The set answers lookups, while this list keeps the order of the visits for
        // AddVolumeToScan.
        Current.Order.push_back(ABlock);
    }
    return false;
}

// Each walked volume opens its own set. ScanVolume finds a volume's set by the volume's index, so
// an analysis must open exactly one per volume, in order, even for a volume without a readable
// root.
void TAPFS::OpenAnalysedBlocks()
{
    FAnalysedBlocks.emplace_back();
}

void TAPFS::ClearAnalysedBlocks()
{
    FAnalysedBlocks.clear();
}

// Null when no set is open. The pointer goes stale as soon as the sets are cleared.
const TAPFS::TAnalysedBlockSet* TAPFS::LastAnalysedBlocks() const
{
    return FAnalysedBlocks.empty() ? nullptr : &FAnalysedBlocks.back();
}

// Returns true once the block is addressable, not once it was read: the buffer is zeroed first, so
// a read that delivers nothing leaves a block of object type 0, which the callers' type checks
// reject.
bool TAPFS::ReadBlock(PDriveInfo ADriveInfo, int64_t ABlock, TBytes& ABuffer) const
{
    const int32_t Sector = SectorSize(ADriveInfo);
    const uint32_t BlockSize = ADriveInfo->APFSInfo.BlockSize;
    if (BlockSize == 0 || BlockSize > cMaxBlockSize || Sector <= 0 || BlockSize % uint32_t(Sector) != 0)
        return false;
    const int64_t SectorInDrive = BlockToSector(ADriveInfo, ABlock);
    if (SectorInDrive < 0 || !SetBytesLength(ABuffer, BlockSize))
        return false;
    std::fill(ABuffer.begin(), ABuffer.end(), uint8_t(0));
    ReadSectors(ADriveInfo, ADriveInfo->FirstSector + SectorInDrive, BlockSize / uint32_t(Sector), ABuffer);
    return true;
}

// Reads one sector of the object map's block, enough for the tree address at byte 48. Gives -1
// when the address cannot be mapped or the object there is of another type.
int64_t TAPFS::ReadObjectMapTree(PDriveInfo ADriveInfo, int64_t AObjectMapBlock)
{
    const int32_t Sector = SectorSize(ADriveInfo);
    const int64_t SectorInDrive = BlockToSector(ADriveInfo, AObjectMapBlock);
    TBytes Buffer;
    if (SectorInDrive < 0 || !SetBytesLength(Buffer, Sector))
        return -1;
    ReadSectors(ADriveInfo, ADriveInfo->FirstSector + SectorInDrive, 1, Buffer);
    TObjectHeader Header;
    ReadObjectHeader(Buffer, 0, Header);
    if (Header.ObjectType != cTypeObjectMap)
        return -1;
    return LE64(Buffer, cObjectMapTree);
}

// Collects the tree's leaf records into one flat list sorted by MapLess. Callers need an open set
// of visited blocks before this call. An exception is counted as an analysis failure and does not
// leave the method, so the map may then hold just part of its records.
void TAPFS::ReadObjectMap(PDriveInfo ADriveInfo, int64_t AObjectMapBlock, TMap& AMap)
try {
    AMap.clear();
    const int64_t Tree = ReadObjectMapTree(ADriveInfo, AObjectMapBlock);
    if (Tree >= 0 && Tree <= ADriveInfo->APFSInfo.TotalBlockCount - 1) {
        TBtreeInfo Info;
        TBytes Buffer;
        AnalyseMapNode(ADriveInfo, Tree, cMaxLevels, Info, AMap, Buffer);
    }
    // A damaged map need not be in order: equal_range needs it sorted.
    if (!std::is_sorted(AMap.begin(), AMap.end(), MapLess))
        std::stable_sort(AMap.begin(), AMap.end(), MapLess);
} catch (...) {
    NoteAnalyseFailure();
}

// Walks the map's tree depth first and adds the leaf records in key order. Child values are used
// as block addresses directly, with no lookup. ABuffer is shared by the whole recursion and holds
// another node after each descent.
void TAPFS::AnalyseMapNode(PDriveInfo ADriveInfo, int64_t ABlock, uint16_t ALevelBound, TBtreeInfo& AInfo, TMap& AMap,
                           TBytes& ABuffer)
{
    if (IsBlockAnalysed(ABlock, true) || !ReadBlock(ADriveInfo, ABlock, ABuffer))
        return;
    TObjectHeader Header;
    ReadObjectHeader(ABuffer, 0, Header);
    if (Header.ObjectType != cTypeRootNode && Header.ObjectType != cTypeNode)
        return;
    TNodeHeader Node;
    ReadNodeHeader(ABuffer, cObjectHeaderSize, Node);
    // A child must have a lower level than its parent, because the parent's level is handed down
    // as the bound. Under a root of level 2, children of level 0 or 1 are read and one of level 2
    // is not, so the depth stays below 32 whatever the disk says.
    if (Node.Level >= ALevelBound)
        return;
    int64_t KeyAreaStart = 0;
    int64_t ValueAreaEnd = 0;
    if (!NodeAreas(ABuffer, Node, AInfo, KeyAreaStart, ValueAreaEnd))
        return;
    TBtreeTOCElements TOC;
    ReadTOC(ABuffer, cNodeData + Node.TableOffset, Node, AInfo, TOC);
    if (Node.Level > 0) {
        // The shared buffer is read again below: take the children first.
        std::vector<int64_t> Children;
        for (const TBtreeTOCElement& Entry : TOC) {
            const int64_t Value = ValueAreaEnd - int64_t(Entry.ValOffset);
            if (Inside(Value, 8, ValueAreaEnd) && Value >= KeyAreaStart)
                Children.push_back(LE64(ABuffer, Value));
        }
        for (int64_t Child : Children) {
            ProcessMessages();
            AnalyseMapNode(ADriveInfo, Child, Node.Level, AInfo, AMap, ABuffer);
        }
        return;
    }
    for (const TBtreeTOCElement& Entry : TOC) {
        ProcessMessages();
        const int64_t Key = KeyAreaStart + Entry.KeyOffset;
        const int64_t Value = ValueAreaEnd - int64_t(Entry.ValOffset);
        // The 16 key bytes and 16 value bytes must lie in the node, and the value may not reach
        // back into the table. A bad entry is skipped and the rest of the leaf is still used.
        if (!Inside(Key, cMapKeySize, ValueAreaEnd) || Value < KeyAreaStart ||
            !Inside(Value, cMapValueLength, ValueAreaEnd))
            continue;
        TMapElement Element;
        Element.ObjectID = LE64(ABuffer, Key + cMapKeyObjectID);
        Element.TransactionID = LE64(ABuffer, Key + cMapKeyTransaction);
        Element.Size = static_cast<uint32_t>(LE(ABuffer, Value + cMapValueSize, 4));
        Element.Address = LE64(ABuffer, Value + cMapValueAddress);
        AMap.push_back(Element);
    }
}

// Gives all versions of one object, oldest first, and an empty list when the map does not know it.
// AMap has to be sorted for the binary search. AResult is cleared first and so must not be the
// same list as AMap.
void TAPFS::FilterMap(int64_t AObjectID, const TMap& AMap, TMap& AResult)
{
    AResult.clear();
    TMapElement Probe;
    Probe.ObjectID = AObjectID;
    const auto First =
        std::lower_bound(AMap.begin(), AMap.end(), Probe,
                         [](const TMapElement& A, const TMapElement& B) { return A.ObjectID < B.ObjectID; });
    const auto Last = std::upper_bound(
        First, AMap.end(), Probe, [](const TMapElement& A, const TMapElement& B) { return A.ObjectID < B.ObjectID; });
    AResult.assign(First, Last);
}

// ---------------------------------------------------------------------------------------------
// Container, volume superblocks and drive info
// ---------------------------------------------------------------------------------------------

bool TAPFS::HasSuperblockSignature(const TBytes& buf, int64_t AStart)
{
    // Both superblocks carry their signature at byte 32.
    if (AStart < 0 || AStart > int64_t(buf.size()) - cContainerSignatureOffset - 4)
        return false;
    // Compares all four bytes; the start test above keeps the signature, which ends 36 bytes in,
    // inside the buffer.
    const uint8_t* Signature = buf.data() + AStart + cContainerSignatureOffset;
    return std::memcmp(Signature, "NXSB", 4) == 0 || std::memcmp(Signature, "APSB", 4) == 0;
}

bool TAPFS::IsPartition(const TBytes& buf, int64_t AStart)
try {
    // Runs for every sector of a search.
    if (!HasSuperblockSignature(buf, AStart))
        return false;
    // Parses into the scratch record. ParseContainerSuperblock recognises its address and stops
    // after the header, so a test of a sector reads nothing more from the drive.
    return GetDriveInfo(&FTmpDriveInfo, buf, AStart);
} catch (...) {
    return false;
}

// Fills the drive from a container superblock inside ABuffer. It may have changed ADriveInfo
// before it returns false, so callers that have to keep the old values pass a copy.
bool TAPFS::ParseContainerSuperblock(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AOffset)
{
    TDriveInfo& Drive = *ADriveInfo;
    TObjectHeader Header;
    ReadObjectHeader(ABuffer, AOffset, Header);
    if (LE(ABuffer, AOffset + cContainerSignatureOffset, 4) != cContainerSignature ||
        Header.ObjectType != cTypeContainer)
        return false;
    TAPFSInfo& Info = Drive.APFSInfo;
    Info.BlockSize = static_cast<uint32_t>(LE(ABuffer, AOffset + cContainerBlockSize, 4));
    Info.TotalBlockCount = LE64(ABuffer, AOffset + cContainerBlockCount);
    Info.MapID = LE64(ABuffer, AOffset + cContainerObjectMap);
    Info.UUID = ReadUUID(ABuffer, AOffset + cContainerUUID);
    // Buffers are sized from the block size: only the sizes APFS knows are taken.
    if (!UsableBlockSize(Info.BlockSize, Drive.BytesPerSector) || Info.TotalBlockCount <= 0)
        return false;
    // A size that is already known stays. Otherwise it follows from the container: 1,000,000
    // blocks of 4096 bytes on 512-byte sectors make 8,000,000 sectors.
    if (Drive.SectorsCount <= 0) {
        int64_t Bytes = 0;
        if (__builtin_mul_overflow(Info.TotalBlockCount, int64_t(Info.BlockSize), &Bytes))
            return false;
        Drive.SectorsCount = Bytes / Drive.BytesPerSector;
        Drive.DefaultSectorsCount = Drive.SectorsCount;
    }
    Info.IsContainerBroken = false;
    // For the scratch record the header is enough. Reading the volumes would follow the object map
    // on the drive for each candidate sector of a search or a checkpoint scan.
    if (ADriveInfo == &FTmpDriveInfo)
        return true;
    std::vector<int64_t> IDs;
    for (int32_t I = 0; I < cContainerVolumeSlots; ++I) {
        const int64_t ID = LE64(ABuffer, AOffset + cContainerVolumes + 8 * I);
        if (ID != 0)
            IDs.push_back(ID);
    }
    // The superblock's own transaction goes along, so that an older checkpoint gets the volume
    // superblocks of its time and not those written later.
    ReadVolumes(ADriveInfo, IDs, Header.TransactionID);
    // Sums the blocks of all volumes. On overflow the sum sticks at the maximum, which makes the
    // free size below 0 and has it cut to 0.
    int64_t Used = 0;
    for (const TAPFSVolume& Volume : Info.Volumes) {
        int64_t Bytes = 0;
        if (__builtin_mul_overflow(Volume.AllocBlockCount, int64_t(Info.BlockSize), &Bytes) ||
            __builtin_add_overflow(Used, Bytes, &Used))
            Used = std::numeric_limits<int64_t>::max();
    }
    int64_t Size = 0;
    if (__builtin_mul_overflow(Drive.SectorsCount, int64_t(Drive.BytesPerSector), &Size))
        Size = std::numeric_limits<int64_t>::max();
    Drive.aFreeSize = std::max<int64_t>(0, Size - Used);
    return true;
}

// Fills AVolume from a volume superblock. ASector is stored as it is given: relative to the
// container in ReadVolumes, and a sector of the scanned drive in the partition search until the
// container is known. AVolume is filled even when the last test fails, so it counts just when the
// result is true.
bool TAPFS::ParseVolumeSuperblock(const TBytes& ABuffer, int64_t AOffset, int64_t ASector, TAPFSVolume& AVolume)
{
    AVolume = TAPFSVolume();
    TObjectHeader Header;
    ReadObjectHeader(ABuffer, AOffset, Header);
    if (LE(ABuffer, AOffset + cVolumeSignatureOffset, 4) != cVolumeSignature || Header.ObjectType != cTypeVolume)
        return false;
    AVolume.SuperBlockSector = ASector;
    AVolume.ID = Header.ObjectID;
    AVolume.AllocBlockCount = LE64(ABuffer, AOffset + cVolumeAllocCount);
    AVolume.MapID = LE64(ABuffer, AOffset + cVolumeObjectMap);
    AVolume.RootID = LE64(ABuffer, AOffset + cVolumeRootTree);
    AVolume.FilesCount = LE64(ABuffer, AOffset + cVolumeFilesCount);
    AVolume.FoldersCount = LE64(ABuffer, AOffset + cVolumeFoldersCount);
    AVolume.UUID = ReadUUID(ABuffer, AOffset + cVolumeUUID);
    AVolume.Encrypted = (LE(ABuffer, AOffset + cVolumeFlags, 8) & cVolumeEncryptedFlag) != 0;
    AVolume.VolumeName = ReadUtf8(ABuffer, AOffset + cVolumeName, cVolumeNameLength);
    // A volume without blocks, object map or root tree cannot be walked. Values with the top bit
    // set are negative here and fail as well.
    return AVolume.AllocBlockCount > 0 && AVolume.MapID > 0 && AVolume.RootID > 0;
}

// Finds each volume's superblock through the container's object map. It clears all sets of visited
// blocks before and after, so it must not run in the middle of a walk.
void TAPFS::ReadVolumes(PDriveInfo ADriveInfo, const std::vector<int64_t>& AIDs, int64_t AMaxTransaction)
{
    TAPFSInfo& Info = ADriveInfo->APFSInfo;
    Info.Volumes.clear();
    if (AIDs.empty())
        return;
    TMap Map;
    ClearAnalysedBlocks();
    // Without an open set the map's walk could not tell which blocks it has already entered.
    OpenAnalysedBlocks();
    ReadObjectMap(ADriveInfo, Info.MapID, Map);
    ClearAnalysedBlocks();
    const int32_t Sector = SectorSize(ADriveInfo);
    TBytes Buffer;
    // Two sectors are needed: the name field ends at byte 704 + 256 = 960, past the first 512-byte
    // sector.
    if (!SetBytesLength(Buffer, 2 * int64_t(Sector)))
        return;
    for (int64_t ID : AIDs) {
        TMap Versions;
        FilterMap(ID, Map, Versions);
        if (Versions.empty())
            continue;
        // The newest version the chosen checkpoint can know; the oldest when none is that old.
        const TMapElement* Chosen = &Versions.front();
        // Versions rise by transaction, so the last one that passes wins. With versions 10, 20 and
        // 30, a limit of 25 takes 20, and a limit of 5 keeps the first, 10.
        for (const TMapElement& Version : Versions)
            if (Version.TransactionID <= AMaxTransaction)
                Chosen = &Version;
        const int64_t SectorInDrive = BlockToSector(ADriveInfo, Chosen->Address);
        if (SectorInDrive < 0)
            continue;
        std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
        ReadSectors(ADriveInfo, ADriveInfo->FirstSector + SectorInDrive, 2, Buffer);
        TAPFSVolume Volume;
        if (ParseVolumeSuperblock(Buffer, 0, SectorInDrive, Volume))
            Info.Volumes.push_back(std::move(Volume));
    }
}

// Parses a buffer that starts with either kind of superblock. A container superblock wins. A
// volume superblock makes a container marked as broken, with this one volume at its start and
// blocks of 4 KiB, because the volume superblock is not asked for a block size.
bool TAPFS::GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart)
try {
    if (ADriveInfo == nullptr)
        return false;
    TDriveInfo& Drive = *ADriveInfo;
    if (Drive.BytesPerSector <= 0) {
        Drive.BytesPerSector = SectorSize(ADriveInfo);
        Drive.DefaultBytesPerSector = Drive.BytesPerSector;
    }
    if (ParseContainerSuperblock(ADriveInfo, buf, AStart))
        return true;
    TAPFSVolume Volume;
    if (!ParseVolumeSuperblock(buf, AStart, 0, Volume))
        return false;
    TAPFSInfo& Info = Drive.APFSInfo;
    Info.IsContainerBroken = true;
    Info.BlockSize = cBrokenContainerBlockSize;
    Info.TotalBlockCount = Volume.AllocBlockCount;
    Info.Volumes = {std::move(Volume)};
    if (Drive.SectorsCount <= 0) {
        int64_t Bytes = 0;
        if (__builtin_mul_overflow(Info.TotalBlockCount, int64_t(Info.BlockSize), &Bytes))
            return false;
        Drive.SectorsCount = Bytes / Drive.BytesPerSector;
        Drive.DefaultSectorsCount = Drive.SectorsCount;
    }
    return true;
} catch (...) {
    return false;
}

// Keeps the list in falling order of transaction, so the newest checkpoint is tried first. For an
// identifier met twice the first sector stays: 5, 7, 5 leaves 7, 5.
void TAPFS::InsertCheckpointArea(int64_t AID, int64_t ASector, TChpDataAreas& AAreas)
{
    const auto Place =
        std::lower_bound(AAreas.begin(), AAreas.end(), AID, [](const TChpDataArea& A, int64_t B) { return A.ID > B; });
    if (Place != AAreas.end() && Place->ID == AID)
        return;
    AAreas.insert(Place, {AID, ASector});
}

// Gathers the places of all container superblocks whose checksum holds: the one at the drive's
// start and the copies in the checkpoint descriptor area. ABlockSize may be set although the list
// stays empty, so callers have to test the list.
void TAPFS::ReadCheckpointAreas(TChpDataAreas& AAreas, PDriveInfo ADriveInfo, uint32_t& ABlockSize)
{
    AAreas.clear();
    ABlockSize = 0;
    TDriveInfo& Drive = *ADriveInfo;
    if (Drive.BytesPerSector < 1) {
        Drive.BytesPerSector = SectorSize(ADriveInfo);
        Drive.DefaultBytesPerSector = Drive.BytesPerSector;
    }
    // The scratch record parses with the sector size of the drive it looks at.
    FTmpDriveInfo = TDriveInfo();
    FTmpDriveInfo.BytesPerSector = Drive.BytesPerSector;
    FTmpDriveInfo.DefaultBytesPerSector = Drive.BytesPerSector;
    // The largest block size is read, since the real one is known just after the superblock in
    // this buffer is parsed.
    TBytes Buffer;
    if (!SetBytesLength(Buffer, cMaxBlockSize))
        return;
    const int64_t Sectors = cMaxBlockSize / Drive.BytesPerSector;
    if (Sectors <= 0 || ReadSectors(ADriveInfo, Drive.FirstSector, Sectors, Buffer) <= 0)
        return;
    if (!ParseContainerSuperblock(&FTmpDriveInfo, Buffer, 0))
        return;
    ABlockSize = FTmpDriveInfo.APFSInfo.BlockSize;
    // A superblock with a bad checksum is not listed itself, but its fields are still used to find
    // the descriptor area.
    if (IsChecksumValid(Buffer, 0, ABlockSize))
        InsertCheckpointArea(LE64(Buffer, cObjectTransaction), 0, AAreas);
    const uint32_t Descriptor = static_cast<uint32_t>(LE(Buffer, cContainerDescriptorBlocks, 4));
    const int64_t Base = LE64(Buffer, cContainerDescriptorBase);
    const int64_t Count = Descriptor & ~cDescriptorIsTree;
    if (Base <= 0)
        return;
    // One budget of chunks for the whole scan, however many areas a checkpoint tree names.
    int64_t ChunksLeft = cMaxChunks;
    if (Descriptor & cDescriptorIsTree) {
        TBtreeInfo Info;
        std::unordered_set<int64_t> Visited;
        int32_t AreasLeft = cMaxCheckpointAreas;
        ScanCheckpointTree(ADriveInfo, Base, cMaxLevels, ABlockSize, Info, AAreas, Visited, AreasLeft, ChunksLeft);
    } else {
        ScanCheckpointArea(ADriveInfo, Base, Count, ABlockSize, AAreas, ChunksLeft);
    }
}

// Goes through one descriptor area block by block and lists the superblocks in it. Blocks that
// hold something else fail the parse and are passed over.
void TAPFS::ScanCheckpointArea(PDriveInfo ADriveInfo, int64_t ABaseBlock, int64_t ABlockCount, uint32_t ABlockSize,
                               TChpDataAreas& AAreas, int64_t& AChunksLeft)
{
    const int64_t Sector = ADriveInfo->BytesPerSector;
    if (Sector <= 0 || ABlockSize == 0 || ABlockCount <= 0)
        return;
    // With 4 KiB blocks on 512-byte sectors this is 8, so a chunk holds 256 / 8 = 32 blocks.
    // Blocks of 64 KiB take 128 sectors each, which leaves 2 per chunk.
    const int64_t SectorsPerBlock = ABlockSize / Sector;
    // Chunks of whole blocks, at most 256 sectors each.
    const int64_t BlocksPerChunk = std::max<int64_t>(1, cChunkSectors / SectorsPerBlock);
    int64_t Start = 0;
    if (__builtin_mul_overflow(ABaseBlock, SectorsPerBlock, &Start))
        return;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, BlocksPerChunk * ABlockSize))
        return;
    // Two limits end the loop, one for this area and one shared with the other areas of the scan
    // through AChunksLeft. A chunk whose read fails ends the area.
    for (int64_t Chunk = 0; Chunk < cMaxChunks && AChunksLeft > 0; ++Chunk, --AChunksLeft) {
        const int64_t FirstBlock = Chunk * BlocksPerChunk;
        if (FirstBlock >= ABlockCount)
            break;
        const int64_t Blocks = std::min(BlocksPerChunk, ABlockCount - FirstBlock);
        std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
        const int64_t ChunkSector = Start + FirstBlock * SectorsPerBlock;
        if (ReadSectors(ADriveInfo, ADriveInfo->FirstSector + ChunkSector, Blocks * SectorsPerBlock, Buffer) <= 0)
            break;
        for (int64_t I = 0; I < Blocks; ++I) {
            const int64_t Offset = I * ABlockSize;
            // The parse comes first because it is cheap; the checksum runs over the whole block
            // and is worked out just for real candidates.
            if (ParseContainerSuperblock(&FTmpDriveInfo, Buffer, Offset) && IsChecksumValid(Buffer, Offset, ABlockSize))
                InsertCheckpointArea(LE64(Buffer, Offset + cObjectTransaction), ChunkSector + I * SectorsPerBlock,
                                     AAreas);
        }
        ProcessMessages();
    }
}

// Follows a descriptor area that is kept as a tree. Inner nodes hold child block addresses; leaf
// values are pairs of first block and block count. Three things bound the work on a damaged tree:
// the visited set, the falling level, and the budgets of areas and chunks that all levels share.
void TAPFS::ScanCheckpointTree(PDriveInfo ADriveInfo, int64_t ABlock, uint16_t ALevelBound, uint32_t ABlockSize,
                               TBtreeInfo& AInfo, TChpDataAreas& AAreas, std::unordered_set<int64_t>& AVisited,
                               int32_t& AAreasLeft, int64_t& AChunksLeft)
{
    if (AAreasLeft <= 0 || AChunksLeft <= 0 || !AVisited.insert(ABlock).second)
        return;
    TBytes Buffer;
    const int64_t Sector = ADriveInfo->BytesPerSector;
    int64_t First = 0;
    if (Sector <= 0 || __builtin_mul_overflow(ABlock, int64_t(ABlockSize), &First) ||
        !SetBytesLength(Buffer, ABlockSize))
        return;
    ReadSectors(ADriveInfo, ADriveInfo->FirstSector + First / Sector, ABlockSize / Sector, Buffer);
    TObjectHeader Header;
    ReadObjectHeader(Buffer, 0, Header);
    if (Header.ObjectType != cTypeRootNode && Header.ObjectType != cTypeNode)
        return;
    TNodeHeader Node;
    ReadNodeHeader(Buffer, cObjectHeaderSize, Node);
    int64_t KeyAreaStart = 0;
    int64_t ValueAreaEnd = 0;
    if (Node.Level >= ALevelBound || !NodeAreas(Buffer, Node, AInfo, KeyAreaStart, ValueAreaEnd))
        return;
    TBtreeTOCElements TOC;
    ReadTOC(Buffer, cNodeData + Node.TableOffset, Node, AInfo, TOC);
    const size_t Count = std::min<size_t>(TOC.size(), cMaxCheckpointEntries);
    for (size_t I = 0; I < Count && AAreasLeft > 0 && AChunksLeft > 0; ++I) {
        ProcessMessages();
        const int64_t Value = ValueAreaEnd - int64_t(TOC[I].ValOffset);
        // An inner value takes 8 bytes; a leaf value takes 16, for the address and the count.
        if (Value < KeyAreaStart || !Inside(Value, Node.Level > 0 ? 8 : 16, ValueAreaEnd))
            continue;
        if (Node.Level > 0) {
            ScanCheckpointTree(ADriveInfo, LE64(Buffer, Value), Node.Level, ABlockSize, AInfo, AAreas, AVisited,
                               AAreasLeft, AChunksLeft);
        } else {
            --AAreasLeft;
            ScanCheckpointArea(ADriveInfo, LE64(Buffer, Value), LE64(Buffer, Value + 8), ABlockSize, AAreas,
                               AChunksLeft);
        }
    }
}

// Reads the container from the drive. It picks the newest checkpoint that has readable volumes, or
// else the newest that parses at all. The drive record is replaced through a working copy, so a
// failed attempt leaves it as it was.
bool TAPFS::GetDriveInfo(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr)
        return false;
    TDriveInfo& Drive = *ADriveInfo;
    // A broken container has no superblock to read again; its data were put together elsewhere and
    // would be lost by a new reading.
    if (Drive.APFSInfo.IsContainerBroken)
        return true;
    TChpDataAreas Areas;
    uint32_t BlockSize = 0;
    ReadCheckpointAreas(Areas, ADriveInfo, BlockSize);
    if (Areas.empty()) {
        // No sound container superblock: a volume superblock at the start makes a container
        // whose superblock is missing.
        TBytes Buffer;
        const int32_t Sector = SectorSize(ADriveInfo);
        const int64_t Sectors = std::max<int64_t>(1, cBrokenContainerBlockSize / Sector);
        if (!SetBytesLength(Buffer, Sectors * Sector) ||
            ReadSectors(ADriveInfo, Drive.FirstSector, Sectors, Buffer) <= 0)
            return false;
        TAPFSVolume Volume;
        if (!ParseVolumeSuperblock(Buffer, 0, 0, Volume))
            return false;
        // Parsing the copy keeps the drive unchanged until the result proves to be a broken
        // container.
        TDriveInfo Work = Drive;
        if (!GetDriveInfo(&Work, Buffer, 0) || !Work.APFSInfo.IsContainerBroken)
            return false;
        Drive = std::move(Work);
        if (!Drive.APFSInfo.Volumes.empty() && !Drive.APFSInfo.Volumes[0].VolumeName.empty())
            Drive.VolumeName = Drive.APFSInfo.Volumes[0].VolumeName;
        return true;
    }
    const int64_t SectorsPerBlock = BlockSize / Drive.BytesPerSector;
    TBytes Buffer;
    if (SectorsPerBlock <= 0 || !SetBytesLength(Buffer, BlockSize))
        return false;
    bool Taken = false;
    for (const TChpDataArea& Area : Areas) {
        std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
        ReadSectors(ADriveInfo, Drive.FirstSector + Area.SectorNumber, SectorsPerBlock, Buffer);
        TDriveInfo Work = Drive;
        // Starting from an empty record also drops the volumes' identifier tables, so files are
        // numbered from the beginning after this.
        Work.APFSInfo = TAPFSInfo();
        if (!GetDriveInfo(&Work, Buffer, 0) || Work.APFSInfo.IsContainerBroken)
            continue;
        const bool HasVolumes = !Work.APFSInfo.Volumes.empty();
        // The first checkpoint that parses is taken as a fallback, and a later one replaces it
        // just when it has volumes. With no volumes in the newest and two in the next older one,
        // the older one is used.
        if (!Taken || HasVolumes) {
            Drive = Work;
            for (const TAPFSVolume& Volume : Drive.APFSInfo.Volumes)
                if (!Volume.VolumeName.empty()) {
                    Drive.VolumeName = Volume.VolumeName;
                    break;
                }
            Taken = true;
        }
        if (HasVolumes)
            break;
    }
    return Taken;
} catch (...) {
    return false;
}

// The volume name if there is one, else a general text, with the number of volumes added in
// brackets when there are several. An exception leaves the text built so far.
std::string TAPFS::GetCaption(PDriveInfo ADriveInfo)
{
    std::string Caption;
    try {
        Caption = Lang::e_Drives[38];
        if (ADriveInfo == nullptr)
            return Caption;
        if (!ADriveInfo->VolumeName.empty())
            Caption = ADriveInfo->VolumeName;
        const size_t Count = ADriveInfo->APFSInfo.Volumes.size();
        if (Count > 1)
            Caption = FormatText("%s (%s)", {Caption, FormatText(Lang::e_Drives[42], {int64_t(Count)})});
    } catch (...) {
    }
    return Caption;
}

// Two empty identifiers count as equal; different lengths do not.
bool TAPFS::IsSameUUID(const uint8_t* UUID1, size_t ALength1, const uint8_t* UUID2, size_t ALength2)
{
    return ALength1 == ALength2 && (ALength1 == 0 || std::equal(UUID1, UUID1 + ALength1, UUID2));
}

// All bytes zero, which also holds for a length of 0. The partition search uses such an identifier
// to mark a volume not yet known.
bool TAPFS::IsEmptyUUID(const uint8_t* UUID, size_t ALength)
{
    return std::all_of(UUID, UUID + ALength, [](uint8_t A) { return A == 0; });
}

// ---------------------------------------------------------------------------------------------
// File-system tree walk and leaf records
// ---------------------------------------------------------------------------------------------

TAPFS::TFileType TAPFS::ToFileType(uint32_t ACode)
{
    // The low four bits decide, so the inode's mode shifted down by 12 and a directory record's
    // flags both fit here. A mode of 0x81A4 gives 8, a regular file.
    switch (ACode & 15) {
    case 1:
        return ftFIFO;
    case 2:
        return ftCharacterDevice;
    case 4:
        return ftDirectory;
    case 6:
        return ftBlockDevice;
    case 8:
        return ftRegularFile;
    case 10:
        return ftSymbolicLink;
    case 12:
        return ftSocket;
    case 14:
        return ftWhiteout;
    default:
        return ftUnknown;
    }
}

// Zero and negative times become 0, which the callers treat as not set. For 1,500,600,000 ns the
// quotient is 1500 and the rest 600,000, so it rounds to 1501 ms and 1.501 s are converted.
TDateTime TAPFS::APFSTimeToDateTime(int64_t ATime)
{
    if (ATime <= 0)
        return 0;
    // Nanoseconds to the nearest millisecond.
    const int64_t Milliseconds = ATime / 1000000 + (ATime % 1000000 >= 500000 ? 1 : 0);
    return UnixTimeToDateTime(double(Milliseconds) / 1000.0);
}

// Reads an inode's value into AFile. True means that the record is a file or folder to list; name
// and size may still be missing, and ApplyDirEntries can add the name later. The identifier is not
// in the value: ParseLeafRecords takes it from the key.
bool TAPFS::ParseInode(const TBytes& ABuffer, bool ARootDirOnly, int64_t AValueStart, int64_t AValueLength,
                       TFile& AFile)
{
    const int64_t Parent = LE64(ABuffer, AValueStart + cInodeParent);
    const TFileType Type = ToFileType(static_cast<uint32_t>(LE(ABuffer, AValueStart + cInodeMode, 2) >> 12));
    // Links, devices, sockets and the like are not listed. With ARootDirOnly just the direct
    // children of the root directory pass.
    if ((ARootDirOnly && Parent != cRootDirectoryID) || (Type != ftDirectory && Type != ftRegularFile))
        return false;
    // Drive number -1 marks a file that is not yet in a drive's list; the analysis sets the real
    // number right before adding it.
    if (Files != nullptr) {
        Files->ClearInfo(AFile.FileInfo, -1);
    } else {
        AFile.FileInfo = TFileInfo();
        AFile.FileInfo.aDriveNumber = -1;
    }
    AFile.ParentCluster = Parent;
    AFile.FileInfo.blnFolder = Type == ftDirectory;
    AFile.FileInfo.TimeStamp.dtCreated = APFSTimeToDateTime(LE64(ABuffer, AValueStart + cInodeCreated));
    AFile.FileInfo.TimeStamp.dtModified = APFSTimeToDateTime(LE64(ABuffer, AValueStart + cInodeModified));
    AFile.FileInfo.TimeStamp.dtAccessed = APFSTimeToDateTime(LE64(ABuffer, AValueStart + cInodeAccessed));
    const int64_t L = AValueLength;
    if (L <= cInodeExtFields || !Inside(AValueStart, L, int64_t(ABuffer.size())))
        return true;
    const int64_t Count = int64_t(LE(ABuffer, AValueStart + cInodeExtFieldsCount, 2));
    // The descriptors must all lie in the value before any field is taken.
    if (cInodeExtFields + Count * cExtFieldDescriptorSize > L)
        return true;
    // The field data lie behind all descriptors, in the same order, so the position has to be
    // moved on for unknown field types too.
    int64_t Position = cInodeExtFields + Count * cExtFieldDescriptorSize;
    for (int64_t I = 0; I < Count; ++I) {
        const int64_t Descriptor = cInodeExtFields + I * cExtFieldDescriptorSize;
        TExtField Field;
        Field.AType = static_cast<uint8_t>(LE(ABuffer, AValueStart + Descriptor, 1));
        Field.Size = static_cast<uint16_t>(LE(ABuffer, AValueStart + Descriptor + 2, 2));
        if (Position + Field.Size > L)
            break;
        if (Field.AType == cExtFieldName) {
            AFile.FileInfo.strName = ReadUtf8(ABuffer, AValueStart + Position, Field.Size);
        } else if (Field.AType == cExtFieldDataStream) {
            // A data stream field shorter than 8 bytes asks LE for 0 bytes and so gives size 0. A
            // size above the signed range also becomes 0.
            const uint64_t Size = LE(ABuffer, AValueStart + Position, Field.Size >= 8 ? 8 : 0);
            AFile.FileInfo.aSize = Size > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : int64_t(Size);
        }
        // Each field is padded to a multiple of 8: a name of 13 bytes moves the position by 16.
        Position += (int64_t(Field.Size) + 7) / 8 * 8;
    }
    return true;
}

// Reads one directory record: the child's identifier and time from the value, its name from the
// key. The caller supplies the parent, which is the identifier in the key.
bool TAPFS::ParseDirRecord(const TBytes& ABuffer, int64_t AKeyStart, int64_t AKeyLength, int64_t AValueStart,
                           TDirEntry& AEntry)
{
    const TFileType Type = ToFileType(static_cast<uint32_t>(LE(ABuffer, AValueStart + cDirValueFlags, 2)));
    if (Type != ftDirectory && Type != ftRegularFile)
        return false;
    AEntry = TDirEntry();
    AEntry.ID = LE64(ABuffer, AValueStart + cDirValueID);
    AEntry.FileType = Type;
    AEntry.dtAdded = APFSTimeToDateTime(LE64(ABuffer, AValueStart + cDirValueAdded));
    const int64_t Length = int64_t(LE(ABuffer, AKeyStart + cDirKeyNameLength, 4) & cDirNameLengthMask);
    // The name must lie inside its key.
    if (cDirKeyName + Length > AKeyLength)
        return false;
    AEntry.Name = ReadUtf8(ABuffer, AKeyStart + cDirKeyName, Length);
    // A record without a name cannot name a file, and names containing "-dead" are not taken.
    return !AEntry.Name.empty() && AEntry.Name.find("-dead") == std::string::npos;
}

// Keeps the list sorted by identifier with one entry each. Blocks are the tree leaves that hold a
// file's extent records, not the file's data; a file whose records spread over several leaves
// gathers each leaf once.
void TAPFS::MergeFileExtent(const TFileExtent& AEntry, TFileExtents& AExtents)
{
    const auto Place = std::lower_bound(AExtents.begin(), AExtents.end(), AEntry.ID,
                                        [](const TFileExtent& A, int64_t B) { return A.ID < B; });
    if (Place == AExtents.end() || Place->ID != AEntry.ID) {
        AExtents.insert(Place, AEntry);
        return;
    }
    for (int64_t Block : AEntry.Blocks)
        if (std::find(Place->Blocks.begin(), Place->Blocks.end(), Block) == Place->Blocks.end())
            Place->Blocks.push_back(Block);
}

// Inserts in order and keeps the first entry of an identifier, the same choice that SortDirEntries
// makes.
void TAPFS::InsertDirEntry(const TDirEntry& AEntry, TDirEntries& ADirEntries)
{
    const auto Place = std::lower_bound(ADirEntries.begin(), ADirEntries.end(), AEntry.ID,
                                        [](const TDirEntry& A, int64_t B) { return A.ID < B; });
    if (Place == ADirEntries.end() || Place->ID != AEntry.ID)
        ADirEntries.insert(Place, AEntry);
}

// Brings a walk's entries into the order that the binary searches need and leaves one per
// identifier.
void TAPFS::SortDirEntries(TDirEntries& ADirEntries)
{
    // With <= two equal neighbours count as out of order, so the early return is taken just for
    // strictly rising identifiers. The list 3, 5, 5 goes on to lose its second 5.
    if (std::is_sorted(ADirEntries.begin(), ADirEntries.end(),
                       [](const TDirEntry& A, const TDirEntry& B) { return A.ID <= B.ID; }))
        return;
    // The stable sort keeps entries of one identifier in the order found, so the one kept below
    // comes from the newest tree, which is walked first.
    std::stable_sort(ADirEntries.begin(), ADirEntries.end(),
                     [](const TDirEntry& A, const TDirEntry& B) { return A.ID < B.ID; });
    ADirEntries.erase(std::unique(ADirEntries.begin(), ADirEntries.end(),
                                  [](const TDirEntry& A, const TDirEntry& B) { return A.ID == B.ID; }),
                      ADirEntries.end());
}

// Sorts the records of one leaf into files, extent leaves and directory entries, all still with
// the volume's own object identifiers. ANodeAddress is a block number in a tree walk but a sector
// in the partition search, where SectorsToBlocks converts it later. All positions count from the
// start of ABuffer.
void TAPFS::ParseLeafRecords(int64_t ANodeAddress, bool ARootDirOnly, const TBytes& ABuffer, int64_t AKeyAreaStart,
                             int64_t AValueAreaEnd, const TBtreeTOCElements& ATOC, bool ADeleted, bool AProgress,
                             TFileArray& AFiles, TFileExtents& AExtents, TDirEntries& ADirEntries)
{
    for (const TBtreeTOCElement& Entry : ATOC) {
        const int64_t Key = AKeyAreaStart + Entry.KeyOffset;
        const int64_t Value = AValueAreaEnd - int64_t(Entry.ValOffset);
        // Keys lie in the key area, values in the value area, each wholly inside the node.
        if (Entry.KeyLength >= 8 && Inside(Key, Entry.KeyLength, AValueAreaEnd) && Value >= AKeyAreaStart &&
            Inside(Value, Entry.ValLength, AValueAreaEnd)) {
            const uint64_t Word = LE(ABuffer, Key, 8);
            const int64_t ID = static_cast<int64_t>(Word & cRecordIDMask);
            const uint32_t Kind = static_cast<uint32_t>(Word >> cRecordKindShift);
            if (ID != 0 && Kind == cKindInode) {
                TFile File;
                if (ParseInode(ABuffer, ARootDirOnly, Value, Entry.ValLength, File)) {
                    File.FileInfo.FirstCluster = ID;
                    File.FileInfo.blnDeleted = ADeleted;
                    AFiles.push_back(std::move(File));
                    ++FAnalyseCurrent;
                }
            } else if (ID != 0 && Kind == cKindFileExtent) {
                TFileExtent Extent;
                Extent.ID = ID;
                // Remembers just where the extent records are. ReadFileExtents reads this leaf
                // again when the file's data are asked for.
                Extent.Blocks = {ANodeAddress};
                MergeFileExtent(Extent, AExtents);
            } else if (ID != 0 && Kind == cKindDirRecord && (!ARootDirOnly || ID == cRootDirectoryID) &&
                       Entry.ValLength >= cDirValueSize) {
                TDirEntry DirEntry;
                if (ParseDirRecord(ABuffer, Key, Entry.KeyLength, Value, DirEntry)) {
                    DirEntry.ParentID = ID;
                    // Kept in the order found; SortDirEntries orders them once the walk is done
                    // (inserting each at its place costs a shift per record in a big folder).
                    ADirEntries.push_back(std::move(DirEntry));
                }
            }
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
    // Progress counts inodes against the totals of the superblocks. Those may be too low, so the
    // share is cut at 1 before it is scaled to the walk's part of the bar.
    if (AProgress && FAnalyseTotal > 0)
        DoAnalyseProgressChanged(std::min(1.0, double(FAnalyseCurrent) / double(FAnalyseTotal)) * cWalkProgress);
}

// Walks the file-system tree below one block. Leaves go to ParseLeafRecords; inner nodes lead on,
// either by block address or through the object map. ADeleted is passed down, so whatever lies
// below an outdated version is listed as deleted.
void TAPFS::AnalyseTreeNode(PDriveInfo ADriveInfo, const TMap& AMap, int64_t ABlock, bool ARootDirOnly,
                            uint16_t ALevelBound, bool ADeleted, bool AProgress, TBtreeInfo& AInfo, TBytes& ABuffer,
                            TFileArray& AFiles, TFileExtents& AExtents, TDirEntries& ADirEntries)
{
    // A block shared by a new and an old version of the tree is parsed once, by whichever walk
    // comes first. The callers therefore start with the newest version, so that its records are
    // taken as live.
    if (IsBlockAnalysed(ABlock, true) || !ReadBlock(ADriveInfo, ABlock, ABuffer))
        return;
    TObjectHeader Header;
    ReadObjectHeader(ABuffer, 0, Header);
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    if (Header.ObjectType != cTypeRootNode && Header.ObjectType != cTypeNode)
        return;
    TNodeHeader Node;
    ReadNodeHeader(ABuffer, cObjectHeaderSize, Node);
    int64_t KeyAreaStart = 0;
    int64_t ValueAreaEnd = 0;
    if (Node.Level >= ALevelBound || !NodeAreas(ABuffer, Node, AInfo, KeyAreaStart, ValueAreaEnd))
        return;
    TBtreeTOCElements TOC;
    ReadTOC(ABuffer, cNodeData + Node.TableOffset, Node, AInfo, TOC);
    if (Node.Level == 0) {
        ParseLeafRecords(ABlock, ARootDirOnly, ABuffer, KeyAreaStart, ValueAreaEnd, TOC, ADeleted, AProgress, AFiles,
                         AExtents, ADirEntries);
        return;
    }
    // The children go through the one buffer of the walk: take them all before the first read.
    std::vector<int64_t> Children;
    Children.reserve(TOC.size());
    for (const TBtreeTOCElement& Entry : TOC) {
        const int64_t Value = ValueAreaEnd - int64_t(Entry.ValOffset);
        if (Value >= KeyAreaStart && Inside(Value, 8, ValueAreaEnd))
            Children.push_back(LE64(ABuffer, Value));
    }
    // In a tree with this flag the child values are block addresses; otherwise they are object
    // identifiers. The flag is taken before the recursion, which shares AInfo.
    const bool Physical = (AInfo.Flags & bfPhysical) != 0;
    TMap Versions;
    for (int64_t Child : Children) {
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
        if (Physical) {
            AnalyseTreeNode(ADriveInfo, AMap, Child, ARootDirOnly, Node.Level, ADeleted, AProgress, AInfo, ABuffer,
                            AFiles, AExtents, ADirEntries);
            continue;
        }
        FilterMap(Child, AMap, Versions);
        const TMap Own = Versions;
        // From the newest version to the oldest. Of three versions the last keeps the state handed
        // down and the other two are walked as deleted, which is how files of earlier transactions
        // are found.
        for (size_t I = Own.size(); I-- > 0;)
            AnalyseTreeNode(ADriveInfo, AMap, Own[I].Address, ARootDirOnly, Node.Level, ADeleted || I + 1 < Own.size(),
                            AProgress, AInfo, ABuffer, AFiles, AExtents, ADirEntries);
    }
}

// Walks one volume without touching the file list: the result holds raw object identifiers, and
// directory entries and extents are not yet applied to the files. It opens a further set of
// visited blocks and leaves it in place.
void TAPFS::WalkVolume(PDriveInfo ADriveInfo, size_t AVolume, bool ARootDirOnly, TTreeWalk& AResult)
try {
    AResult = TTreeWalk();
    if (ADriveInfo == nullptr || AVolume >= ADriveInfo->APFSInfo.Volumes.size())
        return;
    const TAPFSVolume& Volume = ADriveInfo->APFSInfo.Volumes[AVolume];
    OpenAnalysedBlocks();
    TMap Map;
    ReadObjectMap(ADriveInfo, Volume.MapID, Map);
    TMap Roots;
    FilterMap(Volume.RootID, Map, Roots);
    if (!ARootDirOnly)
        ReserveWalk(Volume, Map.size(), ADriveInfo->APFSInfo.BlockSize, AResult);
    TBtreeInfo Info;
    TBytes Buffer;
    for (size_t I = Roots.size(); I-- > 0;)
        AnalyseTreeNode(ADriveInfo, Map, Roots[I].Address, ARootDirOnly, cMaxLevels, I + 1 < Roots.size(), false, Info,
                        Buffer, AResult.Files, AResult.Extents, AResult.DirEntries);
    SortDirEntries(AResult.DirEntries);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Container-wide numbers of the volumes' identifiers
// ---------------------------------------------------------------------------------------------

int64_t TAPFS::GetNewID(PDriveInfo ADriveInfo, size_t AVolume, int64_t AObjectID, bool AAdd)
{
    // Gives an identifier of one volume a number unique in the container, since volumes reuse the
    // same object identifiers. The number is the count of entries over all volumes: with 3 and 2
    // entries, the next is 5. Numbers stay unique as long as entries are not removed. Without AAdd
    // this is a plain lookup that gives -1 for an unknown identifier.
    if (ADriveInfo == nullptr || AVolume >= ADriveInfo->APFSInfo.Volumes.size())
        return -1;
    std::lock_guard<std::mutex> Guard(FIDLock);
    std::vector<TAPFSID>& IDs = ADriveInfo->APFSInfo.Volumes[AVolume].IDs;
    const auto Place =
        std::lower_bound(IDs.begin(), IDs.end(), AObjectID, [](const TAPFSID& A, int64_t B) { return A.ObjectID < B; });
    if (Place != IDs.end() && Place->ObjectID == AObjectID)
        return Place->NewID;
    if (!AAdd)
        return -1;
    size_t Total = 0;
    for (const TAPFSVolume& Volume : ADriveInfo->APFSInfo.Volumes)
        Total += Volume.IDs.size();
    const int64_t NewID = int64_t(Total);
    IDs.insert(Place, {AObjectID, NewID});
    // The reverse index is extended just when it was complete for this drive; otherwise
    // FindObjectID notices the difference in counts and builds it again.
    if (FIDIndex.DriveInfo == ADriveInfo && FIDIndex.Entries == Total) {
        FIDIndex.ByNewID.emplace(NewID, std::make_pair(AVolume, AObjectID));
        ++FIDIndex.Entries;
    }
    return NewID;
}

// Fills the reverse table from number to volume and object. It takes no lock itself: FIDLock has
// to be held by the caller.
void TAPFS::BuildIDIndex(const TDriveInfo* ADriveInfo)
{
    FIDIndex = TIDIndex();
    FIDIndex.DriveInfo = ADriveInfo;
    const std::vector<TAPFSVolume>& Volumes = ADriveInfo->APFSInfo.Volumes;
    for (size_t V = 0; V < Volumes.size(); ++V) {
        FIDIndex.Entries += Volumes[V].IDs.size();
        // The first entry that carries a number wins, as a search in volume and table order finds.
        for (const TAPFSID& ID : Volumes[V].IDs)
            FIDIndex.ByNewID.emplace(ID.NewID, std::make_pair(V, ID.ObjectID));
    }
}

// The way back from a listed file's number to its volume and object identifier. AVolume and
// AObjectID are written just on success.
bool TAPFS::FindObjectID(const TDriveInfo* ADriveInfo, int64_t ANewID, size_t& AVolume, int64_t& AObjectID)
try {
    if (ADriveInfo == nullptr || ANewID < 0)
        return false;
    std::lock_guard<std::mutex> Guard(FIDLock);
    const std::vector<TAPFSVolume>& Volumes = ADriveInfo->APFSInfo.Volumes;
    size_t Total = 0;
    for (const TAPFSVolume& Volume : Volumes)
        Total += Volume.IDs.size();
    // The tables are the truth (they may have been loaded or read anew): an index that does not
    // agree with them is built again.
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
        // Drive and count may agree although the tables were replaced by others of the same
        // length. So a miss or a failed check in the first round leads to one rebuild, and the
        // second round's answer is final.
        if (Attempt > 0 || FIDIndex.DriveInfo != ADriveInfo || FIDIndex.Entries != Total)
            BuildIDIndex(ADriveInfo);
        const auto Found = FIDIndex.ByNewID.find(ANewID);
        if (Found == FIDIndex.ByNewID.end()) {
            if (Attempt > 0 || FIDIndex.Entries != Total)
                return false;
            continue;
        }
        const auto [Volume, ObjectID] = Found->second;
        if (Volume < Volumes.size()) {
            const std::vector<TAPFSID>& IDs = Volumes[Volume].IDs;
            const auto Place = std::lower_bound(IDs.begin(), IDs.end(), ObjectID,
                                                [](const TAPFSID& A, int64_t B) { return A.ObjectID < B; });
            // The hit is compared with the table itself, because the index might stem from earlier
            // contents.
            if (Place != IDs.end() && Place->ObjectID == ObjectID && Place->NewID == ANewID) {
                AVolume = Volume;
                AObjectID = ObjectID;
                return true;
            }
        }
    }
    return false;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Used for the icon alone. Deleted folders and plain files do not count, and three well-known
// names are accepted besides those that the file list recognises.
bool TAPFS::IsTrashFolder(const TFile& AFile)
{
    if (AFile.FileInfo.blnDeleted || !AFile.FileInfo.blnFolder)
        return false;
    if (Files != nullptr && Files->IsRecycleBin(AFile, 2))
        return true;
    const std::string& Name = AFile.FileInfo.strName;
    return Name == ".Trash" || Name == ".Trashes" || Name == "$RECYCLE.BIN";
}

// ---------------------------------------------------------------------------------------------
// File list and analysis
// ---------------------------------------------------------------------------------------------

void TAPFS::ApplyDirEntries(TFileArray& AFiles, TDirEntries& ADirEntries)
{
    // Completes files from the directory entries. It needs the entries sorted by identifier and
    // the files still under their raw object identifiers, so it has to run before FinishFileList.
    // A name or creation time that the inode supplied is kept.
    for (TFile& File : AFiles) {
        const auto Entry = std::lower_bound(ADirEntries.begin(), ADirEntries.end(), File.FileInfo.FirstCluster,
                                            [](const TDirEntry& A, int64_t B) { return A.ID < B; });
        if (Entry != ADirEntries.end() && Entry->ID == File.FileInfo.FirstCluster) {
            if (File.FileInfo.strName.empty())
                File.FileInfo.strName = Entry->Name;
            if (File.FileInfo.TimeStamp.dtCreated == 0)
                File.FileInfo.TimeStamp.dtCreated = Entry->dtAdded;
            // Here the flag means used, not deleted on disk: entries left without it have no inode
            // and are added on their own later.
            Entry->Deleted = true;
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Gives each file the tree leaves that hold its extent records. With AOnlyIfEmpty a file that
// already has leaves keeps just those; otherwise new ones are added without doubles.
void TAPFS::ApplyFileExtents(TFileArray& AFiles, TFileExtents& AExtents, bool AOnlyIfEmpty)
{
    for (TFile& File : AFiles) {
        const auto Entry = std::lower_bound(AExtents.begin(), AExtents.end(), File.FileInfo.FirstCluster,
                                            [](const TFileExtent& A, int64_t B) { return A.ID < B; });
        if (Entry != AExtents.end() && Entry->ID == File.FileInfo.FirstCluster) {
            std::vector<int64_t>& Nodes = File.FileInfo.FirstClusters;
            if (!Entry->Blocks.empty() && !(AOnlyIfEmpty && !Nodes.empty()))
                for (int64_t Block : Entry->Blocks)
                    if (std::find(Nodes.begin(), Nodes.end(), Block) == Nodes.end())
                        Nodes.push_back(Block);
            Entry->Deleted = true;
            // Once emptied, the entry gives nothing to a later file of the same identifier. In a
            // walk the newest version comes first, so that one receives the leaves.
            Entry->Blocks.clear();
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Turns a volume's raw list into the listed form: nameless files and the root's own inode drop
// out, and identifiers and parents become container-wide numbers. It may run just once per file,
// since a second pass would take the new numbers for object identifiers. Steps that match by
// object identifier have to come before it.
void TAPFS::FinishFileList(PDriveInfo ADriveInfo, size_t AVolume, TFileArray& AFiles, TFile* AVolumeFolder)
{
    // The parent under which the volume's top entries hang. MakeVolumeRoot gave its folder this
    // same number.
    const int64_t RootID = GetNewID(ADriveInfo, AVolume, cRootDirectoryID, true);
    bool RootTimesTaken = false;
    size_t Kept = 0;
    for (size_t I = 0; I < AFiles.size(); ++I) {
        TFile& File = AFiles[I];
        if (TrimText(File.FileInfo.strName).empty())
            continue;
        if (File.FileInfo.FirstCluster == cRootDirectoryID) {
            // The root's times go to the volume's folder; the newest version of the root comes
            // first (the walk takes the newest tree first).
            if (!RootTimesTaken) {
                RootTimesTaken = true;
                if (AVolumeFolder != nullptr) {
                    AVolumeFolder->FileInfo.TimeStamp = File.FileInfo.TimeStamp;
                } else if (Drives != nullptr && Files != nullptr) {
                    TEngineWriteLock Lock;
                    // Without a folder passed in, the volume's folder is already in the file list
                    // and is found among the top entries of the drive by its number.
                    for (int64_t Index : Drives->GetParentClusters(ADriveInfo, cRootCluster)) {
                        if (Files->IsWrongNumber(Index))
                            continue;
                        TFile& Folder = Files->List[size_t(Index)];
                        if (Folder.FileInfo.FirstCluster == RootID) {
                            Folder.FileInfo.TimeStamp = File.FileInfo.TimeStamp;
                            break;
                        }
                    }
                }
            }
            continue;
        }
        // The private directory is placed directly under the volume's folder, whatever parent its
        // inode names.
        if (File.FileInfo.FirstCluster == cPrivateDirectoryID) {
            File.FileInfo.FirstCluster = GetNewID(ADriveInfo, AVolume, cPrivateDirectoryID, true);
            File.ParentCluster = RootID;
        } else {
            File.FileInfo.FirstCluster = GetNewID(ADriveInfo, AVolume, File.FileInfo.FirstCluster, true);
            File.ParentCluster = GetNewID(ADriveInfo, AVolume, File.ParentCluster, true);
            if (IsTrashFolder(File))
                File.FileInfo.IconIndex = StandardIcons.RecycleBin;
        }
        // Files are moved forward over the dropped ones; a file already in its place is not moved
        // onto itself.
        if (Kept != I)
            AFiles[Kept] = std::move(File);
        ++Kept;
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
    }
    // After a stop the files not yet numbered go too.
    AFiles.resize(Kept);
}

// Builds the folder that stands for a volume at the top of the drive. Its number is that of object
// 2, the root directory, so files whose parent is 2 fall below it once FinishFileList has
// renumbered them.
TFile TAPFS::MakeVolumeRoot(PDriveInfo ADriveInfo, size_t AVolume, int32_t ADriveNumber, bool ADeleted)
{
    TFile Result;
    if (Files != nullptr) {
        Files->ClearInfo(Result.FileInfo, ADriveNumber);
    } else {
        Result.FileInfo = TFileInfo();
        Result.FileInfo.aDriveNumber = ADriveNumber;
    }
    const TAPFSVolume& Volume = ADriveInfo->APFSInfo.Volumes[AVolume];
    Result.ParentCluster = cRootCluster;
    Result.FileInfo.blnFolder = true;
    Result.FileInfo.blnDeleted = ADeleted;
    Result.FileInfo.FirstCluster = GetNewID(ADriveInfo, AVolume, cRootDirectoryID, true);
    // The folder's size is the space that the volume occupies: 1000 blocks of 4096 bytes show as
    // 4,096,000. A count that is negative or overflows shows as 0.
    int64_t Size = 0;
    if (Volume.AllocBlockCount < 0 ||
        __builtin_mul_overflow(Volume.AllocBlockCount, int64_t(ADriveInfo->APFSInfo.BlockSize), &Size))
        Size = 0;
    Result.FileInfo.aSize = Size;
    Result.FileInfo.DefaultSize = Size;
    if (TIconLookup* Icons = GetIconLookup())
        Result.FileInfo.IconIndex = Icons->GetStandardIcon(itDrive, false);
    Result.FileInfo.strName =
        !Volume.VolumeName.empty() ? Volume.VolumeName : FormatText(Lang::e_Drives[21], {std::to_string(AVolume)});
    return Result;
}

void TAPFS::AddVolumeRoot(int32_t ADriveNumber, size_t AVolume, bool ADeleted)
{
    const TFile Root = MakeVolumeRoot(&Drives->List[size_t(ADriveNumber)], AVolume, ADriveNumber, ADeleted);
    Files->Add(Root.FileInfo, cRootCluster, true);
}

// Lists one volume in the global file list: its folder first, then the walk over all versions of
// its root, newest first, then the names, extent leaves and numbers, and last the files. The set
// of visited blocks stays open afterwards, because ScanVolume and AddVolumeToScan use it.
void TAPFS::AnalyseVolume(int32_t ADriveNumber, size_t AVolume, bool ADeleted, bool AProgress)
{
    AddVolumeRoot(ADriveNumber, AVolume, ADeleted);
    OpenAnalysedBlocks();
    PDriveInfo Drive = &Drives->List[size_t(ADriveNumber)];
    TAPFSVolume Volume;
    Volume.MapID = Drive->APFSInfo.Volumes[AVolume].MapID;
    Volume.RootID = Drive->APFSInfo.Volumes[AVolume].RootID;
    Volume.FilesCount = Drive->APFSInfo.Volumes[AVolume].FilesCount;
    Volume.FoldersCount = Drive->APFSInfo.Volumes[AVolume].FoldersCount;
    TMap Map;
    ReadObjectMap(Drive, Volume.MapID, Map);
    TMap Roots;
    FilterMap(Volume.RootID, Map, Roots);
    if (Roots.empty())
        return;
    TTreeWalk Walk;
    ReserveWalk(Volume, Map.size(), Drive->APFSInfo.BlockSize, Walk);
    TBtreeInfo Info;
    TBytes Buffer;
    for (size_t I = Roots.size(); I-- > 0;) {
        AnalyseTreeNode(Drive, Map, Roots[I].Address, false, cMaxLevels, ADeleted || I + 1 < Roots.size(), AProgress,
                        Info, Buffer, Walk.Files, Walk.Extents, Walk.DirEntries);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
    // The order matters: the binary search needs sorted entries, and both apply steps compare raw
    // identifiers, which FinishFileList replaces.
    SortDirEntries(Walk.DirEntries);
    ApplyDirEntries(Walk.Files, Walk.DirEntries);
    ApplyFileExtents(Walk.Files, Walk.Extents, true);
    Drive = &Drives->List[size_t(ADriveNumber)];
    FinishFileList(Drive, AVolume, Walk.Files, nullptr);
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    // In a full search the list's own test keeps an entry from being added twice.
    const bool ListTests = IsFullPartRecAnalyse();
    // Live files are added in the first pass and deleted ones in the second. The test below thus
    // sees the live ones already in the list and drops an old version that equals one of them.
    for (int Deleted = 0; Deleted < 2; ++Deleted)
        for (TFile& File : Walk.Files) {
            if (File.FileInfo.blnDeleted != (Deleted == 1))
                continue;
            File.FileInfo.aDriveNumber = ADriveNumber;
            if (Deleted == 1 && !ListTests && Files->IsAdded(File.FileInfo, File.ParentCluster))
                continue;
            // Each entry is added once (its deleted flag picks the pass): the list takes it over.
            Files->Add(std::move(File.FileInfo), File.ParentCluster, true);
        }
}

// Adds up the expected entries for the progress, then lists the volumes in order. The 2 per volume
// keeps the total above zero when the superblock counts are 0.
void TAPFS::AnalyseVolumes(int32_t ADriveNumber)
{
    FAnalyseTotal = 0;
    for (const TAPFSVolume& Volume : Drives->List[size_t(ADriveNumber)].APFSInfo.Volumes) {
        // Only a divisor of the progress: counts from the disk are bounded, not trusted.
        const int64_t Count = std::clamp<int64_t>(Volume.FilesCount, 0, int64_t(1) << 40) +
                              std::clamp<int64_t>(Volume.FoldersCount, 0, int64_t(1) << 40) + 2;
        FAnalyseTotal += Count;
    }
    const size_t Count = Drives->List[size_t(ADriveNumber)].APFSInfo.Volumes.size();
    for (size_t I = 0; I < Count; ++I) {
        AnalyseVolume(ADriveNumber, I, false, true);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Starts a run with no visited blocks and forgets what is cached for this drive. It must come
// after GetDriveInfo, which uses the visited sets itself and may replace the identifier tables.
void TAPFS::DoBeforeAnalyse(PDriveInfo ADriveInfo)
{
    FAnalyseTotal = 0;
    FAnalyseCurrent = 0;
    FAnalysedBlocks.clear();
    // The drive's numbers are given anew: a cached file's number may name another file now.
    {
        // The cached extent list is found by drive and file number, and such a number can soon
        // stand for another file.
        std::lock_guard<std::mutex> Guard(FDataLock);
        if (FLastDataExtents.DriveInfo == ADriveInfo)
            FLastDataExtents = TLastDataExtents();
    }
    std::lock_guard<std::mutex> Guard(FIDLock);
    if (FIDIndex.DriveInfo == ADriveInfo)
        FIDIndex = TIDIndex();
}

void TAPFS::DoAfterAnalyse(PDriveInfo)
{
    FAnalyseTotal = 0;
    FAnalyseCurrent = 0;
    FAnalysedBlocks.clear();
    // While a partition search runs its slots are not empty, and the file index is kept for the
    // next sectors. In a plain analysis it is dropped here.
    if (FPartRecAddedVolumes.empty()) {
        FFileIndex.clear();
        FFileIndexCount = 0;
        FFileIndexList = nullptr;
    }
}

// Analyses a whole drive: the container is read, the volumes are listed, and then the blocks
// around them are scanned for leaves that no tree reaches any more. The scan needs the visited
// sets of the walks, so both lie between DoBeforeAnalyse and DoAfterAnalyse.
void TAPFS::AnalyseSystem(int32_t ADriveNumber)
try {
    // Failures that a walk below swallows leave the analysis incomplete.
    const int64_t Failures = AnalyseFailureCount();
    if (Drives == nullptr || Files == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    DoAnalyseProgressChanged(0);
    PDriveInfo Drive = &Drives->List[size_t(ADriveNumber)];
    // Set early so that each early end, stop or failure leaves the drive marked as partly
    // analysed.
    Drive->Analysed = aiPartial;
    if (!GetDriveInfo(Drive))
        return;
    DoBeforeAnalyse(Drive);
    // Its destructor runs on every way out, including a stop or an exception, so the state of the
    // run is cleared in any case.
    struct TAfter
    {
        TAPFS* Reader;
        PDriveInfo Drive;
        ~TAfter() { Reader->DoAfterAnalyse(Drive); }
    } After{this, Drive};
    AnalyseVolumes(ADriveNumber);
    if (ContinueAnalyse)
        ScanVolumes(ADriveNumber);
    // Exceptions caught inside the walks do not reach this method; comparing the failure count is
    // how it learns of them.
    if (ContinueAnalyse && AnalyseFailureCount() == Failures) {
        Drives->List[size_t(ADriveNumber)].Analysed = aiFull;
        DoAnalyseProgressChanged(1);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Lists one volume into AResult without using the global file list: the volume's folder and then
// its files, each offered to OnFilesGotten as an array of one. Files carry drive number -1 here.
void TAPFS::ListVolume(PDriveInfo ADriveInfo, size_t AVolume, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten,
                       TFileArray& AResult, bool& AStop)
{
    AResult.push_back(MakeVolumeRoot(ADriveInfo, AVolume, -1, false));
    const size_t FolderIndex = AResult.size() - 1;
    OpenAnalysedBlocks();
    const TAPFSVolume& Volume = ADriveInfo->APFSInfo.Volumes[AVolume];
    TMap Map;
    ReadObjectMap(ADriveInfo, Volume.MapID, Map);
    TMap Roots;
    FilterMap(Volume.RootID, Map, Roots);
    if (Roots.empty())
        return;
    // The newest version of the root, as the analysis shows it live.
    TTreeWalk Walk;
    if (!ARootDirOnly)
        ReserveWalk(Volume, Map.size(), ADriveInfo->APFSInfo.BlockSize, Walk);
    TBtreeInfo Info;
    TBytes Buffer;
    // Just the newest root is walked, in contrast to AnalyseVolume. Below it, inner nodes may
    // still lead to older versions, whose files are marked as deleted.
    AnalyseTreeNode(ADriveInfo, Map, Roots.back().Address, ARootDirOnly, cMaxLevels, false, false, Info, Buffer,
                    Walk.Files, Walk.Extents, Walk.DirEntries);
    SortDirEntries(Walk.DirEntries);
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    ApplyDirEntries(Walk.Files, Walk.DirEntries);
    ApplyFileExtents(Walk.Files, Walk.Extents, true);
    // The volume's folder is in AResult and not in the global list, so it is passed in to receive
    // the root's times.
    FinishFileList(ADriveInfo, AVolume, Walk.Files, &AResult[FolderIndex]);
    if (FolderIndex == 0) {
        // The first volume: the walk's list becomes the result, behind the volume's folder, so
        // that the entries are not moved into memory of their own once more.
        TFile Folder = std::move(AResult[0]);
        AResult.swap(Walk.Files);
        AResult.insert(AResult.begin(), std::move(Folder));
        for (size_t I = 1; I < AResult.size(); ++I) {
            if (OnFilesGotten)
                OnFilesGotten(ADriveInfo, TFileArray{AResult[I]}, AStop);
            ProcessMessages();
            if (!ContinueAnalyse || AStop) {
                // The result ends with the last entry handed on, as it does for a later volume.
                AResult.resize(I + 1);
                return;
            }
        }
        return;
    }
    AResult.reserve(AResult.size() + Walk.Files.size());
    for (TFile& File : Walk.Files) {
        AResult.push_back(std::move(File));
        if (OnFilesGotten)
            OnFilesGotten(ADriveInfo, TFileArray{AResult.back()}, AStop);
        ProcessMessages();
        if (!ContinueAnalyse || AStop)
            return;
    }
}

// Reads the container anew and appends each volume's listing to AResult. The guard object clears
// the walk's state on every way out, as in AnalyseSystem.
void TAPFS::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten)
try {
    if (ADriveInfo == nullptr || !GetDriveInfo(ADriveInfo))
        return;
    DoBeforeAnalyse(ADriveInfo);
    struct TAfter
    {
        TAPFS* Reader;
        PDriveInfo Drive;
        ~TAfter() { Reader->DoAfterAnalyse(Drive); }
    } After{this, ADriveInfo};
    bool Stop = false;
    for (size_t I = 0; I < ADriveInfo->APFSInfo.Volumes.size(); ++I)
        ListVolume(ADriveInfo, I, ARootDirOnly, OnFilesGotten, AResult, Stop);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Deleted entries: the scan for orphaned leaves
// ---------------------------------------------------------------------------------------------

bool TAPFS::IsBlockOfAnyVolume(int64_t ABlock) const
{
    // Looks through the sets of all volumes, because a leaf reached from one volume's tree is no
    // orphan for another.
    for (const TAnalysedBlockSet& Set : FAnalysedBlocks)
        if (Set.Blocks.count(ABlock) != 0)
            return true;
    return false;
}

// Tests one block of the scan for an orphaned leaf and parses it with its records marked as
// deleted. The result is true just when AFiles is not empty; extent leaves and directory entries
// are gathered even when it is false, and wait in the caller's lists for a later file.
bool TAPFS::TryLeafNode(const TBytes& ABuffer, int64_t AOffset, int64_t ABlock, size_t, TFileArray& AFiles,
                        TFileExtents& AExtents, TDirEntries& ADirEntries)
{
    TObjectHeader Header;
    ReadObjectHeader(ABuffer, AOffset, Header);
    if (Header.ObjectType != cTypeNode || Header.SubType != cSubTypeFileSystemTree)
        return false;
    TNodeHeader Node;
    ReadNodeHeader(ABuffer, AOffset + cObjectHeaderSize, Node);
    // Leaves that a tree walk or an earlier find of this scan has taken are left out.
    if (Node.Level != 0 || IsBlockOfAnyVolume(ABlock) || !Inside(AOffset, cScanNodeSize, int64_t(ABuffer.size())))
        return false;
    // The node on its own: its areas end 4096 bytes after its start, whatever the block size.
    const TBytes Copy(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + cScanNodeSize);
    TBtreeInfo Info;
    int64_t KeyAreaStart = 0;
    int64_t ValueAreaEnd = 0;
    if (!NodeAreas(Copy, Node, Info, KeyAreaStart, ValueAreaEnd))
        return false;
    TBtreeTOCElements TOC;
    ReadTOC(Copy, cNodeData + Node.TableOffset, Node, Info, TOC);
    ParseLeafRecords(ABlock, false, Copy, KeyAreaStart, ValueAreaEnd, TOC, true, false, AFiles, AExtents, ADirEntries);
    return !AFiles.empty();
}

// Asks for each volume in turn whether a file with this parent, identifier and name is already
// listed. The lookups do not create numbers: an identifier without a number cannot belong to a
// listed file.
bool TAPFS::IsDirEntryAdded(int32_t ADriveNumber, int64_t AParentID, int64_t AID, const std::string& AName,
                            size_t& AVolume)
{
    PDriveInfo Drive = &Drives->List[size_t(ADriveNumber)];
    for (size_t I = 0; I < Drive->APFSInfo.Volumes.size(); ++I) {
        const int64_t ID = GetNewID(Drive, I, AID, false);
        const int64_t Parent = GetNewID(Drive, I, AParentID, false);
        if (ID >= 0 && Parent >= 0 && FindFileIndex(ADriveNumber, Parent, ID, AName) >= 0) {
            AVolume = I;
            return true;
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return false;
    }
    return false;
}

// Removes finds that the list already has. It compares object identifiers and so has to run before
// FinishFileList renumbers the files.
void TAPFS::DropKnownFiles(int32_t ADriveNumber, TFileArray& AFiles)
{
    size_t Kept = 0;
    for (size_t I = 0; I < AFiles.size(); ++I) {
        size_t Volume = 0;
        if (IsDirEntryAdded(ADriveNumber, AFiles[I].ParentCluster, AFiles[I].FileInfo.FirstCluster,
                            AFiles[I].FileInfo.strName, Volume))
            continue;
        if (Kept != I)
            AFiles[Kept] = std::move(AFiles[I]);
        ++Kept;
    }
    AFiles.resize(Kept);
}

// Expects files already renumbered by FinishFileList and adds those that the list's own test does
// not know.
void TAPFS::AddDeletedFiles(int32_t ADriveNumber, TFileArray& AFiles)
{
    for (TFile& File : AFiles) {
        File.FileInfo.blnDeleted = true;
        File.FileInfo.aDriveNumber = ADriveNumber;
        if (!Files->IsAdded(File.FileInfo, File.ParentCluster))
            Files->Add(File.FileInfo, File.ParentCluster, true);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Adds deleted files of which just the directory entry was found: name, parent, kind and time, but
// no size and no data. Entries that ApplyDirEntries matched, the two fixed directories and entries
// already listed are passed over.
void TAPFS::AddUnmatchedDirEntries(int32_t ADriveNumber, size_t AVolume, TDirEntries& ADirEntries)
{
    for (const TDirEntry& Entry : ADirEntries) {
        size_t Volume = 0;
        if (Entry.Deleted || TrimText(Entry.Name).empty() || Entry.ID == cRootDirectoryID ||
            Entry.ID == cPrivateDirectoryID ||
            IsDirEntryAdded(ADriveNumber, Entry.ParentID, Entry.ID, Entry.Name, Volume)) {
            ProcessMessages();
            if (!ContinueAnalyse)
                return;
            continue;
        }
        PDriveInfo Drive = &Drives->List[size_t(ADriveNumber)];
        TFileInfo Info;
        Files->ClearInfo(Info, ADriveNumber);
        Info.blnDeleted = true;
        // Parent and file get numbers even when the parent is unknown so far, so a folder found
        // later under the same identifier becomes its parent.
        const int64_t Parent = GetNewID(Drive, AVolume, Entry.ParentID, true);
        Info.FirstCluster = GetNewID(Drive, AVolume, Entry.ID, true);
        Info.blnFolder = Entry.FileType == ftDirectory;
        Info.strName = Entry.Name;
        Info.TimeStamp.dtCreated = Entry.dtAdded;
        if (!Files->IsAdded(Info, Parent))
            Files->Add(Info, Parent, true);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Looks for orphaned leaves in a window around the volume's tree and adds what they hold as
// deleted files. It needs the volume's set of visited blocks, both to find the window's start and
// to leave out known leaves; without a visited block there is nothing to go by and the volume is
// skipped.
void TAPFS::ScanVolume(int32_t ADriveNumber, size_t AVolume)
try {
    if (AVolume >= FAnalysedBlocks.size() || FAnalysedBlocks[AVolume].Blocks.empty())
        return;
    PDriveInfo Drive = &Drives->List[size_t(ADriveNumber)];
    const int32_t Sector = SectorSize(Drive);
    const int64_t BlockSize = Drive->APFSInfo.BlockSize;
    if (!UsableBlockSize(uint32_t(BlockSize), Sector))
        return;
    const size_t VolumeCount = Drive->APFSInfo.Volumes.size();
    // E blocks in one read of 256 sectors, C reads: about 131,072 blocks.
    const int64_t E = std::max<int64_t>(1, int64_t(Sector) * cChunkSectors / BlockSize);
    // With 512-byte sectors and 4 KiB blocks E is 512 x 256 / 4096 = 32 and C is 131072 / 32 =
    // 4096. With 4096-byte sectors E is 256 and C is 512. The window is 131,072 blocks in both
    // cases.
    const int64_t C = std::max<int64_t>(1, cScanWindowBlocks / E);
    const TAnalysedBlockSet& Visited = FAnalysedBlocks[AVolume];
    const int64_t Lowest = *std::min_element(Visited.Blocks.begin(), Visited.Blocks.end());
    // If the lowest visited block is 5000 the window starts at 2952; if it is 1000 it starts at 0.
    const int64_t Start = std::max<int64_t>(0, Lowest - cScanLeadBlocks);
    // Nothing is read past the container's end.
    int64_t WindowBlocks = C * E;
    if (Drive->APFSInfo.TotalBlockCount > 0)
        WindowBlocks = std::min(WindowBlocks, std::max<int64_t>(0, Drive->APFSInfo.TotalBlockCount - Start));
    // The window is read in requests of whole reads of E blocks, about 4 MiB each.
    const int64_t ReadsPerRequest = std::max<int64_t>(1, cScanRequestBytes / (E * BlockSize));
    // For E = 32 and 4 KiB blocks one read is 128 KiB, so a request joins 32 of them and covers
    // 1024 blocks.
    const int64_t RequestBlocks = ReadsPerRequest * E;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, RequestBlocks * BlockSize))
        return;
    TTreeWalk Work;
    int64_t Misses = 0;
    // The blocks [BufferFirst, BufferFirst + BufferBlocks) of the window are in the buffer.
    int64_t BufferFirst = 0;
    int64_t BufferBlocks = 0;
    // Loads blocks of the window into the buffer. Clearing it first makes an unreadable stretch
    // look like blocks without a leaf, so the scan goes on behind it. The drive record is fetched
    // anew for each request.
    const auto Fill = [&](int64_t AFirst, int64_t ACount) {
        std::fill(Buffer.begin(), Buffer.begin() + ACount * BlockSize, uint8_t(0));
        PDriveInfo Current = &Drives->List[size_t(ADriveNumber)];
        const int64_t FirstSector = BlockToSector(Current, Start + AFirst);
        if (FirstSector < 0)
            return false;
        ReadSectors(Current, Current->FirstSector + FirstSector, ACount * BlockSize / Sector, Buffer);
        BufferFirst = AFirst;
        BufferBlocks = ACount;
        return true;
    };
    // Read J covers the window's blocks J x E .. J x E + E - 1.
    for (int64_t J = 0; J * E < WindowBlocks; ++J) {
        DoAnalyseProgressChanged(cWalkProgress +
                                 (1 - cWalkProgress) * (double(AVolume) + double(J) / double(C)) / double(VolumeCount));
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
        const int64_t ReadFirst = J * E;
        const int64_t ReadBlocks = std::min(E, WindowBlocks - ReadFirst);
        for (int64_t K = 0; K < ReadBlocks; ++K) {
            const int64_t At = ReadFirst + K;
            // The buffer outlasts several reads of E blocks and is filled again just when the
            // wanted block is outside it.
            if (At < BufferFirst || At >= BufferFirst + BufferBlocks) {
                // After the run of misses only a read's first block is tested: read that alone.
                const int64_t Count = Misses >= cScanMissLimit ? 1 : std::min(RequestBlocks, WindowBlocks - At);
                if (!Fill(At, Count))
                    return;
            }
            const int64_t Block = Start + At;
            bool SkipRest = false;
            if (TryLeafNode(Buffer, (At - BufferFirst) * BlockSize, Block, AVolume, Work.Files, Work.Extents,
                            Work.DirEntries)) {
                Misses = 0;
                // A new find belongs to the volume being scanned.
                TAnalysedBlockSet& Own = FAnalysedBlocks[AVolume];
                // The block joins the known ones, so that the scan of another volume does not take
                // the same leaf again.
                if (Own.Blocks.insert(Block).second)
                    Own.Order.push_back(Block);
                // A find goes through the whole chain at once: sort, names, extent leaves,
                // dropping of known files, renumbering, adding. Known files are dropped while the
                // files still have their object identifiers; the adding needs the new numbers.
                SortDirEntries(Work.DirEntries);
                ApplyDirEntries(Work.Files, Work.DirEntries);
                ApplyFileExtents(Work.Files, Work.Extents, false);
                DropKnownFiles(ADriveNumber, Work.Files);
                FinishFileList(&Drives->List[size_t(ADriveNumber)], AVolume, Work.Files, nullptr);
                AddDeletedFiles(ADriveNumber, Work.Files);
                Work.Files.clear();
                // Extent leaves and directory entries without a file are carried from leaf to
                // leaf, because their inode may turn up later. Past 8192 the extents are dropped
                // and the directory entries are added as files of their own.
                if (Work.Extents.size() > cScanListLimit)
                    Work.Extents.clear();
                if (Work.DirEntries.size() > cScanListLimit) {
                    AddUnmatchedDirEntries(ADriveNumber, AVolume, Work.DirEntries);
                    Work.DirEntries.clear();
                }
                ProcessMessages();
                if (!ContinueAnalyse)
                    return;
            } else {
                Work.Files.clear();
                // After 8192 misses in a row each read is left after its first block, so with E =
                // 32 one block in 32 is tested. The next find sets the count back and full testing
                // resumes.
                SkipRest = ++Misses >= cScanMissLimit;
            }
            if (SkipRest)
                break;
        }
    }
    // What never met an inode during the scan is added by name alone.
    AddUnmatchedDirEntries(ADriveNumber, AVolume, Work.DirEntries);
} catch (...) {
    NoteAnalyseFailure();
}

void TAPFS::ScanVolumes(int32_t ADriveNumber)
{
    const size_t Count = Drives->List[size_t(ADriveNumber)].APFSInfo.Volumes.size();
    for (size_t I = 0; I < Count; ++I) {
        ScanVolume(ADriveNumber, I);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// File data, fragments and size on disk
// ---------------------------------------------------------------------------------------------

void TAPFS::ParseExtentNode(const TBytes& ABuffer, uint32_t ABlockSize, int64_t AObjectID, TExtents& AExtents)
{
    // Takes one file's extent records from a leaf and appends them to AExtents. Nodes of another
    // type or level are passed over, so an outdated leaf address whose block was reused adds
    // nothing.
    TObjectHeader Header;
    ReadObjectHeader(ABuffer, 0, Header);
    if ((Header.ObjectType != cTypeRootNode && Header.ObjectType != cTypeNode) || ABlockSize == 0)
        return;
    TNodeHeader Node;
    ReadNodeHeader(ABuffer, cObjectHeaderSize, Node);
    TBtreeInfo Info;
    int64_t KeyAreaStart = 0;
    int64_t ValueAreaEnd = 0;
    if (Node.Level != 0 || !NodeAreas(ABuffer, Node, Info, KeyAreaStart, ValueAreaEnd))
        return;
    TBtreeTOCElements TOC;
    ReadTOC(ABuffer, cNodeData + Node.TableOffset, Node, Info, TOC);
    for (const TBtreeTOCElement& Entry : TOC) {
        const int64_t Key = KeyAreaStart + Entry.KeyOffset;
        const int64_t Value = ValueAreaEnd - int64_t(Entry.ValOffset);
        if (Entry.KeyLength < cExtentKeySize || Entry.ValLength < cExtentValueSize ||
            !Inside(Key, Entry.KeyLength, ValueAreaEnd) || Value < KeyAreaStart ||
            !Inside(Value, Entry.ValLength, ValueAreaEnd))
            continue;
        const uint64_t Word = LE(ABuffer, Key, 8);
        if (int64_t(Word & cRecordIDMask) != AObjectID || (Word >> cRecordKindShift) != cKindFileExtent)
            continue;
        TExtent Extent;
        Extent.FileOffset = LE64(ABuffer, Key + cExtentKeyOffset);
        const uint64_t Length = LE(ABuffer, Value + cExtentValueLength, 8) & cExtentLengthMask;
        Extent.Block = LE64(ABuffer, Value + cExtentValueBlock);
        // Rounded up to whole blocks: 5000 bytes in blocks of 4096 make 2. The length has at most
        // 56 bits, so the sum cannot overflow.
        Extent.Count = int64_t((Length + ABlockSize - 1) / ABlockSize);
        if (Extent.FileOffset >= 0)
            AExtents.push_back(Extent);
    }
}

// Turns the loose records into a list without gaps: sorted by file offset, with holes filled in,
// and with the first logical block of each piece in StartBlocks for the binary search of
// FindBlock. An overflow ends the list at the last piece that fitted.
void TAPFS::FinishExtents(uint32_t ABlockSize, TExtents& AExtents, TExtentList& AResult)
{
    AResult = TExtentList();
    if (ABlockSize == 0)
        return;
    // One extent per offset, the first one found.
    std::stable_sort(AExtents.begin(), AExtents.end(),
                     [](const TExtent& A, const TExtent& B) { return A.FileOffset < B.FileOffset; });
    AExtents.erase(std::unique(AExtents.begin(), AExtents.end(),
                               [](const TExtent& A, const TExtent& B) { return A.FileOffset == B.FileOffset; }),
                   AExtents.end());
    // Block numbers and byte offsets stay far from overflow.
    const int64_t Limit = std::numeric_limits<int64_t>::max() / int64_t(ABlockSize) / 2;
    const auto Append = [&](const TExtent& AExtent) {
        if (AExtent.Count <= 0)
            return true;
        if (AExtent.Count > Limit - AResult.TotalBlocks)
            return false;
        AResult.Extents.push_back(AExtent);
        AResult.StartBlocks.push_back(AResult.TotalBlocks);
        AResult.TotalBlocks += AExtent.Count;
        return true;
    };
    int64_t End = 0;
    for (const TExtent& Extent : AExtents) {
        // A gap in the file becomes a piece without a block. With 4 KiB blocks, 2 blocks at offset
        // 0 and the next extent at 16384, End is 8192 and the hole takes 2 blocks, so StartBlocks
        // is 0, 2, 4.
        if (End < Extent.FileOffset) {
            const int64_t Gap = Extent.FileOffset - End;
            TExtent Hole;
            Hole.FileOffset = End;
            Hole.Count = Gap / ABlockSize + (Gap % ABlockSize != 0);
            if (!Append(Hole))
                return;
            End = Hole.FileOffset + std::min(Hole.Count, Limit) * int64_t(ABlockSize);
        }
        if (!Append(Extent))
            return;
        if (Extent.Count > Limit || __builtin_add_overflow(Extent.FileOffset, Extent.Count * int64_t(ABlockSize), &End))
            return;
    }
}

// Finds the piece that holds a logical block and how many blocks are left in it. With StartBlocks
// 0, 2, 4, block 3 falls in the second piece, one block in. APhysical is 0 for a hole and -1 for
// an address that cannot be used; false means that the block lies past the list.
bool TAPFS::FindBlock(const TExtentList& AList, int64_t ALogical, int64_t& APhysical, int64_t& ARunBlocks)
{
    if (ALogical < 0 || ALogical >= AList.TotalBlocks || AList.StartBlocks.empty())
        return false;
    const size_t Index = size_t(std::upper_bound(AList.StartBlocks.begin(), AList.StartBlocks.end(), ALogical) -
                                AList.StartBlocks.begin()) -
                         1;
    const TExtent& Extent = AList.Extents[Index];
    const int64_t Inside = ALogical - AList.StartBlocks[Index];
    ARunBlocks = Extent.Count - Inside;
    APhysical = 0;
    if (Extent.Block != 0 && (Extent.Block < 0 || __builtin_add_overflow(Extent.Block, Inside, &APhysical)))
        APhysical = -1;
    return true;
}

// Reads the remembered leaves of a file again and builds its extent list. Leaves outside the
// container are skipped, among them the -1 that SectorsToBlocks leaves for an address it could not
// convert.
void TAPFS::ReadFileExtents(const TDriveInfo* ADriveInfo, const std::vector<int64_t>& ANodes, int64_t AObjectID,
                            TExtentList& AResult)
{
    AResult = TExtentList();
    const TAPFSInfo& Info = ADriveInfo->APFSInfo;
    TExtents Extents;
    TBytes Buffer;
    for (int64_t Node : ANodes) {
        if (Node <= 0 || (Info.TotalBlockCount > 0 && Node >= Info.TotalBlockCount) ||
            !ReadBlock(const_cast<PDriveInfo>(ADriveInfo), Node, Buffer))
            continue;
        ParseExtentNode(Buffer, Info.BlockSize, AObjectID, Extents);
    }
    FinishExtents(Info.BlockSize, Extents, AResult);
}

// Keeps the extent list of the last file asked for, so that reading a file piece by piece does not
// parse its leaves each time. The leaves are part of the comparison, because a search may give a
// file new ones under the same number. The shared pointer keeps a list alive for its user after
// the cache has moved on.
std::shared_ptr<const TAPFS::TExtentList> TAPFS::LoadFileExtents(const TDriveInfo* ADriveInfo, const TFile& AFile)
{
    {
        std::lock_guard<std::mutex> Guard(FDataLock);
        if (FLastDataExtents.Extents && FLastDataExtents.DriveInfo == ADriveInfo &&
            FLastDataExtents.FileID == AFile.FileInfo.FirstCluster && FLastNodes == AFile.FileInfo.FirstClusters)
            return FLastDataExtents.Extents;
    }
    auto List = std::make_shared<TExtentList>();
    size_t Volume = 0;
    int64_t ObjectID = 0;
    // The file carries its container-wide number, while the leaves hold object identifiers, so the
    // number is translated back. If it is unknown, an empty list is cached.
    if (FindObjectID(ADriveInfo, AFile.FileInfo.FirstCluster, Volume, ObjectID))
        ReadFileExtents(ADriveInfo, AFile.FileInfo.FirstClusters, ObjectID, *List);
    std::lock_guard<std::mutex> Guard(FDataLock);
    FLastDataExtents.DriveInfo = ADriveInfo;
    FLastDataExtents.FileID = AFile.FileInfo.FirstCluster;
    FLastDataExtents.Extents = List;
    FLastNodes = AFile.FileInfo.FirstClusters;
    return List;
}

// Fills AResult with the file's bytes from AStart, cut at the file's end. Holes and blocks outside
// the container come out as zeros. If the extent list ends before the file does, the result ends
// there too, so it can be shorter than asked for.
void TAPFS::GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                        int32_t IncDataSector)
try {
    AResult.clear();
    const int64_t FileSize = AFile.FileInfo.aSize;
    if (ADriveInfo == nullptr || General == nullptr || AStart < 0 || ASize <= 0 || FileSize <= 0 || AStart >= FileSize)
        return;
    const int64_t BlockSize = ADriveInfo->APFSInfo.BlockSize;
    const int32_t Sector = SectorSize(ADriveInfo);
    if (!UsableBlockSize(uint32_t(BlockSize), Sector))
        return;
    const std::shared_ptr<const TExtentList> List = LoadFileExtents(ADriveInfo, AFile);
    if (!List || List->Extents.empty())
        return;
    const int64_t TotalBlocks = ADriveInfo->APFSInfo.TotalBlockCount;
    // Exactly the bytes asked for that the file has.
    const int64_t End = AStart + std::min(ASize, FileSize - AStart);
    TBytes Scratch;
    for (int64_t Position = AStart; Position < End;) {
        int64_t Physical = 0;
        int64_t Run = 0;
        if (!FindBlock(*List, Position / BlockSize, Physical, Run))
            break;
        const int64_t Offset = Position % BlockSize;
        // Limits one request to 1 MiB, which is 256 blocks of 4 KiB; a longer run is continued by
        // the next round.
        Run = std::min(Run, cMaxDataRequest / BlockSize);
        const bool Readable = Physical > 0 && (TotalBlocks <= 0 || Physical < TotalBlocks);
        if (Readable && TotalBlocks > 0)
            Run = std::min(Run, TotalBlocks - Physical);
        const int64_t Bytes = std::min(Run * BlockSize - Offset, End - Position);
        const size_t Old = AResult.size();
        if (!SetBytesLength(AResult, int64_t(Old) + Bytes))
            break;
        // Zeros stay in place for a hole, and also where the read below delivers nothing.
        std::fill(AResult.begin() + Old, AResult.end(), uint8_t(0));
        if (Readable) {
            const int64_t First =
                ADriveInfo->FirstSector + BlockToSector(ADriveInfo, Physical) + Offset / Sector + IncDataSector;
            // For 100 bytes at offset 5000, with 4 KiB blocks and 512-byte sectors, Offset is 904:
            // the first sector is the block's second, Skip is 392, and (392 + 100 + 511) / 512 = 1
            // sector is read.
            const int64_t Skip = Offset % Sector;
            const int64_t Sectors = (Skip + Bytes + Sector - 1) / Sector;
            // Whole sectors are read straight into the result; anything else goes through a
            // scratch buffer, from which just the wanted bytes are copied.
            if (Skip == 0 && Bytes % Sector == 0) {
                General->ReadSectors(ADriveInfo, First, Sectors, AResult.data() + Old, true);
            } else if (SetBytesLength(Scratch, Sectors * Sector)) {
                std::fill(Scratch.begin(), Scratch.end(), uint8_t(0));
                General->ReadSectors(ADriveInfo, First, Sectors, Scratch.data(), true);
                std::copy_n(Scratch.begin() + Skip, Bytes, AResult.begin() + Old);
            }
        }
        Position += Bytes;
        ProcessMessages();
    }
} catch (...) {
    // Data that could not be read whole is not handed on as if it were.
    AResult.clear();
}

// Describes the file as runs of sectors, with the container's sectors counted from its start.
// Holes are listed too, so that the positions in the file stay right.
void TAPFS::GetFileFragments(const TFile& AFile, TFileFragments& AResult)
try {
    AResult.clear();
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return;
    PDriveInfo Drive = &Drives->List[size_t(AFile.FileInfo.aDriveNumber)];
    const int64_t BlockSize = Drive->APFSInfo.BlockSize;
    const int32_t Sector = SectorSize(Drive);
    if (!UsableBlockSize(uint32_t(BlockSize), Sector))
        return;
    const std::shared_ptr<const TExtentList> List = LoadFileExtents(Drive, AFile);
    if (!List)
        return;
    const int64_t Size = std::max<int64_t>(0, AFile.FileInfo.aSize);
    const int64_t Total = Size / Sector + (Size % Sector != 0);
    int64_t Position = 0;
    for (const TExtent& Extent : List->Extents) {
        TFileFragment Fragment;
        // A hole lies nowhere on the drive.
        Fragment.FirstSectorInDrive = Extent.Block > 0 ? BlockToSector(Drive, Extent.Block) : -1;
        Fragment.FirstSectorInFile = Position;
        // The last run is cut at the file's size in sectors: 10,000 bytes are 20 sectors of 512,
        // so an extent of 3 blocks of 4 KiB counts 20 and not 24.
        Fragment.SectorCount = std::min(Extent.Count * (BlockSize / Sector), Total - Position);
        Position += Fragment.SectorCount;
        AResult.push_back(Fragment);
    }
} catch (...) {
}

// Counts just the blocks that lie on the drive, so a file with holes can take less than its size.
// Without a valid drive the file's own size is the answer.
int64_t TAPFS::GetSizeOnDisk(const TFile& AFile)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return AFile.FileInfo.aSize;
    PDriveInfo Drive = &Drives->List[size_t(AFile.FileInfo.aDriveNumber)];
    const std::shared_ptr<const TExtentList> List = LoadFileExtents(Drive, AFile);
    if (!List)
        return 0;
    int64_t Result = 0;
    for (const TExtent& Extent : List->Extents)
        if (Extent.Block > 0)
            Result += Extent.Count * int64_t(Drive->APFSInfo.BlockSize);
    return Result;
} catch (...) {
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Structure map for the hex viewer
// ---------------------------------------------------------------------------------------------

void TAPFS::FillStructure(PDriveInfo ADriveInfo, TAPFSStructure& AValue)
try {
    // Gathers the block numbers of the main structures from the container superblock at the
    // drive's start and from each volume's superblock. The fields used all lie in the first 512
    // bytes, so one sector per superblock is enough.
    AValue.Container = TAPFSContainerStructure();
    AValue.Volumes.clear();
    if (ADriveInfo == nullptr)
        return;
    const int32_t Sector = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : SectorSize(ADriveInfo);
    TBytes Buffer;
    if (Sector <= 0 || !SetBytesLength(Buffer, Sector))
        return;
    if (ReadSectors(ADriveInfo, ADriveInfo->FirstSector, 1, Buffer) > 0 &&
        LE(Buffer, cContainerSignatureOffset, 4) == cContainerSignature) {
        AValue.Container.Superblock = 0;
        AValue.Container.CheckpointDescriptor = LE64(Buffer, cContainerDescriptorBase);
        AValue.Container.CheckpointData = LE64(Buffer, cContainerDataBase);
        AValue.Container.ObjectMap = LE64(Buffer, cContainerObjectMap);
    }
    const uint32_t BlockSize = ADriveInfo->APFSInfo.BlockSize;
    for (const TAPFSVolume& Volume : ADriveInfo->APFSInfo.Volumes) {
        // The entry is added before its superblock is read, so a volume that cannot be read still
        // takes its place and the entries match the volumes by index.
        AValue.Volumes.emplace_back();
        TAPFSVolumeStructure& Entry = AValue.Volumes.back();
        std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
        if (ReadSectors(ADriveInfo, ADriveInfo->FirstSector + Volume.SuperBlockSector, 1, Buffer) <= 0 ||
            LE(Buffer, cVolumeSignatureOffset, 4) != cVolumeSignature)
            continue;
        // From sectors back to blocks: sector 800 of 512 bytes is block 100 of 4096 bytes.
        Entry.Superblock = BlockSize > 0 ? Volume.SuperBlockSector * Sector / BlockSize : 0;
        Entry.ObjectMap = LE64(Buffer, cVolumeObjectMap);
        Entry.ExtentTree = LE64(Buffer, cVolumeExtentTree);
        Entry.SnapshotTree = LE64(Buffer, cVolumeSnapshotTree);
        Entry.VolumeName = Volume.VolumeName;
    }
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// Container start from physical objects
// ---------------------------------------------------------------------------------------------

namespace {

// Anchor objects are tested on this many bytes, whatever the block size.
constexpr int64_t cAnchorSize = 4096;
// The node size field in the footer of a 4096-byte root: the footer starts at 4096 - 40 = 4056 and
// the field lies 4 bytes into it.
constexpr int64_t cAnchorFooterNodeSize = 4060;
constexpr uint32_t cSubTypeObjectMapTree = 11;
constexpr uint32_t cSubTypeExtentReferenceTree = 15;
constexpr uint32_t cAnchorMaxKeys = 168;
constexpr uint32_t cAnchorMaxTableLength = 2000;
constexpr int64_t cObjectMapZeroFrom = 96;
// Block sizes that anchors may propose: APFS knows 4 KiB to 64 KiB.
constexpr int64_t cAnchorBlockUnit = 4096;
constexpr int64_t cAnchorMaxBlockSize = 65536;
// GetDriveInfoVolume reads this many chunks of 256 sectors after the volume superblock.
constexpr int64_t cVolumeAnchorChunks = 256;
// Agreeing pairs that are asked for before a container start is believed. Behind a known volume
// superblock 2 are enough; in a search over the whole drive it takes 4.
constexpr int32_t cVolumeMinCount = 2;
constexpr int32_t cSearchMinCount = 4;
// The pending slot is handed on at every multiple of this sector.
constexpr int64_t cPendingFlushSectors = 0x200000;
constexpr uint32_t cFlushListSize = 8192;
// A copy of a leaf met again at other sectors adds its sector to an identifier's extent nodes
// only up to this many.
constexpr size_t cMaxExtentNodeCopies = 8;

// The container start and block size that the anchors P and Q imply.
bool PairCoincidence(const TAPFS::TPhysicalBlockAddress& P, const TAPFS::TPhysicalBlockAddress& Q,
                     int32_t ABytesPerSector, int64_t& AStart, uint32_t& ABlockSize)
{
    // A physical object stores its own block number, so two of them give the block size from their
    // distances and from that the container's start. Block 100 at sector 10800 and block 200 at
    // sector 11600 lie 800 sectors and 100 blocks apart: 8 sectors or 4096 bytes per block, and a
    // start at 11600 - 200 x 8 = 10000. Either may come first, since both differences then change
    // sign.
    if (ABytesPerSector <= 0 || P.Block == Q.Block || P.Block <= 0 || Q.Block <= 0 || P.Sector < 0 || Q.Sector < 0)
        return false;
    const int64_t Quotient = (Q.Sector - P.Sector) / (Q.Block - P.Block);
    int64_t Size = 0;
    if (Quotient <= 0 || __builtin_mul_overflow(Quotient, int64_t(ABytesPerSector), &Size))
        return false;
    // Stale anchors far apart would propose any multiple of 4096: only sizes APFS knows count.
    if (Size < cAnchorBlockUnit || Size > cAnchorMaxBlockSize || Size % cAnchorBlockUnit != 0)
        return false;
    int64_t Bytes = 0;
    if (__builtin_mul_overflow(Q.Block, Size, &Bytes))
        return false;
    const int64_t Start = Q.Sector - Bytes / ABytesPerSector;
    if (Start < 0)
        return false;
    AStart = Start;
    ABlockSize = uint32_t(Size);
    return true;
}

// Start and block size must both match; the same start with another block size is a different
// proposal.
bool IsExcludedContainer(const TAPFS::TPartRecAddedVolumes& AExcluded, int64_t AStart, uint32_t ABlockSize)
{
    return std::any_of(AExcluded.begin(), AExcluded.end(), [&](const TAPFS::TPartRecAddedVolume& A) {
        return A.FirstSector == AStart && A.BlockSize == ABlockSize;
    });
}

// The raw bytes serve as the key of the set of known volumes; the string is not meant for display.
std::string UUIDKey(const TUUID& AUUID)
{
    return std::string(AUUID.begin(), AUUID.end());
}

// MergeFileExtent with at most cMaxExtentNodeCopies nodes per identifier.
void MergeFileExtentCapped(const TAPFS::TFileExtent& AEntry, TAPFS::TFileExtents& AExtents)
{
    // The cap matters in the search, where copies of one leaf can be met at many sectors and would
    // otherwise make a file's list of leaves grow with each.
    const auto Place = std::lower_bound(AExtents.begin(), AExtents.end(), AEntry.ID,
                                        [](const TAPFS::TFileExtent& A, int64_t B) { return A.ID < B; });
    if (Place == AExtents.end() || Place->ID != AEntry.ID) {
        TAPFS::TFileExtent Copy = AEntry;
        if (Copy.Blocks.size() > cMaxExtentNodeCopies)
            Copy.Blocks.resize(cMaxExtentNodeCopies);
        AExtents.insert(Place, std::move(Copy));
        return;
    }
    for (int64_t Block : AEntry.Blocks) {
        if (Place->Blocks.size() >= cMaxExtentNodeCopies)
            break;
        if (std::find(Place->Blocks.begin(), Place->Blocks.end(), Block) == Place->Blocks.end())
            Place->Blocks.push_back(Block);
    }
}

} // namespace

void TAPFS::TContainerStartCounter::Clear()
{
    FAnchors = 0;
    FLast = TPhysicalBlockAddress();
    FCounts.clear();
    FReached.clear();
}

// Takes anchors one at a time and compares each with the one before it. Wrong pairs scatter over
// many proposals, while anchors of one container keep voting for the same start and size. It
// returns true with the first proposal that has enough votes and is not excluded.
bool TAPFS::TContainerStartCounter::Add(const TPhysicalBlockAddress& AAddress, int32_t ABytesPerSector,
                                        int32_t AMinCount, const TPartRecAddedVolumes& AExcluded, int64_t& AStart,
                                        uint32_t& ABlockSize)
{
    ++FAnchors;
    int64_t Start = 0;
    uint32_t Size = 0;
    if (FAnchors >= 2 && PairCoincidence(FLast, AAddress, ABytesPerSector, Start, Size)) {
        const std::pair<int64_t, uint32_t> Key(Start, Size);
        int32_t& Count = FCounts[Key];
        ++Count;
        // The equality holds once per proposal, so each enters the list one time, in the order in
        // which they reached the number.
        if (Count == std::max(AMinCount, 1))
            FReached.push_back(Key);
    }
    FLast = AAddress;
    // There must be more anchors than the required count, as n anchors give n - 1 pairs: a count
    // of 2 needs at least three anchors.
    if (AMinCount < 0 || FAnchors <= size_t(AMinCount))
        return false;
    // A container once known is skipped with all its pairs; the others keep their counts.
    for (const auto& [ReachedStart, ReachedSize] : FReached) {
        if (IsExcludedContainer(AExcluded, ReachedStart, ReachedSize))
            continue;
        AStart = ReachedStart;
        ABlockSize = ReachedSize;
        return true;
    }
    return false;
}

// Recognises objects whose stored identifier is their own block number: physical object maps, and
// the nodes of object map and extent reference trees. The tests on their contents are strict
// because a wrong anchor would vote for a wrong container start. ABlock is written just on
// success.
bool TAPFS::IsPhysicalAnchor(const TBytes& ABuffer, int64_t AOffset, int64_t& ABlock)
{
    if (!Inside(AOffset, cAnchorSize, int64_t(ABuffer.size())))
        return false;
    TObjectHeader Header;
    ReadObjectHeader(ABuffer, AOffset, Header);
    if (Header.ObjectID <= 0 || Header.TransactionID <= 0 || (Header.Flags & ofPhysical) == 0)
        return false;
    const uint64_t Type = LE(ABuffer, AOffset + cObjectType, 2);
    const uint64_t SubType = LE(ABuffer, AOffset + cObjectSubType, 4);
    bool Result = false;
    if (Type == cTypeRootNode || Type == cTypeNode) {
        if (SubType != cSubTypeObjectMapTree && SubType != cSubTypeExtentReferenceTree)
            return false;
        TNodeHeader Node;
        ReadNodeHeader(ABuffer, AOffset + cObjectHeaderSize, Node);
        if (Type == cTypeRootNode) {
            // A root is checked by the node size in its footer, taken at the place it has in a
            // 4096-byte node.
            const uint64_t NodeSize = LE(ABuffer, AOffset + cAnchorFooterNodeSize, 4);
            Result = (Node.Flags & nfRoot) != 0 && NodeSize > 0 && NodeSize % cAnchorBlockUnit == 0;
        } else {
            Result = (Node.Flags & nfLeaf) != 0 && Node.Level == 0 && Node.KeysCount >= 1 &&
                     Node.KeysCount <= cAnchorMaxKeys && int64_t(Node.TableOffset) + Node.TableLength <= cAnchorSize &&
                     Node.TableLength >= Node.KeysCount && Node.TableLength <= cAnchorMaxTableLength;
        }
    } else if (Type == cTypeObjectMap && SubType == 0) {
        const auto First = ABuffer.begin() + AOffset + cObjectMapZeroFrom;
        // An object map is accepted when everything from byte 96 to the end of the 4096 bytes is
        // zero.
        Result = std::all_of(First, ABuffer.begin() + AOffset + cAnchorSize, [](uint8_t A) { return A == 0; });
    }
    if (Result)
        ABlock = Header.ObjectID;
    return Result;
}

// The same vote as in TContainerStartCounter, over a finished list of anchors. Excluded proposals
// are not counted at all here. The first proposal to reach the count wins, even if a later one
// would gather more.
bool TAPFS::FindContainerStart(const TDriveInfo* ADriveInfo, const TPhysicalBlockAddresses& AAddresses, int64_t& AStart,
                               uint32_t& ABlockSize, int32_t AMinCount, const TPartRecAddedVolumes& AExcluded)
try {
    if (ADriveInfo == nullptr || AMinCount < 0 || AAddresses.size() <= size_t(AMinCount))
        return false;
    const int32_t BytesPerSector = SectorSize(ADriveInfo);
    TCoincidences Coincidences;
    for (size_t I = 1; I < AAddresses.size(); ++I) {
        int64_t Start = 0;
        uint32_t Size = 0;
        if (!PairCoincidence(AAddresses[I - 1], AAddresses[I], BytesPerSector, Start, Size) ||
            IsExcludedContainer(AExcluded, Start, Size))
            continue;
        const auto Known = std::find_if(Coincidences.begin(), Coincidences.end(), [&](const TCoincidence& A) {
            return A.FirstSector == Start && A.BlockSize == Size;
        });
        int32_t Count = 1;
        if (Known != Coincidences.end())
            Count = ++Known->Count;
        else
            Coincidences.push_back({Start, Size, 1});
        if (Count == std::max(AMinCount, 1)) {
            AStart = Start;
            ABlockSize = Size;
            return true;
        }
    }
    return false;
} catch (...) {
    return false;
}

// Finds where the container begins when just a volume superblock is known, from the anchors behind
// it, and moves ADriveInfo there. ASuperBlockSector counts from the parent's first sector. The
// drive is changed after a start was found and not before.
bool TAPFS::GetDriveInfoVolume(PDriveInfo AParentDrive, PDriveInfo ADriveInfo, int64_t ASuperBlockSector)
try {
    if (AParentDrive == nullptr || ADriveInfo == nullptr || ASuperBlockSector < 0)
        return false;
    const int32_t Sector = SectorSize(AParentDrive);
    TBytes Buffer;
    if (Sector <= 0 || !SetBytesLength(Buffer, int64_t(Sector) * cChunkSectors))
        return false;
    const int64_t Slots = int64_t(Sector) * cChunkSectors / cAnchorSize;
    TContainerStartCounter Counter;
    bool Found = false;
    int64_t Start = 0;
    uint32_t Size = 0;
    // At most 256 chunks of 256 sectors are read, which is 32 MiB with 512-byte sectors. The loops
    // end at the first start that enough pairs agree on.
    for (int64_t I = 0; I < cVolumeAnchorChunks && !Found; ++I) {
        const int64_t First = ASuperBlockSector + I * cChunkSectors;
        // A failed read leaves zeros, which hold no anchor.
        std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
        ReadSectors(AParentDrive, AParentDrive->FirstSector + First, cChunkSectors, Buffer);
        for (int64_t J = 0; J < Slots && !Found; ++J) {
            int64_t Block = 0;
            if (IsPhysicalAnchor(Buffer, J * cAnchorSize, Block))
                Found =
                    Counter.Add({First + J * cAnchorSize / Sector, Block}, Sector, cVolumeMinCount, {}, Start, Size);
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return false;
    }
    if (!Found)
        return false;
    TDriveInfo& Drive = *ADriveInfo;
    const int64_t OldEnd = Drive.SectorsCount > 0 ? Drive.FirstSector + Drive.SectorsCount : 0;
    Drive.FirstSector = AParentDrive->FirstSector + Start;
    Drive.DefaultFirstSector = Drive.FirstSector;
    Drive.APFSInfo.BlockSize = Size;
    // The superblock stays where it is on the disk; its position is now counted from the new
    // start.
    for (TAPFSVolume& Volume : Drive.APFSInfo.Volumes)
        Volume.SuperBlockSector = ASuperBlockSector - Start;
    // The container now begins before its volume superblock: it reaches as far as the parent
    // (its volume's blocks lie anywhere in it), and not less far than before.
    int64_t End = OldEnd;
    if (AParentDrive->SectorsCount > 0)
        End = std::max(End, AParentDrive->FirstSector + AParentDrive->SectorsCount);
    if (End > Drive.FirstSector) {
        Drive.SectorsCount = End - Drive.FirstSector;
        Drive.DefaultSectorsCount = Drive.SectorsCount;
        // The block count follows from the new extent, since there is no container superblock to
        // give it.
        Drive.APFSInfo.TotalBlockCount = Drive.SectorsCount * Sector / int64_t(Size);
    }
    return true;
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// The partition search: containers, volumes and nodes met anywhere on the scanned drive
// ---------------------------------------------------------------------------------------------

size_t TAPFS::TFileKeyHash::operator()(const std::tuple<int32_t, int64_t, int64_t, std::string>& AKey) const
{
    // All four parts of the key go into the hash, so equal names in different folders or drives
    // spread over the table.
    size_t Result = std::hash<std::string>()(std::get<3>(AKey));
    Result = Result * 1000003u ^ std::hash<int64_t>()(std::get<2>(AKey));
    Result = Result * 1000003u ^ std::hash<int64_t>()(std::get<1>(AKey));
    return Result * 1000003u ^ std::hash<int32_t>()(std::get<0>(AKey));
}

// Finds a listed file by drive, parent, number and name without going through the whole list. The
// index is extended by the entries added since the last call. Of equal entries the first one in
// the list is kept.
int64_t TAPFS::FindFileIndex(int32_t ADriveNumber, int64_t AParent, int64_t AID, const std::string& AName)
{
    if (Files == nullptr)
        return -1;
    const TFileList& List = Files->List;
    const size_t Count = List.size();
    const auto Matches = [&](int64_t AIndex) {
        if (AIndex < 0 || size_t(AIndex) >= List.size())
            return false;
        const TFile& File = List[size_t(AIndex)];
        return File.FileInfo.aDriveNumber == ADriveNumber && File.ParentCluster == AParent &&
               File.FileInfo.FirstCluster == AID && File.FileInfo.strName == AName;
    };
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
        // The list only grows during an analysis; where it shrank or the last entry taken is not
        // the one it was, the index is made anew.
        bool Fresh = FFileIndexList != &List || Count < FFileIndexCount || Attempt > 0;
        if (!Fresh && FFileIndexCount > 0) {
            const TFile& Last = List[FFileIndexCount - 1];
            const auto Entry = FFileIndex.find(
                {Last.FileInfo.aDriveNumber, Last.ParentCluster, Last.FileInfo.FirstCluster, Last.FileInfo.strName});
            // Checks whether the last indexed entry is still known under its present key, a cheap
            // sign that the list was not replaced.
            Fresh = Entry == FFileIndex.end();
        }
        if (Fresh) {
            FFileIndex.clear();
            FFileIndexCount = 0;
            FFileIndexList = &List;
        }
        for (size_t I = FFileIndexCount; I < Count; ++I) {
            const TFile& File = List[I];
            FFileIndex.emplace(std::make_tuple(File.FileInfo.aDriveNumber, File.ParentCluster,
                                               File.FileInfo.FirstCluster, File.FileInfo.strName),
                               int64_t(I));
        }
        FFileIndexCount = Count;
        const auto Hit = FFileIndex.find({ADriveNumber, AParent, AID, AName});
        if (Hit == FFileIndex.end())
            return -1;
        // The hit is compared with the file itself. If the entry has changed since it was indexed,
        // the second round builds the index from the start.
        if (Matches(Hit->second))
            return Hit->second;
    }
    return -1;
}

void TAPFS::ClearPartRec()
{
    FPartRecAddedVolumes.clear();
    FPartRecFoundVolumes.clear();
    FPartRecBlockAddresses.Clear();
    FPartRecAnalysedSectors.clear();
    FPartRecKnownUUIDs.clear();
    FPartRecPendingKeys.clear();
    FFileIndex.clear();
    FFileIndexCount = 0;
    FFileIndexList = nullptr;
}

// Sets up slot 0, the pending slot. It has no volume and takes the records that are found before
// any container is known; the volumes found later follow from slot 1 on.
void TAPFS::PartRecDoBeforeAnalyse()
try {
    ClearPartRec();
    FPartRecObjectSeconds = 0;
    FPartRecAddedVolumes.emplace_back();
    FPartRecLastVolumeNumber = 0;
    FPartRecDriveNumber = -1;
} catch (...) {
    NoteAnalyseFailure();
}

// The block size of the current volume's container, or 4096 as long as none is known. It sets the
// step of the scan and the size at which found leaves are parsed.
int64_t TAPFS::ScanBlockSize() const
{
    const int32_t Current = FPartRecLastVolumeNumber;
    if (Current >= 0 && size_t(Current) < FPartRecAddedVolumes.size()) {
        const uint32_t Size = FPartRecAddedVolumes[size_t(Current)].BlockSize;
        if (Size != 0 && Size % cAnchorBlockUnit == 0)
            return Size;
    }
    return cAnchorBlockUnit;
}

// With AAdd it marks the sector and tells whether it was marked before; without, it just looks.
bool TAPFS::IsSectorAnalysed(int64_t ASector, bool AAdd)
{
    if (AAdd)
        return !FPartRecAnalysedSectors.insert(ASector).second;
    return FPartRecAnalysedSectors.count(ASector) != 0;
}

// Looks at each sector of a buffer for volume superblocks, anchors and file-system leaves. Nothing
// is assumed about alignment until an object is found, because a lost container can begin at any
// sector.
void TAPFS::PartRecAnalyseSectors(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber)
try {
    if (Drives == nullptr || Files == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    if (FPartRecAddedVolumes.empty())
        PartRecDoBeforeAnalyse();
    FPartRecDriveNumber = ADriveNumber;
    const int64_t BytesPerSector = Drives->GetBytesPerSector(ADriveNumber);
    if (BytesPerSector <= 0)
        return;
    const int64_t Step = std::max<int64_t>(1, ScanBlockSize() / BytesPerSector);
    const int64_t Length = int64_t(buf.size());
    for (int64_t C = 0; C * BytesPerSector < Length;) {
        const int64_t Offset = C * BytesPerSector;
        const int64_t S = ASectorNumber + C;
        // Most sectors hold no object: the type word tells at once (read straight from the
        // buffer once the header is known to lie in it).
        const uint64_t Type =
            Offset + cObjectHeaderSize <= Length
                ? uint64_t(buf[size_t(Offset + cObjectType)]) | uint64_t(buf[size_t(Offset + cObjectType + 1)]) << 8
                : 0;
        bool Found = false;
        if (Type == cTypeVolume || Type == cTypeRootNode || Type == cTypeNode || Type == cTypeObjectMap) {
            const auto Start = std::chrono::steady_clock::now();
            if (Type == cTypeVolume) {
                if (LE(buf, Offset + cVolumeSignatureOffset, 4) == cVolumeSignature)
                    Found = TryVolumeSuperblock(buf, Offset, S, ADriveNumber);
            } else {
                Found = TryAnchor(buf, Offset, S, ADriveNumber);
                // One node can be offered to both tests. The leaf test stands on the left of the
                // ||, so it runs even when the anchor test has already succeeded.
                if (Type == cTypeNode && LE(buf, Offset + cObjectSubType, 4) == cSubTypeFileSystemTree)
                    Found = TryScanLeafNode(buf, Offset, S) || Found;
            }
            FPartRecObjectSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
        }
        // Records in the pending slot are handed on from time to time, so that they do not all
        // wait for the end of the search. With 512-byte sectors this comes at each full GiB of the
        // drive.
        if (S % cPendingFlushSectors == 0)
            FlushPendingSlot();
        // After an object the scan jumps over its block, 8 sectors for 4096 bytes; otherwise it
        // moves on by one sector.
        C += Found ? Step : 1;
        if (Found)
            ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

bool TAPFS::IsKnownVolume(const TAPFSVolume& AVolume) const
{
    // The pending slot's UUID is all zero.
    return IsEmptyUUID(AVolume.UUID.data(), AVolume.UUID.size()) ||
           FPartRecKnownUUIDs.count(UUIDKey(AVolume.UUID)) != 0;
}

// Decides what to do with a volume superblock, in this order: ignore a known one, complete a
// volume that was made without a superblock, or attach it to the container it lies in. If none
// applies, it waits in FPartRecFoundVolumes until the anchors tell where its container starts.
// Since the tests also do the work, their order must be kept.
bool TAPFS::TryVolumeSuperblock(const TBytes& ABuffer, int64_t AOffset, int64_t ASector, int32_t ADriveNumber)
{
    TAPFSVolume Volume;
    if (!ParseVolumeSuperblock(ABuffer, AOffset, ASector, Volume))
        return false;
    if (IsKnownVolume(Volume) || FillPlaceholderVolume(Volume) || AttachToContainer(ADriveNumber, Volume))
        return true;
    FPartRecKnownUUIDs.insert(UUIDKey(Volume.UUID));
    FPartRecFoundVolumes.push_back(std::move(Volume));
    return true;
}

// Completes the volume that TryAnchor makes when a container start is found but no superblock.
// Such a volume is recognised by its empty identifier and is looked for in the last slot alone.
// The files already listed stay; the volume gets its data and its folder the proper name.
bool TAPFS::FillPlaceholderVolume(const TAPFSVolume& AVolume)
{
    if (FPartRecAddedVolumes.size() < 2)
        return false;
    TPartRecAddedVolume& Last = FPartRecAddedVolumes.back();
    if (!IsEmptyUUID(Last.UUID.data(), Last.UUID.size()))
        return false;
    Last.UUID = AVolume.UUID;
    FPartRecKnownUUIDs.insert(UUIDKey(AVolume.UUID));
    if (Drives->IsWrongNumber(Last.Disk))
        return true;
    PDriveInfo Drive = &Drives->List[size_t(Last.Disk)];
    if (Last.Volume < 0 || size_t(Last.Volume) >= Drive->APFSInfo.Volumes.size())
        return true;
    // Looked up without creating a number: the folder can be renamed just when it was numbered
    // while the volume was listed.
    const int64_t RootNumber = GetNewID(Drive, size_t(Last.Volume), cRootDirectoryID, false);
    TEngineWriteLock Lock;
    TAPFSVolume& Target = Drive->APFSInfo.Volumes[size_t(Last.Volume)];
    Target.ID = AVolume.ID;
    Target.AllocBlockCount = AVolume.AllocBlockCount;
    Target.MapID = AVolume.MapID;
    Target.RootID = AVolume.RootID;
    Target.FilesCount = AVolume.FilesCount;
    Target.FoldersCount = AVolume.FoldersCount;
    Target.VolumeName = AVolume.VolumeName;
    if (RootNumber >= 0 && !AVolume.VolumeName.empty()) {
        for (int64_t Index : Drives->GetParentClusters(Drive, cRootCluster)) {
            if (Files->IsWrongNumber(Index))
                continue;
            TFileInfo& Info = Files->List[size_t(Index)].FileInfo;
            if (Info.FirstCluster == RootNumber) {
                Info.strName = AVolume.VolumeName;
                Files->ListedNamesChanged();
                break;
            }
        }
    }
    return true;
}

// Gives a volume to the found container that covers its sector and walks it at once. True means
// that the superblock is dealt with, which includes the case of a container that is already full.
bool TAPFS::AttachToContainer(int32_t ADriveNumber, TAPFSVolume& AVolume)
{
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    const int32_t Parent = Drives->IsWrongNumber(Main) ? ADriveNumber : Main;
    const int64_t S = AVolume.SuperBlockSector;
    const std::vector<int32_t> SubDrives = Drives->List[size_t(Parent)].SubDrives;
    for (const int32_t Sub : SubDrives) {
        if (Drives->IsWrongNumber(Sub))
            continue;
        TDriveInfo& Drive = Drives->List[size_t(Sub)];
        if (Drive.FileSystem != fsAPFS || S < Drive.FirstSector || S > Drive.FirstSector + Drive.SectorsCount)
            continue;
        FPartRecKnownUUIDs.insert(UUIDKey(AVolume.UUID));
        // A container has 100 volume slots: more superblocks are not volumes of it.
        if (Drive.APFSInfo.Volumes.size() >= size_t(cContainerVolumeSlots))
            return true;
        // From a sector of the disk to one relative to the container, the form that the rest of
        // the reader expects.
        AVolume.SuperBlockSector = S - Drive.FirstSector;
        {
            TEngineWriteLock Lock;
            Drive.APFSInfo.Volumes.push_back(AVolume);
        }
        AddVolumeToScan(Sub, Drives->List[size_t(Sub)].APFSInfo.Volumes.size() - 1, true);
        return true;
    }
    return false;
}

// Feeds one physical object to the vote and, when a new container start is agreed on, creates its
// volumes. The slots serve as the list of exclusions, so a container that already has a slot is
// not proposed again. True means that the block was an anchor, whether or not a container came of
// it.
bool TAPFS::TryAnchor(const TBytes& ABuffer, int64_t AOffset, int64_t ASector, int32_t ADriveNumber)
{
    int64_t Block = 0;
    if (!IsPhysicalAnchor(ABuffer, AOffset, Block))
        return false;
    int64_t Start = 0;
    uint32_t Size = 0;
    if (!FPartRecBlockAddresses.Add({ASector, Block}, Drives->GetBytesPerSector(ADriveNumber), cSearchMinCount,
                                    FPartRecAddedVolumes, Start, Size))
        return true;
    TAPFSVolumes Placed;
    for (size_t I = 0; I < FPartRecFoundVolumes.size();) {
        // Waiting volumes whose superblock lies behind the start are taken to belong to the
        // container; the others go on waiting.
        if (FPartRecFoundVolumes[I].SuperBlockSector > Start) {
            Placed.push_back(std::move(FPartRecFoundVolumes[I]));
            FPartRecFoundVolumes.erase(FPartRecFoundVolumes.begin() + I);
        } else {
            ++I;
        }
    }
    // With no superblock yet, a volume without an identifier is made, so that the files found have
    // a place; FillPlaceholderVolume can complete it later.
    if (Placed.empty()) {
        TAPFSVolume Empty;
        Empty.SuperBlockSector = Start;
        Placed.push_back(std::move(Empty));
    }
    for (TAPFSVolume& Volume : Placed) {
        AttachFoundVolume(ADriveNumber, Volume, Start, Size);
        if (!ContinueAnalyse)
            break;
    }
    return true;
}

// Takes the records of a leaf met during the scan. Leaves that the walk of a found volume has
// already read are skipped by their sector. The result tells the scan whether to jump over the
// block, and so is true even for a leaf that could not be parsed.
bool TAPFS::TryScanLeafNode(const TBytes& ABuffer, int64_t AOffset, int64_t ASector)
{
    TObjectHeader Header;
    ReadObjectHeader(ABuffer, AOffset, Header);
    if (LE(ABuffer, AOffset + cObjectType, 2) != cTypeNode ||
        LE(ABuffer, AOffset + cObjectSubType, 4) != cSubTypeFileSystemTree)
        return false;
    TNodeHeader Node;
    ReadNodeHeader(ABuffer, AOffset + cObjectHeaderSize, Node);
    if (Node.Level != 0 || IsSectorAnalysed(ASector, false))
        return false;
    // The node's areas end one scan block after its start; a node cut by the buffer's end is
    // not parsed.
    const int64_t NodeSize = ScanBlockSize();
    if (!Inside(AOffset, NodeSize, int64_t(ABuffer.size())))
        return true;
    // The node is parsed in place, so its positions include AOffset, unlike those of NodeAreas,
    // which expects the node at the start of its buffer.
    const int64_t KeyAreaStart = AOffset + cNodeData + Node.TableOffset + Node.TableLength;
    int64_t ValueAreaEnd = AOffset + NodeSize;
    TBtreeInfo Info;
    if (Node.Flags & nfRoot) {
        ValueAreaEnd -= cFooterSize;
        ReadBtreeInfo(ABuffer, ValueAreaEnd, Info);
    }
    if (KeyAreaStart > ValueAreaEnd)
        return true;
    TBtreeTOCElements TOC;
    ReadTOC(ABuffer, AOffset + cNodeData + Node.TableOffset, Node, Info, TOC);
    TFileArray FoundFiles;
    TFileExtents Extents;
    TDirEntries DirEntries;
    // The leaf's address is its sector, because no container may be known yet; ProcessRecords has
    // it converted to a block before the file is listed.
    ParseLeafRecords(ASector, false, ABuffer, KeyAreaStart, ValueAreaEnd, TOC, true, false, FoundFiles, Extents,
                     DirEntries);
    SortDirEntries(DirEntries);
    ProcessRecords(FoundFiles, Extents, DirEntries, true);
    return true;
}

// Puts a volume into the container with this start and block size, making a new sub-drive when
// there is none, and then walks it. On entry the volume's superblock sector counts on the scanned
// drive; the first line makes it relative to the container.
void TAPFS::AttachFoundVolume(int32_t ADriveNumber, TAPFSVolume& AVolume, int64_t AStart, uint32_t ABlockSize)
{
    AVolume.SuperBlockSector -= AStart;
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    const int32_t Parent = Drives->IsWrongNumber(Main) ? ADriveNumber : Main;
    const std::vector<int32_t> SubDrives = Drives->List[size_t(Parent)].SubDrives;
    for (const int32_t Sub : SubDrives) {
        if (Drives->IsWrongNumber(Sub))
            continue;
        TDriveInfo& Drive = Drives->List[size_t(Sub)];
        if (Drive.FileSystem != fsAPFS || Drive.FirstSector != AStart || Drive.APFSInfo.BlockSize != ABlockSize)
            continue;
        if (Drive.APFSInfo.Volumes.size() >= size_t(cContainerVolumeSlots))
            return;
        {
            TEngineWriteLock Lock;
            Drive.APFSInfo.Volumes.push_back(AVolume);
        }
        AddVolumeToScan(Sub, Drives->List[size_t(Sub)].APFSInfo.Volumes.size() - 1, true);
        return;
    }
    const int32_t Sub = Drives->PartRecAddSubdrive(Parent, fsAPFS);
    if (Drives->IsWrongNumber(Sub) || Drives->IsWrongNumber(ADriveNumber))
        return;
    {
        TEngineWriteLock Lock;
        const TDriveInfo& Scanned = Drives->List[size_t(ADriveNumber)];
        const int32_t BytesPerSector = Drives->GetBytesPerSector(&Scanned);
        const int64_t End = Scanned.FirstSector + Scanned.SectorsCount;
        TDriveInfo& Drive = Drives->List[size_t(Sub)];
        Drive.BytesPerSector = BytesPerSector;
        Drive.FirstSector = AStart;
        // The real end is unknown, so the container is taken to reach to the end of the scanned
        // drive.
        Drive.SectorsCount = std::max<int64_t>(0, End - AStart);
        Drive.DefaultFirstSector = Drive.FirstSector;
        Drive.DefaultSectorsCount = Drive.SectorsCount;
        Drive.APFSInfo = TAPFSInfo();
        // Marked as broken so that GetDriveInfo leaves the data put together here alone.
        Drive.APFSInfo.IsContainerBroken = true;
        Drive.APFSInfo.BlockSize = ABlockSize;
        Drive.APFSInfo.TotalBlockCount = int64_t(BytesPerSector) * Drive.SectorsCount / int64_t(ABlockSize);
        Drive.APFSInfo.Volumes = {AVolume};
        if (!AVolume.VolumeName.empty())
            Drive.VolumeName = AVolume.VolumeName;
    }
    AddVolumeToScan(Sub, 0, true);
}

// Gives the volume a slot, makes it the current one and lists its files. The slot is entered
// before the walk, so it is in place for whatever is found next.
void TAPFS::AddVolumeToScan(int32_t ASubDrive, size_t AVolume, bool ADeleted)
{
    if (Drives->IsWrongNumber(ASubDrive))
        return;
    {
        const TDriveInfo& Drive = Drives->List[size_t(ASubDrive)];
        if (AVolume >= Drive.APFSInfo.Volumes.size())
            return;
        TPartRecAddedVolume Entry;
        Entry.FirstSector = Drive.FirstSector;
        Entry.BlockSize = Drive.APFSInfo.BlockSize;
        Entry.Disk = ASubDrive;
        Entry.Volume = int32_t(AVolume);
        Entry.UUID = Drive.APFSInfo.Volumes[AVolume].UUID;
        if (!IsEmptyUUID(Entry.UUID.data(), Entry.UUID.size()))
            FPartRecKnownUUIDs.insert(UUIDKey(Entry.UUID));
        FPartRecAddedVolumes.push_back(std::move(Entry));
        FPartRecLastVolumeNumber = int32_t(FPartRecAddedVolumes.size() - 1);
    }
    // Cleared so that the set read below is the one of this volume's walk.
    FAnalysedBlocks.clear();
    AnalyseVolume(ASubDrive, AVolume, ADeleted, false);
    if (!FAnalysedBlocks.empty() && !Drives->IsWrongNumber(ASubDrive)) {
        const TDriveInfo& Drive = Drives->List[size_t(ASubDrive)];
        const int32_t BytesPerSector = SectorSize(&Drive);
        // The walked blocks are stored as sectors of the disk, the measure in which the scan asks
        // for them, so that TryScanLeafNode does not list their files a second time.
        for (const int64_t Block : FAnalysedBlocks.back().Order) {
            const int64_t Sector = BlockToSector(&Drive, Block);
            if (Sector >= 0 && BytesPerSector > 0)
                FPartRecAnalysedSectors.insert(Drive.FirstSector + Sector);
        }
    }
    FAnalysedBlocks.clear();
}

// Turns a candidate of the partition search into a sub-drive and walks its volumes. Candidates are
// tried from the last found to the first, and those that end before the present position are
// passed over. One call takes one candidate.
void TAPFS::PartRecAnalyseForNewDrive(int32_t ADriveNumber, int64_t ASectorNumber)
try {
    // Runs for every sector: the candidates are looked through only when there is an APFS one.
    if (Drives == nullptr || Files == nullptr || Drives->PartRecFoundCount(atAPFS) == 0)
        return;
    if (FPartRecAddedVolumes.empty())
        PartRecDoBeforeAnalyse();
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    const int32_t Scanned = Drives->IsWrongNumber(ADriveNumber) ? Main : ADriveNumber;
    if (Drives->IsWrongNumber(Main) || Drives->IsWrongNumber(Scanned))
        return;
    const int64_t Position = Drives->List[size_t(Scanned)].FirstSector + ASectorNumber;
    const TDrivesInfo& Found = Drives->PartRecInfo.FoundDrives;
    for (int32_t I = int32_t(Found.size()) - 1; I >= 0; --I) {
        const TDriveInfo& Candidate = Found[size_t(I)];
        if (Candidate.FileSystem != fsAPFS || Candidate.FirstSector + Candidate.SectorsCount < Position)
            continue;
        const int32_t Sub = Drives->PartRecAddSubdrive(Main, fsAPFS);
        if (Drives->IsWrongNumber(Sub))
            return;
        Drives->PartRecApplyFoundDriveInfoToDrive(Sub, I);
        DoBeforeAnalyse(&Drives->List[size_t(Sub)]);
        const size_t Count = Drives->List[size_t(Sub)].APFSInfo.Volumes.size();
        for (size_t V = 0; V < Count; ++V) {
            // Not marked as deleted, in contrast to the volumes that are put together from
            // anchors: this one has its superblock.
            AddVolumeToScan(Sub, V, false);
            if (!ContinueAnalyse)
                break;
        }
        return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Decides whether a buffer makes a candidate for a lost partition. A container superblock with
// volumes is enough. A lone volume superblock is accepted just in the drive list's own search,
// after its container start was worked out.
bool TAPFS::PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart)
try {
    if (Drives == nullptr || !GetDriveInfo(&ACandidate, buf, AStart) || ACandidate.APFSInfo.Volumes.empty())
        return false;
    if (!ACandidate.APFSInfo.IsContainerBroken)
        return ACandidate.SectorsCount > 0;
    // The drive list's search for lost partitions also takes a container that starts before the
    // volume superblock found, placed through the anchors after it; the partition search finds
    // those itself.
    if (!Drives->CanSearch)
        return false;
    // Looks for the physical drive that holds the candidate, because the sector positions must be
    // counted from it.
    int32_t Parent = -1;
    for (int32_t I = 0; I < Drives->Count(); ++I) {
        const TDriveInfo& Drive = Drives->List[size_t(I)];
        if (Drive.Drive == ACandidate.Drive && Drives->IsPhysical(&Drive) &&
            Drive.FirstSector <= ACandidate.FirstSector &&
            ACandidate.FirstSector < Drive.FirstSector + Drive.SectorsCount) {
            Parent = I;
            break;
        }
    }
    if (Parent < 0)
        return false;
    TDriveInfo ParentDrive = Drives->List[size_t(Parent)];
    return GetDriveInfoVolume(&ParentDrive, &ACandidate, ACandidate.FirstSector - ParentDrive.FirstSector) &&
           ACandidate.SectorsCount > 0;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// ---------------------------------------------------------------------------------------------
// The partition search: placing found records and finishing
// ---------------------------------------------------------------------------------------------

void TAPFS::ProcessRecords(TFileArray& AFiles, TFileExtents& AExtents, TDirEntries& ADirEntries, bool AFlush)
{
    // Places the records of one leaf, or of a slot being emptied. Names and leaves are matched
    // within the batch first, then files already listed are merged, then the rest is matched with
    // what the current slot has kept from earlier leaves. The files left over are listed, or kept
    // while no volume is known. Extents and entries still without a file stay in the slot.
    if (AFiles.empty() && AExtents.empty() && ADirEntries.empty())
        return;
    int32_t Current = FPartRecLastVolumeNumber;
    if (Current < 0 || size_t(Current) >= FPartRecAddedVolumes.size())
        return;
    ApplyDirEntries(AFiles, ADirEntries);
    ApplyFileExtents(AFiles, AExtents, false);
    // Besides removing known files, this can make another volume current, which is why the number
    // is read again below.
    MergeWithAddedFiles(FPartRecAddedVolumes[size_t(Current)].Disk, AFiles);
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    // A hit in another volume makes that one current.
    Current = FPartRecLastVolumeNumber;
    if (Current < 0 || size_t(Current) >= FPartRecAddedVolumes.size())
        return;
    {
        TPartRecAddedVolume& Entry = FPartRecAddedVolumes[size_t(Current)];
        // Keeps what found no file in this batch, since its inode may lie in a leaf that comes
        // later. This happens before the files are matched with the slot, so that they see old and
        // new entries alike.
        for (const TFileExtent& Extent : AExtents)
            if (!Extent.Deleted && !Extent.Blocks.empty())
                MergeFileExtentCapped(Extent, Entry.FileExtents);
        for (const TDirEntry& DirEntry : ADirEntries)
            if (!DirEntry.Deleted)
                InsertDirEntry(DirEntry, Entry.DirEntries);
    }
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    TPartRecAddedVolume& Entry = FPartRecAddedVolumes[size_t(Current)];
    ApplyDirEntries(AFiles, Entry.DirEntries);
    ApplyFileExtents(AFiles, Entry.FileExtents, false);
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    // The pending slot has no volume, so its files cannot be numbered; they wait with their raw
    // identifiers for FlushPendingSlot.
    if (Entry.Disk < 0 || Entry.Volume < 0) {
        // Copies of one leaf met before any volume is known are kept once.
        for (TFile& File : AFiles) {
            if (FPartRecPendingKeys.emplace(File.ParentCluster, File.FileInfo.FirstCluster, File.FileInfo.strName)
                    .second)
                Entry.Files.push_back(std::move(File));
        }
    } else if (!Drives->IsWrongNumber(Entry.Disk)) {
        const int32_t Disk = Entry.Disk;
        PDriveInfo Drive = &Drives->List[size_t(Disk)];
        if (size_t(Entry.Volume) < Drive->APFSInfo.Volumes.size()) {
            FinishFileList(Drive, size_t(Entry.Volume), AFiles, nullptr);
            for (TFile& File : AFiles) {
                File.FileInfo.blnDeleted = true;
                File.FileInfo.aDriveNumber = Disk;
                // Up to here the leaves are sectors of the disk; ReadFileExtents expects blocks of
                // the container.
                SectorsToBlocks(Disk, File.FileInfo.FirstClusters);
                Files->Add(File.FileInfo, File.ParentCluster, true);
                ProcessMessages();
                if (!ContinueAnalyse)
                    return;
            }
        }
    }
    if (AFlush)
        FlushIfLarge();
}

// Empties the current slot once its extents or directory entries reach 8192, which bounds the
// memory and the cost of inserting in order. The lists are tried once more against the files
// already listed.
void TAPFS::FlushIfLarge()
{
    const int32_t Current = FPartRecLastVolumeNumber;
    if (Current < 0 || size_t(Current) >= FPartRecAddedVolumes.size())
        return;
    TPartRecAddedVolume& Entry = FPartRecAddedVolumes[size_t(Current)];
    if (Entry.FileExtents.size() < cFlushListSize && Entry.DirEntries.size() < cFlushListSize)
        return;
    TFileArray OwnFiles = std::move(Entry.Files);
    TFileExtents OwnExtents = std::move(Entry.FileExtents);
    TDirEntries OwnDirEntries = std::move(Entry.DirEntries);
    Entry.Files.clear();
    Entry.FileExtents.clear();
    Entry.DirEntries.clear();
    // The last argument is false, so that ProcessRecords does not call this method again.
    ProcessRecords(OwnFiles, OwnExtents, OwnDirEntries, false);
    if (size_t(Current) < FPartRecAddedVolumes.size()) {
        TPartRecAddedVolume& Again = FPartRecAddedVolumes[size_t(Current)];
        Again.Files.clear();
        Again.FileExtents.clear();
        Again.DirEntries.clear();
    }
}

// Hands the records collected before any volume was known to the volume that is current now. It
// does nothing while no volume has been found or no file is waiting.
void TAPFS::FlushPendingSlot()
{
    if (FPartRecLastVolumeNumber <= 0 || FPartRecAddedVolumes.empty() || FPartRecAddedVolumes[0].Files.empty())
        return;
    TPartRecAddedVolume& Pending = FPartRecAddedVolumes[0];
    TFileArray PendingFiles = std::move(Pending.Files);
    TFileExtents PendingExtents = std::move(Pending.FileExtents);
    TDirEntries PendingDirEntries = std::move(Pending.DirEntries);
    Pending.Files.clear();
    Pending.FileExtents.clear();
    Pending.DirEntries.clear();
    // The keys just guard the slot against doubles. With the slot emptied they have to go as well,
    // or a later copy would be refused.
    FPartRecPendingKeys.clear();
    ProcessRecords(PendingFiles, PendingExtents, PendingDirEntries, true);
}

// Drops the files that a found volume already lists. A listed file that lacks a size or extent
// leaves takes them from the find, so a file known by name alone can become readable.
void TAPFS::MergeWithAddedFiles(int32_t, TFileArray& AFiles)
{
    size_t Kept = 0;
    for (size_t I = 0; I < AFiles.size(); ++I) {
        TFile& File = AFiles[I];
        int64_t Index = -1;
        if (FindAddedFile(File.ParentCluster, File.FileInfo.FirstCluster, File.FileInfo.strName, Index) && Index >= 0 &&
            !Files->IsWrongNumber(Index)) {
            // The nodes are sectors of the drive of the volume that knows the file.
            const int32_t Disk = FPartRecAddedVolumes[size_t(FPartRecLastVolumeNumber)].Disk;
            // Converted with the drive of the volume that FindAddedFile has just made current, as
            // the block numbers depend on that container's start and block size.
            std::vector<int64_t> Nodes = File.FileInfo.FirstClusters;
            SectorsToBlocks(Disk, Nodes);
            TEngineWriteLock Lock;
            TFileInfo& Added = Files->List[size_t(Index)].FileInfo;
            if (Added.aSize <= 0)
                Added.aSize = File.FileInfo.aSize;
            if (Added.FirstClusters.empty())
                Added.FirstClusters = std::move(Nodes);
            continue;
        }
        if (!ContinueAnalyse)
            return;
        if (Kept != I)
            AFiles[Kept] = std::move(File);
        ++Kept;
    }
    AFiles.resize(Kept);
}

// Asks each found volume for the file, from slot 1 on, as slot 0 has no volume. A hit also makes
// that volume the current one: leaves lying near each other often belong together, so the next
// records go there.
bool TAPFS::FindAddedFile(int64_t AParentID, int64_t AID, const std::string& AName, int64_t& AFileIndex)
{
    AFileIndex = -1;
    for (size_t E = 1; E < FPartRecAddedVolumes.size(); ++E) {
        const TPartRecAddedVolume& Entry = FPartRecAddedVolumes[E];
        if (!Drives->IsWrongNumber(Entry.Disk) && Entry.Volume >= 0) {
            PDriveInfo Drive = &Drives->List[size_t(Entry.Disk)];
            const int64_t ID = GetNewID(Drive, size_t(Entry.Volume), AID, false);
            const int64_t Parent = GetNewID(Drive, size_t(Entry.Volume), AParentID, false);
            if (ID >= 0 && Parent >= 0) {
                const int64_t Index = FindFileIndex(Entry.Disk, Parent, ID, AName);
                if (Index >= 0) {
                    FPartRecLastVolumeNumber = int32_t(E);
                    AFileIndex = Index;
                    return true;
                }
            }
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return false;
    }
    return false;
}

// Replaces sectors of the disk by blocks of the container. With the container at sector 10000,
// 512-byte sectors and 4 KiB blocks, sector 10800 becomes 800 x 512 / 4096 = 100. An overflow
// gives -1, which ReadFileExtents skips.
void TAPFS::SectorsToBlocks(int32_t ADriveNumber, std::vector<int64_t>& ASectors) const
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    const TDriveInfo& Drive = Drives->List[size_t(ADriveNumber)];
    const int64_t BytesPerSector = SectorSize(&Drive);
    const int64_t BlockSize = Drive.APFSInfo.BlockSize;
    if (BlockSize <= 0)
        return;
    for (int64_t& Value : ASectors) {
        int64_t Bytes = 0;
        if (__builtin_mul_overflow(Value - Drive.FirstSector, BytesPerSector, &Bytes))
            Value = -1;
        else
            Value = Bytes / BlockSize;
    }
}

// Places what is still waiting when the scan has reached the end. If no container was found, the
// records get one that begins at the drive's first sector with blocks of 4 KiB.
void TAPFS::FinishSearch(int32_t ADriveNumber)
{
    if (FPartRecLastVolumeNumber <= 0 && FPartRecAddedVolumes.size() <= 1) {
        // A container at the drive's start is made only for what was found: a disk without an
        // APFS trace gets none.
        const bool PendingRecords = !FPartRecAddedVolumes.empty() && (!FPartRecAddedVolumes[0].Files.empty() ||
                                                                      !FPartRecAddedVolumes[0].FileExtents.empty() ||
                                                                      !FPartRecAddedVolumes[0].DirEntries.empty());
        if ((!PendingRecords && FPartRecFoundVolumes.empty()) || Drives->IsWrongNumber(ADriveNumber))
            return;
        const int64_t Start = Drives->List[size_t(ADriveNumber)].FirstSector;
        TAPFSVolume Volume;
        if (!FPartRecFoundVolumes.empty()) {
            Volume = std::move(FPartRecFoundVolumes.front());
            FPartRecFoundVolumes.erase(FPartRecFoundVolumes.begin());
        } else {
            // AttachFoundVolume subtracts the start, so the superblock ends up at sector 0 of the
            // container.
            Volume.SuperBlockSector = Start;
        }
        AttachFoundVolume(ADriveNumber, Volume, Start, cBrokenContainerBlockSize);
        FPartRecLastVolumeNumber = int32_t(FPartRecAddedVolumes.size() - 1);
    }
    if (ContinueAnalyse)
        FlushPendingSlot();
    if (ContinueAnalyse)
        AddPendingDirEntries();
}

// Adds the directory entries for which no inode was found, as deleted files with a name but no
// data. Those of the pending slot go to the current volume, those of the other slots to their own.
void TAPFS::AddPendingDirEntries()
{
    for (size_t E = 0; E < FPartRecAddedVolumes.size(); ++E) {
        if (FPartRecAddedVolumes[E].DirEntries.empty())
            continue;
        const size_t Target = E == 0 ? size_t(std::max(FPartRecLastVolumeNumber, 0)) : E;
        if (Target == 0 || Target >= FPartRecAddedVolumes.size())
            continue;
        // Disk and volume are fixed before the loop, because FindAddedFile may make another slot
        // current while the entries are checked.
        const int32_t Disk = FPartRecAddedVolumes[Target].Disk;
        const int32_t Volume = FPartRecAddedVolumes[Target].Volume;
        const TDirEntries Entries = std::move(FPartRecAddedVolumes[E].DirEntries);
        FPartRecAddedVolumes[E].DirEntries.clear();
        for (const TDirEntry& Entry : Entries) {
            int64_t Index = -1;
            if (!Entry.Deleted && !TrimText(Entry.Name).empty() && Entry.ID != cRootDirectoryID &&
                Entry.ID != cPrivateDirectoryID && !FindAddedFile(Entry.ParentID, Entry.ID, Entry.Name, Index) &&
                ContinueAnalyse && !Drives->IsWrongNumber(Disk) && Volume >= 0 &&
                size_t(Volume) < Drives->List[size_t(Disk)].APFSInfo.Volumes.size()) {
                PDriveInfo Drive = &Drives->List[size_t(Disk)];
                TFileInfo Info;
                Files->ClearInfo(Info, Disk);
                Info.blnDeleted = true;
                const int64_t Parent = GetNewID(Drive, size_t(Volume), Entry.ParentID, true);
                Info.FirstCluster = GetNewID(Drive, size_t(Volume), Entry.ID, true);
                Info.blnFolder = Entry.FileType == ftDirectory;
                Info.strName = Entry.Name;
                Info.TimeStamp.dtCreated = Entry.dtAdded;
                Info.aDriveNumber = Disk;
                Files->Add(Info, Parent, true);
            }
            ProcessMessages();
            if (!ContinueAnalyse)
                return;
        }
    }
}

// Last chance for the extent leaves that were found without their file: they go to listed files
// with the same number that still have none.
void TAPFS::AssignRemainingExtents()
{
    for (size_t E = 1; E < FPartRecAddedVolumes.size(); ++E) {
        const TPartRecAddedVolume& Entry = FPartRecAddedVolumes[E];
        if (Drives->IsWrongNumber(Entry.Disk) || Entry.Volume < 0)
            continue;
        for (const TFileExtent& Extent : Entry.FileExtents) {
            if (Extent.Deleted || Extent.Blocks.empty())
                continue;
            PDriveInfo Drive = &Drives->List[size_t(Entry.Disk)];
            const int64_t Number = GetNewID(Drive, size_t(Entry.Volume), Extent.ID, false);
            if (Number <= 0)
                continue;
            TEngineWriteLock Lock;
            // Goes backward from the end of the file list and stops at the first file of another
            // drive, so it reaches just the unbroken run of this drive's files at the end.
            for (size_t I = Files->List.size(); I-- > 0;) {
                TFileInfo& Info = Files->List[I].FileInfo;
                if (Info.aDriveNumber != Entry.Disk)
                    break;
                if (Info.FirstCluster == Number && Info.FirstClusters.empty()) {
                    std::vector<int64_t> Nodes = Extent.Blocks;
                    SectorsToBlocks(Entry.Disk, Nodes);
                    Info.FirstClusters = std::move(Nodes);
                }
            }
        }
    }
}

// Finishes the search and clears its state. The two parts are guarded separately, so an exception
// while finishing does not keep the state from being cleared. After a stop nothing new is listed,
// but the remaining extent leaves are still assigned.
void TAPFS::PartRecDoAfterAnalyse(int32_t ADriveNumber)
{
    try {
        if (!FPartRecAddedVolumes.empty() && Drives != nullptr && Files != nullptr) {
            if (ContinueAnalyse)
                FinishSearch(ADriveNumber);
            AssignRemainingExtents();
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    try {
        ClearPartRec();
    } catch (...) {
        NoteAnalyseFailure();
    }
    FPartRecLastVolumeNumber = -1;
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterAPFSReader(TDrives& ADrives)
{
    RegisterReader(ADrives, {fsAPFS}, atAPFS, APFS);
    // The container superblock's magic "NXSB" or a volume superblock's "APSB", 32 bytes in.
    TPartRecHooks& PartRec = ADrives.PartRecHooks[atAPFS];
    PartRec.StartOffset = 32;
    // The first letter of either signature serves as a quick filter at byte 32; MayStart then
    // compares all four letters before a candidate is read.
    PartRec.StartBytes.set('N').set('A');
    PartRec.MayStart = [](const TBytes& buf, int64_t AStart, int64_t) {
        return TAPFS::HasSuperblockSignature(buf, AStart);
    };
}

void FreeAPFSReader()
{
    FreeReader(APFS);
}
