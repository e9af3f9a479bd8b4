// LVM2.
#include "e_uLVM.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "e_uRaidAutodetect.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

// Finds LVM2 volume groups on the drives, adds their logical volumes to the drive list as drives
// of their own, and serves sector reads on those drives. Scanning goes from label to metadata area
// to text; a text is parsed into nested blocks, the blocks into groups, and copies of one group
// are settled by sequence number. Volumes are built in three passes, striped, then RAID, then
// thin, because later passes look up drive numbers that earlier ones stored. A read finds the
// piece that holds a sector and goes on to the drives beneath it.
TLVM* LVM = nullptr;

namespace {

// Extent sizes, stripe sizes and pe_start in the metadata count 512-byte sectors whatever the
// drive's own sector size is, and the drives made for volumes use the same unit. Conversion to a
// drive's own sectors happens just before it is read.
constexpr int64_t cLVMSector = 512;
// The metadata-area header before the circular text buffer.
constexpr int64_t cAreaHeaderSize = 512;
// Compared with the first 8 bytes found at byte 512 of a drive, where ReadLabel looks for a
// physical volume.
constexpr const char* cLabelId = "LABELONE";
// Compared with the 8 bytes that follow the 4-byte checksum of an area header. Data areas from the
// label lack it, which is how they are told from metadata areas.
constexpr const char* cAreaMagic = " LVM2 x[";
// A request of the sector read is at most this many bytes.
constexpr int64_t cMaxRequestBytes = int64_t(1) << 30;

// False on overflow, and AResult then holds the wrapped product, so a caller must test the return
// value before using it. The factors are passed by value, so AResult may be the same variable as
// one of them, as in ToInt64.
bool Multiply(int64_t A, int64_t B, int64_t& AResult)
{
    return !__builtin_mul_overflow(A, B, &AResult);
}

// Same contract as Multiply: False means AResult is a wrapped sum that must not be used.
bool Add(int64_t A, int64_t B, int64_t& AResult)
{
    return !__builtin_add_overflow(A, B, &AResult);
}

// Builds the number from the last byte down, so host byte order and alignment do not matter: the
// bytes 34 12 give 0x1234. There is no bounds check; AData must hold AWidth bytes, and AWidth must
// not exceed 8.
uint64_t LittleEndian(const uint8_t* AData, size_t AWidth)
{
    uint64_t Result = 0;
    for (size_t I = AWidth; I > 0; --I)
        Result = (Result << 8) | AData[I - 1];
    return Result;
}

// A wrong number or an unknown size gives 512 instead of 0, because callers divide by the result.
int32_t SectorSize(const TDrives& ADrives, int32_t ADriveNumber)
{
    const int32_t Size = ADrives.IsWrongNumber(ADriveNumber) ? 0 : ADrives.GetBytesPerSector(ADriveNumber);
    return Size > 0 ? Size : static_cast<int32_t>(cLVMSector);
}

// For a drive that may be in no list, so it goes by the drive record and not by a number; the
// fallback is the same 512.
int32_t SectorSize(const TDrives& ADrives, const TDriveInfo& ADrive)
{
    const int32_t Size = ADrives.GetBytesPerSector(&ADrive);
    return Size > 0 ? Size : static_cast<int32_t>(cLVMSector);
}

// ALength bytes from byte AOffset of the drive (from its FirstSector), read as the covering
// sectors of the drive's own size; False when the read fails. The drive need not be in the list.
bool ReadBytes(TDrives& ADrives, TDriveInfo& ADrive, int64_t AOffset, int64_t ALength, TBytes& AResult,
               bool CheckSystem)
{
    // Emptied first, so that after a False no bytes of an earlier read are left in it.
    AResult.clear();
    if (AOffset < 0 || ALength <= 0 || General == nullptr)
        return false;
    const int64_t S = SectorSize(ADrives, ADrive);
    int64_t End = 0;
    if (!Add(AOffset, ALength, End))
        return false;
    const int64_t First = AOffset / S;
    // The end is rounded up and the start down. With 4096-byte sectors, 512 bytes at offset 512
    // give First 0 and Count (1024 + 4095) / 4096 = 1, and the wanted bytes are then cut out from
    // position 512 of that sector.
    const int64_t Count = (End + S - 1) / S - First;
    // The extra S leaves room for a request of the full limit that starts inside a sector and so
    // covers one sector more.
    if (Count * S > cMaxRequestBytes + S)
        return false;
    TBytes Sectors(static_cast<size_t>(Count * S));
    if (General->ReadSectors(&ADrive, ADrive.FirstSector + First, Count, Sectors.data(), CheckSystem) <= 0)
        return false;
    const size_t From = static_cast<size_t>(AOffset - First * S);
    AResult.assign(Sectors.begin() + static_cast<ptrdiff_t>(From),
                   Sectors.begin() + static_cast<ptrdiff_t>(From + static_cast<size_t>(ALength)));
    return true;
}

bool ReadBytes(TDrives& ADrives, int32_t ADriveNumber, int64_t AOffset, int64_t ALength, TBytes& AResult,
               bool CheckSystem)
{
    AResult.clear();
    return !ADrives.IsWrongNumber(ADriveNumber) &&
           ReadBytes(ADrives, ADrives.List[static_cast<size_t>(ADriveNumber)], AOffset, ALength, AResult, CheckSystem);
}

// A byte from 0x80 up becomes two: 0xE9 turns into 0xC3 0xA9. ASCII bytes stay as they are, so the
// brackets, quotes and equals signs that the parser looks for are not affected.
std::string Latin1ToUtf8(const std::string& AText)
{
    std::string Result;
    Result.reserve(AText.size());
    for (const char C : AText) {
        const auto B = static_cast<unsigned char>(C);
        if (B < 0x80) {
            Result.push_back(C);
        } else {
            Result.push_back(static_cast<char>(0xC0 | (B >> 6)));
            Result.push_back(static_cast<char>(0x80 | (B & 0x3F)));
        }
    }
    return Result;
}

// The empty test comes first because back() on an empty string is undefined.
bool EndsWith(const std::string& AText, char AChar)
{
    return !AText.empty() && AText.back() == AChar;
}

// Every two-character AFrom becomes the one character ATo, in one pass that builds a new text.
std::string ReplaceAll(const std::string& AText, const char (&AFrom)[3], char ATo)
{
    std::string Result;
    Result.reserve(AText.size());
    for (size_t I = 0; I < AText.size(); ++I) {
        if (AText[I] == AFrom[0] && I + 1 < AText.size() && AText[I + 1] == AFrom[1]) {
            Result.push_back(ATo);
            // The second character of the pair is consumed too, so matches do not overlap, and a
            // character just written is not matched again in the same pass.
            ++I;
        } else {
            Result.push_back(AText[I]);
        }
    }
    return Result;
}

// The line without its comment: a "#" outside double quotes starts one.
std::string CutComment(const std::string& ALine)
{
    bool Quoted = false;
    for (size_t I = 0; I < ALine.size(); ++I) {
        const char C = ALine[I];
        // Within quotes a backslash takes the next character with it, so an escaped quote does not
        // end the string and a "#" after it is still text.
        if (C == '\\' && Quoted) {
            ++I;
        } else if (C == '"') {
            Quoted = !Quoted;
        } else if (C == '#' && !Quoted) {
            return ALine.substr(0, I);
        }
    }
    return ALine;
}

// Opening minus closing brackets outside double quotes.
int32_t BracketBalance(const std::string& ALine)
{
    bool Quoted = false;
    // "stripes = [" gives 1, a list closed on its own line gives 0, and a lone "]" gives -1.
    // Brackets inside quotes are left out, or a bracket in a quoted name would make StatementLines
    // join unrelated lines.
    int32_t Result = 0;
    for (size_t I = 0; I < ALine.size(); ++I) {
        const char C = ALine[I];
        if (C == '\\' && Quoted)
            ++I;
        else if (C == '"')
            Quoted = !Quoted;
        else if (!Quoted && C == '[')
            ++Result;
        else if (!Quoted && C == ']')
            --Result;
    }
    return Result;
}

// The statement lines of a text: trimmed, without comments and empty lines, every array that
// runs over several lines joined into one line with "|" between its entries.
std::vector<std::string> StatementLines(const std::string& AText)
{
    std::vector<std::string> Lines;
    // The brackets still open after the lines read so far; above 0, the next line belongs to the
    // last entry of Lines.
    int32_t Open = 0;
    size_t Start = 0;
    while (Start <= AText.size()) {
        size_t End = AText.find_first_of("\r\n", Start);
        if (End == std::string::npos)
            End = AText.size();
        std::string Line = TrimText(CutComment(AText.substr(Start, End - Start)));
        Start = End + 1;
        if (End < AText.size() && AText[End] == '\r' && End + 1 < AText.size() && AText[End + 1] == '\n')
            ++Start;
        if (Line.empty())
            continue;
        if (Open > 0 && !Lines.empty()) {
            // "[|" becomes "[", "|]" "]" and ",|" "|". The joined line has been through that, so
            // only the new part and the place where it meets the line are looked at: a long
            // list is joined in time linear in its length.
            std::string& Joined = Lines.back();
            // Example: "stripes = [" followed by the lines "pv0", 0, then "pv1", 0 and a closing
            // bracket. The first drops its "|" after "[", the second replaces the trailing comma
            // with "|", and "|]" shrinks to "]", which gives stripes = ["pv0", 0|"pv1", 0].
            std::string Part = ReplaceAll(ReplaceAll(ReplaceAll("|" + Line, "[|", '['), "|]", ']'), ",|", '|');
            if (Part.front() == '|' && EndsWith(Joined, '['))
                Part.erase(0, 1);
            // The comma that ended the previous line gives way to the "|", or the entry before it
            // would be split into an extra empty part later.
            if (Part.front() == '|' && EndsWith(Joined, ','))
                Joined.pop_back();
            Joined += Part;
        } else {
            Lines.push_back(Line);
        }
        // Kept at 0 or above: after a stray "]" the count would otherwise be -1, the next "["
        // would bring it only to 0, and that array's lines would not be joined.
        Open = std::max(0, Open + BracketBalance(Line));
        if (End >= AText.size())
            break;
    }
    return Lines;
}

// The statements from ACursor up to the "}" that closes the block (or the end) go into ABlock.
void ParseLines(const std::vector<std::string>& ALines, size_t& ACursor, TLVM::TMetaBlock& ABlock, int32_t ADepth)
{
    // The names the block has: of two values with one name the first stays.
    std::unordered_set<std::string> Names;
    // The cursor is shared with the recursive calls. An inner call leaves it just past the "}" of
    // its block, and the outer loop goes on from there.
    while (ACursor < ALines.size()) {
        const std::string& Line = ALines[ACursor++];
        if (EndsWith(Line, '{')) {
            if (ADepth >= TLVM::cMaxBlockDepth) {
                // Too deep: the block and everything in it are passed over.
                int32_t Depth = 1;
                while (ACursor < ALines.size() && Depth > 0) {
                    const std::string& Inner = ALines[ACursor++];
                    if (EndsWith(Inner, '{'))
                        ++Depth;
                    else if (EndsWith(Inner, '}'))
                        --Depth;
                }
                continue;
            }
            TLVM::TMetaBlock Sub;
            Sub.Name = TrimText(Line.substr(0, Line.size() - 1));
            ParseLines(ALines, ACursor, Sub, ADepth + 1);
            ABlock.Blocks.push_back(std::move(Sub));
        } else if (EndsWith(Line, '}')) {
            // At the top level there is no block to close, so a stray "}" is passed over and the
            // statements after it are still read.
            if (ADepth > 0)
                return;
        } else {
            // The first "=" splits the line, so a value may contain further ones. A line without
            // any is dropped.
            const size_t Equals = Line.find('=');
            if (Equals == std::string::npos)
                continue;
            TLVM::TMetaValue Value;
            Value.Name = TrimText(Line.substr(0, Equals));
            Value.Value = TrimText(Line.substr(Equals + 1));
            if (Value.Name.empty() || !Names.insert(Value.Name).second)
                continue;
            // Takes off the one pair of quotes around a plain string. A list starts with "[" and
            // keeps its inner quotes, which ListLines needs to tell separators from text.
            if (!Value.Value.empty() && Value.Value.front() == '"') {
                Value.Value = TrimText(Value.Value.substr(1));
                if (!Value.Value.empty() && Value.Value.back() == '"')
                    Value.Value = TrimText(Value.Value.substr(0, Value.Value.size() - 1));
            }
            ABlock.Values.push_back(std::move(Value));
        }
    }
}

// Compares without regard to ASCII case and returns the first match, or null. The pointer goes
// into ABlock.Values and holds only until that vector changes.
const TLVM::TMetaValue* FindValue(const TLVM::TMetaBlock& ABlock, const std::string& AName)
{
    const std::string Key = LowerCaseAscii(AName);
    for (const TLVM::TMetaValue& Value : ABlock.Values) {
        if (LowerCaseAscii(Value.Name) == Key)
            return &Value;
    }
    return nullptr;
}

// The whole trimmed text must be an optional sign and decimal digits: "12a", "-" and an empty text
// fail. AResult is written only on success. Digits are summed as a positive number before the sign
// is applied, so a magnitude above INT64_MAX fails with either sign.
bool ToInt64(const std::string& AText, int64_t& AResult)
{
    const std::string Text = TrimText(AText);
    if (Text.empty())
        return false;
    size_t I = 0;
    bool Negative = false;
    if (Text[0] == '-' || Text[0] == '+') {
        Negative = Text[0] == '-';
        I = 1;
    }
    if (I >= Text.size())
        return false;
    int64_t Value = 0;
    for (; I < Text.size(); ++I) {
        if (Text[I] < '0' || Text[I] > '9')
            return false;
        if (!Multiply(Value, 10, Value) || !Add(Value, Text[I] - '0', Value))
            return false;
    }
    AResult = Negative ? -Value : Value;
    return true;
}

// The entries of a bracketed list, "|"-separated once joined, without the brackets and quotes
// that frame them.
std::vector<std::string> ListLines(const std::string& AValue)
{
    // ["pv0", 0|"pv1", 0] gives the entries "pv0, 0" and "pv1, 0". Brackets and bars inside quotes
    // are kept as text. An empty value still gives one empty entry, which both callers discard.
    std::string Text;
    bool Quoted = false;
    for (const char C : AValue) {
        if (C == '"')
            Quoted = !Quoted;
        else if (Quoted)
            Text.push_back(C);
        else if (C != '[' && C != ']')
            Text.push_back(C == '|' ? '\n' : C);
    }
    std::vector<std::string> Result;
    size_t Start = 0;
    while (Start <= Text.size()) {
        size_t End = Text.find('\n', Start);
        if (End == std::string::npos)
            End = Text.size();
        Result.push_back(TrimText(Text.substr(Start, End - Start)));
        Start = End + 1;
    }
    return Result;
}

// LVM2 writes one pair per line: the name, a comma and the start extent.
// A count of 0 (or less) gives no stripes: lvm2 refuses such a segment.
TLVM::TMetaStripes ParseStripes(const std::string& AValue, int64_t ALimit)
{
    TLVM::TMetaStripes Result;
    // Also the way out when stripe_count is missing or not a number, since GetInt64Value gives 0
    // then.
    if (ALimit <= 0)
        return Result;
    // A line may hold several pairs when the list was written on one line.
    std::vector<std::string> Items;
    for (const std::string& Line : ListLines(AValue)) {
        size_t Start = 0;
        std::vector<std::string> Parts;
        while (Start <= Line.size()) {
            size_t End = Line.find(',', Start);
            if (End == std::string::npos)
                End = Line.size();
            Parts.push_back(TrimText(Line.substr(Start, End - Start)));
            Start = End + 1;
        }
        // Parts are taken two at a time: "pv0, 0, pv1, 2560" becomes the items "pv0,0" and
        // "pv1,2560". A part left over without a partner is dropped.
        for (size_t I = 0; I + 1 < Parts.size(); I += 2)
            Items.push_back(Parts[I] + "," + Parts[I + 1]);
    }
    for (const std::string& Item : Items) {
        const size_t Comma = Item.find(',');
        TLVM::TMetaStripe Stripe;
        Stripe.PhysicalVolume = TrimText(Item.substr(0, Comma));
        // An item without a name, or whose start is not a number, is skipped and does not count
        // towards ALimit.
        if (Stripe.PhysicalVolume.empty() || !ToInt64(Item.substr(Comma + 1), Stripe.StartExtent))
            continue;
        Result.push_back(Stripe);
        if (static_cast<int64_t>(Result.size()) >= ALimit)
            break;
    }
    return Result;
}

// Reads the sub-volumes of an array in list order. An entry with a single name is a data volume
// alone; a pair such as "root_rmeta_0", "root_rimage_0" gives the metadata volume first and the
// data volume second. An ALimit of 0 or less gives an empty list.
TLVM::TMetaRaids ParseRaids(const std::string& AValue, int64_t ALimit)
{
    TLVM::TMetaRaids Result;
    if (ALimit <= 0)
        return Result;
    std::vector<std::string> Items;
    for (const std::string& Line : ListLines(AValue)) {
        size_t Start = 0;
        std::vector<std::string> Parts;
        while (Start <= Line.size()) {
            size_t End = Line.find(',', Start);
            if (End == std::string::npos)
                End = Line.size();
            Parts.push_back(TrimText(Line.substr(Start, End - Start)));
            Start = End + 1;
        }
        if (Parts.size() == 1) {
            Items.push_back(Parts[0]);
        } else {
            for (size_t I = 0; I + 1 < Parts.size(); I += 2)
                Items.push_back(Parts[I] + "," + Parts[I + 1]);
        }
    }
    for (const std::string& Item : Items) {
        TLVM::TMetaRaid Raid;
        const size_t Comma = Item.find(',');
        if (Comma == std::string::npos) {
            Raid.LogicalVolumeData = TrimText(Item);
        } else {
            Raid.LogicalVolumeMeta = TrimText(Item.substr(0, Comma));
            Raid.LogicalVolumeData = TrimText(Item.substr(Comma + 1));
        }
        // An empty entry, as ListLines returns for a missing list, ends up here without a data
        // name and is left out.
        if (!Raid.LogicalVolumeData.empty())
            Result.push_back(Raid);
        if (static_cast<int64_t>(Result.size()) >= ALimit)
            break;
    }
    return Result;
}

// One row of the table that steers ReadSegment: the type name in the text, the value it maps to,
// and the keys of the member list and of its length. Stripes selects the parser, ParseStripes for
// name and number pairs or ParseRaids for sub-volume names.
struct TSegmentKind
{
    const char* Type;
    TLVM::TSegmentType SegmentType;
    bool Stripes;
    const char* ListKey;
    const char* LimitKey;
};

// Looked up by exact lower-case name; the names differ, so the order of rows does not matter. A
// linear volume has no row of its own: it is "striped" with one stripe. A RAID type added here
// also needs a case in MapRaidLevel, or its arrays get rtAuto.
constexpr TSegmentKind cSegmentKinds[] = {
    {"striped", TLVM::stStriped, true, "stripes", "stripe_count"},
    {"raid0", TLVM::stRaid0, false, "raid0_lvs", "stripe_count"},
    {"raid1", TLVM::stRaid1, false, "raids", "device_count"},
    {"raid4", TLVM::stRaid4, false, "raids", "device_count"},
    {"raid5", TLVM::stRaid5, false, "raids", "device_count"},
    {"raid5_la", TLVM::stRaid5_la, false, "raids", "device_count"},
    {"raid5_ra", TLVM::stRaid5_ra, false, "raids", "device_count"},
    {"raid5_ls", TLVM::stRaid5_ls, false, "raids", "device_count"},
    {"raid5_rs", TLVM::stRaid5_rs, false, "raids", "device_count"},
    {"raid6", TLVM::stRaid6, false, "raids", "device_count"},
    {"raid6_zr", TLVM::stRaid6_zr, false, "raids", "device_count"},
    {"raid6_nr", TLVM::stRaid6_nr, false, "raids", "device_count"},
    {"raid6_nc", TLVM::stRaid6_nc, false, "raids", "device_count"},
    {"raid10", TLVM::stRaid10, false, "raids", "device_count"},
    {"thin", TLVM::stThin, false, "raids", "device_count"},
    {"thin-pool", TLVM::stThinPool, false, "raids", "device_count"},
    {"tier-thin-pool", TLVM::stTierThinPool, true, "tiers", "tier_count"},
};

// Turns one segment block into a record. Missing numbers come back as 0 and missing strings as
// empty; whether they make sense is tested later, when the piece is built.
TLVM::TLogicalVolumeSegment ReadSegment(const TLVM::TMetaBlock& ABlock)
{
    TLVM::TLogicalVolumeSegment Segment;
    Segment.StartExtent = TLVM::GetInt64Value(ABlock, "start_extent");
    Segment.ExtentCount = TLVM::GetInt64Value(ABlock, "extent_count");
    Segment.StripeSize = TLVM::GetIntegerValue(ABlock, "stripe_size");
    Segment.DataOffset = TLVM::GetInt64Value(ABlock, "data_offset");
    // GetInt64Value gives 0 for a missing key, and ReadThinMap accepts 0 as a device, so the key's
    // presence is tested and a missing one leaves the field at its initial value.
    if (FindValue(ABlock, "device_id") != nullptr)
        Segment.DeviceId = TLVM::GetInt64Value(ABlock, "device_id");
    Segment.SegmentTypeStr = LowerCaseAscii(TLVM::GetStringValue(ABlock, "type"));
    Segment.Metadata = LowerCaseAscii(TLVM::GetStringValue(ABlock, "metadata"));
    Segment.Pool = LowerCaseAscii(TLVM::GetStringValue(ABlock, "pool"));
    Segment.ThinPool = LowerCaseAscii(TLVM::GetStringValue(ABlock, "thin_pool"));
    // The kind for a type that is not in the table: thin when a thin pool is named, otherwise
    // stOther. It still reads "raids", so an unknown type with such a list is taken for an array
    // by IsRaidLogicalVolume and gets a drive with level rtAuto.
    TSegmentKind Kind{"", Segment.ThinPool.empty() ? TLVM::stOther : TLVM::stThin, false, "raids", "device_count"};
    for (const TSegmentKind& Known : cSegmentKinds) {
        if (Segment.SegmentTypeStr == Known.Type) {
            Kind = Known;
            break;
        }
    }
    Segment.SegmentType = Kind.SegmentType;
    const std::string List = TLVM::GetStringValue(ABlock, Kind.ListKey);
    const int64_t Limit = TLVM::GetInt64Value(ABlock, Kind.LimitKey);
    if (Kind.Stripes)
        Segment.Stripes = ParseStripes(List, Limit);
    else
        Segment.Raids = ParseRaids(List, Limit);
    return Segment;
}

// Collects the group's own values and its two known sub-blocks; others are ignored. Nothing is
// rejected here: an extent size of 0, for instance, is refused by SegmentPlace when the volumes
// are built.
TLVM::TVolumeGroup ReadGroup(const TLVM::TMetaBlock& ABlock)
{
    TLVM::TVolumeGroup Group;
    Group.Name = ABlock.Name;
    Group.ID = TLVM::GetStringValue(ABlock, "id");
    Group.SequenceNumber = TLVM::GetInt64Value(ABlock, "seqno");
    Group.ExtentSize = TLVM::GetInt64Value(ABlock, "extent_size");
    for (const TLVM::TMetaBlock& Sub : ABlock.Blocks) {
        if (LowerCaseAscii(Sub.Name) == "physical_volumes") {
            for (const TLVM::TMetaBlock& PV : Sub.Blocks) {
                TLVM::TPhysicalVolume Volume;
                Volume.Name = PV.Name;
                Volume.ID = TLVM::GetStringValue(PV, "id");
                Volume.Device = TLVM::GetStringValue(PV, "device");
                Volume.DevSize = TLVM::GetInt64Value(PV, "dev_size");
                Volume.peStart = TLVM::GetInt64Value(PV, "pe_start");
                Volume.peCount = TLVM::GetInt64Value(PV, "pe_count");
                Group.PhysicalVolumes.push_back(std::move(Volume));
            }
        } else if (LowerCaseAscii(Sub.Name) == "logical_volumes") {
            for (const TLVM::TMetaBlock& LV : Sub.Blocks) {
                TLVM::TLogicalVolume Volume;
                Volume.Name = LV.Name;
                Volume.ID = TLVM::GetStringValue(LV, "id");
                // The status is a list kept as one string, such as ["READ", "WRITE", "VISIBLE"],
                // so the flag is searched for inside it.
                Volume.Visible =
                    UpperCaseAscii(TLVM::GetStringValue(LV, "status")).find("VISIBLE") != std::string::npos;
                const int64_t Count = TLVM::GetInt64Value(LV, "segment_count");
                for (const TLVM::TMetaBlock& Segment : LV.Blocks) {
                    // The volume's own segment_count limits how many blocks are taken; a missing
                    // count reads as 0 and leaves the volume without segments.
                    if (static_cast<int64_t>(Volume.Segments.size()) >= Count)
                        break;
                    // A prefix test, because the blocks are numbered: segment1, segment2 and so
                    // on. Other sub-blocks of the volume do not match.
                    if (UpperCaseAscii(Segment.Name).rfind("SEGMENT", 0) == 0)
                        Volume.Segments.push_back(ReadSegment(Segment));
                }
                Group.LogicalVolumes.push_back(std::move(Volume));
            }
        }
    }
    return Group;
}

// The text writes an ID in groups joined by hyphens, while the label holds its 32 characters
// without them. Removing them makes the two comparable.
std::string WithoutHyphens(std::string AText)
{
    AText.erase(std::remove(AText.begin(), AText.end(), '-'), AText.end());
    return AText;
}

// The drive that carries a physical volume of the group, -1 when none; APeStart gets its pe_start.
int32_t FindPhysicalVolumeDrive(const TLVM::TVolumeGroup& AGroup, const TLVM::TPhysicalVolumeHeaders& AHeaders,
                                const std::string& AName, int64_t& APeStart)
{
    APeStart = 0;
    for (const TLVM::TPhysicalVolume& Volume : AGroup.PhysicalVolumes) {
        if (Volume.Name != AName)
            continue;
        // Set before the headers are searched, so the caller gets pe_start even when no drive
        // carries the volume and -1 is returned.
        APeStart = Volume.peStart;
        const std::string ID = WithoutHyphens(Volume.ID);
        for (const TLVM::TPhysicalVolumeHeader& Header : AHeaders) {
            if (Header.ID == ID)
                return Header.DriveNumber;
        }
        return -1;
    }
    return -1;
}

// Both references start at -1 because 0 is the number of a real drive. A piece that nobody fills
// in therefore reads as missing instead of reading from drive 0.
TLVMSegment NewSegment()
{
    TLVMSegment Segment;
    Segment.Stripe.DriveNumber = -1;
    Segment.Thin.DriveNumber = -1;
    return Segment;
}

// Judges a volume by its first segment. Besides arrays it also returns True for pools, and for
// stOther, striped or thin segments that have a sub-volume list. AddVolumeGroupDrives relies on
// this to keep them out of its first pass, and drops those without a list in its second.
bool IsRaidLogicalVolume(const TLVM::TLogicalVolume& AVolume)
{
    if (AVolume.Segments.empty())
        return false;
    const TLVM::TLogicalVolumeSegment& First = AVolume.Segments.front();
    if (First.SegmentType != TLVM::stOther && First.SegmentType != TLVM::stStriped && First.SegmentType != TLVM::stThin)
        return true;
    return !First.Raids.empty();
}

// A volume without the VISIBLE flag is hidden only if another segment uses it: as data or metadata
// of an array, or as metadata or a tier of a tier pool. An invisible volume that nothing refers to
// in this way is still shown.
bool IsHiddenSubVolume(const TLVM::TVolumeGroup& AGroup, const TLVM::TLogicalVolume& AVolume)
{
    if (AVolume.Visible)
        return false;
    for (const TLVM::TLogicalVolume& Other : AGroup.LogicalVolumes) {
        for (const TLVM::TLogicalVolumeSegment& Segment : Other.Segments) {
            for (const TLVM::TMetaRaid& Raid : Segment.Raids) {
                if (Raid.LogicalVolumeData == AVolume.Name || Raid.LogicalVolumeMeta == AVolume.Name)
                    return true;
            }
            if (Segment.SegmentType == TLVM::stTierThinPool) {
                if (Segment.Metadata == AVolume.Name)
                    return true;
                for (const TLVM::TMetaStripe& Tier : Segment.Stripes) {
                    if (Tier.PhysicalVolume == AVolume.Name)
                        return true;
                }
            }
        }
    }
    return false;
}

// The place of a segment in its volume, in 512-byte sectors; False when it is absurd.
bool SegmentPlace(const TLVM::TVolumeGroup& AGroup, const TLVM::TLogicalVolumeSegment& ASegment, TLVMSegment& APiece)
{
    // With an extent size of 8192 sectors, start extent 10 and 5 extents give Offset 81920 and
    // Size 40960. End itself is not kept; it is computed to rule out a piece whose Offset + Size
    // overflows, since ReadSectors adds the two when it searches.
    int64_t End = 0;
    return AGroup.ExtentSize > 0 && ASegment.StartExtent >= 0 && ASegment.ExtentCount > 0 &&
           Multiply(AGroup.ExtentSize, ASegment.StartExtent, APiece.Offset) &&
           Multiply(AGroup.ExtentSize, ASegment.ExtentCount, APiece.Size) && Add(APiece.Offset, APiece.Size, End);
}

// A linear segment maps onto its one physical volume; a striped one becomes a RAID 0 layout over
// its stripes, each holding extent_count / stripes extents from its own start.
bool BuildStripedSegment(const TDrives& ADrives, const TLVM::TVolumeGroup& AGroup,
                         const TLVM::TPhysicalVolumeHeaders& AHeaders, const TLVM::TLogicalVolumeSegment& ASegment,
                         TLVMSegment& APiece)
{
    APiece = NewSegment();
    // False makes the caller drop the piece. Further down, True with drive -1 is returned instead
    // where the place is known and only the source is not, so the piece keeps its share of the
    // volume.
    if (!SegmentPlace(AGroup, ASegment, APiece))
        return false;
    const int64_t Stripes = static_cast<int64_t>(ASegment.Stripes.size());
    if (Stripes == 1) {
        int64_t PeStart = 0;
        const TLVM::TMetaStripe& Stripe = ASegment.Stripes.front();
        APiece.Stripe.DriveNumber = FindPhysicalVolumeDrive(AGroup, AHeaders, Stripe.PhysicalVolume, PeStart);
        int64_t Start = 0;
        // Start extent 2 with extents of 8192 sectors and a pe_start of 2048 gives sector 16384 +
        // 2048 = 18432. If that overflows, the piece stays but loses its drive.
        if (Stripe.StartExtent < 0 || !Multiply(Stripe.StartExtent, AGroup.ExtentSize, Start) ||
            !Add(Start, PeStart, APiece.Stripe.StartingSector))
            APiece.Stripe.DriveNumber = -1;
        return true;
    }
    // Without stripes, or with a layout that cannot be, the piece reads as a hole.
    if (Stripes < 2 || ASegment.StripeSize <= 0 || ASegment.ExtentCount % Stripes != 0 ||
        int64_t(ASegment.StripeSize) * cLVMSector > INT32_MAX)
        return true;
    TRaidInfo& Raid = APiece.Raid;
    Raid.Manufacturer = rmLinux;
    Raid.RaidType = rt0;
    Raid.BlockOrder = rboNone;
    Raid.BlockSize = ASegment.StripeSize * static_cast<int32_t>(cLVMSector);
    Raid.DisksInGroup = static_cast<int32_t>(Stripes);
    Raid.BytesPerSector = static_cast<int32_t>(cLVMSector);
    Raid.ByteOrder = rboStandard;
    const int64_t PerStripe = ASegment.ExtentCount / Stripes;
    for (const TLVM::TMetaStripe& Stripe : ASegment.Stripes) {
        int64_t PeStart = 0;
        TRaidDisk Disk;
        // A stripe whose physical volume is not found gets -1 but keeps its slot. Leaving it out
        // would change the number of disks, and with it the disk that every chunk is looked for
        // on.
        Disk.DriveNumber = FindPhysicalVolumeDrive(AGroup, AHeaders, Stripe.PhysicalVolume, PeStart);
        int64_t Start = 0;
        // Offset and size of a RAID disk are in bytes, whereas StartingSector of a linear piece is
        // in sectors, hence the extra multiplication by 512.
        if (Stripe.StartExtent < 0 || !Multiply(Stripe.StartExtent, AGroup.ExtentSize, Start) ||
            !Add(Start, PeStart, Start) || !Multiply(Start, cLVMSector, Disk.Offset) ||
            !Multiply(PerStripe, AGroup.ExtentSize * cLVMSector, Disk.Size))
            return false;
        Raid.Disks.push_back(Disk);
    }
    (void)ADrives;
    // Comes after the loop because size and status are worked out from the finished layout. The
    // "::" is needed: the local reference Raid hides the global object of that name.
    Raid.Size = ::Raid != nullptr ? ::Raid->GetSize(Raid) : 0;
    Raid.Status = ::Raid != nullptr ? ::Raid->GetStatus(Raid) : rsUnknown;
    return true;
}

// Sets level and block order together, starting from rtAuto and no order, which is what an
// unlisted type keeps. Plain raid5 shares the case of raid5_ls, and plain raid6 that of raid6_zr.
void MapRaidLevel(TLVM::TSegmentType AType, int32_t ADisks, TRaidInfo& ARaid)
{
    ARaid.RaidType = rtAuto;
    ARaid.BlockOrder = rboNone;
    switch (AType) {
    case TLVM::stRaid0:
        ARaid.RaidType = rt0;
        break;
    case TLVM::stRaid1:
        ARaid.RaidType = rt1;
        break;
    case TLVM::stRaid4:
        ARaid.RaidType = rt4;
        ARaid.BlockOrder = rboLeftParity;
        break;
    case TLVM::stRaid5:
    case TLVM::stRaid5_ls:
        ARaid.RaidType = rt5;
        ARaid.BlockOrder = rboLeftSynchronous;
        break;
    case TLVM::stRaid5_la:
        ARaid.RaidType = rt5;
        ARaid.BlockOrder = rboLeftAsynchronous;
        break;
    case TLVM::stRaid5_rs:
        ARaid.RaidType = rt5;
        ARaid.BlockOrder = rboRightSynchronous;
        break;
    case TLVM::stRaid5_ra:
        ARaid.RaidType = rt5;
        ARaid.BlockOrder = rboRightAsynchronous;
        break;
    case TLVM::stRaid6:
    case TLVM::stRaid6_zr:
        ARaid.RaidType = rt6;
        ARaid.BlockOrder = rboRightAsynchronous;
        break;
    case TLVM::stRaid6_nr:
        ARaid.RaidType = rt6;
        ARaid.BlockOrder = rboLeftAsynchronous;
        break;
    case TLVM::stRaid6_nc:
        ARaid.RaidType = rt6;
        ARaid.BlockOrder = rboLeftSynchronousQP;
        break;
    case TLVM::stRaid10:
        // md's raid10 with two near copies.
        ARaid.RaidType = ADisks == 4 ? rt10 : rt1e;
        ARaid.BlockOrder = ADisks == 4 ? rboNone : rboNear;
        break;
    default:
        break;
    }
}

// The drive made for a sub-volume, -1 when it lacks one or one of its physical volumes.
int32_t FindSubVolumeDrive(const TDrives& ADrives, const TLVM::TVolumeGroup& AGroup, const std::string& AName)
{
    const auto Volume = std::find_if(AGroup.LogicalVolumes.begin(), AGroup.LogicalVolumes.end(),
                                     [&](const TLVM::TLogicalVolume& AVolume) { return AVolume.Name == AName; });
    if (Volume == AGroup.LogicalVolumes.end() || Volume->AddedDriveNumber < 0 ||
        ADrives.IsWrongNumber(Volume->AddedDriveNumber))
        return -1;
    const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Volume->AddedDriveNumber)];
    // A drive number is a position in the list and can move when drives are deleted. The ID stored
    // as Serial by NewVolumeDrive, together with the LVM type, shows that the slot still holds
    // this volume.
    if (Drive.Serial != Volume->ID || !Drive.DriveTypes.Contains(dtLVM))
        return -1;
    for (const TLVMSegment& Piece : Drive.LVMInfo.Segments) {
        // A sub-volume that rests on a missing physical volume is given to the array as absent.
        // Otherwise the array would take the zeros read from it for real member data.
        if (Piece.Raid.Disks.empty()
                ? ADrives.IsWrongNumber(Piece.Stripe.DriveNumber)
                : std::any_of(Piece.Raid.Disks.begin(), Piece.Raid.Disks.end(),
                              [&](const TRaidDisk& ADisk) { return ADrives.IsWrongNumber(ADisk.DriveNumber); }))
            return -1;
    }
    return Volume->AddedDriveNumber;
}

// Describes one segment as an array whose members are the drives made for its sub-volumes. These
// drives must exist already, so it can run only after the first pass of AddVolumeGroupDrives.
bool BuildRaidSegment(const TDrives& ADrives, const TLVM::TVolumeGroup& AGroup,
                      const TLVM::TLogicalVolumeSegment& ASegment, TLVMSegment& APiece)
{
    APiece = NewSegment();
    if (!SegmentPlace(AGroup, ASegment, APiece))
        return false;
    TRaidInfo& Raid = APiece.Raid;
    Raid.Manufacturer = rmLinux;
    const int32_t Count = static_cast<int32_t>(ASegment.Raids.size());
    MapRaidLevel(ASegment.SegmentType, Count, Raid);
    // A missing stripe size, or one whose byte value does not fit int32_t, leaves the block size
    // at 0.
    Raid.BlockSize = ASegment.StripeSize > 0 && int64_t(ASegment.StripeSize) * cLVMSector <= INT32_MAX
                         ? ASegment.StripeSize * static_cast<int32_t>(cLVMSector)
                         : 0;
    // In a four-disk rt10 the group is a pair, so 4 / 2 = 2; in the other layouts the group is the
    // whole array.
    Raid.DisksInGroup = Raid.RaidType == rt10 ? Count / 2 : Count;
    Raid.ParityQAbsoluteDiskNumbers = true;
    Raid.BytesPerSector = static_cast<int32_t>(cLVMSector);
    Raid.ByteOrder = rboStandard;
    int64_t Offset = 0;
    if (ASegment.DataOffset > 0 && !Multiply(ASegment.DataOffset, cLVMSector, Offset))
        Offset = 0;
    // The data size of the first member that is present. It stands in for members that are absent,
    // which have no drive to take a size from.
    int64_t Fallback = -1;
    for (const TLVM::TMetaRaid& Member : ASegment.Raids) {
        TRaidDisk Disk;
        Disk.DriveNumber = FindSubVolumeDrive(ADrives, AGroup, Member.LogicalVolumeData);
        Disk.Offset = Offset;
        if (Disk.DriveNumber >= 0) {
            const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Disk.DriveNumber)];
            if (!Multiply(Drive.SectorsCount, ADrives.GetBytesPerSector(Disk.DriveNumber), Disk.Size))
                Disk.Size = 0;
            // The array data starts after Offset, so that much is taken off the drive's size. A
            // drive smaller than the offset gives 0 and not a negative size.
            Disk.Size = std::max<int64_t>(0, Disk.Size - Offset);
            if (Fallback < 0)
                Fallback = Disk.Size;
        }
        Raid.Disks.push_back(Disk);
    }
    // With no member present at all, the segment's own size in bytes is used for the members, or 0
    // if that overflows.
    if (Fallback < 0 && !Multiply(APiece.Size, cLVMSector, Fallback))
        Fallback = 0;
    // Filled in before GetSize and GetStatus are called, so that they see a layout in which absent
    // members have a size too.
    for (TRaidDisk& Disk : Raid.Disks) {
        if (Disk.DriveNumber < 0)
            Disk.Size = Fallback;
    }
    Raid.Size = ::Raid != nullptr ? ::Raid->GetSize(Raid) : 0;
    Raid.Status = ::Raid != nullptr ? ::Raid->GetStatus(Raid) : rsUnknown;
    return true;
}

// Records on the drive beneath that this volume lies on it. Several pieces or stripes may share
// one drive, so a number that is already listed is not added again.
void AddToMemberVolumes(TDrives& ADrives, int32_t AMember, int32_t AVolume)
{
    if (!ADrives.IsPhysical(AMember))
        return;
    std::vector<int32_t>& Volumes = ADrives.List[static_cast<size_t>(AMember)].Volumes;
    if (std::find(Volumes.begin(), Volumes.end(), AVolume) == Volumes.end())
        Volumes.push_back(AVolume);
}

// A volume named Data turns the caption "vg0.root" into "vg0.root (Data)". Without a name the
// caption stays as it is.
void CaptionWithVolumeName(TDriveInfo& ADrive)
{
    if (!ADrive.VolumeName.empty())
        ADrive.Caption = ADrive.Caption + " (" + ADrive.VolumeName + ")";
}

// Prepares the record common to the three passes. SectorsCount starts at 0 because AppendPiece
// adds to it, and Serial takes the volume's ID, by which FindSubVolumeDrive later recognises the
// drive.
TDriveInfo NewVolumeDrive(TDrives& ADrives, const TLVM::TVolumeGroup& AGroup, const TLVM::TLogicalVolume& AVolume)
{
    TDriveInfo Drive;
    ADrives.ClearInfo(Drive);
    // The names come from the parsed text, which is UTF-8 already.
    Drive.Caption = AGroup.Name + "." + AVolume.Name;
    Drive.Serial = AVolume.ID;
    Drive.DriveTypes = {dtVolume, dtLVM};
    Drive.ReceivedType = rtAutodetected;
    Drive.DriveIcon = StandardIcons.DiskNormal;
    Drive.BytesPerSector = static_cast<int32_t>(cLVMSector);
    Drive.SectorsCount = 0;
    Drive.LVMInfo.Name = AVolume.Name;
    Drive.LVMInfo.ID = AVolume.ID;
    return Drive;
}

// Adds a piece and lengthens the drive by its size in one step, so the two stay in agreement. If
// the total would overflow, neither changes.
void AppendPiece(TDriveInfo& ADrive, const TLVMSegment& APiece)
{
    int64_t Sum = 0;
    if (!Add(ADrive.SectorsCount, APiece.Size, Sum))
        return;
    ADrive.LVMInfo.Segments.push_back(APiece);
    ADrive.SectorsCount = Sum;
}

// ---- Thin-pool metadata (device-mapper thin provisioning)

constexpr uint64_t cThinMagic = 27022010;
// A bit in the flags of a tree node; without it the values of the node are block numbers of its
// children.
constexpr uint32_t cThinLeaf = 2;

// What the walk needs from the pool's superblock. The roots are numbers of metadata blocks,
// DataBlockSectors counts 512-byte sectors, and MetadataBlockBytes is already in bytes.
struct TThinSuperblock
{
    int64_t MappingRoot = 0;
    int64_t DetailsRoot = 0;
    int64_t DataBlockSectors = 0;
    int64_t MetadataBlockBytes = 0;
};

// One decoded node of a metadata tree. Keys and Values run in parallel and have at least one entry
// after a successful ReadThinNode.
struct TThinNode
{
    bool Leaf = false;
    std::vector<uint64_t> Keys;
    std::vector<uint64_t> Values;
};

bool ReadThinSuperblock(TDrives& ADrives, int32_t ADrive, TThinSuperblock& ASuperblock)
{
    TBytes Sector;
    if (!ReadBytes(ADrives, ADrive, 0, cLVMSector, Sector, true) || LittleEndian(&Sector[32], 8) != cThinMagic)
        return false;
    // Both sizes are stored in 512-byte sectors: a stored 128 means data blocks of 64 KiB, and a
    // stored 8 becomes 8 * 512 = 4096 bytes per metadata block.
    ASuperblock.MappingRoot = static_cast<int64_t>(LittleEndian(&Sector[320], 8));
    ASuperblock.DetailsRoot = static_cast<int64_t>(LittleEndian(&Sector[328], 8));
    ASuperblock.DataBlockSectors = static_cast<int64_t>(LittleEndian(&Sector[336], 4));
    ASuperblock.MetadataBlockBytes = static_cast<int64_t>(LittleEndian(&Sector[340], 4)) * cLVMSector;
    // dm-thin's data blocks are 64 KiB to 1 GiB; its metadata blocks 4 KiB.
    return ASuperblock.DataBlockSectors > 0 && ASuperblock.DataBlockSectors <= 2097152 &&
           ASuperblock.MetadataBlockBytes >= cLVMSector && ASuperblock.MetadataBlockBytes <= 65536 &&
           ASuperblock.MappingRoot > 0;
}

// One node, once per walk: False for a node met before, unreadable or inconsistent.
bool ReadThinNode(TDrives& ADrives, int32_t ADrive, const TThinSuperblock& ASuperblock, int64_t ABlock,
                  std::set<int64_t>& AVisited, TThinNode& ANode)
{
    int64_t Offset = 0;
    // Entering the block in AVisited before it is read means that a tree whose nodes point back at
    // each other cannot keep a walk going.
    if (ABlock <= 0 || !AVisited.insert(ABlock).second || !Multiply(ABlock, ASuperblock.MetadataBlockBytes, Offset))
        return false;
    TBytes Block;
    if (!ReadBytes(ADrives, ADrive, Offset, ASuperblock.MetadataBlockBytes, Block, true))
        return false;
    const auto Flags = static_cast<uint32_t>(LittleEndian(&Block[4], 4));
    const auto Count = static_cast<int64_t>(LittleEndian(&Block[16], 4));
    const auto Maximum = static_cast<int64_t>(LittleEndian(&Block[20], 4));
    const auto ValueSize = static_cast<int64_t>(LittleEndian(&Block[24], 4));
    // A node stores its own block number, so one read from the wrong place is noticed. Its entries
    // must fit in the block as well: 252 entries with 8-byte values need 32 + 252 * 16 = 4064 of
    // 4096 bytes.
    if (static_cast<int64_t>(LittleEndian(&Block[8], 8)) != ABlock || Count <= 0 || Count > Maximum || ValueSize < 8 ||
        32 + Maximum * (8 + ValueSize) > static_cast<int64_t>(Block.size()))
        return false;
    ANode.Leaf = (Flags & cThinLeaf) != 0;
    ANode.Keys.resize(static_cast<size_t>(Count));
    ANode.Values.resize(static_cast<size_t>(Count));
    for (int64_t M = 0; M < Count; ++M) {
        // The keys follow the 32-byte header. The values start after room for Maximum keys, not
        // Count, so a partly filled node has a gap between the two.
        ANode.Keys[static_cast<size_t>(M)] = LittleEndian(&Block[static_cast<size_t>(32 + 8 * M)], 8);
        ANode.Values[static_cast<size_t>(M)] =
            LittleEndian(&Block[static_cast<size_t>(32 + 8 * Maximum + ValueSize * M)], 8);
    }
    return true;
}

// The device's value in a tree keyed by device (the top mapping tree: the root of the device's
// own tree; the details tree: its mapped block count first), -1 when the device is not there.
int64_t FindThinDevice(TDrives& ADrives, int32_t ADrive, const TThinSuperblock& ASuperblock, int64_t ARoot,
                       uint64_t ADevice)
{
    // The set is new for each lookup. A search for another device passes through the same upper
    // nodes and would be refused if the set were shared.
    std::set<int64_t> Visited;
    int64_t Block = ARoot;
    for (int32_t Depth = 0; Depth < TLVM::cMaxThinDepth; ++Depth) {
        TThinNode Node;
        if (!ReadThinNode(ADrives, ADrive, ASuperblock, Block, Visited, Node))
            return -1;
        // The last key not above the device.
        const auto Next = std::upper_bound(Node.Keys.begin(), Node.Keys.end(), ADevice);
        if (Next == Node.Keys.begin())
            return -1;
        // For device 7 and keys 1, 5, 9 this picks 5. In an inner node the search goes down the
        // child of 5; in a leaf 5 is not 7, so the device does not exist. If the first key is
        // already above the device, there is no such entry.
        const size_t Index = static_cast<size_t>(Next - Node.Keys.begin()) - 1;
        if (Node.Leaf)
            return Node.Keys[Index] == ADevice && Node.Values[Index] <= static_cast<uint64_t>(INT64_MAX)
                       ? static_cast<int64_t>(Node.Values[Index])
                       : -1;
        Block = static_cast<int64_t>(Node.Values[Index]);
    }
    return -1;
}

// The state of one walk over one device's mapping tree. Runs stays sorted by OffsetSector and free
// of overlaps, which ReadThin depends on for its binary search. Visited is shared by the whole
// recursion, so an object serves one walk.
struct TThinWalk
{
    TDrives& Drives;
    int32_t Drive;
    const TThinSuperblock& Superblock;
    int64_t Sectors;
    int64_t MaxRuns;
    std::set<int64_t> Visited;
    std::vector<TLVMThinItem> Runs;

    // A leaf's mapping: appended after the runs (leaves come in key order), or merged with the last.
    void Add(uint64_t AKey, uint64_t AValue)
    {
        const int64_t D = Superblock.DataBlockSectors;
        // The lower 24 bits of a mapping hold a time stamp, the rest the data block. With
        // 128-sector blocks, key 3 mapped to data block 5 gives OffsetSector 384 and FirstSector
        // 640.
        const uint64_t DataBlock = AValue >> 24;
        // The volume's length is rounded up to whole blocks, so a partly used last block is kept
        // and keys beyond it are refused. The second test keeps DataBlock * D from overflowing.
        if (AKey >= static_cast<uint64_t>((Sectors + D - 1) / D) || DataBlock > static_cast<uint64_t>(INT64_MAX / D))
            return;
        TLVMThinItem Item;
        Item.OffsetSector = static_cast<int64_t>(AKey) * D;
        Item.FirstSector = static_cast<int64_t>(DataBlock) * D;
        Item.SectorCount = D;
        if (!Runs.empty()) {
            TLVMThinItem& Last = Runs.back();
            // A key that does not lie past the last run is out of order or a duplicate; taking it
            // would break the sorting of Runs.
            if (Item.OffsetSector < Last.OffsetSector + Last.SectorCount)
                return;
            // Merging needs both sides to continue. After the run at 384 from 640 with 128
            // sectors, key 4 on block 6 starts at 512 and 768, so the run grows to 256 sectors; on
            // any other block it would start a new run.
            if (Item.OffsetSector == Last.OffsetSector + Last.SectorCount &&
                Item.FirstSector == Last.FirstSector + Last.SectorCount) {
                Last.SectorCount += D;
                return;
            }
        }
        // The limit applies to new runs only; a mapping that continues the last one is merged even
        // when the list is full.
        if (static_cast<int64_t>(Runs.size()) < MaxRuns)
            Runs.push_back(Item);
    }
    void Walk(int64_t ABlock, int32_t ADepth)
    {
        TThinNode Node;
        // Node is a local of each level, so at most cMaxThinDepth nodes are held at once. A child
        // that cannot be read ends its own branch, and the loop above goes on with the next child.
        if (ADepth >= TLVM::cMaxThinDepth || !ReadThinNode(Drives, Drive, Superblock, ABlock, Visited, Node))
            return;
        for (size_t M = 0; M < Node.Keys.size(); ++M) {
            if (Node.Leaf)
                Add(Node.Keys[M], Node.Values[M]);
            else
                Walk(static_cast<int64_t>(Node.Values[M]), ADepth + 1);
        }
    }
};

} // namespace

std::vector<TLVMThinItem> TLVM::ReadThinMap(TDrives& ADrives, int32_t AMetadataDrive, int64_t ADeviceId,
                                            int64_t ASectors, int64_t AMaxRuns)
try {
    TThinSuperblock Superblock;
    // A failure gives an empty list here and below, which BuildThinSegment turns into one hole
    // over the whole piece.
    if (ADeviceId < 0 || ASectors <= 0 || !ReadThinSuperblock(ADrives, AMetadataDrive, Superblock))
        return {};
    // The mapping root leads to a tree keyed by device, whose value is the root of that device's
    // own tree. Hence one lookup first, then the walk from the block it returns.
    const int64_t Root =
        FindThinDevice(ADrives, AMetadataDrive, Superblock, Superblock.MappingRoot, static_cast<uint64_t>(ADeviceId));
    if (Root <= 0)
        return {};
    // No more runs than the pool's data blocks or the volume's own blocks.
    const int64_t MaxRuns = std::max<int64_t>(1, std::min(AMaxRuns, ASectors / Superblock.DataBlockSectors + 1));
    TThinWalk Walk{ADrives, AMetadataDrive, Superblock, ASectors, MaxRuns, {}, {}};
    // The device's mapped blocks, as its details give them, bound the runs: room for them at once
    // instead of a vector that doubles (and holds twice the map while it moves).
    const int64_t Mapped =
        FindThinDevice(ADrives, AMetadataDrive, Superblock, Superblock.DetailsRoot, static_cast<uint64_t>(ADeviceId));
    // The stored count only sizes the reservation and is cut to MaxRuns; a wrong one affects
    // memory use but not which runs are collected.
    if (Mapped > 0)
        Walk.Runs.reserve(static_cast<size_t>(std::min(Mapped, MaxRuns)));
    Walk.Walk(Root, 0);
    // Runs merged well below the room made: the copy costs less than what it frees.
    if (Walk.Runs.size() < Walk.Runs.capacity() / 2)
        Walk.Runs.shrink_to_fit();
    return std::move(Walk.Runs);
} catch (...) {
    return {};
}

namespace {

// Returns a pointer into the group's own list, or null when no name matches; it holds as long as
// that list is not changed.
const TLVM::TLogicalVolume* FindVolume(const TLVM::TVolumeGroup& AGroup, const std::string& AName)
{
    for (const TLVM::TLogicalVolume& Volume : AGroup.LogicalVolumes) {
        if (Volume.Name == AName)
            return &Volume;
    }
    return nullptr;
}

// A thin volume's piece: the pool's data volume and the runs of the volume's own device.
bool BuildThinSegment(TDrives& ADrives, const TLVM::TVolumeGroup& AGroup, const TLVM::TLogicalVolumeSegment& ASegment,
                      TLVMSegment& APiece)
{
    APiece = NewSegment();
    if (!SegmentPlace(AGroup, ASegment, APiece))
        return false;
    const TLVM::TLogicalVolume* Pool = FindVolume(AGroup, ASegment.ThinPool);
    // Without a proper pool neither the data volume nor the mapping can be found, so the piece is
    // dropped.
    if (Pool == nullptr || Pool->Segments.empty() || Pool->Segments.front().SegmentType != TLVM::stThinPool)
        return false;
    const TLVM::TLogicalVolumeSegment& PoolSegment = Pool->Segments.front();
    const TLVM::TLogicalVolume* Data = FindVolume(AGroup, PoolSegment.Pool);
    const TLVM::TLogicalVolume* Metadata = FindVolume(AGroup, PoolSegment.Metadata);
    // AddedDriveNumber is set by the earlier passes, which is why thin volumes are built last. If
    // the data volume has no drive, the number stays -1 and mapped runs are reported as unreadable
    // later.
    if (Data != nullptr && !ADrives.IsWrongNumber(Data->AddedDriveNumber))
        APiece.Thin.DriveNumber = Data->AddedDriveNumber;
    // At most one run per data block of the pool.
    int64_t MaxRuns = 1;
    // 128 sectors are 64 KiB, the smallest data block dm-thin allows. A data volume of 2097152
    // sectors thus permits 2097152 / 128 + 1 = 16385 runs.
    if (APiece.Thin.DriveNumber >= 0)
        MaxRuns = ADrives.List[static_cast<size_t>(APiece.Thin.DriveNumber)].SectorsCount / 128 + 1;
    if (Metadata != nullptr && !ADrives.IsWrongNumber(Metadata->AddedDriveNumber))
        APiece.Thin.Items =
            TLVM::ReadThinMap(ADrives, Metadata->AddedDriveNumber, ASegment.DeviceId, APiece.Size, MaxRuns);
    // The item list must not stay empty: ReadSectors and HasMissingPiece recognise a thin piece by
    // it and would otherwise treat this one as linear with a missing drive. A FirstSector of -1
    // marks the single item as a hole.
    if (APiece.Thin.Items.empty())
        APiece.Thin.Items.push_back({0, -1, APiece.Size});
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The metadata text
// ---------------------------------------------------------------------------------------------

void TLVM::ParseMetadata(const std::string& AText, TMetaBlock& ABlock)
try {
    // The text is converted before it is split, so all names and values in the blocks are UTF-8
    // and NewVolumeDrive can use them unchanged.
    const std::vector<std::string> Lines = StatementLines(Latin1ToUtf8(AText));
    size_t Cursor = 0;
    ParseLines(Lines, Cursor, ABlock, 0);
} catch (...) {
    NoteAnalyseFailure();
}

// A missing key and an empty value both give an empty string; ReadSegment uses FindValue directly
// where the difference matters.
std::string TLVM::GetStringValue(const TMetaBlock& ABlock, const std::string& AName)
{
    const TMetaValue* Value = FindValue(ABlock, AName);
    return Value != nullptr ? Value->Value : std::string();
}

int32_t TLVM::GetIntegerValue(const TMetaBlock& ABlock, const std::string& AName)
{
    int64_t Value = 0;
    const TMetaValue* Found = FindValue(ABlock, AName);
    // A number outside the int32_t range gives 0 and is not cut down: 4294967297 would otherwise
    // pass for 1.
    if (Found == nullptr || !ToInt64(Found->Value, Value) || Value < INT32_MIN || Value > INT32_MAX)
        return 0;
    return static_cast<int32_t>(Value);
}

int64_t TLVM::GetInt64Value(const TMetaBlock& ABlock, const std::string& AName)
{
    int64_t Value = 0;
    const TMetaValue* Found = FindValue(ABlock, AName);
    // 0 stands for a missing key, for text that is not a number and for a real 0 alike.
    return Found != nullptr && ToInt64(Found->Value, Value) ? Value : 0;
}

namespace {

// The group joins AGroups, or replaces a stale copy of it there; True when it did either.
bool MergeGroup(TLVM::TVolumeGroups& AGroups, TLVM::TVolumeGroup&& AGroup)
{
    // Groups are matched by ID, not by name, so two groups with the same name stay apart. With a
    // known copy at seqno 7, one at 9 replaces it, while one at 5 or another 7 is left untouched
    // and False is returned.
    const auto Known = std::find_if(AGroups.begin(), AGroups.end(),
                                    [&](const TLVM::TVolumeGroup& AKnown) { return AKnown.ID == AGroup.ID; });
    if (Known == AGroups.end()) {
        AGroups.push_back(std::move(AGroup));
        return true;
    }
    if (AGroup.SequenceNumber > Known->SequenceNumber) {
        // A stale copy gives way to the newer one.
        *Known = std::move(AGroup);
        return true;
    }
    return false;
}

} // namespace

bool TLVM::AddVolumeGroups(const TMetaBlock& ARoot, TVolumeGroups& AGroups)
try {
    bool Result = false;
    for (const TMetaBlock& Block : ARoot.Blocks)
        Result = MergeGroup(AGroups, ReadGroup(Block)) || Result;
    return Result;
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Labels and metadata areas
// ---------------------------------------------------------------------------------------------

void TLVM::ReadLabel(TDrives& ADrives, TDriveInfo& ADrive, int32_t ADriveNumber, TPhysicalVolumeHeaders& AHeaders,
                     TDescriptors& AAreas)
try {
    TBytes Label;
    if (!ReadBytes(ADrives, ADrive, cLVMSector, cLVMSector, Label, true) || std::memcmp(Label.data(), cLabelId, 8) != 0)
        return;
    // The ID takes 32 bytes at offset 32 of the sector; anything from a zero byte on is cut off.
    std::string ID(reinterpret_cast<const char*>(Label.data()) + 32, 32);
    ID = TrimText(ID.substr(0, ID.find('\0')));
    // A physical volume met before on another drive (another image of it) is read as well: which
    // of them owns it is decided by the seqno of their texts (ReadVolumeGroups).
    if (std::any_of(AHeaders.begin(), AHeaders.end(), [&](const TPhysicalVolumeHeader& AHeader) {
            return AHeader.ID == ID && AHeader.DriveNumber == ADriveNumber;
        }))
        return;
    AHeaders.push_back({ADriveNumber, ID});
    // The data areas, a zero entry, the metadata areas, a zero entry; 16 bytes each.
    size_t Position = 72;
    // The entries start at byte 72, after 32 bytes of label header, 32 of ID and 8 of device size.
    // Both lists go into AAreas without a mark, data areas first; IsDriveLVM2 uses that order, and
    // ReadMetadataAreaHeader tells the kinds apart.
    for (int32_t List = 0; List < 2; ++List) {
        for (; Position + 16 <= Label.size(); Position += 16) {
            const auto Offset = static_cast<int64_t>(LittleEndian(&Label[Position], 8));
            const auto Size = static_cast<int64_t>(LittleEndian(&Label[Position + 8], 8));
            if (Offset == 0 && Size == 0)
                break;
            // An offset or size above INT64_MAX turns negative in the cast; that entry is skipped
            // and the list is read on.
            if (Offset < 0 || Size < 0)
                continue;
            if (std::none_of(AAreas.begin(), AAreas.end(), [&](const TDescriptor& AArea) {
                    return AArea.DriveNumber == ADriveNumber && AArea.Offset == Offset;
                }))
                AAreas.push_back({ADriveNumber, Offset, Size});
        }
        // Steps over the zero entry that ended the list, so that the second round starts at the
        // first metadata area.
        Position += 16;
    }
} catch (...) {
    NoteAnalyseFailure();
}

void TLVM::ReadMetadataAreaHeader(TDrives& ADrives, TDriveInfo& ADrive, const TDescriptor& AArea,
                                  TTextLocations& ATexts)
try {
    TBytes Header;
    // Called for data areas too; they leave here because the magic does not match.
    if (!ReadBytes(ADrives, ADrive, AArea.Offset, cAreaHeaderSize, Header, true) ||
        std::memcmp(Header.data() + 4, cAreaMagic, 8) != 0)
        return;
    const auto Start = static_cast<int64_t>(LittleEndian(&Header[24], 8));
    const auto AreaSize = static_cast<int64_t>(LittleEndian(&Header[32], 8));
    // The size in the area's own header goes before the one in the label, which is used when the
    // header has none.
    const int64_t Size = AreaSize > 0 ? AreaSize : AArea.Size;
    if (Start < 0 || Size <= cAreaHeaderSize)
        return;
    for (size_t I = 0; I < 4; ++I) {
        // The text locations are 24 bytes each, from byte 40: offset and size with 8 bytes each, a
        // checksum and the flags with 4 each. The second one is therefore at byte 64.
        const size_t At = 40 + 24 * I;
        const auto Offset = static_cast<int64_t>(LittleEndian(&Header[At], 8));
        auto TextSize = static_cast<int64_t>(LittleEndian(&Header[At + 8], 8));
        const uint32_t Flags = static_cast<uint32_t>(LittleEndian(&Header[At + 20], 4));
        if (Flags == 1)
            continue;
        if (Offset == 0 && TextSize == 0)
            break;
        // Offsets count from the start of the area. One inside the 512-byte header or past the end
        // of the area cannot be a text.
        if (Offset < cAreaHeaderSize || Offset >= Size)
            continue;
        // An entry with an offset but no size is taken to reach to the end of the area.
        if (TextSize == 0)
            TextSize = Size - Offset;
        if (std::none_of(ATexts.begin(), ATexts.end(), [&](const TTextLocation& AText) {
                return AText.DriveNumber == AArea.DriveNumber && AText.AreaStart == Start && AText.Offset == Offset;
            }))
            ATexts.push_back({AArea.DriveNumber, Start, Size, Offset, TextSize});
    }
} catch (...) {
    NoteAnalyseFailure();
}

bool TLVM::ReadMetadataText(TDrives& ADrives, const TTextLocation& AText, TVolumeGroups& AGroups)
try {
    if (AText.Size < 1 || AText.Size > cMaxTextSize)
        return false;
    // The text runs to the end of the circular area and goes on after the area's header.
    const int64_t First = std::min(AText.Size, AText.AreaSize - AText.Offset);
    TBytes Bytes;
    if (!ReadBytes(ADrives, AText.DriveNumber, AText.AreaStart + AText.Offset, First, Bytes, true))
        return false;
    std::string Text(Bytes.begin(), Bytes.end());
    if (First < AText.Size) {
        const int64_t Rest = AText.Size - First;
        // The wrapped part may at most fill the circular buffer once; a longer one would run past
        // the area.
        if (Rest > AText.AreaSize - cAreaHeaderSize ||
            !ReadBytes(ADrives, AText.DriveNumber, AText.AreaStart + cAreaHeaderSize, Rest, Bytes, true))
            return false;
        Text.append(Bytes.begin(), Bytes.end());
    }
    TMetaBlock Root;
    ParseMetadata(Text, Root);
    return AddVolumeGroups(Root, AGroups);
} catch (...) {
    return false;
}

bool TLVM::ReadVolumeGroups(TDrives& ADrives, TPhysicalVolumeHeaders& AHeaders, TVolumeGroups& AGroups,
                            int32_t ADriveNumber)
try {
    // Both results are emptied first, so a caller sees nothing from an earlier scan. A negative
    // ADriveNumber scans all drives, any other value just that one.
    AHeaders.clear();
    AGroups.clear();
    TDescriptors Areas;
    TTextLocations Texts;
    if (ADriveNumber >= 0) {
        if (!ADrives.IsWrongNumber(ADriveNumber))
            ReadLabel(ADrives, ADrives.List[static_cast<size_t>(ADriveNumber)], ADriveNumber, AHeaders, Areas);
    } else {
        // Physical RAID drives come first, then other physical drives, then volumes. An array and
        // one of its disks can show the same label, and since a tie goes to the first one met, the
        // array wins.
        for (int32_t Pass = 0; Pass < 3; ++Pass) {
            for (int32_t I = 0; I < ADrives.Count(); ++I) {
                const bool Physical = ADrives.IsPhysical(I);
                const bool Take = Pass == 0   ? Physical && ADrives.IsRaid(I)
                                  : Pass == 1 ? Physical && !ADrives.IsRaid(I)
                                              : !Physical && ADrives.List[static_cast<size_t>(I)].ReceivedType !=
                                                                 rtByUnallocatedSpace;
                if (Take)
                    ReadLabel(ADrives, ADrives.List[static_cast<size_t>(I)], I, AHeaders, Areas);
            }
        }
    }
    for (const TDescriptor& Area : Areas)
        ReadMetadataAreaHeader(ADrives, ADrives.List[static_cast<size_t>(Area.DriveNumber)], Area, Texts);
    bool Result = false;
    // The highest seqno of the texts on each drive.
    std::map<int32_t, int64_t> Newest;
    for (const TTextLocation& Text : Texts) {
        // Each text is read into a list of its own. Read straight into AGroups, an older text
        // would be merged away and its seqno lost for deciding which drive owns a physical volume.
        TVolumeGroups Found;
        ReadMetadataText(ADrives, Text, Found);
        for (TVolumeGroup& Group : Found) {
            // emplace leaves an existing entry alone and reports it, after which the higher number
            // is kept.
            const auto [At, Added] = Newest.emplace(Text.DriveNumber, Group.SequenceNumber);
            if (!Added)
                At->second = std::max(At->second, Group.SequenceNumber);
            Result = MergeGroup(AGroups, std::move(Group)) || Result;
        }
    }
    // A physical volume on several drives belongs to the one with the newest text; of equals, and
    // of drives without a text, to the first met.
    const auto SeqnoOf = [&](int32_t ADrive) {
        const auto At = Newest.find(ADrive);
        return At != Newest.end() ? At->second : INT64_MIN;
    };
    TPhysicalVolumeHeaders Owners;
    for (const TPhysicalVolumeHeader& Header : AHeaders) {
        // If drive 3 has a text with seqno 12 and drive 5 one with seqno 9, and both carry the
        // same ID, drive 3 is kept. The comparison is strict, so equal numbers change nothing.
        const auto Known = std::find_if(Owners.begin(), Owners.end(),
                                        [&](const TPhysicalVolumeHeader& AOwner) { return AOwner.ID == Header.ID; });
        if (Known == Owners.end())
            Owners.push_back(Header);
        else if (SeqnoOf(Header.DriveNumber) > SeqnoOf(Known->DriveNumber))
            *Known = Header;
    }
    AHeaders = std::move(Owners);
    // Labels alone are not enough for True; at least one group must have been read from a text.
    return Result && !AGroups.empty();
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Drives of the volumes
// ---------------------------------------------------------------------------------------------

void TLVM::AddVolumeGroupDrives(TDrives& ADrives, TVolumeGroup& AGroup, const TPhysicalVolumeHeaders& AHeaders,
                                bool CanAddToTreeView)
try {
    if (AGroup.LogicalVolumes.empty())
        return;
    // All volumes of the group get the device path of the first physical volume that has one
    // recorded.
    std::string Path;
    for (const TPhysicalVolume& Volume : AGroup.PhysicalVolumes) {
        if (!TrimText(Volume.Device).empty()) {
            Path = Volume.Device;
            break;
        }
    }
    // Arrays beneath linear volumes: their unallocated-space partitions go once the group is built.
    std::vector<int32_t> ArraysBeneath;
    // First pass: linear and striped volumes, which lie directly on physical volumes. The
    // sub-volumes of arrays and pools are among them and get drives here, so that the next passes
    // can refer to them.
    for (TLogicalVolume& Volume : AGroup.LogicalVolumes) {
        if (IsRaidLogicalVolume(Volume))
            continue;
        if (!Volume.Segments.empty() && Volume.Segments.front().SegmentType != stStriped)
            continue;
        TDriveInfo Drive = NewVolumeDrive(ADrives, AGroup, Volume);
        Drive.LVMInfo.Path = Path;
        if (IsHiddenSubVolume(AGroup, Volume))
            Drive.DriveTypes.Include(dtHidden);
        for (const TLogicalVolumeSegment& Segment : Volume.Segments) {
            TLVMSegment Piece;
            if (Segment.SegmentType == stStriped && BuildStripedSegment(ADrives, AGroup, AHeaders, Segment, Piece))
                AppendPiece(Drive, Piece);
        }
        for (const TLVMSegment& Piece : Drive.LVMInfo.Segments) {
            // A piece without RAID disks is a linear one. If its drive is an array, the volume
            // takes over that array's layout, and the first such piece decides.
            if (Piece.Raid.Disks.empty() && ADrives.IsRaid(Piece.Stripe.DriveNumber)) {
                Drive.DriveTypes.Include(dtRaid);
                Drive.LVMInfo.IsSimpleLVMOnRaid = true;
                Drive.RaidInfo = ADrives.List[static_cast<size_t>(Piece.Stripe.DriveNumber)].RaidInfo;
                Drive.RaidInfo.Name = Drive.Caption;
                if (ADrives.IsPhysical(Piece.Stripe.DriveNumber))
                    ArraysBeneath.push_back(Piece.Stripe.DriveNumber);
                break;
            }
        }
        if (!ADrives.IsHidden(&Drive)) {
            ADrives.GetInfo(&Drive, true, false);
            CaptionWithVolumeName(Drive);
        }
        if (Drive.Drive.empty())
            Drive.Drive = Drive.Caption;
        ADrives.SetDefaultInfo(Drive);
        // Stored in the group for the later passes; FindSubVolumeDrive and BuildThinSegment read
        // it to find the drive beneath.
        Volume.AddedDriveNumber = ADrives.Add(Drive, CanAddToTreeView);
        if (Volume.AddedDriveNumber < 0)
            continue;
        for (const TLVMSegment& Piece : ADrives.List[static_cast<size_t>(Volume.AddedDriveNumber)].LVMInfo.Segments) {
            AddToMemberVolumes(ADrives, Piece.Stripe.DriveNumber, Volume.AddedDriveNumber);
            for (const TRaidDisk& Disk : Piece.Raid.Disks)
                AddToMemberVolumes(ADrives, Disk.DriveNumber, Volume.AddedDriveNumber);
        }
    }
    // Second pass: arrays over the sub-volumes made above. Pools pass the first test too but have
    // no sub-volume list, so the second one leaves them without a drive.
    for (TLogicalVolume& Volume : AGroup.LogicalVolumes) {
        if (!IsRaidLogicalVolume(Volume) || (!Volume.Segments.empty() && Volume.Segments.front().Raids.empty()))
            continue;
        TDriveInfo Drive = NewVolumeDrive(ADrives, AGroup, Volume);
        Drive.DriveTypes.Include(dtRaid);
        for (const TLogicalVolumeSegment& Segment : Volume.Segments) {
            TLVMSegment Piece;
            if (BuildRaidSegment(ADrives, AGroup, Segment, Piece))
                AppendPiece(Drive, Piece);
        }
        if (!Drive.LVMInfo.Segments.empty()) {
            // One layout has to stand for the whole drive, and the first segment supplies it.
            // Reads do not use it; they go by the layout in each piece.
            Drive.RaidInfo = Drive.LVMInfo.Segments.front().Raid;
            Drive.RaidInfo.Name = Drive.Caption;
            if (RaidAutodetect != nullptr) {
                TRaidFound Found;
                Found.Info = Drive.RaidInfo;
                TRaidAutodetect::TEngineerItem Item;
                Item.ReceivedFunction = "Linux LVM";
                Item.ByteOrder = boLittleEndian;
                Item.OndiskRaidType = Volume.Segments.front().SegmentTypeStr;
                Item.OndiskBlockOrder = -1;
                Item.RaidInfo = Drive.RaidInfo;
                RaidAutodetect->AddAutodetected(Found, Item);
            }
        }
        ADrives.GetInfo(&Drive, true, false);
        ADrives.SetDefaultInfo(Drive);
        CaptionWithVolumeName(Drive);
        if (Drive.Drive.empty())
            Drive.Drive = Drive.Caption;
        Volume.AddedDriveNumber = ADrives.Add(Drive, CanAddToTreeView);
    }
    // Third pass: thin volumes, whose pool data and metadata may lie on a striped volume or on an
    // array and so need the drives of both passes before.
    for (TLogicalVolume& Volume : AGroup.LogicalVolumes) {
        if (Volume.Segments.empty() || Volume.Segments.front().SegmentType != stThin)
            continue;
        TDriveInfo Drive = NewVolumeDrive(ADrives, AGroup, Volume);
        for (const TLogicalVolumeSegment& Segment : Volume.Segments) {
            TLVMSegment Piece;
            if (Segment.SegmentType == stThin && BuildThinSegment(ADrives, AGroup, Segment, Piece))
                AppendPiece(Drive, Piece);
        }
        ADrives.GetInfo(&Drive, true, false);
        CaptionWithVolumeName(Drive);
        if (Drive.Drive.empty())
            Drive.Drive = Drive.Caption;
        ADrives.SetDefaultInfo(Drive);
        Volume.AddedDriveNumber = ADrives.Add(Drive, CanAddToTreeView);
        if (Volume.AddedDriveNumber < 0)
            continue;
        // Taken from the list again after Add, because Drive is a local record and the list holds
        // the entry that is to be changed.
        PDriveInfo Added = &ADrives.List[static_cast<size_t>(Volume.AddedDriveNumber)];
        if (ADrives.CheckIsPhysical(Added) &&
            ADrives.UpdateLogicalDriveToPhysical(Volume.AddedDriveNumber, CanAddToTreeView))
            continue;
        for (const TLVMSegment& Piece : ADrives.List[static_cast<size_t>(Volume.AddedDriveNumber)].LVMInfo.Segments)
            AddToMemberVolumes(ADrives, Piece.Thin.DriveNumber, Volume.AddedDriveNumber);
    }
    // Deleting renumbers the drives, so it waits until the group's drives are made.
    std::vector<int32_t> Unallocated;
    for (const int32_t Array : ArraysBeneath) {
        if (ADrives.IsWrongNumber(Array))
            continue;
        for (const int32_t Volume : ADrives.List[static_cast<size_t>(Array)].Volumes) {
            if (!ADrives.IsWrongNumber(Volume) &&
                ADrives.List[static_cast<size_t>(Volume)].ReceivedType == rtByUnallocatedSpace &&
                std::find(Unallocated.begin(), Unallocated.end(), Volume) == Unallocated.end())
                Unallocated.push_back(Volume);
        }
    }
    if (!Unallocated.empty())
        ADrives.Delete(Unallocated);
} catch (...) {
    NoteAnalyseFailure();
}

void TLVM::FillDrives(TDrives& ADrives, bool CanAddToTreeView)
try {
    TPhysicalVolumeHeaders Headers;
    TVolumeGroups Groups;
    if (!ReadVolumeGroups(ADrives, Headers, Groups, -1))
        return;
    for (TVolumeGroup& Group : Groups)
        AddVolumeGroupDrives(ADrives, Group, Headers, CanAddToTreeView);
} catch (...) {
    NoteAnalyseFailure();
}

bool TLVM::DisksHaveServiceInfo(const std::vector<int32_t>& ADriveNumbers)
try {
    if (Drives == nullptr)
        return false;
    // The drives are read one at a time and the search ends at the first with a readable group. A
    // drive that has a label but no usable text does not count.
    for (const int32_t Number : ADriveNumbers) {
        TPhysicalVolumeHeaders Headers;
        TVolumeGroups Groups;
        if (ReadVolumeGroups(*Drives, Headers, Groups, Number))
            return true;
    }
    return false;
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------------------------

namespace {

// ACount sectors of a thin piece from AInside: holes are zeros, mapped runs come from the pool's
// data volume through its own layer.
template <typename TLacking>
void ReadThin(const TLVMSegment& APiece, int64_t AInside, int64_t ACount, uint8_t* AInto, int64_t APosition,
              const TLacking& ALacking)
{
    const std::vector<TLVMThinItem>& Runs = APiece.Thin.Items;
    // Finds the first run that ends after AInside: either it contains that sector, or it lies
    // behind it and a hole comes first. The runs must be sorted for this.
    auto Run = std::upper_bound(Runs.begin(), Runs.end(), AInside, [](int64_t ASector, const TLVMThinItem& AItem) {
        return ASector < AItem.OffsetSector + AItem.SectorCount;
    });
    int64_t Done = 0;
    while (Done < ACount) {
        const int64_t Rel = AInside + Done;
        uint8_t* Into = AInto + Done * cLVMSector;
        int64_t N = ACount - Done;
        // A hole before the next run, or up to the end of the request after the last one. It is
        // not reported as lacking: an unmapped thin block properly reads as zeros.
        if (Run == Runs.end() || Run->OffsetSector > Rel) {
            if (Run != Runs.end())
                N = std::min(N, Run->OffsetSector - Rel);
            std::memset(Into, 0, static_cast<size_t>(N * cLVMSector));
        } else {
            N = std::min(N, Run->OffsetSector + Run->SectorCount - Rel);
            if (Run->FirstSector < 0) {
                std::memset(Into, 0, static_cast<size_t>(N * cLVMSector));
            } else if (Drives->IsWrongNumber(APiece.Thin.DriveNumber)) {
                std::memset(Into, 0, static_cast<size_t>(N * cLVMSector));
                ALacking(APosition + Done, N);
            } else {
                TDriveInfo& Data = Drives->List[static_cast<size_t>(APiece.Thin.DriveNumber)];
                TReadStatus Status;
                // For a run at 384 that maps to 640, sector 400 of the piece is data sector 640 +
                // 400 - 384 = 656. One unreadable sector makes the whole part count as lacking.
                if (General->ReadSectors(&Data, Data.FirstSector + Run->FirstSector + Rel - Run->OffsetSector, N, Into,
                                         true, &Status) <= 0 ||
                    Status.UnreadableCount() > 0)
                    ALacking(APosition + Done, N);
            }
            // This part reached the end of either the run or the request, so the next round needs
            // the following run.
            ++Run;
        }
        Done += N;
    }
}

// ABytes bytes of a physical volume's drive from byte AByte (past its FirstSector) into AInto, read
// as the drive's covering sectors; what could not be read is zeros, reported from volume sector
// APosition on.
template <typename TLacking>
void ReadMemberBytes(int32_t AMember, int64_t AByte, int64_t ABytes, uint8_t* AInto, int64_t APosition,
                     const TLacking& ALacking)
{
    const auto Bytes = static_cast<size_t>(ABytes);
    if (Drives->IsWrongNumber(AMember) || AByte < 0) {
        std::memset(AInto, 0, Bytes);
        ALacking(APosition, ABytes / cLVMSector);
        return;
    }
    TDriveInfo& Drive = Drives->List[static_cast<size_t>(AMember)];
    const int64_t S = SectorSize(*Drives, AMember);
    bool Good = false;
    TReadStatus Status;
    // With 512-byte sectors the request maps one to one and is read straight into the caller's
    // buffer, without a copy.
    if (S == cLVMSector) {
        Good = General->ReadSectors(&Drive, Drive.FirstSector + AByte / S, ABytes / S, AInto, false, &Status) > 0;
    } else {
        // Another sector size: the covering sectors, copied from the byte offset.
        const int64_t First = AByte / S;
        // With 4096-byte sectors, 1024 bytes from byte 6144 lie in sector 1 alone: First is 1 and
        // Last is 11263 / 4096 = 2, exclusive. They are copied from position 6144 - 4096 = 2048.
        const int64_t Last = (AByte + ABytes + S - 1) / S;
        TBytes Sectors(static_cast<size_t>((Last - First) * S));
        Good =
            General->ReadSectors(&Drive, Drive.FirstSector + First, Last - First, Sectors.data(), false, &Status) > 0;
        std::memcpy(AInto, Sectors.data() + (AByte - First * S), Bytes);
    }
    if (!Good) {
        std::memset(AInto, 0, Bytes);
        ALacking(APosition, ABytes / cLVMSector);
        return;
    }
    for (const TSectorRange& Run : Status.Unreadable) {
        // Unreadable runs come in the drive's sectors and are turned into bytes of this request,
        // cut to its ends. Reading 4096 bytes from byte 6144 with sector 2 of 4096 bytes
        // unreadable gives From 2048 and To 4096, that is four volume sectors from APosition + 4.
        const int64_t From = std::max<int64_t>(0, (Run.StartingSector - Drive.FirstSector) * S - AByte);
        const int64_t To =
            std::min<int64_t>(ABytes, (Run.StartingSector - Drive.FirstSector + Run.SectorCount) * S - AByte);
        if (To > From)
            ALacking(APosition + From / cLVMSector, (To - From + cLVMSector - 1) / cLVMSector);
    }
}

// The layout of a striped segment: RAID 0 in whole 512-byte sectors.
bool IsStriped(const TRaidInfo& ARaid)
{
    // Goes by the layout and not by its origin, so a raid0 segment over sub-volumes is read the
    // same way as a striped one. Without a usable block size the piece is left to the general RAID
    // reader.
    return ARaid.RaidType == rt0 && !ARaid.Disks.empty() && ARaid.BlockSize > 0 && ARaid.BlockSize % cLVMSector == 0;
}

// ACount sectors of a striped piece from AInside. The chunks of the request on one stripe lie
// one after the other on its physical volume: they are read in one scattered request per stripe
// (in batches of a fixed number of chunks), each straight to its place in AInto, and the requests
// of the stripes go out together. A stripe that the scattered read does not serve (a layer
// beneath, another sector size, a failing read) is read chunk by chunk, which also reports what
// could not be read.
template <typename TLacking>
void ReadStriped(const TRaidInfo& ARaid, int64_t AInside, int64_t ACount, uint8_t* AInto, int64_t APosition,
                 const TLacking& ALacking)
{
    constexpr size_t cBatch = 64;
    const int64_t Chunk = ARaid.BlockSize / cLVMSector;
    const auto Stripes = static_cast<int64_t>(ARaid.Disks.size());
    const int64_t End = AInside + ACount;
    const int64_t FirstChunk = AInside / Chunk;
    const int64_t LastChunk = (End - 1) / Chunk;
    // One chunk's part of the request: its place in AInto (in sectors from AInside) and on the
    // stripe (in bytes from the stripe's start).
    struct TPart
    {
        int64_t Inside = 0;
        int64_t Count = 0;
        int64_t Byte = 0;
    };
    const auto PartOf = [&](int64_t AChunk) {
        TPart Part;
        // With 128-sector chunks on 2 stripes, sectors 200 to 299 touch chunks 1 and 2. Chunk 1
        // gives Inside 0, Count 56 and Byte 72 * 512; chunk 2 gives Inside 56, Count 44 and Byte
        // 128 * 512, as it is the second chunk on stripe 0.
        const int64_t From = std::max(AInside, AChunk * Chunk);
        Part.Inside = From - AInside;
        Part.Count = std::min(End, (AChunk + 1) * Chunk) - From;
        Part.Byte = ((AChunk / Stripes) * Chunk + From - AChunk * Chunk) * cLVMSector;
        return Part;
    };
    const auto ReadOne = [&](const TRaidDisk& ADisk, const TPart& APart) {
        uint8_t* Into = AInto + APart.Inside * cLVMSector;
        const int64_t Bytes = APart.Count * cLVMSector;
        int64_t Byte = 0;
        // What lies beyond the stripe's size is lacking.
        int64_t Inside = Bytes;
        // The part within the stripe, cut to whole sectors. A size of 0 or less means that no
        // limit is known, and the chunk is read in full.
        if (ADisk.Size > 0)
            Inside = std::clamp<int64_t>(ADisk.Size - APart.Byte, 0, Bytes) / cLVMSector * cLVMSector;
        if (Inside < Bytes) {
            std::memset(Into + Inside, 0, static_cast<size_t>(Bytes - Inside));
            ALacking(APosition + APart.Inside + Inside / cLVMSector, (Bytes - Inside) / cLVMSector);
        }
        if (Inside <= 0)
            return;
        if (!Add(ADisk.Offset, APart.Byte, Byte)) {
            std::memset(Into, 0, static_cast<size_t>(Inside));
            ALacking(APosition + APart.Inside, Inside / cLVMSector);
            return;
        }
        ReadMemberBytes(ADisk.DriveNumber, Byte, Inside, Into, APosition + APart.Inside, ALacking);
    };
    // The scattered reads of the stripes go out together, a fixed number at a time.
    constexpr size_t cReads = 16;
    // Room for cBatch segments per pending read; read number Pending uses the block that starts at
    // Pending * cBatch. The segments must stay in place until Flush, since Reads points to them.
    TGeneral::TReadSegment Segments[cReads * cBatch];
    TGeneral::TScatteredRead Reads[cReads];
    // The chunks of each read: from First to before Next in steps of Stripes, on stripe Stripe.
    struct TStripeRun
    {
        int64_t Stripe = 0;
        int64_t First = 0;
        int64_t Next = 0;
    };
    TStripeRun Runs[cReads];
    size_t Pending = 0;
    const auto Flush = [&]() {
        if (Pending > 0)
            General->ReadSectorsScattered(Reads, Pending);
        // A read that was not marked Done is repeated chunk by chunk from its entry in Runs, which
        // also finds out exactly which sectors are lacking.
        for (size_t R = 0; R < Pending; ++R) {
            if (Reads[R].Done)
                continue;
            const TRaidDisk& Disk = ARaid.Disks[static_cast<size_t>(Runs[R].Stripe)];
            for (int64_t C = Runs[R].First; C < Runs[R].Next; C += Stripes)
                ReadOne(Disk, PartOf(C));
        }
        Pending = 0;
    };
    for (int64_t Stripe = 0; Stripe < Stripes; ++Stripe) {
        const TRaidDisk& Disk = ARaid.Disks[static_cast<size_t>(Stripe)];
        // The first chunk of the request on this stripe. With FirstChunk 1 and 2 stripes, stripe 0
        // gets 1 + (0 - 1 + 2) % 2 = 2 and stripe 1 gets 1. Adding Stripes keeps the remainder
        // from going negative.
        int64_t First = FirstChunk + ((Stripe - FirstChunk % Stripes) + Stripes) % Stripes;
        PDriveInfo Member =
            Drives->IsWrongNumber(Disk.DriveNumber) ? nullptr : &Drives->List[static_cast<size_t>(Disk.DriveNumber)];
        const int64_t S = Member != nullptr ? SectorSize(*Drives, Disk.DriveNumber) : cLVMSector;
        while (First <= LastChunk) {
            TGeneral::TReadSegment* Own = Segments + Pending * cBatch;
            size_t Count = 0;
            int64_t Length = 0;
            int64_t Next = First;
            // Takes up to cBatch chunks of this stripe. Only the first and last can be partial, so
            // together they form one unbroken range on the disk, and a single start sector is
            // enough.
            for (; Next <= LastChunk && Count < cBatch; Next += Stripes) {
                const TPart Part = PartOf(Next);
                Own[Count++] = {AInto + Part.Inside * cLVMSector, Part.Count * cLVMSector};
                Length += Part.Count * cLVMSector;
            }
            const TPart Head = PartOf(First);
            int64_t Byte = 0;
            // The scattered read needs a known drive, a start and lengths in whole sectors of that
            // drive, and a range inside the stripe. If one of these fails, the batch is read chunk
            // by chunk at once.
            if (Member != nullptr && Add(Disk.Offset, Head.Byte, Byte) && Byte % S == 0 &&
                (Disk.Size <= 0 || Head.Byte + Length <= Disk.Size) &&
                std::all_of(Own, Own + Count,
                            [&](const TGeneral::TReadSegment& ASegment) { return ASegment.Length % S == 0; })) {
                Reads[Pending] = {Member, Member->FirstSector + Byte / S, Own, Count, false};
                Runs[Pending] = {Stripe, First, Next};
                // Flushed as soon as the arrays are full, so Pending is below cReads whenever the
                // next batch takes its place in Segments.
                if (++Pending == cReads)
                    Flush();
            } else {
                for (int64_t C = First; C < Next; C += Stripes)
                    ReadOne(Disk, PartOf(C));
            }
            First = Next;
        }
    }
    // Sends the reads still pending; without it the last stripes of most requests would stay
    // unread.
    Flush();
}

} // namespace

int32_t TLVM::ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                          TReadStatus* AStatus)
try {
    if (AStatus != nullptr)
        AStatus->Clear();
    // The size limit also keeps the returned byte count, at most 1 GiB, within int32_t.
    if (DriveInfo == nullptr || Drives == nullptr || General == nullptr || Buffer == nullptr || StartingSector < 0 ||
        SectorCount <= 0 || SectorCount > cMaxRequestBytes / cLVMSector)
        return 0;
    const std::vector<TLVMSegment>& Pieces = DriveInfo->LVMInfo.Segments;
    // The first piece that ends after the start; pieces lie in volume order.
    auto Piece =
        std::upper_bound(Pieces.begin(), Pieces.end(), StartingSector, [](int64_t ASector, const TLVMSegment& APiece) {
            return ASector < APiece.Offset + APiece.Size;
        });
    auto* Target = static_cast<uint8_t*>(Buffer);
    int64_t Position = StartingSector;
    int64_t Remainder = SectorCount;
    int64_t Placed = 0;
    // Passes unreadable ranges on in sectors of the volume, and does nothing when the caller asked
    // for no status.
    auto Lacking = [&](int64_t ASector, int64_t ACount) {
        if (AStatus != nullptr)
            AStatus->AddUnreadable(ASector, ACount);
    };
    for (; Piece != Pieces.end() && Remainder > 0; ++Piece) {
        if (Piece->Size <= 0)
            continue;
        // Such a gap is reported as unreadable too, unlike a hole in a thin piece, because the
        // metadata gives no piece for these sectors.
        if (Piece->Offset > Position) {
            // A gap between pieces reads as zeros.
            const int64_t Gap = std::min(Remainder, Piece->Offset - Position);
            std::memset(Target + Placed, 0, static_cast<size_t>(Gap * cLVMSector));
            Lacking(Position, Gap);
            Placed += Gap * cLVMSector;
            Position += Gap;
            Remainder -= Gap;
            if (Remainder <= 0)
                break;
        }
        // From here Position lies inside the piece, so Count is at least 1: it ends with the
        // request or with the piece, whichever comes first.
        const int64_t Count = std::min(Remainder, Piece->Offset + Piece->Size - Position);
        uint8_t* Into = Target + Placed;
        const size_t Bytes = static_cast<size_t>(Count * cLVMSector);
        const int64_t Inside = Position - Piece->Offset;
        // The order of these tests matters. The last branch takes what has neither thin items nor
        // RAID disks as linear, and a striped layout has to be caught before the general RAID
        // reader.
        if (!Piece->Thin.Items.empty()) {
            ReadThin(*Piece, Inside, Count, Into, Position, Lacking);
        } else if (IsStriped(Piece->Raid)) {
            ReadStriped(Piece->Raid, Inside, Count, Into, Position, Lacking);
        } else if (!Piece->Raid.Disks.empty()) {
            TReadStatus Status;
            const int32_t Read = Raid != nullptr ? Raid->ReadSectors(DriveInfo, Piece->Raid, Inside, Count, Into,
                                                                     static_cast<int32_t>(cLVMSector), &Status)
                                                 : 0;
            if (Read <= 0) {
                std::memset(Into, 0, Bytes);
                Lacking(Position, Count);
            } else {
                for (const TSectorRange& Run : Status.Unreadable)
                    Lacking(Piece->Offset + Run.StartingSector, Run.SectorCount);
            }
        } else {
            ReadMemberBytes(Piece->Stripe.DriveNumber, (Piece->Stripe.StartingSector + Inside) * cLVMSector,
                            static_cast<int64_t>(Bytes), Into, Position, Lacking);
        }
        Placed += static_cast<int64_t>(Bytes);
        Position += Count;
        Remainder -= Count;
    }
    // The request goes past the last piece. What was read counts as a success, and the rest is
    // reported but not included in the result.
    if (Remainder > 0 && Placed > 0)
        Lacking(Position, Remainder);
    if (Placed == 0 && AStatus != nullptr)
        AStatus->AddUnreadable(StartingSector, SectorCount);
    // The result is in bytes, not sectors; 0 means that no piece lies in the requested range.
    return static_cast<int32_t>(Placed);
} catch (...) {
    return 0;
}

void TLVM::DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers)
try {
    if (Drives == nullptr)
        return;
    // Visits the pieces of all drives except the deleted one, because later drives move down by
    // one and the stored numbers must follow.
    for (size_t I = 0; I < Drives->List.size(); ++I) {
        const int32_t Holder = static_cast<int32_t>(I);
        if (Holder == ADriveNumber)
            continue;
        for (TLVMSegment& Segment : Drives->List[I].LVMInfo.Segments) {
            bool Lost = RenumberDriveReference(Segment.Stripe.DriveNumber, ADriveNumber);
            for (TRaidDisk& Disk : Segment.Raid.Disks)
                Lost = RenumberDriveReference(Disk.DriveNumber, ADriveNumber) || Lost;
            Lost = RenumberDriveReference(Segment.Thin.DriveNumber, ADriveNumber) || Lost;
            if (Lost)
                AddUpdatedNumber(AUpdatedNumbers, Holder, ADriveNumber);
        }
    }
} catch (...) {
}

bool TLVM::CanDriveBeDeleted(int32_t ADriveNumber) const
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    // Any reference other than -1 in a piece prevents deletion, be it linear, thin or a RAID disk.
    // A drive without pieces passes at once.
    for (const TLVMSegment& Segment : Drives->List[static_cast<size_t>(ADriveNumber)].LVMInfo.Segments) {
        if (Segment.Stripe.DriveNumber != -1 || Segment.Thin.DriveNumber != -1 ||
            std::any_of(Segment.Raid.Disks.begin(), Segment.Raid.Disks.end(),
                        [](const TRaidDisk& ADisk) { return ADisk.DriveNumber != -1; }))
            return false;
    }
    return true;
} catch (...) {
    return false;
}

namespace {

// Looks through the pieces for a drive that is gone. Only a thin piece leads to a further level,
// the pool's data volume, and ADepth ends a chain of volumes that refer to each other.
bool HasMissingPiece(const TDriveInfo& ADrive, int32_t ADepth)
{
    if (!ADrive.DriveTypes.Contains(dtLVM) || ADepth > TLVM::cMaxThinDepth)
        return false;
    for (const TLVMSegment& Piece : ADrive.LVMInfo.Segments) {
        if (Piece.Size <= 0)
            continue;
        if (!Piece.Thin.Items.empty()) {
            const bool Mapped = std::any_of(Piece.Thin.Items.begin(), Piece.Thin.Items.end(),
                                            [](const TLVMThinItem& AItem) { return AItem.FirstSector >= 0; });
            // A piece that consists of holes alone needs no data from the pool, so a missing data
            // volume does not make it incomplete.
            if (!Mapped)
                continue;
            if (Drives->IsWrongNumber(Piece.Thin.DriveNumber) ||
                HasMissingPiece(Drives->List[static_cast<size_t>(Piece.Thin.DriveNumber)], ADepth + 1))
                return true;
        } else if (IsStriped(Piece.Raid)) {
            if (std::any_of(Piece.Raid.Disks.begin(), Piece.Raid.Disks.end(),
                            [](const TRaidDisk& ADisk) { return Drives->IsWrongNumber(ADisk.DriveNumber); }))
                return true;
        } else if (Piece.Raid.Disks.empty() && Drives->IsWrongNumber(Piece.Stripe.DriveNumber)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool TLVM::IsIncomplete(const TDriveInfo& ADrive) const
try {
    return Drives != nullptr && HasMissingPiece(ADrive, 0);
} catch (...) {
    return false;
}

bool TLVM::IsDriveLVM2(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr || Drives == nullptr || General == nullptr)
        return false;
    // The drive is read as it is given: the md reader asks for an array drive built only to test
    // a layout, which is in no list.
    TPhysicalVolumeHeaders Headers;
    TDescriptors Areas;
    // The drive is passed as a record with number -1, so nothing here may look it up in the list.
    // ReadLabel and ReadMetadataAreaHeader read through the record and only copy the number.
    ReadLabel(*Drives, *ADriveInfo, -1, Headers, Areas);
    TTextLocations Texts;
    for (const TDescriptor& Area : Areas)
        ReadMetadataAreaHeader(*Drives, *ADriveInfo, Area, Texts);
    // Needs a label that names areas and at least one text location found behind them; the text
    // itself is not parsed.
    if (Texts.empty() || Areas.empty())
        return false;
    const int32_t S = SectorSize(*Drives, *ADriveInfo);
    TBytes Sectors(static_cast<size_t>(136) * static_cast<size_t>(S));
    // The first area comes from the data list of the label, so this reads the start of the volume
    // data. Its offset is in bytes: division by S gives the sector, and the remainder is passed to
    // IsPartition.
    General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + Areas.front().Offset / S, 136, Sectors.data(), true);
    TFileSystem FileSystem = fsUnknown;
    return Drives->IsPartition(Sectors, Areas.front().Offset % S, S, FileSystem, true, TFileSystems());
} catch (...) {
    return false;
}

// Registers LVM with the drive list: once for the pass that creates container drives, once for the
// question whether disks carry LVM data. Drives must exist already, or nothing is registered.
void ConnectLVM()
{
    if (Drives == nullptr)
        return;
    Drives->ContainerPasses[cpLVM] = [](TDrives& ADrives, bool CanAddToTreeView) {
        // LVM is tested when the hook runs and not when it is set, so the object may be created
        // after this call or be gone before the hook is used.
        if (LVM != nullptr)
            LVM->FillDrives(ADrives, CanAddToTreeView);
    };
    Drives->MountHooks.DisksHaveServiceInfo[slLVM] = [](const std::vector<int32_t>& ADriveNumbers) {
        return LVM != nullptr && LVM->DisksHaveServiceInfo(ADriveNumbers);
    };
}
