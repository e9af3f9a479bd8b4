// The drive list: records, drive RAM and device keys.
#include "e_uDrives.h"

#include "e_uGeneral.h"
#include "uFunctions.h"

#include <cstring>
#include <filesystem>
#include <mutex>

TDrives* Drives = nullptr;

namespace {

// The drive RAM holds the first 16 and the last 256 sectors of a device, never more at once.
constexpr int64_t cMaxDriveRAMSectors = 256;

} // namespace

int32_t TDrives::Count() const
{
    return static_cast<int32_t>(List.size());
}

bool TDrives::IsWrongNumber(int32_t ADriveNumber) const
{
    return ADriveNumber < 0 || ADriveNumber >= Count();
}

int32_t TDrives::GetBytesPerSector(const TDriveInfo* ADriveInfo) const
{
    if (ADriveInfo == nullptr)
        return 512;
    if (ADriveInfo->BytesPerSector > 0)
        return ADriveInfo->BytesPerSector;
    if (ADriveInfo->DriveTypes.Contains(dtRaid))
        return ADriveInfo->RaidInfo.BytesPerSector > 0 ? ADriveInfo->RaidInfo.BytesPerSector : 512;
    if (ADriveInfo->DriveTypes.Contains(dtPhysical))
        return 512;
    // The parent is found by the identity of the record, which must then lie in the list.
    if (List.empty() || ADriveInfo < List.data() || ADriveInfo >= List.data() + List.size())
        return 512;
    const int32_t Number = static_cast<int32_t>(ADriveInfo - List.data());
    for (const TDriveInfo& Drive : List) {
        if (!Drive.DriveTypes.Contains(dtPhysical))
            continue;
        for (int32_t Volume : Drive.Volumes) {
            if (Volume == Number)
                return Drive.BytesPerSector > 0 ? Drive.BytesPerSector : 512;
        }
    }
    return 512;
}

int32_t TDrives::GetBytesPerSector(int32_t ADriveNumber) const
{
    if (IsWrongNumber(ADriveNumber))
        return 512;
    return GetBytesPerSector(&List[static_cast<size_t>(ADriveNumber)]);
}

bool TDrives::GetDriveRAM(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                          uint32_t BytesPerSector) const
try {
    if (Buffer == nullptr || SectorCount <= 0 || StartingSector < 0 || BytesPerSector == 0)
        return false;
    std::shared_lock Lock(FLock);
    for (const TDriveRAM& Entry : FDriveRAMs) {
        if (Entry.Drive != Drive || Entry.StartingSector > StartingSector || SectorCount > Entry.SectorCount)
            continue;
        const int64_t Offset = StartingSector - Entry.StartingSector;
        if (Offset > Entry.SectorCount - SectorCount)
            continue;
        const int64_t Skip = Offset * BytesPerSector;
        const int64_t Length = SectorCount * BytesPerSector;
        if (static_cast<int64_t>(Entry.Data.size()) < Skip + Length)
            continue;
        std::memcpy(Buffer, Entry.Data.data() + Skip, static_cast<size_t>(Length));
        return true;
    }
    return false;
} catch (...) {
    return false;
}

bool TDrives::AddDriveRAM(const std::string& Drive, int64_t StartingSector, int64_t SectorCount,
                          uint32_t BytesPerSector)
try {
    if (General == nullptr || BytesPerSector == 0 || StartingSector < 0 || SectorCount <= 0 ||
        SectorCount > cMaxDriveRAMSectors)
        return false;
    {
        std::shared_lock Lock(FLock);
        for (const TDriveRAM& Entry : FDriveRAMs) {
            if (Entry.Drive == Drive && Entry.StartingSector <= StartingSector &&
                StartingSector < Entry.StartingSector + Entry.SectorCount)
                return false;
        }
    }
    TDriveRAM Entry;
    Entry.Drive = Drive;
    Entry.StartingSector = StartingSector;
    Entry.SectorCount = SectorCount;
    const int64_t Length = SectorCount * BytesPerSector;
    if (!SetBytesLength(Entry.Data, Length))
        return false;
    // Only a range read whole is kept: a copy of zeros would hide the device from later reads.
    TReadStatus Status;
    const int32_t Read = General->ReadSectors(Drive, StartingSector, SectorCount, Entry.Data.data(),
                                              static_cast<int32_t>(BytesPerSector), &Status);
    if (Read != Length || !Status.Unreadable.empty())
        return false;
    std::unique_lock Lock(FLock);
    FDriveRAMs.push_back(std::move(Entry));
    return true;
} catch (...) {
    return false;
}

void TDrives::ClearDriveRAMs()
{
    std::unique_lock Lock(FLock);
    FDriveRAMs.clear();
}

void TDrives::SetPhysicalDriveNode(int32_t ANumber, const std::string& ANode)
try {
    if (ANumber < 0)
        return;
    std::unique_lock Lock(FLock);
    FPhysicalDriveNodes[ANumber] = ANode;
} catch (...) {
}

void TDrives::SetVolumeNode(const std::string& ALetter, const std::string& ANode)
try {
    if (ALetter.empty())
        return;
    std::unique_lock Lock(FLock);
    FVolumeNodes[ALetter] = ANode;
} catch (...) {
}

bool TDrives::RegisterImagePath(const std::string& APath)
try {
    if (APath.empty())
        return false;
    std::error_code Error;
    const std::filesystem::file_status Status = std::filesystem::status(APath, Error);
    if (Error || !(std::filesystem::is_regular_file(Status) || std::filesystem::is_block_file(Status)))
        return false;
    std::unique_lock Lock(FLock);
    FImagePaths.insert(APath);
    return true;
} catch (...) {
    return false;
}

void TDrives::ClearDeviceKeys()
{
    std::unique_lock Lock(FLock);
    FPhysicalDriveNodes.clear();
    FVolumeNodes.clear();
    FImagePaths.clear();
}

std::string TDrives::GetPhysicalDriveNode(int32_t ANumber) const
try {
    std::shared_lock Lock(FLock);
    const auto Found = FPhysicalDriveNodes.find(ANumber);
    return Found == FPhysicalDriveNodes.end() ? std::string() : Found->second;
} catch (...) {
    return {};
}

std::string TDrives::GetVolumeNode(const std::string& ALetter) const
try {
    std::shared_lock Lock(FLock);
    const auto Found = FVolumeNodes.find(ALetter);
    return Found == FVolumeNodes.end() ? std::string() : Found->second;
} catch (...) {
    return {};
}

bool TDrives::IsReadablePath(const std::string& APath) const
try {
    if (APath.empty())
        return false;
    std::shared_lock Lock(FLock);
    if (FImagePaths.count(APath) != 0)
        return true;
    for (const auto& [Number, Node] : FPhysicalDriveNodes) {
        if (Node == APath)
            return true;
    }
    for (const auto& [Letter, Node] : FVolumeNodes) {
        if (Node == APath)
            return true;
    }
    return false;
} catch (...) {
    return false;
}
