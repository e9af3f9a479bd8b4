// Sector access: reads through both forms against dd, the 1 GiB limit, the end-of-drive retry,
// the fast refusal, routing by drive kind, the unreadable-sector reports, and LZNT1 expansion
// checked against data that ntfs-3g compressed. Dispatch to stand-in readers: the events,
// progress shares and stops of an analysis, and the file-data read. The recovery writer: chunks,
// stops, copies of candidate beginnings, numbered names, unreadable data, names from a disk.
#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Wraps a word in single quotes for the shell, which leaves every character inside them alone
// except the quote itself. A quote in the text closes the string, adds an escaped quote and opens
// the string again, so it's becomes 'it'\''s'. Paths and case names with spaces reach the commands
// as one argument.
std::string Quote(const std::string& AText)
{
    std::string Result = "'";
    for (char C : AText)
        Result += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Result + "'";
}

// A file that does not exist gives an empty result and no error. MakeFixture relies on this for a
// stamp not written yet; a test that compares a target's content should therefore also check its
// size or compare against data that is not empty.
TBytes ReadFile(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

// A file of ASize pseudo-random bytes.
void WriteImage(const std::filesystem::path& APath, int64_t ASize, uint64_t ASeed)
{
    // The sequence of this generator is fixed by the C++ standard, so one seed gives the same
    // image on each run and on each machine. The top eight bits of each 64-bit number become one
    // byte.
    std::mt19937_64 Random(ASeed);
    TBytes Data(static_cast<size_t>(ASize));
    for (uint8_t& Byte : Data)
        Byte = static_cast<uint8_t>(Random() >> 56);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // image is complete on disk before a caller registers it, reads it back or opens it for
    // changes.
    std::ofstream(APath, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), ASize);
}

bool AllZero(const uint8_t* AData, int64_t ALength)
{
    // Compares the range with itself shifted by one byte: when the first byte is zero and each
    // byte equals the one after it, all are zero. For four bytes, bytes 0 to 2 are compared with
    // bytes 1 to 3. A length of zero or less answers true without touching the pointer, which
    // callers use for an empty tail.
    return ALength <= 0 || (AData[0] == 0 && std::memcmp(AData, AData + 1, static_cast<size_t>(ALength - 1)) == 0);
}

// Builds a drive record that reads straight from an image file. The sector count is taken as given
// and never compared with the file, so a test can make a drive shorter or longer than its image.
// The first sector keeps the record's default, and callers overwrite the drive types to test other
// routes.
TDriveInfo MountedDrive(const std::string& APath, int32_t ABytesPerSector, int64_t ASectorsCount)
{
    TDriveInfo Drive;
    Drive.Drive = APath;
    Drive.DriveTypes = {dtMounted};
    Drive.BytesPerSector = ABytesPerSector;
    Drive.SectorsCount = ASectorsCount;
    return Drive;
}

class TSectorReadTest : public TEngineTest
{
protected:
    TTempDir FFolder;
};

// ---------------------------------------------------------------------------------------------
// Reads against dd
// ---------------------------------------------------------------------------------------------

TEST_F(TSectorReadTest, BothFormsEqualDdForAlignedAndUnalignedRanges)
{
    VELMORA_NEED_TOOL("dd");
    // 1,000,000 bytes: 1953 whole sectors of 512 bytes and 64 bytes of a last one; 244 whole
    // sectors of 4096 bytes and 576 bytes of a last one.
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    const int64_t ImageSize = 1000000;
    WriteImage(Image, ImageSize, 1);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));

    struct TCase
    {
        const char* Name;
        int32_t BytesPerSector;
        int64_t StartingSector;
        int64_t SectorCount;
    };
    // Sizes that follow from the image: ten sectors from 1950 hold 1950 to 1952 whole and 64 bytes
    // of 1953, so 1600 of 5120 bytes arrive. Ten 4096-byte sectors from 240 hold four whole ones
    // and 576 bytes, so 16,960 of 40,960 arrive. The whole image as 245 sectors asks for 1,003,520
    // bytes and gets 1,000,000.
    const TCase Cases[] = {
        {"start, aligned", 512, 0, 8},         {"start, one sector", 512, 0, 1},
        {"start, unaligned", 512, 3, 5},       {"middle, aligned", 512, 1024, 256},
        {"middle, unaligned", 512, 777, 33},   {"end, last whole sectors", 512, 1945, 8},
        {"end, past the end", 512, 1950, 10},  {"end, partial last sector", 512, 1953, 1},
        {"4096, start", 4096, 0, 2},           {"4096, middle unaligned", 4096, 101, 7},
        {"4096, past the end", 4096, 240, 10}, {"4096, whole image", 4096, 0, 245},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::string Expected;
        // With the same block size, skip and count, dd returns what the file holds of the range
        // and stops at its end. Its output is therefore the expected bytes, and the size of that
        // output is the expected return value of both read forms.
        ASSERT_EQ(RunCommand("dd if=" + Quote(Image.string()) + " bs=" + std::to_string(Case.BytesPerSector) +
                                 " skip=" + std::to_string(Case.StartingSector) +
                                 " count=" + std::to_string(Case.SectorCount) + " status=none",
                             &Expected),
                  0);
        const int64_t Length = Case.SectorCount * Case.BytesPerSector;
        // The checks below compare Expected.size() bytes and then look at Length minus that many.
        // This assertion keeps both inside the buffers.
        ASSERT_LE(static_cast<int64_t>(Expected.size()), Length);

        // Filled with 0xAA so that a part the read never touches is seen. In a buffer of zeros, a
        // read that forgot to clear the range past the end of the image would pass.
        TBytes ByKey(static_cast<size_t>(Length), 0xAA);
        const int32_t KeyResult = General->ReadSectors(Image.string(), Case.StartingSector, Case.SectorCount,
                                                       ByKey.data(), Case.BytesPerSector);
        // The division rounds down, so the drive ends before the partial last sector: 1953 sectors
        // of 512 bytes, numbered 0 to 1952. The case that reads sector 1953 thus lies past the
        // drive's stated end, and the form by drive record must still return the 64 bytes the
        // image has there.
        TDriveInfo Drive = MountedDrive(Image.string(), Case.BytesPerSector, ImageSize / Case.BytesPerSector);
        TBytes ByDrive(static_cast<size_t>(Length), 0xAA);
        const int32_t DriveResult =
            General->ReadSectors(&Drive, Case.StartingSector, Case.SectorCount, ByDrive.data(), true);

        // Both forms are held to the same three checks: the returned byte count, the bytes
        // themselves and zeros in the rest of the buffer.
        for (const auto& [Result, Buffer] : {std::pair{KeyResult, &ByKey}, std::pair{DriveResult, &ByDrive}}) {
            EXPECT_EQ(Result, static_cast<int32_t>(Expected.size()));
            EXPECT_EQ(std::memcmp(Buffer->data(), Expected.data(), Expected.size()), 0);
            EXPECT_TRUE(AllZero(Buffer->data() + Expected.size(), Length - static_cast<int64_t>(Expected.size())))
                << "the part past the end of the image is not zero";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The 1 GiB limit and the end of a drive
// ---------------------------------------------------------------------------------------------

TEST_F(TSectorReadTest, OneGibibyteIsReadAndOneSectorMoreIsRefusedWithoutReading)
{
    // A sparse image of 1 GiB and one sector, with marks in its first, last-but-one and last sector.
    const std::filesystem::path Image = FFolder.Path() / "big.bin";
    // 1,073,741,824 bytes are 2,097,152 sectors of 512. The count still fits the signed 32-bit
    // return value of ReadSectors, whose greatest value is 2,147,483,647.
    const int64_t OneGiB = 1073741824;
    {
        std::ofstream Stream(Image, std::ios::binary);
        const std::string Mark(512, 'M');
        Stream.write(Mark.data(), 512);
        // Seeking past the end before writing leaves a hole that reads as zeros, so the file takes
        // only a few blocks on disk. The 'L' sector is the last one inside the first GiB and the
        // 'X' sector the one just after it.
        Stream.seekp(OneGiB - 512);
        Stream.write(std::string(512, 'L').data(), 512);
        Stream.write(std::string(512, 'X').data(), 512);
    }
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    int64_t DeviceReads = 0;
    // The second hook is asked before a device read with the path, the byte offset and the byte
    // length. Returning true lets the read go on; other tests return false to make it fail. Here
    // it only counts, which shows whether a request got as far as the device.
    General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t, int64_t) {
                                 ++DeviceReads;
                                 return true;
                             }});

    std::unique_ptr<uint8_t[]> Buffer(new uint8_t[OneGiB + 512]);
    std::memset(Buffer.get(), 0xAA, OneGiB + 512);
    // 2,097,153 sectors are 1,073,742,336 bytes, one sector over the limit. The request must
    // return 0 without asking the device once, and it must still overwrite the 0xAA filling with
    // zeros.
    EXPECT_EQ(General->ReadSectors(Image.string(), 0, 2097153, Buffer.get(), 512), 0);
    EXPECT_EQ(DeviceReads, 0);
    EXPECT_TRUE(AllZero(Buffer.get(), OneGiB + 512)) << "a refused request leaves zeros";

    // Exactly the limit is accepted. The marks at both ends of the buffer show that the first and
    // the last sector landed where they belong, whatever pieces the read was made in.
    EXPECT_EQ(General->ReadSectors(Image.string(), 0, 2097152, Buffer.get(), 512), OneGiB);
    EXPECT_GT(DeviceReads, 0);
    EXPECT_EQ(Buffer[0], 'M');
    EXPECT_EQ(Buffer[OneGiB - 1], 'L');

    // A drive of 1000 sectors read from sector 990 for more than 1 GiB: the device refuses, and
    // the ten sectors inside the drive are read again on their own.
    TDriveInfo Drive = MountedDrive(Image.string(), 512, 1000);
    std::memset(Buffer.get(), 0xAA, OneGiB + 512);
    TReadStatus Status;
    // Of the 2,097,153 sectors asked for, ten lie inside the drive (990 to 999), so 5120 bytes are
    // delivered. The rest, from sector 1000 on, is reported as one unreadable range of 2,097,153 -
    // 10 = 2,097,143 sectors.
    EXPECT_EQ(General->ReadSectors(&Drive, 990, 2097153, Buffer.get(), true, &Status), 10 * 512);
    EXPECT_TRUE(AllZero(Buffer.get(), OneGiB + 512)) << "sectors 990..999 of the image are zeros";
    EXPECT_EQ(Status.Unreadable, (std::vector<TSectorRange>{{1000, 2097143}}));
}

TEST_F(TSectorReadTest, ReadPastTheEndOfADriveDeliversTheSectorsInside)
{
    // The image has 1010 sectors, the drive 1000; the device fails every request that reaches
    // past sector 999, as a disk does past its end.
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    // The image goes on for ten sectors after the drive's end, so random bytes lie there. The
    // zeros expected in the second half of the buffer can then come only from the failed part of
    // the request, not from a file that ended.
    WriteImage(Image, 1010 * 512, 2);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    const TBytes Data = ReadFile(Image);
    std::vector<std::pair<int64_t, int64_t>> Requests;
    General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t AOffset, int64_t ALength) {
                                 Requests.emplace_back(AOffset / 512, ALength / 512);
                                 // The request for sectors 990 to 1009 ends at sector 1010 and
                                 // fails as a whole. One for 990 to 999 ends exactly at byte
                                 // 512,000 and is served. A device error gives no part of a
                                 // request, so the sectors inside must be asked for again.
                                 return AOffset + ALength <= 1000 * 512;
                             }});
    TDriveInfo Drive = MountedDrive(Image.string(), 512, 1000);
    TBytes Buffer(20 * 512, 0xAA);
    TReadStatus Status;
    EXPECT_EQ(General->ReadSectors(&Drive, 990, 20, Buffer.data(), true, &Status), 10 * 512);
    EXPECT_EQ(std::memcmp(Buffer.data(), Data.data() + 990 * 512, 10 * 512), 0);
    EXPECT_TRUE(AllZero(Buffer.data() + 10 * 512, 10 * 512));
    EXPECT_EQ(Status.Unreadable, (std::vector<TSectorRange>{{1000, 10}}));
    // Checks how the ten sectors were obtained: one request of exactly (990, 10) must be among
    // those the device saw. The returned bytes alone would not show that the repeated read was cut
    // at the drive's end.
    EXPECT_NE(std::find(Requests.begin(), Requests.end(), std::pair<int64_t, int64_t>{990, 10}), Requests.end())
        << "sectors 990..999 were never asked for on their own";
}

// ---------------------------------------------------------------------------------------------
// Fast refusal
// ---------------------------------------------------------------------------------------------

TEST_F(TSectorReadTest, AReadPastTheEndAfterAFailureIsRefusedAtOnceWithZeros)
{
    // Drive D has 4000 sectors on an image of 4096; its read at sector 5000 fails.
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    WriteImage(Image, 4096 * 512, 3);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    const TBytes Data = ReadFile(Image);
    int64_t DeviceReads = 0;
    General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t, int64_t) {
                                 ++DeviceReads;
                                 return true;
                             }});
    TDriveInfo D = MountedDrive(Image.string(), 512, 4000);
    // Copied before D has failed, so it has the same path and size but no failure behind it. The
    // last case expects a read through it to reach the device, which ties the fast refusal to the
    // drive record and not to the path.
    TDriveInfo Other = D;
    TBytes Buffer(8 * 512, 0xAA);
    // The hook lets this read through, but sector 5000 is also past the 4096 sectors of the image,
    // so nothing can be delivered. The first read past the end does go to the device; only later
    // ones may be refused without asking it.
    ASSERT_EQ(General->ReadSectors(&D, 5000, 8, Buffer.data(), true), 0);
    ASSERT_GT(DeviceReads, 0);

    struct TCase
    {
        const char* Name;
        TDriveInfo* Drive;
        int64_t StartingSector;
        bool Refused;
        int32_t Expected;
    };
    // With the failure at sector 5000 of a 4000-sector drive, 6000 and 5000 itself are refused
    // without a device read. Sector 4500 is past the end but before the failed one, so the device
    // is asked and delivers nothing. Sector 100 must be read normally, the earlier failure
    // notwithstanding.
    const TCase Cases[] = {
        {"past the end, after the failed sector", &D, 6000, true, 0},   {"at the failed sector", &D, 5000, true, 0},
        {"past the end, before the failed sector", &D, 4500, false, 0}, {"inside the drive", &D, 100, false, 8 * 512},
        {"another drive record, past the end", &Other, 6000, false, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Every case but the last read of D fails again at its own sector; restore the failure.
        General->ReadSectors(&D, 5000, 8, Buffer.data(), true);
        // Reset after the restoring read above, whose own device reads must not count towards the
        // case.
        DeviceReads = 0;
        std::fill(Buffer.begin(), Buffer.end(), 0xAA);
        EXPECT_EQ(General->ReadSectors(Case.Drive, Case.StartingSector, 8, Buffer.data(), true), Case.Expected);
        // Holds in both directions: a refused read must not reach the device, and a read that is
        // not refused must reach it, even when both return 0.
        EXPECT_EQ(DeviceReads == 0, Case.Refused);
        if (Case.Expected > 0) {
            EXPECT_EQ(std::memcmp(Buffer.data(), Data.data() + Case.StartingSector * 512, 8 * 512), 0);
        } else {
            EXPECT_TRUE(AllZero(Buffer.data(), 8 * 512)) << "a failed read leaves zeros";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Routing by drive kind
// ---------------------------------------------------------------------------------------------

TEST_F(TSectorReadTest, DrivesOfContainerKindsGoToTheirLayers)
{
    // The drives have no members, so a read that reaches a layer fails; a read that reaches the
    // device delivers the image's sectors.
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    WriteImage(Image, 64 * 512, 4);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    const TBytes Data = ReadFile(Image);

    struct TCase
    {
        const char* Name;
        TDriveTypes Types;
        bool VMOnLVM;
        bool CheckSystem;
        bool ReachesDevice;
    };
    // Types is the whole list of kinds a drive has, in order. RAID, X-RAID, Storage Spaces, LVM
    // and VM kinds go to a layer with or without CheckSystem, while a RAID-Z member is read from
    // its device like a plain disk. The last case has two layer kinds at once and must still not
    // touch the device.
    const TCase Cases[] = {
        {"plain drive", {}, false, true, true},
        {"physical", {dtPhysical}, false, true, true},
        {"mounted image", {dtMounted}, false, true, true},
        {"RAID-Z member", {dtRaidZ, dtPhysical}, false, true, true},
        {"RAID", {dtRaid, dtPhysical}, false, true, false},
        // The Drive of an array, X-RAID or LVM drive is a name: their own sectors are their
        // layer's too.
        {"RAID, own sectors", {dtRaid, dtPhysical}, false, false, false},
        {"X-RAID", {dtXRaid}, false, true, false},
        {"X-RAID, own sectors", {dtXRaid}, false, false, false},
        {"Storage Spaces", {dtWSS}, false, true, false},
        {"Storage Spaces, own sectors", {dtWSS}, false, false, false},
        {"LVM", {dtLVM}, false, true, false},
        {"LVM, own sectors", {dtLVM}, false, false, false},
        // Marked as holding a VM disk without being a VM drive: still its layer, never its name.
        {"LVM holding a VM disk, not yet a VM drive", {dtLVM}, true, true, false},
        {"LVM holding a VM disk, not yet a VM drive, own sectors", {dtLVM}, true, false, false},
        {"LVM holding a VM disk", {dtLVM, dtVM}, true, true, false},
        {"VM disk, own sectors", {dtVM}, false, false, false},
        {"X-RAID before RAID", {dtXRaid, dtRaid}, false, true, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TDriveInfo Drive = MountedDrive(Image.string(), 512, 64);
        // Only the kinds change; the drive's path stays that of the registered image. If a
        // container drive were wrongly sent to the device, the read would succeed with the image's
        // bytes, and the checks for zeros and for the unreadable range would catch it.
        Drive.DriveTypes = Case.Types;
        Drive.LVMInfo.IsVMOnLVM = Case.VMOnLVM;
        TBytes Buffer(4 * 512, 0xAA);
        TReadStatus Status;
        const int32_t Result = General->ReadSectors(&Drive, 8, 4, Buffer.data(), Case.CheckSystem, &Status);
        if (Case.ReachesDevice) {
            EXPECT_EQ(Result, 4 * 512);
            EXPECT_EQ(std::memcmp(Buffer.data(), Data.data() + 8 * 512, 4 * 512), 0);
            EXPECT_TRUE(Status.Unreadable.empty());
        } else {
            // A layer without members may answer 0 or a negative number, and the test takes
            // either. What it fixes is the rest of the contract: the buffer is cleared and the
            // whole request, sectors 8 to 11, is reported as unreadable.
            EXPECT_LE(Result, 0);
            EXPECT_TRUE(AllZero(Buffer.data(), 4 * 512));
            EXPECT_EQ(Status.Unreadable, (std::vector<TSectorRange>{{8, 4}}));
        }
    }
}

TEST_F(TSectorReadTest, SectorSizeOfAVolumeComesFromItsDisk)
{
    // A volume without a sector size of its own reads in the sectors of the disk that lists it.
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    WriteImage(Image, 64 * 4096, 5);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    const TBytes Data = ReadFile(Image);
    TDriveInfo Disk = MountedDrive(Image.string(), 4096, 64);
    Disk.DriveTypes = {dtPhysical};
    // Volumes holds positions in Drives->List. The volume is the second entry of the list built
    // below, so its number is 1; changing the order there needs a change here.
    Disk.Volumes = {1};
    TDriveInfo Volume = MountedDrive(Image.string(), 0, 64);
    Volume.DriveTypes = {dtVolume};
    Drives->List = {Disk, Volume};
    TBytes Buffer(2 * 4096, 0xAA);
    // The size comes from the disk through the list, so the record passed is the one in the list
    // and not the local copy. Sector 3 must mean byte 12,288 and two sectors 8192 bytes.
    EXPECT_EQ(General->ReadSectors(&Drives->List[1], 3, 2, Buffer.data(), true), 2 * 4096);
    EXPECT_EQ(std::memcmp(Buffer.data(), Data.data() + 3 * 4096, 2 * 4096), 0);
}

// ---------------------------------------------------------------------------------------------
// Unreadable sectors reach the outermost caller
// ---------------------------------------------------------------------------------------------

TEST_F(TSectorReadTest, AScopeSeesWhatEachOutermostReadLeftUnread)
{
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    WriteImage(Image, 64 * 512, 6);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    // Sectors 20 and 21 cannot be read.
    General->SetDeviceHooks({nullptr, [](const std::string&, int64_t AOffset, int64_t ALength) {
                                 return AOffset + ALength <= 20 * 512 || AOffset >= 22 * 512;
                             }});
    TDriveInfo Mounted = MountedDrive(Image.string(), 512, 64);
    TDriveInfo Array = MountedDrive("RAID 5", 512, 64);
    Array.DriveTypes = {dtRaid, dtPhysical};
    TBytes Buffer(32 * 512);

    // The scopes nest on purpose: a read made while Inner is open is also seen by Outer. Outer
    // ends with two entries from three reads, since the clean read of sectors 0 to 7 in the middle
    // adds none.
    TReadErrorScope Outer;
    {
        TReadErrorScope Inner;
        EXPECT_EQ(General->ReadSectors(&Mounted, 16, 16, Buffer.data(), true), 14 * 512);
        EXPECT_EQ(Inner.Entries().size(), 1u) << "the device read inside the drive read is not reported again";
        EXPECT_EQ(Inner.UnreadableCount(), 2);
    }
    EXPECT_EQ(General->ReadSectors(Image.string(), 0, 8, Buffer.data(), 512), 8 * 512);
    // The array has no members, so nothing of it can be read and all four sectors are reported.
    // The entry carries the drive's own name, RAID 5, because the request was made for the array
    // and not for a device path.
    EXPECT_EQ(General->ReadSectors(&Array, 0, 4, Buffer.data(), true), 0);

    ASSERT_EQ(Outer.Entries().size(), 2u);
    EXPECT_EQ(Outer.Entries()[0].Drive, Image.string());
    EXPECT_EQ(Outer.Entries()[0].Range, (TSectorRange{20, 2}));
    EXPECT_EQ(Outer.Entries()[1].Drive, "RAID 5");
    EXPECT_EQ(Outer.Entries()[1].Range, (TSectorRange{0, 4}));
}

// ---------------------------------------------------------------------------------------------
// LZNT1
// ---------------------------------------------------------------------------------------------

class TDecompressTest : public TEngineTest
{};

TBytes Bytes(std::initializer_list<int> AValues)
{
    TBytes Result;
    for (int Value : AValues)
        Result.push_back(static_cast<uint8_t>(Value));
    return Result;
}

// Copies the characters without a terminating zero. Data that needs one, such as the text of the
// published example, gets it added separately.
TBytes Text(const std::string& AText)
{
    return TBytes(AText.begin(), AText.end());
}

TBytes Concat(std::initializer_list<TBytes> AParts)
{
    TBytes Result;
    for (const TBytes& Part : AParts)
        Result.insert(Result.end(), Part.begin(), Part.end());
    return Result;
}

// Each stream is expanded on its own against a unit size, which is the most output allowed. A
// stream either gives exactly the expected bytes or is rejected as a whole with an empty result;
// the cases ask for no half-expanded output.
TEST_F(TDecompressTest, HandMadeStreams)
{
    // The example of the LZNT1 description ([MS-XCA] 3.3): one compressed chunk of 59 bytes
    // holding a 142-byte text with its terminating zero.
    const TBytes Example =
        Bytes({0x38, 0xb0, 0x88, 0x46, 0x23, 0x20, 0x00, 0x20, 0x47, 0x20, 0x41, 0x00, 0x10, 0xa2, 0x47,
               0x01, 0xa0, 0x45, 0x20, 0x44, 0x00, 0x08, 0x45, 0x01, 0x50, 0x79, 0x00, 0xc0, 0x45, 0x20,
               0x05, 0x24, 0x13, 0x88, 0x05, 0xb4, 0x02, 0x4a, 0x44, 0xef, 0x03, 0x58, 0x02, 0x8c, 0x09,
               0x16, 0x01, 0x48, 0x45, 0x00, 0xbe, 0x00, 0x9e, 0x00, 0x04, 0x01, 0x18, 0x90, 0x00});
    TBytes ExampleText = Text("F# F# G A A G F# E D D E F# F# E E F# F# G A A G F# E D D E F# E D D E E F# D E "
                              "F# G F# D E F# G F# E D E A F# F# G A A G F# E D D E F# E D D");
    ExampleText.push_back(0);
    // An uncompressed chunk (header 0x3000 | length - 1) of ten bytes.
    const TBytes Plain = Concat({Bytes({0x09, 0x30}), Text("0123456789")});
    // A compressed chunk: flag 0b10, literal 'x', then a back-reference of displacement 1 and
    // length 10 (token 0x0007: 4 displacement bits, 12 length bits) that copies its own output.
    const TBytes Run = Bytes({0x03, 0xB0, 0x02, 'x', 0x07, 0x00});

    struct TCase
    {
        const char* Name;
        TBytes Input;
        // The room for the output in bytes. It need not be a multiple of 4096, which the 4100 and
        // 8-byte cases use to make a chunk not fit.
        uint32_t UnitSize;
        bool Expanded;
        // Left empty for streams that must be rejected and not compared for them.
        TBytes Output;
    };
    // Worked numbers: a chunk that is followed by another fills 4096 bytes of output, so the ten
    // digits get 4086 zeros. In a unit of 4100 bytes four bytes then remain, too few for the
    // eleven of the second chunk. Token 0x1007 asks for displacement 2 with one byte written.
    // Header 0xB010 announces 17 bytes of data where three follow.
    const TCase Cases[] = {
        {"the published example", Example, 4096, true, ExampleText},
        {"an uncompressed chunk", Plain, 4096, true, Text("0123456789")},
        {"a back-reference into its own output", Run, 4096, true, Text("xxxxxxxxxxx")},
        {"zeros after the data end it", Concat({Run, Bytes({0, 0, 0x41, 0x42})}), 4096, true, Text("xxxxxxxxxxx")},
        {"a short chunk before another ends in zeros", Concat({Plain, Run}), 8192, true,
         Concat({Text("0123456789"), TBytes(4086, 0), Text("xxxxxxxxxxx")})},
        {"chunks after a full unit are slack", Concat({Plain, Run}), 4096, true,
         Concat({Text("0123456789"), TBytes(4086, 0)})},
        {"a chunk that does not fit the unit", Concat({Plain, Run}), 4100, false, {}},
        {"a back-reference as the first token", Bytes({0x02, 0xB0, 0x01, 0x07, 0x00}), 4096, false, {}},
        {"a back-reference before the start", Bytes({0x03, 0xB0, 0x02, 'x', 0x07, 0x10}), 4096, false, {}},
        {"a back-reference cut in half", Bytes({0x02, 0xB0, 0x02, 'x', 0x07}), 4096, false, {}},
        {"a chunk longer than the data", Bytes({0x10, 0xB0, 0x00, 'a', 'b'}), 4096, false, {}},
        {"output larger than the unit", Run, 8, false, {}},
        {"a zero header first: no data", Concat({Bytes({0, 0}), Run}), 4096, false, {}},
        {"a single byte", Bytes({0x41}), 4096, false, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Both input and output: it goes in as the length of the compressed data and comes back as
        // the length of the expanded data. On failure it keeps its value, so each case starts from
        // a fresh copy.
        uint32_t Size = static_cast<uint32_t>(Case.Input.size());
        const TBytes Result = General->DecompressMemory(Case.Input.data(), Size, Case.UnitSize);
        if (Case.Expanded) {
            EXPECT_EQ(Result, Case.Output);
            EXPECT_EQ(Size, Case.Output.size());
        } else {
            EXPECT_TRUE(Result.empty());
            EXPECT_EQ(Size, Case.Input.size()) << "a failed expansion leaves the size alone";
        }
    }
}

// One non-resident $DATA of a file on the fixture image: its size, its compression unit in
// clusters and the cluster of each of its virtual clusters (-1 for a hole).
struct TCompressedFile
{
    // The path below the comp folder of the volume, which is also the path below the folder of
    // source files it is compared with.
    std::string Name;
    // The file's record number as the text fls printed, kept as text because it only goes into
    // command lines.
    std::string Record;
    int64_t Size = 0;
    // A count of clusters, not the exponent that the volume stores; it is above 1 only for a file
    // with compression.
    int64_t UnitClusters = 0;
    // The index is the virtual cluster number, so a file's unit U begins at U * UnitClusters.
    // Holes must take their places in the list, or all clusters after them would shift.
    std::vector<int64_t> Clusters;
};

// The images are made once per program, for clusters of 4096 and of 512 bytes.
struct TNTFSFixture
{
    std::filesystem::path Image;
    // The files as they were before they were copied to the volume. The expanded data is compared
    // with these.
    std::filesystem::path Source;
    int64_t ClusterSize = 0;
    std::vector<TCompressedFile> Files;
    // Not empty when the image could not be made on this machine; the other fields are then not
    // filled and the test is skipped with this text.
    std::string SkipReason;
};

// The decimal number that follows ALabel in AText, 0 when there is none.
int64_t NumberAfter(const std::string& AText, const std::string& ALabel)
{
    // Reading stops at the first character that is not part of the number, and spaces before it
    // are skipped. A label without a number also gives 0, so callers that need a real value check
    // it, as the test does with the cluster size.
    const size_t Found = AText.find(ALabel);
    if (Found == std::string::npos)
        return 0;
    std::istringstream Stream(AText.substr(Found + ALabel.size()));
    int64_t Value = 0;
    Stream >> Value;
    return Value;
}

// Makes or reuses the image under a lock, then reads its layout with outside tools: ntfsinfo for
// the cluster size and the runs, fls for the list of files. The engine's own NTFS code takes no
// part, so an error there cannot hide itself. Failures throw; a machine that cannot make the image
// gets a SkipReason.
TNTFSFixture MakeFixture(int32_t ACluster)
{
    TNTFSFixture Fixture;
    const std::filesystem::path Folder = FixtureImageDir() / ("ntfs-compressed-" + std::to_string(ACluster));
    std::filesystem::create_directories(Folder);
    Fixture.Image = Folder / "comp.img";
    Fixture.Source = Folder / "src";
    const std::filesystem::path Script = SourceDir() / "tests" / "fixtures" / "ntfs-compressed.sh";
    // Test programs run in parallel: one makes the image, the others wait and use it. The stamp
    // holds the script that made it.
    const int Lock = open((Folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (Lock < 0 || flock(Lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock the fixture folder");
    // The stamp is the full text of the script, so any edit of the script makes the stamp differ
    // and the image is made anew. A stamp without an image also leads to a new one.
    const TBytes Stamp = ReadFile(Script);
    if (ReadFile(Folder / "stamp") != Stamp || !std::filesystem::exists(Fixture.Image)) {
        // Removed before the script starts and written again only after it succeeded. A run that
        // is interrupted or fails half way leaves no stamp that would vouch for an unfinished
        // image.
        std::filesystem::remove(Folder / "stamp");
        std::string Output;
        const int Status = RunCommand(Quote(Script.string()) + " " + Quote(Fixture.Image.string()) + " " +
                                          Quote(Fixture.Source.string()) + " " + std::to_string(ACluster) + " 2>&1",
                                      &Output);
        // Exit code 77 means that the script cannot do its work here, and its output says why. No
        // stamp is written, so the next program tries again. The lock is given up on this way out
        // as on the others.
        if (Status == 77) {
            close(Lock);
            Fixture.SkipReason = Output;
            return Fixture;
        }
        if (Status != 0) {
            close(Lock);
            throw std::runtime_error("the fixture script failed: " + Output);
        }
        std::ofstream(Folder / "stamp", std::ios::binary)
            .write(reinterpret_cast<const char*>(Stamp.data()), static_cast<std::streamsize>(Stamp.size()));
    }
    // The stamp's stream was a temporary and is already closed, so a program that now gets the
    // lock sees a complete stamp and uses the image. What follows only reads the image and needs
    // no lock.
    close(Lock);

    std::string Info;
    RunCommand("ntfsinfo -m " + Quote(Fixture.Image.string()), &Info);
    Fixture.ClusterSize = NumberAfter(Info, "Cluster Size:");

    std::string Listing;
    RunCommand("fls -f ntfs -r -p " + Quote(Fixture.Image.string()), &Listing);
    std::istringstream Lines(Listing);
    std::string Line;
    while (std::getline(Lines, Line)) {
        // r/r 65-128-2:<TAB>comp/a.bin
        const size_t Tab = Line.find('\t');
        const size_t Dash = Line.find('-');
        // Keeps regular files below comp/ whose attribute type is 128, which is $DATA. The test of
        // the dash position comes last, after the line is known to have the form of a file entry.
        // Folders, other attributes and the system files of the volume fall out here.
        if (Line.rfind("r/r ", 0) != 0 || Tab == std::string::npos || Line.compare(Tab + 1, 5, "comp/") != 0 ||
            Line.compare(Dash, 5, "-128-") != 0)
            continue;
        TCompressedFile File;
        // Skips the tab and the five characters of "comp/". For the example line the name is a.bin
        // and the record, between "r/r " and the first dash, is 65.
        File.Name = Line.substr(Tab + 6);
        File.Record = Line.substr(4, Dash - 4);
        std::string Dump;
        RunCommand("ntfsinfo -i " + File.Record + " -v " + Quote(Fixture.Image.string()), &Dump);
        const size_t Begin = Dump.find("Dumping attribute $DATA");
        // Cuts out the part of the dump that describes $DATA. Other attributes print the same
        // labels, and NumberAfter takes the first match, so searching the whole dump could pick up
        // a number of another attribute.
        const std::string Data = Dump.substr(Begin, Dump.find("Total runs", Begin) - Begin);
        File.Size = NumberAfter(Data, "Data size:");
        // The volume stores the unit as a power of two: 4 means 16 clusters. Without compression
        // the value is 0 and the unit becomes one cluster, which the test refuses with its check
        // for more than one.
        File.UnitClusters = int64_t(1) << NumberAfter(Data, "Compression unit:");
        // Run lines: VCN, LCN or <HOLE>, length, in hexadecimal.
        std::istringstream Runs(Data.substr(Data.find("Runlist:")));
        std::string RunLine;
        // Drops the rest of the line that holds the label, so the loop begins with the line after
        // it.
        std::getline(Runs, RunLine);
        while (std::getline(Runs, RunLine)) {
            std::istringstream Fields(RunLine);
            std::string Vcn, Lcn, Length;
            // Lines that are not runs, such as column titles, have no hexadecimal number in the
            // first field and are passed over.
            if (!(Fields >> Vcn >> Lcn >> Length) || Vcn.rfind("0x", 0) != 0)
                continue;
            const bool Hole = Lcn == "<HOLE>";
            // One entry is added per cluster. A run with LCN 0x64 and length 0x3 adds 100, 101 and
            // 102; a hole of the same length adds -1 three times. The runs are taken in the order
            // printed, so the list stays indexed by virtual cluster.
            const int64_t First = Hole ? -1 : std::stoll(Lcn, nullptr, 16);
            for (int64_t J = 0; J < std::stoll(Length, nullptr, 16); ++J)
                File.Clusters.push_back(Hole ? -1 : First + J);
        }
        Fixture.Files.push_back(File);
    }
    return Fixture;
}

const TNTFSFixture& Fixture(int32_t ACluster)
{
    // References into a std::map stay valid when other entries are added, so both cluster sizes
    // can be handed out by reference. The right side of the assignment is evaluated first, so a
    // MakeFixture that throws leaves no empty entry and the next call tries again.
    static std::map<int32_t, TNTFSFixture> Made;
    if (Made.count(ACluster) == 0)
        Made[ACluster] = MakeFixture(ACluster);
    return Made[ACluster];
}

// Expands to several statements and declares Name in the scope of the caller, so it must stand by
// itself at the start of a test body and not under an if. GTEST_SKIP returns from the function it
// is in, which is why this is a macro and not a function. The caller's semicolon ends the last
// statement.
#define VELMORA_NEED_NTFS_FIXTURE(Cluster, Name)                                                                       \
    VELMORA_NEED_TOOL("mkntfs");                                                                                       \
    VELMORA_NEED_TOOL("ntfs-3g");                                                                                      \
    VELMORA_NEED_TOOL("setfattr");                                                                                     \
    VELMORA_NEED_TOOL("ntfsinfo");                                                                                     \
    VELMORA_NEED_TOOL("fls");                                                                                          \
    VELMORA_NEED_TOOL("icat");                                                                                         \
    const TNTFSFixture& Name = Fixture(Cluster);                                                                       \
    if (!Name.SkipReason.empty())                                                                                      \
    GTEST_SKIP() << Name.SkipReason

// The bytes of the clusters, read through the device read.
TBytes ReadClusters(const TNTFSFixture& AFixture, const std::vector<int64_t>& AClusters)
{
    // Eight sectors for clusters of 4096 bytes and one for clusters of 512. Cluster C begins at
    // sector C times this number, as the volume begins at the first byte of the image. Holes have
    // no place on the volume, so callers must not pass -1.
    const int64_t SectorsPerCluster = AFixture.ClusterSize / 512;
    TBytes Result(AClusters.size() * AFixture.ClusterSize);
    for (size_t J = 0; J < AClusters.size(); ++J) {
        EXPECT_EQ(General->ReadSectors(AFixture.Image.string(), AClusters[J] * SectorsPerCluster, SectorsPerCluster,
                                       Result.data() + J * AFixture.ClusterSize, 512),
                  AFixture.ClusterSize);
    }
    return Result;
}

// The compressed clusters of unit AUnit: its allocated clusters when a hole ends it, else empty.
std::vector<int64_t> CompressedUnit(const TCompressedFile& AFile, size_t AUnit)
{
    // A unit that was compressed saves at least one cluster and shows it as a hole at its end.
    // With units of 16 clusters, five allocated and eleven holes give the five; sixteen allocated
    // mean data stored as it is, and a unit that begins with a hole is all zeros. The last two
    // give an empty list.
    const size_t First = AUnit * AFile.UnitClusters;
    // The last unit of a file may have fewer entries than a whole unit, so the end is taken from
    // the list when that comes first. AUnit must lie within the file, or there is no entry to look
    // at.
    const size_t Last = std::min(AFile.Clusters.size(), First + AFile.UnitClusters) - 1;
    if (AFile.Clusters[First] < 0 || AFile.Clusters[Last] >= 0)
        return {};
    std::vector<int64_t> Result;
    for (size_t J = First; J <= Last && AFile.Clusters[J] >= 0; ++J)
        Result.push_back(AFile.Clusters[J]);
    return Result;
}

class TNTFSCompressedTest : public TEngineTest, public ::testing::WithParamInterface<int32_t>
{};

// Rebuilds each file unit by unit from raw clusters, expanding the compressed units, and compares
// the result with two independent sources: the file that was copied in and what icat reads from
// the image.
TEST_P(TNTFSCompressedTest, UnitsThatNtfs3gCompressedExpandToTheFilesThatWentIn)
{
    VELMORA_NEED_NTFS_FIXTURE(GetParam(), Image);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.Image.string()));
    ASSERT_GT(Image.ClusterSize, 0);
    // The number of files the fixture script puts into comp. A listing that was cut short or
    // parsed wrongly fails here and does not pass with fewer files tested.
    ASSERT_EQ(Image.Files.size(), 6u);
    int32_t CompressedUnits = 0;
    for (const TCompressedFile& File : Image.Files) {
        SCOPED_TRACE(File.Name);
        ASSERT_GT(File.UnitClusters, 1);
        const int64_t UnitSize = File.UnitClusters * Image.ClusterSize;
        // Rounded up, so that a short last unit is counted: 33 clusters in units of 16 make three
        // units.
        const size_t Units = (File.Clusters.size() + File.UnitClusters - 1) / File.UnitClusters;
        TBytes Stream;
        for (size_t Unit = 0; Unit < Units; ++Unit) {
            const std::vector<int64_t> Compressed = CompressedUnit(File, Unit);
            if (Compressed.empty()) {
                // A unit stored as it is, or a hole of zeros.
                for (size_t J = Unit * File.UnitClusters;
                     J < std::min(File.Clusters.size(), (Unit + 1) * File.UnitClusters); ++J) {
                    // Holes are filled in here and never handed to ReadClusters. Stored clusters
                    // are copied one by one, so a unit that is a mix of both also comes out right.
                    const TBytes Cluster =
                        File.Clusters[J] < 0 ? TBytes(Image.ClusterSize, 0) : ReadClusters(Image, {File.Clusters[J]});
                    Stream.insert(Stream.end(), Cluster.begin(), Cluster.end());
                }
                continue;
            }
            const TBytes Packed = ReadClusters(Image, Compressed);
            uint32_t Size = static_cast<uint32_t>(Packed.size());
            const TBytes Expanded = General->DecompressMemory(Packed.data(), Size, static_cast<uint32_t>(UnitSize));
            ASSERT_FALSE(Expanded.empty()) << "unit " << Unit;
            EXPECT_EQ(Size, Expanded.size());
            // The units are put one after another, so a unit that came out short would move all
            // data behind it. Only the last unit may be shorter than UnitSize.
            if (Unit + 1 < Units) {
                EXPECT_EQ(static_cast<int64_t>(Expanded.size()), UnitSize) << "a unit inside the file is whole";
            }
            Stream.insert(Stream.end(), Expanded.begin(), Expanded.end());
            ++CompressedUnits;
        }
        // Must come before the resize: a stream that is too short would be filled with zeros
        // there, and a loss at the end of a file that ends in zeros would go unseen.
        ASSERT_GE(static_cast<int64_t>(Stream.size()), File.Size);
        // Cuts off what lies between the file's size and the end of its last cluster or unit,
        // which is not file data.
        Stream.resize(File.Size);
        EXPECT_EQ(Stream, ReadFile(Image.Source / File.Name));
        std::string ByIcat;
        EXPECT_EQ(RunCommand("icat -f ntfs " + Quote(Image.Image.string()) + " " + File.Record, &ByIcat), 0);
        EXPECT_TRUE(TBytes(ByIcat.begin(), ByIcat.end()) == Stream) << "sleuthkit reads it differently";
    }
    // text, runs of 'A', the last unit of the random data, the text units of the mix, the small file.
    EXPECT_GE(CompressedUnits, 8);
}

TEST_P(TNTFSCompressedTest, ACorruptedUnitIsRejected)
{
    VELMORA_NEED_NTFS_FIXTURE(GetParam(), Image);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.Image.string()));
    const auto Text = std::find_if(Image.Files.begin(), Image.Files.end(),
                                   [](const TCompressedFile& F) { return F.Name == "text.txt"; });
    ASSERT_NE(Text, Image.Files.end());
    // The first unit of text.txt serves as the sample to damage. It must be compressed and a whole
    // unit, which the last part of the test uses when it expects exactly UnitSize bytes.
    const std::vector<int64_t> Compressed = CompressedUnit(*Text, 0);
    ASSERT_FALSE(Compressed.empty()) << "the first unit of the text is compressed";
    const TBytes Good = ReadClusters(Image, Compressed);
    const uint32_t UnitSize = static_cast<uint32_t>(Text->UnitClusters * Image.ClusterSize);
    const TBytes Source = ReadFile(Image.Source / "text.txt");

    struct TCase
    {
        const char* Name;
        // Works on a fresh copy of the good unit, so the damage of one case never reaches the
        // next.
        std::function<void(TBytes&)> Damage;
        uint32_t UnitSize;
    };
    // Bytes 0 and 1 are the chunk header and byte 2 is the first flag byte, where set bits mark
    // back-references; all ones make the first token refer to output that does not exist yet. The
    // last case leaves the data alone and gives room for 4608 bytes, one chunk and 512 bytes more.
    const TCase Cases[] = {
        {"all ones over the first chunk header", [](TBytes& B) { B[0] = B[1] = 0xFF; }, UnitSize},
        {"zeros over the first chunk header", [](TBytes& B) { B[0] = B[1] = 0; }, UnitSize},
        {"cut inside the first chunk", [](TBytes& B) { B.resize(1000); }, UnitSize},
        {"the first token a back-reference", [](TBytes& B) { B[2] = 0xFF; }, UnitSize},
        {"a unit too small for its chunks", [](TBytes&) {}, 4096 + 512},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Damaged = Good;
        Case.Damage(Damaged);
        uint32_t Size = static_cast<uint32_t>(Damaged.size());
        EXPECT_TRUE(General->DecompressMemory(Damaged.data(), Size, Case.UnitSize).empty());
    }
    // The same unit undamaged.
    uint32_t Size = static_cast<uint32_t>(Good.size());
    // Shows that the rejections above come from the damage: the same bytes with the same unit size
    // expand to the beginning of the source file.
    const TBytes Expanded = General->DecompressMemory(Good.data(), Size, UnitSize);
    ASSERT_EQ(Expanded.size(), UnitSize);
    EXPECT_TRUE(std::equal(Expanded.begin(), Expanded.end(), Source.begin()));
}

INSTANTIATE_TEST_SUITE_P(Clusters, TNTFSCompressedTest, ::testing::Values(4096, 512),
                         [](const ::testing::TestParamInfo<int32_t>& AInfo) {
                             // Test names may hold only letters, digits and underscores, so the
                             // cluster size follows a plain word: Cluster4096 and Cluster512.
                             return "Cluster" + std::to_string(AInfo.param);
                         });

// ---------------------------------------------------------------------------------------------
// Dispatch of analyses to the readers
// ---------------------------------------------------------------------------------------------

struct TWalk
{
    int32_t Drive = 0;
    // Base and Share are copied when the walk starts. A report P of that walk stands on the bar at
    // Base + P * Share.
    double Base = 0;
    double Share = 0;
};

struct TShownMessage
{
    std::string Text;
    int32_t DialogType = 0;
    int32_t Buttons = 0;
    // Lets whole lists of messages be compared at once, so an extra or a missing message fails as
    // well as a wrong text.
    bool operator==(const TShownMessage&) const = default;
};

// A stand-in reader keeps the reader convention: progress 0 and aiPartial at the start, one file
// added, a test of the continue flag, then aiFull and progress 1. It can meet a Cancel (as if the
// user pressed it during the walk of that drive) or fail half way.
class TDispatchTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        UseEnglishTexts();
        // The records are cleared here and not only at construction, because several tests call
        // TearDown and SetUp for each of their cases on the same object. Without this a case would
        // see the events of the one before it.
        FStates.clear();
        FBar.clear();
        FMessages.clear();
        FWalks.clear();
        FCaptionUpdates.clear();
        FPartitionSearches.clear();
        FCancelOn = -1;
        FFail = false;
        OnAnalyseStateChanged = [this](int32_t ADriveNumber, bool AStarted) {
            // As the main window does: the flag follows the analysis.
            FStates.emplace_back(ADriveNumber, AStarted);
            ContinueAnalyse = AStarted;
        };
        OnAnalyseProgressChanged = [this](double APosition) {
            // Maps a reader's own 0 to 1 onto the part of the bar that its volume has. With a base
            // of 0.1 and a share of 0.3, a report of 1 shows as 0.4. The clamp keeps rounding from
            // pushing a value just past 1.
            FBar.push_back(std::clamp(ProgressBase + APosition * ProgressShare, 0.0, 1.0));
        };
        OnShowMessage = [this](const std::string& AText, int32_t AType, int32_t AButtons, int32_t) {
            FMessages.push_back({AText, AType, AButtons});
            return 1;
        };
        General->Hooks.UpdateSubDrivesCaptions = [this](int32_t ADriveNumber) {
            FCaptionUpdates.push_back(ADriveNumber);
        };
        General->Hooks.PartRecAnalyseSystem = [this](int32_t ADriveNumber) {
            FPartitionSearches.push_back(ADriveNumber);
        };
        // Only these three file systems get a walk here. A drive of another one leaves FWalks
        // empty, which the dispatch test uses for its XFS case.
        for (const TFileSystem FileSystem : {fsFAT32, fsNTFS, fsExt4})
            Drives->ReaderHooks[FileSystem].AnalyseSystem = [this](int32_t ADriveNumber) { Walk(ADriveNumber); };
    }

    void Walk(int32_t ADriveNumber)
    {
        FWalks.push_back({ADriveNumber, ProgressBase, ProgressShare});
        DoAnalyseProgressChanged(0);
        Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = aiPartial;
        TFileInfo Info;
        Files->ClearInfo(Info, ADriveNumber);
        Info.blnFolder = false;
        Info.FirstCluster = 100;
        Info.strName = "file of drive " + std::to_string(ADriveNumber);
        // One file is in the list before the walk can be cancelled or fail, so the tests can check
        // that what was found is kept. The mark aiFull comes only after both exits, so such a walk
        // leaves aiPartial.
        Files->Add(Info, cRootCluster, true);
        if (ADriveNumber == FCancelOn)
            ContinueAnalyse = false;
        if (FFail)
            throw std::runtime_error("a damaged record");
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
        Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = aiFull;
        DoAnalyseProgressChanged(1);
    }

    // Adds a drive to the list and returns its number. The current values and the defaults are set
    // alike, so the drive stands as it was first found. The path names no real device, since the
    // walks of these tests read nothing.
    int32_t AddDrive(TDriveType AType, TFileSystem AFileSystem, int64_t AFirstSector, int64_t ASectors,
                     const std::string& ACaption)
    {
        TDriveInfo Drive;
        Drive.Caption = ACaption;
        Drive.Drive = "/dev/stand-in";
        Drive.DriveTypes = {AType};
        Drive.FileSystem = Drive.DefaultSystem = AFileSystem;
        Drive.FirstSector = Drive.DefaultFirstSector = AFirstSector;
        Drive.SectorsCount = Drive.DefaultSectorsCount = ASectors;
        Drive.BytesPerSector = 512;
        Drive.DefaultBytesPerSector = 512;
        return Drives->Add(Drive, false);
    }

    // A disk of 1000 sectors with volumes of the given sizes and file systems, one after another.
    int32_t AddDisk(const std::vector<std::pair<int64_t, TFileSystem>>& AVolumes)
    {
        // The disk is added first and its volumes directly after it, so with an empty list the
        // disk is 0 and the volumes 1, 2 and so on. Tests count on this order when they name
        // sub-drives by number.
        const int32_t Disk = AddDrive(dtPhysical, fsUnknown, 0, 1000, "disk");
        // A mark to look for later: the sub-drives made by an analysis are expected to carry the
        // disk's layout, and this name shows it. The record is reached by its number each time, as
        // adding volumes to the list can move it.
        Drives->List[static_cast<size_t>(Disk)].RaidInfo.Name = "the disk's layout";
        int64_t First = 0;
        for (const auto& [Sectors, FileSystem] : AVolumes) {
            const int32_t Volume = AddDrive(dtVolume, FileSystem, First, Sectors, "volume");
            Drives->List[static_cast<size_t>(Disk)].Volumes.push_back(Volume);
            // Places the volumes end to end: sizes of 100, 300 and 600 begin at sectors 0, 100 and
            // 400. A volume of no sectors leaves the next one at the same place.
            First += Sectors;
        }
        return Disk;
    }

    int64_t FilesOf(int32_t ADriveNumber) const
    {
        return std::count_if(Files->List.begin(), Files->List.end(),
                             [&](const TFile& AFile) { return AFile.FileInfo.aDriveNumber == ADriveNumber; });
    }

    // Puts a file into the list that the next analysis should remove, or keep when it refuses the
    // drive. Its count tells the two apart.
    void AddOldFile(int32_t ADriveNumber)
    {
        TFileInfo Info;
        Files->ClearInfo(Info, ADriveNumber);
        Info.blnFolder = false;
        Info.FirstCluster = 7;
        Info.strName = "from an earlier analysis";
        Files->Add(Info, cRootCluster, true);
    }

    // The state each analysis must leave, however it ended: one start and one end event, both for
    // the drive that was asked and none for its sub-drives, the continue flag down, and the bar's
    // base and share back at 0 and 1 so that the next analysis has the whole bar.
    void ExpectClosed(int32_t ADriveNumber)
    {
        EXPECT_EQ(FStates, (std::vector<std::pair<int32_t, bool>>{{ADriveNumber, true}, {ADriveNumber, false}}));
        EXPECT_FALSE(ContinueAnalyse);
        EXPECT_EQ(ProgressBase, 0.0);
        EXPECT_EQ(ProgressShare, 1.0);
    }

    std::vector<std::pair<int32_t, bool>> FStates;
    std::vector<double> FBar;
    std::vector<TShownMessage> FMessages;
    std::vector<TWalk> FWalks;
    std::vector<int32_t> FCaptionUpdates;
    std::vector<int32_t> FPartitionSearches;
    int32_t FCancelOn = -1;
    bool FFail = false;
};

TEST_F(TDispatchTest, TheWorkIsChosenByTheKindOfDriveAndTheSearchAsked)
{
    enum TWork
    {
        wReader,
        wRejected,
        wPartitionSearch,
        wVolumes
    };
    struct TCase
    {
        const char* Name;
        TDriveType Type;
        TFileSystem FileSystem;
        bool FullPartitionSearch;
        TWork Work;
    };
    const TCase Cases[] = {
        {"a volume with a reader", dtVolume, fsExt4, false, wReader},
        {"a volume of an unknown file system", dtVolume, fsUnknown, false, wRejected},
        {"a volume whose file system has no reader yet", dtVolume, fsXFS, false, wReader},
        {"an unknown volume under a full partition search", dtVolume, fsUnknown, true, wPartitionSearch},
        {"a physical disk under a full partition search", dtPhysical, fsUnknown, true, wPartitionSearch},
        {"a physical disk", dtPhysical, fsUnknown, false, wVolumes},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case starts from an empty engine, so the drive is 0, the volume 1 and the old
        // sub-drive 2. The search kind is set after SetUp, which could otherwise overwrite it.
        TearDown();
        SetUp();
        PartRecAnalyseInfo.FullAnalyse = Case.FullPartitionSearch;
        const int32_t Drive = AddDrive(Case.Type, Case.FileSystem, 0, 1000, "drive");
        const int32_t Volume = AddDrive(dtVolume, fsNTFS, 0, 1000, "volume");
        Drives->List[static_cast<size_t>(Drive)].Volumes.push_back(Volume);
        AddOldFile(Drive);
        // A sub-drive from an earlier analysis (one without sub-drives of its own).
        const int32_t OldSubDrive = Drives->AddSubdrive(Drive, 0);
        ASSERT_EQ(OldSubDrive, 2);

        General->AnalyseSystem(Drive);

        ExpectClosed(Drive);
        const TDriveInfo& Record = Drives->List[static_cast<size_t>(Drive)];
        // What a refused drive keeps, the other kinds of work clear: only the rejection leaves the
        // old file and the old sub-drive in place. It still marks the drive aiFull and tells the
        // user.
        switch (Case.Work) {
        case wRejected:
            EXPECT_EQ(Record.Analysed, aiFull);
            EXPECT_EQ(FMessages,
                      (std::vector<TShownMessage>{{"This drive cannot be analyzed.", cDialogError, cButtonsOK}}));
            EXPECT_EQ(FilesOf(Drive), 1) << "the drive's files stay";
            EXPECT_EQ(Drives->Count(), 3) << "its sub-drives stay";
            EXPECT_TRUE(FWalks.empty());
            break;
        case wReader:
            EXPECT_TRUE(FMessages.empty());
            EXPECT_EQ(Drives->Count(), 2) << "the old sub-drive went";
            // XFS has no walk in this class. The old files and sub-drive are removed all the same,
            // so the clearing happens before the reader is called.
            if (Case.FileSystem == fsXFS) {
                EXPECT_TRUE(FWalks.empty());
                EXPECT_EQ(FilesOf(Drive), 0) << "the old files went";
                break;
            }
            ASSERT_EQ(FWalks.size(), 1u);
            EXPECT_EQ(FWalks[0].Drive, Drive);
            EXPECT_EQ(FWalks[0].Share, 1.0);
            EXPECT_EQ(Record.Analysed, aiFull);
            EXPECT_EQ(FilesOf(Drive), 1) << "only the new file";
            // The walk reports 0 and 1 over the whole bar, and the 0 after them sets the bar back
            // when the analysis ends.
            EXPECT_EQ(FBar, (std::vector<double>{0, 1, 0}));
            break;
        case wPartitionSearch:
            EXPECT_EQ(FPartitionSearches, std::vector<int32_t>{Drive});
            EXPECT_TRUE(FWalks.empty());
            EXPECT_EQ(FilesOf(Drive), 0);
            EXPECT_EQ(Drives->Count(), 2);
            break;
        case wVolumes:
            ASSERT_EQ(FWalks.size(), 1u);
            // The old sub-drive had number 2 and is removed first, so the new one for the volume
            // gets the same number. The volume's own record, number 1, is not walked.
            EXPECT_EQ(FWalks[0].Drive, 2) << "the volume is analysed as a new sub-drive";
            EXPECT_EQ(Record.FullAnalysed, aiFull);
            EXPECT_TRUE(FPartitionSearches.empty());
            break;
        }
    }
}

TEST_F(TDispatchTest, ThreeVolumesShareTheBarBySectorsAndEachBecomesASubDrive)
{
    const int32_t Disk = AddDisk({{100, fsFAT32}, {300, fsNTFS}, {600, fsExt4}});
    // Analysed twice: the second analysis replaces the first one's sub-drives and files.
    for (int32_t Run = 0; Run < 2; ++Run) {
        SCOPED_TRACE(Run == 0 ? "first analysis" : "second analysis");
        FStates.clear();
        FBar.clear();
        FWalks.clear();
        FCaptionUpdates.clear();
        General->AnalyseSystem(Disk);

        ExpectClosed(Disk);
        ASSERT_EQ(FWalks.size(), 3u);
        // Each share is the volume's part of the disk's 1000 sectors, and each base is the sum of
        // the shares before it: 0, then 0.1, then 0.1 + 0.3 = 0.4.
        const double Shares[] = {0.1, 0.3, 0.6};
        const double Bases[] = {0.0, 0.1, 0.4};
        for (size_t I = 0; I < 3; ++I) {
            EXPECT_NEAR(FWalks[I].Share, Shares[I], 1e-12) << "volume " << I;
            EXPECT_NEAR(FWalks[I].Base, Bases[I], 1e-12) << "volume " << I;
        }
        // Each walk adds two reports, its 0 and its 1. The end of one volume and the start of the
        // next fall on the same place, so 0.1 and 0.4 appear twice. The seventh report comes after
        // the last walk.
        const std::vector<double> ExpectedBar = {0.0, 0.1, 0.1, 0.4, 0.4, 1.0, 1.0};
        ASSERT_EQ(FBar.size(), ExpectedBar.size());
        for (size_t I = 0; I < FBar.size(); ++I)
            EXPECT_NEAR(FBar[I], ExpectedBar[I], 1e-12) << "report " << I;

        const TDriveInfo& Record = Drives->List[static_cast<size_t>(Disk)];
        EXPECT_EQ(Record.FullAnalysed, aiFull);
        ASSERT_EQ(Record.SubDrives.size(), 3u);
        // One disk, three volumes and three sub-drives. Ten after the second run would mean that
        // the first run's sub-drives had stayed.
        EXPECT_EQ(Drives->Count(), 7) << "the first analysis's sub-drives went";
        const TFileSystem Systems[] = {fsFAT32, fsNTFS, fsExt4};
        const int64_t Firsts[] = {0, 100, 400};
        const int64_t Sizes[] = {100, 300, 600};
        for (size_t I = 0; I < 3; ++I) {
            const int32_t Sub = Record.SubDrives[I];
            // The reader is called with the number of the sub-drive, not of the volume, and the
            // files it finds belong to that sub-drive. The volume records only give the place,
            // size and file system.
            EXPECT_EQ(FWalks[I].Drive, Sub);
            const TDriveInfo& SubDrive = Drives->List[static_cast<size_t>(Sub)];
            EXPECT_EQ(SubDrive.FileSystem, Systems[I]);
            EXPECT_EQ(SubDrive.FirstSector, Firsts[I]);
            EXPECT_EQ(SubDrive.SectorsCount, Sizes[I]);
            EXPECT_EQ(SubDrive.Analysed, aiFull);
            EXPECT_TRUE(SubDrive.IsSubDrive);
            EXPECT_EQ(SubDrive.RaidInfo.Name, "the disk's layout") << "reads go through the disk's layers";
            EXPECT_EQ(FilesOf(Sub), 1);
        }
        EXPECT_EQ(FCaptionUpdates, std::vector<int32_t>{Disk});
        EXPECT_EQ(Files->List.size(), 3u);
    }
}

TEST_F(TDispatchTest, ACancelDuringTheSecondVolumeEndsTheDiskThere)
{
    const int32_t Disk = AddDisk({{100, fsFAT32}, {300, fsNTFS}, {600, fsExt4}});
    // The disk and its three volumes are drives 0 to 3; the sub-drives come after them.
    FCancelOn = 5;
    General->AnalyseSystem(Disk);

    ExpectClosed(Disk);
    ASSERT_EQ(FWalks.size(), 2u);
    const TDriveInfo& Record = Drives->List[static_cast<size_t>(Disk)];
    ASSERT_EQ(Record.SubDrives, (std::vector<int32_t>{4, 5})) << "the third volume is not analysed";
    EXPECT_EQ(Drives->List[4].Analysed, aiFull);
    EXPECT_EQ(Drives->List[5].Analysed, aiPartial);
    // One unfinished volume is enough to keep the whole disk partial.
    EXPECT_EQ(Record.FullAnalysed, aiPartial);
    EXPECT_EQ(FilesOf(4) + FilesOf(5), 2) << "what was found stays";
}

TEST_F(TDispatchTest, VolumesOfNoKnownFileSystemAndOfNoSizeAreNotWalked)
{
    // The unknown volume gets a sub-drive that is marked complete without a walk. Its 400 sectors
    // still count, so the NTFS volume starts at 0.4 of the bar. The volume of no sectors does
    // reach its reader, with a share of 0, which makes two walks in all.
    const int32_t Disk = AddDisk({{400, fsUnknown}, {0, fsExt4}, {600, fsNTFS}});
    General->AnalyseSystem(Disk);

    ExpectClosed(Disk);
    const TDriveInfo& Record = Drives->List[static_cast<size_t>(Disk)];
    ASSERT_EQ(Record.SubDrives.size(), 3u);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Record.SubDrives[0])].Analysed, aiFull);
    ASSERT_EQ(FWalks.size(), 2u);
    EXPECT_EQ(FWalks[0].Share, 0.0) << "a volume of no sectors has no share";
    EXPECT_NEAR(FWalks[1].Share, 0.6, 1e-12);
    EXPECT_NEAR(FWalks[1].Base, 0.4, 1e-12);
    EXPECT_EQ(Record.FullAnalysed, aiFull);
}

TEST_F(TDispatchTest, AFailingReaderStillEndsTheAnalysisInOrder)
{
    const int32_t Drive = AddDrive(dtVolume, fsExt4, 0, 1000, "volume");
    FFail = true;
    // The reader's exception must not come out of AnalyseSystem. It throws after adding its file
    // and before marking the drive complete, and the analysis has to close the same way as one
    // that went through.
    General->AnalyseSystem(Drive);

    ExpectClosed(Drive);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].Analysed, aiPartial);
    EXPECT_EQ(FilesOf(Drive), 1) << "what was found before the failure stays";
    EXPECT_EQ(FBar.back(), 0.0);
}

// The lost folders built after the walk, for a file whose folder was not found: when the file list
// cannot take them, the volume the reader marked whole stays partial (a bare volume and a disk's
// volume alike), and the user is told.
TEST_F(TDispatchTest, LostFoldersTheListCannotTakeLeaveTheVolumePartial)
{
    // No folder with this first cluster is ever added, so a file that names it as its parent has
    // nowhere to go until a lost folder is made for it.
    constexpr int64_t cUnfoundFolder = 555;
    for (const bool OnDisk : {false, true}) {
        for (const bool Fail : {false, true}) {
            SCOPED_TRACE(std::string(OnDisk ? "a disk's volume" : "a bare volume") + (Fail ? ", failing" : ", whole"));
            TearDown();
            SetUp();
            // The file without a folder is added first and the usual walk follows, which marks the
            // volume complete. A failure afterwards, while the lost folder is made, therefore has
            // to take that mark back.
            Drives->ReaderHooks[fsExt4].AnalyseSystem = [this](int32_t ADriveNumber) {
                TFileInfo Info;
                Files->ClearInfo(Info, ADriveNumber);
                Info.blnFolder = false;
                Info.FirstCluster = 200;
                Info.strName = "file of a folder not found";
                Files->Add(Info, cUnfoundFolder, true);
                Walk(ADriveNumber);
            };
            Files->OnCanBeAdded = [Fail](const TFileInfo& AInfo) {
                // Refuses only folders. The files of the walk are taken as usual, so the exception
                // comes when the lost folder is added and not during the walk itself.
                if (Fail && AInfo.blnFolder)
                    throw std::bad_alloc();
                return true;
            };
            const int32_t Drive = OnDisk ? AddDisk({{1000, fsExt4}}) : AddDrive(dtVolume, fsExt4, 0, 1000, "volume");
            General->AnalyseSystem(Drive);
            Files->OnCanBeAdded = nullptr;

            ExpectClosed(Drive);
            const TDriveInfo& Record = Drives->List[static_cast<size_t>(Drive)];
            ASSERT_EQ(Record.SubDrives.size(), OnDisk ? 1u : 0u);
            // The files belong to the sub-drive when a disk was analysed and to the drive itself
            // for a bare volume, so both are checked at the number where the files are.
            const int32_t Volume = OnDisk ? Record.SubDrives[0] : Drive;
            const bool LostFolder = std::any_of(Files->List.begin(), Files->List.end(), [&](const TFile& AFile) {
                return AFile.FileInfo.aDriveNumber == Volume && AFile.FileInfo.blnFolder &&
                       AFile.FileInfo.FirstCluster == cUnfoundFolder;
            });
            EXPECT_EQ(LostFolder, !Fail);
            EXPECT_EQ(Drives->List[static_cast<size_t>(Volume)].Analysed, Fail ? aiPartial : aiFull);
            if (OnDisk) {
                EXPECT_EQ(Record.FullAnalysed, Fail ? aiPartial : aiFull);
            }
            const std::vector<TShownMessage> Told = {{Lang::e_Message[20], cDialogError, cButtonsOK}};
            EXPECT_EQ(FMessages, Fail ? Told : std::vector<TShownMessage>{});
        }
    }
}

// A walk of a real reader that fails midway: its progress event throws, as an allocation that
// fails would, or the file list cannot take a file it found. The analysis stays partial, and the
// user is told.
TEST_F(TSectorReadTest, AWalkThatFailsMidwayLeavesTheAnalysisPartialAndSaysSo)
{
    UseEnglishTexts();
    enum TFailure
    {
        fNone,
        fProgress,
        fAdd
    };
    const char* const Images[] = {"xfs-v5",    "ufs2-le",       "ufs1-be", "ext4-1k", "hfs",
                                  "apfs-tree", "btrfs-rootdir", "ntfs",    "exfat",   "fat16-tree"};
    for (const char* Name : Images) {
        SCOPED_TRACE(Name);
        const TFixtureImage Image = FindFixtureImage(Name);
        // Goes on with the next image where one cannot be made; skipping the whole test would
        // leave the other readers unchecked.
        if (!Image.SkipReason.empty())
            continue;
        ASSERT_TRUE(Image.Error.empty()) << Image.Error;
        for (const TFailure Failure : {fNone, fProgress, fAdd}) {
            SCOPED_TRACE(Failure == fNone ? "whole" : Failure == fProgress ? "progress fails" : "a file is not taken");
            TearDown();
            SetUp();
            std::vector<std::string> Shown;
            OnShowMessage = [&Shown](const std::string& AText, int32_t, int32_t, int32_t) {
                Shown.push_back(AText);
                return 1;
            };
            bool Thrown = false;
            OnAnalyseProgressChanged = [&](double APosition) {
                // Throws once, and only at a report strictly between 0 and 1. The reports at the
                // start and at the end could come from outside the walk, and a second throw could
                // hit the steps that close the analysis.
                if (Failure == fProgress && !Thrown && APosition > 0 && APosition < 1) {
                    Thrown = true;
                    throw std::bad_alloc();
                }
            };
            int32_t Offered = 0;
            Files->OnCanBeAdded = [&](const TFileInfo&) {
                // The second entry offered is refused, so one has already been taken when the
                // failure comes. The counter moves only in the runs that use this failure, and
                // later offers are accepted again.
                if (Failure == fAdd && ++Offered == 2) {
                    Thrown = true;
                    throw std::bad_alloc();
                }
                return true;
            };
            const int32_t Number = Drives->Mount(Image.Image.string(), false);
            ASSERT_GE(Number, 0);
            ASSERT_FALSE(Drives->IsPhysical(Number)) << "a bare volume";
            // This class installs no handler for the start and end of an analysis, which raises
            // the flag in the dispatch tests, so the flag is set by hand.
            ContinueAnalyse = true;
            General->AnalyseSystem(Number);
            const bool Fail = Failure != fNone;
            // Guards the checks after it: if the reader never reported progress midway or added
            // fewer than two entries, nothing would have failed and a partial state would prove
            // nothing.
            EXPECT_EQ(Thrown, Fail) << "the reader reports its progress and adds files during the walk";
            EXPECT_EQ(Drives->List[static_cast<size_t>(Number)].Analysed, Fail ? aiPartial : aiFull);
            EXPECT_EQ(Shown, Fail ? std::vector<std::string>{Lang::e_Message[20]} : std::vector<std::string>{});
            Files->OnCanBeAdded = nullptr;
        }
    }
}

TEST_F(TDispatchTest, NothingFoundWithoutTheRightsToReadDisksSaysSo)
{
    // A reader that finds nothing.
    Drives->ReaderHooks[fsExt4].AnalyseSystem = [](int32_t) {};
    const int32_t Drive = AddDrive(dtVolume, fsExt4, 0, 1000, "volume");
    const TShownMessage NoRights = {Lang::e_Message[7], cDialogError, cButtonsOK};
    ASSERT_FALSE(NoRights.Text.empty());
    // Two ways to run it: an ordinary user is tested directly, and the message depends on whether
    // that user may read disks. For root the message must not appear, and the other half needs a
    // process without the rights.
    if (geteuid() != 0) {
        General->AnalyseSystem(Drive);
        EXPECT_EQ(FMessages, IsAdministrator() ? std::vector<TShownMessage>{} : std::vector<TShownMessage>{NoRights});
        return;
    }
    General->AnalyseSystem(Drive);
    EXPECT_TRUE(FMessages.empty()) << "root may read the disks";

    // The same analysis in a process that gave the rights up.
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. Each way out of the child uses _exit, which runs no exit handlers and so keeps
        // the child from acting as a second copy of the test program.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        if (IsAdministrator())
            _exit(77);
        FMessages.clear();
        General->AnalyseSystem(Drive);
        _exit(FMessages == std::vector<TShownMessage>{NoRights} ? 0 : 1);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    // A child ended by a signal has no exit code and fails here, before the code is looked at.
    ASSERT_TRUE(WIFEXITED(Status));
    if (WEXITSTATUS(Status) == 77)
        GTEST_SKIP() << "an unprivileged user may read a disk on this machine";
    EXPECT_EQ(WEXITSTATUS(Status), 0) << "the message was not shown (3: the rights could not be given up)";
}

// ---------------------------------------------------------------------------------------------
// Dispatch of file reads and listings
// ---------------------------------------------------------------------------------------------

struct TReadCall
{
    std::string Reader;
    PDriveInfo Drive = nullptr;
    int64_t Start = 0;
    int64_t Size = 0;
    int32_t ADSNumber = 0;
    int32_t IncDataSector = 0;
};

class TFileDataTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        Install("ext4", Drives->ReaderHooks[fsExt4]);
        Install("NTFS", Drives->ReaderHooks[fsNTFS]);
        Install("signature search", Drives->SignatureSearchHooks);
        // The drives get the numbers 0 for ext4, 1 for NTFS and 2 for one without a known file
        // system; the cases below name them by these numbers.
        for (const TFileSystem FileSystem : {fsExt4, fsNTFS, fsUnknown}) {
            TDriveInfo Drive;
            Drive.FileSystem = FileSystem;
            Drives->Add(Drive, false);
        }
    }

    void Install(const std::string& AName, TReaderHooks& AHooks)
    {
        // Logs the call, delivers at most ten bytes of the first letter of its own name ('e', 'N'
        // or 's') and only then throws if told to. The letter shows in the result which reader
        // answered, and the order lets a test check that data delivered before a failure is kept.
        AHooks.GetFileData = [this, AName](PDriveInfo ADrive, TBytes& AResult, TFile&, int64_t AStart, int64_t ASize,
                                           int32_t ADSNumber, int32_t AIncDataSector) {
            FCalls.push_back({AName, ADrive, AStart, ASize, ADSNumber, AIncDataSector});
            AResult.assign(static_cast<size_t>(std::min<int64_t>(ASize, 10)), static_cast<uint8_t>(AName[0]));
            if (FThrow)
                throw std::runtime_error("unreadable record");
        };
    }

    std::vector<TReadCall> FCalls;
    bool FThrow = false;
};

// The reader is chosen by the file's drive, except that a file of the signature search goes to the
// search whatever the drive's file system is. Of the cases here only the NTFS reader is given the
// stream number; the others get -1, the main data.
TEST_F(TFileDataTest, EachFileGoesToTheReaderOfItsDriveWithTheStreamOnlyWhereStreamsExist)
{
    struct TCase
    {
        const char* Name;
        int32_t DriveNumber;
        bool DeepAnalyse;
        int32_t ADSNumber;
        int64_t Size;
        const char* Reader; // empty: no reader is asked
        int32_t ReaderADSNumber;
    };
    const TCase Cases[] = {
        {"ext4, stream 2 asked: the main data", 0, false, 2, 100, "ext4", -1},
        {"NTFS, stream 2", 1, false, 2, 100, "NTFS", 2},
        {"NTFS, the main data", 1, false, -1, 100, "NTFS", -1},
        {"a file of the signature search on NTFS", 1, true, 2, 100, "signature search", -1},
        {"a drive of no known file system", 2, false, -1, 100, "", 0},
        {"a drive number outside the list", 7, false, -1, 100, "", 0},
        {"nothing asked for", 0, false, -1, 0, "", 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FCalls.clear();
        TFile File;
        File.FileInfo.aDriveNumber = Case.DriveNumber;
        File.FileInfo.aDeepAnalyse = Case.DeepAnalyse;
        // Starts with five bytes of old content. A request that no reader answers must come back
        // empty and not with what the caller's buffer held.
        TBytes Result(5, 0xEE);
        General->GetFileData(Result, File, 4096, Case.Size, Case.ADSNumber);
        if (std::string(Case.Reader).empty()) {
            EXPECT_TRUE(FCalls.empty());
            EXPECT_TRUE(Result.empty());
            continue;
        }
        ASSERT_EQ(FCalls.size(), 1u);
        EXPECT_EQ(FCalls[0].Reader, Case.Reader);
        // Compares addresses: the reader must be given the record in the list itself and not a
        // copy of it.
        EXPECT_EQ(FCalls[0].Drive, &Drives->List[static_cast<size_t>(Case.DriveNumber)]);
        EXPECT_EQ(FCalls[0].Start, 4096);
        EXPECT_EQ(FCalls[0].Size, Case.Size);
        EXPECT_EQ(FCalls[0].ADSNumber, Case.ReaderADSNumber);
        EXPECT_EQ(FCalls[0].IncDataSector, 0);
        EXPECT_EQ(Result, TBytes(10, static_cast<uint8_t>(Case.Reader[0])));
    }
}

TEST_F(TFileDataTest, AFailingReaderLeavesWhatItDelivered)
{
    FThrow = true;
    TFile File;
    TBytes Result;
    EXPECT_NO_THROW(General->GetFileData(Result, File, 0, 100, -1));
    // A new TFile belongs to drive 0, so the ext4 reader answers and its ten 'e' bytes are there
    // although it threw after writing them.
    EXPECT_EQ(Result, TBytes(10, 'e'));
}

TEST_F(TFileDataTest, AReadOnAnotherThreadKeepsChangesOfTheListsWaiting)
{
    std::atomic<bool> Inside = false;
    std::atomic<bool> Left = false;
    Drives->ReaderHooks[fsExt4].GetFileData = [&](PDriveInfo, TBytes& AResult, TFile&, int64_t, int64_t, int32_t,
                                                  int32_t) {
        // Tells the main thread that the read has begun. The pause then gives a change that does
        // not wait plenty of time to run too early, and Left is set as the last step before the
        // reader returns.
        Inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        AResult.assign(3, 1);
        Left = true;
    };
    TFile File;
    TBytes Result;
    std::thread Preview([&] { General->GetFileData(Result, File, 0, 3, -1); });
    // Without this wait the main thread could take the write lock before the worker has started,
    // and the test would measure nothing.
    while (!Inside)
        std::this_thread::yield();
    bool LeftBeforeTheChange = false;
    {
        TEngineWriteLock Change;
        // Read while the write lock is held. It is true only if the lock was granted after the
        // reader had finished, so the value says which came first.
        LeftBeforeTheChange = Left;
    }
    Preview.join();
    EXPECT_TRUE(LeftBeforeTheChange) << "a change of the lists ran while the worker's read was inside the reader";
    EXPECT_EQ(Result, TBytes(3, 1));
}

TEST_F(TFileDataTest, ListingsAndTheHexViewersQuestionsGoToTheReader)
{
    bool RootOnly = false;
    int32_t Batches = 0;
    Drives->ReaderHooks[fsExt4].GetFiles = [&](PDriveInfo ADrive, TFileArray& AResult, bool ARootDirOnly,
                                               const TOnFilesGotten& AOnFilesGotten) {
        RootOnly = ARootDirOnly;
        AResult.resize(2);
        bool CanBreak = false;
        AOnFilesGotten(ADrive, AResult, CanBreak);
    };
    Drives->ReaderHooks[fsNTFS].GetFileFragments = [](TFile&, TFileFragments& AResult, bool& AResident,
                                                      int32_t ADSNumber) {
        // The stream number is returned as the fragment's first sector, so the 4 checked below
        // proves that the number reached the reader unchanged.
        AResult = {{ADSNumber, 0, 1}};
        AResident = true;
    };
    Drives->ReaderHooks[fsNTFS].FillADS = [](const TFile&, TADSDynArray& AResult) { AResult.resize(3); };
    Drives->ReaderHooks[fsExt4].FillStructure = [](PDriveInfo, TFileSystemStructure& AResult) {
        AResult = THFSStructure{{2, 1000}, {}};
    };

    // Has five entries before the call, so the two from the reader show that the old content was
    // replaced. The later listing of a drive without a reader must empty it, with no callback
    // given.
    TFileArray Listed(5);
    General->GetFiles(&Drives->List[0], Listed, true, [&](PDriveInfo, const TFileArray&, bool&) { ++Batches; });
    EXPECT_EQ(Listed.size(), 2u);
    EXPECT_TRUE(RootOnly);
    EXPECT_EQ(Batches, 1);
    EXPECT_TRUE(Files->List.empty()) << "a listing adds nothing to the found-file list";
    General->GetFiles(&Drives->List[2], Listed, false, nullptr);
    EXPECT_TRUE(Listed.empty());

    TFile OnNTFS;
    OnNTFS.FileInfo.aDriveNumber = 1;
    TFileFragments Fragments;
    bool Resident = false;
    General->GetFileFragments(OnNTFS, Fragments, Resident, 4);
    ASSERT_EQ(Fragments.size(), 1u);
    EXPECT_EQ(Fragments[0].FirstSectorInDrive, 4);
    EXPECT_TRUE(Resident);
    TADSDynArray Streams;
    General->FillADS(OnNTFS, Streams);
    EXPECT_EQ(Streams.size(), 3u);

    // Starts as the structure of another file system. The reader's answer must replace it, and a
    // drive without a reader must leave the variant empty and not with the HFS answer of the call
    // before.
    TFileSystemStructure Structure = TUFSStructure(2);
    General->FillStructure(&Drives->List[0], Structure);
    ASSERT_TRUE(std::holds_alternative<THFSStructure>(Structure));
    EXPECT_EQ(std::get<THFSStructure>(Structure).VolumeHeaders, (std::vector<int64_t>{2, 1000}));
    General->FillStructure(&Drives->List[2], Structure);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(Structure));

    TFile OnUnknown;
    OnUnknown.FileInfo.aDriveNumber = 2;
    // Fragments and Resident still hold the answer of the NTFS call, one fragment and true. Both
    // must be reset when no reader can answer.
    General->GetFileFragments(OnUnknown, Fragments, Resident, -1);
    EXPECT_TRUE(Fragments.empty());
    EXPECT_FALSE(Resident);
}

// ---------------------------------------------------------------------------------------------
// Writing recovered files
// ---------------------------------------------------------------------------------------------

// Pseudo-random bytes, different for every seed.
TBytes RandomBytes(int64_t ASize, uint64_t ASeed)
{
    std::mt19937_64 Random(ASeed);
    TBytes Data(static_cast<size_t>(ASize));
    for (uint8_t& Byte : Data)
        Byte = static_cast<uint8_t>(Random() >> 56);
    return Data;
}

// Every regular file below a folder, by its path relative to the folder.
std::set<std::string> FilesBelow(const std::filesystem::path& AFolder)
{
    // Tests compare this set as a whole, so a stray file, a leftover or one written to the wrong
    // folder fails them as well as a missing one.
    std::set<std::string> Result;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(AFolder)) {
        if (Entry.is_regular_file())
            Result.insert(std::filesystem::relative(Entry.path(), AFolder).string());
    }
    return Result;
}

// A stand-in reader whose files' data lie in memory, by first cluster: a file reads the bytes
// stored under its FirstCluster. It logs every read, and can clear the recovery flag when it is
// asked for a given chunk, as a Cancel pressed meanwhile does.
class TRecoveryTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // The recovery runs only while this flag is up. A Cancel in one case lowers it, so tests
        // that go on after a stop raise it again themselves.
        ContinueRecovery = true;
        for (const TFileSystem FileSystem : {fsExt4, fsFAT32, fsNTFS}) {
            Drives->ReaderHooks[FileSystem].GetFileData = [this](PDriveInfo, TBytes& AResult, TFile& AFile,
                                                                 int64_t AStart, int64_t ASize, int32_t, int32_t) {
                FReads.emplace_back(AStart, ASize);
                // Counted from 1 over FReads, so tests that repeat a copy clear the list first.
                // The read that meets the Cancel still delivers its data. With -1 the count is
                // never met.
                if (static_cast<int64_t>(FReads.size()) == FCancelOnRead)
                    ContinueRecovery = false;
                const auto Found = FData.find(AFile.FileInfo.FirstCluster);
                // An unknown first cluster or a start at or past the end of the data leaves the
                // result as it came, which stands for a reader that finds nothing there.
                if (Found == FData.end() || AStart >= static_cast<int64_t>(Found->second.size()))
                    return;
                const int64_t End = std::min<int64_t>(AStart + ASize, static_cast<int64_t>(Found->second.size()));
                AResult.assign(Found->second.begin() + AStart, Found->second.begin() + End);
            };
            TDriveInfo Drive;
            Drive.FileSystem = FileSystem;
            Drive.BytesPerSector = 512;
            Drives->Add(Drive, false);
        }
        // Both kinds of report go into one list as text, so their order among each other can be
        // checked: "added" raises the total to be written and "written" counts a piece that was.
        OnRecoveryProgressChanged = [this](int64_t ASize) { FEvents.push_back("written " + std::to_string(ASize)); };
        OnRecoveryProgressAdded = [this](int64_t ASize) { FEvents.push_back("added " + std::to_string(ASize)); };
    }

    // A found file of drive ADrive (0 ext4, 1 FAT32, 2 NTFS) whose data is AData.
    TFile MakeFile(int32_t ADrive, const std::string& AName, int64_t AFirstCluster, const TBytes& AData)
    {
        TFile File;
        Files->ClearInfo(File.FileInfo, ADrive);
        File.FileInfo.blnFolder = false;
        File.FileInfo.strName = AName;
        File.FileInfo.FirstCluster = AFirstCluster;
        File.FileInfo.aSize = static_cast<int64_t>(AData.size());
        // The data is found by first cluster and not by name or drive, so a second file made with
        // the same cluster replaces the data of the first.
        FData[AFirstCluster] = AData;
        return File;
    }

    TTempDir FFolder;
    std::map<int64_t, TBytes> FData;
    std::vector<std::pair<int64_t, int64_t>> FReads;
    std::vector<std::string> FEvents;
    int64_t FCancelOnRead = -1;
};

TEST_F(TRecoveryTest, DataMovesInChunksOf128KiBFromTheAskedStart)
{
    using TReads = std::vector<std::pair<int64_t, int64_t>>;
    struct TCase
    {
        const char* Name;
        int64_t FileSize;
        int64_t ADSSize;
        int32_t AStart;
        int32_t ASize;
        TReads Reads;
    };
    // 300,000 bytes are two chunks of 131,072 and one of 37,856. A given stream size of 140,000
    // overrides the file's size and leaves 8928 for the second chunk. A start and size of 0 mean
    // the whole file. An exact multiple must not lead to an empty read at the end, and an empty
    // file is whole without any read.
    const TCase Cases[] = {
        {"300,000 bytes", 300000, -1, 0, 0, {{0, 131072}, {131072, 131072}, {262144, 37856}}},
        {"exactly two chunks", 262144, -1, 0, 0, {{0, 131072}, {131072, 131072}}},
        {"1000 bytes from byte 4096", 300000, -1, 4096, 1000, {{4096, 1000}}},
        {"a stream size given", 300000, 140000, 0, 0, {{0, 131072}, {131072, 8928}}},
        {"an empty file", 0, -1, 0, 0, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FReads.clear();
        FEvents.clear();
        const TBytes Data = RandomBytes(Case.FileSize, 1);
        TFile File = MakeFile(0, "photo.jpg", 40, Data);
        // The folder named after the case does not exist yet; the recovery has to make it.
        const std::filesystem::path Target = FFolder.Path() / Case.Name / "photo.jpg";

        const TRecoveryResult Result =
            General->Recovery(File, Target.string(), -1, Case.ADSSize, Case.AStart, Case.ASize);

        EXPECT_EQ(Result.Status, rsWhole);
        EXPECT_EQ(FReads, Case.Reads);
        std::vector<std::string> Written;
        int64_t Total = 0;
        // Each read is followed by one progress report of the same size, and the reports add up to
        // the bytes written.
        for (const auto& [Start, Size] : Case.Reads) {
            Written.push_back("written " + std::to_string(Size));
            Total += Size;
        }
        EXPECT_EQ(FEvents, Written);
        EXPECT_EQ(Result.BytesWritten, Total);
        ASSERT_EQ(Result.Targets.size(), 1u);
        EXPECT_EQ(Result.Targets[0].Path, Target.string());
        EXPECT_EQ(Result.Name, "photo.jpg");
        const TBytes Content = ReadFile(Target);
        ASSERT_EQ(static_cast<int64_t>(Content.size()), Total);
        EXPECT_TRUE(std::equal(Content.begin(), Content.end(), Data.begin() + Case.AStart));
    }
}

TEST_F(TRecoveryTest, ACancelDuringTheSecondChunkKeepsTwoChunks)
{
    const TBytes Data = RandomBytes(300000, 2);
    TFile File = MakeFile(0, "photo.jpg", 40, Data);
    FCancelOnRead = 2;
    const std::filesystem::path Target = FFolder.Path() / "photo.jpg";
    const TRecoveryResult Result = General->Recovery(File, Target.string());

    EXPECT_EQ(Result.Status, rsStopped);
    // The Cancel comes while the second chunk is being read. That chunk is still written, 2 *
    // 131,072 = 262,144 bytes, and the third is never asked for. The target stays on disk with
    // what it has.
    EXPECT_EQ(Result.BytesWritten, 262144);
    EXPECT_EQ(FReads.size(), 2u);
    const TBytes Content = ReadFile(Target);
    ASSERT_EQ(Content.size(), 262144u);
    EXPECT_TRUE(std::equal(Content.begin(), Content.end(), Data.begin()));
}

// A long copy has its room reserved at once: written whole it is its data; stopped early it keeps
// what was written and no room beyond it.
TEST_F(TRecoveryTest, ALongCopyStoppedEarlyKeepsNoRoomBeyondItsData)
{
    // 5,243,880 bytes, 41 reads of the usual chunk size, so that the copy is long enough for its
    // room to be reserved beforehand.
    const TBytes Data = RandomBytes(40 * 131072 + 1000, 3);
    for (const int64_t CancelOn : {int64_t(-1), int64_t(2)}) {
        SCOPED_TRACE(CancelOn < 0 ? "whole" : "stopped");
        FReads.clear();
        FCancelOnRead = CancelOn;
        ContinueRecovery = true;
        TFile File = MakeFile(0, "video.mp4", 41, Data);
        const std::filesystem::path Target = FFolder.Path() / (CancelOn < 0 ? "whole" : "stopped") / "video.mp4";
        const TRecoveryResult Result = General->Recovery(File, Target.string());

        const int64_t Expected = CancelOn < 0 ? static_cast<int64_t>(Data.size()) : 262144;
        EXPECT_EQ(Result.Status, CancelOn < 0 ? rsWhole : rsStopped);
        EXPECT_EQ(Result.BytesWritten, Expected);
        const TBytes Content = ReadFile(Target);
        ASSERT_EQ(static_cast<int64_t>(Content.size()), Expected);
        EXPECT_TRUE(std::equal(Content.begin(), Content.end(), Data.begin()));
        struct stat Status
        {};
        ASSERT_EQ(stat(Target.c_str(), &Status), 0);
        // The blocks the file holds: its data, rounded up to the file system's block.
        EXPECT_LE(static_cast<int64_t>(Status.st_blocks) * 512, Expected + 65536);
    }
}

TEST_F(TRecoveryTest, ADeletedFAT32FileIsWrittenFromTheBeginningsTheUserChose)
{
    // Three candidate beginnings of a deleted FAT32 file, each with data of its own.
    constexpr int64_t cSize = 200000;
    // All three have the same low 16 bits, 5, and differ only in the bits above them.
    const std::vector<int64_t> Candidates = {5, 0x10005, 0x20005};
    struct TCase
    {
        const char* Name;
        bool Deleted;
        int32_t AStart;
        bool Dialog;
        int32_t Answer;
        int64_t Picked;
        std::vector<std::string> Existing;
        // Expected files and the candidate each was read from; the first cluster afterwards.
        std::map<std::string, int64_t> Files;
        int64_t FirstClusterAfter;
        std::vector<std::string> Events;
    };
    const std::vector<std::string> OneCopy = {"written 131072", "written 68928"};
    // Save All writes two copies beyond the one already counted, so the total grows by 2 * 200,000
    // before anything is written. Each copy then gives two reports, 131,072 and 68,928.
    std::vector<std::string> ThreeCopies = {"added 400000"};
    for (int32_t I = 0; I < 3; ++I)
        ThreeCopies.insert(ThreeCopies.end(), OneCopy.begin(), OneCopy.end());
    // The first copy keeps the plain name and the others are numbered from 2, passing over names
    // already taken. Only Save All makes more than one copy. After Cancel, or with no dialog, one
    // copy is still written from the first candidate. A file that is not deleted gets neither
    // candidates nor a question.
    const TCase Cases[] = {
        {"Save All",
         true,
         0,
         true,
         cChangeFirstClusterSaveAll,
         5,
         {},
         {{"photo.jpg", 5}, {"photo (2).jpg", 0x10005}, {"photo (3).jpg", 0x20005}},
         5,
         ThreeCopies},
        {"Save All beside an existing photo (2).jpg",
         true,
         0,
         true,
         cChangeFirstClusterSaveAll,
         5,
         {"photo (2).jpg"},
         {{"photo.jpg", 5}, {"photo (3).jpg", 0x10005}, {"photo (4).jpg", 0x20005}},
         5,
         ThreeCopies},
        {"OK on the third candidate", true, 0, true, mrOk, 0x20005, {}, {{"photo.jpg", 0x20005}}, 0x20005, OneCopy},
        {"Cancel", true, 0, true, mrCancel, 5, {}, {{"photo.jpg", 5}}, 5, OneCopy},
        {"no dialog installed", true, 0, false, 0, 5, {}, {{"photo.jpg", 5}}, 5, OneCopy},
        {"an existing file", false, 0, true, cChangeFirstClusterSaveAll, 5, {}, {{"photo.jpg", 5}}, 5, OneCopy},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FEvents.clear();
        TFile File = MakeFile(1, "photo.jpg", 5, RandomBytes(cSize, 5));
        FData[0x10005] = RandomBytes(cSize, 0x10005);
        FData[0x20005] = RandomBytes(cSize, 0x20005);
        File.FileInfo.blnDeleted = Case.Deleted;
        int32_t Worked = 0;
        // Called to work out the possible beginnings of a deleted file. The count checks that this
        // is done once for such a file, also when several copies follow, and not at all for an
        // existing one.
        Drives->ReaderHooks[fsFAT32].ChangeFileFirstCluster = [&](TFileInfo& AInfo) {
            ++Worked;
            AInfo.FirstClusters = Candidates;
            AInfo.FirstCluster = Candidates[0];
        };
        std::vector<std::pair<bool, bool>> Asked;
        // Cleared for each case, as the hook of the case before would otherwise answer where no
        // dialog is installed.
        General->Hooks.ShowChangeFirstCluster = nullptr;
        if (Case.Dialog)
            General->Hooks.ShowChangeFirstCluster = [&](TFile& AFile, bool AReuse, bool ANotify) {
                Asked.emplace_back(AReuse, ANotify);
                // The dialog hands its choice back in the file record itself and its answer only
                // says what to do with it.
                AFile.FileInfo.FirstCluster = Case.Picked;
                return Case.Answer;
            };
        const std::filesystem::path Folder = FFolder.Path() / Case.Name;
        std::filesystem::create_directories(Folder);
        const TBytes Untouched = RandomBytes(10, 99);
        for (const std::string& Name : Case.Existing)
            std::ofstream(Folder / Name, std::ios::binary)
                .write(reinterpret_cast<const char*>(Untouched.data()), Untouched.size());

        const TRecoveryResult Result = General->Recovery(File, (Folder / "photo.jpg").string());

        EXPECT_EQ(Result.Status, rsWhole);
        EXPECT_EQ(Worked, Case.Deleted ? 1 : 0);
        using TAsked = std::vector<std::pair<bool, bool>>;
        const TAsked ExpectedAsked = Case.Deleted && Case.Dialog ? TAsked{{true, false}} : TAsked{};
        EXPECT_EQ(Asked, ExpectedAsked);
        EXPECT_EQ(FEvents, Case.Events);
        // After Save All the record is back at the first candidate, although the last copy was
        // read from 0x20005. A single pick stays in the record.
        EXPECT_EQ(File.FileInfo.FirstCluster, Case.FirstClusterAfter);
        std::set<std::string> Expected(Case.Existing.begin(), Case.Existing.end());
        for (const auto& [Name, Cluster] : Case.Files) {
            Expected.insert(Name);
            EXPECT_EQ(ReadFile(Folder / Name), FData[Cluster]) << Name;
        }
        // The names given above plus those already there must be all that the folder holds, so a
        // copy too many fails too.
        EXPECT_EQ(FilesBelow(Folder), Expected);
        for (const std::string& Name : Case.Existing)
            EXPECT_EQ(ReadFile(Folder / Name), Untouched) << Name << " was overwritten";
        ASSERT_EQ(Result.Targets.size(), Case.Files.size());
        EXPECT_EQ(Result.Targets[0].Path, (Folder / "photo.jpg").string());
    }
}

TEST_F(TRecoveryTest, AFileWrittenEarlierInTheRecoveryIsNeverReplaced)
{
    struct TCase
    {
        const char* Name;
        bool ExistedBefore;
        bool ReplaceExisting;
        // Where the second file lands; whether the first one is still there as it was.
        const char* SecondName;
    };
    const TCase Cases[] = {
        {"written earlier, replacing allowed", false, true, "notes (2).txt"},
        {"written earlier, replacing not allowed", false, false, "notes (2).txt"},
        {"there before, replacing allowed", true, true, "notes.txt"},
        {"there before, replacing not allowed", true, false, "notes (2).txt"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::filesystem::path Folder = FFolder.Path() / Case.Name;
        std::filesystem::create_directories(Folder);
        // The same folder object serves both files of a case. A name written through it earlier is
        // protected even when replacing is allowed.
        TRecoveryFolder Recovery(Folder.string());
        ASSERT_TRUE(Recovery.IsOpen());
        const TBytes First = RandomBytes(1000, 1);
        if (Case.ExistedBefore) {
            // Written past the recovery, directly by the test, so for the folder object it is a
            // file of the user that ReplaceExisting may overwrite.
            std::ofstream(Folder / "notes.txt", std::ios::binary)
                .write(reinterpret_cast<const char*>(First.data()), First.size());
        } else {
            TFile Earlier = MakeFile(0, "notes.txt", 10, First);
            ASSERT_EQ(General->Recovery(Recovery, Earlier, {{}, "notes.txt", {}, true}).Status, rsWhole);
        }
        const TBytes Second = RandomBytes(2000, 2);
        TFile Later = MakeFile(0, "notes.txt", 11, Second);
        const TRecoveryResult Result = General->Recovery(Recovery, Later, {{}, "notes.txt", {}, Case.ReplaceExisting});
        EXPECT_EQ(Result.Status, rsWhole);
        // The name that was really used comes back in the result. It differs from the one asked
        // for when a number had to be added.
        EXPECT_EQ(Result.Name, Case.SecondName);
        EXPECT_EQ(ReadFile(Folder / Case.SecondName), Second);
        if (std::string(Case.SecondName) != "notes.txt") {
            EXPECT_EQ(ReadFile(Folder / "notes.txt"), First);
        }
    }
}

TEST_F(TRecoveryTest, DataThatCannotBeReadIsWrittenAsZerosAndReportedAsPartial)
{
    // A stand-in reader over an image: the file lies in sectors 0 to 585 of the image, and the
    // device refuses sectors 300 to 307.
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    const TBytes ImageData = RandomBytes(1000 * 512, 7);
    std::ofstream(Image, std::ios::binary).write(reinterpret_cast<const char*>(ImageData.data()), ImageData.size());
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    TDriveInfo Drive;
    Drive.Drive = Image.string();
    Drive.DriveTypes = {dtMounted};
    Drive.FileSystem = fsXFS;
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = 1000;
    const int32_t DriveNumber = Drives->Add(Drive, false);
    Drives->ReaderHooks[fsXFS].GetFileData = [](PDriveInfo ADrive, TBytes& AResult, TFile& AFile, int64_t AStart,
                                                int64_t ASize, int32_t, int32_t) {
        // Turns the byte range into whole sectors, rounding the start down and the end up, and
        // cuts the extra bytes off again. The last chunk starts at 262,144, sector 512, and ends
        // at 300,000, so 586 - 512 = 74 sectors are read and 37,856 bytes returned. Refused
        // sectors come back from ReadSectors as zeros.
        const int64_t End = std::min(AStart + ASize, AFile.FileInfo.aSize);
        const int64_t First = AStart / 512;
        const int64_t Count = (End + 511) / 512 - First;
        TBytes Sectors(static_cast<size_t>(Count * 512));
        General->ReadSectors(ADrive, ADrive->FirstSector + First, Count, Sectors.data(), true);
        AResult.assign(Sectors.begin() + (AStart - First * 512), Sectors.begin() + (End - First * 512));
    };

    struct TCase
    {
        const char* Name;
        bool FailingSectors;
        // The reader delivers the file only up to here (a chain that ends early).
        int64_t Delivered;
        TRecoveryStatus Status;
        int64_t Unreadable;
    };
    // The two ways to lose data: eight refused sectors are 4096 bytes inside the file, and a
    // reader that ends at 290,000 leaves 10,000 of the 300,000 bytes at its end. Both count as
    // unreadable and make the result partial.
    const TCase Cases[] = {
        {"everything readable", false, 300000, rsWhole, 0},
        {"eight sectors refused", true, 300000, rsPartial, 8 * 512},
        {"the data ends 10,000 bytes early", false, 290000, rsPartial, 10000},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t AOffset, int64_t ALength) {
                                     return !Case.FailingSectors || AOffset + ALength <= 300 * 512 ||
                                            AOffset >= 308 * 512;
                                 }});
        TFile File;
        Files->ClearInfo(File.FileInfo, DriveNumber);
        File.FileInfo.blnFolder = false;
        File.FileInfo.aSize = Case.Delivered;
        const std::filesystem::path Target = FFolder.Path() / Case.Name;
        // The size is given separately as 300,000, so the target's length does not depend on the
        // shorter size that the reader works with.
        const TRecoveryResult Result = General->Recovery(File, Target.string(), -1, 300000, 0, 0);

        EXPECT_EQ(Result.Status, Case.Status);
        EXPECT_EQ(Result.UnreadableBytes, Case.Unreadable);
        TBytes Expected(ImageData.begin(), ImageData.begin() + 300000);
        if (Case.FailingSectors)
            std::fill(Expected.begin() + 300 * 512, Expected.begin() + 308 * 512, 0);
        std::fill(Expected.begin() + Case.Delivered, Expected.end(), 0);
        EXPECT_EQ(ReadFile(Target), Expected) << "the target keeps its full size, with zeros where data was missing";
    }
}

// A file that lies in one run of an image file, on a reader that gives its runs' bytes as they are,
// is copied from the image to the target inside the kernel: its reader reads nothing, and the
// target holds what the reader would have read. A file in two runs, on a reader that decodes, or
// with sectors the device refuses goes through its reader chunk by chunk.
TEST_F(TRecoveryTest, AFileInOneRunOfAnImageIsCopiedByTheKernelAndAnyOtherThroughItsReader)
{
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    const TBytes ImageData = RandomBytes(4000 * 512, 8);
    std::ofstream(Image, std::ios::binary).write(reinterpret_cast<const char*>(ImageData.data()), ImageData.size());
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    // The file's data lies from sector 100 of its drive on.
    constexpr int64_t cFileSector = 100;
    constexpr int64_t cFileSize = 600000;
    // The hooks refer to this variable, and each case puts its own runs into it. One set of hooks
    // thus serves all cases.
    TFileFragments Runs;
    for (const TFileSystem FileSystem : {fsExt4, fsXFS}) {
        Drives->ReaderHooks[FileSystem].GetFileData = [this](PDriveInfo ADrive, TBytes& AResult, TFile& AFile,
                                                             int64_t AStart, int64_t ASize, int32_t, int32_t) {
            FReads.emplace_back(AStart, ASize);
            const int64_t End = std::min(AStart + ASize, AFile.FileInfo.aSize);
            const int64_t First = AStart / 512;
            const int64_t Count = (End + 511) / 512 - First;
            TBytes Sectors(static_cast<size_t>(Count * 512));
            General->ReadSectors(ADrive, ADrive->FirstSector + cFileSector + First, Count, Sectors.data(), true);
            AResult.assign(Sectors.begin() + (AStart - First * 512), Sectors.begin() + (End - First * 512));
        };
        Drives->ReaderHooks[FileSystem].GetFileFragments = [&Runs](TFile&, TFileFragments& AResult, bool& AResident,
                                                                   int32_t) {
            AResult = Runs;
            AResident = false;
        };
    }
    // 600,000 bytes take 1172 sectors (1171 whole ones and a part). The two runs, 600 and 572
    // sectors, lie directly one after the other, so the bytes are the same in both layouts and
    // only the division into runs decides how the file is copied.
    const TFileFragments OneRun = {{cFileSector, 0, 1172}};
    const TFileFragments TwoRuns = {{cFileSector, 0, 600}, {cFileSector + 600, 600, 572}};

    struct TCase
    {
        const char* Name;
        TFileSystem FileSystem;
        // The drive begins at this sector of the image.
        int64_t FirstSector;
        const TFileFragments* Runs;
        // The device refuses sectors 400 to 407 of the image.
        bool FailingSectors;
        int32_t AStart;
        int32_t ASize;
        bool ByTheKernel;
        TRecoveryStatus Status;
    };
    // The kernel may copy when the file is one run, its reader gives the bytes as they lie and the
    // device refuses nothing in it. The ext4 and XFS cases use the same reader code and the same
    // run, so only the kind of file system differs. The refused sectors 400 to 407 are sectors 300
    // to 307 of the file.
    const TCase Cases[] = {
        {"one run", fsExt4, 0, &OneRun, false, 0, 0, true, rsWhole},
        {"one run of a drive from sector 50", fsExt4, 50, &OneRun, false, 0, 0, true, rsWhole},
        {"200,000 bytes from byte 4096 of one run", fsExt4, 0, &OneRun, false, 4096, 200000, true, rsWhole},
        {"two runs", fsExt4, 0, &TwoRuns, false, 0, 0, false, rsWhole},
        {"a reader that may decode", fsXFS, 0, &OneRun, false, 0, 0, false, rsWhole},
        {"eight sectors refused", fsExt4, 0, &OneRun, true, 0, 0, false, rsPartial},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FReads.clear();
        FEvents.clear();
        Runs = *Case.Runs;
        TDeviceHooks DeviceHooks;
        // Set only where sectors are to fail; the other cases run without a read hook.
        if (Case.FailingSectors)
            DeviceHooks.OnRead = [](const std::string&, int64_t AOffset, int64_t ALength) {
                return AOffset + ALength <= 400 * 512 || AOffset >= 408 * 512;
            };
        General->SetDeviceHooks(DeviceHooks);
        TDriveInfo Drive;
        Drive.Drive = Image.string();
        Drive.DriveTypes = {dtMounted};
        Drive.FileSystem = Case.FileSystem;
        Drive.BytesPerSector = 512;
        Drive.FirstSector = Case.FirstSector;
        Drive.SectorsCount = 4000 - Case.FirstSector;
        TFile File;
        Files->ClearInfo(File.FileInfo, Drives->Add(Drive, false));
        File.FileInfo.blnFolder = false;
        File.FileInfo.aSize = cFileSize;
        const std::filesystem::path Target = FFolder.Path() / Case.Name;

        const TRecoveryResult Result = General->Recovery(File, Target.string(), -1, -1, Case.AStart, Case.ASize);

        EXPECT_EQ(Result.Status, Case.Status);
        EXPECT_EQ(Result.UnreadableBytes, Case.FailingSectors ? 8 * 512 : 0);
        const int64_t Size = Case.ASize >= 1 ? Case.ASize : cFileSize;
        EXPECT_EQ(Result.BytesWritten, Size);
        // The reader's log tells which way the data went: it stays empty exactly when the kernel
        // did the copying.
        EXPECT_EQ(FReads.empty(), Case.ByTheKernel);
        if (!Case.ByTheKernel && !FReads.empty()) {
            // The first read asks for a full chunk from the asked start, so no piece had been
            // copied some other way before it.
            EXPECT_EQ(FReads.front(), std::make_pair(int64_t(Case.AStart), cRecoveryChunkSize));
        }
        int64_t Reported = 0;
        // Adds up the numbers after the space in each event. The size of the pieces differs
        // between the two ways of copying, but their sum must not.
        for (const std::string& Event : FEvents)
            Reported += std::stoll(Event.substr(Event.find(' ') + 1));
        EXPECT_EQ(Reported, Size) << "every byte written is in the progress events";
        // The place in the image is the drive's first sector plus the file's sector, then the
        // asked start in bytes. For the drive from sector 50 that is byte 150 * 512 = 76,800.
        const auto From = ImageData.begin() + (Case.FirstSector + cFileSector) * 512 + Case.AStart;
        TBytes Expected(From, From + Size);
        if (Case.FailingSectors)
            std::fill(Expected.begin() + (400 - cFileSector) * 512, Expected.begin() + (408 - cFileSector) * 512, 0);
        EXPECT_EQ(ReadFile(Target), Expected);
    }
    General->SetDeviceHooks({});
}

// A copy of 32 chunks or more tells the kernel that the drive's image is read from start to end
// before the first byte is read, and that access is normal again after the last, also when it
// is stopped early or copied by the kernel. A shorter copy, and a drive read through a layer
// from other files, give no advice.
TEST_F(TRecoveryTest, ALongCopyAdvisesReadingInOrderAndNormalAccessAfterIt)
{
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    const TBytes ImageData = RandomBytes(10000 * 512, 9);
    std::ofstream(Image, std::ios::binary).write(reinterpret_cast<const char*>(ImageData.data()), ImageData.size());
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    constexpr int64_t cFileSector = 100;
    // 4,199,304 bytes, just over the 32 chunks from which advice is given. From sector 100 the
    // file ends at byte 4,250,504, inside the image of 5,120,000 bytes.
    constexpr int64_t cLong = 32 * cRecoveryChunkSize + 5000;
    std::vector<std::string> Events;
    for (const TFileSystem FileSystem : {fsExt4, fsXFS}) {
        Drives->ReaderHooks[FileSystem].GetFileData = [&](PDriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart,
                                                          int64_t ASize, int32_t, int32_t) {
            Events.push_back("read");
            // Counts all events and not only reads. The advice is the first, so the value 4 stops
            // the copy at its third read.
            if (static_cast<int64_t>(Events.size()) == FCancelOnRead)
                ContinueRecovery = false;
            // Takes the bytes from memory and never asks the device, so the shared list holds only
            // these reads and the advice, in the order they happened.
            const int64_t End = std::min(AStart + ASize, AFile.FileInfo.aSize);
            const auto From = ImageData.begin() + cFileSector * 512;
            AResult.assign(From + AStart, From + End);
        };
        Drives->ReaderHooks[FileSystem].GetFileFragments = [](TFile& AFile, TFileFragments& AResult, bool& AResident,
                                                              int32_t) {
            AResult = {{cFileSector, 0, (AFile.FileInfo.aSize + 511) / 512}};
            AResident = false;
        };
    }
    // The three device hooks are named here, with only the last in use; it is told the path and
    // whether reading in order begins or ends.
    General->SetDeviceHooks({.OnOpen = {}, .OnRead = {}, .OnAdvise = [&](const std::string& APath, bool ASequential) {
                                 Events.push_back((ASequential ? "in order " : "normal ") + APath);
                             }});
    const std::string InOrder = "in order " + Image.string();
    const std::string Normal = "normal " + Image.string();
    struct TCase
    {
        const char* Name;
        TFileSystem FileSystem;
        TDriveTypes Types;
        int64_t Size;
        // The read that stops the copy, counted among the events (-1 none).
        int64_t StopOn;
        bool Advised;
        bool ByTheKernel;
    };
    const TCase Cases[] = {
        {"a long file through its reader", fsXFS, {dtMounted}, cLong, -1, true, false},
        {"a long file copied by the kernel", fsExt4, {dtMounted}, cLong, -1, true, true},
        {"a long file stopped early", fsXFS, {dtMounted}, cLong, 4, true, false},
        {"a file of 31 chunks", fsXFS, {dtMounted}, 31 * cRecoveryChunkSize, -1, false, false},
        {"a long file of an array", fsXFS, {dtMounted, dtRaid}, cLong, -1, false, false},
        {"a long file of a volume-manager volume", fsXFS, {dtMounted, dtLVM}, cLong, -1, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Events.clear();
        FCancelOnRead = Case.StopOn;
        ContinueRecovery = true;
        TDriveInfo Drive;
        Drive.Drive = Image.string();
        Drive.DriveTypes = Case.Types;
        Drive.FileSystem = Case.FileSystem;
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = 10000;
        TFile File;
        Files->ClearInfo(File.FileInfo, Drives->Add(Drive, false));
        File.FileInfo.blnFolder = false;
        File.FileInfo.aSize = Case.Size;

        const TRecoveryResult Result = General->Recovery(File, (FFolder.Path() / Case.Name).string());

        EXPECT_EQ(Result.Status, Case.StopOn < 0 ? rsWhole : rsStopped);
        const int64_t Reads = std::count(Events.begin(), Events.end(), "read");
        EXPECT_EQ(Reads == 0, Case.ByTheKernel);
        if (!Case.Advised) {
            // Without advice the list may hold reads and nothing else.
            EXPECT_EQ(Reads, static_cast<int64_t>(Events.size()));
            continue;
        }
        // Exactly two entries beside the reads: the advice for reading in order as the first and
        // the return to normal as the last. This must hold for a stopped copy too, or the image
        // would stay set for reading in order.
        EXPECT_EQ(static_cast<int64_t>(Events.size()), Reads + 2);
        if (Events.size() >= 2) {
            EXPECT_EQ(Events.front(), InOrder);
            EXPECT_EQ(Events.back(), Normal);
        }
    }
    // The advice hook refers to the local list of events, so it is taken out before the list goes
    // away.
    General->SetDeviceHooks({});
}

// An image shorter than its drive: the kernel copies what the image holds of the run, and the
// rest goes through the reader from that byte on, as zeros reported as not recovered.
TEST_F(TRecoveryTest, WhereTheKernelCopyEndsEarlyTheReaderGoesOnFromThatByte)
{
    constexpr int64_t cFileSize = 600000;
    constexpr int64_t cImageSize = 400 * 512;
    // The image has 400 sectors and the run begins at sector 100, so 300 sectors, 153,600 bytes,
    // can be copied. The reader's fragments and the drive's 4000 sectors both claim more than the
    // image has.
    constexpr int64_t cHeld = cImageSize - 100 * 512;
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    const TBytes ImageData = RandomBytes(cImageSize, 10);
    std::ofstream(Image, std::ios::binary).write(reinterpret_cast<const char*>(ImageData.data()), ImageData.size());
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    Drives->ReaderHooks[fsExt4].GetFileData = [this](PDriveInfo ADrive, TBytes& AResult, TFile& AFile, int64_t AStart,
                                                     int64_t ASize, int32_t, int32_t) {
        FReads.emplace_back(AStart, ASize);
        const int64_t End = std::min(AStart + ASize, AFile.FileInfo.aSize);
        const int64_t First = AStart / 512;
        const int64_t Count = (End + 511) / 512 - First;
        TBytes Sectors(static_cast<size_t>(Count * 512));
        General->ReadSectors(ADrive, ADrive->FirstSector + 100 + First, Count, Sectors.data(), true);
        AResult.assign(Sectors.begin() + (AStart - First * 512), Sectors.begin() + (End - First * 512));
    };
    Drives->ReaderHooks[fsExt4].GetFileFragments = [](TFile&, TFileFragments& AResult, bool& AResident, int32_t) {
        AResult = {{100, 0, 1172}};
        AResident = false;
    };
    TDriveInfo Drive;
    Drive.Drive = Image.string();
    Drive.DriveTypes = {dtMounted};
    Drive.FileSystem = fsExt4;
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = 4000;
    TFile File;
    Files->ClearInfo(File.FileInfo, Drives->Add(Drive, false));
    File.FileInfo.blnFolder = false;
    File.FileInfo.aSize = cFileSize;
    const std::filesystem::path Target = FFolder.Path() / "short.bin";

    const TRecoveryResult Result = General->Recovery(File, Target.string());

    EXPECT_EQ(Result.Status, rsPartial);
    EXPECT_EQ(Result.BytesWritten, cFileSize);
    // What the image does not hold, 600,000 - 153,600 = 446,400 bytes, is written as zeros and
    // counted as unreadable; the target still has its full size.
    EXPECT_EQ(Result.UnreadableBytes, cFileSize - cHeld);
    ASSERT_FALSE(FReads.empty());
    // The reader goes on at byte 153,600, which is not a multiple of the chunk size. Nothing
    // already copied is read a second time, and no gap is left.
    EXPECT_EQ(FReads.front(), std::make_pair(cHeld, cRecoveryChunkSize));
    EXPECT_EQ(FEvents.front(), "written " + std::to_string(cHeld));
    TBytes Expected(ImageData.begin() + 100 * 512, ImageData.end());
    Expected.resize(cFileSize, 0);
    EXPECT_EQ(ReadFile(Target), Expected);
}

// A stop pressed while the kernel copies: the target keeps the pieces copied and no room beyond.
TEST_F(TRecoveryTest, AKernelCopyStoppedAfterItsFirstPieceKeepsThatPieceAndNoRoomBeyond)
{
    // Two whole pieces of the kernel copy and a bit more, so a stop after the first leaves work
    // undone. The size has to be a multiple of 512 for the single run below to cover it exactly.
    constexpr int64_t cFileSize = 2 * cRecoveryKernelPieceSize + 4096;
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    const TBytes ImageData = RandomBytes(cFileSize, 9);
    std::ofstream(Image, std::ios::binary).write(reinterpret_cast<const char*>(ImageData.data()), ImageData.size());
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    Drives->ReaderHooks[fsExt4].GetFileFragments = [](TFile&, TFileFragments& AResult, bool& AResident, int32_t) {
        AResult = {{0, 0, cFileSize / 512}};
        AResident = false;
    };
    TDriveInfo Drive;
    Drive.Drive = Image.string();
    Drive.DriveTypes = {dtMounted};
    Drive.FileSystem = fsExt4;
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = cFileSize / 512;
    TFile File;
    Files->ClearInfo(File.FileInfo, Drives->Add(Drive, false));
    File.FileInfo.blnFolder = false;
    File.FileInfo.aSize = cFileSize;
    std::vector<int64_t> Events;
    OnRecoveryProgressChanged = [&Events](int64_t ASize) {
        Events.push_back(ASize);
        // The stop comes from inside the first progress report, after the first piece was written.
        // The copy must look at the flag before the next piece, so exactly one event is seen.
        ContinueRecovery = false;
    };
    const std::filesystem::path Target = FFolder.Path() / "stopped.bin";

    const TRecoveryResult Result = General->Recovery(File, Target.string());

    EXPECT_EQ(Result.Status, rsStopped);
    EXPECT_EQ(Result.BytesWritten, cRecoveryKernelPieceSize);
    EXPECT_EQ(Events, std::vector<int64_t>{cRecoveryKernelPieceSize});
    EXPECT_TRUE(FReads.empty()) << "nothing went through the reader";
    EXPECT_EQ(ReadFile(Target), TBytes(ImageData.begin(), ImageData.begin() + cRecoveryKernelPieceSize));
    struct stat Status
    {};
    ASSERT_EQ(stat(Target.c_str(), &Status), 0);
    // Checks the blocks and not only the length, since reserved room past the end does not show in
    // the size.
    EXPECT_LE(static_cast<int64_t>(Status.st_blocks) * 512, cRecoveryKernelPieceSize + 65536);
}

// The same through the ext reader, over a volume made by mke2fs: /sub/deep/c.bin lies in one run,
// and the target holds what icat reads (one progress event: the kernel copied it in one piece);
// with a sector of it refused, the file goes chunk by chunk through the reader, with zeros there.
TEST_F(TSectorReadTest, AFileOfAnExtVolumeInOneRunIsRecoveredAsIcatReadsIt)
{
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_TOOL("ifind");
    const TFixtureImage Image = FindFixtureImage("ext4-1k");
    if (!Image.SkipReason.empty())
        GTEST_SKIP() << Image.SkipReason;
    ASSERT_TRUE(Image.Error.empty()) << Image.Error;
    std::string Inode;
    // ifind turns the path into the inode number that icat needs. The number stands last in the
    // next command, so a line end behind it does no harm.
    ASSERT_EQ(RunCommand("ifind -n /sub/deep/c.bin " + Quote(Image.Image.string()), &Inode), 0);
    std::string ByIcat;
    ASSERT_EQ(RunCommand("icat " + Quote(Image.Image.string()) + " " + Inode, &ByIcat), 0);
    ASSERT_EQ(ByIcat.size(), 300000u);
    const int32_t Number = Drives->Mount(Image.Image.string(), false);
    ASSERT_GE(Number, 0);
    ContinueAnalyse = true;
    General->AnalyseSystem(Number);
    const auto Found = std::find_if(Files->List.begin(), Files->List.end(), [Number](const TFile& AFile) {
        return AFile.FileInfo.aDriveNumber == Number && AFile.FileInfo.strName == "c.bin";
    });
    ASSERT_NE(Found, Files->List.end());
    TFileFragments Fragments;
    bool Resident = false;
    General->GetFileFragments(*Found, Fragments, Resident, -1);
    // The test stands on this layout. With more runs the file would go through the reader, and the
    // single event expected below would not come.
    ASSERT_EQ(Fragments.size(), 1u) << "mke2fs -d wrote the file in one run";
    // The first byte of the file within the image. The run's sector counts from the start of the
    // drive, so the drive's own first sector is added.
    const int64_t FileByte =
        (Drives->List[static_cast<size_t>(Number)].FirstSector + Fragments[0].FirstSectorInDrive) * 512;

    std::vector<int64_t> Events;
    OnRecoveryProgressChanged = [&Events](int64_t ASize) { Events.push_back(ASize); };
    for (const bool Refused : {false, true}) {
        SCOPED_TRACE(Refused ? "a sector refused" : "all readable");
        Events.clear();
        TDeviceHooks Hooks;
        if (Refused)
            Hooks.OnRead = [FileByte](const std::string&, int64_t AOffset, int64_t ALength) {
                // Refuses any read that touches bytes 1024 to 1535 of the file, its third sector.
                return AOffset + ALength <= FileByte + 1024 || AOffset >= FileByte + 1536;
            };
        General->SetDeviceHooks(Hooks);
        ContinueRecovery = true;
        TFile File = *Found;
        const std::filesystem::path Target = FFolder.Path() / (Refused ? "refused.bin" : "whole.bin");
        const TRecoveryResult Result = General->Recovery(File, Target.string());

        EXPECT_EQ(Result.Status, Refused ? rsPartial : rsWhole);
        EXPECT_EQ(Result.UnreadableBytes, Refused ? 512 : 0);
        // Copied by the kernel the file gives one report of 300,000 bytes. With a refused sector
        // it goes through the reader from the beginning in chunks of 131,072, 131,072 and 37,856.
        const std::vector<int64_t> Pieces =
            Refused ? std::vector<int64_t>{131072, 131072, 37856} : std::vector<int64_t>{300000};
        EXPECT_EQ(Events, Pieces);
        TBytes Expected(ByIcat.begin(), ByIcat.end());
        if (Refused)
            std::fill(Expected.begin() + 1024, Expected.begin() + 1536, 0);
        EXPECT_EQ(ReadFile(Target), Expected);
    }
    General->SetDeviceHooks({});
    // The handler refers to the local list of events, so it is removed before the list goes away.
    OnRecoveryProgressChanged = nullptr;
}

TEST_F(TRecoveryTest, NamesFromTheDiskNeverLeaveTheTargetFolder)
{
    struct TCase
    {
        const char* Name;
        std::vector<std::string> Folders;
        std::string FileName;
        std::string Expected;
    };
    // A slash or a control character inside a name becomes an underscore, and a name of only one
    // or two dots has each dot replaced. Dots within a longer name stay. The control characters
    // are split over two literals, as \x01b would be read as one escape, and the length of 6 is
    // given for the whole.
    const TCase Cases[] = {
        {"the parent folder as a name", {}, "..", "__"},
        {"a name that climbs", {}, "a/../../x", "a_.._.._x"},
        {"the folder itself as a name", {}, ".", "_"},
        {"an empty name", {}, "", "_"},
        {"control characters",
         {},
         std::string("a\x01"
                     "b\nc\x7F",
                     6),
         "a_b_c_"},
        {"folders that climb", {"..", "..", "etc"}, "passwd", "__/__/etc/passwd"},
        {"an absolute folder", {"/etc", "a/.."}, "x", "_etc/a_../x"},
        {"a name of the current folder inside", {"."}, "..", "_/__"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::filesystem::path Root = FFolder.Path() / Case.Name;
        // The target is a folder inside Root and the check lists all of Root, so a file that
        // climbed one level out of the target is found as well.
        const std::filesystem::path Folder = Root / "target";
        TRecoveryFolder Recovery(Folder.string());
        ASSERT_TRUE(Recovery.IsOpen());
        TFile File = MakeFile(0, Case.FileName, 3, RandomBytes(100, 3));
        const TRecoveryResult Result = General->Recovery(Recovery, File, {Case.Folders, Case.FileName, {}, true});
        EXPECT_EQ(Result.Status, rsWhole);
        EXPECT_EQ(FilesBelow(Root), std::set<std::string>{"target/" + Case.Expected});
        ASSERT_EQ(Result.Targets.size(), 1u);
        EXPECT_EQ(Result.Targets[0].Path, (Folder / Case.Expected).string());
    }
}

TEST_F(TRecoveryTest, LongNamesKeepTheirExtensionAndTheirNumberWithinTheNameLimit)
{
    TRecoveryFolder Recovery(FFolder.Path().string());
    // 304 characters, above the 255 bytes that one name may have on the usual Linux file systems.
    const std::string Long = std::string(300, 'n') + ".jpg";
    std::vector<std::string> Names;
    for (int32_t I = 0; I < 2; ++I) {
        TFile File = MakeFile(0, Long, 20 + I, RandomBytes(10, I));
        // The same name twice, with different data. The second file may not replace the first and
        // needs a number, for which the name has to give up more of its characters.
        const TRecoveryResult Result = General->Recovery(Recovery, File, {{}, Long, {}, false});
        ASSERT_EQ(Result.Status, rsWhole);
        Names.push_back(Result.Name);
    }
    // The cut falls on the part before the extension: 251 + 4 = 255. With the number it is 247 + 4
    // + 4 = 255, so the first part is shortened once more and neither the number nor the extension
    // is lost.
    EXPECT_EQ(Names[0], std::string(251, 'n') + ".jpg");
    EXPECT_EQ(Names[1], std::string(247, 'n') + " (2).jpg");
    EXPECT_EQ(FilesBelow(FFolder.Path()), (std::set<std::string>{Names[0], Names[1]}));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The partition search's driver, over stand-in hooks
// ---------------------------------------------------------------------------------------------

namespace {

class TPartitionSearchDriverTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // Cleared here because the tests call SetUp again for each case on the same object.
        FBar.clear();
        FCaptions.clear();
        FEvents.clear();
        FBlocks.clear();
        FBlockDrives.clear();
        FBlockSizes.clear();
        FBlockData.clear();
        FSectors.clear();
        FFirstBytes.clear();
        FStopAt = FThrowAt = -1;
        PartRecAnalyseInfo.FullAnalyse = true;
        ContinueAnalyse = true;
        OnAnalyseProgressChanged = [this](double APosition) { FBar.push_back(APosition); };
        General->Hooks.UpdateSubDrivesCaptions = [this](int32_t ADriveNumber) { FCaptions.push_back(ADriveNumber); };
        // The VMFS entry stands in for a reader with block and sector hooks.
        TPartRecHooks& Hooks = Drives->PartRecHooks[atVMFS];
        Hooks.DoBeforeAnalyse = [this] { FEvents.push_back("before"); };
        // Called once per block. The buffer is copied, as the caller may use it again for the next
        // block, and the size is kept to check that a short last block is still handed over whole.
        Hooks.AnalyseSectors = [this](const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber) {
            FBlocks.push_back(ASectorNumber);
            FBlockDrives.push_back(ADriveNumber);
            FBlockSizes.push_back(static_cast<int64_t>(buf.size()));
            FBlockData.push_back(buf);
        };
        // Called once per sector: AStart is the sector's byte offset within the block. The sector
        // is logged before the stop or the exception, so it is the last entry when the search ends
        // there.
        Hooks.AnalyseForNewDrive = [this](const TBytes& buf, int64_t AStart, int32_t, int64_t ASectorNumber) {
            FSectors.push_back(ASectorNumber);
            FFirstBytes.push_back(buf[static_cast<size_t>(AStart)]);
            if (ASectorNumber == FStopAt)
                ContinueAnalyse = false;
            if (ASectorNumber == FThrowAt)
                throw std::runtime_error("a damaged structure");
        };
        Hooks.DoAfterAnalyse = [this](int32_t ADriveNumber) {
            FEvents.push_back("after " + std::to_string(ADriveNumber));
        };
        // Narrows the search to the one entry whose hooks were set above, so the counts hold only
        // its calls.
        PartRecAnalyseInfo.AnalyseTypes = {atVMFS};
    }

    // A drive over the file image.bin: sectors AFirstSector .. AFirstSector + ASectors - 1.
    int32_t AddImageDrive(int64_t AFirstSector, int64_t ASectors, int32_t ABytesPerSector = 512)
    {
        FImage = FFolder.Path() / "image.bin";
        // The image ends exactly with the drive's last sector of 512 bytes, so a read of a full
        // block at the end goes past the file. The size stays in units of 512 even when the drive
        // is given another sector size.
        WriteImage(FImage, (AFirstSector + ASectors) * 512, 7);
        EXPECT_TRUE(Drives->RegisterImagePath(FImage.string()));
        TDriveInfo Drive = MountedDrive(FImage.string(), ABytesPerSector, ASectors);
        Drive.DriveTypes = {dtVolume, dtMounted};
        Drive.FirstSector = Drive.DefaultFirstSector = AFirstSector;
        Drive.DefaultSectorsCount = ASectors;
        return Drives->Add(Drive, false);
    }

    std::vector<int64_t> Range(int64_t AFrom, int64_t ATo) const
    {
        // Both ends belong to the range. An end before the start gives an empty list.
        std::vector<int64_t> Result;
        for (int64_t S = AFrom; S <= ATo; ++S)
            Result.push_back(S);
        return Result;
    }

    TTempDir FFolder;
    std::filesystem::path FImage;
    std::vector<double> FBar;
    std::vector<int32_t> FCaptions;
    std::vector<std::string> FEvents;
    std::vector<int64_t> FBlocks;
    std::vector<int32_t> FBlockDrives;
    std::vector<int64_t> FBlockSizes;
    std::vector<TBytes> FBlockData;
    std::vector<int64_t> FSectors;
    std::vector<uint8_t> FFirstBytes;
    int64_t FStopAt = -1;
    int64_t FThrowAt = -1;
};

} // namespace

TEST_F(TPartitionSearchDriverTest, EverySectorOfTheDriveIsOfferedTheLastShortBlockToo)
{
    struct TCase
    {
        const char* Name;
        int64_t FirstSector;
        int64_t Sectors;
        std::vector<int64_t> Blocks;
        std::vector<double> Bar;
    };
    // Blocks have 256 sectors. From sector 64 they begin at 64, 320, 576 and 832, the last with
    // 232 sectors. The bar shows the start of each block, 256 / 1000 = 0.256 and so on, and then 1
    // twice. 255 sectors still make a block, with one sector of zeros behind them.
    const TCase Cases[] = {
        {"1,000 sectors from sector 64", 64, 1000, {64, 320, 576, 832}, {0, 0.256, 0.512, 0.768, 1, 1}},
        {"255 sectors (no whole block)", 0, 255, {0}, {0, 1, 1}},
        {"one whole block", 10, 256, {10}, {0, 1, 1}},
    };
    for (const TCase& Case : Cases)
        for (const bool ReadAhead : {true, false}) {
            SCOPED_TRACE(std::string(Case.Name) + (ReadAhead ? ", read ahead" : ", read in turn"));
            TearDown();
            SetUp();
            // Each layout is searched with the read-ahead thread and without it, and both must
            // give the same blocks, sectors and bar.
            General->PartRecReadAhead = ReadAhead;
            General->PartRecSlowReadMicroseconds = -1; // the thread from the first block on
            const int32_t Drive = AddImageDrive(Case.FirstSector, Case.Sectors);
            General->PartRecAnalyseSystem(Drive);

            EXPECT_EQ(FBlocks, Case.Blocks) << "blocks are numbered absolutely";
            EXPECT_EQ(FSectors, Range(0, Case.Sectors - 1)) << "sectors are numbered from the drive's start";
            ASSERT_EQ(FBar.size(), Case.Bar.size());
            for (size_t I = 0; I < FBar.size(); ++I)
                EXPECT_NEAR(FBar[I], Case.Bar[I], 1e-9) << I;
            EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].FullAnalysed, aiFull);
            EXPECT_EQ(FEvents, (std::vector<std::string>{"before", "after " + std::to_string(Drive)}));
            EXPECT_EQ(FCaptions, std::vector<int32_t>{Drive});
            // Each block hook sees 256 sectors: the drive's own, then zeros past its end.
            const TBytes Image = ReadFile(FImage);
            for (size_t B = 0; B < FBlockData.size(); ++B) {
                ASSERT_EQ(FBlockSizes[B], 256 * 512);
                // The sectors of the block that belong to the drive, in bytes. For the fourth
                // block of 1000 sectors it is 1000 - 768 = 232, so 118,784 bytes are compared and
                // the rest must be zeros.
                const int64_t Real = std::min<int64_t>(256, Case.Sectors - 256 * static_cast<int64_t>(B)) * 512;
                const size_t From = static_cast<size_t>(FBlocks[B] * 512);
                EXPECT_TRUE(std::equal(FBlockData[B].begin(), FBlockData[B].begin() + Real, Image.begin() + From))
                    << "block " << B;
                EXPECT_TRUE(AllZero(FBlockData[B].data() + Real, 256 * 512 - Real)) << "block " << B;
            }
            for (size_t S = 0; S < FSectors.size(); ++S) {
                // Checked by hand and left at the first difference, so a wrong offset gives one
                // failure and not one for each sector after it.
                if (FFirstBytes[S] != Image[static_cast<size_t>((Case.FirstSector + FSectors[S]) * 512)]) {
                    ADD_FAILURE() << "sector " << FSectors[S] << " offered at the wrong offset";
                    break;
                }
            }
        }
}

TEST_F(TPartitionSearchDriverTest, AStopAFailureOrNoBufferLeaveThePartialStateAndStillClose)
{
    struct TCase
    {
        const char* Name;
        int64_t StopAt;
        int64_t ThrowAt;
        int32_t BytesPerSector;
        int64_t LastOffered;
    };
    // Sector 300 lies inside the second block, so the stop and the exception must take effect
    // between sectors and not only between blocks. With sectors of 2^30 bytes a block of 256 would
    // need 256 GiB, so the buffer cannot be allocated and no sector is offered.
    const TCase Cases[] = {
        {"a stop in the middle of a block", 300, -1, 512, 300},
        {"a reader that throws", -1, 300, 512, 300},
        {"a buffer that cannot be had", -1, -1, 1 << 30, -1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TearDown();
        SetUp();
        FStopAt = Case.StopAt;
        FThrowAt = Case.ThrowAt;
        const int32_t Drive = AddImageDrive(0, 1000, Case.BytesPerSector);
        General->PartRecAnalyseSystem(Drive);

        if (Case.LastOffered < 0)
            EXPECT_TRUE(FSectors.empty());
        else
            EXPECT_EQ(FSectors.back(), Case.LastOffered);
        EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].FullAnalysed, aiPartial);
        // The closing hook runs once after each of these endings, since it is where a reader
        // finishes what it has begun. The captions are updated and the bar is brought to 1 as
        // well.
        EXPECT_EQ(FEvents, (std::vector<std::string>{"before", "after " + std::to_string(Drive)}));
        EXPECT_EQ(FCaptions, std::vector<int32_t>{Drive});
        EXPECT_EQ(FBar.back(), 1.0);
    }
}

// A reader whose preparation or closing step fails (the closing step adds the files of the
// partitions found) leaves the search partial, though every sector was offered.
TEST_F(TPartitionSearchDriverTest, AFailingPreparationOrClosingStepLeavesThePartialState)
{
    for (const bool Before : {true, false}) {
        SCOPED_TRACE(Before ? "before" : "after");
        TearDown();
        SetUp();
        // Taken after SetUp, because the entry belongs to the engine made there.
        TPartRecHooks& Hooks = Drives->PartRecHooks[atVMFS];
        if (Before)
            Hooks.DoBeforeAnalyse = [] { throw std::bad_alloc(); };
        else
            Hooks.DoAfterAnalyse = [](int32_t) { throw std::bad_alloc(); };
        const int32_t Drive = AddImageDrive(0, 1000);
        General->PartRecAnalyseSystem(Drive);
        EXPECT_EQ(FSectors, Range(0, 999)) << "the search itself went on";
        EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].FullAnalysed, aiPartial);
        EXPECT_EQ(FBar.back(), 1.0);
    }
}

TEST_F(TPartitionSearchDriverTest, ReadingAheadGivesEveryBlockInOrderWhileTheHooksAddDrives)
{
    // Far more blocks than the read-ahead ring holds, and a hook that grows the drive list (so
    // its records move) while the blocks are being read.
    const int64_t Sectors = 40000;
    const int32_t Drive = AddImageDrive(3, Sectors);
    // Every read counts as slow: the first ring is read in turn, then the thread takes over.
    General->PartRecSlowReadMicroseconds = 0;
    const TBytes Image = ReadFile(FImage);
    std::vector<int64_t> Mismatched;
    int32_t Most = 0;
    Drives->PartRecHooks[atVMFS].AnalyseSectors = [&](const TBytes& buf, int32_t, int64_t ASectorNumber) {
        FBlocks.push_back(ASectorNumber);
        // The part of the block that belongs to the drive, which ends at sector 40,003. The last
        // block begins at 39,939 and has 64 sectors to compare.
        const int64_t Real = std::min<int64_t>(256, 3 + Sectors - ASectorNumber) * 512;
        if (!std::equal(buf.begin(), buf.begin() + Real, Image.begin() + ASectorNumber * 512))
            Mismatched.push_back(ASectorNumber);
        // One new sub-drive for every fifth block makes 31 in the course of the search, enough for
        // the check for more than 20.
        if (FBlocks.size() % 5 == 0)
            Drives->AddSubdrive(Drive, 0);
        // The greatest count is noted during the search, since the number of drives after it need
        // not show how far the list had grown.
        Most = std::max(Most, Drives->Count());
    };
    const int32_t Before = Drives->Count();
    General->PartRecAnalyseSystem(Drive);

    std::vector<int64_t> Expected;
    for (int64_t B = 3; B < 3 + Sectors; B += 256)
        Expected.push_back(B);
    EXPECT_EQ(FBlocks, Expected);
    // The text behind the check is built only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(Mismatched.empty()) << "first block with other bytes: " << Mismatched.front();
    EXPECT_EQ(FSectors, Range(0, Sectors - 1));
    EXPECT_GT(Most, Before + 20) << "the list grew during the search";
    EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].FullAnalysed, aiFull);
}

TEST_F(TPartitionSearchDriverTest, UnreadableSectorsAreSearchedAsZerosReportedAndLeaveThePartialState)
{
    struct TCase
    {
        const char* Name;
        bool ReadAhead;
        int64_t RefusedFrom;
        int64_t RefusedTo;
    };
    // RefusedTo is not part of the range, so 700 to 708 are eight sectors inside the third block.
    // With 0 and 0 each request begins at or after the end of the empty range and none is refused.
    const TCase Cases[] = {
        {"eight sectors, read ahead", true, 700, 708},
        {"eight sectors, read in turn", false, 700, 708},
        {"the whole drive, read ahead", true, 0, 1000},
        {"nothing refused", true, 0, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TearDown();
        SetUp();
        General->PartRecReadAhead = Case.ReadAhead;
        General->PartRecSlowReadMicroseconds = -1; // the thread from the first block on
        const int32_t Drive = AddImageDrive(0, 1000);
        General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t AOffset, int64_t ALength) {
                                     return AOffset + ALength <= Case.RefusedFrom * 512 ||
                                            AOffset >= Case.RefusedTo * 512;
                                 }});
        // Opened on the thread that starts the search, while the reads may run on the read-ahead
        // thread. What that thread could not read must still arrive here, each sector counted
        // once.
        TReadErrorScope Scope;
        General->PartRecAnalyseSystem(Drive);
        // The hook refers to the case of this loop, so it is removed before the loop goes on.
        General->SetDeviceHooks({});

        EXPECT_EQ(FSectors, Range(0, 999)) << "the search goes on over what could not be read";
        const int64_t Refused = Case.RefusedTo - Case.RefusedFrom;
        for (size_t S = 0; S < FSectors.size(); ++S) {
            if (FSectors[S] >= Case.RefusedFrom && FSectors[S] < Case.RefusedTo && FFirstBytes[S] != 0) {
                ADD_FAILURE() << "sector " << FSectors[S] << " is not zeros";
                break;
            }
        }
        EXPECT_EQ(Scope.UnreadableCount(), Refused) << "reported to the scope of the searching thread";
        EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].FullAnalysed, Refused > 0 ? aiPartial : aiFull);
    }
}

TEST_F(TPartitionSearchDriverTest, OnlyTheFirstOpenNTFSSubDriveMayStartANewVolume)
{
    PartRecAnalyseInfo.AnalyseTypes = {atNTFS};
    std::map<int32_t, std::vector<int64_t>> Offered;
    std::map<int32_t, int32_t> MayStart;
    // A stand-in of the reader's hook that wants every sector.
    Drives->PartRecHooks[atNTFS].DoBeforeAnalyse = nullptr;
    // Sets the flag of each possible first byte, so no sector is passed over and the count below
    // equals the drive's 512 sectors.
    Drives->PartRecHooks[atNTFS].SectorFirstBytes.set();
    Drives->PartRecHooks[atNTFS].AnalyseSector = [&](const TBytes&, int64_t, int32_t ADriveNumber,
                                                     int64_t ASectorNumber, bool& CanCheckNewDrive) {
        Offered[ADriveNumber].push_back(ASectorNumber);
        // Counts the calls in which the sub-drive was allowed to begin a new volume; adding 0
        // still makes an entry, so sub-drives that were never allowed appear with a count of 0.
        MayStart[ADriveNumber] += CanCheckNewDrive ? 1 : 0;
    };
    const int32_t Drive = AddImageDrive(64, 512);
    // An open NTFS sub-drive from before, starting 64 sectors before the drive.
    const int32_t Second = Drives->AddSubdrive(Drive, 0);
    Drives->List[static_cast<size_t>(Second)].FileSystem = fsNTFS;
    // The sub-drive starts at sector 0 of the image and the searched drive at 64. The first sector
    // offered to it therefore has the number 64, counted from its own start, and its 1000 sectors
    // cover the whole search.
    Drives->List[static_cast<size_t>(Second)].FirstSector = 0;
    Drives->List[static_cast<size_t>(Second)].SectorsCount = 1000;
    General->PartRecAnalyseSystem(Drive);

    // The placeholder opened at the start comes after the one that was there.
    ASSERT_EQ(Offered.count(Second), 1u);
    EXPECT_EQ(Offered[Second].front(), 64) << "numbered from the sub-drive's own start";
    EXPECT_EQ(MayStart[Second], 512) << "the first open NTFS sub-drive";
    for (const auto& [Sub, Count] : MayStart) {
        if (Sub != Second) {
            EXPECT_EQ(Count, 0) << "sub-drive " << Sub;
        }
    }
}

// The sectors that no test or hook takes are passed over on what the last busy sector left: an
// open sub-drive is still offered exactly the sectors its first bytes take, one opened by a hook
// midway too, from the sector it was opened at.
TEST_F(TPartitionSearchDriverTest, OpenSubDrivesAreOfferedExactlyTheSectorsOfTheirFirstBytes)
{
    PartRecAnalyseInfo.AnalyseTypes = {atNTFS};
    TPartRecHooks& Hooks = Drives->PartRecHooks[atNTFS];
    Hooks.DoBeforeAnalyse = nullptr;
    // Only sectors that begin with one of these two bytes are of interest to the reader; the
    // search may pass over the others quickly.
    Hooks.SectorFirstBytes.reset().set('F').set('B');
    const int32_t Drive = AddImageDrive(0, 2000);
    // Many sectors open with a taken byte, in runs and alone.
    std::vector<uint8_t> First(2000);
    {
        // Opened for reading and writing together, which keeps the content; for writing alone the
        // file would be emptied.
        std::fstream Image(FImage, std::ios::in | std::ios::out | std::ios::binary);
        for (int64_t S = 0; S < 2000; ++S) {
            char Byte = 0;
            Image.seekg(S * 512);
            Image.read(&Byte, 1);
            // Sectors divisible by 7 and the run from 900 to 939 get an 'F' or a 'B'. Where the
            // random data has one of them elsewhere it becomes an 'x', so the taken sectors are
            // exactly these: single ones and a run that crosses no gap.
            if (S % 7 == 0 || (S >= 900 && S < 940))
                Byte = S % 2 == 0 ? 'F' : 'B';
            else if (Byte == 'F' || Byte == 'B')
                Byte = 'x';
            // A file stream needs a seek between reading and writing, and the read moved the
            // position by one, so it is set back to the sector's first byte.
            Image.seekp(S * 512);
            Image.write(&Byte, 1);
            First[static_cast<size_t>(S)] = static_cast<uint8_t>(Byte);
        }
    }
    std::map<int32_t, std::vector<int64_t>> Offered;
    int32_t Opened = -1;
    int64_t OpenedAt = -1;
    Hooks.AnalyseSector = [&](const TBytes&, int64_t, int32_t ADriveNumber, int64_t ASectorNumber, bool&) {
        Offered[ADriveNumber].push_back(ASectorNumber);
        // Opens one sub-drive, at the first sector offered from 700 on. 700 is divisible by 7, so
        // it is that sector. The new record is filled through a reference taken after AddSubdrive,
        // which can move the list.
        if (Opened < 0 && ASectorNumber >= 700) {
            Opened = Drives->AddSubdrive(Drive, 0);
            TDriveInfo& Sub = Drives->List[static_cast<size_t>(Opened)];
            Sub.FileSystem = fsNTFS;
            Sub.FirstSector = 0;
            Sub.SectorsCount = 2000;
            OpenedAt = ASectorNumber;
        }
    };
    General->PartRecAnalyseSystem(Drive);

    std::vector<int64_t> Taken;
    for (int64_t S = 0; S < 2000; ++S) {
        if (First[static_cast<size_t>(S)] == 'F' || First[static_cast<size_t>(S)] == 'B')
            Taken.push_back(S);
    }
    ASSERT_GE(Opened, 0);
    std::vector<int64_t> TakenAfter;
    std::copy_if(Taken.begin(), Taken.end(), std::back_inserter(TakenAfter),
                 [OpenedAt](int64_t S) { return S >= OpenedAt; });
    for (const auto& [Sub, Sectors] : Offered) {
        SCOPED_TRACE("sub-drive " + std::to_string(Sub));
        // The lists are compared whole, so a sector offered twice, left out or out of order fails.
        // Sub-drives open from the beginning get all taken sectors, the new one those from its
        // opening on.
        EXPECT_EQ(Sectors, Sub == Opened ? TakenAfter : Taken);
    }
    EXPECT_EQ(Offered.count(Opened), 1u);
    // At least two sub-drives must have been offered sectors, the one opened midway and one that
    // was there before it; otherwise the comparison above would cover only half of the rule.
    EXPECT_GE(Offered.size(), 2u);
}
