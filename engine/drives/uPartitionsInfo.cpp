// Partition tables: style detection, the MBR and its extended chains, the GPT with the header
// search and the backup header, Apple partition maps, the IPStor description, and the records of
// whole disks built from them.
#include "uPartitionsInfo.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

TPartitionsInfo PartitionsInfoInstance;

// MBR and EBR sector: four 16-byte entries, then the 55 AA signature.
constexpr int64_t cMBRFirstEntry = 446;
// Four entries of 16 bytes from 446 end at 510, exactly where the signature begins.
constexpr int64_t cMBREntrySize = 16;
constexpr int32_t cMBREntryCount = 4;
constexpr int64_t cMBRSignature = 510;
constexpr int64_t cMBRMinimumSector = 512;
constexpr int64_t cMBRBootIndicator = 0;
constexpr int64_t cMBRStartingHead = 1;
constexpr int64_t cMBRStartingCylAndSect = 2;
constexpr int64_t cMBRSystemIndicator = 4;
constexpr int64_t cMBREndingHead = 5;
constexpr int64_t cMBREndingCylAndSect = 6;
constexpr int64_t cMBRStartingSector = 8;
constexpr int64_t cMBRNumberOfSects = 12;
constexpr uint8_t cMBRActive = 0x80;
constexpr uint8_t cMBRExtended = 0x05;
constexpr uint8_t cMBRExtendedLBA = 0x0F;
constexpr uint8_t cMBRProtective = 0xEE;
// The type byte and start of the first entry, where a protective MBR announces its GPT header.
constexpr int64_t cMBRFirstType = cMBRFirstEntry + cMBRSystemIndicator;
// With the numbers above, the type byte lies at 446 + 4 = 450 and the start sector at 446 + 8 =
// 454.
constexpr int64_t cMBRFirstStart = cMBRFirstEntry + cMBRStartingSector;
// An extended chain ends after this many tables or links in a row (the tables read are also
// remembered, so a chain that leads back to one of them ends at once).
constexpr int32_t cMaxMBRTables = 256;

// GPT header (UEFI specification, "GPT Header"): the fields read.
constexpr int64_t cGPTHeaderBytes = 92;
constexpr int64_t cGPTHeaderSize = 12;
constexpr int64_t cGPTReserved = 20;
constexpr int64_t cGPTMyLBA = 24;
constexpr int64_t cGPTAlternateLBA = 32;
constexpr int64_t cGPTPartitionEntryLBA = 72;
constexpr int64_t cGPTNumberOfPartitionEntries = 80;
constexpr int64_t cGPTSizeOfPartitionEntry = 84;
// The two limits reject sectors that are not headers, since the signature is not consulted. The
// entry size limit also bounds the offsets computed in ReadGPTEntryArray.
constexpr uint32_t cGPTMaxHeaderSize = 4096;
constexpr uint32_t cGPTMaxEntrySize = 4096;
// GPT partition entry.
constexpr int64_t cGPTEntryBytes = 128;
constexpr int64_t cGPTEntryType = 0;
constexpr int64_t cGPTEntryId = 16;
constexpr int64_t cGPTEntryStartingLBA = 32;
constexpr int64_t cGPTEntryEndingLBA = 40;
constexpr int64_t cGPTEntryAttributes = 48;
constexpr int64_t cGPTEntryName = 56;
// The header search: sectors up to this one, for at most this long.
constexpr uint64_t cGPTLastSearchSector = 1024;
// The time is checked between sectors, so one slow read can exceed it.
constexpr int64_t cGPTSearchMilliseconds = 2000;

// Apple partition map (Inside Macintosh: Devices, "Partition Map"), big-endian.
constexpr uint32_t cAPMDriverSignature = 0x4552; // "ER"
constexpr uint32_t cAPMEntrySignature = 0x504D;  // "PM"
constexpr int64_t cAPMBlockSize = 2;
constexpr int64_t cAPMMapEntries = 4;
constexpr int64_t cAPMStartBlock = 8;
constexpr int64_t cAPMBlockCount = 12;
constexpr int64_t cAPMType = 48;
constexpr int64_t cAPMTypeLength = 32;
constexpr uint32_t cAPMMinimumBlockSize = 512;
// Bounds the read in ReadAPMVolumes to 65 blocks, as block 0 comes in addition to the entries.
constexpr uint32_t cAPMMaxEntries = 64;

// IPStor description: its tag at byte 512, its lines from byte 1024 to the end of sector 3.
constexpr int64_t cIPStorTag = 512;
// Exactly the length of "<IPStorPartition", so whatever follows the tag name is not compared.
constexpr int64_t cIPStorTagLength = 16;
constexpr int64_t cIPStorText = 1024;
constexpr int64_t cIPStorSectors = 4;

// Style detection reads the first 16 sectors.
constexpr int64_t cStyleSectors = 16;

// Reads ACount sectors from ASector of the drive (its own numbering) into ABuffer, sized here.
// False when the buffer cannot be had or the read gives nothing.
bool ReadDrive(PDriveInfo ADriveInfo, uint64_t ASector, int64_t ACount, TBytes& ABuffer)
{
    // The sector number often comes straight from the disk, so a value that does not fit the
    // signed arithmetic below is refused here.
    if (ADriveInfo == nullptr || General == nullptr || Drives == nullptr || ACount <= 0 ||
        ASector > uint64_t(INT64_MAX))
        return false;
    const int64_t B = Drives->GetBytesPerSector(ADriveInfo);
    int64_t Length = 0;
    int64_t First = 0;
    // Both the byte length and the shift by the drive's FirstSector are checked, because damaged
    // tables can supply sector numbers close to the limit.
    if (__builtin_mul_overflow(ACount, B, &Length) ||
        __builtin_add_overflow(ADriveInfo->FirstSector, static_cast<int64_t>(ASector), &First))
        return false;
    if (!SetBytesLength(ABuffer, Length))
        return false;
    // A short read then leaves zeros behind it rather than old data, and zeros parse as unused
    // entries.
    std::fill(ABuffer.begin(), ABuffer.end(), uint8_t(0));
    // Any sector read counts as success, so callers may get a buffer of full length that is only
    // partly filled from the drive.
    return General->ReadSectors(ADriveInfo, First, ACount, ABuffer.data(), true) > 0;
}

// AOffset is the start of a 16-byte entry. The multi-byte fields are read without naming a byte
// order, unlike those of the Apple map, which ask for boBigEndian.
TMBRStructure ReadMBREntry(const TBytes& ABuffer, int64_t AOffset)
{
    TMBRStructure Entry;
    Entry.BootIndicator = static_cast<uint8_t>(GetUIntFromBytes(ABuffer, AOffset + cMBRBootIndicator, 1));
    Entry.StartingHead = static_cast<uint8_t>(GetUIntFromBytes(ABuffer, AOffset + cMBRStartingHead, 1));
    Entry.StartingCylAndSect = static_cast<uint16_t>(GetUIntFromBytes(ABuffer, AOffset + cMBRStartingCylAndSect, 2));
    Entry.SystemIndicator = static_cast<uint8_t>(GetUIntFromBytes(ABuffer, AOffset + cMBRSystemIndicator, 1));
    Entry.EndingHead = static_cast<uint8_t>(GetUIntFromBytes(ABuffer, AOffset + cMBREndingHead, 1));
    Entry.EndingCylAndSect = static_cast<uint16_t>(GetUIntFromBytes(ABuffer, AOffset + cMBREndingCylAndSect, 2));
    Entry.StartingSector = static_cast<uint32_t>(GetUIntFromBytes(ABuffer, AOffset + cMBRStartingSector, 4));
    Entry.NumberOfSects = static_cast<uint32_t>(GetUIntFromBytes(ABuffer, AOffset + cMBRNumberOfSects, 4));
    return Entry;
}

// The caller makes sure that 128 bytes are available from AOffset. Both GUIDs are kept in their
// on-disk byte order, and GPTTypeToString does the reordering when text is needed.
TGPTRecord ReadGPTRecord(const TBytes& ABuffer, int64_t AOffset)
{
    TGPTRecord Record;
    for (size_t I = 0; I < Record.PartitionType.size(); ++I) {
        Record.PartitionType[I] =
            static_cast<uint8_t>(GetUIntFromBytes(ABuffer, AOffset + cGPTEntryType + static_cast<int64_t>(I), 1));
        Record.PartitionId[I] =
            static_cast<uint8_t>(GetUIntFromBytes(ABuffer, AOffset + cGPTEntryId + static_cast<int64_t>(I), 1));
    }
    Record.StartingLBA = GetUIntFromBytes(ABuffer, AOffset + cGPTEntryStartingLBA, 8);
    Record.EndingLBA = GetUIntFromBytes(ABuffer, AOffset + cGPTEntryEndingLBA, 8);
    Record.Attributes = GetUIntFromBytes(ABuffer, AOffset + cGPTEntryAttributes, 8);
    for (size_t I = 0; I < Record.Name.size(); ++I)
        Record.Name[I] =
            static_cast<uint8_t>(GetUIntFromBytes(ABuffer, AOffset + cGPTEntryName + static_cast<int64_t>(I), 1));
    return Record;
}

// The drive's sector count for comparisons with on-disk sector numbers (a negative count
// compares as 0 where the rules ask for "not beyond").
uint64_t SectorsOf(const TDriveInfo* ADriveInfo)
{
    return ADriveInfo->SectorsCount > 0 ? static_cast<uint64_t>(ADriveInfo->SectorsCount) : 0;
}

// Holds only what is needed to judge a header and find its entries. ReadGPTHeader fills it before
// judging, so after a false result it contains the rejected values.
struct TGPTHeader
{
    uint32_t HeaderSize = 0;
    uint32_t Reserved = 0;
    uint64_t MyLBA = 0;
    uint64_t AlternateLBA = 0;
    uint64_t PartitionEntryLBA = 0;
    uint32_t NumberOfPartitionEntries = 0;
    uint32_t SizeOfPartitionEntry = 0;
};

bool ReadGPTHeader(PDriveInfo ADriveInfo, uint64_t ASector, TGPTHeader& AHeader)
{
    TBytes Sector;
    if (!ReadDrive(ADriveInfo, ASector, 1, Sector))
        return false;
    Sector.resize(std::min<size_t>(Sector.size(), cGPTHeaderBytes));
    AHeader.HeaderSize = static_cast<uint32_t>(GetUIntFromBytes(Sector, cGPTHeaderSize, 4));
    AHeader.Reserved = static_cast<uint32_t>(GetUIntFromBytes(Sector, cGPTReserved, 4));
    AHeader.MyLBA = GetUIntFromBytes(Sector, cGPTMyLBA, 8);
    AHeader.AlternateLBA = GetUIntFromBytes(Sector, cGPTAlternateLBA, 8);
    AHeader.PartitionEntryLBA = GetUIntFromBytes(Sector, cGPTPartitionEntryLBA, 8);
    AHeader.NumberOfPartitionEntries = static_cast<uint32_t>(GetUIntFromBytes(Sector, cGPTNumberOfPartitionEntries, 4));
    AHeader.SizeOfPartitionEntry = static_cast<uint32_t>(GetUIntFromBytes(Sector, cGPTSizeOfPartitionEntry, 4));
    // Neither the signature nor the checksums are required: damaged headers still lead to their
    // entries.
    if (AHeader.HeaderSize < 1 || AHeader.HeaderSize > cGPTMaxHeaderSize || AHeader.PartitionEntryLBA == 0 ||
        AHeader.NumberOfPartitionEntries == 0 || AHeader.SizeOfPartitionEntry < 1 ||
        AHeader.SizeOfPartitionEntry > cGPTMaxEntrySize)
        return false;
    // Without a signature check, an unusual header size needs more evidence: the reserved field
    // must be zero and the entries must start within a drive of known size. A size of 96 with
    // entries at sector 2 of 1000 passes if the reserved field is 0.
    if (AHeader.HeaderSize != cGPTHeaderBytes) {
        if (AHeader.Reserved != 0 || ADriveInfo->SectorsCount < 0 ||
            AHeader.PartitionEntryLBA > static_cast<uint64_t>(ADriveInfo->SectorsCount))
            return false;
    }
    return true;
}

// The entries of the array of N sectors from ASector that have both LBAs, up to the first that
// starts beyond the drive.
bool ReadGPTEntryArray(PDriveInfo ADriveInfo, const TGPTHeader& AHeader, uint64_t ASector, int64_t ASectors,
                       TGPTRecords& AEntries)
{
    // Each attempt starts empty, so entries from one location do not mix with those from another.
    AEntries.clear();
    TBytes Buffer;
    if (!ReadDrive(ADriveInfo, ASector, ASectors, Buffer))
        return false;
    const int64_t Length = static_cast<int64_t>(Buffer.size());
    // The 64-bit counter makes the offset product 64-bit too. A count near 2^32 with entries of
    // 4096 bytes would overflow 32 bits.
    for (uint64_t I = 0; I < AHeader.NumberOfPartitionEntries; ++I) {
        const uint64_t Offset = I * AHeader.SizeOfPartitionEntry;
        // Stops at the first entry that does not fit completely. In 16384 bytes with 128-byte
        // entries, entry 127 ends exactly at the limit and entry 128 is refused.
        if (Offset + cGPTEntryBytes > static_cast<uint64_t>(Length))
            break;
        TGPTRecord Record = ReadGPTRecord(Buffer, static_cast<int64_t>(Offset));
        if (Record.StartingLBA > SectorsOf(ADriveInfo))
            break;
        // An unused slot has zero sector numbers. It is skipped without ending the loop, because
        // used entries may follow it.
        if (Record.StartingLBA != 0 && Record.EndingLBA != 0)
            AEntries.push_back(Record);
    }
    // An array without usable entries counts as a failure, which makes ReadGPTEntries try its next
    // location.
    return !AEntries.empty();
}

// Looks for the entry array in up to three places: where the header says, right after the header's
// own sector, and right after the alternate header. The first place with a usable entry wins.
TGPTRecords ReadGPTEntries(PDriveInfo ADriveInfo, const TGPTHeader& AHeader)
{
    TGPTRecords Entries;
    const int64_t B = Drives->GetBytesPerSector(ADriveInfo);
    // The product is 32-bit, as the fields are.
    const uint32_t Bytes = AHeader.NumberOfPartitionEntries * AHeader.SizeOfPartitionEntry;
    // Rounds up to whole sectors. 128 entries of 128 bytes are 16384 bytes, which makes 32 sectors
    // of 512.
    const int64_t Sectors = (static_cast<int64_t>(Bytes) + B - 1) / B;
    // This bounds the buffer: with 512-byte sectors at most 512 of them, or 256 KiB, are read. A
    // 32-bit product that wraps to 0 gives no sectors and ends here as well.
    if (Sectors < 1 || Sectors > B)
        return Entries;
    if (ReadGPTEntryArray(ADriveInfo, AHeader, AHeader.PartitionEntryLBA, Sectors, Entries))
        return Entries;
    // Skipped when it would repeat the first read, as with a header at sector 1 whose entries
    // start at sector 2.
    if (AHeader.PartitionEntryLBA != AHeader.MyLBA + 1 &&
        ReadGPTEntryArray(ADriveInfo, AHeader, AHeader.MyLBA + 1, Sectors, Entries))
        return Entries;
    // For a backup header that names sector 1 as its alternate, this reads from sector 2, behind
    // the primary header.
    if (AHeader.PartitionEntryLBA != AHeader.AlternateLBA + 1)
        ReadGPTEntryArray(ADriveInfo, AHeader, AHeader.AlternateLBA + 1, Sectors, Entries);
    return Entries;
}

// Only an equal start together with an equal length is a duplicate. Volumes that merely overlap
// are kept side by side.
bool HasVolume(const TVolumes& AVolumes, uint64_t AStart, uint64_t ACount)
{
    return std::any_of(AVolumes.begin(), AVolumes.end(), [AStart, ACount](const TVolume& AVolume) {
        return AVolume.StartingSector == AStart && AVolume.SectorCount == ACount;
    });
}

// The GPT type GUIDs that carry partition kinds, as their text reads.
struct TGPTKind
{
    const char* Type;
    TPartitionTypes Kinds;
};
// GPTPartitionKinds compares exactly, so a new row needs the braces and upper-case digits that
// GPTTypeToString produces.
const TGPTKind GPTKinds[] = {
    {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", {ptEFI}},
    {"{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}", {ptReserved}},
    {"{5808C8AA-7E8F-42E0-85D2-E1E90434CFB3}", {ptLdmMetadata}},
    {"{AF9B60A0-1431-4F62-BC68-3311714A69AD}", {ptPrimary, ptLdmData}},
    {"{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}", {ptRecovery}},
    {"{52414944-0000-11AA-AA11-00306543ECAC}", {ptPrimary, ptAppleRaid}},
    {"{52414944-5F4F-11AA-AA11-00306543ECAC}", {ptPrimary, ptAppleRaid}},
};

// Stops at the first zero byte or after ALength bytes, so a field that fills its whole width needs
// no terminator.
std::string Text(const TBytes& ABuffer, int64_t AOffset, int64_t ALength)
{
    std::string Result;
    for (int64_t I = 0; I < ALength; ++I) {
        const char Character = static_cast<char>(GetUIntFromBytes(ABuffer, AOffset + I, 1));
        if (Character == '\0')
            break;
        Result.push_back(Character);
    }
    return Result;
}

bool StartsWithIgnoringCase(const std::string& AText, const std::string& APrefix)
{
    return AText.size() >= APrefix.size() && SameTextAscii(AText.substr(0, APrefix.size()), APrefix);
}

} // namespace

TPartitionsInfo* PartitionsInfo = &PartitionsInfoInstance;

// Bytes 28 73 2A C1 1F F8 D2 11 BA 4B 00 A0 C9 3E C9 3B become
// {C12A7328-F81F-11D2-BA4B-00A0C93EC93B}.
std::string GPTTypeToString(const TUUID& AType)
{
    // The first three fields are stored little-endian, the last two as bytes.
    static const int Order[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
    static const char Digits[] = "0123456789ABCDEF";
    std::string Result = "{";
    for (int Index : Order) {
        // A negative index marks the place of a dash and does not refer to a byte.
        if (Index < 0) {
            Result.push_back('-');
            continue;
        }
        Result.push_back(Digits[AType[static_cast<size_t>(Index)] >> 4]);
        Result.push_back(Digits[AType[static_cast<size_t>(Index)] & 0x0F]);
    }
    Result.push_back('}');
    return Result;
}

TPartitionTypes GPTPartitionKinds(const TUUID& AType)
{
    const std::string Type = GPTTypeToString(AType);
    for (const TGPTKind& Kind : GPTKinds) {
        if (Type == Kind.Type)
            return Kind.Kinds;
    }
    // A type missing from the table is treated as an ordinary primary partition.
    return {ptPrimary};
}

bool GetTagAttribute(const std::string& ALine, const std::string& AName, std::string& AValue)
try {
    const std::string Wanted = LowerCaseAscii(AName) + "=\"";
    // The search runs in a lower-case copy, but the value is cut from the original line so that it
    // keeps its case. This relies on both having the same length.
    const std::string Line = LowerCaseAscii(ALine);
    const size_t Found = Line.find(Wanted);
    if (Found == std::string::npos)
        return false;
    const size_t Start = Found + Wanted.size();
    const size_t End = ALine.find('"', Start);
    // Without a closing quote the value runs to the end of the line. A blank value is stored as
    // empty text and reported as not found.
    AValue = TrimText(ALine.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
    return !AValue.empty();
} catch (...) {
    return false;
}

bool GetTagInt64Attribute(const std::string& ALine, const std::string& AName, int64_t& AValue)
try {
    std::string Value;
    if (!GetTagAttribute(ALine, AName, Value))
        return false;
    size_t Used = 0;
    const long long Number = std::stoll(Value, &Used, 10);
    // The whole value must be a number: for "12a" only two of three characters are used, so it is
    // refused. Text without digits or out of range makes stoll throw. In these cases AValue keeps
    // its old content.
    if (Used != Value.size())
        return false;
    AValue = Number;
    return true;
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Style and volumes
// ---------------------------------------------------------------------------------------------

uint8_t TPartitionsInfo::DetectPartitionStyle(PDriveInfo ADriveInfo, uint64_t& AGPTHeaderSector,
                                              uint32_t& AAPMEntryCount, uint32_t& AAPMBlockSize)
try {
    // Only this output is reset. The two Apple outputs are written just when a driver descriptor
    // is found, so callers initialise them.
    AGPTHeaderSector = 0;
    TBytes Buffer;
    if (!ReadDrive(ADriveInfo, 0, cStyleSectors, Buffer))
        return cPartitionStyleRaw;

    // The order of the tests decides when a disk matches several: Apple map, IPStor, GPT, then
    // MBR. A driver descriptor without a map entry behind it falls through to the later tests.
    if (GetUIntFromBytes(Buffer, 0, 2, boBigEndian) == cAPMDriverSignature) {
        uint32_t BlockSize = static_cast<uint32_t>(GetUIntFromBytes(Buffer, cAPMBlockSize, 2, boBigEndian));
        // A descriptor that states a block size of 0 is read as having 512-byte blocks, so the map
        // entry is not looked for inside block 0.
        BlockSize = std::max(BlockSize, cAPMMinimumBlockSize);
        AAPMBlockSize = BlockSize;
        // The first map entry sits in block 1. Either its signature or a type beginning with
        // "Apple" is enough, so an entry with one of them damaged is still recognised.
        if (GetUIntFromBytes(Buffer, BlockSize, 2, boBigEndian) == cAPMEntrySignature ||
            Text(Buffer, BlockSize + cAPMType, 5) == "Apple") {
            AAPMEntryCount =
                std::min(static_cast<uint32_t>(GetUIntFromBytes(Buffer, BlockSize + cAPMMapEntries, 4, boBigEndian)),
                         cAPMMaxEntries);
            return cPartitionStyleAPM;
        }
    }

    if (SameTextAscii(TrimText(Text(Buffer, cIPStorTag, cIPStorTagLength)), "<IPStorPartition"))
        return cPartitionStyleIPStor;

    // Only the first entry is examined. A table with the protective type in a later entry goes on
    // to the MBR test.
    if (GetUIntFromBytes(Buffer, cMBRFirstType, 1) == cMBRProtective) {
        AGPTHeaderSector = GetUIntFromBytes(Buffer, cMBRFirstStart, 4);
        return cPartitionStyleGPT;
    }

    for (int32_t I = 0; I < cMBREntryCount; ++I) {
        const TMBRStructure Entry = ReadMBREntry(Buffer, cMBRFirstEntry + I * cMBREntrySize);
        // One entry with both a start and a length is enough. The 55 AA signature is not required
        // at this point.
        if (Entry.StartingSector != 0 && Entry.NumberOfSects != 0)
            return cPartitionStyleMBR;
    }
    return cPartitionStyleRaw;
} catch (...) {
    return cPartitionStyleRaw;
}

TVolumes TPartitionsInfo::GetVolumes(PDriveInfo ADriveInfo)
{
    TVolumes Result;
    try {
        if (ADriveInfo == nullptr)
            return Result;
        // Stays 0 unless a protective entry announces a header, so on a raw disk the search begins
        // at sector 0.
        uint64_t GPTHeader = 0;
        uint32_t APMCount = 0;
        uint32_t APMBlockSize = 0;
        const uint8_t Style = DetectPartitionStyle(ADriveInfo, GPTHeader, APMCount, APMBlockSize);
        switch (Style) {
        case cPartitionStyleMBR:
            ReadMBRVolumes(ADriveInfo, 0, 0, Result);
            break;
        case cPartitionStyleAPM:
            ReadAPMVolumes(ADriveInfo, APMBlockSize, APMCount, Result);
            break;
        case cPartitionStyleIPStor:
            ReadIPStorVolumes(ADriveInfo, Result);
            break;
        case cPartitionStyleGPT:
        case cPartitionStyleRaw: {
            // The announced header first, then the sectors after it up to 1024, then the backup
            // header at the last sector.
            const auto Start = std::chrono::steady_clock::now();
            // An entry that ends before it starts gives a wrapped count: start 200 and end 99 give
            // -100, whose top bit is set. A start with the top bit set is equally impossible.
            const auto Negative = [](const TVolume& AVolume) {
                return (AVolume.StartingSector >> 63) != 0 || (AVolume.SectorCount >> 63) != 0;
            };
            uint64_t Sector = GPTHeader;
            // The test comes last so that the announced header is tried once even beyond the
            // search limit. With sector 5000 announced, that sector is read, the loop ends, and
            // the backup header is next.
            do {
                // One impossible volume discredits the header, so everything it gave is dropped
                // and the search goes on.
                if (ReadGPTVolumes(ADriveInfo, Result, Sector) && std::any_of(Result.begin(), Result.end(), Negative))
                    Result.clear();
                ++Sector;
                if (Sector > cGPTLastSearchSector)
                    break;
                ProcessMessages();
                const auto Elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
                if (Elapsed.count() > cGPTSearchMilliseconds)
                    break;
            } while (Result.empty());
            // The last sector can only be found when the drive's size is known. A drive of 1000
            // sectors has its backup header at 999.
            if (Result.empty() && ADriveInfo->SectorsCount > 0) {
                if (ReadGPTVolumes(ADriveInfo, Result, static_cast<uint64_t>(ADriveInfo->SectorsCount - 1)) &&
                    std::any_of(Result.begin(), Result.end(), Negative))
                    Result.clear();
            }
            break;
        }
        default:
            break;
        }
    } catch (...) {
        // What was collected so far stands.
        NoteAnalyseFailure();
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// MBR
// ---------------------------------------------------------------------------------------------

bool TPartitionsInfo::IsMBRSector(const TBytes& ABuffer, int64_t AOffset)
try {
    if (GetUIntFromBytes(ABuffer, AOffset + cMBRSignature, 1) != 0x55 ||
        GetUIntFromBytes(ABuffer, AOffset + cMBRSignature + 1, 1) != 0xAA)
        return false;
    if (Drives == nullptr)
        return true;
    TFileSystem FileSystem = fsUnknown;
    // Boot sectors of file systems carry the same signature, so a sector in which IsPartition
    // recognises a partition is not taken for a partition table.
    return !Drives->IsPartition(ABuffer, AOffset, static_cast<int32_t>(cMBRMinimumSector), FileSystem, false, {});
} catch (...) {
    return false;
}

// ATable is the sector the entry was read from, so the check judges the table and not the
// partition's contents. A drive with a negative sector count requires that check for every entry.
void TPartitionsInfo::AddMBRVolume(PDriveInfo ADriveInfo, const TBytes& ATable, const TVolume& AVolume,
                                   TVolumes& AVolumes)
{
    // A partition that claims to lie beyond the drive counts only in a sector that is plainly a
    // partition table (a FAT boot sector's stray bytes are not).
    if ((ADriveInfo->SectorsCount < 0 || static_cast<uint64_t>(ADriveInfo->SectorsCount) < AVolume.StartingSector) &&
        !IsMBRSector(ATable, 0))
        return;
    if (HasVolume(AVolumes, AVolume.StartingSector, AVolume.SectorCount))
        return;
    AVolumes.push_back(AVolume);
}

// Called with 0 for both sectors, this starts at the disk's first sector. A base of 0 means that
// no extended partition has been met yet. Volumes added before an exception remain in AVolumes.
void TPartitionsInfo::ReadMBRVolumes(PDriveInfo ADriveInfo, uint32_t AExtendedBase, uint32_t ATableSector,
                                     TVolumes& AVolumes)
try {
    if (ADriveInfo == nullptr)
        return;
    std::set<uint32_t> Seen;
    ReadMBRTable(ADriveInfo, AExtendedBase, ATableSector, AVolumes, Seen, 0);
} catch (...) {
    NoteAnalyseFailure();
}

void TPartitionsInfo::ReadMBRTable(PDriveInfo ADriveInfo, uint32_t AExtendedBase, uint32_t ATableSector,
                                   TVolumes& AVolumes, std::set<uint32_t>& ASeen, int32_t ADepth)
{
    // The limits are tested before the insert, and a failed insert means this table was already
    // read. Recursion therefore ends on loops, on deep chains and on tables with many links.
    if (ADepth >= cMaxMBRTables || static_cast<int32_t>(ASeen.size()) >= cMaxMBRTables ||
        !ASeen.insert(ATableSector).second)
        return;
    TBytes Table;
    if (!ReadDrive(ADriveInfo, ATableSector, 1, Table) || static_cast<int64_t>(Table.size()) < cMBRMinimumSector)
        return;
    for (int32_t I = 0; I < cMBREntryCount; ++I) {
        const TMBRStructure Entry = ReadMBREntry(Table, cMBRFirstEntry + I * cMBREntrySize);
        if (Entry.SystemIndicator == 0)
            continue;
        // With an extended partition at 2048, a link of 1000 leads to the table at 3048, and a
        // link of 5000 found there leads to 7048, not 8048.
        if (Entry.SystemIndicator == cMBRExtended || Entry.SystemIndicator == cMBRExtendedLBA) {
            // The first extended partition fixes the base of the chain; every later link is
            // relative to it. Sums are 32-bit, as the fields are.
            if (AExtendedBase == 0)
                ReadMBRTable(ADriveInfo, Entry.StartingSector, Entry.StartingSector, AVolumes, ASeen, ADepth + 1);
            else
                ReadMBRTable(ADriveInfo, AExtendedBase, AExtendedBase + Entry.StartingSector, AVolumes, ASeen,
                             ADepth + 1);
            // An extended entry is only a container and does not become a volume itself.
            continue;
        }
        TVolume Volume;
        // A partition's start is relative to the table that lists it, unlike the links. An entry
        // with start 63 in the table at 3048 begins at 3111.
        Volume.StartingSector = static_cast<uint32_t>(ATableSector + Entry.StartingSector);
        Volume.SectorCount = Entry.NumberOfSects;
        Volume.MBRRecord.RelativeSector = ATableSector;
        Volume.MBRRecord.Structure = Entry;
        if (Entry.BootIndicator == cMBRActive)
            Volume.PartitionType.Include(ptBoot);
        // Only the table in sector 0 lists primary partitions; those found through the chain are
        // logical.
        Volume.PartitionType.Include(ATableSector == 0 ? ptPrimary : ptLogical);
        AddMBRVolume(ADriveInfo, Table, Volume, AVolumes);
    }
}

// ---------------------------------------------------------------------------------------------
// GPT, Apple partition map, IPStor
// ---------------------------------------------------------------------------------------------

bool TPartitionsInfo::ReadGPTVolumes(PDriveInfo ADriveInfo, TVolumes& AVolumes, uint64_t AHeaderSector)
try {
    if (ADriveInfo == nullptr)
        return false;
    TGPTHeader Header;
    if (!ReadGPTHeader(ADriveInfo, AHeaderSector, Header))
        return false;
    // Reports whether something new was added. A readable header whose volumes are all known
    // already gives false.
    bool Added = false;
    for (const TGPTRecord& Entry : ReadGPTEntries(ADriveInfo, Header)) {
        if (Entry.StartingLBA > SectorsOf(ADriveInfo))
            continue;
        // Both ends are inclusive, so 2048 to 4095 makes 2048 sectors. An end before the start
        // wraps, and GetVolumes discards such a result.
        const uint64_t Count = Entry.EndingLBA - Entry.StartingLBA + 1;
        if (HasVolume(AVolumes, Entry.StartingLBA, Count))
            continue;
        TVolume Volume;
        Volume.StartingSector = Entry.StartingLBA;
        Volume.SectorCount = Count;
        Volume.GPTRecord = Entry;
        Volume.PartitionType = GPTPartitionKinds(Entry.PartitionType);
        AVolumes.push_back(Volume);
        Added = true;
    }
    return Added;
} catch (...) {
    return false;
}

void TPartitionsInfo::ReadAPMVolumes(PDriveInfo ADriveInfo, uint32_t ABlockSize, uint32_t AEntryCount,
                                     TVolumes& AVolumes)
try {
    if (ADriveInfo == nullptr || AEntryCount == 0 || ABlockSize == 0)
        return;
    const int64_t B = Drives->GetBytesPerSector(ADriveInfo);
    // Converts map blocks to drive sectors: blocks of 2048 bytes on 512-byte sectors give 4. The
    // minimum of 1 keeps the read length and the volume positions from becoming zero.
    const int64_t PerBlock = std::max<int64_t>(1, ABlockSize / B);
    // Block 0 holds the driver descriptor, so three map entries need four blocks.
    const int64_t Blocks = static_cast<int64_t>(AEntryCount) + 1;
    TBytes Buffer;
    if (!ReadDrive(ADriveInfo, 0, Blocks * PerBlock, Buffer))
        return;
    // Room for every map block also when a block is smaller than a sector.
    if (static_cast<int64_t>(Buffer.size()) < Blocks * ABlockSize && !SetBytesLength(Buffer, Blocks * ABlockSize))
        return;
    for (uint32_t I = 1; I <= AEntryCount; ++I) {
        const int64_t Entry = static_cast<int64_t>(ABlockSize) * I;
        // The same evidence as in DetectPartitionStyle. A block that fails is skipped and does not
        // end the map.
        if (GetUIntFromBytes(Buffer, Entry, 2, boBigEndian) != cAPMEntrySignature &&
            Text(Buffer, Entry + cAPMType, 5) != "Apple")
            continue;
        TVolume Volume;
        // Positions in the map count blocks. A start of 16 with 4 sectors per block becomes sector
        // 64.
        Volume.StartingSector = GetUIntFromBytes(Buffer, Entry + cAPMStartBlock, 4, boBigEndian) * PerBlock;
        Volume.SectorCount = GetUIntFromBytes(Buffer, Entry + cAPMBlockCount, 4, boBigEndian) * PerBlock;
        // Upper case makes the comparisons below independent of how the type is written. An entry
        // of another type is still added, with its partition type left at the default.
        const std::string Type = UpperCaseAscii(TrimText(Text(Buffer, Entry + cAPMType, cAPMTypeLength)));
        if (Type == "APPLE_BOOT")
            Volume.PartitionType = {ptBoot};
        else if (Type == "APPLE_BOOT_RAID")
            Volume.PartitionType = {ptBoot, ptAppleRaid};
        else if (Type == "APPLE_RAID")
            Volume.PartitionType = {ptAppleRaid};
        AVolumes.push_back(Volume);
    }
} catch (...) {
    NoteAnalyseFailure();
}

void TPartitionsInfo::ReadIPStorVolumes(PDriveInfo ADriveInfo, TVolumes& AVolumes)
try {
    if (ADriveInfo == nullptr)
        return;
    TBytes Buffer;
    // The result is not needed: a read that gives nothing leaves a buffer of zeros, whose text is
    // empty and yields no volumes.
    ReadDrive(ADriveInfo, 0, cIPStorSectors, Buffer);
    if (static_cast<int64_t>(Buffer.size()) <= cIPStorText)
        return;
    std::string Description(Buffer.begin() + cIPStorText, Buffer.end());
    // The description ends at the first zero byte, so what follows in the sectors is not parsed as
    // lines.
    const size_t Nul = Description.find('\0');
    if (Nul != std::string::npos)
        Description.resize(Nul);
    for (const std::string& Line : SplitLines(TrimText(Description))) {
        if (!StartsWithIgnoringCase(Line, "<DynamicDiskSegment"))
            continue;
        int64_t First = 0;
        int64_t Last = 0;
        // Both numbers are required, and the unsigned comparison keeps the sector count below from
        // being zero or wrapping.
        if (!GetTagInt64Attribute(Line, "firstSector", First) || !GetTagInt64Attribute(Line, "lastSector", Last) ||
            static_cast<uint64_t>(First) >= static_cast<uint64_t>(Last))
            continue;
        TVolume Volume;
        Volume.StartingSector = static_cast<uint64_t>(First);
        Volume.SectorCount = static_cast<uint64_t>(Last) - static_cast<uint64_t>(First);
        std::string Name;
        if (GetTagAttribute(Line, "deviceName", Name))
            Volume.Caption = Name;
        AVolumes.push_back(Volume);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Whole disks
// ---------------------------------------------------------------------------------------------

bool TPartitionsInfo::GetPhysicalDriveInfo(PDriveInfo ADriveInfo, int64_t ASize, int32_t ABytesPerSector,
                                           bool ARemovable, TPhysicalDrive& ADrive)
try {
    // The record is reset first, so callers have to fill in Drive and DriveNumber after this call.
    ADrive = TPhysicalDrive();
    if (ADriveInfo == nullptr)
        return false;
    // The geometry must be in place before GetVolumes, since sector reads and range checks use it.
    // It is written into the caller's record, so GetPhysicalDrive passes a copy.
    ADriveInfo->BytesPerSector = ABytesPerSector;
    // Avoids dividing by zero; the sector count already in the record then stays.
    if (ABytesPerSector > 0)
        ADriveInfo->SectorsCount = ASize / ABytesPerSector;
    ADrive.Removable = ARemovable;
    ADrive.BytesPerSector = ABytesPerSector;
    ADrive.DiskSize = ASize;
    ADrive.Volumes = GetVolumes(ADriveInfo);
    uint64_t GPTHeader = 0;
    uint32_t APMCount = 0;
    uint32_t APMBlockSize = 0;
    // GetVolumes determines the style for itself but returns only the volumes, so it is determined
    // again for the record.
    ADrive.PartitionStyle = DetectPartitionStyle(ADriveInfo, GPTHeader, APMCount, APMBlockSize);
    // Volumes of a disk without a recognised style came from a GPT header found by the search.
    if (ADrive.PartitionStyle == cPartitionStyleRaw && !ADrive.Volumes.empty())
        ADrive.PartitionStyle = cPartitionStyleGPT;
    return true;
} catch (...) {
    return false;
}

bool TPartitionsInfo::GetPhysicalDrive(PDriveInfo ADriveInfo, TPhysicalDrive& AResult)
try {
    if (ADriveInfo == nullptr || Drives == nullptr)
        return false;
    TDriveInfo Copy;
    Drives->CopyInfo(*ADriveInfo, Copy);
    // The copy is presented as a whole disk, whatever kind of drive the caller's record describes.
    Copy.DriveTypes.Include(dtPhysical);
    Copy.DriveTypes.Exclude(dtVolume);
    int64_t Size = 0;
    // The disk size is derived from the record: 2000 sectors of 512 bytes make 1024000. A product
    // that does not fit fails the call instead of giving a wrong size.
    if (__builtin_mul_overflow(int64_t(ADriveInfo->BytesPerSector), ADriveInfo->SectorsCount, &Size))
        return false;
    if (!GetPhysicalDriveInfo(&Copy, Size, ADriveInfo->BytesPerSector, Drives->IsRemovable(ADriveInfo), AResult))
        return false;
    AResult.Drive = ADriveInfo->Drive.empty() ? ADriveInfo->Caption : ADriveInfo->Drive;
    // This drive did not come from the disk list, so it gets no disk number.
    AResult.DriveNumber = -1;
    return true;
} catch (...) {
    return false;
}
