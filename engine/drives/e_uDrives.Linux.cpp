// The drive list's questions to the platform: the machine's volumes (the kernel's partitions,
// md and dm devices, whole disks holding a file system) with their labels, file systems, mount
// points and free space; the model and serial number of a disk; the file system and the free
// space of the mounted volume that holds a path; and the drive of the running system.
#include "e_uDrives.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <map>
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
    // An empty path is refused here, before it could be taken for a place relative to the current
    // folder.
    if (APath.empty())
        return {};
    std::error_code Error;
    // A relative path is made absolute first, so the climb below ends at the root and does not run
    // out of components. For "/data/out/new" with only "/data" present, the loop tries
    // "/data/out/new", "/data/out" and then returns "/data".
    std::filesystem::path Path = std::filesystem::absolute(APath, Error);
    if (Error)
        return {};
    while (!Path.empty()) {
        // This form of exists() reports an error as false, so a folder that cannot be examined is
        // passed over and its parent is tried.
        if (std::filesystem::exists(Path, Error))
            return Path.string();
        // The parent of "/" is "/" itself; without this test the loop would never end when even
        // the root fails the check.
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
    // Several kernel drivers can serve one format, so "ntfs" and "ntfs3" lead to the same value.
    // The comparison is exact and case-sensitive, and a name missing from the table gives
    // fsUnknown.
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
    // The number is compared as text, in the decimal "8:1" form that the table itself uses, so
    // nothing has to be parsed. The first matching mount decides.
    const std::string Wanted = std::to_string(major(ADevice)) + ":" + std::to_string(minor(ADevice));
    std::string Line;
    while (std::getline(Table, Line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source ...
        std::istringstream Fields(Line);
        std::string Id, Parent, Device;
        if (!(Fields >> Id >> Parent >> Device) || Device != Wanted)
            continue;
        // The count of optional fields differs from line to line, so the type is found from the
        // separator and not by counting fields. Blanks inside paths are written as "\040", so a
        // path cannot imitate the separator.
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

// The mount table is small, but is read only up to a bound.
constexpr size_t cMaxMountTableSize = 16 * 1024 * 1024;

// Reads the table in pieces until the stream ends, because files under /proc do not tell their
// length beforehand. A table that cannot be opened leaves the text empty, which GetTargetOverlap
// takes as "unknown".
void ReadMountTable(const std::string& APath, std::string& AText)
{
    AText.clear();
    std::ifstream Table(APath, std::ios::binary);
    char Chunk[65536];
    // The bound is tested before each piece: 16 MiB is 256 pieces of 64 KiB, and a longer table is
    // cut there.
    while (Table && AText.size() < cMaxMountTableSize) {
        Table.read(Chunk, sizeof(Chunk));
        // The last read usually falls short and sets the stream's fail state, yet gcount() still
        // tells how many bytes arrived. They must be appended before the loop tests the stream
        // again.
        AText.append(Chunk, static_cast<size_t>(Table.gcount()));
    }
}

// One line of the mount table: the device number of the file system, the folder of the file
// system shown (its root for most mounts), the mount point and the source it was mounted from.
struct TMountEntry
{
    // Built from the "major:minor" field, so it can be compared directly with the st_dev that
    // stat() gives for a path.
    dev_t Device = 0;
    // "/" for a mount of the whole file system; for a bind mount of a folder "/srv/a" it is
    // "/srv/a". GetDriveOfFolder puts it in front of the rest of the path.
    std::string Root;
    std::string MountPoint;
    // A device node or an image file for many mounts, but it may also be a bare word such as
    // "tmpfs" that names no file.
    std::string Source;
};

TDrives_Linux DrivesLinuxInstance;

// sysfs counts partition starts and sizes in 512-byte units.
constexpr int64_t cSysfsUnit = 512;

// What libblkid (or, for a device that cannot be read, the udev database) says of a volume.
struct TVolumeProbe
{
    std::string Type;
    std::string Label;
    // The value "filesystem" is what lets a disk without partitions be listed as a volume.
    std::string Usage;
    // Read only to tell FAT12 and FAT16 from FAT32.
    std::string Version;
};

// Asks libblkid first and turns to the udev database only when no probe can be made for the node.
// An empty node cannot be opened, so passing "" is the way to ask udev alone, as DescribeVolume
// does for a volume it must not read.
TVolumeProbe ProbeVolume(const std::string& ANode, const std::string& AFolder)
{
    TVolumeProbe Result;
    if (blkid_probe Probe = blkid_new_probe_from_filename(ANode.c_str())) {
        blkid_probe_enable_superblocks(Probe, 1);
        // The flags choose which values the probe collects; the four lookups below depend on them.
        blkid_probe_set_superblocks_flags(Probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE |
                                                     BLKID_SUBLKS_VERSION);
        // Zero means one clear answer. When nothing is recognised, or signatures contradict each
        // other, the fields stay empty and udev is not asked, because the device itself has been
        // read.
        if (blkid_do_safeprobe(Probe) == 0) {
            // The text found belongs to the probe, so it is copied into a string before
            // blkid_free_probe releases it. A value that is missing becomes an empty string.
            const auto Value = [Probe](const char* AName) {
                const char* Data = nullptr;
                return blkid_probe_lookup_value(Probe, AName, &Data, nullptr) == 0 && Data != nullptr
                           ? std::string(Data)
                           : std::string();
            };
            Result.Type = Value("TYPE");
            Result.Label = Value("LABEL");
            Result.Usage = Value("USAGE");
            Result.Version = Value("VERSION");
        }
        blkid_free_probe(Probe);
        return Result;
    }
    Result.Type = BlockDevices::UdevProperty(AFolder, "ID_FS_TYPE");
    Result.Label = BlockDevices::UdevProperty(AFolder, "ID_FS_LABEL");
    Result.Usage = BlockDevices::UdevProperty(AFolder, "ID_FS_USAGE");
    Result.Version = BlockDevices::UdevProperty(AFolder, "ID_FS_VERSION");
    return Result;
}

// The file system that libblkid names; FAT's variant comes from its version.
TFileSystem FileSystemOfProbe(const TVolumeProbe& AProbe)
{
    // libblkid gives one type name for every FAT and keeps the variant in the version. A missing
    // or different version counts as FAT32.
    if (AProbe.Type == "vfat") {
        if (AProbe.Version == "FAT12")
            return fsFAT12;
        if (AProbe.Version == "FAT16")
            return fsFAT16;
        return fsFAT32;
    }
    struct TName
    {
        const char* Name;
        TFileSystem FileSystem;
    };
    static const TName Names[] = {{"exfat", fsExFAT}, {"ntfs", fsNTFS},   {"refs", fsReFS},        {"apfs", fsAPFS},
                                  {"hfsplus", fsHFS}, {"ext2", fsExt2},   {"ext3", fsExt3},        {"ext4", fsExt4},
                                  {"xfs", fsXFS},     {"btrfs", fsBtrfs}, {"reiserfs", fsReiserFS}};
    // A type outside the table, such as swap space, ends as fsUnknown.
    for (const TName& Name : Names) {
        if (AProbe.Type == Name.Name)
            return Name.FileSystem;
    }
    return fsUnknown;
}

// Octal escapes of the mount table ("\040" for a blank).
std::string UnescapeMountField(const std::string& AField)
{
    std::string Result;
    for (size_t I = 0; I < AField.size(); ++I) {
        // An escape needs three more characters after the backslash. In "\040" at the end of a
        // field, I + 3 is the last index and still passes; a shorter tail is copied as it stands.
        if (AField[I] == '\\' && I + 3 < AField.size()) {
            const std::string Digits = AField.substr(I + 1, 3);
            if (Digits.size() == 3 && Digits.find_first_not_of("01234567") == std::string::npos) {
                // The digits are read in base 8: "040" is 4 * 8 = 32, the code of a blank, so
                // "/mnt/My\040Disk" becomes "/mnt/My Disk".
                Result.push_back(static_cast<char>(std::stoi(Digits, nullptr, 8)));
                // Skips the three digits; the loop's own step then passes the backslash's place,
                // four characters in all.
                I += 3;
                continue;
            }
        }
        Result.push_back(AField[I]);
    }
    return Result;
}

// The entries of a table in the form of /proc/self/mountinfo:
// id parent major:minor root mount-point options [optional fields...] - type source super-options
std::vector<TMountEntry> ParseMountTable(const std::string& AText)
{
    // The entries keep the order of the table. Callers rely on it: of two mounts at the same place
    // the later one must win.
    std::vector<TMountEntry> Result;
    std::istringstream Lines(AText);
    std::string Line;
    while (std::getline(Lines, Line)) {
        std::istringstream Fields(Line);
        std::string Id, Parent, Numbers, Root, MountPoint;
        if (!(Fields >> Id >> Parent >> Numbers >> Root >> MountPoint))
            continue;
        // The numbers are checked before conversion because std::stoul throws on text without
        // digits. Lines with ":1" or "8:" are skipped and the rest of the table is still used.
        const size_t Colon = Numbers.find(':');
        if (Colon == std::string::npos || Colon == 0 || Colon + 1 >= Numbers.size() ||
            Numbers.find_first_not_of("0123456789:") != std::string::npos)
            continue;
        const size_t Separator = Line.find(" - ");
        if (Separator == std::string::npos)
            continue;
        // A line without a source still yields an entry, with Source left empty.
        std::istringstream Rest(Line.substr(Separator + 3));
        std::string Type, Source;
        Rest >> Type >> Source;
        TMountEntry Entry;
        Entry.Device = makedev(std::stoul(Numbers.substr(0, Colon)), std::stoul(Numbers.substr(Colon + 1)));
        // The fields are unescaped only after the line was split at its blanks; doing it earlier
        // would break a path that contains a blank into two fields.
        Entry.Root = UnescapeMountField(Root);
        Entry.MountPoint = UnescapeMountField(MountPoint);
        Entry.Source = UnescapeMountField(Source);
        Result.push_back(std::move(Entry));
    }
    return Result;
}

// The first mount point of every device number ("8:1") in the mount table.
std::map<std::string, std::string> MountPoints()
{
    // The key stays in text form because the sysfs "dev" attribute has the same "8:1" form, which
    // is how DescribeVolume looks up a volume.
    std::map<std::string, std::string> Result;
    std::ifstream Table(Drives != nullptr ? Drives->SystemPaths.MountInfo : std::string("/proc/self/mountinfo"));
    std::string Line;
    while (std::getline(Table, Line)) {
        // id parent major:minor root mount-point options ...
        std::istringstream Fields(Line);
        std::string Id, Parent, Device, Root, MountPoint;
        // emplace() leaves an existing key alone, which is what keeps the first mount point: a
        // device mounted at "/" and later at "/mnt/copy" stays at "/".
        if (Fields >> Id >> Parent >> Device >> Root >> MountPoint)
            Result.emplace(Device, UnescapeMountField(MountPoint));
    }
    return Result;
}

// The absolute path with every link, "." and ".." resolved; empty when it does not exist.
std::string CanonicalPath(const std::string& APath)
{
    if (APath.empty())
        return {};
    // With a null buffer realpath() allocates the result with malloc, so it has to go back through
    // free() and not delete.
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
    // "/srv//a/" becomes "/srv/a", and an empty text becomes "/". The text alone is changed: links
    // and ".." are not resolved here.
    std::string Result;
    for (const char Char : APath) {
        if (Char == '/' && !Result.empty() && Result.back() == '/')
            continue;
        Result += Char;
    }
    // The size test keeps the single delimiter of the root itself.
    while (Result.size() > 1 && Result.back() == '/')
        Result.pop_back();
    return Result.empty() ? std::string("/") : Result;
}

// True when APath is AFolder or lies below it (whole components).
bool IsPathBelow(const std::string& APath, const std::string& AFolder)
{
    // Both paths are expected without a delimiter at the end. "/mnt/ab" starts with "/mnt/a" but
    // has "b" at index 6 where a delimiter would have to stand, so it is not below it. The root
    // needs its own case, since in "/home" the character after "/" is "h".
    if (AFolder.empty() || APath.compare(0, AFolder.size(), AFolder) != 0)
        return false;
    return AFolder == "/" || APath.size() == AFolder.size() || APath[AFolder.size()] == '/';
}

// What makes a file the same file whatever path reaches it: a device's number for a block
// device, its file system's device and its inode for any other file.
struct TFileIdentity
{
    // Takes part in the comparison, so a block device never equals a file that merely lies on a
    // file system with the same number.
    bool IsDevice = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    bool operator==(const TFileIdentity&) const = default;
};

// stat() follows links, so a link to a device node has the identity of the node it leads to. On
// failure AIdentity keeps its old value.
bool GetFileIdentity(const std::string& APath, TFileIdentity& AIdentity)
{
    struct stat Status
    {};
    if (APath.empty() || stat(APath.c_str(), &Status) != 0)
        return false;
    AIdentity = {};
    // For a device node st_rdev is the device it stands for, while st_dev would be the file system
    // that holds the node, the same for all nodes in one folder.
    if (S_ISBLK(Status.st_mode)) {
        AIdentity.IsDevice = true;
        AIdentity.Device = Status.st_rdev;
    } else {
        AIdentity.Device = Status.st_dev;
        AIdentity.Inode = Status.st_ino;
    }
    return true;
}

// Gives the bytes free to ordinary users, or -1 when the folder cannot be asked or the product
// does not fit. f_bavail counts units of f_frsize: 1,000,000 units of 4096 bytes are 4,096,000,000
// bytes.
int64_t FreeBytes(const std::string& AMountPoint)
{
    struct statvfs Volume
    {};
    uint64_t Free = 0;
    if (AMountPoint.empty() || statvfs(AMountPoint.c_str(), &Volume) != 0 ||
        __builtin_mul_overflow(uint64_t(Volume.f_bavail), uint64_t(Volume.f_frsize), &Free) ||
        Free > uint64_t(INT64_MAX))
        return -1;
    return static_cast<int64_t>(Free);
}

// Returns -1 for a missing, empty or non-numeric attribute, so callers can tell "not there" from
// zero. Eighteen digits always fit in 64 bits with a sign, which keeps std::stoll from throwing.
int64_t SysfsNumber(const std::string& AFolder, const std::string& AName)
{
    const std::string Text = BlockDevices::Attribute(AFolder, AName);
    if (Text.empty() || Text.size() > 18 || Text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(Text);
}

// The kernel's partitions of a disk folder, by partition number.
std::vector<std::string> PartitionNames(const std::string& AFolder)
{
    // Sorting by number and not by name puts "sda2" before "sda10"; the text order would be the
    // reverse.
    std::vector<std::pair<int64_t, std::string>> Found;
    std::error_code Error;
    // A folder that cannot be opened gives an empty loop through the error code. Entries without a
    // positive "partition" attribute are other sysfs entries of the disk and are left out.
    for (const auto& Entry : std::filesystem::directory_iterator(AFolder, Error)) {
        const int64_t Number = SysfsNumber(Entry.path().string(), "partition");
        if (Number > 0)
            Found.emplace_back(Number, Entry.path().filename().string());
    }
    std::sort(Found.begin(), Found.end());
    std::vector<std::string> Names;
    for (const auto& Item : Found)
        Names.push_back(Item.second);
    return Names;
}

// Label, file system, caption, boot kind and free space of a volume record from its probe.
void DescribeVolume(TDriveInfo& AVolume, const std::string& AName, const std::string& AFolder, bool ARemovable,
                    const std::map<std::string, std::string>& AMounts, bool ACanProbe)
{
    const std::string Node = BlockDevices::Node(AName);
    // The empty node makes ProbeVolume go straight to the udev database, so the device is not
    // opened when the caller says it cannot be read.
    const TVolumeProbe Probe = ACanProbe ? ProbeVolume(Node, AFolder) : ProbeVolume("", AFolder);
    AVolume.VolumeName = TrimText(Probe.Label);
    AVolume.FileSystem = FileSystemOfProbe(Probe);
    AVolume.DefaultSystem = AVolume.FileSystem;
    if (ARemovable)
        AVolume.DriveTypes.Include(dtRemovable);
    std::string Caption = AVolume.VolumeName;
    // A volume without a label is captioned by its kind, in the program's language.
    if (Caption.empty())
        Caption = ARemovable ? Lang::e_Drives[7] : Lang::e_Drives[6];
    const auto Mount = AMounts.find(BlockDevices::Attribute(AFolder, "dev"));
    std::string Where = Node;
    // A mounted volume shows its mount point beside its node, as in "Data (node, /mnt/data)". Free
    // space is asked of the mount, so an unmounted volume's aFreeSize is not set here.
    if (Mount != AMounts.end()) {
        Where = FormatText("%s, %s", {Node, Mount->second});
        AVolume.aFreeSize = FreeBytes(Mount->second);
        // The volume mounted at the root is the one the running system started from, and it is
        // marked as the boot volume.
        if (Mount->second == "/")
            AVolume.PartitionType.Include(ptBoot);
    }
    AVolume.Caption = FormatText("%s (%s)", {Caption, Where});
    AVolume.DriveIcon = ARemovable ? StandardIcons.DiskRemovable : StandardIcons.DiskNormal;
}

// The kernel name of the device a disk number or volume key names.
std::string KernelName(const std::string& AKey)
{
    // Keys have at most three characters. That also bounds the conversion below: the largest disk
    // number is 999, so std::stoi cannot overflow.
    if (Drives == nullptr || AKey.empty() || AKey.size() >= 4)
        return {};
    std::string Node;
    // Digits alone mean a physical disk; anything else is a volume key that GetVolumesBySystem
    // registered with SetVolumeNode.
    if (AKey.find_first_not_of("0123456789") == std::string::npos)
        Node = Drives->GetPhysicalDriveNode(std::stoi(AKey));
    else
        Node = Drives->GetVolumeNode(AKey);
    if (Node.empty())
        return {};
    // Only the last component is wanted, so a node "/dev/sda1" gives "sda1", the name sysfs uses.
    return std::filesystem::path(Node).filename().string();
}

} // namespace

// The pointer takes the address of a static object, so it needs no allocation and nobody has to
// delete it.
TDrives_Linux* Drives_Linux = &DrivesLinuxInstance;

// Walks the kernel's block devices once. An md or dm volume is added itself and then its
// partitions, a disk gives its partitions, and a disk without any is added whole if it holds a
// file system. Every volume goes through AddVolume, which ties a key to its node, so that
// KernelName can later find the device from the key.
TDrivesInfo TDrives_Linux::GetVolumesBySystem()
{
    TDrivesInfo Result;
    // The keys met in this pass; they are handed to ForgetVolumesExcept at the end.
    std::set<std::string> Live;
    try {
        if (Drives == nullptr)
            return Result;
        const std::map<std::string, std::string> Mounts = MountPoints();
        const std::string Block = Drives->SystemPaths.SysRoot + "/block";
        // One volume: a key for its identity, its node registered, its record described.
        const auto AddVolume = [&](const std::string& AName, const std::string& AFolder, const std::string& AIdentity,
                                   bool ARemovable, bool AOnDisk) {
            const std::string Node = BlockDevices::Node(AName);
            // The state of the device decides three things: whether the volume is listed, whether
            // it is marked dtNeedsAccess, and whether it may be probed. An md or dm volume that
            // needs access is still listed, since no disk entry stands for it.
            const BlockDevices::TOpenResult Open = BlockDevices::TryOpen(Node);
            // A partition of a disk that cannot be read is listed with its disk.
            if (Open == BlockDevices::orAbsent || (Open == BlockDevices::orNeedsAccess && AOnDisk))
                return;
            // The key comes from the identity and not from the kernel name, which can change
            // between starts. A volume that gets no key is left out.
            const std::string Key = Drives->GetVolumeKey(AIdentity);
            if (Key.empty())
                return;
            Drives->SetVolumeNode(Key, Node);
            Live.insert(Key);
            TDriveInfo Volume;
            Volume.Drive = Key;
            Volume.DriveLetter = TDrives::GetDriveLetter(Key);
            Volume.ReceivedType = rtBySystem;
            Volume.DriveTypes = {dtVolume};
            if (Open == BlockDevices::orNeedsAccess)
                Volume.DriveTypes.Include(dtNeedsAccess);
            // Only a device that opened is probed; for the others the udev database has to answer.
            DescribeVolume(Volume, AName, AFolder, ARemovable, Mounts, Open == BlockDevices::orOpened);
            Result.push_back(Volume);
            ProcessMessages();
        };
        for (const std::string& Name : BlockDevices::List()) {
            const std::string Folder = Block + "/" + Name;
            const bool MultiDisk = BlockDevices::IsMultiDiskVolume(Name);
            if (!MultiDisk && !BlockDevices::IsDisk(Name))
                continue;
            // Partitions carry no such attribute of their own, so they take the value of the
            // device they lie on.
            const bool Removable = BlockDevices::Attribute(Folder, "removable") == "1";
            std::string Identity;
            if (MultiDisk) {
                // The identity is the device-mapper UUID, else the md UUID, else the name with the
                // device number, as in "volume:md0@9:0". Only the last form changes when the
                // kernel numbers its devices differently.
                std::string Id = BlockDevices::Attribute(Folder, "dm/uuid");
                if (Id.empty())
                    Id = BlockDevices::UdevProperty(Folder, "MD_UUID");
                Identity = "volume:" + (Id.empty() ? Name + "@" + BlockDevices::Attribute(Folder, "dev") : Id);
                AddVolume(Name, Folder, Identity, false, false);
            } else {
                Identity = BlockDevices::DiskIdentity(Name);
            }
            // The list is kept because its being empty is also what allows the whole-disk case
            // after the loop.
            const std::vector<std::string> Partitions = PartitionNames(Folder);
            for (const std::string& Partition : Partitions) {
                // The size test below also drops a partition whose size cannot be read, as
                // SysfsNumber gives -1 for it.
                const std::string PartitionFolder = Folder + "/" + Partition;
                // The kernel shows an extended partition as a stub of one or two sectors.
                if (SysfsNumber(PartitionFolder, "size") <= 2)
                    continue;
                // The partition number completes the identity: "#1" is the first partition.
                // Numbers start at 1 here, so the "#0" of a whole disk cannot clash with them.
                AddVolume(Partition, PartitionFolder,
                          Identity + "#" + BlockDevices::Attribute(PartitionFolder, "partition"), Removable,
                          !MultiDisk);
            }
            // A disk without partitions that holds a file system is a volume of its own.
            if (!MultiDisk && Partitions.empty() &&
                BlockDevices::TryOpen(BlockDevices::Node(Name)) == BlockDevices::orOpened &&
                ProbeVolume(BlockDevices::Node(Name), Folder).Usage == "filesystem")
                AddVolume(Name, Folder, Identity + "#0", Removable, true);
        }
        // Stands last inside the try block on purpose. After an exception Live is incomplete, and
        // passing it on would treat volumes that were just not reached as gone.
        Drives->ForgetVolumesExcept(Live);
    } catch (...) {
        // The volumes found so far.
    }
    return Result;
}

// Ties a volume to the disk it lies on and to the record of the same volume in that disk's list.
// The kernel name gives the disk, the disk's node gives its number, and the starting sector then
// picks the volume. Volumes that span devices are refused, because they have no single place on
// one disk.
bool TDrives_Linux::GetVolumePhysicalDrive(TDrives& ADrives, PDriveInfo ADriveInfo, PPhysicalDrive& APhysicalDrive,
                                           PVolume& AVolume)
try {
    // Both results are cleared first, so every refusal below leaves them null.
    APhysicalDrive = nullptr;
    AVolume = nullptr;
    if (ADriveInfo == nullptr || Drives == nullptr || ADrives.FPhysicalDrives.empty())
        return false;
    const std::string Name = KernelName(ADriveInfo->Drive);
    const std::string Folder = BlockDevices::Folder(Name);
    if (Name.empty() || Folder.empty() || BlockDevices::IsMultiDiskVolume(Name))
        return false;
    // A partition's folder lies in its disk's; a whole disk's is the disk's.
    const bool IsPartition = SysfsNumber(Folder, "partition") > 0;
    // The folder ".../sda/sda1" has ".../sda" as its parent, so the disk is "sda". The check after
    // it refuses partitions that lie on an md or dm volume.
    const std::string DiskName = IsPartition ? std::filesystem::path(Folder).parent_path().filename().string() : Name;
    if (BlockDevices::IsMultiDiskVolume(DiskName))
        return false;
    const int32_t Number = Drives->GetPhysicalDriveNumberOfNode(BlockDevices::Node(DiskName));
    if (Number < 0)
        return false;
    const std::string DiskKey = std::to_string(Number);
    const auto Disk = std::find_if(ADrives.FPhysicalDrives.begin(), ADrives.FPhysicalDrives.end(),
                                   [&DiskKey](const TPhysicalDrive& AOther) { return AOther.Drive == DiskKey; });
    // The sector size divides the positions below, so a disk without a known size must stop here.
    if (Disk == ADrives.FPhysicalDrives.end() || Disk->BytesPerSector <= 0)
        return false;
    TPhysicalDriveByVolume Extent;
    Extent.Drive = DiskKey;
    Extent.PhysicalDriveNumber = Number;
    if (IsPartition) {
        const int64_t Start = SysfsNumber(Folder, "start");
        const int64_t Size = SysfsNumber(Folder, "size");
        if (Start < 0 || Size <= 0)
            return false;
        // sysfs counts in 512-byte units whatever the disk uses, so the value is turned into bytes
        // and then into the disk's sectors. A start of 2048 is sector 2048 with 512-byte sectors
        // and 2048 * 512 / 4096 = 256 with 4096-byte ones.
        Extent.StartingSector = Start * cSysfsUnit / Disk->BytesPerSector;
        Extent.SectorsCount = Size * cSysfsUnit / Disk->BytesPerSector;
    } else {
        Extent.SectorsCount = Disk->DiskSize / Disk->BytesPerSector;
    }
    // The extent is recorded before the search, so it stays in the list even when no volume starts
    // at that sector and the method returns false.
    ADrives.FAllPhysicalDrivesByVolume.push_back(Extent);
    for (TVolume& Volume : Disk->Volumes) {
        if (static_cast<int64_t>(Volume.StartingSector) == Extent.StartingSector) {
            // Both pointers lead into the lists ADrives owns; they hold only as long as those
            // lists are not rebuilt or resized.
            APhysicalDrive = &*Disk;
            AVolume = &Volume;
            return true;
        }
    }
    return false;
} catch (...) {
    return false;
}

// The two results are changed only when a text that is not blank was found, so a caller's earlier
// values survive a disk that tells nothing.
void TDrives_Linux::GetPhysicalDriveInfo(const std::string& ADrive, std::string& AModel, std::string& ASerial)
try {
    const std::string Name = KernelName(ADrive);
    if (Name.empty())
        return;
    const std::string Folder = BlockDevices::Folder(Name);
    // The kernel's own text comes first because udev's ID_MODEL has underscores in place of
    // blanks, which then have to be turned back.
    std::string Model = BlockDevices::Attribute(Folder, "device/model");
    if (Model.empty()) {
        Model = BlockDevices::UdevProperty(Folder, "ID_MODEL");
        std::replace(Model.begin(), Model.end(), '_', ' ');
    }
    // The sources are tried in order: udev's short serial, the two sysfs attributes, and last the
    // device itself, so the device is asked only when the cheaper sources gave nothing.
    std::string Serial = BlockDevices::UdevProperty(Folder, "ID_SERIAL_SHORT");
    if (Serial.empty())
        Serial = BlockDevices::Attribute(Folder, "serial");
    if (Serial.empty())
        Serial = BlockDevices::Attribute(Folder, "device/serial");
    // Trimmed before the test, since a serial made of blanks tells nothing and should still lead
    // to the question to the device.
    if (TrimText(Serial).empty())
        Serial = BlockDevices::InquirySerial(BlockDevices::Node(Name));
    if (!TrimText(Model).empty())
        AModel = TrimText(Model);
    if (!TrimText(Serial).empty())
        ASerial = TrimText(Serial);
} catch (...) {
}

// Fills in the size of a volume that GetVolumesBySystem listed without one. A record that already
// has a sector count, or came from another source, is left as it is.
void TDrives_Linux::UpdateDrive(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr || ADriveInfo->SectorsCount > 0 || ADriveInfo->ReceivedType != rtBySystem)
        return;
    const std::string Name = KernelName(ADriveInfo->Drive);
    if (Name.empty())
        return;
    int64_t Size = 0;
    int32_t BytesPerSector = 0;
    if (!BlockDevices::Geometry(BlockDevices::Node(Name), BlockDevices::Folder(Name), Size, BytesPerSector))
        return;
    // A sector size already in the record is kept and the count is computed from it: 1 GiB gives
    // 2,097,152 sectors of 512 bytes but 262,144 of 4096.
    if (ADriveInfo->BytesPerSector <= 0) {
        ADriveInfo->BytesPerSector = BytesPerSector;
        ADriveInfo->DefaultBytesPerSector = BytesPerSector;
    }
    ADriveInfo->SectorsCount = Size / ADriveInfo->BytesPerSector;
    ADriveInfo->DefaultSectorsCount = ADriveInfo->SectorsCount;
} catch (...) {
}

// Lists a disk's partitions from what the kernel and the udev database already know, without
// opening a device. Each volume is therefore marked dtNeedsAccess, and its place on the disk comes
// from sysfs.
TDrivesInfo TDrives_Linux::GetKernelVolumes(const TPhysicalDrive& ADrive)
{
    TDrivesInfo Result;
    try {
        const std::string Name = KernelName(ADrive.Drive);
        if (Name.empty() || ADrive.BytesPerSector <= 0)
            return Result;
        const std::string Folder = BlockDevices::Folder(Name);
        const std::map<std::string, std::string> Mounts = MountPoints();
        for (const std::string& Partition : PartitionNames(Folder)) {
            const std::string PartitionFolder = Folder + "/" + Partition;
            const int64_t Start = SysfsNumber(PartitionFolder, "start");
            const int64_t Size = SysfsNumber(PartitionFolder, "size");
            // Leaves out the stub of an extended partition and, through the -1 of SysfsNumber,
            // entries whose start or size cannot be read.
            if (Start < 0 || Size <= 2)
                continue;
            TDriveInfo Volume;
            // Both fields carry the key of the disk, not one of the volume's own; the first sector
            // is what tells these volumes apart.
            Volume.Drive = ADrive.Drive;
            Volume.DriveLetter = ADrive.Drive;
            Volume.ReceivedType = rtBySystemAndMBR;
            Volume.DriveTypes = {dtVolume, dtNeedsAccess};
            Volume.FirstSector = Start * cSysfsUnit / ADrive.BytesPerSector;
            Volume.SectorsCount = Size * cSysfsUnit / ADrive.BytesPerSector;
            Volume.BytesPerSector = ADrive.BytesPerSector;
            // The last argument is false, so label and file system come from udev alone.
            DescribeVolume(Volume, Partition, PartitionFolder, ADrive.Removable, Mounts, false);
            // The defaults repeat the values just set, so the record starts out with no difference
            // between the two.
            Volume.DefaultFirstSector = Volume.FirstSector;
            Volume.DefaultBytesPerSector = Volume.BytesPerSector;
            Volume.DefaultSectorsCount = Volume.SectorsCount;
            Result.push_back(Volume);
        }
    } catch (...) {
    }
    return Result;
}

// Takes the device number of the nearest existing folder, finds its mount and translates the
// kernel's name. A target that has yet to be made is thus judged by the file system it would be
// created on.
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

// Works for a path that does not exist yet, through its nearest existing folder. ASize is written
// only on success.
bool TDrives::GetDiskFreeSpace(const std::string& AFullPath, int64_t& ASize) const
try {
    const std::string Path = ExistingPath(AFullPath);
    struct statvfs Volume
    {};
    if (Path.empty() || statvfs(Path.c_str(), &Volume) != 0)
        return false;
    uint64_t Free = 0;
    // A result of zero counts as "not known" here, while FreeBytes passes zero on as a real
    // amount.
    if (__builtin_mul_overflow(uint64_t(Volume.f_bavail), uint64_t(Volume.f_frsize), &Free) || Free == 0 ||
        Free > uint64_t(INT64_MAX))
        return false;
    ASize = static_cast<int64_t>(Free);
    return true;
} catch (...) {
    return false;
}

// GetDriveOfFolder resolves the path with realpath(), which fails for a missing one, so the
// nearest existing folder is handed to it. The inner path is not needed and is dropped.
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
    // The table is read here and passed on as text, so the other overload can also work on a table
    // its caller has already read, as GetTargetOverlap does.
    std::string Table;
    // The global list's table (tests point it at one of their own).
    ReadMountTable(Drives != nullptr ? Drives->SystemPaths.MountInfo : SystemPaths.MountInfo, Table);
    return GetDriveOfFolder(APath, Table, ADriveNumber, AInnerPath);
} catch (...) {
    ADriveNumber = -1;
    AInnerPath.clear();
    return false;
}

// Finds the drive in the list that holds a folder, and the folder's path inside that drive's file
// system. The mount is chosen first; the list is then searched for a drive whose node has the file
// system's number or which is the mount's source.
bool TDrives::GetDriveOfFolder(const std::string& APath, const std::string& AMountTable, int32_t& ADriveNumber,
                               std::string& AInnerPath) const
try {
    ADriveNumber = -1;
    AInnerPath.clear();
    // Mount points are stored fully resolved, so the path must be too; a link into another file
    // system would otherwise be compared with the wrong mounts.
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
        // Both tests are needed: one file system can be mounted at several places, and several
        // file systems can be mounted above one path.
        if (Entry.Device != Status.st_dev || !IsPathBelow(Path, Entry.MountPoint))
            continue;
        if (Mount == nullptr || Entry.MountPoint.size() >= Mount->MountPoint.size())
            Mount = &Entry;
    }
    // Lets an image file or one member of a multi-device file system be recognised by what it is,
    // whatever path the table and the list use for it.
    TFileIdentity Source;
    const bool HasSource = Mount != nullptr && GetFileIdentity(Mount->Source, Source);
    // Taken only now, after the table has been parsed, and held while the list is read.
    TEngineReadLock Lock;
    // The condition on ADriveNumber ends the search at the first match.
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
    // Without a mount the resolved path itself is the best answer. With one, the part below the
    // mount point is put behind the entry's root: root "/srv", mount point "/mnt/s" and path
    // "/mnt/s/a" give "/srv" + "/" + "/a", normalized to "/srv/a".
    if (Mount == nullptr) {
        AInnerPath = Path;
        return true;
    }
    // A bind mount shows a folder of its file system (the entry's root) at its mount point.
    AInnerPath = NormalizedPath(Mount->Root + "/" + Path.substr(Mount->MountPoint.size()));
    return true;
} catch (...) {
    // The number may have been set before the exception, so both results are cleared again.
    ADriveNumber = -1;
    AInnerPath.clear();
    return false;
}

namespace {

// Block devices are stacked only a few levels deep (a partition of an md member under a
// device-mapper volume); the walk stops well beyond that.
constexpr int32_t cMaxStorageDepth = 16;

// Gives a path the identity used for storage: the device number for a block device, otherwise the
// file's own device and inode. AIdentity is written only on success.
bool StorageOfPath(const std::string& APath, TStorageIdentity& AIdentity)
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

// Keeps the list free of duplicates, so a file reached over several ways is stored once.
void AddStorage(std::vector<TStorageIdentity>& AResult, const TStorageIdentity& AIdentity)
{
    if (std::find(AResult.begin(), AResult.end(), AIdentity) == AResult.end())
        AResult.push_back(AIdentity);
}

// The device number that a sysfs "dev" file holds ("8:1").
bool ReadDeviceNumber(const std::string& AFolder, uint64_t& ADevice)
{
    // The text is checked fully before conversion, since std::stoul throws on an empty part or a
    // number out of range. ADevice changes only on success.
    const std::string Text = BlockDevices::Attribute(AFolder, "dev");
    const size_t Colon = Text.find(':');
    if (Colon == std::string::npos || Colon == 0 || Colon + 1 >= Text.size() || Text.size() > 24 ||
        Text.find_first_not_of("0123456789:") != std::string::npos)
        return false;
    ADevice = makedev(std::stoul(Text.substr(0, Colon)), std::stoul(Text.substr(Colon + 1)));
    return true;
}

// Adds a device and then, by recursion, what it is built on: the disk of a partition, the members
// of an md or dm device, and the file or device behind a loop device. An md0 made of sda1 and sdb1
// gives md0, then sda1 with sda and sdb1 with sdb.
void DeviceStorage(const std::string& ASysRoot, uint64_t ADevice, std::vector<TStorageIdentity>& AResult,
                   int32_t ADepth)
{
    TStorageIdentity Identity;
    Identity.IsDevice = true;
    Identity.Device = ADevice;
    // A device already in the list is not walked again. This stops repeated work when two members
    // share a disk, and would end a loop in the links.
    if (std::find(AResult.begin(), AResult.end(), Identity) != AResult.end())
        return;
    AResult.push_back(Identity);
    // At the limit the device itself is still recorded, but nothing below it is.
    if (ADepth >= cMaxStorageDepth)
        return;
    std::error_code Error;
    const std::filesystem::path Link = std::filesystem::path(ASysRoot) / "dev" / "block" /
                                       (std::to_string(major(ADevice)) + ":" + std::to_string(minor(ADevice)));
    // The entry under "dev/block" is a link. It must be resolved to the real device folder, as
    // only there is the parent of a partition its disk.
    const std::filesystem::path Folder = std::filesystem::canonical(Link, Error);
    if (Error)
        return;
    uint64_t Below = 0;
    // A partition's folder lies inside its disk's.
    if (std::filesystem::exists(Folder / "partition", Error) && ReadDeviceNumber(Folder.parent_path().string(), Below))
        DeviceStorage(ASysRoot, Below, AResult, ADepth + 1);
    // A device without a "slaves" folder gives an empty loop through the error code. Each entry is
    // a link to another device's folder, where its number is read.
    for (const auto& Slave : std::filesystem::directory_iterator(Folder / "slaves", Error)) {
        const std::filesystem::path SlaveFolder = std::filesystem::canonical(Slave.path(), Error);
        if (!Error && ReadDeviceNumber(SlaveFolder.string(), Below))
            DeviceStorage(ASysRoot, Below, AResult, ADepth + 1);
    }
    // Only a loop device has this attribute. A regular file behind it is recorded by its inode and
    // ends the walk there; a block device is followed further down.
    const std::string Backing = BlockDevices::Attribute((Folder / "loop").string(), "backing_file");
    TStorageIdentity File;
    if (!Backing.empty() && StorageOfPath(Backing, File)) {
        if (File.IsDevice)
            DeviceStorage(ASysRoot, File.Device, AResult, ADepth + 1);
        else
            AddStorage(AResult, File);
    }
}

} // namespace

void TDrives::GetDeviceStorage(uint64_t ADevice, std::vector<TStorageIdentity>& AResult) const
try {
    // The global list's sysfs root is preferred to the object's own, the same choice as for the
    // mount table. If the walk throws, the storage collected so far stays in AResult.
    DeviceStorage(Drives != nullptr ? Drives->SystemPaths.SysRoot : SystemPaths.SysRoot, ADevice, AResult, 0);
} catch (...) {
}

// Collects all storage a drive of the list rests on, as far as the kernel and the list's own
// records know it: parent disks, RAID members, LVM and WSS segments and virtual disk files. It
// appends to AResult, so a caller can gather several drives in one list.
void TDrives::GetDriveStorage(int32_t ADriveNumber, std::vector<TStorageIdentity>& AResult) const
try {
    TEngineReadLock Lock;
    // Drives still to visit. A stack of numbers replaces recursion, so long chains of drives cost
    // no call depth.
    std::vector<int32_t> Pending{ADriveNumber};
    // Sized from the list under the lock, so every number that passes IsWrongNumber is a valid
    // index.
    std::vector<bool> Seen(List.size(), false);
    auto Push = [&](int32_t ANumber) {
        if (!IsWrongNumber(ANumber) && !Seen[static_cast<size_t>(ANumber)])
            Pending.push_back(ANumber);
    };
    auto PushRaid = [&](const TRaidInfo& ARaid) {
        for (const TRaidDisk& Disk : ARaid.Disks)
            Push(Disk.DriveNumber);
    };
    while (!Pending.empty()) {
        const int32_t Number = Pending.back();
        Pending.pop_back();
        // Checked again although Push filters: the first number did not go through Push, and a
        // number can be pushed twice before its first visit.
        if (IsWrongNumber(Number) || Seen[static_cast<size_t>(Number)])
            continue;
        Seen[static_cast<size_t>(Number)] = true;
        const TDriveInfo& Drive = List[static_cast<size_t>(Number)];
        TStorageIdentity Identity;
        if (StorageOfPath(GetDevicePath(Drive), Identity)) {
            // A device is followed down through the kernel's view; an image file is recorded as
            // itself.
            if (Identity.IsDevice)
                GetDeviceStorage(Identity.Device, AResult);
            else
                AddStorage(AResult, Identity);
        }
        // A virtual disk can consist of many files, one or more for each snapshot, and writing
        // over any of them would damage it.
        for (const TVMSnapshot& Snapshot : Drive.VMInfo.Snapshots)
            for (const TVMFile& File : Snapshot.Files)
                if (StorageOfPath(File.Path, Identity))
                    AddStorage(AResult, Identity);
        for (const int32_t Parent : GetParentPhysicalDrives(Number))
            Push(Parent);
        // A drive that has no such parent may give a number outside the list, which Push drops.
        Push(GetParentDriveForSubDrive(Number));
        PushRaid(Drive.RaidInfo);
        // Segments name their storage in different ways, so the stripe, the thin and the RAID
        // entries are all followed.
        for (const TLVMSegment& Segment : Drive.LVMInfo.Segments) {
            Push(Segment.Stripe.DriveNumber);
            Push(Segment.Thin.DriveNumber);
            PushRaid(Segment.Raid);
        }
        for (const TWSSSegment& Segment : Drive.WSSInfo.Segments)
            PushRaid(Segment.Raid);
    }
} catch (...) {
}

// Tells whether writing to a path would touch storage that the given drives rest on. The target's
// storage is gathered from its device number, its mount source and the list's drive that holds it,
// and then compared with that of each drive. A failure to examine the path gives toUnknown, not
// toApart.
TTargetOverlap TDrives::GetTargetOverlap(const std::string& APath, const std::vector<int32_t>& ADriveNumbers) const
try {
    const std::string Path = CanonicalPath(ExistingPath(APath));
    struct stat Status
    {};
    if (Path.empty() || stat(Path.c_str(), &Status) != 0)
        return toUnknown;
    // Major number 0 is what the kernel gives file systems without one block device of their own,
    // so the test below keeps such a number from being looked up as a device.
    std::vector<TStorageIdentity> Target;
    // A file system on a block device carries the device's number; one of FUSE or of several
    // devices carries a number of its own, and the mount table names its source.
    if (major(Status.st_dev) != 0)
        GetDeviceStorage(Status.st_dev, Target);
    std::string Table;
    ReadMountTable(Drives != nullptr ? Drives->SystemPaths.MountInfo : SystemPaths.MountInfo, Table);
    // Without the table the source of the mount cannot be known, so no claim is made either way.
    if (Table.empty())
        return toUnknown;
    // The same choice as in GetDriveOfFolder: the longest mount point above the path, and the last
    // of equals.
    const TMountEntry* Mount = nullptr;
    const std::vector<TMountEntry> Entries = ParseMountTable(Table);
    for (const TMountEntry& Entry : Entries) {
        if (Entry.Device == Status.st_dev && IsPathBelow(Path, Entry.MountPoint) &&
            (Mount == nullptr || Entry.MountPoint.size() >= Mount->MountPoint.size()))
            Mount = &Entry;
    }
    TStorageIdentity Source;
    // Sources such as "tmpfs" are words and not paths; stat() would look for them in the current
    // folder, so only absolute paths are followed.
    if (Mount != nullptr && !Mount->Source.empty() && Mount->Source.front() == '/' &&
        StorageOfPath(Mount->Source, Source)) {
        if (Source.IsDevice)
            GetDeviceStorage(Source.Device, Target);
        else
            AddStorage(Target, Source);
    }
    int32_t Holder = -1;
    std::string InnerPath;
    // Gets the text already read, so both searches judge by the same state of the mounts. The
    // holder's storage adds what only the list knows, such as members of a RAID the program
    // assembled itself.
    if (GetDriveOfFolder(Path, Table, Holder, InnerPath))
        GetDriveStorage(Holder, Target);
    for (const int32_t Number : ADriveNumbers) {
        // The target lies on the very drive that was asked about, so no comparison of storage is
        // needed.
        if (Number == Holder && Holder >= 0)
            return toShared;
        // One common identity is enough. A target on sda1 rests on sda1 and sda, the drive sda2 on
        // sda2 and sda; they share sda, so the answer is toShared.
        std::vector<TStorageIdentity> Drive;
        GetDriveStorage(Number, Drive);
        for (const TStorageIdentity& Identity : Drive)
            if (std::find(Target.begin(), Target.end(), Identity) != Target.end())
                return toShared;
    }
    return toApart;
} catch (...) {
    return toUnknown;
}

// The drive is the one holding the user's settings folder, which is not the root's drive when the
// home folders lie on another one. AResult is left alone when no drive is found.
bool TDrives::GetSystemDrive(int32_t& AResult) const
{
    // The drive of the user's own files.
    const int32_t Number = GetDriveOfPath(GetUserConfigPath());
    if (Number < 0)
        return false;
    AResult = Number;
    return true;
}

// Gives the size in bytes of an image file or a block device, and -1 for anything else, such as a
// folder, or on failure.
int64_t TDrives::MountFileSize(const std::string& FileName)
try {
    struct stat Status
    {};
    if (FileName.empty() || stat(FileName.c_str(), &Status) != 0)
        return -1;
    // For a regular file stat() has already told the size, so the file need not be opened.
    if (S_ISREG(Status.st_mode))
        return static_cast<int64_t>(Status.st_size);
    if (!S_ISBLK(Status.st_mode))
        return -1;
    // A device node tells no size of its own: the device does.
    const int Device = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (Device < 0)
        return -1;
    uint64_t Size = 0;
    // BLKGETSIZE64 answers in bytes. The outcome is stored first so that the descriptor is closed
    // on success and failure alike.
    const bool Known = ioctl(Device, BLKGETSIZE64, &Size) == 0;
    close(Device);
    return Known && Size <= uint64_t(INT64_MAX) ? static_cast<int64_t>(Size) : -1;
} catch (...) {
    return -1;
}

// Gives the sector size of a block device and 0 for everything else, image files included, which
// have no sector size the system could tell.
int32_t TDrives::MountBytesPerSector(const std::string& FileName) const
try {
    struct stat Status
    {};
    if (FileName.empty() || stat(FileName.c_str(), &Status) != 0 || !S_ISBLK(Status.st_mode))
        return 0;
    // Asked as the machine's own disks are asked.
    const std::string Folder = SystemPaths.SysRoot + "/dev/block/" + std::to_string(major(Status.st_rdev)) + ":" +
                               std::to_string(minor(Status.st_rdev));
    // Both values start at zero, so when nothing is written to BytesPerSector the result is 0.
    int64_t Size = 0;
    int32_t BytesPerSector = 0;
    BlockDevices::Geometry(FileName, Folder, Size, BytesPerSector);
    return std::max(0, BytesPerSector);
} catch (...) {
    return 0;
}

std::string TDrives::GetCanonicalPath(const std::string& AFileName)
try {
    return CanonicalPath(AFileName);
} catch (...) {
    return {};
}

// Compares identities and not path texts, so a link or a second hard link to an image finds the
// same drive.
int32_t TDrives::GetDriveOfFile(const std::string& APath) const
try {
    TFileIdentity Wanted;
    if (!GetFileIdentity(APath, Wanted))
        return -1;
    TEngineReadLock Lock;
    for (size_t I = 0; I < List.size(); ++I) {
        TFileIdentity Drive;
        // A drive whose path does not exist on this machine has no identity and is passed over;
        // the first match wins.
        if (GetFileIdentity(GetDevicePath(List[I]), Drive) && Drive == Wanted)
            return static_cast<int32_t>(I);
    }
    return -1;
} catch (...) {
    return -1;
}
