// The volumes of the stand-in fixture images as reader tests get them: a bare volume as
// partition 0, a disk's partitions from 1 in order, each recognised by the drive list's own
// mount; the stand-in's analysis through the dispatcher, with times as the reader of the file
// system it poses as gives them, under two zones.
#include "MountedVolumes.h"
#include "StandInReader.h"
#include "TestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "uFunctions.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace {

class MountedVolumesTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        OnAnalyseStateChanged = [](int32_t, bool AStarted) { ContinueAnalyse = AStarted; };
        OnShowMessage = [](const std::string&, int32_t, int32_t, int32_t) { return 1; };
    }

    // The modification times of the files found on a drive, by name.
    static std::map<std::string, TDateTime> Times(int32_t ADriveNumber)
    {
        std::map<std::string, TDateTime> Result;
        for (const TFile& File : Files->List) {
            if (File.FileInfo.aDriveNumber == ADriveNumber && File.ParentCluster != cPseudoEntryParent)
                Result[File.FileInfo.strName] = File.FileInfo.TimeStamp.dtModified;
        }
        return Result;
    }
};

struct TVolumeCase
{
    const char* Image;
    std::vector<int64_t> Partitions;
    std::vector<TFileSystem> FileSystems;
    std::vector<int64_t> FirstSectors;
};

TEST_F(MountedVolumesTest, PartitionsInOrderOrTheBareVolume)
{
    const TVolumeCase Cases[] = {
        {"standin", {0}, {fsNTFS}, {0}},
        {"standin-disk", {1, 2}, {fsNTFS, fsXFS}, {2048, 34816}},
    };
    for (const TVolumeCase& Case : Cases) {
        SCOPED_TRACE(Case.Image);
        VELMORA_NEED_FIXTURE_IMAGE(Image, Case.Image);
        InstallStandInReader();
        std::vector<TMountedVolume> Volumes;
        const int32_t Mounted = MountImageVolumes(Image.string(), Volumes);
        ASSERT_GE(Mounted, 0);
        ASSERT_EQ(Volumes.size(), Case.Partitions.size());
        for (size_t I = 0; I < Volumes.size(); ++I) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Volumes[I].DriveNumber)];
            EXPECT_EQ(Volumes[I].Partition, Case.Partitions[I]);
            EXPECT_EQ(Drive.FileSystem, Case.FileSystems[I]);
            EXPECT_EQ(Drive.FirstSector, Case.FirstSectors[I]);
        }
        // A bare volume is the mounted drive itself.
        if (Case.Partitions == std::vector<int64_t>{0}) {
            EXPECT_EQ(Volumes[0].DriveNumber, Mounted);
        }
    }
}

TEST_F(MountedVolumesTest, WithoutItsReaderTheImageIsADiskWithoutPartitions)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "standin");
    std::vector<TMountedVolume> Volumes{{5, 5}};
    const int32_t Mounted = MountImageVolumes(Image.string(), Volumes);
    ASSERT_GE(Mounted, 0);
    EXPECT_TRUE(Drives->IsPhysical(Mounted));
    EXPECT_TRUE(Volumes.empty());
}

TEST_F(MountedVolumesTest, AnImageThatCannotBeMountedGivesNoVolumes)
{
    TTempDir Folder;
    std::vector<TMountedVolume> Volumes{{5, 5}};
    EXPECT_EQ(MountImageVolumes((Folder.Path() / "missing.img").string(), Volumes), -1);
    EXPECT_TRUE(Volumes.empty());
}

struct TSetCase
{
    const char* Name;
    // The files after the fixture image's name: "" for the source volume itself, ".r5.2" for a
    // member.
    std::vector<const char*> Files;
    // Per volume in order: its state, and whether it is an array's.
    std::vector<const char*> States;
};

// A set of images: the arrays found stand for their members (images, or partitions of disk
// images), volumes count from 1 in the drive list's order, and an array too short to read is one
// broken entry.
TEST_F(MountedVolumesTest, ArraysTakeTheirMembersPlace)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "md-sets");
    const TSetCase Cases[] = {
        {"raid 5 shuffled", {".r5.1", ".r5.2", ".r5.0"}, {"healthy"}},
        {"raid 6 two withheld", {".r6.2", ".r6.1"}, {"degraded"}},
        {"a plain volume, then a raid 0 of partitions", {"", ".gpt.1", ".gpt.0"}, {"plain", "healthy"}},
        {"a raid 1 member alone", {".r1.0"}, {"degraded"}},
        // The array is made after the images it is found on.
        {"a raid 5 member alone, then a plain volume", {".r5.0", ""}, {"plain", "broken"}},
    };
    for (const TSetCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TearDown();
        SetUp();
        std::vector<std::string> Files;
        for (const char* Suffix : Case.Files)
            Files.push_back(Image.string() + Suffix);
        std::vector<TMountedVolume> Volumes;
        std::vector<int32_t> Mounted;
        std::string Failed = "stale";
        ASSERT_TRUE(MountImageSetVolumes(Files, Volumes, Mounted, Failed));
        EXPECT_EQ(Failed, "");
        ASSERT_EQ(Mounted.size(), Files.size());
        ASSERT_EQ(Volumes.size(), Case.States.size());
        for (size_t I = 0; I < Volumes.size(); ++I) {
            SCOPED_TRACE(I);
            const TMountedVolume& Volume = Volumes[I];
            EXPECT_EQ(Volume.Partition, static_cast<int64_t>(I) + 1);
            EXPECT_STREQ(ArrayStateOf(Volume), Case.States[I]);
            const bool Plain = std::string_view(Case.States[I]) == "plain";
            EXPECT_EQ(Volume.Array < 0, Plain);
            if (Plain) {
                // The source volume's own drive.
                const auto Source = std::find_if(Case.Files.begin(), Case.Files.end(),
                                                 [](const char* ASuffix) { return *ASuffix == '\0'; });
                ASSERT_NE(Source, Case.Files.end());
                EXPECT_EQ(Volume.DriveNumber, Mounted[static_cast<size_t>(Source - Case.Files.begin())]);
            } else {
                EXPECT_TRUE(Drives->IsRaidPhysical(Volume.Array));
                // No member of the array is listed.
                for (const TRaidDisk& Disk : Drives->List[static_cast<size_t>(Volume.Array)].RaidInfo.Disks) {
                    for (const TMountedVolume& Other : Volumes)
                        EXPECT_NE(Other.DriveNumber, Disk.DriveNumber);
                }
            }
            if (std::string_view(Case.States[I]) != "broken") {
                TEngineWriteLock Lock;
                EXPECT_TRUE(Drives->GetInfo(&Drives->List[static_cast<size_t>(Volume.DriveNumber)], true, false));
                EXPECT_EQ(Drives->List[static_cast<size_t>(Volume.DriveNumber)].FileSystem, fsExt4);
            }
        }
    }
    // A file that is not there fails the set and is named; an image mounted before belongs to it.
    TearDown();
    SetUp();
    ASSERT_GE(Drives->Mount(Image.string(), false), 0);
    std::vector<TMountedVolume> Volumes;
    std::vector<int32_t> Mounted;
    std::string Failed;
    const std::string Missing = Image.string() + ".missing";
    EXPECT_FALSE(MountImageSetVolumes({Image.string(), Missing}, Volumes, Mounted, Failed));
    EXPECT_EQ(Failed, Missing);
    EXPECT_TRUE(Volumes.empty());
    ASSERT_TRUE(MountImageSetVolumes({Image.string()}, Volumes, Mounted, Failed));
    ASSERT_EQ(Volumes.size(), 1u);
    EXPECT_EQ(Volumes[0].DriveNumber, Mounted[0]);
}

struct TZoneCase
{
    const char* Zone;
    // 2021-05-06 07:08:10 UTC (the fixture's time) on the wall clock of the zone.
    int32_t TopHour;
};

class MountedVolumesTimeTest : public MountedVolumesTest, public ::testing::WithParamInterface<TZoneCase>
{};

TEST_P(MountedVolumesTimeTest, TimesAreLocalWhereThePosedReaderGivesLocalTime)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "standin-disk");
    TScopedTimeZone Zone(GetParam().Zone);
    InstallStandInReader();
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Image.string(), Volumes), 0);
    ASSERT_EQ(Volumes.size(), 2u);
    for (const TMountedVolume& Volume : Volumes)
        General->AnalyseSystem(Volume.DriveNumber);
    // Partition 1 poses as NTFS, whose reader gives local time; partition 2 as XFS (UTC).
    const auto Ntfs = Times(Volumes[0].DriveNumber);
    const auto Xfs = Times(Volumes[1].DriveNumber);
    ASSERT_TRUE(Ntfs.count("top.txt") && Xfs.count("summer.txt") && Xfs.count("winter.txt"));
    EXPECT_NEAR(Ntfs.at("top.txt"), EncodeDateTime(2021, 5, 6, GetParam().TopHour, 8, 10), 1e-8);
    EXPECT_NEAR(Xfs.at("summer.txt"), EncodeDateTime(2021, 7, 15, 12, 0, 0), 1e-8);
    EXPECT_NEAR(Xfs.at("winter.txt"), EncodeDateTime(2021, 1, 15, 12, 0, 0), 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Zones, MountedVolumesTimeTest,
                         ::testing::Values(TZoneCase{"UTC", 7}, TZoneCase{"Europe/Berlin", 9}),
                         [](const ::testing::TestParamInfo<TZoneCase>& AInfo) {
                             return AInfo.param.TopHour == 7 ? std::string("UTC") : std::string("EuropeBerlin");
                         });

} // namespace
