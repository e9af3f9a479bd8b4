// The drive list: adding and sub-drives, resetting and copying records, deletion with its
// cascade and renumbering, closing disks, the drive RAM, the queries and the found-file index.
// Mounting image files: a partitioned disk with its partitions, a volume, refusals with their
// messages, and several files at once with the search for the containers they complete.
#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace {

// Keeps the image both on disk and in FData, so a test can tell where bytes came from: FData holds
// what was written in SetUp, and FDeviceReads counts the reads that reached the device. A count of
// 0 together with matching bytes means the range was served from memory.
class TDriveRAMTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        FImage = FFolder.Path() / "disk.img";
        // 512 sectors of 512 bytes, numbered 0 to 511. The ranges in the tests rest on this size:
        // 256 + 256 ends exactly at the last sector, while sector 1000 lies outside the image.
        FData.resize(512 * 512);
        // The pattern shifts from sector to sector, so a range copied from a neighbouring sector
        // does not compare equal. Sector 0 starts with 0, sector 1 with (7 + 512) % 253 = 13 and
        // sector 2 with (14 + 1024) % 253 = 26.
        for (size_t I = 0; I < FData.size(); ++I)
            FData[I] = static_cast<uint8_t>((I / 512 * 7 + I) % 253);
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // image therefore has its full size on disk before its path is registered and read.
        std::ofstream(FImage, std::ios::binary).write(reinterpret_cast<const char*>(FData.data()), FData.size());
        ASSERT_TRUE(Drives->RegisterImagePath(FImage.string()));
        // The second hook is called for reads that go to the device. It returns true to let the
        // read go on, because the tests also check the bytes that arrive from the changed file.
        General->SetDeviceHooks({nullptr, [this](const std::string&, int64_t, int64_t) {
                                     ++FDeviceReads;
                                     return true;
                                 }});
    }

    TTempDir FFolder;
    std::filesystem::path FImage;
    TBytes FData;
    int64_t FDeviceReads = 0;
};

TEST_F(TDriveRAMTest, CachedRangesAreServedWithoutTheDevice)
{
    // The cache now holds sectors 0 to 15 and 256 to 511. The three refusals below differ in
    // cause: sector 300 is already inside the second entry, 257 is one more than an entry may
    // hold, and 1000 is past the image's last sector 511.
    ASSERT_TRUE(Drives->AddDriveRAM(FImage.string(), 0, 16, 512));
    ASSERT_TRUE(Drives->AddDriveRAM(FImage.string(), 256, 256, 512));
    EXPECT_FALSE(Drives->AddDriveRAM(FImage.string(), 300, 8, 512)) << "an entry already holds sector 300";
    EXPECT_FALSE(Drives->AddDriveRAM(FImage.string(), 0, 257, 512)) << "no entry holds more than 256 sectors";
    EXPECT_FALSE(Drives->AddDriveRAM(FImage.string(), 1000, 8, 512)) << "a range that cannot be read is not kept";
    // Change the image under the cache: a range served from memory still shows the old bytes.
    std::fstream(FImage, std::ios::binary | std::ios::in | std::ios::out)
        .write(std::string(512 * 512, 'Z').data(), 512 * 512);

    // FromMemory is true when a single entry covers the whole range under exactly the same key. It
    // drives both the direct query of the drive RAM and the read through General.
    struct TCase
    {
        const char* Name;
        std::string Key;
        int64_t StartingSector;
        int64_t SectorCount;
        bool FromMemory;
    };
    // The ranges sit on the borders of the two entries. 0 + 17 also needs sector 16, which no
    // entry holds, so the whole request misses although its first 16 sectors are cached. 511 + 1
    // ends exactly at the second entry's end, 512. The key is compared as text, so one added slash
    // is enough to miss.
    const TCase Cases[] = {
        {"the first entry whole", FImage.string(), 0, 16, true},
        {"inside the first entry", FImage.string(), 3, 5, true},
        {"one sector past the first entry", FImage.string(), 0, 17, false},
        {"the last sector of the second entry", FImage.string(), 511, 1, true},
        {"one sector short of the second entry's end", FImage.string(), 300, 211, true},
        {"between the entries", FImage.string(), 100, 1, false},
        {"a key that differs", FImage.string() + "/", 0, 1, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The fill value makes a hit that copies nothing visible: a buffer left at 0xAA does not
        // match the pattern of the image.
        TBytes Buffer(static_cast<size_t>(Case.SectorCount * 512), 0xAA);
        EXPECT_EQ(Drives->GetDriveRAM(Case.Key, Case.StartingSector, Case.SectorCount, Buffer.data(), 512),
                  Case.FromMemory);
        // Reset here so that the count covers the following ReadSectors call alone, not the reads
        // of earlier cases.
        FDeviceReads = 0;
        const int32_t Result =
            General->ReadSectors(Case.Key, Case.StartingSector, Case.SectorCount, Buffer.data(), 512);
        // A hit must return the old pattern, a miss the 'Z' bytes written over the file
        // afterwards. A miss is checked only when the read succeeded, since the altered key need
        // not name a file that can be opened.
        if (Case.FromMemory) {
            EXPECT_EQ(Result, Case.SectorCount * 512);
            EXPECT_EQ(FDeviceReads, 0);
            EXPECT_EQ(std::memcmp(Buffer.data(), FData.data() + Case.StartingSector * 512, Buffer.size()), 0);
        } else if (Result > 0) {
            EXPECT_GT(FDeviceReads, 0);
            EXPECT_EQ(Buffer[0], 'Z');
        }
    }

    // Emptying the cache sends sector 0 back to the device, although it was served from memory in
    // the first case. The byte changes from the old pattern to 'Z' for the same request.
    Drives->ClearDriveRAMs();
    TBytes Buffer(512);
    FDeviceReads = 0;
    EXPECT_EQ(General->ReadSectors(FImage.string(), 0, 1, Buffer.data(), 512), 512);
    EXPECT_GT(FDeviceReads, 0);
    EXPECT_EQ(Buffer[0], 'Z');
}

// Adds nothing to the engine set-up of the base fixture; it gives the sector-size test a suite
// name of its own.
class TDrivesTest : public TEngineTest
{};

TEST_F(TDrivesTest, SectorSizeOfADrive)
{
    TDriveInfo Disk4K;
    Disk4K.DriveTypes = {dtPhysical};
    Disk4K.BytesPerSector = 4096;
    // Volumes holds positions in the drive list, not identifiers. Entry 2 belongs to this disk
    // only because VolumeOn4K is placed third when List is filled below, so reordering that list
    // changes who inherits from whom.
    Disk4K.Volumes = {2};
    TDriveInfo DiskUnknown;
    DiskUnknown.DriveTypes = {dtPhysical};
    DiskUnknown.Volumes = {3};
    TDriveInfo VolumeOn4K;
    VolumeOn4K.DriveTypes = {dtVolume};
    TDriveInfo VolumeOnUnknown;
    VolumeOnUnknown.DriveTypes = {dtVolume};
    TDriveInfo Orphan;
    Orphan.DriveTypes = {dtVolume};
    TDriveInfo RaidOwn;
    RaidOwn.DriveTypes = {dtRaid, dtPhysical};
    // The record's own BytesPerSector stays unset here, so the 4096 expected for this drive can
    // only come from its RAID layout. RaidNone is the same drive without that value and ends at
    // the default of 512.
    RaidOwn.RaidInfo.BytesPerSector = 4096;
    TDriveInfo RaidNone;
    RaidNone.DriveTypes = {dtRaid, dtPhysical};
    TDriveInfo Own;
    Own.BytesPerSector = 2048;
    Own.DriveTypes = {dtRaid};
    Drives->List = {Disk4K, DiskUnknown, VolumeOn4K, VolumeOnUnknown, Orphan, RaidOwn, RaidNone, Own};

    struct TCase
    {
        int32_t Number;
        int32_t Expected;
    };
    // The cases walk through the sources of the size. Drive 7 has its own 2048; drive 2 takes 4096
    // from the disk that lists it; drive 3's disk knows none, so 512 applies; drive 5 takes 4096
    // from its RAID layout. Numbers 8 and -1 lie outside the eight entries and get 512 instead of
    // an error.
    const TCase Cases[] = {{0, 4096}, {1, 512}, {2, 4096}, {3, 512}, {4, 512},
                           {5, 4096}, {6, 512}, {7, 2048}, {8, 512}, {-1, 512}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE("drive " + std::to_string(Case.Number));
        EXPECT_EQ(Drives->GetBytesPerSector(Case.Number), Case.Expected);
    }
    // A copy of a volume outside the list has no parent to ask.
    TDriveInfo Copy = Drives->List[2];
    EXPECT_EQ(Drives->GetBytesPerSector(&Copy), 512);
    // With eight entries the valid numbers are 0 to 7, so 8 is the first wrong one.
    EXPECT_TRUE(Drives->IsWrongNumber(8));
    EXPECT_FALSE(Drives->IsWrongNumber(7));
}

// ---------------------------------------------------------------------------------------------
// The list
// ---------------------------------------------------------------------------------------------

TDriveInfo MakeDrive(const std::string& ACaption, TDriveTypes ATypes, std::vector<int32_t> AVolumes = {},
                     std::vector<int32_t> ASubDrives = {})
{
    // The caption doubles as the device name. Tests that match a drive with a disk record by name,
    // or compare two drives by device, rely on this, and it lets them identify a drive after its
    // number has changed.
    TDriveInfo Drive;
    Drive.Caption = ACaption;
    Drive.Drive = ACaption;
    Drive.DriveTypes = ATypes;
    Drive.Volumes = std::move(AVolumes);
    Drive.SubDrives = std::move(ASubDrives);
    return Drive;
}

// Builds a drive whose layout knows nothing but its member numbers. With the default kinds it is
// neither a disk nor a volume; a test that needs one of those passes the kinds itself.
TDriveInfo MakeRaid(const std::string& ACaption, std::vector<int32_t> AMembers, TDriveTypes ATypes = {dtRaid})
{
    TDriveInfo Drive = MakeDrive(ACaption, ATypes);
    for (int32_t Member : AMembers) {
        TRaidDisk Disk;
        Disk.DriveNumber = Member;
        Drive.RaidInfo.Disks.push_back(Disk);
    }
    return Drive;
}

// Reads the captions in list order, so one comparison checks which drives are left and which
// number each of them has now.
std::vector<std::string> Captions()
{
    std::vector<std::string> Result;
    for (const TDriveInfo& Drive : Drives->List)
        Result.push_back(Drive.Caption);
    return Result;
}

// Reads the member numbers of a layout in member order. A member whose drive was deleted shows up
// as -1 in its old place, which keeps the positions of the others.
std::vector<int32_t> Members(const TRaidInfo& AInfo)
{
    std::vector<int32_t> Result;
    for (const TRaidDisk& Disk : AInfo.Disks)
        Result.push_back(Disk.DriveNumber);
    return Result;
}

// Adds a file to a drive, under the drive root.
int32_t AddFile(int32_t ADrive, const std::string& AName, int64_t AParent = cRootCluster)
{
    TFileInfo Info;
    // ClearInfo has to run first: it prepares the record for this drive, and the fields set after
    // it would otherwise be overwritten. The value returned at the end is the position of the new
    // entry in Files->List, the same number the drive's index of found files stores.
    Files->ClearInfo(Info, ADrive);
    Info.blnFolder = false;
    Info.strName = AName;
    return Files->Add(Info, AParent, false);
}

// Collects names in the order of the file list by the drive number stored in each entry, so it
// shows where files ended up after drives were renumbered.
std::vector<std::string> FileNamesOfDrive(int32_t ADrive)
{
    std::vector<std::string> Result;
    for (const TFile& Entry : Files->List) {
        if (Entry.FileInfo.aDriveNumber == ADrive)
            Result.push_back(Entry.FileInfo.strName);
    }
    return Result;
}

// The drive events as they fire: "before <caption>" while the number still names the drive,
// "deleted <number>" (with " updating" while CloseDisks runs) and "added <number>".
class TDriveListTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        UseEnglishTexts();
        Drives->OnAdded = [this](int32_t ANumber) { Events.push_back("added " + std::to_string(ANumber)); };
        // The caption is looked up with at(), which throws for a number outside the list. The
        // event therefore also proves that the drive is still present under that number when it
        // fires.
        Drives->OnBeforeDeleted = [this](int32_t ANumber) {
            Events.push_back("before " + Drives->List.at(static_cast<size_t>(ANumber)).Caption);
        };
        // The suffix records the state of IsUpdating at the moment of the event. It separates the
        // deletions made inside CloseDisks from the single event fired once the update is over.
        Drives->OnDeleted = [this](int32_t ANumber) {
            Events.push_back("deleted " + std::to_string(ANumber) + (Drives->IsUpdating ? " updating" : ""));
        };
    }

    std::vector<std::string> Events;
};

TEST_F(TDriveListTest, DeletingDrive2Of5RenumbersEveryStoredNumber)
{
    // Drive 2 is referenced twice, as a volume of d0 and as a sub-drive of d1, and larger numbers
    // follow it in both lists. Deleting it has to drop the 2 and lower what is above it: {2, 3}
    // becomes {2}, and {2, 3, 4} becomes {2, 3}.
    Drives->List = {MakeDrive("d0", {dtPhysical}, {2, 3}), MakeDrive("d1", {dtVolume}, {}, {2, 3, 4}),
                    MakeDrive("d2", {dtVolume}), MakeDrive("d3", {dtVolume}), MakeDrive("d4", {dtVolume})};
    AddFile(2, "on d2");
    AddFile(3, "on d3");
    AddFile(4, "on d4");
    // Added last on purpose: its position in the file list is 3, and it falls to 2 when the entry
    // of d2 goes. The index of d1 must follow that shift even though the number of d1 itself does
    // not change.
    AddFile(1, "on d1");

    Drives->Delete(2);

    EXPECT_EQ(Captions(), (std::vector<std::string>{"d0", "d1", "d3", "d4"}));
    EXPECT_EQ(Drives->List[0].Volumes, (std::vector<int32_t>{2}));
    EXPECT_EQ(Drives->List[1].SubDrives, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(Events, (std::vector<std::string>{"before d2", "deleted 2"}));
    EXPECT_EQ(FileNamesOfDrive(1), (std::vector<std::string>{"on d1"}));
    EXPECT_EQ(FileNamesOfDrive(2), (std::vector<std::string>{"on d3"}));
    EXPECT_EQ(FileNamesOfDrive(3), (std::vector<std::string>{"on d4"}));
    EXPECT_EQ(Files->List.size(), 3u);
    // The index of every drive names the entries under their new numbers.
    for (int32_t Drive = 1; Drive <= 3; ++Drive) {
        SCOPED_TRACE("drive " + std::to_string(Drive));
        const std::vector<int64_t> Indexes = Drives->GetParentClusters(Drive, cRootCluster);
        // The assertion stops the test before Indexes[0] is read from an empty result.
        ASSERT_EQ(Indexes.size(), 1u);
        EXPECT_EQ(Files->List[static_cast<size_t>(Indexes[0])].FileInfo.aDriveNumber, Drive);
    }
}

TEST_F(TDriveListTest, APhysicalDiskTakesItsDependantsAndEmptiedArrays)
{
    // The numbers in this list are positions, so the cascade can be traced: disk 0 owns volumes 1
    // and 2 and the found drives 3 and 4, drive 4 owns 5, array 6 stands on disk 0 alone, array 7
    // on disks 0 and 8, and array 9 on array 6. Only 8 is independent of disk 0.
    Drives->List = {
        MakeDrive("disk", {dtPhysical}, {1, 2}, {3, 4}),
        MakeDrive("volume 1", {dtVolume}),
        MakeDrive("volume 2", {dtVolume}),
        MakeDrive("found", {dtVolume}),
        MakeDrive("found with its own", {dtVolume}, {}, {5}),
        MakeDrive("inner found", {dtVolume}),
        MakeRaid("raid on the disk alone", {0}, {dtRaid, dtPhysical}),
        MakeRaid("raid with another member", {0, 8}, {dtRaid, dtPhysical}),
        MakeDrive("other disk", {dtPhysical}),
        MakeRaid("raid on that raid", {6}, {dtRaid, dtVolume}),
    };
    // The flag, not the parent's SubDrives list, marks a drive as a sub-drive. It has to be set by
    // hand here because MakeDrive leaves it off, and it is what keeps the deleted event from
    // firing for these drives.
    for (int32_t Sub : {3, 4, 5})
        Drives->List[static_cast<size_t>(Sub)].IsSubDrive = true;
    AddFile(8, "on the other disk");
    AddFile(1, "on volume 1");

    // Numbers change after each step. Disk 0 goes and array 6 becomes 5; when it goes as well,
    // array 9 has become 7 and has lost its only member too. The found drive and the two volumes
    // follow. Each deleted event carries the number the drive had at its own removal.
    Drives->Delete(0);

    EXPECT_EQ(Captions(), (std::vector<std::string>{"found with its own", "inner found", "raid with another member",
                                                    "other disk"}));
    // The found drive with a sub-drive of its own outlives the disk. Its reference follows the
    // renumbering from 5 to 1, since four drives below the inner one and the four removed in total
    // leave it as the second entry.
    EXPECT_EQ(Drives->List[0].SubDrives, (std::vector<int32_t>{1}));
    // Array 7 stays because disk 8 is still there. The lost disk leaves -1 in the first place
    // instead of a shorter list, and the other member follows its drive from 8 to 3.
    EXPECT_EQ(Members(Drives->List[2].RaidInfo), (std::vector<int32_t>{-1, 3}));
    // The disk first, then the arrays it emptied, then its dependants; a sub-drive goes quietly.
    EXPECT_EQ(Events, (std::vector<std::string>{"before disk", "deleted 0", "before raid on the disk alone",
                                                "deleted 5", "before raid on that raid", "deleted 7", "before found",
                                                "before volume 1", "deleted 0", "before volume 2", "deleted 0"}));
    EXPECT_EQ(FileNamesOfDrive(3), (std::vector<std::string>{"on the other disk"}));
    EXPECT_EQ(Files->List.size(), 1u);
}

TEST_F(TDriveListTest, EveryContainerLayerRenumbersAndGoesWithItsLastMember)
{
    // Lets one test body run over different container layers. Make builds a drive from member
    // numbers in the form its layer stores them, and References reads the numbers back from that
    // same place.
    struct TCase
    {
        const char* Name;
        std::function<TDriveInfo(std::vector<int32_t>)> Make;
        std::function<std::vector<int32_t>(const TDriveInfo&)> References;
    };
    // Builds a bare layout from member numbers. The Storage Spaces case and the LVM mirror case
    // both embed such a layout, so their members sit one level deeper than those of a plain RAID.
    const auto Segment = [](std::vector<int32_t> AMembers) {
        TRaidInfo Raid;
        for (int32_t Member : AMembers) {
            TRaidDisk Disk;
            Disk.DriveNumber = Member;
            Raid.Disks.push_back(Disk);
        }
        return Raid;
    };
    const TCase Cases[] = {
        {"RAID", [](std::vector<int32_t> AMembers) { return MakeRaid("container", std::move(AMembers)); },
         [](const TDriveInfo& ADrive) { return Members(ADrive.RaidInfo); }},
        {"Storage Spaces",
         [&Segment](std::vector<int32_t> AMembers) {
             TDriveInfo Drive = MakeDrive("container", {dtWSS});
             Drive.WSSInfo.Segments.push_back({0, 100, Segment(AMembers)});
             return Drive;
         },
         [](const TDriveInfo& ADrive) { return Members(ADrive.WSSInfo.Segments[0].Raid); }},
        {"LVM stripes",
         [](std::vector<int32_t> AMembers) {
             TDriveInfo Drive = MakeDrive("container", {dtLVM});
             for (int32_t Member : AMembers) {
                 TLVMSegment Piece;
                 // One piece is made for each member, with the reference in Stripe alone. Thin is
                 // set to -1, meaning no drive, so that the number read back and the decision to
                 // delete the container rest on the stripes.
                 Piece.Stripe.DriveNumber = Member;
                 Piece.Thin.DriveNumber = -1;
                 Drive.LVMInfo.Segments.push_back(Piece);
             }
             return Drive;
         },
         [](const TDriveInfo& ADrive) {
             std::vector<int32_t> Result;
             for (const TLVMSegment& Piece : ADrive.LVMInfo.Segments)
                 Result.push_back(Piece.Stripe.DriveNumber);
             return Result;
         }},
        {"LVM mirror and thin pool",
         [&Segment](std::vector<int32_t> AMembers) {
             TDriveInfo Drive = MakeDrive("container", {dtLVM});
             TLVMSegment Piece;
             // Here the members are split over two kinds of reference: the first goes into the
             // mirror, the last into the thin pool, and the stripe refers to nothing. For {0, 2}
             // the container hangs on drive 0 through Raid and on drive 2 through Thin, so both
             // must be followed.
             Piece.Stripe.DriveNumber = -1;
             Piece.Raid = Segment({AMembers.front()});
             Piece.Thin.DriveNumber = AMembers.back();
             Drive.LVMInfo.Segments.push_back(Piece);
             return Drive;
         },
         [](const TDriveInfo& ADrive) {
             const TLVMSegment& Piece = ADrive.LVMInfo.Segments[0];
             return std::vector<int32_t>{Piece.Raid.Disks[0].DriveNumber, Piece.Thin.DriveNumber};
         }},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Members 0 and 2; the container lies between them and behind them.
        Drives->List = {MakeDrive("disk a", {dtPhysical}), Case.Make({0, 2}), MakeDrive("disk b", {dtPhysical}),
                        Case.Make({2, 2})};
        // Removing disk 0 moves disk b from 2 to 1 and the containers from 1 and 3 to 0 and 2. The
        // first container's {0, 2} becomes {-1, 1} and the second's {2, 2} becomes {1, 1}, so
        // references are adjusted in front of and behind the deleted drive.
        Drives->Delete(0);
        ASSERT_EQ(Captions(), (std::vector<std::string>{"container", "disk b", "container"}));
        EXPECT_EQ(Case.References(Drives->List[0]), (std::vector<int32_t>{-1, 1}));
        EXPECT_EQ(Case.References(Drives->List[2]), (std::vector<int32_t>{1, 1}));
        // Disk b now has number 1. It is the last live member of both containers, the first of
        // which already holds a -1, so both go with it and the list ends empty.
        Drives->Delete(1);
        EXPECT_EQ(Captions(), (std::vector<std::string>{})) << "both containers lost their last member";
    }
}

TEST_F(TDriveListTest, DeletionEdgeCases)
{
    // A sub-drive goes without the deleted event.
    Drives->List = {MakeDrive("disk", {dtPhysical}, {}, {1}), MakeDrive("found", {dtVolume})};
    Drives->List[1].IsSubDrive = true;
    Drives->Delete(1);
    EXPECT_EQ(Events, (std::vector<std::string>{"before found"}));
    // The parent's list loses the number as well; a leftover 1 would refer to a drive that no
    // longer exists.
    EXPECT_TRUE(Drives->List[0].SubDrives.empty());

    // The same number twice deletes one drive; a wrong number deletes none.
    Events.clear();
    Drives->List = {MakeDrive("a", {dtVolume}), MakeDrive("b", {dtVolume}), MakeDrive("c", {dtVolume})};
    // Taking the second 1 literally after the first deletion would hit "c", which has moved to
    // number 1 by then. The expected result {"a", "c"} shows that the duplicate is dropped and
    // that 7 and -1 are passed over.
    Drives->Delete(std::vector<int32_t>{1, 1, 7, -1});
    EXPECT_EQ(Captions(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(Events, (std::vector<std::string>{"before b", "deleted 1"}));

    // Sub-drives: those without sub-drives of their own go, the others stay.
    Events.clear();
    Drives->List = {MakeDrive("disk", {dtPhysical}, {}, {1, 2, 3}), MakeDrive("s1", {dtVolume}),
                    MakeDrive("s2", {dtVolume}, {}, {4}), MakeDrive("s3", {dtVolume}), MakeDrive("s4", {dtVolume})};
    for (int32_t Sub : {1, 2, 3, 4})
        Drives->List[static_cast<size_t>(Sub)].IsSubDrive = true;
    // The drives go from the highest number down, s3 before s1, so a deletion does not shift the
    // numbers still to be handled. s2 stays because it owns s4. With s1 and s3 gone, s2 moves from
    // 2 to 1 and s4 from 4 to 2, and both references follow.
    Drives->DeleteSubdrives(0);
    EXPECT_EQ(Captions(), (std::vector<std::string>{"disk", "s2", "s4"}));
    EXPECT_EQ(Drives->List[0].SubDrives, (std::vector<int32_t>{1}));
    EXPECT_EQ(Drives->List[1].SubDrives, (std::vector<int32_t>{2}));
    EXPECT_EQ(Events, (std::vector<std::string>{"before s3", "before s1"}));
    // A parent number outside the list changes nothing; the three drives left by the call above
    // are still there.
    Drives->DeleteSubdrives(9);
    EXPECT_EQ(Drives->Count(), 3);
}

TEST_F(TDriveListTest, ClosingDisksAsksFirst)
{
    std::vector<std::string> Questions;
    // The handlers below capture this variable by reference, so changing it later changes the
    // reply of the message box without installing another handler.
    int32_t Answer = mrCancel;
    OnShowMessage = [&](const std::string& AText, int32_t ADialogType, int32_t AButtons, int32_t) -> int32_t {
        Questions.push_back(AText);
        EXPECT_EQ(ADialogType, cDialogConfirmation);
        EXPECT_EQ(AButtons, cButtonsOKCancel);
        return Answer;
    };
    // Rebuilds the starting state. Image 1 owns the volume at number 2, and the disk records carry
    // the same names as the drives, which is how a closed image is matched with its record.
    // "system disk" has no drive in the list and has to survive.
    const auto Fill = [] {
        Drives->List = {MakeDrive("system", {dtVolume}), MakeDrive("image 1", {dtPhysical, dtMounted}, {2}),
                        MakeDrive("image 1 volume", {dtVolume, dtMounted}),
                        MakeDrive("image 2", {dtPhysical, dtMounted}), MakeDrive("virtual", {dtVirtual})};
        Drives->FPhysicalDrives.clear();
        for (const char* Name : {"image 1", "image 2", "system disk"}) {
            TPhysicalDrive Disk;
            Disk.Drive = Name;
            Drives->FPhysicalDrives.push_back(Disk);
        }
    };

    Fill();
    // One selected disk is named in the question, several get a general one. The volume of image 1
    // is not counted as a second disk in the first call.
    Drives->CloseDisks({1});
    Drives->CloseDisks({1, 3, 4});
    EXPECT_EQ(Questions, (std::vector<std::string>{"Do you want to close the disk \"image 1\"?",
                                                   "Do you want to close the selected disks?"}));
    EXPECT_EQ(Drives->Count(), 5) << "Cancel changes nothing";
    EXPECT_TRUE(Events.empty());
    // Without a handler nobody can agree, so closing has to do nothing rather than go ahead.
    OnShowMessage = nullptr;
    Drives->CloseDisks({1});
    EXPECT_EQ(Drives->Count(), 5) << "without a message box the question is answered with Cancel";

    Answer = mrOk;
    OnShowMessage = [&](const std::string&, int32_t, int32_t, int32_t) -> int32_t { return Answer; };
    // The selection is worked off from the highest number, so 4 and 3 go before 1 and their
    // numbers stay valid. Image 1's volume moves from 2 to 1 once its disk is gone and is deleted
    // under that number.
    Drives->CloseDisks({1, 3, 4});
    EXPECT_EQ(Captions(), (std::vector<std::string>{"system"}));
    // The four deletions run while IsUpdating is set. One more deleted event without the suffix
    // follows when it is cleared, so a listener can skip the first four and refresh once.
    EXPECT_EQ(Events, (std::vector<std::string>{"before virtual", "deleted 4 updating", "before image 2",
                                                "deleted 3 updating", "before image 1", "deleted 1 updating",
                                                "before image 1 volume", "deleted 1 updating", "deleted 1"}));
    ASSERT_EQ(Drives->FPhysicalDrives.size(), 1u) << "the mounted disks left the disk list";
    EXPECT_EQ(Drives->FPhysicalDrives[0].Drive, "system disk");
    EXPECT_FALSE(Drives->IsUpdating);
    // An empty selection neither deletes nor reports: the count stays at the 9 events of the call
    // above, four before and five deleted.
    Drives->CloseDisks({});
    EXPECT_EQ(Events.size(), 9u);
}

// Closing used to adjust the pending numbers only for the drive it deleted, so a drive that
// went along with it (here an array emptied by the deletion) shifted the rest by one more and
// the next close hit a drive nobody chose.
TEST_F(TDriveListTest, ClosingDisksFollowsTheDrivesThatGoAlong)
{
    OnShowMessage = [](const std::string&, int32_t, int32_t, int32_t) -> int32_t { return mrOk; };
    // The array at number 0 has image b as its only member. Closing image b at 3 therefore also
    // removes number 0, which moves image a from 1 to 0 and the system disk from 2 to 1. A pending
    // number left at 1 would then close the system disk.
    Drives->List = {MakeRaid("raid on image b", {3}, {dtRaid, dtPhysical}),
                    MakeDrive("image a", {dtPhysical, dtMounted}), MakeDrive("system disk", {dtPhysical}),
                    MakeDrive("image b", {dtPhysical, dtMounted})};
    Drives->CloseDisks({1, 3});
    EXPECT_EQ(Captions(), (std::vector<std::string>{"system disk"}));
    EXPECT_EQ(Events.back(), "deleted 0") << "image a had number 0 when it went";
}

TEST_F(TDriveListTest, AddingDrivesAndSubDrives)
{
    int32_t Pumps = 0;
    int64_t Clock = 0;
    // The clock moves on by 1000 at each query, so a message pump that waits for time to pass is
    // due at once. The counter can then show that one Add pumps exactly once.
    SetPumpClock([&Clock] { return Clock += 1000; });
    SetProcessMessagesHook([&Pumps] { ++Pumps; });

    // The current and the default values differ on purpose, for instance 4096 and 512 bytes per
    // sector. The sub-drive created below shows which of its fields are taken from which of the
    // two.
    TDriveInfo Disk = MakeDrive("disk", {dtPhysical, dtRemovable}, {}, {});
    Disk.DriveLetter = "X";
    Disk.FirstSector = 2048;
    Disk.BytesPerSector = 4096;
    Disk.SectorsCount = 1000;
    Disk.DefaultBytesPerSector = 512;
    Disk.DefaultSectorsPerCluster = 8;
    EXPECT_EQ(Drives->Add(Disk, false), 0);
    EXPECT_EQ(Pumps, 1);
    EXPECT_TRUE(Events.empty()) << "no OnAdded without CanAddToTreeView";
    Disk.Caption = "changed after adding";
    EXPECT_EQ(Drives->List[0].Caption, "disk") << "the list holds a copy";

    // The three numbers need not name real drives. They make the parent own three sub-drives, so
    // the next one is called "Partition 3": the caption uses the count before the new entry is
    // appended.
    for (int32_t I = 0; I < 3; ++I)
        Drives->List[0].SubDrives.push_back(100 + I);
    EXPECT_EQ(Drives->AddSubdrive(0, 42), 1);
    EXPECT_EQ(Events, (std::vector<std::string>{"added 1"}));
    EXPECT_EQ(Drives->List[0].SubDrives, (std::vector<int32_t>{100, 101, 102, 1}));
    const TDriveInfo& Sub = Drives->List[1];
    EXPECT_EQ(Sub.Caption, "Partition 3");
    EXPECT_EQ(Sub.Drive, "disk");
    EXPECT_EQ(Sub.DriveLetter, "X");
    // The kinds come from the parent, with dtPhysical replaced by dtVolume. dtRemovable is
    // inherited.
    EXPECT_EQ(Sub.DriveTypes, (TDriveTypes{dtVolume, dtRemovable}));
    EXPECT_EQ(Sub.DriveIcon, 42);
    EXPECT_EQ(Sub.FirstSector, 2048);
    EXPECT_EQ(Sub.BytesPerSector, 4096);
    EXPECT_EQ(Sub.SectorsCount, 1000);
    EXPECT_EQ(Sub.FullAnalysed, aiPartial);
    // The default start and size are taken from the parent's current values, 2048 and 1000, as the
    // parent was given no defaults for them. Sector size and sectors per cluster come from its
    // defaults, which is why this is 512 below while BytesPerSector is 4096.
    EXPECT_EQ(Sub.DefaultFirstSector, 2048);
    EXPECT_EQ(Sub.DefaultBytesPerSector, 512);
    EXPECT_EQ(Sub.DefaultSectorsCount, 1000);
    EXPECT_EQ(Sub.DefaultSectorsPerCluster, 8);
    EXPECT_TRUE(Sub.IsSubDrive);
    EXPECT_EQ(Sub.aFreeSize, -1);
    // A parent outside the list gives -1 and leaves the list as it was, which the count of 2
    // confirms.
    EXPECT_EQ(Drives->AddSubdrive(5, 0), -1);
    EXPECT_EQ(Drives->AddSubdrive(-1, 0), -1);
    EXPECT_EQ(Drives->Count(), 2);
    // Both hooks refer to local variables of this test and must be removed before those go out of
    // scope; a later pump would otherwise write to a dead counter.
    SetProcessMessagesHook(nullptr);
    SetPumpClock(nullptr);
}

TEST_F(TDriveListTest, ResetAndCopiesInTheInitialLayout)
{
    // The record is filled with values that differ from a fresh one, so a field that ClearInfo
    // missed would keep them.
    TDriveInfo Drive = MakeDrive("any", {dtVolume}, {3}, {4});
    Drive.aFreeSize = 7;
    Drive.CanBeAnalysed = false;
    Drive.NTFSInfo.MFTRecordSize = 4096;
    Drive.NTFSInfo.LastMFTNumber = 5;
    Drives->ClearInfo(Drive);
    // Several initial values are not zero: -1 for the free size and the last MFT number, 1024 for
    // the MFT record size, and true for the two flags. Clearing must write these and cannot simply
    // zero the record.
    EXPECT_EQ(Drive.aFreeSize, -1);
    EXPECT_TRUE(Drive.CanBeAnalysed);
    EXPECT_EQ(Drive.NTFSInfo.MFTRecordSize, 1024);
    EXPECT_TRUE(Drive.NTFSInfo.CanBeTruncated);
    EXPECT_EQ(Drive.NTFSInfo.LastMFTNumber, -1);
    EXPECT_TRUE(Drive.Caption.empty() && Drive.Volumes.empty() && Drive.DriveTypes.Empty());

    // Each file system keeps its cluster or block size in its own record, so a case brings a
    // function that reads the right one.
    struct TCase
    {
        TFileSystem FileSystem;
        std::function<int64_t(const TDriveInfo&)> ClusterOrBlock;
        int64_t Expected;
    };
    // Sectors per cluster 8 on 512-byte sectors; blocks are 4096 bytes.
    const TCase Cases[] = {
        {fsFAT16, [](const TDriveInfo& A) { return A.FATInfo.SectorsPerCluster; }, 8},
        {fsExFAT, [](const TDriveInfo& A) { return A.exFATInfo.SectorsPerCluster; }, 8},
        {fsNTFS, [](const TDriveInfo& A) { return A.NTFSInfo.SectorsPerCluster; }, 8},
        {fsReFS, [](const TDriveInfo& A) { return A.ReFSInfo.SectorsPerCluster; }, 8},
        {fsAPFS, [](const TDriveInfo& A) { return A.APFSInfo.BlockSize; }, 4096},
        {fsHFS, [](const TDriveInfo& A) { return A.HFSInfo.BlockSize; }, 4096},
        {fsExt4, [](const TDriveInfo& A) { return A.ExtXInfo.BlockSize; }, 4096},
        {fsXFS, [](const TDriveInfo& A) { return A.XFSInfo.BlockSize; }, 4096},
        {fsReiserFS, [](const TDriveInfo& A) { return A.ReiserFSInfo.BlockSize; }, 4096},
        {fsUFS2, [](const TDriveInfo& A) { return A.UFSInfo.BlockSize; }, 4096},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(static_cast<int>(Case.FileSystem));
        TDriveInfo Source = MakeDrive("source", {dtVolume}, {3}, {4});
        Source.FileSystem = fsBtrfs;
        Source.DefaultSystem = Case.FileSystem;
        Source.FirstSector = 99;
        Source.DefaultFirstSector = 2048;
        Source.BytesPerSector = 4096;
        // The value is 4294967808. Cut to 32 bits it leaves 512, and 512 * 8 sectors gives the
        // expected block size of 4096. Using the current sector size of 4096 instead would give
        // 32768.
        Source.DefaultBytesPerSector = (int64_t(1) << 32) + 512; // only the low 32 bits count
        Source.SectorsCount = 5;
        Source.DefaultSectorsCount = 1000;
        Source.DefaultSectorsPerCluster = 8;
        Source.Analysed = aiFull;
        Source.FullAnalysed = aiPartial;
        // Results of an analysis are planted in the source, here the index and the file clusters,
        // to show that a copy starts without them.
        Source.ParentClusters[-8] = {1, 2};
        Source.FileFirstClusters = {-8, -9};
        TDriveInfo Copy;
        Drives->CopyInfo(Source, Copy);
        EXPECT_EQ(Case.ClusterOrBlock(Copy), Case.Expected);
        // The copy takes the initial layout and not the current one: the default file system
        // instead of fsBtrfs, start 2048 instead of 99, size 1000 instead of 5.
        EXPECT_EQ(Copy.FileSystem, Case.FileSystem);
        EXPECT_EQ(Copy.FirstSector, 2048);
        EXPECT_EQ(Copy.BytesPerSector, 512);
        EXPECT_EQ(Copy.SectorsCount, 1000);
        EXPECT_EQ(Copy.Analysed, aiNone);
        EXPECT_EQ(Copy.FullAnalysed, aiNone);
        EXPECT_TRUE(Copy.ParentClusters.empty() && Copy.FileFirstClusters.empty() && Copy.SubDrives.empty());
        // The list of volumes is kept although the sub-drives were dropped. Volumes belong to the
        // partitioning, sub-drives to what an analysis found.
        EXPECT_EQ(Copy.Volumes, (std::vector<int32_t>{3}));
        EXPECT_EQ(Source.ParentClusters.size(), 1u) << "the source keeps its own";
    }
    // ReiserFS keeps its block size in 16 bits.
    TDriveInfo Source;
    // 512 * 128 is 65536, exactly 2 to the 16th, so nothing is left of it in a 16-bit field and
    // the copy gets a block size of 0.
    Source.DefaultSystem = fsReiserFS;
    Source.DefaultBytesPerSector = 512;
    Source.DefaultSectorsPerCluster = 128;
    TDriveInfo Copy;
    Drives->CopyInfo(Source, Copy);
    EXPECT_EQ(Copy.ReiserFSInfo.BlockSize, 0);

    // The reverse direction of CopyInfo: SetDefaultInfo stores the current layout as the initial
    // one. DefaultSectorsPerCluster is given beforehand as 3 and has to keep that value.
    TDriveInfo Layout = MakeDrive("layout", {dtRaid});
    Layout.FileSystem = fsNTFS;
    Layout.FirstSector = 63;
    Layout.BytesPerSector = 4096;
    Layout.SectorsCount = 77;
    Layout.DefaultSectorsPerCluster = 3;
    Layout.RaidInfo = MakeRaid("", {4, 5}).RaidInfo;
    Drives->SetDefaultInfo(Layout);
    EXPECT_EQ(Layout.DefaultSystem, fsNTFS);
    EXPECT_EQ(Layout.DefaultFirstSector, 63);
    EXPECT_EQ(Layout.DefaultBytesPerSector, 4096);
    EXPECT_EQ(Layout.DefaultSectorsCount, 77);
    EXPECT_EQ(Layout.DefaultSectorsPerCluster, 3);
    EXPECT_EQ(Members(Layout.DefaultRaidInfo), (std::vector<int32_t>{4, 5}));
    // Changes a member after the defaults were taken. If both layouts shared their members, the
    // default would now read {9, 5}.
    Layout.RaidInfo.Disks[0].DriveNumber = 9;
    EXPECT_EQ(Members(Layout.DefaultRaidInfo), (std::vector<int32_t>{4, 5})) << "the defaults have their own members";
    Drives->ResetDefaultInfo(Layout);
    EXPECT_EQ(Layout.DefaultSystem, fsUnknown);
    EXPECT_EQ(Layout.DefaultFirstSector + Layout.DefaultBytesPerSector + Layout.DefaultSectorsCount +
                  Layout.DefaultSectorsPerCluster,
              0);
    // Resetting clears the file system, start and sizes, but the default RAID layout keeps its
    // members. A caller that wants it empty has to clear it separately.
    EXPECT_EQ(Members(Layout.DefaultRaidInfo), (std::vector<int32_t>{4, 5}));

    // CopySystemsInfo carries over the records of the file systems, such as NTFS and ZFS. The
    // target keeps its own RAID layout and its caption, so it remains the same drive with other
    // file system details.
    TDriveInfo Systems = MakeDrive("systems", {dtLVM});
    Systems.NTFSInfo.SectorsPerCluster = 16;
    Systems.ZFSInfo.Pool.Name = "tank";
    Systems.RaidInfo.Name = "own";
    TDriveInfo Target = MakeDrive("target", {dtVolume});
    Target.RaidInfo.Name = "kept";
    Drives->CopySystemsInfo(Systems, Target);
    EXPECT_EQ(Target.NTFSInfo.SectorsPerCluster, 16);
    EXPECT_EQ(Target.ZFSInfo.Pool.Name, "tank");
    EXPECT_EQ(Target.RaidInfo.Name, "kept");
    EXPECT_EQ(Target.Caption, "target");
}

TEST_F(TDriveListTest, SameDrive)
{
    // The base for the comparisons. Each case changes one field in a fresh copy, so the answer
    // depends on that field alone.
    TDriveInfo Plain = MakeDrive("caption", {dtVolume});
    Plain.DriveLetter = "C";
    Plain.FirstSector = 63;
    Plain.SectorsCount = 1000;
    struct TCase
    {
        const char* Name;
        std::function<void(TDriveInfo&)> Change;
        bool Same;
    };
    // Captions and volume names do not count, since they can change while the drive stays the
    // same. Device, kinds, start and size do. The drive letter is compared exactly, so "C" and "c"
    // are different here, unlike in the search for a drive by path.
    const TCase Cases[] = {
        {"caption", [](TDriveInfo& A) { A.Caption = "other"; }, true},
        {"volume name", [](TDriveInfo& A) { A.VolumeName = "other"; }, true},
        {"letter case", [](TDriveInfo& A) { A.DriveLetter = "c"; }, false},
        {"device", [](TDriveInfo& A) { A.Drive = "other"; }, false},
        {"kinds", [](TDriveInfo& A) { A.DriveTypes.Include(dtRemovable); }, false},
        {"first sector", [](TDriveInfo& A) { A.FirstSector = 64; }, false},
        {"sector count", [](TDriveInfo& A) { A.SectorsCount = 999; }, false},
        {"one of them a RAID", [](TDriveInfo& A) { A.DriveTypes.Include(dtRaid); }, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TDriveInfo Other = Plain;
        Case.Change(Other);
        EXPECT_EQ(Drives->Same(&Plain, &Other), Case.Same);
    }
    // Two RAIDs compare their initial layouts.
    TDriveInfo Raid1 = MakeRaid("one", {1, 2});
    TDriveInfo Raid2 = MakeRaid("two", {3});
    Raid1.DefaultRaidInfo = MakeRaid("", {1, 2}).RaidInfo;
    Raid2.DefaultRaidInfo = Raid1.DefaultRaidInfo;
    EXPECT_TRUE(Drives->Same(&Raid1, &Raid2));
    Raid2.DefaultRaidInfo.Disks[1].DriveNumber = 7;
    EXPECT_FALSE(Drives->Same(&Raid1, &Raid2));
    // A missing record equals nothing and must not be read.
    EXPECT_FALSE(Drives->Same(&Raid1, nullptr));
}

TEST_F(TDriveListTest, ClearingAndRemappingVolumes)
{
    Drives->List = {MakeDrive("disk", {dtPhysical}, {1, 2, 5})};
    // The pairs are old and new numbers. For a number that appears twice the first pair wins, so 1
    // becomes 10 and not 30, and 5 keeps its value because no pair names it.
    Drives->RemapVolumes(0, {{1, 10}, {2, 20}, {1, 30}});
    EXPECT_EQ(Drives->List[0].Volumes, (std::vector<int32_t>{10, 20, 5}));
    // These fields are given values that cannot be mistaken for fresh ones. Clear resets the two
    // counters and the volume extents, but leaves the disk list and the next local number as they
    // are, and fires no drive event.
    Drives->UnallocatedCount = 3;
    Drives->PhysicalRaidsCount = 2;
    Drives->FNextLocalNumber = 4;
    Drives->FAllPhysicalDrivesByVolume.resize(2);
    Drives->FPhysicalDrives.resize(1);
    Drives->Clear();
    EXPECT_EQ(Drives->Count(), 0);
    EXPECT_EQ(Drives->UnallocatedCount + Drives->PhysicalRaidsCount, 0);
    EXPECT_TRUE(Drives->FAllPhysicalDrivesByVolume.empty());
    EXPECT_EQ(Drives->FPhysicalDrives.size(), 1u) << "the enumeration rebuilds the disk list";
    EXPECT_EQ(Drives->FNextLocalNumber, 4);
    EXPECT_TRUE(Events.empty());
}

TEST_F(TDriveRAMTest, PreloadCachesTheStartAndTheEndOfEveryDiskPartitionAndDrive)
{
    // A 512-sector disk with partitions [100, 400) and [0, 20), and a drive [50, 70).
    TPhysicalDrive Disk;
    Disk.Drive = FImage.string();
    Disk.BytesPerSector = 512;
    Disk.DiskSize = 512 * 512;
    // One volume record is reused for both partitions; it is copied into the list before its
    // values are changed.
    TVolume Volume;
    Volume.StartingSector = 100;
    Volume.SectorCount = 300;
    Disk.Volumes.push_back(Volume);
    Volume.StartingSector = 0;
    Volume.SectorCount = 20;
    Disk.Volumes.push_back(Volume);
    Drives->FPhysicalDrives = {Disk};
    TDriveInfo Drive;
    Drive.Drive = FImage.string();
    Drive.DriveTypes = {dtPhysical};
    Drive.FirstSector = 50;
    Drive.SectorsCount = 20;
    Drives->List = {Drive};
    // For each range the first 16 sectors are cached, and for a range long enough also the last
    // 256. The shape of the ranges below follows from the lengths: the disk and the first
    // partition have an end entry, the two stretches of 20 sectors do not.
    Drives->PreloadDriveRAMs();

    struct TCase
    {
        int64_t StartingSector;
        int64_t SectorCount;
        bool Cached;
    };
    // The disk gives 0 to 15 and 256 to 511, the partition [100, 400) gives 100 to 115 and 400 -
    // 256 = 144 to 399, and the drive [50, 70) gives 50 to 65. The misses are the sectors just
    // outside: 16, 66, 116 and 143, and 0 + 17, which runs one past the first entry.
    const TCase Cases[] = {
        {0, 16, true},  {256, 256, true}, {100, 16, true}, {144, 256, true}, {50, 16, true},
        {16, 1, false}, {66, 1, false},   {116, 1, false}, {143, 1, false},  {0, 17, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.StartingSector) + " + " + std::to_string(Case.SectorCount));
        TBytes Buffer(static_cast<size_t>(Case.SectorCount * 512));
        // The assertion ends the test on a wrong answer, so the bytes are compared only if the
        // range was really served.
        ASSERT_EQ(Drives->GetDriveRAM(FImage.string(), Case.StartingSector, Case.SectorCount, Buffer.data(), 512),
                  Case.Cached);
        if (Case.Cached) {
            EXPECT_EQ(std::memcmp(Buffer.data(), FData.data() + Case.StartingSector * 512, Buffer.size()), 0);
        }
    }
    Drives->ClearDriveRAMs();
    TBytes Buffer(512);
    EXPECT_FALSE(Drives->GetDriveRAM(FImage.string(), 0, 1, Buffer.data(), 512));
}

// ---------------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------------

class TDriveQueryTest : public TEngineTest
{};

TEST_F(TDriveQueryTest, KindsOfADrive)
{
    // IsSubDrive is a flag of the record and no drive kind, so this drive looks like a plain
    // volume to the queries that go by kind.
    TDriveInfo Sub = MakeDrive("found", {dtVolume});
    Sub.IsSubDrive = true;
    // The expected lists below are positions in this list, 0 for the system volume up to 8 for the
    // drive that carries the rarer kinds together. An entry inserted in the middle would shift the
    // expectations behind it.
    Drives->List = {
        MakeDrive("system volume", {dtVolume}, {}, {}),
        MakeDrive("disk", {dtPhysical, dtRemovable}, {0, 4}),
        MakeDrive("raid disk", {dtPhysical, dtRaid}),
        MakeDrive("raid volume", {dtVolume, dtRaid}),
        Sub,
        MakeDrive("image", {dtPhysical, dtMounted}),
        MakeDrive("virtual", {dtVirtual}),
        MakeDrive("needs access", {dtPhysical, dtNeedsAccess}),
        MakeDrive("others", {dtWSS, dtLVM, dtXRaid, dtRaidZ, dtFound, dtVM, dtHidden}),
    };
    // True holds the complete set of numbers for which the query answers yes. A drive that is
    // wrongly accepted fails the case just as one that is wrongly refused.
    struct TCase
    {
        const char* Name;
        std::function<bool(int32_t)> Query;
        std::vector<int32_t> True;
    };
    // IsReally leaves 0, 1 and 7: the RAID, found, mounted and virtual drives are no real ones.
    // IsRaidPhysical and IsRaidVolume split the two answers of IsRaid by the second kind of the
    // drive.
    const TCase Cases[] = {
        {"IsPhysical", [](int32_t N) { return Drives->IsPhysical(N); }, {1, 2, 5, 7}},
        {"IsVolume", [](int32_t N) { return Drives->IsVolume(N); }, {0, 3, 4}},
        {"IsRemovable", [](int32_t N) { return Drives->IsRemovable(N); }, {1}},
        {"IsWSS", [](int32_t N) { return Drives->IsWSS(N); }, {8}},
        {"IsLVM", [](int32_t N) { return Drives->IsLVM(N); }, {8}},
        {"IsRaid", [](int32_t N) { return Drives->IsRaid(N); }, {2, 3}},
        {"IsXRaid", [](int32_t N) { return Drives->IsXRaid(N); }, {8}},
        {"IsRaidZ", [](int32_t N) { return Drives->IsRaidZ(N); }, {8}},
        {"IsFound", [](int32_t N) { return Drives->IsFound(N); }, {8}},
        {"IsMounted", [](int32_t N) { return Drives->IsMounted(N); }, {5}},
        {"IsVirtual", [](int32_t N) { return Drives->IsVirtual(N); }, {6}},
        {"IsVM", [](int32_t N) { return Drives->IsVM(N); }, {8}},
        {"IsHidden", [](int32_t N) { return Drives->IsHidden(N); }, {8}},
        {"IsRaidPhysical", [](int32_t N) { return Drives->IsRaidPhysical(N); }, {2}},
        {"IsRaidVolume", [](int32_t N) { return Drives->IsRaidVolume(N); }, {3}},
        {"IsSubDrive", [](int32_t N) { return Drives->IsSubDrive(N); }, {4}},
        {"IsReally", [](int32_t N) { return Drives->IsReally(N); }, {0, 1, 7}},
        // Only a platform that grants disk access keeps such a drive from the tools.
        {"NeedsFullDiskAccess", [](int32_t N) { return Drives->NeedsFullDiskAccess(N); },
         FullDiskAccessSupported() ? std::vector<int32_t>{7} : std::vector<int32_t>{}},
        {"CanCloseDisk", [](int32_t N) { return Drives->CanCloseDisk(N); }, {2, 5, 6, 8}},
        {"CanFindPartitions", [](int32_t N) { return Drives->CanFindPartitions(N); }, {0, 1, 2, 4, 5, 7}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<int32_t> True;
        // The loop starts one below and ends one above the valid numbers. Since no expected list
        // holds -1 or 9, each query must answer false for a number outside the list.
        for (int32_t N = -1; N <= Drives->Count(); ++N) {
            if (Case.Query(N))
                True.push_back(N);
        }
        EXPECT_EQ(True, Case.True);
    }
    // Agrees with the three numbers that IsReally accepts.
    EXPECT_EQ(Drives->CountRealDrives(), 3);
    // Record forms answer the same of a record.
    EXPECT_TRUE(Drives->IsMounted(&Drives->List[5]));
    EXPECT_FALSE(Drives->IsReally(&Drives->List[4]));
    // The cast selects the form that takes a record. A missing record is no RAID and must not be
    // read.
    EXPECT_FALSE(Drives->IsRaid(static_cast<const TDriveInfo*>(nullptr)));
}

TEST_F(TDriveQueryTest, ClosingAMountedVolumeGoesWithItsImage)
{
    Drives->List = {MakeDrive("image", {dtPhysical, dtMounted}, {1}), MakeDrive("its volume", {dtVolume, dtMounted}),
                    MakeDrive("lone mounted volume", {dtVolume, dtMounted}), MakeDrive("lvm", {dtLVM, dtPhysical})};
    // Number 1 is listed as a volume of the mounted disk 0, so it goes with that disk and cannot
    // be closed alone. Number 2 is mounted too but belongs to no disk, so it is the one to close.
    EXPECT_TRUE(Drives->CanCloseDisk(0));
    EXPECT_FALSE(Drives->CanCloseDisk(1));
    EXPECT_TRUE(Drives->CanCloseDisk(2));
    // The lone mounted volume is refused for a partition search while the volume inside an image
    // is accepted, so the answer depends on the owning disk and not on the kinds alone: 1 and 2
    // have the same kinds.
    EXPECT_FALSE(Drives->CanFindPartitions(3));
    EXPECT_TRUE(Drives->CanFindPartitions(1));
    EXPECT_FALSE(Drives->CanFindPartitions(2));
}

TEST_F(TDriveQueryTest, WhatMayBeDoneWithADrive)
{
    // Three drives that separate the conditions: an NTFS volume with a size, a RAID-Z drive with a
    // size, and a volume whose sector count was not set. The last one can be neither analysed nor
    // saved, and RAID-Z can be analysed but not saved.
    TDriveInfo Ntfs = MakeDrive("ntfs", {dtVolume});
    Ntfs.FileSystem = fsNTFS;
    Ntfs.SectorsCount = 10;
    TDriveInfo RaidZ = MakeDrive("raidz", {dtRaidZ});
    RaidZ.SectorsCount = 10;
    RaidZ.FileSystem = fsZFS;
    Drives->List = {Ntfs, RaidZ, MakeDrive("empty", {dtVolume})};
    EXPECT_TRUE(Drives->CanBeAnalysed(0));
    EXPECT_TRUE(Drives->CanBeAnalysed(1));
    EXPECT_FALSE(Drives->CanBeAnalysed(2));
    EXPECT_FALSE(Drives->CanBeAnalysed(3));
    EXPECT_TRUE(Drives->CanBeSaved(0));
    EXPECT_FALSE(Drives->CanBeSaved(1));
    EXPECT_FALSE(Drives->CanBeSaved(2));

    // CanEdit is passed by reference and changed only in some cases, so it is set to true before
    // the calls that must clear it or leave it alone.
    bool CanEdit = true;
    TDriveInfo ZfsRaid = MakeRaid("zfs raid", {1});
    ZfsRaid.RaidInfo.Manufacturer = rmZFS;
    // An array of ZFS has a layout to show but not to edit. An ordinary RAID has both, so the flag
    // goes from false back to true in the second call.
    EXPECT_TRUE(Drives->HasRaidInfo(&ZfsRaid, CanEdit));
    EXPECT_FALSE(CanEdit);
    TDriveInfo AnyRaid = MakeRaid("raid", {1});
    EXPECT_TRUE(Drives->HasRaidInfo(&AnyRaid, CanEdit));
    EXPECT_TRUE(CanEdit);
    TDriveInfo Btrfs = MakeDrive("btrfs", {dtVolume});
    Btrfs.FileSystem = fsBtrfs;
    CanEdit = true;
    EXPECT_FALSE(Drives->HasRaidInfo(&Btrfs, CanEdit)) << "no Btrfs reader to ask";
    EXPECT_FALSE(CanEdit);
    // Btrfs arrays are known to the file system's reader, so the question is passed on to its
    // hook. CanEdit is cleared whatever the hook answers, as the check without a hook above
    // already shows.
    Drives->ReaderHooks[fsBtrfs].HasRaidInfo = [](PDriveInfo ADrive) { return ADrive->Caption == "btrfs"; };
    CanEdit = true;
    EXPECT_TRUE(Drives->HasRaidInfo(&Btrfs, CanEdit));
    EXPECT_FALSE(CanEdit);
    CanEdit = true;
    EXPECT_FALSE(Drives->HasRaidInfo(&Ntfs, CanEdit));
    EXPECT_TRUE(CanEdit) << "left alone";
}

TEST_F(TDriveQueryTest, LinksBetweenDrives)
{
    // Volume 3 lies on two disks and found drive 4 is listed by both 0 and 3, so the queries meet
    // a shared volume and a drive with two parents. Number 5 lists volume 2 but is no disk, and
    // must not count as one.
    Drives->List = {MakeDrive("disk a", {dtPhysical}, {2, 3}, {4}),
                    MakeDrive("disk b", {dtPhysical}, {3}),
                    MakeDrive("volume", {dtVolume}),
                    MakeDrive("shared", {dtVolume}, {}, {4}),
                    MakeDrive("found", {dtVolume}),
                    MakeDrive("not physical", {dtVolume}, {2})};
    EXPECT_TRUE(Drives->HasSubDrives(0));
    EXPECT_FALSE(Drives->HasSubDrives(2));
    EXPECT_FALSE(Drives->HasSubDrives(9));
    EXPECT_TRUE(Drives->IsParentDriveForSubDrive(3, 4));
    EXPECT_FALSE(Drives->IsParentDriveForSubDrive(1, 4));
    EXPECT_FALSE(Drives->IsParentDriveForSubDrive(9, 4));
    // Drives 0 and 3 both list number 4; the lowest number is returned. Number 2 is a volume and
    // nobody's sub-drive, hence -1.
    EXPECT_EQ(Drives->GetParentDriveForSubDrive(4), 0);
    EXPECT_EQ(Drives->GetParentDriveForSubDrive(2), -1);
    EXPECT_EQ(Drives->GetParentPhysicalDrives(3), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(Drives->GetParentPhysicalDrives(2), (std::vector<int32_t>{0})) << "only physical drives count";
    EXPECT_TRUE(Drives->GetParentPhysicalDrives(9).empty());
    // The form that takes a record works by address: it returns pointers to the entries in the
    // list and recognises the volume by its own position there. That is why the copy made below
    // has no parents although its contents are equal.
    EXPECT_EQ(Drives->GetParentPhysicalDrives(&Drives->List[3]), (PDrivesInfo{&Drives->List[0], &Drives->List[1]}));
    const TDriveInfo Copy = Drives->List[3];
    EXPECT_TRUE(Drives->GetParentPhysicalDrives(&Copy).empty()) << "a copy is not the listed volume";
    EXPECT_EQ(Drives->GetPhysicalDriveVolumes(0, false), (std::vector<int32_t>{2, 3}));
    // With sub-drives asked for, 4 appears once although both disk 0 and its volume 3 list it.
    EXPECT_EQ(Drives->GetPhysicalDriveVolumes(0, true), (std::vector<int32_t>{2, 3, 4}));
    EXPECT_TRUE(Drives->GetPhysicalDriveVolumes(5, true).empty());
    EXPECT_TRUE(Drives->IsEmpty(2));
    // Files can wait in the NTFS record before they have a place in the index. A drive with such
    // files is not empty even though its index is.
    Drives->List[2].NTFSInfo.UnknownFirstClusterFiles.resize(1);
    EXPECT_FALSE(Drives->IsEmpty(2));
    // Adding and then deleting the same file leaves a parent entry without files, and IsEmpty
    // looks at the entries and not at the files in them.
    Drives->AddParentCluster(&Drives->List[4], 7, 1);
    Drives->DeleteParentCluster(&Drives->List[4], 7, 1);
    EXPECT_FALSE(Drives->IsEmpty(4)) << "an entry stays when its files went";
    EXPECT_TRUE(Drives->IsEmpty(-1));
}

TEST_F(TDriveQueryTest, PartitionsFoundOnADrive)
{
    // The APFS container holds three volumes and has an entry in its index, the NTFS drive has
    // none. In a full analysis the first counts as 3 and the second as 0, so the disk reports 3
    // partitions.
    TDriveInfo Apfs = MakeDrive("apfs", {dtVolume});
    Apfs.FileSystem = fsAPFS;
    Apfs.APFSInfo.Volumes.resize(3);
    Apfs.ParentClusters[-8] = {0};
    TDriveInfo Ntfs = MakeDrive("empty ntfs", {dtVolume});
    Ntfs.FileSystem = fsNTFS;
    Drives->List = {MakeDrive("disk", {dtPhysical}, {}, {1, 2}), Apfs, Ntfs, MakeDrive("lone", {dtPhysical})};
    PartRecAnalyseInfo.FullAnalyse = true;
    EXPECT_EQ(Drives->GetFoundSubDrivesCount(0), 3);
    EXPECT_EQ(Drives->GetFoundSubDrivesCount(3), 1);
    EXPECT_EQ(Drives->GetFoundSubDrivesCount(1), 3) << "an APFS container itself";
    // Without found files the APFS container no longer counts either. The sum would be 0, but the
    // result is held at 1.
    Drives->List[1].ParentClusters.clear();
    EXPECT_EQ(Drives->GetFoundSubDrivesCount(0), 1) << "never below 1";
    // Outside a full analysis the contents play no part and the disk's two sub-drives count once
    // each, which gives 2 even though both are empty.
    PartRecAnalyseInfo.FullAnalyse = false;
    EXPECT_EQ(Drives->GetFoundSubDrivesCount(0), 2);
    EXPECT_EQ(Drives->GetFoundSubDrivesCount(3), 1);
    EXPECT_EQ(Drives->GetFoundSubDrivesCount(8), 1);
}

TEST_F(TDriveQueryTest, SizesAndSectors)
{
    // Input is a byte range and a sector size; the result is the first sector, the offset of the
    // first byte in it and the number of sectors that hold the range.
    struct TSectorsCase
    {
        int64_t StartingByte;
        int64_t BytesCount;
        uint32_t BytesPerSector;
        int64_t FirstSector;
        uint32_t Offset;
        int64_t SectorsCount;
    };
    // Byte 1000 lies in sector 1 at offset 1000 - 512 = 488, and 488 + 100 = 588 bytes need 2
    // sectors. Two bytes at 4095 also need 2 sectors of 4096. A range of no bytes needs none, and
    // a sector size of 0 gives zeros instead of a division by zero.
    const TSectorsCase SectorsCases[] = {
        {1000, 100, 512, 1, 488, 2}, {1024, 512, 512, 2, 0, 1}, {0, 0, 512, 0, 0, 0},
        {4095, 2, 4096, 0, 4095, 2}, {10, 10, 0, 0, 0, 0},
    };
    for (const TSectorsCase& Case : SectorsCases) {
        SCOPED_TRACE(std::to_string(Case.StartingByte) + " + " + std::to_string(Case.BytesCount));
        // The outputs start with values that no case expects, so one that is not written is
        // noticed.
        int64_t FirstSector = -1;
        int64_t SectorsCount = -1;
        uint32_t Offset = 99;
        TDrives::GetSectorsToRead(Case.StartingByte, Case.BytesCount, Case.BytesPerSector, FirstSector, SectorsCount,
                                  Offset);
        EXPECT_EQ(FirstSector, Case.FirstSector);
        EXPECT_EQ(Offset, Case.Offset);
        EXPECT_EQ(SectorsCount, Case.SectorsCount);
    }

    struct TClusterCase
    {
        TFileSystem FileSystem;
        std::function<void(TDriveInfo&)> Set;
        bool Known;
        int64_t SectorsPerCluster;
    };
    // Clusters are already counted in sectors and pass through unchanged. Blocks are counted in
    // bytes and divided by the drive's sector size of 4096: 8192 gives 2, 32768 gives 8 and 65536
    // gives 16. Btrfs, ZFS and an unknown file system give no answer.
    const TClusterCase ClusterCases[] = {
        {fsFAT32, [](TDriveInfo& A) { A.FATInfo.SectorsPerCluster = 16; }, true, 16},
        {fsExFAT, [](TDriveInfo& A) { A.exFATInfo.SectorsPerCluster = 64; }, true, 64},
        {fsNTFS, [](TDriveInfo& A) { A.NTFSInfo.SectorsPerCluster = 8; }, true, 8},
        {fsReFS, [](TDriveInfo& A) { A.ReFSInfo.SectorsPerCluster = 128; }, true, 128},
        {fsAPFS, [](TDriveInfo& A) { A.APFSInfo.BlockSize = 4096; }, true, 1},
        {fsHFS, [](TDriveInfo& A) { A.HFSInfo.BlockSize = 8192; }, true, 2},
        {fsExt3, [](TDriveInfo& A) { A.ExtXInfo.BlockSize = 4096; }, true, 1},
        {fsXFS, [](TDriveInfo& A) { A.XFSInfo.BlockSize = 65536; }, true, 16},
        {fsReiserFS, [](TDriveInfo& A) { A.ReiserFSInfo.BlockSize = 4096; }, true, 1},
        {fsUFS1, [](TDriveInfo& A) { A.UFSInfo.BlockSize = 32768; }, true, 8},
        {fsBtrfs, [](TDriveInfo&) {}, false, 0},
        {fsZFS, [](TDriveInfo&) {}, false, 0},
        {fsUnknown, [](TDriveInfo&) {}, false, 0},
    };
    for (const TClusterCase& Case : ClusterCases) {
        SCOPED_TRACE(static_cast<int>(Case.FileSystem));
        TDriveInfo Drive = MakeDrive("volume", {dtVolume});
        Drive.BytesPerSector = 4096;
        Drive.FileSystem = Case.FileSystem;
        Case.Set(Drive);
        int64_t Result = 0;
        EXPECT_EQ(Drives->GetSectorsPerCluster(&Drive, Result), Case.Known);
        // The output has a meaning only when the call returned true.
        if (Case.Known) {
            EXPECT_EQ(Result, Case.SectorsPerCluster);
        }
    }
    TDriveInfo Lvm = MakeDrive("lvm", {dtLVM});
    int64_t Result = 0;
    EXPECT_FALSE(Drives->GetSectorsPerCluster(&Lvm, Result));

    // A drive of unknown size is read once for its geometry.
    TDriveInfo Known = MakeDrive("known", {dtVolume});
    Known.BytesPerSector = 512;
    Known.SectorsCount = 100;
    Drives->List = {Known, MakeDrive("unknown", {dtVolume})};
    int32_t Reads = 0;
    // The hook plays the part of reading the drive. Because it stores a size in the record, the
    // next call to GetSize finds one and does not ask again. The size is then 4096 * 3 = 12288,
    // and the known drive gives 512 * 100 = 51200 without a read.
    Drives->GetInfoHook = [&Reads](PDriveInfo ADrive) {
        ++Reads;
        ADrive->BytesPerSector = 4096;
        ADrive->SectorsCount = 3;
    };
    EXPECT_EQ(Drives->GetSize(0), 51200);
    EXPECT_EQ(Reads, 0);
    EXPECT_EQ(Drives->GetSize(1), 12288);
    EXPECT_EQ(Reads, 1);
    EXPECT_EQ(Drives->GetSize(1), 12288);
    EXPECT_EQ(Reads, 1);
    EXPECT_EQ(Drives->GetSize(2), 0);
    TDriveInfo Huge = MakeDrive("huge", {dtVolume});
    Huge.BytesPerSector = 4096;
    // Half of the largest 64-bit value times 4096 cannot be represented. Without a check the
    // product would wrap and could look like an ordinary size.
    Huge.SectorsCount = INT64_MAX / 2;
    // The hook is removed so that the result for the huge drive comes from its own fields.
    Drives->GetInfoHook = nullptr;
    EXPECT_EQ(Drives->GetSize(&Huge), 0) << "a size that overflows is not a size";
}

TEST_F(TDriveQueryTest, FileSystemClasses)
{
    std::vector<int> Clusters, Blocks, Either, Attributes;
    // The loop asks about each enumerator value up to fsHikvisionFS, so the lists below are
    // complete. A file system added in that range shows up here if one of the four functions
    // accepts it.
    for (int I = 0; I <= fsHikvisionFS; ++I) {
        const TFileSystem FileSystem = static_cast<TFileSystem>(I);
        if (TDrives::HaveClusters(FileSystem))
            Clusters.push_back(I);
        if (TDrives::HaveBlocks(FileSystem))
            Blocks.push_back(I);
        if (TDrives::HaveClustersOrBlocks(FileSystem))
            Either.push_back(I);
        if (TDrives::FilesHaveAttributes(FileSystem))
            Attributes.push_back(I);
    }
    // An unknown file system counts as having clusters but, as the last list shows, not as having
    // attributes.
    EXPECT_EQ(Clusters, (std::vector<int>{fsUnknown, fsFAT12, fsFAT16, fsFAT32, fsExFAT, fsNTFS, fsReFS}));
    EXPECT_EQ(Blocks, (std::vector<int>{fsAPFS, fsHFS, fsExt2, fsExt3, fsExt4, fsXFS, fsReiserFS, fsUFS1, fsUFS2}));
    // Compares sizes only; the two sets share no member, so the union has as many members as both
    // together.
    EXPECT_EQ(Either.size(), Clusters.size() + Blocks.size());
    EXPECT_EQ(Attributes, (std::vector<int>{fsFAT12, fsFAT16, fsFAT32, fsExFAT, fsNTFS, fsReFS, fsBtrfs, fsZFS}));

    struct TCase
    {
        uint8_t Type;
        TFileSystem FileSystem;
    };
    // The types with 0x10 added, such as 0x11, 0x16 and 0x1B, give the same FAT kind as the ones
    // without. Values that do not settle a file system, here 0x83, 0x00 and 0xEE, give fsUnknown.
    const TCase Cases[] = {{0x01, fsFAT12}, {0x11, fsFAT12},   {0x04, fsFAT16},   {0x06, fsFAT16},
                           {0x0E, fsFAT16}, {0x14, fsFAT16},   {0x16, fsFAT16},   {0x1E, fsFAT16},
                           {0x0B, fsFAT32}, {0x0C, fsFAT32},   {0x1B, fsFAT32},   {0x1C, fsFAT32},
                           {0x07, fsNTFS},  {0x83, fsUnknown}, {0x00, fsUnknown}, {0xEE, fsUnknown}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(static_cast<int>(Case.Type));
        EXPECT_EQ(TDrives::GetFileSystemByPartitionType(Case.Type), Case.FileSystem);
    }
}

TEST_F(TDriveQueryTest, PathsOfDrives)
{
    // Two drives have the same letter in different case. The first one in the list, number 1, is
    // the answer for both spellings.
    TDriveInfo E = MakeDrive("e", {dtVolume});
    E.DriveLetter = "E";
    TDriveInfo Share = MakeDrive("share", {dtVolume});
    Share.DriveLetter = "\\\\Server\\Share";
    TDriveInfo Second = MakeDrive("second e", {dtVolume});
    Second.DriveLetter = "e";
    Drives->List = {MakeDrive("none", {dtVolume}), E, Share, Second};
    struct TCase
    {
        const char* Path;
        int32_t Drive;
    };
    // Letters and server names are compared without regard to case, and a share matches by its
    // server and share part together, so another share of the same server gives -1. The empty path
    // must not match drive 0, whose letter is empty as well.
    const TCase Cases[] = {
        {"e:\\Backup\\a.txt", 1},
        {"E:", 1},
        {"\\\\server\\share\\dir\\f", 2},
        {"\\\\server\\other\\f", -1},
        {"/home/user/a.txt", -1},
        {"Backup\\a", -1},
        {"", -1},
        {"f:\\x", -1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Path);
        EXPECT_EQ(Drives->GetNumberByPath(Case.Path), Case.Drive);
    }
    EXPECT_EQ(TDrives::GetDriveLetter("C:"), "C:");

    // Each case fills the fields of one file system, and GetMountPath has to choose the place to
    // look by the file system and the drive kinds.
    struct TMountCase
    {
        const char* Name;
        std::function<void(TDriveInfo&)> Set;
        const char* Path;
    };
    const TMountCase MountCases[] = {
        {"ext",
         [](TDriveInfo& A) {
             A.FileSystem = fsExt4;
             A.ExtXInfo.LastMountPath = "/srv/data";
         },
         "/srv/data"},
        {"blank ext",
         [](TDriveInfo& A) {
             A.FileSystem = fsExt2;
             // A path of spaces counts as no path and gives an empty result.
             A.ExtXInfo.LastMountPath = "  ";
         },
         ""},
        {"zfs child",
         [](TDriveInfo& A) {
             A.FileSystem = fsZFS;
             // The number 7 links the pool to the second child, which carries the same value, so
             // that child's path is returned. The first child has 5, and the path of the vdev is
             // used only when no child fits, as in the next case.
             A.ZFSInfo.Pool.Guid = 7;
             A.ZFSInfo.Pool.Vdevs.resize(1);
             A.ZFSInfo.Pool.Vdevs[0].Path = "/dev/vdev";
             A.ZFSInfo.Pool.Vdevs[0].Children = {{0, zvDisk, 0, 5, "/dev/other"}, {0, zvDisk, 1, 7, "/dev/mine"}};
         },
         "/dev/mine"},
        {"zfs vdev",
         [](TDriveInfo& A) {
             A.FileSystem = fsZFS;
             A.ZFSInfo.Pool.Vdevs.resize(1);
             A.ZFSInfo.Pool.Vdevs[0].Path = "/dev/vdev";
         },
         "/dev/vdev"},
        {"ufs",
         [](TDriveInfo& A) {
             A.FileSystem = fsUFS2;
             A.UFSInfo.Path = "/usr";
         },
         "/usr"},
        {"lvm after an empty file system",
         [](TDriveInfo& A) {
             // The ext record has no path here, so the search goes on to LVM. That step needs
             // dtLVM: the next case has the same LVM path on a plain volume and gets nothing.
             A.FileSystem = fsExt4;
             A.DriveTypes.Include(dtLVM);
             A.LVMInfo.Path = "/dev/vg/lv";
         },
         "/dev/vg/lv"},
        {"lvm path of a drive that is no LVM", [](TDriveInfo& A) { A.LVMInfo.Path = "/dev/vg/lv"; }, ""},
        {"vmfs without its reader", [](TDriveInfo& A) { A.FileSystem = fsVMFS; }, ""},
    };
    for (const TMountCase& Case : MountCases) {
        SCOPED_TRACE(Case.Name);
        TDriveInfo Drive = MakeDrive("drive", {dtVolume});
        Case.Set(Drive);
        EXPECT_EQ(Drives->GetMountPath(&Drive), Case.Path);
    }
    // The identifier is turned into text by the reader's hook. It answers differently for the two
    // values of its flag, which shows that the mount path is asked for with AForVolume false.
    Drives->ReaderHooks[fsVMFS].UUIDToString = [](const TUUID& AUUID, bool AForVolume) {
        return AForVolume ? std::string("volume") : "/vmfs/volumes/" + std::to_string(AUUID[0]);
    };
    TDriveInfo Vmfs = MakeDrive("vmfs", {dtVolume});
    Vmfs.FileSystem = fsVMFS;
    Vmfs.VMFSInfo.VolUUID[0] = 9;
    EXPECT_EQ(Drives->GetMountPath(&Vmfs), "/vmfs/volumes/9");
}

TEST_F(TDriveQueryTest, UncoveredRangesOfADisk)
{
    // A start and a length in sectors, used for what covers the disk as well as for the gaps
    // expected.
    struct TStretch
    {
        int64_t First;
        int64_t Count;
    };
    struct TCase
    {
        const char* Name;
        std::vector<TStretch> Volumes;
        std::vector<TStretch> Extents;
        std::vector<TStretch> Gaps;
    };
    // On a disk of 1000 sectors, volumes [100, 200) and [500, 1000) leave [0, 100) and [200, 500).
    // Overlapping volumes [100, 300) and [200, 400) count once and leave [400, 1000). The volume
    // from 900 with 500 sectors is cut at the disk's end, so no gap of negative length appears
    // behind it.
    const TCase Cases[] = {
        {"two volumes", {{100, 100}, {500, 500}}, {}, {{0, 100}, {200, 300}}},
        {"covered whole", {{0, 1000}}, {}, {}},
        {"overlapping volumes", {{100, 200}, {200, 200}}, {}, {{0, 100}, {400, 600}}},
        {"nothing on it", {}, {}, {{0, 1000}}},
        {"system volume extents", {{0, 100}}, {{300, 100}}, {{100, 200}, {400, 600}}},
        {"a volume past the end", {{900, 500}}, {}, {{0, 900}}},
    };
    TPhysicalDrive Disk;
    Disk.Drive = "0";
    Disk.DriveNumber = 0;
    Disk.BytesPerSector = 512;
    Disk.DiskSize = 1000 * 512;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Drives->List = {MakeDrive("0", {dtPhysical})};
        Drives->List[0].FirstSector = 0;
        Drives->List[0].SectorsCount = 1000;
        // The volumes carry the disk's own name "0" as their device, which is what ties them to
        // it.
        for (const TStretch& Volume : Case.Volumes) {
            TDriveInfo Drive = MakeDrive("0", {dtVolume});
            Drive.FirstSector = Volume.First;
            Drive.SectorsCount = Volume.Count;
            Drives->List.push_back(Drive);
        }
        // A volume of another disk does not cover this one.
        TDriveInfo Elsewhere = MakeDrive("1", {dtVolume});
        // Covers the whole range 0 to 999, but on disk "1". If it were counted, no case would have
        // a gap left.
        Elsewhere.SectorsCount = 1000;
        Drives->List.push_back(Elsewhere);
        Drives->FAllPhysicalDrivesByVolume.clear();
        for (const TStretch& Extent : Case.Extents)
            Drives->FAllPhysicalDrivesByVolume.push_back({"0", 0, Extent.First, Extent.Count});
        // The same trap for the extents reported by the system: disk 1 is covered whole, disk 0
        // only by the extents of the case.
        Drives->FAllPhysicalDrivesByVolume.push_back({"1", 1, 0, 1000});
        Drives->FPhysicalDrives = {Disk};
        // The second argument is stamped on the gaps as their disk number, while the device name
        // stays empty. A caller that needs the name has to fill it in.
        const TPhysicalDrivesByVolume Gaps = Drives->GetUncoveredRanges(Disk, 5);
        std::vector<std::pair<int64_t, int64_t>> Got, Expected;
        for (const TPhysicalDriveByVolume& Gap : Gaps) {
            Got.push_back({Gap.StartingSector, Gap.SectorsCount});
            EXPECT_EQ(Gap.PhysicalDriveNumber, 5);
            EXPECT_TRUE(Gap.Drive.empty());
        }
        for (const TStretch& Gap : Case.Gaps)
            Expected.push_back({Gap.First, Gap.Count});
        EXPECT_EQ(Got, Expected);
    }
    // A disk that is not in the disk list has no known extent, so nothing is reported. Likewise a
    // sector size of 0 gives no sector count to compare with, so the result is empty rather than a
    // division by zero.
    Drives->FPhysicalDrives.clear();
    EXPECT_TRUE(Drives->GetUncoveredRanges(Disk, 0).empty());
    Disk.BytesPerSector = 0;
    Drives->FPhysicalDrives = {Disk};
    EXPECT_TRUE(Drives->GetUncoveredRanges(Disk, 0).empty());
}

// ---------------------------------------------------------------------------------------------
// The found-file index
// ---------------------------------------------------------------------------------------------

class TParentClustersTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        Drives->List = {MakeDrive("a", {dtVolume}), MakeDrive("b", {dtVolume})};
    }
    // The address is fetched anew at each call and not stored, so a change of the list between two
    // calls cannot leave an old pointer behind.
    PDriveInfo A() { return &Drives->List[0]; }
    PDriveInfo B() { return &Drives->List[1]; }
};

TEST_F(TParentClustersTest, AddingKeepsParentsInOrderAndFilesAsAdded)
{
    // Files are added as 5, 7, 6 and later 5 again, parents as 100, 30, 10, 20. The index must
    // keep the files in the order they came, with the repetition, while the parents come out
    // sorted as 10, 20, 30, 100.
    for (int64_t File : {5, 7, 6})
        Drives->AddParentCluster(A(), 100, File);
    Drives->AddParentCluster(A(), 30, 1);
    Drives->AddParentCluster(A(), 10, 2);
    Drives->AddParentCluster(A(), 20, 3);
    Drives->AddParentCluster(A(), 100, 5);
    EXPECT_EQ(Drives->GetParentClusters(A(), 100), (std::vector<int64_t>{5, 7, 6, 5}));
    EXPECT_EQ(Drives->GetFoundPosParentClusters(A()), (std::vector<int64_t>{10, 20, 30, 100}));
    // The first 5 is removed, not the last, which leaves {7, 6, 5}.
    Drives->DeleteParentCluster(A(), 100, 5);
    EXPECT_EQ(Drives->GetParentClusters(A(), 100), (std::vector<int64_t>{7, 6, 5})) << "one occurrence goes";
    // The second 5 is no longer there when its turn comes, and deleting it again must do nothing.
    // The parent then has no files: it disappears from the list of found parents, although its
    // entry in the map stays.
    for (int64_t File : {7, 6, 5, 5})
        Drives->DeleteParentCluster(A(), 100, File);
    EXPECT_TRUE(Drives->GetParentClusters(A(), 100).empty());
    EXPECT_EQ(Drives->GetFoundPosParentClusters(A()), (std::vector<int64_t>{10, 20, 30}));
    EXPECT_EQ(A()->ParentClusters.count(100), 1u) << "the entry remains";
    for (int64_t Absent : {5, 15, 200, -8})
        EXPECT_TRUE(Drives->GetParentClusters(A(), Absent).empty()) << Absent;
    EXPECT_TRUE(Drives->GetParentClusters(7, 10).empty());
    EXPECT_EQ(Drives->GetParentClusters(0, 10), (std::vector<int64_t>{2}));
    // Changing the returned vector must not change the index, so the getter has to hand out its
    // own copy.
    std::vector<int64_t> Copy = Drives->GetParentClusters(A(), 10);
    Copy.push_back(9);
    EXPECT_EQ(Drives->GetParentClusters(A(), 10), (std::vector<int64_t>{2})) << "getters give copies";
    Drives->ClearParentClusters(A());
    EXPECT_TRUE(A()->ParentClusters.empty());
}

TEST_F(TParentClustersTest, ShiftingAndMerging)
{
    Drives->AddParentCluster(A(), 1, 9);
    for (int64_t File : {10, 11, 12, 13, 20})
        Drives->AddParentCluster(A(), 2, File);
    Drives->AddParentCluster(B(), 1, 14);
    // Closes a gap of three files from position 10: numbers from 13 on drop by 3, so 13 becomes
    // 10, 20 becomes 17 and B's 14 becomes 11. The numbers 10, 11 and 12 inside the gap are not
    // touched, so after this call 10 appears twice.
    Drives->MoveParentClusters(10, 3);
    EXPECT_EQ(Drives->GetParentClusters(A(), 1), (std::vector<int64_t>{9}));
    EXPECT_EQ(Drives->GetParentClusters(A(), 2), (std::vector<int64_t>{10, 11, 12, 10, 17}));
    EXPECT_EQ(Drives->GetParentClusters(B(), 1), (std::vector<int64_t>{11})) << "every drive's index";
    // A count of 0 leaves the numbers alone.
    Drives->MoveParentClusters(0, 0);
    EXPECT_EQ(Drives->GetParentClusters(B(), 1), (std::vector<int64_t>{11}));

    Drives->ClearParentClusters(A());
    Drives->ClearParentClusters(B());
    Drives->AddParentCluster(A(), 100, 1);
    Drives->AddParentCluster(A(), 100, 2);
    Drives->AddParentCluster(A(), 50, 4);
    Drives->AddParentCluster(A(), 60, 5);
    Drives->DeleteParentCluster(A(), 60, 5);
    Drives->AddParentCluster(B(), 100, 2);
    Drives->AddParentCluster(B(), 100, 3);
    // Drive 0 is merged into drive 1. File 2 is known under parent 100 in both and stays single, 1
    // is appended behind the existing files, and parent 50 is new. Parent 60 lost its only file
    // above, so nothing is created for it.
    Drives->MergeParentClusters(0, 1);
    EXPECT_EQ(Drives->GetParentClusters(B(), 100), (std::vector<int64_t>{2, 3, 1}));
    EXPECT_EQ(Drives->GetParentClusters(B(), 50), (std::vector<int64_t>{4}));
    EXPECT_EQ(B()->ParentClusters.count(60), 0u) << "an entry without files is not merged";
    EXPECT_EQ(Drives->GetParentClusters(A(), 100), (std::vector<int64_t>{1, 2})) << "the source stays";
    // A target outside the list and a merge of a drive with itself are both ignored; the latter
    // must not double the files.
    Drives->MergeParentClusters(0, 5);
    Drives->MergeParentClusters(1, 1);
    EXPECT_EQ(Drives->GetParentClusters(B(), 100), (std::vector<int64_t>{2, 3, 1}));
}

// ---------------------------------------------------------------------------------------------
// The engine lock
// ---------------------------------------------------------------------------------------------

TEST_F(TDriveListTest, AChangeWaitsForTheReaderOfAnotherThread)
{
    Drives->List = {MakeDrive("a", {dtVolume}), MakeDrive("b", {dtVolume})};
    AddFile(0, "first");
    // Signals that the other thread has taken the read lock. Without waiting for it, Delete could
    // run first and the test would prove nothing.
    std::promise<void> Holding;
    // Set from a third thread, hence atomic. The reader also stops after 50 waits of 2 ms, so it
    // cannot hang if the flag is not set.
    std::atomic<bool> Release{false};
    std::string SeenWhileHolding;
    std::thread Preview([&] {
        TEngineReadLock Lock;
        Holding.set_value();
        // While the read lock is held the entry stays where it was.
        for (int I = 0; I < 50 && !Release; ++I)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        SeenWhileHolding = Files->List.size() == 1 ? Files->List[0].FileInfo.strName : "gone";
    });
    Holding.get_future().wait();
    // Lets about 20 ms pass so that the deletion below has time to start and wait while the reader
    // still holds its lock.
    std::thread Releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Release = true;
    });
    // Has to block until the reader's lock is released. The name seen is written by the other
    // thread before it ends, so it may be read here only after the join.
    Drives->Delete(0);
    Preview.join();
    Releaser.join();
    EXPECT_EQ(SeenWhileHolding, "first");
    EXPECT_EQ(Captions(), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(Files->List.empty());
    // Guards nest on their thread: a change inside a change, and a read on the engine's thread.
    {
        // Taking the lock again on the same thread must not wait for itself. Code that changes the
        // list may call other code that locks too, and would stand still for good if the guards
        // did not nest.
        TEngineWriteLock Outer;
        TEngineWriteLock Inner;
        TEngineReadLock Read;
        EXPECT_TRUE(Drives->IsVolume(0));
    }
}

// ---------------------------------------------------------------------------------------------
// File-system recognition, with stand-in readers that know the real signatures
// ---------------------------------------------------------------------------------------------

std::string ReadText(const TBytes& ABuffer, int64_t AOffset, int64_t ALength)
{
    // Copies the bytes as they are, padding included, so the comparisons that use it must spell
    // out the blanks: the OEM name of NTFS is compared as eight characters, four of them spaces.
    std::string Result;
    for (int64_t I = 0; I < ALength; ++I)
        Result.push_back(static_cast<char>(GetUIntFromBytes(ABuffer, AOffset + I, 1)));
    return Result;
}

class TRecognitionTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        std::filesystem::create_directories(BuildDir() / "scratch");
        std::string Template = (BuildDir() / "scratch" / "recognition-XXXXXX").string();
        // mkdtemp writes the final name into the string it is given, so the folder may be taken
        // from Template only after the call.
        ASSERT_NE(mkdtemp(Template.data()), nullptr);
        FFolder = Template;
        // Stand-ins for the readers: the boot-sector and superblock signatures of the file
        // systems (FAT: 55 AA and its type text; NTFS and exFAT: the OEM name; Ext: the magic).
        // The FAT stand-in replaces the real reader's entries of the family.
        for (TFileSystem Member : {fsFAT12, fsFAT32})
            Drives->ReaderHooks[Member] = {};
        TReaderHooks& Fat = Drives->ReaderHooks[fsFAT16];
        // The two bytes 55 AA read as 0xAA55 because the value is stored with its low byte first.
        // The type text stands at 82 for FAT32 and at 54 for FAT12 and FAT16. The NTFS name is
        // excluded since such a boot sector ends with the same two bytes.
        Fat.IsPartition = [](const TBytes& ABuffer, int64_t AStart) {
            return GetUIntFromBytes(ABuffer, AStart + 510, 2) == 0xAA55 &&
                   (ReadText(ABuffer, AStart + 82, 3) == "FAT" || ReadText(ABuffer, AStart + 54, 3) == "FAT") &&
                   ReadText(ABuffer, AStart + 3, 4) != "NTFS";
        };
        // Looks at the FAT32 position first; at 54 anything that is not FAT12 is taken for FAT16.
        // It relies on IsPartition having accepted the sector before.
        Fat.GetFileSystem = [](const TBytes& ABuffer, int64_t AStart) {
            if (ReadText(ABuffer, AStart + 82, 5) == "FAT32")
                return fsFAT32;
            return ReadText(ABuffer, AStart + 54, 5) == "FAT12" ? fsFAT12 : fsFAT16;
        };
        Drives->ReaderHooks[fsNTFS].IsPartition = [](const TBytes& ABuffer, int64_t AStart) {
            return ReadText(ABuffer, AStart + 3, 8) == "NTFS    ";
        };
        Drives->ReaderHooks[fsExFAT].IsPartition = [](const TBytes& ABuffer, int64_t AStart) {
            return ReadText(ABuffer, AStart + 3, 8) == "EXFAT   ";
        };
        // The stand-in takes the place of the ext reader, whose family entries come first.
        Drives->ReaderHooks[fsExt2] = {};
        Drives->ReaderHooks[fsExt3] = {};
        Drives->ReaderHooks[fsExt4] = {};
        // The position passed in is the start of the superblock itself, not of the volume, so the
        // magic is found at 56.
        Drives->ReaderHooks[fsExt4].IsPartition = [](const TBytes& ABuffer, int64_t AStart) {
            return GetUIntFromBytes(ABuffer, AStart + 56, 2) == 0xEF53;
        };
        // Extents (incompatible feature 0x40) make it ext4.
        Drives->ReaderHooks[fsExt4].GetFileSystem = [](const TBytes& ABuffer, int64_t AStart) {
            return (GetUIntFromBytes(ABuffer, AStart + 96, 4) & 0x40) != 0 ? fsExt4 : fsExt2;
        };
        for (TFileSystem FileSystem : {fsFAT16, fsNTFS, fsExFAT, fsExt4}) {
            // Records which file system's reader was asked and whether its tables were wanted,
            // then reports success. The name it stores lets a test see that the result of the
            // reader reached the record.
            Drives->ReaderHooks[FileSystem].GetDriveInfo = [this, FileSystem](PDriveInfo ADriveInfo, bool AFillTable) {
                FInfoCalls.push_back({FileSystem, AFillTable});
                ADriveInfo->VolumeName = "read by stand-in";
                return true;
            };
        }
        // Counts reads and bytes at the device, which shows how many probes an operation really
        // makes.
        General->SetDeviceHooks({nullptr, [this](const std::string&, int64_t, int64_t ALength) {
                                     ++FReads;
                                     FReadBytes += ALength;
                                     return true;
                                 }});
    }
    void TearDown() override
    {
        // With an error code the removal does not throw, so a folder that cannot be deleted does
        // not keep the base fixture from being torn down.
        std::error_code Error;
        std::filesystem::remove_all(FFolder, Error);
        TEngineTest::TearDown();
    }

    // A 64 MiB image made by COMMAND (IMG stands for its path).
    std::string Make(const std::string& AName, std::string ACommand)
    {
        const std::string Path = (FFolder / AName).string();
        // Replaces each IMG by the quoted path. The search starts from the beginning again each
        // time, so the path itself must not contain IMG; the file names used in this fixture are
        // in lower case.
        for (size_t At = ACommand.find("IMG"); At != std::string::npos; At = ACommand.find("IMG"))
            ACommand.replace(At, 3, "'" + Path + "'");
        // The old file is removed first because several cases reuse one name. truncate then
        // creates it anew, reading as zeros throughout, so nothing of the previous case is left to
        // be recognised.
        EXPECT_EQ(RunCommand("export TZ=UTC LC_ALL=C; rm -f '" + Path + "'; truncate -s 64M '" + Path + "' && " +
                             ACommand + " >/dev/null 2>&1"),
                  0)
            << ACommand;
        Drives->RegisterImagePath(Path);
        return Path;
    }
    TDriveInfo Drive(const std::string& APath, int32_t ABytesPerSector = 0)
    {
        TDriveInfo Result;
        Result.Drive = APath;
        Result.DriveTypes = {dtVolume};
        Result.BytesPerSector = ABytesPerSector;
        // Counts in units of 512 bytes whatever sector size is passed. The sector size itself may
        // be left at 0, which the probing tests use to see it filled in.
        Result.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(APath)) / 512;
        return Result;
    }
    // Reads the start of the image directly from the file, past the engine. What lies beyond the
    // end of the file stays zero.
    TBytes Head(const std::string& APath, int64_t ABytes)
    {
        TBytes Result(static_cast<size_t>(ABytes));
        std::ifstream(APath, std::ios::binary).read(reinterpret_cast<char*>(Result.data()), ABytes);
        return Result;
    }

    std::filesystem::path FFolder;
    std::vector<std::pair<TFileSystem, bool>> FInfoCalls;
    int64_t FReads = 0;
    int64_t FReadBytes = 0;
};

TEST_F(TRecognitionTest, EachFileSystemIsClaimedByItsOwnTestAtItsOwnOffset)
{
    for (const char* Tool : {"mkfs.fat", "mkntfs", "mkfs.ext4", "mkfs.exfat"})
        VELMORA_NEED_TOOL(Tool);
    struct TCase
    {
        const char* Name;
        const char* Command;
        TFileSystem Expected;
    };
    const TCase Cases[] = {
        {"FAT32", "mkfs.fat -F 32 -i 12345678 -n FAT32VOL IMG", fsFAT32},
        {"FAT16", "mkfs.fat -F 16 -i 12345678 IMG", fsFAT16},
        {"NTFS", "mkntfs -F -Q -q -s 512 -L NTFSVOL IMG", fsNTFS},
        {"exFAT", "mkfs.exfat IMG", fsExFAT},
        {"ext4", "mkfs.ext4 -q -F -U 11111111-2222-3333-4444-555555555555 -E root_owner=0:0 IMG", fsExt4},
        {"ext2", "mkfs.ext4 -q -F -O ^extent,^64bit,^has_journal,^flex_bg IMG", fsExt2},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Image = Make("fs.img", Case.Command);
        // 136 sectors are 69632 bytes, enough to reach past the superblock of Btrfs, which begins
        // 65536 bytes into a volume.
        const TBytes Buffer = Head(Image, 136 * 512);
        TFileSystem Found = fsUnknown;
        ASSERT_TRUE(Drives->IsPartition(Buffer, 0, 512, Found, true, {}));
        EXPECT_EQ(Found, Case.Expected);
        // Only the named test, or its family, may claim it.
        EXPECT_TRUE(Drives->IsPartition(Buffer, 0, 512, Found, true, {Case.Expected}));
        // The complement of a set: the FAT and Ext families and the expected file system are taken
        // out of all others. The families go as a whole because one test stands for the entire
        // family.
        const TFileSystems Others = TFileSystems::FromBits(
            ~TFileSystems{fsFAT12, fsFAT16, fsFAT32, fsExt2, fsExt3, fsExt4, Case.Expected}.Bits);
        TFileSystem Untouched = fsHikvisionFS;
        EXPECT_FALSE(Drives->IsPartition(Buffer, 0, 512, Untouched, true, Others) && Untouched != Case.Expected);
        EXPECT_EQ(Untouched, fsHikvisionFS) << "a failed test leaves the result alone";
    }
    // Ext without the superblock offset: AStart is the sector that holds byte 1024.
    const TBytes Ext = Head(Make("ext.img", "mkfs.ext4 -q -F IMG"), 136 * 512);
    TFileSystem Found = fsUnknown;
    // The last flag tells whether AStart is the start of the volume, so that the offset of the
    // superblock is added, or already the place of the superblock. With false, byte 1024 is
    // accepted and byte 0 is not.
    EXPECT_TRUE(Drives->IsPartition(Ext, 1024, 512, Found, false, {}));
    EXPECT_FALSE(Drives->IsPartition(Ext, 0, 512, Found, false, {}));
    EXPECT_TRUE(Drives->IsPartition(Ext, 0, 4096, Found, false, {})) << "1024 lies inside a 4096-byte sector 0";
    EXPECT_FALSE(Drives->IsPartition(Ext, 0, 512, Found, true, {fsNTFS}));
}

TEST_F(TRecognitionTest, TheFirstTestOfTheOrderWins)
{
    // A boot sector that both the NTFS and the FAT stand-ins would claim, and a stand-in for a file
    // system tested before both.
    TBytes Sector(512, 0);
    std::memcpy(Sector.data() + 3, "NTFS    ", 8);
    std::memcpy(Sector.data() + 82, "FAT32", 5);
    Sector[510] = 0x55;
    Sector[511] = 0xAA;
    // Looser than the test set up by the fixture, which refuses sectors with the NTFS name. Now
    // both file systems would claim the sector, and the result shows the order in which they are
    // asked: NTFS first, unless the caller allows FAT32 alone.
    Drives->ReaderHooks[fsFAT16].IsPartition = [](const TBytes& ABuffer, int64_t AStart) {
        return GetUIntFromBytes(ABuffer, AStart + 510, 2) == 0xAA55;
    };
    TFileSystem Found = fsUnknown;
    ASSERT_TRUE(Drives->IsPartition(Sector, 0, 512, Found, true, {}));
    EXPECT_EQ(Found, fsNTFS);
    ASSERT_TRUE(Drives->IsPartition(Sector, 0, 512, Found, true, {fsFAT32}));
    EXPECT_EQ(Found, fsFAT32);
    std::vector<int64_t> Offsets;
    // The hook accepts anything and notes where it was asked to look. From a volume at byte 100
    // that is 100 + 65536 = 65636 with the offset added and 100 without. It wins over the NTFS
    // name in the same sector, so Btrfs is tested earlier.
    Drives->ReaderHooks[fsBtrfs].IsPartition = [&Offsets](const TBytes&, int64_t AStart) {
        Offsets.push_back(AStart);
        return true;
    };
    ASSERT_TRUE(Drives->IsPartition(Sector, 100, 512, Found, true, {}));
    EXPECT_EQ(Found, fsBtrfs);
    ASSERT_TRUE(Drives->IsPartition(Sector, 100, 512, Found, false, {}));
    EXPECT_EQ(Offsets, (std::vector<int64_t>{65636, 100})) << "Btrfs keeps its superblock 64 KiB in";
}

TEST_F(TRecognitionTest, ProbesFindBackupsAndRememberedSuperblocks)
{
    for (const char* Tool : {"mkfs.fat", "mkntfs", "mkfs.ext4", "dd"})
        VELMORA_NEED_TOOL(Tool);
    // ExtSuperBlockSector is the sector an earlier analysis left in the record; 0 means that none
    // is known.
    struct TCase
    {
        const char* Name;
        const char* Command;
        int64_t ExtSuperBlockSector;
        TFileSystem Expected;
        bool Result;
    };
    // The cases wipe the start of the image so that only the second source is left. For Ext the
    // first 136 sectors are copied to sector 2048; the superblock lies 1024 bytes, or 2 sectors,
    // into the copy, hence 2050. In the FAT case the sector remembered may be claimed by Ext
    // alone, so a valid FAT boot sector there is ignored.
    const TCase Cases[] = {
        {"FAT32 at its start", "mkfs.fat -F 32 IMG", 0, fsFAT32, true},
        {"FAT32 whose boot sector is gone: its copy in sector 6",
         "mkfs.fat -F 32 IMG && dd if=/dev/zero of=IMG bs=512 count=1 conv=notrunc", 0, fsFAT32, true},
        {"NTFS whose first sector is gone: its copy in the last sector",
         "mkntfs -F -Q -q -s 512 IMG && dd if=/dev/zero of=IMG bs=512 count=1 conv=notrunc", 0, fsNTFS, true},
        // The remembered sector is the superblock's own (byte 1024 of the copy at 2048).
        {"ext4 found at its remembered superblock sector",
         "mkfs.ext4 -q -F IMG 32M && dd if=IMG of=IMG bs=512 skip=0 seek=2048 count=136 conv=notrunc && "
         "dd if=/dev/zero of=IMG bs=512 count=136 conv=notrunc",
         2050, fsExt4, true},
        {"a FAT boot sector where an Ext superblock was remembered is not taken",
         "mkfs.fat -F 32 IMG && dd if=IMG of=IMG bs=512 skip=0 seek=2048 count=8 conv=notrunc && "
         "dd if=/dev/zero of=IMG bs=512 count=136 conv=notrunc",
         2048, fsUnknown, false},
        {"nothing anywhere", "true", 2048, fsUnknown, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TDriveInfo Record = Drive(Make("probe.img", Case.Command));
        // The record comes with a sector size of 0, so the 512 expected below is the work of
        // GetInfo.
        Record.ExtXInfo.SuperBlockSector = Case.ExtSuperBlockSector;
        FInfoCalls.clear();
        EXPECT_EQ(Drives->GetInfo(&Record, true, true), Case.Result);
        EXPECT_EQ(Record.FileSystem, Case.Expected);
        EXPECT_EQ(Record.BytesPerSector, 512) << "the sector size is repaired also when nothing is found";
        if (Case.Result) {
            ASSERT_EQ(FInfoCalls.size(), 1u);
            // Only the FAT and Ext readers are asked for their tables.
            EXPECT_EQ(FInfoCalls[0].second, Case.Expected != fsNTFS);
            EXPECT_EQ(Record.VolumeName, "read by stand-in");
        }
        // The next case writes another image to the same path. The reader has to let go of the old
        // file first, or it could answer from what it had opened.
        General->CloseReadSectorInfo();
    }
}

TEST_F(TRecognitionTest, AKnownDriveIsNotReadAgain)
{
    VELMORA_NEED_TOOL("mkfs.fat");
    // Sector size and sector count are both given, so the record counts as known. Without being
    // forced, GetInfo returns true at once and leaves the file system unknown.
    TDriveInfo Record = Drive(Make("known.img", "mkfs.fat -F 32 IMG"), 512);
    FReads = 0;
    EXPECT_TRUE(Drives->GetInfo(&Record, false, false));
    EXPECT_EQ(FReads, 0);
    EXPECT_EQ(Record.FileSystem, fsUnknown);
    // The first probe is one read of 136 sectors.
    EXPECT_TRUE(Drives->GetInfo(&Record, true, false));
    EXPECT_EQ(FReads, 1);
    // The start is fetched in one read of 69632 bytes, and the recognised FAT32 needs no second
    // one.
    EXPECT_EQ(FReadBytes, 136 * 512);
}

TEST_F(TRecognitionTest, WholeDiskOrVolume)
{
    VELMORA_NEED_TOOL("sfdisk");
    VELMORA_NEED_TOOL("mkfs.fat");
    struct TCase
    {
        const char* Name;
        const char* Command;
        bool Physical;
        TFileSystem FileSystem;
    };
    // In the first image the partitions touch: 2048 + 1000 = 3048 is where the second begins. An
    // image in which nothing is recognised counts as a disk as well. Only a file system at the
    // start makes it a volume, and the record then keeps that file system.
    const TCase Cases[] = {
        {"two partitions one after the other",
         "printf 'label: dos\\nstart=2048, size=1000, type=83\\nstart=3048, size=5000, type=83\\n' | sfdisk -q IMG",
         true, fsUnknown},
        {"nothing recognised", "true", true, fsUnknown},
        {"a FAT volume: its boot code reads as no table", "mkfs.fat -F 32 IMG", false, fsFAT32},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TDriveInfo Record = Drive(Make("disk.img", Case.Command));
        EXPECT_EQ(Drives->CheckIsPhysical(&Record), Case.Physical);
        EXPECT_EQ(Record.FileSystem, Case.FileSystem);
        // All cases use the same path, so the open file must be dropped before the image is made
        // again.
        General->CloseReadSectorInfo();
    }
}

TEST_F(TRecognitionTest, BytesOfADrive)
{
    const std::string Path = (FFolder / "bytes.img").string();
    {
        // The block closes the file before it is registered and read. It holds 4096 bytes, or 8
        // sectors, and since 251 does not divide 512 a read from a wrong sector gives other
        // values.
        std::ofstream File(Path, std::ios::binary);
        for (int I = 0; I < 4096; ++I)
            File.put(static_cast<char>(I % 251));
    }
    Drives->RegisterImagePath(Path);
    TDriveInfo Record = Drive(Path, 512);
    struct TCase
    {
        int64_t Start;
        int64_t Size;
        int64_t Zeros;
    };
    // The ranges start and end inside sectors: 1000 is not aligned, and 511 with 2 bytes crosses a
    // border. 4000 + 200 runs to 4200, which is 104 bytes past the end, and those come back as
    // zeros so that the result has the size asked for.
    for (const TCase& Case : {TCase{1000, 100, 0}, TCase{0, 512, 0}, TCase{4000, 200, 104}, TCase{511, 2, 0}}) {
        SCOPED_TRACE(Case.Start);
        const TBytes Data = Drives->GetDriveData(&Record, Case.Start, Case.Size);
        ASSERT_EQ(static_cast<int64_t>(Data.size()), Case.Size);
        for (int64_t I = 0; I < Case.Size - Case.Zeros; ++I)
            ASSERT_EQ(Data[static_cast<size_t>(I)], (Case.Start + I) % 251) << I;
        for (int64_t I = Case.Size - Case.Zeros; I < Case.Size; ++I)
            ASSERT_EQ(Data[static_cast<size_t>(I)], 0) << "past the end";
    }
    // A start at or behind the end, a size of 0 and a drive that does not exist give no data at
    // all, in contrast to a range that merely runs past the end.
    EXPECT_TRUE(Drives->GetDriveData(&Record, 4096, 10).empty());
    EXPECT_TRUE(Drives->GetDriveData(&Record, 0, 0).empty());
    EXPECT_TRUE(Drives->GetDriveData(5, 0, 10).empty());
}

TEST_F(TRecognitionTest, PartitionVolumesOfEightMiBAndTheGapsBetween)
{
    VELMORA_NEED_TOOL("mkfs.fat");
    UseEnglishTexts();
    // Two FAT volumes whose table entries are gone lie one after the other at the start of a gap.
    const std::string Image = Make("gaps.img", "mkfs.fat -F 16 -s 1 --offset=18432 IMG 8192 && "
                                               "mkfs.fat -F 16 -s 1 --offset=34816 IMG 4096");
    // The FAT stand-in reads the volume's size from its boot sector.
    Drives->ReaderHooks[fsFAT16].GetDriveInfo = [](PDriveInfo ADriveInfo, bool) {
        TBytes Sector(512);
        General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector, 1, Sector.data(), true);
        // A FAT boot sector has a 16-bit sector count at 19. It is 0 when the count does not fit
        // there, and the 32-bit field at 32 holds it then. The size decides where the search in
        // the gap goes on, so it has to be right.
        ADriveInfo->SectorsCount = static_cast<int64_t>(GetUIntFromBytes(Sector, 19, 2));
        if (ADriveInfo->SectorsCount == 0)
            ADriveInfo->SectorsCount = static_cast<int64_t>(GetUIntFromBytes(Sector, 32, 4));
        return true;
    };
    TPhysicalDrive Disk;
    Disk.Drive = Image;
    Disk.BytesPerSector = 512;
    // 64 MiB are 131072 sectors. The two volumes whose entries are missing take 18432 to 34815 and
    // 34816 to 43007, so the rest runs from 43008 to 131071, which is 88064 sectors.
    Disk.DiskSize = 64 << 20;
    Disk.PartitionStyle = cPartitionStyleMBR;
    const auto Volume = [](uint64_t AStart, uint64_t ACount, TPartitionTypes AKinds, uint8_t AType) {
        TVolume Result;
        Result.StartingSector = AStart;
        Result.SectorCount = ACount;
        Result.PartitionType = AKinds;
        Result.MBRRecord.Structure.SystemIndicator = AType;
        return Result;
    };
    // 8 MiB are 16384 sectors. The entries at 50000 with 8192 sectors and at 60000 with 16383 fall
    // short, and the one at 80000 is large enough but reserved. None of the three becomes a drive,
    // so the space they take is treated as part of the gap.
    Disk.Volumes = {Volume(2048, 16384, {ptPrimary}, 0x07), Volume(50000, 8192, {ptPrimary}, 0x83),
                    Volume(60000, 16383, {ptPrimary}, 0x83), Volume(80000, 40000, {ptReserved}, 0x83),
                    Volume(0, 16384, {ptEFI}, 0xEF)};
    Drives->FPhysicalDrives = {Disk};
    // The table comes first, since the search for gaps starts from the drives it added. Within the
    // gap it recognises a volume, moves on by its size, and repeats until what is left is
    // unallocated space.
    Drives->FillDriveByMBR(Disk, {dtMounted}, false, -1);
    Drives->AddUnallocatedVolumes(Disk, 0, {dtMounted}, false, -1);
    struct TExpected
    {
        int64_t FirstSector;
        int64_t SectorsCount;
        TReceivedType Received;
        TFileSystem FileSystem;
        std::string Caption;
    };
    // Exactly 8 MiB is a volume; 4 MiB, 8 MiB less one sector and a reserved partition are not.
    const std::vector<TExpected> Expected = {
        {2048, 16384, rtByMBR, fsNTFS, FormatText(Lang::e_Drives[16], {0})},
        {0, 16384, rtByMBR, fsUnknown, FormatText(Lang::e_Drives[32], {0})},
        {18432, 16384, rtByMBR, fsFAT16, FormatText(Lang::e_Drives[16], {1})},
        {34816, 8192, rtByMBR, fsFAT16, FormatText(Lang::e_Drives[16], {2})},
        {43008, 88064, rtByUnallocatedSpace, fsUnknown, FormatText(Lang::e_Drives[23], {0})},
    };
    ASSERT_EQ(Drives->Count(), static_cast<int32_t>(Expected.size()));
    for (size_t I = 0; I < Expected.size(); ++I) {
        SCOPED_TRACE(I);
        const TDriveInfo& Drive = Drives->List[I];
        EXPECT_EQ(Drive.FirstSector, Expected[I].FirstSector);
        EXPECT_EQ(Drive.SectorsCount, Expected[I].SectorsCount);
        EXPECT_EQ(Drive.ReceivedType, Expected[I].Received);
        EXPECT_EQ(Drive.FileSystem, Expected[I].FileSystem);
        EXPECT_EQ(Drive.DefaultSystem, Expected[I].FileSystem);
        EXPECT_EQ(Drive.Caption, Expected[I].Caption);
        EXPECT_EQ(Drive.DriveTypes, (TDriveTypes{dtVolume, dtMounted}));
        EXPECT_EQ(Drive.Drive, Image);
    }
}

TEST_F(TRecognitionTest, DrivesThatTurnOutToBeDisksAndVirtualPartitions)
{
    VELMORA_NEED_TOOL("sfdisk");
    VELMORA_NEED_TOOL("mkfs.fat");
    UseEnglishTexts();
    struct TCase
    {
        const char* Name;
        const char* Command;
        bool Physical;
    };
    // The partitions end at 22528 and 61440. The stretch up to 40960 has 18432 sectors and the one
    // up to the end at 131072 has 69632, so both exceed 8 MiB and become unallocated space. The
    // 2048 sectors in front are too few.
    const TCase Cases[] = {
        {"a volume holding an MBR",
         "printf 'label: dos\\nstart=2048, size=20480, type=83\\nstart=40960, size=20480, type=83\\n' | sfdisk -q IMG",
         true},
        {"a volume holding a FAT file system", "mkfs.fat -F 32 IMG", false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        General->CloseReadSectorInfo();
        Drives->List.clear();
        Drives->FPhysicalDrives.clear();
        TDriveInfo Holder;
        Holder.Caption = "holder";
        Holder.DriveTypes = {dtPhysical};
        Holder.Drive = "other";
        Drives->Add(Holder, false);
        TDriveInfo Volume = Drive(Make("virtual.img", Case.Command), 512);
        Volume.DefaultBytesPerSector = 512;
        Volume.DefaultSectorsCount = Volume.SectorsCount;
        Drives->Add(Volume, false);
        // The holder lists the volume as its own. Once that volume has become a disk it must leave
        // this list.
        Drives->List[0].Volumes = {1};
        std::vector<int32_t> Changed;
        Drives->OnChangedToPhysical = [&Changed](int32_t ANumber) { Changed.push_back(ANumber); };
        // True means that the drive was changed. For the FAT volume the answer is false, and
        // neither the list nor the listeners may notice anything.
        ASSERT_EQ(Drives->UpdateLogicalDriveToPhysical(1, true), Case.Physical);
        if (!Case.Physical) {
            EXPECT_EQ(Drives->Count(), 2);
            EXPECT_TRUE(Changed.empty());
            continue;
        }
        EXPECT_EQ(Changed, std::vector<int32_t>{1});
        EXPECT_TRUE(Drives->IsPhysical(1));
        EXPECT_FALSE(Drives->IsVolume(1));
        EXPECT_TRUE(Drives->List[0].Volumes.empty());
        // The new disk keeps number 1 and owns what was added behind it: the two partitions as 2
        // and 3 and the two unallocated stretches as 4 and 5.
        EXPECT_EQ(Drives->List[1].Volumes, (std::vector<int32_t>{2, 3, 4, 5}));
        EXPECT_EQ(Drives->List[2].FirstSector, 2048);
        EXPECT_EQ(Drives->List[3].FirstSector, 40960);
        EXPECT_EQ(Drives->List[4].ReceivedType, rtByUnallocatedSpace);
        EXPECT_EQ(Drives->FPhysicalDrives.size(), 1u);

        // A virtual partition of the disk.
        const int32_t Virtual = Drives->CreateVirtual(1, 2048, 4096);
        // The virtual partition covers sectors 2048 to 6143 of the disk. It is appended as number
        // 6 and also entered in the disk's list of volumes; its caption starts counting at 0.
        ASSERT_EQ(Virtual, 6);
        EXPECT_EQ(Drives->List[6].Caption, FormatText(Lang::e_Drives[19], {0}));
        EXPECT_EQ(Drives->List[6].DriveTypes, (TDriveTypes{dtVolume, dtVirtual}));
        EXPECT_EQ(Drives->List[6].FirstSector, 2048);
        EXPECT_EQ(Drives->List[6].SectorsCount, 4096);
        EXPECT_EQ(Drives->List[1].Volumes.back(), 6);
        // There is no drive 9 to take the partition, so -1 is returned.
        EXPECT_EQ(Drives->CreateVirtual(9, 0, 10), -1);
    }
}

TEST_F(TRecognitionTest, TheGapsOfAnArray)
{
    TDriveInfo Array;
    Array.DriveTypes = {dtPhysical, dtRaid};
    Array.BytesPerSector = 512;
    Array.SectorsCount = 200000;
    Array.DefaultBytesPerSector = 512;
    Array.DefaultSectorsCount = 200000;
    TDrivesInfo Partitions(3);
    // Pairs of start and length, deliberately out of order. Sorted, they cover 16384 to 66639
    // without a break, since 16384 + 256 = 16640, and then 100000 to 119999.
    const int64_t Layout[][2] = {{100000, 20000}, {16640, 50000}, {16384, 256}};
    for (size_t I = 0; I < 3; ++I) {
        Partitions[I].FirstSector = Layout[I][0];
        Partitions[I].SectorsCount = Layout[I][1];
    }
    // Changes the vector it is given: the partitions are sorted and the gaps inserted between
    // them. 0 to 16383 is exactly 8 MiB and just large enough; 66640 + 33360 reaches 100000, and
    // 120000 + 80000 reaches the end of the array.
    Drives->AddUnallocatedSpaces(&Array, Partitions);
    std::vector<std::pair<int64_t, int64_t>> Got;
    for (const TDriveInfo& Drive : Partitions)
        Got.emplace_back(Drive.FirstSector, Drive.SectorsCount);
    // Sorted; the 256-sector gap before 16640 and stretches under 8 MiB are not added.
    const std::vector<std::pair<int64_t, int64_t>> Expected = {{0, 16384},     {16384, 256},    {16640, 50000},
                                                               {66640, 33360}, {100000, 20000}, {120000, 80000}};
    EXPECT_EQ(Got, Expected);
    EXPECT_EQ(Partitions[0].ReceivedType, rtByUnallocatedSpace);
    // The space inherits the kinds of the array with dtVolume in place of dtPhysical, so it still
    // reads through the RAID.
    EXPECT_EQ(Partitions[0].DriveTypes, (TDriveTypes{dtVolume, dtRaid}));
    EXPECT_EQ(Partitions[5].ReceivedType, rtByUnallocatedSpace);
}

TEST_F(TRecognitionTest, ArraysAndMovedFiles)
{
    UseEnglishTexts();
    TRaidInfo Layout;
    Layout.RaidType = rt5;
    Layout.BytesPerSector = 4096;
    // The size is given in bytes. Divided by the sector size of 4096 it makes the 1000 sectors
    // expected of the drive.
    Layout.Size = 4096 * 1000;
    Layout.Manufacturer = rmLinux;
    Drives->RaidAutodetectHooks.GetName = [](TRaidManufacturer) { return std::string("Linux"); };
    // The layout has no name, so the drives are numbered 0 and 1. The manufacturer is added to the
    // caption alone; the device name stays without it.
    const int32_t First = Drives->CreateRaidPhysical(Layout, false);
    const int32_t Second = Drives->CreateRaidPhysical(Layout, false);
    ASSERT_EQ(First, 0);
    ASSERT_EQ(Second, 1);
    EXPECT_EQ(Drives->List[0].Drive, FormatText(Lang::e_Raid[3], {0}));
    EXPECT_EQ(Drives->List[1].Drive, FormatText(Lang::e_Raid[3], {1}));
    EXPECT_EQ(Drives->List[0].Caption, FormatText(Lang::e_Raid[3], {0}) + " (Linux)");
    EXPECT_EQ(Drives->List[0].DriveTypes, (TDriveTypes{dtPhysical, dtRaid}));
    EXPECT_EQ(Drives->List[0].BytesPerSector, 4096);
    EXPECT_EQ(Drives->List[0].SectorsCount, 1000);
    EXPECT_EQ(Drives->List[0].DefaultSectorsCount, 1000);

    // The found files of drive 0 move to drive 1; its top-level entries go with it.
    TFileInfo Root;
    Files->ClearInfo(Root, 0);
    Root.strName = "root";
    TFileInfo Child = Root;
    Child.strName = "child";
    ASSERT_EQ(Files->Add(Root, -1, false), 0);
    ASSERT_EQ(Files->Add(Child, 100, false), 1);
    // Drive 0 disappears with its entry "root", so the former drive 1 becomes 0 and "child" moves
    // from position 1 to 0. The last check holds only if the index was merged into the target and
    // both the drive and the file numbers were adjusted.
    Drives->MoveDriveFiles(0, 1);
    ASSERT_EQ(Drives->Count(), 1);
    ASSERT_EQ(Files->List.size(), 1u);
    EXPECT_EQ(Files->List[0].FileInfo.strName, "child");
    EXPECT_EQ(Files->List[0].FileInfo.aDriveNumber, 0) << "on the former drive 1, renumbered";
    EXPECT_EQ(Drives->GetParentClusters(0, 100), std::vector<int64_t>{0});
}

// ---------------------------------------------------------------------------------------------
// Captions
// ---------------------------------------------------------------------------------------------

class TCaptionTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        UseEnglishTexts();
    }
    // The caption "old" marks a drive whose caption was not rebuilt. The device name "0" is that
    // of the disk record the partition style test looks up.
    int32_t AddDrive(TDriveTypes ATypes, TFileSystem AFileSystem = fsUnknown, const std::string& AVolumeName = {})
    {
        TDriveInfo Drive;
        Drive.DriveTypes = ATypes;
        Drive.FileSystem = AFileSystem;
        Drive.VolumeName = AVolumeName;
        Drive.Caption = "old";
        Drive.Drive = "0";
        return Drives->Add(Drive, false);
    }
};

TEST_F(TCaptionTest, KindsOfDrives)
{
    struct TCase
    {
        TDriveTypes Types;
        const char* Drive;
        bool Jbod;
        std::string Expected;
    };
    // Several kinds apply to most drives, and the cases fix which one names it. RAID comes before
    // removable, virtual before removable, and a removable mounted drive has a text different from
    // a fixed one. A JBOD has its own texts, both as a disk and as a volume.
    const TCase Cases[] = {
        {{dtPhysical, dtRaid}, "0", true, Lang::e_Raid[5]},
        {{dtPhysical, dtRaid, dtRemovable}, "0", false, Lang::e_Raid[2]},
        {{dtPhysical, dtRemovable, dtMounted}, "0", false, Lang::e_Drives[10]},
        {{dtPhysical, dtMounted}, "0", false, Lang::e_Drives[11]},
        {{dtPhysical}, "0", false, Lang::e_Drives[9]},
        {{}, "0", false, Lang::e_Drives[12]},
        {{dtVolume, dtRaid}, "A", false, Lang::e_Drives[5]},
        {{dtVolume, dtRaid}, "0", true, Lang::e_Raid[7]},
        {{dtVolume, dtRaid, dtVirtual}, "0", false, Lang::e_Raid[4]},
        {{dtVolume, dtVirtual, dtRemovable}, "0", false, Lang::e_Drives[13]},
        {{dtVolume, dtRemovable, dtMounted}, "0", false, Lang::e_Drives[7]},
        {{dtVolume, dtMounted}, "0", false, Lang::e_Drives[8]},
        {{dtVolume}, "C", false, Lang::e_Drives[6]},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Expected);
        TDriveInfo Drive;
        Drive.DriveTypes = Case.Types;
        Drive.Drive = Case.Drive;
        Drive.RaidInfo.RaidType = Case.Jbod ? rtJbod : rt5;
        // A text that failed to load would be empty on both sides and compare equal, so the
        // expectation itself is checked first.
        EXPECT_FALSE(Case.Expected.empty());
        EXPECT_EQ(Drives->GetDriveTypeCaption(&Drive), Case.Expected);
    }
    EXPECT_EQ(Drives->GetDriveTypeCaption(3), "");
    EXPECT_EQ(TDrives::GetSystemNameBySystem(fsHFS, false), "HFS+");
    EXPECT_EQ(TDrives::GetSystemNameBySystem(fsUnknown, false), "");
    EXPECT_EQ(TDrives::GetSystemNameBySystem(fsUnknown, true), Lang::s_Properties[4]);
}

TEST_F(TCaptionTest, KindsOfPartitions)
{
    struct TCase
    {
        TPartitionTypes Kinds;
        std::vector<std::string> Parts;
    };
    // Parts are joined in a fixed order with a comma. A dynamic disk's data partition suppresses
    // the text for primary, and the kinds without a text, such as reserved, add nothing, so a
    // partition can end up with an empty caption.
    const TCase Cases[] = {
        {{ptBoot, ptPrimary}, {Lang::e_Drives[33], Lang::e_Drives[34]}},
        {{ptLdmData, ptPrimary}, {Lang::e_Drives[24]}},
        {{ptLogical, ptRecovery}, {Lang::e_Drives[35], Lang::e_Drives[37]}},
        {{ptEFI, ptReserved, ptAppleRaid}, {Lang::e_Drives[36]}},
        {{ptLdmMetadata}, {}},
    };
    for (const TCase& Case : Cases) {
        // Cleared so that the drive added next is number 0 and can be changed through List[0].
        Drives->List.clear();
        const int32_t Number = AddDrive({dtVolume});
        Drives->List[0].PartitionType = Case.Kinds;
        std::string Expected;
        for (const std::string& Part : Case.Parts)
            Expected = Expected.empty() ? Part : Expected + ", " + Part;
        EXPECT_EQ(Drives->GetPartitionTypeCaption(Number), Expected);
    }
}

TEST_F(TCaptionTest, FoundPartitionsAreNumberedPerGroup)
{
    // Added first, so the found drives follow from number 1 and Subs[I] is List[I + 1].
    const int32_t Parent = AddDrive({dtPhysical});
    struct TSub
    {
        TFileSystem FileSystem;
        std::string VolumeName;
        std::string Letter;
        std::string Caption;
    };
    // Numbers run per name and not per file system: FAT16 and FAT32 share "FAT" as 0 and 1, while
    // NTFS counts 0, 1 and 2 across the drives in between. A single Ext volume gets no number. The
    // volume name goes into the caption but not the letter, and a drive with neither system nor
    // name keeps "old".
    const std::vector<TSub> Subs = {
        {fsNTFS, "", FormatText(Lang::e_Drives[15], {"NTFS", "0"}), FormatText(Lang::e_Drives[15], {"NTFS", "0"})},
        {fsFAT16, "", FormatText(Lang::e_Drives[15], {"FAT", "0"}), FormatText(Lang::e_Drives[15], {"FAT", "0"})},
        {fsNTFS, "Data", FormatText(Lang::e_Drives[15], {"NTFS", "1"}),
         FormatText(Lang::e_Drives[15], {"NTFS", "1"}) + " (Data)"},
        {fsFAT32, "", FormatText(Lang::e_Drives[15], {"FAT", "1"}), FormatText(Lang::e_Drives[15], {"FAT", "1"})},
        {fsAPFS, "", Lang::e_Drives[38], Lang::e_Drives[38]},
        {fsExt4, "", FormatText(Lang::e_Drives[14], {"Ext"}), FormatText(Lang::e_Drives[14], {"Ext"})},
        {fsUnknown, "Lost", "", "Lost"},
        {fsUnknown, "", "", "old"},
        {fsNTFS, "", FormatText(Lang::e_Drives[15], {"NTFS", "2"}), FormatText(Lang::e_Drives[15], {"NTFS", "2"})},
    };
    for (const TSub& Sub : Subs) {
        const int32_t Number = AddDrive({dtVolume}, Sub.FileSystem, Sub.VolumeName);
        Drives->List[static_cast<size_t>(Parent)].SubDrives.push_back(Number);
    }
    std::vector<std::pair<int32_t, std::string>> Events;
    Drives->OnCaptionChanged = [&Events](int32_t ANumber, const std::string& ACaption) {
        Events.emplace_back(ANumber, ACaption);
    };
    Drives->UpdateSubDrivesCaptions(Parent);
    for (size_t I = 0; I < Subs.size(); ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(Drives->List[I + 1].DriveLetter, Subs[I].Letter);
        EXPECT_EQ(Drives->List[I + 1].Caption, Subs[I].Caption);
    }
    EXPECT_EQ(Events.size(), Subs.size() - 1) << "no event for a caption left alone";
}

TEST_F(TCaptionTest, GroupsStylesAndRaidNames)
{
    struct TGroup
    {
        TDriveTypes Types;
        TReceivedType Received;
        int32_t Group;
    };
    // RAID comes first, split into disks and volumes. Found and mounted drives have their own
    // groups, and a removable volume goes to 5 even though it came from the partition table. Among
    // the plain volumes the source decides: known to the system gives 4, from the table alone
    // gives 6.
    const TGroup Groups[] = {
        {{dtPhysical, dtRaid}, rtUnknown, 1},
        {{dtVolume, dtRaid}, rtUnknown, 2},
        {{dtVolume, dtFound}, rtUnknown, 6},
        {{dtVolume, dtMounted}, rtUnknown, 8},
        {{dtPhysical}, rtUnknown, 7},
        {{dtVolume, dtRemovable}, rtByMBR, 5},
        {{dtVolume}, rtBySystem, 4},
        {{dtVolume}, rtBySystemAndMBR, 4},
        {{dtVolume}, rtByMBR, 6},
    };
    for (const TGroup& Case : Groups) {
        Drives->List.clear();
        const int32_t Number = AddDrive(Case.Types);
        Drives->List[0].ReceivedType = Case.Received;
        EXPECT_EQ(Drives->GetViewGroup(Number), Case.Group) << Case.Types.Bits;
    }
    // A number outside the list is placed in the group of the disks.
    EXPECT_EQ(Drives->GetViewGroup(9), 7);

    Drives->List.clear();
    TPhysicalDrive Disk;
    Disk.Drive = "0";
    // The disk record is found by its device name "0", the same that AddDrive gives. The two
    // styles show that GPT gets a text and IPStor an empty one.
    for (uint8_t Style : {cPartitionStyleIPStor, cPartitionStyleGPT}) {
        Disk.PartitionStyle = Style;
        Drives->FPhysicalDrives = {Disk};
        AddDrive({dtPhysical});
        EXPECT_EQ(Drives->GetPhysicalPartitionStyle(0), Style == cPartitionStyleGPT ? "GPT" : "");
        Drives->List.clear();
    }

    TRaidInfo Named;
    Named.Name = "Array";
    // Both names are occupied before the question, so the first free one is "Array 3". With the
    // uniqueness check turned off the name is returned as it is.
    for (const char* Taken : {"Array", "Array 2"}) {
        TDriveInfo Drive;
        Drive.DriveTypes = {dtPhysical, dtRaid};
        Drive.Drive = Taken;
        Drives->Add(Drive, false);
    }
    int32_t Raids = 0;
    int32_t Jbods = 0;
    EXPECT_EQ(Drives->GetRaidName(Named, true, Raids, Jbods), "Array 3");
    EXPECT_EQ(Drives->GetRaidName(Named, false, Raids, Jbods), "Array");
    TRaidInfo Unnamed;
    EXPECT_EQ(Drives->GetRaidName(Unnamed, true, Raids, Jbods), FormatText(Lang::e_Raid[3], {0}));
    Unnamed.RaidType = rtJbod;
    EXPECT_EQ(Drives->GetRaidName(Unnamed, true, Raids, Jbods), FormatText(Lang::e_Raid[6], {0}));
    // Only the two unnamed arrays used a number. The named ones left both counters alone, and RAID
    // and JBOD count separately.
    EXPECT_EQ(Raids, 1);
    EXPECT_EQ(Jbods, 1);
    Named.Manufacturer = rmIntel;
    Drives->RaidAutodetectHooks.GetName = nullptr;
    EXPECT_EQ(Drives->AddRaidManufacturer(Named, "Array"), "Array") << "no detector to name the vendor";
    Drives->RaidAutodetectHooks.GetName = [](TRaidManufacturer) { return std::string("Intel"); };
    EXPECT_EQ(Drives->AddRaidManufacturer(Named, "Array"), "Array (Intel)");
}

// ---------------------------------------------------------------------------------------------
// Mounted images
// ---------------------------------------------------------------------------------------------

class TMountTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        UseEnglishTexts();
        // Messages are recorded and answered with OK. Closing a disk in these tests therefore goes
        // ahead without a further handler.
        OnShowMessage = [this](const std::string& AText, int32_t AType, int32_t, int32_t) {
            FMessages.push_back({AText, AType});
            return static_cast<int32_t>(mrOk);
        };
        Drives->OnAdded = [this](int32_t ANumber) { FAdded.push_back(ANumber); };
        Drives->OnShowMounted = [this](int32_t ANumber) { FShown.push_back(ANumber); };
        // A stand-in NTFS reader: the OEM name of the boot sector, and a label.
        Drives->ReaderHooks[fsNTFS].IsPartition = [](const TBytes& ABuffer, int64_t AStart) {
            std::string Name;
            for (int64_t I = 0; I < 8; ++I)
                Name.push_back(static_cast<char>(GetUIntFromBytes(ABuffer, AStart + 3 + I, 1)));
            return Name == "NTFS    ";
        };
        Drives->ReaderHooks[fsNTFS].GetDriveInfo = [](PDriveInfo ADriveInfo, bool) {
            ADriveInfo->VolumeName = "Backup";
            return true;
        };
    }

    // An image made by COMMAND in the test's folder (IMG stands for its path).
    std::string Make(const std::string& AName, int64_t ASize, std::string ACommand = "true")
    {
        const std::string Path = (FFolder.Path() / AName).string();
        // The path is put in quotes at each IMG. The search restarts from the beginning, so a path
        // that contains IMG itself would be replaced again without end.
        for (size_t At = ACommand.find("IMG"); At != std::string::npos; At = ACommand.find("IMG"))
            ACommand.replace(At, 3, "'" + Path + "'");
        // truncate creates the file with the size asked for, also 0 or a size that is no multiple
        // of a sector. The default command does nothing, which leaves a file of zeros.
        EXPECT_EQ(RunCommand("export TZ=UTC LC_ALL=C; truncate -s " + std::to_string(ASize) + " '" + Path + "' && " +
                             ACommand + " >/dev/null 2>&1"),
                  0)
            << ACommand;
        return Path;
    }

    // A GPT disk of 64 MiB: a 10 MiB and a 20 MiB partition, and 32 MiB left unpartitioned.
    std::string MakeGPTDisk(const std::string& AName)
    {
        // 20480 and 40960 sectors are the 10 and 20 MiB. The first partition ends at 22528, 2048
        // sectors before the next, which is too little for a drive of its own; the free space
        // behind 65536 is large enough. The identifiers are fixed so that the image does not
        // depend on chance.
        return Make(AName, 64 << 20,
                    "printf 'label: gpt\\nlabel-id: 8E4B1B0C-6E49-4F36-9E0B-2A7C3C1F0001\\n"
                    "start=2048, size=20480, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
                    "uuid=8E4B1B0C-6E49-4F36-9E0B-2A7C3C1F0002\\n"
                    "start=24576, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
                    "uuid=8E4B1B0C-6E49-4F36-9E0B-2A7C3C1F0003\\n' | sfdisk -q IMG");
    }

    struct TMessage
    {
        std::string Text;
        int32_t Type;
    };
    TTempDir FFolder;
    std::vector<TMessage> FMessages;
    std::vector<int32_t> FAdded;
    std::vector<int32_t> FShown;
};

TEST_F(TMountTest, AGPTImageMountsAsADiskWithItsPartitions)
{
    VELMORA_NEED_TOOL("sfdisk");
    const std::string Image = MakeGPTDisk("disk1.dsk");
    // The partitions as sfdisk itself reads them back.
    std::string Dump;
    ASSERT_EQ(RunCommand("sfdisk --dump '" + Image + "'", &Dump), 0);
    std::vector<std::pair<int64_t, int64_t>> Partitions;
    // Walks through the dump from one "start=" to the next. The numbers begin 6 and 5 characters
    // behind the two words; stoll skips the blanks in front of them and stops at the comma behind
    // them.
    for (size_t At = Dump.find("start="); At != std::string::npos; At = Dump.find("start=", At + 1)) {
        const size_t Size = Dump.find("size=", At);
        Partitions.emplace_back(std::stoll(Dump.substr(At + 6)), std::stoll(Dump.substr(Size + 5)));
    }
    ASSERT_EQ(Partitions.size(), 2u);

    ASSERT_EQ(Drives->Mount(Image, true), 0);
    ASSERT_EQ(Drives->Count(), 4) << "the disk, its two partitions and the unallocated space after them";
    const TDriveInfo& Disk = Drives->List[0];
    // The drive is stored under its resolved path. Mounting the same file by another name can be
    // recognised only because of this.
    EXPECT_EQ(Disk.Drive, std::filesystem::canonical(Image).string());
    EXPECT_EQ(Disk.Caption, "disk1");
    EXPECT_EQ(Disk.VolumeName, "disk1");
    // A recognised partition table makes the image a disk. The extension .dsk is dropped from its
    // caption.
    EXPECT_EQ(Disk.DriveTypes, (TDriveTypes{dtMounted, dtPhysical}));
    EXPECT_EQ(Disk.DriveIcon, StandardIcons.DiskMounted);
    EXPECT_EQ(Disk.BytesPerSector, 512);
    EXPECT_EQ(Disk.SectorsCount, (64 << 20) / 512);
    EXPECT_EQ(Disk.DefaultSectorsCount, Disk.SectorsCount);
    EXPECT_EQ(Disk.DefaultBytesPerSector, 512);
    EXPECT_EQ(Disk.Volumes, (std::vector<int32_t>{1, 2, 3}));
    for (int32_t I = 1; I <= 2; ++I) {
        SCOPED_TRACE(I);
        const TDriveInfo& Volume = Drives->List[static_cast<size_t>(I)];
        EXPECT_EQ(Volume.Drive, Disk.Drive) << "partitions read the same file";
        EXPECT_TRUE(Volume.DriveTypes.Contains(dtMounted));
        EXPECT_TRUE(Volume.DriveTypes.Contains(dtVolume));
        EXPECT_FALSE(Volume.DriveTypes.Contains(dtPhysical));
        EXPECT_EQ(Volume.FirstSector, Partitions[static_cast<size_t>(I - 1)].first);
        EXPECT_EQ(Volume.SectorsCount, Partitions[static_cast<size_t>(I - 1)].second);
        EXPECT_EQ(Volume.ReceivedType, rtByMBR);
    }
    EXPECT_EQ(Drives->List[3].ReceivedType, rtByUnallocatedSpace);
    // Only a lower limit is checked, since the start of the free space may be rounded up from the
    // end of the second partition.
    EXPECT_GE(Drives->List[3].FirstSector, Partitions[1].first + Partitions[1].second);
    EXPECT_TRUE(Drives->List[3].DriveTypes.Contains(dtMounted));
    EXPECT_EQ(FAdded, (std::vector<int32_t>{1, 2, 3, 0})) << "the partitions first, the disk last";
    ASSERT_EQ(Drives->FPhysicalDrives.size(), 1u);
    EXPECT_EQ(Drives->FPhysicalDrives[0].Drive, Disk.Drive);
    EXPECT_EQ(Drives->FPhysicalDrives[0].PartitionStyle, cPartitionStyleGPT);
    EXPECT_TRUE(Drives->IsReadablePath(Disk.Drive));
    EXPECT_TRUE(FMessages.empty());

    // Without announcing: nothing goes to the tree.
    FAdded.clear();
    // The first image took the numbers 0 to 3, so the second disk is 4 and its partitions follow.
    // With false the drives are added all the same, only without the event.
    EXPECT_EQ(Drives->Mount(MakeGPTDisk("disk2.DSK"), false), 4);
    EXPECT_EQ(Drives->List[4].Caption, "disk2.DSK") << "the extension is removed in its own letter case only";
    EXPECT_TRUE(FAdded.empty());

    // Closing the disk takes its partitions with it, and its disk record.
    Drives->CloseDisks({0});
    // Four of the eight drives are left, and one of the two disk records.
    EXPECT_EQ(Drives->Count(), 4);
    EXPECT_EQ(Drives->FPhysicalDrives.size(), 1u);
}

TEST_F(TMountTest, WhatMountsAndWhatIsRefused)
{
    VELMORA_NEED_TOOL("mkntfs");
    const std::string Ntfs = Make("backup.img", 16 << 20, "mkntfs -F -Q -q -s 512 -L Backup IMG");
    const std::string Small = Make("small.bin", 1000);
    const std::string Empty = Make("empty.bin", 0);
    std::filesystem::create_directory(FFolder.Path() / "sub");
    std::filesystem::create_symlink(Ntfs, FFolder.Path() / "link.img");
    const std::string Missing = (FFolder.Path() / "missing.img").string();

    ASSERT_EQ(Drives->Mount(Ntfs, true), 0);
    EXPECT_EQ(Drives->List[0].DriveTypes, (TDriveTypes{dtMounted, dtVolume})) << "a file system at its start";
    EXPECT_EQ(Drives->List[0].FileSystem, fsNTFS);
    // The caption is the file name with the label from the reader in brackets. The extension .img
    // stays, unlike .dsk.
    EXPECT_EQ(Drives->List[0].Caption, "backup.img (Backup)");
    EXPECT_TRUE(Drives->List[0].Volumes.empty());
    EXPECT_EQ(FAdded, (std::vector<int32_t>{0}));

    ASSERT_EQ(Drives->Mount(Small, true), 1);
    // 1000 bytes hold one whole sector of 512; the remaining 488 bytes are ignored.
    EXPECT_EQ(Drives->List[1].SectorsCount, 1) << "the bytes after the last whole sector do not count";
    EXPECT_EQ(Drives->List[1].DriveTypes, (TDriveTypes{dtMounted, dtPhysical})) << "nothing recognisable";
    EXPECT_TRUE(Drives->List[1].Volumes.empty());
    ASSERT_TRUE(FMessages.empty());

    // Shown is the number of the drive that is brought into view because it already holds the
    // file, or -1 when there is none. An empty Message means that the refusal is silent.
    struct TCase
    {
        const char* Name;
        std::string Path;
        const char* Message;
        int32_t Type;
        int32_t Shown;
    };
    // The first three paths lead to files that are mounted already, and the link and the detour
    // through ".." show that the resolved path is compared. Those refusals are information, while
    // a file without a usable size is a warning. A missing file and an empty name are refused
    // without a word.
    const TCase Cases[] = {
        {"the same path again", Ntfs, "This file is already mounted.", cDialogInformation, 0},
        {"the same file through a link", (FFolder.Path() / "link.img").string(), "This file is already mounted.",
         cDialogInformation, 0},
        {"the same file by another path", (FFolder.Path() / "sub" / ".." / "small.bin").string(),
         "This file is already mounted.", cDialogInformation, 1},
        {"an empty file", Empty, "The file is empty or its size cannot be read.", cDialogWarning, -1},
        {"a folder", (FFolder.Path() / "sub").string(), "The file is empty or its size cannot be read.", cDialogWarning,
         -1},
        {"a missing file", Missing, "", 0, -1},
        {"no name", "", "", 0, -1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FMessages.clear();
        FShown.clear();
        FAdded.clear();
        EXPECT_EQ(Drives->Mount(Case.Path, true), -1);
        EXPECT_EQ(Drives->Count(), 2) << "nothing was added";
        EXPECT_TRUE(FAdded.empty());
        if (*Case.Message == 0) {
            EXPECT_TRUE(FMessages.empty());
        } else {
            ASSERT_EQ(FMessages.size(), 1u);
            EXPECT_EQ(FMessages[0].Text, Case.Message);
            EXPECT_EQ(FMessages[0].Type, Case.Type);
        }
        EXPECT_EQ(FShown, Case.Shown < 0 ? std::vector<int32_t>{} : std::vector<int32_t>{Case.Shown});
    }
}

TEST_F(TMountTest, TheVirtualDiskLayerSeesTheFileFirst)
{
    const std::string Image = Make("machine.vmdk", 4096);
    std::vector<std::string> Asked;
    // The hook receives the resolved name and may change the record. The file has 4096 bytes, or 8
    // sectors, so the 2048 sectors checked below can only come from the hook and must not be
    // replaced by the file's size.
    Drives->MountHooks.CheckVMDrive = [&Asked](const std::string& AFileName, PDriveInfo ADriveInfo) {
        Asked.push_back(AFileName);
        ADriveInfo->DriveTypes.Include(dtVM);
        ADriveInfo->SectorsCount = 2048;
    };
    ASSERT_EQ(Drives->Mount(Image, false), 0);
    EXPECT_EQ(Asked, (std::vector<std::string>{std::filesystem::canonical(Image).string()}));
    EXPECT_TRUE(Drives->List[0].DriveTypes.Contains(dtVM));
    EXPECT_EQ(Drives->List[0].SectorsCount, 2048) << "the size of the disk, not of its file";
    EXPECT_EQ(Drives->List[0].Caption, "machine.vmdk");
}

// Several files at once: the containers they complete are looked for again, once, after all of
// them, and only when one of the layers sees its metadata on a new drive.
TEST_F(TMountTest, SeveralFilesAtOnceCompleteTheirArrays)
{
    std::vector<std::string> Asked;
    std::vector<int32_t> AskedDrives;
    bool HasRaidMetadata = true;
    const char* Layers[] = {"WSS", "LVM", "ZFS", "RAID"};
    for (size_t I = 0; I < cServiceInfoLayerCount; ++I)
        Drives->MountHooks.DisksHaveServiceInfo[I] = [&, I](const std::vector<int32_t>& ADrives) {
            Asked.push_back(Layers[I]);
            AskedDrives = ADrives;
            return I == slRaidAutodetect && HasRaidMetadata;
        };
    std::vector<std::string> Passes;
    int32_t Cleared = 0;
    Drives->RaidAutodetectHooks.Clear = [&Cleared] { ++Cleared; };
    // The stand-in detector finds one mirror of the member images there are.
    Drives->ContainerPasses[cpRaidAutodetect] = [&Passes](TDrives& AList, bool CanAddToTreeView) {
        // Notes whether the result is to be shown and whether an update is running, then adds one
        // array to the list it is given. rtAutodetected marks it as a result of this pass, so that
        // a later search can take it out again.
        Passes.push_back(std::string("RAID") + (CanAddToTreeView ? " shown" : "") +
                         (Drives->IsUpdating ? " updating" : ""));
        TDriveInfo Array;
        AList.ClearInfo(Array);
        Array.Caption = "RAID 1";
        Array.Drive = "RAID 1";
        Array.DriveTypes = {dtRaid, dtPhysical};
        Array.ReceivedType = rtAutodetected;
        AList.Add(Array, CanAddToTreeView);
    };
    Drives->ContainerPasses[cpLVM] = [&Passes](TDrives&, bool) { Passes.push_back("LVM"); };
    const std::string First = Make("member1.img", 1 << 20);
    const std::string Second = Make("member2.img", 1 << 20);

    // Both files are mounted first, as 0 and 1, then the layers are asked once about the two
    // together. The yes of the RAID layer starts all passes that are set, RAID and then LVM, and
    // not just its own. The array becomes drive 2.
    EXPECT_TRUE(Drives->Mount(std::vector<std::string>{First, Second}));
    EXPECT_EQ(Asked, (std::vector<std::string>{"WSS", "LVM", "ZFS", "RAID"}));
    EXPECT_EQ(AskedDrives, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(Passes, (std::vector<std::string>{"RAID shown updating", "LVM"}));
    EXPECT_EQ(Cleared, 1);
    ASSERT_EQ(Drives->Count(), 3);
    EXPECT_EQ(Drives->List[2].Caption, "RAID 1");
    EXPECT_EQ(FAdded, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_FALSE(Drives->IsUpdating);
    TBytes Sector(512);
    EXPECT_FALSE(Drives->GetDriveRAM(std::filesystem::canonical(First).string(), 0, 1, Sector.data(), 512))
        << "the drive RAM is emptied afterwards";

    // One more file: the array found before goes and is found again with it.
    Asked.clear();
    Passes.clear();
    EXPECT_TRUE(Drives->Mount(std::vector<std::string>{Make("member3.img", 1 << 20)}));
    // Only the new drive is asked about, under the number 3 it has at that time. The old array at
    // 2 is then removed, which moves the new member to 2, and the array found again is appended as
    // 3.
    EXPECT_EQ(AskedDrives, (std::vector<int32_t>{3}));
    ASSERT_EQ(Drives->Count(), 4);
    EXPECT_EQ(Drives->List[2].Caption, "member3.img") << "the old array went";
    EXPECT_EQ(Drives->List[3].Caption, "RAID 1");

    // No layer sees metadata: nothing is looked for; the single form never looks.
    Passes.clear();
    HasRaidMetadata = false;
    EXPECT_TRUE(Drives->Mount(std::vector<std::string>{Make("plain.img", 1 << 20)}));
    EXPECT_TRUE(Passes.empty());
    HasRaidMetadata = true;
    Asked.clear();
    // Drives 0 to 3 are the three members and the array, 4 is the plain image, so this one gets 5.
    // The layers would say yes now, but the form for a single file does not ask them.
    EXPECT_EQ(Drives->Mount(Make("single.img", 1 << 20), true), 5);
    EXPECT_TRUE(Asked.empty());
    EXPECT_TRUE(Passes.empty());
    // Nothing mounted: nothing is asked.
    EXPECT_FALSE(Drives->Mount(std::vector<std::string>{(FFolder.Path() / "missing").string()}));
    EXPECT_TRUE(Asked.empty());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The lost-partition search of a sector range, over the wiped partition-search disk
// ---------------------------------------------------------------------------------------------

namespace {

// Runs the partition search on a mounted image and collects what it leaves behind: the drives of
// kind dtFound in the list, the numbers reported, the progress, and whether a read went past the
// end of the image.
class TFindTest : public TEngineTest
{
protected:
    struct TFind
    {
        TFileSystem FileSystem;
        int64_t FirstSector;
        int64_t SectorsCount;
        // Compares the three fields, which lets a test compare whole lists of finds. The output
        // operator below makes such a comparison readable when it fails.
        bool operator==(const TFind&) const = default;
        friend std::ostream& operator<<(std::ostream& AStream, const TFind& AFind)
        {
            return AStream << "fs " << int(AFind.FileSystem) << " at " << AFind.FirstSector << " of "
                           << AFind.SectorsCount;
        }
    };

    int32_t MountDisk(const std::filesystem::path& AImage)
    {
        FImageBytes = static_cast<int64_t>(std::filesystem::file_size(AImage));
        const int32_t Disk = Drives->Mount(AImage.string(), false);
        EXPECT_GE(Disk, 0);
        Drives->OnFound = [this](int32_t ADriveNumber) { FReported.push_back(ADriveNumber); };
        Drives->OnFindProgressChanged = [this](double APosition) { FProgress.push_back(APosition); };
        // Installed after mounting, so only the reads of the search are watched. The flag stays
        // set once a read has crossed the end of the file, and the read itself is let through.
        General->SetDeviceHooks({nullptr, [this](const std::string&, int64_t AOffset, int64_t ALength) {
                                     if (AOffset + ALength > FImageBytes)
                                         FReadPastEnd = true;
                                     return true;
                                 }});
        return Disk;
    }

    // Picks the found drives in list order, leaving out the disk and whatever the mount itself
    // added.
    std::vector<TFind> Finds() const
    {
        std::vector<TFind> Result;
        for (const TDriveInfo& Drive : Drives->List) {
            if (Drive.DriveTypes.Contains(dtFound))
                Result.push_back({Drive.FileSystem, Drive.FirstSector, Drive.SectorsCount});
        }
        return Result;
    }

    int64_t FImageBytes = 0;
    std::vector<int32_t> FReported;
    std::vector<double> FProgress;
    bool FReadPastEnd = false;
};

// The FAT32 volume's own size (fsstat), not its partition's.
const TFileSystem cFindFAT = fsFAT32;

} // namespace

TEST_F(TFindTest, AWipedDiskGivesItsThreeVolumesOnceAndASecondRunReportsTheSameDrives)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "partrec-wiped");
    const int32_t Disk = MountDisk(Image);
    ASSERT_GE(Disk, 0);
    const int64_t Sectors = Drives->List[static_cast<size_t>(Disk)].SectorsCount;
    Drives->Find(Disk, 0, Sectors, {});
    // The first volume is 327663 sectors long and ends before the second begins at 329728. The
    // second ends at 329728 + 131072 = 460800, exactly where the third starts.
    const std::vector<TFind> Expected = {{cFindFAT, 2048, 327663}, {fsExFAT, 329728, 131072}, {fsExt4, 460800, 327680}};
    EXPECT_EQ(Finds(), Expected);
    // After the search CanSearch is off again and the progress has returned to 0, having reached 1
    // on the way. A display that follows the events is thus reset by the last of them.
    EXPECT_FALSE(Drives->CanSearch);
    EXPECT_FALSE(FReadPastEnd);
    ASSERT_FALSE(FProgress.empty());
    EXPECT_EQ(FProgress.back(), 0.0);
    EXPECT_NEAR(*std::max_element(FProgress.begin(), FProgress.end()), 1.0, 1e-9);
    // A set, because the order and number of reports do not matter here, only which drives were
    // named.
    std::set<int32_t> First(FReported.begin(), FReported.end());
    const int32_t Count = Drives->Count();

    // testdisk's quick search of the same disk (its log gives CHS starts in a 255 x 63 geometry and
    // sizes in sectors) names the same volumes.
    if (!FindTool("testdisk").empty()) {
        TTempDir Folder;
        RunCommand("cd '" + Folder.Path().string() + "' && timeout 300 testdisk /log /cmd '" + Image.string() +
                   "' partition_none,analyze,quicksearch >/dev/null 2>&1");
        std::ifstream Log(Folder.Path() / "testdisk.log");
        std::vector<std::pair<int64_t, int64_t>> Theirs;
        for (std::string Line; std::getline(Log, Line);) {
            // Lines of found partitions start with these five characters. The fields behind them
            // are the kind, the start and end as cylinder, head and sector, and the size.
            if (Line.rfind("   P ", 0) != 0)
                continue;
            std::istringstream Fields(Line.substr(5));
            std::string Kind;
            int64_t C = 0, H = 0, S = 0, C2 = 0, H2 = 0, S2 = 0, Size = 0;
            // With 255 heads and 63 sectors, a start of 0, 32, 33 is (0 * 255 + 32) * 63 + 33 - 1
            // = 2048. One is subtracted because sectors in this form count from 1, while the
            // engine counts from 0.
            Fields >> Kind >> C >> H >> S >> C2 >> H2 >> S2 >> Size;
            // Its line for the whole disk is no volume.
            if (Size != Sectors)
                Theirs.emplace_back((C * 255 + H) * 63 + S - 1, Size);
        }
        std::vector<std::pair<int64_t, int64_t>> Ours;
        for (const TFind& Find : Finds())
            Ours.emplace_back(Find.FirstSector, Find.SectorsCount);
        EXPECT_EQ(Ours, Theirs);
    } else if (IsCI()) {
        // Without the tool the comparison is left out on an ordinary machine, but on the build
        // server it counts as a failure, so it cannot disappear there unnoticed.
        ADD_FAILURE() << "missing tool: testdisk";
    }

    FReported.clear();
    // The second run meets the drives of the first. It has to report the same numbers again and
    // add nothing, so the count and the set stay equal.
    Drives->Find(Disk, 0, Sectors, {});
    EXPECT_EQ(Drives->Count(), Count) << "nothing is added twice";
    EXPECT_EQ(std::set<int32_t>(FReported.begin(), FReported.end()), First);
}

TEST_F(TFindTest, RangesTestExactlyTheirSectors)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "partrec-wiped");
    struct TCase
    {
        const char* Name;
        int64_t First;
        int64_t Count;
        std::vector<TFind> Expected;
    };
    // A range limits the sectors tested, not the size of what is found: testing the 16 sectors
    // from 2040 or sector 2048 alone gives the whole volume of 327663 sectors. From 2049 the boot
    // sector is missed. The last case ends exactly at the disk's last sector and must not read
    // beyond it.
    const TCase Cases[] = {
        {"around the FAT32 boot sector", 2040, 16, {{cFindFAT, 2048, 327663}}},
        {"just after it", 2049, 5, {}},
        {"nothing asked", 2048, 0, {}},
        {"its sector alone (under 128 sectors)", 2048, 1, {{cFindFAT, 2048, 327663}}},
        {"ending at the last sector", 1048576 - 100, 100, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The engine is rebuilt for each case, as the drives found by the previous one would count
        // as finds here. The members of the fixture itself are not reset by this and are cleared
        // by hand below.
        TearDown();
        SetUp();
        FReported.clear();
        FProgress.clear();
        FReadPastEnd = false;
        const int32_t Disk = MountDisk(Image);
        ASSERT_GE(Disk, 0);
        Drives->Find(Disk, Case.First, Case.Count, {});
        EXPECT_EQ(Finds(), Case.Expected);
        EXPECT_FALSE(FReadPastEnd);
        if (Case.Count == 0) {
            EXPECT_TRUE(FProgress.empty()) << "no event";
        }
        for (const double Position : FProgress)
            EXPECT_TRUE(Position >= 0 && Position <= 1) << Position;
    }
}

TEST_F(TFindTest, AZeroedExtVolumeIsFoundThroughItsGroupOneCopyAtItsTrueStart)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "partrec-zeroed");
    const int32_t Disk = MountDisk(Image);
    ASSERT_GE(Disk, 0);
    // The copy of group 1 lies 32,768 blocks of 4 KiB into the volume (dumpe2fs -o superblock=32768).
    const int64_t Copy = 460800 + 32768 * 8;
    Drives->Find(Disk, Copy - 8, 16, {fsExt2, fsExt3, fsExt4});
    EXPECT_EQ(Finds(), (std::vector<TFind>{{fsExt4, 460800, 327680}}));
    EXPECT_FALSE(FReadPastEnd);
}

// ---------------------------------------------------------------------------------------------
// The found-partition bookkeeping, and the FAT reader's geometry from two folders
// ---------------------------------------------------------------------------------------------

namespace {

// Calls the steps of the analysis one by one, without reading a whole disk. SetUp switches on the
// global flags under which they run during a full analysis.
class TPartRecBookkeepingTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        PartRecAnalyseInfo.FullAnalyse = true;
        ContinueAnalyse = true;
    }

    int32_t AddDisk(int64_t ASectors, const std::string& APath = "/dev/stand-in")
    {
        TDriveInfo Drive;
        Drive.Drive = APath;
        Drive.DriveTypes = {dtPhysical};
        // Current and default values are set alike, so it makes no difference which of them a step
        // looks at.
        Drive.BytesPerSector = Drive.DefaultBytesPerSector = 512;
        Drive.SectorsCount = Drive.DefaultSectorsCount = ASectors;
        return Drives->Add(Drive, false);
    }
};

// A folder's first sector: "." naming ACluster, "..", then one file entry.
TBytes FolderSector(uint32_t ACluster)
{
    TBytes Sector(512, 0);
    // Fills one directory entry of 32 bytes. The name takes 11 bytes padded with blanks and the
    // attributes follow at 11. The first cluster is split: its upper half stands at 20 and 21, its
    // lower half at 26 and 27, each with the low byte first.
    const auto Entry = [&](int64_t AAt, const char* AName, uint8_t AAttributes, uint32_t AFirst) {
        std::memset(Sector.data() + AAt, ' ', 11);
        std::memcpy(Sector.data() + AAt, AName, std::strlen(AName));
        Sector[static_cast<size_t>(AAt + 11)] = AAttributes;
        Sector[static_cast<size_t>(AAt + 20)] = static_cast<uint8_t>(AFirst >> 16);
        Sector[static_cast<size_t>(AAt + 21)] = static_cast<uint8_t>(AFirst >> 24);
        Sector[static_cast<size_t>(AAt + 26)] = static_cast<uint8_t>(AFirst);
        Sector[static_cast<size_t>(AAt + 27)] = static_cast<uint8_t>(AFirst >> 8);
    };
    // "." names the folder's own cluster, which is what ties this sector to a cluster number. The
    // file gets the next cluster, and the zeros behind it end the folder.
    Entry(0, ".", 0x10, ACluster);
    Entry(32, "..", 0x10, 0);
    Entry(64, "FILE    TXT", 0x20, ACluster + 1);
    return Sector;
}

} // namespace

TEST_F(TPartRecBookkeepingTest, TheDefaultFATKindFollowsTheDrivesSize)
{
    struct TCase
    {
        const char* Name;
        int64_t Sectors;
        TFileSystem Expected;
    };
    // 4194304 sectors of 512 bytes are exactly 2 GiB and still give FAT16. A size of 0 is not
    // taken for a small drive but gives FAT32.
    const TCase Cases[] = {
        {"2 GiB exactly", 4194304, fsFAT16},
        {"one sector more", 4194305, fsFAT32},
        {"a size that reads as 0", 0, fsFAT32},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const int32_t Disk = AddDisk(Case.Sectors);
        Drives->PartRecClearInfo(Disk);
        EXPECT_EQ(Drives->PartRecInfo.DefaultFATSystem, Case.Expected);
        EXPECT_EQ(Drives->PartRecInfo.MainDrive, Disk);
    }
}

TEST_F(TPartRecBookkeepingTest, PassedSubDrivesCloseAndOneOpenPlaceholderOfEachKindStays)
{
    PartRecAnalyseInfo.AnalyseTypes = {atFAT, atExtX};
    std::vector<int32_t> Analysed;
    Drives->PartRecHooks[atExtX].DriveAnalysed = [&](int32_t ADriveNumber) { Analysed.push_back(ADriveNumber); };
    const int32_t Disk = AddDisk(100000);
    Drives->PartRecClearInfo(Disk);
    // The two sub-drives get the numbers 1 and 2 and, with the values below, cover 100 to 1099 and
    // 2000 to 2999. The calls that follow pass a rising position, as the progress of an analysis
    // would.
    const int32_t FAT = Drives->PartRecAddSubdrive(Disk, fsFAT32);
    const int32_t Ext = Drives->PartRecAddSubdrive(Disk, fsExt4);
    Drives->List[static_cast<size_t>(FAT)].FirstSector = 100;
    Drives->List[static_cast<size_t>(FAT)].SectorsCount = 1000;
    Drives->List[static_cast<size_t>(Ext)].FirstSector = 2000;
    Drives->List[static_cast<size_t>(Ext)].SectorsCount = 1000;

    Drives->PartRecCheckSubDrivesForEnd(1100, false);
    EXPECT_TRUE(Drives->List[static_cast<size_t>(FAT)].CanBeAnalysed) << "its last sector is 1099: at its end";
    // A sub-drive closes when the position is greater than its start plus its size: 1100 leaves
    // the FAT volume open, 1101 closes it. A new open one takes its place as drive 3, so files
    // found later still have somewhere to go. It is FAT16 because the disk of 100000 sectors is
    // below 2 GiB.
    Drives->PartRecCheckSubDrivesForEnd(1101, false);
    EXPECT_FALSE(Drives->List[static_cast<size_t>(FAT)].CanBeAnalysed);
    ASSERT_EQ(Drives->Count(), 4) << "a new FAT placeholder";
    EXPECT_EQ(Drives->List[3].FileSystem, fsFAT16) << "of the default kind";
    EXPECT_TRUE(Drives->List[3].CanBeAnalysed);
    EXPECT_TRUE(Analysed.empty());
    Drives->PartRecCheckSubDrivesForEnd(2400, false);
    EXPECT_TRUE(Analysed.empty());
    {
        // A reader learns the volume is shorter (as a change of the list, under the lock).
        TEngineWriteLock Lock;
        // Moves the end of the Ext volume to 2000 + 500 = 2500. The check must use the size the
        // drive has now: 2500 still leaves it open and 2501 closes it, well before its former end
        // at 3000.
        Drives->List[static_cast<size_t>(Ext)].SectorsCount = 500;
    }
    Drives->PartRecCheckSubDrivesForEnd(2500, false);
    EXPECT_TRUE(Analysed.empty()) << "its last sector is 2499: at its end";
    Drives->PartRecCheckSubDrivesForEnd(2501, false);
    EXPECT_EQ(Analysed, std::vector<int32_t>{Ext}) << "the ext volume is complete at its new end";
    EXPECT_FALSE(Drives->List[static_cast<size_t>(Ext)].CanBeAnalysed);

    // At the end the empty ones go.
    Drives->PartRecDoAfterAnalyse(Disk);
    EXPECT_EQ(Drives->Count(), 1);
}

TEST_F(TPartRecBookkeepingTest, TwoFoldersGiveTheFATGeometryOnlyForPowersOfTwo)
{
    struct TObservation
    {
        int64_t Sector;
        uint32_t Cluster;
    };
    struct TCase
    {
        const char* Name;
        std::vector<TObservation> Observations;
        int32_t SectorsPerCluster;
        uint32_t DataFirstSector;
        uint32_t LastSector;
    };
    // 64 sectors over 8 clusters make 8 sectors a cluster. Data begins with cluster 2, so it
    // starts at 10000 - (5 - 2) * 8 = 9976. 24 over 8 makes 3, which is no power of two, and equal
    // clusters give nothing to divide by. A result of 1 is not accepted either. LastSector shows
    // which sample is kept for the next comparison.
    const TCase Cases[] = {
        {"64 sectors and 8 clusters apart", {{10000, 5}, {10064, 13}}, 8, 9976, 10000},
        {"3 sectors a cluster", {{10000, 5}, {10024, 13}}, 0, 0, 10024},
        {"the same cluster twice", {{10000, 5}, {10064, 5}}, 0, 0, 10000},
        {"one sector a cluster", {{10000, 5}, {10064, 69}}, 0, 0, 10064},
    };
    TTempDir Folder;
    const std::string Image = (Folder.Path() / "zeros.img").string();
    // Creates the empty file, so that a path exists to be registered in each case.
    std::ofstream(Image).close();
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Starts each case with a fresh engine; the number of the disk and the samples collected
        // by the previous case would otherwise carry over.
        TearDown();
        SetUp();
        ASSERT_TRUE(Drives->RegisterImagePath(Image));
        const int32_t Disk = AddDisk(20000, Image);
        Drives->PartRecClearInfo(Disk);
        const int32_t Sub = Drives->PartRecAddSubdrive(Disk, fsFAT32);
        {
            // The folders are on the disk too: the walk of the collected ones reads them again.
            std::filesystem::resize_file(Image, 0);
            std::filesystem::resize_file(Image, 20000 * 512);
            std::fstream Disk(Image, std::ios::binary | std::ios::in | std::ios::out);
            for (const TObservation& Seen : Case.Observations) {
                const TBytes Sector = FolderSector(Seen.Cluster);
                Disk.seekp(Seen.Sector * 512);
                Disk.write(reinterpret_cast<const char*>(Sector.data()), 512);
            }
        }
        // The engine must not go on with an earlier view of the file. The block above has closed
        // the stream, so what was written is on disk by now.
        General->CloseReadSectorInfo();
        bool Unused = false;
        // The folders are handed over in the order observed. The first one can only be remembered;
        // the geometry can be worked out from the second, by the distance between the two.
        for (const TObservation& Seen : Case.Observations)
            Drives->PartRecHooks[atFAT].AnalyseSector(FolderSector(Seen.Cluster), 0, Sub, Seen.Sector, Unused);
        const TFATInfo& Info = Drives->List[static_cast<size_t>(Sub)].FATInfo;
        EXPECT_EQ(Info.SectorsPerCluster, Case.SectorsPerCluster);
        EXPECT_EQ(Info.DataFirstSector, Case.DataFirstSector);
        if (Case.SectorsPerCluster > 0) {
            EXPECT_EQ(Info.RootDirFirstCluster, 2u) << "FAT32: the root is cluster 2";
            EXPECT_EQ(Info.RootDirFirstSector, Case.DataFirstSector);
            EXPECT_TRUE(Info.WaitingSectors.empty()) << "the collected folders were walked";
            // Each folder's file once, under its folder's cluster (no copy under parent 0).
            EXPECT_TRUE(Drives->GetParentClusters(Sub, 0).empty());
            // Clusters 5 and 13 are the folders of the first case. One file under each shows that
            // the walk read both and that the file was not also added when the folder was first
            // seen.
            EXPECT_EQ(Drives->GetParentClusters(Sub, 5).size(), 1u);
            EXPECT_EQ(Drives->GetParentClusters(Sub, 13).size(), 1u);
        } else {
            EXPECT_EQ(Info.LastSector, Case.LastSector) << "the sample kept";
        }
    }
}
