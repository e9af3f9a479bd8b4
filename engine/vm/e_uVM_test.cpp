// Tests of the virtual-disk layer on hand-made files and chains: typing, identifiers, listings and
// parent links, snapshot chains, the grain-map builder, sector reads through grain maps and
// parents, the host-file layer and compressed grains.
#include "e_uVM.h"

#include "TestSupport.h"
#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Exercises the global VM on small files written to a temporary folder, so that each expected
// value can be worked out by hand. The tests of typing, identifiers and parent links call the
// layer directly. The chain tests first install a listing, because ReadSnapshot and CheckDrive
// take parents and disk kinds from the last one. The read tests skip the format readers for the
// most part: they put snapshots and grain maps straight into a TDriveInfo and compare the returned
// sectors, the byte count and the unreadable runs.
class TVMTest : public TEngineTest
{
protected:
    TTempDir Temp;

    std::string Write(const std::string& AName, const TBytes& AData)
    {
        const fs::path Path = Temp.Path() / AName;
        fs::create_directories(Path.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed to the layer.
        std::ofstream(Path, std::ios::binary)
            .write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
        return Path.string();
    }

    // A file of ASectors sectors, sector i filled with the byte AFill + i.
    std::string WriteSectors(const std::string& AName, int64_t ASectors, uint8_t AFill)
    {
        TBytes Data(static_cast<size_t>(ASectors * 512));
        for (int64_t I = 0; I < ASectors; ++I)
            std::memset(Data.data() + I * 512, static_cast<uint8_t>(AFill + I), 512);
        return Write(AName, Data);
    }

    // Makes the layer's last listing hold AFiles (through a stand-in machine reader).
    void List(const TVMMountFiles& AFiles)
    {
        // The list is captured by copy because the hook stays installed after this call returns.
        // The tests set ParentNumber in the entries themselves, as indices into this same list.
        VM->MachineHooks[vtQemu] = [AFiles](const std::string&) { return AFiles; };
        VM->GetFiles(Temp.Path().string(), vtQemu);
    }
};

// Pads with zeros to one full sector, since typing looks at the first sector. Longer text keeps
// its own length, and a truly empty file needs TBytes() instead.
TBytes Bytes(const std::string& AText, size_t ASize = 512)
{
    TBytes Result(std::max(ASize, AText.size()), 0);
    std::memcpy(Result.data(), AText.data(), AText.size());
    return Result;
}

void PutU32(TBytes& AData, size_t AOffset, uint32_t AValue, bool ABigEndian = false)
{
    if (AData.size() < AOffset + 4)
        AData.resize(AOffset + 4);
    // For the first byte the shift is 24 in big-endian order and 0 in little-endian order.
    for (int I = 0; I < 4; ++I)
        AData[AOffset + I] = static_cast<uint8_t>(AValue >> (ABigEndian ? (24 - 8 * I) : (8 * I)));
}

TEST_F(TVMTest, FileTypesByExtensionAndFirstSector)
{
    TBytes Qcow1 = Bytes("");
    // Little-endian order puts the bytes 51 46 49 FB in the file, which is "QFI" followed by 0xFB.
    // The version after it is big-endian.
    PutU32(Qcow1, 0, 0xFB494651);
    PutU32(Qcow1, 4, 1, true);
    // Versions 2 and 3 are both expected as vftQCOW2; only version 1 is vftQCOW.
    TBytes Qcow3 = Qcow1;
    PutU32(Qcow3, 4, 3, true);
    TBytes Qcow2 = Qcow1;
    PutU32(Qcow2, 4, 2, true);
    TBytes Vdi = Bytes("<<< Oracle VM VirtualBox Disk Image >>>");
    PutU32(Vdi, 64, 0xBEDA107F);
    TBytes Sparse = Bytes("");
    PutU32(Sparse, 0, 0xCAFEBABE);
    // The .vhd, .vdi, .vhdx and .avhdx cases hold arbitrary or blank content, so there the
    // extension alone decides. The .vmdk and .img cases depend on their first bytes. In the
    // descriptor line the word "DescriptorFile" matches in either case, but "Disk" has to be
    // spelled exactly, as "dIsk" gives vftNone.
    const struct
    {
        const char* Name;
        TBytes Data;
        TVMFileType Expected;
    } Cases[] = {
        {"any.vhd", Bytes("whatever it holds"), vftVHD},
        {"conectix.img", Bytes("conectix"), vftVHD},
        {"x.vdi", Bytes(""), vftVDI},
        {"y.VHDX", Bytes(""), vftVHDX},
        {"y.avhdx", Bytes(""), vftVHDX},
        {"hosted.vmdk", Bytes("KDMV"), vftVMDK_Hosted},
        {"server.vmdk", Bytes("COWD"), vftVMDK_Server},
        {"se.vmdk", Sparse, vftVMDK_SeSparse},
        {"desc.vmdk", Bytes("# Disk DescriptorFile\nversion=1\n"), vftVMDK_Split},
        {"desc-case.vmdk", Bytes("# Disk dESCRIPTORfILE\n"), vftVMDK_Split},
        {"desc-head.vmdk", Bytes("# dIsk DescriptorFile\n"), vftNone},
        {"desc-short.vmdk", Bytes("# Disk Descriptor\n"), vftNone},
        {"vdi.img", Vdi, vftVDI},
        {"q1.img", Qcow1, vftQCOW},
        {"q2.img", Qcow2, vftQCOW2},
        {"q3.img", Qcow3, vftQCOW2},
        {"p.hdd", Bytes("WithoutFreeSpace"), vftHDD},
        {"p2.hds", Bytes("WithouFreSpacExt"), vftHDD},
        {"nothing.img", Bytes("plain data"), vftNone},
        {"empty.img", TBytes(), vftNone},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Path = Write(Case.Name, Case.Data);
        EXPECT_EQ(VM->GetFileType({true, Path, nullptr}), Case.Expected);
    }
    // A file that cannot be read has no type, even with a known extension.
    EXPECT_EQ(VM->GetFileType({true, (Temp.Path() / "missing.vmdk").string(), nullptr}), vftNone);
}

TEST_F(TVMTest, FileTypeOfADriveIgnoresTheExtension)
{
    // Extension and content disagree on purpose: as a host file this would be a VHDX, but as a
    // drive only the sector content may count.
    const std::string Path = Write("disk.vhdx", Bytes("KDMV"));
    ASSERT_TRUE(Drives->RegisterImagePath(Path));
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    Drive.Drive = Path;
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = 1;
    EXPECT_EQ(VM->GetFileType({false, "", &Drive}), vftVMDK_Hosted);
    const std::string Vhdx = Write("other.vhdx", Bytes("vhdxfile"));
    ASSERT_TRUE(Drives->RegisterImagePath(Vhdx));
    Drive.Drive = Vhdx;
    EXPECT_EQ(VM->GetFileType({false, "", &Drive}), vftNone) << "a VHDX is known by its extension only";
}

TEST_F(TVMTest, IdentifiersAsText)
{
    // Sixteen zero bytes stand for no identifier and give an empty text, not a braced row of
    // zeros.
    TBytes Buffer(20, 0);
    EXPECT_EQ(TVM::GetUUID(Buffer, 2), "");
    // The bytes 00, 11, 22 up to FF go to positions 2 to 17. The first three groups are stored
    // little-endian, so 00 11 22 33 reads as 33221100 and 44 55 as 5544, while the last eight
    // bytes keep their order.
    for (int I = 0; I < 16; ++I)
        Buffer[static_cast<size_t>(I + 2)] = static_cast<uint8_t>(I * 0x11);
    EXPECT_EQ(TVM::GetUUID(Buffer, 2), "{33221100-5544-7766-8899-aabbccddeeff}");
    // Only the zero bytes 18 and 19 are left in the buffer. The other fourteen lie past its end,
    // so the whole identifier counts as zero.
    EXPECT_EQ(TVM::GetUUID(Buffer, 18), "") << "bytes past the buffer read as zero";
}

TEST_F(TVMTest, DiskNames)
{
    // An .hds name loses its identifier and a trailing number as well as the extension, but "a.b"
    // stays because "b" is no number. The same number in a .vmdk name is part of the name.
    const struct
    {
        const char* Path;
        const char* UUID;
        const char* Expected;
    } Cases[] = {
        {"/vm/disk.vmdk", "", "disk"},
        {"/vm/hdd.hdd/hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds", "{5fbaabe3-6958-40ff-92a7-860e329aab41}",
         "hdd"},
        {"/vm/a.b.hds", "", "a.b"},
        {"/vm/base.12.hds", "", "base"},
        {"/vm/base.12.vmdk", "", "base.12"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Path);
        TVMMountFile File;
        File.Path = Case.Path;
        File.UUID = Case.UUID;
        EXPECT_EQ(TVM::GetDiskName(&File), Case.Expected);
    }
}

TEST_F(TVMTest, ParentLinksByPathThenIdentifier)
{
    // Entry 1 names /a by path and /c by identifier, so the two rules would give 0 and 2 and the
    // result shows which one won. Entry 3 has an identifier that would match /a, which proves that
    // an unlisted path does not fall back to it.
    TVMMountFiles Files(4);
    Files[0].Path = "/a";
    Files[0].UUID = "u-a";
    Files[1].Path = "/b";
    Files[1].ParentPath = "/a";
    Files[1].ParentUUID = "u-c";
    Files[2].Path = "/c";
    Files[2].UUID = "u-c";
    Files[2].ParentUUID = "u-a";
    Files[3].Path = "/d";
    Files[3].ParentPath = "/missing";
    Files[3].ParentUUID = "u-a";
    TVM::UpdateParentFiles(Files);
    EXPECT_EQ(Files[0].ParentNumber, -1);
    EXPECT_EQ(Files[1].ParentNumber, 0) << "the path decides";
    EXPECT_EQ(Files[2].ParentNumber, 0) << "the identifier when there is no path";
    EXPECT_EQ(Files[3].ParentNumber, -1) << "a path that is not listed decides alone";
}

TEST_F(TVMTest, AddMountFileFiltersByExtensionTypeAndPath)
{
    const std::string Qcow = Write("d/disk.qcow2", [] {
        TBytes Data = Bytes("");
        PutU32(Data, 0, 0xFB494651);
        PutU32(Data, 4, 3, true);
        return Data;
    }());
    // The content is that of a VHD, so only the extension can keep this file out.
    Write("d/disk.bin", Bytes("conectix"));
    const std::string Vhd = Write("d/plain.vhd", Bytes("conectix"));
    TVMMountFiles Result;
    VM->AddMountFile((Temp.Path() / "d/disk.bin").string(), {vftVHD}, Result);
    EXPECT_TRUE(Result.empty()) << "not one of the twelve extensions";
    VM->AddMountFile(Qcow, {vftVHD}, Result);
    EXPECT_TRUE(Result.empty()) << "not one of the listing's types";
    VM->AddMountFile(Vhd, {vftVHD}, Result);
    // Both spellings lead to one file, so the second call adds nothing and the entry keeps the
    // path given first.
    VM->AddMountFile((Temp.Path() / "d/../d/plain.vhd").string(), {vftVHD}, Result);
    ASSERT_EQ(Result.size(), 1u) << "the same file by another spelling";
    EXPECT_EQ(Result[0].Path, Vhd);
    EXPECT_EQ(Result[0].ParentNumber, -1);
    // GetFileDate gives 0 for an unknown date, so a value above 0 shows that the date was really
    // read.
    EXPECT_GT(Result[0].Date, 0.0);
}

// ---- Snapshot chains

TEST_F(TVMTest, ChainsFollowTheListingAndStopAtLoops)
{
    // Three plain files: no reader maps them, so each snapshot has one empty file.
    const std::string A = Write("a.img", Bytes("a"));
    const std::string B = Write("b.img", Bytes("b"));
    const std::string C = Write("c.img", Bytes("c"));
    TVMMountFiles Files(3);
    Files[0].Path = A;
    // The chain is A, then B, then C: each ParentNumber is the index of the parent in the listing,
    // and C ends the chain.
    Files[0].ParentNumber = 1;
    Files[1].Path = B;
    Files[1].ParentNumber = 2;
    Files[2].Path = C;
    List(Files);
    TDriveInfo Drive;
    // The result is the index of A's own snapshot. Its parents are appended after it, so a parent
    // has a higher index than its child.
    EXPECT_EQ(VM->ReadSnapshot({true, A, &Drive}, &Drive), 0);
    ASSERT_EQ(Drive.VMInfo.Snapshots.size(), 3u);
    EXPECT_EQ(Drive.VMInfo.Snapshots[0].ParentSnapshot, 1);
    EXPECT_EQ(Drive.VMInfo.Snapshots[1].ParentSnapshot, 2);
    EXPECT_EQ(Drive.VMInfo.Snapshots[2].ParentSnapshot, -1);
    EXPECT_EQ(Drive.VMInfo.Snapshots[2].Files[0].Path, C);
    EXPECT_EQ(VM->ReadSnapshot({true, B, &Drive}, &Drive), -1) << "a file of the chain is not added twice";

    // Two files that name each other.
    Files.resize(2);
    // A names B and B now names A. The walk must stop at B, because A is already in the chain, and
    // B is left without a parent.
    Files[1].ParentNumber = 0;
    List(Files);
    TDriveInfo Mutual;
    EXPECT_EQ(VM->ReadSnapshot({true, A, &Mutual}, &Mutual), 0);
    ASSERT_EQ(Mutual.VMInfo.Snapshots.size(), 2u);
    EXPECT_EQ(Mutual.VMInfo.Snapshots[0].ParentSnapshot, 1);
    EXPECT_EQ(Mutual.VMInfo.Snapshots[1].ParentSnapshot, -1);
}

TEST_F(TVMTest, CheckDriveActsOnlyOnListedVirtualDisks)
{
    const std::string Listed = Write("listed.img", Bytes("x"));
    const std::string Plain = Write("plain.img", Bytes("x"));
    const std::string Other = Write("other.img", Bytes("x"));
    TVMMountFiles Files(2);
    Files[0].Path = Listed;
    Files[1].Path = Plain;
    // A listed file marked as a simple disk needs no virtual-disk mapping, so CheckDrive has to
    // leave its drive alone.
    Files[1].IsSimpleDSK = true;
    List(Files);
    for (const std::string& Path : {Plain, Other}) {
        SCOPED_TRACE(Path);
        TDriveInfo Drive;
        // An arbitrary count, checked afterwards to show that the drive was not resized.
        Drive.SectorsCount = 7;
        VM->CheckDrive(Path, &Drive);
        EXPECT_FALSE(Drive.DriveTypes.Contains(dtVM));
        EXPECT_TRUE(Drive.VMInfo.Snapshots.empty());
        EXPECT_EQ(Drive.SectorsCount, 7);
    }
    EXPECT_EQ(VM->MountFiles().size(), 2u) << "a file outside the listing leaves the listing as it was";
    // The root is kept in canonical form, so the expected path is made canonical too; the
    // temporary folder may be reached through a link.
    EXPECT_EQ(VM->MountRoot(), fs::canonical(Temp.Path()).string());
    TDriveInfo Drive;
    VM->CheckDrive(Listed, &Drive);
    EXPECT_TRUE(Drive.DriveTypes.Contains(dtVM));
    ASSERT_EQ(Drive.VMInfo.Snapshots.size(), 1u);
}

// ---- The grain-map builder

TEST_F(TVMTest, GrainMapMergesRuns)
{
    // In the first case 1000 + 128 = 1128 is just where the next run starts, and 1128 + 128 = 1256
    // continues again, so three runs become one of 384 sectors. Runs of -1 merge only with -1, and
    // runs of -2 only with -2. A run at offset 0 is not lengthened, even though 0 + 8 = 8 would
    // fit.
    const struct
    {
        const char* Name;
        std::vector<std::pair<int64_t, int64_t>> Runs; // offset, count
        std::vector<TVMGrain> Expected;
    } Cases[] = {
        {"grains back to back", {{1000, 128}, {1128, 128}, {1256, 128}}, {{0, 1000, 384}}},
        {"unallocated after unallocated", {{-1, 8}, {-1, 8}}, {{0, -1, 16}}},
        {"zero after unallocated", {{-1, 8}, {-2, 8}, {-2, 8}}, {{0, -1, 8}, {8, -2, 16}}},
        {"allocated after unallocated", {{-1, 8}, {100, 8}, {-1, 8}}, {{0, -1, 8}, {8, 100, 8}, {16, -1, 8}}},
        {"offset 0 is never continued", {{0, 8}, {8, 8}}, {{0, 0, 8}, {8, 8, 8}}},
        {"a gap in the file", {{100, 8}, {200, 8}}, {{0, 100, 8}, {8, 200, 8}}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TVMFile File;
        // The limit of 100 grains is far above what a case needs, so only the merging shapes the
        // result.
        TVMGrainMap Map(File, 100);
        for (const auto& [Offset, Count] : Case.Runs)
            EXPECT_TRUE(Map.Add(Offset, Count));
        ASSERT_EQ(File.Grains.size(), Case.Expected.size());
        for (size_t I = 0; I < Case.Expected.size(); ++I) {
            EXPECT_EQ(File.Grains[I].FirstSector, Case.Expected[I].FirstSector) << I;
            EXPECT_EQ(File.Grains[I].OffsetSector, Case.Expected[I].OffsetSector) << I;
            EXPECT_EQ(File.Grains[I].SectorCount, Case.Expected[I].SectorCount) << I;
        }
    }
    TVMFile File;
    // With room for two grains, the two compressed ones fill the map. They would otherwise be
    // candidates for merging, as both carry the same special offset.
    TVMGrainMap Map(File, 2);
    EXPECT_TRUE(Map.AddCompressed(4096, 100, 128));
    EXPECT_TRUE(Map.AddCompressed(8192, 100, 128));
    EXPECT_FALSE(Map.Add(50, 128)) << "the map is full";
    EXPECT_TRUE(Map.IsFull());
    ASSERT_EQ(File.Grains.size(), 2u) << "compressed grains are never merged";
    // The second grain starts where the 128 sectors of the first one end. The grain itself holds
    // only the special value; its byte position is found in Compressed under the same first
    // sector.
    EXPECT_EQ(File.Grains[1].FirstSector, 128);
    EXPECT_EQ(File.Grains[1].OffsetSector, cVMGrainCompressed);
    ASSERT_EQ(Map.Compressed.size(), 2u);
    EXPECT_EQ(Map.Compressed[1].FirstSector, 128);
    EXPECT_EQ(Map.Compressed[1].ByteOffset, 8192);
}

// ---- Sector reads

class TVMReadTest : public TVMTest
{
protected:
    TDriveInfo Drive;
    std::string Child;
    std::string Parent;
    std::string Grand;

    void SetUp() override
    {
        TVMTest::SetUp();
        // Every sector of a file holds its own byte: the child's from 0x10, the parent's from
        // 0x40, the grandparent's from 0x80.
        Child = WriteSectors("child.img", 8, 0x10);
        Parent = WriteSectors("parent.img", 16, 0x40);
        Grand = WriteSectors("grand.img", 16, 0x80);
        Drive.DriveTypes.Include(dtVM);
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = 16;
        // Snapshot 0: the child over virtual sectors 0..15: 0-3 from its sectors 4-7, 4-7 from the
        // parent, 8-11 zeros, 12-15 from its sectors 0-3.
        TVMSnapshot Top;
        Top.ParentSnapshot = 1;
        // A file is given as path, first virtual sector, sector count and grains, and a grain as
        // first virtual sector, sector in the file and count. So {0, 4, 4} serves virtual sectors
        // 0 to 3 from file sectors 4 to 7.
        Top.Files.push_back({Child, 0, 16, {{0, 4, 4}, {4, -1, 4}, {8, -2, 4}, {12, 0, 4}}});
        // Snapshot 1: the parent maps 0-5 from its sectors 10-15 and defers 6-15 to snapshot 2.
        TVMSnapshot Middle;
        Middle.ParentSnapshot = 2;
        Middle.Files.push_back({Parent, 0, 16, {{0, 10, 6}, {6, -1, 10}}});
        TVMSnapshot Bottom;
        Bottom.Files.push_back({Grand, 0, 16, {{0, 0, 16}}});
        // The order matters: ParentSnapshot is an index into this list, and reads follow it only
        // to a later entry.
        Drive.VMInfo.Snapshots = {Top, Middle, Bottom};
    }

    // The first byte of each sector of a read.
    std::vector<int> Read(int64_t AStart, int64_t ACount, int32_t& AResult, TReadStatus* AStatus = nullptr)
    {
        // No test sector holds 0xEE, so a sector the read left untouched shows up as 238 instead
        // of passing for a zero.
        TBytes Buffer(static_cast<size_t>(ACount * 512), 0xEE);
        AResult = VM->ReadSectors(&Drive, AStart, ACount, Buffer.data(), AStatus);
        std::vector<int> Firsts;
        for (int64_t I = 0; I < ACount; ++I)
            Firsts.push_back(Buffer[static_cast<size_t>(I * 512)]);
        return Firsts;
    }
};

TEST_F(TVMReadTest, GrainsParentsAndZeros)
{
    int32_t Result = 0;
    TReadStatus Status;
    const std::vector<int> Firsts = Read(0, 16, Result, &Status);
    EXPECT_EQ(Result, 16 * 512);
    EXPECT_TRUE(Status.Unreadable.empty());
    // Virtual sector 4 is unallocated in the child and lies in the parent's first grain, at its
    // sector 10 + 4 = 14, hence 0x4E. Sector 6 is deferred once more and comes from the
    // grandparent's sector 6, hence 0x86. Sectors 8 to 11 are zeros although both parents hold
    // data there.
    const std::vector<int> Expected = {0x14, 0x15, 0x16, 0x17, 0x4E, 0x4F, 0x86, 0x87,
                                       0,    0,    0,    0,    0x10, 0x11, 0x12, 0x13};
    EXPECT_EQ(Firsts, Expected);
    // Unaligned, inside one run of the parent.
    EXPECT_EQ(Read(5, 2, Result), (std::vector<int>{0x4F, 0x86}));
}

TEST_F(TVMReadTest, ParentsOnlyFurtherDownTheChain)
{
    // The parent now points back to the child. Sectors 4 and 5 still come from the parent, while 6
    // and 7, which it defers, end as zeros instead of looping.
    Drive.VMInfo.Snapshots[1].ParentSnapshot = 0;
    int32_t Result = 0;
    EXPECT_EQ(Read(4, 4, Result), (std::vector<int>{0x4E, 0x4F, 0, 0})) << "a parent link back up is not followed";
    // Unallocated sectors without a parent are valid zeros of the disk, so the full byte count is
    // returned.
    Drive.VMInfo.Snapshots[0].ParentSnapshot = -1;
    EXPECT_EQ(Read(4, 2, Result), (std::vector<int>{0, 0}));
    EXPECT_EQ(Result, 2 * 512);
}

TEST_F(TVMReadTest, ExtentsBackToBack)
{
    // Two files of one snapshot: sectors 0-5 in the child (its 2-7), 6-13 in the parent (its 0-7).
    Drive.VMInfo.Snapshots.resize(1);
    Drive.VMInfo.Snapshots[0].ParentSnapshot = -1;
    // The child's grain is 8 sectors long but its file covers only 6, so virtual sector 6 must
    // come from the second file. Sector 4 is the child's sector 2 + 4 = 6, hence 0x16.
    Drive.VMInfo.Snapshots[0].Files = {{Child, 0, 6, {{0, 2, 8}}}, {Parent, 6, 8, {{0, 0, 8}}}};
    int32_t Result = 0;
    EXPECT_EQ(Read(4, 4, Result), (std::vector<int>{0x16, 0x17, 0x40, 0x41}));
    EXPECT_EQ(Result, 4 * 512);
    // Past the last file the read ends short: zeros and the covered count.
    TReadStatus Status;
    // The second file covers sectors 6 to 13. Sectors 12 and 13 are its sectors 6 and 7, while 14
    // and 15 belong to no file and are reported as unreadable.
    const std::vector<int> Tail = Read(12, 4, Result, &Status);
    EXPECT_EQ(Tail, (std::vector<int>{0x46, 0x47, 0, 0}));
    EXPECT_EQ(Result, 2 * 512);
    ASSERT_EQ(Status.Unreadable.size(), 1u);
    EXPECT_EQ(Status.Unreadable[0], (TSectorRange{14, 2}));
}

TEST_F(TVMReadTest, ShortHostFileGivesZerosAndTheFullCount)
{
    // The grain reaches 4 sectors past the end of the 8-sector child.
    Drive.VMInfo.Snapshots.resize(1);
    Drive.VMInfo.Snapshots[0].ParentSnapshot = -1;
    // Virtual sectors 2 and 3 are the child's sectors 6 and 7, its last ones. Sector 4 would be
    // file sector 8, which does not exist.
    Drive.VMInfo.Snapshots[0].Files = {{Child, 0, 8, {{0, 4, 8}}}};
    int32_t Result = 0;
    TReadStatus Status;
    // A buffer full of an earlier read's bytes: nothing of them may stay.
    EXPECT_EQ(Read(2, 6, Result, &Status), (std::vector<int>{0x16, 0x17, 0, 0, 0, 0}));
    // The count differs from that of a range no file covers: here a grain maps all six sectors, so
    // they count in full and only the status tells that four had no data.
    EXPECT_EQ(Result, 6 * 512);
    ASSERT_EQ(Status.Unreadable.size(), 1u);
    EXPECT_EQ(Status.Unreadable[0], (TSectorRange{4, 4}));
}

TEST_F(TVMReadTest, RefusedRequests)
{
    TBytes Buffer(512, 0xEE);
    EXPECT_EQ(VM->ReadSectors(&Drive, 0, 0, Buffer.data()), 0);
    EXPECT_EQ(VM->ReadSectors(&Drive, 0, -1, Buffer.data()), 0);
    EXPECT_EQ(Buffer[0], 0xEE) << "nothing asked, nothing touched";
    // 1 GiB is 2^21 sectors of 512 bytes, so this is one sector too many. The buffer holds a
    // single sector, so the refusal has to come before anything is written.
    EXPECT_EQ(VM->ReadSectors(&Drive, 0, (int64_t(1) << 21) + 1, Buffer.data()), 0) << "above 1 GiB";
    TDriveInfo Empty;
    // A drive without snapshots has nothing to map, and the read leaves the buffer as it was.
    EXPECT_EQ(VM->ReadSectors(&Empty, 0, 1, Buffer.data()), 0);
    EXPECT_EQ(Buffer[0], 0xEE);
}

TEST_F(TVMReadTest, TheSectorReadRoutesVirtualDisks)
{
    TBytes Buffer(2 * 512, 0xEE);
    // The same read through the general entry point: sectors 12 and 13 are the child's sectors 0
    // and 1, which shows that the call went through the grain map.
    EXPECT_EQ(General->ReadSectors(&Drive, 12, 2, Buffer.data(), true), 2 * 512);
    EXPECT_EQ(Buffer[0], 0x10);
    EXPECT_EQ(Buffer[512], 0x11);
}

TEST_F(TVMReadTest, HostFilesStayOpenAndOnlyRegularFilesOpen)
{
    std::vector<std::string> Opened;
    VM->SetHostHooks({[&Opened](const std::string& APath) { Opened.push_back(APath); }});
    int32_t Result = 0;
    Read(0, 16, Result);
    Read(0, 16, Result);
    // Each read needs all three files, yet two reads open each of them once, in the order the
    // chain first reaches them.
    EXPECT_EQ(Opened, (std::vector<std::string>{Child, Parent, Grand})) << "a chain alternates between open files";

    // Opening a FIFO for reading can block until a writer appears, so the layer must recognise it
    // without opening it.
    const std::string Fifo = (Temp.Path() / "fifo.vmdk").string();
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
    const std::string Link = (Temp.Path() / "zero.vmdk").string();
    // The link has a disk file's name but leads to a device. What counts is the kind of its
    // target.
    fs::create_symlink("/dev/zero", Link);
    TBytes Data;
    for (const std::string& Path : {Fifo, Link, std::string("/dev/zero"), Temp.Path().string()}) {
        SCOPED_TRACE(Path);
        EXPECT_FALSE(VM->ReadFileData({true, Path, nullptr}, 0, 512, Data));
        EXPECT_EQ(VM->GetFileType({true, Path, nullptr}), vftNone);
    }
    // The count is still that of the chain reads above, so the four paths were turned down before
    // the open hook ran.
    EXPECT_EQ(Opened.size(), 3u) << "never opened";
}

// A grain map whose reader fails partway (an allocation that could not be had) keeps the grains
// read so far: the failure is noted, and the sectors the map does not reach read as unreadable,
// never as zeros passed off as the disk's.
TEST_F(TVMTest, AGrainMapThatFailsPartwayIsNotedAndItsRestReadsAsUnreadable)
{
    const std::string Image = WriteSectors("disk.vdi", 16, 0x20);
    // The reader promises 16 sectors, maps the first 8 and then throws, as a failed allocation
    // would make it do.
    VM->FormatHooks[vftVDI].ReadGrains = [](const TVMFileName&, PVMFile AFile, TVMFileType) {
        AFile->SectorCount = 16;
        AFile->Grains.push_back({0, 0, 8});
        throw std::bad_alloc();
    };
    // Only the difference is checked, because the counter may already hold earlier failures.
    const int64_t Failures = AnalyseFailureCount();
    TDriveInfo Drive;
    Drive.DriveTypes.Include(dtVM);
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = 16;
    // The exception does not reach the caller: the snapshot is still added at index 0 with the one
    // grain it got.
    ASSERT_EQ(VM->ReadSnapshot({true, Image, &Drive}, &Drive), 0);
    EXPECT_EQ(AnalyseFailureCount(), Failures + 1) << "the failure is noted";

    TBytes Buffer(16 * 512, 0xEE);
    TReadStatus Status;
    // Only the 8 mapped sectors count. The other 8 are zeros in the buffer and appear in the
    // status as the run {8, 8}.
    EXPECT_EQ(VM->ReadSectors(&Drive, 0, 16, Buffer.data(), &Status), 8 * 512);
    for (int64_t I = 0; I < 16; ++I)
        EXPECT_EQ(Buffer[static_cast<size_t>(I * 512)], I < 8 ? 0x20 + I : 0) << "sector " << I;
    EXPECT_EQ(Status.Unreadable, (std::vector<TSectorRange>{{8, 8}}));
}

TEST_F(TVMTest, ReadFileDataOfHostFilesAndDrives)
{
    TBytes Data(8192);
    // As 7 is odd, the byte values repeat only every 256 bytes, so a read that is off by a few
    // bytes gives different data.
    for (size_t I = 0; I < Data.size(); ++I)
        Data[I] = static_cast<uint8_t>(I * 7);
    const std::string Path = Write("data.bin", Data);
    TBytes Result;
    // A request for no bytes reads nothing, so it returns False with an empty result.
    EXPECT_FALSE(VM->ReadFileData({true, Path, nullptr}, 0, 0, Result));
    EXPECT_TRUE(Result.empty());
    // The file has 8192 - 8000 = 192 bytes left. Bytes 0 to 191 of the result are real and the
    // rest of the 400 are zeros, and the call still counts as a success.
    EXPECT_TRUE(VM->ReadFileData({true, Path, nullptr}, 8000, 400, Result));
    ASSERT_EQ(Result.size(), 400u) << "a short read keeps its size";
    EXPECT_EQ(Result[191], Data[8191]);
    EXPECT_EQ(Result[192], 0);
    // A drive of 4096-byte sectors holding the same bytes from its first sector.
    ASSERT_TRUE(Drives->RegisterImagePath(Path));
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    Drive.Drive = Path;
    Drive.BytesPerSector = 4096;
    Drive.SectorsCount = 2;
    // Offset 64 lies inside the first 4096-byte sector, so the drive read has to fetch the whole
    // sector and cut the part out.
    ASSERT_TRUE(VM->ReadFileData({false, "", &Drive}, 64, 100, Result));
    ASSERT_EQ(Result.size(), 100u);
    EXPECT_EQ(0, std::memcmp(Result.data(), Data.data() + 64, 100));
    // Bytes 4090 to 4101 take 6 bytes from the end of the first drive sector and 6 from the start
    // of the second.
    ASSERT_TRUE(VM->ReadFileData({false, "", &Drive}, 4090, 12, Result));
    EXPECT_EQ(0, std::memcmp(Result.data(), Data.data() + 4090, 12)) << "across a drive sector";
}

TEST_F(TVMTest, CompressedGrainsInflateAndDamageReadsAsZeros)
{
    // Two compressed grains of 8 sectors: a good zlib stream and a damaged one.
    TBytes Plain(8 * 512);
    // The text is 11 bytes long, which does not divide 512, so neighbouring sectors start at
    // different letters and a wrong sector would be noticed.
    for (size_t I = 0; I < Plain.size(); ++I)
        Plain[I] = static_cast<uint8_t>("grain text "[I % 11]);
    // compressBound gives the largest size the stream can need. compress then sets Length to the
    // real size, to which the buffer is cut.
    uLongf Length = compressBound(Plain.size());
    TBytes Packed(Length);
    ASSERT_EQ(compress(Packed.data(), &Length, Plain.data(), Plain.size()), Z_OK);
    Packed.resize(Length);
    // A leading sector moves the first stream to byte 512, so its offset is not simply 0.
    TBytes File(512, 0);
    File.insert(File.end(), Packed.begin(), Packed.end());
    // The second stream starts right after the first, on no particular sector boundary, since
    // compressed grains are placed by bytes.
    const int64_t Damaged = static_cast<int64_t>(File.size());
    TBytes Bad = Packed;
    // One byte in the middle and the first one after the two-byte zlib header are changed. The
    // header stays valid, so the damage is met while inflating.
    Bad[Bad.size() / 2] ^= 0xFF;
    Bad[2] ^= 0x55;
    File.insert(File.end(), Bad.begin(), Bad.end());
    const std::string Path = Write("packed.bin", File);

    TDriveInfo Drive;
    Drive.DriveTypes.Include(dtVM);
    TVMSnapshot Snapshot;
    // The map writes its grains into Disk through a reference, so Disk is copied into the snapshot
    // only after both grains have been added.
    TVMFile Disk{Path, 0, 16, {}};
    TVMGrainMap Map(Disk, 16);
    Map.AddCompressed(512, static_cast<int64_t>(Packed.size()), 8);
    Map.AddCompressed(Damaged, static_cast<int64_t>(Bad.size()), 8);
    // The index is stored under the same path that Disk carries, because a grain marked as
    // compressed does not say where its bytes lie.
    VM->StoreCompressedIndex({true, Path, nullptr}, vcZlib, Map.Compressed);
    Snapshot.Files.push_back(Disk);
    Drive.VMInfo.Snapshots.push_back(Snapshot);

    TBytes Buffer(16 * 512, 0xEE);
    TReadStatus Status;
    EXPECT_EQ(VM->ReadSectors(&Drive, 0, 16, Buffer.data(), &Status), 16 * 512);
    EXPECT_EQ(0, std::memcmp(Buffer.data(), Plain.data(), Plain.size()));
    EXPECT_EQ(Buffer[8 * 512], 0);
    ASSERT_EQ(Status.Unreadable.size(), 1u);
    EXPECT_EQ(Status.Unreadable[0], (TSectorRange{8, 8})) << "the damaged grain is reported";
    // The last inflated grain serves a read inside it.
    TBytes Part(512);
    // Sector 3 is inside the first grain and must come from 3 * 512 bytes into its inflated data.
    EXPECT_EQ(VM->ReadSectors(&Drive, 3, 1, Part.data()), 512);
    EXPECT_EQ(0, std::memcmp(Part.data(), Plain.data() + 3 * 512, 512));
}

TEST_F(TVMTest, DiskPathsNamedByDataStayInTheirFolders)
{
    const fs::path Root = Temp.Path() / "machines";
    fs::create_directories(Root / "vm" / "snap");
    fs::create_directories(Root / "other");
    // The folder holds no disk files. The call is there to set the mount root, against which the
    // names below are judged.
    VM->GetFiles(Root.string(), vtQemu);
    const std::string Folder = (fs::weakly_canonical(Root) / "vm").string();
    const std::string Top = fs::weakly_canonical(Root).string();
    // "../other/parent.vmdk" leaves the machine's folder but stays below the listed one, so it is
    // kept. "../../etc/passwd" would leave both, so only "passwd" remains and is taken in the
    // machine's folder. Rooted, drive-letter and device names are cut down in the same way, and
    // ".." has no file name to keep.
    const struct
    {
        const char* Name;
        std::string Expected;
    } Cases[] = {
        {"base.vmdk", Folder + "/base.vmdk"},
        {"snap\\child.vmdk", Folder + "/snap/child.vmdk"},
        {"../other/parent.vmdk", Top + "/other/parent.vmdk"},
        {"../../etc/passwd", Folder + "/passwd"},
        {"/dev/sda", Folder + "/sda"},
        {"C:\\VMs\\disk.vmdk", Folder + "/disk.vmdk"},
        {"\\\\.\\PhysicalDrive0", Folder + "/PhysicalDrive0"},
        {"..", ""},
        {"", ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(VM->ResolveDiskPath(Case.Name, Folder), Case.Expected);
    }
    // The file does not exist, so the decision rests on the path alone, and the name comes back as
    // it was written.
    EXPECT_EQ(VM->ResolveDiskPath((Root / "other/x.vmdk").string(), Folder), (Root / "other/x.vmdk").string())
        << "a rooted name inside the listed folder counts";
    EXPECT_EQ(VM->ResolveDiskPath("base.vmdk", ""), "") << "a file on a drive names no host file";
}

} // namespace
