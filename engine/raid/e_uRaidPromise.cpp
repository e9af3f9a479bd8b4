// Promise metadata: the block 63 sectors before the end of every member disk, which names the
// array and gives its level, member counts, stripe exponent and the disk's position.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>

namespace {

constexpr int64_t cPromiseBack = 63;
constexpr int64_t cPromiseSectors = 4;
// "Promise Technolo", as two big-endian words.
constexpr uint64_t cPromiseSignature0 = 0x50726F6D69736520;
constexpr uint64_t cPromiseSignature1 = 0x546563686E6F6C6F;
constexpr int64_t cPromisePosition = 0x20E;
constexpr int64_t cPromiseStripeShift = 0x21E;
constexpr int64_t cPromiseLevel = 0x21F;
constexpr int64_t cPromiseTotalDisks = 0x220;
constexpr int64_t cPromiseDisksInGroup = 0x222;
constexpr int32_t cPromiseName = 0x294;
constexpr int32_t cPromiseNameBytes = 64;
// The member's data ends this many sectors before the end of the disk.
constexpr int64_t cPromiseReserved = 0x20000;
// The stripe is 2^shift sectors of 512 bytes.
constexpr int32_t cPromiseStripeUnit = 512;
constexpr uint64_t cPromiseMaxShift = 12;

} // namespace

bool TRaidAutodetect::ParsePromiseMetadata(const TBytes& ABlock, TPromiseRaid& ARaid, int32_t& APosition)
{
    if (GetUIntFromBytes(ABlock, 0, 8, boBigEndian) != cPromiseSignature0 ||
        GetUIntFromBytes(ABlock, 8, 8, boBigEndian) != cPromiseSignature1)
        return false;
    ARaid = TPromiseRaid();
    ARaid.Name = BytesToString(teASCII, ABlock, cPromiseName, cPromiseNameBytes);
    if (ARaid.Name.empty())
        return false;
    APosition = static_cast<int32_t>(GetUIntFromBytes(ABlock, cPromisePosition, 1));
    ARaid.OndiskRaidType = static_cast<int32_t>(GetUIntFromBytes(ABlock, cPromiseLevel, 1));
    ARaid.TotalDisks = static_cast<int32_t>(GetUIntFromBytes(ABlock, cPromiseTotalDisks, 1));
    ARaid.DisksInGroup = static_cast<int32_t>(GetUIntFromBytes(ABlock, cPromiseDisksInGroup, 1));
    const uint64_t Shift = GetUIntFromBytes(ABlock, cPromiseStripeShift, 1);
    ARaid.BlockSize = Shift <= cPromiseMaxShift ? MetadataBlockSize(uint64_t(cPromiseStripeUnit) << Shift) : 0;
    switch (ARaid.OndiskRaidType) {
    case 0:
        ARaid.RaidType = rt0;
        break;
    case 1:
        ARaid.RaidType = ARaid.TotalDisks >= 4 ? rt01 : rt1;
        break;
    case 4:
        ARaid.RaidType = rt5;
        ARaid.BlockOrder = rboLeftAsynchronous;
        break;
    default:
        ARaid.RaidType = rtAuto;
        break;
    }
    return true;
}

bool TRaidAutodetect::DetectPromise(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    TPromiseRaids Raids;
    TPromiseDisks Members;
    try {
        TBytes Block;
        for (const int32_t Number : DrivesToExamine(ADrives, DriveNumber, false, false)) {
            try {
                const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Number)];
                const int64_t C = Drive.SectorsCount;
                const int32_t S = ADrives.GetBytesPerSector(&Drive);
                TPromiseRaid Raid;
                int32_t Position = 0;
                if (C < cPromiseBack || !ReadWindow(ADrives, Number, C - cPromiseBack, cPromiseSectors, Block, true) ||
                    !ParsePromiseMetadata(Block, Raid, Position))
                    continue;
                // A disk of a level the format does not map records no array, yet is a member of
                // that name.
                if (Raid.RaidType != rtAuto &&
                    std::none_of(Raids.begin(), Raids.end(),
                                 [&](const TPromiseRaid& AKnown) { return AKnown.Name == Raid.Name; }))
                    Raids.push_back(Raid);
                // A disk no larger than the reserved end holds no data.
                const int64_t Data = std::max<int64_t>(C - cPromiseReserved, 0);
                Members.push_back({Number, 0, MetadataBytes(static_cast<uint64_t>(Data), S), Position, Raid.Name});
            } catch (...) {
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }

    bool Result = false;
    for (const TPromiseRaid& Record : Raids) {
        try {
            if (::Raid == nullptr)
                break;
            // The members in position order, the first disk of a position kept, cut to the
            // array's disks and filled up with missing ones.
            TPromiseDisks List;
            for (const TPromiseDisk& Member : Members) {
                if (Member.RaidName != Record.Name)
                    continue;
                const auto At =
                    std::lower_bound(List.begin(), List.end(), Member.Pos,
                                     [](const TPromiseDisk& AListed, int32_t APos) { return AListed.Pos < APos; });
                if (At == List.end() || At->Pos != Member.Pos)
                    List.insert(At, Member);
            }
            const size_t Total = static_cast<size_t>(std::max(Record.TotalDisks, 0));
            if (List.size() > Total)
                List.resize(Total);
            for (int32_t Pos = 0; List.size() < Total; ++Pos) {
                const auto At =
                    std::lower_bound(List.begin(), List.end(), Pos,
                                     [](const TPromiseDisk& AListed, int32_t APos) { return AListed.Pos < APos; });
                if (At == List.end() || At->Pos != Pos)
                    List.insert(At, TPromiseDisk{-1, 0, 0, Pos, Record.Name});
            }
            // An array of no members is none.
            if (List.empty())
                continue;
            TRaidInfo Layout;
            ::Raid->ClearInfo(Layout);
            Layout.Manufacturer = rmPromise;
            Layout.RaidType = Record.RaidType;
            Layout.BlockOrder = Record.BlockOrder;
            Layout.BlockSize = Record.BlockSize;
            Layout.DisksInGroup = Record.DisksInGroup;
            Layout.Name = Record.Name;
            for (const TPromiseDisk& Member : List)
                Layout.Disks.push_back({false, Member.DriveNumber, Member.Offset, Member.Size});
            Layout.Status = ::Raid->GetStatus(Layout);
            Layout.Size = ::Raid->GetSize(Layout);
            AppendLayout(RaidsInfo, Layout, "Promise", boLittleEndian, std::string(),
                         std::to_string(Record.OndiskRaidType), -1);
            Result = true;
        } catch (...) {
            NoteAnalyseFailure();
        }
    }
    return Result;
}
