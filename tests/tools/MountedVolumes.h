// The volumes of an image as the reader tests see them: the image mounted through the drive list
// (the program's own mount and recognition, the one read path), then a disk's partitions in
// order or the image itself when it holds a bare volume. Several images are mounted as a set, as
// the user mounts an array's disks: the arrays they complete are found, and their volumes take
// the place of their members.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TMountedVolume
{
    // A disk's partitions count from 1 in the order of the drive list; a bare volume is 0. The
    // volumes of a set of images count from 1 in the order of the drive list.
    int64_t Partition;
    int32_t DriveNumber;
    // The array drive that holds the volume (the volume itself for an array without a partition
    // table), -1 when it belongs to no array.
    int32_t Array = -1;
};

// Mounts AImage with TDrives::Mount and puts its volumes, recognised or not, into AVolumes (a
// disk's unallocated spaces are left out). The mounted drive's number, -1 when the image could
// not be mounted. The engine must exist, and the readers the image needs must be in place (the
// stand-in: InstallStandInReader).
int32_t MountImageVolumes(const std::string& AImage, std::vector<TMountedVolume>& AVolumes);

// The volumes of the mounted image AMounted as MountImageVolumes gives them.
void ImageVolumes(int32_t AMounted, std::vector<TMountedVolume>& AVolumes);

// Mounts AImages in order with the drive list's mount of several files, which then looks for the
// arrays, pools and volume groups they complete, and puts into AVolumes, numbered from 1 in the
// drive list's order, the volumes of every mounted drive and every array found among them that
// is not itself a member of an array found (a disk's unallocated spaces left out). An array whose
// data cannot be had (too many members missing) is one entry, the array drive itself. ADrives
// gets the images' drives in order. False when an image could not be mounted; AFailed then
// names it.
bool MountImageSetVolumes(const std::vector<std::string>& AImages, std::vector<TMountedVolume>& AVolumes,
                          std::vector<int32_t>& ADrives, std::string& AFailed);

// The state of the volume's array as the listing names it: "healthy", "degraded" (data rebuilt
// from redundancy), "broken" (too many members missing), "incomplete" for an LVM2 volume with
// pieces on a physical volume that is not among the images, or "plain" for a volume of no array.
const char* ArrayStateOf(const TMountedVolume& AVolume);
