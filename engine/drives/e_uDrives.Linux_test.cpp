// The drive list's questions to the platform, checked against findmnt and df: the file system
// and the free space of the volume holding a path, the drive that holds the user's files, the
// drive and inner path of a folder through the mount table (a made-up one, and the machine's),
// and what mounting asks of the platform: sizes of files and devices, canonical paths and the
// drive that already reads a file.
#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A made-up mount table: which mount holds a folder, and the drive whose device it was mounted from.
TEST_F(TDrivesLinuxTest, TheDriveOfAFolderThroughTheMountTable)
{
    TTempDir Temp;
    const std::filesystem::path& T = Temp.Path();
    std::filesystem::create_directories(T / "mnt" / "docs" / "sub");
    std::filesystem::create_directories(T / "m nt" / "docs");
    std::filesystem::create_symlink(T / "mnt" / "docs", T / "link");
    for (const char* Name : {"disk.img", "other.img"})
        std::ofstream(T / Name) << "image";
    struct stat Status
    {};
    ASSERT_EQ(stat(T.c_str(), &Status), 0);
    const std::string Device = std::to_string(major(Status.st_dev)) + ":" + std::to_string(minor(Status.st_dev));
    const std::string Root = T.string();
    const auto Line = [&Device](const std::string& ARoot, const std::string& AMountPoint, const std::string& ASource,
                                const std::string& ADevice = "") {
        return "36 25 " + (ADevice.empty() ? Device : ADevice) + " " + ARoot + " " + AMountPoint +
               " rw,relatime shared:1 - ext4 " + ASource + " rw\n";
    };
    TDriveInfo Other;
    Other.Drive = (T / "other.img").string();
    Other.DriveTypes = {dtMounted, dtVolume};
    TDriveInfo Disk = Other;
    Disk.Drive = (T / "disk.img").string();
    TDriveInfo Raid = Other;
    Raid.DriveTypes = {dtRaid, dtVolume};
    Drives->List = {Raid, Other, Disk};

    struct TCase
    {
        const char* Name;
        std::string Table;
        std::string Path;
        int32_t Drive;
        std::string InnerPath;
    };
    const std::string Mnt = Line("/", Root + "/mnt", Root + "/disk.img");
    const TCase Cases[] = {
        {"a folder of a file system mounted from an image", Mnt, Root + "/mnt/docs/sub", 2, "/docs/sub"},
        {"the mount point itself", Mnt, Root + "/mnt", 2, "/"},
        {"through a link and a dot", Mnt, Root + "/link/./sub", 2, "/docs/sub"},
        {"a bind mount shows a folder of its file system", Line("/home/u", Root + "/mnt", Root + "/disk.img"),
         Root + "/mnt/docs", 2, "/home/u/docs"},
        {"a blank in the mount point", Line("/", Root + "/m\\040nt", Root + "/disk.img"), Root + "/m nt/docs", 2,
         "/docs"},
        {"the deepest mount above the folder", Line("/", Root, Root + "/other.img") + Mnt, Root + "/mnt/docs", 2,
         "/docs"},
        {"its parent's mount for a folder beside it", Line("/", Root, Root + "/other.img") + Mnt, Root + "/m nt/docs",
         1, "/m nt/docs"},
        {"a mount of another device", Line("/", Root + "/mnt", Root + "/disk.img", "0:9999"), Root + "/mnt/docs", -1,
         ""},
        {"a source that is no file of a drive", Line("/", Root + "/mnt", "tmpfs"), Root + "/mnt/docs", -1, ""},
        {"a mount below the folder", Line("/", Root + "/mnt/docs/sub", Root + "/disk.img"), Root + "/mnt/docs", -1, ""},
        {"a folder that is not there", Mnt, Root + "/mnt/none", -1, ""},
        {"a broken table", "36 25 x:y / " + Root + " rw - ext4 " + Root + "/disk.img rw\ngarbage\n\n", Root + "/mnt",
         -1, ""},
    };
    // The same table with the drive of the image before the mount's: the first drive wins.
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        int32_t Number = 99;
        std::string Inner = "left over";
        EXPECT_EQ(Drives->GetDriveOfFolder(Case.Path, Case.Table, Number, Inner), Case.Drive >= 0);
        EXPECT_EQ(Number, Case.Drive);
        EXPECT_EQ(Inner, Case.InnerPath);
    }
}

// The machine's own table: a folder under the home of the user running the test lies on the drive
// of the device the kernel mounted it from, when that device is a drive of the list.
TEST_F(TDrivesLinuxTest, AFolderUnderTheHomeLiesOnTheDriveOfItsPartition)
{
    VELMORA_NEED_TOOL("findmnt");
    const char* Home = std::getenv("HOME");
    if (Home == nullptr || !std::filesystem::is_directory(Home))
        GTEST_SKIP() << "no home folder";
    std::string Template = std::string(Home) + "/velmora-folder-XXXXXX";
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    const std::filesystem::path Folder = std::filesystem::canonical(Template);
    std::filesystem::create_directories(Folder / "Docs");
    struct TRemove
    {
        std::filesystem::path Path;
        ~TRemove()
        {
            std::error_code Error;
            std::filesystem::remove_all(Path, Error);
        }
    } Remove{Folder};

    const std::string Source = Output("findmnt -n -o SOURCE --target '" + Folder.string() + "'");
    const std::string Target = Output("findmnt -n -o TARGET --target '" + Folder.string() + "'");
    const std::string FileSystemRoot = Output("findmnt -n -o FSROOT --target '" + Folder.string() + "'");
    struct stat Device
    {};
    if (Source.empty() || stat(Source.c_str(), &Device) != 0 || !S_ISBLK(Device.st_mode))
        GTEST_SKIP() << "the home folder lies on no block device of this machine (" << Source
                     << "); the made-up table shows the resolution";

    // The drive list as the enumeration keys it: the device under a volume key.
    TDriveInfo Before;
    Before.Drive = "B";
    TDriveInfo Volume;
    Volume.Drive = "C";
    Volume.DriveTypes = {dtVolume};
    Drives->List = {Before, Volume};
    Drives->SetVolumeNode("B", "/dev/null");
    Drives->SetVolumeNode("C", Source);
    int32_t Number = -1;
    std::string Inner;
    ASSERT_TRUE(Drives->GetDriveOfFolder((Folder / "Docs").string(), Number, Inner));
    EXPECT_EQ(Number, 1);
    std::string Expected = (Folder / "Docs").string().substr(Target == "/" ? 0 : Target.size());
    if (FileSystemRoot != "/")
        Expected = FileSystemRoot + Expected;
    EXPECT_EQ(Inner, Expected) << "findmnt: " << Source << " on " << Target << " from " << FileSystemRoot;
    EXPECT_EQ(Drives->GetDriveOfPath((Folder / "Docs" / "not yet").string()), 1) << "the nearest existing folder";
}

TEST_F(TDrivesLinuxTest, SizesPathsAndDrivesOfFilesToMount)
{
    TTempDir Temp;
    const std::filesystem::path& T = Temp.Path();
    std::ofstream(T / "image.dsk") << std::string(1000, 'x');
    std::ofstream(T / "empty.img");
    std::filesystem::create_directory(T / "folder");
    std::filesystem::create_symlink(T / "image.dsk", T / "link.dsk");
    std::filesystem::create_directory(T / "sub");
    EXPECT_EQ(TDrives::MountFileSize((T / "image.dsk").string()), 1000);
    EXPECT_EQ(TDrives::MountFileSize((T / "link.dsk").string()), 1000) << "a link is followed";
    EXPECT_EQ(TDrives::MountFileSize((T / "empty.img").string()), 0);
    EXPECT_EQ(TDrives::MountFileSize((T / "folder").string()), -1) << "a folder is no image";
    EXPECT_EQ(TDrives::MountFileSize((T / "missing").string()), -1);
    EXPECT_EQ(TDrives::MountFileSize("/dev/null"), -1) << "nor is a character device";
    EXPECT_EQ(TDrives::MountFileSize(""), -1);

    const std::string Canonical = std::filesystem::canonical(T / "image.dsk").string();
    EXPECT_EQ(TDrives::GetCanonicalPath((T / "sub" / ".." / "link.dsk").string()), Canonical);
    EXPECT_EQ(TDrives::GetCanonicalPath((T / "missing").string()), "");

    TDriveInfo Image;
    Image.Drive = Canonical;
    Image.DriveTypes = {dtMounted, dtPhysical};
    TDriveInfo Letter;
    Letter.Drive = "C";
    Drives->List = {Letter, Image};
    Drives->SetVolumeNode("C", (T / "empty.img").string());
    EXPECT_EQ(Drives->GetDriveOfFile((T / "link.dsk").string()), 1) << "the same file by another path";
    EXPECT_EQ(Drives->GetDriveOfFile((T / "empty.img").string()), 0) << "the node of a volume key";
    EXPECT_EQ(Drives->GetDriveOfFile((T / "folder").string()), -1);
    EXPECT_EQ(Drives->GetDriveOfFile((T / "missing").string()), -1);

    // A block device tells its size through the device, and every path to it is the same device.
    VELMORA_NEED_TOOL("losetup");
    std::filesystem::resize_file(T / "image.dsk", 3 << 20);
    const std::string Loop = Output("losetup -f --show '" + (T / "image.dsk").string() + "' 2>/dev/null");
    if (Loop.empty())
        GTEST_SKIP() << "no loop device could be attached";
    struct TDetach
    {
        std::string Loop;
        ~TDetach() { RunCommand("losetup -d '" + Loop + "'"); }
    } Detach{Loop};
    EXPECT_EQ(TDrives::MountFileSize(Loop), 3 << 20);
    std::filesystem::create_symlink(Loop, T / "device");
    TDriveInfo Device;
    Device.Drive = Loop;
    Drives->List.push_back(Device);
    EXPECT_EQ(Drives->GetDriveOfFile((T / "device").string()), 2);
}

} // namespace
