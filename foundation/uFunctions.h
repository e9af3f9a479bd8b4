// General helpers: bounded integer reads from byte buffers, byte and bit helpers, guarded
// resizing of buffers sized from disk data, array helpers and the run list of visited blocks;
// text decoding and formatting of numbers, sizes and times; program folders; web and help
// links; the INI reader and the settings file.
#pragma once

#include "e_uTypes.h"

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <vector>

// The value of the ACount (1..8) bytes at AOffset of the buffer, 0 when the field does not lie
// wholly inside it. Any byte order other than boLittleEndian reads big-endian.
inline uint64_t GetUIntFromBytes(const uint8_t* AData, int64_t ALength, int64_t AOffset, int64_t ACount,
                                 TByteOrder AByteOrder = boLittleEndian)
{
    if (AOffset < 0 || ACount <= 0 || ACount > 8 || AData == nullptr)
        return 0;
    if (AOffset > ALength - ACount)
        return 0;
    const uint8_t* Field = AData + AOffset;
    uint64_t Result = 0;
    if (AByteOrder == boLittleEndian) {
        std::memcpy(&Result, Field, static_cast<size_t>(ACount)); // the host is little-endian
        return Result;
    }
    for (int64_t J = 0; J < ACount; ++J)
        Result = (Result << 8) | Field[J];
    return Result;
}

inline uint64_t GetUIntFromBytes(const TBytes& ABuffer, int64_t AOffset, int64_t ACount,
                                 TByteOrder AByteOrder = boLittleEndian)
{
    return GetUIntFromBytes(ABuffer.data(), static_cast<int64_t>(ABuffer.size()), AOffset, ACount, AByteOrder);
}

// The little-endian field sign-extended from its most significant byte; 0 outside the buffer.
inline int64_t GetIntFromBytes(const uint8_t* AData, int64_t ALength, int64_t AOffset, int64_t ACount)
{
    if (AOffset < 0 || ACount <= 0 || ACount > 8 || AData == nullptr || AOffset > ALength - ACount)
        return 0;
    uint64_t Value = GetUIntFromBytes(AData, ALength, AOffset, ACount, boLittleEndian);
    if (ACount < 8 && (AData[AOffset + ACount - 1] & 0x80) != 0)
        Value |= ~uint64_t(0) << (8 * ACount);
    return static_cast<int64_t>(Value);
}

inline int64_t GetIntFromBytes(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    return GetIntFromBytes(ABuffer.data(), static_cast<int64_t>(ABuffer.size()), AOffset, ACount);
}

// Byte and bit helpers.
inline uint32_t MakeFAT12Entry(uint8_t AFirst, uint8_t ASecond, bool AEvenEntry)
{
    if (AEvenEntry)
        return (AFirst + (ASecond & 0x0Fu) * 256u) & 0xFFFu;
    return ((AFirst >> 4) + ASecond * 16u) & 0xFFFu;
}

inline uint32_t MakeWordFromBytes(uint8_t ALow, uint8_t AHigh)
{
    return ALow + AHigh * 256u;
}

inline uint32_t MakeDWordFromBytes(uint8_t AByte0, uint8_t AByte1, uint8_t AByte2, uint8_t AByte3)
{
    return AByte0 | (uint32_t(AByte1) << 8) | (uint32_t(AByte2) << 16) | (uint32_t(AByte3) << 24);
}

inline uint32_t SetBit(uint32_t AValue, uint8_t ABit, bool ASet)
{
    const uint32_t Mask = uint32_t(1) << (ABit % 32);
    return ASet ? (AValue | Mask) : (AValue & ~Mask);
}

inline bool IsBitSet(uint32_t AValue, uint8_t ABit)
{
    return (AValue >> (ABit % 32)) & 1u;
}

// 0 counts as a power of two.
inline bool IsPowerOfTwo(uint64_t AValue)
{
    return (AValue & (AValue - 1)) == 0;
}

// 2 and 4 to the power of the exponent; 0 when the result does not fit 32 bits or is below 1.
inline uint32_t PowerOfTwo(int32_t AExponent)
{
    return (AExponent >= 0 && AExponent < 32) ? uint32_t(1) << AExponent : 0;
}

inline uint32_t PowerOfFour(int32_t AExponent)
{
    return (AExponent >= 0 && AExponent < 16) ? uint32_t(1) << (2 * AExponent) : 0;
}

// Guarded resizing: refuses more than 2^32 elements, a negative count, or an allocation that
// fails; on refusal the array keeps its length and contents.
constexpr int64_t cMaxArrayLength = int64_t(1) << 32;

bool SetBytesLength(TBytes& ABuffer, int64_t ANewLength);
bool SetCardinalsLength(std::vector<uint32_t>& AArray, int64_t ANewLength);
bool SetInt64sLength(std::vector<int64_t>& AArray, int64_t ANewLength);

// Array helpers. Without ACaseSensitive the ASCII letters compare case-insensitively.
bool StrInArray(const std::string& AText, const std::vector<std::string>& AList, bool ACaseSensitive);
bool IntInArray(int32_t AValue, const std::vector<int32_t>& AArray);
void DeleteFromArray(int32_t AValue, std::vector<int32_t>& AArray);

// True when ABlock already lies in a run of the sorted list; with AAdd a block that was absent
// is recorded, growing a neighbouring run or merging two runs that become adjacent.
bool CheckAnalysedBlock(int64_t ABlock, TAnalysedBlocks& AList, bool AAdd);

// ---------------------------------------------------------------------------------------------
// Text encodings
// ---------------------------------------------------------------------------------------------

// The encodings of names and labels stored in on-disk structures.
enum TTextEncoding : uint8_t
{
    teASCII,
    teUTF8,
    teUTF16LE,
    teUTF16BE,
    teWindows1252
};

// The bytes decoded into UTF-8. Undecodable bytes or code units become U+FFFD; a trailing odd
// byte of UTF-16 is dropped.
std::string DecodeText(TTextEncoding AEncoding, const uint8_t* AData, size_t ALength);
std::string Utf16ToUtf8(const std::u16string& AText);
std::u16string Utf8ToUtf16(const std::string& AText);
// The number of code points of a UTF-8 text (a malformed byte counts as one).
size_t Utf8Length(const std::string& AText);
// Removes leading and trailing characters up to and including the blank (blanks and control
// characters).
std::string TrimText(const std::string& AText);
std::string UpperCaseAscii(std::string AText);
std::string LowerCaseAscii(std::string AText);
bool SameTextAscii(const std::string& A, const std::string& B);

// ---------------------------------------------------------------------------------------------
// Numbers, sizes, times and texts
// ---------------------------------------------------------------------------------------------

// Reads the separators and the date and time formats of the process's locale (as set with
// setlocale); called once at start. Until then the formatting routines read them on first use.
void ReadLocaleSettings();

std::string FormatNumber(int64_t AValue);
// The separators of the locale that ReadLocaleSettings read (the thousands separator may be empty).
std::string GetDecimalSeparator();
std::string GetThousandSeparator();
std::string FormatFloatNumber(double AValue, int32_t APrecision, int32_t ADecimals, bool AWhole);

// ARoundMode: 0 exact (up to two decimals), 1 rounded to a whole number, 2 truncated.
std::string GetSizeCaption(int64_t ASize, int32_t ARoundMode = 0);
std::string GetShortSizeCaption(int64_t ASize);
std::string GetBytesCaption(int64_t ASize);
std::string GetSizeWithBytesCaption(int64_t ASize);

std::string SecondsToCaption(int64_t ASeconds);
// AFormat uses the date-time format letters of the program's texts: c, ddddd, dddddd, t, tt,
// d/dd/ddd/dddd, m/mm/mmm/mmmm, yy/yyyy, h/hh, n/nn, s/ss, z/zzz, am/pm, a/p, / and :, and
// quoted literals.
std::string DateTimeToCaption(TDateTime ADateTime, const std::string& AFormat);
TDateTime ToLocalTime(TDateTime AUniversalTime);
// Conversions between day numbers and Unix seconds (UTC).
TDateTime UnixTimeToDateTime(double ASeconds);
double DateTimeToUnixTime(TDateTime ADateTime);
TDateTime EncodeDateTime(int32_t AYear, int32_t AMonth, int32_t ADay, int32_t AHour = 0, int32_t AMinute = 0,
                         int32_t ASecond = 0, int32_t AMillisecond = 0);

bool HexToInt64(const std::string& AText, int64_t& AValue);

std::string BytesToString(TTextEncoding AEncoding, const TBytes& ABuffer, int32_t AOffset, int32_t ACount);
// 1-based byte position of the last occurrence of ASubText in AText, 0 when none.
int32_t LastPos(const std::string& ASubText, const std::string& AText);
// Natural order of names: case-insensitive, digit runs compared by their value.
int32_t CompareNatural(const std::string& A, const std::string& B);
// A byte string whose plain byte order is CompareNatural's order of the names (equal keys: equal
// names there); empty only when it cannot be made.
std::string NaturalSortKey(const std::string& AName);
std::string CompactEmptyLines(const std::string& AText);
void CountTextStatistics(const std::string& AText, int64_t& ALines, int64_t& AWords, int64_t& AChars);
void AddDetailItem(TDetail& ADetail, const std::string& ACaption, const std::string& AValue);
// The lines of a text as a string list splits them (CR, LF or CR LF; no last empty line).
std::vector<std::string> SplitLines(const std::string& AText);
// Load a text into lines; a byte-order mark decides the encoding, else UTF-8 (Windows-1252 when
// the bytes are not UTF-8). Errors leave the list as far as it was filled.
void SafeLoadFromStream(std::vector<std::string>& AList, std::istream& AStream);
void SafeLoadFromFile(std::vector<std::string>& AList, const std::string& AFileName, TTextEncoding AEncoding);

// A value that a language text's placeholder takes.
class TFormatArgument
{
public:
    TFormatArgument(const std::string& AText) : FKind(fkText), FText(AText) {}
    TFormatArgument(const char* AText) : FKind(fkText), FText(AText ? AText : "") {}
    TFormatArgument(double AValue) : FKind(fkReal), FReal(AValue) {}
    template <typename T>
    requires std::is_integral_v<T> TFormatArgument(T AValue) : FKind(fkInteger), FInteger(static_cast<int64_t>(AValue))
    {}

    enum TKind : uint8_t
    {
        fkText,
        fkInteger,
        fkReal
    };
    TKind Kind() const { return FKind; }
    const std::string& Text() const { return FText; }
    int64_t Integer() const { return FInteger; }
    double Real() const { return FReal; }

private:
    TKind FKind;
    std::string FText;
    int64_t FInteger = 0;
    double FReal = 0;
};

// Fills the placeholders of a pattern: %s, %d, %u, %x, %f, %g, %n, each optionally with an
// argument index ("%1:s"), a "-" for left alignment, a width and a precision; "%%" is a percent
// sign. A placeholder without an argument, or one that cannot be read, stays as written; an
// argument without a placeholder is not shown. Texts are never used as a format of their own.
std::string FormatText(const std::string& APattern, const std::vector<TFormatArgument>& AArguments = {});

// ---------------------------------------------------------------------------------------------
// File names
// ---------------------------------------------------------------------------------------------

// Results of modal dialogs.
enum TModalResult : int32_t
{
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrYes = 6,
    mrNo = 7,
    mrNoToAll = 13
};

// The characters a file name may not contain: \ / : * ? " < > |
bool IsWrongSymbol(char AChar);
// 1-based position of the first such character, 0 when none.
int32_t WrongSymbolPos(const std::string& AName);
TModalResult CorrectFileName(std::string& AName, bool AFolder);
std::string ReplaceWrongSymbols(const std::string& AName, char ASymbol);
std::string DeleteWrongSymbols(const std::string& AName);
// Shortens every component of the path that exceeds the file system's name limit, keeping the
// extension of the last one.
std::string ShortenPath(const std::string& AFullPath);
constexpr size_t cMaxNameBytes = 255;

// ---------------------------------------------------------------------------------------------
// Program folders and platform helpers
// ---------------------------------------------------------------------------------------------

struct TSystemInfo;

// The maker, the product and its version, as the program names itself.
constexpr const char* cMakerName = "Quorvane";
constexpr const char* cProductName = "Velmora RAID Recovery";
constexpr const char* cProductVersion = "2.8";
// The product name with its version: "Velmora RAID Recovery 2.8".
std::string GetProductTitle();

// The program's command line, kept by the program body at start: ParamStr(0) is the program,
// ParamStr(1) the first argument, an empty text beyond the last.
void SetParams(int AArgumentCount, const char* const* AArguments);
int32_t ParamCount();
std::string ParamStr(int32_t AIndex);

std::string GetExeName();
// Ends with a path delimiter, as do the other folders.
std::string GetExePath();
// Makes the program's folder another one (tests, or a program kept elsewhere than its files);
// an empty text goes back to the folder of the executable.
void SetProgramFolder(const std::string& AFolder);
std::string GetLanguagePath();
std::string GetCommonLanguagePath();
// The folder of the libraries the program loads at run time when they are present.
std::string GetResourcesPath();
std::string GetResourcesDir();
std::string GetContextMenuLibraryPath();
// The suggested target of a recovery: a folder named by the language's text under the home of the
// user the program works for.
std::string GetDefaultRecoveryFolder();
// The per-user folder of the program's own files: $XDG_CONFIG_HOME/velmora-raid-recovery/, for
// the invoking user when the program runs through sudo or pkexec.
std::string GetUserConfigPath();
// True when the program's folder is writable by the user the program works for: the settings
// file then lives beside the program.
bool IsPortableProgramFolder();
std::string GetSettingsFileName();
// The file holding the per-user key that protects remembered connection values.
std::string GetSecretKeyFileName();
// The names of the files in a folder whose extension (without dot, any letter case) matches.
std::vector<std::string> FindFiles(const std::string& AFolder, const std::string& AExtension, bool ASort);
// Creates the folder with its missing parents: True when the folder exists afterwards, False when
// it could not be made (also on an error), so that callers report the target as unusable.
bool CreateFolder(const std::string& APath);
// The default target of disk images: the home folder of the user the program works for.
std::string GetDefaultDiskImagePath();
// After the program creates or rewrites a file: run through sudo or pkexec, the file belongs to
// the invoking user; the owner may read and write it.
void UpdateFileOwner(const std::string& APath);
void UpdateFilePermissions(const std::string& APath);
// The user the program works for: the invoking user when run through sudo or pkexec, else the
// process's own. False when there is no other user than the process's.
bool GetInvokingUser(uint32_t& AUserId, uint32_t& AGroupId);
// The interface language of the user's locale when the program ships it, else "English".
std::string GetDefaultLanguage();
// The language name for a locale name such as "de_DE.UTF-8" ("English" when unknown).
std::string LanguageOfLocale(const std::string& ALocale);
bool IsWindows11();
// True for the addresses the program opens: http, https and mailto.
bool IsOpenableURL(const std::string& AURL);
// Opens a web or mail address with the desktop's handler, run as the desktop user.
void OpenURL(const std::string& AURL);

// Start-up checks of the program body, in the order it makes them (the single-instance check
// IsFirstInstance sits between the first two).
// True when the language folder is missing and the program's folder lies inside a ZIP archive's
// path; with AShowMessage the user is first told to extract the archive.
bool IsRunFromZip(bool AShowMessage);
// True when the single-instance guard lets this start go on: no other instance runs, or the guard
// itself failed unexpectedly.
bool IsFirstInstance();
// True when the first argument is exactly "_helper".
bool IsHelperStart();
// Called just before the main window is created; nothing to do.
void BeforeMainFormCreated();
bool FullDiskAccessSupported();
// True when the current partition search runs as a full analysis.
bool IsFullPartRecAnalyse();

// True when the program runs as root or may read the machine's disks.
bool IsAdministrator();
// The path of one of the user's folders (desktop, documents, downloads, music, pictures, videos)
// from the XDG user directories, also stored in APath, and in ADriveNumber the drive of the drive
// list that holds it (-1 when none). Empty for cftFolder and on error.
std::string GetCustomFolderPath(TCustomFolderType AFolderType, int32_t& ADriveNumber, std::string& APath);
// The description of a file's type from the shared MIME database, in the interface language where
// the database has it; the language's own texts for unknown types. Cached by extension.
std::string GetFileTypeName(const std::string& AFileName);
// The Explorer context-menu extension has no counterpart here: none exists, none is registered,
// and registering does nothing and answers False.
bool ContextMenuLibraryExists();
bool IsContextMenuRegistered();
bool RegisterContextMenu(bool ARegister);
// Starts the desktop's calculator, found at a fixed path, as the desktop user; nothing without one.
void RunCalculator();
void CopyToClipboard(const std::string& AText);
void BringToFront();
void GetSystemInfo(TSystemInfo& ASystemInfo);
// Starts a program with its arguments as the desktop user and does not wait for it: as the
// invoking user when the program runs through sudo or pkexec, never as root. True when the
// program was started.
bool StartAsDesktopUser(const std::string& AProgram, const std::vector<std::string>& AArguments);

// The file-type cache: descriptions by extension (with dot, lower case), shared by the main and
// the preview threads; emptied when the interface language changes.
struct TFileType
{
    std::string Ext;
    std::string AType;
};
using TFileTypes = std::vector<TFileType>;
bool FindCachedFileType(const std::string& AExt, std::string& AType);
void CacheFileType(const std::string& AExt, const std::string& AType);
void ClearFileTypesCache();
size_t FileTypesCacheCount();

// ---------------------------------------------------------------------------------------------
// Web and help links
// ---------------------------------------------------------------------------------------------

std::string GetHelpURL(const std::string& ATopic);
void OpenHelp(const std::string& ATopic);
std::string GetHomePageURL();
std::string GetHomePageLink();
std::string GetSiteName();
std::string GetSupportURL();
std::string GetProductPageURL();
std::string GetSupportEmail();
// AKind: 0 Facebook, 1 LinkedIn, 2 Twitter, 3 none.
std::string GetSocialLink(int32_t AKind);
bool HasSocialLinks();

// ---------------------------------------------------------------------------------------------
// INI files and the settings file
// ---------------------------------------------------------------------------------------------

// An INI file held in memory: sections and keys match without regard to ASCII letter case;
// lines it does not change (comments, unknown sections and keys) are written back as they were.
class TIniFile
{
public:
    // A missing, unreadable or oversized file gives an empty copy and False. A link is followed
    // only when asked: a program run by root must not read another file through a link that a
    // user planted in place of a file the program rewrites.
    bool LoadFromFile(const std::string& AFileName, bool AFollowLinks = false);
    // UTF-8 text; a leading byte-order mark is skipped.
    void LoadFromText(const std::string& AText);
    std::string Text() const;
    // Writes the UTF-8 signature and the text through a new file renamed over the old one,
    // created with mode 0600.
    bool SaveToFile(const std::string& AFileName) const;

    bool SectionExists(const std::string& ASection) const;
    bool ValueExists(const std::string& ASection, const std::string& AKey) const;
    std::vector<std::string> ReadSections() const;
    std::vector<std::string> ReadSectionKeys(const std::string& ASection) const;

    // The value as written after the equals sign.
    std::string ReadString(const std::string& ASection, const std::string& AKey, const std::string& ADefault) const;
    int32_t ReadInteger(const std::string& ASection, const std::string& AKey, int32_t ADefault) const;
    // Any non-zero integer reads as true.
    bool ReadBool(const std::string& ASection, const std::string& AKey, bool ADefault) const;
    // Accepts "." and "," as the decimal separator.
    double ReadFloat(const std::string& ASection, const std::string& AKey, double ADefault) const;

    // Line breaks in a value become blanks, so that a value never adds lines of its own.
    void WriteString(const std::string& ASection, const std::string& AKey, const std::string& AValue);
    void WriteInteger(const std::string& ASection, const std::string& AKey, int32_t AValue);
    void WriteBool(const std::string& ASection, const std::string& AKey, bool AValue);
    // Written with "." in the shortest form that reads back to the same value.
    void WriteFloat(const std::string& ASection, const std::string& AKey, double AValue);
    void DeleteKey(const std::string& ASection, const std::string& AKey);

private:
    struct TLine
    {
        std::string Raw;
        std::string Key; // empty for a line that is not a key line
        size_t ValueStart = 0;
    };
    struct TSection
    {
        std::string Name;
        std::vector<TLine> Lines; // the header is not among them
        bool HasHeader = false;
    };
    const TSection* FindSection(const std::string& AName) const;
    const TLine* FindLine(const std::string& ASection, const std::string& AKey) const;
    std::vector<TSection> FSections;
};

constexpr int64_t cMaxIniFileSize = 16 * 1024 * 1024;

void LoadSettings();
void SaveSettings();
// The keys made by AFormat ("Column%d") for the indexes 0 to AHighIndex, each defaulting to its
// current value.
void ReadColumns(const TIniFile& AFile, const std::string& ASection, double* AColumns, int32_t AHighIndex,
                 const std::string& AFormat);
void WriteColumns(TIniFile& AFile, const std::string& ASection, const double* AColumns, int32_t AHighIndex,
                  const std::string& AFormat);
// Remembered connection values in the settings file: authenticated encryption under the
// per-user key. A value that another user's or machine's key protected reads as empty.
std::string ProtectValue(const std::string& AValue);
std::string UnprotectValue(const std::string& AText);
