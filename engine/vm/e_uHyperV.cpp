// The Hyper-V reader: VHD footers, dynamic headers and allocation tables; VHDX headers, region
// tables, metadata items, parent locators and allocation tables.
#include "e_uHyperV.h"

#include "e_uGlobals.h"
#include "uFunctions.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

// Turns VHD and VHDX files into grain maps, which are runs of 512-byte sectors that either lie at
// a sector of the image file or are marked unallocated or zero. RegisterHyperVReader hangs the
// reader on the hooks of a TVM: GetFiles lists the disks of a folder, GetFileInfo gives the ids
// and parent data that link a child to its parent, and ReadGrains builds the map of one disk.
// GetFileInfo and ReadGrains each parse the headers afresh, so no parsed state passes between
// calls. Disk data is read through the global VM, which must be set before a hook runs. Exceptions
// stop at these three entry points and go to NoteAnalyseFailure.
THyperV* HyperV = nullptr;

namespace {

// The unit of the grain maps and of SectorCount for both formats, even when a VHDX disk has
// logical sectors of 4096 bytes.
constexpr int64_t cSectorSize = 512;
// Allocation tables are read in pieces of 128 KiB.
constexpr int64_t cPieceBytes = 131072;
constexpr int64_t cMiB = 1048576;
// Virtual sizes above 2^56 bytes are damage.
constexpr int64_t cMaxVirtualBytes = int64_t(1) << 56;

// VHD footer (big-endian, the last 512 bytes of the file).
constexpr int64_t cFooterSize = 512;
// Field positions count from the start of the footer, those of the dynamic header below from the
// start of that header.
constexpr int64_t cFooterDataOffset = 16;
constexpr int64_t cFooterCurrentSize = 48;
constexpr int64_t cFooterDiskType = 60;
constexpr int64_t cFooterUniqueId = 68;
constexpr uint32_t cDiskTypeFixed = 2;
// A fixed disk has no dynamic header; its data offset is all ones in 32 or 64 bits.
constexpr uint64_t cNoDynamicHeader = 0xFFFFFFFF;
// VHD dynamic header.
constexpr int64_t cDynamicHeaderSize = 1024;
constexpr int64_t cDynamicTableOffset = 16;
constexpr int64_t cDynamicMaxTableEntries = 28;
constexpr int64_t cDynamicBlockSize = 32;
constexpr int64_t cDynamicParentUniqueId = 40;
constexpr uint32_t cUnallocatedBlock = 0xFFFFFFFF;
// VHD blocks of 4 KiB to 256 MiB.
constexpr int64_t cMinVHDBlock = 4096;
// The upper limit for VHDX blocks as well; their lower limit is 1 MiB.
constexpr int64_t cMaxBlock = 256 * cMiB;

// VHDX structures (little-endian).
constexpr int64_t cVHDXHeader1 = 65536;
constexpr int64_t cVHDXHeader2 = 131072;
constexpr int64_t cVHDXHeaderSize = 4096;
constexpr int64_t cVHDXSequence = 8;
constexpr int64_t cVHDXDataWriteGuid = 32;
constexpr int64_t cVHDXRegion1 = 196608;
constexpr int64_t cVHDXRegion2 = 262144;
constexpr int64_t cVHDXRegionSize = 4096;
constexpr int64_t cRegionCount = 8;
constexpr int64_t cRegionEntries = 16;
constexpr int64_t cRegionEntrySize = 32;
// Counted from the start of a region entry, whose first 16 bytes are the GUID.
constexpr int64_t cRegionFileOffset = 16;
constexpr int64_t cRegionLength = 24;
// GUIDs are compared as text, so these constants must keep the form that TVM::GetUUID gives:
// braces and lower case.
constexpr char cBATRegion[] = "{2dc27766-f623-4200-9d64-115e9bfd4a08}";
constexpr char cMetadataRegion[] = "{8b7ca206-4790-4b9a-b8fe-575f050f886e}";
// The metadata table is the first 64 KiB of its region; items lie behind it.
constexpr int64_t cMetadataTableSize = 65536;
constexpr int64_t cMetadataCount = 10;
constexpr int64_t cMetadataEntries = 32;
constexpr int64_t cMetadataEntrySize = 32;
// Counted from the start of a table entry; the offset stored there counts from the start of the
// metadata region, not of the file.
constexpr int64_t cMetadataItemOffset = 16;
constexpr int64_t cMetadataItemLength = 20;
constexpr int64_t cMaxMetadataItem = cMiB;
constexpr char cFileParameters[] = "{caa16737-fa36-4d43-b3b6-33f0aa44e76b}";
constexpr char cVirtualDiskSize[] = "{2fa54224-cd1b-4876-b211-5dbed83bf4b8}";
constexpr char cLogicalSectorSize[] = "{8141bf1d-a96f-4709-ba47-f233a8faab5f}";
constexpr char cParentLocator[] = "{a8d35f2d-b30b-454d-abf7-d3d84834ab0c}";
// Parent locator: key-value count and 12-byte entries.
constexpr int64_t cLocatorCount = 18;
constexpr int64_t cLocatorEntries = 20;
constexpr int64_t cLocatorEntrySize = 12;
// BAT entries: state in the low bits, file offset in MiB from bit 20.
constexpr uint64_t cStateMask = 0xF;
constexpr uint64_t cStateZero = 2;
constexpr uint64_t cStateFullyPresent = 6;
constexpr uint64_t cStatePartiallyPresent = 7;
constexpr int32_t cOffsetShift = 20;
// One bitmap block holds 2^23 bits, which is 1 MiB.
constexpr int64_t cSectorBitmapBytes = cMiB;

// Rounds up for a non-negative A and a positive B without forming A + B - 1, which could overflow:
// 9 sectors at 8 per byte give 1 + 1 = 2 bytes.
int64_t CeilDiv(int64_t A, int64_t B)
{
    return A / B + (A % B != 0 ? 1 : 0);
}

// Limits the map to two grains per file sector and two per table entry, plus 1024, so a damaged
// table cannot grow it without bound. A 1 MiB file with 10 entries gets 2 * 2048 + 20 + 1024 =
// 5140. An unknown file size counts as 64 GiB.
size_t MaxGrainsFor(int64_t AFileSize, int64_t ATables)
{
    const int64_t Size = AFileSize > 0 ? AFileSize : (int64_t(1) << 36);
    return static_cast<size_t>(2 * (Size / cSectorSize) + 2 * ATables + 1024);
}

// The length is tested first, so a short buffer answers false instead of being read past its end.
bool HasSignature(const TBytes& AData, const char* ASignature)
{
    const size_t Length = std::strlen(ASignature);
    return AData.size() >= Length && std::memcmp(AData.data(), ASignature, Length) == 0;
}

// True only for a regular file that stat can reach; a folder or an empty path answers false.
bool FileExists(const std::string& APath)
{
    struct stat Status
    {};
    return !APath.empty() && stat(APath.c_str(), &Status) == 0 && S_ISREG(Status.st_mode);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------------------------

TVMMountFiles THyperV::GetFiles(const std::string& APath)
{
    // Declared outside the try block, so a failure still returns the files collected before it.
    TVMMountFiles Result;
    try {
        for (const std::string& File : TVM::ListFiles(APath, {})) {
            VM->AddMountFile(File, {vftVHD, vftVHDX}, Result);
            VM->Pump();
        }
        // Runs after the loop because a child can be listed before its parent.
        TVM::UpdateParentFiles(Result);
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

// The outputs are cleared before any reading, so a failed read leaves no values from an earlier
// disk. AParentPath stays empty for a VHD, whose parent is given by UUID alone.
void THyperV::GetFileInfo(const TVMFileName& AFileName, TVMFileType AType, std::string& UUID, std::string& AParentUUID,
                          std::string& AParentPath, uint64_t& ASize)
try {
    UUID.clear();
    AParentUUID.clear();
    AParentPath.clear();
    ASize = 0;
    if (AType == vftVHD) {
        const TVHDHeader Header = ReadVHDHeader(AFileName);
        UUID = Header.UUID;
        AParentUUID = Header.parentUUID;
        ASize = static_cast<uint64_t>(std::max<int64_t>(Header.currentSize, 0));
    } else if (AType == vftVHDX) {
        const TVHDXHeader Header = ReadVHDXHeader(AFileName);
        // The data write GUID serves as the disk's id because the parent_linkage of a child names
        // its parent by that GUID.
        UUID = Header.DataWriteGuid;
        AParentUUID = Header.ParentLinkage;
        AParentPath = Header.ParentFile;
        ASize = Header.VirtualDiskSize;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// A null AFile or a type other than the two formats is ignored without an error.
void THyperV::ReadGrains(const TVMFileName& AFileName, PVMFile AFile, TVMFileType AType)
try {
    if (AFile == nullptr)
        return;
    if (AType == vftVHD)
        ReadVHDGrains(AFileName, AFile);
    else if (AType == vftVHDX)
        ReadVHDXGrains(AFileName, AFile);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// VHD
// ---------------------------------------------------------------------------------------------

THyperV::TVHDHeader THyperV::ReadVHDHeader(const TVMFileName& AFileName)
{
    TVHDHeader Header;
    // The footer is found from the end of the file; a file shorter than 512 bytes gives offset 0
    // instead of a negative one.
    const int64_t FileSize = VM->FileSize(AFileName);
    TBytes Footer;
    if (!VM->ReadFileData(AFileName, FileSize >= cFooterSize ? FileSize - cFooterSize : 0, cFooterSize, Footer))
        return Header;
    const uint64_t DataOffset = GetUIntFromBytes(Footer, cFooterDataOffset, 8, boBigEndian);
    Header.dataOffset = static_cast<int64_t>(DataOffset);
    // Clearing the top bit keeps the signed value from turning negative; sizes that are still too
    // large are refused in ReadVHDGrains.
    Header.currentSize =
        static_cast<int64_t>(GetUIntFromBytes(Footer, cFooterCurrentSize, 8, boBigEndian) & 0x7FFFFFFFFFFFFFFFull);
    Header.diskType = static_cast<uint32_t>(GetUIntFromBytes(Footer, cFooterDiskType, 4, boBigEndian));
    Header.UUID = TVM::GetUUID(Footer, cFooterUniqueId);
    TBytes Dynamic;
    // The first test catches the 32-bit form of all ones, which is below 2^56; the 64-bit form
    // fails the second test. Without a dynamic header the table and block fields keep their
    // defaults.
    if (DataOffset != cNoDynamicHeader && DataOffset < uint64_t(cMaxVirtualBytes) &&
        VM->ReadFileData(AFileName, static_cast<int64_t>(DataOffset), cDynamicHeaderSize, Dynamic)) {
        Header.tableOffset = static_cast<int64_t>(GetUIntFromBytes(Dynamic, cDynamicTableOffset, 8, boBigEndian) &
                                                  0x7FFFFFFFFFFFFFFFull);
        Header.maxTableEntries =
            static_cast<uint32_t>(GetUIntFromBytes(Dynamic, cDynamicMaxTableEntries, 4, boBigEndian));
        Header.blockSize = static_cast<uint32_t>(GetUIntFromBytes(Dynamic, cDynamicBlockSize, 4, boBigEndian));
        Header.parentUUID = TVM::GetUUID(Dynamic, cDynamicParentUniqueId);
    }
    return Header;
}

// Walks the block table in disk order and adds the sectors of each block to the map. Map.Add takes
// no disk position, so every block must add exactly its own number of sectors, also when it is
// unallocated or unreadable; otherwise all later data would shift.
void THyperV::ReadVHDGrains(const TVMFileName& AFileName, PVMFile AFile)
{
    AFile->Grains.clear();
    const TVHDHeader Header = ReadVHDHeader(AFileName);
    if (Header.currentSize <= 0 || Header.currentSize > cMaxVirtualBytes)
        return;
    // Set before the block layout is checked, so a disk with a damaged layout still has its size,
    // with an empty map.
    AFile->SectorCount = Header.currentSize / cSectorSize;
    if (Header.diskType == cDiskTypeFixed) {
        // The data of a fixed disk starts at byte 0 of the file, so one grain covers all of it.
        TVMGrainMap Map(*AFile, 1);
        Map.Add(0, AFile->SectorCount);
        return;
    }
    // Blocks below 4 KiB hold less than one bitmap byte: no map for them.
    const int64_t BlockSize = Header.blockSize;
    if (BlockSize < cMinVHDBlock || BlockSize > cMaxBlock || BlockSize % cSectorSize != 0 || Header.tableOffset <= 0)
        return;
    // A block of 2 MiB has 4096 sectors, hence a bitmap of 512 bytes, which fills one sector. A
    // block of 4608 bytes has 9 sectors and 2 bitmap bytes, still rounded up to one sector.
    const int64_t BlockSectors = BlockSize / cSectorSize;
    const int64_t BitmapBytes = CeilDiv(BlockSectors, 8);
    const int64_t BitmapSectors = CeilDiv(BitmapBytes, cSectorSize);
    // The table is read only as far as the virtual size needs it.
    const int64_t Entries = std::min<int64_t>(Header.maxTableEntries, CeilDiv(Header.currentSize, BlockSize));
    const int64_t FileSize = VM->FileSize(AFileName);
    TVMGrainMap Map(*AFile, MaxGrainsFor(FileSize, Entries));
    TBytes Table;
    TBytes Bitmap;
    int64_t Remaining = Entries;
    // One piece holds 32768 entries of 4 bytes, which is 64 GiB of disk at 2 MiB per block. A
    // piece that cannot be read ends the map there, since the place of later blocks is unknown.
    for (int64_t Piece = 0; Remaining > 0 && !Map.IsFull(); ++Piece) {
        VM->Pump();
        const int64_t Count = std::min(Remaining, cPieceBytes / 4);
        if (!VM->ReadFileData(AFileName, Header.tableOffset + Piece * cPieceBytes, Count * 4, Table))
            break;
        for (int64_t I = 0; I < Count && !Map.IsFull(); ++I) {
            // The entry is the file sector where the block's bitmap starts; the block's data
            // follows directly behind the bitmap.
            const uint64_t Entry = GetUIntFromBytes(Table, I * 4, 4, boBigEndian);
            // The unallocated mark is tested first, so it is never used as a file offset. A block
            // whose bitmap cannot be read counts as unallocated.
            if (Entry == cUnallocatedBlock || !VM->ReadFileData(AFileName, static_cast<int64_t>(Entry) * cSectorSize,
                                                                BitmapSectors * cSectorSize, Bitmap)) {
                Map.Add(cVMGrainUnallocated, BlockSectors);
                continue;
            }
            // Bit 7 of bitmap byte i is the block's sector 8i: the bitmap runs from the most
            // significant bit, as the format writes it.
            const int64_t Data = static_cast<int64_t>(Entry) + BitmapSectors;
            // Goes by whole bitmap bytes, so that full and empty ones need a single Add for 8
            // sectors. Left is below 8 only at the end of a block: with 9 sectors the second byte
            // covers just one.
            for (int64_t Sector = 0; Sector < BlockSectors && !Map.IsFull();) {
                const uint64_t Byte = GetUIntFromBytes(Bitmap, Sector / 8, 1);
                const int64_t Left = std::min<int64_t>(8, BlockSectors - Sector);
                // Unallocated and not zero: in a differencing disk a clear bit means that the
                // sector comes from the parent.
                if (Byte == 0x00) {
                    Map.Add(cVMGrainUnallocated, Left);
                } else if (Byte == 0xFF) {
                    Map.Add(Data + Sector, Left);
                } else {
                    // Byte 0x90 puts the first and the fourth sector of the eight in the file and
                    // leaves the other six unallocated.
                    for (int64_t Bit = 0; Bit < Left; ++Bit)
                        Map.Add((Byte & (0x80u >> Bit)) ? Data + Sector + Bit : cVMGrainUnallocated, 1);
                }
                Sector += Left;
            }
        }
        Remaining -= Count;
    }
}

// ---------------------------------------------------------------------------------------------
// VHDX
// ---------------------------------------------------------------------------------------------

THyperV::TVHDXHeader THyperV::ReadVHDXHeader(const TVMFileName& AFileName)
{
    TVHDXHeader Header;
    // The file holds two copies of the header and the one with the higher sequence number counts:
    // with 7 and 8 the second is taken, with equal numbers the first. A copy that is unreadable or
    // lacks its signature stays at 0 and so loses to a good one.
    uint64_t Sequence[2] = {0, 0};
    std::string Guid[2];
    const int64_t Places[2] = {cVHDXHeader1, cVHDXHeader2};
    for (int I = 0; I < 2; ++I) {
        TBytes Data;
        if (VM->ReadFileData(AFileName, Places[I], cVHDXHeaderSize, Data) && HasSignature(Data, "head")) {
            Sequence[I] = GetUIntFromBytes(Data, cVHDXSequence, 8);
            Guid[I] = TVM::GetUUID(Data, cVHDXDataWriteGuid);
        }
    }
    if (Sequence[0] == 0 && Sequence[1] == 0)
        return Header;
    Header.DataWriteGuid = Sequence[1] > Sequence[0] ? Guid[1] : Guid[0];
    // The second region table is read only when the first does not give both regions. Metadata
    // comes last because its place is known from the region table.
    if (!ReadVHDXRegionTable(AFileName, cVHDXRegion1, Header) && !ReadVHDXRegionTable(AFileName, cVHDXRegion2, Header))
        return Header;
    ReadVHDXMetadata(AFileName, Header);
    return Header;
}

// Answers true only when the allocation table and the metadata region both have a nonzero offset
// and length. Entries with other GUIDs are passed over.
bool THyperV::ReadVHDXRegionTable(const TVMFileName& AFileName, int64_t AOffset, TVHDXHeader& AHeader)
{
    TBytes Data;
    if (!VM->ReadFileData(AFileName, AOffset, cVHDXRegionSize, Data) || !HasSignature(Data, "regi"))
        return false;
    // The count comes from the file, so it is capped at what the 4096 bytes read can hold: (4096 -
    // 16) / 32 = 127 entries.
    const int64_t Count = std::min<int64_t>(static_cast<int64_t>(GetUIntFromBytes(Data, cRegionCount, 4)),
                                            (cVHDXRegionSize - cRegionEntries) / cRegionEntrySize);
    for (int64_t I = 0; I < Count; ++I) {
        const int64_t At = cRegionEntries + I * cRegionEntrySize;
        const std::string Guid = TVM::GetUUID(Data, At);
        const uint64_t Offset = GetUIntFromBytes(Data, At + cRegionFileOffset, 8);
        const uint32_t Length = static_cast<uint32_t>(GetUIntFromBytes(Data, At + cRegionLength, 4));
        if (Guid == cBATRegion) {
            AHeader.BATOffset = Offset;
            AHeader.BATLength = Length;
        } else if (Guid == cMetadataRegion) {
            AHeader.MetadataOffset = Offset;
            AHeader.MetadataLength = Length;
        }
    }
    return AHeader.BATOffset != 0 && AHeader.BATLength != 0 && AHeader.MetadataOffset != 0 &&
           AHeader.MetadataLength != 0;
}

void THyperV::ReadVHDXMetadata(const TVMFileName& AFileName, TVHDXHeader& AHeader)
{
    // Tested before the cast, so the signed offset cannot turn negative and adding an item offset
    // cannot overflow.
    if (AHeader.MetadataOffset > uint64_t(cMaxVirtualBytes))
        return;
    const int64_t Region = static_cast<int64_t>(AHeader.MetadataOffset);
    TBytes Table;
    if (!VM->ReadFileData(AFileName, Region, std::min<int64_t>(AHeader.MetadataLength, cMetadataTableSize), Table) ||
        !HasSignature(Table, "metadata"))
        return;
    // Capped by the bytes really read; a full table of 64 KiB has room for (65536 - 32) / 32 =
    // 2047 entries.
    const int64_t Count =
        std::min<int64_t>(static_cast<int64_t>(GetUIntFromBytes(Table, cMetadataCount, 2)),
                          (static_cast<int64_t>(Table.size()) - cMetadataEntries) / cMetadataEntrySize);
    TBytes Item;
    for (int64_t I = 0; I < Count; ++I) {
        const int64_t At = cMetadataEntries + I * cMetadataEntrySize;
        const std::string Id = TVM::GetUUID(Table, At);
        const int64_t Offset = static_cast<int64_t>(GetUIntFromBytes(Table, At + cMetadataItemOffset, 4));
        const int64_t Length = static_cast<int64_t>(GetUIntFromBytes(Table, At + cMetadataItemLength, 4));
        // Only the items used are read, each wholly inside the region.
        if (Offset <= 0 || Length <= 0 || Length > cMaxMetadataItem || Offset + Length > AHeader.MetadataLength)
            continue;
        const bool Used =
            Id == cFileParameters || Id == cVirtualDiskSize || Id == cLogicalSectorSize || Id == cParentLocator;
        if (!Used || !VM->ReadFileData(AFileName, Region + Offset, Length, Item))
            continue;
        if (Id == cFileParameters)
            AHeader.BlockSize = GetUIntFromBytes(Item, 0, 4);
        else if (Id == cVirtualDiskSize)
            AHeader.VirtualDiskSize = GetUIntFromBytes(Item, 0, 8);
        else if (Id == cLogicalSectorSize)
            AHeader.LogicalSectorSize = static_cast<uint32_t>(GetUIntFromBytes(Item, 0, 4));
        else
            ReadVHDXParentLocator(AFileName, Item, AHeader);
    }
}

// Reads key-value pairs in UTF-16. An entry holds two 4-byte offsets, counted from the start of
// the item, and then two 2-byte lengths, of the key and of the value.
void THyperV::ReadVHDXParentLocator(const TVMFileName& AFileName, const TBytes& AItem, TVHDXHeader& AHeader)
{
    const int64_t Count = static_cast<int64_t>(GetUIntFromBytes(AItem, cLocatorCount, 2));
    const std::string Folder =
        AFileName.IsMounted ? std::filesystem::path(AFileName.Path).parent_path().string() : std::string();
    for (int64_t I = 0; I < Count; ++I) {
        const int64_t At = cLocatorEntries + I * cLocatorEntrySize;
        // Entries lie in rising order, so once one passes the end of the item all later ones do
        // too. A pair with bad offsets, below, costs only that pair.
        if (At + cLocatorEntrySize > static_cast<int64_t>(AItem.size()))
            break;
        const int64_t KeyOffset = static_cast<int64_t>(GetUIntFromBytes(AItem, At, 4));
        const int64_t ValueOffset = static_cast<int64_t>(GetUIntFromBytes(AItem, At + 4, 4));
        const int32_t KeyLength = static_cast<int32_t>(GetUIntFromBytes(AItem, At + 8, 2));
        const int32_t ValueLength = static_cast<int32_t>(GetUIntFromBytes(AItem, At + 10, 2));
        // The sums are made in 64 bits, so large offsets cannot wrap round and pass the test; it
        // also comes before the offsets are narrowed to 32 bits.
        if (KeyOffset + KeyLength > static_cast<int64_t>(AItem.size()) ||
            ValueOffset + ValueLength > static_cast<int64_t>(AItem.size()))
            continue;
        const std::string Key =
            LowerCaseAscii(BytesToString(teUTF16LE, AItem, static_cast<int32_t>(KeyOffset), KeyLength));
        const std::string Value = BytesToString(teUTF16LE, AItem, static_cast<int32_t>(ValueOffset), ValueLength);
        if (Key == "parent_linkage") {
            AHeader.ParentLinkage = Value;
        } else if (Key == "relative_path") {
            // Only the file name counts: the parent is looked for beside this disk.
            const size_t Cut = Value.find_last_of("\\/:");
            // "..\base\parent.vhdx" becomes "parent.vhdx"; the colon in the set covers a drive
            // letter without a backslash, as in "C:parent.vhdx".
            const std::string Name = Cut == std::string::npos ? Value : Value.substr(Cut + 1);
            AHeader.ParentFile = VM->ResolveDiskPath(Name, Folder);
        } else if (Key == "absolute_win32_path") {
            // A Windows path: it names a file here only by its file name in this disk's folder.
            if (!FileExists(AHeader.ParentFile))
                AHeader.ParentFile = VM->ResolveDiskPath(Value, Folder);
        }
    }
}

// Walks the allocation table chunk by chunk: each group holds the entries of ChunkRatio payload
// blocks and then one entry for the sector bitmap they share. As with VHD, each block must add its
// full number of sectors to keep later ones in place.
void THyperV::ReadVHDXGrains(const TVMFileName& AFileName, PVMFile AFile)
{
    AFile->Grains.clear();
    const TVHDXHeader Header = ReadVHDXHeader(AFileName);
    // A zero in one of these fields means that the header, region table or metadata did not give
    // it. The offset limits also make the signed casts below valid.
    if (Header.BATOffset == 0 || Header.BATLength == 0 || Header.BlockSize == 0 || Header.VirtualDiskSize == 0 ||
        Header.VirtualDiskSize > uint64_t(cMaxVirtualBytes) || Header.BATOffset > uint64_t(cMaxVirtualBytes))
        return;
    const int64_t Size = static_cast<int64_t>(Header.VirtualDiskSize);
    AFile->SectorCount = Size / cSectorSize;
    const int64_t BlockSize = static_cast<int64_t>(Header.BlockSize);
    const int64_t Logical = Header.LogicalSectorSize;
    if (BlockSize < cMiB || BlockSize > cMaxBlock || (Logical != 512 && Logical != 4096))
        return;
    // A chunk is the payload that one sector-bitmap block of 2^23 bits covers.
    const int64_t ChunkBytes = (int64_t(1) << 23) * Logical;
    // A chunk is a power of two, so this admits only blocks that are one too: 3 MiB is refused.
    // The divisions below therefore leave no remainder.
    if (ChunkBytes % BlockSize != 0)
        return;
    // With 512-byte sectors a chunk is 4 GiB; blocks of 32 MiB give a ratio of 128, groups of 129
    // * 8 = 1032 bytes and 8192 bitmap bytes per block. With 4096-byte sectors a chunk is 32 GiB
    // and each bit stands for 8 map sectors.
    const int64_t ChunkRatio = ChunkBytes / BlockSize;
    const int64_t BlockSectors = BlockSize / cSectorSize;
    const int64_t SectorsPerBit = Logical / cSectorSize;
    const int64_t BytesPerBlock = BlockSize / Logical / 8;
    const int64_t DataBlocks = CeilDiv(Size, BlockSize);
    const int64_t Chunks = CeilDiv(DataBlocks, ChunkRatio);
    const int64_t FileSize = VM->FileSize(AFileName);
    TVMGrainMap Map(*AFile, MaxGrainsFor(FileSize, DataBlocks));
    const int64_t GroupBytes = (ChunkRatio + 1) * 8;
    int64_t Remaining = DataBlocks;
    TBytes Group;
    TBytes Bitmap;
    for (int64_t Chunk = 0; Chunk < Chunks && Remaining > 0 && !Map.IsFull(); ++Chunk) {
        VM->Pump();
        if (!VM->ReadFileData(AFileName, static_cast<int64_t>(Header.BATOffset) + Chunk * GroupBytes, GroupBytes,
                              Group))
            break;
        // The chunk's sector bitmap is read when a partially present block needs it.
        bool BitmapRead = false;
        // Bits of the previous chunk must not be applied to this one when its own bitmap is
        // absent.
        Bitmap.clear();
        for (int64_t J = 0; J < ChunkRatio && Remaining > 0 && !Map.IsFull(); ++J, --Remaining) {
            const uint64_t Entry = GetUIntFromBytes(Group, J * 8, 8);
            const uint64_t State = Entry & cStateMask;
            // Entry 0x500006 has state 6 and offset 5 MiB, which is file sector 5 * 2048 = 10240.
            const int64_t OffsetMB = static_cast<int64_t>(Entry >> cOffsetShift);
            // The 44 offset bits could exceed 2^63 once turned into bytes; this limit keeps the
            // products below in range.
            if (OffsetMB > (cMaxVirtualBytes / cMiB)) {
                Map.Add(cVMGrainUnallocated, BlockSectors);
            } else if (State == cStateZero) {
                // Zero is kept apart from unallocated: the block itself is known to read as zeros,
                // so a parent has no say in it.
                Map.Add(cVMGrainZero, BlockSectors);
            } else if (State == cStateFullyPresent) {
                Map.Add(OffsetMB * 2048, BlockSectors);
            } else if (State == cStatePartiallyPresent && OffsetMB > 0) {
                if (!BitmapRead) {
                    // Set before the read, so a bitmap that fails is not tried again for each
                    // block of the chunk.
                    BitmapRead = true;
                    const int64_t BitmapMB =
                        static_cast<int64_t>(GetUIntFromBytes(Group, ChunkRatio * 8, 8) >> cOffsetShift);
                    // If the bitmap is absent or unreadable the buffer stays empty, every byte
                    // below then counts as 0 and the block becomes unallocated.
                    if (BitmapMB > 0 && BitmapMB <= cMaxVirtualBytes / cMiB &&
                        !VM->ReadFileData(AFileName, BitmapMB * cMiB, cSectorBitmapBytes, Bitmap))
                        Bitmap.clear();
                }
                // Bit 0 of each bitmap byte is its first logical sector.
                for (int64_t G = 0; G < BytesPerBlock && !Map.IsFull(); ++G) {
                    // The bitmap covers the whole chunk, so block J starts J * BytesPerBlock bytes
                    // into it: block 2 of 32 MiB with 512-byte sectors starts at byte 16384.
                    const int64_t Position = J * BytesPerBlock + G;
                    // Each bitmap byte covers 8 logical sectors: at offset 5 MiB, byte 3 of a disk
                    // with 4096-byte sectors gives 10240 + 8 * 3 * 8 = 10432.
                    const int64_t Data = OffsetMB * 2048 + 8 * G * SectorsPerBit;
                    const uint64_t Byte =
                        Position < static_cast<int64_t>(Bitmap.size()) ? GetUIntFromBytes(Bitmap, Position, 1) : 0;
                    if (Byte == 0x00) {
                        Map.Add(cVMGrainUnallocated, 8 * SectorsPerBit);
                    } else if (Byte == 0xFF) {
                        Map.Add(Data, 8 * SectorsPerBit);
                    } else {
                        // The bits run from the lowest, the reverse of VHD: byte 0x01 has only the
                        // first logical sector in the file.
                        for (int64_t Bit = 0; Bit < 8; ++Bit)
                            Map.Add((Byte & (1u << Bit)) ? Data + Bit * SectorsPerBit : cVMGrainUnallocated,
                                    SectorsPerBit);
                    }
                }
            } else {
                // Takes the remaining states, and a partially present block whose offset is 0.
                Map.Add(cVMGrainUnallocated, BlockSectors);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterHyperVReader(TVM& AVM)
{
    // A repeated call keeps the existing reader and only sets the hooks again. They go onto AVM,
    // while the reader itself works through the global VM.
    if (HyperV == nullptr)
        HyperV = new THyperV;
    // The hooks capture nothing and look up HyperV at each call, so those still set after
    // FreeHyperVReader do nothing instead of using a deleted object.
    AVM.MachineHooks[vtHyperV] = [](const std::string& APath) {
        return HyperV != nullptr ? HyperV->GetFiles(APath) : TVMMountFiles();
    };
    for (const TVMFileType Type : {vftVHD, vftVHDX}) {
        AVM.FormatHooks[Type].GetFileInfo = [](const TVMFileName& AFileName, TVMFileType AType, TVMMountFile& AEntry) {
            if (HyperV != nullptr)
                HyperV->GetFileInfo(AFileName, AType, AEntry.UUID, AEntry.ParentUUID, AEntry.ParentPath, AEntry.Size);
            // Answers true even when the headers could not be read; that shows only in empty ids
            // and a size of 0.
            return true;
        };
        AVM.FormatHooks[Type].ReadGrains = [](const TVMFileName& AFileName, PVMFile AFile, TVMFileType AType) {
            if (HyperV != nullptr)
                HyperV->ReadGrains(AFileName, AFile, AType);
        };
    }
}

void FreeHyperVReader()
{
    delete HyperV;
    // Reset so that the hooks see that the reader is gone, a second call is harmless and a later
    // registration creates a new one.
    HyperV = nullptr;
}
