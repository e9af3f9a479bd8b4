// The volumes of an image as the reader tests see them: the image mounted through the drive list
// (the program's own mount and recognition, the one read path), then a disk's partitions in
// order or the image itself when it holds a bare volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TMountedVolume
{
    // A disk's partitions count from 1 in the order of the drive list; a bare volume is 0.
    int64_t Partition;
    int32_t DriveNumber;
};

// Mounts AImage with TDrives::Mount and puts its volumes, recognised or not, into AVolumes (a
// disk's unallocated spaces are left out). The mounted drive's number, -1 when the image could
// not be mounted. The engine must exist, and the readers the image needs must be in place (the
// stand-in: InstallStandInReader).
int32_t MountImageVolumes(const std::string& AImage, std::vector<TMountedVolume>& AVolumes);
