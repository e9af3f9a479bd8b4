// The drive list: the records of every drive the program knows, the drive RAM that serves the
// sectors cached while drives are detected, and the device keys through which the sector read
// reaches disks, volumes and image files.
#pragma once

#include "e_uTypes.h"

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

// One cached sector range of a device key.
struct TDriveRAM
{
    std::string Drive;
    int64_t StartingSector = 0;
    int64_t SectorCount = 0;
    TBytes Data;
};

class TDrives
{
public:
    TDrivesInfo List;

    int32_t Count() const;
    bool IsWrongNumber(int32_t ADriveNumber) const;

    // The drive's sector size: its own, else its RAID's (512 when none), 512 for a physical
    // drive, else that of the first physical drive listing it among its volumes (512 when none).
    int32_t GetBytesPerSector(const TDriveInfo* ADriveInfo) const;
    int32_t GetBytesPerSector(int32_t ADriveNumber) const;

    // The drive RAM. GetDriveRAM copies SectorCount sectors into Buffer when one entry of the same
    // key holds the whole range, else leaves Buffer alone and answers False. AddDriveRAM reads a
    // range through the device read into a new entry unless an entry of that key already holds
    // its first sector.
    bool GetDriveRAM(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                     uint32_t BytesPerSector) const;
    bool AddDriveRAM(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, uint32_t BytesPerSector);
    void ClearDriveRAMs();

    // Device keys. The enumeration names each physical disk by a number and each volume by a short
    // text of its own, each standing for a device node; an image file becomes readable once the
    // user mounted it or a checked analysis-state file named it. A key of four or more characters
    // is a path, a shorter decimal one a disk number, any other short one a volume.
    void SetPhysicalDriveNode(int32_t ANumber, const std::string& ANode);
    void SetVolumeNode(const std::string& ALetter, const std::string& ANode);
    // True when the path exists as a regular file or a block device; only then is it registered.
    bool RegisterImagePath(const std::string& APath);
    void ClearDeviceKeys();
    // The node a disk number or volume key names, empty when there is none.
    std::string GetPhysicalDriveNode(int32_t ANumber) const;
    std::string GetVolumeNode(const std::string& ALetter) const;
    // True for a registered image path and for the node of an enumerated disk or volume.
    bool IsReadablePath(const std::string& APath) const;

private:
    std::vector<TDriveRAM> FDriveRAMs;
    std::map<int32_t, std::string> FPhysicalDriveNodes;
    std::map<std::string, std::string> FVolumeNodes;
    std::set<std::string> FImagePaths;
    // The sector read may run on the preview's worker thread while the main thread fills or
    // empties the drive RAM or the key tables.
    mutable std::shared_mutex FLock;
};

extern TDrives* Drives;
