// The Linux device layer: which keys open what, read-only descriptors kept one per key, a
// failing device whose bad sectors alone come back as zeros, reads from two threads at once,
// and the engineer tools' write with its exclusive open of block devices. The recovery writer:
// time stamps as stat shows them, streams as user attributes (getfattr) or files beside the
// file, a full target, links in the target folder, and owners under sudo.
#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A file that cannot be opened gives an empty result and no exception, so a comparison with
// expected bytes fails in the calling test and not in here.
TBytes ReadFile(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

// A file of ASectors sectors of 512 bytes; every byte of sector n is (n + ASeed) mod 251, so
// that any misplaced sector shows.
TBytes WriteImage(const std::filesystem::path& APath, int64_t ASectors, uint8_t ASeed)
{
    TBytes Data(static_cast<size_t>(ASectors * 512));
    // With ASeed 1 sector 0 holds ones, sector 249 holds 250 and sector 250 starts again at 0.
    // Sectors 251 apart look alike, so in a longer image a shift by exactly that distance would
    // not show; shifts by a power of two do.
    for (int64_t Sector = 0; Sector < ASectors; ++Sector)
        std::memset(Data.data() + Sector * 512, static_cast<int>((Sector + ASeed) % 251), 512);
    // The stream is a temporary, flushed and closed at the end of this statement, so the image is
    // complete on disk before a test registers or opens it.
    std::ofstream(APath, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), Data.size());
    return Data;
}

bool AllZero(const uint8_t* AData, int64_t ALength)
{
    // Once the first byte is known to be zero, comparing the block with itself shifted by one byte
    // proves that each byte equals the one before it. A length of 1 compares nothing further, and
    // an empty block counts as zero.
    return ALength <= 0 || (AData[0] == 0 && std::memcmp(AData, AData + 1, static_cast<size_t>(ALength - 1)) == 0);
}

// The read system calls this process has made so far; -1 where the kernel does not tell.
int64_t ReadCalls()
{
    std::ifstream Io("/proc/self/io");
    std::string Key;
    int64_t Value = 0;
    // Each line of the proc file is a name with its colon, then a number, so the two extractions
    // walk it pair by pair. Reading this file takes read calls too, so the difference of two
    // results can exceed the calls made in between.
    while (Io >> Key >> Value) {
        if (Key == "syscr:")
            return Value;
    }
    return -1;
}

// The open descriptors of this process that lead to APath, with their open flags.
std::vector<int> DescriptorFlagsOf(const std::filesystem::path& APath)
{
    std::vector<int> Result;
    std::error_code Error;
    // With the error code, a folder that cannot be listed gives an empty loop and no exception.
    // The links hold the path as the kernel resolved it, so APath must be spelled the same way,
    // without links in its folders, to be matched.
    for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd", Error)) {
        std::error_code LinkError;
        const std::filesystem::path Target = std::filesystem::read_symlink(Entry.path(), LinkError);
        if (LinkError || Target != APath)
            continue;
        std::ifstream Info("/proc/self/fdinfo/" + Entry.path().filename().string());
        std::string Line;
        while (std::getline(Info, Line)) {
            // The kernel prints the flags in octal, hence base 8; stoi skips the tab left after
            // the six characters of "flags:". The value holds the access mode and the
            // close-on-exec bit together, so callers mask out what they test.
            if (Line.rfind("flags:", 0) == 0)
                Result.push_back(std::stoi(Line.substr(6), nullptr, 8));
        }
    }
    return Result;
}

// GoogleTest builds a new fixture object for each test, so the folder member and the images in it
// belong to one test alone.
class TDeviceLayerTest : public TEngineTest
{
protected:
    TTempDir FFolder;
};

// ---------------------------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------------------------

TEST_F(TDeviceLayerTest, KeysNameEnumeratedDisksVolumesAndRegisteredFilesOnly)
{
    const std::filesystem::path Disk0 = FFolder.Path() / "disk0.img";
    const std::filesystem::path Disk123 = FFolder.Path() / "disk123.img";
    const std::filesystem::path VolumeC = FFolder.Path() / "volume-c.img";
    const std::filesystem::path Mounted = FFolder.Path() / "mounted.img";
    const std::filesystem::path Unregistered = FFolder.Path() / "other.img";
    // The seeds differ, so a key that leads to the wrong image shows in the bytes: sector 2 is
    // filled with 3 in disk0, 4 in disk123, 5 in the volume, 6 in the mounted image and 7 in the
    // file "12345".
    std::map<std::string, TBytes> Contents;
    Contents["disk0"] = WriteImage(Disk0, 8, 1);
    Contents["disk123"] = WriteImage(Disk123, 8, 2);
    Contents["c"] = WriteImage(VolumeC, 8, 3);
    Contents["mounted"] = WriteImage(Mounted, 8, 4);
    Contents["12345"] = WriteImage(FFolder.Path() / "12345", 8, 5);
    WriteImage(Unregistered, 8, 6);

    Drives->SetPhysicalDriveNode(0, Disk0.string());
    Drives->SetPhysicalDriveNode(123, Disk123.string());
    // Number -1 is offered a node as well, so that the refusal of the key "-1" below does not rest
    // merely on nobody having set one.
    Drives->SetPhysicalDriveNode(-1, Disk0.string());
    Drives->SetVolumeNode("C", VolumeC.string());
    ASSERT_TRUE(Drives->RegisterImagePath(Mounted.string()));
    // A key of five digits is a file name, here relative to the current folder.
    const std::filesystem::path Previous = std::filesystem::current_path();
    // The current folder belongs to the whole process. It stays changed until the last case has
    // run, because the key "12345" is a relative name, and is put back at the end of the test.
    std::filesystem::current_path(FFolder.Path());
    ASSERT_TRUE(Drives->RegisterImagePath("12345"));

    struct TCase
    {
        std::string Key;
        std::string Expected; // the image read, empty for a refused key
    };
    // Several refused keys are near misses: "c" differs from the volume "C" in case alone, "0000"
    // would be disk 0 if it were simply parsed as a number, and the unregistered path names an
    // image that really exists.
    const TCase Cases[] = {
        {"0", "disk0"},
        {"123", "disk123"},
        {"C", "c"},
        {Mounted.string(), "mounted"},
        {"12345", "12345"},
        {"-1", ""},
        {"c", ""},
        {"D", ""},
        {"7", ""},
        {"0000", ""},
        {Unregistered.string(), ""},
        {"RAID 5 (3 disks)", ""},
        {"", ""},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE("key \"" + Case.Key + "\"");
        // The buffer starts as 0xAA, so the zeros expected for a refused key must have been
        // written by the read itself. A caller that ignores the result then sees zeros and not
        // stale memory.
        TBytes Buffer(2 * 512, 0xAA);
        // Two sectors are read from sector 2, not from 0, so that a lost start offset shows: the
        // expected bytes begin at 2 * 512 = 1024 in the image. The result is a count of bytes, not
        // of sectors.
        const int32_t Result = General->ReadSectors(Case.Key, 2, 2, Buffer.data(), 512);
        if (Case.Expected.empty()) {
            EXPECT_EQ(Result, 0);
            EXPECT_TRUE(AllZero(Buffer.data(), Buffer.size()));
        } else {
            EXPECT_EQ(Result, 2 * 512);
            EXPECT_EQ(std::memcmp(Buffer.data(), Contents[Case.Expected].data() + 2 * 512, 2 * 512), 0);
        }
    }
    std::filesystem::current_path(Previous);
}

TEST_F(TDeviceLayerTest, OnlyRegularFilesAndBlockDevicesAreRegisteredAndOpened)
{
    const std::filesystem::path File = FFolder.Path() / "image.img";
    const std::filesystem::path Fifo = FFolder.Path() / "fifo";
    WriteImage(File, 8, 1);
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
    struct TCase
    {
        std::string Path;
        bool Registered;
    };
    // /dev/null is a character device, so existing and being readable is not enough to be
    // registered; folders and FIFOs fall out in the same way.
    const TCase Cases[] = {
        {File.string(), true},
        {FFolder.Path().string(), false},
        {Fifo.string(), false},
        {"/dev/null", false},
        {(FFolder.Path() / "missing.img").string(), false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Path);
        EXPECT_EQ(Drives->RegisterImagePath(Case.Path), Case.Registered);
    }

    // A registered file replaced by a FIFO is refused at once instead of blocking the read.
    const std::filesystem::path Swapped = FFolder.Path() / "swapped.img";
    WriteImage(Swapped, 8, 2);
    ASSERT_TRUE(Drives->RegisterImagePath(Swapped.string()));
    std::filesystem::remove(Swapped);
    // The path was a regular file when it was registered, so the check made there has already
    // passed. The kind of file has to be checked again when the key is opened.
    ASSERT_EQ(mkfifo(Swapped.c_str(), 0600), 0);
    TBytes Buffer(512);
    // No process writes to this FIFO, so an ordinary blocking open for reading would never return,
    // and a mistake here would hang the test instead of failing it.
    EXPECT_EQ(General->ReadSectors(Swapped.string(), 0, 1, Buffer.data(), 512), 0);

    // A key that cannot be opened is tried again at the next read.
    const std::filesystem::path Later = FFolder.Path() / "later.img";
    WriteImage(Later, 8, 3);
    ASSERT_TRUE(Drives->RegisterImagePath(Later.string()));
    const std::filesystem::path Aside = FFolder.Path() / "aside.img";
    // Moving the file aside and back keeps its content, and the key is not registered again in
    // between. The second read therefore succeeds only if the failed open was neither remembered
    // nor cost the key its registration.
    std::filesystem::rename(Later, Aside);
    EXPECT_EQ(General->ReadSectors(Later.string(), 0, 1, Buffer.data(), 512), 0);
    std::filesystem::rename(Aside, Later);
    EXPECT_EQ(General->ReadSectors(Later.string(), 0, 1, Buffer.data(), 512), 512);
}

// ---------------------------------------------------------------------------------------------
// One descriptor per key
// ---------------------------------------------------------------------------------------------

TEST_F(TDeviceLayerTest, KeysReadInTurnOpenEachFileOnceReadOnly)
{
    const std::filesystem::path First = FFolder.Path() / "member1.img";
    const std::filesystem::path Second = FFolder.Path() / "member2.img";
    const TBytes FirstData = WriteImage(First, 64, 1);
    const TBytes SecondData = WriteImage(Second, 64, 2);
    ASSERT_TRUE(Drives->RegisterImagePath(First.string()));
    ASSERT_TRUE(Drives->RegisterImagePath(Second.string()));
    std::map<std::string, int32_t> Opens;
    // The first hook is called with the path at each open, which makes the reuse of descriptors
    // countable; the second, which could fail reads, stays unset.
    General->SetDeviceHooks({[&](const std::string& APath) { ++Opens[APath]; }, nullptr});

    // A stripe read alternates between the members.
    TBytes Buffer(4 * 512);
    for (int32_t Stripe = 0; Stripe < 16; ++Stripe) {
        const bool OnFirst = Stripe % 2 == 0;
        // Both members advance together: stripe 4 reads sectors 8 to 11 of the first image and
        // stripe 5 the same sectors of the second. Stripe 15 ends at sector 31, well inside the 64
        // sectors.
        const int64_t Sector = (Stripe / 2) * 4;
        ASSERT_EQ(General->ReadSectors(OnFirst ? First.string() : Second.string(), Sector, 4, Buffer.data(), 512),
                  4 * 512);
        EXPECT_EQ(std::memcmp(Buffer.data(), (OnFirst ? FirstData : SecondData).data() + Sector * 512, 4 * 512), 0);
    }
    EXPECT_EQ(Opens[First.string()], 1);
    EXPECT_EQ(Opens[Second.string()], 1);

    // The descriptors are read-only, closed on exec, and gone after CloseReadSectorInfo.
    for (const std::filesystem::path& Path : {First, Second}) {
        const std::vector<int> Flags = DescriptorFlagsOf(Path);
        // Exactly one entry is required, not at least one: none would mean that the lookup by path
        // missed the descriptor, two that a second open went unnoticed by the hook.
        ASSERT_EQ(Flags.size(), 1u) << Path;
        // O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access mode is cut out with
        // its mask and compared whole.
        EXPECT_EQ(Flags[0] & O_ACCMODE, O_RDONLY);
        EXPECT_NE(Flags[0] & O_CLOEXEC, 0);
    }
    General->CloseReadSectorInfo();
    EXPECT_TRUE(DescriptorFlagsOf(First).empty());
    EXPECT_TRUE(DescriptorFlagsOf(Second).empty());
    // Closing drops the descriptor but not the registration: the next read opens the file again by
    // itself, which brings the count of opens to 2.
    ASSERT_EQ(General->ReadSectors(First.string(), 0, 1, Buffer.data(), 512), 512);
    EXPECT_EQ(Opens[First.string()], 2);
}

// Consecutive sectors into several places at once: the bytes of the file where the drive is read
// straight and the whole range arrived; False, for the caller to read piece by piece, wherever the
// ordinary read would do more than read the file.
TEST_F(TDeviceLayerTest, ScatteredReadsFillTheSegmentsOrLeaveThePiecesToTheCaller)
{
    const std::filesystem::path Image = FFolder.Path() / "scattered.img";
    const TBytes Data = WriteImage(Image, 64, 3);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    // Builds a drive record over the one image, so that the cases differ just in type, size and
    // first sector. A size of 0 stands for a drive whose size is not known.
    const auto Drive = [&](TDriveTypes ATypes, int64_t ASectors, int64_t AFirst) {
        TDriveInfo Result;
        Drives->ClearInfo(Result);
        Result.Drive = Image.string();
        Result.DriveTypes = ATypes;
        Result.BytesPerSector = 512;
        Result.SectorsCount = ASectors;
        Result.FirstSector = AFirst;
        return Result;
    };
    struct TCase
    {
        const char* Name;
        TDriveInfo Drive;
        int64_t Start;
        std::vector<int64_t> Lengths;
        bool Hooked;
        bool Read;
    };
    // Start counts from the beginning of the file, not of the volume. The volume with first sector
    // 20 and 10 sectors thus ends at sector 30: a read at 30 is refused, while one at 8 is done.
    // Without a size the file decides: 62 plus 3 sectors is 65, one more than the image holds.
    const TCase Cases[] = {
        {"three segments", Drive({dtPhysical}, 64, 0), 5, {1024, 512, 1536}, false, true},
        {"more segments than one request takes", Drive({dtPhysical}, 64, 0), 0, std::vector<int64_t>(64, 512), false,
         true},
        {"a drive of unknown size", Drive({dtPhysical}, 0, 0), 60, {512, 1024}, false, true},
        {"past the end of the file", Drive({dtPhysical}, 0, 0), 62, {512, 1024}, false, false},
        {"past the end of the drive", Drive({dtPhysical}, 10, 0), 8, {512, 1024}, false, false},
        {"before a volume's first sector", Drive({dtMounted}, 10, 20), 8, {512}, false, true},
        {"at a volume's end", Drive({dtMounted}, 10, 20), 30, {512}, false, false},
        {"a part of a sector", Drive({dtPhysical}, 64, 0), 0, {512, 100}, false, false},
        {"an array", Drive({dtPhysical, dtRaid}, 64, 0), 0, {512, 512}, false, false},
        {"a volume-manager volume", Drive({dtLVM}, 64, 0), 0, {512, 512}, false, false},
        {"a virtual disk", Drive({dtVM}, 64, 0), 0, {512, 512}, false, false},
        {"reads watched by a hook", Drive({dtPhysical}, 64, 0), 0, {512, 512}, true, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // This hook lets each read pass, and still the scattered read must answer False: a watched
        // drive goes through the ordinary read, where the hook is called for the reads it is to
        // see.
        if (Case.Hooked)
            General->SetDeviceHooks({nullptr, [](const std::string&, int64_t, int64_t) { return true; }});
        std::vector<TBytes> Buffers;
        std::vector<TGeneral::TReadSegment> Segments;
        for (int64_t Length : Case.Lengths)
            Buffers.emplace_back(static_cast<size_t>(Length), 0xAA);
        for (TBytes& Buffer : Buffers)
            Segments.push_back({Buffer.data(), static_cast<int64_t>(Buffer.size())});
        TDriveInfo Drive = Case.Drive;
        EXPECT_EQ(General->ReadSectorsScattered(&Drive, Case.Start, Segments.data(), Segments.size()), Case.Read);
        // The hook is taken away before the early continue below, so that it cannot reach into the
        // following case.
        General->SetDeviceHooks({});
        // After a False the buffers carry no promise, since the caller reads the pieces again
        // itself; their content is therefore not checked.
        if (!Case.Read)
            continue;
        TBytes Joined;
        for (const TBytes& Buffer : Buffers)
            Joined.insert(Joined.end(), Buffer.begin(), Buffer.end());
        EXPECT_EQ(std::memcmp(Joined.data(), Data.data() + Case.Start * 512, Joined.size()), 0);
    }

    // The same reads in batches, each case five times over: more reads and more segments than one
    // submission takes. Each read is done exactly where it is done alone, through the submission
    // ring or, with rings refused, one after the other; there each read done is a read system call
    // of its own (the ring's reads are not counted as such).
    struct TMode
    {
        const char* Name;
        bool Hooked;
        bool Rings;
    };
    for (const TMode& Mode : {TMode{"a batch", false, true}, TMode{"a batch without rings", false, false},
                              TMode{"a batch watched by a hook", true, true}}) {
        SCOPED_TRACE(Mode.Name);
        const bool Hooked = Mode.Hooked;
        if (Hooked)
            General->SetDeviceHooks({nullptr, [](const std::string&, int64_t, int64_t) { return true; }});
        General->SubmissionRings = Mode.Rings;
        std::vector<const TCase*> Of;
        std::vector<TDriveInfo> BatchDrives;
        std::vector<std::vector<TBytes>> Buffers;
        std::vector<std::vector<TGeneral::TReadSegment>> Segments;
        // Eleven of the twelve cases go into the batch, so five rounds make 55 reads with 415
        // segments. Readable and refused reads are mixed, which shows that a refused one does not
        // disturb its neighbours.
        for (int Round = 0; Round < 5; ++Round) {
            for (const TCase& Case : Cases) {
                // Hooks apply to the whole device layer and not to a single read, so the watched
                // case has no place inside a batch; the third mode watches the entire batch
                // instead.
                if (Case.Hooked)
                    continue;
                Of.push_back(&Case);
                BatchDrives.push_back(Case.Drive);
                Buffers.emplace_back();
                for (int64_t Length : Case.Lengths)
                    Buffers.back().emplace_back(static_cast<size_t>(Length), 0xAA);
            }
        }
        // The reads keep pointers into BatchDrives, so they are built only after that vector has
        // stopped growing. Segments may still grow here: that moves the inner vectors but leaves
        // their heap blocks, and so the pointers from data(), where they are.
        std::vector<TGeneral::TScatteredRead> Reads;
        for (size_t I = 0; I < Of.size(); ++I) {
            Segments.emplace_back();
            for (TBytes& Buffer : Buffers[I])
                Segments.back().push_back({Buffer.data(), static_cast<int64_t>(Buffer.size())});
            // Done starts as the opposite of the answer expected without a hook, so a read the
            // call never touched fails the check below instead of passing by luck.
            Reads.push_back({&BatchDrives[I], Of[I]->Start, Segments[I].data(), Segments[I].size(), !Of[I]->Read});
        }
        const int64_t CallsBefore = ReadCalls();
        General->ReadSectorsScattered(Reads.data(), Reads.size());
        const int64_t Calls = ReadCalls() - CallsBefore;
        General->SetDeviceHooks({});
        General->SubmissionRings = true;
        // Four cases per round can be read, so 20 reads are expected to be done and at least 20
        // calls to be counted. The bound is a lower one because a read may take several calls and
        // reading the counter adds its own. Without a counter the check is left out.
        if (!Mode.Rings && CallsBefore >= 0) {
            EXPECT_GE(Calls, std::count_if(Reads.begin(), Reads.end(), [](const auto& ARead) { return ARead.Done; }));
        }
        for (size_t I = 0; I < Of.size(); ++I) {
            SCOPED_TRACE(Of[I]->Name);
            EXPECT_EQ(Reads[I].Done, Of[I]->Read && !Hooked);
            if (!Reads[I].Done)
                continue;
            TBytes Joined;
            for (const TBytes& Buffer : Buffers[I])
                Joined.insert(Joined.end(), Buffer.begin(), Buffer.end());
            EXPECT_EQ(std::memcmp(Joined.data(), Data.data() + Of[I]->Start * 512, Joined.size()), 0);
        }
    }

    // A copy of the drive's sectors in the drive RAM serves the ordinary read: a range that
    // touches one is left to it.
    TDriveInfo Physical = Drive({dtPhysical}, 64, 0);
    // The copy covers sectors 0 to 15. Two sectors from 15 touch it at one sector and are left to
    // the ordinary read; two sectors from 16 lie just behind it and are read directly.
    ASSERT_TRUE(Drives->AddDriveRAM(Image.string(), 0, 16, 512));
    TBytes Buffer(1024);
    const TGeneral::TReadSegment Segment{Buffer.data(), 1024};
    EXPECT_FALSE(General->ReadSectorsScattered(&Physical, 15, &Segment, 1));
    EXPECT_TRUE(General->ReadSectorsScattered(&Physical, 16, &Segment, 1));
    Drives->ClearDriveRAMs();
}

// ---------------------------------------------------------------------------------------------
// A failing device
// ---------------------------------------------------------------------------------------------

TEST_F(TDeviceLayerTest, OnlyTheUnreadableSectorsComeBackAsZerosAndAreReported)
{
    const std::filesystem::path Image = FFolder.Path() / "failing.img";
    const TBytes Data = WriteImage(Image, 64, 7);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));

    struct TCase
    {
        const char* Name;
        std::vector<int64_t> Bad;
        int64_t StartingSector;
        int64_t SectorCount;
        // The expected ranges count from the start of the image, not of the request, and
        // neighbouring bad sectors form one range: 17 and 18 come back as {17, 2}.
        std::vector<TSectorRange> Unreadable;
    };
    const TCase Cases[] = {
        {"one bad sector in the middle", {5}, 0, 64, {{5, 1}}},
        {"the first sector", {0}, 0, 16, {{0, 1}}},
        {"the last sector", {15}, 0, 16, {{15, 1}}},
        {"a run and a single one", {17, 18, 40}, 0, 64, {{17, 2}, {40, 1}}},
        {"bad sectors outside the request", {10}, 20, 10, {}},
        {"a single bad sector read alone", {3}, 3, 1, {{3, 1}}},
        {"every sector", {8, 9, 10, 11, 12, 13, 14, 15}, 8, 8, {{8, 8}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The device fails every read that touches a bad sector, as a disk returns an I/O error.
        int64_t Reads = 0;
        // Both ranges are half open, so a read that only borders on a bad sector succeeds. Sector
        // 5 covers bytes 2560 to 3071: a read of 2560 bytes from offset 0 passes, one byte more
        // would fail.
        General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t AOffset, int64_t ALength) {
                                     ++Reads;
                                     for (int64_t Sector : Case.Bad) {
                                         if (Sector * 512 < AOffset + ALength && AOffset < (Sector + 1) * 512)
                                             return false;
                                     }
                                     return true;
                                 }});
        const int64_t Length = Case.SectorCount * 512;
        int64_t Missing = 0;
        for (const TSectorRange& Range : Case.Unreadable)
            Missing += Range.SectorCount;

        TDriveInfo Drive;
        Drive.Drive = Image.string();
        Drive.DriveTypes = {dtMounted};
        Drive.SectorsCount = 64;
        // Both overloads must behave alike, the one that takes a drive record and the one that
        // takes a device key, down to the reported ranges.
        for (bool ByDrive : {false, true}) {
            SCOPED_TRACE(ByDrive ? "drive record" : "device key");
            TBytes Buffer(static_cast<size_t>(Length), 0xAA);
            TReadStatus Status;
            // The hook counts for both overloads through the same variable, so the count starts
            // anew for each; otherwise the limit below would be applied to the sum.
            Reads = 0;
            const int32_t Result = ByDrive ? General->ReadSectors(&Drive, Case.StartingSector, Case.SectorCount,
                                                                  Buffer.data(), true, &Status)
                                           : General->ReadSectors(Image.string(), Case.StartingSector, Case.SectorCount,
                                                                  Buffer.data(), 512, &Status);
            // The result counts only the bytes really read, although the whole buffer is filled.
            // With sectors 17, 18 and 40 bad, 61 of 64 sectors count, which is 31232 bytes. A
            // caller cannot take a smaller result as the place where the data ends.
            EXPECT_EQ(Result, (Case.SectorCount - Missing) * 512);
            EXPECT_EQ(Status.Unreadable, Case.Unreadable);
            for (int64_t J = 0; J < Case.SectorCount; ++J) {
                const int64_t Sector = Case.StartingSector + J;
                const bool Bad = std::find(Case.Bad.begin(), Case.Bad.end(), Sector) != Case.Bad.end();
                if (Bad) {
                    EXPECT_TRUE(AllZero(Buffer.data() + J * 512, 512)) << "sector " << Sector;
                } else {
                    EXPECT_EQ(std::memcmp(Buffer.data() + J * 512, Data.data() + Sector * 512, 512), 0)
                        << "sector " << Sector;
                }
            }
            // Splitting in halves costs at most two reads per level for each bad sector.
            EXPECT_LE(Reads, 1 + 2 * 7 * static_cast<int64_t>(Case.Bad.size()) * 2);
        }
    }
}

// The data hook changes what a read delivers, at the file offsets it names, and never the file.
TEST_F(TDeviceLayerTest, TheDataHookSeesEveryReadAtItsFileOffset)
{
    const std::filesystem::path Image = FFolder.Path() / "damaged.img";
    const TBytes Data = WriteImage(Image, 64, 3);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    // The offsets sit at edges: the first and the last byte of the image, one inside sector 1, and
    // the pair 5119 and 5120 on both sides of the border between sectors 9 and 10.
    const int64_t Flipped[] = {0, 1000, 5119, 5120, 64 * 512 - 1};
    General->SetDeviceHooks(
        {nullptr, nullptr, [&](const std::string& APath, int64_t AOffset, uint8_t* ABuffer, int64_t ALength) {
             EXPECT_EQ(APath, Image.string());
             // AOffset is a position in the file, so the difference gives the place in this
             // buffer, and a request split into several reads still flips the right bytes.
             // Flipping by exclusive or also shows a hook run twice over the same data, as the
             // second flip would undo the first.
             for (int64_t Offset : Flipped)
                 if (Offset >= AOffset && Offset < AOffset + ALength)
                     ABuffer[Offset - AOffset] ^= 0x10;
         }});
    struct TCase
    {
        int64_t StartingSector;
        int64_t SectorCount;
    };
    // The requests cut the offsets differently: sectors 9 and 10 hold both bytes of the pair,
    // sector 10 alone only 5120 as its first byte, sector 63 the last byte of the image, and
    // sectors 20 to 24 none.
    for (const TCase& Case : {TCase{0, 64}, TCase{9, 2}, TCase{10, 1}, TCase{63, 1}, TCase{20, 5}}) {
        SCOPED_TRACE(Case.StartingSector);
        TBytes Buffer(static_cast<size_t>(Case.SectorCount * 512));
        ASSERT_EQ(General->ReadSectors(Image.string(), Case.StartingSector, Case.SectorCount, Buffer.data(), 512),
                  Case.SectorCount * 512);
        for (int64_t J = 0; J < Case.SectorCount * 512; ++J) {
            const int64_t Offset = Case.StartingSector * 512 + J;
            const bool IsFlipped = std::find(std::begin(Flipped), std::end(Flipped), Offset) != std::end(Flipped);
            ASSERT_EQ(Buffer[static_cast<size_t>(J)], Data[static_cast<size_t>(Offset)] ^ (IsFlipped ? 0x10 : 0))
                << "offset " << Offset;
        }
    }
    General->SetDeviceHooks({});
    // The file is read here with a plain stream, past the device layer, so neither a hook nor a
    // kept buffer can hide a change on disk.
    std::ifstream File(Image, std::ios::binary);
    const TBytes OnDisk((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
    EXPECT_EQ(OnDisk, Data);
}

// ---------------------------------------------------------------------------------------------
// Two threads
// ---------------------------------------------------------------------------------------------

TEST_F(TDeviceLayerTest, TwoThreadsReadingAtOnceGetTheirOwnData)
{
    // The preview's worker reads one image while the main thread walks another and, between
    // those reads, the same image as the worker; each checks every sector it gets.
    const std::filesystem::path First = FFolder.Path() / "first.img";
    const std::filesystem::path Second = FFolder.Path() / "second.img";
    const TBytes FirstData = WriteImage(First, 2048, 11);
    const TBytes SecondData = WriteImage(Second, 2048, 77);
    ASSERT_TRUE(Drives->RegisterImagePath(First.string()));
    ASSERT_TRUE(Drives->RegisterImagePath(Second.string()));
    // The open hook runs on whichever thread does the read, so its counter has to be atomic, as
    // does the count of bad reads.
    std::atomic<int32_t> Opens{0};
    General->SetDeviceHooks({[&](const std::string&) { ++Opens; }, nullptr});
    TDriveInfo FirstDrive;
    FirstDrive.Drive = First.string();
    FirstDrive.DriveTypes = {dtMounted};
    FirstDrive.SectorsCount = 2048;
    TDriveInfo SecondDrive = FirstDrive;
    SecondDrive.Drive = Second.string();

    std::atomic<int64_t> Bad{0};
    // One walk does 20000 random reads and counts those that are short or hold wrong bytes. The
    // seeds are fixed, so each walk asks for the same ranges at every run; how the two threads
    // interleave still varies.
    auto Walk = [&](uint64_t ASeed, bool AMixed) {
        std::mt19937_64 Random(ASeed);
        TBytes Buffer(64 * 512);
        for (int32_t I = 0; I < 20000; ++I) {
            const bool OnFirst = !AMixed || I % 3 == 0;
            // Both threads pass the very same FirstDrive record, the worker in each round and the
            // main thread in every third. The reads must therefore get along with a record shared
            // between threads.
            TDriveInfo& Drive = OnFirst ? FirstDrive : SecondDrive;
            const TBytes& Data = OnFirst ? FirstData : SecondData;
            const int64_t Count = 1 + static_cast<int64_t>(Random() % 64);
            // Count is 1 to 64 and Start at most 2047 - Count, so a read ends inside the 2048
            // sectors and a short result can only be an error.
            const int64_t Start = static_cast<int64_t>(Random() % (2048 - Count));
            // The length is compared first; a short read already counts as bad, and the bytes of
            // the buffer are then not looked at.
            if (General->ReadSectors(&Drive, Start, Count, Buffer.data(), true) != Count * 512 ||
                std::memcmp(Buffer.data(), Data.data() + Start * 512, Count * 512) != 0)
                ++Bad;
            // Forty times in each walk the read by device key is mixed in, so that both overloads
            // meet on the same descriptors. Its result is not checked; it is there for the
            // interference it may cause.
            if (I % 500 == 0) {
                TBytes Ram(512);
                General->ReadSectors(Drive.Drive, 0, 1, Ram.data(), 512);
            }
        }
    };
    // The thread gets a copy of the lambda, but that copy refers to the locals of this test. The
    // join has to come before the counters are judged and before the test returns.
    std::thread Worker(Walk, 1, false);
    Walk(2, true);
    Worker.join();
    EXPECT_EQ(Bad.load(), 0);
    // Only the first image is read by both threads, so only its first open can be raced: two opens
    // for it and one for the second make 3. More would mean descriptors are reopened during the
    // walk.
    EXPECT_LE(Opens.load(), 3) << "each file opened once (a race may open one twice and keep one)";
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

TEST_F(TDeviceLayerTest, WritesReachRegisteredFilesOnly)
{
    const std::filesystem::path Image = FFolder.Path() / "target.img";
    const std::filesystem::path Unregistered = FFolder.Path() / "other.img";
    WriteImage(Image, 16, 1);
    const TBytes Other = WriteImage(Unregistered, 16, 2);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    // The filler byte 0x5A is 90, while the 16 sectors of the image hold the values 1 to 16, so
    // written sectors cannot be mistaken for untouched ones.
    const TBytes Block(2 * 512, 0x5A);

    struct TCase
    {
        const char* Name;
        std::string Key;
        int64_t StartingSector;
        int32_t BytesPerSector;
        int32_t Expected;
    };
    // The three refused cases each have a single fault, the key, the sector size or the start
    // sector, and all report 0 bytes written.
    const TCase Cases[] = {
        {"a registered image", Image.string(), 3, 512, 2 * 512},
        {"an unregistered file", Unregistered.string(), 3, 512, 0},
        {"no sector size", Image.string(), 3, 0, 0},
        {"a negative sector", Image.string(), -1, 512, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(General->WriteSectors(Case.Key, Case.StartingSector, 2, Block.data(), Case.BytesPerSector),
                  Case.Expected);
    }
    const TBytes Written = ReadFile(Image);
    // Sector 3 begins at byte 1536, where the two written sectors must lie. The file is read past
    // the device layer, so this shows what reached the file and not just what the call reported.
    EXPECT_TRUE(std::equal(Block.begin(), Block.end(), Written.begin() + 3 * 512));
    EXPECT_EQ(ReadFile(Unregistered), Other);
    // The read descriptor sees what the write descriptor wrote.
    TBytes Back(2 * 512);
    EXPECT_EQ(General->ReadSectors(Image.string(), 3, 2, Back.data(), 512), 2 * 512);
    EXPECT_EQ(Back, Block);
    General->CloseWriteSectorInfo();
    // Reading and writing use separate descriptors, closed by separate calls: after closing the
    // writing side, the read descriptor of the same key must still be open.
    EXPECT_TRUE(DescriptorFlagsOf(Image).size() == 1u) << "only the read descriptor is left";
}

TEST_F(TDeviceLayerTest, AWriteToABlockDeviceInUseIsRefused)
{
    VELMORA_NEED_TOOL("losetup");
    const std::filesystem::path Image = FFolder.Path() / "loop.img";
    WriteImage(Image, 2048, 1);
    std::string Device;
    if (RunCommand("losetup -f --show " + Image.string() + " 2>/dev/null", &Device) != 0 || Device.empty())
        GTEST_SKIP() << "loop devices are refused here";
    // losetup ends the device name with a newline, which would otherwise become part of the key
    // and of the later commands.
    Device.erase(Device.find_last_not_of("\n") + 1);
    // The destructor detaches the loop device also when an ASSERT leaves the test early. As a
    // local object it goes before the fixture's folder does, so the device is released before the
    // image behind it.
    struct TDetach
    {
        std::string Device;
        ~TDetach() { RunCommand("losetup -d " + Device); }
    } Detach{Device};
    ASSERT_TRUE(Drives->RegisterImagePath(Device));
    const TBytes Block(512, 0x5A);

    // While another holder claims the device exclusively (as a mount does), the write fails.
    const int Holder = open(Device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(Holder, 0);
    // On Linux O_EXCL without O_CREAT asks for a block device exclusively and fails while another
    // holds it so. The refused write reports 0 bytes, and the holder's plain read-only open is
    // enough to cause it.
    EXPECT_EQ(General->WriteSectors(Device, 10, 1, Block.data(), 512), 0);
    // A read does not claim the device.
    TBytes Buffer(512);
    EXPECT_EQ(General->ReadSectors(Device, 10, 1, Buffer.data(), 512), 512);
    // The claim ends with this close; the same write, with nothing else changed, must then
    // succeed, so the refusal left no lasting mark on the key.
    close(Holder);

    EXPECT_EQ(General->WriteSectors(Device, 10, 1, Block.data(), 512), 512);
    // The write descriptor now claims the device: nobody else gets it exclusively.
    const int Second = open(Device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_LT(Second, 0);
    if (Second >= 0)
        close(Second);
    // The descriptors are closed and the data synced first, because the check that follows reads
    // past the page cache with direct I/O. It sees just what has arrived on the device, at byte 10
    // * 512 = 5120.
    General->CloseWriteSectorInfo();
    General->CloseReadSectorInfo();
    RunCommand("sync");
    std::string Sector;
    RunCommand("dd if=" + Device + " bs=512 skip=10 count=1 iflag=direct status=none", &Sector);
    EXPECT_EQ(Sector, std::string(512, 0x5A));
}

// ---------------------------------------------------------------------------------------------
// The recovery writer on Linux
// ---------------------------------------------------------------------------------------------

TBytes PatternBytes(int64_t ASize, uint8_t ASeed)
{
    TBytes Data(static_cast<size_t>(ASize));
    // The pattern repeats after 253 bytes, an odd length, so a chunk written at a place wrong by a
    // power of two does not match. With seed 1 the bytes begin 1, 8, 15, and index 36 gives 253 %
    // 253 = 0.
    for (size_t I = 0; I < Data.size(); ++I)
        Data[I] = static_cast<uint8_t>((I * 7 + ASeed) % 253);
    return Data;
}

std::string Quoted(const std::string& AText)
{
    // Inside single quotes the shell takes all characters literally except the quote itself, which
    // is written by closing the quotes, adding an escaped quote and opening them again: it's
    // becomes 'it'\''s'.
    std::string Result = "'";
    for (char C : AText)
        Result += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Result + "'";
}

// Returns paths relative to AFolder in a sorted set, so tests can compare the whole content at
// once, and an unexpected extra entry fails as surely as a missing one. A folder that does not
// exist throws.
std::set<std::string> EntriesBelow(const std::filesystem::path& AFolder)
{
    std::set<std::string> Result;
    // (Links are listed as themselves, never resolved.)
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(AFolder))
        Result.insert(Entry.path().lexically_relative(AFolder).string());
    return Result;
}

// A file system mounted on a folder for the life of the object, when the machine allows it.
class TScopedMount
{
public:
    // A refused mount is not an error here; it leaves FMounted false. Callers must ask Mounted()
    // before they write, or the test would run on the ordinary file system below and prove
    // nothing.
    TScopedMount(const std::filesystem::path& AFolder, const std::string& AOptions) : FFolder(AFolder)
    {
        std::filesystem::create_directories(AFolder);
        FMounted = RunCommand("mount " + AOptions + " " + Quoted(AFolder.string()) + " 2>/dev/null") == 0;
    }
    ~TScopedMount()
    {
        // The lazy unmount detaches the folder at once even if a descriptor below it is still
        // open. It runs at the end of the test body, before the fixture's temporary folder goes.
        if (FMounted)
            RunCommand("umount -l " + Quoted(FFolder.string()));
    }
    // A copy would unmount the same folder a second time, so copying is ruled out.
    TScopedMount(const TScopedMount&) = delete;
    TScopedMount& operator=(const TScopedMount&) = delete;
    bool Mounted() const { return FMounted; }

private:
    std::filesystem::path FFolder;
    bool FMounted = false;
};

// A stand-in NTFS reader whose files and streams lie in memory by (first cluster, stream number).
class TRecoveryWriterTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // The flag lies outside the fixture and the reader below clears it to simulate a stop, so
        // each test starts by setting it again.
        ContinueRecovery = true;
        Drives->ReaderHooks[fsNTFS].GetFileData = [this](PDriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart,
                                                         int64_t ASize, int32_t ADSNumber, int32_t) {
            // Each request is recorded, also one past the end of the data, so the length of the
            // list is the number of the current read counted from 1. The default of -1 in
            // FCancelOnRead is never reached.
            FReads.emplace_back(ADSNumber, AStart);
            if (static_cast<int64_t>(FReads.size()) == FCancelOnRead)
                ContinueRecovery = false;
            const auto Found = FData.find({AFile.FileInfo.FirstCluster, ADSNumber});
            // An unknown stream or a start at or behind the end leaves AResult as it came in, with
            // no error. Otherwise the piece is cut at the end of the data: 100 bytes asked from
            // offset 0 of a 26-byte stream give 26.
            if (Found == FData.end() || AStart >= static_cast<int64_t>(Found->second.size()))
                return;
            const int64_t End = std::min<int64_t>(AStart + ASize, static_cast<int64_t>(Found->second.size()));
            AResult.assign(Found->second.begin() + AStart, Found->second.begin() + End);
        };
        // The list does not depend on the file asked for: all files of a test share the streams in
        // FStreams, and their places in that list are the stream numbers.
        Drives->ReaderHooks[fsNTFS].FillADS = [this](const TFile&, TADSDynArray& AResult) { AResult = FStreams; };
        Drives->ReaderHooks[fsNTFS].ClearMemory = [this] { ++FClearMemory; };
        General->Hooks.SetProgress = [this](double AValue) { FProgress.push_back(AValue); };
        TDriveInfo Drive;
        // The file system type is what ties this drive to the reader hooks set above.
        Drive.FileSystem = fsNTFS;
        Drive.BytesPerSector = 512;
        Drives->Add(Drive, false);
    }

    // Makes a file with pattern data as its main stream, number -1. All files get first cluster
    // 64, so a second call replaces the main data of the first; a test can work with only one file
    // content at a time.
    TFile MakeFile(const std::string& AName, int64_t ASize)
    {
        TFile File;
        Files->ClearInfo(File.FileInfo, 0);
        File.FileInfo.blnFolder = false;
        File.FileInfo.strName = AName;
        File.FileInfo.FirstCluster = 64;
        File.FileInfo.aSize = ASize;
        FData[{64, -1}] = PatternBytes(ASize, 1);
        return File;
    }

    // A file with a system stream, two small named streams (one with "/" in its name), a second
    // system stream and one named stream too large for an extended attribute.
    void AddStreams()
    {
        FStreams = {{0x80, 300000, true, "$DATA", ""},
                    {0x80, 26, false, "$DATA", "Zone.Identifier"},
                    {0x90, 56, true, "$INDEX_ROOT", "$I30"},
                    {0x80, 10, false, "$DATA", "a/b"},
                    {0x80, 100000, false, "$DATA", "big"}};
        // The place in the list is the number the reader is asked for, so the data is stored under
        // it. The seed is the place plus 10, which gives streams of equal name or type still
        // different bytes.
        for (int32_t K = 0; K < static_cast<int32_t>(FStreams.size()); ++K)
            FData[{64, K}] = PatternBytes(FStreams[static_cast<size_t>(K)].aSize, static_cast<uint8_t>(K + 10));
    }

    // The data of stream K of the file (-1 its main data).
    const TBytes& DataOf(int32_t K) { return FData[{64, K}]; }

    TTempDir FFolder;
    std::map<std::pair<int64_t, int32_t>, TBytes> FData;
    TADSDynArray FStreams;
    // The stream number and start offset of each read, in order; tests clear it to look at one
    // call alone.
    std::vector<std::pair<int32_t, int64_t>> FReads;
    std::vector<double> FProgress;
    int32_t FClearMemory = 0;
    int64_t FCancelOnRead = -1;
};

TEST_F(TRecoveryWriterTest, TheMainDataTakesTheFoundAccessAndModificationTimes)
{
    struct TCase
    {
        const char* Name;
        const char* Zone;
        TDateTime Accessed;
        TDateTime Modified;
        int64_t CancelOnRead;
        // What stat shows; an empty access time: the time of the writing.
        std::string StatAccessed;
        std::string StatModified;
    };
    // The found times are local times of the zone in the case. In Tokyo, nine hours ahead,
    // 03:04:05 on 2 January is 18:04:05 UTC on the first, which is 1641060245. In the Berlin
    // summer, noon is 10:00 UTC, the same moment as 10:00 in the UTC case.
    const TCase Cases[] = {
        {"Tokyo", "JST-9", EncodeDateTime(2022, 1, 2, 3, 4, 5), EncodeDateTime(2021, 3, 4, 5, 6, 7, 250), -1,
         "1641060245.000", "1614801967.250"},
        {"Berlin in summer time", "CET-1CEST,M3.5.0,M10.5.0/3", EncodeDateTime(2021, 7, 1, 12),
         EncodeDateTime(2021, 7, 1, 12), -1, "1625133600.000", "1625133600.000"},
        {"a stopped recovery", "UTC0", EncodeDateTime(2021, 7, 1, 10), EncodeDateTime(2021, 3, 3, 20, 6, 7), 2,
         "1625133600.000", "1614801967.000"},
        {"no access time found", "UTC0", 0, EncodeDateTime(2021, 3, 3, 20, 6, 7), -1, "", "1614801967.000"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TScopedTimeZone Zone(Case.Zone);
        FCancelOnRead = Case.CancelOnRead;
        // The read number that triggers the stop is the length of this list, so it must be empty
        // before each case; the flag after it would otherwise stay cleared from the stopped case.
        FReads.clear();
        ContinueRecovery = true;
        TFile File = MakeFile("photo.jpg", 300000);
        // The second and third time are the ones to be found on the file. The first and the last
        // are set to other days of 2020, so that a mix-up of the four fields shows.
        File.FileInfo.TimeStamp = {EncodeDateTime(2020, 1, 1), Case.Modified, Case.Accessed,
                                   EncodeDateTime(2020, 2, 2)};
        const std::filesystem::path Target = FFolder.Path() / Case.Name / "photo.jpg";
        const time_t Before = time(nullptr);
        const TRecoveryResult Result = General->Recovery(File, Target.string());
        // A stopped recovery leaves a short file, and the checks below demand the found times on
        // it as well as on a whole one.
        EXPECT_EQ(Result.Status, Case.CancelOnRead > 0 ? rsStopped : rsWhole);

        std::string Shown;
        // stat prints seconds since 1970 with three decimals, access time first, without opening
        // the file, so looking does not change the access time. The folder names contain spaces,
        // hence the quoting.
        ASSERT_EQ(RunCommand("stat -c '%.3X %.3Y' " + Quoted(Target.string()), &Shown), 0);
        const std::string Accessed = Shown.substr(0, Shown.find(' '));
        const std::string Modified = Shown.substr(Shown.find(' ') + 1, Shown.find('\n') - Shown.find(' ') - 1);
        if (Case.StatAccessed.empty()) {
            // With no access time found, the file keeps the one from its writing. One second is
            // allowed because the clock used for file stamps can lag slightly behind time().
            EXPECT_GE(std::stod(Accessed), static_cast<double>(Before) - 1) << "an unknown time is left alone";
        } else {
            EXPECT_EQ(Accessed, Case.StatAccessed);
        }
        EXPECT_EQ(Modified, Case.StatModified);
    }
}

TEST_F(TRecoveryWriterTest, NamedStreamsLandAsUserAttributesAndTheLargeOneBesideTheFile)
{
    VELMORA_NEED_TOOL("getfattr");
    AddStreams();
    TFile File = MakeFile("photo.jpg", 300000);
    TRecoveryFolder Folder(FFolder.Path().string());
    const TRecoveryResult Main = General->Recovery(Folder, File, {{"DCIM"}, "photo.jpg", {}, false});
    ASSERT_EQ(Main.Status, rsWhole);
    // The main data was read and reported too; both lists are emptied so that what follows shows
    // the work for the streams alone.
    FReads.clear();
    FProgress.clear();

    // The name is taken from the result and not repeated as asked for, since the writer may have
    // chosen another one, such as "out (2).txt" where a name was taken.
    const TRecoveryResult Streams = General->RecoveryAllADS(Folder, File, {{"DCIM"}, Main.Name, {}, false});

    EXPECT_EQ(Streams.Status, rsWhole);
    EXPECT_EQ(FReads, (std::vector<std::pair<int32_t, int64_t>>{{1, 0}, {3, 0}, {4, 0}}))
        << "the system streams are not read";
    const std::filesystem::path Written = FFolder.Path() / "DCIM" / "photo.jpg";
    std::string Attributes;
    // The pattern "-" makes getfattr list attributes of all name spaces, not just the user ones,
    // so an attribute nobody asked for would break the exact comparison.
    ASSERT_EQ(RunCommand("getfattr --absolute-names -d -m - -e hex " + Quoted(Written.string()), &Attributes), 0);
    auto Hex = [](const TBytes& AData) {
        std::string Result = "0x";
        char Digits[3];
        for (const uint8_t Byte : AData) {
            std::snprintf(Digits, sizeof(Digits), "%02x", Byte);
            Result += Digits;
        }
        return Result;
    };
    // The stream "a/b" appears as "user.a_b", with the slash replaced, and each value must match
    // byte for byte. The 100000-byte stream must be missing here, as it lies in a file of its own.
    EXPECT_EQ(Attributes, "# file: " + Written.string() + "\nuser.Zone.Identifier=" + Hex(DataOf(1)) +
                              "\nuser.a_b=" + Hex(DataOf(3)) + "\n\n");
    EXPECT_EQ(EntriesBelow(FFolder.Path()), (std::set<std::string>{"DCIM", "DCIM/photo.jpg", "DCIM/photo.jpg:big"}));
    EXPECT_EQ(ReadFile(FFolder.Path() / "DCIM" / "photo.jpg:big"), DataOf(4));
    // There is one target for each named stream, in the order of the list, and none for the system
    // streams. A target with an attribute name stands for an attribute, one without for a file.
    ASSERT_EQ(Streams.Targets.size(), 3u);
    EXPECT_EQ(Streams.Targets[0].Attribute, "user.Zone.Identifier");
    EXPECT_EQ(Streams.Targets[2].Path, (FFolder.Path() / "DCIM" / "photo.jpg:big").string());
    EXPECT_TRUE(Streams.Targets[2].Attribute.empty());
    EXPECT_EQ(FProgress.back(), 1.0) << "a stream's progress goes to the progress dialog";
    // One call for the main data and three for the named streams make 4; the skipped system
    // streams add none.
    EXPECT_EQ(FClearMemory, 4) << "the NTFS reader drops its caches after each file and stream";
}

TEST_F(TRecoveryWriterTest, WhereTheTargetTakesNoAttributesTheStreamsBecomeFilesBesideIt)
{
    // ramfs keeps no user attributes.
    TScopedMount Mount(FFolder.Path() / "ramfs", "-t ramfs ramfs");
    if (!Mount.Mounted())
        GTEST_SKIP() << "this machine does not let the test mount a ramfs";
    AddStreams();
    TFile File = MakeFile("photo.jpg", 300000);
    TRecoveryFolder Folder((FFolder.Path() / "ramfs").string());
    const TRecoveryResult Main = General->Recovery(Folder, File, {{}, "photo.jpg", {}, false});
    ASSERT_EQ(Main.Status, rsWhole);
    const TRecoveryResult Streams = General->RecoveryAllADS(Folder, File, {{}, Main.Name, {}, false});

    EXPECT_EQ(Streams.Status, rsWhole);
    // The files are named after the main file, a colon and the stream, without the "user." of the
    // attributes, and the slash in "a/b" is replaced here as well. In file form it would otherwise
    // name a folder.
    EXPECT_EQ(EntriesBelow(FFolder.Path() / "ramfs"),
              (std::set<std::string>{"photo.jpg", "photo.jpg:Zone.Identifier", "photo.jpg:a_b", "photo.jpg:big"}));
    EXPECT_EQ(ReadFile(FFolder.Path() / "ramfs" / "photo.jpg:Zone.Identifier"), DataOf(1));
    EXPECT_EQ(ReadFile(FFolder.Path() / "ramfs" / "photo.jpg:a_b"), DataOf(3));
    EXPECT_EQ(ReadFile(FFolder.Path() / "ramfs" / "photo.jpg:big"), DataOf(4));
}

TEST_F(TRecoveryWriterTest, AFullTargetIsReportedAsAFailure)
{
    // 64 KiB hold less than a quarter of the 300000 bytes, so the space runs out in the middle of
    // the file and not when it is created.
    TScopedMount Mount(FFolder.Path() / "small", "-t tmpfs -o size=64k tmpfs");
    if (!Mount.Mounted())
        GTEST_SKIP() << "this machine does not let the test mount a small tmpfs";
    TFile File = MakeFile("photo.jpg", 300000);
    const TRecoveryResult Result = General->Recovery(File, (FFolder.Path() / "small" / "photo.jpg").string());
    EXPECT_EQ(Result.Status, rsFailed);
    EXPECT_EQ(Result.ErrorCode, ENOSPC);
    // The count must give what really arrived, not what was asked for, so that a caller can tell
    // how much of the file exists.
    EXPECT_LT(Result.BytesWritten, 300000);
}

TEST_F(TRecoveryWriterTest, TargetsThatCannotBeMadeAreReportedAsFailures)
{
    std::ofstream(FFolder.Path() / "plain.txt") << "a file, not a folder";
    std::filesystem::create_directories(FFolder.Path() / "target");
    AddStreams();
    struct TCase
    {
        const char* Name;
        std::string Folder;
        TRecoveryTarget Target;
        int32_t ADSNumber;
        int32_t ErrorCode;
    };
    // The first case fails while the folder is made, because a part of its path is a plain file.
    // The second has a folder, but the file that should carry the stream is not there, and it must
    // not be created just for that.
    const TCase Cases[] = {
        {"a folder below a file",
         (FFolder.Path() / "plain.txt" / "sub").string(),
         {{}, "photo.jpg", {}, false},
         -1,
         ENOTDIR},
        {"a stream of a file never written",
         (FFolder.Path() / "target").string(),
         {{}, "photo.jpg", "Zone.Identifier", false},
         1,
         ENOENT},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TFile File = MakeFile("photo.jpg", 300000);
        TRecoveryFolder Folder(Case.Folder);
        const TRecoveryResult Result = General->Recovery(Folder, File, Case.Target, Case.ADSNumber, 26, 0, 0);
        EXPECT_EQ(Result.Status, rsFailed);
        EXPECT_EQ(Result.ErrorCode, Case.ErrorCode);
        // A failure that made nothing names no targets, so a later clean-up has nothing to remove
        // by mistake.
        EXPECT_TRUE(Result.Targets.empty());
    }
    EXPECT_TRUE(EntriesBelow(FFolder.Path() / "target").empty());
}

TEST_F(TRecoveryWriterTest, LinksInTheTargetFolderAreNeverFollowed)
{
    // Links someone left in the target folder, pointing outside it.
    const std::filesystem::path Outside = FFolder.Path() / "outside";
    const std::filesystem::path Target = FFolder.Path() / "target";
    std::filesystem::create_directories(Outside);
    std::filesystem::create_directories(Target);
    std::ofstream(Outside / "victim.txt") << "keep me";
    struct TCase
    {
        const char* Name;
        TRecoveryTarget RecoveryTarget;
        std::string Landed;
    };
    // A link in the place of a folder is stepped around with a numbered name even when replacing
    // is allowed. A link in the place of a file is stepped around too, or, with replacing allowed,
    // replaced itself by a regular file.
    const TCase Cases[] = {
        {"a folder name that is a link", {{"link"}, "f.txt", {}, true}, "link (2)/f.txt"},
        {"a file name that is a link", {{}, "out.txt", {}, false}, "out (2).txt"},
        {"a file name that is a link, replacing allowed", {{}, "out.txt", {}, true}, "out.txt"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case starts with fresh links, since the one before may have replaced them. Removing
        // the folder deletes the links themselves and not what they point to.
        std::filesystem::remove_all(Target);
        std::filesystem::create_directories(Target);
        std::filesystem::create_directory_symlink(Outside, Target / "link");
        std::filesystem::create_symlink(Outside / "victim.txt", Target / "out.txt");
        TRecoveryFolder Folder(Target.string());
        TFile File = MakeFile("x", 1000);
        const TRecoveryResult Result = General->Recovery(Folder, File, Case.RecoveryTarget);
        EXPECT_EQ(Result.Status, rsWhole);
        // symlink_status looks at the entry itself. A plain is_regular_file would follow a link to
        // the victim and accept it as the recovered file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(Target / Case.Landed)));
        EXPECT_EQ(ReadFile(Target / Case.Landed), DataOf(-1));
        EXPECT_EQ(EntriesBelow(Outside), std::set<std::string>{"victim.txt"});
        EXPECT_EQ(ReadFile(Outside / "victim.txt"), TBytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    }
}

// What a stopped recovery left goes again, found below the folder's descriptor; nothing the
// recovery did not write is ever removed, also when a folder was swapped for a link meanwhile.
TEST_F(TRecoveryWriterTest, OnlyWhatTheRecoveryWroteIsRemovedAgain)
{
    VELMORA_NEED_TOOL("getfattr");
    const std::filesystem::path Target = FFolder.Path() / "target";
    const std::filesystem::path Outside = FFolder.Path() / "outside";
    std::filesystem::create_directories(Target);
    std::filesystem::create_directories(Outside);
    std::ofstream(Target / "keep.txt") << "there before";
    // This plain file holds the name of the wanted folder, so the recovery has to use "docs (2)".
    // The removal must then go by the target in the result and not by the name that was asked for.
    std::ofstream(Target / "docs") << "a file where a folder is wanted";
    std::ofstream(Outside / "photo.jpg") << "outside";
    AddStreams();
    TRecoveryFolder Folder(Target.string());

    // A stop in the second chunk: the short file is there until it is removed.
    FCancelOnRead = 2;
    TFile File = MakeFile("photo.jpg", 300000);
    const TRecoveryResult Stopped = General->Recovery(Folder, File, {{"docs"}, "photo.jpg", {}, false});
    ASSERT_EQ(Stopped.Status, rsStopped);
    ASSERT_EQ(Stopped.Targets.size(), 1u);
    EXPECT_EQ(Stopped.Targets[0].Folders, std::vector<std::string>{"docs (2)"}) << "the folder name a file held";
    EXPECT_EQ(Stopped.Targets[0].Name, "photo.jpg");
    EXPECT_EQ(Stopped.Targets[0].Path, (Target / "docs (2)" / "photo.jpg").string());
    EXPECT_TRUE(Folder.Exists({"docs (2)"}, "photo.jpg"));
    EXPECT_FALSE(Folder.Exists({"docs (2)"}, "other.jpg"));
    EXPECT_FALSE(Folder.Exists({"missing"}, "photo.jpg"));
    // Exists asks only whether an entry is there: it also finds this file, which the recovery did
    // not write, so its answer is no permission to remove anything.
    EXPECT_TRUE(Folder.Exists({}, "docs"));

    // A stream written as an attribute goes as an attribute.
    FCancelOnRead = -1;
    // The stop flag stays cleared after a stopped recovery until someone sets it again; without
    // this the next one would stop as well.
    ContinueRecovery = true;
    const TRecoveryResult Whole = General->Recovery(Folder, File, {{}, "photo.jpg", {}, false});
    ASSERT_EQ(Whole.Status, rsWhole);
    const TRecoveryResult Streams = General->RecoveryAllADS(Folder, File, {{}, Whole.Name, {}, false});
    ASSERT_EQ(Streams.Targets.size(), 3u);
    ASSERT_EQ(Streams.Targets[0].Attribute, "user.Zone.Identifier");

    int32_t Error = 0;
    EXPECT_TRUE(Folder.RemoveWritten(Stopped.Targets[0], Error)) << Error;
    EXPECT_TRUE(Folder.RemoveWritten(Streams.Targets[0], Error)) << Error;
    EXPECT_TRUE(Folder.RemoveWritten(Stopped.Targets[0], Error)) << "gone already counts as gone";
    // A target filled in by hand is not enough: the folder object itself has to know the entry as
    // its own writing, and refuses any other with EPERM.
    TRecoveredTarget Before;
    Before.Name = "keep.txt";
    EXPECT_FALSE(Folder.RemoveWritten(Before, Error));
    EXPECT_EQ(Error, EPERM);
    TRecoveredTarget Parent;
    // The parent folder is a name like any other to a careless removal; it must be refused
    // although it exists.
    Parent.Name = "..";
    EXPECT_FALSE(Folder.RemoveWritten(Parent, Error));
    // The folder of a written file swapped for a link to another folder: the link is not followed.
    std::filesystem::rename(Target / "photo.jpg", Target / "moved.jpg");
    std::filesystem::create_directory(Target / "sub");
    std::filesystem::rename(Target / "moved.jpg", Target / "sub" / "photo.jpg");
    std::filesystem::rename(Target / "sub", Target / "sub2");
    // The name "sub/photo.jpg" now leads to a foreign file of the same name in the outside folder.
    // Following the link would delete that one, while the recovered file lies in "sub2".
    std::filesystem::create_directory_symlink(Outside, Target / "sub");
    TRecoveredTarget Swapped;
    Swapped.Folders = {"sub"};
    Swapped.Name = "photo.jpg";
    EXPECT_FALSE(Folder.RemoveWritten(Swapped, Error));

    // The folder "docs (2)" stays, as only the file in it was a target. The link "sub" is listed
    // but not entered, and the large stream keeps its place because only the main file was moved.
    EXPECT_EQ(EntriesBelow(Target), (std::set<std::string>{"keep.txt", "docs", "docs (2)", "sub", "sub2",
                                                           "sub2/photo.jpg", "photo.jpg:big"}));
    EXPECT_EQ(EntriesBelow(Outside), std::set<std::string>{"photo.jpg"});
    std::string Attributes;
    ASSERT_EQ(RunCommand("getfattr --absolute-names -d -m - " + Quoted((Target / "sub2" / "photo.jpg").string()),
                         &Attributes),
              0);
    // Attributes travel with the file through the renames, so the file in "sub2" shows what is
    // left: the one removed is gone, the other untouched.
    EXPECT_EQ(Attributes.find("Zone.Identifier"), std::string::npos) << Attributes;
    EXPECT_NE(Attributes.find("user.a_b"), std::string::npos) << "the other stream stays";
}

TEST_F(TRecoveryWriterTest, UnderSudoWhatTheRecoveryMakesBelongsToTheInvokingUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    // The variables are set before the folder object is made, because the folders "new" and
    // "target" must belong to the user too. The two numbers differ, so that a swap of user and
    // group shows, and need no account, since the kernel takes any number.
    setenv("SUDO_UID", "4242", 1);
    setenv("SUDO_GID", "4243", 1);
    AddStreams();
    TFile File = MakeFile("photo.jpg", 300000);
    {
        // The inner block ends the life of the folder object while both variables are still set;
        // only then are they removed.
        TRecoveryFolder Folder((FFolder.Path() / "new" / "target").string());
        const TRecoveryResult Main = General->Recovery(Folder, File, {{"a", "b"}, "photo.jpg", {}, false});
        General->RecoveryAllADS(Folder, File, {{"a", "b"}, Main.Name, {}, false});
    }
    unsetenv("SUDO_UID");
    unsetenv("SUDO_GID");
    // The list covers each kind of thing made: the two parts of the target path that were missing,
    // the folders below it, the file, and the stream stored beside it.
    for (const char* Made : {"new", "new/target", "new/target/a", "new/target/a/b", "new/target/a/b/photo.jpg",
                             "new/target/a/b/photo.jpg:big"}) {
        SCOPED_TRACE(Made);
        struct stat Status
        {};
        // lstat looks at the entry itself, so a link in one of these places could not pass with
        // the owner of what it points to.
        ASSERT_EQ(lstat((FFolder.Path() / Made).c_str(), &Status), 0);
        EXPECT_EQ(Status.st_uid, 4242u);
        EXPECT_EQ(Status.st_gid, 4243u);
    }
}

} // namespace
