// Partition tables: the MBR with its extended chains, the protective MBR with the GPT, Apple
// partition maps and the plain-text IPStor description, read from any drive that behaves as a
// whole disk; the records of a whole disk, of one partition-table entry and of a stretch of a
// disk; and the physical disks of the machine.
#pragma once

#include "e_uTypes.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// One 16-byte MBR or EBR partition entry, as its fields read.
struct TMBRStructure
{
    uint8_t BootIndicator = 0;
    uint8_t StartingHead = 0;
    uint16_t StartingCylAndSect = 0;
    uint8_t SystemIndicator = 0;
    uint8_t EndingHead = 0;
    uint16_t EndingCylAndSect = 0;
    uint32_t StartingSector = 0;
    uint32_t NumberOfSects = 0;
};

// An MBR or EBR entry with the sector of the table that holds it (0 for the MBR itself).
struct TMBRRecord
{
    uint32_t RelativeSector = 0;
    TMBRStructure Structure;
};

// One GPT partition entry, as its fields read.
struct TGPTRecord
{
    TUUID PartitionType{};
    TUUID PartitionId{};
    uint64_t StartingLBA = 0;
    uint64_t EndingLBA = 0;
    uint64_t Attributes = 0;
    std::array<uint8_t, 72> Name{};
};
using TGPTRecords = std::vector<TGPTRecord>;

// One partition as read from a partition table, in sectors of the drive.
struct TVolume
{
    uint64_t StartingSector = 0;
    uint64_t SectorCount = 0;
    TPartitionTypes PartitionType;
    std::string Caption;
    TMBRRecord MBRRecord;
    TGPTRecord GPTRecord;
};
using TVolumes = std::vector<TVolume>;
using PVolume = TVolume*;

// One whole disk as enumerated. Drive is the device key of a disk ("0", "1" ...) or the path of
// a drive of the list; DriveNumber the disk number, -1 for a drive of the list. PartitionStyle:
// 0 MBR, 1 GPT, 2 Apple partition map, 3 IPStor description, 4 none.
struct TPhysicalDrive
{
    std::string Drive;
    int32_t DriveNumber = -1;
    int32_t BytesPerSector = 0;
    int64_t DiskSize = 0;
    uint8_t PartitionStyle = 0;
    bool Removable = false;
    bool NeedsAccess = false;
    TVolumes Volumes;
};
using TPhysicalDrives = std::vector<TPhysicalDrive>;
using PPhysicalDrive = TPhysicalDrive*;

// One stretch of a disk: a disk extent of a system volume, or a gap no drive covers.
struct TPhysicalDriveByVolume
{
    std::string Drive;
    int32_t PhysicalDriveNumber = 0;
    int64_t StartingSector = 0;
    int64_t SectorsCount = 0;
};
using TPhysicalDrivesByVolume = std::vector<TPhysicalDriveByVolume>;

// The partition styles of a whole disk.
constexpr uint8_t cPartitionStyleMBR = 0;
constexpr uint8_t cPartitionStyleGPT = 1;
constexpr uint8_t cPartitionStyleAPM = 2;
constexpr uint8_t cPartitionStyleIPStor = 3;
constexpr uint8_t cPartitionStyleRaw = 4;

// The partition-table reader. It holds no state: every call reads the drive anew through the
// sector read (with the array and volume-manager layers), so it serves physical disks, mounted
// images, arrays and virtual disks alike. Sectors are those of the drive (TDrives.GetBytesPerSector).
class TPartitionsInfo
{
public:
    // The volumes of the drive's partition table in table order; empty when none is found.
    TVolumes GetVolumes(PDriveInfo ADriveInfo);
    // The partition style, with the GPT header sector a protective MBR announces (0 otherwise),
    // the number of Apple map entries and the Apple map block size.
    uint8_t DetectPartitionStyle(PDriveInfo ADriveInfo, uint64_t& AGPTHeaderSector, uint32_t& AAPMEntryCount,
                                 uint32_t& AAPMBlockSize);
    // The readers: each appends to AVolumes. ReadGPTVolumes answers True when it added a volume.
    void ReadMBRVolumes(PDriveInfo ADriveInfo, uint32_t AExtendedBase, uint32_t ATableSector, TVolumes& AVolumes);
    bool ReadGPTVolumes(PDriveInfo ADriveInfo, TVolumes& AVolumes, uint64_t AHeaderSector);
    void ReadAPMVolumes(PDriveInfo ADriveInfo, uint32_t ABlockSize, uint32_t AEntryCount, TVolumes& AVolumes);
    void ReadIPStorVolumes(PDriveInfo ADriveInfo, TVolumes& AVolumes);
    // True when the sector at AOffset of the buffer can be a partition table: it ends in 55 AA and
    // holds no boot sector or superblock of a known file system.
    bool IsMBRSector(const TBytes& ABuffer, int64_t AOffset);

    // The physical disks of the machine (the platform's enumeration); empty on error.
    TPhysicalDrives GetPhysicalDrives();
    // Fills ADrive for the disk that ADriveInfo reads (size in bytes, sector size, removable): its
    // volumes and partition style; sets ADriveInfo's BytesPerSector and SectorsCount. ADrive's
    // Drive and DriveNumber are left for the caller.
    bool GetPhysicalDriveInfo(PDriveInfo ADriveInfo, int64_t ASize, int32_t ABytesPerSector, bool ARemovable,
                              TPhysicalDrive& ADrive);
    // The same for a drive of the list that holds a partition table (a mounted image, an array, a
    // virtual disk): Drive is its drive path (or caption), DriveNumber -1.
    bool GetPhysicalDrive(PDriveInfo ADriveInfo, TPhysicalDrive& AResult);

private:
    // One table of an extended chain and the tables linked from it, depth first; ASeen holds the
    // table sectors read so far, so a chain that leads back to one of them ends there.
    void ReadMBRTable(PDriveInfo ADriveInfo, uint32_t AExtendedBase, uint32_t ATableSector, TVolumes& AVolumes,
                      std::set<uint32_t>& ASeen, int32_t ADepth);
    void AddMBRVolume(PDriveInfo ADriveInfo, const TBytes& ATable, const TVolume& AVolume, TVolumes& AVolumes);
};

extern TPartitionsInfo* PartitionsInfo;

// The platform's whole disks: on Linux the block devices of /sys/block that are disks (not
// partitions, RAM disks, md or dm devices; loop devices only while they have a backing file),
// with their size, logical sector size and removable flag, each registered under a disk number
// that stays with the disk's identity. A disk that cannot be opened for lack of rights comes with
// NeedsAccess and no volumes.
class TPartitionsInfo_Linux
{
public:
    TPhysicalDrives GetPhysicalDrives();
};

extern TPartitionsInfo_Linux* PartitionsInfo_Linux;

// What the platform layers read about one block device of the machine (under the paths of
// TDrives::SystemPaths), shared by the disk and the volume enumeration.
namespace BlockDevices {

enum TOpenResult : uint8_t
{
    orOpened,
    orNeedsAccess,
    orAbsent
};

// The entries of the block folder, in natural order ("sda", "sdb", "sdaa"... "loop2", "loop10").
std::vector<std::string> List();
// The sysfs folder of a disk or of one of its partitions, empty when there is none.
std::string Folder(const std::string& AName);
// The first line of an attribute file, trimmed; empty when it cannot be read.
std::string Attribute(const std::string& AFolder, const std::string& AName);
// A property of the udev database for the device of a sysfs folder ("ID_SERIAL_SHORT").
std::string UdevProperty(const std::string& AFolder, const std::string& AName);
// The device node of a kernel name.
std::string Node(const std::string& AName);
// Whether the node opens for reading: orNeedsAccess when the rights are lacking, orAbsent when
// there is no node or no medium.
TOpenResult TryOpen(const std::string& ANode);
// Size in bytes and logical sector size of a device: from the device when it opens as a block
// device, else from sysfs (whose sizes count 512-byte units).
bool Geometry(const std::string& ANode, const std::string& AFolder, int64_t& ASize, int32_t& ABytesPerSector);
// A whole disk of the enumeration (not a RAM disk, md or dm device, empty or optical drive, or
// loop device without a backing file).
bool IsDisk(const std::string& AName);
// An md or dm device: a volume on no single disk.
bool IsMultiDiskVolume(const std::string& AName);
// What stays the same about a disk while it is attached anywhere: its /dev/disk/by-id name, else
// its serial number, else its loop backing file, else its kernel name, device number and size.
std::string DiskIdentity(const std::string& AName);
// The serial number in a SCSI INQUIRY reply of the unit serial number page (VPD page 0x80),
// trimmed; empty when the reply is no such page.
std::string UnitSerialNumber(const uint8_t* AReply, size_t ALength);
// The serial number the device of a node reports to an INQUIRY of page 0x80 (SG_IO); empty
// when it does not answer.
std::string InquirySerial(const std::string& ANode);

} // namespace BlockDevices

// The text of a GPT type GUID as on-disk bytes read it: "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}".
std::string GPTTypeToString(const TUUID& AType);
// The partition kinds of a GPT type GUID.
TPartitionTypes GPTPartitionKinds(const TUUID& AType);
// The value of attribute AName="..." in a line of an IPStor description: found anywhere in the
// line, letter case ignored; False when it is missing or empty.
bool GetTagAttribute(const std::string& ALine, const std::string& AName, std::string& AValue);
bool GetTagInt64Attribute(const std::string& ALine, const std::string& AName, int64_t& AValue);
