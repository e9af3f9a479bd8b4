/*
 * Tests the detection of RAID arrays from the metadata on their members, from the vendor table and
 * the order of the metadata readers up to whole Linux md arrays. The driver tests replace the
 * readers with fakes that log their calls, so the control flow is checked without any disk image.
 * The md tests let helper scripts cut a disk image into members and wrap them in superblocks,
 * mount the resulting files and compare the detected layout with what mdadm prints and the array's
 * content with the image. They share the engine's global objects, chiefly Drives, RaidAutodetect,
 * Raid and General, which the fixture sets up and tears down around each test. Several tests
 * restart the engine between cases, so drive numbers and references taken before a restart must
 * not be used after it.
 */
#include "e_uRaidAutodetect.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"

#include "TestSupport.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

// The sector size of the mounted image files. md counts its data offset in these units as well,
// even on a disk with larger sectors.
constexpr int32_t cSector = 512;
// The chunk size in bytes, 128 sectors, of the members cut from the image. mdadm prints it as 64K,
// the text the md tests compare with.
constexpr int32_t cChunk = 65536;
// md's data offset of versions 1.1 and 1.2, in bytes.
constexpr int64_t cDataOffset = 2048 * 512;
constexpr int64_t cMiB = 1048576;

// Makes a path one word for the shell, so spaces in the build directory do no harm. The path must
// hold no single quote, which would end the quoting early.
std::string Quoted(const std::filesystem::path& APath)
{
    return "'" + APath.string() + "'";
}

// Runs a shell command: empty when it succeeded, else what it said.
std::string Run(const std::string& ACommand)
{
    std::string Output;
    // Error output is joined to the normal output, so a failing script's message lands in the
    // returned text. A test compares that text with an empty string and so prints the reason when
    // it fails.
    const int Status = RunCommand(ACommand + " 2>&1", &Output);
    return Status == 0 ? std::string() : "exit " + std::to_string(Status) + ": " + ACommand + "\n" + Output;
}

// The script path is quoted too, as the text turns into a path on the way to Quoted. Arguments
// that follow must bring their own leading space.
std::string Python(const char* AScript)
{
    return Quoted(FindTool("python3")) + " " + Quoted(AScript);
}

// Returns an empty buffer when the file cannot be opened, so a missing file shows up in the
// comparison that uses the bytes, not here.
TBytes ReadWhole(const std::filesystem::path& APath)
{
    std::ifstream File(APath, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// Opening for both reading and writing keeps the bytes around the written range and needs a file
// that exists already. Opening for writing alone would empty the file first.
void WriteAt(const std::filesystem::path& APath, int64_t AOffset, const TBytes& ABytes)
{
    std::fstream File(APath, std::ios::binary | std::ios::in | std::ios::out);
    File.seekp(AOffset);
    File.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
}

// Cuts the image into the members of an md layout: AFolder/m_<i>.img.
std::string CutMembers(const std::filesystem::path& AImage, const std::filesystem::path& AFolder, const char* AMode,
                       int32_t AMembers)
{
    // The folder and the prefix m fix the names the tests build later: with four members they are
    // m_0.img to m_3.img. Each member's number in its name is also its role in the array.
    return Run(Python(VELMORA_RAID_IMAGE_MAKER) + " " + Quoted(AFolder) + " m " + AMode + " -n " +
               std::to_string(AMembers) + " -c " + std::to_string(cChunk) + " --rows 0 --image " + Quoted(AImage));
}

// Writes md superblocks around member data (the arguments of md-superblock.py).
std::string WrapMembers(const std::string& AArguments)
{
    return Run(Python(VELMORA_MD_SUPERBLOCK_MAKER) + " " + AArguments);
}

// What mdadm --examine prints for a member: "Key : value" lines, and the 0.90 "this" row.
std::map<std::string, std::string> Examine(const std::filesystem::path& AFile)
{
    std::map<std::string, std::string> Result;
    std::string Output;
    // A failing mdadm gives an empty map. The callers see that as a missing Checksum key or an
    // empty value, so no separate error has to be passed on.
    if (RunCommand(Quoted(FindTool("mdadm")) + " --examine " + Quoted(AFile) + " 2>&1", &Output) != 0)
        return Result;
    std::istringstream Lines(Output);
    std::string Line;
    while (std::getline(Lines, Line)) {
        const std::string Text = TrimText(Line);
        // This row is a table line without the colon separator, so it is taken before the search
        // below. Cutting five characters drops the word and its space and leaves the columns.
        if (Text.rfind("this ", 0) == 0) {
            Result["this"] = TrimText(Text.substr(5));
            continue;
        }
        // The separator includes its spaces, and the first one counts. A value with a colon in it,
        // such as the array name lab:r, therefore stays whole. A key that appears twice keeps its
        // last value.
        const size_t Colon = Text.find(" : ");
        if (Colon != std::string::npos)
            Result[TrimText(Text.substr(0, Colon))] = TrimText(Text.substr(Colon + 3));
    }
    return Result;
}

// A missing key and an empty value look the same here. The md cases use this: a line mdadm does
// not print is expected as an empty string.
std::string Value(const std::map<std::string, std::string>& AFields, const std::string& AKey)
{
    const auto Found = AFields.find(AKey);
    return Found == AFields.end() ? std::string() : Found->second;
}

// The first number of an mdadm value ("21888 (21.38 MiB 22.41 MB)", "43776 sectors ...").
int64_t FirstNumber(const std::string& AValue)
{
    // Parsing stops at the first character that is no digit, so "43776 sectors" gives 43776. A
    // missing field gives -1, which no size or member count equals.
    return AValue.empty() ? -1 : std::strtoll(AValue.c_str(), nullptr, 10);
}

// The drives of the files, after mounting them in the given order as the user does: the
// detection runs on the mounted set.
std::vector<int32_t> MountFiles(const std::vector<std::filesystem::path>& AFiles)
{
    std::vector<std::string> Names;
    for (const std::filesystem::path& File : AFiles)
        Names.push_back(File.string());
    Drives->Mount(Names);
    std::vector<int32_t> Numbers;
    // The lookup uses the canonical path. canonical throws when the file does not exist, so the
    // files must still be there after the mount.
    for (const std::filesystem::path& File : AFiles)
        Numbers.push_back(Drives->GetDriveOfFile(std::filesystem::canonical(File).string()));
    return Numbers;
}

// Mounts one file without the detection that a mount of several files runs.
int32_t MountQuietly(const std::filesystem::path& AFile)
{
    // Returns the new drive's number, which the callers check to be at least 0. Used where a test
    // wants to start the detection itself, or must see no arrays added beforehand.
    return Drives->Mount(AFile.string(), false);
}

// Collects the drive numbers in ascending order, that is, in the order the arrays stand in the
// drive list. Arrays received in another way than by autodetection are passed over by the check of
// ReceivedType.
std::vector<int32_t> AutodetectedArrays()
{
    std::vector<int32_t> Result;
    for (int32_t I = 0; I < Drives->Count(); ++I) {
        if (Drives->IsRaidPhysical(I) && Drives->List[static_cast<size_t>(I)].ReceivedType == rtAutodetected)
            Result.push_back(I);
    }
    return Result;
}

// Reads the array drive in 1 MiB requests and compares it with AExpected; the first difference
// as text, empty when all agree.
std::string CompareArray(int32_t ADrive, const TBytes& AExpected)
{
    TDriveInfo& Array = Drives->List[static_cast<size_t>(ADrive)];
    const int64_t Sectors = static_cast<int64_t>(AExpected.size()) / cSector;
    // An array larger than the image is accepted, since a layout may round its size up to whole
    // stripes. A smaller one could not hold the image, so the comparison ends before any read.
    if (Array.SectorsCount < Sectors)
        return "the array holds " + std::to_string(Array.SectorsCount) + " sectors";
    TBytes Buffer(static_cast<size_t>(cMiB));
    // One step is 1048576 / 512 = 2048 sectors. The last request shrinks to what is left of the
    // image, and bytes beyond its last whole sector are not compared.
    for (int64_t First = 0; First < Sectors; First += cMiB / cSector) {
        const int64_t Count = std::min<int64_t>(cMiB / cSector, Sectors - First);
        // ReadSectors is held to the full byte count, so a short read is reported as such and not
        // as differing data from a partly filled buffer.
        if (General->ReadSectors(&Array, First, Count, Buffer.data(), true) != Count * cSector)
            return "request " + std::to_string(First) + " read short";
        if (std::memcmp(Buffer.data(), AExpected.data() + First * cSector, static_cast<size_t>(Count * cSector)) != 0) {
            // The request is known to differ somewhere, so this search ends inside the buffer. If
            // the request starts at sector 4096 and its first two sectors agree, the report names
            // sector 4098.
            int64_t Sector = 0;
            while (std::memcmp(Buffer.data() + Sector * cSector, AExpected.data() + (First + Sector) * cSector,
                               cSector) == 0)
                ++Sector;
            return "sector " + std::to_string(First + Sector) + " differs from the image";
        }
    }
    return {};
}

// The fixture shared by the tests here: an engine with English texts for each test, and scratch
// folders that outlive a Restart. Folders belong to the fixture object and not to the engine, so
// files made before a Restart can be mounted after it.
class RaidAutodetectTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        // The base set-up comes first, as the text choice works on the engine it creates.
        TEngineTest::SetUp();
        UseEnglishTexts();
    }
    void TearDown() override
    {
        // Device hooks may hold references to locals of the test body, which are gone by the time
        // this runs. They are dropped first, so that nothing the teardown does can call them.
        General->SetDeviceHooks({});
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
    }
    // A fresh engine within one test.
    void Restart()
    {
        // Runs the same two steps the test framework runs around a test, so state from one case,
        // such as drives, engineer items or vendors, does not reach the next. FFolders is left
        // alone.
        TearDown();
        SetUp();
    }
    // A fresh folder in the build tree, removed with everything in it when the test ends.
    std::filesystem::path Folder(const std::string& AName)
    {
        // The folder is found by its name alone, so two tests that use the same name would delete
        // each other's files. Names must stay unique within this fixture and those derived from
        // it.
        const std::filesystem::path Result = BuildDir() / "test-fixtures" / "raid-autodetect" / AName;
        std::error_code Ignored;
        // What an interrupted earlier run left behind is removed first, and it is no error if
        // there is nothing. Creating the folder does report failure, by an exception that fails
        // the test.
        std::filesystem::remove_all(Result, Ignored);
        std::filesystem::create_directories(Result);
        FFolders.push_back(Result);
        return Result;
    }
    // The framework calls TearDown before the destructor, so the engine is shut down by the time
    // the files go. The folders are removed after a failed or skipped test as well, and errors are
    // swallowed because a destructor must not throw.
    ~RaidAutodetectTest() override
    {
        std::error_code Ignored;
        for (const std::filesystem::path& Made : FFolders)
            std::filesystem::remove_all(Made, Ignored);
    }

private:
    // Folders to delete at the end. The same one may be listed twice or be gone already, which the
    // removal tolerates.
    std::vector<std::filesystem::path> FFolders;
};

// ---------------------------------------------------------------------------------------------
// The vendor table
// ---------------------------------------------------------------------------------------------

TEST_F(RaidAutodetectTest, VendorTableIsRebuiltEachTime)
{
    // The list starts with three blank entries and enters the second pass already filled.
    // FillVendors must replace the content both times: if it appended, the sizes would be 15 and
    // then 27 instead of 12.
    TRaidVendorInfos Vendors(3);
    for (int Pass = 0; Pass < 2; ++Pass) {
        SCOPED_TRACE(Pass);
        RaidAutodetect->FillVendors(Vendors);
        // Vendors in their expected order, each with its number of rows. The lookups after the
        // loop use these positions, so a vendor inserted in the middle shifts the indexes used
        // there.
        const std::vector<std::pair<TRaidManufacturer, size_t>> Expected{
            {rmAdaptec, 10}, {rmApple, 4}, {rmHP, 7},      {rmIntel, 4}, {rmLinux, 7}, {rmUnraid, 2},
            {rmWindows, 4},  {rmDell, 7},  {rmFujitsu, 7}, {rmIBM, 7},   {rmNEC, 7},   {rmOracle, 7}};
        // Stops the test here on a mismatch, because the loop below indexes Expected with the
        // positions of Vendors.
        ASSERT_EQ(Vendors.size(), Expected.size());
        size_t Rows = 0;
        for (size_t I = 0; I < Vendors.size(); ++I) {
            EXPECT_EQ(Vendors[I].Manufacturer, Expected[I].first) << I;
            EXPECT_EQ(Vendors[I].Raids.size(), Expected[I].second) << I;
            Rows += Vendors[I].Raids.size();
            for (const TRaidVendorType& Row : Vendors[I].Raids) {
                EXPECT_EQ(Row.ParityGroupOffsets.size(), 1u);
                // A row that offers block sizes has exactly one default among its settings, and a
                // row without block sizes has none.
                EXPECT_EQ(Row.DefaultBlockSizes.size(), Row.BlockSizes.empty() ? 0u : 1u);
                EXPECT_TRUE(std::is_sorted(Row.BlockSizes.begin(), Row.BlockSizes.end()));
                EXPECT_EQ(Row.RotateFirstParity, 0);
                EXPECT_TRUE(Row.BytesPerSector.empty());
                EXPECT_TRUE(Row.ByteOrders.Empty());
                // Only HP's parity rows rotate, each with the single order rboHP.
                const bool HPParity = Vendors[I].Manufacturer == rmHP && Row.BlockOrders.Contains(rboHP);
                EXPECT_EQ(Row.RotateParity, HPParity ? 16 : 0);
                if (HPParity) {
                    EXPECT_EQ(Row.BlockOrders, TRaidBlockOrders{rboHP});
                }
            }
        }
        // The sum of the counts above: 10 + 4 + 7 + 4 + 7 + 2 + 4 for the first seven vendors
        // makes 38, and five vendors with 7 rows each add 35.
        EXPECT_EQ(Rows, 73u);
    }

    // References into the table are taken only after the last FillVendors call, as a rebuild would
    // leave them dangling.
    const TRaidVendorType& Adaptec6 = Vendors[0].Raids[3];
    EXPECT_EQ(Adaptec6.RaidType, rt6);
    EXPECT_EQ(Adaptec6.BlockOrders, TRaidBlockOrders{rboLeftAsynchronousQP});
    EXPECT_EQ(Adaptec6.BlockSizes, (std::vector<int32_t>{16384, 32768, 65536, 131072, 262144, 524288, 1048576}));
    EXPECT_EQ(Adaptec6.DefaultBlockSizes, std::vector<int32_t>{262144});
    EXPECT_FALSE(Adaptec6.ParityGroupOffsets[0]);

    const TRaidVendorType& HP5 = Vendors[2].Raids[2];
    EXPECT_EQ(HP5.RaidType, rt5);
    EXPECT_EQ(HP5.RotateParity, 16);
    EXPECT_EQ(HP5.BlockSizes, std::vector<int32_t>{262144});
    EXPECT_TRUE(Vendors[2].Raids[1].BlockSizes.empty()) << "HP RAID 1 has no block sizes";

    const TRaidVendorType& Linux6 = Vendors[4].Raids[4];
    EXPECT_EQ(Linux6.RaidType, rt6);
    EXPECT_EQ(Linux6.BlockOrders, (TRaidBlockOrders{rboRightSynchronous, rboRightAsynchronous, rboLeftSynchronousP_Q,
                                                    rboLeftAsynchronousP_Q}));
    EXPECT_EQ(Linux6.BlockSizes.size(), 9u);
    EXPECT_EQ(Linux6.DefaultBlockSizes, std::vector<int32_t>{524288});

    // A family row: IBM's RAID 60 with the parity-group offset and its own default.
    const TRaidVendorType& IBM60 = Vendors[9].Raids[6];
    EXPECT_EQ(Vendors[9].Manufacturer, rmIBM);
    EXPECT_EQ(IBM60.RaidType, rt60);
    EXPECT_EQ(IBM60.BlockOrders, TRaidBlockOrders{rboLeftSynchronous});
    EXPECT_EQ(IBM60.BlockSizes, (std::vector<int32_t>{8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576}));
    EXPECT_EQ(IBM60.DefaultBlockSizes, std::vector<int32_t>{131072});
    EXPECT_TRUE(IBM60.ParityGroupOffsets[0]);
    EXPECT_FALSE(Vendors[9].Raids[4].ParityGroupOffsets[0]) << "RAID 10 of the family has none";
    // Entry 7 is Dell, whose default of 65536 differs from the 131072 of IBM's RAID 60 row above,
    // so a default can depend on the vendor.
    EXPECT_EQ(Vendors[7].Raids[0].DefaultBlockSizes, std::vector<int32_t>{65536}) << "Dell";
}

// The position in the list is the enumerator's value, so the order of Names has to follow the
// enumeration. Value 0 is the unknown vendor with an empty name.
TEST_F(RaidAutodetectTest, VendorNames)
{
    const std::vector<std::string> Names{"",
                                         "3Ware",
                                         "Adaptec",
                                         "Apple",
                                         "Areca",
                                         "Dawicontrol",
                                         "DDF",
                                         "Dell",
                                         "Fujitsu",
                                         "HP",
                                         "IBM",
                                         "Intel",
                                         "Linux",
                                         "LSI Logic",
                                         "NEC",
                                         "NVidia",
                                         "Oracle",
                                         "Panasonic",
                                         "Promise Technology",
                                         "Silicon Image",
                                         "Unraid OS",
                                         "VIA",
                                         "GEOM Vinum",
                                         "VMware",
                                         "Microsoft",
                                         "ZFS"};
    // Catches a change in the number of vendors up to rmZFS before the loop runs. With the 26
    // names here, rmZFS must have the value 25.
    ASSERT_EQ(Names.size(), size_t(rmZFS) + 1);
    for (size_t I = 0; I < Names.size(); ++I)
        EXPECT_EQ(RaidAutodetect->GetName(static_cast<TRaidManufacturer>(I)), Names[I]) << I;
    // A value outside the enumeration gives an empty text and must not index past the name table.
    EXPECT_EQ(RaidAutodetect->GetName(static_cast<TRaidManufacturer>(200)), "");
    // Drive captions name the vendor through the drive list's hook.
    ASSERT_TRUE(Drives->RaidAutodetectHooks.GetName);
    // Goes through the hook and not through the object, so it also proves that the engine's set-up
    // connected the two.
    EXPECT_EQ(Drives->RaidAutodetectHooks.GetName(rmWindows), "Microsoft");
}

// The identifier is 16 bytes read as four 32-bit words, each in the given byte order. The tests
// start at offset 1, which shows that the position need not be aligned.
TEST_F(RaidAutodetectTest, IdentifierTextIsFourWords)
{
    const TBytes Bytes{0xAA, 0x01, 0x23, 0xAB, 0xCD, 0x45, 0x67, 0x89, 0xEF, 0x00,
                       0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x10, 0x20, 0x30};
    // From offset 1 the first word's bytes are 01 23 AB CD, printed as 0123abcd in big-endian
    // order and as cdab2301 in little-endian order. The order of the words themselves does not
    // change.
    EXPECT_EQ(TRaidAutodetect::IdentifierText(Bytes, 1, boBigEndian), "0123abcd-456789ef-00000000-ffffff7f");
    EXPECT_EQ(TRaidAutodetect::IdentifierText(Bytes, 1, boLittleEndian), "cdab2301-ef896745-00000000-7fffffff");
    // Words past the buffer read as zeros.
    EXPECT_EQ(TRaidAutodetect::IdentifierText(Bytes, 12, boBigEndian), "00ffffff-7f102030-00000000-00000000");
}

// ---------------------------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------------------------

// Readers that log their calls and find what the test says, each a layout named after its slot.
class RaidDriverTest : public RaidAutodetectTest
{
protected:
    // Fills all reader slots with fakes. Slots in AFinding append one layout and return true, the
    // others return false. With AUndetected the layout lacks a block order its level needs, so it
    // counts as incomplete.
    void FillReaders(const std::set<size_t>& AFinding, bool AUndetected = false)
    {
        FCalls.clear();
        for (size_t I = 0; I < TRaidAutodetect::cReaderCount; ++I) {
            // The set is captured by value, since the reader lives on after the caller's argument
            // is gone. The captured fixture gives access to the call log and the member drive.
            RaidAutodetect->Readers[I] = [this, I, AFinding, AUndetected](TDrives&, TRaidsInfo& ARaidsInfo,
                                                                          int32_t ADriveNumber) {
                // Logged before the decision, so readers that find nothing appear in the log too.
                FCalls.push_back({I, ADriveNumber});
                if (AFinding.count(I) == 0)
                    return false;
                TRaidInfo Info;
                Raid->ClearInfo(Info);
                // The vendor is the slot number plus one and need not fit the reader's name: slot
                // 2 gives value 3, rmApple, while slot 8, the Linux reader, gives value 9, rmHP.
                // Slot 12 is set to rmDDF explicitly.
                Info.Manufacturer = I == TRaidAutodetect::rsDetectDDF ? rmDDF : static_cast<TRaidManufacturer>(I + 1);
                // RAID 1 is complete without a block order, while RAID 5 with rboNone is not. This
                // one field therefore decides whether the layout has undetected parts.
                Info.RaidType = AUndetected ? rt5 : rt1;
                Info.BlockOrder = rboNone;
                Info.Name = "slot " + std::to_string(I);
                // Both disks point at the same drive, which is enough for a layout that is listed
                // but never read. Their 16 MiB equal the 32768 sectors of the drive AddMemberDrive
                // makes.
                for (int32_t D = 0; D < 2; ++D)
                    Info.Disks.push_back({false, FMember, 0, 16 * cMiB});
                // The extra arguments come back as fields of the engineer item. Their values are
                // made up, so a test can recognise each of them and tell a mix-up of two fields.
                RaidAutodetect->AppendLayout(ARaidsInfo, Info, "word " + std::to_string(I), boBigEndian, "v", "7", 3);
                return true;
            };
        }
    }
    // Reduces the log to the slots in calling order, so one comparison covers both which readers
    // ran and in what order.
    std::vector<size_t> CalledSlots() const
    {
        std::vector<size_t> Result;
        for (const auto& Call : FCalls)
            Result.push_back(Call.first);
        return Result;
    }
    // A drive the fake arrays name as their members.
    void AddMemberDrive()
    {
        // Must run before FillReaders' fakes are called, because they copy FMember into their
        // layouts. The drive has no file behind it, only a size.
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.Drive = "member";
        Drive.DriveTypes = {dtPhysical};
        Drive.BytesPerSector = cSector;
        Drive.SectorsCount = 32768;
        FMember = Drives->Add(Drive, false);
    }
    // Slot and drive number of each call since the last FillReaders.
    std::vector<std::pair<size_t, int32_t>> FCalls;
    // Stays 0 in tests that do not call AddMemberDrive.
    int32_t FMember = 0;
};

TEST_F(RaidDriverTest, FullRunCallsEveryReaderAndTheScanLast)
{
    // Slots 0 to 12 in order: a full run calls every reader whatever the others found.
    std::vector<size_t> Thirteen;
    for (size_t I = 0; I < TRaidAutodetect::cReaderCount; ++I)
        Thirteen.push_back(I);
    struct TCase
    {
        std::set<size_t> Finding;
        bool Result;
        std::vector<size_t> Calls;
        std::vector<std::string> Names;
    };
    // The scan runs after other finds too (it passes over their members, see the DDF tests).
    const TCase Cases[] = {
        {{}, false, Thirteen, {}},
        {{TRaidAutodetect::rsDetectDDF}, true, Thirteen, {"slot 12"}},
        {{TRaidAutodetect::rsDetectLinux, TRaidAutodetect::rsDetectDDF}, true, Thirteen, {"slot 8", "slot 12"}},
        {{TRaidAutodetect::rsDetect3Ware, TRaidAutodetect::rsDetectWindows}, true, Thirteen, {"slot 0", "slot 11"}},
        {{TRaidAutodetect::rsDetectIntel, TRaidAutodetect::rsDetectLinux, TRaidAutodetect::rsDetectVinum},
         true,
         Thirteen,
         {"slot 7", "slot 8", "slot 9"}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Names.size());
        FillReaders(Case.Finding);
        // The list goes in with a blank layout already in it. A detection that only appended would
        // return one name too many, so this checks that old content is dropped.
        TRaidsInfo Found{TRaidInfo()};
        EXPECT_EQ(RaidAutodetect->DetectRaids(*Drives, Found, false, -1), Case.Result);
        EXPECT_EQ(CalledSlots(), Case.Calls);
        std::vector<std::string> Names;
        for (const TRaidInfo& Info : Found)
            Names.push_back(Info.Name);
        EXPECT_EQ(Names, Case.Names) << "the list starts empty and keeps the readers' order";
        // The drive number is handed to the readers unchanged. Here it is -1, the value used for
        // looking at all drives.
        for (const auto& Call : FCalls)
            EXPECT_EQ(Call.second, -1);
    }
}

// The first find ends the run, so the readers after it are not called. If HP in slot 6 and DDF in
// slot 12 would both find something, the calls are 0 to 6 and DDF stays unasked.
TEST_F(RaidDriverTest, StopAtFirstEndsWithTheFirstFind)
{
    struct TCase
    {
        std::set<size_t> Finding;
        bool Result;
        std::vector<size_t> Calls;
    };
    const TCase Cases[] = {
        {{TRaidAutodetect::rsDetect3Ware, TRaidAutodetect::rsDetectLinux}, true, {0}},
        {{TRaidAutodetect::rsDetectHP, TRaidAutodetect::rsDetectDDF}, true, {0, 1, 2, 3, 4, 5, 6}},
        {{TRaidAutodetect::rsDetectDDF}, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {{}, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Calls.size());
        FillReaders(Case.Finding);
        TRaidsInfo Found;
        EXPECT_EQ(RaidAutodetect->DetectRaids(*Drives, Found, true, 5), Case.Result);
        EXPECT_EQ(CalledSlots(), Case.Calls);
        // No drive with number 5 exists. The fakes only log the number, so this shows that it is
        // passed through as given.
        for (const auto& Call : FCalls)
            EXPECT_EQ(Call.second, 5);
        EXPECT_TRUE(RaidAutodetect->FillEngineerInfo()) << "a stop-at-first run keeps collecting";
    }
}

// A reader that fails (an allocation that could not be had, a library that threw) costs only the
// arrays it was reading: the readers after it still look, and the failure is noted, so that the
// listing is not taken for whole.
TEST_F(RaidDriverTest, AFailingReaderCostsOnlyItsOwnArrays)
{
    std::vector<size_t> Thirteen;
    for (size_t I = 0; I < TRaidAutodetect::cReaderCount; ++I)
        Thirteen.push_back(I);
    // The first reader, one before the arrays' readers, and the scan that comes last (it fails
    // after it appended its array, which stays).
    for (const size_t Failing :
         {TRaidAutodetect::rsDetect3Ware, TRaidAutodetect::rsDetectIntel, TRaidAutodetect::rsDetectDDF}) {
        SCOPED_TRACE(Failing);
        // Three slots find something in each pass. Two of the failing slots are not among them, so
        // the wrapped reader does nothing before it throws, while for DDF it appends its layout
        // first.
        FillReaders({TRaidAutodetect::rsDetectLinux, TRaidAutodetect::rsDetectWindows, TRaidAutodetect::rsDetectDDF});
        // A copy of the fake, since its slot is overwritten next. The wrapper refers to this
        // local, so it may run only within this pass; FillReaders replaces it at the start of the
        // next one.
        const TRaidAutodetect::TMetadataReader Finding = RaidAutodetect->Readers[Failing];
        RaidAutodetect->Readers[Failing] = [&Finding](TDrives& ADrives, TRaidsInfo& ARaidsInfo,
                                                      int32_t ADriveNumber) -> bool {
            // The layout is appended before the exception, which models a reader that fails
            // halfway. What it had listed by then must survive, as slot 12 in the expected names
            // shows.
            Finding(ADrives, ARaidsInfo, ADriveNumber);
            throw std::bad_alloc();
        };
        // The counter keeps running through the test, so the check below compares it with the
        // value before the run and not with a fixed number.
        const int64_t Failures = AnalyseFailureCount();
        TRaidsInfo Found;
        EXPECT_TRUE(RaidAutodetect->DetectRaids(*Drives, Found, false, -1));
        EXPECT_EQ(CalledSlots(), Thirteen) << "the readers after the failing one still ran";
        std::vector<std::string> Names;
        for (const TRaidInfo& Info : Found)
            Names.push_back(Info.Name);
        EXPECT_EQ(Names, (std::vector<std::string>{"slot 8", "slot 11", "slot 12"}));
        EXPECT_EQ(AnalyseFailureCount(), Failures + 1) << "the failure is noted";
    }
}

// Follows the detection's records through a whole life cycle: a full run collects engineer items
// and then closes the collection, later runs add drives and vendors but no items, and Clear opens
// it again.
TEST_F(RaidDriverTest, AutodetectAddsArraysVendorsAndEngineerItemsOnce)
{
    AddMemberDrive();
    FillReaders({TRaidAutodetect::rsDetectApple, TRaidAutodetect::rsDetectLinux});
    RaidAutodetect->Autodetect(*Drives, false);
    std::vector<int32_t> Arrays = AutodetectedArrays();
    ASSERT_EQ(Arrays.size(), 2u);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Arrays[0])].RaidInfo.Name, "slot 2");
    EXPECT_EQ(Drives->List[static_cast<size_t>(Arrays[1])].RaidInfo.Name, "slot 8");
    // The vendors come from the fakes' slot numbers: slot 2 gives rmApple and slot 8 gives rmHP.
    EXPECT_EQ(RaidAutodetect->AutodetectedVendors(), (TRaidManufacturers{rmApple, rmHP}));
    ASSERT_EQ(RaidAutodetect->EngineerItems().size(), 2u);
    // A copy and not a reference, because it is still used after Clear has emptied the list it
    // came from.
    const TRaidAutodetect::TEngineerItem Item = RaidAutodetect->EngineerItems()[1];
    EXPECT_EQ(Item.ReceivedFunction, "word 8");
    EXPECT_EQ(Item.ByteOrder, boBigEndian);
    EXPECT_EQ(Item.Version, "v");
    EXPECT_EQ(Item.OndiskRaidType, "7");
    EXPECT_EQ(Item.OndiskBlockOrder, 3);
    EXPECT_EQ(Item.RaidInfo.Name, "slot 8");
    // The full run has closed the collection. The runs that stop at the first find, in the test
    // before, leave it open.
    EXPECT_FALSE(RaidAutodetect->FillEngineerInfo());

    // A second run adds the arrays again, but no engineer items; the vendors stay.
    RaidAutodetect->Autodetect(*Drives, false);
    // Running twice without ClearDrives lists the arrays twice, so a caller that wants a fresh
    // listing has to clear the old one first.
    EXPECT_EQ(AutodetectedArrays().size(), 4u);
    EXPECT_EQ(RaidAutodetect->EngineerItems().size(), 2u);
    EXPECT_EQ(RaidAutodetect->AutodetectedVendors(), (TRaidManufacturers{rmApple, rmHP}));
    // Nor does a layer that records its own array after the full run; its vendor counts.
    TRaidFound Other;
    Other.Info.Manufacturer = rmWindows;
    RaidAutodetect->AddAutodetected(Other, Item);
    EXPECT_EQ(RaidAutodetect->EngineerItems().size(), 2u);
    EXPECT_TRUE(RaidAutodetect->AutodetectedVendors().Contains(rmWindows));

    // ClearDrives removes the autodetected arrays and nothing else; Clear opens a new pass.
    RaidAutodetect->ClearDrives();
    EXPECT_TRUE(AutodetectedArrays().empty());
    EXPECT_EQ(Drives->Count(), 1) << "the member drive stays";
    // A second call with no autodetected arrays left must change nothing, in particular not take
    // the member drive.
    RaidAutodetect->ClearDrives();
    EXPECT_EQ(Drives->Count(), 1);
    RaidAutodetect->Clear();
    EXPECT_TRUE(RaidAutodetect->AutodetectedVendors().Empty());
    EXPECT_TRUE(RaidAutodetect->EngineerItems().empty());
    EXPECT_TRUE(RaidAutodetect->FillEngineerInfo());
    // The same call that added no item before Clear adds one now, so it was the closed collection
    // that held it back and not the content of the item.
    RaidAutodetect->AddAutodetected(Other, Item);
    EXPECT_EQ(RaidAutodetect->EngineerItems().size(), 1u);
}

TEST_F(RaidDriverTest, NothingFoundAddsNothing)
{
    AddMemberDrive();
    FillReaders({});
    RaidAutodetect->Autodetect(*Drives, false);
    EXPECT_EQ(Drives->Count(), 1);
    EXPECT_TRUE(RaidAutodetect->AutodetectedVendors().Empty());
    EXPECT_TRUE(RaidAutodetect->EngineerItems().empty());
    EXPECT_FALSE(RaidAutodetect->DisksHaveServiceInfo({}));
    // The count is that of the single Autodetect run above. Had DisksHaveServiceInfo asked the
    // readers for its empty list, the log would be longer.
    EXPECT_TRUE(FCalls.size() == TRaidAutodetect::cReaderCount) << "an empty list reads no drive";
}

// A layout that needs completing by the user is still listed, but its content cannot be read yet,
// so no volumes are looked for in it.
TEST_F(RaidDriverTest, LayoutWithUndetectedFieldsIsAddedWithoutVolumes)
{
    AddMemberDrive();
    FillReaders({TRaidAutodetect::rsDetectLinux}, true);
    RaidAutodetect->Autodetect(*Drives, false);
    const std::vector<int32_t> Arrays = AutodetectedArrays();
    ASSERT_EQ(Arrays.size(), 1u);
    EXPECT_TRUE(Raid->HasUndetectedFields(Drives->List[static_cast<size_t>(Arrays[0])].RaidInfo));
    EXPECT_TRUE(Drives->List[static_cast<size_t>(Arrays[0])].Volumes.empty());
    // The member drive and the array. A volume would have been a third entry in the list.
    EXPECT_EQ(Drives->Count(), 2);
}

// Calls the detection only through the hooks the drive list holds, as the enumeration does, to
// prove that they are connected to the right methods.
TEST_F(RaidDriverTest, EnumerationRunsTheDetectionPass)
{
    FillReaders({TRaidAutodetect::rsDetectLinux});
    // Puts an item into the collection, so that the effect of the Clear hook can be seen.
    RaidAutodetect->AddAutodetected(TRaidFound(), TRaidAutodetect::TEngineerItem());
    // Each hook is checked before its use, since calling an empty std::function throws and would
    // hide which one is missing.
    ASSERT_TRUE(Drives->ContainerPasses[cpRaidAutodetect]);
    ASSERT_TRUE(Drives->RaidAutodetectHooks.Clear);
    Drives->RaidAutodetectHooks.Clear();
    EXPECT_TRUE(RaidAutodetect->EngineerItems().empty());
    Drives->ContainerPasses[cpRaidAutodetect](*Drives, false);
    EXPECT_EQ(AutodetectedArrays().size(), 1u);
    ASSERT_TRUE(Drives->MountHooks.DisksHaveServiceInfo[slRaidAutodetect]);
    // The fake Linux reader reports a find for any drive number, so the answer shows that the hook
    // reaches the readers.
    EXPECT_TRUE(Drives->MountHooks.DisksHaveServiceInfo[slRaidAutodetect]({0}));
}

// ---------------------------------------------------------------------------------------------
// Linux md: every level and layout in four versions, checked by mdadm and read back
// ---------------------------------------------------------------------------------------------

struct TMdCase
{
    const char* Name;
    const char* Mode; // of the member maker
    int32_t Level;
    // Text because it goes into the command line as it stands. It may be decimal or start with 0x,
    // and the test reads it back with the base taken from the prefix.
    const char* Layout;
    int32_t Members;
    // The type the engine reports, which can differ from md's level. RAID 5 with parity-first or
    // parity-last keeps parity on one disk and is expected as rt4, and raid10 is rt10 or rt1e
    // depending on copies and members.
    TRaidType Type;
    // Stays rboNone where the type needs no order, as for RAID 0 or mirrors, and also for the two
    // layouts the engine cannot read.
    TRaidBlockOrder Order = rboNone;
    // Expected value of ParityQAbsoluteDiskNumbers. It is true for the three ddf layouts, 8, 9 and
    // 10.
    bool Absolute = false;
    // 0 means that all members form one group, so the test then expects the member count. Only the
    // raid10 of four members with two near copies sets it, to 2.
    int32_t DisksInGroup = 0;
    // The level as mdadm names it, which follows the superblock and not the engine's type:
    // parity-first is raid5 here although Type is rt4.
    const char* MdLevel = "";
    const char* MdLayout = ""; // mdadm's name; empty when it prints none
    // False for raid1 and linear: the superblock then gets chunk size 0, and mdadm is expected to
    // print no chunk line.
    bool Striped = true;
    bool Readable = true; // the engine has the layout's order
};

// The test framework finds this overload through the argument's namespace and uses it in failure
// messages. Without it a case would be shown as raw bytes.
void PrintTo(const TMdCase& ACase, std::ostream* AStream)
{
    *AStream << ACase.Name;
}

// clang-format off
const TMdCase cMdCases[] = {
    {.Name = "raid0", .Mode = "md:0:0", .Level = 0, .Layout = "0", .Members = 3, .Type = rt0, .MdLevel = "raid0"},
    {.Name = "raid1", .Mode = "md:1:0", .Level = 1, .Layout = "0", .Members = 2, .Type = rt1, .MdLevel = "raid1", .Striped = false},
    {.Name = "raid4", .Mode = "md:4:0", .Level = 4, .Layout = "0", .Members = 4, .Type = rt4, .Order = rboRightParity, .MdLevel = "raid4"},
    {.Name = "raid5_0", .Mode = "md:5:0", .Level = 5, .Layout = "0", .Members = 4, .Type = rt5, .Order = rboLeftAsynchronous, .MdLevel = "raid5", .MdLayout = "left-asymmetric"},
    {.Name = "raid5_1", .Mode = "md:5:1", .Level = 5, .Layout = "1", .Members = 4, .Type = rt5, .Order = rboRightAsynchronous, .MdLevel = "raid5", .MdLayout = "right-asymmetric"},
    {.Name = "raid5_2", .Mode = "md:5:2", .Level = 5, .Layout = "2", .Members = 4, .Type = rt5, .Order = rboLeftSynchronous, .MdLevel = "raid5", .MdLayout = "left-symmetric"},
    {.Name = "raid5_3", .Mode = "md:5:3", .Level = 5, .Layout = "3", .Members = 4, .Type = rt5, .Order = rboRightSynchronous, .MdLevel = "raid5", .MdLayout = "right-symmetric"},
    {.Name = "raid5_4", .Mode = "md:5:4", .Level = 5, .Layout = "4", .Members = 4, .Type = rt4, .Order = rboLeftParity, .MdLevel = "raid5", .MdLayout = "parity-first"},
    {.Name = "raid5_5", .Mode = "md:5:5", .Level = 5, .Layout = "5", .Members = 4, .Type = rt4, .Order = rboRightParity, .MdLevel = "raid5", .MdLayout = "parity-last"},
    {.Name = "raid6_0", .Mode = "md:6:0", .Level = 6, .Layout = "0", .Members = 5, .Type = rt6, .Order = rboLeftAsynchronousP_Q, .MdLevel = "raid6", .MdLayout = "left-asymmetric"},
    {.Name = "raid6_1", .Mode = "md:6:1", .Level = 6, .Layout = "1", .Members = 5, .Type = rt6, .Order = rboRightAsynchronous, .MdLevel = "raid6", .MdLayout = "right-asymmetric"},
    {.Name = "raid6_2", .Mode = "md:6:2", .Level = 6, .Layout = "2", .Members = 5, .Type = rt6, .Order = rboLeftSynchronousP_Q, .MdLevel = "raid6", .MdLayout = "left-symmetric"},
    {.Name = "raid6_3", .Mode = "md:6:3", .Level = 6, .Layout = "3", .Members = 5, .Type = rt6, .Order = rboRightSynchronous, .MdLevel = "raid6", .MdLayout = "right-symmetric"},
    {.Name = "raid6_4", .Mode = "md:6:4", .Level = 6, .Layout = "4", .Members = 5, .Type = rt6, .MdLevel = "raid6", .MdLayout = "parity-first", .Readable = false},
    {.Name = "raid6_5", .Mode = "md:6:5", .Level = 6, .Layout = "5", .Members = 5, .Type = rt6, .MdLevel = "raid6", .MdLayout = "parity-last", .Readable = false},
    {.Name = "raid6_8", .Mode = "md:6:8", .Level = 6, .Layout = "8", .Members = 5, .Type = rt6, .Order = rboRightAsynchronous, .Absolute = true, .MdLevel = "raid6", .MdLayout = "ddf-zero-restart"},
    {.Name = "raid6_9", .Mode = "md:6:9", .Level = 6, .Layout = "9", .Members = 5, .Type = rt6, .Order = rboLeftAsynchronous, .Absolute = true, .MdLevel = "raid6", .MdLayout = "ddf-N-restart"},
    {.Name = "raid6_10", .Mode = "md:6:10", .Level = 6, .Layout = "10", .Members = 5, .Type = rt6, .Order = rboLeftSynchronousQP, .Absolute = true, .MdLevel = "raid6", .MdLayout = "ddf-N-continue"},
    {.Name = "raid6_16", .Mode = "md:6:16", .Level = 6, .Layout = "16", .Members = 5, .Type = rt6, .Order = rboLeftAsynchronous_QRight, .MdLevel = "raid6", .MdLayout = "left-asymmetric-6"},
    {.Name = "raid6_17", .Mode = "md:6:17", .Level = 6, .Layout = "17", .Members = 5, .Type = rt6, .Order = rboRightAsynchronous_QRight, .MdLevel = "raid6", .MdLayout = "right-asymmetric-6"},
    {.Name = "raid6_18", .Mode = "md:6:18", .Level = 6, .Layout = "18", .Members = 5, .Type = rt6, .Order = rboLeftSynchronous_QRight, .MdLevel = "raid6", .MdLayout = "left-symmetric-6"},
    {.Name = "raid6_19", .Mode = "md:6:19", .Level = 6, .Layout = "19", .Members = 5, .Type = rt6, .Order = rboRightSynchronous_QRight, .MdLevel = "raid6", .MdLayout = "right-symmetric-6"},
    {.Name = "raid6_20", .Mode = "md:6:20", .Level = 6, .Layout = "20", .Members = 5, .Type = rt6, .Order = rboPLeft_QRight, .MdLevel = "raid6", .MdLayout = "parity-first-6"},
    {.Name = "raid10_n2_4", .Mode = "md:10:n2", .Level = 10, .Layout = "0x102", .Members = 4, .Type = rt10, .DisksInGroup = 2, .MdLevel = "raid10", .MdLayout = "near=2"},
    {.Name = "raid10_n2_6", .Mode = "md:10:n2", .Level = 10, .Layout = "0x102", .Members = 6, .Type = rt1e, .Order = rboNear, .MdLevel = "raid10", .MdLayout = "near=2"},
    {.Name = "raid10_f2", .Mode = "md:10:f2", .Level = 10, .Layout = "0x201", .Members = 4, .Type = rt1e, .Order = rboFar, .MdLevel = "raid10", .MdLayout = "far=2"},
    {.Name = "raid10_o2", .Mode = "md:10:o2", .Level = 10, .Layout = "0x10201", .Members = 3, .Type = rt1e, .Order = rboInterleaved, .MdLevel = "raid10", .MdLayout = "offset=2"},
    {.Name = "linear", .Mode = "md:-1:0", .Level = -1, .Layout = "0", .Members = 2, .Type = rtJbod, .MdLevel = "linear", .Striped = false},
};
// clang-format on

const char* const cMdVersions[] = {"0.90", "1.0", "1.1", "1.2"};

// Runs with one entry of cMdCases per test. The four versions are a loop inside the test, so
// cutting the members is done once for all of them.
class LinuxMdTest : public RaidAutodetectTest, public ::testing::WithParamInterface<TMdCase>
{};

// The members of each level and layout, cut from the disk image, get superblocks of every
// version; mdadm confirms each superblock, and the array the detection assembles from the
// members (mounted in a shuffled order) agrees with it field by field and reads back the image.
TEST_P(LinuxMdTest, AssemblesWhatMdadmSees)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("mdadm");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    const TMdCase& Case = GetParam();
    const std::filesystem::path Work = Folder(Case.Name);
    // The members hold pure data without any metadata. Each version below wraps the same cuts, and
    // its output files carry the version in their names.
    ASSERT_EQ(CutMembers(Image, Work, Case.Mode, Case.Members), "");
    const TBytes Expected = ReadWhole(Image);
    const int32_t Chunk = Case.Striped ? cChunk : 0;

    for (size_t V = 0; V < std::size(cMdVersions); ++V) {
        const std::string Version = cMdVersions[V];
        SCOPED_TRACE(Version);
        Restart();
        // For raid5_2 in version 1.2 the line starts with "1.2 5 2 65536 4", which is version,
        // level, layout, chunk and member count, followed by the output prefix and one entry per
        // member.
        std::string Arguments = Version + " " + std::to_string(Case.Level) + " " + Case.Layout + " " +
                                std::to_string(Chunk) + " " + std::to_string(Case.Members) + " " +
                                Quoted(Work / (Version + "."));
        std::vector<std::filesystem::path> Files;
        for (int32_t M = 0; M < Case.Members; ++M) {
            // The number after the colon is the member's role. The output files are numbered by
            // their position in the list, here the same number.
            Arguments += " " + Quoted(Work / ("m_" + std::to_string(M) + ".img")) + ":" + std::to_string(M);
            Files.push_back(Work / (Version + "." + std::to_string(M) + ".img"));
        }
        ASSERT_EQ(WrapMembers(Arguments), "");

        // Indexed by role and kept for later: the detected disks are compared with these fields
        // after the mount, though they were mounted in another order.
        std::vector<std::map<std::string, std::string>> Seen;
        for (int32_t M = 0; M < Case.Members; ++M) {
            SCOPED_TRACE(M);
            Seen.push_back(Examine(Files[static_cast<size_t>(M)]));
            const auto& Fields = Seen.back();
            // Without a superblock the remaining checks would each fail with an empty value, so
            // the test stops here with one clear message.
            ASSERT_NE(Fields.count("Checksum"), 0u) << "mdadm found no superblock";
            EXPECT_NE(Value(Fields, "Checksum").find("correct"), std::string::npos) << Value(Fields, "Checksum");
            EXPECT_EQ(Value(Fields, "Raid Level"), Case.MdLevel);
            EXPECT_EQ(FirstNumber(Value(Fields, "Raid Devices")), Case.Members);
            EXPECT_EQ(Value(Fields, "Layout"), Case.MdLayout);
            EXPECT_EQ(Value(Fields, "Chunk Size"), Case.Striped ? "64K" : "");
            if (Version == "0.90") {
                // The row begins with device number, major, minor and raid device. The fourth
                // column is the role. The -1 defaults make a missing row fail the comparison.
                std::istringstream This(Value(Fields, "this"));
                int32_t Number = -1, Major = -1, Minor = -1, RaidDevice = -1;
                This >> Number >> Major >> Minor >> RaidDevice;
                EXPECT_EQ(RaidDevice, M);
            } else {
                EXPECT_EQ(Value(Fields, "Device Role"), "Active device " + std::to_string(M));
                // Version 1.0 keeps its data at 0, which mdadm does not print.
                EXPECT_EQ(Value(Fields, "Data Offset"), Version == "1.0" ? "" : "2048 sectors");
            }
        }

        // Mounted in a shuffled order: rotated by the version, then reversed.
        std::vector<size_t> Order(static_cast<size_t>(Case.Members));
        // With four members and the first version, V is 0: the rotation gives 1 2 3 0 and the
        // reversal 0 3 2 1. The last version gives 3 2 1 0, so the versions see different mount
        // orders.
        for (size_t I = 0; I < Order.size(); ++I)
            Order[I] = (I + V + 1) % Order.size();
        std::reverse(Order.begin(), Order.end());
        std::vector<std::filesystem::path> Shuffled;
        for (size_t I : Order)
            Shuffled.push_back(Files[I]);
        const std::vector<int32_t> Mounted = MountFiles(Shuffled);
        // Turns the mount order around: Order[I] is the member mounted at place I, so its drive is
        // Mounted[I]. With the order 0 3 2 1, member 3 has drive Mounted[1].
        std::vector<int32_t> DriveOf(Order.size(), -1);
        for (size_t I = 0; I < Order.size(); ++I)
            DriveOf[Order[I]] = Mounted[I];

        const std::vector<int32_t> Arrays = AutodetectedArrays();
        ASSERT_EQ(Arrays.size(), 1u) << "one array from the members";
        const TDriveInfo& Array = Drives->List[static_cast<size_t>(Arrays[0])];
        const TRaidInfo& Info = Array.RaidInfo;
        EXPECT_EQ(Info.Manufacturer, rmLinux);
        EXPECT_EQ(Info.RaidType, Case.Type);
        EXPECT_EQ(Info.BlockOrder, Case.Order);
        EXPECT_EQ(Info.ParityQAbsoluteDiskNumbers, Case.Absolute);
        EXPECT_EQ(Info.BlockSize, Chunk);
        EXPECT_EQ(Info.DisksInGroup, Case.DisksInGroup > 0 ? Case.DisksInGroup : Case.Members);
        // All members are present and up to date, so nothing has to be rebuilt.
        EXPECT_EQ(Info.Status, rsGood);
        // A 0.90 superblock has no field for a name. In the other versions the name is the one the
        // superblock script writes.
        EXPECT_EQ(Info.Name, Version == "0.90" ? "" : "lab:r");
        ASSERT_EQ(Info.Disks.size(), static_cast<size_t>(Case.Members));
        for (int32_t M = 0; M < Case.Members; ++M) {
            SCOPED_TRACE(M);
            const TRaidDisk& Disk = Info.Disks[static_cast<size_t>(M)];
            const auto& Fields = Seen[static_cast<size_t>(M)];
            EXPECT_EQ(Disk.DriveNumber, DriveOf[static_cast<size_t>(M)]);
            EXPECT_EQ(Disk.Offset, Version == "1.1" || Version == "1.2" ? cDataOffset : 0);
            // The expected size is taken from mdadm's text, whose unit depends on the version: KiB
            // for 0.90 and sectors for the others. For instance, 21888 KiB and 43776 sectors are
            // both 22413312 bytes.
            int64_t Size = -1;
            if (Fields.count("Used Dev Size") != 0)
                Size = FirstNumber(Value(Fields, "Used Dev Size")) * (Version == "0.90" ? 1024 : cSector);
            else if (Fields.count("Avail Dev Size") != 0)
                Size = FirstNumber(Value(Fields, "Avail Dev Size")) * cSector;
            else // 0.90 striped and linear members: the data before the superblock
                Size = static_cast<int64_t>(std::filesystem::file_size(Work / ("m_" + std::to_string(M) + ".img")));
            EXPECT_EQ(Disk.Size, Size);
        }
        // mdadm does not print this line for every level, so the check depends on it. The value is
        // in KiB in all versions.
        if (Seen[0].count("Array Size") != 0) {
            EXPECT_EQ(Raid->GetSize(Info), FirstNumber(Value(Seen[0], "Array Size")) * 1024);
            EXPECT_EQ(Info.Size, Raid->GetSize(Info));
        }

        // The source image has two partitions, starting at sectors 2048 and 51200, and the array
        // shows them as volumes once its order is known. A layout the engine cannot read gets
        // none.
        ASSERT_EQ(Array.Volumes.size(), Case.Readable ? 2u : 0u);
        if (Case.Readable) {
            EXPECT_EQ(Drives->List[static_cast<size_t>(Array.Volumes[0])].FirstSector, 2048);
            EXPECT_EQ(Drives->List[static_cast<size_t>(Array.Volumes[1])].FirstSector, 51200);
            // The strongest check of the layout: a wrong order, chunk size or data offset would
            // move blocks and make some sector differ from the source image.
            EXPECT_EQ(CompareArray(Arrays[0], Expected), "");
        } else {
            EXPECT_TRUE(Raid->HasUndetectedFields(Info));
        }
        ASSERT_FALSE(RaidAutodetect->EngineerItems().empty());
        const TRaidAutodetect::TEngineerItem& Item = RaidAutodetect->EngineerItems().back();
        EXPECT_EQ(Item.ReceivedFunction, "Linux");
        EXPECT_EQ(Item.ByteOrder, boLittleEndian);
        EXPECT_EQ(Item.Version, "");
        EXPECT_EQ(Item.OndiskRaidType, std::to_string(Case.Level));
        // The item keeps the low byte of md's layout number. Layout 18 stays 18, while raid10's
        // 0x102 becomes 2 and 0x10201 becomes 1.
        EXPECT_EQ(Item.OndiskBlockOrder, static_cast<int32_t>(std::stoul(Case.Layout, nullptr, 0) & 0xFF));
        EXPECT_TRUE(RaidAutodetect->AutodetectedVendors().Contains(rmLinux));

        // Reading is finished before the files of this version are deleted. Deleting them in each
        // pass limits the disk space to one version's copies plus the cut members.
        General->CloseReadSectorInfo();
        for (const std::filesystem::path& File : Files)
            std::filesystem::remove(File);
    }
    std::error_code Ignored;
    // Removes the cuts now and not only at the end of the fixture, which will find the folder gone
    // and ignore that.
    std::filesystem::remove_all(Work, Ignored);
}

// The case name becomes part of the test name, where only letters, digits and underscores are
// allowed. Names in the table must therefore be unique and avoid md's own hyphens.
INSTANTIATE_TEST_SUITE_P(Levels, LinuxMdTest, ::testing::ValuesIn(cMdCases),
                         [](const ::testing::TestParamInfo<TMdCase>& AInfo) { return std::string(AInfo.param.Name); });

// ---------------------------------------------------------------------------------------------
// Linux md: where members lie, replaced and stale members, byte orders and damage
// ---------------------------------------------------------------------------------------------

// RAID 5 left-symmetric of four members cut from the disk image, wrapped as each test asks.
class LinuxMdSetTest : public RaidAutodetectTest
{
protected:
    // Cuts AMode's members into a fresh folder; False (with the test failed or skipped) when the
    // tools or the image are missing.
    void Cut(const char* AName, const char* AMode = "md:5:2", int32_t AMembers = 4)
    {
        // A skip or a failed assertion in here leaves only this method and not the test that
        // called it. That is why each caller checks FReady and returns by itself. On a CI machine
        // a missing tool is a failure, so the tests cannot drop out unnoticed.
        if (FindTool("python3").empty() || FindTool("mdadm").empty()) {
            if (IsCI())
                FAIL() << "missing tool: python3 or mdadm";
            GTEST_SKIP() << "missing tool: python3 or mdadm";
        }
        const TFixtureImage Image = FindFixtureImage("raid-source");
        if (!Image.SkipReason.empty())
            GTEST_SKIP() << "fixture image raid-source skipped: " << Image.SkipReason;
        ASSERT_EQ(Image.Error, "");
        FWork = Folder(AName);
        // The source image is kept in memory as the expected content of each array built from its
        // members.
        FImage = ReadWhole(Image.Image);
        ASSERT_EQ(CutMembers(Image.Image, FWork, AMode, AMembers), "");
        // Set last, so it is true only when the tools, the image and the cut members are all
        // there.
        FReady = true;
    }
    // Quoted for the command line. The callers append a colon and the role, and where needed the
    // device number and the event count.
    std::string Member(int32_t AIndex) const { return Quoted(FWork / ("m_" + std::to_string(AIndex) + ".img")); }
    // The path of a wrapped member, not quoted. AIndex is the member's position in the script's
    // arguments, which is its role only when no member was left out.
    std::filesystem::path Out(const std::string& APrefix, int32_t AIndex) const
    {
        return FWork / (APrefix + std::to_string(AIndex) + ".img");
    }
    // The single autodetected array, or -1 (with a failure) when there is not exactly one.
    int32_t OneArray() const
    {
        // The failure recorded here does not end the calling test, so each caller must check for a
        // result of at least 0 before using it as an index.
        const std::vector<int32_t> Arrays = AutodetectedArrays();
        EXPECT_EQ(Arrays.size(), 1u);
        return Arrays.size() == 1 ? Arrays[0] : -1;
    }
    // The argument must be a valid drive number, so a result of OneArray is checked first.
    const TRaidInfo& InfoOf(int32_t ADrive) const { return Drives->List[static_cast<size_t>(ADrive)].RaidInfo; }

    std::filesystem::path FWork;
    TBytes FImage;
    bool FReady = false;
};

// A member inside a GPT partition at sector 2048 starts its data there (plus md's data offset);
// where the whole disk's end window sees the partition's superblock again, the partition's
// reading wins and one array results.
TEST_F(LinuxMdSetTest, MembersInsidePartitions)
{
    Cut("partitions");
    if (!FReady)
        return;
    VELMORA_NEED_TOOL("sgdisk");
    for (const std::string Version : {"0.90", "1.0", "1.2"}) {
        SCOPED_TRACE(Version);
        Restart();
        ASSERT_EQ(WrapMembers("--gpt --gpt-tail 34 " + Version + " 5 2 65536 4 " +
                              Quoted(FWork / ("g" + Version + ".")) + " " + Member(0) + ":0 " + Member(1) + ":1 " +
                              Member(2) + ":2 " + Member(3) + ":3"),
                  "");
        std::vector<std::filesystem::path> Files;
        // The files are mounted from role 3 down to role 0, which is why role M is found in
        // Mounted[3 - M] below.
        for (int32_t M = 3; M >= 0; --M)
            Files.push_back(Out("g" + Version + ".", M));
        const std::vector<int32_t> Mounted = MountFiles(Files);
        const int32_t Array = OneArray();
        ASSERT_GE(Array, 0);
        const TRaidInfo& Info = InfoOf(Array);
        ASSERT_EQ(Info.Disks.size(), 4u);
        for (int32_t M = 0; M < 4; ++M) {
            EXPECT_EQ(Info.Disks[static_cast<size_t>(M)].DriveNumber, Mounted[static_cast<size_t>(3 - M)]);
            // The partition starts at 2048 * 512 = 1048576 bytes. Version 1.2 adds its data offset
            // of the same size, which gives 2097152, while 0.90 and 1.0 keep their data at the
            // partition's start.
            EXPECT_EQ(Info.Disks[static_cast<size_t>(M)].Offset, 2048 * cSector + (Version == "1.2" ? cDataOffset : 0));
            // The size is the same in all three versions: the space before the partition and
            // behind the data must not be counted.
            EXPECT_EQ(Info.Disks[static_cast<size_t>(M)].Size, 43776 * cSector);
        }
        EXPECT_EQ(Drives->List[static_cast<size_t>(Array)].Volumes.size(), 2u);
        EXPECT_EQ(CompareArray(Array, FImage), "");
        General->CloseReadSectorInfo();
    }
}

// A 4096-byte-sector disk: the partition's start is in the disk's sectors, md's data offset in
// 512-byte units.
TEST_F(LinuxMdSetTest, LargeSectorsConvertTheUnits)
{
    VELMORA_NEED_TOOL("python3");
    const std::filesystem::path Work = Folder("large-sectors");
    // A mirror of two members of which only role 0 is written, with 4 MiB of zeros as its data.
    // One file is enough to check the units.
    ASSERT_EQ(WrapMembers("--data-size 4194304 1.2 1 0 0 2 " + Quoted(Work / "l.") + " zeros:0"), "");
    const std::filesystem::path Disk = Work / "disk.img";
    {
        const TBytes Member = ReadWhole(Work / "l.0.img");
        std::ofstream Out(Disk, std::ios::binary);
        // 256 sectors of 4096 bytes are 1048576 bytes. The gap before the member reads as zeros,
        // so the file itself holds no partition table. The inner block closes the stream before
        // the file's size is taken.
        Out.seekp(256 * 4096);
        Out.write(reinterpret_cast<const char*>(Member.data()), static_cast<std::streamsize>(Member.size()));
    }
    const int64_t Bytes = static_cast<int64_t>(std::filesystem::file_size(Disk));
    ASSERT_TRUE(Drives->RegisterImagePath(Disk.string()));
    // The drive is described by hand to give it 4096-byte sectors, and its sector count is in
    // those units as well.
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    Drive.Drive = Disk.string();
    Drive.DriveTypes = {dtPhysical};
    Drive.BytesPerSector = 4096;
    Drive.SectorsCount = Bytes / 4096;
    const int32_t Number = Drives->Add(Drive, false);
    TPhysicalDrive Physical;
    Physical.Drive = Disk.string();
    Physical.BytesPerSector = 4096;
    Physical.DiskSize = Bytes;
    TVolume Partition;
    // The partition is known to the detection through this entry. Start and length are counted in
    // the disk's own sectors, so the length is the file's size in sectors minus 256.
    Partition.StartingSector = 256;
    Partition.SectorCount = static_cast<uint64_t>(Bytes / 4096 - 256);
    Physical.Volumes.push_back(Partition);
    Drives->FPhysicalDrives.push_back(Physical);

    TRaidsInfo Found;
    ASSERT_TRUE(RaidAutodetect->DetectLinux(*Drives, Found, -1));
    ASSERT_EQ(Found.size(), 1u);
    ASSERT_EQ(Found[0].Disks.size(), 2u);
    EXPECT_EQ(Found[0].Disks[0].DriveNumber, Number);
    // Both parts are 1048576 bytes, which makes 2097152. Counting the start in 512-byte sectors
    // would give only 131072 for it, and counting the data offset in 4096-byte sectors would give
    // 8388608.
    EXPECT_EQ(Found[0].Disks[0].Offset, 256 * 4096 + cDataOffset);
    EXPECT_EQ(Found[0].Disks[0].Size, 4194304);
    // The second member was never written, so its place is kept with drive number -1, and the
    // mirror can still be read from the first.
    EXPECT_EQ(Found[0].Disks[1].DriveNumber, -1);
    EXPECT_EQ(Found[0].Status, rsRecoverable);
}

// A replaced disk keeps its role under a new device number: 0.90 number 4 in raid_disk 1, 1.2
// device 5 in role 1 (and device 1 in role 3, one event behind, which md still assembles).
TEST_F(LinuxMdSetTest, ReplacedDisksTakeTheirRoles)
{
    Cut("replaced");
    if (!FReady)
        return;
    struct TCase
    {
        const char* Version;
        std::string Members;
        int32_t ReplacedFile;
        const char* ReplacedSays;
    };
    // The parts after a member are role, device number and event count. In the second case member
    // 1 is role 1 with device number 5, and member 3 is role 3 with device number 1 and 9 events.
    const TCase Cases[] = {
        {"0.90", Member(0) + ":0 " + Member(1) + ":1:4 " + Member(2) + ":2 " + Member(3) + ":3", 1, "4 7 4 1"},
        {"1.2", Member(0) + ":0 " + Member(1) + ":1:5 " + Member(2) + ":2 " + Member(3) + ":3:1:9", 1,
         "Active device 1"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Version);
        Restart();
        const std::string Prefix = std::string("r") + Case.Version + ".";
        ASSERT_EQ(
            WrapMembers(std::string(Case.Version) + " 5 2 65536 4 " + Quoted(FWork / Prefix) + " " + Case.Members), "");
        const auto Fields = Examine(Out(Prefix, Case.ReplacedFile));
        // The 0.90 row's columns, single-spaced.
        std::istringstream Row(std::string(Case.Version) == "0.90" ? Value(Fields, "this")
                                                                   : Value(Fields, "Device Role"));
        // mdadm pads its columns with spaces. Joining the words with single spaces lets the
        // expected text be written plainly.
        std::string Says, Word;
        while (Row >> Word)
            Says += (Says.empty() ? "" : " ") + Word;
        // Compares the start only, since the 0.90 row goes on with the device's state after the
        // role.
        EXPECT_EQ(Says.rfind(Case.ReplacedSays, 0), 0u) << Says;
        EXPECT_NE(Value(Fields, "Checksum").find("correct"), std::string::npos);
        if (std::string(Case.Version) == "1.2") {
            EXPECT_EQ(Value(Examine(Out(Prefix, 3)), "Events"), "9");
        }
        // The mount order is 3, 1, 0, 2, so role 0 has drive Mounted[2] and role 2 has drive
        // Mounted[3]. Sorting by mount order or device number would put the disks in wrong places.
        const std::vector<int32_t> Mounted =
            MountFiles({Out(Prefix, 3), Out(Prefix, 1), Out(Prefix, 0), Out(Prefix, 2)});
        const int32_t Array = OneArray();
        ASSERT_GE(Array, 0);
        const TRaidInfo& Info = InfoOf(Array);
        ASSERT_EQ(Info.Disks.size(), 4u);
        EXPECT_EQ(Info.Disks[0].DriveNumber, Mounted[2]);
        EXPECT_EQ(Info.Disks[1].DriveNumber, Mounted[1]);
        EXPECT_EQ(Info.Disks[2].DriveNumber, Mounted[3]);
        EXPECT_EQ(Info.Disks[3].DriveNumber, Mounted[0]);
        EXPECT_EQ(Info.Status, rsGood);
        EXPECT_EQ(CompareArray(Array, FImage), "");
        General->CloseReadSectorInfo();
    }
}

// A member that dropped out (events 8 against 10) holds old data, here zeros: the array takes
// its place as missing and rebuilds it, whichever member is read first.
TEST_F(LinuxMdSetTest, StaleMemberIsRebuilt)
{
    Cut("stale");
    if (!FReady)
        return;
    // The stale member is made of zeros and must be as long as the real cuts, so its size is taken
    // from the member it stands in for.
    const int64_t Bytes = static_cast<int64_t>(std::filesystem::file_size(FWork / "m_2.img"));
    for (const std::string Version : {"0.90", "1.2"}) {
        SCOPED_TRACE(Version);
        Restart();
        const std::string Prefix = "s" + Version + ".";
        // The entry zeros:2::8 means role 2, no device number of its own, and 8 events.
        ASSERT_EQ(WrapMembers("--data-size " + std::to_string(Bytes) + " " + Version + " 5 2 65536 4 " +
                              Quoted(FWork / Prefix) + " " + Member(0) + ":0 " + Member(1) + ":1 zeros:2::8 " +
                              Member(3) + ":3"),
                  "");
        EXPECT_EQ(Value(Examine(Out(Prefix, 2)), "Events"), "8");
        // The stale member is mounted first, so its lower event count must lose although it is
        // read before the current ones.
        const std::vector<int32_t> Mounted =
            MountFiles({Out(Prefix, 2), Out(Prefix, 0), Out(Prefix, 1), Out(Prefix, 3)});
        const int32_t Array = OneArray();
        ASSERT_GE(Array, 0);
        const TRaidInfo& Info = InfoOf(Array);
        ASSERT_EQ(Info.Disks.size(), 4u);
        EXPECT_EQ(Info.Disks[0].DriveNumber, Mounted[1]);
        EXPECT_EQ(Info.Disks[2].DriveNumber, -1) << "the stale member is left out";
        // RAID 5 can do without one member, so the array is recoverable and not broken.
        EXPECT_EQ(Info.Status, rsRecoverable);
        // The zeros of the stale member would show up as differing sectors. Agreement with the
        // image proves that the missing column is computed from the other three.
        EXPECT_EQ(CompareArray(Array, FImage), "");
        General->CloseReadSectorInfo();
    }
}

// md raid6 ddf-N-continue with two members missing: Q weighs each column by its number.
TEST_F(LinuxMdSetTest, DdfLayoutWithTwoMembersMissing)
{
    Cut("ddf", "md:6:10", 5);
    if (!FReady)
        return;
    // Roles 1 and 3 are left out. The output files are numbered by position, so d.0, d.1 and d.2
    // hold the roles 0, 2 and 4.
    ASSERT_EQ(WrapMembers("1.2 6 10 65536 5 " + Quoted(FWork / "d.") + " " + Member(0) + ":0 " + Member(2) + ":2 " +
                          Member(4) + ":4"),
              "");
    EXPECT_EQ(Value(Examine(Out("d.", 1)), "Layout"), "ddf-N-continue");
    // Mounted in the order d.2, d.0, d.1, so role 4 has Mounted[0], role 0 has Mounted[1] and role
    // 2 has Mounted[2].
    const std::vector<int32_t> Mounted = MountFiles({Out("d.", 2), Out("d.", 0), Out("d.", 1)});
    const int32_t Array = OneArray();
    ASSERT_GE(Array, 0);
    const TRaidInfo& Info = InfoOf(Array);
    ASSERT_EQ(Info.Disks.size(), 5u);
    EXPECT_EQ(Info.Disks[0].DriveNumber, Mounted[1]);
    EXPECT_EQ(Info.Disks[1].DriveNumber, -1);
    EXPECT_EQ(Info.Disks[2].DriveNumber, Mounted[2]);
    EXPECT_EQ(Info.Disks[3].DriveNumber, -1);
    EXPECT_EQ(Info.Disks[4].DriveNumber, Mounted[0]);
    EXPECT_EQ(Info.Status, rsRecoverable);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Array)].Volumes.size(), 2u);
    // With two columns missing, P alone is not enough where both are data. The image comes back
    // only if Q is evaluated with the column numbers this layout uses.
    EXPECT_EQ(CompareArray(Array, FImage), "");
}

// The same superblocks written big-endian decode to the same layout; the engineer item names the
// byte order.
TEST_F(RaidAutodetectTest, BigEndianSuperblocksDecodeAlike)
{
    VELMORA_NEED_TOOL("python3");
    const std::filesystem::path Work = Folder("byte-orders");
    for (const std::string Version : {"0.90", "1.2"}) {
        SCOPED_TRACE(Version);
        std::vector<TRaidInfo> Layouts;
        for (const bool BigEndian : {false, true}) {
            Restart();
            const std::string Prefix = Version + (BigEndian ? "be." : "le.");
            // RAID 6 with layout 18 and a chunk of 128 KiB. Role 3 is missing and role 1 has
            // device number 7, so roles, gaps and numbers are decoded in both byte orders.
            ASSERT_EQ(WrapMembers(std::string(BigEndian ? "--big-endian " : "") + "--data-size 8388608 " + Version +
                                  " 6 18 131072 5 " + Quoted(Work / Prefix) + " zeros:0 zeros:1:7 zeros:2 zeros:4"),
                      "");
            std::vector<std::filesystem::path> Files;
            for (int32_t M = 0; M < 4; ++M)
                Files.push_back(Work / (Prefix + std::to_string(M) + ".img"));
            MountFiles(Files);
            const std::vector<int32_t> Arrays = AutodetectedArrays();
            ASSERT_EQ(Arrays.size(), 1u);
            // A copy, since the next pass restarts the engine and the drive list with it.
            Layouts.push_back(Drives->List[static_cast<size_t>(Arrays[0])].RaidInfo);
            ASSERT_EQ(RaidAutodetect->EngineerItems().size(), 1u);
            EXPECT_EQ(RaidAutodetect->EngineerItems()[0].ByteOrder, BigEndian ? boBigEndian : boLittleEndian);
            EXPECT_EQ(RaidAutodetect->EngineerItems()[0].OndiskRaidType, "6");
            EXPECT_EQ(RaidAutodetect->EngineerItems()[0].OndiskBlockOrder, 18);
            General->CloseReadSectorInfo();
        }
        ASSERT_EQ(Layouts.size(), 2u);
        const TRaidInfo& LE = Layouts[0];
        EXPECT_EQ(LE.RaidType, rt6);
        EXPECT_EQ(LE.BlockOrder, rboLeftSynchronous_QRight);
        EXPECT_EQ(LE.BlockSize, 131072);
        ASSERT_EQ(LE.Disks.size(), 5u);
        EXPECT_EQ(LE.Disks[3].DriveNumber, -1);
        EXPECT_EQ(LE.Disks[1].Size, 8388608);
        EXPECT_EQ(LE.Status, rsRecoverable);
        // The files are mounted in the same order into a fresh engine each time, so the drive
        // numbers agree as well and the whole layouts can be compared.
        EXPECT_TRUE(Raid->Same(LE, Layouts[1])) << "big-endian differs";
        EXPECT_EQ(LE.Size, Layouts[1].Size);
    }
}

// DisksHaveServiceInfo reads the drives in the given order and stops at the first that carries
// metadata; the reads are counted by the device.
TEST_F(RaidAutodetectTest, ServiceInfoStopsAtTheFirstDriveWithMetadata)
{
    VELMORA_NEED_TOOL("python3");
    const std::filesystem::path Work = Folder("service-info");
    ASSERT_EQ(WrapMembers("--data-size 4194304 1.2 1 0 0 2 " + Quoted(Work / "a.") + " zeros:0 zeros:1"), "");
    const std::filesystem::path Plain = Work / "plain.img";
    {
        std::ofstream Out(Plain, std::ios::binary);
    }
    // Growing the empty file gives 4 MiB of zeros, a drive without any metadata.
    std::filesystem::resize_file(Plain, 4 * cMiB);
    // Mounted one by one without detection, so no array exists when the question is asked and the
    // last checks can prove that asking adds none.
    const int32_t P = MountQuietly(Plain);
    const int32_t A = MountQuietly(Work / "a.0.img");
    const int32_t B = MountQuietly(Work / "a.1.img");
    ASSERT_GE(P, 0);
    ASSERT_GE(A, 0);
    ASSERT_GE(B, 0);
    std::map<std::string, int32_t> Reads;
    // The hook counts reads by file name. It refers to the local map, which is why the fixture
    // removes the hooks first in its teardown.
    General->SetDeviceHooks({.OnOpen = {}, .OnRead = [&Reads](const std::string& APath, int64_t, int64_t) {
                                 ++Reads[std::filesystem::path(APath).filename().string()];
                                 return true;
                             }});
    struct TCase
    {
        std::vector<int32_t> Numbers;
        bool Result;
        std::set<std::string> Read;
    };
    // In the second case the plain drive and a.1.img are read, and the answer is known before
    // a.0.img is reached. A plain drive alone is read and gives false.
    const TCase Cases[] = {
        {{A, B}, true, {"a.0.img"}},
        {{P, B, A}, true, {"plain.img", "a.1.img"}},
        {{P}, false, {"plain.img"}},
        {{}, false, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Numbers.size());
        Reads.clear();
        // Each case starts with an empty count and closed reads, so that what the case before had
        // opened does not affect which files are seen.
        General->CloseReadSectorInfo();
        EXPECT_EQ(RaidAutodetect->DisksHaveServiceInfo(Case.Numbers), Case.Result);
        // Only the names are compared, because the number of reads per drive is a detail of the
        // readers.
        std::set<std::string> Read;
        for (const auto& Entry : Reads)
            Read.insert(Entry.first);
        EXPECT_EQ(Read, Case.Read);
    }
    EXPECT_TRUE(AutodetectedArrays().empty()) << "the question adds no drive";
    EXPECT_TRUE(RaidAutodetect->AutodetectedVendors().Empty());
}

// Damaged superblocks: absurd member counts, a chunk of three sectors, a role past the window, a
// member cut inside its superblock. Each gives a neutral result.
TEST_F(RaidAutodetectTest, DamagedSuperblocksGiveNeutralResults)
{
    VELMORA_NEED_TOOL("python3");
    const std::filesystem::path Work = Folder("damage");
    struct TCase
    {
        const char* Name;
        std::string Arguments;
        int32_t Arrays;
        // -1 stands for a block size that could not be determined.
        int32_t BlockSize = 0;
        int32_t Present = 0;
        int64_t CutAt = -1; // bytes the first member keeps
    };
    // Counts of 0xFFFFFFFF members give no array at all. A chunk of 1536 bytes is three sectors
    // and not a usable size, so the array is listed with an undetermined block size and all four
    // members present.
    const TCase Cases[] = {
        {"disks-1.2", "1.2 5 2 65536 0xFFFFFFFF", 0},
        {"disks-0.90", "0.90 5 2 65536 0xFFFFFFFF", 0},
        {"chunk-1.2", "1.2 5 2 1536 4", 1, -1, 4},
        {"chunk-0.90", "0.90 5 2 1536 4", 1, -1, 4},
        // Device 200's entry lies past the window after a 1.2 superblock: the device number
        // stands for the role, and a role beyond the members is a spare.
        {"role-past-window", "--max-dev 256 1.2 5 2 65536 4", 1, 65536, 3},
        // Cut 100 bytes into the 1.2 superblock, and 1 KiB into the 0.90 one: that member is not
        // read, the others assemble.
        {"cut-1.2", "1.2 5 2 65536 4", 1, 65536, 3, 4096 + 100},
        {"cut-0.90", "0.90 5 2 65536 4", 1, 65536, 3, 4194304 + 1024},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Restart();
        const std::string Prefix = std::string(Case.Name) + ".";
        // The third part is the device number, so the last member has role 3 but device number 200
        // in that case. It ends up missing, which leaves three present members.
        const std::string Last = std::string(Case.Name) == "role-past-window" ? " zeros:3:200" : " zeros:3";
        ASSERT_EQ(WrapMembers("--data-size 4194304 " + Case.Arguments + " " + Quoted(Work / Prefix) +
                              " zeros:0 zeros:1 zeros:2" + Last),
                  "");
        std::vector<std::filesystem::path> Files;
        for (int32_t M = 0; M < 4; ++M)
            Files.push_back(Work / (Prefix + std::to_string(M) + ".img"));
        // The cut comes after the superblocks are written and before the mount. A 1.2 superblock
        // starts at byte 4096, so the first member ends at byte 4196, inside it.
        if (Case.CutAt >= 0)
            std::filesystem::resize_file(Files[0], static_cast<uintmax_t>(Case.CutAt));
        MountFiles(Files);
        const std::vector<int32_t> Arrays = AutodetectedArrays();
        ASSERT_EQ(Arrays.size(), static_cast<size_t>(Case.Arrays));
        // Skips the closing of the reads at the end of the pass, which the teardown in the next
        // Restart or at the end of the test makes up for.
        if (Case.Arrays == 0)
            continue;
        const TDriveInfo& Array = Drives->List[static_cast<size_t>(Arrays[0])];
        EXPECT_EQ(Array.RaidInfo.BlockSize, Case.BlockSize);
        ASSERT_EQ(Array.RaidInfo.Disks.size(), 4u);
        // The list keeps a place for each of the four members, so presence is counted by drive
        // number, which is negative for a missing one.
        EXPECT_EQ(std::count_if(Array.RaidInfo.Disks.begin(), Array.RaidInfo.Disks.end(),
                                [](const TRaidDisk& ADisk) { return ADisk.DriveNumber >= 0; }),
                  Case.Present);
        if (Case.BlockSize < 0) {
            EXPECT_TRUE(Raid->HasUndetectedFields(Array.RaidInfo));
            EXPECT_TRUE(Array.Volumes.empty()) << "a layout to complete has no volumes";
        }
        General->CloseReadSectorInfo();
    }
}

// Random bytes behind the md signature, at every place a superblock is looked for, in both byte
// orders and both versions: the reader answers without faults and never sizes anything by them.
TEST_F(RaidAutodetectTest, RandomSuperblocksAreHarmless)
{
    const std::filesystem::path Work = Folder("random");
    const std::filesystem::path File = Work / "random.img";
    constexpr int64_t cBytes = 2 * cMiB;
    {
        std::ofstream Out(File, std::ios::binary);
    }
    std::filesystem::resize_file(File, cBytes);
    // Mounted once while the file is all zeros. The rounds then change the file underneath and run
    // the detection on this one drive.
    const int32_t Number = MountQuietly(File);
    ASSERT_GE(Number, 0);
    // The fixed seed makes each run use the same bytes, so a failing round can be repeated by its
    // number.
    std::mt19937 Random(15);
    // Two places at the start and three near the end of the file. With 2097152 bytes the last
    // three are 2031616, 2088960 and 2096640.
    const int64_t Places[] = {0, 4096, cBytes - 65536, cBytes - 8192, cBytes - 512};
    for (int32_t Round = 0; Round < 400; ++Round) {
        SCOPED_TRACE(Round);
        const int64_t Place = Places[Round % 5];
        // The byte order changes every five rounds, after each place has had its turn. Ten rounds
        // thus cover each place in both orders, and 400 rounds do so 40 times with new bytes.
        const bool BigEndian = (Round / 5) % 2 == 1;
        // The buffer is cut at the end of the file: at the last place only 512 bytes fit. Writing
        // more would make the file grow and move the places counted from its end.
        TBytes Bytes(static_cast<size_t>(std::min<int64_t>(4096, cBytes - Place)));
        for (uint8_t& Byte : Bytes)
            Byte = static_cast<uint8_t>(Random());
        // Writes a 32-bit value in the round's byte order and drops what lies past the buffer. In
        // big-endian order the signature starts with the byte A9, in little-endian order with FC.
        const auto Put = [&](size_t AOffset, uint32_t AValue) {
            for (size_t K = 0; K < 4 && AOffset + K < Bytes.size(); ++K)
                Bytes[AOffset + K] = static_cast<uint8_t>(BigEndian ? AValue >> (24 - 8 * K) : AValue >> (8 * K));
        };
        Put(0, 0xA92B4EFC);
        // Half the rounds keep the version and the member counts small, so that the later fields
        // are read too.
        if (Round % 2 == 0) {
            // Rounds divisible by four write 0 here and the other even rounds write 1, so both
            // versions get their share. Odd rounds leave all fields but the signature random.
            Put(4, Round % 4 == 0 ? 0 : 1);
            Put(40, Random() % 30);
            Put(92, Random() % 8);
            Put(220, Random() % 300);
            Put(3984, 6);
        }
        WriteAt(File, Place, Bytes);
        TRaidsInfo Found;
        // The return value is not checked, since random bytes may happen to describe an array.
        // What matters is that the call returns and that the layouts it lists are within bounds.
        RaidAutodetect->DetectRaids(*Drives, Found, false, Number);
        for (const TRaidInfo& Info : Found) {
            EXPECT_LE(Info.Disks.size(), 1920u);
            for (const TRaidDisk& Disk : Info.Disks) {
                // Offsets and sizes are read from random 32-bit and 64-bit fields, so an unchecked
                // sum or conversion could turn negative.
                EXPECT_GE(Disk.Offset, 0);
                EXPECT_GE(Disk.Size, 0);
            }
        }
        // Zeros go back over the same range, so that the next round, which writes elsewhere, finds
        // its own superblock and no leftovers.
        WriteAt(File, Place, TBytes(Bytes.size(), 0));
    }
}
} // namespace
