// GEOM Vinum: the drive header at byte 4096 of every Vinum drive (its name and the length of a
// configuration copy) and two copies of the text configuration after it, whose plex and sd
// lines describe every plex and subdisk. One array per plex, its subdisks by plex offset.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_set>

namespace {

constexpr int64_t cVinumHeaderByte = 4096;
// The first eight bytes of the header, compared as one big-endian number.
constexpr uint64_t cVinumMagic = 0x56494E554D2D3100; // "VINUM-1\0"
constexpr int64_t cVinumConfigLength = 8;
constexpr int32_t cVinumDriveName = 48;
constexpr int32_t cVinumDriveNameBytes = 32;
// The first copy starts 512 bytes after the header at 4096. The second follows directly on it, at
// 4608 plus the length given in the header.
constexpr int64_t cVinumConfigByte = 4608;
// Caps how much of one copy is read, since the length comes from the disk; with 512-byte sectors
// this is 512 KiB.
constexpr int64_t cVinumMaxConfigSectors = 1024;
// geom_vinum writes every "s" value of the configuration as bytes / 512, whatever the sector
// size of the drive.
constexpr int64_t cVinumUnit = 512;

bool IsBlank(char AChar)
{
    // Where char is signed, a UTF-8 byte of 0x80 or more is negative and would count as blank
    // without the cast, so trimming would eat into names that are not ASCII.
    return static_cast<unsigned char>(AChar) <= ' ';
}

// Returns a view into the same characters, so the result lives only as long as the text behind
// AText.
std::string_view Trimmed(std::string_view AText)
{
    while (!AText.empty() && IsBlank(AText.front()))
        AText.remove_prefix(1);
    while (!AText.empty() && IsBlank(AText.back()))
        AText.remove_suffix(1);
    return AText;
}

// One configuration line: its text and its lower-cased copy, in which keywords are found.
struct TVinumLine
{
    // Must have the same length as Lower, because a position found in Lower is used to cut the
    // value out of Text. It is a view, so the decoded configuration has to outlive the line.
    std::string_view Text;
    std::string Lower;

    // The word after AKey and one blank (values keep their case); empty when AKey is not there.
    std::string_view Word(std::string_view AKey) const
    {
        size_t At = 0;
        for (;;) {
            At = Lower.find(AKey, At);
            if (At == std::string::npos)
                return {};
            // A match counts only with a blank right after it, so "plex" passes over "plexoffset
            // 0s" and "drive" over "driveoffset 265s". A key that ends the line has no value and
            // is passed over too.
            if (At + AKey.size() < Lower.size() && Lower[At + AKey.size()] == ' ')
                break;
            ++At;
        }
        std::string_view Rest = Trimmed(Text.substr(At + AKey.size() + 1));
        const size_t Blank = Rest.find(' ');
        return Trimmed(Blank == std::string_view::npos ? Rest : Rest.substr(0, Blank));
    }
    // The count of sectors after AKey ("265s") in bytes; 0 when it is empty, no number, negative,
    // or too large.
    int64_t Bytes(std::string_view AKey) const
    {
        std::string_view Value = Word(AKey);
        // The suffix is optional: "265s" and "265" both give 265 units, or 135680 bytes.
        if (!Value.empty() && (Value.back() == 's' || Value.back() == 'S'))
            Value.remove_suffix(1);
        Value = Trimmed(Value);
        int64_t Count = 0;
        const auto [Stop, Error] = std::from_chars(Value.data(), Value.data() + Value.size(), Count);
        // The whole word has to be a number: for "12x" the parse stops at the x and the result is
        // 0. Error covers values that do not fit into 64 bits.
        if (Value.empty() || Error != std::errc() || Stop != Value.data() + Value.size() || Count < 0)
            return 0;
        return TRaidAutodetect::MetadataBytes(static_cast<uint64_t>(Count), cVinumUnit);
    }
};

} // namespace

// The outputs are written only when the magic matches. A length that does not fit into a signed
// 64-bit value becomes 0.
bool TRaidAutodetect::ParseVinumHeader(const TBytes& ASector, int64_t& AConfigLength, std::string& AName)
{
    if (GetUIntFromBytes(ASector, 0, 8, boBigEndian) != cVinumMagic)
        return false;
    const uint64_t Length = GetUIntFromBytes(ASector, cVinumConfigLength, 8, boBigEndian);
    AConfigLength = Length <= uint64_t(INT64_MAX) ? static_cast<int64_t>(Length) : 0;
    AName = BytesToString(teUTF8, ASector, cVinumDriveName, cVinumDriveNameBytes);
    return true;
}

// Appends to what earlier calls found: DetectVinum passes the same two lists for both copies on
// every drive. The first definition of a name wins, and later ones are ignored.
void TRaidAutodetect::ParseVinumConfiguration(const TBytes& ABuffer, int64_t AStart, TVinumPlexes& APlexes,
                                              TVinumSubDisks& ASubDisks)
{
    if (AStart < 0 || AStart >= static_cast<int64_t>(ABuffer.size()))
        return;
    // The text from AStart up to its first zero byte; its invalid bytes become U+FFFD.
    const uint8_t* Begin = ABuffer.data() + AStart;
    const uint8_t* End = std::find(Begin, ABuffer.data() + ABuffer.size(), uint8_t(0));
    const std::string Text = DecodeText(teUTF8, Begin, static_cast<size_t>(End - Begin));

    // Names already in the lists, so a repeated definition is found without searching the lists
    // for each line.
    std::unordered_set<std::string> Plexes, SubDisks;
    for (const TVinumPlex& Plex : APlexes)
        Plexes.insert(Plex.Name);
    for (const TVinumSubDisk& SubDisk : ASubDisks)
        SubDisks.insert(SubDisk.Name);

    TVinumLine Line;
    for (size_t Start = 0; Start < Text.size();) {
        size_t Stop = Text.find_first_of("\r\n", Start);
        if (Stop == std::string::npos)
            Stop = Text.size();
        Line.Text = Trimmed(std::string_view(Text).substr(Start, Stop - Start));
        // After the last line this is one past the end of the text, which ends the loop. The
        // "\r\n" pair yields an empty line between its two characters, dropped by the length check
        // below.
        Start = Stop + 1;
        if (Line.Text.size() < 2)
            continue;
        // One buffer for every line's lower-cased copy.
        Line.Lower.assign(Line.Text);
        // Only A to Z change, one byte for one byte, which keeps positions in Lower valid in Text.
        for (char& Char : Line.Lower) {
            if (Char >= 'A' && Char <= 'Z')
                Char = static_cast<char>(Char - 'A' + 'a');
        }
        // Caught line by line, so a failure in one line leaves the others to be parsed.
        try {
            if (Line.Lower.rfind("plex", 0) == 0) {
                TVinumPlex Plex;
                Plex.Name = Line.Word("name");
                if (Plex.Name.empty() || Plexes.count(Plex.Name) != 0)
                    continue;
                Plex.Volume = Line.Word("vol");
                // Lower-cased because it becomes part of the key that Stripe looks up in Lower.
                const std::string Organisation = LowerCaseAscii(std::string(Line.Word("org")));
                // The stripe size is the word after the organisation: in "org striped 512s" the
                // key is "org striped", the value "512s", and 262144 bytes go to
                // MetadataBlockSize.
                const auto Stripe = [&]() {
                    return MetadataBlockSize(static_cast<uint64_t>(Line.Bytes("org " + Organisation)));
                };
                if (Organisation == "concat" || Organisation == "c") {
                    // This number is only passed on as text to AppendLayout; RaidType decides the
                    // layout. Concat and mirror share the 1.
                    Plex.OndiskRaidType = 1;
                    Plex.RaidType = rtJbod;
                } else if (Organisation == "mirror" || Organisation == "m") {
                    Plex.OndiskRaidType = 1;
                    Plex.RaidType = rt1;
                } else if (Organisation == "striped" || Organisation == "s") {
                    Plex.OndiskRaidType = 2;
                    Plex.RaidType = rt0;
                    Plex.BlockSize = Stripe();
                } else if (Organisation == "raid5" || Organisation == "r5") {
                    Plex.OndiskRaidType = 4;
                    Plex.RaidType = rt5;
                    Plex.BlockOrder = rboLeftAsynchronous;
                    Plex.BlockSize = Stripe();
                } else {
                    // The name is not recorded, so a later line with a known organisation can
                    // still define this plex.
                    continue;
                }
                // The name goes into the set before the move, which may leave Plex.Name empty. The
                // subdisk branch keeps the same order.
                Plexes.insert(Plex.Name);
                APlexes.push_back(std::move(Plex));
            } else if (Line.Lower.rfind("sd", 0) == 0) {
                TVinumSubDisk SubDisk;
                SubDisk.Name = Line.Word("name");
                SubDisk.Drive = Line.Word("drive");
                SubDisk.Plex = Line.Word("plex");
                // Without a drive the subdisk cannot be located, and without a plex it belongs to
                // no array.
                if (SubDisk.Name.empty() || SubDisk.Drive.empty() || SubDisk.Plex.empty() ||
                    SubDisks.count(SubDisk.Name) != 0)
                    continue;
                // A missing or unreadable value gives 0 here and does not drop the subdisk.
                SubDisk.Offset = Line.Bytes("driveoffset");
                SubDisk.Size = Line.Bytes("len");
                SubDisk.PlexOffset = Line.Bytes("plexoffset");
                SubDisks.insert(SubDisk.Name);
                ASubDisks.push_back(std::move(SubDisk));
            }
        } catch (...) {
            // That line is dropped.
            NoteAnalyseFailure();
        }
    }
}

// Works in two passes: first the configurations of the chosen drives are merged, then one layout
// is built per plex that has subdisks. A negative DriveNumber means all drives. Returns true once
// at least one layout was appended.
bool TRaidAutodetect::DetectVinum(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    TVinumDisks Disks;
    TVinumPlexes Plexes;
    TVinumSubDisks SubDisks;
    try {
        std::vector<int32_t> Numbers;
        if (DriveNumber >= 0) {
            if (!ADrives.IsWrongNumber(DriveNumber))
                Numbers.push_back(DriveNumber);
        } else {
            for (int32_t I = 0; I < ADrives.Count(); ++I)
                Numbers.push_back(I);
        }
        TBytes Buffer;
        for (const int32_t Number : Numbers) {
            try {
                const int64_t S = ADrives.GetBytesPerSector(&ADrives.List[static_cast<size_t>(Number)]);
                int64_t Length = 0;
                std::string Name;
                // The header is in sector 8 with 512-byte sectors and in sector 1 with 4096-byte
                // ones. ParseVinumHeader runs only after a successful read.
                if (S <= 0 || !ReadWindow(ADrives, Number, cVinumHeaderByte / S, 1, Buffer, true) ||
                    !ParseVinumHeader(Buffer, Length, Name))
                    continue;
                // If two drives carry the same name, the first keeps it, but the configuration of
                // the second is still read.
                const auto Known = std::find_if(Disks.rbegin(), Disks.rend(),
                                                [&](const TVinumDisk& ADisk) { return ADisk.Name == Name; });
                if (Known == Disks.rend())
                    Disks.push_back({Number, Length, Name});
                for (int64_t Copy = 0; Copy < 2; ++Copy) {
                    int64_t X = 0;
                    // Length comes from the disk and may be close to the 64-bit limit, so the sum
                    // is checked.
                    if (__builtin_mul_overflow(Copy, Length, &X) || __builtin_add_overflow(X, cVinumConfigByte, &X))
                        break;
                    // A copy need not start on a sector boundary. With 4096-byte sectors and a
                    // length of 131072, the first copy starts 512 bytes into sector 1, so 32 + 1
                    // sectors are read and parsing starts at R = 512.
                    const int64_t R = X % S;
                    const int64_t Count = std::min(Length / S, cVinumMaxConfigSectors) + (R > 0 ? 1 : 0);
                    if (Count <= 0)
                        continue;
                    if (!ReadWindow(ADrives, Number, X / S, Count, Buffer, true))
                        break;
                    ParseVinumConfiguration(Buffer, R, Plexes, SubDisks);
                }
            } catch (...) {
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }

    bool Result = false;
    for (const TVinumPlex& Plex : Plexes) {
        try {
            // The plex's subdisks by plex offset; of one offset the first is kept, but in a mirror
            // every one goes in where the search meets its equal.
            std::vector<const TVinumSubDisk*> List;
            for (const TVinumSubDisk& SubDisk : SubDisks) {
                if (SubDisk.Plex != Plex.Name)
                    continue;
                // Binary search; without an equal offset, Lo ends as the insertion point. Adding
                // 200 to 0, 100, 300: 100 is smaller, so Lo = 2; 300 is larger, so Hi = 1, and 200
                // goes in at index 2. The list points into SubDisks, which must not change from
                // here on.
                int64_t Lo = 0, Hi = static_cast<int64_t>(List.size()) - 1;
                bool Insert = true;
                while (Lo <= Hi) {
                    const int64_t Mid = (Lo + Hi) / 2;
                    const int64_t Here = List[static_cast<size_t>(Mid)]->PlexOffset;
                    if (Here < SubDisk.PlexOffset) {
                        Lo = Mid + 1;
                    } else if (Here > SubDisk.PlexOffset) {
                        Hi = Mid - 1;
                    } else {
                        Insert = Plex.RaidType == rt1;
                        break;
                    }
                }
                if (Insert)
                    List.insert(List.begin() + Lo, &SubDisk);
            }
            if (List.empty())
                continue;
            TRaidInfo Layout;
            // A refusal ends the loop over all plexes; layouts appended before it stay.
            if (!NewLayout(Layout, rmVinum, Plex.RaidType, Plex.BlockOrder, Plex.BlockSize, 0))
                break;
            for (const TVinumSubDisk* SubDisk : List) {
                const auto Disk = std::find_if(Disks.begin(), Disks.end(),
                                               [&](const TVinumDisk& ADisk) { return ADisk.Name == SubDisk->Drive; });
                // A subdisk whose drive was not found still takes its place, with drive number -1,
                // so the others keep their positions and the disk count stays right.
                if (Disk == Disks.end())
                    Layout.Disks.push_back({false, -1, 0, 0});
                else
                    Layout.Disks.push_back({false, Disk->DriveNumber, SubDisk->Offset, SubDisk->Size});
            }
            Layout.DisksInGroup = static_cast<int32_t>(Layout.Disks.size());
            // A mirror of two or three subdisks stays a plain mirror; from four on it is treated
            // as RAID 10 with half of them in a group, so 4 subdisks give groups of 2.
            if (Layout.RaidType == rt1 && Layout.Disks.size() > 3) {
                Layout.RaidType = rt10;
                Layout.DisksInGroup = static_cast<int32_t>(Layout.Disks.size() / 2);
            }
            Layout.Name = Plex.Volume.empty() ? Plex.Name : Plex.Volume;
            // Status and size are worked out from the layout, so its disks, type and group size
            // must be final by now.
            Layout.Status = ::Raid->GetStatus(Layout);
            Layout.Size = ::Raid->GetSize(Layout);
            AppendLayout(RaidsInfo, Layout, "GEOM Vinum", boBigEndian, std::string(),
                         std::to_string(Plex.OndiskRaidType), -1);
            Result = true;
        } catch (...) {
            NoteAnalyseFailure();
        }
    }
    return Result;
}
