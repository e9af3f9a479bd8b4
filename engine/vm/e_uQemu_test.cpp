// Tests of the QEMU reader: the qemu-made catalogue (QCOW, QCOW2 of both versions, small
// clusters, zlib and zstd compressed clusters, a chain whose zero clusters hide backing data)
// mounted and read against qemu-img and qcowmount, refused images, backing names that point
// outside the folder, the maps of empty images, and damaged headers.
#include "e_uQemu.h"

#include "VMTestCatalogue.h"
#include "e_uGlobals.h"

#include <cstdlib>

namespace {

using namespace vmtest;

class TQemuTest : public TEngineTest
{
protected:
    TTempDir Temp;

    static void Run(const std::string& ACommand) { ASSERT_EQ(std::system(ACommand.c_str()), 0) << ACommand; }

    // The grain map and sector count of one image file.
    static TVMFile MapOf(const std::string& APath)
    {
        TVMFile File;
        File.Path = APath;
        VM->ReadGrains({true, APath, nullptr}, &File);
        return File;
    }
};

class TQemuCatalogueTest : public TQemuTest, public ::testing::WithParamInterface<TCatalogueCase>
{};

TEST_P(TQemuCatalogueTest, ReadsAsQemuReads)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    CheckCatalogueDisk(fs::path(Image.string() + ".d"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Disks, TQemuCatalogueTest,
    ::testing::Values(TCatalogueCase{"qcow/plain.qcow", vtQemu, true}, TCatalogueCase{"qcow/comp.qcow", vtQemu, true},
                      TCatalogueCase{"qcow2/v2.qcow2", vtQemu, true}, TCatalogueCase{"qcow2/v3.qcow2", vtQemu, true},
                      TCatalogueCase{"qcow2/c4k.qcow2", vtQemu, true}, TCatalogueCase{"qcow2/zlib.qcow2", vtQemu, true},
                      TCatalogueCase{"qcow2/zstd.qcow2", vtQemu, true}, TCatalogueCase{"chain/d2.qcow2", vtQemu, true},
                      TCatalogueCase{"chain/d1.qcow2", vtQemu, true}, TCatalogueCase{"chain/base.qcow2", vtQemu, true}),
    CaseName);

TEST_F(TQemuTest, ChainOfThreeWithZeroClusters)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    const fs::path Root(Image.string() + ".d");
    const int32_t Number = MountDisk(Root / "chain", Root / "chain/d2.qcow2", vtQemu);
    ASSERT_GE(Number, 0);
    const TVMInfo& Info = Drives->List[static_cast<size_t>(Number)].VMInfo;
    ASSERT_EQ(Info.Snapshots.size(), 3u);
    EXPECT_EQ(Info.Snapshots[0].ParentSnapshot, 1);
    EXPECT_EQ(Info.Snapshots[1].ParentSnapshot, 2);
    EXPECT_EQ(fs::path(Info.Snapshots[2].Files[0].Path).filename(), "base.qcow2");
    // The zero clusters of d2 (at 33 MiB) and d1 (at 1 MiB) hide the random data of the base.
    bool ZeroInChild = false;
    for (const TVMGrain& Grain : Info.Snapshots[0].Files[0].Grains)
        ZeroInChild = ZeroInChild || (Grain.OffsetSector == cVMGrainZero && Grain.FirstSector <= 33 * 2048 &&
                                      Grain.FirstSector + Grain.SectorCount >= 33 * 2048 + 1024);
    EXPECT_TRUE(ZeroInChild);
    // (d2's pattern at 1088 KiB lies inside d1's zeros.)
    for (const auto& [Sector, Count] : {std::pair<int64_t, int64_t>{2048, 128}, {33 * 2048, 1024}}) {
        const std::vector<uint8_t> Data = ReadDrive(Number, Sector, Count);
        EXPECT_EQ(std::count(Data.begin(), Data.end(), 0), Count * 512) << "sector " << Sector;
    }
    const std::vector<uint8_t> Pattern = ReadDrive(Number, 2176, 16);
    EXPECT_EQ(std::count(Pattern.begin(), Pattern.end(), 0x77), 16 * 512);
}

TEST_F(TQemuTest, EncryptedAndExtendedL2ImagesAreRefusedWithAMessage)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    const fs::path Root(Image.string() + ".d");
    std::vector<std::string> Messages;
    OnShowMessage = [&](const std::string& AText, int32_t, int32_t, int32_t) {
        Messages.push_back(AText);
        return 1;
    };
    struct
    {
        const char* Name;
        const char* Reason;
    } const Cases[] = {{"luks.qcow2", "encrypted"}, {"l2.qcow2", "extended L2"}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Messages.clear();
        const TVMFile File = MapOf((Root / "refused" / Case.Name).string());
        EXPECT_TRUE(File.Grains.empty());
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_NE(Messages[0].find(Case.Name), std::string::npos);
        EXPECT_NE(Messages[0].find(Case.Reason), std::string::npos) << Messages[0];
    }
    OnShowMessage = nullptr;
}

TEST_F(TQemuTest, MapsOfEmptyImages)
{
    VELMORA_NEED_TOOL("qemu-img");
    struct
    {
        const char* Size;
        int64_t Grain;
        int64_t Sectors;
    } const Cases[] = {{"1G", 2097152, 2097152}, {"100M", 1048576, 204800}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Size);
        const std::string Path = (Temp.Path() / (std::string(Case.Size) + ".qcow2")).string();
        Run("qemu-img create -q -f qcow2 -o cluster_size=64k '" + Path + "' " + Case.Size);
        const TVMFile File = MapOf(Path);
        ASSERT_EQ(File.Grains.size(), 1u);
        EXPECT_EQ(File.Grains[0].FirstSector, 0);
        EXPECT_EQ(File.Grains[0].OffsetSector, cVMGrainUnallocated);
        EXPECT_EQ(File.Grains[0].SectorCount, Case.Grain);
        EXPECT_EQ(File.SectorCount, Case.Sectors);
    }
}

TEST_F(TQemuTest, DisksOpenedOnTheirOwnFindTheirParents)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    const fs::path Root(Image.string() + ".d");
    // A listing of another folder: the disks below are in none.
    VM->GetFiles((Root / "qcow").string(), vtQemu);
    ASSERT_FALSE(VM->MountFiles().empty());
    for (const char* Disk :
         {"chain/d2.qcow2", "vhddiff/child.vhd", "vdi/static.vdi", "vhdx/b1m.vhdx", "vhd/fixed.vhd", "hdd/disk.hds"}) {
        SCOPED_TRACE(Disk);
        CheckDiskOpenedOnItsOwn(Root / Disk);
    }
}

TEST_F(TQemuTest, BackingNamesStayInTheFolder)
{
    VELMORA_NEED_TOOL("qemu-img");
    const fs::path Folder = Temp.Path() / "machine";
    fs::create_directories(Folder);
    std::vector<std::string> Opened;
    VM->SetHostHooks({[&](const std::string& APath) { Opened.push_back(APath); }});
    struct
    {
        const char* Backing;
        const char* Expected;
    } const Cases[] = {{"../../etc/passwd", "passwd"},
                       {"/dev/sda", "sda"},
                       {"base.qcow2", "base.qcow2"},
                       {"sub/base.qcow2", "sub/base.qcow2"}};
    int Index = 0;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Backing);
        const std::string Path = (Folder / ("child" + std::to_string(Index++) + ".qcow2")).string();
        Run("qemu-img create -q -f qcow2 -u -b '" + std::string(Case.Backing) + "' -F raw '" + Path + "' 1M");
        std::string Parent;
        uint64_t Size = 0;
        Qemu->GetFileInfo({true, Path, nullptr}, vftQCOW2, Parent, Size);
        EXPECT_EQ(Parent, (Folder / Case.Expected).string());
        EXPECT_EQ(Size, 1048576u);
    }
    VM->GetFiles(Folder.string(), vtQemu);
    for (const std::string& Path : Opened) {
        EXPECT_EQ(Path.rfind("/etc", 0), std::string::npos) << Path;
        EXPECT_EQ(Path.rfind("/dev", 0), std::string::npos) << Path;
    }
}

TEST_F(TQemuTest, BackingNameBeyondTheHeader)
{
    // The name at 2048, outside the first 1024 bytes: read on its own.
    std::vector<uint8_t> Data(4096);
    Put(Data, 0, 0x514649FB, 4, true);
    Put(Data, 4, 2, 4, true);
    Put(Data, 8, 2048, 8, true);
    Put(Data, 16, 8, 4, true);
    Put(Data, 20, 16, 4, true);
    Put(Data, 24, 1 << 20, 8, true);
    std::copy_n("base.img", 8, Data.begin() + 2048);
    const fs::path Folder = Temp.Path() / "q";
    const std::string Path = WriteFile(Folder / "far.qcow2", Data);
    std::string Parent;
    uint64_t Size = 0;
    Qemu->GetFileInfo({true, Path, nullptr}, vftQCOW2, Parent, Size);
    EXPECT_EQ(Parent, (Folder / "base.img").string());
    EXPECT_EQ(Size, 1048576u);
}

// Hand-made QCOW2 headers: damage must give a neutral result with bounded work.
TEST_F(TQemuTest, DamagedHeadersGiveNeutralResults)
{
    struct
    {
        const char* Name;
        uint32_t ClusterBits;
        uint64_t Size;
        uint32_t L1Size;
        uint64_t L1Offset;
        size_t MaxGrains;
    } const Cases[] = {
        {"cluster bits 63", 63, 1 << 20, 1, 512, 0},
        {"cluster bits 8", 8, 1 << 20, 1, 512, 0},
        {"L1 size 2^31", 16, uint64_t(1) << 40, 0x80000000u, 512, 1},
        {"L1 past the end", 16, uint64_t(1) << 30, 2, uint64_t(1) << 40, 0},
        {"size 2^63-1", 16, 0x7FFFFFFFFFFFFFFFull, 16, 512, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<uint8_t> Data(4096);
        Put(Data, 0, 0x514649FB, 4, true);
        Put(Data, 4, 3, 4, true);
        Put(Data, 20, Case.ClusterBits, 4, true);
        Put(Data, 24, Case.Size, 8, true);
        Put(Data, 36, Case.L1Size, 4, true);
        Put(Data, 40, Case.L1Offset, 8, true);
        Put(Data, 100, 104, 4, true);
        const std::string Path = WriteFile(Temp.Path() / "bad.qcow2", Data);
        const TVMFile File = MapOf(Path);
        EXPECT_LE(File.Grains.size(), Case.MaxGrains);
        TDriveInfo Drive;
        Drive.VMInfo.Snapshots.push_back({-1, {File}});
        std::vector<uint8_t> Buffer(64 * 512);
        VM->ReadSectors(&Drive, 0, 64, Buffer.data());
    }
    // QCOW version 1 with cluster bits 63.
    std::vector<uint8_t> Data(4096);
    Put(Data, 0, 0x514649FB, 4, true);
    Put(Data, 4, 1, 4, true);
    Put(Data, 24, 1 << 20, 8, true);
    Data[32] = 63;
    Data[33] = 63;
    Put(Data, 40, 512, 8, true);
    const TVMFile File = MapOf(WriteFile(Temp.Path() / "bad.qcow", Data));
    EXPECT_TRUE(File.Grains.empty());
}

} // namespace
