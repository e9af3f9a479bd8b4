// Tests of the save options page's checks: the warning before writing onto the storage files come
// from, decided by device and file (an NTFS image made by mkntfs, its own file system mounted by
// ntfs-3g from the image file and from a loop device of it, against a tmpfs and a folder beside
// the image), one warning when that cannot be told, the space warning, the FAT warning for a file
// above 4 GiB, and the default folder under the user's home.
#include "uSaveOptions.h"

#include "RecoveryTestSupport.h"
#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include <fstream>

namespace {

std::string Quoted(const std::string& AText)
{
    std::string Result = "'";
    for (char C : AText)
        Result += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Result + "'";
}

// A mount for the life of the object: the command that made it and the folder it is on.
class TScopedMount
{
public:
    TScopedMount(const std::filesystem::path& AFolder, const std::string& ACommand) : FFolder(AFolder)
    {
        std::filesystem::create_directories(AFolder);
        FMounted = RunCommand(ACommand + " " + Quoted(AFolder.string()) + " >/dev/null 2>&1") == 0;
    }
    ~TScopedMount()
    {
        if (FMounted)
            RunCommand("umount " + Quoted(FFolder.string()) + " || umount -l " + Quoted(FFolder.string()));
    }
    TScopedMount(const TScopedMount&) = delete;
    TScopedMount& operator=(const TScopedMount&) = delete;
    bool Mounted() const { return FMounted; }

private:
    std::filesystem::path FFolder;
    bool FMounted = false;
};

class TSaveOptionsTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        MasterRecoveryPath.clear();
    }

    // What CanProcess answers for a target, with every warning answered by AAnswer, and the texts
    // of the warnings shown.
    std::pair<bool, std::vector<std::string>> Check(const std::filesystem::path& ATarget, const TRecoveryFiles& AFiles,
                                                    bool AAnswer)
    {
        TfrmSaveOptions Page;
        Page.PrepareInfo(AFiles);
        Page.edPath->setText(QString::fromStdString(ATarget.string()));
        TMessageAnswers Answers({AAnswer, AAnswer, AAnswer});
        const bool Result = Page.CanProcess(AFiles);
        return {Result, Answers.Texts()};
    }
};

} // namespace

TEST_F(TSaveOptionsTest, TheSourceWarningComesByDeviceAndFile)
{
    VELMORA_NEED_TOOL("mkntfs");
    VELMORA_NEED_TOOL("ntfs-3g");
    TTempDir Folder;
    const std::filesystem::path Image = Folder.Path() / "source.img";
    ASSERT_EQ(RunCommand("truncate -s 16M " + Quoted(Image.string()) + " && mkntfs -F -q -f -L SRC " +
                         Quoted(Image.string()) + " >/dev/null 2>&1"),
              0);
    const int32_t Drive = MountAndAnalyse(Image);
    ASSERT_GE(Drive, 0);
    int32_t Found = -1;
    for (size_t I = 0; I < ::Files->List.size() && Found < 0; ++I)
        if (::Files->List[I].FileInfo.aDriveNumber == Drive)
            Found = static_cast<int32_t>(I);
    ASSERT_GE(Found, 0) << ::Files->List.size() << " entries, drive " << Drive;
    const TRecoveryFiles Files = {RecoveryEntry(Found)};
    // (The message box shows the line break as "\n".)
    const std::string Warning = Lang::e_Message[2] + "\n" + Lang::e_Message[3];

    {
        TScopedMount Own(Folder.Path() / "own", "ntfs-3g " + Quoted(Image.string()));
        if (!Own.Mounted())
            GTEST_SKIP() << "this machine does not let the test mount through FUSE";
        const auto [Result, Texts] = Check(Folder.Path() / "own" / "out", Files, false);
        EXPECT_FALSE(Result) << "Cancel stops the wizard on the page";
        EXPECT_EQ(Texts, std::vector<std::string>{Warning}) << "the image's own file system";
        const auto [Going, GoingTexts] = Check(Folder.Path() / "own" / "out", Files, true);
        EXPECT_TRUE(Going) << "OK goes on";
    }
    {
        TScopedMount Apart(Folder.Path() / "tmpfs", "mount -t tmpfs -o size=1m tmpfs");
        if (Apart.Mounted()) {
            const auto [Result, Texts] = Check(Folder.Path() / "tmpfs" / "out", Files, false);
            EXPECT_TRUE(Result);
            EXPECT_TRUE(Texts.empty()) << "an unrelated tmpfs";
        }
    }
    {
        const auto [Result, Texts] = Check(Folder.Path() / "beside" / "out", Files, false);
        EXPECT_TRUE(Result);
        EXPECT_TRUE(Texts.empty()) << "a folder beside the image writes nothing of it";
    }
    {
        // No mount table to read: one warning, and OK goes on.
        const std::string Table = ::Drives->SystemPaths.MountInfo;
        ::Drives->SystemPaths.MountInfo = (Folder.Path() / "no such table").string();
        const auto [Result, Texts] = Check(Folder.Path() / "beside", Files, true);
        ::Drives->SystemPaths.MountInfo = Table;
        EXPECT_TRUE(Result);
        EXPECT_EQ(Texts, std::vector<std::string>{Lang::e_Message[21] + "\n" + Lang::e_Message[3]});
    }
    std::string Loop;
    if (RunCommand("losetup -f --show " + Quoted(Image.string()) + " 2>/dev/null", &Loop) != 0 || Loop.empty())
        GTEST_SKIP() << "no loop device could be attached";
    Loop.erase(Loop.find_last_not_of('\n') + 1);
    {
        TScopedMount OnLoop(Folder.Path() / "loop", "ntfs-3g " + Quoted(Loop));
        EXPECT_TRUE(OnLoop.Mounted());
        if (OnLoop.Mounted()) {
            const auto [Result, Texts] = Check(Folder.Path() / "loop" / "out", Files, false);
            EXPECT_FALSE(Result);
            EXPECT_EQ(Texts, std::vector<std::string>{Warning}) << "a loop device of the image";
        }
    }
    RunCommand("losetup -d " + Quoted(Loop));
}

namespace {

// A file above 4 GiB on a FAT32 drive (its record only).
TRecoveryFiles LargeFile()
{
    TDriveInfo Volume;
    Volume.Caption = "volume";
    Volume.DriveTypes = {dtVolume};
    Volume.FileSystem = fsFAT32;
    const int32_t Drive = ::Drives->Add(Volume, false);
    TFile Large;
    ::Files->ClearInfo(Large.FileInfo, Drive);
    Large.FileInfo.blnFolder = false;
    Large.FileInfo.strName = "large.bin";
    Large.FileInfo.aSize = 4294967296;
    ::Files->List.push_back(Large);
    return {RecoveryEntry(static_cast<int32_t>(::Files->List.size() - 1))};
}

} // namespace

// Too little free space warns before going on.
TEST_F(TSaveOptionsTest, TooLittleSpaceWarns)
{
    TTempDir Folder;
    const TRecoveryFiles Files = LargeFile();
    TScopedMount Small(Folder.Path() / "small", "mount -t tmpfs -o size=128k tmpfs");
    if (!Small.Mounted())
        GTEST_SKIP() << "this machine does not let the test mount a small tmpfs";
    const auto [Result, Texts] = Check(Folder.Path() / "small" / "out", Files, false);
    EXPECT_FALSE(Result);
    EXPECT_EQ(Texts, std::vector<std::string>{Lang::s_SaveImage[8] + "\n" + Lang::e_Message[3]});
}

// A FAT target for a file above 4 GiB warns before going on.
TEST_F(TSaveOptionsTest, AFATTargetForAFileAboveFourGibibytesWarns)
{
    VELMORA_NEED_TOOL("mkfs.vfat");
    TTempDir Folder;
    const TRecoveryFiles Files = LargeFile();
    const std::filesystem::path FatImage = Folder.Path() / "fat.img";
    ASSERT_EQ(RunCommand("truncate -s 40M " + Quoted(FatImage.string()) + " && mkfs.vfat -F 32 " +
                         Quoted(FatImage.string()) + " >/dev/null 2>&1"),
              0);
    TScopedMount Fat(Folder.Path() / "fat", "mount -o loop " + Quoted(FatImage.string()));
    if (!Fat.Mounted())
        GTEST_SKIP() << "this machine does not mount FAT file systems";
    const auto [Result, Texts] = Check(Folder.Path() / "fat", Files, false);
    EXPECT_FALSE(Result);
    ASSERT_FALSE(Texts.empty());
    EXPECT_EQ(Texts.back(), Lang::e_Message[18] + "\n" + Lang::e_Message[3]);
}

// Without a stored path the page proposes the folder under the home of the user the program works
// for, and Next follows the path.
TEST_F(TSaveOptionsTest, TheDefaultFolderIsUnderTheUsersHome)
{
    TfrmSaveOptions Page;
    bool Next = false;
    Page.OnSetNextEnabled = [&](QObject*, bool AEnabled) { Next = AEnabled; };
    Page.PrepareInfo({});
    EXPECT_EQ(Page.edPath->text().toStdString(), GetDefaultRecoveryFolder());
    EXPECT_NE(GetDefaultRecoveryFolder().find(Lang::MasterSaveOptions[8]), std::string::npos);
    Page.PostInfo();
    EXPECT_TRUE(Next);
    Page.edPath->setText("   ");
    EXPECT_FALSE(Next);
    Page.edPath->setText("/tmp");
    EXPECT_TRUE(Next);
    EXPECT_FALSE(Page.lblSpaceAvailable->text().isEmpty()) << "the free space of the folder's disk";
    Page.cbReplaceSymbols->setChecked(true);
    Page.ApplySettings(false);
    EXPECT_EQ(MasterRecoveryPath, "/tmp");
    EXPECT_TRUE(MasterRecoveryReplaceSymbols);
}
