// Tests of the ZIP writer over the recovery volume (FAT32 by mkfs.vfat and mcopy), checked with
// unzip, zipinfo and 7-Zip, and against mcopy's copy of the same files: every compression method,
// the AES-256 password archive, 1 MiB volumes that concatenate to one archive, names unique without
// regard to case (the dialog offering no Replace), Cancel in that dialog and during compression
// leaving no file, and an entry whose data cannot be read reported as incomplete.
#include "uZIPProgress.h"

#include "RecoveryTestSupport.h"
#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <fstream>
#include <sstream>

namespace {

std::string Quoted(const std::string& AText)
{
    std::string Result = "'";
    for (char C : AText)
        Result += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Result + "'";
}

std::set<std::string> Lines(const std::string& AText)
{
    std::set<std::string> Result;
    std::istringstream Stream(AText);
    std::string Line;
    while (std::getline(Stream, Line))
        if (!Line.empty())
            Result.insert(Line);
    return Result;
}

std::set<std::string> Lowered(const std::set<std::string>& ASet)
{
    std::set<std::string> Result;
    for (const std::string& Item : ASet)
        Result.insert(QString::fromStdString(Item).toLower().toStdString());
    return Result;
}

std::map<std::string, std::string> Lowered(const std::map<std::string, std::string>& AMap)
{
    std::map<std::string, std::string> Result;
    for (const auto& [Key, Value] : AMap)
        Result[QString::fromStdString(Key).toLower().toStdString()] = Value;
    return Result;
}

std::set<std::string> FilesIn(const std::filesystem::path& AFolder)
{
    std::set<std::string> Result;
    for (const auto& Entry : std::filesystem::directory_iterator(AFolder))
        Result.insert(Entry.path().filename().string());
    return Result;
}

class TZIPProgressTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        MasterRecoveryFolders = true;
        MasterRecoveryReplaceSymbols = false;
        ContinueRecovery = true;
    }

    // The volume's times are those of UTC, as its maker wrote them.
    TScopedTimeZone FZone{"UTC0"};

    // The recovery volume, analysed, and the copy mcopy made of its files (once per test).
    bool Prepare()
    {
        const TFixtureImage Fixture = FindFixtureImage("recovery-fat32");
        if (!Fixture.SkipReason.empty() || !Fixture.Error.empty()) {
            FSkip = Fixture.SkipReason + Fixture.Error;
            return false;
        }
        FImage = Fixture.Image;
        FDrive = MountAndAnalyse(FImage);
        return FDrive >= 0;
    }

    std::map<std::string, std::string> McopySums()
    {
        const std::filesystem::path Copy = FFolder.Path() / "mcopy";
        std::filesystem::create_directories(Copy);
        EXPECT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 TZ=UTC mcopy -s -m -n -i " + Quoted(FImage.string()) +
                             " ::/docs ::/other ::/big " + Quoted(Copy.string()) + " >/dev/null 2>&1"),
                  0);
        // (8.3 names come out with an upper-case base where mcopy's copy has them lower case.)
        return Lowered(Sha256Below(Copy));
    }

    TRecoveryOutcome Write(const TRecoveryFiles& AFiles, const std::string& AName, const std::string& APassword,
                           TZIPCompressionMethod AMethod, int64_t AVolumeSize)
    {
        ContinueRecovery = true;
        FWriter.Recovery(AFiles, (FFolder.Path() / AName).string(), APassword, AMethod, AVolumeSize);
        return FWriter.Outcome();
    }

    TTempDir FFolder;
    TZIPProgress FWriter;
    std::filesystem::path FImage;
    int32_t FDrive = -1;
    std::string FSkip;
};

#define PREPARE_OR_SKIP()                                                                                              \
    VELMORA_NEED_TOOL("unzip");                                                                                        \
    VELMORA_NEED_TOOL("7zz");                                                                                          \
    VELMORA_NEED_TOOL("mcopy");                                                                                        \
    if (!Prepare()) {                                                                                                  \
        if (!FSkip.empty())                                                                                            \
            GTEST_SKIP() << FSkip;                                                                                     \
        FAIL() << "the recovery volume was not analysed";                                                              \
    }

} // namespace

// Store, Fast, Normal and Best: the archives pass unzip's and 7-Zip's tests, list "/" paths, keep
// the times, and unpack to what mcopy copies.
TEST_F(TZIPProgressTest, EveryMethodWritesAnArchiveTheReadersAccept)
{
    PREPARE_OR_SKIP();
    const std::map<std::string, std::string> Expected = McopySums();
    ASSERT_EQ(Expected.size(), 8u);
    const TRecoveryFiles Forest = FoundForest(FDrive, false);
    struct TCase
    {
        const char* Name;
        TZIPCompressionMethod Method;
        const char* SevenZipMethod;
    };
    const TCase Cases[] = {{"Store", cmStore, "Method = Store"},
                           {"Fast", cmFast, "Method = Deflate"},
                           {"Normal", cmNormal, "Method = Deflate"},
                           {"Best", cmBest, "Method = Deflate"}};
    std::map<std::string, int64_t> Sizes;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Archive = (FFolder.Path() / (std::string(Case.Name) + ".zip")).string();
        const TRecoveryOutcome Outcome = Write(Forest, std::string(Case.Name) + ".zip", "", Case.Method, 0);
        EXPECT_TRUE(Outcome.FullSuccess()) << Outcome.Error;
        EXPECT_EQ(Outcome.Written, 8);
        EXPECT_EQ(FWriter.ArchiveFiles(), std::vector<std::string>{Archive});
        EXPECT_EQ(RunCommand("unzip -tq " + Quoted(Archive) + " >/dev/null"), 0);
        EXPECT_EQ(RunCommand("7zz t " + Quoted(Archive) + " >/dev/null"), 0);
        std::string Listing;
        ASSERT_EQ(RunCommand("zipinfo -1 " + Quoted(Archive), &Listing), 0);
        EXPECT_EQ(Lowered(Lines(Listing)),
                  (std::set<std::string>{"docs/", "docs/a.txt", "docs/notes", "docs/.profile", "docs/report.txt",
                                         "docs/archive.tar.gz", "other/", "other/report.txt", "big/", "big/r1.bin",
                                         "big/seq.txt"}));
        std::string Technical;
        ASSERT_EQ(RunCommand("7zz l -slt " + Quoted(Archive) + " | grep -i -A12 'Path = big/seq.txt'", &Technical), 0);
        EXPECT_NE(Technical.find(Case.SevenZipMethod), std::string::npos) << Technical;
        Sizes[Case.Name] = static_cast<int64_t>(std::filesystem::file_size(Archive));
        const std::filesystem::path Out = FFolder.Path() / (std::string(Case.Name) + "-out");
        ASSERT_EQ(RunCommand("unzip -q " + Quoted(Archive) + " -d " + Quoted(Out.string())), 0);
        EXPECT_EQ(Lowered(Sha256Below(Out)), Expected);
        std::string Times;
        std::string CopyTimes;
        ASSERT_EQ(RunCommand("cd " + Quoted(Out.string()) + " && find . -type f -printf '%T@ %s\\n' | sort", &Times),
                  0);
        ASSERT_EQ(RunCommand("cd " + Quoted((FFolder.Path() / "mcopy").string()) +
                                 " && find . -type f -printf '%T@ %s\\n' | sort",
                             &CopyTimes),
                  0);
        EXPECT_EQ(Times, CopyTimes) << "the modification times are kept";
    }
    EXPECT_LT(Sizes["Best"], Sizes["Store"]);
    EXPECT_LE(Sizes["Best"], Sizes["Fast"]);
}

// A password gives WinZip AES-256, which 7-Zip opens with that password only.
TEST_F(TZIPProgressTest, APasswordGivesAnAES256ArchiveThatOpensWithItOnly)
{
    PREPARE_OR_SKIP();
    const TRecoveryOutcome Outcome = Write(FoundForest(FDrive, false), "aes.zip", "S3cret", cmNormal, 0);
    ASSERT_TRUE(Outcome.FullSuccess()) << Outcome.Error;
    const std::string Archive = (FFolder.Path() / "aes.zip").string();
    std::string Technical;
    ASSERT_EQ(RunCommand("7zz l -slt -pS3cret " + Quoted(Archive), &Technical), 0);
    EXPECT_NE(Technical.find("Method = AES-256 Deflate"), std::string::npos) << Technical;
    EXPECT_EQ(Technical.find("ZipCrypto"), std::string::npos) << Technical;
    EXPECT_EQ(RunCommand("7zz t -pS3cret " + Quoted(Archive) + " >/dev/null"), 0);
    EXPECT_NE(RunCommand("7zz t -pwrong " + Quoted(Archive) + " >/dev/null 2>&1"), 0);
}

// 1 MiB volumes named x.zip.001, .002...: each but the last exactly 1 MiB, concatenated an archive
// that unzip accepts, and a set that 7-Zip reads from its first volume; a size of 0 writes x.zip.
TEST_F(TZIPProgressTest, VolumesOfOneMebibyteJoinToOneArchive)
{
    PREPARE_OR_SKIP();
    const TRecoveryFiles Forest = FoundForest(FDrive, false);
    const TRecoveryOutcome Outcome = Write(Forest, "x.zip", "", cmStore, 1048576);
    ASSERT_TRUE(Outcome.FullSuccess()) << Outcome.Error;
    const std::vector<std::string>& Volumes = FWriter.ArchiveFiles();
    ASSERT_GE(Volumes.size(), 4u) << "more than 4 MiB stored";
    EXPECT_EQ(Volumes[0], (FFolder.Path() / "x.zip.001").string());
    EXPECT_EQ(Volumes[1], (FFolder.Path() / "x.zip.002").string());
    for (size_t I = 0; I < Volumes.size(); ++I) {
        SCOPED_TRACE(Volumes[I]);
        EXPECT_EQ(Volumes[I], TZIPVolumeFiles::VolumeName((FFolder.Path() / "x.zip").string(), int32_t(I) + 1));
        if (I + 1 < Volumes.size()) {
            EXPECT_EQ(std::filesystem::file_size(Volumes[I]), 1048576u);
        }
    }
    const std::string Folder = Quoted(FFolder.Path().string());
    ASSERT_EQ(RunCommand("cd " + Folder + " && cat x.zip.0* > joined.zip"), 0);
    EXPECT_EQ(RunCommand("cd " + Folder + " && unzip -tq joined.zip >/dev/null"), 0);
    EXPECT_EQ(RunCommand("cd " + Folder + " && 7zz t x.zip.001 >/dev/null"), 0);

    const TRecoveryOutcome Single = Write(Forest, "y.zip", "", cmStore, 0);
    ASSERT_TRUE(Single.FullSuccess());
    EXPECT_EQ(FWriter.ArchiveFiles(), std::vector<std::string>{(FFolder.Path() / "y.zip").string()});
}

// Cancel while compressing, and Cancel in the file-exists dialog, leave no file of the archive.
TEST_F(TZIPProgressTest, ACancelledArchiveLeavesNoFile)
{
    PREPARE_OR_SKIP();
    const TRecoveryFiles Forest = FoundForest(FDrive, false);
    for (const int64_t VolumeSize : {int64_t(0), int64_t(1048576)}) {
        SCOPED_TRACE(VolumeSize);
        std::filesystem::remove_all(FFolder.Path());
        std::filesystem::create_directories(FFolder.Path());
        int64_t StoppedAt = -1;
        FWriter.OnPieceWritten = [&](int64_t ADone) {
            // Past the first MiB of big/r1.bin.
            if (ADone >= 2 * 1048576 && StoppedAt < 0) {
                StoppedAt = ADone;
                FWriter.AbortRecovery();
            }
        };
        const TRecoveryOutcome Outcome = Write(Forest, "c.zip", "", cmNormal, VolumeSize);
        FWriter.OnPieceWritten = nullptr;
        EXPECT_GE(StoppedAt, 0);
        EXPECT_TRUE(Outcome.Stopped);
        EXPECT_EQ(Outcome.Written, 0);
        EXPECT_EQ(Outcome.Cancelled, 8);
        EXPECT_TRUE(FilesIn(FFolder.Path()).empty());
        EXPECT_TRUE(FWriter.ArchiveFiles().empty());
    }

    // Without the folder structure docs/report.txt and other/Report.TXT clash; Cancel abandons all.
    MasterRecoveryFolders = false;
    TModalAnswers Script([](QWidget* ADialog) {
        auto* Form = qobject_cast<TfFileExists*>(ADialog);
        if (Form == nullptr)
            return false;
        Form->btnCancel->click();
        return true;
    });
    const TRecoveryOutcome Outcome = Write(Forest, "d.zip", "", cmNormal, 0);
    EXPECT_EQ(Script.Handled(), 1u);
    EXPECT_TRUE(Outcome.Stopped);
    EXPECT_TRUE(FilesIn(FFolder.Path()).empty());
}

// Names inside the archive are unique without regard to case, folders and files apart; the dialog
// offers no Replace and no Resume; Rename All numbers every later clash without asking.
TEST_F(TZIPProgressTest, NamesAreUniqueWithoutRegardToCase)
{
    PREPARE_OR_SKIP();
    MasterRecoveryFolders = false;
    const int32_t Report = FindFound(FDrive, "docs/report.txt");
    const int32_t Upper = FindFound(FDrive, "other/Report.TXT");
    const int32_t Notes = FindFound(FDrive, "docs/notes");
    ASSERT_GE(Report, 0);
    ASSERT_GE(Upper, 0);
    ASSERT_GE(Notes, 0);
    // A folder named like a file: folders and files do not clash.
    const int32_t Other = FindFound(FDrive, "other");
    ASSERT_GE(Other, 0);
    ::Files->List[static_cast<size_t>(Notes)].FileInfo.strName = "OTHER";
    std::vector<std::pair<std::string, std::string>> Asked;
    TModalAnswers Script([&](QWidget* ADialog) {
        auto* Form = qobject_cast<TfFileExists*>(ADialog);
        if (Form == nullptr)
            return false;
        Asked.emplace_back(Form->lblHeading->text().toStdString(), Form->edNewFileName->text().toStdString());
        EXPECT_FALSE(Form->laReplaceOne->isVisible());
        EXPECT_FALSE(Form->laResumeOne->isVisible());
        Form->btnRenameAll->click();
        return true;
    });
    const TRecoveryFiles Forest = {RecoveryEntry(Report), RecoveryEntry(Upper), RecoveryEntry(Report),
                                   RecoveryEntry(Notes)};
    MasterRecoveryFolders = true;
    const TRecoveryFiles WithFolder = {RecoveryEntry(Other, {RecoveryEntry(Upper)}), RecoveryEntry(Notes),
                                       RecoveryEntry(Report)};
    ASSERT_TRUE(Write(WithFolder, "f.zip", "", cmNormal, 0).FullSuccess());
    EXPECT_TRUE(Asked.empty()) << "a folder and a file of one name, and files in other folders, do not clash";
    MasterRecoveryFolders = false;
    const TRecoveryOutcome Outcome = Write(Forest, "g.zip", "", cmNormal, 0);
    ASSERT_TRUE(Outcome.FullSuccess()) << Outcome.Error;
    const std::string Lower = ::Files->List[static_cast<size_t>(Report)].FileInfo.strName;
    const std::string Mixed = ::Files->List[static_cast<size_t>(Upper)].FileInfo.strName;
    ASSERT_EQ(Mixed, "Report.TXT");
    ASSERT_NE(Lower, Mixed);
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0], (std::pair<std::string, std::string>{Mixed, "Report (2).TXT"}));
    std::string Listing;
    ASSERT_EQ(RunCommand("zipinfo -1 " + Quoted((FFolder.Path() / "g.zip").string()), &Listing), 0);
    EXPECT_EQ(Lines(Listing), (std::set<std::string>{Lower, "Report (2).TXT", NumberedName(Lower, 3), "OTHER"}));
}

// Sectors of big/r1.bin that the device refuses: the entry is written to its size with zeros
// there, the archive stays valid, and the entry and the run are reported as incomplete.
TEST_F(TZIPProgressTest, AnEntryThatCannotBeReadIsReportedAsIncomplete)
{
    PREPARE_OR_SKIP();
    const int32_t Big = FindFound(FDrive, "big/r1.bin");
    ASSERT_GE(Big, 0);
    TFileFragments Fragments;
    bool Resident = false;
    General->GetFileFragments(::Files->List[static_cast<size_t>(Big)], Fragments, Resident, -1);
    ASSERT_FALSE(Fragments.empty());
    const int64_t Bad = (Fragments[0].FirstSectorInDrive + 100) * 512;
    const std::string Image = FImage.string();
    TDeviceHooks Hooks;
    Hooks.OnRead = [Bad](const std::string&, int64_t AOffset, int64_t ALength) {
        return !(AOffset <= Bad && Bad < AOffset + ALength);
    };
    General->SetDeviceHooks(Hooks);
    const TRecoveryOutcome Outcome = Write({RecoveryEntry(Big)}, "bad.zip", "", cmStore, 0);
    General->SetDeviceHooks({});
    EXPECT_FALSE(Outcome.FullSuccess());
    EXPECT_EQ(Outcome.Partial, 1);
    EXPECT_EQ(Outcome.Written, 0);
    ASSERT_EQ(Outcome.Failures.size(), 1u);
    EXPECT_EQ(QString::fromStdString(Outcome.Failures[0].Name).toLower(), "r1.bin");
    const std::string Archive = (FFolder.Path() / "bad.zip").string();
    EXPECT_EQ(RunCommand("unzip -tq " + Quoted(Archive) + " >/dev/null"), 0);
    std::string Size;
    ASSERT_EQ(RunCommand("unzip -Z -l " + Quoted(Archive) + " | grep -i r1.bin", &Size), 0);
    EXPECT_NE(Size.find("3145728"), std::string::npos) << Size;
}

// An archive that does not fit on its disk: the run fails with the system's reason and removes
// every volume it wrote.
TEST_F(TZIPProgressTest, AFailedArchiveIsRemovedAndReported)
{
    PREPARE_OR_SKIP();
    const std::filesystem::path Small = FFolder.Path() / "small";
    std::filesystem::create_directories(Small);
    if (RunCommand("mount -t tmpfs -o size=2m tmpfs " + Quoted(Small.string()) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "this machine does not let the test mount a small tmpfs";
    ContinueRecovery = true;
    FWriter.Recovery(FoundForest(FDrive, false), (Small / "x.zip").string(), "", cmStore, 1048576);
    const TRecoveryOutcome Outcome = FWriter.Outcome();
    const std::set<std::string> Left = FilesIn(Small);
    RunCommand("umount -l " + Quoted(Small.string()));
    EXPECT_FALSE(Outcome.FullSuccess());
    EXPECT_EQ(Outcome.Error, ErrorCaption(ENOSPC));
    EXPECT_EQ(Outcome.Written, 0);
    EXPECT_EQ(Outcome.Failed, 8);
    EXPECT_TRUE(Left.empty()) << *Left.begin();
    EXPECT_TRUE(FWriter.ArchiveFiles().empty());
}
