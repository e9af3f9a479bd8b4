// Intel RAID (Intel Matrix Storage Manager) metadata: the block near the end of each member disk,
// its disk table and every volume it describes.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstring>

namespace {

// The header (mdadm's struct imsm_super).
constexpr char cIntelSignatureTail[] = "ntel Raid ISM Cfg Sig. ";
constexpr int64_t cIntelSignatureBytes = 24;
// Length of the whole block in bytes, which DetectIntel rounds up to sectors to learn how much
// more to read.
constexpr int64_t cIntelMpbSize = 36;
constexpr int64_t cIntelDiskCount = 56;
constexpr int64_t cIntelVolumeCount = 57;
constexpr int64_t cIntelDiskTable = 216;
// The block is at most 128 sectors, whatever its size field says.
constexpr int64_t cIntelMaxBlockSectors = 128;

// A disk entry (struct imsm_disk).
constexpr int64_t cIntelDiskBytes = 48;
constexpr int32_t cIntelSerialBytes = 16;
constexpr int64_t cIntelDiskTotalBlocks = 16;
constexpr int64_t cIntelDiskSlot = 21;
// If none of this many entries has a zero size field, the disk count stays 0 and the parse fails.
constexpr int64_t cIntelDeletedScanLimit = 32;

// A volume (struct imsm_dev, its imsm_vol at 80 and the first imsm_map at 112).
constexpr int32_t cIntelVolumeNameBytes = 16;
constexpr int64_t cIntelVolumeSize = 16;
constexpr int64_t cIntelVolumeMigrationState = 80 + 8;
constexpr int64_t cIntelVolumeMap = 112;
constexpr int64_t cIntelMapFirstLow = 0;
constexpr int64_t cIntelMapBlocksLow = 4;
constexpr int64_t cIntelMapStrip = 12;
constexpr int64_t cIntelMapLevel = 15;
constexpr int64_t cIntelMapMembers = 16;
constexpr int64_t cIntelMapFirstHigh = 20;
constexpr int64_t cIntelMapBlocksHigh = 24;
constexpr int64_t cIntelMapOrder = 48;
// Masks off the high byte of an order entry before it serves as a table index: 0x01000002 names
// entry 2.
constexpr uint64_t cIntelOrderIndex = 0x00FFFFFF;

constexpr uint64_t cMaxStripExponentValue = uint64_t(1) << 21;

uint64_t Field(const TBytes& ABuffer, int64_t AOffset, int64_t AWidth)
{
    return GetUIntFromBytes(ABuffer, AOffset, AWidth, boLittleEndian);
}

// Sectors to bytes; 0 when the product leaves the 64-bit range.
int64_t SectorBytes(uint64_t ASectors, int32_t ABytesPerSector)
{
    // The range test must come before the cast, which would turn a value above INT64_MAX negative.
    // With 512-byte sectors, 2^54 sectors would be 2^63 bytes, one past the limit, so the result
    // is 0.
    int64_t Result = 0;
    if (ASectors > uint64_t(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<int64_t>(ASectors), ABytesPerSector, &Result))
        return 0;
    return Result;
}

// Size of one map, needed to find what follows it. Room for one order entry is counted even
// without members: 0 members give 52 bytes, 4 members give 64.
int64_t MapBytes(int64_t AMembers)
{
    return cIntelMapOrder + 4 * std::max<int64_t>(AMembers, 1);
}

} // namespace

// Brings a serial to the form used for matching. DetectIntel passes both the disk table's serials
// and the drives' own through it, so blanks, colons and excess length cannot keep equal serials
// apart.
std::string TRaidAutodetect::IntelSerial(const std::string& ASerial)
{
    std::string Result;
    for (const char Char : ASerial) {
        // The unsigned cast keeps bytes from 0x80 up; as a signed char they would be negative and
        // be dropped with the blanks and control characters.
        if (static_cast<unsigned char>(Char) <= 0x20)
            continue;
        Result.push_back(Char == ':' ? ';' : Char);
    }
    // The last 16 characters are kept, counted after the blanks are gone: a serial of 20 loses its
    // first 4.
    if (Result.size() > size_t(cIntelSerialBytes))
        Result.erase(0, Result.size() - size_t(cIntelSerialBytes));
    return Result;
}

// Turns a block, already joined in logical order, into its disk table and volumes. Until
// DetectIntel replaces it, the DriveNumber of a volume's member is an index into ADisks, not a
// drive. A true result means the signature and a disk count were found; AVolumes may still be
// empty.
bool TRaidAutodetect::ParseIntelMetadata(const TBytes& ABlock, int32_t ABytesPerSector, TIntelDisks& ADisks,
                                         TIntelRaids& AVolumes)
{
    ADisks.clear();
    AVolumes.clear();
    const int64_t Size = static_cast<int64_t>(ABlock.size());
    // The length is tested before memcmp touches the bytes. Byte 0 is left out of the comparison
    // because it tells a live block from a deleted one.
    if (Size < cIntelSignatureBytes || ABytesPerSector <= 0 ||
        std::memcmp(ABlock.data() + 1, cIntelSignatureTail, size_t(cIntelSignatureBytes - 1)) != 0)
        return false;
    const bool Deleted = ABlock[0] != 'I';
    int64_t Count = static_cast<int64_t>(Field(ABlock, cIntelDiskCount, 1));
    if (Count == 0 && Deleted) {
        // A deleted array's count is cleared: the entry after the table (the volume, whose size
        // is not 0) is the last with a non-zero size field.
        for (int64_t K = 0; K < cIntelDeletedScanLimit; ++K) {
            if (Field(ABlock, cIntelDiskTable + cIntelDiskBytes * K + cIntelDiskTotalBlocks, 4) == 0) {
                // With two disks, entries 0 and 1 are disks, entry 2 is the volume and entry 3
                // reads 0, so K is 3 and the count 2. A zero at K = 0 or 1 gives -1 or 0, which
                // the next test rejects.
                Count = K - 1;
                break;
            }
        }
    }
    if (Count <= 0)
        return false;
    for (int64_t K = 0; K < Count; ++K) {
        const int64_t Entry = cIntelDiskTable + cIntelDiskBytes * K;
        TIntelDisk Disk;
        Disk.Serial = BytesToString(teASCII, ABlock, static_cast<int32_t>(Entry), cIntelSerialBytes);
        Disk.PosInSlot = static_cast<int32_t>(Field(ABlock, Entry + cIntelDiskSlot, 1));
        ADisks.push_back(std::move(Disk));
    }

    int64_t Volumes = static_cast<int64_t>(Field(ABlock, cIntelVolumeCount, 1));
    // A deleted block can have its volume count cleared too; one volume is then assumed.
    if (Volumes == 0 && Deleted)
        Volumes = 1;
    // Volumes start straight after the disk table, so a wrong disk count would shift them all.
    // With two disks the first is at 216 + 96 = 312.
    int64_t At = cIntelDiskTable + cIntelDiskBytes * Count;
    for (int64_t V = 0; V < Volumes; ++V) {
        const int64_t Map = At + cIntelVolumeMap;
        // The 48 fixed bytes of the map must lie inside the block. A volume cut off before that
        // ends the loop, and those already parsed are kept.
        if (Map + cIntelMapOrder > Size)
            break;
        TIntelRaid Raid;
        Raid.Deleted = Deleted;
        Raid.Name = BytesToString(teASCII, ABlock, static_cast<int32_t>(At), cIntelVolumeNameBytes);
        Raid.RaidSize = SectorBytes(Field(ABlock, At + cIntelVolumeSize, 8), ABytesPerSector);
        const uint64_t Strip = Field(ABlock, Map + cIntelMapStrip, 2);
        const uint64_t Level = Field(ABlock, Map + cIntelMapLevel, 1);
        const int64_t Members = static_cast<int64_t>(Field(ABlock, Map + cIntelMapMembers, 1));
        // First sector and length are each stored as two 32-bit halves that are not adjacent; the
        // shift binds tighter than the OR, so just the high half is moved.
        const uint64_t First = Field(ABlock, Map + cIntelMapFirstLow, 4) | Field(ABlock, Map + cIntelMapFirstHigh, 4)
                                                                               << 32;
        const uint64_t Blocks = Field(ABlock, Map + cIntelMapBlocksLow, 4) | Field(ABlock, Map + cIntelMapBlocksHigh, 4)
                                                                                 << 32;
        Raid.OndiskRaidType = static_cast<int32_t>(Level);
        Raid.DisksInGroup = static_cast<int32_t>(Members);
        Raid.BlockOrder = rboNone;
        switch (Level) {
        case 0:
            Raid.RaidType = rt0;
            break;
        case 1:
            // Level 1 covers both mirrors and striped mirrors, told apart by the member count: 2
            // members give RAID 1, 4 give RAID 10 with DisksInGroup 2.
            Raid.RaidType = Members >= 4 ? rt10 : rt1;
            if (Members >= 4)
                Raid.DisksInGroup = static_cast<int32_t>(Members / 2);
            break;
        case 5:
            Raid.RaidType = rt5;
            Raid.BlockOrder = rboLeftAsynchronous;
            break;
        default:
            // A volume of another level is still reported, with its type left open and the stored
            // number kept in OndiskRaidType.
            Raid.RaidType = rtAuto;
            break;
        }
        // A power of two shares no bit with its predecessor: 128 & 127 is 0, but 48 & 47 is 32. A
        // strip of 0 is ruled out first, since it would pass the bit test.
        const bool PowerOfTwo = Strip >= 1 && Strip <= cMaxStripExponentValue && (Strip & (Strip - 1)) == 0;
        // The leading :: is needed because the local Raid hides the global object. A type without
        // block sizes, such as a mirror, may have a strip of 0 and then gets block size 0 rather
        // than -1.
        if (!PowerOfTwo && ::Raid != nullptr && ::Raid->HasBlockSizes(Raid.RaidType))
            Raid.BlockSize = -1;
        else
            Raid.BlockSize = static_cast<int32_t>(Strip) * ABytesPerSector;

        // Member k is the disk table entry that the low 24 bits of its order entry name.
        const int64_t Offset = SectorBytes(First, ABytesPerSector);
        const int64_t MemberSize = SectorBytes(Blocks, ABytesPerSector);
        for (int64_t K = 0; K < Members; ++K) {
            // An index past the disk table becomes -1, a missing member, so DetectIntel can index
            // its drive list with any value that is not negative.
            const uint64_t Index = Field(ABlock, Map + cIntelMapOrder + 4 * K, 4) & cIntelOrderIndex;
            TRaidDisk Disk{false, Index < uint64_t(Count) ? static_cast<int32_t>(Index) : -1, Offset, MemberSize};
            Raid.Disks.push_back(Disk);
        }
        AVolumes.push_back(std::move(Raid));

        // A volume in migration carries a second map after the first.
        int64_t Next = Map + MapBytes(Members);
        // The second map has its own member count and so its own length. After a first map of 4
        // members it starts 64 bytes further on; without this step the next volume would be read
        // from the wrong place.
        if (Field(ABlock, At + cIntelVolumeMigrationState, 1) != 0)
            Next += MapBytes(static_cast<int64_t>(Field(ABlock, Next + cIntelMapMembers, 1)));
        At = Next;
    }
    return true;
}

// Works in two stages: it gathers volumes from the examined drives, merging the copies that
// members share, then appends one layout per record to RaidsInfo. Returns true if at least one
// layout was appended.
bool TRaidAutodetect::DetectIntel(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    // Declared outside the try so that volumes gathered before an exception still become layouts.
    TIntelRaids Raids;
    try {
        TBytes Tail, Rest, Block;
        for (const int32_t Number : DrivesToExamine(ADrives, DriveNumber, false, true)) {
            try {
                const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Number)];
                const int64_t N = Drive.SectorsCount;
                const int32_t B = ADrives.GetBytesPerSector(&Drive) > 0 ? ADrives.GetBytesPerSector(&Drive) : 512;
                // The first sector at N-2; a longer block continues ascending from N-2-(k-1) to N-3.
                if (N < 2 || !ReadWindow(ADrives, Number, N - 2, 1, Tail, true) ||
                    static_cast<int64_t>(Tail.size()) < cIntelSignatureBytes)
                    continue;
                // Checked on the single sector already read, so a drive without the signature
                // costs no second read.
                if (std::memcmp(Tail.data() + 1, cIntelSignatureTail, size_t(cIntelSignatureBytes - 1)) != 0)
                    continue;
                const uint64_t MpbSize = Field(Tail, cIntelMpbSize, 4);
                // Rounds up to whole sectors: 1000 bytes at 512 per sector take 2. A size of 0
                // gives 1 and 0xFFFFFFFF gives 128, so a damaged field cannot cause a huge read.
                const int64_t Sectors = std::clamp<int64_t>(
                    static_cast<int64_t>((std::min<uint64_t>(MpbSize, uint64_t(INT32_MAX)) + B - 1) /
                                         static_cast<uint64_t>(B)),
                    1, cIntelMaxBlockSectors);
                Block = Tail;
                if (Sectors > 1) {
                    // For 3 sectors this reads N-4 and N-3, the part that lies before the first
                    // sector on disk but follows it in the block.
                    if (N - 1 - Sectors < 0 || !ReadWindow(ADrives, Number, N - 1 - Sectors, Sectors - 1, Rest, true))
                        continue;
                    Block.insert(Block.end(), Rest.begin(), Rest.end());
                }
                TIntelDisks Disks;
                TIntelRaids Volumes;
                if (!ParseIntelMetadata(Block, B, Disks, Volumes))
                    continue;

                // Disk table entries to drives by serial number (a deleted array's serials by their
                // first 8 characters when no drive matches exactly).
                std::vector<int32_t> DriveOf(Disks.size(), -1);
                for (size_t K = 0; K < Disks.size(); ++K) {
                    const std::string Serial = IntelSerial(Disks[K].Serial);
                    // An empty serial would equal that of any drive without one and tie the member
                    // to the wrong disk.
                    if (Serial.empty())
                        continue;
                    // The search covers the whole drive list, not just the examined drives, and
                    // stops at the first match.
                    for (int32_t I = 0; I < ADrives.Count() && DriveOf[K] < 0; ++I) {
                        if (IntelSerial(ADrives.List[static_cast<size_t>(I)].Serial) == Serial)
                            DriveOf[K] = I;
                    }
                    if (DriveOf[K] >= 0 || Volumes.empty() || !Volumes[0].Deleted)
                        continue;
                    for (int32_t I = 0; I < ADrives.Count() && DriveOf[K] < 0; ++I) {
                        const std::string Other = IntelSerial(ADrives.List[static_cast<size_t>(I)].Serial);
                        if (!Other.empty() && Other.substr(0, 8) == Serial.substr(0, 8))
                            DriveOf[K] = I;
                    }
                }
                for (TIntelRaid& Volume : Volumes) {
                    // Replaces table indexes by drive numbers; the comparison below relies on this
                    // having been done for the volume.
                    for (TRaidDisk& Disk : Volume.Disks)
                        Disk.DriveNumber = Disk.DriveNumber >= 0 ? DriveOf[static_cast<size_t>(Disk.DriveNumber)] : -1;
                    // The members of one array carry the same block: one record (volumes of one
                    // set differ by their members' offsets).
                    auto Match = Raids.rend();
                    for (auto Known = Raids.rbegin(); Known != Raids.rend(); ++Known) {
                        if (Known->RaidType != Volume.RaidType || Known->BlockSize != Volume.BlockSize ||
                            Known->RaidSize != Volume.RaidSize || Known->Disks.size() != Volume.Disks.size() ||
                            (!Known->Name.empty() && !Volume.Name.empty() && Known->Name.size() != Volume.Name.size()))
                            continue;
                        bool Same = true;
                        for (size_t K = 0; K < Volume.Disks.size() && Same; ++K)
                            Same = Known->Disks[K].DriveNumber == Volume.Disks[K].DriveNumber &&
                                   Known->Disks[K].Offset == Volume.Disks[K].Offset;
                        if (Same) {
                            Match = Known;
                            break;
                        }
                    }
                    // Adding the volume moves it out of Volumes, so its name is read just in the
                    // other branch, where a known record without a name takes it over.
                    if (Match == Raids.rend())
                        Raids.push_back(std::move(Volume));
                    else if (Match->Name.empty())
                        Match->Name = Volume.Name;
                }
            } catch (...) {
                // That drive's records are dropped; the others stay.
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }

    bool Result = false;
    for (const TIntelRaid& Record : Raids) {
        try {
            // Layouts cannot be built without the global object; the result then stays false.
            if (::Raid == nullptr)
                break;
            TRaidInfo Layout;
            ::Raid->ClearInfo(Layout);
            Layout.Manufacturer = rmIntel;
            Layout.RaidType = Record.RaidType;
            Layout.BlockOrder = Record.BlockOrder;
            Layout.BlockSize = Record.BlockSize;
            Layout.DisksInGroup = Record.DisksInGroup;
            Layout.Name = Record.Name;
            Layout.Disks = Record.Disks;
            Layout.Size = Record.RaidSize;
            // Computed last, because the status is judged from the fields and members filled in
            // above.
            Layout.Status = ::Raid->GetStatus(Layout);
            // The empty string and the -1 stand for values this metadata gives no field for here;
            // the level is passed as the number found on disk.
            AppendLayout(RaidsInfo, Layout, "Intel", boLittleEndian, std::string(),
                         std::to_string(Record.OndiskRaidType), -1);
            Result = true;
        } catch (...) {
            NoteAnalyseFailure();
        }
    }
    return Result;
}
