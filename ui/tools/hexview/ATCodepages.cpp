// The encodings table and its conversions.
#include "ATCodepages.h"

#include "uFunctions.h"

#include <iconv.h>
#include <unicode/ucnv.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace {

// Static description of one encoding. A row has no id of its own: its position in cRows is its
// TATEncoding value, so rows and enumerators must keep the same order.
struct TEncodingRow
{
    // Index into cGroupNames. Group 0 holds the general rows, which GetEncodingName shows without
    // a group prefix.
    int32_t Group;
    const char* Name;
    // -1 where the row has no code page number; GetEncodingCodePage returns the same -1 for an
    // encoding out of range.
    int32_t CodePage;
    // The converter that knows the code page: glibc's iconv, or ICU where glibc has none or its
    // table strays from the Windows code page (MacRoman's C6h and F0h, IBM875's 6Ah and 74h).
    const char* IconvName;
    // Tried after IconvName. When both names are null no table is built, and the row counts as
    // installed only if ForceInstalled lists it.
    const char* IcuName;
};

// The six general rows must stay first, since General has six entries and the code tests for them
// with "<= vEncMac". The two ISO 8859-8 rows name the same converter, so their tables are equal
// and only their code page numbers differ.
const TEncodingRow cRows[cATEncodingCount] = {{0, "ANSI (Windows)", -1, nullptr, nullptr},
                                              {0, "OEM (DOS)", 1, nullptr, nullptr},
                                              {0, "EBCDIC", -1, nullptr, nullptr},
                                              {0, "KOI8", -1, nullptr, nullptr},
                                              {0, "ISO", -1, nullptr, nullptr},
                                              {0, "Mac", 2, nullptr, nullptr},
                                              {1, "IBM-850", 850, "IBM850", nullptr},
                                              {1, "ISO 8859-1", 28591, "ISO-8859-1", nullptr},
                                              {1, "ISO 8859-15", 28605, "ISO-8859-15", nullptr},
                                              {1, "MacRoman", 10000, nullptr, "macos-0_2-10.2"},
                                              {1, "Windows-1252", 1252, "WINDOWS-1252", nullptr},
                                              {2, "IBM-852", 852, "IBM852", nullptr},
                                              {2, "ISO 8859-2", 28592, "ISO-8859-2", nullptr},
                                              {2, "MacCE", 10029, "MAC-CENTRALEUROPE", nullptr},
                                              {2, "Windows-1250", 1250, "WINDOWS-1250", nullptr},
                                              {3, "IBM-775", 775, "IBM775", nullptr},
                                              {3, "ISO 8859-4", 28594, "ISO-8859-4", nullptr},
                                              {3, "ISO 8859-13", 28603, "ISO-8859-13", nullptr},
                                              {3, "Windows-1257", 1257, "WINDOWS-1257", nullptr},
                                              {4, "IBM-866", 866, "IBM866", nullptr},
                                              {4, "ISO 8859-5", 28595, "ISO-8859-5", nullptr},
                                              {4, "KOI8-R", 20866, "KOI8-R", nullptr},
                                              {4, "KOI8-U", 21866, "KOI8-U", nullptr},
                                              {4, "MacCyrillic", 10007, "MAC-CYRILLIC", nullptr},
                                              {4, "MacUkrainian", 10017, "MACUKRAINIAN", nullptr},
                                              {4, "Windows-1251", 1251, "WINDOWS-1251", nullptr},
                                              {5, "US OEM", 437, "IBM437", nullptr},
                                              {6, "IBM-737", 737, "CP737", nullptr},
                                              {6, "ISO 8859-7", 28597, "ISO-8859-7", nullptr},
                                              {6, "MacGreek", 10006, nullptr, "macos-6_2-10.4"},
                                              {6, "Windows-1253", 1253, "WINDOWS-1253", nullptr},
                                              {7, "ISO 8859-3", 28593, "ISO-8859-3", nullptr},
                                              {8, "IBM-857", 857, "IBM857", nullptr},
                                              {8, "ISO 8859-9", 28599, "ISO-8859-9", nullptr},
                                              {8, "MacTurkish", 10081, nullptr, "macos-35-10.2"},
                                              {8, "Windows-1254", 1254, "WINDOWS-1254", nullptr},
                                              {9, "ASMO-708", 708, "ASMO-708", nullptr},
                                              {9, "DOS-720", 720, nullptr, "ibm-720"},
                                              {9, "IBM-864", 864, "IBM864", nullptr},
                                              {9, "ISO 8859-6", 28596, "ISO-8859-6", nullptr},
                                              {9, "MacArabic", 10004, nullptr, nullptr},
                                              {9, "Windows-1256", 1256, "WINDOWS-1256", nullptr},
                                              {10, "IBM-862", 862, "IBM862", nullptr},
                                              {10, "ISO 8859-8, ISO-Logical", 38598, "ISO-8859-8", nullptr},
                                              {10, "ISO 8859-8, ISO-Visual", 28598, "ISO-8859-8", nullptr},
                                              {10, "MacHebrew", 10005, nullptr, nullptr},
                                              {10, "Windows-1255", 1255, "WINDOWS-1255", nullptr},
                                              {11, "Windows-874", 874, "WINDOWS-874", nullptr},
                                              {12, "Windows-1258", 1258, "WINDOWS-1258", nullptr},
                                              {13, "US-Canada", 37, "IBM037", nullptr},
                                              {13, "International", 500, "IBM500", nullptr},
                                              {13, "Latin 1/Open System", 1047, "IBM1047", nullptr},
                                              {13, "Multilingual Latin 2", 870, "IBM870", nullptr},
                                              {13, "Greek", 20423, "IBM423", nullptr},
                                              {13, "Greek Modern", 875, nullptr, "ibm-875"},
                                              {13, "Germany", 20273, "IBM273", nullptr},
                                              {13, "Denmark-Norway", 20277, "IBM277", nullptr},
                                              {13, "Finland-Sweden", 20278, "IBM278", nullptr},
                                              {13, "United Kingdom", 20285, "IBM285", nullptr},
                                              {13, "France", 20297, "IBM297", nullptr},
                                              {13, "Icelandic", 20871, "IBM871", nullptr},
                                              {13, "Cyrillic Russian", 20880, "IBM880", nullptr},
                                              {13, "Cyrillic Serbian-Bulgarian", 21025, "IBM1025", nullptr},
                                              {13, "Italy", 20280, "IBM280", nullptr},
                                              {13, "Latin America-Spain", 20284, "IBM284", nullptr},
                                              {13, "Japanese Katakana Extended", 20290, "IBM290", nullptr},
                                              {13, "Korean Extended", 20833, nullptr, nullptr},
                                              {13, "Arabic", 20420, "IBM420", nullptr},
                                              {13, "Hebrew", 20424, "IBM424", nullptr},
                                              {13, "Thai", 20838, nullptr, "ibm-838"},
                                              {13, "Turkish", 20905, "IBM905", nullptr},
                                              {13, "Turkish (Latin 5)", 1026, nullptr, "ibm-1026"},
                                              {14, "UTF-7", -1, nullptr, nullptr},
                                              {14, "UTF-8", -1, nullptr, nullptr},
                                              {14, "UTF-16", -1, nullptr, nullptr},
                                              {14, "UTF-16 Big Endian", -1, nullptr, nullptr}};

// Indexed by TEncodingRow::Group. A new group also needs the bound 15 in GetEncodingGroupName
// raised.
const char* const cGroupNames[15] = {
    "",        "Western European", "Central European", "Baltic", "Cyrillic",   "United States", "Greek",  "Latin 3",
    "Turkish", "Arabic",           "Hebrew",           "Thai",   "Vietnamese", "IBM EBCDIC",    "Unicode"};

// Fallbacks where a code page is missing: bytes to bytes of the system ANSI code page.
const uint8_t cKOI8Table[128] = {
    0x2D, 0xA6, 0x2D, 0xAC, 0x4C, 0x2D, 0x2B, 0x2B, 0x54, 0x2B, 0x2B, 0x2D, 0x2D, 0x2D, 0xA6, 0xA6, // 80
    0x2D, 0x2D, 0x2D, 0x3F, 0xA6, 0x95, 0x76, 0x3F, 0x3F, 0x3F, 0xA0, 0x3F, 0xB0, 0x3F, 0xB7, 0x3F, // 90
    0x3D, 0xA6, 0x2D, 0xB8, 0xE3, 0xE3, 0xAC, 0xAC, 0xAC, 0x4C, 0x4C, 0x4C, 0x2D, 0x2D, 0x2D, 0xA6, // A0
    0xA6, 0xA6, 0xA6, 0xA8, 0xA6, 0xA6, 0x54, 0x54, 0x54, 0xA6, 0xA6, 0xA6, 0x2B, 0x2B, 0x2B, 0xA9, // B0
    0xFE, 0xE0, 0xE1, 0xF6, 0xE4, 0xE5, 0xF4, 0xE3, 0xF5, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, // C0
    0xEF, 0xFF, 0xF0, 0xF1, 0xF2, 0xF3, 0xE6, 0xE2, 0xFC, 0xFB, 0xE7, 0xF8, 0xFD, 0xF9, 0xF7, 0xFA, // D0
    0xDE, 0xC0, 0xC1, 0xD6, 0xC4, 0xC5, 0xD4, 0xC3, 0xD5, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, // E0
    0xCF, 0xDF, 0xD0, 0xD1, 0xD2, 0xD3, 0xC6, 0xC2, 0xDC, 0xDB, 0xC7, 0xD8, 0xDD, 0xD9, 0xD7, 0xDA  // F0
};

// Covers all 256 bytes, while cKOI8Table starts at 80h and is read with I - 0x80. The values are
// not characters yet: BuildGeneral uses them as indexes into the ANSI table.
const uint8_t cEBCDICTable[256] = {
    0x00, 0x01, 0x02, 0x03, 0xF7, 0x09, 0xD2, 0x7F, 0xF2, 0xA8, 0x93, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, // 00
    0x10, 0x11, 0x12, 0x13, 0xD3, 0xA1, 0x08, 0xD7, 0x18, 0x19, 0x96, 0xD0, 0x1C, 0x1D, 0x1E, 0x1F, // 10
    0x7C, 0xD6, 0x81, 0xC0, 0xD1, 0x0A, 0x17, 0x1B, 0xD4, 0xE9, 0xE0, 0xD5, 0x92, 0x05, 0x06, 0x07, // 20
    0xF0, 0xF1, 0x16, 0xF3, 0xF4, 0xF5, 0xF6, 0x04, 0xF8, 0xF9, 0xA9, 0x94, 0x14, 0x15, 0x95, 0x1A, // 30
    0x20, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0x5B, 0x2E, 0x3C, 0x28, 0x2B, 0x21, // 40
    0x26, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0x5D, 0x24, 0x2A, 0x29, 0x3B, 0x5E, // 50
    0x2D, 0x2F, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0xA6, 0x2C, 0x25, 0x5F, 0x3E, 0x3F, // 60
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0x91, 0xA7, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22, // 70
    0x80, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, // 80
    0x90, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, // 90
    0xA0, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, // A0
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, // B0
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, // C0
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, // D0
    0x5C, 0xE1, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, // E0
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF  // F0
};

// Gives the ANSI byte to show for an ISO byte when the ISO table is not installed. Bytes outside
// 80h-9Fh keep their value, so E9h stays E9h. Inside that range ANSI has printable characters
// where ISO has controls, so 80h becomes 3Fh, a question mark.
uint8_t IsoFallback(uint8_t AByte)
{
    if (AByte < 0x80 || AByte >= 0xA0)
        return AByte;
    switch (AByte) {
    // These five are the bytes Windows-1252 leaves unassigned. They pass through and take whatever
    // the ANSI table holds for them.
    case 0x81:
    case 0x8D:
    case 0x8F:
    case 0x90:
    case 0x9D:
        return AByte;
    default:
        return 0x3F;
    }
}

// Decodes one byte with an open iconv descriptor; false when the code page leaves it undefined.
bool IconvByte(iconv_t AConverter, uint8_t AByte, char16_t& AChar)
{
    // A call without input puts the descriptor back in its initial state, so a shift or a failure
    // left by the previous byte cannot affect this one.
    iconv(AConverter, nullptr, nullptr, nullptr, nullptr);
    char In = static_cast<char>(AByte);
    char16_t Out[4] = {};
    char* InPointer = &In;
    size_t InLeft = 1;
    char* OutPointer = reinterpret_cast<char*>(Out);
    size_t OutLeft = sizeof(Out);
    // iconv reports both an invalid byte and an incomplete sequence as -1, so a byte that is only
    // the start of a longer sequence counts as undefined too.
    if (iconv(AConverter, &InPointer, &InLeft, &OutPointer, &OutLeft) == static_cast<size_t>(-1))
        return false;
    // Flush any state a stateful converter keeps.
    iconv(AConverter, nullptr, nullptr, &OutPointer, &OutLeft);
    // Checked after the flush, because a converter may accept the byte, hold the character back
    // and write it only when flushed. Unchanged space means that the byte produced nothing at all.
    if (OutLeft == sizeof(Out))
        return false;
    // The table has one UTF-16 unit per byte, so any further units are dropped.
    AChar = Out[0];
    return true;
}

// Decodes each of the 256 byte values by itself. Returns false when the converter cannot be
// opened, which leaves ATable untouched, or when no byte decodes, which leaves it filled with
// cUndefinedByteChar.
bool BuildIconvTable(const char* AName, TATByteTable& ATable)
{
    // The byte order is named so that iconv writes no byte order mark; with plain "UTF-16" a mark
    // could land in Out[0] in place of the character.
    iconv_t Converter = iconv_open("UTF-16LE", AName);
    // iconv_open signals failure with -1 cast to the handle type, so a test for null would miss
    // it.
    if (Converter == reinterpret_cast<iconv_t>(-1))
        return false;
    int32_t Defined = 0;
    for (int32_t I = 0; I < 256; I++) {
        char16_t Char = 0;
        if (IconvByte(Converter, static_cast<uint8_t>(I), Char)) {
            ATable[I] = Char;
            Defined++;
        } else {
            ATable[I] = cUndefinedByteChar;
        }
    }
    iconv_close(Converter);
    // One decoded byte is enough: gaps are normal in a code page, and they stay marked in the
    // table.
    return Defined > 0;
}

// The ICU counterpart of BuildIconvTable, with the same results and the same marking of undefined
// bytes.
bool BuildIcuTable(const char* AName, TATByteTable& ATable)
{
    UErrorCode Status = U_ZERO_ERROR;
    UConverter* Converter = ucnv_open(AName, &Status);
    // U_FAILURE ignores ICU's warning codes, so a converter opened with a warning is still used.
    if (U_FAILURE(Status) || !Converter)
        return false;
    int32_t Defined = 0;
    for (int32_t I = 0; I < 256; I++) {
        ucnv_reset(Converter);
        // ICU functions return at once when handed a failed status, so it must be cleared for each
        // byte; otherwise the first undefined byte would make all later ones fail.
        Status = U_ZERO_ERROR;
        // By default ICU replaces an undefined byte with a substitution character and reports
        // success. Stopping instead turns it into an error, which the check below records as
        // undefined.
        ucnv_setToUCallBack(Converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &Status);
        const char In = static_cast<char>(I);
        UChar Out[4] = {};
        Status = U_ZERO_ERROR;
        const int32_t Length = ucnv_toUChars(Converter, Out, 4, &In, 1, &Status);
        if (U_SUCCESS(Status) && Length > 0) {
            ATable[I] = Out[0];
            Defined++;
        } else {
            ATable[I] = cUndefinedByteChar;
        }
    }
    ucnv_close(Converter);
    return Defined > 0;
}

// Holds every byte table and the installed flags. Tables and SystemInstalled are filled once by
// the constructor; Installed may change later, and General and GeneralValid are derived from the
// others by BuildGeneral.
struct TEncodingTables
{
    // Indexed by TATEncoding. An entry has meaningful content only if its converter worked or the
    // constructor copied another table into it.
    TATByteTable Tables[cATEncodingCount];
    // Whether a table was really built or copied together with its flag. It keeps this value for
    // good, so Reset can restore Installed from it.
    bool SystemInstalled[cATEncodingCount] = {};
    // The flags callers see. They can differ from SystemInstalled through ForceInstalled or
    // SetEncodingInstalledForTest.
    bool Installed[cATEncodingCount] = {};
    // The final tables of the general rows, rebuilt when the installed flags change.
    TATByteTable General[6];
    // False for OEM or Mac when their source code page could not be built; GetEncodingTable then
    // returns null.
    bool GeneralValid[6] = {};

    // Builds all tables first and copies the shared ones afterwards, because the general rows come
    // before the rows they copy from. Reset goes last, as it reads both the tables and
    // SystemInstalled.
    TEncodingTables()
    {
        for (int32_t I = 0; I < cATEncodingCount; I++) {
            const TEncodingRow& Row = cRows[I];
            bool Ok = false;
            if (Row.IconvName)
                Ok = BuildIconvTable(Row.IconvName, Tables[I]);
            // ICU is tried when iconv has no name for the row or its attempt failed.
            if (!Ok && Row.IcuName)
                Ok = BuildIcuTable(Row.IcuName, Tables[I]);
            SystemInstalled[I] = Ok;
        }
        // The system OEM and Macintosh code pages.
        Tables[vEncOEM] = Tables[vEncUSOEM];
        SystemInstalled[vEncOEM] = SystemInstalled[vEncUSOEM];
        Tables[vEncMac] = Tables[vEncWEuroMac];
        SystemInstalled[vEncMac] = SystemInstalled[vEncWEuroMac];
        // SystemInstalled is not set for ANSI, so it stays false. Installed is forced on instead,
        // and CodepageToWideString handles ANSI before it looks at SystemInstalled.
        Tables[vEncANSI] = Tables[vEncWEuroWin];
        Reset();
    }

    // Returns to the state after construction and so drops any change made by
    // SetEncodingInstalledForTest.
    void Reset()
    {
        for (int32_t I = 0; I < cATEncodingCount; I++)
            Installed[I] = SystemInstalled[I];
        ForceInstalled();
    }

    // Marks the general rows, UTF-7 and UTF-8 as installed whether or not a converter exists. For
    // OEM and Mac this does not promise a table: GeneralValid and SystemInstalled still tell.
    void ForceInstalled()
    {
        for (TATEncoding Forced :
             {vEncANSI, vEncOEM, vEncEBCDIC, vEncKOI8, vEncISO, vEncMac, vEncUnicode7, vEncUnicode8})
            Installed[Forced] = true;
        // The UTF-16 rows are never reported as installed by default; a table indexed by one byte
        // cannot decode them, and EncodingToWideString returns an empty string for them.
        Installed[vEncUnicodeLE] = Installed[vEncUnicodeBE] = false;
        // The general tables depend on the flags just changed, so they are rebuilt before anyone
        // reads them.
        BuildGeneral();
    }

    // Picks the ISO row that belongs to the system ANSI code page, for example 1251 gives
    // vEncCyrISO. Any value not listed, 1252 included, gives vEncWEuroISO1.
    TATEncoding IsoRow() const
    {
        switch (cSystemAnsiCodePage) {
        case 1250:
            return vEncCEuroISO;
        case 1251:
            return vEncCyrISO;
        case 1253:
            return vEncGreekISO;
        case 1254:
            return vEncTurISO;
        case 1255:
            return vEncHebISO1;
        case 1256:
            return vEncArISO;
        case 1257:
            return vEncBalISO1;
        default:
            return vEncWEuroISO1;
        }
    }

    // Recomputes the six general tables from Tables and the flags. It must run after every change
    // to Installed, since GetEncodingTable hands out these tables without checking whether they
    // are current.
    void BuildGeneral()
    {
        const TATByteTable& Ansi = Tables[vEncANSI];
        General[vEncANSI] = Ansi;
        GeneralValid[vEncANSI] = true;
        // OEM and Mac: through their code page, "?" when it is missing (see CodepageToWideString).
        GeneralValid[vEncOEM] = SystemInstalled[vEncOEM];
        General[vEncOEM] = Tables[vEncOEM];
        GeneralValid[vEncMac] = SystemInstalled[vEncMac];
        General[vEncMac] = Tables[vEncMac];
        GeneralValid[vEncEBCDIC] = GeneralValid[vEncKOI8] = GeneralValid[vEncISO] = true;
        const TATEncoding Iso = IsoRow();
        for (int32_t I = 0; I < 256; I++) {
            const uint8_t Byte = static_cast<uint8_t>(I);
            // Uses the real code page if it is flagged installed, else goes byte to ANSI byte to
            // character. Testing Installed and not SystemInstalled lets a switched-off row bring
            // the fallback into use.
            General[vEncEBCDIC][I] = Installed[vEncEBUSCanada] ? Tables[vEncEBUSCanada][I] : Ansi[cEBCDICTable[Byte]];
            // Without KOI8-R, byte 41h is looked up in the ANSI table directly, while C1h first
            // goes through entry 41h of cKOI8Table.
            General[vEncKOI8][I] =
                Installed[vEncCyrKOI8R] ? Tables[vEncCyrKOI8R][I] : Ansi[I < 0x80 ? Byte : cKOI8Table[I - 0x80]];
            General[vEncISO][I] = Installed[Iso] ? Tables[Iso][I] : Ansi[IsoFallback(Byte)];
        }
    }
};

// Held while the installed flags and the general tables are being changed.
std::mutex TablesMutex;

// Builds the single instance on the first call, so the converters are opened once and not at
// program start. C++ makes the initialisation of a local static thread-safe.
TEncodingTables& Tables()
{
    static TEncodingTables Instance;
    return Instance;
}

// Gives exactly one UTF-16 unit per byte, so positions in the result match positions in S.
// Undefined bytes come out as cUndefinedByteChar.
std::u16string ThroughTable(const std::string& S, const TATByteTable& ATable)
{
    std::u16string Result;
    Result.reserve(S.size());
    // The cast matters where char is signed: E9h would otherwise be a negative index.
    for (char C : S)
        Result.push_back(ATable[static_cast<uint8_t>(C)]);
    return Result;
}

} // namespace

// An encoding out of range also gives 0, so the result alone does not tell it from a general row.
int32_t GetEncodingGroup(TATEncoding AEncoding)
{
    return AEncoding < cATEncodingCount ? cRows[AEncoding].Group : 0;
}

std::string GetEncodingGroupName(int32_t AGroup)
{
    return AGroup >= 0 && AGroup < 15 ? cGroupNames[AGroup] : "";
}

std::string GetEncodingRowName(TATEncoding AEncoding)
{
    return AEncoding < cATEncodingCount ? cRows[AEncoding].Name : "";
}

int32_t GetEncodingCodePage(TATEncoding AEncoding)
{
    return AEncoding < cATEncodingCount ? cRows[AEncoding].CodePage : -1;
}

// Puts the group before the row name, as in "Cyrillic (KOI8-R)". General rows return their bare
// name, and a value out of range gives an empty string.
std::string GetEncodingName(TATEncoding AEncoding)
{
    if (AEncoding >= cATEncodingCount)
        return "";
    const TEncodingRow& Row = cRows[AEncoding];
    if (Row.Group == 0)
        return Row.Name;
    return std::string(cGroupNames[Row.Group]) + " (" + Row.Name + ")";
}

// True does not guarantee a table: UTF-8 has none, and OEM or Mac may lack theirs. Use
// GetEncodingTable to find out.
bool IsEncodingInstalled(TATEncoding AEncoding)
{
    return AEncoding < cATEncodingCount && Tables().Installed[AEncoding];
}

// Returns null for encodings that are not one byte per character, for rows not installed and for
// values out of range. The pointer refers to the shared instance and must not be freed; for a
// general row its contents change when BuildGeneral runs again.
const TATByteTable* GetEncodingTable(TATEncoding AEncoding)
{
    TEncodingTables& T = Tables();
    if (AEncoding >= cATEncodingCount || IsUtf16Encoding(AEncoding) || AEncoding == vEncUnicode7 ||
        AEncoding == vEncUnicode8)
        return nullptr;
    // General rows are answered from General, which includes the fallbacks, and their Installed
    // flag is not consulted.
    if (AEncoding <= vEncMac)
        return T.GeneralValid[AEncoding] ? &T.General[AEncoding] : nullptr;
    return T.Installed[AEncoding] ? &T.Tables[AEncoding] : nullptr;
}

// Reads the ANSI table directly, so the installed flags have no effect here.
std::u16string AnsiToWideString(const std::string& S)
{
    return ThroughTable(S, Tables().Tables[vEncANSI]);
}

// Works per UTF-16 unit, so a character stored as a surrogate pair becomes two question marks.
std::string WideStringToAnsi(const std::u16string& S)
{
    // Built on first use: the ANSI byte of every UTF-16 unit, -1 where the code page has none.
    static const std::vector<int16_t> Reverse = [] {
        // One slot for each possible char16_t, so the lookup below needs no bounds check. The
        // entries are 16 bits wide to hold both 0-255 and -1.
        std::vector<int16_t> Map(65536, -1);
        const TATByteTable& Ansi = Tables().Tables[vEncANSI];
        // Runs downwards so that the lowest byte is written last and wins if two bytes share a
        // character.
        for (int32_t I = 255; I >= 0; I--)
            if (Ansi[I] != cUndefinedByteChar)
                Map[Ansi[I]] = static_cast<int16_t>(I);
        return Map;
    }();
    std::string Result;
    Result.reserve(S.size());
    for (char16_t C : S)
        Result.push_back(Reverse[C] >= 0 ? static_cast<char>(Reverse[C]) : '?');
    return Result;
}

// Copies bytes outside a shifted run as they are and decodes runs opened by "+" from base64 into
// UTF-16 units. For "+AKM-" the values 0, 10 and 12 make the 18 bits 652; dropping the last 2
// gives 163, or A3h, the pound sign.
std::u16string Utf7ToWideString(const std::string& S)
{
    auto Base64Value = [](char C) -> int32_t {
        if (C >= 'A' && C <= 'Z')
            return C - 'A';
        if (C >= 'a' && C <= 'z')
            return C - 'a' + 26;
        if (C >= '0' && C <= '9')
            return C - '0' + 52;
        if (C == '+')
            return 62;
        if (C == '/')
            return 63;
        return -1;
    };
    std::u16string Result;
    size_t I = 0;
    while (I < S.size()) {
        const char C = S[I];
        if (C != '+') {
            Result.push_back(static_cast<uint8_t>(C));
            I++;
            continue;
        }
        I++;
        // "+-" is the escape for a plain plus sign. A "+" at the very end of S adds nothing.
        if (I < S.size() && S[I] == '-') {
            Result.push_back(u'+');
            I++;
            continue;
        }
        // Each run starts with an empty buffer, and bits left over when it ends, fewer than 16,
        // are discarded as padding.
        uint32_t Bits = 0;
        int32_t BitCount = 0;
        while (I < S.size()) {
            const int32_t Value = Base64Value(S[I]);
            // The character that ends the run is not consumed here. Unless it is "-", the outer
            // loop handles it as ordinary text.
            if (Value < 0)
                break;
            // At most 21 bits are still pending after this step, so what shifts out at the top was
            // already written; the mask below removes older bits that remain.
            Bits = (Bits << 6) | static_cast<uint32_t>(Value);
            BitCount += 6;
            if (BitCount >= 16) {
                BitCount -= 16;
                Result.push_back(static_cast<char16_t>((Bits >> BitCount) & 0xFFFF));
            }
            I++;
        }
        // "-" ends a shifted run and is absorbed.
        if (I < S.size() && S[I] == '-')
            I++;
    }
    return Result;
}

// Returns a single "?" for the whole string, not one per byte, when the encoding is not installed
// or has no table.
std::u16string CodepageToWideString(const std::string& S, TATEncoding AEncoding)
{
    if (!IsEncodingInstalled(AEncoding))
        return u"?";
    if (AEncoding == vEncANSI)
        return AnsiToWideString(S);
    // General rows are read from Tables and not from General, so the fallbacks do not apply here.
    // EBCDIC, KOI8 and ISO have no table of their own and would give "?", which is why
    // EncodingToWideString handles them first.
    const TATByteTable* Table = AEncoding <= vEncMac ? &Tables().Tables[AEncoding] : GetEncodingTable(AEncoding);
    if (!Table || (AEncoding <= vEncMac && !Tables().SystemInstalled[AEncoding]))
        return u"?";
    return ThroughTable(S, *Table);
}

// Picks the decoder for an encoding. The handler around the whole body turns any exception into an
// empty string, so an empty result can mean empty input, UTF-16, a value out of range or a
// failure.
std::u16string EncodingToWideString(const std::string& S, TATEncoding AEncoding)
try {
    if (IsUtf16Encoding(AEncoding) || S.empty() || AEncoding >= cATEncodingCount)
        return u"";
    switch (AEncoding) {
    // These three always have a usable general table, built from the real code page or from the
    // fallback.
    case vEncEBCDIC:
    case vEncKOI8:
    case vEncISO:
        return ThroughTable(S, Tables().General[AEncoding]);
    case vEncUnicode7:
        return Utf7ToWideString(S);
    case vEncUnicode8:
        return Utf8ToUtf16(DecodeText(teUTF8, reinterpret_cast<const uint8_t*>(S.data()), S.size()));
    default:
        return CodepageToWideString(S, AEncoding);
    }
} catch (...) {
    return u"";
}

// Changes the flag only; no table is built or removed. ForceInstalled is not run, so even a row
// that is normally forced can be switched off until ResetEncodingInstalled is called.
void SetEncodingInstalledForTest(TATEncoding AEncoding, bool AInstalled)
{
    // Covers the flag and the rebuild together, so that two callers cannot mix their changes.
    std::lock_guard Lock(TablesMutex);
    TEncodingTables& T = Tables();
    if (AEncoding < cATEncodingCount) {
        T.Installed[AEncoding] = AInstalled;
        T.BuildGeneral();
    }
}

// Undoes every SetEncodingInstalledForTest call at once and rebuilds the general tables.
void ResetEncodingInstalled()
{
    std::lock_guard Lock(TablesMutex);
    Tables().Reset();
}
