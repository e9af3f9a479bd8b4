// Tests of the Parallels reader: the qemu-made HDD of the catalogue read against qemu-img, a
// hand-made snapshot image over it listed through DiskDescriptor.xml and Snapshots.xml, the maps
// of both header forms, the descriptor edge cases, paths named by descriptors, and damage.
#include "e_uParallels.h"

#include "VMTestCatalogue.h"
#include "uFunctions.h"

namespace {

using namespace vmtest;

// Bytes per MiB. The chain test builds images with 1 MiB blocks, so one block is 2048 sectors of
// 512 bytes.
constexpr int64_t cMiB = 1048576;

class TParallelsTest : public TEngineTest
{
protected:
    // GoogleTest builds a new fixture object for each test, so tests don't share this directory.
    TTempDir Temp;
};

// Adding WithParamInterface to the plain fixture gives the catalogue test the same temporary
// folder and engine set-up as the TEST_F cases.
class TParallelsCatalogueTest : public TParallelsTest, public ::testing::WithParamInterface<TCatalogueCase>
{};

TEST_P(TParallelsCatalogueTest, ReadsAsQemuReads)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    // The catalogue's disks lie in a folder named like the raw image with ".d" appended, and the
    // case's path is relative to that folder.
    CheckCatalogueDisk(fs::path(Image.string() + ".d"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Disks, TParallelsCatalogueTest,
                         ::testing::Values(TCatalogueCase{"hdd/disk.hds", vtParallels, true}), CaseName);

// Builds one 512-byte image head: signature, block size, entry count and disk size as little
// fields, then the allocation table from byte 64. That leaves room for (512 - 64) / 4 = 112 table
// entries; the longest table used here has 64 and ends at byte 320.
std::vector<uint8_t> HDD(const char* ASignature, uint32_t ASectorsPerBlock, const std::vector<uint32_t>& ATable,
                         uint64_t ADiskSectors)
{
    std::vector<uint8_t> Data(512);
    // Copies exactly 16 characters without a terminator, so a signature must be at least that
    // long. Both forms used here are exactly 16.
    std::copy_n(ASignature, 16, Data.begin());
    Put(Data, 16, 2, 4);
    Put(Data, 28, ASectorsPerBlock, 4);
    Put(Data, 32, ATable.size(), 4);
    Put(Data, 36, ADiskSectors, 8);
    for (size_t I = 0; I < ATable.size(); ++I)
        Put(Data, 64 + 4 * I, ATable[I], 4);
    return Data;
}

TEST_F(TParallelsTest, MapsOfBothHeaderForms)
{
    // With 8 sectors per block, entries 100 and 108 in the older form are sector numbers, and 100
    // + 8 = 108, so both blocks join into one run of 16. In the newer form entries count blocks:
    // 100 * 8 = 800 and 108 * 8 = 864, which do not touch, so two runs stay. A zero entry is a
    // hole, shown as offset -1.
    struct
    {
        const char* Signature;
        std::vector<uint32_t> Table;
        std::vector<TVMGrain> Grains;
    } const Cases[] = {
        {"WithoutFreeSpace", {100, 108}, {{0, 100, 16}}},
        {"WithouFreSpacExt", {100, 108}, {{0, 800, 8}, {8, 864, 8}}},
        {"WithoutFreeSpace", {100, 0, 116}, {{0, 100, 8}, {8, -1, 8}, {16, 116, 8}}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Signature);
        const uint64_t Sectors = 8 * Case.Table.size();
        const std::string Path = WriteFile(Temp.Path() / "m.hds", HDD(Case.Signature, 8, Case.Table, Sectors));
        TVMFile File;
        Parallels->ReadGrains({true, Path, nullptr}, &File);
        EXPECT_EQ(File.SectorCount, static_cast<int64_t>(Sectors));
        // This has to be an ASSERT: the loop below indexes File.Grains by the expected count and
        // would run past a shorter list.
        ASSERT_EQ(File.Grains.size(), Case.Grains.size());
        for (size_t I = 0; I < Case.Grains.size(); ++I) {
            EXPECT_EQ(File.Grains[I].FirstSector, Case.Grains[I].FirstSector) << I;
            EXPECT_EQ(File.Grains[I].OffsetSector, Case.Grains[I].OffsetSector) << I;
            EXPECT_EQ(File.Grains[I].SectorCount, Case.Grains[I].SectorCount) << I;
        }
    }
    // Damage: blocks above 256 MiB, and a table far larger than the disk, are not walked.
    TVMFile File;
    // 0x80000000 sectors of 512 bytes make a block of 1 TiB, far over the limit, so no grain may
    // come out.
    Parallels->ReadGrains(
        {true, WriteFile(Temp.Path() / "b.hds", HDD("WithoutFreeSpace", 0x80000000u, {1}, 1 << 20)), nullptr}, &File);
    EXPECT_TRUE(File.Grains.empty());
    std::vector<uint8_t> Huge = HDD("WithoutFreeSpace", 8, {}, 64);
    // The count claims 4294967295 entries, yet a disk of 64 sectors with 8-sector blocks needs 8.
    // Those 8 entries are zero and can join into one hole, hence at most one grain.
    Put(Huge, 32, 0xFFFFFFFF, 4);
    Parallels->ReadGrains({true, WriteFile(Temp.Path() / "c.hds", Huge), nullptr}, &File);
    EXPECT_LE(File.Grains.size(), 1u);
}

TEST_F(TParallelsTest, DescriptorsLinkSnapshotsAndNameThem)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vdisk-catalogue");
    // The snapshot time in the XML carries no zone, so the test fixes the local one and does not
    // depend on the machine's setting.
    TScopedTimeZone Zone("Europe/Berlin");
    const fs::path Folder = Temp.Path() / "harddisk.hdd";
    fs::create_directories(Folder);
    const std::string Base = (Folder / "harddisk.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds").string();
    fs::copy_file(fs::path(Image.string() + ".d") / "hdd/disk.hds", Base);
    // The snapshot image holds block 3 (1 MiB blocks, in the newer form: entries count blocks).
    std::vector<uint32_t> Table(64, 0);
    // Entry 3 covers guest bytes 3 MiB to 4 MiB. Its value 1 counts blocks, so the data starts 1
    // MiB into the file; the other 63 blocks are holes that must fall through to the base image.
    Table[3] = 1;
    std::vector<uint8_t> Delta = HDD("WithouFreSpacExt", 2048, Table, 131072);
    // Everything after the 512-byte head becomes 0x5D, so file bytes 1 MiB to 2 MiB, the one
    // stored block, hold nothing else.
    Delta.resize(2 * cMiB, 0x5D);
    const std::string Child = WriteFile(Folder / "harddisk.hdd.1.{a0c3d2b1-0000-4000-8000-000000000001}.hds", Delta);
    std::vector<std::string> Opened;
    // Collects the paths handed to the hook, so the end of the test can check that no path outside
    // the bundle was among them.
    VM->SetHostHooks({[&](const std::string& APath) { Opened.push_back(APath); }});
    // The child is listed ahead of its base, so linking cannot rely on order. The images {e} and
    // {f} name a path climbing out of the folder and an absolute one; neither may be listed or
    // opened.
    WriteText(Folder / "DiskDescriptor.xml",
              "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image Version=\"1.0\">\n"
              " <StorageData><Storage>\n"
              "  <Image><GUID>{a0c3d2b1-0000-4000-8000-000000000001}</GUID><Type>Compressed</Type>\n"
              "   <File>harddisk.hdd.1.{a0c3d2b1-0000-4000-8000-000000000001}.hds</File></Image>\n"
              "  <Image><GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID><Type>Compressed</Type>\n"
              "   <File>harddisk.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds</File></Image>\n"
              "  <Image><GUID>{e}</GUID><File>../../etc/passwd</File></Image>\n"
              "  <Image><GUID>{f}</GUID><File>/dev/sda</File></Image>\n"
              " </Storage></StorageData>\n"
              " <Snapshots>\n"
              "  <Shot><GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID>"
              "<ParentGUID>{00000000-0000-0000-0000-000000000000}</ParentGUID></Shot>\n"
              "  <Shot><GUID>{a0c3d2b1-0000-4000-8000-000000000001}</GUID>"
              "<ParentGUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</ParentGUID></Shot>\n"
              " </Snapshots>\n</Parallels_disk_image>\n");
    // The items are nested, and the last one spells its attribute GUID instead of guid and has no
    // date. The child's own entry has a date in day-first form. Neither of those two may give the
    // child a name.
    WriteText(Folder / "Snapshots.xml",
              "<?xml version='1.0' encoding='UTF-8'?>\n<ParallelsSavedStates>\n"
              " <SavedStateItem guid=\"{5fbaabe3-6958-40ff-92a7-860e329aab41}\">\n"
              "  <Name>Clean install</Name><Description>fresh</Description>"
              "<DateTime>2024-03-01 14:05:09</DateTime>\n"
              "  <SavedStateItem guid=\"{a0c3d2b1-0000-4000-8000-000000000001}\">\n"
              "   <Name>After update</Name><DateTime>01.03.2024 14:05</DateTime></SavedStateItem>\n"
              " </SavedStateItem>\n"
              " <SavedStateItem GUID=\"{a0c3d2b1-0000-4000-8000-000000000001}\"><Name>Caps</Name></SavedStateItem>\n"
              "</ParallelsSavedStates>\n");
    const TVMMountFiles Files = VM->GetFiles(Folder.string(), vtParallels);
    ASSERT_EQ(Files.size(), 2u);
    // The order of the listing is not part of the test, so the entries are told apart by path.
    const TVMMountFile& First = Files[0].Path == Base ? Files[0] : Files[1];
    const TVMMountFile& Second = Files[0].Path == Base ? Files[1] : Files[0];
    EXPECT_EQ(First.UUID, "{5fbaabe3-6958-40ff-92a7-860e329aab41}");
    EXPECT_EQ(First.ParentNumber, -1) << "a braced zero GUID names no parent";
    EXPECT_EQ(First.SnapshotName, "Clean install");
    EXPECT_EQ(First.SnapshotDesc, "fresh");
    EXPECT_EQ(DateTimeToCaption(First.Date, "yyyy-mm-dd hh:nn:ss"), "2024-03-01 14:05:09");
    EXPECT_EQ(Second.ParentPath, Base);
    EXPECT_EQ(Second.SnapshotName, "") << "an entry with a date in another form is not listed";
    EXPECT_EQ(TVM::GetDiskName(&First), "harddisk.hdd");

    // Mounting the child alone must bring in its parent through the descriptor, which gives two
    // entries in the snapshot list.
    const int32_t Number = Drives->Mount(Child, false);
    ASSERT_GE(Number, 0);
    ASSERT_EQ(Drives->List[static_cast<size_t>(Number)].VMInfo.Snapshots.size(), 2u);
    std::ifstream RawFile(Image, std::ios::binary);
    // The expected bytes are the first 6 MiB of the raw image with the fourth MiB replaced by
    // 0x5D. This shows both directions: the stored block hides the base, and the holes let it
    // through.
    std::vector<uint8_t> Want(6 * cMiB);
    RawFile.read(reinterpret_cast<char*>(Want.data()), static_cast<std::streamsize>(Want.size()));
    std::fill_n(Want.begin() + 3 * cMiB, cMiB, 0x5D);
    const std::vector<uint8_t> Got = ReadDrive(Number, 0, 6 * 2048);
    // Comparing digests keeps a failure message to two short texts instead of 6 MiB of bytes.
    EXPECT_EQ(Sha256(Got.data(), Got.size()), Sha256(Want.data(), Want.size()));

    // The bundle's folder mounts on its own as the disk of its current state (the image no other
    // has as its parent), read through the same chain; a plain folder is refused.
    VM->GetFiles(Temp.Path().string(), vtVMware);
    // The listing just before was of another folder and another machine type; mounting the bundle
    // must still find the Parallels chain.
    const int32_t Bundle = Drives->Mount(Folder.string(), false);
    ASSERT_GE(Bundle, 0);
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Bundle)];
    EXPECT_TRUE(Drive.DriveTypes.Contains(dtVM));
    // 64 blocks of 2048 sectors give 131072, the size written in the child's header.
    EXPECT_EQ(Drive.SectorsCount, 131072);
    ASSERT_EQ(Drive.VMInfo.Snapshots.size(), 2u);
    // The current state comes first in the list, ahead of the image it builds on.
    EXPECT_EQ(Drive.VMInfo.Snapshots[0].Files[0].Path, Child);
    const std::vector<uint8_t> FromFolder = ReadDrive(Bundle, 0, 6 * 2048);
    EXPECT_EQ(Sha256(FromFolder.data(), FromFolder.size()), Sha256(Want.data(), Want.size()));
    fs::create_directories(Temp.Path() / "plain");
    EXPECT_EQ(Drives->Mount((Temp.Path() / "plain").string(), false), -1);
    // rfind with position 0 can match only at the start of the text, so npos means the path does
    // not begin with that prefix.
    for (const std::string& Path : Opened) {
        EXPECT_EQ(Path.rfind("/etc", 0), std::string::npos) << Path;
        EXPECT_EQ(Path.rfind("/dev", 0), std::string::npos) << Path;
    }
}

// The image of a bundle's current state: the descriptor's top snapshot, else the first image that
// is no other's parent, of those whose files exist.
TEST_F(TParallelsTest, TheCurrentImageOfABundle)
{
    // An empty file name leaves out the File element altogether instead of writing an empty one.
    const auto Image = [](const char* AGUID, const char* AFile) {
        return std::string("<Image><GUID>") + AGUID + "</GUID>" +
               (*AFile != 0 ? "<File>" + std::string(AFile) + "</File>" : "") + "</Image>";
    };
    const auto Shot = [](const char* AGUID, const char* AParent) {
        return std::string("<Shot><GUID>") + AGUID + "</GUID><ParentGUID>" + AParent + "</ParentGUID></Shot>";
    };
    const std::string Chain = Image("{a}", "a.hds") + Image("{b}", "b.hds") + Image("{c}", "c.hds");
    // Both {b} and {c} have {a} as parent, so there are two leaves, and the order of the images in
    // the storage part decides between them.
    const std::string Links =
        Shot("{a}", "{00000000-0000-0000-0000-000000000000}") + Shot("{b}", "{a}") + Shot("{c}", "{a}");
    // {z} matches no image and m.hds does not exist, so both fall back to the first leaf, b.hds.
    // When {b} points to gone.hds, the next leaf c.hds wins. An image without a file gives no
    // result, even though a.hds lies in the folder.
    struct
    {
        const char* Name;
        std::string Storage;
        std::string Snapshots;
        const char* Want;
    } const Cases[] = {
        {"the top snapshot named", Chain, "<TopGUID>{c}</TopGUID>" + Links, "c.hds"},
        {"no top snapshot: the first leaf", Chain, Links, "b.hds"},
        {"a top snapshot of no image", Chain, "<TopGUID>{z}</TopGUID>" + Links, "b.hds"},
        {"a top snapshot whose file is missing", Chain + Image("{m}", "m.hds"), "<TopGUID>{m}</TopGUID>" + Links,
         "b.hds"},
        {"a leaf whose file is missing", Image("{a}", "a.hds") + Image("{b}", "gone.hds") + Image("{c}", "c.hds"),
         Links, "c.hds"},
        {"images without files", Image("{a}", "") + Image("{b}", ""), Links, ""},
        {"one image", Image("{a}", "a.hds"), "", "a.hds"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A folder per case keeps the descriptor of one case from being read in the next.
        const fs::path Folder = Temp.Path() / Case.Name;
        fs::create_directories(Folder);
        for (const char* Name : {"a.hds", "b.hds", "c.hds"})
            WriteFile(Folder / Name, HDD("WithoutFreeSpace", 8, {0}, 8));
        WriteText(Folder / "DiskDescriptor.xml", "<Parallels_disk_image><StorageData><Storage>" + Case.Storage +
                                                     "</Storage></StorageData><Snapshots>" + Case.Snapshots +
                                                     "</Snapshots></Parallels_disk_image>");
        EXPECT_EQ(Parallels->GetTopImage(Folder.string()), *Case.Want != 0 ? (Folder / Case.Want).string() : "");
        // IsDiskBundle must agree with GetTopImage: a folder counts as a bundle exactly when a
        // current image was found.
        EXPECT_EQ(VM->IsDiskBundle(Folder.string()), *Case.Want != 0);
    }
    EXPECT_EQ(Parallels->GetTopImage((Temp.Path() / "missing").string()), "");
    EXPECT_FALSE(VM->IsDiskBundle((Temp.Path() / "missing").string()));
}

TEST_F(TParallelsTest, DescriptorRecordsMergeAndCleanTheirGUIDs)
{
    // No image file is written here, so the expected paths must come from the descriptor's text
    // alone, whether or not the files exist.
    const fs::path Folder = Temp.Path() / "d";
    WriteText(Folder / "DiskDescriptor.xml",
              "<Parallels_disk_image><Snapshots><Shot><GUID>{b}</GUID><ParentGUID>{a}</ParentGUID></Shot>"
              "<Shot><GUID>{c}</GUID><ParentGUID>00000000-0000-0000-0000-000000000000</ParentGUID></Shot>"
              "</Snapshots><StorageData><Image><GUID>{a}</GUID><File>a.hds</File></Image>"
              "<Image><GUID>{b}</GUID><File>sub/b.hds</File></Image><Image><GUID>{c}</GUID></Image>"
              "<Image><GUID>0-0</GUID><File>z.hds</File></Image></StorageData></Parallels_disk_image>");
    TParallels::TSnapshotFiles Files;
    Parallels->ReadDiskDescriptor((Folder / "DiskDescriptor.xml").string(), Files);
    // Records appear in the order their GUIDs are first met: {b} and {c} from the Shot elements,
    // then {a} from its Image. The Image of {b} fills the existing record, {c} stays although it
    // has no file, and "0-0" cleans to empty and is dropped.
    ASSERT_EQ(Files.size(), 3u);
    EXPECT_EQ(Files[0].GUID, "{b}");
    EXPECT_EQ(Files[0].Path, (Folder / "sub/b.hds").string());
    EXPECT_EQ(Files[0].ParentPath, (Folder / "a.hds").string()) << "a Shot before its Image";
    EXPECT_EQ(Files[1].GUID, "{c}");
    // Without braces the zero GUID holds only "0" and "-", so it is cleaned away.
    EXPECT_EQ(Files[1].ParentGUID, "");
    EXPECT_EQ(Files[2].GUID, "{a}");
    // Blanks around the text go, but the braces count as content, so a braced zero GUID is kept.
    // It ends up without a parent because no image carries it.
    EXPECT_EQ(TParallels::CleanGUID(" {00000000-0000-0000-0000-000000000000} "),
              "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(TParallels::CleanGUID("0000-00"), "");
}

} // namespace
