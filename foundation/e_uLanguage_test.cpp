// The language engine: the rules of a value (trimming, line breaks, references), loading both
// files, switching languages at run time, the language menu's data, and the completeness of the
// English files that ship with the program.
#include "e_uLanguage.h"

#include "TestSupport.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

// Binary mode keeps "\n" as one byte on Windows too, so the loader gets exactly the bytes given.
// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// a test loads it.
void WriteFile(const std::filesystem::path& APath, const std::string& AText)
{
    // An existing folder is no error here, so several files can be written into the same one.
    std::filesystem::create_directories(APath.parent_path());
    std::ofstream(APath, std::ios::binary) << AText;
}

// A whole language: every entry of every section is "<tag> <section> <index>".
void WriteLanguage(const std::filesystem::path& AProgram, const std::string& AName, const std::string& ATag)
{
    // The UTF-8 byte order mark. If the reader took it as part of the first line, the first
    // section would be lost and AllEntriesAre would report it.
    std::string Main = "\xEF\xBB\xBF";
    // The text is built from the tables themselves, so a new section or entry is covered without a
    // change here. With the tag "de", entry 5 of Menu becomes the line "5=de Menu 5".
    for (const TLanguageSection* Section : Lang::MainSections()) {
        Main += std::string("[") + Section->Name() + "]\n";
        for (size_t I = 0; I < Section->Count(); ++I)
            Main += std::to_string(I) + "=" + ATag + " " + Section->Name() + " " + std::to_string(I) + "\n";
    }
    std::string Common = "\xEF\xBB\xBF";
    for (const TLanguageSection* Section : Lang::CommonSections()) {
        Common += std::string("[") + Section->Name() + "]\n";
        for (size_t I = 0; I < Section->Count(); ++I)
            Common += std::to_string(I) + "=" + ATag + " " + Section->Name() + " " + std::to_string(I) + "\n";
    }
    // The two files of a language share one name and differ in folder: Language for the main file,
    // Language/Common for the other.
    WriteFile(AProgram / "Language" / (AName + ".lng"), Main);
    WriteFile(AProgram / "Language" / "Common" / (AName + ".lng"), Common);
}

// Compares the tables with what WriteLanguage wrote for the tag. It stops at the first difference,
// so a load that failed gives one message instead of more than a thousand.
bool AllEntriesAre(const std::string& ATag)
{
    for (const auto* Sections : {&Lang::MainSections(), &Lang::CommonSections()})
        for (const TLanguageSection* Section : *Sections)
            for (size_t I = 0; I < Section->Count(); ++I)
                if ((*Section)[int64_t(I)] != ATag + " " + Section->Name() + " " + std::to_string(I)) {
                    ADD_FAILURE() << Section->Name() << "[" << I << "] is \"" << (*Section)[int64_t(I)] << "\"";
                    return false;
                }
    return true;
}

// Gives a test its own program folder, empty at first, so the language files it finds are those it
// wrote itself.
class LanguageTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        // The base class sets up first, so the program folder set after it is the one in force
        // when the test body runs.
        TEngineTest::SetUp();
        SetProgramFolder(FProgram.Path().string());
    }
    std::filesystem::path Common(const std::string& AName) const
    {
        return FProgram.Path() / "Language" / "Common" / (AName + ".lng");
    }
    std::filesystem::path MainFile(const std::string& AName) const
    {
        return FProgram.Path() / "Language" / (AName + ".lng");
    }
    // A member rather than a local of SetUp: GoogleTest builds a new fixture object for each test
    // and destroys it after TearDown, so the folder lasts for the whole test.
    TTempDir FProgram;
};

} // namespace

// Fixes the table sizes as numbers. A new entry needs its table's count, the total here and the
// English file changed together; EnglishFilesTest then checks the file against the new count.
TEST(LanguageTablesTest, SizesOfTheSections)
{
    size_t Common = 0;
    for (const TLanguageSection* Section : Lang::CommonSections())
        Common += Section->Count();
    size_t Main = 0;
    for (const TLanguageSection* Section : Lang::MainSections())
        Main += Section->Count();
    EXPECT_EQ(Lang::CommonSections().size(), 38u);
    EXPECT_EQ(Lang::MainSections().size(), 22u);
    EXPECT_EQ(Common, 907u);
    EXPECT_EQ(Main, 262u);
    EXPECT_EQ(Lang::e_General.Count(), 37u);
    EXPECT_EQ(Lang::AllFileTypes.Count(), 154u);
    EXPECT_EQ(Lang::Menu.Count(), 68u);
    EXPECT_EQ(Lang::MasterFTPClient.Count(), 64u);
    // The recovery wizard's outcome texts and the warning of a target that cannot be checked.
    EXPECT_EQ(Lang::MasterFinish.Count(), 15u);
    EXPECT_EQ(Lang::e_Message.Count(), 22u);
}

// Writes the cases as entries 0 to 17 of one section, loads the file once and compares each entry
// with its expected text.
TEST_F(LanguageTest, ValueRules)
{
    // Each case is one entry of e_Drives; e_General holds the targets of the references.
    struct
    {
        // The raw text after the "=" sign. In Expected a lower-case "<br>" stands for the line
        // break and is replaced before the comparison.
        const char* Value;
        const char* Expected;
    } const Cases[] = {
        {"   word   ", "word"},
        {"line one<BR>line two", "line one\r\nline two"},
        {"a<br>b<Br>c", "a\r\nb\r\nc"},
        {"@e_General[3]", "  target with spaces <br>x "}, // as written there, but with its line break
        {"@E_GENERAL[3]", "  target with spaces <br>x "},
        {"@e_General[]", "@e_General[]"},
        {"@e_General[x]", "@e_General[x]"},
        {"@e_General", "@e_General"},
        {"@a]", "@a]"},
        {"@a[b][3]", "@a[b][3]"},           // the index is taken from the first "["
        {"@[1]", "@[1]"},                   // four characters are too short
        {"@x[1]", ""},                      // a section that does not exist
        {"@e_General[99]", ""},             // a key that does not exist
        {"@e_General[4]", "@e_General[0]"}, // a reference's target is not followed again
        {"@Menu[0]", ""},                   // a section of the other file of the language
        {"x@e_General[3]", "x@e_General[3]"},
        {"@e_General[3] ", "  target with spaces <br>x "}, // trimmed before the test
        {"", ""},
    };
    // Entry 3 has spaces at both ends, to show that a referenced text keeps them while a direct
    // value is trimmed. Entry 4 is itself a reference, for the case of a chain. The upper-case
    // section name shows that letter case does not count there.
    std::string File = "[e_General]\n0=zero\n3=  target with spaces <br>x \n4=@e_General[0]\n[E_DRIVES]\n";
    for (size_t I = 0; I < std::size(Cases); ++I)
        File += std::to_string(I) + "=" + Cases[I].Value + "\n";
    WriteFile(Common("Test"), File);
    ASSERT_TRUE(Language.Load("Test"));
    for (size_t I = 0; I < std::size(Cases); ++I) {
        SCOPED_TRACE(Cases[I].Value);
        std::string Expected = Cases[I].Expected;
        // Ends because a pass removes one marker and puts none back.
        for (size_t Pos; (Pos = Expected.find("<br>")) != std::string::npos;)
            Expected.replace(Pos, 4, "\r\n");
        EXPECT_EQ(Lang::e_Drives[int64_t(I)], Expected);
    }
    // The file gives e_General the keys 0, 3 and 4, so key 1 is absent.
    EXPECT_EQ(Lang::e_General[1], "") << "a missing key reads as empty";
    EXPECT_EQ(Lang::e_Drives[44], "");
}

TEST_F(LanguageTest, EntriesOutsideATableAreEmpty)
{
    // No entry is written empty, so an empty text below can only come from an index outside the
    // table.
    WriteLanguage(FProgram.Path(), "English", "en");
    ASSERT_TRUE(LoadInterfaceLanguage("English"));
    EXPECT_EQ(Lang::e_General[36], "en e_General 36");
    EXPECT_EQ(Lang::Master[0], "en Master 0");
    // e_General has entries 0 to 36, so 37 is the first index past the end. The two limits of
    // int64_t would expose a range check that does arithmetic on the index before comparing it.
    for (int64_t Index : {int64_t(-1), int64_t(37), int64_t(1000), std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<int64_t>::min()}) {
        SCOPED_TRACE(Index);
        EXPECT_EQ(Lang::e_General[Index], "");
    }
    // Entry 0 was filled above and entry 1 is empty, so this table has a single entry.
    EXPECT_EQ(Lang::Master[1], "");
}

TEST_F(LanguageTest, MissingFiles)
{
    // The "en" texts serve as a marker: a table that a failed load cleared or changed no longer
    // matches them.
    WriteLanguage(FProgram.Path(), "English", "en");
    ASSERT_TRUE(LoadInterfaceLanguage("English"));

    // No Common file: Load changes nothing.
    EXPECT_FALSE(Language.Load("Nothing"));
    EXPECT_TRUE(AllEntriesAre("en"));

    // No main file: neither file is read, even when the Common file is there.
    WriteFile(Common("OnlyCommon"), "[e_General]\n0=changed\n");
    // Had the Common file been read, e_General[0] would now be "changed".
    EXPECT_FALSE(LoadInterfaceLanguage("OnlyCommon"));
    EXPECT_TRUE(AllEntriesAre("en"));

    // A main file without its Common file: the main tables are loaded, the result is False.
    WriteFile(MainFile("OnlyMain"), "[Menu]\n0=main only\n");
    // The main file is read first and stays loaded when the Common file fails. The program then
    // holds two languages at once: Menu from the new one, e_General still from the old one.
    EXPECT_FALSE(LoadInterfaceLanguage("OnlyMain"));
    EXPECT_EQ(Lang::Menu[0], "main only");
    // A load replaces the whole table, so a key missing from the new file empties its entry
    // instead of leaving the old language's text.
    EXPECT_EQ(Lang::Menu[1], "");
    EXPECT_EQ(Lang::e_General[0], "en e_General 0");

    // A Common file that exists loads whatever it holds, even nothing.
    WriteFile(Common("Empty"), "");
    // The result depends on the file being there, not on what it holds.
    EXPECT_TRUE(Language.Load("Empty"));
    EXPECT_EQ(Lang::e_General[0], "");
}

TEST_F(LanguageTest, SwitchingLanguageReloadsEveryTable)
{
    WriteLanguage(FProgram.Path(), "English", "en");
    WriteLanguage(FProgram.Path(), "Deutsch", "de");
    MainLanguage = "English";
    std::vector<std::string> Loaded;
    // The handler both notes the call and does the real load. CreateItems calls it at once for
    // MainLanguage, before a click.
    Language.CreateItems([&Loaded](const std::string& ALanguage) {
        Loaded.push_back(ALanguage);
        return LoadInterfaceLanguage(ALanguage);
    });
    ASSERT_EQ(Loaded, (std::vector<std::string>{"English"}));
    EXPECT_TRUE(AllEntriesAre("en"));

    ASSERT_EQ(Language.Items().size(), 2u);
    // The items are sorted by name, not in the order the files were written. This is an ASSERT
    // because the clicks below rely on item 0 being Deutsch.
    ASSERT_EQ(Language.GetItemLanguage(0), "Deutsch");
    // Puts one name into the cache, so that the count of 0 after the click proves that the switch
    // emptied it.
    CacheFileType(".txt", "Text document");
    Language.LanguageItemClick(0);
    EXPECT_EQ(MainLanguage, "Deutsch");
    EXPECT_EQ(FileTypesCacheCount(), 0u) << "file-type names come from the old language";
    EXPECT_TRUE(AllEntriesAre("de"));
    Language.LanguageItemClick(1);
    EXPECT_TRUE(AllEntriesAre("en"));
    // One call for the start and one for each click, in that order.
    EXPECT_EQ(Loaded, (std::vector<std::string>{"English", "Deutsch", "English"}));
}

// Checks which files become items, their order, and how the check sign and the flag move on a
// click.
TEST_F(LanguageTest, MenuItems)
{
    for (const char* Name : {"English", "Deutsch", "klingon", "a", "Zulu"})
        WriteFile(MainFile(Name), "[Main]\n0=x\n");
    // None of the next three gets an item: a file without a name before the extension, another
    // extension, and a folder whose name ends in ".lng".
    WriteFile(FProgram.Path() / "Language" / ".lng", "");
    WriteFile(FProgram.Path() / "Language" / "Readme.txt", "");
    std::filesystem::create_directories(FProgram.Path() / "Language" / "Folder.lng");
    MainLanguage = "English";
    std::vector<std::string> Calls;
    // This handler reports success without loading, so the test concerns the menu's data alone.
    Language.CreateItems([&Calls](const std::string& ALanguage) {
        Calls.push_back(ALanguage);
        return true;
    });
    // The order ignores letter case: by byte values "a" and "klingon" would come after "Zulu". The
    // names unknown to LanguageCaptions keep the file name as caption and have no flag.
    struct
    {
        const char* Language;
        const char* Caption;
        bool Checked;
        const char* Image;
    } const Expected[] = {
        {"a", "a", false, ""},
        {"Deutsch", "Deutsch", false, "Deutsch"},
        {"English", "English", true, ""}, // a checked item shows its check sign, not its flag
        {"klingon", "klingon", false, ""},
        {"Zulu", "Zulu", false, ""},
    };
    ASSERT_EQ(Language.Items().size(), std::size(Expected));
    for (size_t I = 0; I < std::size(Expected); ++I) {
        SCOPED_TRACE(Expected[I].Language);
        const TLanguageItem& Item = Language.Items()[I];
        EXPECT_EQ(Item.Language, Expected[I].Language);
        EXPECT_EQ(Item.Caption, Expected[I].Caption);
        EXPECT_EQ(Item.Checked, Expected[I].Checked);
        EXPECT_EQ(Item.ImageName, Expected[I].Image);
    }
    EXPECT_EQ(Calls, (std::vector<std::string>{"English"}));

    // The checked item does nothing; another one takes the check and gives back the flag.
    Language.LanguageItemClick(2);
    // The count stays at the one call made by CreateItems.
    EXPECT_EQ(Calls.size(), 1u);
    Language.LanguageItemClick(1);
    EXPECT_EQ(Calls.back(), "Deutsch");
    EXPECT_TRUE(Language.Items()[1].Checked);
    EXPECT_EQ(Language.Items()[1].ImageName, "");
    EXPECT_FALSE(Language.Items()[2].Checked);
    EXPECT_EQ(Language.Items()[2].ImageName, "English");
    // A click outside the menu is ignored: the current language stays as it was.
    Language.LanguageItemClick(99);
    Language.LanguageItemClick(-1);
    EXPECT_EQ(MainLanguage, "Deutsch");
    EXPECT_EQ(Language.GetItemLanguage(99), "");
    EXPECT_EQ(Language.GetItemLanguage(-1), "");
    Language.DestroyItems();
    EXPECT_TRUE(Language.Items().empty());
}

TEST_F(LanguageTest, MenuCaptionsOfTheKnownLanguages)
{
    for (const TLanguageCaption& Caption : LanguageCaptions)
        WriteFile(MainFile(Caption.sLanguage), "");
    // With no match no item is checked, so the flag names stay visible for the comparison; a
    // checked item would have an empty one.
    MainLanguage = "none of them";
    // A null handler is allowed: the items are built all the same.
    Language.CreateItems(nullptr);
    ASSERT_EQ(Language.Items().size(), LanguageCaptions.size());
    // Comparing by position also requires LanguageCaptions to be in the menu's sorting order, so a
    // language added there must go in its sorted place.
    for (size_t I = 0; I < LanguageCaptions.size(); ++I) {
        SCOPED_TRACE(LanguageCaptions[I].sLanguage);
        EXPECT_EQ(Language.Items()[I].Caption, LanguageCaptions[I].sCaption);
        EXPECT_EQ(Language.Items()[I].ImageName, LanguageCaptions[I].sLanguage);
        EXPECT_FALSE(Language.Items()[I].Checked);
    }
    EXPECT_EQ(Language.Items()[2].Caption, "Deutsch");
    // The literal is split because a hex escape takes in all hex digits that follow: "\xA7a" would
    // swallow the letter "a".
    EXPECT_EQ(Language.Items()[5].Caption, "Fran\xC3\xA7"
                                           "ais");
    EXPECT_EQ(TLanguage::ImageNames().back(), "_checked");
}

// When no item matches, the current language is still tried by its name, and English follows only
// if that load fails.
TEST_F(LanguageTest, NoMatchingItemFallsBackToEnglish)
{
    struct
    {
        std::vector<std::string> Files;
        std::string Current;
        bool FirstLoadWorks;
        std::vector<std::string> Calls;
    } const Cases[] = {
        // The comparison counts letter case.
        {{"English"}, "english", false, {"english", "English"}},
        {{}, "Deutsch", false, {"Deutsch", "English"}},
        {{}, "Deutsch", true, {"Deutsch"}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Current);
        // A new folder for each case, so that English.lng of the first case is not found by the
        // others.
        TTempDir Program;
        SetProgramFolder(Program.Path().string());
        std::filesystem::create_directories(Program.Path() / "Language");
        for (const std::string& Name : Case.Files)
            WriteFile(Program.Path() / "Language" / (Name + ".lng"), "");
        MainLanguage = Case.Current;
        std::vector<std::string> Calls;
        Language.CreateItems([&](const std::string& ALanguage) {
            Calls.push_back(ALanguage);
            // The first call gives the outcome under test and later ones succeed, so a wrong extra
            // call shows up in the list.
            return Calls.size() == 1 ? Case.FirstLoadWorks : true;
        });
        EXPECT_EQ(Calls, Case.Calls);
        EXPECT_EQ(MainLanguage, Case.Current) << "the current language is not changed";
        for (const TLanguageItem& Item : Language.Items())
            EXPECT_FALSE(Item.Checked);
    }
}

// The English files that ship with the program hold every entry of every section, and nothing
// else.
TEST(EnglishFilesTest, EveryKeyOfEverySectionIsThereAndNotEmpty)
{
    struct
    {
        std::filesystem::path File;
        const std::vector<TLanguageSection*>* Sections;
    } const Files[] = {
        {SourceDir() / "Language" / "English.lng", &Lang::MainSections()},
        {SourceDir() / "Language" / "Common" / "English.lng", &Lang::CommonSections()},
    };
    for (const auto& File : Files) {
        SCOPED_TRACE(File.File.string());
        TIniFile Ini;
        ASSERT_TRUE(Ini.LoadFromFile(File.File.string()));
        std::set<std::string> Known;
        for (const TLanguageSection* Section : *File.Sections) {
            // Section names match without regard to letter case, so the set holds them in lower
            // case and the search below does the same.
            Known.insert(LowerCaseAscii(Section->Name()));
            EXPECT_TRUE(Ini.SectionExists(Section->Name())) << Section->Name();
            std::set<std::string> Keys;
            for (const std::string& Key : Ini.ReadSectionKeys(Section->Name())) {
                // The second member of the result of insert is false when the key is already in
                // the set, which reveals a repeated key.
                EXPECT_TRUE(Keys.insert(Key).second) << Section->Name() << " repeats key " << Key;
                bool Valid = false;
                // Compares texts rather than numbers, so a key such as "05" is rejected although
                // it would convert to 5.
                for (size_t I = 0; I < Section->Count(); ++I)
                    Valid = Valid || Key == std::to_string(I);
                EXPECT_TRUE(Valid) << Section->Name() << " has a key outside its table: " << Key;
            }
            // Trimmed, since an entry of spaces alone would show as empty in the program.
            for (size_t I = 0; I < Section->Count(); ++I)
                EXPECT_NE(TrimText(Ini.ReadString(Section->Name(), std::to_string(I), "")), "")
                    << Section->Name() << "[" << I << "]";
        }
        // The opposite direction: a section in the file that has no table, such as a misspelt one,
        // is reported.
        for (const std::string& Name : Ini.ReadSections())
            EXPECT_TRUE(Known.count(LowerCaseAscii(Name)) == 1) << "unknown section " << Name;
    }

    // As the program reads them from beside itself, references resolved.
    ResetGlobals();
    // This test has no fixture, so it clears the globals and the tables itself; texts left by an
    // earlier test could hide an entry that was not loaded.
    Language.Reset();
    SetProgramFolder(BuildDir().string());
    ASSERT_TRUE(LoadInterfaceLanguage("English")) << "the build tree holds a copy of the language files";
    for (const auto* Sections : {&Lang::MainSections(), &Lang::CommonSections()})
        for (const TLanguageSection* Section : *Sections)
            for (size_t I = 0; I < Section->Count(); ++I) {
                // The text after references are resolved. One that still starts with "@" came from
                // a reference to a reference, since the loader follows a single step.
                const std::string Text = (*Section)[int64_t(I)];
                EXPECT_NE(Text, "") << Section->Name() << "[" << I << "]";
                EXPECT_NE(Text.front(), '@') << Section->Name() << "[" << I << "] refers to a reference";
            }
    // Leaves empty tables and no program folder behind for the tests that run later in the same
    // process.
    Language.Reset();
    SetProgramFolder("");
}
