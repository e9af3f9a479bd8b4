// Tests of the FTP folder browser against pyftpdlib on 127.0.0.1: the ".." entry and going up,
// sorting, the destination path, new folders, rename, recursive delete, a downloaded tree equal to
// the server's (diff -r), a replaced local file kept until the new copy is complete, and names from
// a hostile listing that never leave the download folder.
#include "uFTPClient.h"

#include "FTPTestSupport.h"
#include "UiTestSupport.h"

#include "uFileExists.h"

#include <QPushButton>
#include <QTreeWidget>

#include <fstream>

namespace {

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text fails for a missing file just as it does for a wrong one.
std::string ReadFile(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(Stream), {});
}

// Creates the missing parent folders first, as the stream would not. An existing file is
// truncated, and the data is flushed when the stream closes on return.
void WriteFile(const std::filesystem::path& APath, const std::string& AData)
{
    std::filesystem::create_directories(APath.parent_path());
    std::ofstream Stream(APath, std::ios::binary);
    Stream << AData;
}

// Gives files and folders at every depth, relative to AFolder, so a comparison with an expected
// set shows missing entries as well as leftovers. The folder must exist, otherwise the iterator
// throws.
std::set<std::string> EntriesBelow(const std::filesystem::path& AFolder)
{
    std::set<std::string> Result;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(AFolder))
        Result.insert(std::filesystem::relative(Entry.path(), AFolder).string());
    return Result;
}

// A test writes its files below FRoot, calls Start through START_OR_SKIP, and then Open for a
// page. FServer is declared after FWork and so is destroyed first: the server object is gone
// before the folder object it was started on.
class TFTPClientPageTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        // The served tree is a subfolder, which leaves room in FWork for download targets that the
        // server does not list.
        FRoot = FWork.Path() / "root";
        std::filesystem::create_directories(FRoot);
    }

    // False means there is no server to talk to. If the Python module is present but the server
    // does not start, the reason is recorded as a test failure before false is returned.
    bool Start(const std::vector<std::string>& AOptions = {})
    {
        if (RunCommand("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") != 0)
            return false;
        std::string Error;
        FServer = TFTPTestServer::StartPyftpd(FWork.Path(), FRoot, AOptions, Error);
        EXPECT_TRUE(FServer) << Error;
        return FServer != nullptr;
    }

    // Needs a server from Start, since the port is read from it. The login data and the remote
    // folder are set before PrepareInfo and Connect, which work from them.
    void Open(TfrmFTPClient& APage, const std::string& ARemoteDir)
    {
        APage.SetServerName("127.0.0.1:" + std::to_string(FServer->Port()));
        APage.SetUserName("u");
        APage.SetPassword("p");
        APage.SetRemoteDir(ARemoteDir);
        // Agrees to a login without encryption, so no question waits for an answer during the
        // test.
        APage.IdFTP.OnConfirmClearText = [](const std::string&) { return true; };
        APage.PrepareInfo();
        APage.Connect();
    }

    TTempDir FWork;
    std::filesystem::path FRoot;
    std::unique_ptr<TFTPTestServer> FServer;
};

// This is a macro because FAIL and GTEST_SKIP return from the function they stand in; inside a
// helper they would end the helper and the test would go on without a server. On CI a missing tool
// is a failure, elsewhere a skip.
#define START_OR_SKIP(...)                                                                                             \
    if (!Start(__VA_ARGS__)) {                                                                                         \
        if (IsCI())                                                                                                    \
            FAIL() << "missing tool: python3-pyftpdlib";                                                               \
        GTEST_SKIP() << "missing tool: python3-pyftpdlib";                                                             \
    }

} // namespace

TEST(FTPLocalNames, OnlyPlainNamesAreSafe)
{
    // Dots matter only when they are the whole name: ".." is refused while "..hidden" passes. The
    // backslash is refused like the slash, although Linux permits it in a file name.
    const std::pair<const char*, bool> Cases[] = {
        {"ok.txt", true}, {"..", false},   {".", false},       {"", false},        {"a/b.txt", false},
        {"a\\b", false},  {"x\ny", false}, {"..hidden", true}, {"../../e", false}, {"name with blanks", true},
    };
    for (const auto& [Name, Safe] : Cases) {
        SCOPED_TRACE(Name);
        EXPECT_EQ(IsSafeLocalName(Name), Safe);
    }
}

// The root without "..", a folder with it, going up selects the folder one came from, the
// destination path follows the selection, and sorting keeps ".." and folders first both ways.
TEST_F(TFTPClientPageTest, BrowsingSortingAndTheDestinationPath)
{
    // The sizes run against the names: big.bin has 5000 bytes and small.bin one, so sorting by
    // name and sorting by size give different orders.
    WriteFile(FRoot / "pub" / "data" / "x.txt", "x");
    WriteFile(FRoot / "pub" / "big.bin", std::string(5000, 'b'));
    WriteFile(FRoot / "pub" / "small.bin", "s");
    std::filesystem::create_directories(FRoot / "pub" / "logs");
    START_OR_SKIP();
    TfrmFTPClient Page;
    bool NextEnabled = false;
    Page.OnSetNextEnabled = [&](QObject*, bool AEnabled) { NextEnabled = AEnabled; };
    Open(Page, "");
    ASSERT_TRUE(Page.Connected());
    EXPECT_TRUE(NextEnabled);
    // The root has no parent, so the list starts without "..", and with no folder chosen the
    // destination is the root itself.
    EXPECT_EQ(Page.ShownNames(), (std::vector<std::string>{"pub"}));
    EXPECT_EQ(Page.DestPath(), "/");

    // A second page starts directly in a deeper folder, given without a trailing slash; the paths
    // it reports end with one.
    TfrmFTPClient Deep;
    Open(Deep, "/pub/data");
    EXPECT_EQ(Deep.ShownNames(), (std::vector<std::string>{"..", "x.txt"}));
    Deep.GoUp();
    EXPECT_EQ(Deep.FCurrentDir, "/pub/");
    EXPECT_EQ(Deep.ShownNames(), (std::vector<std::string>{"..", "data", "logs", "big.bin", "small.bin"}));
    // Nothing was selected by the test yet. The path shows that GoUp itself selected "data", the
    // folder just left.
    EXPECT_EQ(Deep.DestPath(), "/pub/data/");
    Deep.SelectByNames({"logs"});
    EXPECT_EQ(Deep.DestPath(), "/pub/logs/");
    // A file cannot be a destination, so the current folder is used. The same holds for "..",
    // which yields /pub/ and not its parent.
    Deep.SelectByNames({"big.bin"});
    EXPECT_EQ(Deep.DestPath(), "/pub/");
    Deep.SelectByNames({".."});
    EXPECT_EQ(Deep.DestPath(), "/pub/");
    EXPECT_FALSE(Deep.actDelete->isEnabled());

    // The first click sorts column 1 upwards, one byte before 5000. The second reverses it, and
    // the two folders swap places as well, yet they stay ahead of the files and ".." stays on top.
    Deep.FileViewColumnClick(1);
    EXPECT_EQ(Deep.ShownNames(), (std::vector<std::string>{"..", "data", "logs", "small.bin", "big.bin"}));
    Deep.FileViewColumnClick(1);
    EXPECT_EQ(Deep.ShownNames(), (std::vector<std::string>{"..", "logs", "data", "big.bin", "small.bin"}));
}

// New folders take the first free numbered name; rename works in place; a folder goes with all it holds.
TEST_F(TFTPClientPageTest, NewFolderRenameAndRecursiveDelete)
{
    // With the plain name and number 2 taken, the first free name is "New Folder (3)".
    std::filesystem::create_directories(FRoot / "New Folder");
    std::filesystem::create_directories(FRoot / "New Folder (2)");
    WriteFile(FRoot / "tree" / "a" / "b" / "c.txt", "c");
    WriteFile(FRoot / "tree" / "top.txt", "t");
    WriteFile(FRoot / "file.txt", "f");
    START_OR_SKIP();
    TfrmFTPClient Page;
    Open(Page, "/");
    std::string Offered;
    Page.OnNewFolderDialog = [&](const std::string& ADefault, std::string& AName) {
        Offered = ADefault;
        AName = ADefault;
        return true;
    };
    Page.actNewDirExecute();
    EXPECT_EQ(Offered, "New Folder (3)");
    EXPECT_TRUE(std::filesystem::is_directory(FRoot / "New Folder (3)"));
    // A refused dialog must create nothing. "New Folder (4)" is the name that would have been
    // offered next.
    Page.OnNewFolderDialog = [](const std::string&, std::string&) { return false; };
    Page.actNewDirExecute();
    EXPECT_FALSE(std::filesystem::exists(FRoot / "New Folder (4)"));

    Page.SelectByNames({"file.txt"});
    // Finishing the edit with the old name must leave the file alone, as the next call still
    // renames it. There the blanks around the name are trimmed, so "  renamed.txt " becomes
    // "renamed.txt".
    Page.FileViewEditingDone("file.txt");
    Page.FileViewEditingDone("  renamed.txt ");
    EXPECT_TRUE(std::filesystem::exists(FRoot / "renamed.txt"));
    EXPECT_FALSE(std::filesystem::exists(FRoot / "file.txt"));
    Page.SelectByNames({"renamed.txt"});
    // Trimming leaves an empty name here, which must not rename anything; the list has to go on
    // showing the old name too.
    Page.FileViewEditingDone("   ");
    EXPECT_TRUE(std::filesystem::exists(FRoot / "renamed.txt"));
    const std::vector<std::string> Shown = Page.ShownNames();
    EXPECT_NE(std::find(Shown.begin(), Shown.end(), "renamed.txt"), Shown.end());

    std::vector<std::string> Questions;
    // Collecting the questions shows that one confirmation covers the whole tree, not one for
    // every file and folder in it.
    Page.OnConfirm = [&](const std::string& AQuestion) {
        Questions.push_back(AQuestion);
        return true;
    };
    Page.SelectByNames({"tree"});
    Page.actDeleteExecute();
    ASSERT_EQ(Questions.size(), 1u);
    EXPECT_NE(Questions[0].find("tree"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(FRoot / "tree"));
    const std::vector<std::string> After = Page.ShownNames();
    EXPECT_EQ(std::find(After.begin(), After.end(), "tree"), After.end());
}

// A folder tree downloaded equals the server's; a file downloaded over a local one replaces it only
// once the new copy has arrived.
TEST_F(TFTPClientPageTest, DownloadedTreeEqualsTheServersAndReplaceKeepsTheOldUntilDone)
{
    VELMORA_NEED_TOOL("diff");
    WriteFile(FRoot / "tree" / "a" / "b" / "c.txt", "deep");
    WriteFile(FRoot / "tree" / "blank name.txt", std::string(70000, 'z'));
    // diff -r also reports entries present on one side only, so an empty folder has to be created
    // locally for the trees to match.
    std::filesystem::create_directories(FRoot / "tree" / "empty");
    WriteFile(FRoot / "one.txt", "remote copy");
    START_OR_SKIP();
    TfrmFTPClient Page;
    Open(Page, "/");
    const std::filesystem::path Local = FWork.Path() / "local";
    std::filesystem::create_directories(Local);
    // The folder selection is saved through this callback; the single file further down goes
    // through OnSaveDialog instead.
    Page.OnFolderDialog = [&](std::string& AFolder) {
        AFolder = Local.string();
        return true;
    };
    Page.SelectByNames({"tree"});
    Page.actSaveExecute();
    EXPECT_EQ(RunCommand("diff -r '" + (FRoot / "tree").string() + "' '" + (Local / "tree").string() + "'"), 0);

    WriteFile(Local / "one.txt", "local copy");
    Page.OnSaveDialog = [&](const std::string&, std::string& APath) {
        APath = (Local / "one.txt").string();
        return true;
    };
    // The remote file goes away before the download: the local one stays as it was.
    std::filesystem::rename(FRoot / "one.txt", FWork.Path() / "away.txt");
    {
        // The inner block ends this answerer before the next one is set up. Returning false leaves
        // a dialog of another kind unanswered by it.
        TModalAnswers Answers([](QWidget* ADialog) {
            auto* Dialog = qobject_cast<TfFileExists*>(ADialog);
            if (Dialog == nullptr)
                return false;
            Dialog->btnReplace->click();
            return true;
        });
        // Open read the list before the file was moved away, so the entry can still be chosen
        // while its download has nothing to fetch.
        Page.SelectByNames({"one.txt"});
        Page.actSaveExecute();
    }
    EXPECT_EQ(ReadFile(Local / "one.txt"), "local copy");
    std::filesystem::rename(FWork.Path() / "away.txt", FRoot / "one.txt");
    TModalAnswers Answers([](QWidget* ADialog) {
        auto* Dialog = qobject_cast<TfFileExists*>(ADialog);
        if (Dialog == nullptr)
            return false;
        Dialog->btnReplace->click();
        return true;
    });
    Page.SelectByNames({"one.txt"});
    Page.actSaveExecute();
    EXPECT_EQ(ReadFile(Local / "one.txt"), "remote copy");
    // The exact set also proves that neither the failed nor the successful download left a
    // temporary file behind.
    EXPECT_EQ(EntriesBelow(Local), (std::set<std::string>{"one.txt", "tree", "tree/a", "tree/a/b", "tree/a/b/c.txt",
                                                          "tree/blank name.txt", "tree/empty"}));
}

// Names of a hostile listing ("../../evil.txt", "a/b.txt", "..") land nowhere; the plain one lands
// in the folder chosen.
TEST_F(TFTPClientPageTest, HostileNamesNeverLeaveTheDownloadFolder)
{
    WriteFile(FRoot / "ok.txt", "ok!");
    START_OR_SKIP({"--hostile"});
    TfrmFTPClient Page;
    Open(Page, "/");
    // The target lies two levels below "deep", so "../../evil.txt" would resolve to deep/evil.txt.
    // An escaping file would therefore still land inside the temporary folder, where the checks
    // below find it.
    const std::filesystem::path Local = FWork.Path() / "deep" / "er" / "local";
    std::filesystem::create_directories(Local);
    Page.OnFolderDialog = [&](std::string& AFolder) {
        AFolder = Local.string();
        return true;
    };
    // Selecting everything puts the bad names and ok.txt into one download: the bad ones must be
    // dropped without stopping the good one.
    Page.FFileView->selectAll();
    Page.actSaveExecute();
    EXPECT_EQ(EntriesBelow(Local), (std::set<std::string>{"ok.txt"}));
    EXPECT_EQ(EntriesBelow(FWork.Path() / "deep"), (std::set<std::string>{"er", "er/local", "er/local/ok.txt"}));
    EXPECT_FALSE(std::filesystem::exists(FWork.Path() / "deep" / "evil.txt"));
}
