// Tests of the ReiserFS reader: superblock parses and placements on hand-made bytes, and a small
// hand-made volume (where no tool here writes one: the kernel has no ReiserFS) with a tail, a
// hole, old (3.5) and new (3.6) items and a journal that keeps a removed file, plus damaged
// copies of it. The volumes the kernel wrote are the listing tests' (reiserfs_listing_test.py).
#include "e_uReiserFS.h"

#include "MountedVolumes.h"
#include "TestSupport.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

constexpr int64_t cBlock = 4096;

void Put(TBytes& AData, size_t AOffset, uint64_t AValue, int ACount)
{
    if (AData.size() < AOffset + ACount)
        AData.resize(AOffset + ACount);
    for (int I = 0; I < ACount; ++I)
        AData[AOffset + I] = static_cast<uint8_t>(AValue >> (8 * I));
}

void PutText(TBytes& AData, size_t AOffset, const std::string& AText)
{
    if (AData.size() < AOffset + AText.size())
        AData.resize(AOffset + AText.size());
    std::memcpy(AData.data() + AOffset, AText.data(), AText.size());
}

// A 3.6 superblock: 4 KiB blocks, root at 20, journal of 8 blocks at 18.
TBytes SuperBlock(uint32_t ABlocks = 64, uint32_t ARoot = 20, uint32_t AJournal = 18, uint32_t AJournalSize = 8)
{
    TBytes Result(cBlock, 0);
    Put(Result, 0, ABlocks, 4);
    Put(Result, 4, 10, 4);
    Put(Result, 8, ARoot, 4);
    Put(Result, 12, AJournal, 4);
    Put(Result, 20, AJournalSize, 4);
    Put(Result, 44, cBlock, 2);
    PutText(Result, 52, "ReIsEr2Fs");
    Put(Result, 68, 2, 2);
    Put(Result, 70, 1, 2);
    Put(Result, 72, 2, 2);
    PutText(Result, 100, "lab");
    return Result;
}

// A leaf block under construction: items are added in key order, bodies packed from the end.
struct TLeaf
{
    TBytes Data = TBytes(cBlock, 0);
    int Count = 0;
    int64_t Free = cBlock;

    // AVersion 0: old keys (type as a u32), otherwise new keys (type in the top 4 bits).
    void Item(uint32_t ADir, uint32_t AObject, uint32_t AType, uint16_t AVersion, const TBytes& ABody,
              uint16_t AEntries = 0)
    {
        const size_t Head = 24 + size_t(Count) * 24;
        Free -= int64_t(ABody.size());
        std::memcpy(Data.data() + Free, ABody.data(), ABody.size());
        Put(Data, Head, ADir, 4);
        Put(Data, Head + 4, AObject, 4);
        if (AVersion == 0)
            Put(Data, Head + 12, AType, 4);
        else
            Put(Data, Head + 8, uint64_t(AType) << 60, 8);
        Put(Data, Head + 16, AEntries, 2);
        Put(Data, Head + 18, ABody.size(), 2);
        Put(Data, Head + 20, uint64_t(Free), 2);
        Put(Data, Head + 22, AVersion, 2);
        ++Count;
        Put(Data, 0, 1, 2);
        Put(Data, 2, uint64_t(Count), 2);
        Put(Data, 4, uint64_t(Free - 24 - Count * 24), 2);
    }
};

// A new-format stat data of a regular file (mode 0100644) or folder (040755).
TBytes StatData(bool AFolder, uint64_t ASize, uint32_t AMTime)
{
    TBytes Result(44, 0);
    Put(Result, 0, AFolder ? 040755 : 0100644, 2);
    Put(Result, 8, ASize, 8);
    Put(Result, 24, AMTime - 10, 4);
    Put(Result, 28, AMTime, 4);
    Put(Result, 32, AMTime + 10, 4);
    return Result;
}

// An old-format (32-byte) stat data.
TBytes OldStatData(bool AFolder, uint32_t ASize, uint32_t AMTime)
{
    TBytes Result(32, 0);
    Put(Result, 0, AFolder ? 040755 : 0100644, 2);
    Put(Result, 8, ASize, 4);
    Put(Result, 12, AMTime - 10, 4);
    Put(Result, 16, AMTime, 4);
    Put(Result, 20, AMTime + 10, 4);
    return Result;
}

// A directory item's body: entry heads, then the names packed at the end, the first one last.
TBytes DirectoryBody(uint32_t ADir, const std::vector<std::pair<std::string, uint32_t>>& AEntries)
{
    size_t Names = 0;
    for (const auto& Entry : AEntries)
        Names += Entry.first.size();
    TBytes Result(AEntries.size() * 16 + Names, 0);
    size_t End = Result.size();
    for (size_t I = 0; I < AEntries.size(); ++I) {
        const size_t At = End - AEntries[I].first.size();
        PutText(Result, At, AEntries[I].first);
        Put(Result, I * 16 + 4, ADir, 4);
        Put(Result, I * 16 + 8, AEntries[I].second, 4);
        Put(Result, I * 16 + 12, At, 2);
        End = At;
    }
    return Result;
}

TBytes Pattern(size_t ASize, uint8_t ASeed)
{
    TBytes Result(ASize);
    for (size_t I = 0; I < ASize; ++I)
        Result[I] = static_cast<uint8_t>(ASeed + I * 7 + I / 251);
    return Result;
}

constexpr uint32_t cTime = 1620284890; // 2021-05-06 07:08:10 UTC

// The hand-made volume: 64 blocks of 4 KiB. Root leaf at 20 holds the root folder (object 2),
// "big.bin" (object 5: blocks 30 and 31, a hole, and a 100-byte tail, 12,388 bytes), a 3.5
// folder "old" (object 6, old keys) with "note.txt" (object 7, old keys, a 3,000-byte tail).
// Journal blocks 18 to 25: 19 holds the old root leaf in which "photo.jpg" (object 8, 150 bytes
// in a tail) was still named.
struct TVolume
{
    TBytes Image = TBytes(64 * cBlock, 0);
    TBytes Big = Pattern(12388, 3);
    TBytes Note = Pattern(3000, 9);
    TBytes Photo = Pattern(150, 21);

    TVolume()
    {
        const TBytes Super = SuperBlock();
        std::memcpy(Image.data() + 16 * cBlock, Super.data(), Super.size());
        // Journal descriptor before the superblock's copy, as the kernel writes it.
        PutText(Image, 18 * cBlock + cBlock - 12, "ReIsErLB");
        std::memcpy(Image.data() + 30 * cBlock, Big.data(), cBlock);
        std::memcpy(Image.data() + 31 * cBlock, Big.data() + cBlock, cBlock);
        const TLeaf Root = RootLeaf(false);
        std::memcpy(Image.data() + 20 * cBlock, Root.Data.data(), cBlock);
        const TLeaf Old = RootLeaf(true);
        std::memcpy(Image.data() + 19 * cBlock, Old.Data.data(), cBlock);
    }

    TLeaf RootLeaf(bool AWithPhoto) const
    {
        TLeaf Leaf;
        Leaf.Item(1, 2, 0, 1, StatData(true, 48, cTime));
        std::vector<std::pair<std::string, uint32_t>> Entries = {{".", 2}, {"..", 1}, {"big.bin", 5}, {"old", 6}};
        if (AWithPhoto)
            Entries.push_back({"photo.jpg", 8});
        Leaf.Item(1, 2, 500, 0, DirectoryBody(1, Entries), uint16_t(Entries.size()));
        Leaf.Item(2, 5, 0, 1, StatData(false, Big.size(), cTime));
        TBytes Pointers;
        Put(Pointers, 0, 30, 4);
        Put(Pointers, 4, 31, 4);
        Put(Pointers, 8, 0, 4);
        Leaf.Item(2, 5, 1, 1, Pointers);
        Leaf.Item(2, 5, 2, 1, TBytes(Big.begin() + 3 * cBlock, Big.end()));
        Leaf.Item(2, 6, 0, 0, OldStatData(true, 48, cTime));
        Leaf.Item(2, 6, 500, 0, DirectoryBody(2, {{".", 6}, {"..", 2}, {"note.txt", 7}}), 3);
        Leaf.Item(6, 7, 0, 0, OldStatData(false, uint32_t(Note.size()), cTime));
        Leaf.Item(6, 7, 0xFFFFFFFF, 0, Note);
        if (AWithPhoto) {
            Leaf.Item(2, 8, 0, 1, StatData(false, Photo.size(), cTime));
            Leaf.Item(2, 8, 2, 1, Photo);
        }
        return Leaf;
    }
};

class ReiserFSTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        ContinueAnalyse = true;
    }

    // Writes the bytes to a scratch image, mounts it and analyses its one volume; the drive's
    // number, -1 when no ReiserFS volume was recognised.
    int32_t Analyse(const TBytes& AImage)
    {
        const std::filesystem::path Path = FTemp.Path() / ("v" + std::to_string(FCount++) + ".img");
        std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(AImage.data()), AImage.size());
        std::vector<TMountedVolume> Volumes;
        if (MountImageVolumes(Path.string(), Volumes) < 0 || Volumes.size() != 1)
            return -1;
        const int32_t Drive = Volumes[0].DriveNumber;
        if (Drives->List[size_t(Drive)].FileSystem != fsReiserFS)
            return -1;
        General->AnalyseSystem(Drive);
        return Drive;
    }

    // The found files of the drive by path.
    std::map<std::string, TFile> FilesOf(int32_t ADrive) const
    {
        std::map<int64_t, std::pair<int64_t, std::string>> Folders;
        for (const TFile& File : Files->List) {
            if (File.FileInfo.aDriveNumber == ADrive && File.FileInfo.blnFolder)
                Folders[File.FileInfo.FirstCluster] = {File.ParentCluster, File.FileInfo.strName};
        }
        std::map<std::string, TFile> Result;
        for (const TFile& File : Files->List) {
            if (File.FileInfo.aDriveNumber != ADrive || File.FileInfo.strName.empty())
                continue;
            std::string Path = File.FileInfo.strName;
            int64_t Parent = File.ParentCluster;
            for (int Depth = 0; Parent != cRootCluster && Depth < 16; ++Depth) {
                const auto Found = Folders.find(Parent);
                if (Found == Folders.end())
                    break;
                Path = Found->second.second + "/" + Path;
                Parent = Found->second.first;
            }
            Result[Path] = File;
        }
        return Result;
    }

    TTempDir FTemp;
    int FCount = 0;
};

TBytes Read(TFile& AFile, int64_t AStart, int64_t ASize)
{
    TBytes Result;
    General->GetFileData(Result, AFile, AStart, ASize, -1);
    return Result;
}

// ---------------------------------------------------------------------------------------------
// The superblock
// ---------------------------------------------------------------------------------------------

TEST_F(ReiserFSTest, SuperBlockRecognitionAndChecks)
{
    struct TCase
    {
        const char* Name;
        int64_t Offset; // field changed, -1 none
        uint64_t Value;
        int Width;
        bool Partition;
        bool Plain;      // the drive overload's parse (no additional check)
        bool Additional; // the partition search's parse
    };
    const TCase Cases[] = {
        {"as mkreiserfs writes it", -1, 0, 0, true, true, true},
        {"version 65", 72, 65, 2, true, true, false},
        {"block size 1000", 44, 1000, 2, true, true, false},
        {"block size 0", 44, 0, 2, false, false, false},
        {"block size 65,535", 44, 65535, 2, true, true, false},
        {"no bitmap", 70, 0, 2, false, false, false},
        {"root past the volume", 8, 65, 4, true, true, false},
        {"root 0", 8, 0, 4, true, true, false},
        {"lower-case signature", 52, 0x7265736965726572ull, 8, true, true, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Buffer(512, 0xEE);
        TBytes Super = SuperBlock();
        if (Case.Offset >= 0)
            Put(Super, size_t(Case.Offset), Case.Value, Case.Width);
        Buffer.insert(Buffer.end(), Super.begin(), Super.end());
        EXPECT_EQ(ReiserFS->IsPartition(Buffer, 512), Case.Partition);
        TDriveInfo Drive;
        Drive.BytesPerSector = 512;
        EXPECT_EQ(ReiserFS->GetDriveInfo(&Drive, Buffer, 512, false), Case.Plain);
        TDriveInfo Checked;
        Checked.BytesPerSector = 512;
        EXPECT_EQ(ReiserFS->GetDriveInfo(&Checked, Buffer, 512, true), Case.Additional);
    }
    // A signature behind zero bytes: cut at the first zero for the probe, whole for the parse.
    TBytes Super = SuperBlock();
    std::memset(Super.data() + 52, 0, 12);
    PutText(Super, 55, "ReIsEr2Fs");
    EXPECT_FALSE(ReiserFS->IsPartition(Super, 0));
    TDriveInfo Drive;
    Drive.BytesPerSector = 512;
    EXPECT_TRUE(ReiserFS->GetDriveInfo(&Drive, Super, 0, true));
    EXPECT_EQ(Drive.SectorsCount, 64 * 8);
    EXPECT_EQ(Drive.DefaultSectorsPerCluster, 8);
    EXPECT_EQ(Drive.aFreeSize, 10 * cBlock);
    EXPECT_EQ(Drive.VolumeName, "lab");
    EXPECT_EQ(Drive.ReiserFSInfo.RootBlock, 20u);
    EXPECT_EQ(Drive.ReiserFSInfo.JournalSize, 8u);
    // A 3.5 superblock keeps version 0; with the 3.6 signature that is a missing field.
    TBytes Old = SuperBlock();
    Put(Old, 72, 0, 2);
    EXPECT_FALSE(ReiserFS->IsPartition(Old, 0));
    std::memset(Old.data() + 52, 0, 12);
    PutText(Old, 52, "ReIsErFs");
    EXPECT_TRUE(ReiserFS->IsPartition(Old, 0));
    TDriveInfo OldDrive;
    OldDrive.BytesPerSector = 512;
    EXPECT_TRUE(ReiserFS->GetDriveInfo(&OldDrive, Old, 0, true));
    EXPECT_EQ(OldDrive.ReiserFSInfo.Version, 1);
    // A superblock cut short is no superblock.
    EXPECT_FALSE(ReiserFS->IsPartition(TBytes(Super.begin(), Super.begin() + 60), 0));
}

TEST_F(ReiserFSTest, JournalAreaIsInclusiveAtBothEnds)
{
    TDriveInfo Drive;
    Drive.BytesPerSector = 512;
    Drive.FirstSector = 1000;
    Drive.ReiserFSInfo.BlockSize = 4096;
    Drive.ReiserFSInfo.JournalBlock = 18;
    Drive.ReiserFSInfo.JournalSize = 8;
    const int64_t First = 1000 + 18 * 8;
    EXPECT_FALSE(TReiserFS::IsSuperBlockCopy(&Drive, First - 1));
    EXPECT_TRUE(TReiserFS::IsSuperBlockCopy(&Drive, First));
    EXPECT_TRUE(TReiserFS::IsSuperBlockCopy(&Drive, First + 8 * 8));
    EXPECT_FALSE(TReiserFS::IsSuperBlockCopy(&Drive, First + 8 * 8 + 1));
}

TEST_F(ReiserFSTest, FoundSuperBlocksArePlacedAtTheirVolumesStart)
{
    // A volume at sector 2048 of a drive of 512-byte sectors: its primary superblock and a copy
    // in journal block 19, after the descriptor in block 18.
    TVolume Volume;
    TBytes Image(2048 * 512, 0);
    Image.insert(Image.end(), Volume.Image.begin(), Volume.Image.end());
    std::memcpy(Image.data() + 2048 * 512 + 19 * cBlock, Image.data() + 2048 * 512 + 16 * cBlock, 512);
    const std::filesystem::path Path = FTemp.Path() / "disk.img";
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Image.data()), Image.size());
    const int32_t Mounted = Drives->Mount(Path.string(), false);
    ASSERT_GE(Mounted, 0);
    PDriveInfo Parent = &Drives->List[size_t(Mounted)];
    ASSERT_EQ(Parent->FirstSector, 0);
    for (const int64_t Block : {16, 19}) {
        SCOPED_TRACE(Block);
        TDriveInfo Found;
        Found.BytesPerSector = 512;
        const int64_t Sector = 2048 + Block * 8;
        TBytes Buffer(Image.begin() + Sector * 512, Image.begin() + Sector * 512 + 1024);
        ASSERT_TRUE(ReiserFS->GetDriveInfo(&Found, Buffer, 0, true));
        ReiserFS->GetFirstSectorFromSuperBlock(Parent, &Found, Sector);
        EXPECT_EQ(Found.FirstSector, 2048);
        EXPECT_EQ(Found.ReiserFSInfo.SuperBlockSector, Block == 16 ? 0 : 19 * 8);
    }
    // On a drive of 4,096-byte sectors the normal place is sector 16.
    TDriveInfo Big = Drives->List[size_t(Mounted)];
    Big.BytesPerSector = 4096;
    Big.ReiserFSInfo = TReiserFSInfo();
    Big.FirstSector = 0;
    EXPECT_FALSE(ReiserFS->GetDriveInfo(&Big));
    EXPECT_EQ(Big.ReiserFSInfo.SuperBlockSector, 16);
}

// ---------------------------------------------------------------------------------------------
// The walk, the journal and file data
// ---------------------------------------------------------------------------------------------

TEST_F(ReiserFSTest, HandMadeVolumeListsItsFilesAndTheJournalsRemovedOne)
{
    TVolume Volume;
    const int32_t Drive = Analyse(Volume.Image);
    ASSERT_GE(Drive, 0);
    EXPECT_EQ(Drives->List[size_t(Drive)].Analysed, aiFull);
    std::map<std::string, TFile> Found = FilesOf(Drive);
    ASSERT_EQ(Found.size(), 4u);
    ASSERT_TRUE(Found.count("big.bin") && Found.count("old") && Found.count("old/note.txt") &&
                Found.count("photo.jpg"));
    TFile& Big = Found["big.bin"];
    EXPECT_FALSE(Big.FileInfo.blnFolder);
    EXPECT_FALSE(Big.FileInfo.blnDeleted);
    EXPECT_EQ(Big.ParentCluster, cRootCluster);
    EXPECT_EQ(Big.FileInfo.aSize, int64_t(Volume.Big.size()));
    EXPECT_EQ(Big.FileInfo.FirstClusters, (std::vector<int64_t>{20}));
    EXPECT_EQ(Big.FileInfo.TimeStamp.dtModified, UnixTimeToDateTime(cTime));
    EXPECT_EQ(Big.FileInfo.TimeStamp.dtAccessed, UnixTimeToDateTime(cTime - 10));
    EXPECT_EQ(Big.FileInfo.TimeStamp.dtCreated, UnixTimeToDateTime(cTime + 10));
    // The hole reads as zeros.
    TBytes Expected = Volume.Big;
    std::fill(Expected.begin() + 2 * cBlock, Expected.begin() + 3 * cBlock, uint8_t(0));
    EXPECT_EQ(Read(Big, 0, 1 << 20), Expected);
    // Reads from inside a block end at the file's end, not a block later.
    struct TCase
    {
        int64_t Start;
        int64_t Size;
    };
    for (const TCase& Case : {TCase{6000, 1 << 20}, TCase{12288, 1 << 20}, TCase{12300, 50}, TCase{4095, 2},
                              TCase{100, 4000}, TCase{12387, 9}}) {
        SCOPED_TRACE(Case.Start);
        const int64_t End = std::min<int64_t>(Case.Start + Case.Size, int64_t(Expected.size()));
        EXPECT_EQ(Read(Big, Case.Start, Case.Size), TBytes(Expected.begin() + Case.Start, Expected.begin() + End));
    }
    TFileFragments Fragments;
    bool Resident = false;
    General->GetFileFragments(Big, Fragments, Resident, -1);
    ASSERT_EQ(Fragments.size(), 2u);
    EXPECT_EQ(Fragments[0].FirstSectorInDrive, 30 * 8);
    EXPECT_EQ(Fragments[0].SectorCount, 16);
    EXPECT_EQ(Fragments[1].FirstSectorInDrive, -1);
    EXPECT_EQ(Fragments[1].FirstSectorInFile, 16);
    EXPECT_EQ(Fragments[1].SectorCount, 8);
    EXPECT_EQ(ReiserFS->GetSizeOnDisk(Big), 2 * cBlock);
    // Old keys and a 32-byte stat data.
    TFile& Note = Found["old/note.txt"];
    EXPECT_FALSE(Note.FileInfo.blnDeleted);
    EXPECT_EQ(Note.FileInfo.aSize, 3000);
    EXPECT_EQ(Note.FileInfo.TimeStamp.dtModified, UnixTimeToDateTime(cTime));
    EXPECT_EQ(Read(Note, 0, 1 << 20), Volume.Note);
    EXPECT_EQ(ReiserFS->GetSizeOnDisk(Note), 3000);
    EXPECT_TRUE(Found["old"].FileInfo.blnFolder);
    // Named only in the journal's copy of the root leaf.
    TFile& Photo = Found["photo.jpg"];
    EXPECT_TRUE(Photo.FileInfo.blnDeleted);
    EXPECT_FALSE(Photo.FileInfo.blnFolder);
    EXPECT_EQ(Photo.FileInfo.FirstClusters, (std::vector<int64_t>{19}));
    EXPECT_EQ(Read(Photo, 0, 1 << 20), Volume.Photo);
    // The listing walks the live tree only.
    TFileArray Listed;
    General->GetFiles(&Drives->List[size_t(Drive)], Listed, false, nullptr);
    std::map<std::string, bool> Names;
    for (const TFile& File : Listed)
        Names[File.FileInfo.strName] = File.FileInfo.blnFolder;
    EXPECT_EQ(Names, (std::map<std::string, bool>{{"big.bin", false}, {"note.txt", false}, {"old", true}}));
    TFileArray RootOnly;
    General->GetFiles(&Drives->List[size_t(Drive)], RootOnly, true, nullptr);
    EXPECT_EQ(RootOnly.size(), 2u);
}

// Internal blocks keep old pointers in their free space, and the walk follows them: an old copy
// of a leaf lists nothing twice.
TEST_F(ReiserFSTest, StalePointersListNoFileTwice)
{
    TVolume Volume;
    TBytes Node(cBlock, 0);
    Put(Node, 0, 2, 2);
    Put(Node, 2, 1, 2);
    Put(Node, 4, cBlock - 24 - 16 - 16, 2);
    Put(Node, 24 + 16, 20, 4);
    Put(Node, 24 + 16 + 8, 20, 4);
    // Past the item count + 1 live pointers.
    Put(Node, 24 + 16 + 16, 19, 4);
    std::memcpy(Volume.Image.data() + 21 * cBlock, Node.data(), cBlock);
    Put(Volume.Image, 16 * cBlock + 8, 21, 4);
    const int32_t Drive = Analyse(Volume.Image);
    ASSERT_GE(Drive, 0);
    std::map<std::string, int> Listed;
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber == Drive && !File.FileInfo.strName.empty())
            ++Listed[File.FileInfo.strName];
    }
    EXPECT_EQ(Listed, (std::map<std::string, int>{{"big.bin", 1}, {"note.txt", 1}, {"old", 1}, {"photo.jpg", 1}}));
}

TEST_F(ReiserFSTest, DamagedVolumesGiveWhatTheyCanAndNeverHang)
{
    struct TCase
    {
        const char* Name;
        void (*Damage)(TBytes& AImage);
        int MinFound;
    };
    const TCase Cases[] = {
        // The root an internal block naming itself and a leaf.
        {"root naming itself",
         [](TBytes& AImage) {
             TBytes Node(cBlock, 0);
             Put(Node, 0, 2, 2);
             Put(Node, 2, 1, 2);
             Put(Node, 24 + 16, 21, 4);
             Put(Node, 24 + 16 + 8, 20, 4);
             std::memcpy(AImage.data() + 21 * cBlock, Node.data(), cBlock);
             Put(AImage, 16 * cBlock + 8, 21, 4);
         },
         3},
        {"65,535 pointers in an internal block",
         [](TBytes& AImage) {
             TBytes Node(cBlock, 0xAB);
             Put(Node, 0, 3, 2);
             Put(Node, 2, 65535, 2);
             std::memset(Node.data() + 4, 0, 20);
             std::memcpy(AImage.data() + 21 * cBlock, Node.data(), cBlock);
             Put(AImage, 16 * cBlock + 8, 21, 4);
         },
         0},
        {"an item past its block", [](TBytes& AImage) { Put(AImage, 20 * cBlock + 24 + 24 * 2 + 20, 4090, 2); }, 2},
        {"a journal of 2^32 - 1 blocks", [](TBytes& AImage) { Put(AImage, 16 * cBlock + 20, 0xFFFFFFFFu, 4); }, 3},
        {"a journal at the last block number", [](TBytes& AImage) { Put(AImage, 16 * cBlock + 12, 0xFFFFFFFEu, 4); },
         3},
        {"block size 65,535", [](TBytes& AImage) { Put(AImage, 16 * cBlock + 44, 65535, 2); }, 0},
        {"absurd entry counts",
         [](TBytes& AImage) {
             for (int Item = 0; Item < 12; ++Item)
                 Put(AImage, 20 * cBlock + 24 + 24 * Item + 16, 65535, 2);
         },
         0},
        {"cut at half", [](TBytes& AImage) { AImage.resize(AImage.size() / 2 - 1000); }, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TVolume Volume;
        Case.Damage(Volume.Image);
        const int32_t Drive = Analyse(Volume.Image);
        if (Drive < 0)
            continue;
        const std::map<std::string, TFile> Found = FilesOf(Drive);
        EXPECT_GE(int(Found.size()), Case.MinFound);
        for (const auto& Entry : Found) {
            TFile File = Entry.second;
            EXPECT_LE(int64_t(Read(File, 0, 1 << 22).size()), std::max<int64_t>(0, File.FileInfo.aSize));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Block parsers
// ---------------------------------------------------------------------------------------------

TEST_F(ReiserFSTest, BlockHeadsAndPointers)
{
    TLeaf Leaf;
    Leaf.Item(1, 2, 0, 1, StatData(true, 0, cTime));
    uint16_t Level = 0;
    uint16_t Count = 0;
    EXPECT_TRUE(TReiserFS::IsTreeBlock(Leaf.Data, 0, cBlock, Level, Count));
    EXPECT_EQ(Level, 1);
    EXPECT_EQ(Count, 1);
    TBytes Dirty = Leaf.Data;
    Dirty[20] = 1;
    EXPECT_FALSE(TReiserFS::IsTreeBlock(Dirty, 0, cBlock, Level, Count));
    TBytes Many = Leaf.Data;
    Put(Many, 2, cBlock / 24 + 1, 2);
    EXPECT_FALSE(TReiserFS::IsTreeBlock(Many, 0, cBlock, Level, Count));
    // Without a drive the counts are not bounded by a block size.
    EXPECT_TRUE(TReiserFS::IsTreeBlock(Many, 0, 0, Level, Count));
    TBytes Empty = Leaf.Data;
    Put(Empty, 2, 0, 2);
    EXPECT_FALSE(TReiserFS::IsTreeBlock(Empty, 0, 0, Level, Count));
    // Pointers left in the free space after the live ones are followed up to the first zero.
    TBytes Node(cBlock, 0);
    Put(Node, 0, 2, 2);
    Put(Node, 2, 1, 2);
    const size_t First = 24 + 16;
    Put(Node, First, 40, 4);
    Put(Node, First + 8, 41, 4);
    Put(Node, First + 16, 42, 4);
    Put(Node, First + 32, 43, 4);
    const TReiserFS::TPointers Pointers = TReiserFS::ReadPointers(Node, 24, 1);
    ASSERT_EQ(Pointers.size(), 3u);
    EXPECT_EQ(Pointers[2].Block, 42u);
}

// ---------------------------------------------------------------------------------------------
// The partition search's lost leaves
// ---------------------------------------------------------------------------------------------

TEST_F(ReiserFSTest, LostLeavesAreSteppedOverWhole)
{
    TDriveInfo Disk;
    Disk.Drive = "memory";
    Disk.DriveTypes = {dtMounted};
    Disk.BytesPerSector = 512;
    Disk.FirstSector = 0;
    Disk.SectorsCount = 1024;
    const int32_t Parent = Drives->Add(Disk, false);
    ASSERT_GE(Parent, 0);
    ReiserFS->PartRecDoBeforeAnalyse();
    TVolume Volume;
    TBytes Buffer(256 * 512, 0);
    // A level-1 head with item count 0, then one with a dirty head, then a lost leaf at sector 4
    // whose bodies end at byte 4,096.
    Put(Buffer, 0, 1, 2);
    Put(Buffer, 512, 1, 2);
    Put(Buffer, 514, 1, 2);
    Buffer[512 + 12] = 5;
    TLeaf Leaf = Volume.RootLeaf(true);
    std::memcpy(Buffer.data() + 4 * 512, Leaf.Data.data(), cBlock);
    ReiserFS->PartRecAnalyseSectors(Buffer, Parent, 0);
    // Its objects are pending (the last one) or dropped with no ReiserFS sub-drive open; the
    // names are known.
    EXPECT_EQ(ReiserFS->AnalysedNames().count(8), 1u);
    ASSERT_FALSE(ReiserFS->AnalysedFiles().empty());
    EXPECT_EQ(ReiserFS->AnalysedFiles().back().ObjectID, 8u);
    EXPECT_EQ(ReiserFS->AnalysedFiles().back().Blocks, (std::vector<int64_t>{4}));
    ReiserFS->PartRecDoAfterAnalyse(Parent);
    EXPECT_TRUE(ReiserFS->AnalysedFiles().empty());
}

// A lost leaf that begins 6 sectors before the end of the search's buffer is read whole from
// the drive: the names packed at its end are not lost.
TEST_F(ReiserFSTest, LostLeafAcrossTheBufferEndIsReadWhole)
{
    TVolume Volume;
    TBytes Image(512 * 512, 0);
    const TLeaf Leaf = Volume.RootLeaf(true);
    std::memcpy(Image.data() + 250 * 512, Leaf.Data.data(), cBlock);
    const std::filesystem::path Path = FTemp.Path() / "lost.img";
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Image.data()), Image.size());
    const int32_t Mounted = Drives->Mount(Path.string(), false);
    ASSERT_GE(Mounted, 0);
    ASSERT_EQ(Drives->List[size_t(Mounted)].FirstSector, 0);
    ReiserFS->PartRecDoBeforeAnalyse();
    const TBytes Buffer(Image.begin(), Image.begin() + 256 * 512);
    ReiserFS->PartRecAnalyseSectors(Buffer, Mounted, 0);
    for (const uint32_t Object : {5u, 6u, 7u, 8u})
        EXPECT_EQ(ReiserFS->AnalysedNames().count(Object), 1u) << Object;
    ASSERT_FALSE(ReiserFS->AnalysedFiles().empty());
    EXPECT_EQ(ReiserFS->AnalysedFiles().back().ObjectID, 8u);
    EXPECT_EQ(ReiserFS->AnalysedFiles().back().Size, int64_t(Volume.Photo.size()));
    ReiserFS->PartRecDoAfterAnalyse(Mounted);
}

} // namespace
