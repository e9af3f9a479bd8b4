// The drive list's questions to the platform, checked against findmnt and df: the file system
// and the free space of the volume holding a path, the drive that holds the user's files, the
// drive and inner path of a folder through the mount table (a made-up one, and the machine's),
// and what mounting asks of the platform: sizes of files and devices, canonical paths and the
// drive that already reads a file. The enumeration of the machine's disks and volumes: on a
// made-up sysfs tree whose device nodes are image files made by the partitioning tools, against
// lsblk on this machine, and with a loop device attached to a partitioned image.
#include "FakeMachine.h"
#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uPartitionsInfo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs a command through the shell and returns what it wrote to standard output, with blanks and
// line ends cut off both ends. The exit status is dropped, so a failed command and one that
// printed nothing both give an empty string; callers test for that before they use the text.
std::string Output(const std::string& ACommand)
{
    std::string Result;
    FILE* Pipe = popen(ACommand.c_str(), "r");
    if (Pipe == nullptr)
        return Result;
    char Chunk[4096];
    size_t Got = 0;
    // fread may fill only part of the chunk, so exactly Got bytes are appended; a count of 0 means
    // the end of the output or an error, and both end the loop.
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

// Asks findmnt and the drive list about the same paths. The list of paths mixes a real folder, the
// root, two kernel file systems and a path that does not exist yet.
TEST_F(TDrivesLinuxTest, FileSystemOfTheVolumeHoldingAPath)
{
    VELMORA_NEED_TOOL("findmnt");
    // The kernel's names of the file systems the program reads; any other is none of them.
    const std::pair<const char*, TFileSystem> Known[] = {{"ext2", fsExt2},   {"ext3", fsExt3},   {"ext4", fsExt4},
                                                         {"xfs", fsXFS},     {"btrfs", fsBtrfs}, {"vfat", fsFAT32},
                                                         {"exfat", fsExFAT}, {"ntfs3", fsNTFS},  {"zfs", fsZFS}};
    TTempDir Folder;
    // Three levels that nobody created: the drive list has to climb to the nearest existing
    // folder, here the temporary one, to find the volume.
    const std::string Missing = (Folder.Path() / "not" / "made" / "yet").string();
    for (const std::string& Path :
         {Folder.Path().string(), std::string("/"), std::string("/proc/self"), std::string("/dev"), Missing}) {
        SCOPED_TRACE(Path);
        // findmnt is asked about the existing parent instead of the missing path, because both lie
        // on the same volume.
        const std::string Existing = Path == Missing ? Folder.Path().string() : Path;
        const std::string Type = Output("findmnt -n -o FSTYPE --target '" + Existing + "'");
        ASSERT_FALSE(Type.empty());
        // Stays fsUnknown when no name in the table matches, which is the expected answer for
        // /proc/self with its "proc" file system.
        TFileSystem Expected = fsUnknown;
        for (const auto& [Name, FileSystem] : Known) {
            if (Type == Name)
                Expected = FileSystem;
        }
        EXPECT_EQ(Drives->GetDiskFileSystem(Path), Expected) << "findmnt says " << Type;
        // Only vfat counts as FAT here; a volume that findmnt calls exfat must answer false.
        EXPECT_EQ(Drives->IsDiskFAT(Path), Expected == fsFAT32);
    }
    EXPECT_EQ(Drives->GetDiskFileSystem(""), fsUnknown);
}

TEST_F(TDrivesLinuxTest, FreeSpaceOfTheVolumeHoldingAPath)
{
    VELMORA_NEED_TOOL("df");
    TTempDir Folder;
    int64_t Size = 0;
    // The two last folders do not exist, as with a target folder that is chosen before it is
    // created; the space of the volume above them is wanted.
    ASSERT_TRUE(Drives->GetDiskFreeSpace((Folder.Path() / "target" / "sub").string(), Size));
    // -B1 makes df count in bytes and tail drops its heading. The avail column is the space open
    // to ordinary users, without the blocks a file system reserves for root.
    const int64_t Df = std::stoll(Output("df --output=avail -B1 '" + Folder.Path().string() + "' | tail -1"));
    // Other programs write meanwhile: the two agree to 1 %.
    EXPECT_NEAR(static_cast<double>(Size), static_cast<double>(Df), static_cast<double>(Df) / 100 + 65536.0);
    EXPECT_FALSE(Drives->GetDiskFreeSpace("/proc/self", Size)) << "a pseudo file system has no free space";
}

// Finds the block device of the user's folder independently through stat and sysfs, gives its node
// to one of two made-up drives and expects that drive to be chosen.
TEST_F(TDrivesLinuxTest, TheDriveOfTheUsersFiles)
{
    int32_t Number = -1;
    EXPECT_FALSE(Drives->GetSystemDrive(Number)) << "an empty list";
    // The block device that holds the user's folder, as the kernel names it.
    struct stat Status
    {};
    std::string Path = GetUserConfigPath();
    // The configuration folder may not exist yet, so the path is cut back one level at a time
    // until stat succeeds. Searching from size - 2 skips a trailing slash: "/home/u/" has 8
    // characters, the search starts at the "u" and finds the slash at 5, which leaves "/home/".
    // The loop ends at "/" at the latest.
    while (stat(Path.c_str(), &Status) != 0 && Path.size() > 1)
        Path = Path.substr(0, Path.find_last_of('/', Path.size() - 2) + 1);
    // sysfs has an entry for each block device under its major:minor number, and the uevent file
    // there holds the kernel's name. A file system without a block device of its own has no such
    // entry; the stream then fails to open and Node stays empty.
    std::ifstream Event("/sys/dev/block/" + std::to_string(major(Status.st_dev)) + ":" +
                        std::to_string(minor(Status.st_dev)) + "/uevent");
    std::string Line;
    std::string Node;
    while (std::getline(Event, Line)) {
        // DEVNAME comes without the leading /dev/, and 8 is the length of "DEVNAME=":
        // "DEVNAME=sda2" becomes "/dev/sda2".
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
    // The wrong drive comes first and points at /dev/null, so an answer that just took the first
    // entry would give 0 instead of the expected 1.
    Drives->List = {Other, System};
    Drives->SetVolumeNode("B", "/dev/null");
    Drives->SetVolumeNode("C", Node);
    ASSERT_TRUE(Drives->GetSystemDrive(Number));
    EXPECT_EQ(Number, 1);
    EXPECT_EQ(Drives->GetDriveOfPath(Path), 1);
    EXPECT_EQ(OnGetDriveOfPath(Path), 1) << "the drive list answers the helpers' question";
    // procfs lies on no block device, so no drive can match it; -1 is the answer for "no drive",
    // also for an empty path.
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
    // The link leads into the mounted folder from outside it: its own text does not start with the
    // mount point, so the path has to be resolved before it is compared with the table.
    std::filesystem::create_symlink(T / "mnt" / "docs", T / "link");
    for (const char* Name : {"disk.img", "other.img"})
        std::ofstream(T / Name) << "image";
    struct stat Status
    {};
    // The made-up lines need the real device number of the temporary folder, because a line counts
    // only if its number is that of the folder asked about. The case with 0:9999 shows the
    // opposite: the mount point fits, but the drive is not found.
    ASSERT_EQ(stat(T.c_str(), &Status), 0);
    const std::string Device = std::to_string(major(Status.st_dev)) + ":" + std::to_string(minor(Status.st_dev));
    const std::string Root = T.string();
    // Builds one line in the format of /proc/self/mountinfo: two ids, the device number, the
    // folder of the file system that is mounted, the mount point, options, an optional field, and
    // after the lone dash the type, the source and more options. An empty ADevice stands for the
    // real number.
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
    // The RAID entry copies the path of other.img and comes first in the list, yet the cases that
    // mount other.img expect drive 1. An entry with dtRaid must therefore be passed over even when
    // its Drive text equals the source.
    TDriveInfo Raid = Other;
    Raid.DriveTypes = {dtRaid, dtVolume};
    Drives->List = {Raid, Other, Disk};

    // Drive is the expected place in the list, with -1 and an empty inner path for a folder that
    // no drive holds; the expected return value is derived from it.
    struct TCase
    {
        const char* Name;
        std::string Table;
        std::string Path;
        int32_t Drive;
        std::string InnerPath;
    };
    const std::string Mnt = Line("/", Root + "/mnt", Root + "/disk.img");
    // The inner path is the mounted root plus what follows the mount point: with root /home/u
    // mounted on mnt, the folder mnt/docs gives /home/u/docs. The mount point itself gives "/" and
    // not an empty text. The table writes a blank as \040, which has to be decoded before the
    // comparison. Where two mounts lie above a folder, the longer mount point decides; a mount
    // below the folder does not count.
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
        // Both results start with values that no case expects, so a failed lookup that left them
        // untouched would be noticed: it has to set -1 and an empty path itself.
        int32_t Number = 99;
        std::string Inner = "left over";
        EXPECT_EQ(Drives->GetDriveOfFolder(Case.Path, Case.Table, Number, Inner), Case.Drive >= 0);
        EXPECT_EQ(Number, Case.Drive);
        EXPECT_EQ(Inner, Case.InnerPath);
    }
}

// What a block device is made of, on a made-up sysfs: a partition's disk, the members of a
// device-mapper volume (followed down again) and a loop device's file; and whether a target folder
// shares storage with the drives files come from, over a made-up mount table.
TEST_F(TDrivesLinuxTest, TheStorageUnderADeviceAndUnderATargetFolder)
{
    TTempDir Temp;
    const std::filesystem::path& T = Temp.Path();
    const std::filesystem::path Sys = T / "sys";
    // Lays out one device as sysfs does: a folder with a dev file that holds its number, and a
    // link to that folder under dev/block named by the number. A nested folder such as sda/sda1
    // makes the disk the parent of its partition, and the lookup climbs that relation.
    auto Device = [&](const std::filesystem::path& AFolder, const std::string& ANumber) {
        std::filesystem::create_directories(Sys / "devices" / AFolder);
        std::ofstream(Sys / "devices" / AFolder / "dev") << ANumber << "\n";
        std::filesystem::create_directories(Sys / "dev" / "block");
        std::filesystem::create_directory_symlink(Sys / "devices" / AFolder, Sys / "dev" / "block" / ANumber);
    };
    Device("sda", "8:0");
    Device("sda/sda1", "8:1");
    // In sysfs a partition is told from a disk by its partition file; with it, the parent folder
    // is the disk, so 8:1 leads on to 8:0.
    std::ofstream(Sys / "devices" / "sda" / "sda1" / "partition") << "1\n";
    Device("sdb", "8:16");
    Device("dm-0", "253:0");
    // The slaves folder links a device-mapper volume to the devices below it. One of them is a
    // partition, so the walk must go on from there: 253:0 gives 8:1 and from it 8:0, and 8:16
    // through the second link.
    std::filesystem::create_directories(Sys / "devices" / "dm-0" / "slaves");
    std::filesystem::create_directory_symlink(Sys / "devices" / "sda" / "sda1",
                                              Sys / "devices" / "dm-0" / "slaves" / "sda1");
    std::filesystem::create_directory_symlink(Sys / "devices" / "sdb", Sys / "devices" / "dm-0" / "slaves" / "sdb");
    std::ofstream(T / "disk.img") << "image";
    std::ofstream(T / "other.img") << "image";
    Device("loop0", "7:0");
    std::filesystem::create_directories(Sys / "devices" / "loop0" / "loop");
    // A loop device names its file here. The storage below it is then a file, identified by file
    // system and inode and not by a device number.
    std::ofstream(Sys / "devices" / "loop0" / "loop" / "backing_file") << (T / "disk.img").string() << "\n";
    // Sends the sysfs lookups to the made-up tree, so it has to be set before the first call of
    // GetDeviceStorage.
    Drives->SystemPaths.SysRoot = Sys.string();
    struct stat Image
    {};
    ASSERT_EQ(stat((T / "disk.img").c_str(), &Image), 0);
    auto DeviceId = [](unsigned AMajor, unsigned AMinor) {
        TStorageIdentity Result;
        Result.IsDevice = true;
        Result.Device = makedev(AMajor, AMinor);
        return Result;
    };
    // The identity of a file: the device of its file system together with its inode. IsDevice
    // keeps its default, which sets it apart from the identities that DeviceId makes.
    TStorageIdentity ImageFile;
    ImageFile.Device = Image.st_dev;
    ImageFile.Inode = Image.st_ino;
    struct TCase
    {
        const char* Name;
        uint64_t Device;
        std::vector<TStorageIdentity> Storage;
    };
    const TCase Cases[] = {
        {"a partition lies on its disk", makedev(8, 1), {DeviceId(8, 1), DeviceId(8, 0)}},
        {"a device-mapper volume on a partition and a disk",
         makedev(253, 0),
         {DeviceId(253, 0), DeviceId(8, 1), DeviceId(8, 0), DeviceId(8, 16)}},
        {"a loop device on an image file", makedev(7, 0), {DeviceId(7, 0), ImageFile}},
        {"a device sysfs does not know", makedev(9, 9), {DeviceId(9, 9)}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<TStorageIdentity> Storage;
        Drives->GetDeviceStorage(Case.Device, Storage);
        ASSERT_FALSE(Storage.empty());
        // The device asked about has to come first, and this is checked before the sort below
        // destroys the order. The order of the rest is left open, so both lists are sorted before
        // they are compared.
        EXPECT_EQ(Storage.front(), Case.Storage.front()) << "the device first";
        std::vector<TStorageIdentity> Expected = Case.Storage;
        std::sort(Storage.begin(), Storage.end());
        std::sort(Expected.begin(), Expected.end());
        EXPECT_EQ(Storage, Expected);
    }

    // Drives: the image, another image, and a RAID of the image and the other one.
    TDriveInfo Disk;
    Disk.Drive = (T / "disk.img").string();
    Disk.DriveTypes = {dtMounted, dtVolume};
    TDriveInfo Other = Disk;
    Other.Drive = (T / "other.img").string();
    TDriveInfo Raid;
    Raid.DriveTypes = {dtRaid, dtVolume};
    // The members carry 0 and 1, the places of the two images in the list set in the next line;
    // the list must keep this order for the RAID to lead to both of them.
    Raid.RaidInfo.Disks = {{false, 0, 0, 0}, {false, 1, 0, 0}};
    Drives->List = {Disk, Other, Raid};
    std::vector<TStorageIdentity> RaidStorage;
    Drives->GetDriveStorage(2, RaidStorage);
    EXPECT_EQ(RaidStorage.size(), 2u) << "a RAID reads what its members read";

    std::filesystem::create_directories(T / "mnt" / "out");
    struct stat Folder
    {};
    ASSERT_EQ(stat(T.c_str(), &Folder), 0);
    const std::string Numbers = std::to_string(major(Folder.st_dev)) + ":" + std::to_string(minor(Folder.st_dev));
    // Unlike the lines of the test before, this one has no optional field in front of the dash.
    // The number of such fields varies in a real table, so the dash has to be searched for and not
    // counted to.
    auto Table = [&](const std::string& ASource) {
        return "36 25 " + Numbers + " / " + (T / "mnt").string() + " rw - fuse " + ASource + " rw\n";
    };
    struct TOverlapCase
    {
        const char* Name;
        std::string Table;
        std::vector<int32_t> Sources;
        TTargetOverlap Overlap;
    };
    // Tells apart two ways of finding no shared storage. A mount whose source is no drive is known
    // to be elsewhere and gives toApart, while an empty table says nothing about the folder and
    // gives toUnknown. The second case goes through the RAID at place 2 to its member image.
    const TOverlapCase Overlaps[] = {
        {"inside the file system of the image files come from", Table((T / "disk.img").string()), {0}, toShared},
        {"inside the image that is a member of the RAID files come from",
         Table((T / "disk.img").string()),
         {2},
         toShared},
        {"inside another image", Table((T / "other.img").string()), {0}, toApart},
        {"on a file system of no drive", Table("tmpfs"), {0, 2}, toApart},
        {"no mount table", "", {0}, toUnknown},
    };
    for (const TOverlapCase& Case : Overlaps) {
        SCOPED_TRACE(Case.Name);
        // The stream is a temporary that closes at the end of this statement, so the table is on
        // disk before GetTargetOverlap reads it. Truncating removes the longer table of the case
        // before.
        std::ofstream(T / "mountinfo", std::ios::trunc) << Case.Table;
        Drives->SystemPaths.MountInfo = (T / "mountinfo").string();
        EXPECT_EQ(Drives->GetTargetOverlap((T / "mnt" / "out" / "not yet").string(), Case.Sources), Case.Overlap);
    }
    EXPECT_EQ(Drives->GetTargetOverlap("", {0}), toUnknown);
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
    // mkdtemp replaces the X characters in the string itself, so Template holds the real name
    // afterwards. It is made canonical next, because findmnt reports real mount points and a home
    // reached through a link would not begin with one.
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    const std::filesystem::path Folder = std::filesystem::canonical(Template);
    std::filesystem::create_directories(Folder / "Docs");
    // Removes the folder on every way out of the test, also after a skip or a failed assertion.
    // The error code form is used because an exception leaving a destructor would end the program.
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
    // For a subvolume or a bind mount findmnt adds the folder in brackets to the source, as in
    // /dev/sda2[/@home]. No such file exists, so stat fails and the test is skipped.
    if (Source.empty() || stat(Source.c_str(), &Device) != 0 || !S_ISBLK(Device.st_mode))
        GTEST_SKIP() << "the home folder lies on no block device of this machine (" << Source
                     << "); the made-up table shows the resolution";

    // The machine's drives as the enumeration lists them; the one whose device the kernel mounted
    // the folder's file system from.
    Drives->Fill();
    int32_t Expected = -1;
    for (int32_t I = 0; I < Drives->Count() && Expected < 0; ++I) {
        struct stat Node
        {};
        // Devices are compared by number and not by path, because one device can have several
        // names, such as a /dev/mapper link and its /dev/dm-0 node. The loop stops at the first
        // match.
        const std::string Path = Drives->GetDevicePath(Drives->List[static_cast<size_t>(I)]);
        if (!Path.empty() && stat(Path.c_str(), &Node) == 0 && S_ISBLK(Node.st_mode) && Node.st_rdev == Device.st_rdev)
            Expected = I;
    }
    if (Expected < 0)
        GTEST_SKIP() << "the enumeration lists no drive of " << Source << "; the made-up table shows the resolution";
    int32_t Number = -1;
    std::string Inner;
    ASSERT_TRUE(Drives->GetDriveOfFolder((Folder / "Docs").string(), Number, Inner));
    EXPECT_EQ(Number, Expected) << Drives->List[static_cast<size_t>(Expected)].Caption;
    // Cuts the mount point off the folder: with /home as target, /home/u/x/Docs leaves /u/x/Docs.
    // For the target "/" nothing is cut, or the leading slash would be lost. If only a folder of
    // the file system is mounted, that folder goes in front, for example /@home/u/x/Docs.
    std::string ExpectedInner = (Folder / "Docs").string().substr(Target == "/" ? 0 : Target.size());
    if (FileSystemRoot != "/")
        ExpectedInner = FileSystemRoot + ExpectedInner;
    EXPECT_EQ(Inner, ExpectedInner) << "findmnt: " << Source << " on " << Target << " from " << FileSystemRoot;
    EXPECT_EQ(Drives->GetDriveOfPath((Folder / "Docs" / "not yet").string()), Expected)
        << "the nearest existing folder";
}

TEST_F(TDrivesLinuxTest, SizesPathsAndDrivesOfFilesToMount)
{
    TTempDir Temp;
    const std::filesystem::path& T = Temp.Path();
    // 1000 bytes are no whole number of sectors, so the check below also shows that the size is
    // exact and not rounded to 512.
    std::ofstream(T / "image.dsk") << std::string(1000, 'x');
    std::ofstream(T / "empty.img");
    std::filesystem::create_directory(T / "folder");
    std::filesystem::create_symlink(T / "image.dsk", T / "link.dsk");
    std::filesystem::create_directory(T / "sub");
    EXPECT_EQ(TDrives::MountFileSize((T / "image.dsk").string()), 1000);
    EXPECT_EQ(TDrives::MountFileSize((T / "link.dsk").string()), 1000) << "a link is followed";
    // An empty file gives 0 and not -1: it is a regular file, and -1 is kept for what cannot be
    // mounted as an image.
    EXPECT_EQ(TDrives::MountFileSize((T / "empty.img").string()), 0);
    EXPECT_EQ(TDrives::MountFileSize((T / "folder").string()), -1) << "a folder is no image";
    EXPECT_EQ(TDrives::MountFileSize((T / "missing").string()), -1);
    EXPECT_EQ(TDrives::MountFileSize("/dev/null"), -1) << "nor is a character device";
    EXPECT_EQ(TDrives::MountFileSize(""), -1);

    // The expected path is resolved too, since the temporary folder itself may be reached through
    // a link.
    const std::string Canonical = std::filesystem::canonical(T / "image.dsk").string();
    EXPECT_EQ(TDrives::GetCanonicalPath((T / "sub" / ".." / "link.dsk").string()), Canonical);
    EXPECT_EQ(TDrives::GetCanonicalPath((T / "missing").string()), "");

    TDriveInfo Image;
    Image.Drive = Canonical;
    Image.DriveTypes = {dtMounted, dtPhysical};
    TDriveInfo Letter;
    Letter.Drive = "C";
    Drives->List = {Letter, Image};
    // Drive "C" has a letter for a key and no path, so it can be found only through the node set
    // here.
    Drives->SetVolumeNode("C", (T / "empty.img").string());
    EXPECT_EQ(Drives->GetDriveOfFile((T / "link.dsk").string()), 1) << "the same file by another path";
    EXPECT_EQ(Drives->GetDriveOfFile((T / "empty.img").string()), 0) << "the node of a volume key";
    EXPECT_EQ(Drives->GetDriveOfFile((T / "folder").string()), -1);
    EXPECT_EQ(Drives->GetDriveOfFile((T / "missing").string()), -1);

    // A block device tells its size through the device, and every path to it is the same device.
    VELMORA_NEED_TOOL("losetup");
    // A loop device shows only whole 512-byte sectors, so the 1000-byte file could not give its
    // own size back. At 3 MiB, or 3,145,728 bytes, the device and the file agree.
    std::filesystem::resize_file(T / "image.dsk", 3 << 20);
    const std::string Loop = Output("losetup -f --show '" + (T / "image.dsk").string() + "' 2>/dev/null");
    if (Loop.empty())
        GTEST_SKIP() << "no loop device could be attached";
    // Declared after Temp and so destroyed before it: the device is detached while its image file
    // still exists.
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

// A 64 MiB disk image: partitions at 2048 (FAT32 "SYSVOL", 10 MiB), 40960 (10 MiB, empty) and
// 61440 (2 MiB); gaps of 9 MiB between the first two and of 34 MiB at the end.
std::string MakeThreePartitionDisk(const TFakeMachine& AMachine, const std::string& AName)
{
    const std::string Path = AMachine.Image(AName);
    // sfdisk and the offset of mkfs.fat count in 512-byte sectors, but the last number of mkfs.fat
    // counts KiB: 10240 KiB are the 20480 sectors of the first partition. The fixed label id,
    // volume id, time zone and locale keep the image the same from run to run.
    EXPECT_EQ(RunCommand("export TZ=UTC LC_ALL=C; truncate -s 64M '" + Path +
                         "' && printf 'label: dos\\nlabel-id: 0x0badcafe\\nstart=2048, size=20480, type=c\\n"
                         "start=40960, size=20480, type=83\\nstart=61440, size=4096, type=83\\n' | sfdisk -q '" +
                         Path + "' && mkfs.fat -F 32 -i 0badcafe -n SYSVOL --offset=2048 '" + Path +
                         "' 10240 >/dev/null 2>&1"),
              0);
    return Path;
}

// What the made-up kernel says about the same disk. Numbers, starts and sizes must equal those
// given to sfdisk above, or a partition known from both sources could not be matched to one drive.
const std::vector<TFakePartition> ThreePartitions = {
    {"sdx1", 1, 2048, 20480, true}, {"sdx2", 2, 40960, 20480, false}, {"sdx3", 3, 61440, 4096, false}};

// Fixture for the enumeration tests. The captions are compared with texts of the language tables,
// so English is loaded after the base class has set up the engine.
class TEnumerationTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        UseEnglishTexts();
    }
    // Finds the place of a drive in the list, or -1. The key alone is not enough, because a disk
    // shares it with its partitions and gaps; the first sector tells those apart, and APhysical
    // separates the disk from a volume that also starts at sector 0.
    int32_t FindDrive(const std::string& ADrive, int64_t AFirstSector, bool APhysical) const
    {
        for (int32_t I = 0; I < Drives->Count(); ++I) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(I)];
            if (Drive.Drive == ADrive && Drive.FirstSector == AFirstSector &&
                Drive.DriveTypes.Contains(dtPhysical) == APhysical)
                return I;
        }
        return -1;
    }
};

TEST_F(TEnumerationTest, VolumesThenPartitionsAndGapsThenDisks)
{
    VELMORA_NEED_TOOL("sfdisk");
    VELMORA_NEED_TOOL("mkfs.fat");
    VELMORA_NEED_TOOL("mkfs.ext4");
    TFakeMachine Machine;
    Machine.AddDisk("sdx", MakeThreePartitionDisk(Machine, "sdx.img"), "SERIAL-X", false, ThreePartitions,
                    "Fixture Disk");
    const std::string Md = Machine.Image("md0.img");
    ASSERT_EQ(RunCommand("truncate -s 16M '" + Md + "' && mkfs.ext4 -q -F -L RAIDVOL '" + Md + "' >/dev/null 2>&1"), 0);
    Machine.AddMultiDiskVolume("md0", Md);
    Machine.Mount("sdx1", Machine.Root().string());
    std::vector<int32_t> Added;
    // Set before Fill, so that it records the number of each drive as it is added; the order is
    // compared with the list further down.
    Drives->OnAdded = [&Added](int32_t ANumber) { Added.push_back(ANumber); };

    Drives->Fill();

    struct TExpected
    {
        std::string Drive;
        TDriveTypes Types;
        TReceivedType Received;
        int64_t FirstSector;
        int64_t SectorsCount;
        std::string Caption;
    };
    const std::string Md0 = Machine.Node("md0");
    const std::string Sdx1 = Machine.Node("sdx1");
    // The gaps follow from the table: the first partition ends at 2048 + 20480 = 22528, and 40960
    // - 22528 = 18432 sectors are free. The last gap starts at 61440 and has 131072 - 61440 =
    // 69632 sectors, so the 2 MiB partition there is not listed by itself but counted into the
    // gap. The volume md0 has 16 MiB, or 32768 sectors, and a letter as its key because it lies on
    // no listed disk.
    const std::vector<TExpected> Expected = {
        {"C", {dtVolume}, rtBySystem, 0, 32768, "RAIDVOL (" + Md0 + ")"},
        {"0", {dtVolume}, rtBySystemAndMBR, 2048, 20480, "SYSVOL (" + Sdx1 + ", " + Machine.Root().string() + ")"},
        {"0", {dtVolume}, rtByMBR, 40960, 20480, FormatText(Lang::e_Drives[16], {0})},
        {"0", {dtVolume}, rtByUnallocatedSpace, 22528, 18432, FormatText(Lang::e_Drives[23], {0})},
        {"0", {dtVolume}, rtByUnallocatedSpace, 61440, 69632, FormatText(Lang::e_Drives[23], {1})},
        {"0", {dtPhysical}, rtUnknown, 0, 131072, "Fixture Disk (" + Machine.Node("sdx") + ")"},
    };
    ASSERT_EQ(Drives->Count(), static_cast<int32_t>(Expected.size()));
    for (size_t I = 0; I < Expected.size(); ++I) {
        SCOPED_TRACE(I);
        const TDriveInfo& Drive = Drives->List[I];
        EXPECT_EQ(Drive.Drive, Expected[I].Drive);
        EXPECT_EQ(Drive.DriveTypes, Expected[I].Types);
        EXPECT_EQ(Drive.ReceivedType, Expected[I].Received);
        EXPECT_EQ(Drive.FirstSector, Expected[I].FirstSector);
        EXPECT_EQ(Drive.SectorsCount, Expected[I].SectorsCount);
        EXPECT_EQ(Drive.Caption, Expected[I].Caption);
        EXPECT_EQ(Drive.BytesPerSector, 512);
    }
    EXPECT_EQ(Drives->List[0].FileSystem, fsExt4) << "libblkid names it";
    EXPECT_EQ(Drives->List[1].FileSystem, fsFAT32);
    // The partition is listed under the key of its disk, "0", with sectors counted from the start
    // of the disk. Its letter "D" still opens its own node, which the reads below use.
    EXPECT_EQ(Drives->List[1].DriveLetter, "D") << "the volume keeps its key";
    EXPECT_GT(Drives->List[1].aFreeSize, 0) << "free space of the mount point";
    // The disk lists its partitions and gaps by their places in the main list; 0 is missing
    // because md0 is not on this disk.
    EXPECT_EQ(Drives->List[5].Volumes, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(Drives->List[5].Serial, "SERIAL-X");
    EXPECT_EQ(Drives->GetPhysicalPartitionStyle(5), "MBR");
    EXPECT_EQ(Added, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    // Every drive reads its own bytes through its key: the volume's first sector is the FAT boot
    // sector whether read through the disk or through its own node.
    for (int32_t Number : {1}) {
        TBytes Sector(512);
        // Read through the disk, the volume starts at sector 2048. A FAT32 boot sector has its
        // type text at byte 82 and its volume label at byte 71, and both are looked up in what was
        // read.
        ASSERT_GT(General->ReadSectors(&Drives->List[static_cast<size_t>(Number)], 2048, 1, Sector.data(), true), 0);
        EXPECT_EQ(std::string(Sector.begin() + 82, Sector.begin() + 87), "FAT32");
    }
    TBytes Sector(512);
    // The same sector through the volume's own key: here the count starts at the volume, so 0 is
    // what was 2048 on the disk.
    ASSERT_GT(General->ReadSectors("D", 0, 1, Sector.data(), 512), 0);
    EXPECT_EQ(std::string(Sector.begin() + 71, Sector.begin() + 77), "SYSVOL");
}

TEST_F(TEnumerationTest, ArrivalsAreAddedAndDepartedDisksLeave)
{
    VELMORA_NEED_TOOL("sfdisk");
    VELMORA_NEED_TOOL("mkfs.fat");
    TFakeMachine Machine;
    Machine.AddDisk("sdx", MakeThreePartitionDisk(Machine, "sdx.img"), "SERIAL-X", false, ThreePartitions);
    Drives->Fill();
    // Two partitions, two gaps and the disk; the small third partition is part of the second gap.
    ASSERT_EQ(Drives->Count(), 5);
    // A copy, because the list entry is deleted when the disk goes; the end of the test tries to
    // read with this old record.
    const TDriveInfo OldVolume = Drives->List[0];

    // A removable disk arrives: its drives come after those listed, its disk lists them.
    const std::string Stick = Machine.Image("sdy.img");
    // 32 MiB are 65536 sectors and the partition ends at 2048 + 61440 = 63488. The 1 MiB left at
    // either end is not listed as a gap, so this disk adds just two drives, its volume and itself.
    ASSERT_EQ(RunCommand("truncate -s 32M '" + Stick +
                         "' && printf 'label: dos\\nstart=2048, size=61440, type=c\\n' | "
                         "sfdisk -q '" +
                         Stick + "' && mkfs.fat -F 32 -n STICK --offset=2048 '" + Stick + "' 30720 >/dev/null 2>&1"),
              0);
    Machine.AddDisk("sdy", Stick, "SERIAL-Y", true, {{"sdy1", 1, 2048, 61440, true}});
    std::vector<int32_t> Added;
    // Set only after the first Fill, so the record holds the arrivals alone.
    Drives->OnAdded = [&Added](int32_t ANumber) { Added.push_back(ANumber); };
    Drives->DeviceInserted();
    ASSERT_EQ(Drives->Count(), 7);
    EXPECT_EQ(Added, (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(Drives->List[5].Drive, "1");
    EXPECT_EQ(Drives->List[5].DriveTypes, (TDriveTypes{dtVolume, dtRemovable}));
    EXPECT_EQ(Drives->List[5].Caption, "STICK (" + Machine.Node("sdy1") + ")");
    EXPECT_EQ(Drives->List[6].DriveTypes, (TDriveTypes{dtPhysical, dtRemovable}));
    EXPECT_EQ(Drives->List[6].Volumes, std::vector<int32_t>{5}) << "numbers of the main list";
    EXPECT_EQ(Drives->GetPhysicalPartitionStyle(6), "MBR");
    Drives->DeviceInserted();
    EXPECT_EQ(Drives->Count(), 7) << "nothing new: nothing added";

    // The first disk goes, and another one takes its kernel name: the old drives leave the list
    // and their key reads nothing, the newcomer gets a number of its own.
    Machine.RemoveDevice("sdx");
    // The same call also finds departures: the five drives of the first disk leave and 7 - 5 = 2
    // remain.
    Drives->DeviceInserted();
    ASSERT_EQ(Drives->Count(), 2);
    // Places in the list move up after a deletion, but the key "1" stays. Code that keeps a drive
    // for later must hold on to the key and not to the place.
    EXPECT_EQ(Drives->List[0].Drive, "1");
    EXPECT_EQ(Drives->List[1].Volumes, std::vector<int32_t>{0}) << "renumbered with the deletion";
    // The kernel gives the name sdx again, but the serial number is another one. The newcomer gets
    // key "2"; the old "0" is not given out again, or old records would read from the wrong disk.
    Machine.AddDisk("sdx", Stick, "SERIAL-Z", false, {});
    Drives->DeviceInserted();
    EXPECT_EQ(Drives->List.back().Drive, "2");
    TDriveInfo Stale = OldVolume;
    TBytes Buffer(512);
    // The old record carries key "0", and so does the read by key below it. Both must give 0
    // bytes, although a device named sdx exists again.
    EXPECT_EQ(General->ReadSectors(&Stale, Stale.FirstSector, 1, Buffer.data(), true), 0)
        << "a record of the departed disk does not read the newcomer";
    EXPECT_EQ(General->ReadSectors("0", 0, 1, Buffer.data(), 512), 0);
    EXPECT_GT(General->ReadSectors("2", 0, 1, Buffer.data(), 512), 0);
}

TEST_F(TEnumerationTest, ALanguageChangeRecaptionsTheListedDrives)
{
    VELMORA_NEED_TOOL("sfdisk");
    VELMORA_NEED_TOOL("mkfs.fat");
    TFakeMachine Machine;
    Machine.AddDisk("sdx", MakeThreePartitionDisk(Machine, "sdx.img"), "SERIAL-X", false, ThreePartitions);
    Drives->Fill();
    ASSERT_EQ(Drives->List[1].Caption, FormatText(Lang::e_Drives[16], {0}));
    // A drive that did not come from the enumeration, added at place 5 behind the five listed
    // ones. Its file does not exist, which does not matter because only its caption is looked at.
    TDriveInfo Mounted;
    Mounted.Caption = "an image";
    Mounted.Drive = "/nowhere/image.img";
    Mounted.DriveTypes = {dtPhysical, dtMounted};
    Drives->Add(Mounted, false);
    // 16 and 23 are the texts of the captions at places 1 and 2, a partition from the partition
    // table and a gap. The %s takes the running number, so the number must survive the change of
    // language.
    Lang::e_Drives.Set(16, "Datenträger %s");
    Lang::e_Drives.Set(23, "Frei %s");
    std::vector<std::pair<int32_t, std::string>> Changed;
    Drives->OnCaptionChanged = [&Changed](int32_t ANumber, const std::string& ACaption) {
        Changed.emplace_back(ANumber, ACaption);
    };
    Drives->UpdateLanguage();
    EXPECT_EQ(Drives->List[1].Caption, "Datenträger 0");
    EXPECT_EQ(Drives->List[2].Caption, "Frei 0");
    EXPECT_EQ(Drives->List[5].Caption, "an image") << "a drive the enumeration does not make keeps its caption";
    // Five calls for a list of six: as many as the enumeration made drives.
    EXPECT_EQ(Changed.size(), 5u);
    EXPECT_EQ(Drives->Count(), 6);
}

// Runs AWork as an unprivileged user (in a child process when this one is root) and hands back
// what it wrote; empty when it could not run.
std::string RunUnprivileged(const std::function<std::string()>& AWork)
{
    if (geteuid() != 0)
        return AWork();
    int Pipe[2];
    if (pipe(Pipe) != 0)
        return {};
    const pid_t Child = fork();
    if (Child == 0) {
        close(Pipe[0]);
        // The order matters: groups can be changed only while the process is still root, so setuid
        // comes last. If a step fails the child leaves with an error code, and AWork does not run
        // with rights it should not have.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const std::string Output = AWork();
        const ssize_t Written = write(Pipe[1], Output.data(), Output.size());
        // _exit ends the child without the exit handlers and buffered output it inherited from the
        // test program, which would otherwise run or be written twice. A short write gives code 3,
        // so a cut text is not taken for a full one.
        _exit(Written == static_cast<ssize_t>(Output.size()) ? 0 : 3);
    }
    // The parent must close its own writing end: read reports the end of the data only when no
    // writer is left, and the loop below would otherwise wait forever.
    close(Pipe[1]);
    std::string Output;
    char Chunk[4096];
    ssize_t Got = 0;
    // Reads to the end before waiting for the child. The other way round, a text larger than the
    // pipe's buffer would block the child in write while the parent waits for it.
    while ((Got = read(Pipe[0], Chunk, sizeof(Chunk))) > 0)
        Output.append(Chunk, static_cast<size_t>(Got));
    close(Pipe[0]);
    int Status = 0;
    waitpid(Child, &Status, 0);
    return WIFEXITED(Status) && WEXITSTATUS(Status) == 0 ? Output : std::string();
}

TEST_F(TEnumerationTest, ADiskThatCannotBeReadIsListedWithItsNeedForAccess)
{
    VELMORA_NEED_TOOL("sfdisk");
    VELMORA_NEED_TOOL("mkfs.fat");
    TFakeMachine Machine;
    const std::string Image = MakeThreePartitionDisk(Machine, "sdx.img");
    // Only the owner may open the image, while the folders above it and the made-up sysfs are
    // opened to all. The child can thus still learn of the disk and its partitions but cannot read
    // a sector.
    chmod(Image.c_str(), 0600);
    chmod((Machine.Root() / "images").c_str(), 0755);
    Machine.AddDisk("sdx", Image, "SERIAL-X", false, ThreePartitions);
    chmod(Machine.Node("sdx1").c_str(), 0600);
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(Machine.Root() / "sys"))
        chmod(Entry.path().c_str(), Entry.is_directory() ? 0755 : 0644);
    // The enumeration runs inside the child, so its list never exists in this process. Each drive
    // is written as a line of key, first sector, sector count, type bits, origin and whether its
    // message is the one about missing rights.
    const std::string Listing = RunUnprivileged([]() {
        Drives->Fill();
        std::ostringstream Out;
        for (int32_t I = 0; I < Drives->Count(); ++I) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(I)];
            Out << Drive.Drive << ' ' << Drive.FirstSector << ' ' << Drive.SectorsCount << ' ' << Drive.DriveTypes.Bits
                << ' ' << int(Drive.ReceivedType) << ' ' << (Drives->GetAccessMessage(I) == Lang::e_Message[7]) << '\n';
        }
        return Out.str();
    });
    ASSERT_FALSE(Listing.empty()) << "the unprivileged run failed";
    const auto Bits = [](TDriveTypes ATypes) { return std::to_string(ATypes.Bits); };
    const std::string NeedsAccess = " 1\n";
    // The kernel's partitions of 8 MiB or more, the gaps, and the disk, all needing access.
    const std::string Expected =
        "0 2048 20480 " + Bits({dtVolume, dtNeedsAccess}) + " " + std::to_string(rtBySystemAndMBR) + NeedsAccess +
        "0 40960 20480 " + Bits({dtVolume, dtNeedsAccess}) + " " + std::to_string(rtBySystemAndMBR) + NeedsAccess +
        "0 22528 18432 " + Bits({dtVolume, dtNeedsAccess}) + " " + std::to_string(rtByUnallocatedSpace) + NeedsAccess +
        "0 61440 69632 " + Bits({dtVolume, dtNeedsAccess}) + " " + std::to_string(rtByUnallocatedSpace) + NeedsAccess +
        "0 0 131072 " + Bits({dtPhysical, dtNeedsAccess}) + " " + std::to_string(rtUnknown) + NeedsAccess;
    EXPECT_EQ(Listing, Expected);
    EXPECT_FALSE(Lang::e_Message[7].empty());
    EXPECT_NE(Lang::e_Message[7].find("rights to read disks"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// This machine
// ---------------------------------------------------------------------------------------------

struct TLsblkDisk
{
    std::string Name;
    std::string Type;
    int64_t Size;
    int32_t SectorSize;
    bool Removable;
    bool operator==(const TLsblkDisk&) const = default;
};

// Lists the machine's disks without their partitions. Sizes are in bytes, and the raw format
// escapes blanks inside a field, so the fields can be split at blanks.
std::vector<TLsblkDisk> LsblkDisks()
{
    std::string Output;
    RunCommand("lsblk -d -b -n -r -o NAME,TYPE,SIZE,LOG-SEC,RM 2>/dev/null", &Output);
    std::vector<TLsblkDisk> Result;
    std::istringstream Lines(Output);
    std::string Line;
    while (std::getline(Lines, Line)) {
        std::istringstream Fields(Line);
        TLsblkDisk Disk;
        int Removable = 0;
        // A line with an empty column has too few fields; the extraction then fails and the line
        // is left out.
        if (Fields >> Disk.Name >> Disk.Type >> Disk.Size >> Disk.SectorSize >> Removable) {
            Disk.Removable = Removable != 0;
            Result.push_back(Disk);
        }
    }
    return Result;
}

TEST_F(TEnumerationTest, EveryDiskThatLsblkShows)
{
    VELMORA_NEED_TOOL("lsblk");
    // lsblk is asked before and after the enumeration. Only a disk that is the same in both lists
    // was surely there, unchanged, while Fill ran.
    const std::vector<TLsblkDisk> Before = LsblkDisks();
    Drives->Fill();
    const std::vector<TLsblkDisk> After = LsblkDisks();
    ASSERT_FALSE(Before.empty());
    int32_t Compared = 0;
    for (const TLsblkDisk& Disk : Before) {
        // Disks other programs attach or detach meanwhile are not compared; RAM disks, empty and
        // optical drives and md or dm devices are no disks of the list.
        if (std::find(After.begin(), After.end(), Disk) == After.end() || Disk.Size <= 0 ||
            (Disk.Type != "disk" && Disk.Type != "loop") || Disk.Name.rfind("zram", 0) == 0 ||
            Disk.Name.rfind("ram", 0) == 0)
            continue;
        SCOPED_TRACE(Disk.Name);
        const std::string Node = "/dev/" + Disk.Name;
        int32_t Found = -1;
        for (int32_t I = 0; I < Drives->Count() && Found < 0; ++I) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(I)];
            // The key must consist of digits before stoi sees it, because stoi throws on a text
            // that does not begin with a number. The node behind the number is then compared with
            // the name from lsblk.
            if (Drive.DriveTypes.Contains(dtPhysical) && !Drive.Drive.empty() &&
                Drive.Drive.find_first_not_of("0123456789") == std::string::npos &&
                Drives->GetPhysicalDriveNode(std::stoi(Drive.Drive)) == Node)
                Found = I;
        }
        ASSERT_GE(Found, 0) << "not in the drive list";
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Found)];
        EXPECT_EQ(Drive.BytesPerSector, Disk.SectorSize);
        // Sector count and sector size are multiplied, since lsblk gives bytes: the product has to
        // agree for sectors of 4096 bytes as well.
        EXPECT_EQ(Drive.SectorsCount * Drive.BytesPerSector, Disk.Size);
        EXPECT_EQ(Drive.DriveTypes.Contains(dtRemovable), Disk.Removable);
        // Its kernel partitions, at their start sectors.
        std::string Parts;
        RunCommand("lsblk -b -n -r -o NAME,START,SIZE,TYPE '" + Node + "' 2>/dev/null", &Parts);
        std::istringstream Lines(Parts);
        std::string Line;
        while (std::getline(Lines, Line)) {
            std::istringstream Fields(Line);
            std::string Name, Type;
            int64_t Start = 0;
            int64_t Size = 0;
            // The kernel shows the extended partition of an MBR as a stub of 1 KiB. It only
            // contains other partitions and is no volume, so anything up to 1024 bytes is skipped.
            if (!(Fields >> Name >> Start >> Size >> Type) || Type != "part" || Size <= 1024)
                continue;
            // START counts 512-byte units on every disk, while the drive list counts the disk's
            // own sectors: 2048 becomes 2048 * 512 / 4096 = 256 on a disk with 4096-byte sectors.
            const int64_t First = Start * 512 / Disk.SectorSize;
            EXPECT_GE(FindDrive(Drive.Drive, First, false), 0) << Name << " at " << First;
        }
        ++Compared;
    }
    // Without this the test would pass on a machine where every disk was skipped.
    EXPECT_GT(Compared, 0);
}

TEST_F(TEnumerationTest, ALoopDeviceAppearsWithItsPartitionsAndLeavesWhenDetached)
{
    VELMORA_NEED_TOOL("losetup");
    VELMORA_NEED_TOOL("sfdisk");
    VELMORA_NEED_TOOL("mkfs.fat");
    if (geteuid() != 0)
        GTEST_SKIP() << "attaching a loop device needs root";
    std::filesystem::create_directories(BuildDir() / "scratch");
    // The process id in the name keeps test programs that run at the same time from using one
    // image.
    const std::string Image = (BuildDir() / "scratch" / ("loop-" + std::to_string(getpid()) + ".img")).string();
    // The second partition starts where the first ends, 2048 + 20480 = 22528, so there is no gap
    // between them.
    ASSERT_EQ(RunCommand("export TZ=UTC LC_ALL=C; rm -f '" + Image + "'; truncate -s 64M '" + Image +
                         "' && printf 'label: dos\\nstart=2048, size=20480, type=c\\nstart=22528, size=40960, "
                         "type=83\\n' | sfdisk -q '" +
                         Image + "' && mkfs.fat -F 32 -n LOOPVOL --offset=2048 '" + Image + "' 10240 >/dev/null 2>&1"),
              0);
    std::string Device;
    if (RunCommand("losetup -P -f --show '" + Image + "' 2>/dev/null", &Device) != 0 || Device.empty()) {
        // The cleanup object does not exist yet at this point, so the image has to be removed by
        // hand.
        std::filesystem::remove(Image);
        GTEST_SKIP() << "this machine refuses loop devices";
    }
    Device = TrimText(Device);
    // Covers the ways out before the test detaches the device itself. On the normal path this is a
    // second detach, whose error text is dropped; removing the image is left to this object alone.
    struct TDetach
    {
        std::string Device;
        std::string Image;
        ~TDetach()
        {
            RunCommand("losetup -d '" + Device + "' 2>/dev/null");
            std::filesystem::remove(Image);
        }
    } Detach{Device, Image};
    const std::string Name = std::filesystem::path(Device).filename().string();
    // A kernel that scans no partition tables itself is told them.
    const std::string FirstPartition = "/sys/block/" + Name + "/" + Name + "p1";
    // Partitions appear some time after losetup returns, so this waits up to 20 times 50 ms, one
    // second in all, before partx is called.
    for (int I = 0; I < 20 && !std::filesystem::exists(FirstPartition); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(FirstPartition))
        RunCommand("partx -a '" + Device + "' 2>/dev/null");
    // Kept for the checks below: where the kernel shows no partitions, the drives come from the
    // partition table alone, and origin and caption are not compared.
    const bool Partitioned = std::filesystem::exists(FirstPartition);

    Drives->Fill();
    const int32_t Disk = [&] {
        for (int32_t I = 0; I < Drives->Count(); ++I) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(I)];
            // The key of a disk is a short number. The length limit keeps paths such as /dev/loop0
            // away from stoi, which would throw on them.
            if (Drive.DriveTypes.Contains(dtPhysical) && Drive.Drive.size() < 4 &&
                Drives->GetPhysicalDriveNode(std::stoi(Drive.Drive)) == Device)
                return I;
        }
        return -1;
    }();
    ASSERT_GE(Disk, 0) << Device << " is not listed";
    // A copy of the key, because it is needed after the drive has left the list.
    const std::string Key = Drives->List[static_cast<size_t>(Disk)].Drive;
    const int32_t First = FindDrive(Key, 2048, false);
    const int32_t Second = FindDrive(Key, 22528, false);
    ASSERT_GE(First, 0);
    ASSERT_GE(Second, 0);
    // A reference into the list, valid only while the list stays as it is; it is not used after
    // the calls of DeviceInserted below.
    const std::vector<int32_t>& Volumes = Drives->List[static_cast<size_t>(Disk)].Volumes;
    EXPECT_NE(std::find(Volumes.begin(), Volumes.end(), First), Volumes.end());
    EXPECT_NE(std::find(Volumes.begin(), Volumes.end(), Second), Volumes.end());
    EXPECT_EQ(Drives->List[static_cast<size_t>(First)].SectorsCount, 20480);
    if (Partitioned) {
        // The kernel's partition is the system's volume, placed on the disk.
        EXPECT_EQ(Drives->List[static_cast<size_t>(First)].ReceivedType, rtBySystemAndMBR);
        EXPECT_EQ(Drives->List[static_cast<size_t>(First)].Caption, "LOOPVOL (" + Device + "p1)");
    }

    // The partitions are taken away before the device is detached. The semicolon lets the detach
    // run even if partx had nothing to remove.
    RunCommand("partx -d '" + Device + "' 2>/dev/null; losetup -d '" + Device + "'");
    // The kernel takes the device away soon; a busy machine may take a while.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each round asks the drive list to look again, until it has given up the key or 20 seconds
    // have passed. The steady clock is used because changes of the system time do not move it.
    // Running out of time is no failure by itself; the checks below decide.
    while (!Drives->IsForgottenKey(Key) && std::chrono::steady_clock::now() < Deadline) {
        Drives->DeviceInserted();
        if (!Drives->IsForgottenKey(Key))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const TDriveInfo& Drive : Drives->List)
        EXPECT_NE(Drive.Drive, Key) << Drive.Caption << " stayed";
    TBytes Buffer(512);
    // The key was readable while the device existed; now a read through it has to give no bytes.
    EXPECT_EQ(General->ReadSectors(Key, 0, 1, Buffer.data(), 512), 0);
}

// A block device given as a path mounts with the device's size and its partitions.
TEST_F(TDrivesLinuxTest, ABlockDeviceMountsWithItsRealSize)
{
    VELMORA_NEED_TOOL("losetup");
    VELMORA_NEED_TOOL("sfdisk");
    TTempDir Temp;
    const std::string Image = (Temp.Path() / "disk.img").string();
    ASSERT_EQ(RunCommand("truncate -s 32M '" + Image +
                         "' && printf 'label: gpt\\nstart=2048, size=20480\\n' | sfdisk -q '" + Image + "' >/dev/null"),
              0);
    const std::string Loop = Output("losetup -f --show '" + Image + "' 2>/dev/null");
    if (Loop.empty())
        GTEST_SKIP() << "no loop device could be attached";
    struct TDetach
    {
        std::string Loop;
        ~TDetach() { RunCommand("losetup -d '" + Loop + "'"); }
    } Detach{Loop};
    // The device is mounted through a link, yet the list must hold its real node; the second Mount
    // below relies on that to recognise the same device by its own path.
    std::filesystem::create_symlink(Loop, Temp.Path() / "device");
    int32_t Shown = -1;
    Drives->OnShowMounted = [&Shown](int32_t ANumber) { Shown = ANumber; };

    ASSERT_EQ(Drives->Mount((Temp.Path() / "device").string(), false), 0);
    EXPECT_EQ(Drives->List[0].Drive, Loop) << "the device's own node";
    // 32 MiB in sectors of 512 bytes are 65536.
    EXPECT_EQ(Drives->List[0].SectorsCount, (32 << 20) / 512) << "a device node's own size is 0";
    EXPECT_TRUE(Drives->List[0].DriveTypes.Contains(dtPhysical));
    ASSERT_GE(Drives->Count(), 2);
    EXPECT_EQ(Drives->List[1].FirstSector, 2048);
    EXPECT_EQ(Drives->List[1].SectorsCount, 20480);
    TBytes Sector(512);
    EXPECT_EQ(General->ReadSectors(&Drives->List[1], 2048, 1, Sector.data(), true), 512) << "readable";

    const int32_t Count = Drives->Count();
    // A repeated mount adds nothing: it returns -1 and reports the drive that is already there,
    // number 0, through OnShowMounted.
    EXPECT_EQ(Drives->Mount(Loop, false), -1) << "the same device by its own path";
    EXPECT_EQ(Shown, 0);
    EXPECT_EQ(Drives->Count(), Count);
    EXPECT_GE(Drives->Mount(Image, false), 0) << "the file behind the device is another file";
}

// A block device of 4096-byte sectors mounts in those sectors: its partition tables (written on
// the device by sfdisk) place the partitions where partx finds them, and the ext4 volume on the
// second is found. The image file behind it stays a file of 512-byte sectors.
TEST_F(TDrivesLinuxTest, ABlockDeviceOf4096ByteSectorsMountsInItsOwnSectors)
{
    VELMORA_NEED_TOOL("losetup");
    VELMORA_NEED_TOOL("sfdisk");
    VELMORA_NEED_TOOL("partx");
    VELMORA_NEED_TOOL("mkfs.ext4");
    if (geteuid() != 0)
        GTEST_SKIP() << "attaching a loop device needs root";
    constexpr int64_t cSector = 4096;
    // 48 MiB in 4096-byte sectors are 12288; both partitions fit, as the second ends at 2816 +
    // 3072 = 5888.
    constexpr int64_t cDiskSectors = (48 << 20) / cSector;
    for (const char* Label : {"gpt", "dos"}) {
        SCOPED_TRACE(Label);
        TTempDir Temp;
        const std::string Image = (Temp.Path() / "disk4k.img").string();
        ASSERT_EQ(RunCommand("truncate -s 48M '" + Image + "'"), 0);
        std::string Loop;
        if (RunCommand("losetup -f --show --sector-size 4096 '" + Image + "' 2>/dev/null", &Loop) != 0 ||
            TrimText(Loop).empty())
            GTEST_SKIP() << "this machine refuses loop devices of 4096-byte sectors";
        Loop = TrimText(Loop);
        // The table is written through the device because its layout depends on the sector size: a
        // GPT header lies in sector 1, which is byte 4096 here and byte 512 when sfdisk works on
        // the plain file. The second start is 256 + 2560 = 2816.
        const int Written = RunCommand("printf 'label: " + std::string(Label) +
                                       "\\nstart=256, size=2560, type=L\\nstart=2816, size=3072, type=L\\n' | "
                                       "sfdisk -q --no-reread '" +
                                       Loop + "' >/dev/null 2>&1");
        // Detaches before the result is checked, so a failed sfdisk leaves no device behind; no
        // cleanup object exists yet.
        RunCommand("losetup -d '" + Loop + "'");
        ASSERT_EQ(Written, 0);
        // mkfs.ext4 writes to the file while no device is attached to it. The offset is in bytes,
        // 2816 * 4096 = 11,534,336, and the size is 3072 blocks of 4096 bytes, the whole second
        // partition.
        ASSERT_EQ(RunCommand("mkfs.ext4 -q -F -b 4096 -L FOURK -U 0f4b9a5e-1b2c-4d3e-8f70-112233445566 -E offset=" +
                             std::to_string(2816 * cSector) + " '" + Image + "' 3072 >/dev/null 2>&1"),
                  0);
        // Read only from here on.
        Loop.clear();
        if (RunCommand("losetup -r -f --show --sector-size 4096 '" + Image + "' 2>/dev/null", &Loop) != 0 ||
            TrimText(Loop).empty())
            GTEST_SKIP() << "this machine refuses loop devices of 4096-byte sectors";
        Loop = TrimText(Loop);
        // Runs at the end of each round, before the temporary folder with the image goes, so the
        // next label starts without a device left attached.
        struct TDetach
        {
            std::string Loop;
            ~TDetach() { RunCommand("losetup -d '" + Loop + "'"); }
        } Detach{Loop};
        // partx counts 512-byte units whatever the device's sectors.
        std::istringstream Table(Output("partx -g -o START,SECTORS '" + Loop + "'"));
        std::vector<std::pair<int64_t, int64_t>> Expected;
        int64_t Start = 0;
        int64_t Sectors = 0;
        // Turns both numbers into device sectors: partx gives the start of the second partition as
        // 22528, and 22528 * 512 / 4096 = 2816.
        while (Table >> Start >> Sectors)
            Expected.emplace_back(Start * 512 / cSector, Sectors * 512 / cSector);
        ASSERT_EQ(Expected.size(), 2u);
        // Checks the reference itself before anything is compared with it: partx must have found
        // what sfdisk was told to write.
        EXPECT_EQ(Expected[1], std::make_pair(int64_t(2816), int64_t(3072)));

        const int32_t Disk = Drives->Mount(Loop, false);
        ASSERT_GE(Disk, 0);
        // This reference and the loop over Volumes are used only until the next Mount, which adds
        // to the list.
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Disk)];
        EXPECT_EQ(Drive.BytesPerSector, cSector);
        EXPECT_EQ(Drive.DefaultBytesPerSector, cSector);
        EXPECT_EQ(Drive.SectorsCount, cDiskSectors);
        EXPECT_TRUE(Drive.DriveTypes.Contains(dtPhysical));
        std::vector<std::pair<int64_t, int64_t>> Partitions;
        int32_t Ext = -1;
        for (const int32_t Volume : Drive.Volumes) {
            const TDriveInfo& Partition = Drives->List[static_cast<size_t>(Volume)];
            // Free space is listed among the volumes of the disk too, but partx does not report
            // it. The remaining entries must come in the order of partx, since the lists are
            // compared without sorting.
            if (Partition.ReceivedType == rtByUnallocatedSpace)
                continue;
            EXPECT_EQ(Drives->GetBytesPerSector(Volume), cSector);
            Partitions.emplace_back(Partition.FirstSector, Partition.SectorsCount);
            if (Partition.FirstSector == Expected[1].first)
                Ext = Volume;
        }
        EXPECT_EQ(Partitions, Expected);
        ASSERT_GE(Ext, 0);
        EXPECT_EQ(Drives->List[static_cast<size_t>(Ext)].FileSystem, fsExt4);
        EXPECT_EQ(Drives->List[static_cast<size_t>(Ext)].VolumeName, "FOURK");
        // The volume's first block is the file's bytes at 2816 * 4096.
        TBytes Block(cSector);
        // The sector number counts from the start of the disk although the drive is the volume.
        // The return value is in bytes, so one sector gives 4096.
        ASSERT_EQ(General->ReadSectors(&Drives->List[static_cast<size_t>(Ext)], 2816, 1, Block.data(), true), cSector);
        std::ifstream File(Image, std::ios::binary);
        File.seekg(2816 * cSector);
        std::string Bytes(cSector, '\0');
        File.read(Bytes.data(), cSector);
        // Compared inside EXPECT_TRUE so that a failure does not print two blocks of 4096 raw
        // bytes.
        EXPECT_TRUE(std::string(Block.begin(), Block.end()) == Bytes);

        const int32_t File512 = Drives->Mount(Image, false);
        ASSERT_GE(File512, 0);
        EXPECT_EQ(Drives->List[static_cast<size_t>(File512)].BytesPerSector, 512) << "an image file";
        EXPECT_EQ(Drives->List[static_cast<size_t>(File512)].SectorsCount, (48 << 20) / 512);
    }
}

// The unit serial number page of a SCSI INQUIRY, the last source of a disk's serial number: the
// page's own length bounds the text, a reply of another page or a device that does not answer
// gives none.
TEST(BlockDevicesTest, UnitSerialNumberPage)
{
    struct TCase
    {
        std::vector<uint8_t> Reply;
        const char* Serial;
    };
    // Byte 1 of a reply is the page code, 0x80 for the serial number, and bytes 2 and 3 are the
    // length of the text that starts at byte 4. Length 0x0A covers ten characters, whose outer
    // blanks are cut; length 4 drops the "EF" behind "ABCD". A length of 0xFF is limited by the
    // bytes really received, a zero byte ends the text, and a reply shorter than its four-byte
    // header gives nothing.
    const TCase Cases[] = {
        {{0x00, 0x80, 0x00, 0x0A, ' ', ' ', 'W', 'D', '-', 'X', '1', '2', ' ', ' '}, "WD-X12"},
        {{0x00, 0x80, 0x00, 0x04, 'A', 'B', 'C', 'D', 'E', 'F'}, "ABCD"},
        {{0x00, 0x80, 0x00, 0xFF, 'A', 'B'}, "AB"},
        {{0x00, 0x80, 0x00, 0x04, 'A', 0x00, 'C', 'D'}, "A"},
        {{0x00, 0x83, 0x00, 0x04, 'A', 'B', 'C', 'D'}, ""},
        {{0x00, 0x80, 0x00}, ""},
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(BlockDevices::UnitSerialNumber(Case.Reply.data(), Case.Reply.size()), Case.Serial);
    TTempDir Temp;
    const std::filesystem::path File = Temp.Path() / "plain.img";
    std::ofstream(File) << "no device";
    // A regular file can be opened but does not answer a SCSI command, and an absent one cannot
    // even be opened; both end in an empty serial number and not in an error.
    EXPECT_EQ(BlockDevices::InquirySerial(File.string()), "");
    EXPECT_EQ(BlockDevices::InquirySerial((Temp.Path() / "absent").string()), "");
}

} // namespace
