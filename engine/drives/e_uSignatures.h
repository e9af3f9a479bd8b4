// The file-signature table: what the program knows of file types by their content (header and
// footer bytes with wildcards, and how the signature search carves each type), and the two pick
// lists of file types, with captions and groups, from which the user chooses what to search for.
#pragma once

#include "e_uTypes.h"

#include <cstdint>
#include <string>
#include <vector>

// A byte pattern: one element per byte, 0 to 255 for a byte that must match, a negative value
// for a byte that matches anything.
using TSignatureData = std::vector<int16_t>;

// A byte string inside a file that makes it a sub-type (an OLE file that holds "Microsoft Excel"
// is an .xls). A pattern without bytes names the default sub-type and is never looked for.
struct TSameSignature
{
    std::string Ext;
    TSignatureData Data;
};

struct TSignature
{
    // ".jpg" form: a full stop and the extension in lower case.
    std::string Ext;
    // The header, and the footer (empty for most rows).
    TSignatureData Data;
    TSignatureData EndData;
    // Patterns compared exactly with the last bytes of a sector of an open file of this type:
    // after one of them a header of any type belongs to the same file.
    std::vector<TSignatureData> DuplicateBeginData;
    std::vector<TSameSignature> SameSignatures;
    // A match starts a found file; a match of a row without it only ends the file being carved.
    bool CanDeepSearch = false;
    // The file may end inside a sector: a sector whose last 16 bytes are zero ends it after its
    // last non-zero byte.
    bool CanTruncate = false;
    // A further header of the same type starts a new file only after a sector that ended in two
    // zero bytes.
    bool CanSplitIfLastByteNotNil = false;
    // Smaller carved files of this type are dropped; 0: no minimum.
    int64_t MinSize = 0;
};
using TSignatures = std::vector<TSignature>;

// One entry of a pick list: Ext is a full stop and the extension as given (".BZ").
struct TMasterFileType
{
    std::string Ext;
    std::string Caption;
    int32_t Group = 0;
};
using TMasterFileTypes = std::vector<TMasterFileType>;

// The groups of both lists: 0 archives, 1 audio, 2 databases, 3 documents, 4 images, 5 video,
// 6 other (the long list only). The group tables hold the entries of the language section
// MasterFileTypes that caption them.
constexpr int32_t cFileTypeGroupOther = 6;
constexpr size_t cSignatureRowCount = 80;
constexpr size_t cDeepSearchFileTypeCount = 41;
constexpr size_t cAllFileTypeCount = 154;

// The 80 rows, in table order.
extern TSignatures Signatures;
// The short pick list of the signature-search wizard (41 entries, groups 0 to 5) and its groups.
extern TMasterFileTypes DeepSearchFileTypes;
extern std::vector<int32_t> DeepSearchFileTypeGroups;
// The long pick list (154 entries, groups 0 to 6) and its groups. Its captions are texts of the
// language section AllFileTypes, entry i captioning entry i.
extern TMasterFileTypes AllFileTypes;
extern std::vector<int32_t> AllFileTypeGroups;

// Hex text to a pattern: an empty text gives an empty pattern; two characters per element (an odd
// last character is ignored); a pair holding the letter X (either case) is a wildcard, so "4x"
// matches anything too; otherwise the pair's hexadecimal value.
TSignatureData HexToSignatureData(const std::string& AText);
// True when the whole pattern lies inside the buffer at AOffset and every element is a wildcard
// or equals its byte.
bool SignatureDataMatches(const TSignatureData& AData, const uint8_t* ABuffer, int64_t ALength, int64_t AOffset);

class TFileSignatures
{
public:
    // Fills Signatures, AllFileTypeGroups, AllFileTypes, DeepSearchFileTypeGroups and
    // DeepSearchFileTypes, in this order, each emptied first.
    TFileSignatures();
    // Empties the five tables.
    ~TFileSignatures();
    TFileSignatures(const TFileSignatures&) = delete;
    TFileSignatures& operator=(const TFileSignatures&) = delete;

    // Appends {"." + anExt, aCaption, aGroup}, both texts without leading and trailing blanks.
    static void AddFileType(TMasterFileTypes& AFileTypes, int32_t aGroup, const std::string& anExt,
                            const std::string& aCaption);
    static void AddFileTypeGroup(std::vector<int32_t>& AFileTypeGroupsLanguageID, int32_t aLanguageID);

    // Does the data at AStart begin the way the extension of the name promises? AFound: a row of
    // that extension fits into the buffer from AStart; ASame: one of those rows matches there. A
    // name ending in ".mui" is tested by the extension in front of it when that has 3 or 4
    // letters and something stands before it (shell32.dll.mui is a .dll).
    void CheckFileSignature(const std::string& AFileName, const TBytes& buf, int32_t AStart, bool& AFound,
                            bool& ASame) const;
    // The extension of the last row in table order whose header fits and matches at AOffset
    // (".jfi" answers as ".jpg"); empty when none does.
    std::string GetFileExtBySignature(const TBytes& buf, int32_t AOffset) const;

    // Captions the long list from the language tables; the program calls it after each load of
    // an interface language. An entry the language leaves empty shows "(*.ext)".
    void UpdateLanguage();

private:
    void AddSignature(const std::string& AExt, const std::string& AHeader, const std::string& AFooter = {});
    void SetCanDeepSearch(const std::string& AExt);
    void SetCanTruncate(const std::string& AExt);
    void SetCanSplitIfLastByteNotNil(const std::string& AExt);
    void SetMinSize(const std::string& AExt, int64_t ASize);
    void AddDuplicateBeginData(const std::string& AExt, const std::string& AText);
    void AddSameSignature(const std::string& AExt, const std::string& ASubTypeExt, const std::string& AText);
    void FillSignatures();
    void FillAllFileTypes();
    void FillDeepSearchFileTypes();
};

extern TFileSignatures* FileSignatures;
