// Partition tables read from images that sfdisk, sgdisk and parted made, checked against what
// sfdisk --json and sleuthkit's mmls read from the same images; damaged GPT headers, extended
// chains that loop, and the tolerances of the readers on hand-made tables.
#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "uFunctions.h"
#include "uPartitionsInfo.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using TExtents = std::vector<std::pair<uint64_t, uint64_t>>;

// A scratch folder in the build tree, removed with everything in it.
class TScratch
{
public:
    // Makes a fresh folder for one test. mkdtemp replaces the six X characters in Template itself,
    // so the string must be writable and is copied to FPath afterwards; when the call fails, FPath
    // stays empty.
    TScratch()
    {
        std::filesystem::create_directories(BuildDir() / "scratch");
        std::string Template = (BuildDir() / "scratch" / "partitions-XXXXXX").string();
        if (mkdtemp(Template.data()) != nullptr)
            FPath = Template;
    }
    ~TScratch()
    {
        // The overload with an error code reports a failure through Error instead of throwing,
        // which a destructor must not do.
        std::error_code Error;
        std::filesystem::remove_all(FPath, Error);
    }
    std::string File(const std::string& AName) const { return (FPath / AName).string(); }

private:
    std::filesystem::path FPath;
};

// Makes one shell word of a path for the commands below. Nothing is escaped, so AText must hold no
// single quote of its own.
std::string Quote(const std::string& AText)
{
    return "'" + AText + "'";
}

// A whole-disk drive record that reads the image file.
TDriveInfo ImageDrive(const std::string& APath, int32_t ABytesPerSector = 512)
{
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a record.
    EXPECT_TRUE(Drives->RegisterImagePath(APath));
    TDriveInfo Drive;
    Drive.Drive = APath;
    Drive.DriveTypes = {dtPhysical};
    Drive.BytesPerSector = ABytesPerSector;
    // The count comes from the file's present length, so the image must have its final size before
    // this call. A 64 MiB file gives 131072 sectors of 512 bytes; a partial last sector would be
    // dropped by the division.
    Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(APath)) / ABytesPerSector;
    return Drive;
}

// Orders by start, then by length, on a copy. It lets lists be compared when the tools and the
// reader list the same partitions in different orders.
TExtents Sorted(TExtents AExtents)
{
    std::sort(AExtents.begin(), AExtents.end());
    return AExtents;
}

// Keeps the order of AVolumes, so a comparison without Sorted also checks the order in which the
// reader delivers partitions.
TExtents ExtentsOf(const TVolumes& AVolumes)
{
    TExtents Result;
    for (const TVolume& Volume : AVolumes)
        Result.emplace_back(Volume.StartingSector, Volume.SectorCount);
    return Result;
}

// The partitions sfdisk --json lists, without extended containers.
TExtents SfdiskExtents(const std::string& AImage)
{
    std::string Json;
    // The exit status is ignored and error text discarded. If sfdisk cannot read the image the
    // list comes back empty, and the caller sees that as a difference from the expected extents.
    RunCommand("LC_ALL=C sfdisk --json " + Quote(AImage) + " 2>/dev/null", &Json);
    TExtents Result;
    // Relies on sfdisk writing start, size and type next to each other in this order. The regex
    // has to be a named object, since the iterators below keep a pointer to it.
    const std::regex Entry(R"re("start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([^"]*)")re");
    for (auto It = std::sregex_iterator(Json.begin(), Json.end(), Entry); It != std::sregex_iterator(); ++It) {
        const std::string Type = (*It)[3];
        // The extended container types as sfdisk prints them, in hex without a prefix. GPT types
        // are printed as GUIDs, so this test never drops a GPT partition.
        if (Type == "5" || Type == "f" || Type == "85")
            continue;
        Result.emplace_back(std::stoull((*It)[1]), std::stoull((*It)[2]));
    }
    return Result;
}

// The partition rows of mmls (slots "000:001" for DOS, "000" for GPT and Apple maps).
TExtents MmlsExtents(const std::string& AImage)
{
    std::string Output;
    RunCommand("mmls " + Quote(AImage) + " 2>/dev/null", &Output);
    TExtents Result;
    // The second column must be a numeric slot, which leaves out the rows for metadata and
    // unallocated space. Group 1 is the optional second half of the slot, 2 the start, 3 the end
    // and 4 the length: "002: 000:000 0000002048 0000022527 0000020480" gives start 2048 and
    // length 20480.
    const std::regex Row(R"re(^\d+:\s+\d+(:\d+)?\s+(\d+)\s+(\d+)\s+(\d+))re");
    std::istringstream Lines(Output);
    std::string Line;
    while (std::getline(Lines, Line)) {
        std::smatch Match;
        if (std::regex_search(Line, Match, Row))
            Result.emplace_back(std::stoull(Match[2]), std::stoull(Match[4]));
    }
    return Result;
}

class TPartitionsInfoTest : public TEngineTest
{};

// ---------------------------------------------------------------------------------------------
// Images made by the partitioning tools
// ---------------------------------------------------------------------------------------------

struct TToolImage
{
    const char* Name;
    const char* Tool;
    // Makes IMG (64 MiB, already created); DAMAGE (optional) then changes a copy.
    const char* Make;
    // A null pointer means that the image is read as the tool made it.
    const char* Damage;
    // The partition style GetPhysicalDriveInfo must report, after the damage if there is any.
    uint8_t Style;
    // The sfdisk oracle reads this label.
    bool SfdiskReads;
};

// The numbers in the damage commands follow from 131072 sectors. The primary header is sector 1
// and its entries are sectors 2 to 33, so seek=1 count=33 clears both. The backup header is sector
// 131071 with its entries in 131039 to 131070, so the last GPT case leaves a backup header and
// primary entries, which the reader has to combine. Sector 0 with the protective MBR survives in
// both damaged cases.
const TToolImage ToolImages[] = {
    {"MBR with primary and logical partitions", "sfdisk",
     "printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=20480, type=83, bootable\\n"
     "start=22528, size=100352, type=5\\nstart=24576, size=20480, type=7\\nstart=47104, size=30720, type=c\\n"
     "start=79872, size=8192, type=83\\nstart=124928, size=4096, type=83\\n' | sfdisk -q IMG",
     nullptr, cPartitionStyleMBR, true},
    {"GPT", "sgdisk",
     "sgdisk -o -U 11111111-2222-3333-4444-555555555555 -n 1:2048:+10M -t 1:EF00 -n 2:0:+20M -t 2:8300 "
     "-n 3:0:+4M -t 3:0C01 -n 4:0:0 -t 4:0700 IMG >/dev/null",
     nullptr, cPartitionStyleGPT, true},
    {"GPT whose primary header and entries are zeroed", "sgdisk",
     "sgdisk -o -U 11111111-2222-3333-4444-555555555555 -n 1:2048:+10M -t 1:8300 -n 2:0:0 -t 2:0700 IMG >/dev/null",
     "dd if=/dev/zero of=IMG bs=512 seek=1 count=33 conv=notrunc status=none", cPartitionStyleGPT, true},
    {"GPT whose primary header and backup entries are zeroed", "sgdisk",
     "sgdisk -o -U 11111111-2222-3333-4444-555555555555 -n 1:2048:+10M -t 1:8300 -n 2:0:0 -t 2:0700 IMG >/dev/null",
     "dd if=/dev/zero of=IMG bs=512 seek=1 count=1 conv=notrunc status=none && "
     "dd if=/dev/zero of=IMG bs=512 seek=131039 count=32 conv=notrunc status=none",
     cPartitionStyleGPT, false},
    {"Apple partition map", "parted",
     "parted -s IMG mklabel mac mkpart first ext2 1MiB 20MiB mkpart second hfs+ 20MiB 40MiB 2>/dev/null", nullptr,
     cPartitionStyleAPM, false},
};

TEST_F(TPartitionsInfoTest, ToolMadeTablesGiveTheStartsAndLengthsOfTheIndependentReaders)
{
    VELMORA_NEED_TOOL("mmls");
    VELMORA_NEED_TOOL("sfdisk");
    TScratch Scratch;
    for (const TToolImage& Case : ToolImages) {
        SCOPED_TRACE(Case.Name);
        VELMORA_NEED_TOOL(Case.Tool);
        const std::string Image = Scratch.File("disk.img");
        // truncate keeps the content of an existing file, so without this the tables of the
        // previous case, such as a backup GPT at the end, would still be in the image.
        std::filesystem::remove(Image);
        // Puts the quoted image path in place of each IMG, since a damage command can name the
        // image more than once, and fixes the time zone and locale so that the tools' output does
        // not depend on the machine.
        const auto Command = [&Image](std::string AText) {
            for (size_t At = AText.find("IMG"); At != std::string::npos; At = AText.find("IMG"))
                AText.replace(At, 3, Quote(Image));
            return "export TZ=UTC LC_ALL=C; " + AText;
        };
        ASSERT_EQ(RunCommand(Command("truncate -s 64M IMG && ") + Command(Case.Make)), 0);
        // The oracles read the undamaged image; a damaged copy must give the same.
        TExtents Expected = Sorted(MmlsExtents(Image));
        // Guards against an empty pass: if mmls read nothing, a reader that also finds nothing
        // would match it.
        ASSERT_FALSE(Expected.empty()) << "mmls reads no partitions";
        if (Case.SfdiskReads) {
            EXPECT_EQ(Sorted(SfdiskExtents(Image)), Expected) << "the two oracles differ";
        }
        if (Case.Damage != nullptr) {
            // The damage goes into the same file the oracles have just read, so Expected has to be
            // taken before this step.
            ASSERT_EQ(RunCommand(Command(Case.Damage)), 0);
            if (Case.SfdiskReads) {
                EXPECT_EQ(Sorted(SfdiskExtents(Image)), Expected) << "sfdisk reads the damaged copy";
            }
        }
        TDriveInfo Drive = ImageDrive(Image);
        const TVolumes Volumes = PartitionsInfo->GetVolumes(&Drive);
        EXPECT_EQ(Sorted(ExtentsOf(Volumes)), Expected);
        TPhysicalDrive Disk;
        // 64 << 20 is 67108864 bytes, the size given to truncate above, and matches the 131072
        // sectors that ImageDrive worked out.
        ASSERT_TRUE(PartitionsInfo->GetPhysicalDriveInfo(&Drive, 64 << 20, 512, false, Disk));
        EXPECT_EQ(Disk.PartitionStyle, Case.Style);
        // Compared unsorted: both calls must give the same volumes in the same order.
        EXPECT_EQ(ExtentsOf(Disk.Volumes), ExtentsOf(Volumes));
        // Done before the next case puts a new file at the same path; a handle still open on a
        // removed file would go on reading the old bytes.
        General->CloseReadSectorInfo();
    }
}

TEST_F(TPartitionsInfoTest, EntriesCarryTheirKindsAndTableRecords)
{
    VELMORA_NEED_TOOL("sfdisk");
    VELMORA_NEED_TOOL("sgdisk");
    TScratch Scratch;
    const std::string Mbr = Scratch.File("mbr.img");
    ASSERT_EQ(RunCommand("truncate -s 64M " + Quote(Mbr) +
                         " && printf 'label: dos\\nstart=2048, size=20480, type=83, bootable\\n"
                         "start=22528, size=100352, type=5\\nstart=24576, size=20480, type=7\\n' | sfdisk -q " +
                         Quote(Mbr)),
              0);
    TDriveInfo MbrDrive = ImageDrive(Mbr);
    const TVolumes Logical = PartitionsInfo->GetVolumes(&MbrDrive);
    // The script defines three entries, but the extended container at 22528 is not listed as a
    // volume of its own.
    ASSERT_EQ(Logical.size(), 2u);
    EXPECT_EQ(Logical[0].PartitionType, (TPartitionTypes{ptBoot, ptPrimary}));
    EXPECT_EQ(Logical[0].MBRRecord.RelativeSector, 0u);
    EXPECT_EQ(Logical[0].MBRRecord.Structure.SystemIndicator, 0x83);
    // A logical partition's start is relative to its own table.
    EXPECT_EQ(Logical[1].PartitionType, TPartitionTypes{ptLogical});
    // The table holding the logical partition is the first sector of the extended container,
    // 22528. Adding the entry's own start of 2048 gives 24576, the start passed to sfdisk.
    EXPECT_EQ(Logical[1].MBRRecord.RelativeSector, 22528u);
    EXPECT_EQ(Logical[1].MBRRecord.Structure.StartingSector, 2048u);
    EXPECT_EQ(Logical[1].MBRRecord.Structure.SystemIndicator, 0x07);

    const std::string Gpt = Scratch.File("gpt.img");
    ASSERT_EQ(RunCommand("truncate -s 64M " + Quote(Gpt) +
                         " && sgdisk -o -n 1:2048:+10M -t 1:EF00 -n 2:0:+10M -t 2:0C01 -n 3:0:+10M -t 3:2700 "
                         "-n 4:0:+10M -t 4:4201 -n 5:0:+10M -t 5:AF01 -c 5:Data " +
                         Quote(Gpt) + " >/dev/null"),
              0);
    TDriveInfo GptDrive = ImageDrive(Gpt);
    const TVolumes Entries = PartitionsInfo->GetVolumes(&GptDrive);
    ASSERT_EQ(Entries.size(), 5u);
    // In the order of the sgdisk type codes EF00, 0C01, 2700, 4201 and AF01. The first four kinds
    // stand alone without ptPrimary; the Apple RAID partition has both.
    const TPartitionTypes Expected[] = {{ptEFI}, {ptReserved}, {ptRecovery}, {ptLdmMetadata}, {ptPrimary, ptAppleRaid}};
    for (size_t I = 0; I < Entries.size(); ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(Entries[I].PartitionType, Expected[I]) << GPTTypeToString(Entries[I].GPTRecord.PartitionType);
        EXPECT_EQ(Entries[I].GPTRecord.StartingLBA, Entries[I].StartingSector);
        // EndingLBA is the last sector of the partition, not the one after it: 20480 sectors from
        // 2048 end at 22527.
        EXPECT_EQ(Entries[I].GPTRecord.EndingLBA, Entries[I].StartingSector + Entries[I].SectorCount - 1);
    }
    // The first three fields of a GUID are stored little-endian, so the disk bytes 28 73 2A C1
    // have to come out as C12A7328.
    EXPECT_EQ(GPTTypeToString(Entries[0].GPTRecord.PartitionType), "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}");
    // The name is kept as read: UTF-16LE "Data".
    EXPECT_EQ(Entries[4].GPTRecord.Name[0], 'D');
    // Two bytes per character: byte 1 is the high half of "D", and byte 6 starts the fourth
    // character, the last "a".
    EXPECT_EQ(Entries[4].GPTRecord.Name[1], 0);
    EXPECT_EQ(Entries[4].GPTRecord.Name[6], 'a');
}

// ---------------------------------------------------------------------------------------------
// Hand-made tables: structures no tool makes (loops, odd counts, IPStor descriptions)
// ---------------------------------------------------------------------------------------------

// A disk image in memory, written to a file for the reads.
class TImage
{
public:
    // The image starts as zeros, so whatever a case does not write reads as blank.
    explicit TImage(int64_t ASectors) : FBytes(static_cast<size_t>(ASectors) * 512, 0) {}
    // Stores the low ACount bytes of AValue, lowest first unless ABigEndian is set. Put(510,
    // 0xAA55, 2) leaves 55 AA on the disk, while 0x4552 with ABigEndian leaves 45 52. The range
    // must lie inside the image.
    void Put(int64_t AOffset, uint64_t AValue, int ACount, bool ABigEndian = false)
    {
        for (int I = 0; I < ACount; ++I) {
            const int Shift = 8 * (ABigEndian ? ACount - 1 - I : I);
            FBytes[static_cast<size_t>(AOffset + I)] = static_cast<uint8_t>(AValue >> Shift);
        }
    }
    void Text(int64_t AOffset, const std::string& AText)
    {
        std::copy(AText.begin(), AText.end(), FBytes.begin() + AOffset);
    }
    // One MBR or EBR entry at index AIndex of the table in sector ATable.
    void MBREntry(int64_t ATable, int AIndex, uint8_t AType, uint32_t AStart, uint32_t ACount)
    {
        // The table starts at byte 446 with 16 bytes per entry, so index 1 of sector 0 is at 462.
        // The boot flag and the cylinder, head and sector fields stay zero.
        const int64_t Entry = ATable * 512 + 446 + 16 * AIndex;
        Put(Entry + 4, AType, 1);
        Put(Entry + 8, AStart, 4);
        Put(Entry + 12, ACount, 4);
        // Each call writes the signature again, so a case that wants it missing must clear it
        // after its last entry.
        Put(ATable * 512 + 510, 0xAA55, 2);
    }
    std::string Write(const TScratch& AScratch, const std::string& AName) const
    {
        const std::string Path = AScratch.File(AName);
        // The stream is closed when the function returns, so the file has its full length by the
        // time ImageDrive measures it.
        std::ofstream File(Path, std::ios::binary);
        File.write(reinterpret_cast<const char*>(FBytes.data()), static_cast<std::streamsize>(FBytes.size()));
        return Path;
    }

private:
    std::vector<uint8_t> FBytes;
};

TEST_F(TPartitionsInfoTest, ExtendedChainsThatLeadBackEnd)
{
    TScratch Scratch;
    struct TCase
    {
        const char* Name;
        std::function<void(TImage&)> Make;
        TExtents Expected;
        // Upper limit on the calls of the read hook. It shows that the reader stops at a repeated
        // table, even where the volumes alone would look right.
        int64_t MaxReads;
    };
    const TCase Cases[] = {
        {"a link to its own table",
         [](TImage& AImage) {
             AImage.MBREntry(0, 0, 0x05, 2048, 20000);
             AImage.MBREntry(2048, 0, 0x83, 63, 1000);
             // A link counts from the start of the extended area, so 0 leads to 2048 + 0, the
             // table being read. The partition above counts from its own table: 2048 + 63 = 2111.
             AImage.MBREntry(2048, 1, 0x05, 0, 20000);
         },
         {{2111, 1000}},
         4},
        {"two tables linking each other",
         [](TImage& AImage) {
             AImage.MBREntry(0, 0, 0x0F, 2048, 20000);
             AImage.MBREntry(2048, 0, 0x83, 63, 1000);
             // 2048 + 4096 = 6144 is the second table, whose partition starts at 6144 + 63 = 6207.
             // Its link of 0 leads back to 2048, already read.
             AImage.MBREntry(2048, 1, 0x05, 4096, 8000);
             AImage.MBREntry(6144, 0, 0x83, 63, 1000);
             AImage.MBREntry(6144, 1, 0x05, 0, 20000);
         },
         {{2111, 1000}, {6207, 1000}},
         5},
        {"an extended entry that points back to the MBR",
         [](TImage& AImage) {
             AImage.MBREntry(0, 0, 0x83, 2048, 1000);
             // With a start of 0 this entry names sector 0 as its table. The partition at 2048
             // must still be listed once, not again on a second pass.
             AImage.MBREntry(0, 1, 0x05, 0, 20000);
         },
         {{2048, 1000}},
         3},
        {"a chain longer than any disk holds",
         [](TImage& AImage) {
             AImage.MBREntry(0, 0, 0x05, 1, 30000);
             for (uint32_t I = 1; I < 400; ++I) {
                 AImage.MBREntry(I, 0, 0x83, 1000, 8);
                 AImage.MBREntry(I, 1, 0x05, I, 30000);
             }
         },
         {},
         300},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TImage Image(32768);
        Case.Make(Image);
        const std::string Path = Image.Write(Scratch, "loop.img");
        int64_t Reads = 0;
        // Counts the reads of this case. The callback refers to the local Reads, so it must be
        // removed before this pass of the loop ends.
        General->SetDeviceHooks({nullptr, [&Reads](const std::string&, int64_t, int64_t) {
                                     ++Reads;
                                     return true;
                                 }});
        TDriveInfo Drive = ImageDrive(Path);
        TVolumes Volumes;
        // Starts at the MBR with no extended base and goes straight to the MBR reader, so the
        // detection of the style adds no reads to the count.
        PartitionsInfo->ReadMBRVolumes(&Drive, 0, 0, Volumes);
        General->SetDeviceHooks({});
        General->CloseReadSectorInfo();
        // An empty Expected does not mean that no volumes are expected here; it marks the long
        // chain, for which just the limit of 256 volumes is checked.
        if (Case.Expected.empty()) {
            EXPECT_LE(Volumes.size(), 256u);
        } else {
            EXPECT_EQ(ExtentsOf(Volumes), Case.Expected);
        }
        EXPECT_LE(Reads, Case.MaxReads);
    }
}

TEST_F(TPartitionsInfoTest, TolerancesOfTheReaders)
{
    TScratch Scratch;
    // Writes a header and its entries with the fields needed to find them: header size 92, the
    // header's own sector, the first entry sector, the entry count and the entry size 128. The
    // checksum fields stay zero, so the cases below expect the reader to accept such a header.
    const auto WriteGPT = [](TImage& AImage, int64_t AHeader, int64_t AEntries, uint32_t ACount,
                             const std::vector<std::pair<uint64_t, uint64_t>>& AParts) {
        const int64_t Header = AHeader * 512;
        AImage.Text(Header, "EFI PART");
        AImage.Put(Header + 12, 92, 4);
        AImage.Put(Header + 24, static_cast<uint64_t>(AHeader), 8);
        AImage.Put(Header + 72, static_cast<uint64_t>(AEntries), 8);
        AImage.Put(Header + 80, ACount, 4);
        AImage.Put(Header + 84, 128, 4);
        for (size_t I = 0; I < AParts.size(); ++I) {
            const int64_t Entry = AEntries * 512 + static_cast<int64_t>(I) * 128;
            // Any type other than zero will do, because an entry whose type GUID is all zeros
            // counts as unused.
            AImage.Put(Entry, 0x1234, 2);
            AImage.Put(Entry + 32, AParts[I].first, 8);
            // The end is inclusive: 4096 sectors from 2048 are stored as 2048 to 6143.
            AImage.Put(Entry + 40, AParts[I].first + AParts[I].second - 1, 8);
        }
    };
    struct TCase
    {
        const char* Name;
        std::function<void(TImage&)> Make;
        uint8_t Style;
        TExtents Expected;
    };
    const TCase Cases[] = {
        {"a blank disk", [](TImage&) {}, cPartitionStyleRaw, {}},
        {"an MBR entry of type 0 with a start and a length",
         [](TImage& AImage) { AImage.MBREntry(0, 0, 0x00, 2048, 4096); },
         cPartitionStyleMBR,
         {}},
        {"an MBR partition beyond the drive in a table with 55 AA",
         [](TImage& AImage) {
             AImage.MBREntry(0, 0, 0x83, 2048, 4096);
             // The image has 40960 sectors, so 900000 is far beyond it. The signature written by
             // MBREntry makes the reader keep the entry all the same.
             AImage.MBREntry(0, 1, 0x83, 900000, 4096);
         },
         cPartitionStyleMBR,
         {{2048, 4096}, {900000, 4096}}},
        {"an MBR partition beyond the drive without 55 AA",
         [](TImage& AImage) {
             AImage.MBREntry(0, 0, 0x83, 2048, 4096);
             AImage.MBREntry(0, 1, 0x83, 900000, 4096);
             // Has to follow the entries, since MBREntry writes the signature. Without it the
             // entry beyond the drive is dropped, while the one that fits stays and the style is
             // still MBR.
             AImage.Put(510, 0, 2);
         },
         cPartitionStyleMBR,
         {{2048, 4096}}},
        {"a GPT without a protective MBR, found by the header search",
         [&](TImage& AImage) {
             // Sector 0 stays blank, so nothing announces the header in sector 1.
             WriteGPT(AImage, 1, 2, 128, {{2048, 4096}});
         },
         cPartitionStyleGPT,
         {{2048, 4096}}},
        {"two GPT entries with the same start and length",
         [&](TImage& AImage) {
             AImage.MBREntry(0, 0, 0xEE, 1, 40959);
             // The repeated extent is listed once, and the entry after it is still read.
             WriteGPT(AImage, 1, 2, 128, {{2048, 4096}, {2048, 4096}, {8192, 100}});
         },
         cPartitionStyleGPT,
         {{2048, 4096}, {8192, 100}}},
        {"a GPT entry that starts beyond the drive ends the array",
         [&](TImage& AImage) {
             AImage.MBREntry(0, 0, 0xEE, 1, 40959);
             // The entry at 8192 is valid but comes after the one beyond the drive, so it must not
             // appear.
             WriteGPT(AImage, 1, 2, 128, {{2048, 4096}, {900000, 10}, {8192, 100}});
         },
         cPartitionStyleGPT,
         {{2048, 4096}}},
        {"an Apple map announcing 100 entries is read to the 64th",
         [](TImage& AImage) {
             AImage.Put(0, 0x4552, 2, true);
             AImage.Put(2, 512, 2, true);
             for (int64_t I = 1; I <= 100; ++I) {
                 AImage.Put(I * 512, 0x504D, 2, true);
                 AImage.Put(I * 512 + 4, 100, 4, true);
                 AImage.Put(I * 512 + 8, static_cast<uint64_t>(1000 + I * 10), 4, true);
                 AImage.Put(I * 512 + 12, 10, 4, true);
                 AImage.Text(I * 512 + 48, "Apple_HFS");
             }
         },
         cPartitionStyleAPM,
         [] {
             TExtents Result;
             for (uint64_t I = 1; I <= 64; ++I)
                 Result.emplace_back(1000 + I * 10, 10);
             return Result;
         }()},
        {"an IPStor description",
         [](TImage& AImage) {
             AImage.Text(512, "<ipstorpartition version=\"1\">");
             // The length is lastSector minus firstSector, 300 - 100 = 200. The second line has
             // length 0, the third is indented and the fourth has no number as its end, so none of
             // them gives a volume. The fifth shows that the letter case of an attribute name does
             // not matter.
             AImage.Text(1024, "<DynamicDiskSegment firstSector=\"100\" lastSector=\"300\" deviceName=\"SAN1\"/>\r\n"
                               "<dynamicdisksegment firstSector=\"100\" lastSector=\"100\"/>\n"
                               "  <DynamicDiskSegment firstSector=\"500\" lastSector=\"900\"/>\n"
                               "<DynamicDiskSegment firstSector=\"2000\" lastSector=\"x\"/>\n"
                               "<DynamicDiskSegment FIRSTSECTOR=\"4000\" lastSector=\"5000\"/>");
         },
         cPartitionStyleIPStor,
         {{100, 200}, {4000, 1000}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TImage Image(40960);
        Case.Make(Image);
        TDriveInfo Drive = ImageDrive(Image.Write(Scratch, "hand.img"));
        TPhysicalDrive Disk;
        // True is expected for the blank disk as well: a drive without a table is a result with
        // style Raw and no volumes, not a failure.
        ASSERT_TRUE(PartitionsInfo->GetPhysicalDriveInfo(&Drive, 40960 * 512, 512, false, Disk));
        // Compared unsorted, so the volumes must also come in table order.
        EXPECT_EQ(ExtentsOf(Disk.Volumes), Case.Expected);
        EXPECT_EQ(Disk.PartitionStyle, Case.Style);
        General->CloseReadSectorInfo();
    }
}

TEST_F(TPartitionsInfoTest, IPStorCaptionsAndTagAttributes)
{
    std::string Value;
    // The name is matched whatever its letter case, and the spaces around the value are trimmed.
    EXPECT_TRUE(GetTagAttribute("<x DEVICENAME=\" disk 1 \"/>", "deviceName", Value));
    EXPECT_EQ(Value, "disk 1");
    EXPECT_FALSE(GetTagAttribute("<x deviceName=\"\"/>", "deviceName", Value));
    EXPECT_TRUE(GetTagAttribute("<x deviceName=\"open", "deviceName", Value)) << "no closing quote: the rest";
    EXPECT_EQ(Value, "open");
    int64_t Number = 0;
    // The whole value must be a number; digits followed by other text are refused, not read as 12.
    EXPECT_FALSE(GetTagInt64Attribute("<x a=\"12x\"/>", "a", Number));
    EXPECT_TRUE(GetTagInt64Attribute("<x a=\"-12\"/>", "a", Number));
    EXPECT_EQ(Number, -12);
}

} // namespace
