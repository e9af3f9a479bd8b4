// Tests of the VMware reader: the qemu-made catalogue mounted through the drive list and read
// against what qemu reads (and libvmdk where it mounts), machine-folder listings with snapshot
// names, split disks with FLAT offsets and ZERO extents, disks held by a partition, hand-made
// server and space-efficient sparse files, paths named by disk data, and damaged files.
#include "e_uVMware.h"

#include "TestSupport.h"
#include "VMTestCatalogue.h"
#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "uFunctions.h"

#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Lowercase digits, high nibble first, so digests and sector dumps compare as plain text with the
// oracle files: byte 0x5A gives "5a". A byte at offset N in the data is at digit 2 * N in the
// text.
std::string Hex(const uint8_t* AData, size_t ALength)
{
    static const char cDigits[] = "0123456789abcdef";
    std::string Text;
    for (size_t I = 0; I < ALength; ++I) {
        Text += cDigits[AData[I] >> 4];
        Text += cDigits[AData[I] & 15];
    }
    return Text;
}

// What qemu reads from one catalogue disk (see the maker).
struct TOracle
{
    // In bytes. It stays 0 when the oracle file cannot be opened or has no size line, and the
    // catalogue test stops on that before it mounts.
    int64_t Size = 0;
    std::string Sha256;
    // The hash expected from libvmdk; empty where the oracle gives none, and then that comparison
    // is skipped.
    std::string Vmdkmount;
    struct TRun
    {
        // Both in bytes, unlike TProbe, which counts sectors. Users divide by 512 before they
        // read.
        int64_t Start, Length;
        // A lone "-" means that the run has no hash to compare. Such a run still counts in the map
        // comparison.
        std::string Sha256;
    };
    std::vector<TRun> Runs;
    struct TProbe
    {
        int64_t Sector, Count;
        // Hex text as ReadHex makes it, 1024 digits for each sector.
        std::string Bytes;
    };
    std::vector<TProbe> Probes;
};

// Each line is one record: its first word picks the kind and the rest are fields parted by spaces.
// Lines of an unknown kind and blank lines are skipped. Runs and probes keep the order of the
// file, which the map comparison relies on, since it merges only runs that follow each other.
TOracle LoadOracle(const fs::path& APath)
{
    TOracle Result;
    std::ifstream File(APath);
    std::string Line;
    while (std::getline(File, Line)) {
        std::istringstream Words(Line);
        std::string Kind;
        Words >> Kind;
        if (Kind == "size")
            Words >> Result.Size;
        else if (Kind == "sha256")
            Words >> Result.Sha256;
        else if (Kind == "vmdkmount")
            Words >> Result.Vmdkmount;
        else if (Kind == "run") {
            TOracle::TRun Run;
            Words >> Run.Start >> Run.Length >> Run.Sha256;
            Result.Runs.push_back(Run);
        } else if (Kind == "probe") {
            TOracle::TProbe Probe;
            Words >> Probe.Sector >> Probe.Count >> Probe.Bytes;
            Result.Probes.push_back(Probe);
        }
    }
    return Result;
}

// The SHA-256 of sectors of a drive read through the one sector read in requests of 2048 sectors.
std::string HashDrive(int32_t ADrive, int64_t AStart, int64_t ACount)
{
    sha256_ctx Context;
    sha256_init(&Context);
    TBytes Buffer(2048 * 512);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADrive)];
    for (int64_t Done = 0; Done < ACount;) {
        // The last request takes what is left: 3000 sectors are read as 2048 and then 952.
        const int64_t Count = std::min<int64_t>(2048, ACount - Done);
        // The filler is renewed before each request. Sectors that a read leaves untouched then
        // change the hash, instead of passing as zeros or as data left from the request before.
        std::fill(Buffer.begin(), Buffer.end(), uint8_t(0xEE));
        // AStart counts from the start of the drive, while ReadSectors gets the position on the
        // disk below it. A partition at sector 2048 thus has its own sector 2 read at 2050.
        General->ReadSectors(Drive, Drive->FirstSector + AStart + Done, Count, Buffer.data(), true);
        sha256_update(&Context, static_cast<size_t>(Count * 512), Buffer.data());
        Done += Count;
    }
    uint8_t Digest[SHA256_DIGEST_SIZE];
    sha256_digest(&Context, sizeof(Digest), Digest);
    return Hex(Digest, sizeof(Digest));
}

std::string ReadHex(int32_t ADrive, int64_t ASector, int64_t ACount)
{
    // The 0xEE filler shows up as "ee" in the text wherever a read falls short, so a short read
    // cannot look like zeros.
    TBytes Buffer(static_cast<size_t>(ACount * 512), 0xEE);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADrive)];
    General->ReadSectors(Drive, Drive->FirstSector + ASector, ACount, Buffer.data(), true);
    return Hex(Buffer.data(), Buffer.size());
}

// The stretches of a virtual disk that hold data in the chain, in sectors, merged.
void DataRuns(const TVMInfo& AInfo, int32_t ASnapshot, int64_t AStart, int64_t ACount,
              std::vector<std::pair<int64_t, int64_t>>& AResult)
{
    // A snapshot without a parent has -1 here, so this ends the walk at the base; it also covers a
    // drive with no snapshots.
    if (ASnapshot < 0 || static_cast<size_t>(ASnapshot) >= AInfo.Snapshots.size())
        return;
    const TVMSnapshot& Snapshot = AInfo.Snapshots[static_cast<size_t>(ASnapshot)];
    for (const TVMFile& File : Snapshot.Files) {
        for (const TVMGrain& Grain : File.Grains) {
            // Grain positions count from their extent and extents from the disk, so the sum is a
            // sector of the whole disk. The stretch is then cut to the asked range, the grain and
            // the extent. The last cut matters because a grain run may go past its extent: a 70
            // MiB hosted map covers whole tables and so more sectors than the disk has.
            const int64_t First = std::max(AStart, File.FirstSector + Grain.FirstSector);
            const int64_t End = std::min({AStart + ACount, File.FirstSector + Grain.FirstSector + Grain.SectorCount,
                                          File.FirstSector + File.SectorCount});
            if (First >= End)
                continue;
            // A stored or a compressed grain is data. A cVMGrainZero grain matches neither branch:
            // it adds no run and does not look into the parent, since its zeros hide what lies
            // below.
            if (Grain.OffsetSector >= 0 || Grain.OffsetSector == cVMGrainCompressed) {
                // Runs that touch become one, even when they come from different extents or
                // snapshots: {0, 128} followed by a stretch at 128 of 128 sectors gives {0, 256}.
                // This needs the stretches in rising order, because only the last run is looked
                // at.
                if (!AResult.empty() && AResult.back().first + AResult.back().second == First)
                    AResult.back().second += End - First;
                else
                    AResult.push_back({First, End - First});
            } else if (Grain.OffsetSector == cVMGrainUnallocated && Snapshot.ParentSnapshot > ASnapshot) {
                // Only the stretch not allocated here is looked up in the parent, with the same
                // disk sectors. The condition lets the walk go only to higher snapshot numbers, so
                // it ends even if parent numbers were to form a loop.
                DataRuns(AInfo, Snapshot.ParentSnapshot, First, End - First, AResult);
            }
        }
    }
}

// Fixture for all tests of the reader. The helpers put files into a temporary folder or take them
// from the catalogue, and the tests then go through the engine's shared VM, VMware, Drives and
// General objects, as a user of the engine would.
class TVMwareTest : public TEngineTest
{
protected:
    TTempDir Temp;

    // Lists AFolder as a VMware machine and mounts AFile through the drive list.
    int32_t MountVMDK(const fs::path& AFolder, const fs::path& AFile)
    {
        // The returned list is dropped. Tests that look at the listing itself call GetFiles on
        // their own and mount afterwards. The result of the mount is the drive's number, and the
        // callers take a negative one as failure.
        VM->GetFiles(AFolder.string(), vtVMware);
        return Drives->Mount(AFile.string(), false);
    }

    std::string Write(const fs::path& APath, const std::string& AText)
    {
        fs::create_directories(APath.parent_path());
        // Binary mode keeps raw bytes such as \xE9 and the line ends as given. The stream is a
        // temporary, so the file is closed and complete before the path is returned.
        std::ofstream(APath, std::ios::binary) << AText;
        return APath.string();
    }

    std::string WriteBytes(const fs::path& APath, const TBytes& AData)
    {
        fs::create_directories(APath.parent_path());
        std::ofstream(APath, std::ios::binary)
            .write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
        return APath.string();
    }
};

// AHeader takes whole key lines and AExtents whole extent lines. The createType stays
// monolithicFlat for SPARSE, SESPARSE and ZERO extents too, and parentCID stays ffffffff even when
// AHeader names a parent, so tests built on this vary only the lines they pass.
std::string Descriptor(const std::string& AExtents, const std::string& AHeader = "")
{
    return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n" +
           AHeader + "\n# Extent description\n" + AExtents +
           "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n";
}

// Writes the low AWidth bytes of AValue, lowest byte first, as the VMDK headers store them: Put(A,
// 12, 256, 4) puts 00 01 00 00 at offset 12. AWidth may be at most 8.
void Put(TBytes& AData, size_t AOffset, uint64_t AValue, int AWidth)
{
    // A field that ends past the data makes it grow, with zeros in any gap, so a patch cannot
    // write outside the buffer.
    if (AData.size() < AOffset + static_cast<size_t>(AWidth))
        AData.resize(AOffset + static_cast<size_t>(AWidth));
    for (int I = 0; I < AWidth; ++I)
        AData[AOffset + static_cast<size_t>(I)] = static_cast<uint8_t>(AValue >> (8 * I));
}

// ---- The catalogue

struct TCatalogueCase
{
    // Path below the catalogue folder. The expected results lie beside the disk under the same
    // name with ".oracle" added.
    const char* Disk;
    // qemu-img map looks through a flat extent to its file's holes; only sparse maps compare.
    bool CompareMap;
};

// The fixture already brings the ::testing::Test base, so the parameter is mixed in through
// WithParamInterface; TestWithParam would add that base a second time.
class TCatalogueTest : public TVMwareTest, public ::testing::WithParamInterface<TCatalogueCase>
{};

TEST_P(TCatalogueTest, ReadsAsQemuReads)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vmdk-catalogue");
    // The catalogue lies next to the fixture image, in a folder named like the image with ".d"
    // added.
    const fs::path Disk = fs::path(Image.string() + ".d") / GetParam().Disk;
    const TOracle Oracle = LoadOracle(Disk.string() + ".oracle");
    // Without this a missing oracle would leave every comparison below with nothing to compare.
    ASSERT_GT(Oracle.Size, 0);
    const int32_t Number = MountVMDK(Disk.parent_path(), Disk);
    ASSERT_GE(Number, 0);
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Number)];
    ASSERT_TRUE(Drive.DriveTypes.Contains(dtVM));
    EXPECT_EQ(Drive.SectorsCount * 512, Oracle.Size);
    if (!Oracle.Sha256.empty()) {
        EXPECT_EQ(HashDrive(Number, 0, Oracle.Size / 512), Oracle.Sha256);
    }
    if (!Oracle.Vmdkmount.empty()) {
        EXPECT_EQ(HashDrive(Number, 0, Oracle.Size / 512), Oracle.Vmdkmount) << "libvmdk";
    }
    // Reads that start and end at the edges of data runs test the lookup of a first grain in the
    // middle of the map, which a hash from sector 0 does not do.
    for (const TOracle::TRun& Run : Oracle.Runs) {
        SCOPED_TRACE("run at byte " + std::to_string(Run.Start));
        if (Run.Sha256 != "-") {
            EXPECT_EQ(HashDrive(Number, Run.Start / 512, Run.Length / 512), Run.Sha256);
        }
    }
    for (const TOracle::TProbe& Probe : Oracle.Probes) {
        SCOPED_TRACE("probe at sector " + std::to_string(Probe.Sector));
        EXPECT_EQ(ReadHex(Number, Probe.Sector, Probe.Count), Probe.Bytes);
    }
    if (GetParam().CompareMap) {
        std::vector<std::pair<int64_t, int64_t>> Ours;
        // Snapshot 0 is the mounted disk itself, so the walk starts at the top of the chain and
        // covers the whole drive.
        DataRuns(Drive.VMInfo, 0, 0, Drive.SectorsCount, Ours);
        std::vector<std::pair<int64_t, int64_t>> Theirs;
        // The runs of qemu are merged by the same rule as ours. What is compared is which sectors
        // hold data, not how either side cuts them up: byte runs 0 + 65536 and 65536 + 65536
        // become {0, 256}.
        for (const TOracle::TRun& Run : Oracle.Runs) {
            if (!Theirs.empty() && Theirs.back().first + Theirs.back().second == Run.Start / 512)
                Theirs.back().second += Run.Length / 512;
            else
                Theirs.push_back({Run.Start / 512, Run.Length / 512});
        }
        EXPECT_EQ(Ours, Theirs) << "data runs against qemu-img map";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Disks, TCatalogueTest,
    ::testing::Values(TCatalogueCase{"ms/ms.vmdk", true}, TCatalogueCase{"zg/zg.vmdk", true},
                      TCatalogueCase{"so/so.vmdk", true}, TCatalogueCase{"sogd/sogd.vmdk", true},
                      TCatalogueCase{"tg/tg.vmdk", true}, TCatalogueCase{"mf/mf.vmdk", false},
                      TCatalogueCase{"tgf/tgf.vmdk", false}, TCatalogueCase{"big5/big5.vmdk", true},
                      TCatalogueCase{"chain/d2.vmdk", true}, TCatalogueCase{"chain/d1.vmdk", true},
                      TCatalogueCase{"chain/base.vmdk", true}, TCatalogueCase{"flatoff/fo.vmdk", false},
                      TCatalogueCase{"gd0/gd0.vmdk", true}, TCatalogueCase{"held/guest.vmdk", true}),
    [](const ::testing::TestParamInfo<TCatalogueCase>& AInfo) {
        // Test names may hold only letters, digits and underscores, so the path is cut at its
        // slash. The index keeps the names apart where a folder gives several disks: the three
        // from "chain" become chain_8, chain_9 and chain_10.
        std::string Name = AInfo.param.Disk;
        Name = Name.substr(0, Name.find('/'));
        return Name + "_" + std::to_string(AInfo.index);
    });

TEST_F(TVMwareTest, DisksOpenedOnTheirOwnFindTheirParentsAndExtents)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vmdk-catalogue");
    const fs::path Root(Image.string() + ".d");
    for (const char* Disk : {"chain/d2.vmdk", "tg/tg.vmdk", "mf/mf.vmdk", "so/so.vmdk"}) {
        SCOPED_TRACE(Disk);
        vmtest::CheckDiskOpenedOnItsOwn(Root / Disk);
    }
}

TEST_F(TVMwareTest, ChainOfThreeAndAZeroExtent)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vmdk-catalogue");
    const fs::path Root(Image.string() + ".d");
    const int32_t Chain = MountVMDK(Root / "chain", Root / "chain/d2.vmdk");
    ASSERT_GE(Chain, 0);
    // Refers into the drive list, so all checks on it come before the next mount, which adds to
    // that list.
    const TVMInfo& Info = Drives->List[static_cast<size_t>(Chain)].VMInfo;
    // The mounted disk comes first and each parent follows its child: d2, d1, then the base, whose
    // parent is -1.
    ASSERT_EQ(Info.Snapshots.size(), 3u);
    EXPECT_EQ(Info.Snapshots[0].ParentSnapshot, 1);
    EXPECT_EQ(Info.Snapshots[1].ParentSnapshot, 2);
    EXPECT_EQ(Info.Snapshots[2].ParentSnapshot, -1);
    EXPECT_EQ(fs::path(Info.Snapshots[2].Files[0].Path).filename(), "base.vmdk");

    // qemu has no ZERO extents: the expected bytes are made here, from the raw disk.
    const int32_t Zero = MountVMDK(Root / "zero", Root / "zero/zx.vmdk");
    ASSERT_GE(Zero, 0);
    // Three extents in a row: sectors 0 to 65535, the ZERO extent from 65536 to 67583, and the
    // rest from 67584 to 133119.
    ASSERT_EQ(Drives->List[static_cast<size_t>(Zero)].SectorsCount, 65536 + 2048 + 65536);
    std::ifstream Raw(Image, std::ios::binary);
    // 64 MiB are 131072 sectors, enough for both data extents, each of which shows one half of the
    // raw disk.
    TBytes Base(64 << 20);
    Raw.read(reinterpret_cast<char*>(Base.data()), static_cast<std::streamsize>(Base.size()));
    // Compares a stretch of the mounted disk with the raw disk from ABaseSector on; a negative
    // ABaseSector stands for zeros.
    const auto Expect = [&](int64_t ASector, int64_t ACount, int64_t ABaseSector) {
        const std::string Want = ABaseSector < 0
                                     ? std::string(static_cast<size_t>(ACount * 1024), '0')
                                     : Hex(Base.data() + ABaseSector * 512, static_cast<size_t>(ACount * 512));
        EXPECT_EQ(ReadHex(Zero, ASector, ACount), Want) << "sector " << ASector;
    };
    // The first extent shows the second half of the raw disk, so disk sector N is raw sector 65536
    // + N. The last extent shows the first half: disk sector 67584 is raw sector 0.
    Expect(0, 64, 65536);
    Expect(65530, 6, 131066);
    Expect(65536, 2048, -1);
    Expect(67580, 4, -1);
    // One read over two extents: sectors 67582 and 67583 are zeros, 2048 digits, and the other
    // three are raw sectors 0 to 2. A read that did not stop at the extent's end would give zeros
    // for all five.
    EXPECT_EQ(ReadHex(Zero, 67582, 5), std::string(2048, '0') + Hex(Base.data(), 3 * 512)) << "across its end";
    // The other edge: two sectors from the end of the first extent, raw 131070 and 131071, then
    // two of zeros.
    EXPECT_EQ(ReadHex(Zero, 65534, 4), Hex(Base.data() + 131070 * 512, 1024) + std::string(2048, '0'))
        << "across its start";
    Expect(67584, 64, 0);
    // The last five sectors of the disk, which come from raw sectors 65531 to 65535.
    Expect(133120 - 5, 5, 65536 - 5);
}

TEST_F(TVMwareTest, CompressedGrainsAfterTheirIndexIsGone)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vmdk-catalogue");
    const fs::path Disk = fs::path(Image.string() + ".d") / "so/so.vmdk";
    const TOracle Oracle = LoadOracle(Disk.string() + ".oracle");
    const int32_t Number = MountVMDK(Disk.parent_path(), Disk);
    ASSERT_GE(Number, 0);
    // As after a state-file load: the chain is there, the layer is new.
    TDriveInfo Loaded = Drives->List[static_cast<size_t>(Number)];
    // The shared pointer is replaced in place, so whatever the old layer kept about this disk is
    // gone and later users find a valid object. The new layer knows no VMware disks until the
    // reader is registered with it.
    delete VM;
    VM = new TVM;
    RegisterVMwareReader(*VM);
    for (const TOracle::TProbe& Probe : Oracle.Probes) {
        SCOPED_TRACE("probe at sector " + std::to_string(Probe.Sector));
        TBytes Buffer(static_cast<size_t>(Probe.Count * 512));
        // Calls the layer directly with the sector of the virtual disk. The return value is the
        // number of bytes read, so a short read fails here even where the expected bytes are
        // zeros.
        EXPECT_EQ(VM->ReadSectors(&Loaded, Probe.Sector, Probe.Count, Buffer.data()), Probe.Count * 512);
        EXPECT_EQ(Hex(Buffer.data(), Buffer.size()), Probe.Bytes);
    }
}

TEST_F(TVMwareTest, AVirtualDiskInAPartitionBecomesADisk)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vmdk-catalogue");
    const fs::path Held = fs::path(Image.string() + ".d") / "held";
    const int32_t Host = Drives->Mount((Held / "host.img").string(), false);
    ASSERT_GE(Host, 0);
    int32_t Partition = -1;
    // Mounting the image also lists its partitions. The one wanted starts at sector 2048; the
    // number check keeps out the host disk itself.
    for (int32_t N = 0; N < Drives->Count(); ++N) {
        if (Drives->List[static_cast<size_t>(N)].FirstSector == 2048 && N != Host)
            Partition = N;
    }
    ASSERT_GE(Partition, 0);
    // The drive list may grow in this call, so the reference to the partition's entry is taken
    // only afterwards.
    VM->CheckDrives(*Drives, false);
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Partition)];
    ASSERT_TRUE(Drive.DriveTypes.Contains(dtVM));
    EXPECT_TRUE(Drive.DriveTypes.Contains(dtPhysical)) << "its guest has a partition table";
    // The partition's entry itself was turned into the virtual disk: it now starts at 0 and has
    // the guest's 65536 sectors, no longer its place on the host.
    EXPECT_EQ(Drive.FirstSector, 0);
    EXPECT_EQ(Drive.SectorsCount, 65536);
    ASSERT_EQ(Drive.VMInfo.Snapshots.size(), 1u);
    // The extent lies on a drive and not in a file of the host, so it has no path.
    EXPECT_TRUE(Drive.VMInfo.Snapshots[0].Files[0].Path.empty());
    const TOracle Oracle = LoadOracle(Held / "guest.vmdk.oracle");
    EXPECT_EQ(HashDrive(Partition, 0, 65536), Oracle.Sha256);
    // The guest's partition, read through the virtual disk.
    int32_t Guest = -1;
    // The guest's partition also starts at sector 2048, as the host's did. The dtVM type and the
    // number check tell it apart from the entry that was turned into a disk.
    for (int32_t N = 0; N < Drives->Count(); ++N) {
        const TDriveInfo& Other = Drives->List[static_cast<size_t>(N)];
        if (N != Partition && Other.DriveTypes.Contains(dtVM) && Other.FirstSector == 2048)
            Guest = N;
    }
    ASSERT_GE(Guest, 0);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Guest)].SectorsCount, 20480);
    // The ext4 superblock starts at byte 1024, sector 2 of the partition. Its magic 0xEF53 lies 56
    // bytes in, which is digit 112 of the text, and is stored low byte first.
    EXPECT_EQ(ReadHex(Guest, 2, 1).substr(112, 4), "53ef") << "the magic of the guest's ext4 superblock";
    // A second run adds nothing.
    const int32_t Count = Drives->Count();
    VM->CheckDrives(*Drives, false);
    // The entry that is already a virtual disk must not be taken for a new find, or each run would
    // add its guest's partitions again.
    EXPECT_EQ(Drives->Count(), Count);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Partition)].VMInfo.Snapshots.size(), 1u);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Guest)].VMInfo.Snapshots.size(), 1u);
}

// ---- Listings

TEST_F(TVMwareTest, ListingShowsDescriptorsAndDeltasWithParents)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "vmdk-catalogue");
    VELMORA_NEED_TOOL("qemu-img");
    const fs::path Root(Image.string() + ".d");
    const fs::path Folder = Temp.Path() / "machine";
    fs::create_directories(Folder / "chain");
    // The file tgf-f001.vmdk is linked without its descriptor on purpose, to see how an extent
    // left alone is listed.
    for (const char* Name : {"tg/tg.vmdk", "tg/tg-s001.vmdk", "mf/mf.vmdk", "mf/mf-flat.vmdk", "tgf/tgf-f001.vmdk"})
        fs::create_symlink(Root / Name, Folder / fs::path(Name).filename());
    for (const char* Name : {"base.vmdk", "d1.vmdk", "d2.vmdk"})
        fs::copy_file(Root / "chain" / Name, Folder / "chain" / Name);
    // Run inside the folder, so the delta records its parent as plain "tg.vmdk", to be found
    // relative to the delta.
    ASSERT_EQ(RunCommand("cd '" + Folder.string() +
                         "' && qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse -b tg.vmdk -F vmdk "
                         "tg-000001.vmdk"),
              0);
    // The split delta has an extent file of its own; the listing below must leave it out just like
    // tg-s001.vmdk.
    ASSERT_TRUE(fs::exists(Folder / "tg-000001-s001.vmdk"));
    // Snapshot lists in three encodings, each naming one disk.
    Write(Folder / "a.vmsd", ".encoding = \"UTF-8\"\nsnapshot0.uid = \"1\"\nsnapshot0.displayName = \"Ünïcode\"\n"
                             "snapshot0.description = \"first\"\nsnapshot0.disk0.fileName = \"tg.vmdk\"\n"
                             "snapshot0.disk0.node = \"mf.vmdk\"\n");
    // In windows-1252 the byte E9 is é. The disk is named with a backslash and must still be
    // matched to chain/d1.vmdk.
    Write(Folder / "b.vmsd", std::string(".encoding = \"windows-1252\"\nsnapshot1.displayName = \"caf\xE9\"\n"
                                         "snapshot1.disk0.fileName = \"chain\\d1.vmdk\"\n"));
    // In UTF-7 "+AOk-" is é and "+-" is a plain plus sign, which gives "résumé + more". Key and
    // file name are in upper case and the name has no folder, yet the entry must reach
    // chain/base.vmdk.
    Write(Folder / "c.vmsd", ".encoding = \"UTF-7\"\nsnapshot2.displayName = \"r+AOk-sum+AOk- +- more\"\n"
                             "SNAPSHOT2.disk0.fileName = \"BASE.VMDK\"\n");
    const TVMMountFiles Files = VM->GetFiles(Folder.string(), vtVMware);
    // Sorted by file name, so the comparison of names does not rest on the order of the listing.
    // The pointers go into Files, which must stay unchanged while the map is in use. All file
    // names here differ, so no entry replaces another.
    std::map<std::string, const TVMMountFile*> ByName;
    for (const TVMMountFile& File : Files)
        ByName[fs::path(File.Path).filename().string()] = &File;
    std::vector<std::string> Names;
    for (const auto& [Name, File] : ByName)
        Names.push_back(Name);
    // The extents tg-s001, mf-flat and tg-000001-s001 are missing because a descriptor in the
    // folder covers them; tgf-f001 has none and stays.
    EXPECT_EQ(Names, (std::vector<std::string>{"base.vmdk", "d1.vmdk", "d2.vmdk", "mf.vmdk", "tg-000001.vmdk",
                                               "tg.vmdk", "tgf-f001.vmdk"}));
    // ParentNumber is an index into Files, negative for a disk without a parent.
    const auto ParentOf = [&](const std::string& AName) {
        const int32_t Parent = ByName.at(AName)->ParentNumber;
        return Parent < 0 ? std::string() : fs::path(Files[static_cast<size_t>(Parent)].Path).filename().string();
    };
    EXPECT_EQ(ParentOf("d2.vmdk"), "d1.vmdk");
    EXPECT_EQ(ParentOf("d1.vmdk"), "base.vmdk");
    EXPECT_EQ(ParentOf("tg-000001.vmdk"), "tg.vmdk");
    EXPECT_EQ(ParentOf("tg.vmdk"), "");
    EXPECT_EQ(ByName.at("tg.vmdk")->Size, uint64_t(64) << 20);
    EXPECT_FALSE(ByName.at("tg.vmdk")->IsSimpleDSK);
    EXPECT_TRUE(ByName.at("tgf-f001.vmdk")->IsSimpleDSK) << "an extent without its descriptor is a plain image";
    EXPECT_EQ(ByName.at("tgf-f001.vmdk")->Size, uint64_t(64) << 20);
    EXPECT_EQ(ByName.at("tg.vmdk")->SnapshotName, "Ünïcode");
    EXPECT_EQ(ByName.at("tg.vmdk")->SnapshotDesc, "first");
    EXPECT_EQ(ByName.at("mf.vmdk")->SnapshotName, "") << "a disk key that is no fileName";
    EXPECT_EQ(ByName.at("d1.vmdk")->SnapshotName, "caf\xC3\xA9");
    EXPECT_EQ(ByName.at("base.vmdk")->SnapshotName, "r\xC3\xA9sum\xC3\xA9 + more");
}

TEST_F(TVMwareTest, SubFilesAndDescriptorFields)
{
    std::vector<std::string> Files = {"/v/disk.vmdk",        "/v/disk-s001.vmdk",        "/v/disk-s002.vmdk",
                                      "/v/disk-000001.vmdk", "/v/disk-000001-s001.vmdk", "/v/disk-flat.vmdk",
                                      "/v/other-f001.vmdk",  "/v/disk-sesparse.vmdk",    "/v/disk-delta.vmdk"};
    // Extents go only when their own disk is in the list: disk-000001-s001 belongs to disk-000001,
    // while other-f001 stays because there is no other.vmdk. The delta disk-000001 is a disk and
    // not an extent. The order of the rest is kept.
    TVMware::DeleteSubFiles(Files);
    EXPECT_EQ(Files, (std::vector<std::string>{"/v/disk.vmdk", "/v/disk-000001.vmdk", "/v/other-f001.vmdk"}));

    const fs::path Folder = Temp.Path();
    // The folder is listed while d.vmdk does not exist yet, so the values checked below can only
    // come from the file itself.
    VM->GetFiles(Folder.string(), vtVMware);
    const std::string Path =
        Write(Folder / "d.vmdk",
              Descriptor(
                  "RW 100 SPARSE \"d-s001.vmdk\"\nRW 200 SPARSE \"d-s002.vmdk\"\nRW 300 ZERO\n",
                  "ddb.uuid.image = \"6000c29a-0000-4000-8000-000000000001\"\n"
                  "ddb.uuid.parent = \"00000000-0000-0000-0000-000000000000\"\nParentFileNameHint = \"sub/p.vmdk\"\n"));
    TVMMountFile Entry;
    ASSERT_TRUE(VMware->GetFileInfo({true, Path, nullptr}, vftVMDK_Split, Entry.UUID, Entry.ParentUUID,
                                    Entry.ParentPath, Entry.Size, Entry.IsSimpleDSK));
    EXPECT_EQ(Entry.UUID, "6000c29a-0000-4000-8000-000000000001");
    EXPECT_EQ(Entry.ParentUUID, "");
    // The hint is resolved against the descriptor's folder, although no such file exists; the key
    // is matched whatever its case.
    EXPECT_EQ(Entry.ParentPath, (Folder / "sub/p.vmdk").string());
    // The size is the sum of the extents, 100 + 200 + 300 sectors, without looking into their
    // files.
    EXPECT_EQ(Entry.Size, uint64_t(600) * 512);

    // Extents of 100, 200 and 300 sectors lie at 0, 100 and 300; the missing sparse files read short.
    TDriveInfo Drive;
    ASSERT_EQ(VMware->ReadSnapshotVMDKSplit({true, Path, nullptr}, &Drive), 0);
    const auto& Extents = Drive.VMInfo.Snapshots[0].Files;
    ASSERT_EQ(Extents.size(), 3u);
    EXPECT_EQ(Extents[1].FirstSector, 100);
    EXPECT_EQ(Extents[2].FirstSector, 300);
    // An extent whose file is missing gets no grains but keeps its place, or the extents after it
    // would move down.
    EXPECT_TRUE(Extents[1].Grains.empty());
    ASSERT_EQ(Extents[2].Grains.size(), 1u);
    // A ZERO extent needs no file: one grain marks the whole of it as zeros.
    EXPECT_EQ(Extents[2].Grains[0].OffsetSector, cVMGrainZero);

    // Keys become lower case, values keep theirs. Blanks go both outside and inside the outer
    // quotes, and inner quotes stay. A line without an equals sign must give two empty strings.
    const struct
    {
        const char* Line;
        const char* Key;
        const char* Value;
    } Pairs[] = {
        {"  Key.Name = \" quoted \"value\" \" ", "key.name", "quoted \"value\""},
        {"plain=  x ", "plain", "x"},
        {"no equals sign", "", ""},
    };
    for (const auto& Pair : Pairs) {
        std::string Key;
        std::string Value;
        TVMware::SplitKeyValue(Pair.Line, Key, Value);
        EXPECT_EQ(Key, Pair.Key) << Pair.Line;
        EXPECT_EQ(Value, Pair.Value) << Pair.Line;
    }
}

// ---- Hand-made sparse formats

TEST_F(TVMwareTest, HandMadeServerSparseFiles)
{
    // 256 sectors in grains of 16; directory at sector 4, its one table at sector 5 (32 sectors);
    // grain 0 at 37, grain 2 at 53 and grain 3 at 69 (back to back), the rest unallocated.
    const auto Build = [](uint64_t ATableSector, bool AParentName) {
        // 101 sectors leave room for the last grain used, which ends at sector 84.
        TBytes File(512 * 101, 0);
        std::memcpy(File.data(), "COWD", 4);
        Put(File, 4, 1, 4);
        Put(File, 12, 256, 4);
        Put(File, 16, 16, 4);
        Put(File, 20, 4, 4);
        Put(File, 24, 1, 4);
        // The bytes from 32 on hold either the parent's name or three numbers of a base disk, so
        // the base and the delta differ only here.
        if (AParentName)
            std::memcpy(File.data() + 32, "base-cowd.vmdk", 14);
        else {
            Put(File, 32, 1024, 4);
            Put(File, 36, 16, 4);
            Put(File, 40, 63, 4);
        }
        Put(File, 4 * 512, ATableSector, 4);
        const size_t Table = static_cast<size_t>(ATableSector) * 512;
        if (File.size() < Table + 16384)
            File.resize(Table + 16384);
        // Entries are 4 bytes wide, so offsets 0, 8 and 12 set grains 0, 2 and 3. Grain 1 and all
        // from 4 on stay zero, which means not allocated.
        Put(File, Table, 37, 4);
        Put(File, Table + 8, 53, 4);
        Put(File, Table + 12, 69, 4);
        // Each stored sector is filled with its own number, so any byte read tells which sector of
        // the file it came from.
        for (int64_t Sector = 37; Sector < 85; ++Sector)
            std::memset(File.data() + Sector * 512, static_cast<int>(Sector), 512);
        return File;
    };
    const fs::path Folder = Temp.Path();
    const std::string Base = WriteBytes(Folder / "base-cowd.vmdk", Build(5, false));
    const std::string Delta = WriteBytes(Folder / "delta-cowd.vmdk", Build(5, true));
    const TVMMountFiles Files = VM->GetFiles(Folder.string(), vtVMware);
    ASSERT_EQ(Files.size(), 2u);
    EXPECT_EQ(Files[0].ParentPath, "");
    EXPECT_EQ(Files[0].Size, 256u * 512);
    EXPECT_EQ(Files[1].ParentNumber, 0) << "the delta names its parent";
    const TVMware::TVMDKHeaderServer Header = VMware->ReadHeaderServer({true, Delta, nullptr});
    EXPECT_EQ(Header.parentFileName, "base-cowd.vmdk");

    TVMFile Map;
    VMware->ReadGrains({true, Base, nullptr}, &Map, vftVMDK_Server);
    EXPECT_EQ(Map.SectorCount, 256);
    // Neighbours of one kind are merged: grain 0, then grain 1 unallocated, then grains 2 and 3 as
    // one run of 32 sectors because 53 + 16 = 69, then the unallocated rest.
    ASSERT_EQ(Map.Grains.size(), 4u);
    EXPECT_EQ(Map.Grains[0].OffsetSector, 37);
    EXPECT_EQ(Map.Grains[1].OffsetSector, -1);
    EXPECT_EQ(Map.Grains[2].OffsetSector, 53);
    EXPECT_EQ(Map.Grains[2].SectorCount, 32);
    EXPECT_EQ(Map.Grains[3].OffsetSector, -1);

    // The same with its table past the first 4 GiB of the file (a sparse file).
    const fs::path Far = Folder / "far" / "far-cowd.vmdk";
    fs::create_directories(Far.parent_path());
    {
        TBytes File = Build(5, false);
        // Sector 10485760 fits the 4-byte directory entry, but its byte offset of 5 GiB does not
        // fit 32 bits. Offsets must therefore be multiplied out in 64 bits.
        const uint64_t TableSector = (uint64_t(5) << 30) / 512;
        Put(File, 4 * 512, TableSector, 4);
        // The table at its old place is cleared, so the 37 checked below can only come from the
        // far one.
        std::memset(File.data() + 5 * 512, 0, 16384);
        WriteBytes(Far, File);
        TBytes Table(16384, 0);
        Put(Table, 0, 37, 4);
        // Opened for reading and writing, which keeps the contents already there. Writing after a
        // seek past the end leaves a hole, so the 5 GiB are not written out.
        std::fstream Out(Far, std::ios::in | std::ios::out | std::ios::binary);
        Out.seekp(static_cast<std::streamoff>(TableSector * 512));
        Out.write(reinterpret_cast<const char*>(Table.data()), static_cast<std::streamsize>(Table.size()));
    }
    TVMFile FarMap;
    VMware->ReadGrains({true, Far.string(), nullptr}, &FarMap, vftVMDK_Server);
    ASSERT_FALSE(FarMap.Grains.empty());
    EXPECT_EQ(FarMap.Grains[0].OffsetSector, 37);

    const int32_t Number = Drives->Mount(Delta, false);
    ASSERT_GE(Number, 0);
    ASSERT_EQ(Drives->List[static_cast<size_t>(Number)].VMInfo.Snapshots.size(), 2u);
    // Sector 15 is the last of grain 0, file sector 37 + 15 = 52. Sector 16 begins grain 1, which
    // neither the delta nor its parent has, so it reads as zeros.
    EXPECT_EQ(ReadHex(Number, 15, 2), Hex(TBytes(512, 37 + 15).data(), 512) + std::string(1024, '0'))
        << "grain 1 is unallocated in both";
    // Sector 48 starts grain 3, the second half of the merged run: file sector 53 + 16 = 69.
    EXPECT_EQ(ReadHex(Number, 48, 1), Hex(TBytes(512, 53 + 16).data(), 512));
}

TEST_F(TVMwareTest, HandMadeSpaceEfficientSparseExtent)
{
    // 128 sectors in grains of 8; one table of 64 entries at sector 3, grains from sector 4.
    TBytes File(512 * 24, 0);
    Put(File, 0, 0xCAFEBABE, 8);
    Put(File, 16, 128, 8);
    Put(File, 24, 8, 8);
    Put(File, 32, 1, 8);
    Put(File, 128, 2, 8);
    Put(File, 144, 3, 8);
    Put(File, 192, 4, 8);
    // The top four bits of an entry hold its state and the rest hold a number; state 1 with number
    // 0 points to the first table.
    Put(File, 2 * 512, uint64_t(1) << 60, 8);                              // table 0
    Put(File, 3 * 512 + 0, uint64_t(3) << 60, 8);                          // cluster 0: sector 4
    Put(File, 3 * 512 + 8, uint64_t(1) << 60, 8);                          // not allocated
    Put(File, 3 * 512 + 16, uint64_t(2) << 60, 8);                         // not allocated
    // A cluster's number starts at bit 48, so this bit makes it 1. Grains begin at sector 4 and
    // have 8 sectors: 4 + 1 * 8 = 12.
    Put(File, 3 * 512 + 24, (uint64_t(3) << 60) | (uint64_t(1) << 48), 8); // cluster 1: sector 12
    for (int64_t Sector = 4; Sector < 20; ++Sector)
        std::memset(File.data() + Sector * 512, static_cast<int>(0x30 + Sector), 512);
    const fs::path Folder = Temp.Path();
    WriteBytes(Folder / "se-sesparse.vmdk", File);
    const std::string Path = Write(Folder / "se.vmdk", Descriptor("RW 128 SESPARSE \"se-sesparse.vmdk\"\n"));
    const TVMMountFiles Files = VM->GetFiles(Folder.string(), vtVMware);
    ASSERT_EQ(Files.size(), 1u);
    const int32_t Number = Drives->Mount(Path, false);
    ASSERT_GE(Number, 0);
    const TVMFile& Extent = Drives->List[static_cast<size_t>(Number)].VMInfo.Snapshots[0].Files[0];
    // The runs are sectors 0 to 7 at 4, 8 to 23 unallocated, 24 to 31 at 12, and the unallocated
    // rest from 32 on. The two stored clusters are back to back in the file but not on the disk,
    // so they stay two runs.
    ASSERT_EQ(Extent.Grains.size(), 4u);
    EXPECT_EQ(Extent.Grains[0].OffsetSector, 4);
    EXPECT_EQ(Extent.Grains[1].OffsetSector, -1);
    EXPECT_EQ(Extent.Grains[1].SectorCount, 16) << "top bits 1 and 2: not allocated";
    EXPECT_EQ(Extent.Grains[2].OffsetSector, 12);
    EXPECT_EQ(Extent.Grains[3].FirstSector, 32);
    // Sector 7 lies in the first cluster, file sector 4 + 7 = 11, and holds 0x30 + 11.
    EXPECT_EQ(ReadHex(Number, 7, 1), Hex(TBytes(512, 0x30 + 11).data(), 512));
    EXPECT_EQ(ReadHex(Number, 24, 1), Hex(TBytes(512, 0x30 + 12).data(), 512));
    // Not allocated and no parent to ask, so zeros.
    EXPECT_EQ(ReadHex(Number, 100, 1), std::string(1024, '0'));
}

// ---- Paths named by disk data

TEST_F(TVMwareTest, HintsAndExtentsNeverOpenDevicesOrFilesOutside)
{
    const fs::path Folder = Temp.Path() / "vm";
    fs::create_directories(Folder);
    TBytes Data(8 * 512, 0x5A);
    WriteBytes(Folder / "data.bin", Data);
    // Opening a FIFO for reading waits for a writer. A reader that opened it would hang the test
    // rather than fail it.
    ASSERT_EQ(mkfifo((Folder / "fifo.vmdk").c_str(), 0600), 0);
    // The link has a harmless name inside the folder; only its target shows that it is a device,
    // and one that never ends.
    fs::create_symlink("/dev/zero", Folder / "zero.vmdk");
    const std::string Flat = "RW 8 FLAT \"data.bin\" 0\n";
    // The h files have a good extent and a bad hint: the disk must still be listed and mounted,
    // only without a parent. The e files have a good header and bad extents.
    Write(Folder / "h1.vmdk", Descriptor(Flat, "parentFileNameHint=\"/dev/sda\"\n"));
    Write(Folder / "h2.vmdk", Descriptor(Flat, "parentFileNameHint=\"../../etc/passwd\"\n"));
    Write(Folder / "h3.vmdk", Descriptor(Flat, "parentFileNameHint=\"fifo.vmdk\"\n"));
    Write(Folder / "h4.vmdk", Descriptor(Flat, "parentFileNameHint=\"zero.vmdk\"\n"));
    Write(Folder / "e1.vmdk", Descriptor("RW 8 FLAT \"/dev/sda\" 0\nRW 8 FLAT \"../../etc/passwd\" 0\n"));
    Write(Folder / "e2.vmdk", Descriptor("RW 8 FLAT \"fifo.vmdk\" 0\n"));
    Write(Folder / "e3.vmdk", Descriptor("RW 8 FLAT \"zero.vmdk\" 0\n"));
    Write(Folder / "e4.vmdk", Descriptor("RW 8 FLAT \"\\\\.\\PhysicalDrive0\" 0\n"));
    std::vector<std::string> Opened;
    // The hook notes each path the layer opens on the host. It refers to Opened, so the vector
    // must outlive every read below.
    VM->SetHostHooks({[&Opened](const std::string& APath) { Opened.push_back(APath); }});
    const TVMMountFiles Files = VM->GetFiles(Folder.string(), vtVMware);
    std::vector<std::string> Names;
    for (const TVMMountFile& File : Files)
        Names.push_back(fs::path(File.Path).filename().string());
    EXPECT_EQ(Names, (std::vector<std::string>{"e1.vmdk", "h1.vmdk", "h2.vmdk", "h3.vmdk", "h4.vmdk"}))
        << "an extent that is a device, a FIFO or a link to one leaves its descriptor out";
    for (const TVMMountFile& File : Files) {
        SCOPED_TRACE(File.Path);
        EXPECT_EQ(File.ParentNumber, -1);
        const int32_t Number = Drives->Mount(File.Path, false);
        ASSERT_GE(Number, 0);
        // The bytes do not matter. The read makes the layer go to its extents, so that any wrong
        // open gets noted.
        ReadHex(Number, 0, 16);
    }
    for (const std::string& Path : Opened) {
        const std::string Name = fs::path(Path).filename().string();
        // Only the descriptors and data.bin may be opened; fifo.vmdk and zero.vmdk begin with
        // other letters and would fail here.
        EXPECT_TRUE(Name == "data.bin" || Name.rfind("h", 0) == 0 || Name.rfind("e", 0) == 0) << Path;
        // The temporary folder may itself be reached through a link, so the noted paths are
        // compared with its resolved form.
        EXPECT_EQ(fs::path(Path).parent_path(), fs::weakly_canonical(Folder)) << Path;
    }
}

TEST_F(TVMwareTest, HostedSparseMaps)
{
    VELMORA_NEED_TOOL("qemu-img");
    const fs::path Empty = Temp.Path() / "empty.vmdk";
    ASSERT_EQ(RunCommand("qemu-img create -q -f vmdk '" + Empty.string() + "' 70M"), 0);
    // Every table of an empty disk is zero: one unallocated run over all three tables.
    TVMFile Map;
    VMware->ReadGrains({true, Empty.string(), nullptr}, &Map, vftVMDK_Hosted);
    // 70 MiB are 143360 sectors. A table maps 512 grains of 128 sectors, 65536 in all, so three
    // tables are needed.
    EXPECT_EQ(Map.SectorCount, 143360);
    ASSERT_EQ(Map.Grains.size(), 1u);
    EXPECT_EQ(Map.Grains[0].OffsetSector, cVMGrainUnallocated);
    // The run covers whole tables, 196608 sectors, and goes past the end of the disk. Users of a
    // map must cut it to SectorCount, as DataRuns does.
    EXPECT_EQ(Map.Grains[0].SectorCount, 3 * 512 * 128);
    // An extent of a split disk keeps the size its descriptor gives.
    TVMFile Extent;
    // A size set beforehand wins over the header's and also limits how many tables are read: 1000
    // sectors need only the first of the three.
    Extent.SectorCount = 1000;
    VMware->ReadGrains({true, Empty.string(), nullptr}, &Extent, vftVMDK_Hosted);
    EXPECT_EQ(Extent.SectorCount, 1000);
    ASSERT_EQ(Extent.Grains.size(), 1u);
    EXPECT_EQ(Extent.Grains[0].SectorCount, 512 * 128) << "all entries of the one table needed";
    // No directory: no map, and the size from the header.
    std::fstream File(Empty, std::ios::in | std::ios::out | std::ios::binary);
    // The header keeps the sector of the grain directory at byte 56; eight zeros there mean that
    // it has none.
    File.seekp(56);
    File.write("\0\0\0\0\0\0\0\0", 8);
    // Closed first, so the change is in the file before the reader opens it.
    File.close();
    TVMFile NoDirectory;
    VMware->ReadGrains({true, Empty.string(), nullptr}, &NoDirectory, vftVMDK_Hosted);
    EXPECT_EQ(NoDirectory.SectorCount, 143360);
    EXPECT_TRUE(NoDirectory.Grains.empty());
}

// ---- Damaged files

TEST_F(TVMwareTest, DamagedFilesGiveNeutralResults)
{
    VELMORA_NEED_TOOL("qemu-img");
    const fs::path Folder = Temp.Path();
    const fs::path Good = Folder / "good.vmdk";
    // The two writes land under different tables: 40 MiB is sector 81920, and the first table ends
    // at 65536.
    ASSERT_EQ(RunCommand("qemu-img create -q -f vmdk '" + Good.string() +
                         "' 70M && qemu-io -f vmdk -c 'write -P 0x61 0 64k' "
                         "-c 'write -P 0x62 40M 64k' '" +
                         Good.string() + "' >/dev/null"),
              0);
    std::ifstream In(Good, std::ios::binary);
    const TBytes Original((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // Both values are sector numbers taken from the intact file, so the cases can hit the
    // directory and the first table wherever qemu put them.
    const uint64_t GdOffset = GetUIntFromBytes(Original, 56, 8);
    const uint64_t FirstTable = GetUIntFromBytes(Original, static_cast<int64_t>(GdOffset * 512), 4);
    const struct
    {
        const char* Name;
        std::function<void(TBytes&)> Damage;
    } Cases[] = {
        {"cut after the header", [](TBytes& A) { A.resize(512); }},
        {"cut inside the directory", [&](TBytes& A) { A.resize(GdOffset * 512 + 2); }},
        {"cut inside the first table", [&](TBytes& A) { A.resize(FirstTable * 512 + 100); }},
        {"grain size 2^40", [](TBytes& A) { Put(A, 20, uint64_t(1) << 40, 8); }},
        {"grain size 1", [](TBytes& A) { Put(A, 20, 1, 8); }},
        {"tables of 2^31 entries", [](TBytes& A) { Put(A, 44, uint64_t(1) << 31, 4); }},
        {"capacity 2^62", [](TBytes& A) { Put(A, 12, uint64_t(1) << 62, 8); }},
        {"capacity 2^40 with grains of one sector",
         [](TBytes& A) {
             // Tables of 512 entries would then map 512 sectors each, which makes 2^31 tables. The
             // work must be bounded by the file and not by the header's claim.
             Put(A, 12, uint64_t(1) << 40, 8);
             Put(A, 20, 1, 8);
         }},
        {"directory far away", [](TBytes& A) { Put(A, 56, uint64_t(1) << 60, 8); }},
        {"every table the same",
         [&](TBytes& A) {
             // Three entries are all that a 70 MiB disk uses.
             for (int I = 0; I < 3; ++I)
                 Put(A, GdOffset * 512 + 4 * I, FirstTable, 4);
         }},
        {"tables past the end",
         [&](TBytes& A) {
             for (int I = 0; I < 3; ++I)
                 Put(A, GdOffset * 512 + 4 * I, 0x7FFFFFF0u + I, 4);
         }},
        {"grains past the end",
         [&](TBytes& A) {
             // Each entry lies 200 sectors before the last one, so no two grains follow each other
             // and none can be merged: this gives the longest map a table can have.
             for (int I = 0; I < 512; ++I)
                 Put(A, FirstTable * 512 + 4 * I, 0xFFFFFF00u - 200 * I, 4);
         }},
        {"compressed grains of garbage",
         [](TBytes& A) {
             // Marks the grains as compressed while their data stays plain, so unpacking meets
             // bytes that are no valid stream.
             Put(A, 8, 0x30003, 4);
             Put(A, 77, 1, 2);
         }},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const fs::path Case_ = Folder / "case" / "d.vmdk";
        // Each case starts with an empty folder, so the listing holds just the one file.
        fs::remove_all(Case_.parent_path());
        TBytes Data = Original;
        Case.Damage(Data);
        WriteBytes(Case_, Data);
        const TVMMountFiles Files = VM->GetFiles(Case_.parent_path().string(), vtVMware);
        ASSERT_EQ(Files.size(), 1u);
        const int32_t Number = Drives->Mount(Case_.string(), false);
        // A refused mount is a good result for a damaged file. One that mounts must keep its map
        // small and survive the reads.
        if (Number < 0)
            continue;
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Number)];
        // The limit grows with the file's length and not with the header's numbers: the file cut
        // to 512 bytes may have at most 4 + 2048 grains.
        for (const TVMSnapshot& Snapshot : Drive.VMInfo.Snapshots)
            for (const TVMFile& File : Snapshot.Files)
                EXPECT_LE(File.Grains.size(), 4 * Data.size() / 512 + 2048) << "bounded by the file";
        // Only returning matters, so the text is dropped. The two reads are aimed at the two
        // places that were written, sector 0 and sector 81920.
        ReadHex(Number, 0, 16);
        ReadHex(Number, 81920, 8);
        // The next case uses the same path, so the drive goes before its file is replaced.
        Drives->Delete(Number);
    }

    // Garbage descriptors and a chain that loops.
    const fs::path Loop = Folder / "loop";
    // Each disk names the other as its parent, and neither extent file exists.
    Write(Loop / "a.vmdk", Descriptor("RW 8 FLAT \"a.bin\" 0\n", "parentFileNameHint=\"b.vmdk\"\n"));
    Write(Loop / "b.vmdk", Descriptor("RW 8 FLAT \"b.bin\" 0\n", "parentFileNameHint=\"a.vmdk\"\n"));
    // Sizes that do not fit 64 bits, are negative, or are the largest 64-bit value, so that adding
    // up extents meets numbers out of range.
    Write(Loop / "c.vmdk", Descriptor("RW 99999999999999999999999 SPARSE \"c-s001.vmdk\"\nRW -5 FLAT \"x\" 0\n"
                                      "RW 18446744073709551615 FLAT \"y\" 0\n"));
    // The right first line makes it look like a descriptor. The fixed formula gives the same bytes
    // on each run, from 1 to 251, so it has line breaks and equals signs but no NUL.
    std::string Garbage = "# Disk DescriptorFile\n";
    for (int I = 0; I < 4000; ++I)
        Garbage += static_cast<char>((I * 7919) % 251 + 1);
    Write(Loop / "g.vmdk", Garbage);
    const TVMMountFiles Files = VM->GetFiles(Loop.string(), vtVMware);
    for (const TVMMountFile& File : Files) {
        SCOPED_TRACE(File.Path);
        const int32_t Number = Drives->Mount(File.Path, false);
        if (Number >= 0) {
            // In the loop each disk may appear once, so a chain holds at most a and b; without
            // that limit it would not end.
            EXPECT_LE(Drives->List[static_cast<size_t>(Number)].VMInfo.Snapshots.size(), 2u);
            ReadHex(Number, 0, 8);
        }
    }
}

} // namespace
