// Tests of saving to a folder over FAT32 volumes made by mkfs.vfat and mtools: the analysis
// wizard's volume recovered whole equals mcopy's copy and icat's deleted file by SHA-256, with its
// tree and modification times; the clash rule's numbered names and the file-exists dialog's
// answers for one file and for all; Cancel and a full target counted honestly with no short file
// left; and names patched into a volume ("..", ".", a control character, a slash) landing inside
// the target folder on both targets.
#include "uSaveProgress.h"

#include "RecoveryTestSupport.h"
#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFileExists.h"
#include "uFunctions.h"
#include "uZIPProgress.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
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

std::set<std::string> EntriesBelow(const std::filesystem::path& AFolder)
{
    std::set<std::string> Result;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(AFolder))
        Result.insert(std::filesystem::relative(Entry.path(), AFolder).string());
    return Result;
}

std::string Lower(const std::string& AText)
{
    return QString::fromStdString(AText).toLower().toStdString();
}

std::set<std::string> LoweredEntriesBelow(const std::filesystem::path& AFolder)
{
    std::set<std::string> Result;
    for (const std::string& Entry : EntriesBelow(AFolder))
        Result.insert(Lower(Entry));
    return Result;
}

// The reader shows 8.3 names that mcopy stored lower case with an upper-case base, where mcopy's
// copy has them lower case: paths are compared without regard to case.
std::map<std::string, std::string> Lowered(const std::map<std::string, std::string>& AMap)
{
    std::map<std::string, std::string> Result;
    for (const auto& [Key, Value] : AMap)
        Result[QString::fromStdString(Key).toLower().toStdString()] = Value;
    return Result;
}

std::string Text(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(Stream), {});
}

// A file system mounted on a folder for the life of the object, when the machine allows it.
class TScopedMount
{
public:
    TScopedMount(const std::filesystem::path& AFolder, const std::string& AOptions) : FFolder(AFolder)
    {
        std::filesystem::create_directories(AFolder);
        FMounted = RunCommand("mount " + AOptions + " " + Quoted(AFolder.string()) + " 2>/dev/null") == 0;
    }
    ~TScopedMount()
    {
        if (FMounted)
            RunCommand("umount -l " + Quoted(FFolder.string()));
    }
    TScopedMount(const TScopedMount&) = delete;
    TScopedMount& operator=(const TScopedMount&) = delete;
    bool Mounted() const { return FMounted; }

private:
    std::filesystem::path FFolder;
    bool FMounted = false;
};

class TSaveProgressTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        MasterRecoveryFolders = true;
        MasterRecoveryADS = true;
        MasterRecoveryReplaceSymbols = false;
        MasterRecoveryUnknownSymbols = "_";
    }
    void TearDown() override
    {
        OnRecoveryProgressChanged = nullptr;
        OnRecoveryProgressAdded = nullptr;
        TUiTest::TearDown();
    }

    // One run of the page into the folder, with the engine's progress events on the page (and on
    // the test's hook after it).
    TRecoveryOutcome Save(const TRecoveryFiles& AFiles, const std::filesystem::path& ATarget,
                          std::function<void(int64_t)> AOnPiece = {})
    {
        MasterRecoveryPath = ATarget.string();
        TfrmSaveProgress Page;
        OnRecoveryProgressChanged = [&Page, AOnPiece](int64_t ASize) {
            Page.RecoveryProgressChanged(ASize);
            if (AOnPiece)
                AOnPiece(ASize);
        };
        OnRecoveryProgressAdded = [&Page](int64_t ASize) { Page.RecoveryProgressAdded(ASize); };
        Page.PrepareInfo();
        Page.Recovery(AFiles);
        Page.CloseInfo();
        OnRecoveryProgressChanged = nullptr;
        OnRecoveryProgressAdded = nullptr;
        EXPECT_LE(Page.pbMain->value(), Page.pbMain->maximum());
        return Page.Outcome();
    }

    int32_t Analyse(const char* AFixture, std::filesystem::path& AImage)
    {
        const TFixtureImage Fixture = FindFixtureImage(AFixture);
        if (!Fixture.SkipReason.empty()) {
            FSkip = Fixture.SkipReason;
            return -1;
        }
        AImage = Fixture.Image;
        return MountAndAnalyse(AImage);
    }

    TScopedTimeZone FZone{"UTC0"};
    TTempDir FFolder;
    std::string FSkip;
};

} // namespace

// The whole volume, the deleted photo included, lands with its tree; the files equal mcopy's
// copies (and the deleted one icat's) by SHA-256 and keep the modification times mcopy gives them.
TEST_F(TSaveProgressTest, TheVolumeLandsAsMcopyAndIcatReadIt)
{
    VELMORA_NEED_TOOL("mcopy");
    VELMORA_NEED_TOOL("icat");
    std::filesystem::path Image;
    const int32_t Drive = Analyse("wizard-fat32", Image);
    if (!FSkip.empty())
        GTEST_SKIP() << FSkip;
    ASSERT_GE(Drive, 0);
    const std::filesystem::path Copy = FFolder.Path() / "mcopy";
    std::filesystem::create_directories(Copy);
    ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 TZ=UTC mcopy -s -m -n -i " + Quoted(Image.string()) +
                         " ::/photos ::/docs " + Quoted(Copy.string()) + " >/dev/null 2>&1"),
              0);
    std::map<std::string, std::string> Expected = Lowered(Sha256Below(Copy));
    ASSERT_EQ(Expected.size(), 4u);
    // The deleted photo: icat's bytes of the inode fls names.
    int32_t Deleted = -1;
    for (size_t I = 0; I < ::Files->List.size(); ++I)
        if (::Files->List[I].FileInfo.blnDeleted && !::Files->List[I].FileInfo.blnFolder &&
            ::Files->List[I].FileInfo.aDriveNumber == Drive)
            Deleted = static_cast<int32_t>(I);
    ASSERT_GE(Deleted, 0);
    std::string FlsLine;
    ASSERT_EQ(RunCommand("grep '_2.jpg' " + Quoted(Image.string() + ".fls-deleted"), &FlsLine), 0);
    const size_t Colon = FlsLine.find(':');
    const std::string Inode = FlsLine.substr(FlsLine.rfind(' ', Colon) + 1, Colon - FlsLine.rfind(' ', Colon) - 1);
    std::string Icat;
    ASSERT_EQ(RunCommand("icat " + Quoted(Image.string()) + " " + Inode + " | sha256sum", &Icat), 0);
    // The deleted entry's first character is lost ("?2.jpg"): replaced, as the user may ask.
    MasterRecoveryReplaceSymbols = true;
    const std::string DeletedName = ::Files->List[static_cast<size_t>(Deleted)].FileInfo.strName;
    const std::string DeletedPath =
        QString::fromStdString("photos/" + ReplaceWrongSymbols(DeletedName, '_')).toLower().toStdString();
    Expected[DeletedPath] = Icat.substr(0, 64);

    const std::filesystem::path Target = FFolder.Path() / "out" / "new";
    const TRecoveryOutcome Outcome = Save(FoundForest(Drive, true), Target);
    EXPECT_TRUE(Outcome.FullSuccess());
    EXPECT_EQ(Outcome.Written, 5);
    EXPECT_EQ(Lowered(Sha256Below(Target)), Expected);
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(Copy)) {
        if (!Entry.is_regular_file())
            continue;
        const std::string Path = std::filesystem::relative(Entry.path(), Copy).string();
        SCOPED_TRACE(Path);
        const int32_t Index = FindFound(Drive, Path);
        ASSERT_GE(Index, 0);
        EXPECT_EQ(std::filesystem::last_write_time(Target / FoundPath(Index)), Entry.last_write_time());
    }
}

// A taken name: the dialog proposes the first free "%s (%d)%s"; Rename, Rename All, Skip All,
// Replace All and Cancel do what they say; a typed name that is taken too brings the dialog back
// numbered from that name.
TEST_F(TSaveProgressTest, TakenNamesGoThroughTheClashRule)
{
    VELMORA_NEED_TOOL("mcopy");
    std::filesystem::path Image;
    const int32_t Drive = Analyse("recovery-fat32", Image);
    if (!FSkip.empty())
        GTEST_SKIP() << FSkip;
    ASSERT_GE(Drive, 0);
    const int32_t Docs = FindFound(Drive, "docs");
    ASSERT_GE(Docs, 0);
    TRecoveryFiles Forest;
    for (const TRecoveryFile& Entry : FoundForest(Drive, false))
        if (Entry.FileNumber == Docs)
            Forest.push_back(Entry);
    ASSERT_EQ(Forest.size(), 1u);
    ASSERT_EQ(Forest[0].Children.size(), 5u);
    // The table's names as mcopy was given them.
    ::Files->List[static_cast<size_t>(Docs)].FileInfo.strName = "docs";
    for (const TRecoveryFile& Entry : Forest[0].Children) {
        std::string& Name = ::Files->List[static_cast<size_t>(Entry.FileNumber)].FileInfo.strName;
        Name = QString::fromStdString(Name).toLower().toStdString();
    }
    const std::vector<std::string> Old = {"a.txt", "a (2).txt", "notes", "archive.tar.gz", ".profile", "report.txt"};
    const std::map<std::string, std::string> Proposals = {{"a.txt", "a (3).txt"},
                                                          {"notes", "notes (2)"},
                                                          {"archive.tar.gz", "archive.tar (2).gz"},
                                                          {".profile", " (2).profile"},
                                                          {"report.txt", "report (2).txt"}};
    struct TCase
    {
        const char* Name;
        // The answer to the dialog for a file (its heading), and the name typed.
        std::function<QPushButton*(TfFileExists&, const std::string&)> Answer;
        size_t Asked;
        std::set<std::string> Written;
        int64_t Skipped;
        bool Stopped;
    };
    const TCase Cases[] = {
        // (Rename hands back the edit's name trimmed.)
        {"Rename each",
         [](TfFileExists& F, const std::string&) { return F.btnRename; },
         5,
         {"a (3).txt", "notes (2)", "archive.tar (2).gz", "(2).profile", "report (2).txt"},
         0,
         false},
        {"Rename All",
         [](TfFileExists& F, const std::string&) { return F.btnRenameAll; },
         1,
         {"a (3).txt", "notes (2)", "archive.tar (2).gz", " (2).profile", "report (2).txt"},
         0,
         false},
        {"Skip All", [](TfFileExists& F, const std::string&) { return F.btnSkipAll; }, 1, {}, 5, false},
        {"Replace All",
         [](TfFileExists& F, const std::string&) { return F.btnReplaceAll; },
         1,
         {"a.txt", "notes", "archive.tar.gz", ".profile", "report.txt"},
         0,
         false},
        {"a typed name taken too",
         [](TfFileExists& F, const std::string& AHeading) {
             if (AHeading == "a.txt") {
                 F.edNewFileName->setText("notes");
                 return F.btnRename;
             }
             if (AHeading == "notes" && F.edNewFileName->text() == "notes (2)" &&
                 F.lblComments->text().endsWith("docs"))
                 return F.btnSkipAll;
             return F.btnCancel;
         },
         2,
         {},
         5,
         false},
        {"Cancel", [](TfFileExists& F, const std::string&) { return F.btnCancel; }, 1, {}, 0, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::filesystem::path Target = FFolder.Path() / Case.Name;
        std::filesystem::create_directories(Target / "docs");
        for (const std::string& Name : Old)
            std::ofstream(Target / "docs" / Name) << "old";
        std::map<std::string, std::string> Shown;
        TModalAnswers Script([&](QWidget* ADialog) {
            auto* Form = qobject_cast<TfFileExists*>(ADialog);
            if (Form == nullptr)
                return false;
            const std::string Heading = Form->lblHeading->text().toStdString();
            Shown[Heading] = Form->edNewFileName->text().toStdString();
            EXPECT_TRUE(Form->laReplaceOne->isVisible());
            EXPECT_FALSE(Form->laResumeOne->isVisible());
            EXPECT_TRUE(Form->laButtonsAll->isVisible()) << "the level holds more than one entry";
            Case.Answer(*Form, Heading)->click();
            return true;
        });
        const TRecoveryOutcome Outcome = Save(Forest, Target);
        EXPECT_EQ(Script.Handled(), Case.Asked);
        for (const auto& [Heading, Proposal] : Shown) {
            if (Heading != "notes" || std::string(Case.Name) != "a typed name taken too") {
                EXPECT_EQ(Proposal, Proposals.at(Heading)) << Heading;
            }
        }
        std::set<std::string> Written;
        for (const std::string& Entry : EntriesBelow(Target / "docs")) {
            const bool WasThere = std::find(Old.begin(), Old.end(), Entry) != Old.end();
            if (!WasThere || Text(Target / "docs" / Entry) != "old")
                Written.insert(Entry);
        }
        EXPECT_EQ(Written, Case.Written);
        EXPECT_EQ(Outcome.Skipped, Case.Skipped);
        EXPECT_EQ(Outcome.Stopped, Case.Stopped);
        EXPECT_EQ(Outcome.Written, static_cast<int64_t>(Case.Written.size()));
        EXPECT_EQ(Text(Target / "docs" / "a (2).txt"), "old") << "a file that was there is never numbered over";
    }
}

// Cancel during a file: the short file goes again and is counted as not saved; the files before it
// stay, and the run says it was stopped.
TEST_F(TSaveProgressTest, ACancelledFileIsRemovedAndCounted)
{
    std::filesystem::path Image;
    const int32_t Drive = Analyse("wizard-fat32", Image);
    if (!FSkip.empty())
        GTEST_SKIP() << FSkip;
    ASSERT_GE(Drive, 0);
    const std::filesystem::path Target = FFolder.Path() / "out";
    bool Cut = false;
    // The first full chunk is the first of docs/r.bin (the photos and the note are smaller).
    const TRecoveryOutcome Outcome = Save(FoundForest(Drive, false), Target, [&](int64_t ASize) {
        if (ASize == cRecoveryChunkSize && !Cut) {
            Cut = true;
            ContinueRecovery = false;
        }
    });
    EXPECT_TRUE(Cut);
    EXPECT_TRUE(Outcome.Stopped);
    EXPECT_FALSE(Outcome.FullSuccess());
    EXPECT_EQ(Outcome.Written, 3);
    EXPECT_EQ(Outcome.Cancelled, 1);
    const std::set<std::string> Entries = LoweredEntriesBelow(Target);
    EXPECT_EQ(Entries.count("docs/r.bin"), 0u) << "no short file stays";
    EXPECT_EQ(Entries.count("docs/n.txt"), 1u);
}

// A target too small for docs/r.bin: that file fails with the system's reason and leaves nothing,
// the others are written.
TEST_F(TSaveProgressTest, AFullTargetListsWhatFailed)
{
    std::filesystem::path Image;
    const int32_t Drive = Analyse("wizard-fat32", Image);
    if (!FSkip.empty())
        GTEST_SKIP() << FSkip;
    ASSERT_GE(Drive, 0);
    TScopedMount Small(FFolder.Path() / "small", "-t tmpfs -o size=128k tmpfs");
    if (!Small.Mounted())
        GTEST_SKIP() << "this machine does not let the test mount a small tmpfs";
    const TRecoveryOutcome Outcome = Save(FoundForest(Drive, false), FFolder.Path() / "small");
    EXPECT_EQ(Outcome.Failed, 1);
    EXPECT_EQ(Outcome.Written, 3);
    ASSERT_EQ(Outcome.Failures.size(), 1u);
    EXPECT_EQ(Lower(Outcome.Failures[0].Name), "docs/r.bin");
    EXPECT_EQ(Outcome.Failures[0].Reason, ErrorCaption(ENOSPC));
    const std::set<std::string> Entries = LoweredEntriesBelow(FFolder.Path() / "small");
    EXPECT_EQ(Entries.count("docs/r.bin"), 0u) << "nothing of the failed file stays";
    EXPECT_EQ(Entries.count("docs/n.txt"), 1u);
}

// LFN entries of a volume made by mtools patched into "..", "a\x01b" and "../x", and a folder into
// ".": on both targets every entry lands inside the chosen folder, no archive path has a ".." or
// "." component or a leading "/", and unzip and 7-Zip unpack inside their folders.
TEST_F(TSaveProgressTest, NamesFromTheDiskNeverLeaveTheTarget)
{
    VELMORA_NEED_TOOL("mkfs.vfat");
    VELMORA_NEED_TOOL("mcopy");
    VELMORA_NEED_TOOL("unzip");
    VELMORA_NEED_TOOL("7zz");
    const std::filesystem::path Image = FFolder.Path() / "crafted.img";
    const std::filesystem::path Source = FFolder.Path() / "src";
    std::filesystem::create_directories(Source / "Dd4");
    for (const char* Name : {"Dd1", "Dd3", "Dd5a", "Dd4/Inner.txt"})
        std::ofstream(Source / Name) << "data of " << Name << "\n";
    const std::string Env = "MTOOLS_SKIP_CHECK=1 TZ=UTC ";
    ASSERT_EQ(RunCommand("mkfs.vfat -C -F 32 -n CRAFT " + Quoted(Image.string()) + " 65536 >/dev/null 2>&1"), 0);
    ASSERT_EQ(RunCommand(Env + "mcopy -s -i " + Quoted(Image.string()) + " " + Quoted((Source / "Dd1").string()) + " " +
                         Quoted((Source / "Dd3").string()) + " " + Quoted((Source / "Dd5a").string()) + " " +
                         Quoted((Source / "Dd4").string()) + " ::/"),
              0);
    // Each long name in UTF-16 with its terminator, replaced by one of the same length.
    const std::string Patch = R"(
import sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
for old, new in (('Dd1', '..'), ('Dd3', 'a\x01b'), ('Dd5a', '../x'), ('Dd4', '.')):
    pattern = old.encode('utf-16-le') + b'\0\0'
    replacement = new.encode('utf-16-le') + b'\0\0' + b'\xff\xff' * (len(old) - len(new))
    assert data.count(pattern) == 1, old
    at = data.find(pattern)
    data[at:at + len(pattern)] = replacement
open(path, 'wb').write(bytes(data))
)";
    std::ofstream(FFolder.Path() / "patch.py") << Patch;
    ASSERT_EQ(RunCommand("python3 " + Quoted((FFolder.Path() / "patch.py").string()) + " " + Quoted(Image.string())),
              0);

    const int32_t Drive = MountAndAnalyse(Image);
    ASSERT_GE(Drive, 0);
    const TRecoveryFiles Forest = FoundForest(Drive, false);
    std::set<std::string> Found;
    for (const TRecoveryFile& Entry : Forest)
        Found.insert(::Files->List[static_cast<size_t>(Entry.FileNumber)].FileInfo.strName);
    ASSERT_EQ(Found, (std::set<std::string>{"..",
                                            "a\x01"
                                            "b",
                                            "../x", "."}))
        << "the reader lists the patched names";
    // The slash is a character that names may not hold: replaced, as the user asked.
    MasterRecoveryReplaceSymbols = true;

    const std::filesystem::path Target = FFolder.Path() / "target" / "inner";
    const TRecoveryOutcome Saved = Save(Forest, Target);
    EXPECT_TRUE(Saved.FullSuccess());
    EXPECT_EQ(Saved.Written, 4);
    EXPECT_EQ(EntriesBelow(FFolder.Path() / "target"),
              (std::set<std::string>{"inner", "inner/__", "inner/a_b", "inner/.._x", "inner/_", "inner/_/Inner.txt"}));

    TZIPProgress Writer;
    ContinueRecovery = true;
    const std::filesystem::path Zips = FFolder.Path() / "zips";
    std::filesystem::create_directories(Zips);
    Writer.Recovery(Forest, (Zips / "x.zip").string(), "", cmNormal, 0);
    ASSERT_TRUE(Writer.Outcome().FullSuccess()) << Writer.Outcome().Error;
    std::string Listing;
    ASSERT_EQ(RunCommand("zipinfo -1 " + Quoted((Zips / "x.zip").string()), &Listing), 0);
    std::set<std::string> Paths;
    std::istringstream Lines(Listing);
    for (std::string Line; std::getline(Lines, Line);) {
        Paths.insert(Line);
        EXPECT_NE(Line.front(), '/') << Line;
        std::istringstream Parts(Line);
        for (std::string Part; std::getline(Parts, Part, '/');)
            EXPECT_TRUE(Part != ".." && Part != ".") << Line;
    }
    EXPECT_EQ(Paths, (std::set<std::string>{"__", "a_b", ".._x", "_/", "_/Inner.txt"}));
    ASSERT_EQ(
        RunCommand("cd " + Quoted(Zips.string()) + " && unzip -q x.zip -d unzip && 7zz x -o7zip x.zip >/dev/null"), 0);
    EXPECT_EQ(EntriesBelow(Zips), (std::set<std::string>{"x.zip", "unzip", "unzip/__", "unzip/a_b", "unzip/.._x",
                                                         "unzip/_", "unzip/_/Inner.txt", "7zip", "7zip/__", "7zip/a_b",
                                                         "7zip/.._x", "7zip/_", "7zip/_/Inner.txt"}));
}
