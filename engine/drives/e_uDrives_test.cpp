// The drive list's part in sector access: the drive RAM that serves cached ranges without the
// device, and the sector size of a drive.
#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"

#include <cstring>
#include <fstream>

namespace {

class TDriveRAMTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        FImage = FFolder.Path() / "disk.img";
        FData.resize(512 * 512);
        for (size_t I = 0; I < FData.size(); ++I)
            FData[I] = static_cast<uint8_t>((I / 512 * 7 + I) % 253);
        std::ofstream(FImage, std::ios::binary).write(reinterpret_cast<const char*>(FData.data()), FData.size());
        ASSERT_TRUE(Drives->RegisterImagePath(FImage.string()));
        General->SetDeviceHooks({nullptr, [this](const std::string&, int64_t, int64_t) {
                                     ++FDeviceReads;
                                     return true;
                                 }});
    }

    TTempDir FFolder;
    std::filesystem::path FImage;
    TBytes FData;
    int64_t FDeviceReads = 0;
};

TEST_F(TDriveRAMTest, CachedRangesAreServedWithoutTheDevice)
{
    ASSERT_TRUE(Drives->AddDriveRAM(FImage.string(), 0, 16, 512));
    ASSERT_TRUE(Drives->AddDriveRAM(FImage.string(), 256, 256, 512));
    EXPECT_FALSE(Drives->AddDriveRAM(FImage.string(), 300, 8, 512)) << "an entry already holds sector 300";
    EXPECT_FALSE(Drives->AddDriveRAM(FImage.string(), 0, 257, 512)) << "no entry holds more than 256 sectors";
    EXPECT_FALSE(Drives->AddDriveRAM(FImage.string(), 1000, 8, 512)) << "a range that cannot be read is not kept";
    // Change the image under the cache: a range served from memory still shows the old bytes.
    std::fstream(FImage, std::ios::binary | std::ios::in | std::ios::out)
        .write(std::string(512 * 512, 'Z').data(), 512 * 512);

    struct TCase
    {
        const char* Name;
        std::string Key;
        int64_t StartingSector;
        int64_t SectorCount;
        bool FromMemory;
    };
    const TCase Cases[] = {
        {"the first entry whole", FImage.string(), 0, 16, true},
        {"inside the first entry", FImage.string(), 3, 5, true},
        {"one sector past the first entry", FImage.string(), 0, 17, false},
        {"the last sector of the second entry", FImage.string(), 511, 1, true},
        {"one sector short of the second entry's end", FImage.string(), 300, 211, true},
        {"between the entries", FImage.string(), 100, 1, false},
        {"a key that differs", FImage.string() + "/", 0, 1, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Buffer(static_cast<size_t>(Case.SectorCount * 512), 0xAA);
        EXPECT_EQ(Drives->GetDriveRAM(Case.Key, Case.StartingSector, Case.SectorCount, Buffer.data(), 512),
                  Case.FromMemory);
        FDeviceReads = 0;
        const int32_t Result =
            General->ReadSectors(Case.Key, Case.StartingSector, Case.SectorCount, Buffer.data(), 512);
        if (Case.FromMemory) {
            EXPECT_EQ(Result, Case.SectorCount * 512);
            EXPECT_EQ(FDeviceReads, 0);
            EXPECT_EQ(std::memcmp(Buffer.data(), FData.data() + Case.StartingSector * 512, Buffer.size()), 0);
        } else if (Result > 0) {
            EXPECT_GT(FDeviceReads, 0);
            EXPECT_EQ(Buffer[0], 'Z');
        }
    }

    Drives->ClearDriveRAMs();
    TBytes Buffer(512);
    FDeviceReads = 0;
    EXPECT_EQ(General->ReadSectors(FImage.string(), 0, 1, Buffer.data(), 512), 512);
    EXPECT_GT(FDeviceReads, 0);
    EXPECT_EQ(Buffer[0], 'Z');
}

class TDrivesTest : public TEngineTest
{};

TEST_F(TDrivesTest, SectorSizeOfADrive)
{
    TDriveInfo Disk4K;
    Disk4K.DriveTypes = {dtPhysical};
    Disk4K.BytesPerSector = 4096;
    Disk4K.Volumes = {2};
    TDriveInfo DiskUnknown;
    DiskUnknown.DriveTypes = {dtPhysical};
    DiskUnknown.Volumes = {3};
    TDriveInfo VolumeOn4K;
    VolumeOn4K.DriveTypes = {dtVolume};
    TDriveInfo VolumeOnUnknown;
    VolumeOnUnknown.DriveTypes = {dtVolume};
    TDriveInfo Orphan;
    Orphan.DriveTypes = {dtVolume};
    TDriveInfo RaidOwn;
    RaidOwn.DriveTypes = {dtRaid, dtPhysical};
    RaidOwn.RaidInfo.BytesPerSector = 4096;
    TDriveInfo RaidNone;
    RaidNone.DriveTypes = {dtRaid, dtPhysical};
    TDriveInfo Own;
    Own.BytesPerSector = 2048;
    Own.DriveTypes = {dtRaid};
    Drives->List = {Disk4K, DiskUnknown, VolumeOn4K, VolumeOnUnknown, Orphan, RaidOwn, RaidNone, Own};

    struct TCase
    {
        int32_t Number;
        int32_t Expected;
    };
    const TCase Cases[] = {{0, 4096}, {1, 512}, {2, 4096}, {3, 512}, {4, 512},
                           {5, 4096}, {6, 512}, {7, 2048}, {8, 512}, {-1, 512}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE("drive " + std::to_string(Case.Number));
        EXPECT_EQ(Drives->GetBytesPerSector(Case.Number), Case.Expected);
    }
    // A copy of a volume outside the list has no parent to ask.
    TDriveInfo Copy = Drives->List[2];
    EXPECT_EQ(Drives->GetBytesPerSector(&Copy), 512);
    EXPECT_TRUE(Drives->IsWrongNumber(8));
    EXPECT_FALSE(Drives->IsWrongNumber(7));
}

} // namespace
