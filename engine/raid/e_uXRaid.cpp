// NAS X-RAID: member detection by signature, the parity probe, the lost drive and its reads.
#include "e_uXRaid.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstring>

// Stands in for the missing disk of a parity set by adding a virtual drive whose content is
// computed from the remaining members. FillDrives gathers the drives with the signature, takes the
// volumes of the first member that has some, and from these and the parity probe decides whether a
// disk is missing. AddLostDrive then stores the member numbers in the new entry's RaidInfo and
// copies them to its partitions. ReadSectors later needs only that list: it XORs the members at
// the same byte position. Member numbers are indexes into the drive list, so they hold only while
// that list keeps its order.
TXRaid* XRaid = nullptr;

namespace {

// "WGam", read as one big-endian 32-bit value at the start of the second-to-last sector.
constexpr uint64_t cXRaidSignature = 0x5747616D;
constexpr int64_t cSignatureOffset = 0;
constexpr int64_t cSignatureSize = 4;
// The path the lost drive carries: a display name, never opened.
const char* const cLostDrive = "_XRAID_LOST_DRIVE_";
// Beyond this a member's sector size is not a sector size.
constexpr int64_t cMaxSectorSize = 65536;

} // namespace

bool TXRaid::IsXRaidMember(TDrives& ADrives, int32_t ADriveNumber)
try {
    if (ADrives.IsWrongNumber(ADriveNumber) || General == nullptr)
        return false;
    TDriveInfo& Drive = ADrives.List[static_cast<size_t>(ADriveNumber)];
    // At least three sectors are required so that the second-to-last is never the drive's first
    // one. With FirstSector 0 and 1000 sectors, sector 998 is read.
    if (Drive.BytesPerSector <= 0 || Drive.BytesPerSector > cMaxSectorSize || Drive.SectorsCount < 3)
        return false;
    TBytes Sector;
    if (!SetBytesLength(Sector, Drive.BytesPerSector))
        return false;
    General->ReadSectors(&Drive, Drive.FirstSector + Drive.SectorsCount - 2, 1, Sector.data(), true);
    return GetUIntFromBytes(Sector, cSignatureOffset, cSignatureSize, boBigEndian) == cXRaidSignature;
} catch (...) {
    return false;
}

void TXRaid::FindXRaidMembers(TDrives& ADrives, TXRaidDisks& AMembers)
{
    try {
        for (int32_t I = 0; I < ADrives.Count(); ++I) {
            // The lost drive is itself tagged dtPhysical, so X-RAID entries must be skipped or a
            // later scan could take it for a member. The signature test comes last because it
            // reads from the disk.
            if (!ADrives.IsPhysical(I) || ADrives.IsXRaid(I) || !IsXRaidMember(ADrives, I))
                continue;
            TXRaidDisk Member;
            Member.DriveNumber = I;
            if (PartitionsInfo != nullptr)
                Member.Volumes = PartitionsInfo->GetVolumes(&ADrives.List[static_cast<size_t>(I)]);
            AMembers.push_back(std::move(Member));
        }
    } catch (...) {
        // The members found so far stand.
        NoteAnalyseFailure();
    }
}

TVolumes TXRaid::GetFirstMemberVolumes(const TXRaidDisks& AMembers) const
{
    for (const TXRaidDisk& Member : AMembers) {
        if (!Member.Volumes.empty())
            return Member.Volumes;
    }
    return {};
}

// Answers true whenever the probe cannot be carried out, so a lost drive is added only on a found
// mismatch. The last member is compared with the XOR of the others, which is the same as asking
// whether all of them XOR to zero; the order of members therefore does not matter. Bytes 0x5A,
// 0x3C and 0x66 are consistent.
bool TXRaid::IsParityConsistent(TDrives& ADrives, int64_t ASector, const TXRaidDisks& AMembers)
try {
    if (General == nullptr)
        return true;
    std::vector<TBytes> Sectors;
    for (const TXRaidDisk& Member : AMembers) {
        if (ADrives.IsWrongNumber(Member.DriveNumber))
            return true;
        const int64_t S = ADrives.GetBytesPerSector(Member.DriveNumber);
        Sectors.emplace_back();
        if (S <= 0 || S > cMaxSectorSize || !SetBytesLength(Sectors.back(), 2 * S))
            return true;
        TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Member.DriveNumber)];
        General->ReadSectors(&Drive, ASector, 2, Sectors.back().data(), true);
    }
    if (Sectors.empty())
        return true;
    for (size_t P = 0; P < Sectors.front().size(); ++P) {
        bool AllZero = true;
        uint8_t Sum = 0;
        for (size_t M = 0; M < Sectors.size(); ++M) {
            // The first member sets the length compared; a later member with smaller sectors runs
            // out here and counts as a mismatch.
            if (P >= Sectors[M].size())
                return false;
            AllZero = AllZero && Sectors[M][P] == 0;
            if (M + 1 < Sectors.size())
                Sum ^= Sectors[M][P];
        }
        if (!AllZero && Sum != Sectors.back()[P])
            return false;
    }
    return true;
} catch (...) {
    return true;
}

void TXRaid::AddLostDrive(const TXRaidDisks& AMembers, TDrives& ADrives, bool CanAddToTreeView)
try {
    if (AMembers.empty())
        return;
    TDriveInfo Drive;
    ADrives.ClearInfo(Drive);
    Drive.Drive = cLostDrive;
    Drive.DriveTypes = {dtPhysical, dtXRaid, dtHidden};
    Drive.ReceivedType = rtAutodetected;
    Drive.DriveIcon = StandardIcons.DiskNormal;
    // The geometry of the smallest member by bytes (the first of equal ones).
    int64_t Smallest = -1;
    for (const TXRaidDisk& Member : AMembers) {
        if (ADrives.IsWrongNumber(Member.DriveNumber))
            continue;
        const TDriveInfo& Disk = ADrives.List[static_cast<size_t>(Member.DriveNumber)];
        const int64_t S = ADrives.GetBytesPerSector(Member.DriveNumber);
        int64_t Bytes = 0;
        if (__builtin_mul_overflow(S, Disk.SectorsCount, &Bytes))
            continue;
        // Sizes are compared in bytes because sector sizes may differ: 1000 sectors of 512 bytes
        // (512,000) are smaller than 200 of 4096 (819,200), though there are more of them.
        if (Smallest < 0 || Bytes < Smallest) {
            Smallest = Bytes;
            Drive.BytesPerSector = static_cast<int32_t>(S);
            Drive.SectorsCount = Disk.SectorsCount;
        }
        TRaidDisk RaidDisk;
        RaidDisk.DriveNumber = Member.DriveNumber;
        RaidDisk.Size = Bytes;
        Drive.RaidInfo.Disks.push_back(RaidDisk);
    }
    // A member of zero size wins the comparison above and so ends here, with no drive added.
    if (Drive.BytesPerSector <= 0 || Drive.SectorsCount <= 0 || Drive.RaidInfo.Disks.empty())
        return;
    ADrives.GetInfo(&Drive, true, false);
    ADrives.SetDefaultInfo(Drive);
    const int32_t Number = ADrives.Add(Drive, CanAddToTreeView);
    if (Number < 0 || PartitionsInfo == nullptr)
        return;
    TPhysicalDrive Physical;
    if (!PartitionsInfo->GetPhysicalDrive(&ADrives.List[static_cast<size_t>(Number)], Physical))
        return;
    // Entries from this index on are the partitions that the next call appends. If the lost drive
    // is number 4 and Before is 5, two partitions become 5 and 6.
    const int32_t Before = ADrives.Count();
    ADrives.FillDriveByMBR(Physical, ADrives.List[static_cast<size_t>(Number)].DriveTypes, CanAddToTreeView, -1);
    TEngineWriteLock Lock;
    for (int32_t I = Before; I < ADrives.Count(); ++I) {
        TDriveInfo& Partition = ADrives.List[static_cast<size_t>(I)];
        Partition.DriveTypes.Include(dtXRaid);
        // ReadSectors takes the members from the entry it is given, so a partition needs its own
        // copy of the list.
        Partition.RaidInfo = ADrives.List[static_cast<size_t>(Number)].RaidInfo;
        ADrives.List[static_cast<size_t>(Number)].Volumes.push_back(I);
    }
} catch (...) {
    // What was added stays.
    NoteAnalyseFailure();
}

void TXRaid::FillDrives(TDrives& ADrives, bool CanAddToTreeView)
try {
    TXRaidDisks Members;
    FindXRaidMembers(ADrives, Members);
    const TVolumes Volumes = GetFirstMemberVolumes(Members);
    // A lone member without volumes gets a lost drive that reads as a copy of it, since the XOR of
    // one disk is that disk. A lone member with volumes adds nothing, and larger sets need a third
    // volume, at whose start parity is probed.
    if (Members.size() == 1 && Volumes.empty())
        AddLostDrive(Members, ADrives, CanAddToTreeView);
    else if (Members.size() >= 2 && Volumes.size() >= 3 &&
             !IsParityConsistent(ADrives, static_cast<int64_t>(Volumes[2].StartingSector), Members))
        AddLostDrive(Members, ADrives, CanAddToTreeView);
} catch (...) {
    NoteAnalyseFailure();
}

int32_t TXRaid::ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                            TReadStatus* AStatus)
{
    TReadStatus Local;
    TReadStatus& Status = AStatus != nullptr ? *AStatus : Local;
    Status.Clear();
    try {
        const int64_t A = Drives != nullptr ? Drives->GetBytesPerSector(DriveInfo) : 512;
        int64_t Length = 0, First = 0;
        // The length must fit the int32_t result: with 512-byte sectors, at most 4194303 per call.
        if (DriveInfo == nullptr || Buffer == nullptr || Drives == nullptr || General == nullptr || SectorCount <= 0 ||
            DriveInfo->RaidInfo.Disks.empty() || StartingSector < 0 ||
            __builtin_mul_overflow(SectorCount, A, &Length) || Length > (int64_t(1) << 31) - 1 ||
            __builtin_mul_overflow(StartingSector, A, &First)) {
            Status.AddUnreadable(StartingSector, SectorCount);
            return 0;
        }
        uint8_t* Output = static_cast<uint8_t*>(Buffer);
        // Zero is neutral to XOR, so the members can be accumulated straight into the output.
        std::memset(Output, 0, static_cast<size_t>(Length));
        // Output sectors that a member could not give.
        std::vector<std::pair<int64_t, int64_t>> Lacking;
        TBytes Piece;
        for (const TRaidDisk& Disk : DriveInfo->RaidInfo.Disks) {
            if (Drives->IsWrongNumber(Disk.DriveNumber) || Drives->IsXRaid(Disk.DriveNumber)) {
                // A member that left the list: no byte of the XOR is the lost disk's.
                std::memset(Output, 0, static_cast<size_t>(Length));
                Status.AddUnreadable(StartingSector, SectorCount);
                return 0;
            }
            TDriveInfo& Member = Drives->List[static_cast<size_t>(Disk.DriveNumber)];
            const int64_t B = Drives->GetBytesPerSector(Disk.DriveNumber);
            if (B <= 0 || B > cMaxSectorSize) {
                Lacking.push_back({0, SectorCount});
                continue;
            }
            // The request is converted through bytes to the member's own sectors. Sectors 9 and 10
            // of 512 bytes start at byte 4608; on a member with 4096-byte sectors that gives
            // Sector 1, Skip 512 and Count 1.
            const int64_t Sector = First / B;
            const int64_t Skip = First % B;
            const int64_t Count = (Length + Skip + B - 1) / B;
            if (!SetBytesLength(Piece, Count * B)) {
                Lacking.push_back({0, SectorCount});
                continue;
            }
            std::fill(Piece.begin(), Piece.end(), uint8_t(0));
            TReadStatus MemberStatus;
            const int64_t Base = Member.FirstSector + Sector;
            if (General->ReadSectors(&Member, Base, Count, Piece.data(), true, &MemberStatus) <= 0) {
                Lacking.push_back({0, SectorCount});
                continue;
            }
            for (const TSectorRange& Range : MemberStatus.Unreadable) {
                const int64_t From = std::max<int64_t>(0, (Range.StartingSector - Base) * B - Skip);
                const int64_t To =
                    std::min<int64_t>(Length, (Range.StartingSector - Base + Range.SectorCount) * B - Skip);
                // Rounded outwards, as one bad byte spoils the whole output sector. For two
                // 4096-byte sectors read from a 512-byte member, a failure at Base + 9 covers
                // bytes 4608 to 5120 and marks output sector 1.
                if (To > From)
                    Lacking.push_back({From / A, (To + A - 1) / A});
            }
            const int64_t Usable = std::min<int64_t>(Length, static_cast<int64_t>(Piece.size()) - Skip);
            for (int64_t J = 0; J < Usable; ++J)
                Output[J] ^= Piece[static_cast<size_t>(Skip + J)];
        }
        // Clearing waits until all members are in, or a later XOR would put bytes back into a
        // cleared sector.
        std::sort(Lacking.begin(), Lacking.end());
        for (const auto& [From, To] : Lacking) {
            std::memset(Output + From * A, 0, static_cast<size_t>((To - From) * A));
            Status.AddUnreadable(StartingSector + From, To - From);
        }
        // The full length is returned even when sectors are lacking, so callers must check the
        // status for gaps.
        return static_cast<int32_t>(Length);
    } catch (...) {
        // Ranges noted before the exception give way to one that covers the whole request.
        Status.Clear();
        Status.AddUnreadable(StartingSector, SectorCount);
        return 0;
    }
}
