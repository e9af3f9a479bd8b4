// Apple software RAID: a header in the last whole 4 KiB block of every member partition (a
// partition of the Apple RAID kind) with the set and member UUIDs, the member's data size and a
// small XML property list naming the set, its level, members and chunk size. A stripe over
// mirrors keeps the stripe's header 32 sectors before the mirror's. Big-endian.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"
#include "uPartitionsInfo.h"

#include <algorithm>
#include <charconv>

namespace {

// The fields adjoin within this block: the set UUID at 16 and the member UUID at 80 take 64 bytes
// each, the data size at 144 takes 8, and the property list fills the remaining 3944 bytes from
// 152.
constexpr int64_t cAppleBlock = 4096;
constexpr int32_t cAppleSignatureBytes = 16;
constexpr int32_t cAppleSetUUID = 16;
constexpr int32_t cAppleMemberUUID = 80;
constexpr int32_t cAppleUUIDBytes = 64;
constexpr int64_t cAppleMemberSize = 144;
constexpr int32_t cAppleProperties = 152;
// The header of the outer set of a nested set lies this many sectors before the member's.
constexpr int64_t cAppleNestedBack = 32;

// The text of an element: what follows its opening tag's first AOpen up to its last AClose.
std::string Between(const std::string& AText, const std::string& AOpen, const std::string& AClose)
{
    // A missing tag leaves its side uncut, so a damaged list still gives text instead of an error.
    // The closing tag is searched after the front is cut, so it cannot match inside the part
    // already removed.
    std::string Text = AText;
    const size_t Open = Text.find(AOpen);
    if (Open != std::string::npos)
        Text.erase(0, Open + AOpen.size());
    const size_t Close = Text.rfind(AClose);
    if (Close != std::string::npos)
        Text.erase(Close);
    return Text;
}

// The first > ends the opening tag whatever attributes it has, and the last < starts the closing
// one: <string ID="1">A</string> gives A. A self-closed element such as <string IDREF="2"/> has
// nothing behind its > and gives an empty text.
std::string InnerText(const std::string& AValue)
{
    return Between(AValue, ">", "<");
}

std::string ReplaceAll(std::string AText, const std::string& AWhat, const std::string& AWith)
{
    // The search resumes behind the inserted text. Without that step, replacing <string by a line
    // break and <string would find its own output again and never end.
    for (size_t At = AText.find(AWhat); At != std::string::npos; At = AText.find(AWhat, At + AWith.size()))
        AText.replace(At, AWhat.size(), AWith);
    return AText;
}

// The whole trimmed text must be a number: 32k stops at the k and fails, as does a value beyond 64
// bits. AValue may have been written by then, so callers must look at the result first.
bool DecimalInt64(const std::string& AText, int64_t& AValue)
{
    const std::string Text = TrimText(AText);
    const char* End = Text.data() + Text.size();
    const auto [Stop, Error] = std::from_chars(Text.data(), End, AValue);
    return !Text.empty() && Error == std::errc() && Stop == End;
}

} // namespace

// Flattens the property list into key and value pairs by text search, without an XML parser.
// Values keep their tags, and a key inside a nested dictionary comes out beside the outer ones.
TRaidAutodetect::TAppleValues TRaidAutodetect::ParseAppleProperties(const std::string& AText)
{
    TAppleValues Values;
    std::string Text = AText;
    if (Text.rfind("<dict>", 0) == 0) {
        Text.erase(0, 6);
        if (Text.size() >= 7 && Text.compare(Text.size() - 7, 7, "</dict>") == 0)
            Text.erase(Text.size() - 7);
    }
    // Each opening key tag becomes a line break, so a line holds one key and what follows it. A
    // value that itself runs over several lines keeps its first line, since the later ones have no
    // closing key tag and are dropped.
    for (const std::string& Line : SplitLines(ReplaceAll(Text, "<key>", "\n\r"))) {
        const size_t End = Line.find("</key>");
        if (End != std::string::npos)
            Values.push_back({Line.substr(0, End), Line.substr(End + 6)});
    }
    return Values;
}

bool TRaidAutodetect::ParseAppleHeader(const TBytes& ABlock, bool ANested, TAppleRaid& ARaid, std::string& AMemberUUID,
                                       uint64_t& AMemberSize)
{
    // The signature is compared without regard to case. On a mismatch the output arguments stay as
    // they were.
    if (!SameTextAscii(BytesToString(teASCII, ABlock, 0, cAppleSignatureBytes), "AppleRAIDHeader"))
        return false;
    // The caller passes the same record again after moving it into its list, so it must start
    // afresh here.
    ARaid = TAppleRaid();
    ARaid.RaidUUID = BytesToString(teASCII, ABlock, cAppleSetUUID, cAppleUUIDBytes);
    AMemberUUID = BytesToString(teASCII, ABlock, cAppleMemberUUID, cAppleUUIDBytes);
    AMemberSize = GetUIntFromBytes(ABlock, cAppleMemberSize, 8, boBigEndian);
    // Set before the properties are read, so that a nested header without a level name is still
    // marked. DetectApple tells nested sets from plain ones by this type.
    if (ANested)
        ARaid.RaidType = rt10;
    const std::string Text = BytesToString(teUTF8, ABlock, cAppleProperties, int32_t(cAppleBlock) - cAppleProperties);
    for (const TAppleValue& Value : ParseAppleProperties(Text)) {
        if (Value.Key == "AppleRAID-SetName") {
            ARaid.Name = InnerText(Value.Value);
        } else if (Value.Key == "AppleRAID-LevelName") {
            ARaid.OndiskRaidType = InnerText(Value.Value);
            if (!ANested) {
                const std::string& Level = ARaid.OndiskRaidType;
                ARaid.RaidType = Level == "Stripe"   ? rt0
                                 : Level == "Mirror" ? rt1
                                 : Level == "Concat" ? rtJbod
                                                     : rtAuto;
            }
        } else if (Value.Key == "AppleRAID-Members" && ARaid.Partitions.empty()) {
            // One element a line; a reference without text is this member.
            const std::string Members =
                ReplaceAll(Between(Value.Value, "<array>", "</array>"), "<string", "\n\r<string");
            for (const std::string& Line : SplitLines(Members)) {
                // The inserted break is two characters and may leave empty lines, which must not
                // count as references to this member.
                if (Line.empty())
                    continue;
                const std::string Member = InnerText(Line);
                ARaid.Partitions.push_back(Member.empty() ? AMemberUUID : Member);
            }
            ARaid.DisksInGroup = static_cast<int32_t>(ARaid.Partitions.size());
        } else if (Value.Key == "AppleRAID-ChunkSize") {
            const std::string Chunk = InnerText(Value.Value);
            int64_t Number = 0;
            const bool Valid =
                Chunk.rfind("0x", 0) == 0 ? HexToInt64(Chunk.substr(2), Number) : DecimalInt64(Chunk, Number);
            // The low 32 bits go on to the block size check: 0xFFFFFFFFFFFF arrives as 0xFFFFFFFF
            // and ends as 0. Text that is no number leaves the block size at its default.
            if (Valid)
                ARaid.BlockSize = MetadataBlockSize(static_cast<uint32_t>(static_cast<uint64_t>(Number)));
        }
    }
    return true;
}

// Works in two passes. The walk over the drives collects member partitions and set headers; the
// layouts are built afterwards, because a set's members may lie on drives visited later than its
// header.
bool TRaidAutodetect::DetectApple(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    TAppleDisks Members;
    TAppleRaids Sets;
    // The first header read of a set defines it.
    const auto AddSet = [&Sets](TAppleRaid&& ARaid) {
        if (std::none_of(Sets.begin(), Sets.end(),
                         [&](const TAppleRaid& AKnown) { return AKnown.RaidUUID == ARaid.RaidUUID; }))
            Sets.push_back(std::move(ARaid));
    };
    try {
        TBytes Block;
        for (const TPhysicalDisk& Entry : PhysicalDisksToExamine(ADrives, DriveNumber)) {
            try {
                const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Entry.Number)];
                const int64_t S = ADrives.GetBytesPerSector(&Drive);
                // Sectors to a header block: 8 at 512 bytes, 1 at 4096.
                const int64_t E = S > 0 ? cAppleBlock / S : 0;
                // Sectors above 4 KiB hold no header block.
                if (E <= 0)
                    continue;
                for (const TVolume& Volume : Entry.Disk.Volumes) {
                    if (!Volume.PartitionType.Contains(ptAppleRaid))
                        continue;
                    // The limit keeps the sum of start and length within int64. An entry beyond it
                    // ends the walk over this drive's volumes.
                    if (Volume.StartingSector > uint64_t(INT64_MAX / 4) || Volume.SectorCount > uint64_t(INT64_MAX / 4))
                        break;
                    const int64_t P = static_cast<int64_t>(Volume.StartingSector);
                    const int64_t N = static_cast<int64_t>(Volume.SectorCount);
                    // A partition smaller than the block holds none.
                    if (N < E)
                        continue;
                    // Start of the last whole block, counted from the partition's start: with P =
                    // 2048, N = 67587 and E = 8, the length rounds down to 67584 and the block
                    // begins at 69624, before FirstSector is taken off.
                    const int64_t H = P + N / E * E - E - Drive.FirstSector;
                    TAppleRaid Raid;
                    std::string MemberUUID;
                    uint64_t MemberSize = 0;
                    if (!ReadWindow(ADrives, Entry.Number, H, E, Block, true) ||
                        !ParseAppleHeader(Block, false, Raid, MemberUUID, MemberSize))
                        continue;
                    AddSet(std::move(Raid));
                    // Lists refer to members by UUID, so a partition without one cannot be looked
                    // up. Its header has still defined the set.
                    if (!MemberUUID.empty()) {
                        const uint64_t Size = MemberSize != 0 ? MemberSize : uint64_t(N) * uint64_t(S);
                        Members.push_back({Entry.Number, uint64_t(P) * uint64_t(S), Size, MemberUUID});
                    }
                    std::string NestedUUID;
                    // The comparison keeps the sector from going negative. The nested header adds
                    // its set but no member: the partition is already recorded under the UUID of
                    // its own header.
                    if (H >= cAppleNestedBack &&
                        ReadWindow(ADrives, Entry.Number, H - cAppleNestedBack, E, Block, true) &&
                        ParseAppleHeader(Block, true, Raid, NestedUUID, MemberSize))
                        AddSet(std::move(Raid));
                }
            } catch (...) {
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }

    // The members of a set's list: each partition by its UUID, missing where none carries it.
    const auto AddMembers = [&Members](const TAppleRaid& ASet, TRaidInfo& ALayout) {
        for (const std::string& UUID : ASet.Partitions) {
            const auto Member = std::find_if(Members.begin(), Members.end(),
                                             [&](const TAppleDisk& ADisk) { return ADisk.MemberUUID == UUID; });
            // A missing member still takes its slot, as the position in Disks is the member's
            // place in the array.
            if (Member == Members.end())
                ALayout.Disks.push_back({false, -1, 0, 0});
            else
                ALayout.Disks.push_back(
                    {false, Member->DriveNumber, MetadataBytes(Member->Offset, 1), MetadataBytes(Member->Size, 1)});
        }
    };
    bool Result = false;
    // The nested sets first: they take their inner sets out of the list.
    for (const bool Nested : {true, false}) {
        for (;;) {
            // Searched anew on each turn, because the erasing below invalidates iterators.
            const auto Next = std::find_if(Sets.begin(), Sets.end(),
                                           [&](const TAppleRaid& ASet) { return (ASet.RaidType == rt10) == Nested; });
            if (Next == Sets.end())
                break;
            const TAppleRaid Set = std::move(*Next);
            // Taken out before anything can fail or skip the set, so each turn shortens the list
            // and the loop ends.
            Sets.erase(Next);
            try {
                TRaidInfo Layout;
                if (!NewLayout(Layout, rmApple, Set.RaidType, rboNone, Set.BlockSize, Set.DisksInGroup))
                    continue;
                Layout.Name = Set.Name;
                if (Nested) {
                    // A nested set's list names inner sets and not partitions. A stripe over two
                    // mirrors of two gives four disks in a row with DisksInGroup 2, taken from the
                    // mirror.
                    for (const std::string& UUID : Set.Partitions) {
                        const auto Inner = std::find_if(Sets.begin(), Sets.end(), [&](const TAppleRaid& AInner) {
                            return AInner.RaidUUID == UUID;
                        });
                        if (Inner == Sets.end())
                            continue;
                        Layout.DisksInGroup = Inner->DisksInGroup;
                        AddMembers(*Inner, Layout);
                        // Erased so that the second pass does not report the mirror as an array of
                        // its own. This must follow AddMembers, which still reads the record.
                        Sets.erase(Inner);
                    }
                } else {
                    AddMembers(Set, Layout);
                }
                // A set of no members is none.
                if (Layout.Disks.empty())
                    continue;
                Layout.Status = ::Raid->GetStatus(Layout);
                Layout.Size = ::Raid->GetSize(Layout);
                AppendLayout(RaidsInfo, Layout, "Apple", boBigEndian, std::string(), Set.OndiskRaidType, -1);
                Result = true;
            } catch (...) {
                NoteAnalyseFailure();
            }
        }
    }
    return Result;
}
