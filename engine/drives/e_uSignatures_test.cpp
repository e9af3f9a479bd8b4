// The file-signature table: the rows and their settings, the hex patterns, the checks of a file's
// first bytes against its extension and the guess of a type from data, the two pick lists, and the
// captions of the long list in the language files.
#include "TestSupport.h"

#include "e_uLanguage.h"
#include "e_uSignatures.h"
#include "uFunctions.h"

#include <map>
#include <set>

namespace {

// These tests pin the contents of the global signature table and pick lists and the answers of the
// functions that read them. They rely on the tables and the FileSignatures object being there when
// a test body starts. Most of them run a local table of cases through one loop, with a trace that
// names the failing case. Two tests change shared state: one loads English texts and captions the
// long list again, the other destroys the object and puts a new one in its place.
class TSignaturesTest : public TEngineTest
{
protected:
    // Takes int values so that the cases can be written as plain hex literals; each is cut to one
    // byte.
    static TBytes Bytes(std::initializer_list<int> AValues)
    {
        TBytes Result;
        for (int Value : AValues)
            Result.push_back(static_cast<uint8_t>(Value));
        return Result;
    }
    // Copies by the length of the string, so zero bytes inside it are kept.
    static TBytes Text(const std::string& AText) { return TBytes(AText.begin(), AText.end()); }
    // Rows are counted from 1, as in the expectations below. at() throws for a number outside the
    // table, and so does 0, which wraps around to a huge index. The pointer is good only until the
    // table is filled again or emptied.
    static const TSignature* Row(size_t ANumber) { return &Signatures.at(ANumber - 1); }
};

// The cases cover the edges of the reading: an empty text, an odd last digit ("425" gives only
// 42), mixed case, and an X in either half of a pair, which makes the whole byte a wildcard.
TEST_F(TSignaturesTest, HexTextBecomesAPatternWithWildcards)
{
    const struct
    {
        const char* Text;
        TSignatureData Expected;
    } Cases[] = {
        {"", {}},        {"425Axx39", {0x42, 0x5A, -1, 0x39}}, {"xxBE", {-1, 0xBE}}, {"4x", {-1}}, {"x4", {-1}},
        {"425", {0x42}}, {"ffd8Ff", {0xFF, 0xD8, 0xFF}},       {"XX00", {-1, 0x00}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        EXPECT_EQ(HexToSignatureData(Case.Text), Case.Expected);
    }
}

TEST_F(TSignaturesTest, TheTableHoldsItsRowsInOrderWithTheirSettings)
{
    // Fatal on purpose: the lookups by row number below make no sense in a table of another size.
    ASSERT_EQ(Signatures.size(), cSignatureRowCount);
    // Rows by their number in the table; the settings of every row are checked below by kind.
    const struct
    {
        // Counted from 1. A row inserted in the table shifts the number of each row after it, so
        // the numbers here must follow.
        size_t Number;
        const char* Ext;
        const char* Header;
        const char* Footer;
    } Rows[] = {
        {1, ".386", "4D5Axxxxxx0000000400xxxxFFFFxx00", ""},
        {12, ".crw", "4949xxxxxxxx4845415043434452", ""},
        {16, ".docx", "504B030414000600", "2E786D6C504B050600000000xxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {25, ".ico", "00000100", ""},
        {30, ".jpg", "FFD8FF", "FFD9"},
        {35, ".mov", "xxxxxxxx6D6F6F76", ""},
        {38, ".mp3", "494433", ""},
        {40, ".mpg", "000001BA2100xxxxxx80xxxx000001BB00xx80xxxxxxE1FF", ""},
        {64, ".sys", "4D5A9000030000000400xxxxFFFFxx00", ""},
        {70, ".wav", "52494646xxxxxxxxxx415645666D7420", ""},
        {74, ".wri", "xxBE000000AB0000000000000000", ""},
        {77, ".xlsx", "504B030414000600", "2E786D6C504B050600000000xxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {80, ".zip", "504B0304", ""},
    };
    for (const auto& Expected : Rows) {
        SCOPED_TRACE(Expected.Number);
        EXPECT_EQ(Row(Expected.Number)->Ext, Expected.Ext);
        // The expected hex text goes through the same conversion as the table, so this finds a
        // wrong row but not a wrong conversion; the test above covers that.
        EXPECT_EQ(Row(Expected.Number)->Data, HexToSignatureData(Expected.Header));
        EXPECT_EQ(Row(Expected.Number)->EndData, HexToSignatureData(Expected.Footer));
    }
    // 4 bytes of the file name's end, 4 of the signature and 4 zeros make 12; the 14 wildcards
    // bring it to 26.
    EXPECT_EQ(Row(16)->EndData.size(), 26u);
    // Row 39 is "mpeg", which has the same header as row 40: 48 characters, so 24 elements.
    EXPECT_EQ(Row(39)->Data.size(), 24u);

    // Written out again here, apart from the table's own list, so that a change on one side alone
    // fails.
    const std::set<std::string> Deep = {".ani", ".asf", ".avi",  ".bmp", ".bz",  ".cab", ".chm", ".crw",
                                        ".cur", ".doc", ".docx", ".gif", ".gz",  ".hlp", ".ico", ".jpg",
                                        ".mdb", ".mid", ".mny",  ".mov", ".mp3", ".mpg", ".odp", ".ods",
                                        ".odt", ".pdf", ".png",  ".psd", ".rar", ".rm",  ".rmi", ".rtf",
                                        ".swf", ".tif", ".tiff", ".wav", ".wma", ".wmf", ".wri", ".zip"};
    const std::set<std::string> Truncate = {".gif", ".pdf", ".png", ".rar", ".rtf", ".wmf"};
    size_t DeepRows = 0;
    for (const TSignature& Each : Signatures) {
        SCOPED_TRACE(Each.Ext);
        // Compared in both directions: a row marked without being in the set fails just like one
        // in the set that is not marked.
        EXPECT_EQ(Each.CanDeepSearch, Deep.count(Each.Ext) == 1);
        EXPECT_EQ(Each.CanTruncate, Truncate.count(Each.Ext) == 1);
        EXPECT_EQ(Each.CanSplitIfLastByteNotNil, Each.Ext == ".mp3");
        // Each row other than the three of mp3 must still have the default 0.
        EXPECT_EQ(Each.MinSize, Each.Ext == ".mp3" ? 1048576 : 0);
        EXPECT_EQ(Each.DuplicateBeginData.empty(), Each.Ext != ".jpg");
        DeepRows += Each.CanDeepSearch;
    }
    // 39 kinds with one row each and three rows of mp3 make 42. The count also shows that no name
    // in the set is without a row, which the loop over the rows would not notice.
    EXPECT_EQ(DeepRows, 42u) << "40 kinds, three rows of mp3";
    // Order counts in this comparison as well as the values.
    EXPECT_EQ(
        Row(30)->DuplicateBeginData,
        (std::vector<TSignatureData>{HexToSignatureData("FFFF"), HexToSignatureData("FF7F"), HexToSignatureData("FEFF"),
                                     HexToSignatureData("FE7F"), HexToSignatureData("2C01")}));

    // Sub-types: the program names inside OLE files, the folders of Office packages, the
    // OpenDocument mimetypes and the ZIP archive as the default.
    auto SameOf = [](const TSignature* ARow) {
        // Turns each pattern back into text, so that the expectations can be read. This works
        // because the sub-type patterns hold no wildcards; a -1 would become a character too and
        // not be recognisable.
        std::vector<std::pair<std::string, std::string>> Result;
        for (const TSameSignature& Same : ARow->SameSignatures)
            Result.emplace_back(Same.Ext, std::string(Same.Data.begin(), Same.Data.end()));
        return Result;
    };
    using TSame = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(SameOf(Row(15)),
              (TSame{{".doc", "Microsoft Word"}, {".xls", "Microsoft Excel"}, {".ppt", "Microsoft PowerPoint"}}));
    EXPECT_EQ(SameOf(Row(16)), (TSame{{".docx", "word/_rels"}, {".xlsx", "xl/_rels"}, {".pptx", "ppt/slides/_rels"}}));
    // Row 44 is "odp", which carries the sub-types for the "ods" and "odt" rows as well. The
    // default without bytes is expected last.
    EXPECT_EQ(SameOf(Row(44)), (TSame{{".odp", "mimetypeapplication/vnd.oasis.opendocument.presentationPK\x03\x04"},
                                      {".ods", "mimetypeapplication/vnd.oasis.opendocument.spreadsheetPK"},
                                      {".odt", "mimetypeapplication/vnd.oasis.opendocument.textPK"},
                                      {".zip", ""}}));
    size_t RowsWithSubTypes = 0;
    for (const TSignature& Each : Signatures)
        RowsWithSubTypes += !Each.SameSignatures.empty();
    // The rows of "doc", "docx" and "odp". Rows such as "xls" or "ods" must have none, although
    // sub-types bear their names.
    EXPECT_EQ(RowsWithSubTypes, 3u);
}

TEST_F(TSignaturesTest, AFileIsCheckedAgainstTheRowsOfItsExtension)
{
    const TBytes Jpeg = Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
    const TBytes Id3 = Bytes({0x49, 0x44, 0x33, 0x03, 0x00});
    const TBytes Mp3Frame = Bytes({0xFF, 0xFA, 0x90, 0x44});
    // One byte more than the "zip" header and three short of the eight that "docx" needs, so the
    // same data is found for "a.zip" and not found for "a.docx".
    const TBytes Zip5 = Bytes({0x50, 0x4B, 0x03, 0x04, 0x14});
    // 17 bytes, one more than the header of 16. The values at places 2 to 4 fall on wildcards.
    const TBytes Exe =
        Bytes({0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xB8});
    // Two zeros and then the six bytes of the JPEG. From 2 the header matches; from 0 it fits but
    // differs; from 6 only two bytes are left for a header of three, so no row is found.
    TBytes Shifted = Bytes({0x00, 0x00});
    Shifted.insert(Shifted.end(), Jpeg.begin(), Jpeg.end());
    const struct
    {
        const char* Name;
        TBytes Data;
        int32_t Start;
        bool Found;
        bool Same;
    } Cases[] = {
        {"photo.JPG", Jpeg, 0, true, true},
        {"dir.d/photo.jpeg", Jpeg, 0, true, true},
        {"photo.jpg", Id3, 0, true, false},
        {"a.mp3", Id3, 0, true, true},
        {"a.mp3", Mp3Frame, 0, true, true},
        {"a.mp3", Jpeg, 0, true, false},
        {"a.xyz", Jpeg, 0, false, false},
        {"noextension", Jpeg, 0, false, false},
        {"dir.jpg/noextension", Jpeg, 0, false, false},
        {"a.docx", Zip5, 0, false, false},
        {"a.zip", Zip5, 0, true, true},
        {"shifted.jpg", Shifted, 2, true, true},
        {"shifted.jpg", Shifted, 0, true, false},
        {"shifted.jpg", Shifted, 6, false, false},
        {"shifted.jpg", Shifted, -1, false, false},
        // Language resources are tested by the extension in front of .mui.
        {"setup.exe.mui", Exe, 0, true, true},
        {"shell32.dll.mui", Exe, 0, true, true},
        {"photo.jpeg.mui", Jpeg, 0, true, true},
        {"x.mui", Exe, 0, false, false},
        {"a.js.mui", Exe, 0, false, false},
        {".exe.mui", Exe, 0, false, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Name) + " from " + std::to_string(Case.Start));
        // Both start as the opposite of what is expected, so a function that leaves one of them
        // unset fails the case.
        bool Found = !Case.Found;
        bool Same = !Case.Same;
        FileSignatures->CheckFileSignature(Case.Name, Case.Data, Case.Start, Found, Same);
        EXPECT_EQ(Found, Case.Found);
        EXPECT_EQ(Same, Case.Same);
    }
}

// Several rows fit most of these data, so the expected names depend on the order of the table.
// Moving a row can change them without any change to a pattern.
TEST_F(TSignaturesTest, TheTypeOfDataIsTheLastRowThatMatches)
{
    using namespace std::string_literals;
    // The suffix s keeps the zero bytes; a plain literal would end at the first of them. The "wav"
    // pattern has five wildcards after RIFF: four for the size and one that covers the W.
    TBytes Riff = Text("RIFF\x24\x10\x00\x00WAVEfmt \x10"s);
    // The form type is none that a longer RIFF pattern names, so the general "riff" row is the
    // only one left to match.
    TBytes UnknownRiff = Text("RIFF\x24\x10\x00\x00QWERTYUIOP"s);
    // Fits the eight-byte header of "docx", "pptx" and "xlsx" and the four-byte one of the ZIP
    // types. "zip" is the last row of the table and therefore the answer.
    TBytes Office = Bytes({0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x06, 0x00, 0x08, 0x00});
    // Exactly the 16 bytes of the header, so this also shows that a pattern may end where the data
    // end.
    TBytes Exe =
        Bytes({0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00});
    // The leading zero puts the header at 1, so the same bytes give ".jpg" from 1 and nothing from
    // 0.
    TBytes Jpeg = Bytes({0x00, 0xFF, 0xD8, 0xFF});
    // The first four bytes fall on wildcards of the "mov" pattern; "moov" is what has to match.
    TBytes Movie = Text("\x00\x00\x10\x00moov"s);
    const struct
    {
        const char* What;
        TBytes Data;
        int32_t Offset;
        const char* Expected;
    } Cases[] = {
        {"a WAVE form with its fmt chunk", Riff, 0, ".wav"},
        {"a RIFF form of no known type", UnknownRiff, 0, ".riff"},
        {"an Office package", Office, 0, ".zip"},
        {"an executable", Exe, 0, ".vxd"},
        {"a JPEG", Jpeg, 1, ".jpg"},
        {"a QuickTime movie", Movie, 0, ".mov"},
        {"the same bytes one further", Jpeg, 0, ""},
        {"an offset with no room for a header", Jpeg, 2, ""},
        {"an offset past the data", Jpeg, 40, ""},
        {"a negative offset", Jpeg, -3, ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        EXPECT_EQ(FileSignatures->GetFileExtBySignature(Case.Data, Case.Offset), Case.Expected);
    }
}

TEST_F(TSignaturesTest, ThePickListsHoldTheirTypesByGroup)
{
    // Group 0 is captioned by language entry 5, so the six groups give 5 to 10. The long list has
    // one more group, captioned by entry 11.
    EXPECT_EQ(DeepSearchFileTypeGroups, (std::vector<int32_t>{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(AllFileTypeGroups, (std::vector<int32_t>{5, 6, 7, 8, 9, 10, 11}));
    // Fatal, because the entries below are picked by index.
    ASSERT_EQ(DeepSearchFileTypes.size(), cDeepSearchFileTypeCount);
    ASSERT_EQ(AllFileTypes.size(), cAllFileTypeCount);

    const struct
    {
        const TMasterFileTypes* List;
        size_t Index;
        const char* Ext;
        int32_t Group;
        // Null where the caption depends on the language that is loaded; such an entry is checked
        // for extension and group only.
        const char* Caption;
    } Entries[] = {
        {&DeepSearchFileTypes, 0, ".BZ", 0, "Bzip UNIX Compressed File (*.bz)"},
        {&DeepSearchFileTypes, 5, ".MID", 1, "MIDI-sequention sound (*.mid, *.midi)"},
        {&DeepSearchFileTypes, 31, ".JPG", 4, "JPEG Image (*.jpe, *.jpeg, *.jpg, *.jfi, *.jfif, *.jif)"},
        {&DeepSearchFileTypes, 40, ".MPG", 5, "MPEG 1 System Stream (*.mpg, *.mpeg)"},
        {&AllFileTypes, 0, ".7Z", 0, nullptr},
        {&AllFileTypes, 15, ".Z", 0, nullptr},
        {&AllFileTypes, 35, ".3DS", 3, nullptr},
        {&AllFileTypes, 67, ".032", 4, nullptr},
        {&AllFileTypes, 126, ".3G2", 5, nullptr},
        {&AllFileTypes, 153, ".TTF", 6, nullptr},
    };
    for (const auto& Entry : Entries) {
        SCOPED_TRACE(Entry.Ext);
        const TMasterFileType& Type = Entry.List->at(Entry.Index);
        EXPECT_EQ(Type.Ext, Entry.Ext);
        EXPECT_EQ(Type.Group, Entry.Group);
        if (Entry.Caption != nullptr) {
            EXPECT_EQ(Type.Caption, Entry.Caption);
        }
    }
    std::map<int32_t, int> DeepGroups;
    for (const TMasterFileType& Type : DeepSearchFileTypes)
        ++DeepGroups[Type.Group];
    // The counts add up to 41. A group missing from the expected map would fail the comparison
    // too.
    EXPECT_EQ(DeepGroups, (std::map<int32_t, int>{{0, 5}, {1, 4}, {2, 2}, {3, 14}, {4, 12}, {5, 4}}));
    std::map<int32_t, int> AllGroups;
    for (const TMasterFileType& Type : AllFileTypes)
        ++AllGroups[Type.Group];
    // The sums also explain the indexes tested above: 17 + 14 + 4 = 35 is the first document, 32
    // more give 67 for the first image, and 59 more give 126 for the first video.
    EXPECT_EQ(AllGroups, (std::map<int32_t, int>{{0, 17}, {1, 14}, {2, 4}, {3, 32}, {4, 59}, {5, 20}, {6, 8}}));

    // Blanks around what is given go.
    TMasterFileTypes Added;
    // Uses a list of its own, so the global ones stay as they are. The blanks go but the case of
    // the extension stays.
    TFileSignatures::AddFileType(Added, 3, "  Bz ", " Some caption  ");
    ASSERT_EQ(Added.size(), 1u);
    EXPECT_EQ(Added[0].Ext, ".Bz");
    EXPECT_EQ(Added[0].Caption, "Some caption");
    EXPECT_EQ(Added[0].Group, 3);
}

// Every type of the long list has a caption of its own in the English files, of the form
// "description (*.ext)", and the language captions the list once it is loaded.
TEST_F(TSignaturesTest, EveryTypeOfTheLongListHasACaptionInTheLanguageFiles)
{
    // Before any language: the extension alone.
    EXPECT_EQ(AllFileTypes.front().Caption, "(*.7z)");
    // Loading the texts does not change the list by itself: the entries hold copies, which the
    // next call replaces.
    UseEnglishTexts();
    FileSignatures->UpdateLanguage();
    std::set<std::string> Extensions;
    for (size_t I = 0; I < AllFileTypes.size(); ++I) {
        const TMasterFileType& Type = AllFileTypes[I];
        SCOPED_TRACE(Type.Ext);
        // insert reports false in second when the extension is there already.
        EXPECT_TRUE(Extensions.insert(Type.Ext).second) << "listed twice";
        const std::string Suffix = " (*" + LowerCaseAscii(Type.Ext) + ")";
        // Fatal, because the subtraction in the next check would wrap around for a shorter
        // caption. The description in front of the suffix must have at least three characters.
        ASSERT_GT(Type.Caption.size(), Suffix.size() + 2);
        EXPECT_EQ(Type.Caption.substr(Type.Caption.size() - Suffix.size()), Suffix);
        // The caption was trimmed and the language text was not, so equality also shows that the
        // text in the file has no blanks around it.
        EXPECT_EQ(Type.Caption, Lang::AllFileTypes[static_cast<int64_t>(I)]);
    }
    // The captions the long list shares with the short one, and the examples of its own.
    std::map<std::string, std::string> Short;
    for (const TMasterFileType& Type : DeepSearchFileTypes)
        Short[Type.Ext] = Type.Caption;
    // Captions that differ from the short list or have no counterpart there. The short list names
    // several extensions in one caption, such as "(*.mid, *.midi)", where the long list has an
    // entry for each.
    const std::map<std::string, std::string> OwnCaptions = {
        {".MID", "MIDI-sequention sound (*.mid)"},
        {".MIDI", "MIDI-sequention sound (*.midi)"},
        {".JPG", "JPEG Image (*.jpg)"},
        {".MPG", "MPEG 1 System Stream (*.mpg)"},
        {".MPEG", "MPEG 1 System Stream (*.mpeg)"},
        {".7Z", "Compressed File (*.7z)"},
        {".DB", "Thumbnail Database (*.db)"},
        {".JFI", "JIFF Image (*.jfi)"},
        {".3GP2", "Multimedia Video File (*.3gp2)"},
        {".ISO", "ISO-9660 CD Disc Image (*.iso)"},
    };
    size_t Shared = 0;
    for (const TMasterFileType& Type : AllFileTypes) {
        SCOPED_TRACE(Type.Ext);
        // Has to be asked first: .MID, .JPG and .MPG are in the short list as well, but with
        // another caption.
        if (OwnCaptions.count(Type.Ext) == 1) {
            EXPECT_EQ(Type.Caption, OwnCaptions.at(Type.Ext));
        } else if (Short.count(Type.Ext) == 1) {
            EXPECT_EQ(Type.Caption, Short.at(Type.Ext));
            ++Shared;
        }
    }
    // The 41 types of the short list less the three with a caption of their own here. A type of
    // the short list missing from the long one would lower the count.
    EXPECT_EQ(Shared, 38u);
}

TEST_F(TSignaturesTest, TheTablesAreEmptiedWhenTheUnitEnds)
{
    // Shows that there was something to empty; otherwise the checks after the delete would prove
    // nothing.
    ASSERT_FALSE(Signatures.empty());
    delete FileSignatures;
    // The pointer would otherwise still refer to the destroyed object if creating the new one
    // failed.
    FileSignatures = nullptr;
    EXPECT_TRUE(Signatures.empty());
    EXPECT_TRUE(AllFileTypes.empty());
    EXPECT_TRUE(AllFileTypeGroups.empty());
    EXPECT_TRUE(DeepSearchFileTypes.empty());
    EXPECT_TRUE(DeepSearchFileTypeGroups.empty());
    // Puts the object back for whatever uses the pointer after this test, and its constructor
    // fills the tables again, as the row count confirms.
    FileSignatures = new TFileSignatures;
    EXPECT_EQ(Signatures.size(), cSignatureRowCount);
}

} // namespace
