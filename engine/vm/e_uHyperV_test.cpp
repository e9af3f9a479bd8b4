// Tests of the Hyper-V reader: the qemu-made VHD and VHDX disks of the catalogue and its
// hand-made differencing VHD read against qemu-img and vhdimount, hand-made differencing VHDX
// files with blocks in every state, VHDX metadata with 4 KiB logical sectors, and damage.
#include "e_uHyperV.h"

#include "VMTestCatalogue.h"

namespace {

using namespace vmtest;

// Builds VHD and VHDX files byte by byte in memory, writes them to a temporary folder and checks
// what the reader or the mounting layer makes of them. TVHDXBuilder takes its settings through
// fields, which must be set before Build lays out the headers and tables; SetEntry and Fill then
// place blocks, and the bytes go to disk last. VHD() does the same for small dynamic VHDs in one
// call. Expected grain maps are worked out by hand from those layouts, while the catalogue cases
// and the differencing test compare against the fixture image.
constexpr int64_t cMiB = 1048576;

// A GUID text as the bytes the formats store (first three groups little-endian).
void PutGuid(std::vector<uint8_t>& AData, size_t AOffset, const std::string& AText)
{
    // Keeping only the hex digits drops braces and hyphens, so both GUID spellings work; the text
    // must supply 32 digits for the 16 bytes below.
    std::string Digits;
    for (const char C : AText) {
        if (std::isxdigit(static_cast<unsigned char>(C)))
            Digits += C;
    }
    const auto Byte = [&](size_t AIndex) { return std::stoul(Digits.substr(AIndex * 2, 2), nullptr, 16); };
    // The group is assembled in reading order and then stored low byte first: "2dc27766" becomes
    // the bytes 66 77 c2 2d. The last eight bytes keep their text order.
    Put(AData, AOffset, (uint64_t(Byte(0)) << 24) | (Byte(1) << 16) | (Byte(2) << 8) | Byte(3), 4);
    Put(AData, AOffset + 4, (Byte(4) << 8) | Byte(5), 2);
    Put(AData, AOffset + 6, (Byte(6) << 8) | Byte(7), 2);
    for (size_t I = 8; I < 16; ++I)
        Put(AData, AOffset + I, Byte(I), 1);
}

// Widens each character to two bytes, which is correct for ASCII text. No terminator is written,
// as the parent locator stores the byte length of each string.
void PutUTF16(std::vector<uint8_t>& AData, size_t AOffset, const std::string& AText)
{
    for (size_t I = 0; I < AText.size(); ++I)
        Put(AData, AOffset + 2 * I, static_cast<uint8_t>(AText[I]), 2);
}

// A VHDX file: headers, region table, metadata (file parameters, size, logical sector size and
// an optional parent locator) at 1 MiB, the BAT at 2 MiB; data blocks are placed by the test.
struct TVHDXBuilder
{
    // Kept wide and signed so that tests can do arithmetic with cMiB; Build stores just the low
    // four bytes, enough for the 512 MiB used by the damage test.
    int64_t BlockSize = cMiB;
    int64_t VirtualSize = 64 * cMiB;
    uint32_t LogicalSector = 512;
    // Key and value pairs of the parent locator, in file order. An empty list leaves the locator
    // item out of the metadata table.
    std::vector<std::pair<std::string, std::string>> Locator;
    // A second header (written when its sequence number is not 0), a damaged first region table,
    // no virtual-size item.
    uint64_t Sequence1 = 1;
    uint64_t Sequence2 = 0;
    bool DamageFirstRegion = false;
    bool WithSize = true;
    std::vector<uint8_t> Data;

    // Three MiB cover the header area, the metadata and the BAT. The BAT's 1 MiB has room for
    // 131072 entries of 8 bytes, and Fill extends the file when blocks are placed behind it.
    TVHDXBuilder() : Data(3 * cMiB) {}

    void Build()
    {
        std::copy_n("vhdxfile", 8, Data.begin());
        std::copy_n("head", 4, Data.begin() + 65536);
        // Within a header, the sequence number sits at byte 8 and the data-write GUID, which the
        // tests expect back as the disk's UUID, at byte 32.
        Put(Data, 65536 + 8, Sequence1, 8);
        PutGuid(Data, 65536 + 32, "{11111111-2222-3333-4444-555555555555}");
        // With a sequence number of 0 the second header's area at 128 KiB stays zero and has no
        // signature, so the first header is the sole candidate.
        if (Sequence2 != 0) {
            std::copy_n("head", 4, Data.begin() + 131072);
            Put(Data, 131072 + 8, Sequence2, 8);
            PutGuid(Data, 131072 + 32, "{22222222-2222-3333-4444-555555555555}");
        }
        const size_t Region = 196608;
        std::copy_n("regi", 4, Data.begin() + Region);
        // Two entries of 32 bytes follow the 16-byte table header: a GUID, an 8-byte file offset
        // and a 4-byte length. The BAT entry starts at byte 16 and the metadata entry at byte 48.
        Put(Data, Region + 8, 2, 4);
        PutGuid(Data, Region + 16, "{2dc27766-f623-4200-9d64-115e9bfd4a08}");
        Put(Data, Region + 32, 2 * cMiB, 8);
        Put(Data, Region + 40, cMiB, 4);
        PutGuid(Data, Region + 48, "{8b7ca206-4790-4b9a-b8fe-575f050f886e}");
        Put(Data, Region + 64, cMiB, 8);
        Put(Data, Region + 72, cMiB, 4);
        const size_t Meta = cMiB;
        std::copy_n("metadata", 8, Data.begin() + Meta);
        // Item offsets count from the start of the metadata region, not of the file: 65536 here
        // means 1 MiB + 64 KiB in the file.
        struct
        {
            const char* Id;
            uint32_t Offset;
            uint32_t Length;
        } const Items[] = {{"{caa16737-fa36-4d43-b3b6-33f0aa44e76b}", 65536, 8},
                           {"{2fa54224-cd1b-4876-b211-5dbed83bf4b8}", 65536 + 8, 8},
                           {"{8141bf1d-a96f-4709-ba47-f233a8faab5f}", 65536 + 16, 4},
                           {"{a8d35f2d-b30b-454d-abf7-d3d84834ab0c}", 65536 + 4096, 4096}};
        // The parent locator is last in Items, so a count of 3 leaves it out without moving the
        // others.
        const size_t Count = Locator.empty() ? 3 : 4;
        Put(Data, Meta + 10, Count, 2);
        for (size_t I = 0; I < Count; ++I) {
            PutGuid(Data, Meta + 32 + 32 * I, Items[I].Id);
            Put(Data, Meta + 32 + 32 * I + 16, Items[I].Offset, 4);
            Put(Data, Meta + 32 + 32 * I + 20, Items[I].Length, 4);
        }
        // Replaces the id of the second entry, the virtual size, with one that is not a known
        // item. The entry count stays valid, so the item is absent by id rather than by a broken
        // table.
        if (!WithSize)
            PutGuid(Data, Meta + 32 + 32, "{00000000-0000-0000-0000-0000000000ff}");
        // The second region table at 256 KiB must be copied before the damage below, or both
        // copies would lose their signature.
        std::copy_n(Data.begin() + Region, 4096, Data.begin() + 262144);
        if (DamageFirstRegion)
            Data[Region] = 'x';
        Put(Data, Meta + 65536, static_cast<uint64_t>(BlockSize), 4);
        Put(Data, Meta + 65536 + 8, static_cast<uint64_t>(VirtualSize), 8);
        Put(Data, Meta + 65536 + 16, LogicalSector, 4);
        const size_t Item = Meta + 65536 + 4096;
        // The pair count sits behind the 16-byte locator type and two reserved bytes.
        Put(Data, Item + 18, Locator.size(), 2);
        // Strings start right behind the 20-byte locator header and the 12-byte entries, at 56 for
        // three pairs. Offsets count from the start of the item.
        size_t Text = 20 + 12 * Locator.size();
        // Each entry holds the key offset, value offset, key length and value length, lengths in
        // bytes. For "parent_linkage" as the first of three pairs, the key is at 56 with 28 bytes,
        // its value at 84 with 76 bytes, and the next key at 160.
        for (size_t I = 0; I < Locator.size(); ++I) {
            const auto& [Key, Value] = Locator[I];
            Put(Data, Item + 20 + 12 * I, Text, 4);
            PutUTF16(Data, Item + Text, Key);
            Put(Data, Item + 20 + 12 * I + 8, 2 * Key.size(), 2);
            Text += 2 * Key.size();
            Put(Data, Item + 20 + 12 * I + 4, Text, 4);
            PutUTF16(Data, Item + Text, Value);
            Put(Data, Item + 20 + 12 * I + 10, 2 * Value.size(), 2);
            Text += 2 * Value.size();
        }
    }

    void SetEntry(int64_t AIndex, uint64_t AState, int64_t AOffsetMB)
    {
        // The state takes the low bits and the file offset in MiB starts at bit 20: state 6 at 4
        // MiB gives 0x400006.
        Put(Data, static_cast<size_t>(2 * cMiB + 8 * AIndex), (uint64_t(AOffsetMB) << 20) | AState, 8);
    }

    void Fill(int64_t AOffset, int64_t ALength, uint8_t AByte)
    {
        // Grows the file only when the range passes its end; a gap between the old end and AOffset
        // is left as zeros.
        if (static_cast<int64_t>(Data.size()) < AOffset + ALength)
            Data.resize(static_cast<size_t>(AOffset + ALength));
        std::fill_n(Data.begin() + AOffset, ALength, AByte);
    }
};

// Supplies each test with a temporary folder for the files it writes.
class THyperVTest : public TEngineTest
{
protected:
    TTempDir Temp;
};

class THyperVCatalogueTest : public THyperVTest, public ::testing::WithParamInterface<TCatalogueCase>
{};

TEST_P(THyperVCatalogueTest, ReadsAsQemuReads)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    // The catalogue's disks lie in a folder beside the raw image, named like it with ".d"
    // appended.
    CheckCatalogueDisk(fs::path(Image.string() + ".d"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Disks, THyperVCatalogueTest,
                         ::testing::Values(TCatalogueCase{"vhd/dyn.vhd", vtHyperV, true},
                                           TCatalogueCase{"vhd/fixed.vhd", vtHyperV, false},
                                           TCatalogueCase{"vhdx/dyn.vhdx", vtHyperV, false},
                                           TCatalogueCase{"vhdx/fixed.vhdx", vtHyperV, false},
                                           TCatalogueCase{"vhdx/b1m.vhdx", vtHyperV, false},
                                           TCatalogueCase{"vhddiff/child.vhd", vtHyperV, false}),
                         CaseName);

TEST_F(THyperVTest, DifferencingVHDXWithBlocksInEveryState)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    const fs::path Folder = Temp.Path() / "hv";
    fs::create_directories(Folder);
    fs::copy_file(fs::path(Image.string() + ".d") / "vhdx/dyn.vhdx", Folder / "base.vhdx");
    TVHDXBuilder Child;
    // The folder of the relative path does not exist in the test and the absolute path names a
    // different file. Finding base.vhdx therefore shows that the file name alone was looked up
    // beside the child.
    Child.Locator = {{"parent_linkage", "{00000000-0000-0000-0000-000000000001}"},
                     {"relative_path", "..\\elsewhere\\base.vhdx"},
                     {"absolute_win32_path", "C:\\VMs\\other.vhdx"}};
    Child.Build();
    // Blocks: 0 not present (parent), 1 zero, 2 fully present, 3 partially present; the chunk's
    // sector bitmap (entry 4096 with 1 MiB blocks) at 8 MiB.
    Child.SetEntry(0, 0, 0);
    Child.SetEntry(1, 2, 0);
    Child.SetEntry(2, 6, 4);
    Child.SetEntry(3, 7, 5);
    // A chunk covers 2^23 sectors, so 2^23 * 512 / 1 MiB = 4096 data blocks come before the first
    // bitmap entry.
    Child.SetEntry(4096, 6, 8);
    Child.Fill(4 * cMiB, cMiB, 0xA6);
    Child.Fill(5 * cMiB, cMiB, 0xB7);
    // Clear bits send a sector to the parent, so the bitmap starts with none of block 3 taken from
    // the child.
    Child.Fill(8 * cMiB, cMiB, 0);
    // Block 3's bits start at byte 3 * 256: sector 0 (bit 0 of the first byte), sectors 8 to 15.
    Child.Data[8 * cMiB + 768] = 0x01;
    Child.Data[8 * cMiB + 769] = 0xFF;
    const std::string Path = WriteFile(Folder / "child.avhdx", Child.Data);

    const TVMMountFiles Files = VM->GetFiles(Folder.string(), vtHyperV);
    ASSERT_EQ(Files.size(), 2u);
    // The order in which the folder is listed is not relied on; the child is picked by its path.
    const TVMMountFile& Entry = Files[0].Path == Path ? Files[0] : Files[1];
    EXPECT_EQ(Entry.ParentPath, (Folder / "base.vhdx").string()) << "the relative path's file name, here";
    // An index of 0 or more means the parent was found among the listed files, not merely named by
    // path.
    ASSERT_GE(Entry.ParentNumber, 0);
    const int32_t Number = Drives->Mount(Path, false);
    ASSERT_GE(Number, 0);
    ASSERT_EQ(Drives->List[static_cast<size_t>(Number)].VMInfo.Snapshots.size(), 2u);

    std::ifstream RawFile(Image, std::ios::binary);
    std::vector<uint8_t> Raw(8 * cMiB);
    RawFile.read(reinterpret_cast<char*>(Raw.data()), static_cast<std::streamsize>(Raw.size()));
    // Starts from the parent's content and lays the child's blocks over it. Blocks 0 and 4 to 7
    // have BAT entries of 0, so they stay as the parent has them.
    std::vector<uint8_t> Want(Raw.begin(), Raw.begin() + 8 * cMiB);
    std::fill_n(Want.begin() + cMiB, cMiB, 0);
    std::fill_n(Want.begin() + 2 * cMiB, cMiB, 0xA6);
    // Only sectors 0 and 8 to 15 of block 3 come from the child; sectors 1 to 7 and those from 16
    // on must still show the parent's bytes, although the child's block is filled with 0xB7
    // throughout.
    std::fill_n(Want.begin() + 3 * cMiB, 512, 0xB7);
    std::fill_n(Want.begin() + 3 * cMiB + 8 * 512, 8 * 512, 0xB7);
    const std::vector<uint8_t> Got = ReadDrive(Number, 0, 8 * 2048);
    // Comparing a digest per block makes a failure name the block, and so the state, that was read
    // wrongly.
    for (int64_t Block = 0; Block < 8; ++Block) {
        SCOPED_TRACE("block " + std::to_string(Block));
        EXPECT_EQ(Sha256(Got.data() + Block * cMiB, cMiB), Sha256(Want.data() + Block * cMiB, cMiB));
    }
}

TEST_F(THyperVTest, LogicalSectorsOf4KiBSetTheChunkRatio)
{
    // 32 MiB blocks of 4 KiB sectors: 2^23 * 4096 / 2^25 = 1024 blocks per chunk, so the first
    // block of the second chunk is BAT entry 1025 (entry 1024 is the first chunk's bitmap).
    TVHDXBuilder Disk;
    Disk.BlockSize = 32 * cMiB;
    // 40 GiB make 1280 blocks of 32 MiB, enough to reach past the 1024 blocks of the first chunk.
    Disk.VirtualSize = int64_t(40) << 30;
    Disk.LogicalSector = 4096;
    Disk.Build();
    Disk.SetEntry(0, 6, 4);
    Disk.SetEntry(1025, 6, 36);
    Disk.Fill(4 * cMiB, 512, 0x41);
    // Just 512 bytes are written for a 32 MiB block, so the file ends inside it. The expected
    // grain length below still is the full block, as the map follows the table.
    Disk.Fill(36 * cMiB, 512, 0x42);
    const std::string Path = WriteFile(Temp.Path() / "4k.vhdx", Disk.Data);
    TVMFile File;
    HyperV->ReadGrains({true, Path, nullptr}, &File, vftVHDX);
    // Sector counts in the grain map are in units of 512 bytes even when the disk's logical
    // sectors have 4096.
    EXPECT_EQ(File.SectorCount, (int64_t(40) << 30) / 512);
    const int64_t SecondChunk = int64_t(1024) * 32 * cMiB / 512;
    std::vector<TVMGrain> Allocated;
    for (const TVMGrain& Grain : File.Grains) {
        // A negative offset marks an unallocated stretch; those grains are left out so that the
        // two placed blocks can be compared directly.
        if (Grain.OffsetSector >= 0)
            Allocated.push_back(Grain);
    }
    ASSERT_EQ(Allocated.size(), 2u);
    EXPECT_EQ(Allocated[0].FirstSector, 0);
    EXPECT_EQ(Allocated[0].OffsetSector, 4 * 2048);
    EXPECT_EQ(Allocated[1].FirstSector, SecondChunk);
    EXPECT_EQ(Allocated[1].OffsetSector, 36 * 2048);
    EXPECT_EQ(Allocated[1].SectorCount, 32 * 2048);
}

TEST_F(THyperVTest, HeaderAndRegionTableChoice)
{
    // Each case varies one choice: the higher sequence number wins, the first header wins a tie,
    // the second region table stands in for a damaged first, and a missing size counts as 0.
    struct
    {
        const char* Name;
        uint64_t Sequence1, Sequence2;
        bool DamageFirstRegion, WithSize;
        const char* UUID;
        uint64_t Size;
    } const Cases[] = {
        {"second header newer", 1, 2, false, true, "{22222222-2222-3333-4444-555555555555}", 64 * cMiB},
        {"equal sequence numbers", 5, 5, false, true, "{11111111-2222-3333-4444-555555555555}", 64 * cMiB},
        {"first region table damaged", 1, 0, true, true, "{11111111-2222-3333-4444-555555555555}", 64 * cMiB},
        {"no virtual size item", 1, 0, false, false, "{11111111-2222-3333-4444-555555555555}", 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TVHDXBuilder Disk;
        Disk.Sequence1 = Case.Sequence1;
        Disk.Sequence2 = Case.Sequence2;
        Disk.DamageFirstRegion = Case.DamageFirstRegion;
        Disk.WithSize = Case.WithSize;
        Disk.Build();
        Disk.SetEntry(0, 6, 4);
        Disk.Fill(4 * cMiB, cMiB, 0x11);
        // Reusing one file name is possible because each case yields a file of the same 5 MiB; the
        // layer keeps the size of a file it has open.
        const std::string Path = WriteFile(Temp.Path() / "h.vhdx", Disk.Data);
        std::string UUID, ParentUUID, ParentPath;
        // Starts at a value no case expects, so the size 0 of the last case must have been written
        // by the reader.
        uint64_t Size = 1;
        HyperV->GetFileInfo({true, Path, nullptr}, vftVHDX, UUID, ParentUUID, ParentPath, Size);
        EXPECT_EQ(UUID, Case.UUID);
        EXPECT_EQ(Size, Case.Size);
        TVMFile File;
        HyperV->ReadGrains({true, Path, nullptr}, &File, vftVHDX);
        EXPECT_EQ(File.Grains.empty(), Case.Size == 0);
    }
}

// A dynamic VHD of 4 KiB blocks (one bitmap sector each) with its table at 1536.
std::vector<uint8_t> VHD(const std::vector<uint32_t>& ATable, int64_t ABlocksOfData)
{
    // Header and table fill the first 2048 bytes, which leaves 512 bytes or 128 entries for the
    // table. Each block then takes nine sectors, one of bitmap and eight of data, so the blocks
    // start at sectors 4, 13 and so on.
    std::vector<uint8_t> Data(2048 + static_cast<size_t>(ABlocksOfData) * 9 * 512);
    Put(Data, 0, 0, 1);
    std::copy_n("cxsparse", 8, Data.begin() + 512);
    Put(Data, 512 + 16, 1536, 8, true);
    Put(Data, 512 + 28, ATable.size(), 4, true);
    Put(Data, 512 + 32, 4096, 4, true);
    for (size_t I = 0; I < ATable.size(); ++I)
        Put(Data, 1536 + 4 * I, ATable[I], 4, true);
    // One bitmap byte of 0xFF marks all eight sectors of a block as present.
    for (int64_t B = 0; B < ABlocksOfData; ++B)
        Data[static_cast<size_t>(2048 + B * 9 * 512)] = 0xFF;
    std::vector<uint8_t> Footer(512);
    // The footer goes in last, since it has to be the final 512 bytes of the file. Its big-endian
    // fields give the dynamic header's offset 512, the disk size and type 3, dynamic.
    std::copy_n("conectix", 8, Footer.begin());
    Put(Footer, 16, 512, 8, true);
    Put(Footer, 48, ATable.size() * 4096, 8, true);
    Put(Footer, 60, 3, 4, true);
    Data.insert(Data.end(), Footer.begin(), Footer.end());
    return Data;
}

TEST_F(THyperVTest, MapsOfHandMadeVHDs)
{
    struct
    {
        const char* Name;
        std::vector<uint32_t> Table;
        int64_t Blocks;
        std::vector<TVMGrain> Grains;
    } const Cases[] = {
        {"no block allocated", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 0, {{0, -1, 24}}},
        // Block 2's bitmap sector lies between the data of blocks 1 and 2: two grains.
        {"blocks back to back", {4, 13}, 2, {{0, 5, 8}, {8, 14, 8}}},
    };
    // Table entries point at the bitmap sector, so data starts one sector later: entry 4 gives
    // offset 5 and entry 13 gives offset 14. The three unused entries of the first case join into
    // a single grain of 24 sectors with offset -1.
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TVMFile File;
        // (A file name of its own: the layer keeps the size of a file it has open.)
        const fs::path Path = Temp.Path() / (std::to_string(Case.Blocks) + ".vhd");
        HyperV->ReadGrains({true, WriteFile(Path, VHD(Case.Table, Case.Blocks)), nullptr}, &File, vftVHD);
        EXPECT_EQ(File.SectorCount, static_cast<int64_t>(Case.Table.size()) * 8);
        // Stops the test on a wrong count, as the loop below indexes both lists together.
        ASSERT_EQ(File.Grains.size(), Case.Grains.size());
        for (size_t I = 0; I < Case.Grains.size(); ++I) {
            EXPECT_EQ(File.Grains[I].FirstSector, Case.Grains[I].FirstSector) << I;
            EXPECT_EQ(File.Grains[I].OffsetSector, Case.Grains[I].OffsetSector) << I;
            EXPECT_EQ(File.Grains[I].SectorCount, Case.Grains[I].SectorCount) << I;
        }
    }
}

TEST_F(THyperVTest, DamagedHeadersGiveNeutralResults)
{
    // Every value lies outside what VHDX allows, which is blocks of 1 to 256 MiB and disks of up
    // to 64 TiB. The rest of each file is well formed, so the empty map follows from that one
    // value.
    struct
    {
        const char* Name;
        int64_t BlockSize;
        int64_t VirtualSize;
    } const VHDX[] = {{"block size 0", 0, 64 * cMiB},
                      {"block size 512 KiB", 512 * 1024, 64 * cMiB},
                      {"block size 512 MiB", 512 * cMiB, 64 * cMiB},
                      {"size 2^62", cMiB, int64_t(1) << 62}};
    for (const auto& Case : VHDX) {
        SCOPED_TRACE(Case.Name);
        TVHDXBuilder Disk;
        Disk.BlockSize = Case.BlockSize;
        Disk.VirtualSize = Case.VirtualSize;
        Disk.Build();
        TVMFile File;
        HyperV->ReadGrains({true, WriteFile(Temp.Path() / "bad.vhdx", Disk.Data), nullptr}, &File, vftVHDX);
        EXPECT_TRUE(File.Grains.empty());
    }
    // A dynamic VHD whose table lies past the end, and one with blocks of 0 and of 512 bytes.
    struct
    {
        const char* Name;
        uint64_t TableOffset;
        uint32_t BlockSize;
    } const VHD[] = {
        {"table past the end", uint64_t(1) << 40, 2 * cMiB}, {"block size 0", 1536, 0}, {"block size 512", 1536, 512}};
    for (const auto& Case : VHD) {
        SCOPED_TRACE(Case.Name);
        std::vector<uint8_t> Data(4096);
        // The footer starts at 3584, the last 512 bytes of the 4096-byte file.
        std::copy_n("conectix", 8, Data.begin() + 3584);
        Put(Data, 3584 + 16, 512, 8, true);
        Put(Data, 3584 + 48, 64 * cMiB, 8, true);
        Put(Data, 3584 + 60, 3, 4, true);
        std::copy_n("cxsparse", 8, Data.begin() + 512);
        Put(Data, 512 + 16, Case.TableOffset, 8, true);
        // The largest possible entry count, far more than this file could hold, so the reader must
        // cope with a count that the file does not back.
        Put(Data, 512 + 28, 0xFFFFFFFF, 4, true);
        Put(Data, 512 + 32, Case.BlockSize, 4, true);
        TVMFile File;
        HyperV->ReadGrains({true, WriteFile(Temp.Path() / "bad.vhd", Data), nullptr}, &File, vftVHD);
        EXPECT_TRUE(File.Grains.empty());
        // The size comes from the footer, which is intact here, so it is expected even though no
        // map can be built: 64 MiB are 64 * 2048 sectors.
        EXPECT_EQ(File.SectorCount, 64 * 2048);
    }
}

} // namespace
