/*
 * Checks how the file-system readers hook into the engine, once with the readers in place and once
 * after they are gone. One table drives both tests: each row pairs a reader with its file systems,
 * its partition-search slot and the routine that frees it. The first test looks the hooks up in
 * the global drive list and then makes sure that no file system outside the table has any, so a
 * newly registered reader needs a row here. The second frees the readers row by row and calls the
 * hooks left behind with zeroed sectors and a made-up drive, expecting empty answers and unchanged
 * lists.
 */
#include "TestSupport.h"
#include "e_uAPFS.h"
#include "e_uBtrfs.h"
#include "e_uDrives.h"
#include "e_uExFAT.h"
#include "e_uExtX.h"
#include "e_uFAT.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uHFS.h"
#include "e_uNTFS.h"
#include "e_uReFS.h"
#include "e_uReiserFS.h"
#include "e_uUFS.h"
#include "e_uVMFS.h"
#include "e_uXFS.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every reader the engine registers: the file systems it serves, its partition-search entry and
// the routine that frees it.
struct TReaderRow
{
    const char* Name;
    // One reader may serve several file systems; the tests visit the hook entry of each member of
    // this set.
    TFileSystems FileSystems;
    TPartRecAnalyseType Type;
    // Called by the second test alone; the first needs the readers alive.
    void (*Free)();
    // False for a reader that lists files but does not read their data yet.
    bool ReadsData = true;
    // False for a reader whose partition search is not built yet.
    bool SearchesPartitions = true;
};

// The two trailing flags default to true, so a row names them just where a reader lacks the
// operation: ReFS turns both off, VMFS the partition search.
const TReaderRow cReaders[] = {
    {"NTFS", {fsNTFS}, atNTFS, FreeNTFSReader},
    {"FAT", {fsFAT12, fsFAT16, fsFAT32}, atFAT, FreeFATReader},
    {"XFS", {fsXFS}, atXFS, FreeXFSReader},
    {"Btrfs", {fsBtrfs}, atBtrfs, FreeBtrfsReader},
    {"exFAT", {fsExFAT}, atExFAT, FreeExFATReader},
    {"ext", {fsExt2, fsExt3, fsExt4}, atExtX, FreeExtXReader},
    {"APFS", {fsAPFS}, atAPFS, FreeAPFSReader},
    {"HFS+", {fsHFS}, atHFS, FreeHFSReader},
    {"UFS", {fsUFS1, fsUFS2}, atUFS, FreeUFSReader},
    {"ReiserFS", {fsReiserFS}, atReiserFS, FreeReiserFSReader},
    {"ReFS", {fsReFS}, atReFS, FreeReFSReader, false, false},
    {"VMFS", {fsVMFS}, atVMFS, FreeVMFSReader, true, false},
};

// True when at least one hook of the entry is set. A hook added to TReaderHooks has to be added
// here too, or an unlisted reader that sets just that one would go unnoticed.
bool HasAnyHook(const TReaderHooks& AHooks)
{
    return AHooks.IsPartition || AHooks.GetFileSystem || AHooks.IsPartitionOnDrive || AHooks.GetDriveInfo ||
           AHooks.GetCaption || AHooks.AnalyseSystem || AHooks.GetFiles || AHooks.GetFileData ||
           AHooks.GetFileFragments || AHooks.FillStructure || AHooks.FillADS || AHooks.ChangeFileFirstCluster ||
           AHooks.GetSizeOnDisk || AHooks.GetLostAndFoundName || AHooks.GetDatastoreUUID || AHooks.UUIDToString ||
           AHooks.HasRaidInfo || AHooks.ClearMemory;
}

class TEngineRegistrationTest : public TEngineTest
{};

TEST_F(TEngineRegistrationTest, EveryReaderOfTheTableIsRegisteredWithItsOperations)
{
    // Collects the file systems the rows cover, so that the loop at the end can demand empty
    // entries for all the others.
    TFileSystems Listed;
    for (const TReaderRow& Row : cReaders) {
        SCOPED_TRACE(Row.Name);
        for (size_t I = 0; I < cFileSystemCount; ++I) {
            const TFileSystem FileSystem = static_cast<TFileSystem>(I);
            if (!Row.FileSystems.Contains(FileSystem))
                continue;
            Listed.Include(FileSystem);
            const TReaderHooks& Hooks = Drives->ReaderHooks[I];
            // Either way of recognising a partition will do: from a sector buffer or from the
            // drive itself.
            EXPECT_TRUE(Hooks.IsPartition || Hooks.IsPartitionOnDrive) << "file system " << I;
            EXPECT_TRUE(Hooks.GetDriveInfo && Hooks.AnalyseSystem && Hooks.GetFiles) << "file system " << I;
            // A reader that reads no data yet offers none, so the engine answers that it has none.
            EXPECT_EQ(bool(Hooks.GetFileData && Hooks.GetFileFragments && Hooks.GetSizeOnDisk), Row.ReadsData)
                << "file system " << I;
        }
        // The partition-search entry is indexed by the analysis type and not by the file system,
        // so it is checked once per row.
        const TPartRecHooks& PartRec = Drives->PartRecHooks[Row.Type];
        EXPECT_EQ(bool(PartRec.AnalyseForNewDrive || PartRec.AnalyseSector), Row.SearchesPartitions)
            << "partition-search entry";
    }
    for (size_t I = 0; I < cFileSystemCount; ++I) {
        if (!Listed.Contains(static_cast<TFileSystem>(I))) {
            EXPECT_FALSE(HasAnyHook(Drives->ReaderHooks[I])) << "file system " << I << " has a reader not listed here";
        }
    }
}

// Once a reader is freed, every hook it left gives the answer an empty entry would give, the
// same for every reader; the found-file list then measures a file by its own size.
TEST_F(TEngineRegistrationTest, AFreedReaderAnswersNeutrally)
{
    // 256 sectors of 512 zero bytes, which carry no signature.
    const TBytes Sectors(256 * 512, 0);
    for (const TReaderRow& Row : cReaders) {
        SCOPED_TRACE(Row.Name);
        // The hooks stay in the drive list after this call; what follows calls them with their
        // reader gone.
        Row.Free();
        for (size_t I = 0; I < cFileSystemCount; ++I) {
            const TFileSystem FileSystem = static_cast<TFileSystem>(I);
            if (!Row.FileSystems.Contains(FileSystem))
                continue;
            SCOPED_TRACE("file system " + std::to_string(I));
            TDriveInfo Drive;
            Drive.FileSystem = FileSystem;
            Drive.BytesPerSector = 512;
            Drive.SectorsCount = 1 << 20;
            const int32_t DriveNumber = Drives->Add(Drive, false);
            ASSERT_GE(DriveNumber, 0);
            PDriveInfo Info = &Drives->List[static_cast<size_t>(DriveNumber)];
            TFile File;
            File.FileInfo.aDriveNumber = DriveNumber;
            File.FileInfo.aSize = 12345;
            const TReaderHooks& Hooks = Drives->ReaderHooks[I];
            if (Hooks.IsPartition) {
                EXPECT_FALSE(Hooks.IsPartition(Sectors, 0));
            }
            if (Hooks.GetFileSystem) {
                EXPECT_EQ(Hooks.GetFileSystem(Sectors, 0), fsUnknown);
            }
            if (Hooks.IsPartitionOnDrive) {
                EXPECT_FALSE(Hooks.IsPartitionOnDrive(Info, true));
            }
            // Called without a test for presence, as are AnalyseSystem and GetFiles: the
            // registration test requires these three of every row.
            EXPECT_FALSE(Hooks.GetDriveInfo(Info, true));
            if (Hooks.GetCaption) {
                EXPECT_EQ(Hooks.GetCaption(Info), "");
            }
            Hooks.AnalyseSystem(DriveNumber);
            EXPECT_EQ(Files->List.size(), 0u);
            TFileArray Listing;
            Hooks.GetFiles(Info, Listing, false, nullptr);
            EXPECT_TRUE(Listing.empty());
            // The remaining hooks include the data hooks, which such a reader leaves unset.
            if (!Row.ReadsData)
                continue;
            TBytes Data;
            Hooks.GetFileData(Info, Data, File, 0, 4096, -1, 0);
            EXPECT_TRUE(Data.empty());
            TFileFragments Fragments;
            // Starts as true so that the check below proves the hook wrote false.
            bool Resident = true;
            Hooks.GetFileFragments(File, Fragments, Resident, -1);
            EXPECT_TRUE(Fragments.empty());
            EXPECT_FALSE(Resident);
            // 12345 is no multiple of 512, so a size rounded up to whole sectors (12800) would be
            // told apart from the file's own size.
            EXPECT_EQ(Hooks.GetSizeOnDisk(File), 12345);
            EXPECT_EQ(Files->GetSizeOnDisk(File), 12345);
            if (Hooks.FillADS) {
                TADSDynArray Streams;
                Hooks.FillADS(File, Streams);
                EXPECT_TRUE(Streams.empty());
            }
            if (Hooks.HasRaidInfo) {
                EXPECT_FALSE(Hooks.HasRaidInfo(Info));
            }
            if (Hooks.GetLostAndFoundName) {
                EXPECT_EQ(Hooks.GetLostAndFoundName(Info, 5, true), "");
            }
            // Nothing is expected of the structure; the call just has to return.
            if (Hooks.FillStructure) {
                TFileSystemStructure Structure;
                Hooks.FillStructure(Info, Structure);
            }
            if (Hooks.ClearMemory)
                Hooks.ClearMemory();
        }
        const TPartRecHooks& PartRec = Drives->PartRecHooks[Row.Type];
        if (PartRec.DoBeforeAnalyse)
            PartRec.DoBeforeAnalyse();
        if (PartRec.AnalyseSectors)
            PartRec.AnalyseSectors(Sectors, 0, 0);
        bool CanCheckNewDrive = true;
        if (PartRec.AnalyseSector)
            PartRec.AnalyseSector(Sectors, 0, 0, 0, CanCheckNewDrive);
        if (PartRec.AnalyseForNewDrive)
            PartRec.AnalyseForNewDrive(Sectors, 0, 0, 0);
        // Copy starts as true, so the second check shows that the hook cleared it.
        if (PartRec.ReadCandidate) {
            TDriveInfo Candidate;
            bool Copy = true;
            EXPECT_FALSE(PartRec.ReadCandidate(Candidate, Sectors, 0, false, Copy));
            EXPECT_FALSE(Copy);
        }
        // Even a drive compared with itself is not the same one to a freed reader.
        if (PartRec.IsSameDrives) {
            TDriveInfo One;
            EXPECT_FALSE(PartRec.IsSameDrives(&One, &One));
        }
        for (const auto& Hook : {PartRec.DriveAdded, PartRec.DriveAnalysed, PartRec.DoAfterAnalyse}) {
            if (Hook)
                Hook(0);
        }
        // None of the calls above may have left a found drive or a file behind.
        EXPECT_EQ(Drives->PartRecInfo.FoundDrives.size(), 0u);
        EXPECT_EQ(Files->List.size(), 0u);
    }
}

} // namespace
