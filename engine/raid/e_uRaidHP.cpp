// HP Smart Array metadata: the signature sector about 63,000 sectors before the end of each member
// disk, which gives the disk's slot, and the array table beside it, which describes every logical
// drive of the controller with the slots of its members.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>

namespace {

// The places counted back from the end of the drive: the signature sector and the table, each
// at a first place and, 320 sectors nearer the end, a second.
constexpr int64_t cHPSignaturePlaces[] = {0xF800, 0xF6C0};
constexpr int64_t cHPTablePlaces[] = {0xF7C8, 0xF688};

// The signature sector: "HPSA_RIS" at 8.
constexpr int64_t cHPSlot = 0;
constexpr int64_t cHPSignature = 8;
constexpr uint64_t cHPSignatureValue = 0x5349525F41535048;

// The table: entry i four sectors long, starting 4 x i sectors and 32 x i bytes after the table.
constexpr int64_t cHPTableEntries = 65;
constexpr int64_t cHPEntrySectors = 4;
constexpr int64_t cHPEntryStep = 32;
constexpr int64_t cHPEntryID = 8;
constexpr int64_t cHPEntryMembers = 145;
constexpr int64_t cHPEntryLevel = 147;
constexpr int64_t cHPEntrySlots = 152;
constexpr int64_t cHPEntryBlockSize = 604;
constexpr int64_t cHPEntryGroups = 612;
constexpr int64_t cHPEntryArraySize = 616;
constexpr int64_t cHPEntryMemberSize = 640;
constexpr uint64_t cHPMaxMembers = 128;
constexpr int64_t cHPArrayUnit = 512;

// The sectors that hold the whole table.
int64_t TableSectors(int64_t ABytesPerSector)
{
    const int64_t Last = cHPTableEntries - 1;
    return cHPEntrySectors * Last + cHPEntryStep * Last / ABytesPerSector + cHPEntrySectors;
}

int32_t BlockSizeOfCode(uint64_t ACode)
{
    switch (ACode) {
    case 1:
        return 131072;
    case 2:
        return 262144;
    case 4:
        return 524288;
    case 8:
        return 1048576;
    default:
        return 65536;
    }
}

} // namespace

bool TRaidAutodetect::ParseHPSignature(const TBytes& ASector, int32_t& ASlot)
{
    if (GetUIntFromBytes(ASector, cHPSignature, 8, boLittleEndian) != cHPSignatureValue)
        return false;
    ASlot = static_cast<int32_t>(GetUIntFromBytes(ASector, cHPSlot, 1));
    return true;
}

bool TRaidAutodetect::ParseHPTable(const TBytes& ATable, int32_t ABytesPerSector, THPRaids& ARaids)
{
    if (ABytesPerSector <= 0)
        return false;
    const int64_t S = ABytesPerSector;
    const int64_t Size = static_cast<int64_t>(ATable.size());
    bool Yielded = false;
    for (int64_t I = 0; I < cHPTableEntries; ++I) {
        // The entry's four sectors, and the entry inside them.
        const int64_t First = (cHPEntrySectors * I + cHPEntryStep * I / S) * S;
        if (First + cHPEntrySectors * S > Size)
            break;
        const uint8_t* Data = ATable.data() + First;
        const int64_t Length = cHPEntrySectors * S;
        const int64_t Entry = cHPEntryStep * I % S;
        const auto Field = [&](int64_t AOffset, int64_t AWidth, TByteOrder AOrder = boLittleEndian) {
            return GetUIntFromBytes(Data, Length, Entry + AOffset, AWidth, AOrder);
        };
        const uint64_t ID = Field(cHPEntryID, 8);
        const uint64_t Members = std::min(Field(cHPEntryMembers, 1), cHPMaxMembers);
        if (ID == 0 || Members == 0)
            break;
        Yielded = true;
        // The first disk read defines the logical drive.
        if (std::any_of(ARaids.begin(), ARaids.end(),
                        [&](const THPRaid& AKnown) { return AKnown.ID == static_cast<int64_t>(ID); }))
            continue;
        THPRaid Raid;
        Raid.ID = static_cast<int64_t>(ID);
        Raid.OndiskRaidType = static_cast<int32_t>(Field(cHPEntryLevel, 1));
        uint64_t Groups = Field(cHPEntryGroups, 1);
        switch (Raid.OndiskRaidType) {
        case 0:
            Raid.RaidType = rt0;
            break;
        case 2:
            // A mirror of four or more disks mirrors two stripes.
            Raid.RaidType = Members < 4 ? rt1 : rt01;
            if (Members >= 4)
                Groups = 2;
            break;
        case 3:
            Raid.RaidType = Groups > 1 ? rt50 : rt5;
            break;
        case 5:
            Raid.RaidType = Groups > 1 ? rt60 : rt6;
            break;
        default:
            Raid.RaidType = rtAuto;
            break;
        }
        Raid.DisksInGroup = static_cast<int32_t>(Groups >= 1 && Groups <= Members ? Members / Groups : Members);
        Raid.BlockSize = BlockSizeOfCode(Field(cHPEntryBlockSize, 1));
        Raid.RaidSize = static_cast<int64_t>(Field(cHPEntryArraySize, 8, boBigEndian));
        Raid.DiskSize = static_cast<int64_t>(Field(cHPEntryMemberSize, 8, boBigEndian));
        for (uint64_t J = 0; J < Members; ++J)
            Raid.Disks.push_back(static_cast<int32_t>(Field(cHPEntrySlots + static_cast<int64_t>(J), 1)));
        ARaids.push_back(std::move(Raid));
    }
    return Yielded;
}

bool TRaidAutodetect::DetectHP(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    THPDisks Disks;
    THPRaids Raids;
    try {
        TBytes Sector;
        for (const int32_t Number : DrivesToExamine(ADrives, DriveNumber, false, true)) {
            try {
                const int64_t C = ADrives.List[static_cast<size_t>(Number)].SectorsCount;
                for (const int64_t Back : cHPSignaturePlaces) {
                    int32_t Slot = 0;
                    if (C - Back >= 0 && ReadWindow(ADrives, Number, C - Back, 1, Sector, false) &&
                        ParseHPSignature(Sector, Slot)) {
                        Disks.push_back({Number, Slot});
                        break;
                    }
                }
            } catch (...) {
                NoteAnalyseFailure();
            }
        }
        // The tables, from the signature disks in order: the first place, or the second when the
        // first yields no entry. The table is read in one request, as far as the drive goes.
        TBytes Table;
        for (const THPDisk& Disk : Disks) {
            try {
                const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Disk.DiskNumber)];
                const int64_t C = Drive.SectorsCount;
                const int32_t S = ADrives.GetBytesPerSector(&Drive);
                for (const int64_t Back : cHPTablePlaces) {
                    const int64_t T = C - Back;
                    if (T < 0)
                        continue;
                    const int64_t Count = std::min(TableSectors(S), C - T);
                    if (ReadWindow(ADrives, Disk.DiskNumber, T, Count, Table, false) && ParseHPTable(Table, S, Raids))
                        break;
                }
            } catch (...) {
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }

    // True only for arrays appended: signature disks without a table find nothing.
    bool Result = false;
    for (const THPRaid& Record : Raids) {
        try {
            if (::Raid == nullptr)
                break;
            TRaidInfo Layout;
            ::Raid->ClearInfo(Layout);
            Layout.Manufacturer = rmHP;
            Layout.RaidType = Record.RaidType;
            Layout.BlockOrder = rboHP;
            Layout.BlockSize = Record.BlockSize;
            Layout.DisksInGroup = Record.DisksInGroup;
            Layout.Size = MetadataBytes(static_cast<uint64_t>(Record.RaidSize), cHPArrayUnit);
            if (::Raid->HasRotateParity(Record.RaidType))
                Layout.RotateParity = 16;
            for (const int32_t Slot : Record.Disks) {
                TRaidDisk Member{false, -1, 0, MetadataBytes(static_cast<uint64_t>(Record.DiskSize), 512)};
                const auto Disk = std::find_if(Disks.begin(), Disks.end(),
                                               [&](const THPDisk& AKnown) { return AKnown.PosInSlot == Slot; });
                if (Disk != Disks.end()) {
                    const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Disk->DiskNumber)];
                    const int32_t S = ADrives.GetBytesPerSector(&Drive);
                    Member.DriveNumber = Disk->DiskNumber;
                    // A member size that is not there (or does not fit) is the whole drive.
                    Member.Size = Record.DiskSize > 0 ? MetadataBytes(static_cast<uint64_t>(Record.DiskSize), S) : 0;
                    if (Member.Size <= 0)
                        Member.Size = MetadataBytes(static_cast<uint64_t>(std::max<int64_t>(Drive.SectorsCount, 0)), S);
                }
                Layout.Disks.push_back(Member);
            }
            Layout.Status = ::Raid->GetStatus(Layout);
            AppendLayout(RaidsInfo, Layout, "HP", boLittleEndian, std::string(), std::to_string(Record.OndiskRaidType),
                         -1);
            Result = true;
        } catch (...) {
            NoteAnalyseFailure();
        }
    }
    return Result;
}
