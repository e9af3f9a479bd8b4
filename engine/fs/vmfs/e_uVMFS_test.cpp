// The VMFS reader: its parsers on hand-set bytes, and the datastores of make-vmfs.py (checked by
// debugvmfs and debugvmfs6 when they were made) read through a mounted image.
#include "e_uVMFS.h"

#include "LargestAllocation.h"
#include "MountedVolumes.h"
#include "TestSupport.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nettle/sha2.h>
#include <random>
#include <sstream>

#include <unistd.h>

namespace {

// Stores the low AWidth bytes of AValue least significant first, the byte order the parsers
// expect. There is no bounds check, so the caller sizes the buffer beforehand, and AWidth must not
// pass 8 because a shift by 64 bits is undefined.
void Put(TBytes& ABuffer, int64_t AOffset, uint64_t AValue, int AWidth)
{
    for (int I = 0; I < AWidth; ++I)
        ABuffer[size_t(AOffset + I)] = uint8_t(AValue >> (8 * I));
}

// A file descriptor of the given version with its core fields.
TBytes Descriptor(int32_t AVersion, uint32_t ALow, uint32_t AHigh, uint32_t AType, int64_t ASize, int32_t AZLA)
{
    // F is the descriptor's full length and H the place of its core fields. For version 5 the id
    // lies at 512 and 516, the type at 524 and the size at 532; version 6 moves the whole group to
    // 4,096 without changing the distances inside it.
    const int64_t F = TVMFS::ByVersion(AVersion, 2048, 8192);
    const int64_t H = TVMFS::ByVersion(AVersion, 512, 4096);
    TBytes Result(size_t(F), 0);
    Put(Result, 0, 0x10C00001, 4);
    Put(Result, H, ALow, 4);
    Put(Result, H + 4, AHigh, 4);
    Put(Result, H + 12, AType, 4);
    Put(Result, H + 20, uint64_t(ASize), 8);
    Put(Result, H + 28, 1048576, 8);
    // The address mode decides how the parser treats the area behind the fields: 1 makes it a list
    // of block addresses, 4305 makes it the file's own bytes. Tests fill that area after this
    // function returns.
    Put(Result, H + 68, uint32_t(AZLA), 4);
    return Result;
}

// Gives the digest as 64 lower-case hex digits, high half of each byte first, so that it can be
// compared as text with the sums in a fixture's manifest.
std::string Sha256(const TBytes& AData)
{
    sha256_ctx Context;
    sha256_init(&Context);
    sha256_update(&Context, AData.size(), AData.data());
    uint8_t Digest[SHA256_DIGEST_SIZE];
    sha256_digest(&Context, sizeof(Digest), Digest);
    static const char cHex[] = "0123456789abcdef";
    std::string Result;
    for (uint8_t B : Digest) {
        Result += cHex[B >> 4];
        Result += cHex[B & 15];
    }
    return Result;
}

class VMFSTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        // The base class sets itself up first, so the flag below has its value when the test body
        // starts.
        TEngineTest::SetUp();
        ContinueAnalyse = true;
    }
};

} // namespace

// Packs addresses by hand and expects type, entry and item back. The type sits in the lowest bits
// and the VMFS5 entry from bit 6 on, so (1234 << 6) | 1 is type 1, entry 1234. Addresses that name
// no block, be it a zero or an index past the array, give an item of all zeros.
TEST_F(VMFSTest, BlockAddressesDecodeByTypeAndVersion)
{
    struct TCase
    {
        const char* Name;
        int32_t Version;
        std::vector<int64_t> Addresses;
        int64_t Index;
        TVMFS::TBlockItem Want;
    };
    // Items can be split over two bit fields. In VMFS5 a sub-block's top four bits hold 9 and bits
    // 3-4 hold 1, giving 1 * 16 + 9 = 25; in VMFS6 it is 1 * 256 + 2 = 258. Type 7 names the start
    // of a run, so slot 5 of a run at 100 is block 105. The u suffixes keep addresses with bit 31
    // set positive when they are widened to 64 bits.
    const TCase Cases[] = {
        {"VMFS5 file block", 5, {(1234 << 6) | 1}, 0, {1, 1234, 0}},
        {"type 7 in slot 5 adds its place in the run", 5, {0, 0, 0, 0, 0, (100 << 6) | 7}, 5, {7, 105, 0}},
        {"VMFS5 sub-block, item with bits 3-4", 5, {int64_t((9u << 28) | (7 << 6) | (1 << 3) | 2)}, 0, {2, 7, 25}},
        {"pointer block", 5, {int64_t((3u << 28) | (77 << 6) | 3)}, 0, {3, 77, 3}},
        {"file descriptor", 5, {int64_t((5u << 22) | (3 << 6) | 4)}, 0, {4, 3, 5}},
        {"pointer block of .pb2.sf", 5, {int64_t((17u << 27) | (11 << 6) | 5)}, 0, {5, 11, 17}},
        {"VMFS6 file block", 6, {int64_t((uint64_t(3) << 15) | (uint64_t(7) << 51) | 1)}, 0, {1, 3 * 512 + 7, 0}},
        {"VMFS6 sub-block", 6, {int64_t((uint64_t(2) << 56) | (uint64_t(1) << 14) | (5 << 6) | 2)}, 0, {2, 5, 258}},
        {"index outside the array", 5, {(1 << 6) | 1}, 3, {0, 0, 0}},
        {"no block", 5, {0}, 0, {0, 0, 0}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(TVMFS::DecodeBlockAddress(Case.Version, 1048576, Case.Addresses, Case.Index), Case.Want);
    }
}

TEST_F(VMFSTest, ResourceItemsLieInTheirAreas)
{
    TVMFSSystemFile File;
    // The leading values are 16 items per bitmap entry, 4 entries per area, a 65,536-byte header,
    // 2,048 bytes per item and 1,048,576 bytes per area. Each area begins with its bitmap entries
    // of 1,024 bytes, and the items follow them.
    File.Header = {16, 4, 65536, 2048, 1048576, 64, 1};
    // Entry 5 is the second entry of the second area: 65,536 + 1,048,576 for the area, 4 * 1,024
    // for its bitmaps, then (1 * 16 + 3) * 2,048 = 38,912 for the items before it, together
    // 1,157,120.
    EXPECT_EQ(TVMFS::GetResourcePosition(5, File, {2, 5, 3}), 1157120);
    EXPECT_EQ(TVMFS::GetResourcePosition(5, File, {2, 0, 0}), 65536 + 4 * 1024);
    File.Header.ItemsPerBitmapEntry = 0;
    EXPECT_EQ(TVMFS::GetResourcePosition(5, File, {2, 5, 3}), 0);
}

TEST_F(VMFSTest, DescriptorsKeepTheirAddressesAndResidentData)
{
    // Slots 0 and 2 set, slot 1 zero: three addresses, the middle one 0.
    TBytes Buffer = Descriptor(5, 4, 1, 3, 3 * 1048576, 1);
    // VMFS5 addresses take four bytes each from offset 1,024, so 1,032 is slot 2. The zero between
    // them has to stay in the list: a block's place in the file is its index, and dropping the gap
    // would shift all data behind it.
    Put(Buffer, 1024, 0x41, 4);
    Put(Buffer, 1032, 0xC1, 4);
    TVMFSInode Inode;
    ASSERT_TRUE(TVMFS::ReadFileDescriptor(Buffer, 0, 5, Inode));
    EXPECT_EQ(Inode.Blocks, (std::vector<int64_t>{0x41, 0, 0xC1}));
    EXPECT_EQ(Inode.Id, (int64_t(1) << 32) + 4);
    // Resident data: up to its last non-zero byte when Size is 0, Size bytes else, and never more
    // than the descriptor holds (a Size of 4 GiB takes the descriptor's 1,024 bytes).
    struct TCase
    {
        int32_t Version;
        int64_t Size;
        size_t Want;
    };
    // The caps are what remains of a descriptor behind the start of its resident data: 2,048 -
    // 1,024 = 1,024 bytes in VMFS5 and 8,192 - 4,608 = 3,584 in VMFS6. A damaged size therefore
    // cannot make the parser read past the descriptor.
    for (const TCase& Case :
         {TCase{5, 0, 700}, TCase{5, 10, 10}, TCase{5, int64_t(4) << 30, 1024}, TCase{6, int64_t(4) << 30, 3584}}) {
        TBytes Resident = Descriptor(Case.Version, 4, 1, 3, Case.Size, 4305);
        const int64_t R = TVMFS::ByVersion(Case.Version, 1024, 4608);
        // The pattern runs from 1 to 251 and contains no zero, so with a Size of 0 the last
        // non-zero byte is number 699 and the expected length is exactly 700.
        for (int64_t I = 0; I < 700; ++I)
            Resident[size_t(R + I)] = uint8_t(I % 251 + 1);
        // Inode is reused from case to case, so the parser has to replace Data and not append to
        // it, or the lengths would add up.
        ASSERT_TRUE(TVMFS::ReadFileDescriptor(Resident, 0, Case.Version, Inode));
        EXPECT_EQ(Inode.Data.size(), Case.Want) << Case.Size;
    }
    // An id whose low word has its top bit set and whose high word is zero reads as negative.
    EXPECT_FALSE(TVMFS::ReadFileDescriptor(Descriptor(5, 0x80000004u, 0, 3, 1, 1), 0, 5, Inode));
    EXPECT_FALSE(TVMFS::ReadFileDescriptor(Descriptor(5, 4, 1, 9, 1, 1), 0, 5, Inode)) << "type 9";
    TBytes Short = Descriptor(5, 4, 1, 3, 1, 1);
    // One byte less than a whole descriptor is refused, even though the fields themselves would
    // still fit.
    Short.resize(2047);
    EXPECT_FALSE(TVMFS::ReadFileDescriptor(Short, 0, 5, Inode));
}

TEST_F(VMFSTest, RecordsNeedATypeAndAName)
{
    // A VMFS5 record takes 140 bytes: the type at 0, the low and high words of the id at 4 and 8,
    // and 128 bytes of name from 12. The two id words join as high * 2^32 + low.
    TBytes Buffer(140, 0);
    Put(Buffer, 0, 3, 4);
    Put(Buffer, 4, 0x44, 4);
    Put(Buffer, 8, 2, 4);
    std::memcpy(Buffer.data() + 12, "file.txt", 8);
    TVMFS::TFileRecord Record;
    ASSERT_TRUE(TVMFS::ReadFileRecord(Buffer, 0, 5, Record));
    EXPECT_EQ(Record.Name, "file.txt");
    EXPECT_EQ(Record.Id, (int64_t(2) << 32) + 0x44);
    // A zero byte at an even place inside the name (a 16-bit unit of zeros) refuses it.
    TBytes Gap = Buffer;
    // The name now reads "fi", two zeros, ".txt". Text after a terminator marks bytes that are no
    // real record, which matters when leftovers in directory tails are parsed.
    Gap[12 + 2] = 0;
    Gap[12 + 3] = 0;
    EXPECT_FALSE(TVMFS::ReadFileRecord(Gap, 0, 5, Record));
    TBytes NoName = Buffer;
    std::memset(NoName.data() + 12, 0, 128);
    EXPECT_FALSE(TVMFS::ReadFileRecord(NoName, 0, 5, Record));
    TBytes BadType = Buffer;
    Put(BadType, 0, 7, 4);
    EXPECT_FALSE(TVMFS::ReadFileRecord(BadType, 0, 5, Record));
}

TEST_F(VMFSTest, HeaderSizesAndMountPaths)
{
    ASSERT_NE(VMFS, nullptr);
    TBytes Header(8192, 0);
    Put(Header, 0, 0xC001D00D, 4);
    Put(Header, 4, 5, 4);
    // Version 5 takes its size at 512. This value stays in place when the version becomes 6, which
    // proves that the check below looks at the version's own offset and does not accept a size
    // found at the other one.
    Put(Header, 512, 1 << 30, 8);
    EXPECT_TRUE(VMFS->IsPartition(Header, 0));
    Put(Header, 4, 6, 4);
    EXPECT_FALSE(VMFS->IsPartition(Header, 0)) << "version 6 takes its size at 4,096";
    Put(Header, 4096, 1 << 30, 8);
    EXPECT_TRUE(VMFS->IsPartition(Header, 0));
    TUUID Uuid{};
    EXPECT_EQ(VMFS->UUIDToString(Uuid, true), "");
    for (size_t I = 0; I < 16; ++I)
        Uuid[I] = uint8_t(I);
    // The first two groups are little-endian 32-bit numbers and the third a little-endian 16-bit
    // one, so bytes 00 01 02 03 print as 03020100 and 08 09 as 0908. The last six bytes print in
    // stored order.
    EXPECT_EQ(VMFS->UUIDToString(Uuid, true), "/vmfs/volumes/03020100-07060504-0908-0a0b0c0d0e0f");
    EXPECT_EQ(VMFS->UUIDToString(Uuid, false), "/vmfs/03020100-07060504-0908-0a0b0c0d0e0f");
}

TEST_F(VMFSTest, MovedVolumeKeepsItsExtentsInPlace)
{
    TDriveInfo Drive;
    Drive.BytesPerSector = 512;
    Drive.VMFSInfo.Extents.resize(1);
    Drive.VMFSInfo.Extents[0].VMFSBaseSector = 38912;
    Drive.VMFSInfo.Extents[0].DataBaseSector = 34816;
    // The header lies 1 MiB, or 2,048 sectors, into the volume, so a header at sector 10,000 puts
    // the volume's start at 7,952. The extents' sectors count from that start and have to shrink
    // by the same amount: 38,912 becomes 30,960, and 7,952 + 30,960 is the old absolute place
    // again.
    VMFS->UpdateFirstSector(&Drive, 10000);
    EXPECT_EQ(Drive.FirstSector, 7952);
    EXPECT_EQ(Drive.VMFSInfo.Extents[0].VMFSBaseSector, 38912 + 2048 - 10000);
    EXPECT_EQ(Drive.VMFSInfo.Extents[0].DataBaseSector, 34816 + 2048 - 10000);
}

TEST_F(VMFSTest, LostNamesKeepEveryDigit)
{
    TDriveInfo Drive;
    Drive.BytesPerSector = 512;
    Drive.VMFSInfo.Version = 5;
    Drive.VMFSInfo.Extents.resize(2);
    Drive.VMFSInfo.Extents[1].Name = "ssd";
    // Each pair holds an object id and the file id given to it. Object 100 occurs in both extents,
    // but the lookup goes by the second number, so 42 leads to the first extent and 7 to the
    // second. Five digits are a minimum width: 42 is padded to 00042, while 123456 keeps all six.
    Drive.VMFSInfo.Extents[0].IDs = {{100, 42}, {101, 23456}, {102, 123456}};
    Drive.VMFSInfo.Extents[1].IDs = {{100, 7}};
    EXPECT_EQ(VMFS->GetLostAndFoundName(&Drive, 42, false), "datastore1_00042");
    // The first extent had no name. The lookup above gave it the default one and stored it, so
    // this check has to follow that call.
    EXPECT_EQ(Drive.VMFSInfo.Extents[0].Name, "datastore1");
    EXPECT_EQ(VMFS->GetLostAndFoundName(&Drive, 23456, false), "datastore1_23456");
    EXPECT_EQ(VMFS->GetLostAndFoundName(&Drive, 123456, false), "datastore1_123456");
    EXPECT_EQ(VMFS->GetLostAndFoundName(&Drive, 7, true), "ssd_00007");
    EXPECT_EQ(VMFS->GetLostAndFoundName(&Drive, 99, false), "00099") << "an id no extent holds";
}

// ---------------------------------------------------------------------------------------------
// The generated datastores
// ---------------------------------------------------------------------------------------------

namespace {

// Drive stays -1 and Info null when the image could not be mounted or holds no VMFS volume. Info
// points into the drive list, so each test takes it anew after mounting.
struct TMounted
{
    int32_t Drive = -1;
    PDriveInfo Info = nullptr;
};

TMounted MountVMFS(const std::filesystem::path& APath)
{
    std::vector<TMountedVolume> Volumes;
    TMounted Result;
    if (MountImageVolumes(APath.string(), Volumes) < 0)
        return Result;
    // If an image held several VMFS volumes, the last one would be returned; the fixtures are
    // expected to hold one.
    for (const TMountedVolume& Volume : Volumes) {
        if (Drives->List[size_t(Volume.DriveNumber)].FileSystem == fsVMFS) {
            Result.Drive = Volume.DriveNumber;
            Result.Info = &Drives->List[size_t(Volume.DriveNumber)];
        }
    }
    return Result;
}

// The found file at APath below the drive (names joined by "/"), -1 when missing.
int64_t FindFile(int32_t ADrive, const std::string& APath)
{
    // Walks down one name at a time through the children the drive list keeps for a parent, so the
    // drive must have been analysed first. An empty path yields no names and returns -1.
    int64_t Parent = cRootCluster;
    int64_t Found = -1;
    std::stringstream Parts(APath);
    std::string Part;
    while (std::getline(Parts, Part, '/')) {
        // Cleared for each name. Otherwise a name missing on this level would return the index of
        // the folder above it.
        Found = -1;
        for (const int64_t Index : Drives->GetParentClusters(ADrive, Parent)) {
            if (Files->List[size_t(Index)].FileInfo.strName == Part) {
                Found = Index;
                break;
            }
        }
        if (Found < 0)
            return -1;
        // Children are filed under their folder's FirstCluster, which makes it the key for the
        // next level.
        Parent = Files->List[size_t(Found)].FileInfo.FirstCluster;
    }
    return Found;
}

} // namespace

TEST_F(VMFSTest, GeneratedDatastoresReadByteEqual)
{
    struct TImage
    {
        const char* Name;
        int32_t Version;
        int64_t FirstSector;
    };
    for (const TImage& Image : {TImage{"vmfs5", 5, 0}, TImage{"vmfs6", 6, 0}, TImage{"vmfs5-gpt", 5, 2048}}) {
        SCOPED_TRACE(Image.Name);
        VELMORA_NEED_FIXTURE_IMAGE(Path, Image.Name);
        const TMounted Mounted = MountVMFS(Path);
        ASSERT_NE(Mounted.Info, nullptr);
        const TVMFSInfo& Info = Mounted.Info->VMFSInfo;
        EXPECT_EQ(Info.Version, Image.Version);
        ASSERT_EQ(Info.Extents.size(), 1u);
        // The FS descriptor 19 MiB into the volume, positions counted from 17 MiB.
        EXPECT_EQ(Info.Extents[0].VMFSBaseSector, 19 * 2048);
        // In sectors of 512 bytes, 17 MiB is 34,816 and 19 MiB is 38,912. The GPT image expects
        // the same numbers, because these bases count from the start of the volume and not of the
        // disk.
        EXPECT_EQ(Info.Extents[0].DataBaseSector, 17 * 2048);
        EXPECT_EQ(Info.Extents[0].BlockSize, 1048576);
        EXPECT_EQ(Info.Extents[0].Name, "datastore1");
        // Fills the file list and the parent lookup that FindFile uses below.
        General->AnalyseSystem(Mounted.Drive);
        EXPECT_EQ(Mounted.Info->Analysed, aiFull);
        // Every address mode against the bytes that went in.
        // The manifest's SHA-256 by path.
        std::map<std::string, std::string> Sums;
        {
            std::ifstream In(Path.string() + ".manifest");
            std::string Line;
            while (std::getline(In, Line)) {
                std::vector<std::string> Fields;
                std::stringstream Split(Line);
                std::string Field;
                while (std::getline(Split, Field, '\t'))
                    Fields.push_back(Field);
                // Manifest rows have eight tab-separated fields, with the sum in the sixth and the
                // path in the eighth. The count is tested first, so Line[0] is not reached for an
                // empty line.
                if (Fields.size() == 8 && Line[0] != '#')
                    Sums[Fields[7]] = Fields[5];
            }
        }
        struct TFileCase
        {
            const char* Path;
            int32_t Mode;
        };
        for (const TFileCase& Case :
             {TFileCase{"small.txt", 2}, TFileCase{"resident.txt", 4305}, TFileCase{"sub/mode1.bin", 1},
              TFileCase{"sub/mode3.bin", 3}, TFileCase{"sub/thin.vmdk", 4304}, TFileCase{"sub/mode5.bin", 5}}) {
            SCOPED_TRACE(Case.Path);
            const int64_t Index = FindFile(Mounted.Drive, std::string("datastore1/") + Case.Path);
            ASSERT_GE(Index, 0);
            TFile& File = Files->List[size_t(Index)];
            TBytes Data;
            General->GetFileData(Data, File, 0, File.FileInfo.aSize, -1);
            EXPECT_EQ(int64_t(Data.size()), File.FileInfo.aSize);
            // A path absent from the manifest gives an empty string here, which no digest equals,
            // so a forgotten row fails the test and does not pass unnoticed.
            EXPECT_EQ(Sha256(Data), Sums[std::string("datastore1/") + Case.Path]);
            TFileFragments Fragments;
            VMFS->GetFileFragments(File, Fragments);
            int64_t Covered = 0;
            for (const TFileFragment& Fragment : Fragments)
                Covered += Fragment.SectorCount;
            // Fragments have to cover the size rounded up to whole sectors: a resident file of 300
            // bytes gives (300 + 511) / 512 = 1. Holes count too, since they are fragments with a
            // sector count of their own. The thin disk is exempt from this sum.
            if (Case.Mode != 4304) {
                EXPECT_EQ(Covered, (File.FileInfo.aSize + 511) / 512);
            }
            // The middle part of this file has no blocks. It is listed as a fragment at sector -1
            // between the two real ones, so that positions in the file stay right.
            if (Case.Mode == 1) {
                ASSERT_EQ(Fragments.size(), 3u);
                EXPECT_EQ(Fragments[1].FirstSectorInDrive, -1);
            }
            if (Case.Mode == 4305) {
                // 300 bytes read from 200 with a size of 500: the last 100.
                TBytes Part;
                VMFS->GetFileData(Mounted.Info, Part, File, 200, 500, 0);
                EXPECT_EQ(Part.size(), 100u);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Damaged datastores
// ---------------------------------------------------------------------------------------------

namespace {

constexpr int64_t cMiB = 1048576;
// Places in the VMFS5 fixture (a bare volume): the logical volume from 17 MiB, the FS descriptor
// 2 MiB into it, the descriptor file at its block 4 with the descriptors from 0x11000.
constexpr int64_t cLV = 17 * cMiB;
constexpr int64_t cFSDescriptor = cLV + 2 * cMiB;
// Files of the datastore start at whole 1 MiB blocks of the logical volume, so block 4 is byte 21
// MiB of the image. These places fit the bare VMFS5 fixture alone and have to follow any change in
// its layout.
constexpr int64_t cFDC = cLV + 4 * cMiB;
constexpr int64_t cSBC = cLV + 7 * cMiB;
constexpr int64_t cPBC = cLV + 8 * cMiB;

int64_t DescriptorAt(int64_t AItem)
{
    // 0x11000 is the 64 KiB header plus four bitmap entries of 1,024 bytes; the descriptors of the
    // first area follow, 2,048 bytes each.
    return cFDC + 0x11000 + AItem * 2048;
}

// The descriptor items make-vmfs.py gives: the root, then the files from 8 on.
enum : int64_t
{
    // Numbers of descriptors as DescriptorAt counts them. They must match the order in which the
    // generator writes its files, or the damage below lands in another file.
    iRoot = 0,
    iResident = 9,
    iMode3 = 12,
    iThin = 13,
    iSub = 16
};

uint64_t ReadU(std::fstream& AFile, int64_t AOffset, int AWidth)
{
    uint8_t Bytes[8] = {};
    AFile.seekg(AOffset);
    AFile.read(reinterpret_cast<char*>(Bytes), AWidth);
    uint64_t Result = 0;
    // Begins with the last byte, which is the most significant one. Bytes that could not be read
    // stay zero.
    for (int I = AWidth - 1; I >= 0; --I)
        Result = (Result << 8) | Bytes[I];
    return Result;
}

void WriteU(std::fstream& AFile, int64_t AOffset, uint64_t AValue, int AWidth)
{
    char Bytes[8];
    for (int I = 0; I < AWidth; ++I)
        Bytes[I] = char(AValue >> (8 * I));
    // Reading and writing share one position in a file stream, so every call seeks first; this
    // also makes it legal to switch between the two.
    AFile.seekp(AOffset);
    AFile.write(Bytes, AWidth);
}

// Byte of item (Entry, Item) of a resource file with 16 items per entry, 4 entries per area and a
// 64 KiB header, whose data starts at AFile.
int64_t ItemAt(int64_t AFile, int64_t AItemSize, const TVMFS::TBlockItem& AItem)
{
    // Valid for entries 0 to 3, the first area, because no area size is added. Entry 1, item 2 of
    // 8,192-byte items lies 65,536 + 4,096 + 18 * 8,192 = 217,088 bytes into the file.
    return AFile + 0x10000 + 4 * 1024 + (int64_t(AItem.Entry) * 16 + AItem.Item) * AItemSize;
}

TVMFS::TBlockItem FirstAddress(std::fstream& AFile, int64_t AItem, uint64_t& AAddress)
{
    // Hands back the raw address next to the decoded one: the decoded item tells where the block
    // lies, and the raw value can be written into that block to make it point at itself.
    AAddress = ReadU(AFile, DescriptorAt(AItem) + 1024, 4);
    return TVMFS::DecodeBlockAddress(5, 1048576, {int64_t(AAddress)}, 0);
}

} // namespace

// Copies the fixture for each case, damages or cuts the copy, then mounts, analyses and reads
// everything that was found. No exact result is expected: each step has to return, with no huge
// allocation, no file longer than its stated size and no endless walk.
TEST_F(VMFSTest, DamagedDatastoresGiveNeutralResults)
{
    VELMORA_NEED_FIXTURE_IMAGE(Path, "vmfs5");
    struct TCase
    {
        const char* Name;
        // Empty for the cases that merely shorten the image; a CutAt of 0 likewise means no cut.
        std::function<void(std::fstream&)> Damage;
        int64_t CutAt = 0;
        // The listing still reaches the tree below the datastore's folder.
        bool Lists = true;
    };
    const TCase Cases[] = {
        {"block size 2^62", [](std::fstream& F) { WriteU(F, cFSDescriptor + 161, uint64_t(1) << 62, 8); }, 0, false},
        {"2^31 bitmap entries in the FS descriptor",
         [](std::fstream& F) { WriteU(F, cFSDescriptor + 213, 0x80000000u, 4); }, 0, false},
        {"2^31 bitmap entries per area of .fdc.sf", [](std::fstream& F) { WriteU(F, cFDC + 4, 0x80000000u, 4); }, 0,
         false},
        {"absurd counts in .sbc.sf",
         [](std::fstream& F) {
             // The largest positive 32-bit value, so products of such counts overflow unless they
             // are computed in 64 bits and checked against the file. The tree has to stay
             // reachable all the same.
             WriteU(F, cSBC, 0x7FFFFFFF, 4);
             WriteU(F, cSBC + 12, 0x7FFFFFFF, 4);
             WriteU(F, cSBC + 24, 0x7FFFFFFF, 4);
         }},
        {"resident size of 4 GiB",
         [](std::fstream& F) { WriteU(F, DescriptorAt(iResident) + 512 + 20, 4ull << 30, 8); }},
        {"file size of 2^62 in mode 3",
         [](std::fstream& F) { WriteU(F, DescriptorAt(iMode3) + 512 + 20, uint64_t(1) << 62, 8); }},
        {"a pointer block naming itself",
         [](std::fstream& F) {
             uint64_t Address = 0;
             const TVMFS::TBlockItem Item = FirstAddress(F, iMode3, Address);
             // The first entry of the pointer block becomes the block's own address, so a reader
             // following it gets pointers where it expects data. The thin file gets the same
             // treatment below in its 8,192-byte sub-block, after Address has been read anew.
             WriteU(F, ItemAt(cPBC, 4096, Item), Address, 4);
             const TVMFS::TBlockItem Thin = FirstAddress(F, iThin, Address);
             WriteU(F, ItemAt(cSBC, 8192, Thin), Address, 4);
         }},
        {"a folder naming its parent and itself",
         [](std::fstream& F) {
             uint64_t Address = 0;
             const TVMFS::TBlockItem Item = FirstAddress(F, iSub, Address);
             const int64_t Records = ItemAt(cSBC, 8192, Item);
             // The third and fourth records (mode1.bin, plain.bin) become folders: the root and sub.
             WriteU(F, Records + 2 * 140, 2, 4);
             // The id words at 512 and 516 of the root's descriptor go to bytes 4 and 8 of the
             // record, whose type 2 makes it a folder. A walk that does not remember visited
             // folders would go from the root to sub and back without end.
             WriteU(F, Records + 2 * 140 + 4, ReadU(F, DescriptorAt(iRoot) + 512, 4), 4);
             WriteU(F, Records + 2 * 140 + 8, ReadU(F, DescriptorAt(iRoot) + 516, 4), 4);
             WriteU(F, Records + 3 * 140, 2, 4);
             WriteU(F, Records + 3 * 140 + 4, ReadU(F, DescriptorAt(iSub) + 512, 4), 4);
             WriteU(F, Records + 3 * 140 + 8, ReadU(F, DescriptorAt(iSub) + 516, 4), 4);
         }},
        {"garbage descriptors",
         [](std::fstream& F) {
             // The fixed seed makes each run write the same garbage. Descriptor 0, the root, is
             // spared, and so are the first 512 bytes of the others.
             std::mt19937 Random(5);
             for (int64_t Item = 1; Item < 20; ++Item) {
                 for (int64_t I = 512; I < 2048; I += 4)
                     WriteU(F, DescriptorAt(Item) + I, Random(), 4);
             }
         },
         0, false},
        {"cut at half", nullptr, 150 * cMiB},
        {"cut inside the descriptor file", nullptr, cFDC + 0x11000 + 5 * 2048 + 100, false},
    };
    // The process id keeps test runs that go on at the same time out of each other's copies.
    const std::filesystem::path Folder =
        std::filesystem::temp_directory_path() / ("velmora-vmfs-" + std::to_string(getpid()));
    std::filesystem::create_directories(Folder);
    int32_t Number = 0;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A path of its own: the drive list keeps what it mounted.
        const std::filesystem::path Copy = Folder / ("damaged-" + std::to_string(++Number) + ".img");
        std::filesystem::remove(Copy);
        // Sparse copying leaves long runs of zeros unallocated, so a copy per case costs little
        // disk space.
        ASSERT_EQ(RunCommand("cp --sparse=always '" + Path.string() + "' '" + Copy.string() + "'"), 0);
        {
            // Opening for both reading and writing keeps the existing content. The block around it
            // closes the stream, so the changes are on disk before the file is cut and mounted.
            std::fstream File(Copy, std::ios::in | std::ios::out | std::ios::binary);
            ASSERT_TRUE(File.good());
            if (Case.Damage)
                Case.Damage(File);
        }
        if (Case.CutAt > 0)
            std::filesystem::resize_file(Copy, uintmax_t(Case.CutAt));
        // Starts before mounting, because the damaged headers are already parsed there and their
        // counts could ask for huge buffers.
        largest_allocation::TWatch Watch;
        const TMounted Mounted = MountVMFS(Copy);
        // Damage may keep the volume from being recognised at all, which is accepted just for the
        // cases not expected to list anything.
        if (Mounted.Info == nullptr) {
            EXPECT_FALSE(Case.Lists) << "not recognised";
            continue;
        }
        General->AnalyseSystem(Mounted.Drive);
        TFileArray Listed;
        // A second listing straight from the reader, without a callback, to show that it also ends
        // on damaged data.
        VMFS->GetFiles(Mounted.Info, Listed, false, nullptr);
        size_t Found = 0;
        for (const int64_t Index : Drives->GetParentClusters(Mounted.Drive, std::numeric_limits<int64_t>::max()))
            Found += Index >= 0 ? 1 : 0;
        // Cases with Lists false may still find something; their count is not checked.
        if (Case.Lists) {
            EXPECT_GT(Found, 0u);
        }
        // Every found file's data and fragments, whatever they hold.
        for (size_t I = 0; I < Files->List.size(); ++I) {
            TFile& File = Files->List[I];
            // The list can also hold files of images mounted earlier, so entries of other drives
            // are skipped.
            if (File.FileInfo.aDriveNumber != Mounted.Drive || File.FileInfo.blnFolder)
                continue;
            TBytes Data;
            // The request is capped at 16 MiB because a damaged size can reach 2^62. The result
            // may be shorter than asked but not longer than the size the file states.
            General->GetFileData(Data, File, 0, std::min<int64_t>(File.FileInfo.aSize, 16 * cMiB), -1);
            EXPECT_LE(int64_t(Data.size()), File.FileInfo.aSize);
            TFileFragments Fragments;
            VMFS->GetFileFragments(File, Fragments);
            VMFS->GetSizeOnDisk(File);
        }
        // 64 MiB leaves room for the 16 MiB reads above, while a buffer sized from a damaged count
        // would exceed it.
        EXPECT_LT(largest_allocation::TWatch::Bytes(), size_t(64) << 20);
        EXPECT_LT(Files->List.size(), 1000u) << "a walk that loops";
    }
    std::filesystem::remove_all(Folder);
}
