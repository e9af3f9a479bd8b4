// Tests of the FTP upload over the recovery wizard's FAT32 volume (mkfs.vfat and mtools): the
// volume uploaded equals mcopy's export by SHA-256, passive and active, direct and through the
// classic proxy; resume only after the remote data matched; clashes with names without an
// extension; disk images with unreadable sectors sent as zeros and the duplicate name of a run; and
// an upload dropped by the server that the next run resumes.
#include "uFTPUpload.h"

#include "FTPTestSupport.h"
#include "RecoveryTestSupport.h"
#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFileExists.h"
#include "uStringGrid.h"

#include <QPushButton>

#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace {

// Wraps a text for the shell in single quotes. A quote inside closes the quoted part, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s' and reaches the command as one word.
std::string Quoted(const std::string& AText)
{
    std::string Result = "'";
    for (char C : AText)
        Result += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Result + "'";
}

std::string ReadFile(const std::filesystem::path& APath)
{
    // A file that cannot be opened gives an empty string, not an exception, so a missing upload
    // shows up as a failed comparison.
    std::ifstream Stream(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(Stream), {});
}

void WriteFile(const std::filesystem::path& APath, const std::string& AData)
{
    // Opening truncates what was there, so a case that reuses a name starts from exactly AData.
    std::ofstream Stream(APath, std::ios::binary);
    Stream << AData;
}

// Folds the keys to lower case, because the recovery reader and mcopy may spell the same short FAT
// name in different case. Two keys that differ in case only would become one, the later value
// winning.
std::map<std::string, std::string> Lowered(const std::map<std::string, std::string>& AMap)
{
    std::map<std::string, std::string> Result;
    for (const auto& [Key, Value] : AMap)
        Result[QString::fromStdString(Key).toLower().toStdString()] = Value;
    return Result;
}

// Lets the interpreter try the import itself; the exit code is 0 only when the module really
// loads.
bool HavePyftpdlib()
{
    return RunCommand("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0;
}

// What the file-exists dialog offered, and the answer given.
struct TClashAnswers
{
    // The answers are used up in order, one for each file-exists dialog. FModal is declared last,
    // so the members its callback touches are built before it and destroyed after it.
    explicit TClashAnswers(std::vector<TRenameResult> AAnswers)
        : FAnswers(std::move(AAnswers)), FModal([this](QWidget* ADialog) {
              // A dialog of another type is neither clicked nor counted.
              auto* Dialog = qobject_cast<TfFileExists*>(ADialog);
              if (Dialog == nullptr)
                  return false;
              // Read before the click. isVisibleTo asks whether the button would show along with
              // its dialog, so the result does not depend on the dialog being on screen.
              ResumeOffered.push_back(Dialog->btnResume->isVisibleTo(Dialog));
              // Once the answers run out the dialog is cancelled, but Asked still grows, so an
              // unexpected question is seen in the counts.
              const TRenameResult Answer = Asked < FAnswers.size() ? FAnswers[Asked] : rrCancel;
              ++Asked;
              QPushButton* Button = Answer == rrResume    ? Dialog->btnResume
                                    : Answer == rrReplace ? Dialog->btnReplace
                                    : Answer == rrSkip    ? Dialog->btnSkip
                                    : Answer == rrRename  ? Dialog->btnRename
                                                          : Dialog->btnCancel;
              Button->click();
              return true;
          })
    {}
    std::vector<TRenameResult> FAnswers;
    size_t Asked = 0;
    std::vector<bool> ResumeOffered;
    TModalAnswers FModal;
};

// Fixture for uploads from an analysed volume. SetUp makes the folder that the server will serve,
// Prepare fills FImage and FDrive, and the helpers that look up files need FDrive, so they come
// after it.
class TFTPUploadTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // The tests compare log texts word for word.
        UseEnglishTexts();
        // Global settings, set again for each test because some tests switch MasterRecoveryFolders
        // off.
        MasterRecoveryFolders = true;
        MasterRecoveryReplaceSymbols = false;
        // A server process that runs as another user must be able to pass through the work folder
        // to reach the root below it. The option adds this one bit and keeps the others.
        std::filesystem::permissions(FWork.Path(), std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        FRoot = FWork.Path() / "root";
        std::filesystem::create_directories(FRoot);
    }

    // Two kinds of failure: a fixture that cannot be used leaves its reason in FSkip, while a
    // failed analysis returns false with FSkip empty. PREPARE_OR_SKIP tells a skip from a failure
    // by this.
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

    // The expected result comes from an independent reader of the same image: mcopy exports the
    // three top folders, and each file is then hashed. The -n switch keeps mcopy from stopping at
    // a question about overwriting.
    std::map<std::string, std::string> McopySums()
    {
        const std::filesystem::path Copy = FWork.Path() / "mcopy";
        std::filesystem::create_directories(Copy);
        EXPECT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 TZ=UTC mcopy -s -m -n -i " + Quoted(FImage.string()) +
                             " ::/docs ::/other ::/big " + Quoted(Copy.string()) + " >/dev/null 2>&1"),
                  0);
        return Lowered(Sha256Below(Copy));
    }

    // Reports the server's error text here and also returns the outcome, so that the caller can
    // stop with ASSERT_TRUE.
    bool StartPyftpd(const std::filesystem::path& ARoot)
    {
        std::string Error;
        FServer = TFTPTestServer::StartPyftpd(FWork.Path(), ARoot, {}, Error);
        EXPECT_TRUE(FServer) << Error;
        return FServer != nullptr;
    }

    // Fills in the page for a local server. The remote folder and the proxy are left to the test,
    // which sets them afterwards and before the upload.
    void Connect(TfrmFTPUpload& APage, uint16_t APort, bool APassive = true)
    {
        APage.SetServerName("127.0.0.1:" + std::to_string(APort));
        APage.SetUserName("u");
        APage.SetPassword("p");
        APage.SetPassiveMode(APassive);
        // Agrees to a login without TLS, as nobody is there to answer a question.
        APage.IdFTP.OnConfirmClearText = [](const std::string&) { return true; };
        APage.PrepareInfo(false);
    }

    std::string LastLog(const TfrmFTPUpload& APage) const
    {
        // An empty log gives an empty text, which avoids asking for the item of row -1.
        const int Rows = APage.sgLog->rowCount();
        return Rows == 0 ? std::string() : APage.sgLog->item(Rows - 1, 0)->text().toStdString();
    }

    // Every line of the page's log, for the message of a failed check.
    static std::string WholeLog(const TfrmFTPUpload& APage)
    {
        std::string Result;
        for (int Row = 0; Row < APage.sgLog->rowCount(); ++Row)
            Result += APage.sgLog->item(Row, 0)->text().toStdString() + "\n";
        return Result;
    }

    // Builds a forest of one file entry without its parent folders.
    TRecoveryFiles Single(const std::string& APath)
    {
        const int32_t Index = FindFound(FDrive, APath);
        EXPECT_GE(Index, 0) << APath;
        return {RecoveryEntry(Index)};
    }

    // Reads the whole file through the recovery reader, from offset 0 to its recorded size, to get
    // the local side of a comparison.
    std::string Found(const std::string& APath)
    {
        const int32_t Index = FindFound(FDrive, APath);
        TBytes Bytes;
        ::General->GetFileData(Bytes, ::Files->List[static_cast<size_t>(Index)], 0,
                               ::Files->List[static_cast<size_t>(Index)].FileInfo.aSize, -1);
        return std::string(Bytes.begin(), Bytes.end());
    }

    TTempDir FWork;
    std::filesystem::path FRoot;
    std::filesystem::path FImage;
    int32_t FDrive = -1;
    std::string FSkip;
    // Declared after FWork and therefore destroyed first: the server object is gone before the
    // folder it works in.
    std::unique_ptr<TFTPTestServer> FServer;
};

// This has to be a macro: GTEST_SKIP and FAIL return from the function they stand in, and inside a
// helper the test itself would run on. A missing pyftpdlib is a skip on a developer's machine but
// a failure on CI.
#define PREPARE_OR_SKIP()                                                                                              \
    if (!HavePyftpdlib()) {                                                                                            \
        if (IsCI())                                                                                                    \
            FAIL() << "missing tool: python3-pyftpdlib";                                                               \
        GTEST_SKIP() << "missing tool: python3-pyftpdlib";                                                             \
    }                                                                                                                  \
    VELMORA_NEED_TOOL("mcopy");                                                                                        \
    if (!Prepare()) {                                                                                                  \
        if (!FSkip.empty())                                                                                            \
            GTEST_SKIP() << FSkip;                                                                                     \
        FAIL() << "the recovery volume was not analysed";                                                              \
    }

} // namespace

// The whole volume, passive and active, direct and through the proxy: what lands equals mcopy's copy.
TEST_F(TFTPUploadTest, VolumeUploadedEqualsTheMcopyExport)
{
    PREPARE_OR_SKIP();
    const std::map<std::string, std::string> Expected = McopySums();
    // An empty map would equal an empty upload folder, and the comparison below would then prove
    // nothing.
    ASSERT_FALSE(Expected.empty());
    ASSERT_TRUE(StartPyftpd(FRoot));
    // Without root or proftpd only the proxy case is left out; the two direct cases still run.
    const bool CanProxy = geteuid() == 0 && !FindTool("proftpd").empty();
    std::unique_ptr<TFTPTestServer> Proxy;
    if (CanProxy) {
        // The proxy gets a work folder and a root of its own, apart from those of the server
        // behind it.
        const std::filesystem::path ProxyWork = FWork.Path() / "proxy";
        std::filesystem::create_directories(ProxyWork / "root");
        std::string Error;
        Proxy = TFTPTestServer::StartProftpd(ProxyWork, ProxyWork / "root", {"--proxy", "proxyuser,user@host"}, Error);
        ASSERT_TRUE(Proxy) << Error;
    }
    struct TCase
    {
        const char* Folder;
        bool Passive;
        bool ThroughProxy;
    };
    // Each case uploads into its own folder, so no case meets the files of an earlier one and no
    // clash question comes up.
    const TCase Cases[] = {{"passive", true, false}, {"active", false, false}, {"proxy", true, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Folder);
        if (Case.ThroughProxy && !CanProxy)
            continue;
        std::filesystem::create_directories(FRoot / Case.Folder);
        TfrmFTPUpload Page;
        Connect(Page, FServer->Port(), Case.Passive);
        // The page's server stays the pyftpdlib one; only the way to it changes. The files must
        // therefore land below FRoot in this case too.
        if (Case.ThroughProxy) {
            Page.SetUseProxy(true);
            Page.SetProxyServerName("127.0.0.1:" + std::to_string(Proxy->Port()));
            Page.SetProxyUserName("pu");
            Page.SetProxyPassword("pp");
        }
        Page.FRemoteDir = std::string("/") + Case.Folder;
        ASSERT_TRUE(Page.UploadFiles(FoundForest(FDrive, false))) << LastLog(Page);
        EXPECT_EQ(LastLog(Page), "All files were uploaded.");
        // Comparing whole maps finds missing and surplus files as well as changed content.
        EXPECT_EQ(Lowered(Sha256Below(FRoot / Case.Folder)), Expected);
        EXPECT_FALSE(Page.IsWorking());
    }
    // EPRT is the command by which a client offers its own port, so its presence shows that the
    // active case did not quietly run in passive mode.
    EXPECT_NE(FServer->Log().find("EPRT"), std::string::npos);
}

// Resume is offered only when the first, a middle and the last whole block of the remote file equal
// the local data, and continues at the server's size.
TEST_F(TFTPUploadTest, ResumeOnlyOverMatchingRemoteData)
{
    PREPARE_OR_SKIP();
    const std::string Local = Found("big/r1.bin");
    ASSERT_EQ(Local.size(), 3u * 1024 * 1024);
    // One flipped bit at byte 4000 of 4096. Everything before it still matches, so a check of the
    // beginning alone would accept this remote file.
    std::string Changed = Local.substr(0, 4096);
    Changed[4000] ^= 1;
    // Begins with the complete local file but is 4 bytes longer, so nothing is left that could be
    // appended.
    std::string Longer = Local + "tail";
    struct TCase
    {
        const char* Name;
        std::string Remote;
        bool Offered;
    };
    // The 300 bytes do match the local data, yet they hold no whole block to compare, so resume
    // must stay hidden; 1000 bytes are enough for it.
    const TCase Cases[] = {
        {"first 4096 bytes", Local.substr(0, 4096), true},
        {"first 1000 bytes", Local.substr(0, 1000), true},
        {"300 bytes", Local.substr(0, 300), false},
        {"last block differs", Changed, false},
        {"longer remote", Longer, false},
    };
    ASSERT_TRUE(StartPyftpd(FRoot));
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        WriteFile(FRoot / "r1.bin", Case.Remote);
        // Either answer must end in a complete file: resume sends the missing rest, replace sends
        // everything.
        TClashAnswers Answers({Case.Offered ? rrResume : rrReplace});
        TfrmFTPUpload Page;
        Connect(Page, FServer->Port());
        Page.FRemoteDir = "/";
        // With folders off the file goes straight into the remote folder as r1.bin, where the
        // prepared remote file waits, and not below big.
        MasterRecoveryFolders = false;
        EXPECT_TRUE(Page.UploadFiles(Single("big/r1.bin"))) << WholeLog(Page);
        ASSERT_EQ(Answers.ResumeOffered.size(), 1u) << WholeLog(Page);
        EXPECT_EQ(Answers.ResumeOffered[0], Case.Offered);
        // EXPECT_TRUE on the comparison, since EXPECT_EQ would print megabytes of binary data on a
        // failure.
        EXPECT_TRUE(ReadFile(FRoot / "r1.bin") == Local);
    }
    // APPE is the FTP append command: at least one resume added to the remote file and did not
    // send it whole.
    EXPECT_NE(FServer->Log().find("APPE r1.bin"), std::string::npos);
}

// A remote file without an extension is a clash like any other, and a name the run uploaded is
// one too.
TEST_F(TFTPUploadTest, NamesWithoutExtensionClash)
{
    PREPARE_OR_SKIP();
    std::filesystem::create_directories(FRoot / "docs");
    WriteFile(FRoot / "docs" / "notes", "theirs");
    ASSERT_TRUE(StartPyftpd(FRoot));
    TClashAnswers Answers({rrSkip});
    TfrmFTPUpload Page;
    Connect(Page, FServer->Port());
    Page.FRemoteDir = "/";
    const int32_t Docs = FindFound(FDrive, "docs");
    const int32_t Notes = FindFound(FDrive, "docs/notes");
    ASSERT_GE(Notes, 0);
    // Folders are on here, so the entry for docs with notes as its child leads to /docs/notes, the
    // very file prepared above.
    EXPECT_TRUE(Page.UploadFiles({RecoveryEntry(Docs, {RecoveryEntry(Notes)})})) << WholeLog(Page);
    // Just one question: the existing docs folder raises none, only the file in it does.
    EXPECT_EQ(Answers.Asked, 1u) << WholeLog(Page);
    EXPECT_EQ(ReadFile(FRoot / "docs" / "notes"), "theirs");
}

// Disk images: unreadable sectors go as zeros with a warning; a second image of the same name in
// one run is a clash; an all-zero remote file of the same name is not resumed.
TEST_F(TFTPUploadTest, DiskImagesSendZerosForUnreadableSectors)
{
    PREPARE_OR_SKIP();
    ASSERT_TRUE(StartPyftpd(FRoot));
    const int32_t B = ::Drives->GetBytesPerSector(FDrive);
    // The offsets below are written with 512, so another sector size must stop the test here.
    ASSERT_EQ(B, 512);
    // The expected bytes are read from the image file directly, past the hook that is set next.
    const std::string Raw = ReadFile(FImage);
    // The first 64 sectors (boot sector, FAT copies' start); sectors 10 and 11 cannot be read.
    const int64_t Count = 64;
    const std::string ImagePath = std::filesystem::canonical(FImage).string();
    TDeviceHooks Hooks;
    // Allows reads that end by byte 5120 or start from byte 6144. A single read of all 64 sectors
    // is refused as a whole, yet the 62 readable ones must still arrive intact.
    Hooks.OnRead = [&](const std::string&, int64_t AOffset, int64_t ALength) {
        return AOffset + ALength <= 10 * 512 || AOffset >= 12 * 512;
    };
    ::General->SetDeviceHooks(Hooks);
    {
        TfrmFTPUpload Page;
        Connect(Page, FServer->Port());
        Page.FRemoteDir = "/";
        TClashAnswers Answers({rrRename});
        // The same range is uploaded twice: the first image meets an empty folder, the second
        // clashes with the first and is renamed.
        const TSaveDiskImage Image{FDrive, 0, Count};
        EXPECT_TRUE(Page.UploadDiskImages({Image, Image})) << LastLog(Page);
        EXPECT_EQ(Answers.Asked, 1u);
        ::General->SetDeviceHooks({});
        const std::string Caption = ::Drives->List[static_cast<size_t>(FDrive)].Caption;
        std::string Expected = Raw.substr(0, Count * 512);
        // Bytes 5120 to 6143, the two unreadable sectors, are expected as zeros, with the length
        // unchanged at 32768 bytes.
        std::fill(Expected.begin() + 10 * 512, Expected.begin() + 12 * 512, '\0');
        std::vector<std::filesystem::path> Uploaded;
        for (const auto& Entry : std::filesystem::directory_iterator(FRoot))
            Uploaded.push_back(Entry.path());
        // Both images must be there. They are found by listing the folder, so the test does not
        // depend on the name that the rename chose.
        ASSERT_EQ(Uploaded.size(), 2u);
        for (const std::filesystem::path& Path : Uploaded)
            EXPECT_TRUE(ReadFile(Path) == Expected) << Path;
        EXPECT_NE(std::find(Page.FLogIcons.begin(), Page.FLogIcons.end(), liWarning), Page.FLogIcons.end());
        EXPECT_NE(Caption, "");
    }
    ::General->SetDeviceHooks({});
    // Sectors of zeros at the volume's end, and a remote file of that name holding zeros.
    const int64_t Sectors = static_cast<int64_t>(Raw.size() / 512);
    const int64_t First = Sectors - 64;
    // The case needs local data that is all zeros; other content would differ from the remote file
    // and hide the question being tested.
    ASSERT_TRUE(std::all_of(Raw.begin() + First * 512, Raw.end(), [](char C) { return C == 0; }));
    // Removes the earlier uploads, so that the only clash is with the file written below.
    for (const auto& Entry : std::filesystem::directory_iterator(FRoot))
        std::filesystem::remove(Entry.path());
    TfrmFTPUpload Page;
    Connect(Page, FServer->Port());
    Page.FRemoteDir = "/";
    // Rebuilds the name the page gives the image: the drive's caption with .dsk, without control
    // characters and those RightName objects to. If the two names differed there would be no
    // clash, and the count of questions would show it.
    const std::string Name = [&] {
        std::string Result;
        for (char C : ::Drives->List[static_cast<size_t>(FDrive)].Caption + ".dsk")
            if (static_cast<unsigned char>(C) >= 0x20 && C != 0x7F && TFiles::RightName(std::string(1, C)) == 0)
                Result += C;
        return Result;
    }();
    // 16 of the 64 sectors, equal to the local data byte for byte. Resume is still not offered,
    // because matching zeros do not show that the file is the same image.
    WriteFile(FRoot / Name, std::string(16 * 512, '\0'));
    TClashAnswers Answers({rrReplace});
    EXPECT_TRUE(Page.UploadDiskImages({TSaveDiskImage{FDrive, First, 64}})) << LastLog(Page);
    ASSERT_EQ(Answers.ResumeOffered.size(), 1u);
    EXPECT_FALSE(Answers.ResumeOffered[0]);
    EXPECT_EQ(std::filesystem::file_size(FRoot / Name), 64u * 512);
}

// The server's session dies during a throttled upload: the run fails, and the next run resumes the
// file from what the server holds.
TEST_F(TFTPUploadTest, DroppedUploadIsResumedByTheNextRun)
{
    PREPARE_OR_SKIP();
    VELMORA_NEED_TOOL("proftpd");
    if (geteuid() != 0)
        GTEST_SKIP() << "proftpd runs as nobody only when started by root";
    std::string Error;
    // The throttle gives the thread below time to catch the file half written.
    FServer = TFTPTestServer::StartProftpd(FWork.Path(), FRoot, {"--rate", "256"}, Error);
    ASSERT_TRUE(FServer) << Error;
    const std::string Local = Found("big/r1.bin");
    // (The reader shows the 8.3 name with an upper-case base, and so it goes to the server.)
    MasterRecoveryFolders = false;
    {
        TfrmFTPUpload Page;
        Connect(Page, FServer->Port());
        // Here the remote folder is the full path, because this server does not present FRoot as
        // its top folder.
        Page.FRemoteDir = FRoot.string();
        std::atomic<bool> Killed{false};
        // UploadFiles blocks, so a second thread watches the file grow. It gives up after 6000
        // rounds of 10 ms, about a minute.
        std::thread Killer([&] {
            for (int I = 0; I < 6000 && !Killed; ++I) {
                std::error_code Code;
                // On an error file_size returns the largest possible value, which is above 200000
                // too; without the test of Code a file not yet created would set off the kill.
                if (std::filesystem::file_size(FRoot / "R1.bin", Code) > 200000 && !Code) {
                    // Only the session processes are killed. The server itself lives on and takes
                    // the next connection on the same port.
                    for (pid_t Child : FServer->Children())
                        kill(Child, SIGKILL);
                    Killed = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        EXPECT_FALSE(Page.UploadFiles(Single("big/r1.bin")));
        // Joined before any ASSERT can return, since destroying a thread that is still joinable
        // ends the whole program.
        Killer.join();
        ASSERT_TRUE(Killed);
        EXPECT_TRUE(Page.HasErrors());
    }
    const int64_t Stored = static_cast<int64_t>(std::filesystem::file_size(FRoot / "R1.bin"));
    // Something must be left to send, or the second run would have nothing to resume.
    ASSERT_LT(Stored, static_cast<int64_t>(Local.size()));
    TClashAnswers Answers({rrResume});
    TfrmFTPUpload Page;
    Connect(Page, FServer->Port());
    Page.FRemoteDir = FRoot.string();
    EXPECT_TRUE(Page.UploadFiles(Single("big/r1.bin"))) << LastLog(Page);
    ASSERT_EQ(Answers.ResumeOffered.size(), 1u);
    EXPECT_TRUE(Answers.ResumeOffered[0]);
    EXPECT_TRUE(ReadFile(FRoot / "R1.bin") == Local);
    // 226 is the reply to a completed transfer, so the rest was appended and accepted in full.
    EXPECT_NE(FServer->Log().find("APPE R1.bin -> 226"), std::string::npos);
}
