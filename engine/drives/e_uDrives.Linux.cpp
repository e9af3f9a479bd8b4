// The drive list's questions to the platform: the file system and the free space of the mounted
// volume that holds a path, and the drive of the running system.
#include "e_uDrives.h"

#include "uFunctions.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace {

// The nearest folder of the path that exists (a target folder may not have been made yet).
std::string ExistingPath(const std::string& APath)
{
    if (APath.empty())
        return {};
    std::error_code Error;
    std::filesystem::path Path = std::filesystem::absolute(APath, Error);
    if (Error)
        return {};
    while (!Path.empty()) {
        if (std::filesystem::exists(Path, Error))
            return Path.string();
        if (!Path.has_parent_path() || Path.parent_path() == Path)
            break;
        Path = Path.parent_path();
    }
    return {};
}

// The kernel's names of the file systems the program knows. FAT12, FAT16 and FAT32 share one
// driver, and the program asks only whether a target is FAT at all.
TFileSystem FileSystemByKernelName(const std::string& AName)
{
    struct TName
    {
        const char* Name;
        TFileSystem FileSystem;
    };
    static const TName Names[] = {
        {"vfat", fsFAT32}, {"msdos", fsFAT32}, {"fat", fsFAT32}, {"exfat", fsExFAT}, {"ntfs", fsNTFS},
        {"ntfs3", fsNTFS}, {"refs", fsReFS},   {"apfs", fsAPFS}, {"hfsplus", fsHFS}, {"ext2", fsExt2},
        {"ext3", fsExt3},  {"ext4", fsExt4},   {"xfs", fsXFS},   {"btrfs", fsBtrfs}, {"reiserfs", fsReiserFS},
        {"zfs", fsZFS},    {"ufs", fsUFS2},    {"vmfs", fsVMFS},
    };
    for (const TName& Name : Names) {
        if (AName == Name.Name)
            return Name.FileSystem;
    }
    return fsUnknown;
}

// The kernel's file-system name of the mount whose device is ADevice, from the mount table.
std::string MountFileSystem(dev_t ADevice)
{
    std::ifstream Table("/proc/self/mountinfo");
    const std::string Wanted = std::to_string(major(ADevice)) + ":" + std::to_string(minor(ADevice));
    std::string Line;
    while (std::getline(Table, Line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source ...
        std::istringstream Fields(Line);
        std::string Id, Parent, Device;
        if (!(Fields >> Id >> Parent >> Device) || Device != Wanted)
            continue;
        const size_t Separator = Line.find(" - ");
        if (Separator == std::string::npos)
            continue;
        std::istringstream Rest(Line.substr(Separator + 3));
        std::string Type;
        if (Rest >> Type)
            return Type;
    }
    return {};
}

} // namespace

TFileSystem TDrives::GetDiskFileSystem(const std::string& AFullPath) const
try {
    const std::string Path = ExistingPath(AFullPath);
    struct stat Status
    {};
    if (Path.empty() || stat(Path.c_str(), &Status) != 0)
        return fsUnknown;
    return FileSystemByKernelName(MountFileSystem(Status.st_dev));
} catch (...) {
    return fsUnknown;
}

bool TDrives::GetDiskFreeSpace(const std::string& AFullPath, int64_t& ASize) const
try {
    const std::string Path = ExistingPath(AFullPath);
    struct statvfs Volume
    {};
    if (Path.empty() || statvfs(Path.c_str(), &Volume) != 0)
        return false;
    uint64_t Free = 0;
    if (__builtin_mul_overflow(uint64_t(Volume.f_bavail), uint64_t(Volume.f_frsize), &Free) || Free == 0 ||
        Free > uint64_t(INT64_MAX))
        return false;
    ASize = static_cast<int64_t>(Free);
    return true;
} catch (...) {
    return false;
}

int32_t TDrives::GetDriveOfPath(const std::string& APath) const
try {
    const std::string Path = ExistingPath(APath);
    struct stat Status
    {};
    if (Path.empty() || stat(Path.c_str(), &Status) != 0)
        return -1;
    TEngineReadLock Lock;
    for (size_t I = 0; I < List.size(); ++I) {
        const std::string& Key = List[I].Drive;
        std::string Node;
        if (Key.size() >= 4)
            Node = Key;
        else if (!Key.empty() && Key.find_first_not_of("0123456789") == std::string::npos)
            Node = GetPhysicalDriveNode(std::stoi(Key));
        else
            Node = GetVolumeNode(Key);
        struct stat Device
        {};
        if (!Node.empty() && stat(Node.c_str(), &Device) == 0 && S_ISBLK(Device.st_mode) &&
            Device.st_rdev == Status.st_dev)
            return static_cast<int32_t>(I);
    }
    return -1;
} catch (...) {
    return -1;
}

bool TDrives::GetSystemDrive(int32_t& AResult) const
{
    // The drive of the user's own files.
    const int32_t Number = GetDriveOfPath(GetUserConfigPath());
    if (Number < 0)
        return false;
    AResult = Number;
    return true;
}
