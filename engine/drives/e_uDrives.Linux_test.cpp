// The drive list's questions to the platform, checked against findmnt and df: the file system
// and the free space of the volume holding a path, and the drive that holds the user's files.
#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

namespace {

std::string Output(const std::string& ACommand)
{
    std::string Result;
    FILE* Pipe = popen(ACommand.c_str(), "r");
    if (Pipe == nullptr)
        return Result;
    char Chunk[4096];
    size_t Got = 0;
    while ((Got = fread(Chunk, 1, sizeof(Chunk), Pipe)) > 0)
        Result.append(Chunk, Got);
    pclose(Pipe);
    while (!Result.empty() && (Result.back() == '\n' || Result.back() == ' '))
        Result.pop_back();
    while (!Result.empty() && Result.front() == ' ')
        Result.erase(Result.begin());
    return Result;
}

class TDrivesLinuxTest : public TEngineTest
{};

TEST_F(TDrivesLinuxTest, FileSystemOfTheVolumeHoldingAPath)
{
    VELMORA_NEED_TOOL("findmnt");
    // The kernel's names of the file systems the program reads; any other is none of them.
    const std::pair<const char*, TFileSystem> Known[] = {{"ext2", fsExt2},   {"ext3", fsExt3},   {"ext4", fsExt4},
                                                         {"xfs", fsXFS},     {"btrfs", fsBtrfs}, {"vfat", fsFAT32},
                                                         {"exfat", fsExFAT}, {"ntfs3", fsNTFS},  {"zfs", fsZFS}};
    TTempDir Folder;
    const std::string Missing = (Folder.Path() / "not" / "made" / "yet").string();
    for (const std::string& Path :
         {Folder.Path().string(), std::string("/"), std::string("/proc/self"), std::string("/dev"), Missing}) {
        SCOPED_TRACE(Path);
        const std::string Existing = Path == Missing ? Folder.Path().string() : Path;
        const std::string Type = Output("findmnt -n -o FSTYPE --target '" + Existing + "'");
        ASSERT_FALSE(Type.empty());
        TFileSystem Expected = fsUnknown;
        for (const auto& [Name, FileSystem] : Known) {
            if (Type == Name)
                Expected = FileSystem;
        }
        EXPECT_EQ(Drives->GetDiskFileSystem(Path), Expected) << "findmnt says " << Type;
        EXPECT_EQ(Drives->IsDiskFAT(Path), Expected == fsFAT32);
    }
    EXPECT_EQ(Drives->GetDiskFileSystem(""), fsUnknown);
}

TEST_F(TDrivesLinuxTest, FreeSpaceOfTheVolumeHoldingAPath)
{
    VELMORA_NEED_TOOL("df");
    TTempDir Folder;
    int64_t Size = 0;
    ASSERT_TRUE(Drives->GetDiskFreeSpace((Folder.Path() / "target" / "sub").string(), Size));
    const int64_t Df = std::stoll(Output("df --output=avail -B1 '" + Folder.Path().string() + "' | tail -1"));
    // Other programs write meanwhile: the two agree to 1 %.
    EXPECT_NEAR(static_cast<double>(Size), static_cast<double>(Df), static_cast<double>(Df) / 100 + 65536.0);
    EXPECT_FALSE(Drives->GetDiskFreeSpace("/proc/self", Size)) << "a pseudo file system has no free space";
}

TEST_F(TDrivesLinuxTest, TheDriveOfTheUsersFiles)
{
    int32_t Number = -1;
    EXPECT_FALSE(Drives->GetSystemDrive(Number)) << "an empty list";
    // The block device that holds the user's folder, as the kernel names it.
    struct stat Status
    {};
    std::string Path = GetUserConfigPath();
    while (stat(Path.c_str(), &Status) != 0 && Path.size() > 1)
        Path = Path.substr(0, Path.find_last_of('/', Path.size() - 2) + 1);
    std::ifstream Event("/sys/dev/block/" + std::to_string(major(Status.st_dev)) + ":" +
                        std::to_string(minor(Status.st_dev)) + "/uevent");
    std::string Line;
    std::string Node;
    while (std::getline(Event, Line)) {
        if (Line.rfind("DEVNAME=", 0) == 0)
            Node = "/dev/" + Line.substr(8);
    }
    struct stat Device
    {};
    if (Node.empty() || stat(Node.c_str(), &Device) != 0 || !S_ISBLK(Device.st_mode))
        GTEST_SKIP() << "the user's files lie on no block device of this machine";

    TDriveInfo Other;
    Other.Drive = "B";
    TDriveInfo System;
    System.Drive = "C";
    Drives->List = {Other, System};
    Drives->SetVolumeNode("B", "/dev/null");
    Drives->SetVolumeNode("C", Node);
    ASSERT_TRUE(Drives->GetSystemDrive(Number));
    EXPECT_EQ(Number, 1);
    EXPECT_EQ(Drives->GetDriveOfPath(Path), 1);
    EXPECT_EQ(OnGetDriveOfPath(Path), 1) << "the drive list answers the helpers' question";
    EXPECT_EQ(Drives->GetDriveOfPath("/proc/self"), -1);
    EXPECT_EQ(Drives->GetDriveOfPath(""), -1);
}

} // namespace
