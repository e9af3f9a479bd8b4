// The file-signature table and the pick lists of file types.
#include "e_uSignatures.h"

#include "e_uLanguage.h"
#include "uFunctions.h"

#include <array>

// Constant rows in this unit are turned into the global tables that describe file types: the
// signature table and two pick lists, each list with its groups. Constructing a TFileSignatures
// object fills them and destroying it empties them, so the object holds no data and its queries
// read the shared globals. The signature rows go in first, because the settings that follow find
// their rows by extension. The order of the rows is part of the behaviour: the guess of a type
// from data takes the last row that matches, and some settings go to the first row of an
// extension. The long pick list depends on the language tables as well, and its captions are
// written again whenever UpdateLanguage runs.
TSignatures Signatures;
TMasterFileTypes DeepSearchFileTypes;
std::vector<int32_t> DeepSearchFileTypeGroups;
TMasterFileTypes AllFileTypes;
std::vector<int32_t> AllFileTypeGroups;

// Null until an owner creates the object. The tables above are empty for just as long, since the
// constructor is what fills them.
TFileSignatures* FileSignatures = nullptr;

namespace {

// A signature as written in the source: the extension in lower case without its full stop, and hex
// texts that AddSignature turns into patterns. A missing footer is written as "" and not as a null
// pointer, because each text becomes a std::string.
struct TSignatureRow
{
    const char* Ext;
    const char* Header;
    const char* Footer;
};

// The header of the executable formats (MZ, a small header, the usual FF FF of the first page).
constexpr const char* cExecutableHeader = "4D5Axxxxxx0000000400xxxxFFFFxx00";
// Many rows share this header, so it cannot tell their types apart. In GetFileExtBySignature the
// last of them, "xlw", wins; the sub-types added to the "doc" row separate Word, Excel and
// PowerPoint files by a text inside the file.
constexpr const char* cOLEHeader = "D0CF11E0A1B11AE1";
// The end of the last ZIP file name (.xml), the end record's signature with its two disk numbers
// 0, and 14 bytes of counts, sizes and the comment length.
constexpr const char* cOfficeFooter = "2E786D6C504B050600000000xxxxxxxxxxxxxxxxxxxxxxxxxxxx";
// The common beginning of three sub-type patterns; FillSignatures appends the end that differs.
// The literal is split in two only for its length, and the halves must join at a whole pair of
// digits.
constexpr const char* cOpenDocumentMimetype = "6D696D65747970656170706C69636174696F6E2F766E642E6F617369732E6F70656E646F"
                                              "63756D656E742E";

// Order matters here. "wav" stands after the more general "riff", so a WAVE file is named .wav and
// not .riff; "zip" stands last, so a package that also fits "docx" is named .zip. An extension may
// have several rows, as "mp3" does. A new row needs cSignatureRowCount raised too: too many rows
// do not compile, and too few leave null pointers at the end, which must not reach AddSignature.
const std::array<TSignatureRow, cSignatureRowCount> cSignatureRows = {{
    {"386", cExecutableHeader, ""},
    {"ani", "52494646xxxxxxxx41434F4E", ""},
    {"asf", "3026B2758E66CF11A6D900AA0062CE6C", ""},
    {"avi", "52494646xxxxxxxx415649204C495354", ""},
    {"ax", cExecutableHeader, ""},
    {"bmp", "424Dxxxxxx0000000000xxxx00002800", ""},
    {"bz", "425Axx39", ""},
    {"cab", "4D534346", ""},
    {"chm", "49545346", ""},
    {"cpl", cExecutableHeader, ""},
    {"cr2", "49492A0010000000", ""},
    {"crw", "4949xxxxxxxx4845415043434452", ""},
    {"cur", "00000200xx00", ""},
    {"dll", cExecutableHeader, ""},
    {"doc", cOLEHeader, ""},
    {"docx", "504B030414000600", cOfficeFooter},
    {"dot", cOLEHeader, ""},
    {"drv", "4D5Axxxxxx000000xx00xxxxFFFFxx00", ""},
    {"efi", cExecutableHeader, ""},
    {"exe", cExecutableHeader, ""},
    {"fon", cExecutableHeader, ""},
    {"gif", "47494638xx61", ""},
    {"gz", "1F8B08", ""},
    {"hlp", "3F5F0300", ""},
    {"ico", "00000100", ""},
    {"jfi", "FFD8FF", ""},
    {"jfif", "FFD8FF", ""},
    {"jpe", "FFD8FF", ""},
    {"jpeg", "FFD8FF", ""},
    {"jpg", "FFD8FF", "FFD9"},
    {"mdb", "000100005374616E64617264204A6474204442", ""},
    {"mid", "4D546864", ""},
    {"midi", "4D546864", ""},
    {"mny", "000100004D534953414D204461746162617365", ""},
    {"mov", "xxxxxxxx6D6F6F76", ""},
    {"mp3", "FFFB", ""},
    {"mp3", "FFFA", ""},
    {"mp3", "494433", ""},
    {"mpeg", "000001BA2100xxxxxx80xxxx000001BB00xx80xxxxxxE1FF", ""},
    {"mpg", "000001BA2100xxxxxx80xxxx000001BB00xx80xxxxxxE1FF", ""},
    {"msc", cOLEHeader, ""},
    {"msi", cOLEHeader, ""},
    {"ocx", cExecutableHeader, ""},
    {"odp", "504B0304", ""},
    {"ods", "504B0304", ""},
    {"odt", "504B0304", ""},
    {"p65", cOLEHeader, ""},
    {"pdf", "25504446", ""},
    {"png", "89504E470D0A1A0A", ""},
    {"pot", cOLEHeader, ""},
    {"ppp", cOLEHeader, ""},
    {"pps", cOLEHeader, ""},
    {"ppt", cOLEHeader, ""},
    {"pptx", "504B030414000600", cOfficeFooter},
    {"ppz", "4D534346", ""},
    {"psd", "38425053", ""},
    {"rar", "526172", ""},
    {"riff", "52494646", ""},
    {"rm", "2E524D46", ""},
    {"rmi", "52494646xxxxxxxx524D494464617461", ""},
    {"rtf", "7B5C72746631", ""},
    {"scr", cExecutableHeader, ""},
    {"swf", "465753", ""},
    {"sys", "4D5A9000030000000400xxxxFFFFxx00", ""},
    {"tif", "49492A00", ""},
    {"tiff", "4D4D002A", ""},
    {"vbx", cExecutableHeader, ""},
    {"vsd", cOLEHeader, ""},
    {"vxd", cExecutableHeader, ""},
    {"wav", "52494646xxxxxxxxxx415645666D7420", ""},
    {"wiz", cOLEHeader, ""},
    {"wma", "3026B2758E66CF11", ""},
    {"wmf", "D7CDC69A", ""},
    {"wri", "xxBE000000AB0000000000000000", ""},
    {"xla", cOLEHeader, ""},
    {"xls", cOLEHeader, ""},
    {"xlsx", "504B030414000600", cOfficeFooter},
    {"xlt", cOLEHeader, ""},
    {"xlw", cOLEHeader, ""},
    {"zip", "504B0304", ""},
}};

// The types of which a header starts a found file.
constexpr std::array<const char*, 40> cDeepSearchTypes = {
    "ani", "asf", "avi", "bmp", "bz",  "cab", "chm",  "crw", "cur", "doc", "docx", "gif", "gz",  "hlp",
    "ico", "jpg", "mdb", "mid", "mny", "mov", "mp3",  "mpg", "odp", "ods", "odt",  "pdf", "png", "psd",
    "rar", "rm",  "rmi", "rtf", "swf", "tif", "tiff", "wav", "wma", "wmf", "wri",  "zip"};
// Each of these is also in the list above. As there, the names are in lower case without a full
// stop, and the count in the type has to change with the list.
constexpr std::array<const char*, 6> cTruncatableTypes = {"gif", "pdf", "png", "rar", "rtf", "wmf"};

// One entry of a pick list as written in the source. Both lists use it, but they get their
// captions in different ways.
struct TFileTypeRow
{
    int32_t Group;
    const char* Ext;
    // Null in the rows of the long list. FillAllFileTypes must therefore not hand it on, since a
    // std::string cannot be made from a null pointer.
    const char* Caption;
};

// This list is not the same set as cDeepSearchTypes. PPT, PPTX, XLS and XLSX are offered here
// although no header of theirs starts a file: they are sub-types of the "doc" and "docx" rows. In
// return "rm", "rmi" and "swf" can start a file but are not offered, which gives 40 - 3 + 4 = 41
// entries.
const std::array<TFileTypeRow, cDeepSearchFileTypeCount> cDeepSearchFileTypeRows = {{
    {0, "BZ", "Bzip UNIX Compressed File (*.bz)"},
    {0, "CAB", "Microsoft Cabinet File (*.cab)"},
    {0, "GZ", "Gzip Compressed Archive (*.gz)"},
    {0, "RAR", "WinRAR Compressed Archive (*.rar)"},
    {0, "ZIP", "Compressed Archive File (*.zip)"},
    {1, "MID", "MIDI-sequention sound (*.mid, *.midi)"},
    {1, "MP3", "MPEG Audio Stream, Layer 3 (*.mp3)"},
    {1, "WAV", "Waveform Audio (*.wav)"},
    {1, "WMA", "Windows Media Audio File (*.wma)"},
    {2, "MDB", "Microsoft Database (*.mdb)"},
    {2, "MNY", "Microsoft Money Data File (*.mny)"},
    {3, "CHM", "Compiled Help File (*.chm)"},
    {3, "DOC", "Microsoft Word 97-2003 Document (*.doc)"},
    {3, "DOCX", "Microsoft Word Document (*.docx)"},
    {3, "HLP", "Help File (*.hlp)"},
    {3, "ODP", "OpenDocument Presentation (*.odp)"},
    {3, "ODS", "OpenDocument Spreadsheet Document (*.ods)"},
    {3, "ODT", "OpenDocument Text Document (*.odt)"},
    {3, "PDF", "Adobe Portable Document Format (*.pdf)"},
    {3, "PPT", "Microsoft PowerPoint 97-2003 Presentation (*.ppt)"},
    {3, "PPTX", "Microsoft PowerPoint Presentation (*.pptx)"},
    {3, "RTF", "Rich Text Format File (*.rtf)"},
    {3, "WRI", "Windows Write Document (*.wri)"},
    {3, "XLS", "Microsoft Excel 97-2003 Worksheet (*.xls)"},
    {3, "XLSX", "Microsoft Excel Worksheet (*.xlsx)"},
    {4, "ANI", "Animation File (*.ani)"},
    {4, "BMP", "Windows OS/2 Bitmap Graphics (*.bmp)"},
    {4, "CRW", "Canon Raw Image Format (*.crw)"},
    {4, "CUR", "Cursor File (*.cur)"},
    {4, "GIF", "Graphic Interchange Format (*.gif)"},
    {4, "ICO", "Windows Icon (*.ico)"},
    {4, "JPG", "JPEG Image (*.jpe, *.jpeg, *.jpg, *.jfi, *.jfif, *.jif)"},
    {4, "PNG", "Portable Network Graphic (*.png)"},
    {4, "PSD", "Adobe Photoshop Document (*.psd)"},
    {4, "TIF", "Tagged Image Format File (*.tif)"},
    {4, "TIFF", "Tagged Image Format File (*.tiff)"},
    {4, "WMF", "Windows Metafile (*.wmf)"},
    {5, "ASF", "Advanced Streaming Format (*.asf)"},
    {5, "AVI", "Audio Video Interleave File (*.avi)"},
    {5, "MOV", "QuickTime Movie (*.mov)"},
    {5, "MPG", "MPEG 1 System Stream (*.mpg, *.mpeg)"},
}};

// The long list by group, in list order; the captions are the language's.
const std::array<TFileTypeRow, cAllFileTypeCount> cAllFileTypeRows = {{
    {0, "7Z", nullptr},   {0, "ARJ", nullptr},  {0, "BKF", nullptr},  {0, "BZ", nullptr},    {0, "BZ2", nullptr},
    {0, "CAB", nullptr},  {0, "GZ", nullptr},   {0, "GZIP", nullptr}, {0, "JAR", nullptr},   {0, "LHA", nullptr},
    {0, "LZH", nullptr},  {0, "RAR", nullptr},  {0, "TAR", nullptr},  {0, "TBZ", nullptr},   {0, "TGZ", nullptr},
    {0, "Z", nullptr},    {0, "ZIP", nullptr},

    {1, "AIF", nullptr},  {1, "AIFC", nullptr}, {1, "AIFF", nullptr}, {1, "ASX", nullptr},   {1, "AU", nullptr},
    {1, "M3U", nullptr},  {1, "M4A", nullptr},  {1, "MID", nullptr},  {1, "MIDI", nullptr},  {1, "MP1", nullptr},
    {1, "MP2", nullptr},  {1, "MP3", nullptr},  {1, "WAV", nullptr},  {1, "WMA", nullptr},

    {2, "DB", nullptr},   {2, "MDB", nullptr},  {2, "MDF", nullptr},  {2, "MNY", nullptr},

    {3, "3DS", nullptr},  {3, "AI", nullptr},   {3, "CDR", nullptr},  {3, "CHM", nullptr},   {3, "CSS", nullptr},
    {3, "CSV", nullptr},  {3, "DOC", nullptr},  {3, "DOCX", nullptr}, {3, "DWG", nullptr},   {3, "HLP", nullptr},
    {3, "HTM", nullptr},  {3, "HTML", nullptr}, {3, "MPP", nullptr},  {3, "ODP", nullptr},   {3, "ODS", nullptr},
    {3, "ODT", nullptr},  {3, "PDF", nullptr},  {3, "P65", nullptr},  {3, "PMD", nullptr},   {3, "PPT", nullptr},
    {3, "PPTX", nullptr}, {3, "PUB", nullptr},  {3, "QXD", nullptr},  {3, "RTF", nullptr},   {3, "TXT", nullptr},
    {3, "VDX", nullptr},  {3, "VSD", nullptr},  {3, "WPD", nullptr},  {3, "WRI", nullptr},   {3, "XLS", nullptr},
    {3, "XLSX", nullptr}, {3, "XML", nullptr},

    {4, "032", nullptr},  {4, "2BP", nullptr},  {4, "ANI", nullptr},  {4, "BAY", nullptr},   {4, "BMP", nullptr},
    {4, "BW", nullptr},   {4, "CEL", nullptr},  {4, "CR2", nullptr},  {4, "CRW", nullptr},   {4, "CS1", nullptr},
    {4, "CUR", nullptr},  {4, "CUT", nullptr},  {4, "DCR", nullptr},  {4, "DIB", nullptr},   {4, "DNG", nullptr},
    {4, "EMF", nullptr},  {4, "FAX", nullptr},  {4, "GIF", nullptr},  {4, "ICB", nullptr},   {4, "ICL", nullptr},
    {4, "ICO", nullptr},  {4, "JFI", nullptr},  {4, "JFIF", nullptr}, {4, "JIF", nullptr},   {4, "JP2", nullptr},
    {4, "JPC", nullptr},  {4, "JPE", nullptr},  {4, "JPEG", nullptr}, {4, "JPG", nullptr},   {4, "NEF", nullptr},
    {4, "MRW", nullptr},  {4, "ORF", nullptr},  {4, "PAL", nullptr},  {4, "PBM", nullptr},   {4, "PCD", nullptr},
    {4, "PCX", nullptr},  {4, "PDD", nullptr},  {4, "PEF", nullptr},  {4, "PGM", nullptr},   {4, "PIC", nullptr},
    {4, "PICT", nullptr}, {4, "PIX", nullptr},  {4, "PNG", nullptr},  {4, "PPM", nullptr},   {4, "PSD", nullptr},
    {4, "PSP", nullptr},  {4, "RAF", nullptr},  {4, "RAW", nullptr},  {4, "RGB", nullptr},   {4, "RGBA", nullptr},
    {4, "RLA", nullptr},  {4, "RLE", nullptr},  {4, "SGI", nullptr},  {4, "TGA", nullptr},   {4, "TIF", nullptr},
    {4, "TIFF", nullptr}, {4, "VST", nullptr},  {4, "X3F", nullptr},  {4, "WMF", nullptr},

    {5, "3G2", nullptr},  {5, "3GP", nullptr},  {5, "3GP2", nullptr}, {5, "3GPP", nullptr},  {5, "ASF", nullptr},
    {5, "AVI", nullptr},  {5, "DIVX", nullptr}, {5, "FLV", nullptr},  {5, "HDMOV", nullptr}, {5, "M2TS", nullptr},
    {5, "MKV", nullptr},  {5, "MOV", nullptr},  {5, "MP4", nullptr},  {5, "MPE", nullptr},   {5, "MPEG", nullptr},
    {5, "MPG", nullptr},  {5, "OGM", nullptr},  {5, "OGV", nullptr},  {5, "QT", nullptr},    {5, "WMV", nullptr},

    {6, "DRV", nullptr},  {6, "EML", nullptr},  {6, "INI", nullptr},  {6, "ISO", nullptr},   {6, "MSI", nullptr},
    {6, "PFM", nullptr},  {6, "RC", nullptr},   {6, "TTF", nullptr},
}};

// The language entries MasterFileTypes[5] and on caption the groups.
constexpr int32_t cFirstGroupCaption = 5;

// The value of one hexadecimal digit, for example 'C' gives 12. Lower-case letters are not known
// here, so the caller must convert to upper case first; any other character counts as 0 and raises
// no error.
int32_t HexDigit(char AChar)
{
    if (AChar >= '0' && AChar <= '9')
        return AChar - '0';
    if (AChar >= 'A' && AChar <= 'F')
        return AChar - 'A' + 10;
    return 0;
}

// The extension of a name with its full stop, in lower case; empty when the last component has
// no full stop.
std::string ExtensionOf(const std::string& AName)
{
    // The colon counts as a delimiter too, so a drive or stream prefix is not taken for part of
    // the last component.
    const size_t Delimiter = AName.find_last_of("/\\:");
    const size_t Dot = AName.rfind('.');
    // A full stop in front of the last delimiter belongs to a folder. In "dir.jpg/noextension" the
    // full stop is at 3 and the delimiter at 7, so there is no extension.
    if (Dot == std::string::npos || (Delimiter != std::string::npos && Dot < Delimiter))
        return {};
    // The full stop stays in the result because TSignature::Ext is kept in that form, and the two
    // can be compared directly: "photo.JPG" gives ".jpg".
    return LowerCaseAscii(AName.substr(Dot));
}

} // namespace

// Reads the text in pairs of characters. "425Axx39" becomes 42, 5A, -1, 39 in hexadecimal, where
// -1 is the wildcard. An exception does not leave the function: the caller gets the elements read
// up to then, possibly none.
TSignatureData HexToSignatureData(const std::string& AText)
{
    TSignatureData Result;
    try {
        // With one case only, the test for X below and HexDigit need not handle both.
        const std::string Text = UpperCaseAscii(AText);
        Result.reserve(Text.size() / 2);
        // Written as I + 1 < size, because size - 1 would wrap around for an empty text. The
        // condition also leaves out a last single character: "425" gives the one element 42.
        for (size_t I = 0; I + 1 < Text.size(); I += 2) {
            const char High = Text[I];
            const char Low = Text[I + 1];
            // There are no half-byte wildcards: one X frees the whole byte. The value -1 cannot be
            // confused with a byte, as two digits give 0 to 255; this is why the elements are
            // wider than a byte.
            if (High == 'X' || Low == 'X')
                Result.push_back(-1);
            else
                Result.push_back(static_cast<int16_t>(HexDigit(High) * 16 + HexDigit(Low)));
        }
    } catch (...) {
    }
    return Result;
}

// A plain comparison byte by byte that stops at the first difference. An empty pattern has nothing
// to differ and so matches at every offset from 0 to ALength, provided that the buffer pointer is
// not null.
bool SignatureDataMatches(const TSignatureData& AData, const uint8_t* ABuffer, int64_t ALength, int64_t AOffset)
{
    // The offset is checked before the subtraction, so ALength - AOffset cannot be negative and no
    // sum can overflow. With 4 bytes and offset 2, a header of 3 bytes does not fit into the
    // remaining 2, and nothing is read.
    if (ABuffer == nullptr || AOffset < 0 || AOffset > ALength ||
        static_cast<int64_t>(AData.size()) > ALength - AOffset)
        return false;
    const uint8_t* Bytes = ABuffer + AOffset;
    for (size_t I = 0; I < AData.size(); ++I) {
        // The sign is tested first: a negative element accepts whatever byte stands there.
        if (AData[I] >= 0 && AData[I] != Bytes[I])
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// TFileSignatures
// ---------------------------------------------------------------------------------------------

TFileSignatures::TFileSignatures()
{
    FillSignatures();
    // Reads the language tables through UpdateLanguage. When no language is loaded yet, the
    // captions are the bare extensions, and UpdateLanguage has to run again after the load.
    FillAllFileTypes();
    FillDeepSearchFileTypes();
}

// The tables are globals and not members, so destroying one object empties them for any other
// object as well. The vectors themselves stay usable, and a later constructor fills them again.
TFileSignatures::~TFileSignatures()
{
    Signatures.clear();
    AllFileTypeGroups.clear();
    AllFileTypes.clear();
    DeepSearchFileTypeGroups.clear();
    DeepSearchFileTypes.clear();
}

// Builds the table in two passes: first all rows, then the settings, each of which looks up its
// row by extension. A setting moved in front of the rows would find nothing and be lost without an
// error.
void TFileSignatures::FillSignatures()
try {
    // Without this a second fill would append every row again.
    Signatures.clear();
    for (const TSignatureRow& Row : cSignatureRows)
        AddSignature(Row.Ext, Row.Header, Row.Footer);
    // The 40 names mark 42 rows, because "mp3" has three rows and the setter marks each of them.
    for (const char* Ext : cDeepSearchTypes)
        SetCanDeepSearch(Ext);
    for (const char* Ext : cTruncatableTypes)
        SetCanTruncate(Ext);
    // Every frame of an MPEG audio stream begins with a header like the two-byte ones in the
    // table, so a further match is often just the next frame of the same file.
    SetCanSplitIfLastByteNotNil("mp3");
    // 1048576 is 1024 * 1024. Headers of two or three bytes also turn up by chance, and the
    // minimum size drops the small pieces that result.
    SetMinSize("mp3", 1048576);
    // These go to the "jpg" row alone. "jpe", "jpeg", "jfi" and "jfif" have the same header, but
    // they do not start a found file.
    for (const char* Pattern : {"FFFF", "FF7F", "FEFF", "FE7F", "2C01"})
        AddDuplicateBeginData("jpg", Pattern);
    // OLE compound files name the program that wrote them.
    AddSameSignature("doc", "doc", "4D6963726F736F667420576F7264");
    // The Excel text is attached to "doc" and not to "xls": the header is the same, and of the OLE
    // rows only "doc" is marked as starting a found file.
    AddSameSignature("doc", "xls", "4D6963726F736F667420457863656C");
    AddSameSignature("doc", "ppt", "4D6963726F736F667420506F776572506F696E74");
    // Office Open XML packages hold parts of their own folder.
    AddSameSignature("docx", "docx", "776F72642F5F72656C73");
    // The same arrangement as for OLE files: "xlsx" and "pptx" have the header of "docx" but are
    // not marked themselves, so their patterns hang on the "docx" row.
    AddSameSignature("docx", "xlsx", "786C2F5F72656C73");
    AddSameSignature("docx", "pptx", "7070742F736C696465732F5F72656C73");
    // OpenDocument packages begin with their stored mimetype; any other ZIP archive is a .zip.
    const std::string Mimetype = cOpenDocumentMimetype;
    // The appended part ends the mimetype and goes on with "PK", the first bytes of the next ZIP
    // record, so the pattern covers the end of the word too.
    AddSameSignature("odp", "odp", Mimetype + "70726573656E746174696F6E504B0304");
    AddSameSignature("odp", "ods", Mimetype + "7370726561647368656574504B");
    AddSameSignature("odp", "odt", Mimetype + "74657874504B");
    AddSameSignature("odp", "zip", "");
} catch (...) {
}

// Fills the groups and the entries of the long list, and captions the entries last.
void TFileSignatures::FillAllFileTypes()
try {
    AllFileTypeGroups.clear();
    // The limit is included, so the seven groups 0 to 6 get the language entries 5 to 11. In the
    // short list the last group is left out.
    for (int32_t Group = 0; Group <= cFileTypeGroupOther; ++Group)
        AddFileTypeGroup(AllFileTypeGroups, cFirstGroupCaption + Group);
    AllFileTypes.clear();
    // The entries must keep the order of the rows, because UpdateLanguage finds a caption by
    // position alone. The caption is passed as empty text, as the rows hold a null pointer there.
    for (const TFileTypeRow& Row : cAllFileTypeRows)
        AddFileType(AllFileTypes, Row.Group, Row.Ext, "");
    // Has to follow the loop, since it walks over the entries that exist at the time of the call.
    UpdateLanguage();
} catch (...) {
}

// Unlike the long list, this one takes its captions from the rows. UpdateLanguage does not touch
// them, so they stay the same in every interface language.
void TFileSignatures::FillDeepSearchFileTypes()
try {
    DeepSearchFileTypeGroups.clear();
    // The limit is excluded: groups 0 to 5 get the language entries 5 to 10.
    for (int32_t Group = 0; Group < cFileTypeGroupOther; ++Group)
        AddFileTypeGroup(DeepSearchFileTypeGroups, cFirstGroupCaption + Group);
    DeepSearchFileTypes.clear();
    for (const TFileTypeRow& Row : cDeepSearchFileTypeRows)
        AddFileType(DeepSearchFileTypes, Row.Group, Row.Ext, Row.Caption);
} catch (...) {
}

// Works on whichever list the caller passes. The case of the extension is kept, so "  Bz " becomes
// ".Bz"; to compare an entry with TSignature::Ext it must be put in lower case first.
void TFileSignatures::AddFileType(TMasterFileTypes& AFileTypes, int32_t aGroup, const std::string& anExt,
                                  const std::string& aCaption)
try {
    AFileTypes.push_back({"." + TrimText(anExt), TrimText(aCaption), aGroup});
} catch (...) {
}

// A group has no number of its own: its position in the vector is the number. Groups must
// therefore be added in ascending order from 0 without a gap.
void TFileSignatures::AddFileTypeGroup(std::vector<int32_t>& AFileTypeGroupsLanguageID, int32_t aLanguageID)
try {
    AFileTypeGroupsLanguageID.push_back(aLanguageID);
} catch (...) {
}

// Every caption is written anew, so after a change of language nothing of the previous one
// remains. If an exception breaks the loop, the entries not yet reached keep their old captions.
void TFileSignatures::UpdateLanguage()
try {
    for (size_t I = 0; I < AllFileTypes.size(); ++I) {
        std::string Caption = TrimText(Lang::AllFileTypes[static_cast<int64_t>(I)]);
        // The text was trimmed before, so a caption of blanks counts as empty too. The entry ".7Z"
        // then shows "(*.7z)".
        if (Caption.empty())
            Caption = "(*" + LowerCaseAscii(AllFileTypes[I].Ext) + ")";
        AllFileTypes[I].Caption = std::move(Caption);
    }
} catch (...) {
}

// Appends without looking for an existing row, which is what allows three rows for "mp3". The
// flags and the minimum size keep their defaults until a setter changes them. A row that fails
// with an exception is left out and the following calls go on.
void TFileSignatures::AddSignature(const std::string& AExt, const std::string& AHeader, const std::string& AFooter)
try {
    TSignature Row;
    Row.Ext = "." + LowerCaseAscii(AExt);
    Row.Data = HexToSignatureData(AHeader);
    Row.EndData = HexToSignatureData(AFooter);
    Signatures.push_back(std::move(Row));
} catch (...) {
}

// Marks every row of the extension, not just the first. An extension without a row changes nothing
// and is not reported. The setters for truncating, splitting and the minimum size work the same
// way.
void TFileSignatures::SetCanDeepSearch(const std::string& AExt)
{
    const std::string Ext = "." + LowerCaseAscii(AExt);
    for (TSignature& Row : Signatures) {
        if (LowerCaseAscii(Row.Ext) == Ext)
            Row.CanDeepSearch = true;
    }
}

void TFileSignatures::SetCanTruncate(const std::string& AExt)
{
    const std::string Ext = "." + LowerCaseAscii(AExt);
    for (TSignature& Row : Signatures) {
        if (LowerCaseAscii(Row.Ext) == Ext)
            Row.CanTruncate = true;
    }
}

void TFileSignatures::SetCanSplitIfLastByteNotNil(const std::string& AExt)
{
    const std::string Ext = "." + LowerCaseAscii(AExt);
    for (TSignature& Row : Signatures) {
        if (LowerCaseAscii(Row.Ext) == Ext)
            Row.CanSplitIfLastByteNotNil = true;
    }
}

// All rows of the extension get the same size, so the three "mp3" rows cannot disagree on it.
void TFileSignatures::SetMinSize(const std::string& AExt, int64_t ASize)
{
    const std::string Ext = "." + LowerCaseAscii(AExt);
    for (TSignature& Row : Signatures) {
        if (LowerCaseAscii(Row.Ext) == Ext)
            Row.MinSize = ASize;
    }
}

// Unlike the setters above, this one changes only the first row of the extension and then returns.
// Several calls add up, and the patterns stay in the order of the calls.
void TFileSignatures::AddDuplicateBeginData(const std::string& AExt, const std::string& AText)
try {
    // A text of fewer than two characters holds no pair and would give an empty pattern, which
    // SignatureDataMatches accepts everywhere.
    if (AText.size() <= 1)
        return;
    const std::string Ext = "." + LowerCaseAscii(AExt);
    for (TSignature& Row : Signatures) {
        if (LowerCaseAscii(Row.Ext) == Ext) {
            Row.DuplicateBeginData.push_back(HexToSignatureData(AText));
            return;
        }
    }
} catch (...) {
}

// Adds to the first row of AExt only, in the order of the calls. A text without bytes is let
// through here, since it stands for the default sub-type. ASubTypeExt need not have a row of its
// own; it is stored as a name and not looked up.
void TFileSignatures::AddSameSignature(const std::string& AExt, const std::string& ASubTypeExt,
                                       const std::string& AText)
try {
    const std::string Ext = "." + LowerCaseAscii(AExt);
    for (TSignature& Row : Signatures) {
        // Whole extensions are compared, so a call for "doc" does not reach the "docx" row.
        if (LowerCaseAscii(Row.Ext) == Ext) {
            Row.SameSignatures.push_back({"." + LowerCaseAscii(ASubTypeExt), HexToSignatureData(AText)});
            return;
        }
    }
} catch (...) {
}

void TFileSignatures::CheckFileSignature(const std::string& AFileName, const TBytes& buf, int32_t AStart, bool& AFound,
                                         bool& ASame) const
{
    // Set before any return, so the caller does not read values left from an earlier call.
    AFound = false;
    ASame = false;
    try {
        std::string Ext = ExtensionOf(AFileName);
        if (Ext == ".mui") {
            // Language resources carry the extension of the file they belong to in front.
            const std::string Inner = AFileName.substr(0, AFileName.size() - Ext.size());
            const std::string InnerExt = ExtensionOf(Inner);
            // The sizes include the full stop. "shell32.dll.mui" gives ".dll" with size 4 and is
            // tested as such; "a.js.mui" gives ".js" with size 3 and stays ".mui", which has no
            // row. For ".exe.mui" nothing stands in front of the inner extension, so it is not
            // used either.
            if ((InnerExt.size() == 4 || InnerExt.size() == 5) && Inner.size() > InnerExt.size())
                Ext = InnerExt;
        }
        if (Ext.empty() || AStart < 0)
            return;
        const int64_t Length = static_cast<int64_t>(buf.size());
        for (const TSignature& Row : Signatures) {
            // A row that does not fit is passed over without setting AFound: five bytes of a ZIP
            // file say nothing about "a.docx", whose header needs eight. Both sides are signed, so
            // a start past the end gives a negative rest that no row fits.
            if (Row.Ext != Ext || static_cast<int64_t>(Row.Data.size()) > Length - AStart)
                continue;
            AFound = true;
            ASame = SignatureDataMatches(Row.Data, buf.data(), Length, AStart);
            // One matching row is enough. Without the return a later row of the same extension
            // could set ASame back to false: an "mp3" that matches FFFA does not match 494433.
            if (ASame)
                return;
        }
    } catch (...) {
        // A probe: no signature known is the neutral answer.
    }
}

// Tries the header of every row, whatever its settings, and leaves the offset checks to
// SignatureDataMatches, which refuses a negative offset or one past the end.
std::string TFileSignatures::GetFileExtBySignature(const TBytes& buf, int32_t AOffset) const
{
    std::string Result;
    try {
        const int64_t Length = static_cast<int64_t>(buf.size());
        // There is no early exit, so each match replaces the one before. An executable fits "386"
        // first and many rows after it, and ends as ".vxd".
        for (const TSignature& Row : Signatures) {
            if (SignatureDataMatches(Row.Data, buf.data(), Length, AOffset))
                Result = Row.Ext;
        }
        if (Result == ".jfi")
            Result = ".jpg";
    } catch (...) {
        // A probe: no kind known is the neutral answer.
    }
    return Result;
}
