#include "MountedVolumes.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"

int32_t MountImageVolumes(const std::string& AImage, std::vector<TMountedVolume>& AVolumes)
try {
    AVolumes.clear();
    if (Drives == nullptr)
        return -1;
    const int32_t Mounted = Drives->Mount(AImage, false);
    if (Mounted < 0)
        return -1;
    if (!Drives->IsPhysical(Mounted)) {
        AVolumes.push_back({0, Mounted});
        return Mounted;
    }
    for (const int32_t Volume : Drives->List[static_cast<size_t>(Mounted)].Volumes) {
        if (!Drives->IsWrongNumber(Volume) &&
            Drives->List[static_cast<size_t>(Volume)].ReceivedType != rtByUnallocatedSpace)
            AVolumes.push_back({static_cast<int64_t>(AVolumes.size()) + 1, Volume});
    }
    return Mounted;
} catch (...) {
    AVolumes.clear();
    return -1;
}
