// Windows dynamic disks: the Logical Disk Manager database (private header, table of contents,
// VMDB and its VBLK records) and the arrays its volumes describe.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"
#include "uPartitionsInfo.h"

#include <algorithm>
#include <map>

namespace {

// PRIVHEAD.
constexpr uint64_t cLdmPrivateHeaderMagic = 0x5052495648454144; // "PRIVHEAD"
// The disk's identifier is stored as text in a field of 64 bytes. The same text stands in the
// database's disk records, and it is the only link between a record and a mounted drive.
constexpr int32_t cLdmDiskGUID = 0x30;
constexpr int32_t cLdmDiskGUIDBytes = 64;
// These three are eight-byte numbers at odd offsets, in sectors. The last ends at 0x14B, so the
// whole header can be taken from one 512-byte sector.
constexpr int64_t cLdmDataStart = 0x11B;
constexpr int64_t cLdmFirstTableOfContents = 0x13B;
constexpr int64_t cLdmSecondTableOfContents = 0x143;
// The number of leading sectors searched for a private header when the last sector of a drive
// without GPT has none.
constexpr int64_t cLdmHeaderSectors = 16;

// TOCBLOCK: its first entry names the database, its start and its size in sectors.
constexpr uint64_t cLdmTableOfContentsMagic = 0x544F43424C4F434B; // "TOCBLOCK"
// Both are eight bytes wide and adjacent: 0x2E + 8 = 0x36. The position is relative to a base that
// depends on the partition style, see DetectWindows.
constexpr int64_t cLdmDatabasePosition = 0x2E;
constexpr int64_t cLdmDatabaseSectors = 0x36;

// VMDB.
constexpr uint64_t cLdmDatabaseMagic = 0x564D4442; // "VMDB"
// Three four-byte numbers: the number of the last block, the size of a block, and the byte offset
// of the first VBLK from the start of the database.
constexpr int64_t cLdmLastBlock = 4;
constexpr int64_t cLdmBlockSize = 8;
constexpr int64_t cLdmFirstBlock = 12;
// The database lies in the 2048-sector LDM area; nothing longer is read.
constexpr int64_t cLdmMaxDatabaseSectors = 2048;

// VBLK: a record's fragments share the group, each gives its index and their count.
constexpr uint64_t cLdmBlockMagic = 0x56424C4B; // "VBLK"
// The group has four bytes, the index and the count two each, and the payload starts at 16.
constexpr int64_t cLdmBlockGroup = 8;
constexpr int64_t cLdmBlockFragment = 12;
constexpr int64_t cLdmBlockFragments = 14;
constexpr int64_t cLdmBlockHeader = 16;

// A record.
constexpr int64_t cLdmRecordType = 3;
// Record offsets count from the start of the joined payloads, after the 16-byte block headers have
// been removed, and not from the start of a block.
constexpr int64_t cLdmRecordLength = 4;
constexpr int64_t cLdmRecordFields = 8;
constexpr uint8_t cLdmComponent = 0x32;
constexpr uint8_t cLdmPartition = 0x33;
constexpr uint8_t cLdmDisk = 0x34;
constexpr uint8_t cLdmVolume = 0x51;

// At 512 bytes a sector this limit is 1 GiB. With larger sectors the check against INT32_MAX in
// DecodeRecord is the tighter one: at 4096 bytes the largest accepted stripe is 2^18 sectors.
constexpr uint64_t cMaxStripeSectors = uint64_t(1) << 21;

uint64_t BigEndian(const TBytes& ABuffer, int64_t AOffset, int64_t AWidth)
{
    return GetUIntFromBytes(ABuffer, AOffset, AWidth, boBigEndian);
}

// The variable-length fields of a record, read from a cursor that never faults: past the data
// every value is 0.
class TFieldReader
{
public:
    // Keeps a reference to the data, so the buffer must outlive the reader.
    TFieldReader(const TBytes& AData, int64_t AStart) : FData(AData), FPosition(AStart) {}
    // Reads a length byte and then that many big-endian bytes: 02 01 00 gives 256 and moves the
    // cursor by 3. A length of 0 or above 8 gives 0, but the cursor still passes the stated bytes,
    // so the fields behind it stay aligned.
    uint64_t Number()
    {
        const int64_t Length = static_cast<int64_t>(BigEndian(FData, FPosition, 1));
        const uint64_t Value = Length >= 1 && Length <= 8 ? BigEndian(FData, FPosition + 1, Length) : 0;
        FPosition += 1 + Length;
        return Value;
    }
    // Reads a length byte and then that many characters. A text that would run past the data comes
    // back empty and not cut short, and the cursor moves on in either case.
    std::string Text()
    {
        const int64_t Length = static_cast<int64_t>(BigEndian(FData, FPosition, 1));
        std::string Result;
        if (Length > 0 && FPosition + 1 + Length <= static_cast<int64_t>(FData.size()))
            Result = BytesToString(teASCII, FData, static_cast<int32_t>(FPosition + 1), static_cast<int32_t>(Length));
        FPosition += 1 + Length;
        return Result;
    }
    // For fields of a set width, which have no length byte in front.
    uint64_t Fixed(int64_t AWidth)
    {
        const uint64_t Value = BigEndian(FData, FPosition, AWidth);
        FPosition += AWidth;
        return Value;
    }
    void Skip(int64_t ABytes) { FPosition += ABytes; }
    // Lets a caller read a field in a form this class does not offer, such as the volume's
    // identifier, at the place reached so far.
    int64_t Position() const { return FPosition; }

private:
    const TBytes& FData;
    int64_t FPosition;
};

// Sectors to bytes; 0 when the product does not fit.
uint64_t Bytes(uint64_t ASectors, int32_t ABytesPerSector)
{
    // Callers cannot tell an overflow from a real 0, so a number that is too large counts as
    // absent.
    uint64_t Result = 0;
    return __builtin_mul_overflow(ASectors, static_cast<uint64_t>(ABytesPerSector), &Result) ? 0 : Result;
}

// The first record with an object id stays and later ones with the same id are ignored, so lookups
// by id have one answer.
template <typename T>
bool Known(const std::vector<T>& AList, uint64_t AObjectId)
{
    return std::any_of(AList.begin(), AList.end(), [AObjectId](const T& AItem) { return AItem.ObjectId == AObjectId; });
}

// Turns one joined record into an entry of ADB. The fields have no names or fixed places, only an
// order, so the sequence of calls is the format: calls whose result is thrown away still move the
// cursor, and removing or swapping one shifts every value after it.
void DecodeRecord(const TBytes& AData, int32_t AS, TRaidAutodetect::TWindowsDB& ADB)
{
    const uint64_t Length = BigEndian(AData, cLdmRecordLength, 4);
    // An empty record, or one whose stated length exceeds the joined payload, is left out before
    // any field is read.
    if (Length == 0 || Length > AData.size())
        return;
    TFieldReader Fields(AData, cLdmRecordFields);
    switch (static_cast<uint8_t>(BigEndian(AData, cLdmRecordType, 1))) {
    case cLdmComponent: {
        TRaidAutodetect::TWindowsComponent Component;
        Component.ObjectId = Fields.Number();
        Fields.Text();
        Fields.Text();
        Component.PartitionLayout = static_cast<uint8_t>(Fields.Fixed(1));
        Fields.Skip(4);
        Component.NumberOfPartitions = static_cast<int32_t>(static_cast<uint32_t>(Fields.Number()));
        Fields.Skip(16);
        // Ids from 2^31 up become negative here, and WindowsVolumesToRaids passes over components
        // with a negative volume id.
        Component.VolumeId = static_cast<int32_t>(static_cast<uint32_t>(Fields.Number()));
        Fields.Number();
        const uint64_t Stripe = static_cast<uint32_t>(Fields.Number());
        Component.NumberOfColumns = static_cast<int32_t>(static_cast<uint32_t>(Fields.Number()));
        const uint64_t StripeBytes = Bytes(Stripe, AS);
        // A power of two has a single bit set, so Stripe & (Stripe - 1) is 0: 128 & 127 = 0 is
        // accepted and gives 65536 bytes at 512, while 96 & 95 = 64 is refused. A refused stripe
        // is stored as 0, which DetectWindows turns into -1 for types that have block sizes.
        const bool PowerOfTwo = Stripe >= 1 && Stripe <= cMaxStripeSectors && (Stripe & (Stripe - 1)) == 0;
        Component.StripeSize = PowerOfTwo && StripeBytes <= uint64_t(INT32_MAX) ? static_cast<int32_t>(StripeBytes) : 0;
        if (!Known(ADB.Components, Component.ObjectId))
            ADB.Components.push_back(Component);
        break;
    }
    case cLdmPartition: {
        TRaidAutodetect::TWindowsPartition Partition;
        Partition.ObjectId = Fields.Number();
        Fields.Text();
        Fields.Skip(12);
        // The first offset is where the partition lies on its disk, relative to the disk's data
        // area. The second is where it lies within its column, which orders the pieces when a
        // column has several.
        Partition.Offset = Bytes(Fields.Fixed(8), AS);
        Partition.PartitionOffsetInColumn = Bytes(Fields.Fixed(8), AS);
        Partition.Size = Bytes(Fields.Number(), AS);
        // These ids tie the record to its component and its disk. Either may come later in the
        // database, so they are resolved only after all records are decoded.
        Partition.ComponentId = Fields.Number();
        Partition.DiskId = Fields.Number();
        Partition.ColumnIndex = static_cast<uint32_t>(Fields.Number());
        if (!Known(ADB.Partitions, Partition.ObjectId))
            ADB.Partitions.push_back(Partition);
        break;
    }
    case cLdmDisk: {
        TRaidAutodetect::TWindowsDisk Disk;
        Disk.ObjectId = Fields.Number();
        Fields.Text();
        // Compared as text with the identifier in a drive's private header, which is how a
        // partition finds its drive.
        Disk.GUID = Fields.Text();
        if (!Known(ADB.Disks, Disk.ObjectId))
            ADB.Disks.push_back(Disk);
        break;
    }
    case cLdmVolume: {
        TRaidAutodetect::TWindowsVolume Volume;
        Volume.ObjectId = Fields.Number();
        Volume.Name = Fields.Text();
        Volume.VolumeType = Fields.Text();
        Fields.Text();
        Fields.Skip(15);
        Fields.Number();
        Fields.Skip(4);
        Volume.NumberOfComponents = static_cast<int32_t>(static_cast<uint32_t>(Fields.Number()));
        Fields.Skip(16);
        Volume.Size = Bytes(Fields.Number(), AS);
        Fields.Skip(5);
        // The identifier is taken wherever the cursor stands after the skips above. It decides
        // whether two databases describe the same volume.
        Volume.GUID = TRaidAutodetect::IdentifierText(AData, Fields.Position(), boBigEndian);
        if (!Known(ADB.Volumes, Volume.ObjectId))
            ADB.Volumes.push_back(Volume);
        break;
    }
    default:
        break;
    }
}

} // namespace

// Works in two passes: it first gathers the blocks into records, then decodes the complete ones.
// ADB is emptied at the start, also when the result is false. True means that the header was
// usable, even if no record could be decoded.
bool TRaidAutodetect::ParseWindowsDatabase(const TBytes& ADatabase, int32_t ABytesPerSector, TWindowsDB& ADB)
{
    ADB = TWindowsDB();
    const int64_t Size = static_cast<int64_t>(ADatabase.size());
    const int64_t BlockSize = static_cast<int64_t>(BigEndian(ADatabase, cLdmBlockSize, 4));
    const int64_t First = static_cast<int64_t>(BigEndian(ADatabase, cLdmFirstBlock, 4));
    // A block must be longer than its 16-byte header. This also keeps the block size above zero,
    // without which the division below would fail and the loop would not advance. The sizes are
    // four-byte values held in 64 bits, so the sums of positions cannot overflow.
    if (BigEndian(ADatabase, 0, 4) != cLdmDatabaseMagic || BlockSize <= cLdmBlockHeader || First <= 0 ||
        BlockSize > Size || ABytesPerSector <= 0)
        return false;

    // Each record in the order its first block comes; a record of several blocks keeps their
    // payloads by fragment index until all are there.
    struct TRecord
    {
        uint32_t Group = 0;
        std::vector<TBytes> Pieces;
        std::vector<bool> Have;
    };
    std::vector<TRecord> Records;
    std::map<uint32_t, size_t> Split;
    // An upper bound on the blocks that can follow. For 1 MiB with the first block at 512 and
    // blocks of 128 bytes it is 1048064 / 128 + 1 = 8189.
    const int64_t Blocks = (Size - First) / BlockSize + 1;
    for (int64_t P = First; P + BlockSize <= Size; P += BlockSize) {
        // The first block without the magic ends the list; nothing behind it is looked at.
        if (BigEndian(ADatabase, P, 4) != cLdmBlockMagic)
            break;
        const auto Begin = ADatabase.begin() + P + cLdmBlockHeader;
        const TBytes Payload(Begin, ADatabase.begin() + P + BlockSize);
        const uint64_t Count = BigEndian(ADatabase, P + cLdmBlockFragments, 2);
        // A count of 0 or 1 means the record fits in this block, so it is complete at once and its
        // group number does not matter.
        if (Count <= 1) {
            Records.push_back({0, {Payload}, {true}});
            continue;
        }
        const uint32_t Group = static_cast<uint32_t>(BigEndian(ADatabase, P + cLdmBlockGroup, 4));
        const uint64_t Index = BigEndian(ADatabase, P + cLdmBlockFragment, 2);
        // A record cannot have more fragments than the database has blocks.
        if (Index >= Count || static_cast<int64_t>(Count) > Blocks)
            continue;
        // Split holds an index into Records and not a pointer, because adding a record can move
        // the others in memory.
        auto Found = Split.find(Group);
        if (Found == Split.end()) {
            // The size is taken before the push, so it is the index the new record will have.
            Found = Split.emplace(Group, Records.size()).first;
            Records.push_back({Group, std::vector<TBytes>(Count), std::vector<bool>(Count, false)});
        }
        TRecord& Record = Records[Found->second];
        // A fragment that disagrees with the first one about the count, or repeats an index
        // already filled, is ignored. The comparison also keeps Index inside Pieces, since Index
        // is below Count.
        if (Record.Pieces.size() != Count || Record.Have[Index])
            continue;
        Record.Pieces[Index] = Payload;
        Record.Have[Index] = true;
    }
    for (const TRecord& Record : Records) {
        // A record with a gap is dropped whole, because the fields after the gap would be read
        // from the wrong place.
        if (std::find(Record.Have.begin(), Record.Have.end(), false) != Record.Have.end())
            continue;
        // Pieces are joined by index, whatever order the blocks came in: two blocks of 128 bytes
        // give 2 * 112 = 224 bytes.
        TBytes Data;
        for (const TBytes& Piece : Record.Pieces)
            Data.insert(Data.end(), Piece.begin(), Piece.end());
        try {
            DecodeRecord(Data, ABytesPerSector, ADB);
        } catch (...) {
            // That record is dropped.
            NoteAnalyseFailure();
        }
    }
    return true;
}

// Follows the ids from volume to components to partitions to disks and adds one array per volume.
// ARaids grows over several databases: the disks of a group carry copies of the same one, so a
// volume whose identifier is already there is skipped and the first copy read decides.
void TRaidAutodetect::WindowsVolumesToRaids(const TWindowsDB& ADB, TWindowsRaids& ARaids)
{
    for (const TWindowsVolume& Volume : ADB.Volumes) {
        try {
            if (std::any_of(ARaids.begin(), ARaids.end(),
                            [&Volume](const TWindowsRaid& ARaid) { return ARaid.VolumeGUID == Volume.GUID; }))
                continue;
            TWindowsRaid Raid;
            Raid.RaidSize = Volume.Size > uint64_t(INT64_MAX) ? 0 : static_cast<int64_t>(Volume.Size);
            Raid.VolumeGUID = Volume.GUID;
            Raid.Name = Volume.Name;
            for (const TWindowsComponent& Component : ADB.Components) {
                // The sign is tested first, since a negative id cast to 64 unsigned bits would
                // become a huge number.
                if (Component.VolumeId < 0 || static_cast<uint64_t>(Component.VolumeId) != Volume.ObjectId)
                    continue;
                // The first component with a known layout sets type, order, block size and group
                // size. A component with an unknown layout leaves rtAuto, so the next one gets its
                // turn.
                if (Raid.RaidType == rtAuto) {
                    Raid.OndiskRaidType = Component.PartitionLayout;
                    switch (Component.PartitionLayout) {
                    case 1:
                        Raid.RaidType = rt0;
                        Raid.BlockOrder = rboNone;
                        break;
                    case 2:
                        Raid.RaidType = rtJbod;
                        Raid.BlockOrder = rboNone;
                        break;
                    case 3:
                        Raid.RaidType = rt5;
                        Raid.BlockOrder = rboLeftSynchronous;
                        break;
                    default:
                        Raid.RaidType = rtAuto;
                        Raid.BlockOrder = rboNone;
                        break;
                    }
                    Raid.BlockSize = Component.StripeSize;
                    Raid.DisksInGroup = Component.NumberOfPartitions;
                }
                // Members are collected for each component separately, so that columns with the
                // same index in two mirror halves do not count as duplicates.
                TWindowsPartitions Members;
                for (const TWindowsPartition& Partition : ADB.Partitions) {
                    if (Partition.ComponentId != Component.ObjectId)
                        continue;
                    TWindowsPartition Member = Partition;
                    const auto Disk =
                        std::find_if(ADB.Disks.begin(), ADB.Disks.end(),
                                     [&Member](const TWindowsDisk& A) { return A.ObjectId == Member.DiskId; });
                    // A partition whose disk record is absent keeps its place with an empty
                    // identifier, so the members behind it do not move up.
                    Member.GUID = Disk != ADB.Disks.end() ? Disk->GUID : std::string();
                    // Sorts by column first, then by place in the column: (1, 0), (0, 2048) and
                    // (0, 0) end as (0, 0), (0, 2048), (1, 0). The member list relies on this
                    // order, not on that of the records.
                    const auto Before = [](const TWindowsPartition& A, const TWindowsPartition& B) {
                        return A.ColumnIndex != B.ColumnIndex ? A.ColumnIndex < B.ColumnIndex
                                                              : A.PartitionOffsetInColumn < B.PartitionOffsetInColumn;
                    };
                    const auto At = std::lower_bound(Members.begin(), Members.end(), Member, Before);
                    // lower_bound gives the first member that is not before the new one; if the
                    // new one is not before it either, the two are equal.
                    if (At != Members.end() && !Before(Member, *At))
                        continue; // same column and offset as one already taken
                    Members.insert(At, Member);
                    // Once the component has its stated number of partitions, further records for
                    // it are ignored.
                    if (static_cast<int64_t>(Members.size()) >= Component.NumberOfPartitions)
                        break;
                }
                // The halves of a mirror follow one another: two components of two columns give
                // columns 0, 1, 0, 1. DisksInGroup stays the count of one component.
                Raid.Partitions.insert(Raid.Partitions.end(), Members.begin(), Members.end());
            }
            // Several components mirror one another.
            if (Volume.NumberOfComponents > 1) {
                // Mirrored stripes become rt01. RAID 5 keeps its type, and all else, spanned and
                // unknown layouts included, becomes a plain mirror.
                if (Raid.RaidType == rt0)
                    Raid.RaidType = rt01;
                else if (Raid.RaidType != rt5)
                    Raid.RaidType = rt1;
            }
            ARaids.push_back(std::move(Raid));
        } catch (...) {
            // That volume is dropped.
            NoteAnalyseFailure();
        }
    }
}

// Works in two phases. The first goes through the drives, noting each disk identifier with its
// data start in Found and each volume in Raids. The second builds the layouts, and has to wait
// until all drives are done, because a volume's member may be on a drive examined later than the
// database that names it. The result is true only if at least one layout was added.
bool TRaidAutodetect::DetectWindows(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    TWindowsDrives Found;
    TWindowsRaids Raids;
    try {
        const std::vector<TPhysicalDisk> Disks = PhysicalDisksToExamine(ADrives, DriveNumber);
        if (Disks.empty())
            return false;

        TBytes Buffer;
        for (const TPhysicalDisk& Entry : Disks) {
            try {
                const int32_t Number = Entry.Number;
                const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Number)];
                // A sector size that is not positive is replaced by 512, as it is a divisor and a
                // factor below.
                const int32_t S = ADrives.GetBytesPerSector(&Drive) > 0 ? ADrives.GetBytesPerSector(&Drive) : 512;
                const int64_t Sectors = Drive.SectorsCount;
                // All reads go to the one Buffer that the helpers below share, so each read
                // replaces the previous sector. Values needed later must be taken out first. Only
                // the start is checked against the drive's end here.
                const auto Sector = [&](int64_t ASector, int64_t ACount) {
                    return ASector >= 0 && ASector < Sectors &&
                           ReadWindow(ADrives, Number, ASector, ACount, Buffer, true);
                };
                // The private header at AOffset of the buffer: its table-of-contents distances.
                const auto Header = [&](int64_t AOffset, uint64_t& AFirst, uint64_t& ASecond) {
                    // Without the magic, AFirst and ASecond keep their old values, so callers may
                    // use them only after a true result.
                    if (BigEndian(Buffer, AOffset, 8) != cLdmPrivateHeaderMagic)
                        return false;
                    const std::string GUID =
                        BytesToString(teASCII, Buffer, static_cast<int32_t>(AOffset + cLdmDiskGUID), cLdmDiskGUIDBytes);
                    AFirst = BigEndian(Buffer, AOffset + cLdmFirstTableOfContents, 8);
                    ASecond = BigEndian(Buffer, AOffset + cLdmSecondTableOfContents, 8);
                    // Only the first drive with a given identifier is noted; a second one showing
                    // the same identifier is not used as a member.
                    if (std::none_of(Found.begin(), Found.end(),
                                     [&GUID](const TWindowsDrive& ADrive) { return ADrive.DiskGUID == GUID; }))
                        Found.push_back({Number, Bytes(BigEndian(Buffer, AOffset + cLdmDataStart, 8), S), GUID});
                    return true;
                };
                // The database that a table of contents at ATable points to, from ABase.
                const auto Database = [&](int64_t ATable, int64_t ABase) {
                    if (!Sector(ATable, 1) || BigEndian(Buffer, 0, 8) != cLdmTableOfContentsMagic)
                        return false;
                    // Both values are taken before the next read, which overwrites the table in
                    // the buffer.
                    const uint64_t Position = BigEndian(Buffer, cLdmDatabasePosition, 8);
                    const uint64_t Extent = BigEndian(Buffer, cLdmDatabaseSectors, 8);
                    int64_t Start = 0;
                    if (Position == 0 || Position > uint64_t(INT64_MAX) ||
                        __builtin_add_overflow(ABase, static_cast<int64_t>(Position), &Start) || !Sector(Start, 1))
                        return true;
                    // The whole database as its header gives it, within the table's extent.
                    const uint64_t Last = BigEndian(Buffer, cLdmLastBlock, 4);
                    // The size is (last block + 1) * block size: with last block 9 and blocks of
                    // 128 bytes it is 1280 bytes, which round up to 3 sectors of 512. Last has 32
                    // bits in the file, so adding 1 cannot wrap.
                    const uint64_t Block = BigEndian(Buffer, cLdmBlockSize, 4);
                    // The cap is 2048 sectors, 1 MiB at 512 bytes, and a smaller extent in the
                    // table lowers it. A length that overflows or passes the cap is cut to it, so
                    // damaged numbers cannot cause a huge read.
                    uint64_t Limit = static_cast<uint64_t>(cLdmMaxDatabaseSectors) * static_cast<uint64_t>(S);
                    if (Extent > 0)
                        Limit = std::min(Limit, Bytes(Extent, S));
                    uint64_t Length = 0;
                    if (__builtin_mul_overflow(Last + 1, Block, &Length) || Length > Limit)
                        Length = Limit;
                    // At least one sector, so a stated size of 0 still leaves the sector already
                    // read to be parsed.
                    Length = std::max<uint64_t>(Length, static_cast<uint64_t>(S));
                    const int64_t Count = static_cast<int64_t>((Length + static_cast<uint64_t>(S) - 1) / S);
                    // For a single sector the buffer already holds what is needed. A longer read
                    // is clipped at the end of the drive.
                    if (Count > 1 && !Sector(Start, std::min(Count, Sectors - Start)))
                        return true;
                    TWindowsDB DB;
                    if (ParseWindowsDatabase(Buffer, S, DB))
                        WindowsVolumesToRaids(DB, Raids);
                    return true;
                };

                uint64_t First = 0, Second = 0;
                // On GPT drives the metadata has its own partition: the private header is its last
                // sector, and both the tables and the database are counted forwards from its
                // start.
                if (Entry.Disk.PartitionStyle == cPartitionStyleGPT) {
                    for (const TVolume& Volume : Entry.Disk.Volumes) {
                        // Halving the limit for start and count keeps B + N, and B plus a table
                        // distance, within 64 signed bits. A count of 0 is excluded because B + N
                        // - 1 would then fall before the partition.
                        if (!Volume.PartitionType.Contains(ptLdmMetadata) ||
                            Volume.StartingSector > uint64_t(INT64_MAX / 2) ||
                            Volume.SectorCount > uint64_t(INT64_MAX / 2) || Volume.SectorCount == 0)
                            continue;
                        const int64_t B = static_cast<int64_t>(Volume.StartingSector);
                        const int64_t N = static_cast<int64_t>(Volume.SectorCount);
                        if (!Sector(B + N - 1, 1) || !Header(0, First, Second))
                            continue;
                        // The second table is tried only if there is none at the first distance.
                        for (const uint64_t P : {First, Second}) {
                            if (P <= uint64_t(INT64_MAX / 2) && Database(B + static_cast<int64_t>(P), B))
                                break;
                        }
                    }
                    // A GPT drive is finished here and never takes the path below, where distances
                    // run from the end of the drive.
                    continue;
                }
                // Without GPT the private header is expected in the drive's last sector by its
                // default count. If it is not there, the first 16 sectors are read in one go and
                // tested one by one.
                bool Have = Sector(Drive.DefaultSectorsCount - 1, 1) && Header(0, First, Second);
                if (!Have && Sector(0, cLdmHeaderSectors)) {
                    for (int64_t K = 0; K < cLdmHeaderSectors && !Have; ++K)
                        Have = Header(K * S, First, Second);
                }
                if (!Have)
                    continue;
                for (const uint64_t P : {First, Second}) {
                    if (P >= uint64_t(INT64_MAX / 2))
                        continue;
                    // Here the distances count back from the last sector: on a drive of 1000000
                    // sectors a distance of 2046 leads to sector 997953.
                    const int64_t Table = Sectors - static_cast<int64_t>(P) - 1;
                    // Tested here as well so that a missing table moves on to the second distance,
                    // while a table that is present ends the loop whatever its database gives.
                    if (!Sector(Table, 1) || BigEndian(Buffer, 0, 8) != cLdmTableOfContentsMagic)
                        continue;
                    if (Entry.Disk.Volumes.empty())
                        break;
                    // The database position is relative to the end of the last listed volume, so
                    // this path needs at least one volume and relies on the last entry. The limits
                    // keep the sum of start and count from overflowing.
                    const TVolume& Last = Entry.Disk.Volumes.back();
                    if (Last.StartingSector > uint64_t(INT64_MAX / 2) || Last.SectorCount > uint64_t(INT64_MAX / 2))
                        break;
                    Database(Table, static_cast<int64_t>(Last.StartingSector + Last.SectorCount));
                    break;
                }
            } catch (...) {
                // That drive contributes what it gave.
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }

    bool Result = false;
    for (const TWindowsRaid& Array : Raids) {
        try {
            // Layouts cannot be filled or judged without the global Raid object, so nothing is
            // reported without it.
            if (::Raid == nullptr)
                break;
            TRaidInfo Layout;
            ::Raid->ClearInfo(Layout);
            Layout.Manufacturer = rmWindows;
            Layout.RaidType = Array.RaidType;
            Layout.BlockOrder = Array.BlockOrder;
            Layout.BlockSize = Array.BlockSize;
            Layout.DisksInGroup = Array.DisksInGroup;
            Layout.Name = Array.Name;
            Layout.Size = Array.RaidSize;
            // A missing or refused stripe size is marked as -1, but only for types that have block
            // sizes; for the others 0 stays.
            if (Layout.BlockSize <= 0 && ::Raid->HasBlockSizes(Layout.RaidType))
                Layout.BlockSize = -1;
            for (const TWindowsPartition& Partition : Array.Partitions) {
                // Drive number -1 stands for a member whose drive was not found. It is still
                // added, since the position in Disks is the member's place in the array.
                TRaidDisk Disk{false, -1, 0, 0};
                Disk.Offset = Partition.Offset > uint64_t(INT64_MAX) ? 0 : static_cast<int64_t>(Partition.Offset);
                Disk.Size = Partition.Size > uint64_t(INT64_MAX) ? 0 : static_cast<int64_t>(Partition.Size);
                const auto Drive = std::find_if(Found.begin(), Found.end(), [&Partition](const TWindowsDrive& A) {
                    return A.DiskGUID == Partition.GUID;
                });
                if (Drive != Found.end()) {
                    Disk.DriveNumber = Drive->DriveNumber;
                    uint64_t Offset = 0;
                    // Partition offsets count from the disk's data area, so its start is added to
                    // get a place on the drive: a data start of 63 sectors adds 32256 bytes.
                    if (!__builtin_add_overflow(Partition.Offset, Drive->Offset, &Offset) &&
                        Offset <= uint64_t(INT64_MAX))
                        Disk.Offset = static_cast<int64_t>(Offset);
                }
                Layout.Disks.push_back(Disk);
            }
            // Sector size and status are worked out from the layout, so they come after all disks
            // have been added.
            Layout.BytesPerSector = ::Raid->GetMaximumBytesPerSector(Layout);
            Layout.Status = ::Raid->GetStatus(Layout);
            AppendLayout(RaidsInfo, Layout, "Windows", boBigEndian, std::string(), std::to_string(Array.OndiskRaidType),
                         -1);
            // Set after the layout has been added, so an array that fails on the way does not
            // count as found, and the loop goes on with the next.
            Result = true;
        } catch (...) {
            NoteAnalyseFailure();
        }
    }
    return Result;
}
