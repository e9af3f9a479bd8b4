// Adaptec metadata of the older controllers: the reserved block in the last sector of every
// member, which names the disk and points to its array's configuration table, and the table with
// the array's members by disk identifier. Everything is big-endian.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>

namespace {

// The reserved block.
constexpr uint64_t cAdaptecReservedSignature = 0x37FC4D1E;
constexpr int64_t cAdaptecReservedTableSector = 48;
constexpr int64_t cAdaptecReservedDiskID = 64;

// The configuration table: four sectors at its table sector.
constexpr int64_t cAdaptecTableSectors = 4;
constexpr uint64_t cAdaptecTableSignature = 0x900765C4;
constexpr int64_t cAdaptecTableArrayID = 68;
constexpr int64_t cAdaptecTableLevel = 73;
constexpr int64_t cAdaptecTableArraySize = 84;
constexpr int64_t cAdaptecTableBlockSize = 92;
constexpr int64_t cAdaptecTableBlockSizeBytes = 3;
constexpr int32_t cAdaptecTableName = 112;
constexpr int32_t cAdaptecTableNameBytes = 16;
constexpr int64_t cAdaptecTableMembers = 128;
constexpr int64_t cAdaptecMemberBytes = 64;
constexpr int64_t cAdaptecMaxMembers = 16;
constexpr int64_t cAdaptecMemberDiskID = 4;
constexpr int64_t cAdaptecMemberSize = 20;

uint64_t Field(const TBytes& ABuffer, int64_t AOffset, int64_t AWidth)
{
    return GetUIntFromBytes(ABuffer, AOffset, AWidth, boBigEndian);
}

} // namespace

bool TRaidAutodetect::ParseAdaptecReservedBlock(const TBytes& ABlock, uint64_t& ATableSector, uint32_t& ADiskID)
{
    if (Field(ABlock, 0, 4) != cAdaptecReservedSignature)
        return false;
    ATableSector = Field(ABlock, cAdaptecReservedTableSector, 8);
    ADiskID = static_cast<uint32_t>(Field(ABlock, cAdaptecReservedDiskID, 4));
    return true;
}

bool TRaidAutodetect::ParseAdaptecTable(const TBytes& ATable, int32_t ABytesPerSector, TAdaptecOldRaid& ARaid)
{
    if (Field(ATable, 0, 4) != cAdaptecTableSignature)
        return false;
    ARaid = TAdaptecOldRaid();
    ARaid.ID = static_cast<uint32_t>(Field(ATable, cAdaptecTableArrayID, 4));
    ARaid.OndiskRaidType = static_cast<int32_t>(Field(ATable, cAdaptecTableLevel, 1));
    ARaid.RaidType = ARaid.OndiskRaidType == 0 ? rt0 : ARaid.OndiskRaidType == 1 ? rt1 : rtAuto;
    ARaid.Size = MetadataBytes(Field(ATable, cAdaptecTableArraySize, 8), ABytesPerSector);
    // The 24-bit field is the block size in bytes.
    ARaid.BlockSize = MetadataBlockSize(Field(ATable, cAdaptecTableBlockSize, cAdaptecTableBlockSizeBytes));
    ARaid.Name = BytesToString(teWindows1252, ATable, cAdaptecTableName, cAdaptecTableNameBytes);
    for (int64_t I = 0; I < cAdaptecMaxMembers; ++I) {
        const int64_t Entry = cAdaptecTableMembers + cAdaptecMemberBytes * I;
        const uint64_t ID = Field(ATable, Entry + cAdaptecMemberDiskID, 4);
        const uint64_t Sectors = Field(ATable, Entry + cAdaptecMemberSize, 8);
        if (ID == 0 || Sectors == 0)
            break;
        ARaid.Disks.push_back({static_cast<uint32_t>(ID), MetadataBytes(Sectors, ABytesPerSector)});
    }
    return true;
}

bool TRaidAutodetect::DetectAdaptec(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    TAdaptecOldDrives Known;
    TAdaptecOldRaids Raids;
    try {
        TBytes Block, Table;
        for (const int32_t Number : DrivesToExamine(ADrives, DriveNumber, true, true)) {
            try {
                // A drive given by number passes the same filter as the walk.
                if (DriveNumber != -1 && !ADrives.IsPhysical(Number) &&
                    !ADrives.GetParentPhysicalDrives(Number).empty())
                    continue;
                const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Number)];
                const int64_t N = Drive.SectorsCount;
                const int32_t S = ADrives.GetBytesPerSector(&Drive);
                uint64_t TableSector = 0;
                uint32_t DiskID = 0;
                if (N < 1 || !ReadWindow(ADrives, Number, N - 1, 1, Block, true) ||
                    !ParseAdaptecReservedBlock(Block, TableSector, DiskID))
                    continue;
                // The first drive that shows an identifier keeps it.
                if (std::none_of(Known.begin(), Known.end(),
                                 [&](const TAdaptecOldDrive& ADrive) { return ADrive.ID == DiskID; }))
                    Known.push_back({Number, DiskID});
                // A table outside the drive is not read; one that the drive's end cuts is read as
                // far as the drive goes.
                if (TableSector > uint64_t(N - 1))
                    continue;
                const int64_t At = static_cast<int64_t>(TableSector);
                if (!ReadWindow(ADrives, Number, At, std::min(cAdaptecTableSectors, N - At), Table, false))
                    continue;
                TAdaptecOldRaid Raid;
                if (!ParseAdaptecTable(Table, S, Raid))
                    continue;
                // The first table read for an array gives it and its members.
                if (std::any_of(Raids.begin(), Raids.end(),
                                [&](const TAdaptecOldRaid& AKnown) { return AKnown.ID == Raid.ID; }))
                    continue;
                Raids.push_back(std::move(Raid));
            } catch (...) {
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }

    bool Result = false;
    for (const TAdaptecOldRaid& Record : Raids) {
        try {
            if (::Raid == nullptr)
                break;
            // A table that lists no member describes no array.
            if (Record.Disks.empty())
                continue;
            TRaidInfo Layout;
            ::Raid->ClearInfo(Layout);
            Layout.Manufacturer = rmAdaptec;
            Layout.RaidType = Record.RaidType;
            Layout.BlockSize = Record.BlockSize;
            Layout.DisksInGroup = static_cast<int32_t>(Record.Disks.size());
            Layout.Name = Record.Name;
            Layout.Size = Record.Size;
            for (const TAdaptecOldDisk& Member : Record.Disks) {
                const auto Drive = std::find_if(Known.begin(), Known.end(),
                                                [&](const TAdaptecOldDrive& ADrive) { return ADrive.ID == Member.ID; });
                Layout.Disks.push_back({false, Drive == Known.end() ? -1 : Drive->DriveNumber, 0, Member.Size});
            }
            Layout.Status = ::Raid->GetStatus(Layout);
            AppendLayout(RaidsInfo, Layout, "AdaptecOld", boBigEndian, std::string(),
                         std::to_string(Record.OndiskRaidType), -1);
            Result = true;
        } catch (...) {
            NoteAnalyseFailure();
        }
    }
    return Result;
}
