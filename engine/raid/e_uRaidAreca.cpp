// Areca metadata: the RAID set header in the second sector of every member disk (the set, its
// member count and the disk's position) and, after it, the volume entries that carve the set's
// volumes, each with its own level, stripe, size and start on every member. Little-endian.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>

namespace {

// Header offsets from cArecaSignature to cArecaSetName count from the start of the two-sector
// window, so 520 is byte 8 of the second sector.
constexpr int64_t cArecaHeaderSectors = 2;
constexpr int32_t cArecaSignature = 512;
constexpr int32_t cArecaSignatureBytes = 8;
constexpr int64_t cArecaMemberCount = 520;
constexpr int64_t cArecaSetID = 528;
constexpr int64_t cArecaPosition = 596;
constexpr int32_t cArecaSetName = 616;
constexpr int32_t cArecaNameBytes = 16;

// The volume area: 128 sectors from sector 2; its first 64 KiB hold 512 entries of 128 bytes.
constexpr int64_t cArecaAreaSector = 2;
// Serves both as the read length of the area and as the largest member count ParseArecaHeader
// accepts, so a change here moves both.
constexpr int64_t cArecaAreaSectors = 128;
constexpr int64_t cArecaEntryBytes = 128;
constexpr int64_t cArecaEntriesBytes = 65536;
// From here to cArecaVolumeName the offsets count from the start of one entry, not of the area.
constexpr int64_t cArecaVolumeSize = 8;
constexpr int64_t cArecaVolumeOffset = 12;
constexpr int64_t cArecaBlockSize = 40;
constexpr int64_t cArecaLevel = 44;
constexpr int32_t cArecaVolumeName = 52;
// A volume starts at field x 256 KiB + 0x41000 bytes of every member.
constexpr int64_t cArecaOffsetUnit = 262144;
constexpr int64_t cArecaOffsetBase = 266240;
constexpr int64_t cArecaUnit = 512;

// Lets signatures match in any letter case; the text compared against must therefore be written in
// lower case.
std::string LowerText(const TBytes& ABuffer, int32_t AOffset, int32_t ACount)
{
    return LowerCaseAscii(BytesToString(teASCII, ABuffer, AOffset, ACount));
}

} // namespace

// The outputs are written only after the signature and the member count pass, so a false return
// leaves ASet and APosition as they were.
bool TRaidAutodetect::ParseArecaHeader(const TBytes& AHeader, TArecaSet& ASet, int32_t& APosition)
{
    if (LowerText(AHeader, cArecaSignature, cArecaSignatureBytes) != "$raidsd$")
        return false;
    const int32_t Members = static_cast<int32_t>(GetUIntFromBytes(AHeader, cArecaMemberCount, 2));
    // A set has no more members than its volume area has sectors: a larger count is no set.
    if (Members <= 0 || Members > cArecaAreaSectors)
        return false;
    // Starting from an empty set drops disks and volumes left from an earlier use of ASet.
    ASet = TArecaSet();
    ASet.TotalDisks = Members;
    ASet.ID = static_cast<uint16_t>(GetUIntFromBytes(AHeader, cArecaSetID, 2));
    ASet.Name = BytesToString(teASCII, AHeader, cArecaSetName, cArecaNameBytes);
    // Taken without a range check: 65535 passes here, and DetectAreca sorts and pads by whatever
    // position it gets.
    APosition = static_cast<int32_t>(GetUIntFromBytes(AHeader, cArecaPosition, 2));
    return true;
}

// Appends to ARaids without clearing it. ATotalDisks only decides which kind of mirror level code
// 1 means.
void TRaidAutodetect::ParseArecaVolumes(const TBytes& AArea, int32_t ATotalDisks, TArecaRaids& ARaids)
{
    const int64_t End = std::min<int64_t>(static_cast<int64_t>(AArea.size()), cArecaEntriesBytes);
    // Only whole entries are read, so a short area ends the scan before a cut-off entry.
    for (int64_t Entry = 0; Entry + cArecaEntryBytes <= End; Entry += cArecaEntryBytes) {
        // An unused slot is skipped rather than taken as the end, since later slots may still hold
        // volumes.
        if (LowerText(AArea, static_cast<int32_t>(Entry), cArecaSignatureBytes) != "$volume$")
            continue;
        const auto Field = [&](int64_t AOffset, int64_t AWidth) {
            return GetUIntFromBytes(AArea, Entry + AOffset, AWidth, boLittleEndian);
        };
        TArecaRaid Raid;
        Raid.Size = MetadataBytes(Field(cArecaVolumeSize, 4), cArecaUnit);
        // Widened to 64 bits before the multiplication, as a 32-bit field times 256 KiB needs up
        // to 50 bits. Field 3 gives 786432 + 266240 = 1052672.
        Raid.DiskOffset = static_cast<int64_t>(Field(cArecaVolumeOffset, 4)) * cArecaOffsetUnit + cArecaOffsetBase;
        // The field counts 512-byte units: 128 gives 65536 bytes.
        Raid.BlockSize = MetadataBlockSize(Field(cArecaBlockSize, 2) * cArecaUnit);
        Raid.OndiskRaidType = static_cast<int32_t>(Field(cArecaLevel, 1));
        Raid.Name = BytesToString(teASCII, AArea, static_cast<int32_t>(Entry + cArecaVolumeName), cArecaNameBytes);
        // The codes are not RAID level numbers: 2 is RAID 4, 3 is RAID 5 and 4 is RAID 6.
        switch (Raid.OndiskRaidType) {
        case 0:
            Raid.RaidType = rt0;
            break;
        case 1:
            Raid.RaidType = ATotalDisks > 2 ? rt1e : rt1;
            Raid.BlockOrder = ATotalDisks > 2 ? rboNear : rboNone;
            break;
        case 2:
            Raid.RaidType = rt4;
            Raid.BlockOrder = rboRightParity;
            break;
        case 3:
            Raid.RaidType = rt5;
            Raid.BlockOrder = rboLeftSynchronous;
            break;
        case 4:
            Raid.RaidType = rt6;
            Raid.BlockOrder = rboAreca;
            break;
        default:
            // An unknown code keeps its entry, so the volume is still reported with its name,
            // offset and raw code.
            Raid.RaidType = rtAuto;
            break;
        }
        ARaids.push_back(std::move(Raid));
    }
}

// Works in two passes: the drives are first grouped into sets, then each volume of each set
// becomes one layout. Returns true once at least one layout has been appended.
bool TRaidAutodetect::DetectAreca(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    TArecaSets Sets;
    // A disk joins a set unless a disk of its position is there.
    const auto AddDisk = [](TArecaSet& ASet, int32_t ANumber, int32_t APosition) {
        if (std::none_of(ASet.Disks.begin(), ASet.Disks.end(),
                         [&](const TArecaDisk& ADisk) { return ADisk.Pos == APosition; }))
            ASet.Disks.push_back({ANumber, APosition});
    };
    try {
        TBytes Header, Area;
        for (const int32_t Number : DrivesToExamine(ADrives, DriveNumber, false, false)) {
            // Caught per drive, so one failing drive does not stop the search of the others.
            try {
                TArecaSet Set;
                int32_t Position = 0;
                if (!ReadWindow(ADrives, Number, 0, cArecaHeaderSectors, Header, true) ||
                    !ParseArecaHeader(Header, Set, Position))
                    continue;
                const auto Known = std::find_if(Sets.begin(), Sets.end(), [&](const TArecaSet& AKnown) {
                    // ID and name together identify a set; the member count and volumes stay those
                    // of the disk that founded it.
                    return AKnown.ID == Set.ID && AKnown.Name == Set.Name;
                });
                if (Known != Sets.end()) {
                    AddDisk(*Known, Number, Position);
                    continue;
                }
                if (!ReadWindow(ADrives, Number, cArecaAreaSector, cArecaAreaSectors, Area, true))
                    continue;
                ParseArecaVolumes(Area, Set.TotalDisks, Set.Raids);
                // A disk without volumes founds no set, which leaves a later member free to do so.
                if (Set.Raids.empty())
                    continue;
                AddDisk(Set, Number, Position);
                Sets.push_back(std::move(Set));
            } catch (...) {
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }

    bool Result = false;
    for (const TArecaSet& Set : Sets) {
        for (const TArecaRaid& Volume : Set.Raids) {
            try {
                // The disks by position, the first of a position kept, cut to the member count and
                // filled up with missing members.
                const auto Before = [](const TArecaDisk& AListed, int32_t APos) { return AListed.Pos < APos; };
                TArecaDisks List;
                for (const TArecaDisk& Disk : Set.Disks) {
                    // Drives come in scan order, so each is inserted at its sorted place:
                    // positions 3, 1, 0 become 0, 1, 3.
                    const auto At = std::lower_bound(List.begin(), List.end(), Disk.Pos, Before);
                    if (At == List.end() || At->Pos != Disk.Pos)
                        List.insert(At, Disk);
                }
                const size_t Total = static_cast<size_t>(Set.TotalDisks);
                // The list is sorted by now, so the cut drops the highest positions.
                if (List.size() > Total)
                    List.resize(Total);
                // Fills the lowest free positions first until the count is met: 0, 1, 3 of four
                // members gets a -1 drive at position 2.
                for (int32_t Pos = 0; List.size() < Total; ++Pos) {
                    const auto At = std::lower_bound(List.begin(), List.end(), Pos, Before);
                    if (At == List.end() || At->Pos != Pos)
                        List.insert(At, TArecaDisk{-1, Pos});
                }
                TRaidInfo Layout;
                // A refusal ends the whole detection, not just this volume; the result then tells
                // whether an earlier volume was appended.
                if (!NewLayout(Layout, rmAreca, Volume.RaidType, Volume.BlockOrder, Volume.BlockSize, 0))
                    return Result;
                Layout.Name = Volume.Name;
                for (const TArecaDisk& Disk : List)
                    Layout.Disks.push_back({false, Disk.DriveNumber, Volume.DiskOffset, 0});
                Layout.DisksInGroup = ::Raid->GetDisksInGroup(Layout);
                Layout.Size = Volume.Size;
                // Asked only after the disks, group and volume size are set. A 64 MiB RAID 5
                // volume on three disks gives 32 MiB a member.
                const int64_t DiskSize = ::Raid->GetDiskSize(Layout);
                for (TRaidDisk& Disk : Layout.Disks) {
                    if (DiskSize > 0) {
                        // A size derived from the volume goes to every member, the padded ones
                        // included.
                        Disk.Size = DiskSize;
                    } else if (!ADrives.IsWrongNumber(Disk.DriveNumber)) {
                        const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Disk.DriveNumber)];
                        const int64_t Bytes =
                            MetadataBytes(static_cast<uint64_t>(std::max<int64_t>(Drive.SectorsCount, 0)),
                                          ADrives.GetBytesPerSector(&Drive));
                        // A drive that ends before the volume start gets 0 rather than a negative
                        // size.
                        Disk.Size = std::max<int64_t>(Bytes - Disk.Offset, 0);
                    }
                }
                // Taken last, when the layout already holds its padded members and final sizes.
                Layout.Status = ::Raid->GetStatus(Layout);
                AppendLayout(RaidsInfo, Layout, "Areca", boLittleEndian, std::string(),
                             std::to_string(Volume.OndiskRaidType), -1);
                Result = true;
            } catch (...) {
                NoteAnalyseFailure();
            }
        }
    }
    return Result;
}
