/*
 * Turns image files into a numbered list of the volumes on them, working from the engine's global
 * drive list. A single image is mounted and its partitions, or the bare volume itself, are listed.
 * A set is mounted together, then two passes follow: the first gathers candidate drives and array
 * members, the second lists what is not a member. Exceptions in either mount function become a
 * failure result with an empty volume list.
 */
#include "MountedVolumes.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uLVM.h"
#include "e_uRaid.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace {

// A partition of a disk, not one of its unallocated spaces.
bool IsPartitionOf(int32_t AVolume)
{
    return !Drives->IsWrongNumber(AVolume) &&
           Drives->List[static_cast<size_t>(AVolume)].ReceivedType != rtByUnallocatedSpace;
}

} // namespace

void ImageVolumes(int32_t AMounted, std::vector<TMountedVolume>& AVolumes)
{
    AVolumes.clear();
    if (!Drives->IsPhysical(AMounted)) {
        AVolumes.push_back({0, AMounted});
        return;
    }
    // The number comes from the list's size before the push, so skipped entries leave no gap:
    // partition, unallocated space, partition gives 1 and 2.
    for (const int32_t Volume : Drives->List[static_cast<size_t>(AMounted)].Volumes) {
        if (IsPartitionOf(Volume))
            AVolumes.push_back({static_cast<int64_t>(AVolumes.size()) + 1, Volume});
    }
}

int32_t MountImageVolumes(const std::string& AImage, std::vector<TMountedVolume>& AVolumes)
try {
    AVolumes.clear();
    if (Drives == nullptr)
        return -1;
    const int32_t Mounted = Drives->Mount(AImage, false);
    if (Mounted < 0)
        return -1;
    ImageVolumes(Mounted, AVolumes);
    return Mounted;
} catch (...) {
    AVolumes.clear();
    return -1;
}

bool MountImageSetVolumes(const std::vector<std::string>& AImages, std::vector<TMountedVolume>& AVolumes,
                          std::vector<int32_t>& ADrives, std::string& AFailed)
try {
    AVolumes.clear();
    ADrives.clear();
    AFailed.clear();
    if (Drives == nullptr)
        return false;
    // Drives numbered from here on were added by this call, which is where the search for new
    // arrays starts.
    const int32_t First = Drives->Count();
    Drives->Mount(AImages);
    TEngineReadLock Lock;
    // The drives the set is made of: the images' own, then the arrays found among them.
    std::set<int32_t> Tops;
    for (const std::string& Image : AImages) {
        const std::string Canonical = TDrives::GetCanonicalPath(Image);
        // Looked up by path because an image mounted earlier has a number below First.
        const int32_t Drive = Canonical.empty() ? -1 : Drives->GetDriveOfFile(Canonical);
        // An image mounted before (or twice) is the drive that reads it.
        if (Drive < 0) {
            AFailed = Image;
            return false;
        }
        Tops.insert(Drive);
        ADrives.push_back(Drive);
    }
    // Members must be complete before anything is listed, since an array may itself be a member of
    // another. With images 0, 1, 2 and their array 3, Tops holds all four, Members holds 0 to 2,
    // and only 3 is listed.
    std::set<int32_t> Members;
    for (int32_t Drive = First; Drive < Drives->Count(); ++Drive) {
        if (!Drives->IsRaidPhysical(Drive))
            continue;
        Tops.insert(Drive);
        for (const TRaidDisk& Disk : Drives->List[static_cast<size_t>(Drive)].RaidInfo.Disks) {
            if (!Disk.IsParentDrive && Disk.DriveNumber >= 0)
                Members.insert(Disk.DriveNumber);
        }
    }
    // A volume that several images carry (an LVM2 volume over their physical volumes) counts once.
    std::set<int32_t> Added;
    // Members may also be partitions, so a disk that is no member can still have its volumes
    // refused here.
    auto Add = [&](int32_t AVolume, int32_t AArray) {
        if (Members.count(AVolume) == 0 && Added.insert(AVolume).second)
            AVolumes.push_back({static_cast<int64_t>(AVolumes.size()) + 1, AVolume, AArray});
    };
    for (const int32_t Top : Tops) {
        if (Members.count(Top) != 0)
            continue;
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Top)];
        const bool IsArray = Drives->IsRaidPhysical(Top);
        const int32_t Array = IsArray ? Top : -1;
        // Tested before the volumes are looked at, so a broken array gives one entry whatever its
        // partition list holds.
        if (IsArray && std::string_view(ArrayStateOf({0, Top, Top})) == "broken") {
            Add(Top, Array);
            continue;
        }
        if (!Drives->IsPhysical(Top)) {
            Add(Top, Array);
            continue;
        }
        // A plain disk without partitions adds nothing; only an array falls back to itself.
        bool Partitioned = false;
        for (const int32_t Volume : Drive.Volumes) {
            if (!IsPartitionOf(Volume))
                continue;
            Add(Volume, Array);
            Partitioned = true;
        }
        // An array with no volume of its own (not even one that is itself a member) is read whole.
        if (IsArray && !Partitioned)
            Add(Top, Array);
    }
    return true;
} catch (...) {
    AVolumes.clear();
    if (AFailed.empty() && !AImages.empty())
        AFailed = AImages.front();
    return false;
}

// The LVM check comes first, so an incomplete volume is reported as such even when its array is
// healthy.
const char* ArrayStateOf(const TMountedVolume& AVolume)
{
    if (LVM != nullptr && Drives != nullptr && !Drives->IsWrongNumber(AVolume.DriveNumber) &&
        LVM->IsIncomplete(Drives->List[static_cast<size_t>(AVolume.DriveNumber)]))
        return "incomplete";
    if (AVolume.Array < 0 || Raid == nullptr || Drives == nullptr || Drives->IsWrongNumber(AVolume.Array))
        return "plain";
    switch (Raid->GetStatus(Drives->List[static_cast<size_t>(AVolume.Array)].RaidInfo)) {
    case rsGood:
        return "healthy";
    case rsRecoverable:
        return "degraded";
    default:
        return "broken";
    }
}
