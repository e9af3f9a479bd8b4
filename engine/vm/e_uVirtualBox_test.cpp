// Tests of the VirtualBox reader: the qemu-made VDI disks of the catalogue (one with a block of
// zeros in its map) read against qemu-img, a hand-made differencing VDI, machine files with
// nested disks and snapshots, paths that point outside the machine folder, XML that must not be
// loaded, and damaged headers.
#include "e_uVirtualBox.h"

#include "VMTestCatalogue.h"
#include "e_uVMXML.h"
#include "uFunctions.h"

namespace {

using namespace vmtest;

// Checks the reader on real catalogue disks, on VDI files built in memory and on machine files
// written as text. The VDI helper builds a header and map, which tests write to a temporary folder
// and then list, mount or hand straight to ReadGrains. Content is compared with the raw image the
// catalogue belongs to, after the test has laid the child's own blocks over it. Tests that need
// the catalogue begin with the fixture macro, while the map, XML loading and date tests make all
// their input themselves.
constexpr int64_t cMiB = 1048576;

class TVirtualBoxTest : public TEngineTest
{
protected:
    TTempDir Temp;
};

class TVirtualBoxCatalogueTest : public TVirtualBoxTest, public ::testing::WithParamInterface<TCatalogueCase>
{};

TEST_P(TVirtualBoxCatalogueTest, ReadsAsQemuReads)
{
    // Image is the raw disk; the catalogue's disk files lie in the folder of the same name with
    // ".d" added.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    CheckCatalogueDisk(fs::path(Image.string() + ".d"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Disks, TVirtualBoxCatalogueTest,
                         ::testing::Values(TCatalogueCase{"vdi/dyn.vdi", vtVirtualBox, true},
                                           TCatalogueCase{"vdi/static.vdi", vtVirtualBox, false},
                                           TCatalogueCase{"vdi/zero.vdi", vtVirtualBox, true}),
                         CaseName);

// A VDI header with 1 MiB blocks, its map at 512 and its data at 1024 (+ AHeaderSector bytes of
// offset, to show that offsets are bytes whatever the header's sector size).
std::vector<uint8_t> VDI(const std::vector<uint32_t>& AMap, const std::vector<uint8_t>& AParentHeader,
                         uint32_t ASectorSize = 512)
{
    // 512 bytes of header, then 64 map entries of 4 bytes, which end at 768, then zeros up to the
    // data at 1024. No data blocks are included: a test that reads one must enlarge the result
    // itself.
    std::vector<uint8_t> Data(1024);
    Put(Data, 64, 0xBEDA107F, 4);
    Put(Data, 68, 0x00010001, 4);
    // The fields at 64, 68, 76 and 384 are filled in for a complete header, though ReadVDIHeader
    // does not use them.
    Put(Data, 76, AParentHeader.empty() ? 1 : 4, 4);
    Put(Data, 340, 512, 4);
    Put(Data, 344, 1024, 4);
    Put(Data, 360, ASectorSize, 4);
    Put(Data, 368, 64 * cMiB, 8);
    Put(Data, 376, cMiB, 4);
    Put(Data, 384, 64, 4);
    // Each image made here gets the same UUID, bytes 0x30 to 0x3F. A test that puts two of them
    // side by side has to change one.
    for (size_t I = 0; I < 16; ++I)
        Data[392 + I] = static_cast<uint8_t>(0x30 + I);
    // The parent's own UUID at 392 becomes the child's link UUID at 424, which is the whole link
    // between the two files.
    if (!AParentHeader.empty())
        std::copy_n(AParentHeader.begin() + 392, 16, Data.begin() + 424);
    // Entries beyond the given map are marked free, so an empty map makes a disk that holds
    // nothing of its own.
    for (size_t I = 0; I < 64; ++I)
        Put(Data, 512 + 4 * I, I < AMap.size() ? AMap[I] : 0xFFFFFFFF, 4);
    return Data;
}

// Mounts a child over its parent and checks the three sources a block can have: the child's data,
// zeros, and the parent. There is no machine file, so the child is found through the default
// folder "Snapshots".
TEST_F(TVirtualBoxTest, DifferencingVDIWithZeroAndFreeBlocks)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    const fs::path Folder = Temp.Path() / "vb";
    fs::create_directories(Folder / "Snapshots");
    fs::copy_file(fs::path(Image.string() + ".d") / "vdi/dyn.vdi", Folder / "base.vdi");
    // The parent's real header is needed because its UUID is copied into the child.
    std::ifstream BaseFile(Folder / "base.vdi", std::ios::binary);
    std::vector<uint8_t> BaseHeader(512);
    BaseFile.read(reinterpret_cast<char*>(BaseHeader.data()), 512);
    // Block 0 in the child, block 1 zeros (over the parent's random data), the rest the parent's.
    std::vector<uint8_t> Child = VDI({0, 0xFFFFFFFE, 0xFFFFFFFF}, BaseHeader);
    // Adds one data block for map entry 0. The resize fills the new bytes alone, so header and map
    // stay as built.
    Child.resize(1024 + cMiB, 0xC1);
    const std::string Path = WriteFile(Folder / "Snapshots" / "child.vdi", Child);
    const TVMMountFiles Files = VM->GetFiles(Folder.string(), vtVirtualBox);
    ASSERT_EQ(Files.size(), 2u);
    const int32_t Number = Drives->Mount(Path, false);
    ASSERT_GE(Number, 0);
    // Two entries show that the parent was joined to the child; the child by itself would give
    // one.
    ASSERT_EQ(Drives->List[static_cast<size_t>(Number)].VMInfo.Snapshots.size(), 2u);
    std::ifstream RawFile(Image, std::ios::binary);
    std::vector<uint8_t> Want(6 * cMiB);
    RawFile.read(reinterpret_cast<char*>(Want.data()), static_cast<std::streamsize>(Want.size()));
    // The raw image is the parent's content, so the expected bytes are that image with block 0
    // replaced by the child's 0xC1 and block 1 by zeros.
    std::fill_n(Want.begin(), cMiB, 0xC1);
    std::fill_n(Want.begin() + cMiB, cMiB, 0);
    // A MiB has 2048 sectors of 512 bytes, so this reads the first 6 MiB.
    const std::vector<uint8_t> Got = ReadDrive(Number, 0, 6 * 2048);
    for (int64_t Block = 0; Block < 6; ++Block) {
        SCOPED_TRACE("block " + std::to_string(Block));
        // Comparing digests block by block names the block that differs and keeps megabytes of
        // data out of the failure message.
        EXPECT_EQ(Sha256(Got.data() + Block * cMiB, cMiB), Sha256(Want.data() + Block * cMiB, cMiB));
    }
}

// Mounts a child that the current listing does not contain. The parent must be found by its UUID
// among the neighbouring files, and the listing must survive the search.
TEST_F(TVirtualBoxTest, DifferencingVDIOpenedOnItsOwnFindsItsParentBesideIt)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    const fs::path Catalogue(Image.string() + ".d");
    // A listing of another folder: neither disk below is in it.
    VM->GetFiles((Catalogue / "qcow").string(), vtQemu);
    const size_t Listed = VM->MountFiles().size();
    // With an empty listing, the later check that its size is unchanged would prove little.
    ASSERT_GT(Listed, 0u);
    const fs::path Folder = Temp.Path() / "alone";
    fs::create_directories(Folder);
    fs::copy_file(Catalogue / "vdi/dyn.vdi", Folder / "base.vdi");
    std::ifstream BaseFile(Folder / "base.vdi", std::ios::binary);
    std::vector<uint8_t> BaseHeader(512);
    BaseFile.read(reinterpret_cast<char*>(BaseHeader.data()), 512);
    // The child names its parent by identifier only; other files lie beside them.
    std::vector<uint8_t> Child = VDI({0xFFFFFFFF, 0}, BaseHeader);
    // The child's map sends block 1 to the first stored block, so this single block of 0xC2
    // belongs at 1 MiB of the disk, not at 0.
    Child.resize(1024 + cMiB, 0xC2);
    WriteFile(Folder / "notes.txt", std::vector<uint8_t>(100, 'x'));
    std::vector<uint8_t> Other = VDI({0}, {});
    // The helper gave this disk the child's UUID; the changed first byte makes it an unrelated
    // image that must not be picked as the parent.
    Other[392] = 0x99;
    WriteFile(Folder / "other.vdi", Other);
    const std::string Path = WriteFile(Folder / "child.vdi", Child);
    const int32_t Number = Drives->Mount(Path, false);
    ASSERT_GE(Number, 0);
    EXPECT_EQ(VM->MountFiles().size(), Listed) << "the dialog's listing stays";
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Number)];
    ASSERT_TRUE(Drive.DriveTypes.Contains(dtVM));
    // 64 MiB is 131072 sectors, the size given in the child's header.
    EXPECT_EQ(Drive.SectorsCount, 64 * 2048);
    // Block 0 is the parent's, block 1 the child's, the rest the parent's again.
    std::ifstream RawFile(Image, std::ios::binary);
    std::vector<uint8_t> Want(4 * cMiB);
    RawFile.read(reinterpret_cast<char*>(Want.data()), static_cast<std::streamsize>(Want.size()));
    // Block 1 alone is replaced; blocks 0, 2 and 3 must come through from the parent.
    std::fill_n(Want.begin() + cMiB, cMiB, 0xC2);
    const std::vector<uint8_t> Got = ReadDrive(Number, 0, 4 * 2048);
    for (int64_t Block = 0; Block < 4; ++Block) {
        SCOPED_TRACE("block " + std::to_string(Block));
        EXPECT_EQ(Sha256(Got.data() + Block * cMiB, cMiB), Sha256(Want.data() + Block * cMiB, cMiB));
    }
    Drives->Delete(Number);
}

// Compares the grains of small maps one by one, then shows that damaged headers yield none.
TEST_F(TVirtualBoxTest, MapsOfHandMadeHeaders)
{
    // A grain is given as first sector, offset in the file and length, all in sectors; offset -1
    // means unallocated and -2 zeros. Data starts at sector 2. Map {0, 1, 2} is contiguous in the
    // file and merges into one grain of 6144 sectors, while {1, 0} gives offsets 2050 and 2 and
    // must stay two grains. The 4 KiB case expects the same offsets as with 512.
    struct
    {
        const char* Name;
        std::vector<uint32_t> Map;
        uint32_t SectorSize;
        std::vector<TVMGrain> Grains;
    } const Cases[] = {
        {"all free", {}, 512, {{0, -1, 131072}}},
        {"in order", {0, 1, 2}, 512, {{0, 2, 3 * 2048}, {3 * 2048, -1, 61 * 2048}}},
        {"out of order", {1, 0}, 512, {{0, 2 + 2048, 2048}, {2048, 2, 2048}, {4096, -1, 62 * 2048}}},
        {"zero then free", {0xFFFFFFFE}, 512, {{0, -2, 2048}, {2048, -1, 63 * 2048}}},
        {"4 KiB header sectors", {0}, 4096, {{0, 2, 2048}, {2048, -1, 63 * 2048}}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Path = WriteFile(Temp.Path() / "m.vdi", VDI(Case.Map, {}, Case.SectorSize));
        TVMFile File;
        VirtualBox->ReadGrains({true, Path, nullptr}, &File);
        // 64 MiB in 512-byte sectors, also in the case whose header says 4096.
        EXPECT_EQ(File.SectorCount, 131072);
        ASSERT_EQ(File.Grains.size(), Case.Grains.size());
        for (size_t I = 0; I < Case.Grains.size(); ++I) {
            EXPECT_EQ(File.Grains[I].FirstSector, Case.Grains[I].FirstSector) << I;
            EXPECT_EQ(File.Grains[I].OffsetSector, Case.Grains[I].OffsetSector) << I;
            EXPECT_EQ(File.Grains[I].SectorCount, Case.Grains[I].SectorCount) << I;
        }
    }
    // Damage: a block size of 0 or above 256 MiB, and a size of 2^63, build nothing.
    for (const auto& [Field, Value] :
         {std::pair<size_t, uint64_t>{376, 0}, {376, uint64_t(512) << 20}, {368, uint64_t(1) << 63}}) {
        // Starts from a valid image each time, so the one overwritten field is the sole cause of
        // the refusal.
        std::vector<uint8_t> Data = VDI({0}, {});
        // The disk size at 368 is 8 bytes wide, the block size at 376 only 4; a wider write there
        // would spill into the next field.
        Put(Data, Field, Value, Field == 368 ? 8 : 4);
        TVMFile File;
        VirtualBox->ReadGrains({true, WriteFile(Temp.Path() / "bad.vdi", Data), nullptr}, &File);
        EXPECT_TRUE(File.Grains.empty()) << Field;
    }
}

// Follows a machine file through the whole listing: nested disks, snapshot details matched by
// UUID, the parent link, and locations that lead out of the folder.
TEST_F(TVirtualBoxTest, MachineFileListsDisksSnapshotsAndParents)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    // Snapshot times are converted to local time, so the zone is fixed to make the expected hours
    // hold on any machine.
    TScopedTimeZone Zone("Europe/Berlin");
    const fs::path Folder = Temp.Path() / "Machine";
    const fs::path Outside = Temp.Path() / "outside";
    fs::create_directories(Folder / "Snaps");
    fs::create_directories(Outside);
    fs::copy_file(fs::path(Image.string() + ".d") / "vdi/dyn.vdi", Folder / "base.vdi");
    std::ifstream BaseFile(Folder / "base.vdi", std::ios::binary);
    std::vector<uint8_t> BaseHeader(512);
    BaseFile.read(reinterpret_cast<char*>(BaseHeader.data()), 512);
    const std::string BaseUUID = TVM::GetUUID(BaseHeader, 392);
    const std::string Child = WriteFile(Folder / "Snaps" / "{child}.vdi", VDI({}, BaseHeader));
    // The text form of bytes 0x30 to 0x3F: the first three groups are stored little-endian and so
    // appear reversed, the rest in order.
    const std::string ChildUUID = "{33323130-3534-3736-3839-3a3b3c3d3e3f}";
    WriteFile(Outside / "stray.vdi", VDI({}, {}));
    // The machine file carries the base UUID in capitals while the disk's own text is in lower
    // case, so a match depends on the reader folding case.
    std::string Upper = BaseUUID;
    for (char& C : Upper)
        C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    std::vector<std::string> Opened;
    // Collects the paths reported to the host hook, so that the test can check which files were
    // touched and not merely which were listed.
    VM->SetHostHooks({[&](const std::string& APath) { Opened.push_back(APath); }});
    // Besides two good disks the registry names "../../etc/passwd" and "/dev/sda", which must not
    // be listed or opened. Snapshot "{S2}" repeats "{s2}" in another case, and the second snapshot
    // lies nested inside the first.
    WriteText(Folder / "Machine.vbox",
              "<?xml version=\"1.0\"?>\n<VirtualBox xmlns=\"http://www.virtualbox.org/\" version=\"1.16-linux\">\n"
              " <Machine uuid=\"{m}\" name=\"M\" snapshotFolder=\"Snaps\">\n"
              "  <MediaRegistry><HardDisks>\n"
              "   <HardDisk uuid=\"" +
                  Upper +
                  "\" location=\"base.vdi\" format=\"VDI\">\n"
                  "    <HardDisk uuid=\"" +
                  ChildUUID +
                  "\" location=\"Snaps/{child}.vdi\" format=\"VDI\"/>\n"
                  "   </HardDisk>\n"
                  "   <HardDisk uuid=\"{x}\" location=\"../../etc/passwd\"/>\n"
                  "   <HardDisk uuid=\"{y}\" location=\"/dev/sda\"/>\n"
                  "  </HardDisks></MediaRegistry>\n"
                  "  <Snapshot uuid=\"{S1}\" name=\"First\" timeStamp=\"2024-03-01T14:05:09Z\">\n"
                  "   <Description>before the update</Description>\n"
                  "   <StorageControllers><StorageController name=\"SATA\"><AttachedDevice type=\"HardDisk\">\n"
                  "    <Image uuid=\"" +
                  Upper +
                  "\"/></AttachedDevice></StorageController></StorageControllers>\n"
                  "   <Snapshots><Snapshot uuid=\"{s2}\" name=\"Second\" timeStamp=\"2024-03-02T10:00:00+02:00\">\n"
                  "    <StorageControllers><StorageController><AttachedDevice>\n"
                  "     <Image uuid=\"" +
                  ChildUUID +
                  "\"/></AttachedDevice></StorageController></StorageControllers>\n"
                  "   </Snapshot>\n"
                  "   <Snapshot uuid=\"{S2}\" name=\"Duplicate\"/></Snapshots>\n"
                  "  </Snapshot>\n"
                  " </Machine>\n</VirtualBox>\n");
    const TVMMountFiles Files = VM->GetFiles(Folder.string(), vtVirtualBox);
    // The base and the child alone; neither the outside locations nor the stray disk may add an
    // entry.
    ASSERT_EQ(Files.size(), 2u);
    const TVMMountFile* Base = nullptr;
    const TVMMountFile* Delta = nullptr;
    // Sorts the two entries without relying on their order: whatever is not the child counts as
    // the base.
    for (const TVMMountFile& Entry : Files)
        (Entry.Path == Child ? Delta : Base) = &Entry;
    ASSERT_NE(Base, nullptr);
    ASSERT_NE(Delta, nullptr);
    EXPECT_EQ(Base->SnapshotName, "First");
    EXPECT_EQ(Base->SnapshotDesc, "before the update");
    // 14:05:09 UTC is 15:05:09 in Berlin, one hour ahead in winter.
    EXPECT_EQ(DateTimeToCaption(Base->Date, "yyyy-mm-dd hh:nn:ss"), "2024-03-01 15:05:09");
    EXPECT_EQ(Delta->SnapshotName, "Second");
    // 10:00 at +02:00 is 08:00 UTC, which is 09:00 in Berlin.
    EXPECT_EQ(DateTimeToCaption(Delta->Date, "yyyy-mm-dd hh:nn:ss"), "2024-03-02 09:00:00");
    // ParentNumber is an index into the returned list.
    EXPECT_EQ(Files[static_cast<size_t>(Delta->ParentNumber)].Path, Base->Path);
    for (const std::string& Path : Opened) {
        // A reverse search limited to position 0 tests whether the path starts with this text.
        EXPECT_EQ(Path.rfind("/etc", 0), std::string::npos) << Path;
        EXPECT_EQ(Path.rfind("/dev", 0), std::string::npos) << Path;
    }

    // A snapshot folder outside the listed folder is not looked at: "Snapshots" is.
    fs::create_directories(Folder / "Snapshots");
    fs::copy_file(Child, Folder / "Snapshots" / "other.vdi");
    // Replaces the machine file by one that names an absolute folder outside the listed one and no
    // disks at all.
    WriteText(Folder / "Machine.vbox",
              "<VirtualBox><Machine snapshotFolder=\"" + Outside.string() + "\"/></VirtualBox>");
    std::vector<std::string> Listed;
    for (const TVMMountFile& Entry : VM->GetFiles(Folder.string(), vtVirtualBox))
        Listed.push_back(fs::path(Entry.Path).filename().string());
    std::sort(Listed.begin(), Listed.end());
    // "stray.vdi" must be absent. "{child}.vdi" is still there although no machine file names it
    // now, and it comes last because the brace sorts after the letters.
    EXPECT_EQ(Listed, (std::vector<std::string>{"base.vdi", "other.vdi", "{child}.vdi"}));
}

// Covers two kinds of harmful machine file: one whose entities would grow enormously when
// expanded, and one that is too large.
TEST_F(TVirtualBoxTest, XMLThatIsNeverLoaded)
{
    const fs::path Folder = Temp.Path() / "x";
    std::string Bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
    for (int I = 1; I <= 9; ++I) {
        Bomb += " <!ENTITY lol" + std::to_string(I) + " \"";
        // Each level names the one below ten times, and the first names the plain "lol". Fully
        // expanded, the ninth would be 10^9 copies of three letters, about 3 GB.
        for (int J = 0; J < 10; ++J)
            Bomb += "&lol" + (I > 1 ? std::to_string(I - 1) : std::string()) + ";";
        Bomb += "\">\n";
    }
    Bomb += "]>\n<VirtualBox><Machine><Snapshot uuid=\"{b}\" name=\"&lol9;\"/></Machine></VirtualBox>\n";
    const std::string BombFile = WriteText(Folder / "bomb.vbox", Bomb);
    std::vector<std::string> Disks;
    TVirtualBox::TSnapshots Snapshots;
    std::string SnapshotFolder;
    VirtualBox->ReadVBoxFile(BombFile, Disks, Snapshots, SnapshotFolder);
    // Holds whether the file is refused, leaving no snapshots, or loaded with the entity left as
    // text.
    for (const TVirtualBox::TSnapshot& Snapshot : Snapshots)
        EXPECT_LT(Snapshot.name.size(), 100u) << "no entity is expanded";

    // A file above 16 MiB is not opened at all.
    const fs::path Big = Folder / "big.vbox";
    std::ofstream(Big) << "<VirtualBox>";
    // Extends the short file to 100 MiB without writing that much content from the test.
    fs::resize_file(Big, 100 * cMiB);
    std::vector<std::string> Opened;
    VM->SetHostHooks({[&](const std::string& APath) { Opened.push_back(APath); }});
    pugi::xml_document Document;
    EXPECT_FALSE(LoadVMXMLFile(Big.string(), Document));
    // The hook saw no path, so the size was checked before any opening; the same must hold below
    // when the reader is the caller.
    EXPECT_TRUE(Opened.empty());
    VirtualBox->ReadVBoxFile(Big.string(), Disks, Snapshots, SnapshotFolder);
    EXPECT_TRUE(Opened.empty());
}

// Checks the conversion of machine-file times to local time; an empty expected text marks input
// that must be refused.
TEST_F(TVirtualBoxTest, XMLSchemaDateTimes)
{
    TScopedTimeZone Zone("Europe/Berlin");
    // Noon UTC in July is 14:00 in Berlin's summer time. Noon at -05:30 is 17:30 UTC, so 18:30 in
    // winter. A time without a zone is taken as local and stays 12:00. 30 February has the right
    // form but is no real date, so it must fail like plain words do.
    struct
    {
        const char* Text;
        const char* Local;
    } const Cases[] = {{"2024-07-01T12:00:00Z", "2024-07-01 14:00:00"},
                       {"2024-01-01T12:00:00.250-05:30", "2024-01-01 18:30:00"},
                       {"2024-01-01T12:00:00", "2024-01-01 12:00:00"},
                       {"2024-02-30T12:00:00Z", ""},
                       {"yesterday", ""}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        TDateTime Value = 0;
        const bool Read = XMLSchemaToLocalTime(Case.Text, Value);
        // The first character of an empty string is zero, so this expects success exactly where a
        // local time is given.
        EXPECT_EQ(Read, *Case.Local != 0);
        if (Read) {
            EXPECT_EQ(DateTimeToCaption(Value, "yyyy-mm-dd hh:nn:ss"), Case.Local);
        }
    }
}

} // namespace
