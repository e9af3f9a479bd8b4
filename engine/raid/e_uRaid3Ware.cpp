// 3Ware metadata: the disk configuration block near the end of every member disk, which holds
// the array's identifier, level, stripe exponent, names and the table of all its members; the
// position byte says which member the disk is. Little-endian but for the signature.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>

namespace {

// The window: 8 sectors this far before the end of the drive, the first place then the second.
constexpr int64_t c3WarePlaces[] = {1020, 10236};
constexpr int64_t c3WareWindowSectors = 8;
constexpr int64_t c3WareSignature = 8;
constexpr uint64_t c3WareSignatureValue = 0x3357617265444342; // "3WareDCB"
constexpr int64_t c3WarePosition = 26;

// The array description, from byte 2048 of the window whatever the sector size.
constexpr int64_t c3WareBase = 2048;
constexpr int64_t c3WareArrayID = 0;
constexpr int64_t c3WareNames = 26;
constexpr int64_t c3WareNamesEnd = 512;
constexpr int64_t c3WareNameKey = 0x330;
constexpr int64_t c3WareDisksInGroup = 0x338;
constexpr int64_t c3WareLevel = 0x339;
constexpr int64_t c3WareStripeShift = 0x33A;
constexpr int64_t c3WareMembers = 0x34C;

// A name entry: key, kind at 2, length at 3, the text at 5.
constexpr int64_t c3WareNameKind = 2;
constexpr int64_t c3WareNameLength = 3;
constexpr int64_t c3WareNameText = 5;
constexpr uint64_t c3WareKindName = 0x11;
constexpr uint64_t c3WareKindSerial = 0x12;

// A member entry: 20 bytes, kind 12 for a member.
constexpr int64_t c3WareMemberBytes = 20;
constexpr int64_t c3WareMemberKind = 1;
constexpr int64_t c3WareMemberPosition = 4;
constexpr int64_t c3WareMemberSizeHigh = 8;
constexpr int64_t c3WareMemberSizeLow = 12;
constexpr uint64_t c3WareKindMember = 0x0C;

} // namespace

bool TRaidAutodetect::Parse3WareConfiguration(const TBytes& AWindow, int32_t ABytesPerSector, T3WareRaid& ARaid,
                                              int32_t& APosition)
{
    if (GetUIntFromBytes(AWindow, c3WareSignature, 8, boBigEndian) != c3WareSignatureValue)
        return false;
    const auto Field = [&](int64_t AOffset, int64_t AWidth) {
        return GetUIntFromBytes(AWindow, c3WareBase + AOffset, AWidth, boLittleEndian);
    };
    ARaid = T3WareRaid();
    APosition = static_cast<int32_t>(GetUIntFromBytes(AWindow, c3WarePosition, 1));
    ARaid.ID = static_cast<uint32_t>(Field(c3WareArrayID, 4));
    ARaid.OndiskRaidType = static_cast<int32_t>(Field(c3WareLevel, 1));
    ARaid.DisksInGroup = static_cast<int32_t>(Field(c3WareDisksInGroup, 1));
    const uint64_t Shift = Field(c3WareStripeShift, 1);
    // 2^b sectors; PowerOfTwo gives 0 for an exponent that does not fit.
    ARaid.BlockSize = MetadataBlockSize(
        static_cast<uint64_t>(MetadataBytes(PowerOfTwo(static_cast<int32_t>(Shift)), ABytesPerSector)));

    // The names: entries of the array's key, up to a zero word or past 512 bytes; a later entry
    // of a kind replaces an earlier one.
    const uint64_t Key = Field(c3WareNameKey, 1);
    for (int64_t Q = c3WareNames; Q <= c3WareNamesEnd && Field(Q, 4) != 0;) {
        const int64_t Length = static_cast<int64_t>(Field(Q + c3WareNameLength, 1));
        if (Field(Q, 1) == Key) {
            const uint64_t Kind = Field(Q + c3WareNameKind, 1);
            const int32_t Text = static_cast<int32_t>(c3WareBase + Q + c3WareNameText);
            if (Kind == c3WareKindName)
                ARaid.Name = BytesToString(teWindows1252, AWindow, Text, static_cast<int32_t>(Length));
            else if (Kind == c3WareKindSerial)
                ARaid.Serial = BytesToString(teWindows1252, AWindow, Text, static_cast<int32_t>(Length));
        }
        Q += c3WareNameText + Length;
    }

    // The member table: entries that lie wholly inside the window, up to a zero presence word.
    const int64_t Size = static_cast<int64_t>(AWindow.size());
    for (int64_t M = c3WareMembers; c3WareBase + M + c3WareMemberBytes <= Size && Field(M, 4) != 0;
         M += c3WareMemberBytes) {
        if (Field(M + c3WareMemberKind, 1) != c3WareKindMember)
            continue;
        T3WareDisk Disk;
        Disk.Pos = static_cast<int32_t>(Field(M + c3WareMemberPosition, 1));
        const uint64_t High = Field(M + c3WareMemberSizeHigh, 4);
        const uint64_t Low = Field(M + c3WareMemberSizeLow, 4);
        // Sizes from 2^63 sectors up are no size.
        const uint64_t Sectors = (High << 32) | Low;
        Disk.Size = Sectors <= uint64_t(INT64_MAX) ? static_cast<int64_t>(Sectors) : 0;
        ARaid.Disks.push_back(Disk);
    }
    return true;
}

void TRaidAutodetect::Map3WareLevel(T3WareRaid& ARaid)
{
    ARaid.BlockOrder = rboNone;
    switch (ARaid.OndiskRaidType) {
    case 0:
        ARaid.RaidType = ARaid.Disks.size() > 2 ? rt10 : rt0;
        break;
    case 2:
        ARaid.RaidType = rt1;
        break;
    case 5:
        ARaid.RaidType = rt5;
        ARaid.BlockOrder = rboRightAsynchronous;
        break;
    case 6:
        ARaid.RaidType = rt6;
        ARaid.BlockOrder = rboRightAsynchronous;
        break;
    default:
        ARaid.RaidType = rtAuto;
        break;
    }
}

bool TRaidAutodetect::Detect3Ware(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    T3WareRaids Raids;
    // The first member of the array's table at this drive's position takes the drive, unless a
    // drive took it before.
    const auto Assign = [](T3WareRaid& ARaid, int32_t ANumber, int32_t APosition) {
        const auto Member = std::find_if(ARaid.Disks.begin(), ARaid.Disks.end(),
                                         [&](const T3WareDisk& ADisk) { return ADisk.Pos == APosition; });
        if (Member != ARaid.Disks.end() && Member->DriveNumber < 0)
            Member->DriveNumber = ANumber;
    };
    try {
        TBytes Window;
        for (const int32_t Number : DrivesToExamine(ADrives, DriveNumber, true, false)) {
            try {
                const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Number)];
                const int64_t C = Drive.SectorsCount;
                const int32_t S = ADrives.GetBytesPerSector(&Drive);
                for (const int64_t Back : c3WarePlaces) {
                    T3WareRaid Raid;
                    int32_t Position = 0;
                    if (C < Back || !ReadWindow(ADrives, Number, C - Back, c3WareWindowSectors, Window, true) ||
                        !Parse3WareConfiguration(Window, S, Raid, Position))
                        continue;
                    const auto Known = std::find_if(Raids.begin(), Raids.end(),
                                                    [&](const T3WareRaid& AKnown) { return AKnown.ID == Raid.ID; });
                    if (Known != Raids.end()) {
                        Assign(*Known, Number, Position);
                    } else {
                        Assign(Raid, Number, Position);
                        Map3WareLevel(Raid);
                        Raids.push_back(std::move(Raid));
                    }
                    break;
                }
            } catch (...) {
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }

    bool Result = false;
    for (const T3WareRaid& Record : Raids) {
        try {
            if (::Raid == nullptr)
                break;
            // A member table without a member describes no array.
            if (Record.Disks.empty())
                continue;
            TRaidInfo Layout;
            ::Raid->ClearInfo(Layout);
            Layout.Manufacturer = rm3Ware;
            Layout.RaidType = Record.RaidType;
            Layout.BlockOrder = Record.BlockOrder;
            Layout.BlockSize = Record.BlockSize;
            Layout.DisksInGroup = Record.DisksInGroup;
            Layout.Name = TrimText(Record.Name).empty() ? Record.Serial : Record.Name;
            for (const T3WareDisk& Member : Record.Disks) {
                // A missing member's sectors count 512 bytes.
                const int32_t S =
                    ADrives.IsWrongNumber(Member.DriveNumber)
                        ? 512
                        : ADrives.GetBytesPerSector(&ADrives.List[static_cast<size_t>(Member.DriveNumber)]);
                Layout.Disks.push_back(
                    {false, Member.DriveNumber, 0, MetadataBytes(static_cast<uint64_t>(Member.Size), S)});
            }
            Layout.Size = ::Raid->GetSize(Layout);
            Layout.Status = ::Raid->GetStatus(Layout);
            AppendLayout(RaidsInfo, Layout, "3Ware", boLittleEndian, std::string(),
                         std::to_string(Record.OndiskRaidType), -1);
            Result = true;
        } catch (...) {
            NoteAnalyseFailure();
        }
    }
    return Result;
}
