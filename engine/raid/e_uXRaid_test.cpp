#include "e_uXRaid.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

constexpr int32_t cSector = 512;
constexpr int64_t cDiskSectors = 65536; // 32 MiB
constexpr int64_t cThirdPartition = 18432;

std::string Quoted(const std::filesystem::path& APath)
{
    return "'" + APath.string() + "'";
}

TBytes ReadWhole(const std::filesystem::path& APath)
{
    std::ifstream File(APath, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// The three disks of the X-RAID fixture: two data disks and their XOR.
class XRaidTest : public TEngineTest
{
protected:
    void TearDown() override
    {
        General->SetDeviceHooks({});
        TEngineTest::TearDown();
    }
    // Adds the disks of the fixture named by index (0, 1: data; 2: parity) as physical drives.
    void AddDisks(const std::filesystem::path& AImage, std::initializer_list<int32_t> ADisks)
    {
        for (int32_t Disk : ADisks) {
            const std::string Path = Disk == 0 ? AImage.string() : AImage.string() + "." + std::to_string(Disk);
            ASSERT_TRUE(Drives->RegisterImagePath(Path));
            TDriveInfo Drive;
            Drives->ClearInfo(Drive);
            Drive.Drive = Path;
            Drive.DriveTypes = {dtPhysical};
            Drive.BytesPerSector = cSector;
            Drive.SectorsCount = cDiskSectors;
            Drives->List.push_back(Drive);
        }
    }
    // The lost drive of the list, -1 when there is none.
    int32_t LostDrive() const
    {
        for (int32_t I = 0; I < Drives->Count(); ++I) {
            if (Drives->List[static_cast<size_t>(I)].Drive == "_XRAID_LOST_DRIVE_" && Drives->IsPhysical(I))
                return I;
        }
        return -1;
    }
    TBytes ReadDrive(int32_t ANumber, int64_t AFirst, int64_t ACount, TReadStatus* AStatus = nullptr)
    {
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(ANumber)];
        TBytes Buffer(static_cast<size_t>(ACount * cSector), 0xEE);
        General->ReadSectors(&Drive, Drive.FirstSector + AFirst, ACount, Buffer.data(), true, AStatus);
        return Buffer;
    }
    TTempDir FFolder;
};

TEST_F(XRaidTest, CompleteSetAddsNoLostDrive)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xraid");
    AddDisks(Image, {0, 1, 2});
    XRaid->FillDrives(*Drives, false);
    EXPECT_EQ(Drives->Count(), 3);
    EXPECT_EQ(LostDrive(), -1);
}

// The second data disk detached: the lost drive is the XOR of the other two, which is that disk
// except its signature sector; its partitions are drives, and fls finds the disk's file on the
// third.
TEST_F(XRaidTest, LostDriveIsTheDetachedDisk)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xraid");
    AddDisks(Image, {0, 2});
    XRaid->FillDrives(*Drives, false);
    const int32_t Lost = LostDrive();
    ASSERT_GE(Lost, 0);
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Lost)];
    EXPECT_TRUE(Drive.DriveTypes.Contains(dtXRaid) && Drive.DriveTypes.Contains(dtHidden));
    EXPECT_EQ(Drive.ReceivedType, rtAutodetected);
    EXPECT_EQ(Drive.SectorsCount, cDiskSectors);
    ASSERT_EQ(Drive.RaidInfo.Disks.size(), 2u);

    const TBytes Detached = ReadWhole(Image.string() + ".1");
    TReadStatus Status;
    TBytes Content = ReadDrive(Lost, 0, cDiskSectors, &Status);
    EXPECT_TRUE(Status.Unreadable.empty());
    const size_t Mark = static_cast<size_t>((cDiskSectors - 2) * cSector);
    EXPECT_TRUE(
        std::all_of(Content.begin() + Mark, Content.begin() + Mark + cSector, [](uint8_t B) { return B == 0; }));
    std::memcpy(Content.data() + Mark, Detached.data() + Mark, cSector);
    EXPECT_TRUE(Content == Detached) << "the lost drive differs from the detached disk";

    // The partitions of 8 MiB and more become drives of the lost drive: the third (sector 18432)
    // and the fourth.
    ASSERT_EQ(Drive.Volumes.size(), 2u);
    const int32_t Third = Drive.Volumes[0];
    const TDriveInfo& Partition = Drives->List[static_cast<size_t>(Third)];
    EXPECT_TRUE(Partition.DriveTypes.Contains(dtXRaid));
    EXPECT_EQ(Partition.FirstSector, cThirdPartition);
    EXPECT_EQ(Partition.RaidInfo.Disks.size(), 2u);
    const std::filesystem::path Dump = FFolder.Path() / "third.dump";
    {
        const TBytes Data = ReadDrive(Third, 0, Partition.SectorsCount);
        std::ofstream(Dump, std::ios::binary)
            .write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
    }
    std::string Listing;
    ASSERT_EQ(RunCommand("fls " + Quoted(Dump) + " 2>/dev/null", &Listing), 0);
    EXPECT_NE(Listing.find("b.txt"), std::string::npos) << Listing;
    EXPECT_EQ(Listing.find("a.bin"), std::string::npos) << Listing;
}

// A member the lost drive can no longer read: its sectors, or every sector when a member left
// the list, are zeros reported as unread, not an XOR passed off as the lost disk.
TEST_F(XRaidTest, WhatAMemberCannotGiveIsReported)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xraid");
    AddDisks(Image, {0, 2});
    XRaid->FillDrives(*Drives, false);
    const int32_t Lost = LostDrive();
    ASSERT_GE(Lost, 0);
    const std::string Bad = Image.string();
    General->SetDeviceHooks({.OnOpen = {}, .OnRead = [&](const std::string& APath, int64_t AOffset, int64_t ALength) {
                                 return APath != Bad || AOffset + ALength <= 1000 * cSector ||
                                        AOffset >= 1010 * cSector;
                             }});
    TReadStatus Status;
    const TBytes Data = ReadDrive(Lost, 990, 30, &Status);
    EXPECT_EQ(Status.Unreadable, (std::vector<TSectorRange>{{990 + 10, 10}}));
    EXPECT_TRUE(
        std::all_of(Data.begin() + 10 * cSector, Data.begin() + 20 * cSector, [](uint8_t B) { return B == 0; }));
    const TBytes Detached = ReadWhole(Image.string() + ".1");
    EXPECT_EQ(std::memcmp(Data.data(), Detached.data() + 990 * cSector, 10 * cSector), 0);
    EXPECT_EQ(std::memcmp(Data.data() + 20 * cSector, Detached.data() + 1010 * cSector, 10 * cSector), 0);

    General->SetDeviceHooks({});
    Drives->List[static_cast<size_t>(Lost)].RaidInfo.Disks[1].DriveNumber = 99;
    TBytes Buffer(8 * cSector, 0xEE);
    EXPECT_LE(General->ReadSectors(&Drives->List[static_cast<size_t>(Lost)], 0, 8, Buffer.data(), true, &Status), 0);
    EXPECT_EQ(Status.UnreadableCount(), 8);
    EXPECT_TRUE(std::all_of(Buffer.begin(), Buffer.end(), [](uint8_t B) { return B == 0; }));
}

// The lost drive's path is a name: its own sectors are still its layer's, and it is never opened.
TEST_F(XRaidTest, LostDriveNameIsNeverOpened)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xraid");
    AddDisks(Image, {0, 2});
    XRaid->FillDrives(*Drives, false);
    const int32_t Lost = LostDrive();
    ASSERT_GE(Lost, 0);
    std::vector<std::string> Opened;
    General->CloseReadSectorInfo();
    General->SetDeviceHooks({.OnOpen = [&](const std::string& APath) { Opened.push_back(APath); }, .OnRead = {}});
    TBytes Buffer(cSector);
    EXPECT_EQ(General->ReadSectors(&Drives->List[static_cast<size_t>(Lost)], 1, 1, Buffer.data(), false), cSector);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Buffer.data()), 8), "EFI PART");
    EXPECT_EQ(std::count(Opened.begin(), Opened.end(), "_XRAID_LOST_DRIVE_"), 0);
    EXPECT_EQ(Opened.size(), 2u);
}

// Members with sectors of different sizes: a 512-byte sector of the lost drive maps to the
// right bytes of a 4096-byte member sector, and a single member without partitions is the lost
// drive itself.
TEST_F(XRaidTest, MemberSectorSizesDiffer)
{
    const std::filesystem::path Path = FFolder.Path() / "disk";
    {
        TBytes Data(64 * 4096);
        for (size_t J = 0; J < Data.size(); ++J)
            Data[J] = static_cast<uint8_t>(J / 512);
        std::memcpy(Data.data() + 62 * 4096, "WGam", 4);
        std::ofstream(Path, std::ios::binary)
            .write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
    }
    ASSERT_TRUE(Drives->RegisterImagePath(Path.string()));
    TDriveInfo Disk;
    Drives->ClearInfo(Disk);
    Disk.Drive = Path.string();
    Disk.DriveTypes = {dtPhysical};
    Disk.BytesPerSector = 4096;
    Disk.SectorsCount = 64;
    Drives->List.push_back(Disk);
    XRaid->FillDrives(*Drives, false);
    const int32_t Lost = LostDrive();
    ASSERT_GE(Lost, 0);
    TDriveInfo Reader = Drives->List[static_cast<size_t>(Lost)];
    Reader.BytesPerSector = 512;
    TBytes Buffer(cSector);
    ASSERT_EQ(XRaid->ReadSectors(&Reader, 9, 1, Buffer.data()), cSector);
    EXPECT_TRUE(std::all_of(Buffer.begin(), Buffer.end(), [](uint8_t B) { return B == 9; }));
}

} // namespace
