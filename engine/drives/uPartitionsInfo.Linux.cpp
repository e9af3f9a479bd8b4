// The machine's whole disks on Linux: the block devices of sysfs that are disks, their size and
// logical sector size from the device (BLKGETSIZE64, BLKSSZGET) or from sysfs, the removable
// flag, and a disk number per disk identity under which the sector read opens its node.
#include "uPartitionsInfo.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TPartitionsInfo_Linux PartitionsInfoLinuxInstance;

// sysfs counts sizes and partition starts in 512-byte units whatever the sector size.
constexpr int64_t cSysfsUnit = 512;
// The SCSI peripheral type of CD and DVD drives.
const char cOpticalType[] = "5";

TSystemPaths Paths()
{
    return Drives != nullptr ? Drives->SystemPaths : TSystemPaths();
}

// A text shorter than the prefix compares unequal, so no length check is needed. An empty prefix
// matches any text.
bool StartsWith(const std::string& AText, const std::string& APrefix)
{
    return AText.compare(0, APrefix.size(), APrefix) == 0;
}

// A descriptor that closes itself.
class TDescriptor
{
public:
    // Takes ownership of the descriptor, including the -1 of a failed open, which the destructor
    // leaves alone.
    explicit TDescriptor(int ADescriptor) : FDescriptor(ADescriptor) {}
    ~TDescriptor()
    {
        if (FDescriptor >= 0)
            close(FDescriptor);
    }
    // Copies are forbidden because two owners would close the same number twice, and the second
    // close could hit a descriptor opened in between.
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    int Get() const { return FDescriptor; }

private:
    int FDescriptor;
};

int OpenForReading(const std::string& ANode)
{
    // O_NONBLOCK keeps the open from waiting on a device that is not ready, O_CLOEXEC keeps the
    // descriptor out of programs started later, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    return open(ANode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

} // namespace

TPartitionsInfo_Linux* PartitionsInfo_Linux = &PartitionsInfoLinuxInstance;

namespace BlockDevices {

std::vector<std::string> List()
try {
    std::vector<std::string> Names;
    std::error_code Error;
    // With the error code a missing folder yields no entries instead of an exception. An error
    // while stepping on can still throw, and the handler then returns an empty list, not a partial
    // one.
    for (const auto& Entry : std::filesystem::directory_iterator(Paths().SysRoot + "/block", Error))
        Names.push_back(Entry.path().filename().string());
    std::sort(Names.begin(), Names.end(),
              [](const std::string& A, const std::string& B) { return CompareNatural(A, B) < 0; });
    return Names;
} catch (...) {
    return {};
}

// Finds a whole disk directly under block, and a partition one level down inside its disk: "sda1"
// is found as block/sda/sda1. The result is empty when neither exists.
std::string Folder(const std::string& AName)
try {
    // The name becomes part of a path, so separators and the dot names, which would lead out of
    // the block folder, are refused.
    if (AName.empty() || AName.find('/') != std::string::npos || AName == "." || AName == "..")
        return {};
    const std::string Block = Paths().SysRoot + "/block";
    std::error_code Error;
    if (std::filesystem::is_directory(Block + "/" + AName, Error))
        return Block + "/" + AName;
    for (const auto& Entry : std::filesystem::directory_iterator(Block, Error)) {
        const std::string Candidate = Entry.path().string() + "/" + AName;
        if (std::filesystem::is_directory(Candidate, Error))
            return Candidate;
    }
    return {};
} catch (...) {
    return {};
}

// Returns the first line of a sysfs file, trimmed. A missing, unreadable or blank file gives empty
// text alike, so callers test for emptiness and cannot tell these cases apart.
std::string Attribute(const std::string& AFolder, const std::string& AName)
try {
    if (AFolder.empty())
        return {};
    std::ifstream File(AFolder + "/" + AName);
    std::string Line;
    if (!File || !std::getline(File, Line))
        return {};
    return TrimText(Line);
} catch (...) {
    return {};
}

std::string UdevProperty(const std::string& AFolder, const std::string& AName)
try {
    const std::string Device = Attribute(AFolder, "dev");
    if (Device.empty())
        return {};
    // The udev database keeps one file per device: "b<major>:<minor>", a property a line "E:KEY=VALUE".
    std::ifstream File(Paths().UdevData + "/b" + Device);
    // The equals sign belongs to the prefix, so a search for ID_SERIAL does not stop at a line for
    // ID_SERIAL_SHORT.
    const std::string Prefix = "E:" + AName + "=";
    std::string Line;
    while (std::getline(File, Line)) {
        if (StartsWith(Line, Prefix))
            return TrimText(Line.substr(Prefix.size()));
    }
    return {};
} catch (...) {
    return {};
}

std::string Node(const std::string& AName)
{
    return Paths().DevRoot + "/" + AName;
}

TOpenResult TryOpen(const std::string& ANode)
{
    const int Descriptor = OpenForReading(ANode);
    if (Descriptor >= 0) {
        close(Descriptor);
        return orOpened;
    }
    // errno must be read before any other call can change it. Every failure other than missing
    // rights counts as absent, which makes GetPhysicalDrives skip the disk, while orNeedsAccess
    // keeps it listed.
    return errno == EACCES || errno == EPERM ? orNeedsAccess : orAbsent;
}

// Size and sector size are settled separately, each from the device first and from sysfs when that
// gives nothing. A node that may not be opened can therefore still report its geometry.
bool Geometry(const std::string& ANode, const std::string& AFolder, int64_t& ASize, int32_t& ABytesPerSector)
try {
    ASize = 0;
    ABytesPerSector = 0;
    TDescriptor Descriptor(OpenForReading(ANode));
    struct stat Status
    {};
    // The ioctls are meant for block devices, so anything else found at the node falls through to
    // sysfs.
    if (Descriptor.Get() >= 0 && fstat(Descriptor.Get(), &Status) == 0 && S_ISBLK(Status.st_mode)) {
        uint64_t Bytes = 0;
        int SectorSize = 0;
        // ASize is signed, so a larger count is dropped and the size stays 0 for the fallback
        // below.
        if (ioctl(Descriptor.Get(), BLKGETSIZE64, &Bytes) == 0 && Bytes <= uint64_t(INT64_MAX))
            ASize = static_cast<int64_t>(Bytes);
        if (ioctl(Descriptor.Get(), BLKSSZGET, &SectorSize) == 0 && SectorSize > 0)
            ABytesPerSector = SectorSize;
    }
    if (ASize <= 0) {
        const std::string Units = Attribute(AFolder, "size");
        // Only digits pass, which rules out signs and trailing text. A number too long for stoll
        // throws, and the handler returns false.
        if (!Units.empty() && Units.find_first_not_of("0123456789") == std::string::npos) {
            const int64_t Value = std::stoll(Units);
            // The division tests for overflow before multiplying. A value of 1000 units gives
            // 512000 bytes.
            if (Value > 0 && Value <= INT64_MAX / cSysfsUnit)
                ASize = Value * cSysfsUnit;
        }
    }
    if (ABytesPerSector <= 0) {
        const std::string Logical = Attribute(AFolder, "queue/logical_block_size");
        // Fewer than seven digits keeps the value well inside the range of stoi.
        if (!Logical.empty() && Logical.find_first_not_of("0123456789") == std::string::npos && Logical.size() < 7)
            ABytesPerSector = std::stoi(Logical);
        if (ABytesPerSector <= 0)
            ABytesPerSector = 512;
    }
    // Only the size decides success, because the sector size has fallen back to 512 by now if
    // nothing else supplied it.
    return ASize > 0;
} catch (...) {
    return false;
}

bool IsMultiDiskVolume(const std::string& AName)
{
    // Matches names such as "md0" and "dm-0". A bare "md" does not count.
    return (StartsWith(AName, "md") && AName.size() > 2) || StartsWith(AName, "dm-");
}

bool IsDisk(const std::string& AName)
try {
    if (StartsWith(AName, "ram") || StartsWith(AName, "zram") || IsMultiDiskVolume(AName))
        return false;
    const std::string Folder = Paths().SysRoot + "/block/" + AName;
    // A loop device counts as a disk only while a file is attached to it.
    if (StartsWith(AName, "loop") && Attribute(Folder, "loop/backing_file").empty())
        return false;
    const std::string Units = Attribute(Folder, "size");
    if (Units.empty() || Units == "0")
        return false;
    // A device without this attribute reads as empty text, which differs from the optical type, so
    // it is accepted.
    return Attribute(Folder, "device/type") != cOpticalType;
} catch (...) {
    return false;
}

// Tries the most lasting identity first: a by-id link, then a serial number, then the backing file
// of a loop device, and last the kernel name. The prefixes keep equal texts from different sources
// apart.
std::string DiskIdentity(const std::string& AName)
try {
    const std::string Folder = Paths().SysRoot + "/block/" + AName;
    std::error_code Error;
    const std::filesystem::path Target = std::filesystem::weakly_canonical(Node(AName), Error);
    std::vector<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Paths().DevRoot + "/disk/by-id", Error)) {
        std::error_code LinkError;
        // A failed resolution returns an empty path, which would equal Target if that had failed
        // as well, so the error is tested too.
        if (std::filesystem::weakly_canonical(Entry.path(), LinkError) == Target && !LinkError)
            Names.push_back(Entry.path().filename().string());
    }
    if (!Names.empty()) {
        // Several links can lead to one disk and the directory order is not fixed. Sorting makes
        // the choice repeatable: of "wwn-B" and "ata-A", "ata-A" is taken.
        std::sort(Names.begin(), Names.end());
        return "id:" + Names.front();
    }
    std::string Serial = UdevProperty(Folder, "ID_SERIAL");
    if (Serial.empty())
        Serial = Attribute(Folder, "serial");
    if (Serial.empty())
        Serial = Attribute(Folder, "device/serial");
    if (!Serial.empty())
        return "serial:" + Serial;
    const std::string Backing = Attribute(Folder, "loop/backing_file");
    // The offset separates two loop devices that show different parts of the same file.
    if (!Backing.empty())
        return "loop:" + Backing + "@" + Attribute(Folder, "loop/offset");
    // The device number and size are added because a kernel name can pass to another disk. For
    // example, "name:sda@8:0:2048" stands for sda, device 8:0, with 2048 units.
    return "name:" + AName + "@" + Attribute(Folder, "dev") + ":" + Attribute(Folder, "size");
} catch (...) {
    return "name:" + AName;
}

std::string UnitSerialNumber(const uint8_t* AReply, size_t ALength)
{
    // Byte 1 the page code, bytes 2-3 the page length (big-endian), the serial from byte 4.
    if (AReply == nullptr || ALength < 4 || AReply[1] != 0x80)
        return {};
    // The length stated in the page is capped by the bytes received after the four-byte head: a
    // stated 40 in a 24-byte reply gives 20. ALength is at least 4 here, so the subtraction cannot
    // wrap.
    const size_t Length =
        std::min<size_t>(GetUIntFromBytes(AReply, static_cast<int64_t>(ALength), 2, 2, boBigEndian), ALength - 4);
    std::string Serial;
    for (size_t I = 0; I < Length && AReply[4 + I] != 0; ++I)
        Serial.push_back(static_cast<char>(AReply[4 + I]));
    return TrimText(Serial);
}

std::string InquirySerial(const std::string& ANode)
try {
    const int Handle = open(ANode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (Handle < 0)
        return {};
    // The fifth byte, 0xFF, is the allocation length of 255 and has to agree with the size of
    // Reply.
    uint8_t Command[6] = {0x12, 0x01, 0x80, 0x00, 0xFF, 0x00}; // INQUIRY, EVPD, page 0x80
    uint8_t Reply[255] = {};
    uint8_t Sense[32] = {};
    sg_io_hdr_t Request{};
    Request.interface_id = 'S';
    Request.dxfer_direction = SG_DXFER_FROM_DEV;
    Request.cmd_len = sizeof(Command);
    Request.mx_sb_len = sizeof(Sense);
    Request.dxfer_len = sizeof(Reply);
    Request.dxferp = Reply;
    Request.cmdp = Command;
    Request.sbp = Sense;
    // The timeout is in milliseconds, so the command may take three seconds.
    Request.timeout = 3000;
    const int Status = ioctl(Handle, SG_IO, &Request);
    close(Handle);
    // resid counts the bytes that were not transferred. Checking its range keeps the subtraction
    // below from wrapping: a resid of 231 leaves 24 bytes.
    if (Status < 0 || (Request.info & SG_INFO_OK_MASK) != SG_INFO_OK || Request.resid < 0 ||
        Request.resid > static_cast<int>(sizeof(Reply)))
        return {};
    return UnitSerialNumber(Reply, sizeof(Reply) - static_cast<size_t>(Request.resid));
} catch (...) {
    return {};
}

} // namespace BlockDevices

TPhysicalDrives TPartitionsInfo::GetPhysicalDrives()
{
    return PartitionsInfo_Linux != nullptr ? PartitionsInfo_Linux->GetPhysicalDrives() : TPhysicalDrives();
}

TPhysicalDrives TPartitionsInfo_Linux::GetPhysicalDrives()
{
    TPhysicalDrives Result;
    // Collects the numbers of disks present in this pass, for ForgetDisksExcept after the loop. An
    // exception skips that call, so disks not reached yet are not forgotten.
    std::set<int32_t> Live;
    try {
        if (Drives == nullptr)
            return Result;
        // Handles opened before may name devices that have gone since.
        if (General != nullptr)
            General->CloseReadSectorInfo();
        for (const std::string& Name : BlockDevices::List()) {
            if (!BlockDevices::IsDisk(Name))
                continue;
            const std::string Node = BlockDevices::Node(Name);
            const BlockDevices::TOpenResult Open = BlockDevices::TryOpen(Node);
            if (Open == BlockDevices::orAbsent)
                continue;
            const std::string Folder = Drives->SystemPaths.SysRoot + "/block/" + Name;
            int64_t Size = 0;
            int32_t BytesPerSector = 0;
            if (!BlockDevices::Geometry(Node, Folder, Size, BytesPerSector))
                continue;
            const int32_t Number = Drives->GetDiskNumber(BlockDevices::DiskIdentity(Name));
            if (Number < 0)
                continue;
            // The node has to be registered before GetPhysicalDriveInfo, which reads sectors
            // through this disk number.
            Drives->SetPhysicalDriveNode(Number, Node);
            // Recorded before the tables are read, so a disk whose reading fails keeps its number.
            Live.insert(Number);
            const bool Removable = BlockDevices::Attribute(Folder, "removable") == "1";
            TPhysicalDrive Disk;
            if (Open == BlockDevices::orOpened) {
                // A new record for each disk, because GetPhysicalDriveInfo writes the disk's
                // geometry into it.
                TDriveInfo Scratch;
                Scratch.Drive = std::to_string(Number);
                Scratch.DriveTypes = {dtPhysical};
                if (!PartitionsInfo->GetPhysicalDriveInfo(&Scratch, Size, BytesPerSector, Removable, Disk))
                    continue;
            } else {
                // Listed all the same, so that the user learns the program needs the rights to
                // read it.
                Disk.Removable = Removable;
                Disk.BytesPerSector = BytesPerSector;
                Disk.DiskSize = Size;
                Disk.PartitionStyle = cPartitionStyleRaw;
                Disk.NeedsAccess = true;
            }
            // Set only now because GetPhysicalDriveInfo begins by resetting the whole record.
            Disk.Drive = std::to_string(Number);
            Disk.DriveNumber = Number;
            Result.push_back(Disk);
            ProcessMessages();
        }
        // The numbers of disks that went away open nothing any more.
        Drives->ForgetDisksExcept(Live);
    } catch (...) {
        // The disks found so far.
        NoteAnalyseFailure();
    }
    return Result;
}
