// Tests of the find dialog's unit: the matching test in its order (text, attributes, sizes, dates),
// the file masks against glibc's fnmatch(3), the mask's work on hostile masks, the walk through the
// found-file list (a folder that contains itself, the cancel checks, a compaction during the walk),
// the walk over a real ext4 volume against find(1) and fls(1), and the dialog's controls, keys,
// settings and recent texts.
#include "uFind.h"

#include "MountedVolumes.h"
#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uEngineServices.h"
#include "uFunctions.h"
#include "uServiceFakes.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

// The criteria, the find clock and the recent texts live behind free functions and outlast a test,
// so the fixture puts them back on both sides of it. A test therefore starts from an empty text, a
// closed advanced part, the system's clock and no recent texts, and sets only what it is about.
class FindTest : public TUiTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first here and last in TearDown, so that the resets of the find
        // state run inside its lifetime.
        TUiTest::SetUp();
        UseEnglishTexts();
        ResetSettings();
        RecentFindTexts().clear();
        SetFilledData(TFilledData());
        // An empty function gives the clock back to the system; a clock left over from a date test
        // would otherwise move the windows of the next one.
        SetFindClock(nullptr);
    }
    void TearDown() override
    {
        SetFindClock(nullptr);
        SetFilledData(TFilledData());
        RecentFindTexts().clear();
        TUiTest::TearDown();
    }
};

// Builds an entry that passes default criteria: no attributes set and no time stamps of its own.
// Tests then change the one field they examine, so that a refusal can be traced to that field.
TFileInfo MakeFile(const std::string& AName, int64_t ASize = 1000, bool AFolder = false)
{
    TFileInfo Info;
    Info.strName = AName;
    Info.aSize = ASize;
    Info.blnFolder = AFolder;
    // The match refuses two pseudo folders by their first cluster, so a made file needs an
    // ordinary number here.
    Info.FirstCluster = 100;
    return Info;
}

// Makes the criteria the active ones and tests one file against them. They stay active after the
// call, so a later GetFindText or MatchesFindCriteria in the same test still sees them.
bool Matches(const TFilledData& AData, const TFileInfo& AFile)
{
    SetFilledData(AData);
    return MatchesFindCriteria(AFile);
}

// Leaves Advanced off, so attributes, size and date play no part and the answer depends on the
// text alone.
TFilledData Text(const std::string& AText, bool ACaseSensitive = false, bool AWholeWords = false)
{
    TFilledData Data;
    Data.Text = AText;
    Data.CaseSensitive = ACaseSensitive;
    Data.WholeWords = AWholeWords;
    return Data;
}

// Runs the fnm helper once over rows of mask and name, with and without FNM_CASEFOLD: two answers
// per row, the exact one first.
std::vector<std::pair<bool, bool>> Fnmatch(const std::vector<std::pair<std::string, std::string>>& ARows)
{
    // The helper is a separate program that is run once for the whole table: the rows go in
    // through a file on its standard input, and its answers come back as one line each.
    const std::filesystem::path Tool = BuildDir() / "tests" / "tools" / "fnm";
    TTempDir Work;
    const std::filesystem::path Input = Work.Path() / "rows";
    {
        std::ofstream Out(Input);
        // Each row is written twice, first with the flag field "-" for the exact test and then
        // with "f" for the folded one. Tab and newline separate the fields and rows, so neither a
        // mask nor a name in the table may contain them.
        for (const auto& [Mask, Name] : ARows)
            Out << Mask << '\t' << Name << "\t-\n" << Mask << '\t' << Name << "\tf\n";
    }
    std::string Output;
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can only be used in a
    // function that returns void. The caller has to check the size of the result itself before it
    // indexes it.
    EXPECT_EQ(RunCommand("'" + Tool.string() + "' < '" + Input.string() + "'", &Output), 0) << Tool;
    std::vector<std::pair<bool, bool>> Result;
    std::istringstream Lines(Output);
    std::string Exact, Folded;
    // The lines are taken in pairs, in the order they were written: exact, then folded. If the
    // output breaks off within a pair, that pair is dropped and the count below comes out one
    // short.
    while (std::getline(Lines, Exact) && std::getline(Lines, Folded))
        Result.emplace_back(Exact == "1", Folded == "1");
    EXPECT_EQ(Result.size(), ARows.size()) << Output;
    return Result;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The text
// ---------------------------------------------------------------------------------------------

TEST_F(FindTest, TheTextMatchesByContainmentMaskOrWholeName)
{
    struct TCase
    {
        const char* Text;
        bool CaseSensitive;
        bool WholeWords;
        const char* Name;
        bool Expected;
    };
    const TCase Cases[] = {
        {"abc", false, false, "xabcx.txt", true},
        {"ABC", false, false, "xabcx.txt", true},
        {"*.JPG", false, false, "photo.jpg", true},
        {"*.JPG", false, false, "photo.jpeg", false},
        {"ph?to.jpg", false, false, "PHOTO.JPG", true},
        {"photo.jpg", false, true, "photo.jpg", true},
        {"photo.jpg", false, true, "Photo.JPG", true},
        {"photo.jpg", false, true, "photo.jpg.bak", false},
        {"photo", false, true, "photo.jpg", false},
        {"photo.jpg", true, true, "Photo.JPG", false},
        // Case sensitive: neither the containment nor the mask ignores case.
        {"abc", true, false, "xABCx", false},
        {"ABC", true, false, "abc", false},
        {"ABC", true, false, "xABCx", true},
        {"*.JPG", true, false, "photo.jpg", false},
        {"*.JPG", true, false, "PHOTO.JPG", true},
        // Beyond ASCII: the same folding on both sides.
        {"ÄRGER", false, false, "ärger.txt", true},
        {"ärger", true, false, "Ärger.txt", false},
        {"ΣΟΦΙΑ", false, false, "σοφια.doc", true},
        {"[ä-ö]rger*", false, false, "Ärger.txt", true},
        // The Kelvin sign folds to k.
        {"\u212Aelvin", false, false, "kelvin.dat", true},
        {"\u212Aelvin", true, false, "kelvin.dat", false},
        // A text is never a regular expression.
        {"(a+)+$", false, false, "aaaaaaaa", false},
        {"(a+)+$", false, false, "x(a+)+$y", true},
        {".*", false, false, "anything", false},
        {"a.c", false, false, "abc", false},
        // A name that is not UTF-8: one replacement character per bad byte.
        {"a?b", false, false,
         "a\xFF"
         "b",
         true},
        {"a??b", false, false,
         "a\xFF"
         "b",
         false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Text) + " / " + Case.Name + (Case.CaseSensitive ? " case" : "") +
                     (Case.WholeWords ? " whole" : ""));
        // The active criteria are replaced for each row, so a row also shows that nothing prepared
        // for the previous text is left over.
        EXPECT_EQ(Matches(Text(Case.Text, Case.CaseSensitive, Case.WholeWords), MakeFile(Case.Name)), Case.Expected);
    }
}

TEST_F(FindTest, AnEmptyTextMatchesEverythingButTheTwoPseudoFolders)
{
    struct TCase
    {
        int64_t FirstCluster;
        bool Folder;
        bool Expected;
    };
    // The refusal depends on the exact cluster number: the folder of DeepAnalyseKindCluster(3) and
    // the root still match, while the two clusters in the last rows do not.
    const TCase Cases[] = {{100, false, true},
                           {100, true, true},
                           {cRootCluster, true, true},
                           {cSystemDataCluster, true, true},
                           {DeepAnalyseKindCluster(3), true, true},
                           {cLostAndFoundCluster, true, false},
                           {cDeepAnalyseCluster, true, false}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.FirstCluster);
        TFileInfo File = MakeFile("x", 5, Case.Folder);
        File.FirstCluster = Case.FirstCluster;
        // Advanced stays False here. The file is hidden, has 5 bytes and carries no date, so the
        // options set below would refuse it if they were applied.
        TFilledData Data;
        // Options of the advanced part do not count while it is closed.
        Data.Hidden = false;
        Data.Size = true;
        Data.SizeType = stBig;
        Data.Date = true;
        File.Atributes.blnHidden = true;
        EXPECT_EQ(Matches(Data, File), Case.Expected);
        // The name is "x", so the text fits in each row and a refusal can only come from the
        // cluster.
        EXPECT_EQ(Matches(Text("x"), File), Case.Expected);
    }
}

TEST_F(FindTest, TheTextIsCutToItsLimit)
{
    // 3001 characters go in, the last of them two bytes long and far behind the cut; 1024 remain.
    SetFilledData(Text(std::string(3000, 'a') + "\xC3\xA4"));
    EXPECT_EQ(Utf8Length(GetFindText()), size_t(cMaxFindTextLength));
    // Characters, not bytes, are counted; a byte that is no UTF-8 counts as one.
    SetFilledData(Text(std::string(2000, '\xC3') + "x"));
    // 0xC3 opens a two-byte sequence, but another 0xC3 cannot continue it, so each of these bytes
    // stands alone and counts as one character. The 2001 bytes are cut to 1024.
    EXPECT_EQ(GetFindText().size(), size_t(cMaxFindTextLength));
    std::string Umlauts;
    for (int32_t I = 0; I < 1500; ++I)
        Umlauts += "\xC3\xA4";
    SetFilledData(Text(Umlauts));
    // 1500 characters of two bytes each are cut to 1024 characters, which is 2048 bytes. A cut by
    // bytes would have left 1024 bytes, only 512 characters.
    EXPECT_EQ(GetFindText().size(), size_t(2 * cMaxFindTextLength));
}

// ---------------------------------------------------------------------------------------------
// File masks against fnmatch(3)
// ---------------------------------------------------------------------------------------------

TEST_F(FindTest, MasksAnswerAsFnmatchDoesWithAndWithoutCaseFolding)
{
    // The table holds no expected answers; they come from fnmatch, once exact and once folded.
    // "[!a]bc" with "Abc" shows why both are needed: the exact test accepts it because A is not a,
    // and the folded test refuses it because A becomes a. The rows with "[]]", "[a-]" and "[-a]"
    // cover brackets and hyphens that are members of a set, and "[]" and "[abc" cover a bracket
    // that is never closed.
    const std::vector<std::pair<std::string, std::string>> Rows = {
        {"*.JPG", "photo.jpg"},
        {"*.jpg", "photo.jpg"},
        {"ph?to.jpg", "photo.jpg"},
        {"ph?to.jpg", "phto.jpg"},
        {"[a-c]bc.txt", "Bbc.txt"},
        {"[a-c]bc.txt", "bbc.txt"},
        {"[A-C]bc.txt", "bbc.txt"},
        {"[!a]bc", "abc"},
        {"[!a]bc", "Abc"},
        {"[^a]bc", "xbc"},
        {"*[0-9].txt", "file7.txt"},
        {"*[0-9].txt", "file.txt"},
        {"IMG_0?1*.jpg", "img_0217.JPG"},
        {"IMG_0?1*.jpg", "IMG_0417.jpg"},
        {"a*b*c*d*e*f*g*h*i*j*k", std::string(56, 'a')},
        {"a*b*c*d*e*f*g*h*i*j*k", "a1b2c3d4e5f6g7h8i9j0k"},
        {"*", ""},
        {"*", "anything"},
        {"?", ""},
        {"**a**", "xAx"},
        {"*a", "aaaa"},
        {"a*", "a"},
        {"a*a", "a"},
        {"a*a", "aa"},
        {"*ab*ab*", "abab"},
        {"*ab*ab*", "aba"},
        {"[]]x", "]x"},
        {"[!]]x", "ax"},
        {"[a-]x", "-x"},
        {"[-a]x", "-x"},
        {"[]", "[]"},
        {"[!]", "[!]"},
        {"[abc", "[abc"},
        {"x[*]y", "x*y"},
        {"x[?]y", "xzy"},
        {"[a-cx-z]", "Y"},
        {"Report-?-v[1-3]*", "report-7-v2.PDF"},
        {"*report-1*", "Report-13-v4.doc"},
        {"*.tar.gz", "a.TAR.GZ"},
        {"*.*", "noext"},
        {"(a+)+$", "(a+)+$"},
    };
    const std::vector<std::pair<bool, bool>> Oracle = Fnmatch(Rows);
    // Stops the test before the loop, which indexes Oracle by the row number.
    ASSERT_EQ(Oracle.size(), Rows.size());
    for (size_t I = 0; I < Rows.size(); ++I) {
        SCOPED_TRACE(Rows[I].first + " / " + Rows[I].second);
        // MatchesFindMask is called directly, so a row without a wildcard must equal the whole
        // name; the search for contained text is not involved.
        EXPECT_EQ(MatchesFindMask(Rows[I].first, Rows[I].second, true), Oracle[I].first) << "exact";
        EXPECT_EQ(MatchesFindMask(Rows[I].first, Rows[I].second, false), Oracle[I].second) << "folded";
    }
}

// A mask is tested in one pass over the name: the characters read stay within the name's and the
// mask's lengths, however many stars there are and however the name defeats them.
TEST_F(FindTest, HostileMasksCostOnePassOverTheName)
{
    struct TCase
    {
        std::string Mask;
        std::string Name;
        bool Expected;
    };
    // Makes 500 segments of one character each. A matcher that goes back to earlier stars would
    // have to try a vast number of ways to place them on a long row of the same letter.
    std::string Stars;
    for (int32_t I = 0; I < 500; ++I)
        Stars += "*a";
    // The rows with 300 repeated items make a segment of 301 items, more than one 64-bit word of
    // the segment's bit masks can hold, so the step from word to word is covered as well. Their
    // last item never fits a name of only a's, which makes the search run through the name without
    // success.
    const TCase Cases[] = {
        {"a*b*c*d*e*f*g*h*i*j*k", std::string(56, 'a'), false},
        {Stars + "*b", std::string(100000, 'a'), false},
        {Stars, std::string(100000, 'a'), true},
        {std::string(1000, '*') + "b", std::string(100000, 'a'), false},
        {"*" + std::string(300, 'a') + "b*", std::string(100000, 'a'), false},
        {"*" + std::string(300, '?') + "[!a]*", std::string(100000, 'a'), false},
        {"(a+)+$", std::string(100000, 'a'), false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Mask.substr(0, 40));
        // Starts below zero, so that a call that leaves the count unwritten fails the first of the
        // two checks on it.
        int64_t Steps = -1;
        EXPECT_EQ(MatchesFindMask(Case.Mask, Case.Name, false, &Steps), Case.Expected);
        EXPECT_GE(Steps, 0);
        // For the mask of 300 a's and a b the limit is 100000 + 303 characters. Starting the
        // comparison again at each place of the name would read about 300 times 100000.
        EXPECT_LE(Steps, int64_t(Case.Name.size() + Case.Mask.size()));
    }
}

// ---------------------------------------------------------------------------------------------
// Attributes, sizes and dates
// ---------------------------------------------------------------------------------------------

TEST_F(FindTest, HiddenAndSystemFilesNeedTheirOptionsWhileTheAdvancedPartIsOpen)
{
    struct TCase
    {
        bool Hidden, System; // the file
        bool AllowHidden, AllowSystem;
        bool Expected;
    };
    // Hidden and system are tested separately, and a file with both attributes needs both options:
    // in the last row Hidden is allowed but System is not, so the file is refused.
    const TCase Cases[] = {{true, false, false, true, false},  {true, false, true, true, true},
                           {false, true, true, false, false},  {false, true, true, true, true},
                           {false, false, false, false, true}, {true, true, true, false, false}};
    for (const TCase& Case : Cases) {
        TFileInfo File = MakeFile("f.txt");
        File.Atributes.blnHidden = Case.Hidden;
        File.Atributes.blnSystem = Case.System;
        // The text is empty and size and date are off, so the attributes alone decide.
        TFilledData Data;
        Data.Advanced = true;
        Data.Hidden = Case.AllowHidden;
        Data.System = Case.AllowSystem;
        EXPECT_EQ(Matches(Data, File), Case.Expected)
            << Case.Hidden << Case.System << Case.AllowHidden << Case.AllowSystem;
    }
}

TEST_F(FindTest, SizePresetsKeepTheirBoundsAndKilobytesAreSixtyFourBit)
{
    struct TCase
    {
        TSizeType Type;
        int32_t Specify;
        int32_t Value;
        int64_t Size;
        bool Expected;
    };
    // The presets take up to 102400 bytes, from 102400 to 1048576, and from 1073741824 on, so a
    // file of exactly 102400 bytes belongs to two of them. For specified sizes, 3000000 KB is
    // 3072000000 bytes, which is beyond a signed 32-bit number. The largest value, 2147483647 KB,
    // gives 2199023254528, and one byte less must already fail "at least".
    const TCase Cases[] = {
        {stSmall, 0, 0, 102399, true},
        {stSmall, 0, 0, 102400, true},
        {stSmall, 0, 0, 102401, false},
        {stNotBig, 0, 0, 102399, false},
        {stNotBig, 0, 0, 102400, true},
        {stNotBig, 0, 0, 1048576, true},
        {stNotBig, 0, 0, 1048577, false},
        {stBig, 0, 0, 1048577, false},
        {stBig, 0, 0, 1073741823, false},
        {stBig, 0, 0, 1073741824, true},
        {stSpecify, 0, 3000000, 3071999999, false},
        {stSpecify, 0, 3000000, 3072000000, true},
        {stSpecify, 1, 3000000, 3072000000, true},
        {stSpecify, 1, 3000000, 3072000001, false},
        {stSpecify, 0, 2147483647, 2199023254528, true},
        {stSpecify, 0, 2147483647, 2199023254527, false},
        // Neither at least nor at most: every size.
        {stSpecify, 2, 1, 0, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Type) + " " + std::to_string(Case.Value) + " " + std::to_string(Case.Size));
        TFilledData Data;
        // Without the open advanced part the size would not be looked at and the rows that expect
        // a refusal would fail.
        Data.Advanced = true;
        Data.Size = true;
        Data.SizeType = Case.Type;
        Data.SizeSpecify = Case.Specify;
        Data.SizeValue = Case.Value;
        EXPECT_EQ(Matches(Data, MakeFile("f.bin", Case.Size)), Case.Expected);
    }
    // Nothing between 1 MiB and 1 GiB matches a preset.
    TFilledData Data;
    Data.Advanced = true;
    Data.Size = true;
    for (TSizeType Type : {stSmall, stNotBig, stBig}) {
        Data.SizeType = Type;
        // Takes both ends of the gap and one size inside it, for each of the three presets.
        for (int64_t Size : {int64_t(1048577), int64_t(500000000), int64_t(1073741823)})
            EXPECT_FALSE(Matches(Data, MakeFile("f.bin", Size))) << Type << " " << Size;
    }
    // With a size, folders never match.
    Data.SizeType = stSmall;
    // A size of 0 would fit the small preset, so it is the folder flag that causes the refusal.
    EXPECT_FALSE(Matches(Data, MakeFile("folder", 0, true)));
}

TEST_F(FindTest, DateWindowsCountFromTheDaysMidnightAndSpecifiedDaysAreInclusive)
{
    const TDateTime Day = EncodeDateTime(2024, 5, 10);
    // One millisecond as a fraction of a day, used to put a moment just inside or just outside a
    // limit.
    const double Ms = 1.0 / 86400000.0;
    struct TCase
    {
        TDateType Type;
        TDateTime Now;
        TDateTime Stamp;
        bool Expected;
    };
    // The stamp is taken back to the midnight of its day, while now keeps its time, and the
    // distance must be less than the window. With now at Day, a stamp of Day - 7 + 0.9 counts as
    // Day - 7, a distance of 7, and fails. With now one millisecond later, Day + 7 is just under 7
    // away and passes, while Day - 7 is just over and fails. For a month, 0.4375 + 30 reaches
    // 30.4375 exactly and fails.
    const TCase Cases[] = {
        // A week, also into the future.
        {dtLastWeek, Day, Day - 7 + 0.9, false},
        {dtLastWeek, Day, Day - 6 + 0.1, true},
        {dtLastWeek, Day, Day + 7 + 0.5, false},
        {dtLastWeek, Day, Day + 6 + 0.99, true},
        {dtLastWeek, Day + Ms, Day + 7, true},
        {dtLastWeek, Day + Ms, Day - 7, false},
        // A month of 30.4375 days and a year of 365.25 days.
        {dtLastMonth, Day + 0.4375, Day - 30 + 0.8, false},
        {dtLastMonth, Day + 0.4375 - Ms, Day - 30 + 0.8, true},
        {dtLastMonth, Day, Day - 31, false},
        {dtLastYear, Day + 0.25, Day - 365, false},
        {dtLastYear, Day + 0.25 - Ms, Day - 365 + 0.2, true},
        {dtLastYear, Day, Day + 365, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Type) + " " + std::to_string(Case.Now - Day) + " " +
                     std::to_string(Case.Stamp - Day));
        // The clock keeps its own copy of the moment, so it does not depend on the table row
        // staying alive.
        SetFindClock([Now = Case.Now] { return Now; });
        TFilledData Data;
        Data.Advanced = true;
        Data.Date = true;
        Data.DateType = Case.Type;
        // Selects the modified stamp, which is the one set below; the other two keep their
        // defaults.
        Data.DateCreated = 1;
        TFileInfo File = MakeFile("f.txt");
        File.TimeStamp.dtModified = Case.Stamp;
        EXPECT_EQ(Matches(Data, File), Case.Expected);
    }

    // Specify: both days count.
    TFilledData Data;
    Data.Advanced = true;
    Data.Date = true;
    Data.DateType = dtSpecify;
    Data.DateFrom = Day - 2;
    Data.DateTo = Day;
    // The window runs from the midnight of DateFrom up to, but not including, the midnight after
    // DateTo. Day + 0.999 is still within the last day and Day + 1 is not; at the other end one
    // millisecond before Day - 2 is already outside. DateCreated is left at 0, so the created
    // stamp is the one compared.
    for (const auto& [Stamp, Expected] : std::vector<std::pair<TDateTime, bool>>{
             {Day - 2, true}, {Day - 2 + 0.999, true}, {Day + 0.999, true}, {Day + 1, false}, {Day - 2 - Ms, false}}) {
        TFileInfo File = MakeFile("f.txt");
        File.TimeStamp.dtCreated = Stamp;
        EXPECT_EQ(Matches(Data, File), Expected) << Stamp - Day;
    }
}

TEST_F(FindTest, TheTimeStampComparedIsTheOneChosen)
{
    const TDateTime Day = EncodeDateTime(2024, 5, 10);
    // Noon of the day: the created stamp is half a day away, the other two 100 and 200 days, so
    // with a window of a week only the created one can match.
    SetFindClock([Day] { return Day + 0.5; });
    TFileInfo File = MakeFile("f.txt");
    File.TimeStamp.dtCreated = Day;
    File.TimeStamp.dtModified = Day - 100;
    File.TimeStamp.dtAccessed = Day - 200;
    TFilledData Data;
    Data.Advanced = true;
    Data.Date = true;
    Data.DateType = dtLastWeek;
    // 7 is not an entry of the dialog's list; it stands for "neither 0 nor 1", which the match
    // treats like 2.
    const std::pair<int32_t, bool> Cases[] = {{0, true}, {1, false}, {2, false}, {7, false}};
    for (const auto& [Which, Expected] : Cases) {
        Data.DateCreated = Which;
        EXPECT_EQ(Matches(Data, File), Expected) << Which;
    }
    // With the accessed stamp moved into the week, the value 7 now matches. This shows that such a
    // value reads the accessed stamp and does not simply refuse the file.
    File.TimeStamp.dtAccessed = Day;
    Data.DateCreated = 7;
    EXPECT_TRUE(Matches(Data, File));
    // A time stamp that is no number matches no window.
    File.TimeStamp.dtAccessed = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(Matches(Data, File));
}

// ---------------------------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------------------------

namespace {

// Adds a fake engine model to the find state of the base, new for each test. The tests build the
// found-file list with AddFile, whose result is the index of the entry, and give each folder its
// contents with Link.
class FindWalkTest : public FindTest
{
protected:
    TFakeDriveModel Model;
    TFakeFiles& Files() { return Model.FakeFiles; }
    // The fake's folder contents: each folder's children by its first cluster, as the engine's
    // parent index gives them.
    void Link(int32_t ADrive, int64_t ACluster, std::vector<int64_t> AChildren)
    {
        // The assignment replaces the list a folder had before. The compaction test relies on this
        // when it links the same folder again with the new indexes.
        Model.FakeDrives.Children[{ADrive, ACluster}] = std::move(AChildren);
    }
    // The walk asks for a new icon only for a match, so after a run this equals the number of
    // hits.
    int64_t UpdateIconCalls() { return int64_t(Model.Log.Count("Files.UpdateIcon")); }
};

} // namespace

// A folder whose first cluster is that of the folder holding it (a damaged disk) lists the same
// entries again: each is tested once, and the walk ends.
TEST_F(FindWalkTest, AnEntryReachedTwiceIsTestedOnceAndALoopEnds)
{
    Model.FakeDrives.AddDrive("disk", {dtVolume});
    const int64_t Root = Files().AddFile("disk", 0, cPseudoEntryParent, true, cRootCluster);
    const int64_t Docs = Files().AddFile("docs", 0, cRootCluster, true, 2);
    const int64_t D1 = Files().AddFile("d1.txt", 0, 2, false, 5);
    const int64_t Loop = Files().AddFile("loop", 0, 2, true, 7);
    // Closes the loop: docs has cluster 2 and holds loop, loop has cluster 7 and holds inner, and
    // inner has cluster 2 again. The contents of inner are therefore those of docs, the same two
    // entries under the same indexes.
    const int64_t Inner = Files().AddFile("inner", 0, 7, true, 2);
    Link(0, cRootCluster, {Docs});
    Link(0, 2, {D1, Loop});
    Link(0, 7, {Inner});
    (void)Root;
    SetFilledData(Text("d1"));
    TFindWalk Walk(Model);
    std::vector<int64_t> Start;
    TFindWalk::AppendFolderChildren(Model, Root, Start);
    // The start is the contents of the root, not the root itself, so the root is never among the
    // tested entries. ASSERT, because the counts below only hold for this start.
    ASSERT_EQ(Start, std::vector<int64_t>{Docs});
    Walk.Start(Start);
    std::vector<int32_t> Hits;
    int64_t Pumps = 0;
    // The check never ends the walk, so if the loop were followed without the visited set, the run
    // would not return.
    Walk.Run(
        Hits, [](int64_t) { return true; }, [&] { ++Pumps; });
    EXPECT_EQ(Hits, std::vector<int32_t>{int32_t(D1)});
    EXPECT_EQ(UpdateIconCalls(), 1);
    EXPECT_EQ(Model.Log.Count("Files.UpdateIcon " + std::to_string(D1)), 1u);
    // docs, d1, loop, inner, then inner's contents (d1 and loop again) skipped.
    EXPECT_EQ(Walk.TestedCount(), 6);
    // One pump after each folder's contents: docs, loop, inner.
    EXPECT_EQ(Pumps, 3);
}

// The check comes after the first entry and every 100th after it; a cancel there keeps the hits.
TEST_F(FindWalkTest, TheCheckComesEveryHundredEntriesAndACancelKeepsTheHits)
{
    Model.FakeDrives.AddDrive("disk", {dtVolume});
    const int64_t Big = Files().AddFile("big", 0, cRootCluster, true, 10);
    std::vector<int64_t> Children;
    // Odd numbers get ".jpg", so 175 of the 350 files match and the matches are spread evenly:
    // each run of 100 files adds 50 hits.
    for (int32_t I = 0; I < 350; ++I)
        Children.push_back(Files().AddFile("file" + std::to_string(I) + (I % 2 ? ".jpg" : ".txt"), 0, 10, false));
    Link(0, 10, Children);
    SetFilledData(Text("*.jpg"));
    struct TCase
    {
        int32_t CancelAtCheck; // -1: never
        std::vector<int64_t> Checks;
        size_t Hits;
    };
    // The folder is entry 0 and file0 is entry 1, so the list ends at entry 350 and there is no
    // check at 400. At the check of entry 100 the files 0 to 99 have been tested, which gives 50
    // hits; at 300 there are 150. A cancel at the first check comes after the folder alone and
    // leaves none.
    const TCase Cases[] = {{-1, {0, 100, 200, 300}, 175}, {0, {0}, 0}, {1, {0, 100}, 50}, {3, {0, 100, 200, 300}, 150}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.CancelAtCheck);
        // A new walk for each row, because the position, the visited set and the count belong to
        // the walk; the found-file list in the model is used again unchanged.
        TFindWalk Walk(Model);
        Walk.Start({Big});
        std::vector<int32_t> Hits;
        std::vector<int64_t> Checks;
        Walk.Run(Hits,
                 [&](int64_t AHits) {
                     // The entry just tested is already counted when the check runs, so the number
                     // passed and the list agree.
                     EXPECT_EQ(AHits, int64_t(Hits.size()));
                     // The count includes the entry just tested, so one less is its place in the
                     // work list, starting at 0.
                     Checks.push_back(Walk.TestedCount() - 1);
                     // Answers False at the check with the chosen number. The numbers start at 0,
                     // so -1 is never reached and that walk runs to its end.
                     return int32_t(Checks.size()) - 1 != Case.CancelAtCheck;
                 },
                 {});
        EXPECT_EQ(Checks, Case.Checks);
        EXPECT_EQ(Hits.size(), Case.Hits);
        for (const int32_t Hit : Hits)
            EXPECT_NE(Files().Files[size_t(Hit)].FileInfo.strName.find(".jpg"), std::string::npos);
    }
}

// Entries removed from the found-file list while the walk pumps: the entries left to test and the
// ones tested follow their files, and the removed ones are never reported.
TEST_F(FindWalkTest, ACompactionDuringTheWalkIsFollowed)
{
    Model.FakeDrives.AddDrive("disk", {dtVolume});
    // The folder comes first in the list and n0 directly after it, so the file n followed by a
    // number has an index one higher than that number. The range removed below depends on this.
    const int64_t Big = Files().AddFile("big", 0, cRootCluster, true, 10);
    std::vector<int64_t> Children;
    for (int32_t I = 0; I < 300; ++I)
        Children.push_back(Files().AddFile("n" + std::to_string(I), 0, 10, false));
    // The folder again, listed in its own contents: it must stay tested after the compaction.
    Children.push_back(Big);
    Link(0, 10, Children);
    // Default criteria match each of these entries, so the hits show exactly which entries were
    // tested.
    SetFilledData(TFilledData());
    TFindWalk Walk(Model);
    Walk.Start({Big});
    std::vector<int32_t> Hits;
    bool Compacted = false;
    Walk.Run(Hits,
             [&](int64_t) {
                 // At a count of 101 the folder and n0 to n99 have been tested. The range removed
                 // then covers tested entries, n50 to n99, as well as waiting ones, n100 to n149,
                 // so both halves of the walk's state have to be adjusted. The flag makes sure the
                 // list is compacted once only.
                 if (Walk.TestedCount() != 101 || Compacted)
                     return true;
                 Compacted = true;
                 // Entries 50 to 149 go: what the engine's compaction would tell every holder.
                 const TFileCompaction Compaction({{51, 100}});
                 // Rebuilds the found-file list without the removed entries. Remap gives the new
                 // index of an entry, or a negative number when the entry is gone.
                 std::vector<TFile> Kept;
                 for (int64_t I = 0; I < Files().FileCount(); ++I)
                     if (Compaction.Remap(I) >= 0)
                         Kept.push_back(Files().Files[size_t(I)]);
                 Files().Files = Kept;
                 // The folder contents are indexes too and are translated the same way. The
                 // folder's own entry at the end of its contents remains part of them.
                 std::vector<int64_t> Now;
                 for (const int64_t Child : Children)
                     if (const int64_t New = Compaction.Remap(Child); New >= 0)
                         Now.push_back(New);
                 Link(0, 10, Now);
                 // The hits belong to the caller and FilesCompacted is not given them, so whoever
                 // runs the walk must translate them. Without this, old indexes would stand next
                 // to the new ones that the walk appends later.
                 std::vector<int32_t> Remapped;
                 for (const int32_t Hit : Hits)
                     if (const int64_t New = Compaction.Remap(Hit); New >= 0)
                         Remapped.push_back(int32_t(New));
                 Hits = Remapped;
                 // Comes before the check returns, because the walk goes on from its work list
                 // straight after and would otherwise use old indexes on the new list.
                 Walk.FilesCompacted(Compaction);
                 return true;
             },
             {});
    ASSERT_TRUE(Compacted);
    std::set<std::string> Names;
    for (const int32_t Hit : Hits) {
        // An index that was not translated can lie beyond the shortened list; the test stops here
        // before it is used below.
        ASSERT_LT(Hit, Files().FileCount());
        // A name that is already in the set means that an entry was reported twice. That would
        // happen to the folder if its mark in the visited set were lost in the compaction.
        EXPECT_TRUE(Names.insert(Files().Files[size_t(Hit)].FileInfo.strName).second)
            << Files().Files[size_t(Hit)].FileInfo.strName;
    }
    // The folder, n0 to n49 and n150 to n299, which makes 201 names.
    std::set<std::string> Expected{"big"};
    for (int32_t I = 0; I < 300; ++I)
        if (I < 50 || I >= 150)
            Expected.insert("n" + std::to_string(I));
    EXPECT_EQ(Names, Expected);
}

// The work list and the visited set of a walk over one folder of many entries: the folder's
// contents become the work list without a copy, and the visited set is a bit per entry.
TEST_F(FindWalkTest, TheWalkHoldsEightBytesAndABitPerEntry)
{
    Model.FakeDrives.AddDrive("disk", {dtVolume});
    const int64_t Big = Files().AddFile("big", 0, cRootCluster, true, 10);
    std::vector<int64_t> Children;
    constexpr int32_t cCount = 20000;
    for (int32_t I = 0; I < cCount; ++I)
        Children.push_back(Files().AddFile("f", 0, 10, false));
    Link(0, 10, Children);
    // Without hits, only the walk's own memory is left to look at.
    SetFilledData(Text("nothing matches this"));
    TFindWalk Walk(Model);
    Walk.Start({Big});
    std::vector<int32_t> Hits;
    int64_t Largest = 0;
    Walk.Run(Hits,
             [&](int64_t) {
                 // Taken at each check, so the largest value during the walk counts and not only
                 // what is left at its end.
                 Largest = std::max(Largest, Walk.Bytes());
                 return true;
             },
             {});
    EXPECT_EQ(Walk.TestedCount(), cCount + 1);
    // 20000 indexes of 8 bytes are 160000, the bits of 20001 entries are 2500 bytes, and 64 are
    // left for rounding: 162564 in all. A second copy of the folder's contents would add another
    // 160000 and go far beyond it.
    EXPECT_LE(Largest, int64_t(cCount) * 8 + (cCount + 1) / 8 + 64);
}

// ---------------------------------------------------------------------------------------------
// A real volume
// ---------------------------------------------------------------------------------------------

namespace {

// Lines of a text file.
std::vector<std::string> ReadLines(const std::filesystem::path& APath)
{
    // A file that cannot be opened gives an empty list and no error, so the caller has to notice a
    // missing listing itself.
    std::vector<std::string> Lines;
    std::ifstream In(APath);
    for (std::string Line; std::getline(In, Line);)
        Lines.push_back(Line);
    return Lines;
}

// The part behind the last slash: "./docs/a.txt" gives "a.txt", and a name without a slash comes
// back whole.
std::string BaseName(const std::string& APath)
{
    const size_t Slash = APath.rfind('/');
    return Slash == std::string::npos ? APath : APath.substr(Slash + 1);
}

} // namespace

// The ext4 volume of 2,960 files (three of them removed with debugfs): the walk over the volume's
// root finds what find(1) finds over the tree the volume was made from, and the removed files as
// fls(1) lists them.
TEST_F(FindTest, ARealVolumeGivesWhatFindAndFlsGive)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-file-list");
    VELMORA_NEED_TOOL("find");
    const std::filesystem::path SourceList = Image.string() + ".src";
    ASSERT_TRUE(std::filesystem::exists(SourceList)) << SourceList;
    const std::vector<std::string> DeletedListing = ReadLines(Image.string() + ".fls-deleted");

    // The source tree again, as sparse files of the same sizes, for find to search.
    TTempDir Tree;
    // A line holds the kind, the size and the path with tabs between them. The path is read last
    // and up to the end of the line, so a tab inside it would be kept.
    for (const std::string& Line : ReadLines(SourceList)) {
        std::istringstream Fields(Line);
        std::string Kind, Size, Path;
        std::getline(Fields, Kind, '\t');
        std::getline(Fields, Size, '\t');
        std::getline(Fields, Path);
        if (Path.empty())
            continue;
        const std::filesystem::path Target = Tree.Path() / Path;
        if (Kind == "d") {
            std::filesystem::create_directories(Target);
        } else {
            // Makes the parent folders here as well, so the order of the lines does not matter and
            // a file may come before its folder.
            std::filesystem::create_directories(Target.parent_path());
            std::ofstream(Target).close();
            // Only names and sizes matter to the searches, so the file is stretched to its size
            // without writing any contents.
            std::filesystem::resize_file(Target, std::stoull(Size));
        }
    }
    auto Find = [&](const std::string& AArguments) {
        std::string Output;
        // Runs inside the tree, so the place of the temporary folder does not appear in the paths
        // find prints. The C locale keeps its case folding independent of the machine's settings.
        EXPECT_EQ(RunCommand("cd '" + Tree.Path().string() + "' && LC_ALL=C find . " + AArguments, &Output), 0);
        // A multiset, since the same name can occur in several folders and the number of times
        // must agree too.
        std::multiset<std::string> Names;
        std::istringstream Lines(Output);
        for (std::string Line; std::getline(Lines, Line);)
            Names.insert(BaseName(Line));
        return Names;
    };

    BindEngineServices();
    // Undoes the binding in its destructor, so that it also happens when an ASSERT below leaves
    // the test early. It is declared before Volumes and is therefore destroyed after it.
    struct TUnbind
    {
        ~TUnbind() { UnbindEngineServices(); }
    } Unbind;
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Image.string(), Volumes), 0);
    ASSERT_EQ(Volumes.size(), 1u);
    const int32_t Drive = Volumes.front().DriveNumber;
    ContinueAnalyse = true;
    // The analysis fills the found-file list that the searches read, so it has to come before the
    // first of them.
    General->AnalyseSystem(Drive);
    ContinueAnalyse = false;
    TDriveModelService& Model = *Services.DriveModel;
    // Runs one complete search as a new walk from the contents of the volume's root. It returns
    // the names of the files among the hits and, when asked, the indexes of all hits with the
    // folders included.
    auto Search = [&](const TFilledData& AData, std::vector<int32_t>* AHits = nullptr) {
        SetFilledData(AData);
        std::vector<int64_t> Start = Model.Drives().GetParentClusters(Drive, cRootCluster);
        EXPECT_FALSE(Start.empty());
        TFindWalk Walk(Model);
        Walk.Start(Start);
        std::vector<int32_t> Hits;
        Walk.Run(Hits, [](int64_t) { return true; }, {});
        std::multiset<std::string> Names;
        for (const int32_t Hit : Hits)
            if (const TFile* File = Model.Files().File(Hit); File && !File->FileInfo.blnFolder)
                Names.insert(File->FileInfo.strName);
        if (AHits)
            *AHits = Hits;
        return Names;
    };

    const std::multiset<std::string> Report = Find("-iname '*report-1*'");
    // Two empty results would agree as well, so the comparison is only worth something when find
    // has found something.
    EXPECT_FALSE(Report.empty());
    // The plain text needs no stars: it is looked for anywhere in the name without regard to case,
    // which is what -iname does with a star on either side.
    EXPECT_EQ(Search(Text("report-1")), Report);
    const std::multiset<std::string> Masked = Find("-iname 'IMG_0?1*.jpg'");
    EXPECT_FALSE(Masked.empty());
    EXPECT_EQ(Search(Text("IMG_0?1*.jpg")), Masked);
    TFilledData Small;
    Small.Advanced = true;
    Small.Size = true;
    Small.SizeType = stSmall;
    // The c counts bytes and the minus sign means fewer than, so this selects files of at most
    // 102400 bytes, the upper limit of the small preset.
    const std::multiset<std::string> Smalls = Find("-type f -size -102401c");
    EXPECT_GT(Smalls.size(), 1000u);
    EXPECT_EQ(Search(Small), Smalls);

    // Everything: the removed files are among the hits as deleted entries, as fls lists them.
    std::vector<int32_t> All;
    Search(TFilledData(), &All);
    std::set<std::string> Deleted;
    for (const int32_t Hit : All)
        if (const TFile* File = Model.Files().File(Hit); File && File->FileInfo.blnDeleted)
            Deleted.insert(File->FileInfo.strName);
    std::set<std::string> Fls;
    // Only lines that begin with r/r are taken, which are regular files. The path starts two
    // characters after the colon, behind the tab.
    for (const std::string& Line : DeletedListing)
        if (const size_t Tab = Line.find(":\t"); Tab != std::string::npos && Line.rfind("r/r", 0) == 0)
            Fls.insert(BaseName(Line.substr(Tab + 2)));
    // Fixes the number, so that a missing or empty listing cannot agree with a search that found
    // no deleted files.
    EXPECT_EQ(Fls.size(), 3u);
    EXPECT_EQ(Deleted, Fls);
}

// A FAT volume whose docs/loop/inner starts at the cluster of docs: fls(1) lists docs/d1.txt twice
// with one inode, and the search lists it once and ends.
TEST_F(FindTest, AFileReachedTwiceOnARealVolumeIsListedOnce)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-cycle");
    VELMORA_NEED_TOOL("fls");
    std::string Listing;
    ASSERT_EQ(RunCommand("fls -r -p '" + Image.string() + "'", &Listing), 0);
    std::set<std::string> Inodes;
    size_t Listed = 0;
    std::istringstream Lines(Listing);
    // In a line of fls the inode stands between the last blank and the colon before the tab. For
    // "r/r 5:" and a tab, the blank is at 3 and the colon at 5, so one character from position 4
    // is taken: "5".
    for (std::string Line; std::getline(Lines, Line);)
        if (const size_t Tab = Line.find(":\t");
            Tab != std::string::npos && BaseName(Line.substr(Tab + 2)) == "d1.txt") {
            ++Listed;
            Inodes.insert(Line.substr(Line.rfind(' ', Tab) + 1, Tab - Line.rfind(' ', Tab) - 1));
        }
    EXPECT_EQ(Listed, 2u) << Listing;
    // Two lines with one inode prove that the image really holds the loop; without it the single
    // hit below would show nothing.
    EXPECT_EQ(Inodes.size(), 1u) << Listing;

    BindEngineServices();
    // Unbinds the engine when the test ends, also after a failed ASSERT.
    struct TUnbind
    {
        ~TUnbind() { UnbindEngineServices(); }
    } Unbind;
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Image.string(), Volumes), 0);
    ASSERT_EQ(Volumes.size(), 1u);
    const int32_t Drive = Volumes.front().DriveNumber;
    ContinueAnalyse = true;
    General->AnalyseSystem(Drive);
    ContinueAnalyse = false;
    TDriveModelService& Model = *Services.DriveModel;
    auto Search = [&](const TFilledData& AData) {
        SetFilledData(AData);
        TFindWalk Walk(Model);
        Walk.Start(Model.Drives().GetParentClusters(Drive, cRootCluster));
        std::vector<int32_t> Hits;
        Walk.Run(Hits, [](int64_t) { return true; }, {});
        return Hits;
    };
    // The reader names a short entry with its case bits as it likes; the oracle is fls's name.
    const std::vector<int32_t> Hits = Search(Text("d1"));
    ASSERT_EQ(Hits.size(), 1u);
    EXPECT_EQ(LowerCaseAscii(Model.Files().File(Hits.front())->FileInfo.strName), "d1.txt");
    // Everything, each entry once, the loop's folders included.
    const std::vector<int32_t> All = Search(TFilledData());
    // The set drops equal indexes, so the two sizes agree only when no entry was reported twice.
    EXPECT_EQ(std::set<int32_t>(All.begin(), All.end()).size(), All.size());
    std::set<std::string> Names;
    for (const int32_t Hit : All)
        Names.insert(LowerCaseAscii(Model.Files().File(Hit)->FileInfo.strName));
    // Names is a set, so a count of 1 means that the name is present; that it came once is shown
    // by the indexes above.
    for (const char* Name : {"docs", "d1.txt", "loop", "inner"})
        EXPECT_EQ(Names.count(Name), 1u) << Name;
}

// ---------------------------------------------------------------------------------------------
// The dialog
// ---------------------------------------------------------------------------------------------

TEST_F(FindTest, TheSizeAndDateControlsFollowTheirBoxesAndSpecifyChoices)
{
    TfFind Dialog;
    Dialog.SetAdvanced(true);
    struct TCase
    {
        // The buttons are given as pointers to members, so the table can name them without a
        // dialog and apply them to the one made above. The last four fields are the enabled states
        // expected.
        bool BySize;
        QRadioButton* TfFind::*Size;
        bool ByDate;
        QRadioButton* TfFind::*Date;
        bool SizeChoices, SizeValue, DateChoices, DateRange;
    };
    // The fields for a specified size or date need two things at once: the box checked and the
    // Specify button chosen. The first row has both Specify buttons but no box, the second has a
    // box without Specify, and in both the fields stay disabled.
    const TCase Cases[] = {
        {false, &TfFind::rbtnSpecifySize, false, &TfFind::rbtnSpecifyDate, false, false, false, false},
        {true, &TfFind::rbtnSmall, false, &TfFind::rbtnLastWeek, true, false, false, false},
        {true, &TfFind::rbtnSpecifySize, false, &TfFind::rbtnLastWeek, true, true, false, false},
        {false, &TfFind::rbtnSpecifySize, true, &TfFind::rbtnLastYear, false, false, true, false},
        {false, &TfFind::rbtnBig, true, &TfFind::rbtnSpecifyDate, false, false, true, true},
        {true, &TfFind::rbtnSpecifySize, true, &TfFind::rbtnSpecifyDate, true, true, true, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE((Dialog.*Case.Size)->objectName().toStdString() + " " +
                     (Dialog.*Case.Date)->objectName().toStdString() + " " + std::to_string(Case.BySize) +
                     std::to_string(Case.ByDate));
        (Dialog.*Case.Size)->setChecked(true);
        (Dialog.*Case.Date)->setChecked(true);
        // The buttons above are set before the boxes, possibly while they are disabled, which
        // setChecked does not mind. All four values are set in each row because the dialog keeps
        // the state of the previous one.
        Dialog.cbSize->setChecked(Case.BySize);
        Dialog.cbDate->setChecked(Case.ByDate);
        for (QWidget* Control : {Dialog.rbtnSmall, Dialog.rbtnNotBig, Dialog.rbtnBig, Dialog.rbtnSpecifySize})
            EXPECT_EQ(Control->isEnabled(), Case.SizeChoices);
        EXPECT_EQ(Dialog.cmbAtLeast->isEnabled(), Case.SizeValue);
        EXPECT_EQ(Dialog.sbSize->isEnabled(), Case.SizeValue);
        // These controls are of different classes, so the element type has to be written out; it
        // cannot be deduced from the braces as it is for the four radio buttons above.
        for (QWidget* Control :
             std::initializer_list<QWidget*>{Dialog.cmbCreated, Dialog.rbtnLastWeek, Dialog.rbtnLastMonth,
                                             Dialog.rbtnLastYear, Dialog.rbtnSpecifyDate})
            EXPECT_EQ(Control->isEnabled(), Case.DateChoices);
        for (QWidget* Control :
             std::initializer_list<QWidget*>{Dialog.deFrom, Dialog.deTo, Dialog.lblFrom, Dialog.lblTo})
            EXPECT_EQ(Control->isEnabled(), Case.DateRange);
    }
    // The boxes themselves must stay enabled, or a part that was switched off could not be
    // switched on again.
    EXPECT_TRUE(Dialog.cbSize->isEnabled());
    EXPECT_TRUE(Dialog.cbDate->isEnabled());
}

TEST_F(FindTest, TheAdvancedPartSetsTheHeightAndTheButtonText)
{
    TfFind Dialog;
    Dialog.SetAdvanced(false);
    // The closed dialog ends where the advanced part would begin, so its height is measured
    // against the layout and not against a fixed number.
    EXPECT_EQ(Dialog.height(), Dialog.laAdvanced->y());
    EXPECT_EQ(Dialog.btnAdvanced->text(), QString::fromStdString(Lang::FindFile[1] + " >>"));
    Dialog.btnAdvanced->click();
    EXPECT_TRUE(Dialog.Advanced());
    EXPECT_EQ(Dialog.height(), Dialog.laAdvanced->y() + TfFind::cAdvancedHeight);
    EXPECT_EQ(Dialog.btnAdvanced->text(), QString::fromStdString(Lang::FindFile[2] + " <<"));
    Dialog.btnAdvanced->click();
    EXPECT_FALSE(Dialog.Advanced());
    // The three buttons share the width of the widest text.
    Dialog.show();
    // The advanced part is closed again at this point, so the button shows the first of its two
    // texts and the widths are compared for that one.
    EXPECT_EQ(Dialog.btnFind->width(), Dialog.btnAdvanced->width());
    EXPECT_EQ(Dialog.btnCancel->width(), Dialog.btnAdvanced->width());
    EXPECT_GE(Dialog.btnAdvanced->width(),
              Dialog.btnAdvanced->fontMetrics().horizontalAdvance(Dialog.btnAdvanced->text()));
}

// Every "Find" setting reaches its control, and Find stores every control, sets the criteria and
// keeps the trimmed text.
TEST_F(FindTest, FindMovesEverySettingBothWaysAndSetsTheCriteria)
{
    // The values differ from the defaults of the criteria where these could hide a setting that is
    // not carried over. Both types are 3, the Specify choice, so that the fields depending on it
    // are enabled too.
    FindAdvanced = true;
    FindText = "  stale  ";
    FindCaseSensitive = true;
    FindWholeWords = true;
    FindHiddenFiles = false;
    FindSystemFiles = false;
    FindBySize = true;
    FindSizeType = 3;
    FindSizeAtLeast = 1;
    FindSizeSpecify = 3000000;
    FindByDate = true;
    FindDateCreated = 2;
    FindDateType = 3;
    TfFind Dialog;
    Dialog.ApplySettings(true);
    EXPECT_TRUE(Dialog.Advanced());
    // The stored text is shown with its blanks; it is trimmed only when Find is pressed.
    EXPECT_EQ(Dialog.cmeText->currentText(), "  stale  ");
    EXPECT_TRUE(Dialog.cbCaseSensitive->isChecked());
    EXPECT_TRUE(Dialog.cbWholeWords->isChecked());
    EXPECT_FALSE(Dialog.cbHidden->isChecked());
    EXPECT_FALSE(Dialog.cbSystem->isChecked());
    EXPECT_TRUE(Dialog.cbSize->isChecked());
    EXPECT_TRUE(Dialog.rbtnSpecifySize->isChecked());
    EXPECT_EQ(Dialog.cmbAtLeast->currentIndex(), 1);
    EXPECT_EQ(Dialog.sbSize->value(), 3000000);
    EXPECT_TRUE(Dialog.cbDate->isChecked());
    EXPECT_EQ(Dialog.cmbCreated->currentIndex(), 2);
    EXPECT_TRUE(Dialog.rbtnSpecifyDate->isChecked());
    EXPECT_TRUE(Dialog.deFrom->isEnabled());
    // The dates are not stored: the form's own date, every time.
    EXPECT_EQ(Dialog.deFrom->date(), QDate(2023, 10, 20));
    EXPECT_EQ(Dialog.deTo->date(), QDate(2023, 10, 20));

    // Blanks, a tab and a newline around the text, to show that Find removes each of these kinds.
    // The wildcards inside must come through unchanged.
    Dialog.cmeText->setEditText("  \tIMG_0?1*.jpg \n");
    Dialog.cbCaseSensitive->setChecked(false);
    Dialog.cbHidden->setChecked(true);
    Dialog.rbtnBig->setChecked(true);
    Dialog.cmbAtLeast->setCurrentIndex(0);
    Dialog.cbDate->setChecked(false);
    Dialog.rbtnLastMonth->setChecked(true);
    Dialog.deFrom->setDate(QDate(2024, 1, 2));
    Dialog.deTo->setDate(QDate(2024, 3, 4));
    // From here on the same press of the button is looked at from four sides: the box, the
    // settings, the active criteria and the recent texts.
    Dialog.btnFind->click();
    EXPECT_EQ(Dialog.result(), QDialog::Accepted);
    EXPECT_EQ(Dialog.cmeText->currentText(), "IMG_0?1*.jpg");
    EXPECT_EQ(FindText, "IMG_0?1*.jpg");
    EXPECT_TRUE(FindAdvanced);
    EXPECT_FALSE(FindCaseSensitive);
    EXPECT_TRUE(FindWholeWords);
    EXPECT_TRUE(FindHiddenFiles);
    EXPECT_FALSE(FindSystemFiles);
    EXPECT_TRUE(FindBySize);
    EXPECT_EQ(FindSizeType, 2);
    EXPECT_EQ(FindSizeAtLeast, 0);
    // The number is kept although the choice is now the big preset, so it is there again when the
    // user goes back to Specify.
    EXPECT_EQ(FindSizeSpecify, 3000000);
    EXPECT_FALSE(FindByDate);
    // The choices of the date part are stored even though its box is off, in the same way as the
    // number of the size.
    EXPECT_EQ(FindDateCreated, 2);
    EXPECT_EQ(FindDateType, 1);
    const TFilledData& Data = FilledData();
    EXPECT_EQ(Data.Text, "IMG_0?1*.jpg");
    EXPECT_EQ(Data.UpperText, "IMG_0?1*.JPG");
    EXPECT_FALSE(Data.CaseSensitive);
    EXPECT_TRUE(Data.WholeWords);
    EXPECT_TRUE(Data.Advanced);
    EXPECT_TRUE(Data.Hidden);
    EXPECT_FALSE(Data.System);
    EXPECT_TRUE(Data.Size);
    EXPECT_EQ(Data.SizeType, stBig);
    // The names cross over here: SizeSpecify takes the choice of at least or at most from
    // FindSizeAtLeast, and the number stored as FindSizeSpecify arrives in SizeValue.
    EXPECT_EQ(Data.SizeSpecify, 0);
    EXPECT_EQ(Data.SizeValue, 3000000);
    EXPECT_FALSE(Data.Date);
    EXPECT_EQ(Data.DateCreated, 2);
    EXPECT_EQ(Data.DateType, dtLastMonth);
    // The dates reach the criteria straight from the controls, since no setting holds them.
    EXPECT_EQ(Data.DateFrom, EncodeDateTime(2024, 1, 2));
    EXPECT_EQ(Data.DateTo, EncodeDateTime(2024, 3, 4));
    EXPECT_EQ(RecentFindTexts(), std::vector<std::string>{"IMG_0?1*.jpg"});
    EXPECT_EQ(GetFindText(), "IMG_0?1*.jpg");
}

TEST_F(FindTest, RecentTextsAreNewestFirstWithoutExactDuplicatesAndAtMostTwelve)
{
    TfFind Dialog;
    for (int32_t I = 0; I < 14; ++I)
        Dialog.AddRecentText("t" + std::to_string(I));
    // Of t0 to t13 the two oldest, t0 and t1, drop out, so t13 is first and t2 last.
    ASSERT_EQ(RecentFindTexts().size(), 12u);
    EXPECT_EQ(RecentFindTexts().front(), "t13");
    EXPECT_EQ(RecentFindTexts().back(), "t2");
    Dialog.AddRecentText("t5");
    EXPECT_EQ(RecentFindTexts().front(), "t5");
    // A text that is used again moves to the front and leaves its old place, so the list stays at
    // 12 and nothing drops out at the other end.
    EXPECT_EQ(std::count(RecentFindTexts().begin(), RecentFindTexts().end(), "t5"), 1);
    EXPECT_EQ(RecentFindTexts().size(), 12u);
    // Letter case counts; an empty text is not kept.
    Dialog.AddRecentText("T5");
    EXPECT_EQ(RecentFindTexts()[0], "T5");
    EXPECT_EQ(RecentFindTexts()[1], "t5");
    Dialog.AddRecentText("");
    EXPECT_EQ(RecentFindTexts()[0], "T5");
    // The next dialog offers them in that order.
    TfFind Next;
    // The list belongs to the program and not to a dialog, so a new dialog gets it when its
    // settings are applied.
    Next.ApplySettings(true);
    ASSERT_EQ(Next.cmeText->count(), 12);
    EXPECT_EQ(Next.cmeText->itemText(0), "T5");
    EXPECT_EQ(Next.cmeText->itemText(1), "t5");
}

// Enter in the text box finds, Esc cancels, F1 asks for the search topic; a second dialog while one
// is open answers Cancel at once; the caption names the place.
TEST_F(FindTest, ShowFindFileAnswersKeysAndRefusesASecondDialog)
{
    std::vector<std::string> Topics;
    // A value that ShowFindFile does not return, so a nested call that never happened cannot pass
    // for a Cancel.
    int32_t Nested = -1;
    std::string Caption;
    int32_t Step = 0;
    // ShowFindFile returns only after its dialog has closed, so the keys have to be sent from this
    // callback while the dialog is open. Answering False leaves a window that is not the find
    // dialog alone.
    TModalAnswers Answers([&](QWidget* AWidget) {
        auto* Dialog = qobject_cast<TfFind*>(AWidget);
        if (!Dialog)
            return false;
        // Records the topic in place of opening the help.
        Dialog->OnOpenHelp = [&](const std::string& ATopic) { Topics.push_back(ATopic); };
        Caption = Dialog->windowTitle().toStdString();
        QLineEdit* Edit = Dialog->cmeText->lineEdit();
        if (Step++ == 0) {
            // Called while the first dialog is still open: it must come back at once, without a
            // window of its own and without touching the dialog that is open.
            Nested = ShowFindFile("elsewhere");
            // F1 is a shortcut of the dialog's window: the window takes the keys first.
            Dialog->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(Dialog));
            QTest::keyClick(Edit, Qt::Key_F1);
            Edit->setText("  report ");
            // The text has blanks around it, so this also shows that the Enter key takes the same
            // way as the button, trimming included.
            QTest::keyClick(Edit, Qt::Key_Return);
        } else {
            // A different text is typed before Esc, so that a Cancel that stored it would show in
            // the criteria or the settings below.
            Edit->setText("other");
            QTest::keyClick(Edit, Qt::Key_Escape);
        }
        return true;
    });
    EXPECT_EQ(ShowFindFile("disk (sda1)"), mrOk);
    EXPECT_EQ(Nested, mrCancel);
    EXPECT_EQ(Caption, FormatText(Lang::FindFile[25], {TFormatArgument("disk (sda1)")}));
    EXPECT_EQ(Topics, std::vector<std::string>{"ad_search.php"});
    EXPECT_EQ(GetFindText(), "report");
    EXPECT_FALSE(IsFindFileShowing());
    EXPECT_EQ(ShowFindFile("disk"), mrCancel);
    // Cancel leaves the criteria and the settings as they were.
    EXPECT_EQ(GetFindText(), "report");
    EXPECT_EQ(FindText, "report");
    // Two dialogs for three calls: the nested one never showed a window.
    EXPECT_EQ(Answers.Handled(), 2u);
}

TEST_F(FindTest, TheTextBoxTakesAtMostTheLimit)
{
    TfFind Dialog;
    // A line edit with a maximum length also cuts a text set by the program, not only what is
    // typed.
    Dialog.cmeText->lineEdit()->setText(QString(2000, QChar('x')));
    EXPECT_EQ(Dialog.cmeText->currentText().size(), cMaxFindTextLength);
    // This time the long text comes from the settings, as a stored value could; after Find the
    // criteria hold 1024 characters of it.
    FindText = std::string(3000, 'y');
    Dialog.ApplySettings(true);
    Dialog.btnFindClick();
    EXPECT_EQ(GetFindText().size(), size_t(cMaxFindTextLength));
}

// The dialog with its advanced part; with VELMORA_SCREENSHOT_DIR set the picture is kept there.
TEST_F(FindTest, TheDialogIsDrawnWithItsAdvancedPart)
{
    TfFind Dialog;
    Dialog.SetSearchLocation("disk (sda1)");
    Dialog.ApplySettings(true);
    Dialog.SetAdvanced(true);
    Dialog.cmeText->setEditText("report-1");
    Dialog.cbSize->setChecked(true);
    Dialog.rbtnSpecifySize->setChecked(true);
    Dialog.sbSize->setValue(2048);
    Dialog.cbDate->setChecked(true);
    Dialog.show();
    ASSERT_TRUE(WaitUntil([&] { return Dialog.isVisible(); }));
    // Handles the events still waiting after the dialog was shown, so that the picture is taken of
    // the finished layout.
    QCoreApplication::processEvents();
    const QPixmap Picture = Dialog.grab();
    EXPECT_EQ(Picture.size(), Dialog.size());
    // Every control lies inside the window.
    for (QWidget* Control : Dialog.findChildren<QWidget*>()) {
        // A control's geometry is relative to its parent, so only direct children of the dialog
        // can be compared with the dialog's own rectangle. Hidden ones are left out.
        if (Control->isVisibleTo(&Dialog) && Control->parentWidget() == &Dialog) {
            EXPECT_TRUE(Dialog.rect().contains(Control->geometry())) << Control->objectName().toStdString();
        }
    }
    if (const QString Folder = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !Folder.isEmpty())
        Picture.save(Folder + QStringLiteral("/find-dialog.png"));
}
