// The QEMU reader: QCOW and QCOW2 headers, backing files and grain maps.
#include "e_uQemu.h"

#include "e_uGlobals.h"
#include "uFunctions.h"

#include <filesystem>
#include <unordered_set>

// Turns QCOW and QCOW2 images into lists of runs that tell where stretches of the guest disk lie
// in the file. Registration creates this instance and fills the layer's hooks, which reach it
// through this pointer and do nothing once it is null. Listing takes size and backing file from
// the header; mapping reads the header, refuses what it cannot map, then walks the L1 table and
// the L2 tables it names. Plain runs land in the caller's file record, while compressed clusters
// are collected and handed to the VM layer after the walk. The public entry points catch
// exceptions and note a failure, leaving whatever was filled before.
TQemu* Qemu = nullptr;

namespace {

constexpr int64_t cSectorSize = 512;
// Covers the header fields read below, the last at byte 104, and often the backing-file name too,
// which then needs no second read.
constexpr int64_t cHeaderBytes = 1024;
// L1 tables are read in pieces of 128 KiB.
constexpr int64_t cL1PieceBytes = 131072;
// A backing-file name is short (QEMU allows 1023 bytes); a longer length is damage.
constexpr int64_t cMaxBackingNameBytes = 4096;
constexpr int64_t cMinBackingRead = 512;
// Cluster sizes this reader maps: 512 bytes to 2 MiB.
constexpr int32_t cMinClusterBits = 9;
// The range check against these limits also keeps the later shifts in range: at 21 bits a QCOW2
// compressed offset has 49 bits, a QCOW one 42.
constexpr int32_t cMaxClusterBits = 21;
// QCOW (version 1) L2 tables hold 2^6 to 2^18 entries.
constexpr int32_t cMinL2Bits = 6;
// With 8 bytes per entry, the largest L2 table read at once is 2^18 * 8 = 2 MiB.
constexpr int32_t cMaxL2Bits = 18;
// Virtual sizes above 2^56 bytes are damage.
constexpr int64_t cMaxVirtualBytes = int64_t(1) << 56;

// Header fields, big-endian, common to both versions.
constexpr int64_t cVersion = 4;
constexpr int64_t cBackingFileOffset = 8;
constexpr int64_t cBackingFileSize = 16;
constexpr int64_t cSize = 24;
// The L1 offset sits at byte 40 in both layouts, although the fields around it differ.
constexpr int64_t cL1TableOffset = 40;
// Version 1.
constexpr int64_t cQCOWClusterBits = 32;
constexpr int64_t cQCOWL2Bits = 33;
constexpr int64_t cQCOWCryptMethod = 36;
// Versions 2 and 3.
constexpr int64_t cQCOW2ClusterBits = 20;
constexpr int64_t cQCOW2CryptMethod = 32;
constexpr int64_t cQCOW2L1Size = 36;
constexpr int64_t cQCOW2IncompatibleFeatures = 72;
constexpr int64_t cQCOW2HeaderLength = 100;
constexpr int64_t cQCOW2CompressionType = 104;

// Incompatible feature bits of version 3 that change how clusters are found or what they hold.
constexpr uint64_t cIncompatibleDirty = 1u << 0;
constexpr uint64_t cIncompatibleCorrupt = 1u << 1;
constexpr uint64_t cIncompatibleExternalData = 1u << 2;
constexpr uint64_t cIncompatibleCompression = 1u << 3;
constexpr uint64_t cIncompatibleExtendedL2 = 1u << 4;
constexpr uint8_t cCompressionZlib = 0;
constexpr uint8_t cCompressionZstd = 1;

// Table entries. QCOW2: host offsets in bits 9 to 55; bit 0 of an L2 entry of version 3 marks
// a zero cluster, bit 62 a compressed one (its offset and sector count packed below bit 62).
constexpr uint64_t cQCOW2OffsetMask = 0x00FFFFFFFFFFFE00ull;
constexpr uint64_t cQCOW2Compressed = uint64_t(1) << 62;
constexpr uint64_t cQCOW2Zero = 1;
// QCOW: bit 63 of an L2 entry marks a compressed cluster, its length packed above the offset.
constexpr uint64_t cQCOWCompressed = uint64_t(1) << 63;

int64_t CeilDiv(int64_t A, int64_t B)
{
    // Adding the remainder test after dividing avoids the overflow that A + B - 1 could cause near
    // the top of the range. CeilDiv(1025, 512) gives 2 + 1 = 3.
    return A / B + (A % B != 0 ? 1 : 0);
}

// The bound of a map read from a file of AFileSize bytes: at most one grain per cluster stored in
// it and one per gap between them, plus the L2 tables that are absent.
size_t MaxGrainsFor(int64_t AFileSize, int64_t ACluster, int64_t ATables)
{
    // When the size is not known, 64 GiB is assumed, so the bound stays finite.
    const int64_t Size = AFileSize > 0 ? AFileSize : (int64_t(1) << 36);
    // A 64 MiB file with 64 KiB clusters and one table gives 2 * 1024 + 2 + 1024 = 3074. The bound
    // keeps a damaged table from growing the map without limit.
    return static_cast<size_t>(2 * (Size / ACluster) + 2 * ATables + 1024);
}

std::string FolderOf(const TVMFileName& AFileName)
{
    // An image that is not a mounted file has no folder, so a relative backing name then gets an
    // empty base.
    return AFileName.IsMounted ? std::filesystem::path(AFileName.Path).parent_path().string() : std::string();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------------------------

std::string TQemu::ReadBackingFile(const TVMFileName& AFileName, const TBytes& AHeader)
{
    const uint64_t Offset = GetUIntFromBytes(AHeader, cBackingFileOffset, 8, boBigEndian);
    const uint64_t Length = GetUIntFromBytes(AHeader, cBackingFileSize, 4, boBigEndian);
    // Both values are bounded before they are added or cast, so Offset + Length cannot wrap and
    // the casts to signed stay positive. A zero offset or length means there is no backing file.
    if (Offset == 0 || Length == 0 || Length > uint64_t(cMaxBackingNameBytes) || Offset > uint64_t(cMaxVirtualBytes))
        return {};
    TBytes Name;
    int64_t Start = 0;
    // A name that lies wholly inside the header bytes is taken from them at its own offset.
    // Otherwise it is read separately, and then it begins at position 0 of the new buffer.
    if (Offset + Length <= AHeader.size()) {
        Name = AHeader;
        Start = static_cast<int64_t>(Offset);
    } else if (!VM->ReadFileData(AFileName, static_cast<int64_t>(Offset),
                                 std::max<int64_t>(static_cast<int64_t>(Length), cMinBackingRead), Name)) {
        return {};
    }
    // The stored name has no terminator, so the header's length alone marks its end.
    std::string Text(reinterpret_cast<const char*>(Name.data()) + Start, static_cast<size_t>(Length));
    // A name with a NUL in it is no path.
    if (Text.find('\0') != std::string::npos)
        return {};
    return VM->ResolveDiskPath(Text, FolderOf(AFileName));
}

TQemu::TQCOWHeader TQemu::ReadQCOWHeader(const TVMFileName& AFileName)
{
    TQCOWHeader Header;
    TBytes Data;
    if (!VM->ReadFileData(AFileName, 0, cHeaderBytes, Data))
        return Header;
    Header.version = static_cast<uint32_t>(GetUIntFromBytes(Data, cVersion, 4, boBigEndian));
    // Clearing the top bit keeps the value from turning negative in the signed field, so later
    // checks for zero or less do not meet a huge size in disguise.
    Header.size = static_cast<int64_t>(GetUIntFromBytes(Data, cSize, 8, boBigEndian) & 0x7FFFFFFFFFFFFFFFull);
    Header.clusterBits = static_cast<int32_t>(GetUIntFromBytes(Data, cQCOWClusterBits, 1));
    Header.l2Bits = static_cast<int32_t>(GetUIntFromBytes(Data, cQCOWL2Bits, 1));
    // The mask keeps the shift defined for a damaged byte: 40 & 31 = 8 gives a cluster of 256.
    // That wrong value does no harm, because ReadQCOWGrains tests clusterBits itself before it
    // uses cluster.
    Header.cluster = int64_t(1) << (Header.clusterBits & 31);
    Header.l2_table_items = int64_t(1) << (Header.l2Bits & 31);
    Header.l1_table_offset =
        static_cast<int64_t>(GetUIntFromBytes(Data, cL1TableOffset, 8, boBigEndian) & 0x7FFFFFFFFFFFFFFFull);
    Header.crypt_method = static_cast<uint32_t>(GetUIntFromBytes(Data, cQCOWCryptMethod, 4, boBigEndian));
    Header.backing_file = ReadBackingFile(AFileName, Data);
    return Header;
}

TQemu::TQCOW2Header TQemu::ReadQCOW2Header(const TVMFileName& AFileName)
{
    TQCOW2Header Header;
    TBytes Data;
    if (!VM->ReadFileData(AFileName, 0, cHeaderBytes, Data))
        return Header;
    Header.version = static_cast<uint32_t>(GetUIntFromBytes(Data, cVersion, 4, boBigEndian));
    // The field has four bytes but only the low one is kept, so the range check in ReadQCOW2Grains
    // sees a value from 0 to 255.
    Header.clusterBits = static_cast<int32_t>(GetUIntFromBytes(Data, cQCOW2ClusterBits, 4, boBigEndian) & 0xFF);
    Header.cluster = int64_t(1) << (Header.clusterBits & 31);
    Header.size = static_cast<int64_t>(GetUIntFromBytes(Data, cSize, 8, boBigEndian) & 0x7FFFFFFFFFFFFFFFull);
    Header.crypt_method = static_cast<uint32_t>(GetUIntFromBytes(Data, cQCOW2CryptMethod, 4, boBigEndian));
    Header.l1_size = static_cast<int64_t>(GetUIntFromBytes(Data, cQCOW2L1Size, 4, boBigEndian));
    Header.l1_table_offset =
        static_cast<int64_t>(GetUIntFromBytes(Data, cL1TableOffset, 8, boBigEndian) & 0x7FFFFFFFFFFFFFFFull);
    // The feature and length fields exist from version 3 on. In an older header these bytes may
    // belong to something else and must not be read as flags.
    if (Header.version >= 3) {
        Header.incompatible_features = GetUIntFromBytes(Data, cQCOW2IncompatibleFeatures, 8, boBigEndian);
        const uint64_t Length = GetUIntFromBytes(Data, cQCOW2HeaderLength, 4, boBigEndian);
        // The compression byte counts only if the header reaches past offset 104; a header of
        // exactly 104 bytes ends just before it, and the field keeps its default.
        if (Length > uint64_t(cQCOW2CompressionType))
            Header.compression_type = static_cast<uint8_t>(GetUIntFromBytes(Data, cQCOW2CompressionType, 1));
    }
    Header.backing_file = ReadBackingFile(AFileName, Data);
    return Header;
}

// An empty text means the image can be mapped; otherwise the text is the reason, worded to follow
// the colon in the message of Refuse.
std::string TQemu::RefusalOf(const TQCOWHeader& AHeader)
{
    if (AHeader.crypt_method != 0)
        return "it is encrypted";
    return {};
}

std::string TQemu::RefusalOf(const TQCOW2Header& AHeader)
{
    if (AHeader.crypt_method != 0)
        return "it is encrypted";
    const uint64_t Features = AHeader.incompatible_features;
    // Extended entries take 16 bytes each, while the walk steps through L2 tables in 8-byte
    // entries, so such a table would be misread.
    if (Features & cIncompatibleExtendedL2)
        return "it uses extended L2 entries (subclusters)";
    // The offsets in the tables would point into another file, not into this one.
    if (Features & cIncompatibleExternalData)
        return "its data lies in an external data file";
    // Dirty and corrupt marks do not stop reading, and the compression bit is judged by the type
    // below. A value of 9 (bits 0 and 3) passes, while 32 (bit 5) is refused.
    if (Features & ~(cIncompatibleDirty | cIncompatibleCorrupt | cIncompatibleCompression))
        return "it uses an unknown incompatible feature";
    if (AHeader.compression_type != cCompressionZlib && AHeader.compression_type != cCompressionZstd)
        return "it uses an unknown compression type";
    return {};
}

void TQemu::Refuse(const TVMFileName& AFileName, const std::string& AReason)
{
    // Shows the file name without its folder; an image read from a drive has no name of its own.
    const std::string Name =
        AFileName.IsMounted ? std::filesystem::path(AFileName.Path).filename().string() : std::string("(drive)");
    ShowEngineMessage("The disk image \"" + Name + "\" cannot be read: " + AReason + ".", cDialogError, cButtonsOK);
}

// ---------------------------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------------------------

TVMMountFiles TQemu::GetFiles(const std::string& APath)
{
    // Declared outside the try block, so files listed before an exception are still returned.
    TVMMountFiles Result;
    try {
        for (const std::string& File : TVM::ListFiles(APath, {})) {
            VM->AddMountFile(
                File,
                {vftVMDK_Split, vftVMDK_Hosted, vftVMDK_Server, vftVDI, vftVHD, vftVHDX, vftHDD, vftQCOW, vftQCOW2},
                Result);
            VM->Pump();
        }
        // Runs after the whole folder is listed, because a parent may come later in the listing
        // than its child.
        TVM::UpdateParentFiles(Result);
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

// Looks only at the header and does not ask RefusalOf, so an encrypted image still appears with
// its size and without a message. The outputs are set after the header read, so they keep their
// old values if that read throws or the type is neither of the two.
void TQemu::GetFileInfo(const TVMFileName& AFileName, TVMFileType AType, std::string& AParentPath, uint64_t& ASize)
try {
    if (AType == vftQCOW) {
        const TQCOWHeader Header = ReadQCOWHeader(AFileName);
        AParentPath = Header.backing_file;
        ASize = static_cast<uint64_t>(Header.size);
    } else if (AType == vftQCOW2) {
        const TQCOW2Header Header = ReadQCOW2Header(AFileName);
        AParentPath = Header.backing_file;
        ASize = static_cast<uint64_t>(Header.size);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Grain maps
// ---------------------------------------------------------------------------------------------

void TQemu::ReadGrains(const TVMFileName& AFileName, PVMFile AFile, TVMFileType AType)
try {
    // Without a record to fill there is nothing to do, and both readers below write through the
    // pointer at once.
    if (AFile == nullptr)
        return;
    if (AType == vftQCOW)
        ReadQCOWGrains(AFileName, AFile);
    else if (AType == vftQCOW2)
        ReadQCOW2Grains(AFileName, AFile);
} catch (...) {
    NoteAnalyseFailure();
}

// Walks the tables in guest order. Map.Add takes a length but no guest position, so each table or
// cluster has to add its full span, even when empty; leaving one out would shift everything after
// it.
void TQemu::ReadQCOW2Grains(const TVMFileName& AFileName, PVMFile AFile)
{
    // Cleared before the first check, so an early return cannot leave runs from an earlier read.
    AFile->Grains.clear();
    const TQCOW2Header Header = ReadQCOW2Header(AFileName);
    if (Header.l1_size <= 0 || Header.l1_table_offset <= 0 || Header.size <= 0)
        return;
    const std::string Refusal = RefusalOf(Header);
    if (!Refusal.empty()) {
        Refuse(AFileName, Refusal);
        return;
    }
    if (Header.size > cMaxVirtualBytes)
        return;
    // Set before the cluster check, so the disk's size is known even when no map can be built.
    AFile->SectorCount = Header.size / cSectorSize;
    // Clusters below 512 bytes cannot be placed in 512-byte sectors: no map.
    if (Header.clusterBits < cMinClusterBits || Header.clusterBits > cMaxClusterBits)
        return;
    const int32_t ClusterBits = Header.clusterBits;
    const int64_t Cluster = Header.cluster;
    const int64_t ClusterSectors = Cluster / cSectorSize;
    // An L2 table fills one cluster with 8-byte entries: 64 KiB clusters give 8192 entries, so one
    // table covers 512 MiB of the guest disk.
    const int64_t L2Entries = Cluster / 8;
    // The L1 table is read only as far as the virtual size needs it.
    const int64_t Needed = CeilDiv(Header.size, Cluster * L2Entries);
    // The header's count may be larger than the disk needs. A 20 GiB disk with 64 KiB clusters
    // needs 40 tables of 512 MiB, and entries beyond those are left unread.
    const int64_t L1Entries = std::min(Header.l1_size, Needed);
    const int64_t FileSize = VM->FileSize(AFileName);
    TVMGrainMap Map(*AFile, MaxGrainsFor(FileSize, Cluster, L1Entries));
    const bool Extended = Header.version >= 3;
    // The compressed-cluster descriptor: offset below bit X, sector count above it.
    const int32_t X = 62 - (ClusterBits - 8);
    const uint64_t CompressedOffsetMask = (uint64_t(1) << X) - 1;
    // With 16 cluster bits X is 54, so the offset takes bits 0 to 53 and the sector count the 8
    // bits from 54 to 61, just under the compressed flag at bit 62.
    const uint64_t SectorsMask = (uint64_t(1) << (ClusterBits - 8)) - 1;
    // Offsets of L2 tables already walked. Without it, a damaged L1 table that names one table
    // many times would have it read and mapped each time.
    std::unordered_set<uint64_t> Seen;
    TBytes L1;
    TBytes L2;
    int64_t Remaining = L1Entries;
    for (int64_t Piece = 0; Remaining > 0 && !Map.IsFull(); ++Piece) {
        VM->Pump();
        const int64_t Entries = std::min(Remaining, cL1PieceBytes / 8);
        // Pieces hold up to 16384 entries. A failed read ends the walk, and the runs found so far
        // remain.
        if (!VM->ReadFileData(AFileName, Header.l1_table_offset + Piece * cL1PieceBytes, Entries * 8, L1))
            break;
        for (int64_t I = 0; I < Entries && !Map.IsFull(); ++I) {
            // The mask drops the flag bits around the offset, which would otherwise point far
            // outside the file.
            const uint64_t L2Offset = GetUIntFromBytes(L1, I * 8, 8, boBigEndian) & cQCOW2OffsetMask;
            // A table named twice, or one that cannot be read, counts as all unallocated.
            const bool Readable = L2Offset != 0 && (FileSize <= 0 || int64_t(L2Offset) + Cluster <= FileSize) &&
                                  Seen.insert(L2Offset).second &&
                                  VM->ReadFileData(AFileName, static_cast<int64_t>(L2Offset), Cluster, L2);
            if (!Readable) {
                // The hole spans all the clusters the table would have covered, for example 8192 *
                // 128 = 1048576 sectors with 64 KiB clusters.
                Map.Add(cVMGrainUnallocated, L2Entries * ClusterSectors);
                continue;
            }
            VM->Pump();
            for (int64_t J = 0; J < L2Entries && !Map.IsFull(); ++J) {
                const uint64_t Entry = GetUIntFromBytes(L2, J * 8, 8, boBigEndian);
                // Tested first, because in a compressed entry bit 0 belongs to the byte offset and
                // must not be taken for the zero flag.
                if (Entry & cQCOW2Compressed) {
                    const uint64_t Offset = Entry & CompressedOffsetMask;
                    // The field counts the sectors after the first, hence + 1. A field of 2 with
                    // offset 0x10300 gives 3 sectors less the 256 bytes before the start: 1536 -
                    // 256 = 1280 bytes.
                    const int64_t Sectors = static_cast<int64_t>((Entry >> X) & SectorsMask) + 1;
                    // The stream is shorter than a cluster; the sectors counted may run past it.
                    const int64_t Length =
                        std::min<int64_t>(Sectors * cSectorSize - static_cast<int64_t>(Offset & 511), Cluster);
                    Map.AddCompressed(static_cast<int64_t>(Offset), Length, ClusterSectors);
                    continue;
                }
                const uint64_t Offset = Entry & cQCOW2OffsetMask;
                // The zero flag wins over the offset, since such a cluster may still have space
                // set aside in the file. It reads as zeros, unlike an unallocated one, which
                // defers to the backing file. Version 2 has no such flag, so bit 0 is ignored
                // there.
                if (Extended && (Entry & cQCOW2Zero))
                    Map.Add(cVMGrainZero, ClusterSectors);
                else if (Offset == 0)
                    Map.Add(cVMGrainUnallocated, ClusterSectors);
                else
                    Map.Add(static_cast<int64_t>(Offset / cSectorSize), ClusterSectors);
            }
        }
        Remaining -= Entries;
    }
    // Stored once after the walk, with the method from the header; Map.Compressed is moved out and
    // must not be used after this.
    if (!Map.Compressed.empty())
        VM->StoreCompressedIndex(AFileName, Header.compression_type == cCompressionZstd ? vcZstd : vcDeflate,
                                 std::move(Map.Compressed));
}

// Same walk as ReadQCOW2Grains, with three differences: the L1 length is computed because the
// header has none, L2 tables have their own size apart from the cluster size, and there is no zero
// flag.
void TQemu::ReadQCOWGrains(const TVMFileName& AFileName, PVMFile AFile)
{
    AFile->Grains.clear();
    const TQCOWHeader Header = ReadQCOWHeader(AFileName);
    if (Header.size <= 0 || Header.l1_table_offset <= 0)
        return;
    const std::string Refusal = RefusalOf(Header);
    if (!Refusal.empty()) {
        Refuse(AFileName, Refusal);
        return;
    }
    if (Header.size > cMaxVirtualBytes)
        return;
    AFile->SectorCount = Header.size / cSectorSize;
    if (Header.clusterBits < cMinClusterBits || Header.clusterBits > cMaxClusterBits || Header.l2Bits < cMinL2Bits ||
        Header.l2Bits > cMaxL2Bits)
        return;
    const int32_t ClusterBits = Header.clusterBits;
    const int64_t Cluster = Header.cluster;
    const int64_t ClusterSectors = Cluster / cSectorSize;
    const int64_t L2Items = Header.l2_table_items;
    const int64_t Clusters = CeilDiv(Header.size, Cluster);
    // A 10 MiB disk with 4 KiB clusters has 2560 clusters; at 512 entries per L2 table that needs
    // 5 L1 entries.
    const int64_t L1Entries = CeilDiv(Clusters, L2Items);
    const int64_t FileSize = VM->FileSize(AFileName);
    TVMGrainMap Map(*AFile, MaxGrainsFor(FileSize, Cluster, L1Entries));
    // A compressed cluster: its offset below bit 63 - cluster bits, its byte length above.
    const int32_t Shift = 63 - ClusterBits;
    // With 12 cluster bits Shift is 51: the offset takes bits 0 to 50 and the length the 12 bits
    // from 51 to 62.
    const uint64_t OffsetMask = (uint64_t(1) << Shift) - 1;
    std::unordered_set<uint64_t> Seen;
    TBytes L1;
    TBytes L2;
    int64_t Remaining = L1Entries;
    for (int64_t Piece = 0; Remaining > 0 && !Map.IsFull(); ++Piece) {
        VM->Pump();
        const int64_t Entries = std::min(Remaining, cL1PieceBytes / 8);
        if (!VM->ReadFileData(AFileName, Header.l1_table_offset + Piece * cL1PieceBytes, Entries * 8, L1))
            break;
        for (int64_t I = 0; I < Entries && !Map.IsFull(); ++I) {
            const uint64_t L2Offset = GetUIntFromBytes(L1, I * 8, 8, boBigEndian) & ~cQCOWCompressed;
            // The end of the table is tested with its own size, L2Items * 8 bytes, since it need
            // not fill a cluster. A failed test skips the read, and the span becomes a hole below.
            const bool Readable = L2Offset != 0 && (FileSize <= 0 || int64_t(L2Offset) + L2Items * 8 <= FileSize) &&
                                  Seen.insert(L2Offset).second &&
                                  VM->ReadFileData(AFileName, static_cast<int64_t>(L2Offset), L2Items * 8, L2);
            if (!Readable) {
                Map.Add(cVMGrainUnallocated, L2Items * ClusterSectors);
                continue;
            }
            VM->Pump();
            for (int64_t J = 0; J < L2Items && !Map.IsFull(); ++J) {
                const uint64_t Entry = GetUIntFromBytes(L2, J * 8, 8, boBigEndian);
                if (Entry & cQCOWCompressed) {
                    const int64_t Offset = static_cast<int64_t>(Entry & OffsetMask);
                    // This field is the length in bytes, not a count of sectors as in QCOW2, so
                    // 1500 means 1500 bytes with nothing added. The mask keeps it below one
                    // cluster.
                    const int64_t Length = static_cast<int64_t>((Entry & ~cQCOWCompressed) >> Shift) & (Cluster - 1);
                    Map.AddCompressed(Offset, Length, ClusterSectors);
                } else if (Entry == 0) {
                    Map.Add(cVMGrainUnallocated, ClusterSectors);
                } else {
                    // The whole entry is the byte offset, with no flags to mask: 0x5000 / 512
                    // gives sector 40.
                    Map.Add(static_cast<int64_t>(Entry / cSectorSize), ClusterSectors);
                }
            }
        }
        Remaining -= Entries;
    }
    // This version's header names no compression method, so the index is stored as deflate.
    if (!Map.Compressed.empty())
        VM->StoreCompressedIndex(AFileName, vcDeflate, std::move(Map.Compressed));
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterQemuReader(TVM& AVM)
{
    // A repeated call keeps the existing instance and merely sets the hooks again.
    if (Qemu == nullptr)
        Qemu = new TQemu;
    // The lambda captures nothing and looks at the pointer when called, so after FreeQemuReader it
    // returns an empty list instead of using a deleted object.
    AVM.MachineHooks[vtQemu] = [](const std::string& APath) {
        return Qemu != nullptr ? Qemu->GetFiles(APath) : TVMMountFiles();
    };
    for (const TVMFileType Type : {vftQCOW, vftQCOW2}) {
        AVM.FormatHooks[Type].GetFileInfo = [](const TVMFileName& AFileName, TVMFileType AType, TVMMountFile& AEntry) {
            // ParentPath and Size are passed by reference, so the entry is filled in place. The
            // hook returns true whatever the header held.
            if (Qemu != nullptr)
                Qemu->GetFileInfo(AFileName, AType, AEntry.ParentPath, AEntry.Size);
            return true;
        };
        AVM.FormatHooks[Type].ReadGrains = [](const TVMFileName& AFileName, PVMFile AFile, TVMFileType AType) {
            if (Qemu != nullptr)
                Qemu->ReadGrains(AFileName, AFile, AType);
        };
    }
}

void FreeQemuReader()
{
    delete Qemu;
    // The null pointer is what the hooks test, and it lets RegisterQemuReader create a new
    // instance later. Calling this twice is harmless, as deleting null does nothing.
    Qemu = nullptr;
}
