// The drive list's questions to the platform: the file system and the free space of the mounted
// volume that holds a path, and the drive of the running system.
#include "e_uDrives.h"

#include "uFunctions.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

// The mount table of this process; it is small, but is read only up to a bound.
constexpr const char* cMountTablePath = "/proc/self/mountinfo";
constexpr size_t cMaxMountTableSize = 16 * 1024 * 1024;

void ReadMountTable(const std::string& APath, std::string& AText)
{
    AText.clear();
    std::ifstream Table(APath, std::ios::binary);
    char Chunk[65536];
    while (Table && AText.size() < cMaxMountTableSize) {
        Table.read(Chunk, sizeof(Chunk));
        AText.append(Chunk, static_cast<size_t>(Table.gcount()));
    }
}

// One line of the mount table: the device number of the file system, the folder of the file
// system shown (its root for most mounts), the mount point and the source it was mounted from.
struct TMountEntry
{
    dev_t Device = 0;
    std::string Root;
    std::string MountPoint;
    std::string Source;
};

// The table writes a space, tab, newline and backslash of a path as an octal escape ("\040").
std::string DecodeMountField(const std::string& AField)
{
    std::string Result;
    for (size_t I = 0; I < AField.size(); ++I) {
        if (AField[I] == '\\' && I + 3 < AField.size()) {
            const std::string Digits = AField.substr(I + 1, 3);
            if (Digits.size() == 3 && Digits.find_first_not_of("01234567") == std::string::npos) {
                Result += static_cast<char>(std::stoi(Digits, nullptr, 8) & 0xFF);
                I += 3;
                continue;
            }
        }
        Result += AField[I];
    }
    return Result;
}

// The entries of a table in the form of /proc/self/mountinfo:
// id parent major:minor root mount-point options [optional fields...] - type source super-options
std::vector<TMountEntry> ParseMountTable(const std::string& AText)
{
    std::vector<TMountEntry> Result;
    std::istringstream Lines(AText);
    std::string Line;
    while (std::getline(Lines, Line)) {
        std::istringstream Fields(Line);
        std::string Id, Parent, Numbers, Root, MountPoint;
        if (!(Fields >> Id >> Parent >> Numbers >> Root >> MountPoint))
            continue;
        const size_t Colon = Numbers.find(':');
        if (Colon == std::string::npos || Colon == 0 || Colon + 1 >= Numbers.size() ||
            Numbers.find_first_not_of("0123456789:") != std::string::npos)
            continue;
        const size_t Separator = Line.find(" - ");
        if (Separator == std::string::npos)
            continue;
        std::istringstream Rest(Line.substr(Separator + 3));
        std::string Type, Source;
        Rest >> Type >> Source;
        TMountEntry Entry;
        Entry.Device = makedev(std::stoul(Numbers.substr(0, Colon)), std::stoul(Numbers.substr(Colon + 1)));
        Entry.Root = DecodeMountField(Root);
        Entry.MountPoint = DecodeMountField(MountPoint);
        Entry.Source = DecodeMountField(Source);
        Result.push_back(std::move(Entry));
    }
    return Result;
}

// The absolute path with every link, "." and ".." resolved; empty when it does not exist.
std::string CanonicalPath(const std::string& APath)
{
    if (APath.empty())
        return {};
    char* Resolved = realpath(APath.c_str(), nullptr);
    if (Resolved == nullptr)
        return {};
    std::string Result(Resolved);
    free(Resolved);
    return Result;
}

// Delimiters collapsed, none at the end but for the root.
std::string NormalizedPath(const std::string& APath)
{
    std::string Result;
    for (const char Char : APath) {
        if (Char == '/' && !Result.empty() && Result.back() == '/')
            continue;
        Result += Char;
    }
    while (Result.size() > 1 && Result.back() == '/')
        Result.pop_back();
    return Result.empty() ? std::string("/") : Result;
}

// True when APath is AFolder or lies below it (whole components).
bool IsPathBelow(const std::string& APath, const std::string& AFolder)
{
    if (AFolder.empty() || APath.compare(0, AFolder.size(), AFolder) != 0)
        return false;
    return AFolder == "/" || APath.size() == AFolder.size() || APath[AFolder.size()] == '/';
}

// What makes a file the same file whatever path reaches it: a device's number for a block
// device, its file system's device and its inode for any other file.
struct TFileIdentity
{
    bool IsDevice = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    bool operator==(const TFileIdentity&) const = default;
};

bool GetFileIdentity(const std::string& APath, TFileIdentity& AIdentity)
{
    struct stat Status
    {};
    if (APath.empty() || stat(APath.c_str(), &Status) != 0)
        return false;
    AIdentity = {};
    if (S_ISBLK(Status.st_mode)) {
        AIdentity.IsDevice = true;
        AIdentity.Device = Status.st_rdev;
    } else {
        AIdentity.Device = Status.st_dev;
        AIdentity.Inode = Status.st_ino;
    }
    return true;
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
    int32_t Number = -1;
    std::string InnerPath;
    if (Path.empty() || !GetDriveOfFolder(Path, Number, InnerPath))
        return -1;
    return Number;
} catch (...) {
    return -1;
}

bool TDrives::GetDriveOfFolder(const std::string& APath, int32_t& ADriveNumber, std::string& AInnerPath) const
try {
    std::string Table;
    ReadMountTable(cMountTablePath, Table);
    return GetDriveOfFolder(APath, Table, ADriveNumber, AInnerPath);
} catch (...) {
    ADriveNumber = -1;
    AInnerPath.clear();
    return false;
}

bool TDrives::GetDriveOfFolder(const std::string& APath, const std::string& AMountTable, int32_t& ADriveNumber,
                               std::string& AInnerPath) const
try {
    ADriveNumber = -1;
    AInnerPath.clear();
    const std::string Path = CanonicalPath(APath);
    struct stat Status
    {};
    if (Path.empty() || stat(Path.c_str(), &Status) != 0)
        return false;
    // The mount of the file system the path lies on: of those with its device number, the one with
    // the longest mount point above the path (the last of equals: it covers the earlier ones).
    const TMountEntry* Mount = nullptr;
    const std::vector<TMountEntry> Entries = ParseMountTable(AMountTable);
    for (const TMountEntry& Entry : Entries) {
        if (Entry.Device != Status.st_dev || !IsPathBelow(Path, Entry.MountPoint))
            continue;
        if (Mount == nullptr || Entry.MountPoint.size() >= Mount->MountPoint.size())
            Mount = &Entry;
    }
    TFileIdentity Source;
    const bool HasSource = Mount != nullptr && GetFileIdentity(Mount->Source, Source);
    TEngineReadLock Lock;
    for (size_t I = 0; I < List.size() && ADriveNumber < 0; ++I) {
        TFileIdentity Drive;
        if (!GetFileIdentity(GetDevicePath(List[I]), Drive))
            continue;
        // A file system of a block device carries the device's number; one of several devices or
        // of a file (Btrfs, FUSE) carries a number of its own, and the mount table names its source.
        if ((Drive.IsDevice && Drive.Device == Status.st_dev) || (HasSource && Drive == Source))
            ADriveNumber = static_cast<int32_t>(I);
    }
    if (ADriveNumber < 0)
        return false;
    if (Mount == nullptr) {
        AInnerPath = Path;
        return true;
    }
    // A bind mount shows a folder of its file system (the entry's root) at its mount point.
    AInnerPath = NormalizedPath(Mount->Root + "/" + Path.substr(Mount->MountPoint.size()));
    return true;
} catch (...) {
    ADriveNumber = -1;
    AInnerPath.clear();
    return false;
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

int64_t TDrives::MountFileSize(const std::string& FileName)
try {
    struct stat Status
    {};
    if (FileName.empty() || stat(FileName.c_str(), &Status) != 0)
        return -1;
    if (S_ISREG(Status.st_mode))
        return static_cast<int64_t>(Status.st_size);
    if (!S_ISBLK(Status.st_mode))
        return -1;
    // A device node tells no size of its own: the device does.
    const int Device = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (Device < 0)
        return -1;
    uint64_t Size = 0;
    const bool Known = ioctl(Device, BLKGETSIZE64, &Size) == 0;
    close(Device);
    return Known && Size <= uint64_t(INT64_MAX) ? static_cast<int64_t>(Size) : -1;
} catch (...) {
    return -1;
}

std::string TDrives::GetCanonicalPath(const std::string& AFileName)
try {
    return CanonicalPath(AFileName);
} catch (...) {
    return {};
}

int32_t TDrives::GetDriveOfFile(const std::string& APath) const
try {
    TFileIdentity Wanted;
    if (!GetFileIdentity(APath, Wanted))
        return -1;
    TEngineReadLock Lock;
    for (size_t I = 0; I < List.size(); ++I) {
        TFileIdentity Drive;
        if (GetFileIdentity(GetDevicePath(List[I]), Drive) && Drive == Wanted)
            return static_cast<int32_t>(I);
    }
    return -1;
} catch (...) {
    return -1;
}
