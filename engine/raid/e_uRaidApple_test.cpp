/*
 * Checks Apple RAID detection at two levels: whole sets on partitioned disks, and single header
 * blocks given straight to the parser. The set cases share one table, from which the two layout
 * tests choose by name; each is mounted, detected, compared with its wanted layout, and its
 * headers are read a second time with plistlib as an independent check. The remaining tests damage
 * the headers of a small nested set and count the sectors read. Header positions are worked out
 * from the partition table, so a drive has to be mounted before its offsets can be asked for.
 */
#include "e_uRaidAutodetect.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uRaid.h"

#include "RaidSetTestSupport.h"
#include "TestSupport.h"
#include "uFunctions.h"
#include "uPartitionsInfo.h"

#include <gtest/gtest.h>

#include <set>

using namespace RaidTest;

namespace {

class AppleTest : public TMetadataSetTest
{
protected:
    // The cases of AppleCases named.
    void ExpectSets(const std::set<std::string>& ANames);
    // The byte offsets of the header blocks of every Apple RAID partition of a drive: the
    // member's, and the one 32 sectors before it.
    static std::vector<int64_t> HeaderOffsets(int32_t ANumber)
    {
        // The offsets come in pairs, the member's header at an even index and the possible nested
        // one behind it at an odd index. Other helpers and tests rely on that order.
        std::vector<int64_t> Offsets;
        TPhysicalDrive Disk;
        if (!PartitionsInfo->GetPhysicalDrive(&Drives->List[static_cast<size_t>(ANumber)], Disk))
            return Offsets;
        for (const TVolume& Volume : Disk.Volumes) {
            if (!Volume.PartitionType.Contains(ptAppleRaid))
                continue;
            // The length is rounded down to whole blocks of 8 sectors, and the last block begins 8
            // before that end: a partition at 2048 with 67584 sectors has its header at 69624.
            const int64_t H = static_cast<int64_t>(Volume.StartingSector + Volume.SectorCount / 8 * 8 - 8);
            Offsets.push_back(H * cSector);
            Offsets.push_back((H - 32) * cSector);
        }
        return Offsets;
    }
    // Every header of the files: what our reader takes from it as plistlib reads it.
    static void ExpectPlistlibAgrees(const std::vector<std::filesystem::path>& AFiles,
                                     const std::vector<int32_t>& AMounted)
    {
        // Counts the headers that parsed, so that a run in which none was found fails instead of
        // passing without a comparison.
        int32_t Headers = 0;
        for (size_t F = 0; F < AFiles.size(); ++F) {
            if (AFiles[F].empty())
                continue;
            const std::vector<int64_t> Offsets = HeaderOffsets(AMounted[F]);
            // The script gets all offsets of a file in one call and answers with a line for each,
            // in the same order.
            std::string Command = Python(VELMORA_APPLE_PLIST) + " " + Quoted(AFiles[F]);
            for (const int64_t Offset : Offsets)
                Command += " " + std::to_string(Offset);
            std::string Output;
            ASSERT_EQ(RunCommand(Command, &Output), 0) << Command;
            std::istringstream Lines(Output);
            for (size_t H = 0; H < Offsets.size(); ++H) {
                SCOPED_TRACE(AFiles[F].string() + " at " + std::to_string(Offsets[H]));
                std::string Theirs;
                // Read before the parser may skip the offset, otherwise the later lines would be
                // compared with the wrong headers.
                std::getline(Lines, Theirs);
                TRaidAutodetect::TAppleRaid Raid;
                std::string Member;
                uint64_t Size = 0;
                // An odd index is the nested position. A plain set has no header there, so a
                // failed parse is skipped and not reported.
                if (!TRaidAutodetect::ParseAppleHeader(ReadAt(AFiles[F], Offsets[H], 4096), H % 2 == 1, Raid, Member,
                                                       Size))
                    continue;
                ++Headers;
                std::string Members;
                for (const std::string& Entry : Raid.Partitions)
                    Members += (Members.empty() ? "" : ",") + Entry;
                // The script's line has the same four fields between tabs: name, level, members
                // joined by commas, and block size.
                EXPECT_EQ(Raid.Name + "\t" + Raid.OndiskRaidType + "\t" + Members + "\t" +
                              std::to_string(Raid.BlockSize),
                          Theirs);
            }
        }
        EXPECT_GT(Headers, 0);
    }
};

// The first partition starts at 1 MiB and takes 33 MiB, one more than the member's data, so the
// second starts at 34 MiB. The spare room holds the headers behind the data.
constexpr int64_t cPartition1 = 2048 * cSector;
// Members of 32 MiB: a partition of 33 MiB, the next one after it.
constexpr int64_t cPartition2 = cPartition1 + 33 * cMiB;

// The sets of the layout tests: the fixture's, or written by mkapple.py around cuts of the source disk.
const std::vector<TSetCase>& AppleCases()
{
    // In a wanted layout the last list gives the members' byte offsets, and a list of sizes or
    // offsets with one entry stands for all members. The stripe of mirrors names its disks as {0,
    // 1, 0, 1}: one mirror on the first partitions, the other on the second, with a group of 2.
    // The missing mirror member has size and offset 0.
    static const std::vector<TSetCase> Cases = {
        // A stripe of two mirrors over four partitions of two disks: RAID 10, the mirrors' members in
        // order.
        {"fixture-stripe-of-mirrors",
         "apple",
         "",
         2,
         "",
         {},
         {1, 0},
         "Stripe",
         {rt10,
          rboNone,
          65536,
          2,
          {0, 1, 0, 1},
          {32 * cMiB},
          rsGood,
          0,
          64 * cMiB,
          "apple r10",
          {cPartition1, cPartition1, cPartition2, cPartition2}},
         true},
        // The chunk size in decimal.
        {"stripe-of-2",
         nullptr,
         "md:0:0",
         2,
         "--disks 2 --chunk 65536 --name s2",
         {},
         {},
         "Stripe",
         {rt0, rboNone, 65536, 2, {0, 1}, {32 * cMiB}, rsGood, 0, 64 * cMiB, "s2", {cPartition1}},
         true},
        {"concat-of-2",
         nullptr,
         "md:-1:0",
         2,
         "--disks 2 --level Concat --chunk 0x8000",
         {},
         {1, 0},
         "Concat",
         {rtJbod, rboNone, 32768, 2, {0, 1}, {32 * cMiB}, rsGood, 0, 64 * cMiB, "apple set", {cPartition1}},
         true},
        // A member partition that is not there: missing, and the mirror still reads.
        {"mirror-member-missing",
         nullptr,
         "md:1:0",
         2,
         "--disks 2 --level Mirror",
         {1},
         {},
         "Mirror",
         {rt1, rboNone, 32768, 2, {0, -1}, {64 * cMiB, 0}, rsRecoverable, 0, 64 * cMiB, nullptr, {cPartition1, 0}},
         true},
        // Both partitions on one disk, the second of the offline type.
        {"offline-partition",
         nullptr,
         "md:0:0",
         2,
         "--disks 1 --offline 1 --chunk 0x10000",
         {},
         {},
         "Stripe",
         {rt0, rboNone, 65536, 2, {0, 0}, {32 * cMiB}, rsGood, 0, 64 * cMiB, nullptr, {cPartition1, cPartition2}},
         true},
        // A data size of 0: the whole partition.
        {"size-zero",
         nullptr,
         "",
         2,
         "--disks 2 --size-zero --level Mirror",
         {},
         {},
         "Mirror",
         {rt1, rboNone, 32768, 2, {0, 1}, {33 * cMiB}, rsGood, 0, 33 * cMiB, nullptr, {cPartition1}},
         false},
        {"unknown-level",
         nullptr,
         "",
         2,
         "--disks 2 --level RAID5",
         {},
         {},
         "RAID5",
         {rtAuto, rboNone, 32768, 2, {0, 1}, {32 * cMiB}, rsGood, 0, -1, nullptr, {cPartition1}},
         false},
    };
    return Cases;
}

// Runs the table's cases whose names are given, from writing the set to reading the array back. A
// name must match the table's text exactly to be run.
void AppleTest::ExpectSets(const std::set<std::string>& ANames)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("sgdisk");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "raid-source");
    VELMORA_NEED_FIXTURE_IMAGE(Sets, "raid-vendors-b");
    for (const TSetCase& Case : AppleCases()) {
        if (ANames.count(Case.Name) == 0)
            continue;
        SCOPED_TRACE(Case.Name);
        Restart();
        // Members of the writer, or disks of the fixture.
        const std::vector<std::filesystem::path> Files =
            SetFiles(Source, Sets, Case.Name, Case.FixtureSet, Case.Mode, Case.Members, VELMORA_APPLE_WRITER,
                     Case.Options, Case.Absent);
        ASSERT_FALSE(Files.empty());
        // The writer makes disks, not members: the files that exist.
        std::vector<std::filesystem::path> Disks;
        // The list has a slot for each member, but two members can share a disk, as in the offline
        // partition case. Member numbers in the wanted layouts therefore count the disks kept
        // here.
        for (const std::filesystem::path& File : Files) {
            if (!File.empty() && std::filesystem::exists(File))
                Disks.push_back(File);
        }
        const std::vector<int32_t> Mounted = MountSet(Disks, Case.Order);
        TRaidsInfo Found;
        ASSERT_TRUE(RaidAutodetect->DetectApple(*Drives, Found, -1));
        // For the stripe of mirrors this also shows that both mirrors went into the outer set and
        // were not reported beside it.
        ASSERT_EQ(Found.size(), 1u);
        ExpectLayout(Found[0], rmApple, Case.Want, Mounted);
        ASSERT_EQ(RaidAutodetect->EngineerItems().size(), 1u);
        ExpectEngineerItem(RaidAutodetect->EngineerItems()[0], "Apple", boBigEndian, Case.Level);
        // Compares the member count as well, so that four members over two disks are not taken for
        // two.
        EXPECT_EQ(RaidAutodetect->EngineerItems()[0].RaidInfo.Disks.size(), Case.Want.Members.size());
        ExpectPlistlibAgrees(Disks, Mounted);
        if (Case.ReadsBack)
            ExpectArrayReadsBackTheSource(rmApple, Source, FWork);
    }
}

TEST_F(AppleTest, StripedAndNestedSetsGiveTheirLayouts)
{
    ExpectSets({"fixture-stripe-of-mirrors", "stripe-of-2", "offline-partition"});
}

TEST_F(AppleTest, MirroredConcatenatedAndOtherSetsGiveTheirLayouts)
{
    ExpectSets({"concat-of-2", "mirror-member-missing", "size-zero", "unknown-level"});
}

// The property list as the text rules read it, on the forms the edges take.
TEST_F(AppleTest, PropertyListTextRules)
{
    // A hand-made block with the least a header needs: the signature at 0, the member UUID at 80
    // and the property list at 152. The rest is zero, which also gives a data size of 0.
    TBytes Block(4096, 0);
    // In lower case on purpose: the signature is matched without regard to case, unlike the level
    // names below.
    const std::string Signature = "appleraidheader";
    std::copy(Signature.begin(), Signature.end(), Block.begin());
    const std::string Own = "OWN-UUID";
    std::copy(Own.begin(), Own.end(), Block.begin() + 80);
    struct TCase
    {
        const char* Name;
        std::string Text;
        bool Nested;
        TRaidType Type;
        std::vector<std::string> Members;
        int32_t BlockSize;
        std::string SetName;
    };
    // Keys that a text leaves out keep neutral values: level rtAuto, block size 0, no members,
    // empty name. In the reference case the second element has no text, so the block's own member
    // UUID takes its place.
    const TCase Cases[] = {
        {"plain",
         "<dict><key>AppleRAID-SetName</key><string>s</string><key>AppleRAID-LevelName</key><string>Mirror</string>"
         "<key>AppleRAID-ChunkSize</key><integer>32768</integer><key>AppleRAID-Members</key><array><string>A</string>"
         "<string>B</string></array></dict>",
         false,
         rt1,
         {"A", "B"},
         32768,
         "s"},
        {"a reference stands for the member itself",
         "<dict><key>AppleRAID-Members</key><array><string ID=\"1\">A</string><string IDREF=\"2\"/></array></dict>",
         false,
         rtAuto,
         {"A", "OWN-UUID"},
         0,
         ""},
        // Only what stands on the key's line.
        {"members over several lines",
         "<dict><key>AppleRAID-Members</key><array><string>A</string>\n<string>B</string></array></dict>",
         false,
         rtAuto,
         {"A"},
         0,
         ""},
        {"nested is RAID 10 whatever its level",
         "<dict><key>AppleRAID-LevelName</key><string>Stripe</string></dict>",
         true,
         rt10,
         {},
         0,
         ""},
        {"hexadecimal chunk",
         "<dict><key>AppleRAID-ChunkSize</key><integer size=\"64\">0x8000</integer></dict>",
         false,
         rtAuto,
         {},
         32768,
         ""},
        {"chunk of 48 bits",
         "<dict><key>AppleRAID-ChunkSize</key><integer>0xFFFFFFFFFFFF</integer></dict>",
         false,
         rtAuto,
         {},
         0,
         ""},
        {"chunk no number",
         "<dict><key>AppleRAID-ChunkSize</key><integer>32k</integer></dict>",
         false,
         rtAuto,
         {},
         0,
         ""},
        // The first members list counts.
        {"two members lists",
         "<dict><key>AppleRAID-Members</key><array><string>A</string></array><key>AppleRAID-Members</key><array>"
         "<string>B</string><string>C</string></array></dict>",
         false,
         rtAuto,
         {"A"},
         0,
         ""},
        {"level names are exact",
         "<dict><key>AppleRAID-LevelName</key><string>stripe</string></dict>",
         false,
         rtAuto,
         {},
         0,
         ""},
        {"cut short", "<dict><key>AppleRAID-SetName</key><string>s</str", false, rtAuto, {}, 0, "s"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Cleared first, since a shorter text would otherwise leave the tail of the previous case
        // behind it.
        std::fill(Block.begin() + 152, Block.end(), 0);
        std::copy(Case.Text.begin(), Case.Text.end(), Block.begin() + 152);
        TRaidAutodetect::TAppleRaid Raid;
        std::string Member;
        // Starts at 1 so that the 0 expected below proves the field was read from the block.
        uint64_t Size = 1;
        ASSERT_TRUE(TRaidAutodetect::ParseAppleHeader(Block, Case.Nested, Raid, Member, Size));
        EXPECT_EQ(Member, "OWN-UUID");
        EXPECT_EQ(Size, 0u);
        EXPECT_EQ(Raid.RaidType, Case.Type);
        EXPECT_EQ(Raid.Partitions, Case.Members);
        // Must follow the list even when there is none, as detection takes the group size from it.
        EXPECT_EQ(Raid.DisksInGroup, static_cast<int32_t>(Case.Members.size()));
        EXPECT_EQ(Raid.BlockSize, Case.BlockSize);
        EXPECT_EQ(Raid.Name, Case.SetName);
    }
}

// Damaged headers of a one-member stripe, its header and that of a stripe over it 32 sectors
// before: each case gives a neutral result and reads the two header blocks at most; a partition
// without a header costs its one block. plistlib rejects the cut and the unbalanced lists.
TEST_F(AppleTest, DamagedHeadersGiveNeutralResults)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("sgdisk");
    // One mirror with a single member and a stripe over it, so that both the member's header and
    // the nested one are present to be damaged.
    const std::vector<std::filesystem::path> Files =
        Write(VELMORA_APPLE_WRITER, "d.", "--data-sectors 2048 --mirrors 1", {"zeros"});
    ASSERT_EQ(Files.size(), 1u);
    TDamageRun Run;
    Run.File = Files[0];
    Run.Number = MountSet(Files)[0];
    const std::vector<int64_t> Offsets = HeaderOffsets(Run.Number);
    ASSERT_EQ(Offsets.size(), 2u);
    const int64_t Header = Offsets[0];
    // The nested header is 32 sectors lower and so the lowest place that the damages below touch.
    Run.Keep = Offsets[1];
    const TBytes Block = ReadAt(Files[0], Header, 4096);
    // The text ends at the first zero byte; what follows it in the block is padding.
    const std::string Text(Block.begin() + 152, std::find(Block.begin() + 152, Block.end(), uint8_t(0)));
    // The property list with AWhat replaced by AWith, as a header's bytes from 152.
    const auto Edited = [&](const std::string& AWhat, const std::string& AWith) {
        // Replaces the first occurrence and leaves the text as it is when there is none. Two empty
        // arguments therefore give the unchanged list, padded to the block's end.
        std::string Changed = Text;
        const size_t At = Changed.find(AWhat);
        if (At != std::string::npos)
            Changed.replace(At, AWhat.size(), AWith);
        TBytes Bytes(4096 - 152, 0);
        // A longer text is cut at the 3944 bytes a header has for it, and a shorter one is
        // followed by zeros, so none of the old list remains.
        std::copy(Changed.begin(), Changed.begin() + std::min(Changed.size(), Bytes.size()), Bytes.begin());
        return Bytes;
    };
    std::string Many = "<array>";
    // Grows to 3940 bytes with 437 empty elements, each of which the parser takes as a reference
    // to this member.
    while (Many.size() + 9 < 4096 - 152)
        Many += "<string/>";
    const size_t Members = Text.find("AppleRAID-Members");
    ASSERT_NE(Members, std::string::npos);
    TBytes Cut = Edited("", "");
    // Zeroed from 40 bytes past the start of the key's name. The name takes 17 and its closing tag
    // 6, so the cut leaves 17 bytes of the value and falls inside it.
    std::fill(Cut.begin() + static_cast<std::ptrdiff_t>(Members + 40), Cut.end(), 0);
    Run.Damages = {
        {"no header", Header, TBytes(4096, 0)},
        {"property list cut short", Header + 152, Cut},
        {"unbalanced array", Header + 152, Edited("</array>", "")},
        {"chunk of 48 bits", Header + 152, Edited("0x8000", "0xFFFFFFFFFFFF")},
        {"a members list that fills the block", Header + 152, Edited("<array>", Many)},
        {"no end of text", Header + 152, TBytes(4096 - 152, '<')},
        {"data size of all ones", Header + 144, TBytes(8, 0xFF)},
        {"set UUID and member UUID empty", Header + 16, TBytes(128, 0)},
    };
    // These are positions in the table above, the cut list and the unbalanced array. Moving
    // entries there means changing them here.
    for (const size_t Rejected : {size_t(1), size_t(2)}) {
        SCOPED_TRACE(Run.Damages[Rejected].Name);
        const std::filesystem::path Copy = FWork / "rejected.img";
        std::filesystem::copy_file(Files[0], Copy, std::filesystem::copy_options::overwrite_existing);
        WriteAt(Copy, Run.Damages[Rejected].Offset, Run.Damages[Rejected].Bytes);
        std::string Output;
        RunCommand(Python(VELMORA_APPLE_PLIST) + " " + Quoted(Copy) + " " + std::to_string(Header), &Output);
        // The dash is the script's answer for a list that plistlib does not accept. Our reader
        // must still give a neutral result for the same bytes.
        EXPECT_EQ(Output, "-\n");
        std::filesystem::remove(Copy);
    }
    // The first range covers the data size and the whole list, the second the nested list. The
    // third repeats the first 512 bytes of the member's list, so that more of the changes hit its
    // text.
    Run.RandomRanges = {{Header + 144, 4096 - 144}, {Offsets[1] + 152, 4096 - 152}, {Header + 152, 512}};
    Run.Detect = [&](TRaidsInfo& AFound) { return RaidAutodetect->DetectApple(*Drives, AFound, -1); };
    // Two header blocks of 8 sectors. Without a member header the nested one is not tried, so a
    // blank partition costs 8 sectors in one request.
    Run.MaxSectors = 16;
    // An empty string element takes 9 bytes, so 438 fit into the 3944 bytes of the list; one more
    // allows for a partial element.
    Run.MaxDisks = (4096 - 152) / 9 + 1;
    Run.BlankSectors = 8;
    Run.BlankRequests = 1;
    ExpectNeutralResults(Run);
}

// Drives without an Apple RAID partition cost no read; an Apple RAID partition without a header
// costs its last block.
TEST_F(AppleTest, OnlyAppleRaidPartitionsAreRead)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("sgdisk");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "raid-source");
    const std::vector<std::filesystem::path> Files =
        Write(VELMORA_APPLE_WRITER, "r.", "--data-sectors 2048 --disks 1", {"zeros", "zeros"});
    ASSERT_EQ(Files.size(), 2u);
    MountSet({Source});
    const int32_t Apple = MountSet({Files[0]})[0];
    const std::vector<int64_t> Offsets = HeaderOffsets(Apple);
    // Two partitions on the one disk, with a pair of offsets for each.
    ASSERT_EQ(Offsets.size(), 4u);
    // Clears the member headers at the even indexes. The nested positions stay as written, since
    // detection must not get as far as reading them.
    for (const int64_t Offset : {Offsets[0], Offsets[2]})
        WriteAt(Files[0], Offset, TBytes(4096, 0));
    General->CloseReadSectorInfo();
    // Created after mounting and after the offsets were worked out, so those reads do not count
    // against the detector.
    TReadCounter Reads;
    TRaidsInfo Found;
    EXPECT_FALSE(RaidAutodetect->DetectApple(*Drives, Found, -1));
    // The drive without Apple RAID partitions must add nothing: 16 sectors are the last blocks of
    // the two partitions, each read with one request.
    EXPECT_EQ(Reads.Sectors(), 2 * 8);
    EXPECT_EQ(Reads.Requests(), 2);
}

} // namespace
