// Dawicontrol metadata: one sector near the end of every member disk that describes the whole
// array (identifier, level, size, stripe, disks per group) and the disk's group and position in
// it. Little-endian.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>

namespace {

// The metadata sector lies this many sectors before the end of the drive, the first place that
// carries the signature.
constexpr int64_t cDawicontrolPlaces[] = {1, 513, 1025, 1537};
// Eight bytes are compared, so the bytes 37 C8 10 at offsets 4 to 6 must be followed by five zero
// bytes.
constexpr int64_t cDawicontrolSignature = 4;
constexpr uint64_t cDawicontrolSignatureValue = 0x10C837;
constexpr int64_t cDawicontrolArraySize = 108;
constexpr int64_t cDawicontrolArrayID = 268;
constexpr int64_t cDawicontrolBlockSize = 274;
constexpr int64_t cDawicontrolPosition = 278;
constexpr int64_t cDawicontrolDisksPerGroup = 280;
constexpr int64_t cDawicontrolGroupNumber = 281;
constexpr int64_t cDawicontrolMirrorDisks = 282;
constexpr int64_t cDawicontrolState = 296;
constexpr int64_t cDawicontrolLevel = 297;
// Disks per group 255: a mirror, whose disk count is the next byte but one; group 255 is 0.
constexpr uint64_t cDawicontrolMirror = 255;
// A disk in this state is no member.
constexpr uint64_t cDawicontrolNoMember = 2;
// Array size and block size are both counted in this unit: a block field of 128 stands for 65536
// bytes.
constexpr int64_t cDawicontrolUnit = 512;

} // namespace

// Returns false only when the signature is absent, and then leaves the outputs as they were. A
// signed sector gives true even if its array cannot be used: AArrayValid and AMember are separate
// answers, so a disk can be a member while its own sector describes no valid array, and the other
// way round.
bool TRaidAutodetect::ParseDawicontrolSector(const TBytes& ASector, TDawicontrolRaid& ARaid, bool& AArrayValid,
                                             TDawicontrolDisk& ADisk, bool& AMember)
{
    if (GetUIntFromBytes(ASector, cDawicontrolSignature, 8, boLittleEndian) != cDawicontrolSignatureValue)
        return false;
    const auto Field = [&](int64_t AOffset, int64_t AWidth) {
        return GetUIntFromBytes(ASector, AOffset, AWidth, boLittleEndian);
    };
    ARaid = TDawicontrolRaid();
    ARaid.ID = static_cast<uint32_t>(Field(cDawicontrolArrayID, 4));
    const uint64_t Blocks = Field(cDawicontrolBlockSize, 2);
    ARaid.BlockSize = MetadataBlockSize(Blocks * cDawicontrolUnit);
    ARaid.OndiskRaidType = static_cast<int32_t>(Field(cDawicontrolLevel, 1));
    ARaid.Size = MetadataBytes(Field(cDawicontrolArraySize, 8), cDawicontrolUnit);
    // The value 255 moves the disk count to byte 282. N then feeds DisksInGroup and the divisors
    // below, whatever the level.
    const bool Mirror = Field(cDawicontrolDisksPerGroup, 1) == cDawicontrolMirror;
    const int64_t N = static_cast<int64_t>(Field(Mirror ? cDawicontrolMirrorDisks : cDawicontrolDisksPerGroup, 1));
    ARaid.DisksInGroup = static_cast<int32_t>(N);
    // The member size of this disk; a division by no disks leaves the array undescribed.
    int64_t MemberSize = ARaid.Size;
    // Stays 1 for a mirror, a span and an unknown level, where the member size is the array size
    // in the sector.
    int64_t Divisor = 1;
    switch (ARaid.OndiskRaidType) {
    case 0:
        ARaid.RaidType = rt0;
        Divisor = N;
        break;
    case 1:
        if (Blocks == 0) {
            ARaid.RaidType = rtJbod;
            // MemberSize was copied before this, so the disk keeps its size, while the zero makes
            // DetectDawicontrol take the size of the span from GetSize.
            ARaid.Size = 0;
        } else {
            ARaid.RaidType = rt5;
            ARaid.BlockOrder = rboRightAsynchronous;
            // One disk's worth of space goes to parity: 6 MiB over 4 disks gives 2 MiB each. An N
            // of 1 or 0 gives 0 or -1, which the check before the division refuses.
            Divisor = N - 1;
        }
        break;
    case 2:
        if (Mirror) {
            ARaid.RaidType = rt1;
        } else {
            ARaid.RaidType = rt01;
            ARaid.GroupCount = 2;
            // The second group repeats the first, so only one group's disks share the size: 6 MiB
            // with 3 disks per group gives 2 MiB each.
            Divisor = N;
        }
        break;
    default:
        ARaid.RaidType = rtAuto;
        break;
    }
    AArrayValid = Divisor > 0;
    MemberSize = AArrayValid ? MemberSize / Divisor : 0;

    ADisk = TDawicontrolDisk();
    ADisk.PosInGroup = static_cast<uint8_t>(Field(cDawicontrolPosition, 1));
    const uint64_t Group = Field(cDawicontrolGroupNumber, 1);
    ADisk.GroupNumber = static_cast<uint8_t>(Group == cDawicontrolMirror ? 0 : Group);
    ADisk.RaidID = ARaid.ID;
    ADisk.Size = MemberSize;
    AMember = Field(cDawicontrolState, 1) != cDawicontrolNoMember;
    return true;
}

// Collects array records and member disks from the drives first and builds layouts afterwards,
// since an array can be filled only when the disks of all examined drives are known. The array
// identifier joins the two lists.
bool TRaidAutodetect::DetectDawicontrol(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    TDawicontrolRaids Raids;
    TDawicontrolDisks Disks;
    try {
        TBytes Sector;
        for (const int32_t Number : DrivesToExamine(ADrives, DriveNumber, true, false)) {
            try {
                const int64_t C = ADrives.List[static_cast<size_t>(Number)].SectorsCount;
                for (const int64_t Back : cDawicontrolPlaces) {
                    TDawicontrolRaid Raid;
                    TDawicontrolDisk Disk;
                    bool ArrayValid = false, Member = false;
                    // The range check comes first, so a drive shorter than the place never gives a
                    // negative start sector. A failed read or a missing signature moves on to the
                    // next place.
                    if (C < Back || !ReadWindow(ADrives, Number, C - Back, 1, Sector, true) ||
                        !ParseDawicontrolSector(Sector, Raid, ArrayValid, Disk, Member))
                        continue;
                    // The first valid sector with a given identifier defines the array; later
                    // disks with the same identifier add only themselves.
                    if (ArrayValid && std::none_of(Raids.begin(), Raids.end(), [&](const TDawicontrolRaid& AKnown) {
                            return AKnown.ID == Raid.ID;
                        }))
                        Raids.push_back(Raid);
                    // Does not depend on ArrayValid: a disk whose own sector gives no valid array
                    // still takes its position if another disk's sector defines that array.
                    if (Member) {
                        Disk.DriveNumber = Number;
                        Disks.push_back(Disk);
                    }
                    break;
                }
            } catch (...) {
                // A failure on one drive is noted and the loop goes on with the next drive.
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }

    bool Result = false;
    for (const TDawicontrolRaid& Record : Raids) {
        try {
            TRaidInfo Layout;
            if (!NewLayout(Layout, rmDawicontrol, Record.RaidType, Record.BlockOrder, Record.BlockSize,
                           Record.DisksInGroup))
                break;
            const bool Grouped = Record.RaidType == rt01 || Record.RaidType == rt10 || Record.RaidType == rt50 ||
                                 Record.RaidType == rt60;
            const int32_t Positions = Record.GroupCount * Record.DisksInGroup;
            for (int32_t P = 0; P < Positions; ++P) {
                const auto Disk = std::find_if(Disks.begin(), Disks.end(), [&](const TDawicontrolDisk& ADisk) {
                    // With two disks per group, position 1 in group 1 becomes 2 * 1 + 1 = 3.
                    // Levels without groups ignore the group number.
                    const int32_t Position = ADisk.PosInGroup + (Grouped ? Record.DisksInGroup * ADisk.GroupNumber : 0);
                    return ADisk.RaidID == Record.ID && Position == P;
                });
                // The first disk found for a position wins. A position without a disk keeps its
                // place with drive number -1, so the disks after it do not shift.
                if (Disk != Disks.end())
                    Layout.Disks.push_back({false, Disk->DriveNumber, 0, Disk->Size});
                else
                    Layout.Disks.push_back({false, -1, 0, 0});
            }
            // An array of no members is none.
            if (Layout.Disks.empty())
                continue;
            // GetSize and GetStatus receive the layout itself, so the disks must be filled in
            // before these calls.
            Layout.Size = Record.Size > 0 ? Record.Size : ::Raid->GetSize(Layout);
            Layout.Status = ::Raid->GetStatus(Layout);
            AppendLayout(RaidsInfo, Layout, "Dawicontrol", boLittleEndian, std::string(),
                         std::to_string(Record.OndiskRaidType), -1);
            Result = true;
        } catch (...) {
            NoteAnalyseFailure();
        }
    }
    return Result;
}
