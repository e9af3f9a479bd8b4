/*
 * Works out from a file's extension and size how its preview is made, gets the bytes and hands
 * them to the text module. A job starts in Preview, which stores the request in fields; FillData
 * then copies the file's record, looks the extension up in the list table, applies the allowed
 * kinds and the size limit, and has the bytes fetched before GetModuleData runs. The results stay
 * in FData for the caller until ClearData. The abort flag may be set from another thread
 * meanwhile; it is tested between the pieces of a fetch and before the text fallback.
 */
#include "uPreviewEngine.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uLanguage.h"
#include "uInterfaceFunc.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <sys/mman.h>

namespace {

constexpr int64_t cMiB = 1048576;
// FillData tests for SizeLimit >= 0 first, so a negative limit switches the size check off.
constexpr int64_t cNoLimit = -1;
// The read cap of a list: the whole file, nothing (the module reads by itself), or a prefix.
constexpr int64_t cCapSize = -1;
// GetPreviewType turns this marker into a read cap of 0. It differs from cCapSize, because both
// markers share one field with real prefix lengths.
constexpr int64_t cCapNone = -2;

// One row of the table. An initializer_list refers to its array without owning it; that holds here
// because the table has static storage and its arrays live as long. A row copied out of a local
// list would dangle.
struct TPreviewExtensionList
{
    TPreviewType Kind;
    int64_t SizeLimit;
    int64_t ReadCap;
    std::initializer_list<const char*> Entries;
};

// The lists in the order they are tried; the first that holds an extension decides.
const TPreviewExtensionList cExtensionLists[] = {
    // Pictures
    {ptImage, 64 * cMiB, cCapSize, {"bw",  "bmp", "cel",  "cur",  "cut",  "dib", "emf",  "fax", "g3",  "g4",  "gif",
                                    "icb", "ico", "jfif", "jpe",  "jpeg", "jpg", "pal",  "pbm", "pcc", "pdd", "pgm",
                                    "pic", "png", "ppm",  "psd",  "psp",  "rgb", "rgba", "rla", "rle", "rpf", "scr",
                                    "sgi", "tga", "tif",  "tiff", "vda",  "vst", "win",  "wmf"}},
    // Camera RAW pictures
    {ptImage, 64 * cMiB, cCapSize, {"032", "3fr", "arw", "bay", "bmq", "cr2", "crw", "cs1", "dc2",
                                    "dcr", "erf", "fff", "k25", "kdc", "mef", "mos", "mrw", "nef",
                                    "orf", "pef", "pxn", "qtk", "raf", "raw", "rdc", "sr2", "srf"}},
    // Further pictures
    {ptImage, 64 * cMiB, cCapSize, {"dds",  "dng", "dpx",   "exr",  "gem", "hdr",    "im1",    "im8",  "im24", "im32",
                                    "j2c",  "j2k", "jls",   "jp2",  "jpc", "jps",    "jxl",    "ljpg", "mng",  "mpo",
                                    "pam",  "pcd", "pct",   "pcx",  "pfm", "pgmyuv", "pgx",    "phm",  "pict", "pix",
                                    "pnm",  "pns", "ptx",   "qoi",  "ras", "sun",    "sunras", "svgz", "timg", "wbmp",
                                    "webp", "xbm", "xface", "ximg", "xpm", "xwd",    "yuv10"}},
    // Audio
    {ptMultimedia,
     512 * cMiB,
     cCapNone,
     {"302",   "722",   "aa",   "aa3",  "aac",   "aax",    "ac3",  "acm",  "adp",     "ads",   "adx",  "aea",  "afc",
      "aiff",  "aix",   "amr",  "apc",  "ape",   "apl",    "apm",  "aptx", "aptx_hd", "ast",   "au",   "avr",  "bcstm",
      "bfstm", "binka", "bit",  "bonk", "brstm", "c2",     "caf",  "cvg",  "daud",    "dfpwm", "dss",  "dtk",  "dts",
      "dtshd", "flac",  "fsb",  "fwse", "g722",  "g723_1", "g729", "genh", "gsm",     "hca",   "hcom", "iamf", "imf",
      "ircam", "isma",  "loas", "m2a",  "m4a",   "m4b",    "mid",  "mka",  "mmf",     "mp2",   "mp3",  "mpa",  "mpc",
      "mtaf",  "musx",  "ofr",  "ogg",  "oma",   "osq",    "paf",  "pcm",  "pvf",     "qcp",   "qoa",  "ra",   "rka",
      "rso",   "sbg",   "sds",  "sdx",  "sf",    "sph",    "ss2",  "str",  "tak",     "tta",   "tun",  "vag",  "voc",
      "vqf",   "w64",   "wav",  "wma",  "wv",    "xvag"}},
    // Video
    {ptMultimedia,
     cNoLimit,
     cCapNone,
     {"3g2",  "3gp",  "4xm", "adf",   "amv", "anm",  "apng", "asf",    "avi",  "avs",  "bik",  "bk2",  "bmv",   "c93",
      "cdg",  "cdxl", "cin", "cine",  "cpk", "dav",  "dv",   "dxa",    "f4v",  "fits", "flc",  "fli",  "flm",   "flv",
      "gdv",  "gxf",  "hnm", "idcin", "idf", "ifv",  "ipu",  "ismv",   "ivf",  "ivr",  "jv",   "kux",  "lmlm4", "lvf",
      "m2v",  "m4v",  "mj2", "mjpg",  "mkv", "mk3d", "mlv",  "moflex", "mov",  "mp4",  "mpeg", "mpg",  "mtv",   "mve",
      "mvi",  "mxf",  "nsv", "nut",   "nuv", "obu",  "ogm",  "pva",    "qcif", "r3d",  "rm",   "rmvb", "roq",   "rpl",
      "sdr2", "seq",  "smk", "swf",   "thp", "tp",   "ts",   "txd",    "ty",   "ty+",  "usm",  "viv",  "vmd",   "vob",
      "vqa",  "webm", "wmv", "wtv",   "xl",  "xmv",  "y4m",  "yop",    "yuv"}},
    // Documents
    {ptDocument, 128 * cMiB, cCapSize, {"asd", "doc", "docx", "dot", "odp", "ods", "odt", "pdb", "rtf", "wpd", "wri"}},
    // Workbooks
    {ptSpreadsheet, 64 * cMiB, cCapSize, {"xla", "xlam", "xls", "xlsm", "xlsx", "xlt", "xltm", "xltx", "xlw"}},
    // PDF
    {ptPdf, 128 * cMiB, cCapSize, {"pdf"}},
    // HTML
    {ptHtml, 8 * cMiB, TPreviewEngine::cHtmlReadCap, {"htm", "html", "shtml"}},
    // Archives
    {ptArchive, 512 * cMiB, cCapNone, {"001", "7z",   "arj",  "bpl",  "bz2", "bzip2", "cab",  "chi",  "chm",    "chq",
                                       "chw", "cpio", "deb",  "dmg",  "fat", "gz",    "gzip", "hfs",  "hxi",    "hxq",
                                       "hxr", "hxs",  "hxw",  "jar",  "lha", "lit",   "lzh",  "lzma", "lzma86", "mbr",
                                       "msi", "msp",  "nsis", "ntfs", "r00", "rar",   "rpm",  "swm",  "tar",    "taz",
                                       "tbz", "tbz2", "tgz",  "tpz",  "vhd", "wim",   "xar",  "xpi",  "z",      "zip"}},
    // Executables
    {ptExe, 128 * cMiB, cCapNone, {"exe", "dll"}},
    // Mail: the empty entry is the extension of a name without a dot.
    {ptMail, 512 * cMiB, cCapSize, {"", "eml", "mbs", "msg", "tbb", "tbn"}},
    // Contacts
    {ptContact, 128 * cMiB, cCapSize, {"contact", "vcard", "vcf"}},
    // Text
    {ptText, 16 * cMiB, TPreviewEngine::cFallbackReadCap, {"bdsproj", "cfg", "cmd", "css",   "csv", "dfm",        "dpr",
                                                           "dtd",     "h",   "hhc", "hhk",   "hhp", "identcache", "inf",
                                                           "ini",     "js",  "lng", "local", "log", "mht",        "msc",
                                                           "nsi",     "pas", "php", "rtf",   "sep", "shtml",      "txt",
                                                           "url",     "vbs", "wpl", "wsf",   "xml"}},
};

// The lengths must agree before the loop indexes both strings; this also lets the empty entry
// match nothing but an empty extension. The casts to unsigned char are needed because tolower is
// undefined for negative char values.
bool SameText(const std::string& A, const char* B)
{
    const size_t Length = std::char_traits<char>::length(B);
    if (A.size() != Length)
        return false;
    for (size_t I = 0; I < Length; ++I)
        if (std::tolower(static_cast<unsigned char>(A[I])) != std::tolower(static_cast<unsigned char>(B[I])))
            return false;
    return true;
}

// A block of many megabytes filled at once: huge pages spare the kernel a fault per 4 KiB.
void AdviseHugePages(const uint8_t* AData, size_t ASize)
{
    // A block of at least two huge pages holds one whole aligned page wherever it starts, since
    // rounding loses less than 2 MiB at either end.
    constexpr uintptr_t cHugePage = 2 * 1024 * 1024;
    if (AData == nullptr || ASize < 2 * cHugePage)
        return;
    // The start is rounded up and the end down, so the advice stays inside the block. A block of 5
    // MiB at address 3 MiB ends at 8 MiB, and the range from 4 to 8 MiB is advised. The result of
    // madvise is ignored, as it is only a hint.
    const uintptr_t Begin = (reinterpret_cast<uintptr_t>(AData) + cHugePage - 1) & ~(cHugePage - 1);
    const uintptr_t End = (reinterpret_cast<uintptr_t>(AData) + ASize) & ~(cHugePage - 1);
    if (End > Begin)
        madvise(reinterpret_cast<void*>(Begin), End - Begin, MADV_HUGEPAGE);
}

} // namespace

// Gives a copy so that the caller can use the record after the lock is gone. It also answers false
// while there is no file list or when something throws; the frames use it as a plain test for a
// valid index too.
bool CopyPreviewFile(int32_t AFileIndex, TFile& AFile)
{
    try {
        if (::Files == nullptr)
            return false;
        // Held until the function returns, so the index test and the copy see the same list.
        const TEngineReadLock Lock;
        if (::Files->IsWrongNumber(AFileIndex))
            return false;
        AFile = ::Files->List[static_cast<size_t>(AFileIndex)];
        return true;
    } catch (...) {
        return false;
    }
}

// Callers mostly pass the present text of a widget as the default, so an entry the language lacks
// leaves the caption as it was.
QString LanguageText(const TLanguageSection& ASection, int64_t AIndex, const QString& ADefault)
{
    const std::string Text = ASection[AIndex];
    return Text.empty() ? ADefault : QString::fromStdString(Text);
}

// Kind and limit depend on the extension alone; ASize matters for the read cap only. An extension
// found in no list keeps ptNone with the default limit, and its cap is cut to the prefix the text
// fallback needs.
TPreviewKind GetPreviewType(const std::string& AExt, int64_t ASize)
{
    TPreviewKind Result;
    Result.SizeLimit = TPreviewEngine::cDefaultSizeLimit;
    // Stands for rows marked cCapSize, which neither branch below changes.
    Result.ReadCap = ASize;
    for (const TPreviewExtensionList& List : cExtensionLists)
        for (const char* Entry : List.Entries)
            if (SameText(AExt, Entry)) {
                // The row order matters for entries listed twice: "rtf" is a document and a text
                // entry, so it gets the document row with 128 MiB and a whole read, not 16 MiB and
                // 64 KiB.
                Result.Kind = List.Kind;
                Result.SizeLimit = List.SizeLimit;
                // An html file of 5,000 bytes gets a cap of 5,000, one of 1,000,000 bytes gets
                // 131,072, and a zip gets 0.
                if (List.ReadCap == cCapNone)
                    Result.ReadCap = 0;
                else if (List.ReadCap != cCapSize)
                    Result.ReadCap = std::min(ASize, List.ReadCap);
                return Result;
            }
    Result.ReadCap = std::min(ASize, TPreviewEngine::cFallbackReadCap);
    return Result;
}

// "a.tar.gz" gives "gz" and ".profile" gives "profile". A name that ends in a dot gives an empty
// string, just as one without a dot does.
std::string PreviewExtension(const std::string& AName)
{
    const size_t Dot = AName.rfind('.');
    if (Dot == std::string::npos)
        return {};
    std::string Result = AName.substr(Dot + 1);
    std::transform(Result.begin(), Result.end(), Result.begin(),
                   [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
    return Result;
}

TPreviewEngine::TPreviewEngine() : FPreviewText(std::make_unique<TPreviewText>())
{
    // The stream and the bitmap are made once and used again by later jobs; ClearData empties them
    // but keeps the objects.
    FData.Stream = std::make_shared<TMemoryStream>();
    FData.Bitmap = std::make_shared<TBitmap>();
}

TPreviewEngine::~TPreviewEngine() = default;

// True means the job was not aborted, not that there is a preview: a refused file answers true
// with ptNone. The request goes into fields because the steps below read it from there.
bool TPreviewEngine::Preview(int32_t AFileIndex, TPreviewThreadTypes ATypes, TPreviewType& APreviewType,
                             TPreviewTypes AOnlyTypes, const TOnPreviewGetData& AOnGetData)
{
    FFileIndex = AFileIndex;
    FTypes = ATypes;
    FOnGetData = AOnGetData;
    FOnlyTypes = AOnlyTypes;
    // An abort given before this point has no effect on the new job.
    FCanAbort.store(false);
    APreviewType = ptNone;
    try {
        APreviewType = FillData();
    } catch (...) {
        return false;
    }
    // Tested once more at the end, so a job aborted after its module had finished still answers
    // false.
    return !FCanAbort.load();
}

// Preview does not call this itself; the caller does it when the results are no longer needed.
void TPreviewEngine::ClearData()
{
    FData.PasswordProtected = false;
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity,
    // which may be that of a whole file.
    TBytes().swap(FData.Data);
    FData.Stream->Clear();
    FData.Bitmap->Width = 0;
    FData.Bitmap->Height = 0;
    std::vector<uint8_t>().swap(FData.Bitmap->Pixels);
    FData.Text.clear();
    FData.Details.clear();
    FData.Archive.clear();
    FData.Exe.fill(std::string());
    FData.Mail.clear();
    FData.Contact.clear();
    FData.TextEncoding = 0;
}

// Answers ptIcon for a file without a record or without bytes, and ptNone when the kind, the
// limit, the fetch or the module refuses it.
TPreviewType TPreviewEngine::FillData()
{
    TPreviewType Kind = ptNone;
    try {
        TFile File;
        if (!CopyPreviewFile(FFileIndex, File) || File.FileInfo.aSize < 1)
            return ptIcon;
        const std::string Ext = PreviewExtension(File.FileInfo.strName);
        const TPreviewKind Type = GetPreviewType(Ext, File.FileInfo.aSize);
        // Tested before the fetch, so a kind the caller does not want costs no reading. An empty
        // set allows every kind.
        if (!FOnlyTypes.Empty() && !FOnlyTypes.Contains(Type.Kind))
            return ptNone;
        // A file exactly at the limit passes: 16,777,216 bytes of txt are accepted, one byte more
        // is not.
        if (Type.SizeLimit >= 0 && File.FileInfo.aSize > Type.SizeLimit)
            return ptNone;
        // These three kinds have a read cap of 0, for which a fetch from the drive would answer
        // false and end the job here.
        if (Type.Kind != ptMultimedia && Type.Kind != ptArchive && Type.Kind != ptExe) {
            if (!FetchData(File, Type.ReadCap) || FData.Data.empty() || FCanAbort.load())
                return ptNone;
            // The stream points at Data and holds no copy, so Data must stay in place while the
            // stream is read. The position is reset because the stream served earlier jobs.
            FData.Stream->Bytes = &FData.Data;
            FData.Stream->Position = 0;
        }
        Kind = Type.Kind;
        // Kind goes in by reference: when the fallback succeeds, a picture comes back as ptText.
        if (!GetModuleData(Ext, Kind, FOnlyTypes))
            Kind = ptNone;
    } catch (...) {
        return Kind;
    }
    return Kind;
}

bool TPreviewEngine::FetchData(const TFile& AFile, int64_t AReadCap)
{
    // Bytes from the callback replace Data as they are: the read cap is not applied and they are
    // not counted as requested. An empty result is caught by FillData.
    if (FOnGetData) {
        FData.Data = FOnGetData(FFileIndex);
        return true;
    }
    if (::General == nullptr || AReadCap <= 0)
        return false;
    TFile File = AFile;
    // The first piece is read straight into Data; the later ones are appended to it, so the
    // bytes are held once (and one piece more while it is appended).
    const int64_t First = std::min(cFetchPiece, AReadCap);
    // Counted before the read, so the sum tells what was asked, not what arrived.
    FRequestedBytes.fetch_add(First);
    FData.Data.clear();
    // Room for the whole read from the start: the first piece is never moved to a larger block.
    FData.Data.reserve(static_cast<size_t>(AReadCap));
    // Has to come after reserve and before the first write, since the advice serves pages not yet
    // touched.
    AdviseHugePages(FData.Data.data(), FData.Data.capacity());
    ::General->GetFileData(FData.Data, File, 0, First, -1);
    // Cuts a longer answer, so that Position below is the true offset of the next piece.
    if (int64_t(FData.Data.size()) > First)
        FData.Data.resize(size_t(First));
    int64_t Position = int64_t(FData.Data.size());
    // A short first piece ends the fetch without asking for more; a cap of up to 16 MiB is done
    // here as well.
    if (Position < First || Position >= AReadCap)
        return !FCanAbort.load();
    TBytes Piece;
    while (Position < AReadCap && !FCanAbort.load()) {
        // With a cap of 40 MiB the pieces are 16, 16 and 8 MiB.
        const int64_t Wanted = std::min(cFetchPiece, AReadCap - Position);
        FRequestedBytes.fetch_add(Wanted);
        Piece.clear();
        ::General->GetFileData(Piece, File, Position, Wanted, -1);
        // A short piece is still appended before the loop ends, so the part that could be read is
        // previewed.
        const int64_t Got = std::min<int64_t>(Wanted, static_cast<int64_t>(Piece.size()));
        FData.Data.insert(FData.Data.end(), Piece.begin(), Piece.begin() + Got);
        Position += Got;
        if (Got < Wanted)
            break;
    }
    return !FCanAbort.load();
}

// Only the text kind has its module in this program so far; the files of the other kinds reach
// the text fallback, and those it declines are shown as raw bytes.
bool TPreviewEngine::GetModuleData(const std::string& AExt, TPreviewType& AKind, TPreviewTypes AOnlyTypes)
{
    (void)AExt;
    bool Result = false;
    Guarded([&] {
        // Lets the module ask for the abort flag while it works.
        const TOnPreviewCanAbort CanAbort = [this] { return GetCanAbort(); };
        // A text file asked for without details goes through the fallback below, which makes the
        // same call.
        if (AKind == ptText && FTypes.Contains(ptDetails))
            Result = FPreviewText->GetData(FFileIndex, &FData, FTypes, CanAbort);
        // The fallback needs a request for a preview or thumbnail and a caller that allows text.
        // With only ptImage allowed, a picture that no module took ends as ptNone.
        if (!Result && (FTypes.Contains(ptPreview) || FTypes.Contains(ptThumbnail)) &&
            (AOnlyTypes.Empty() || AOnlyTypes.Contains(ptText)) && !FCanAbort.load()) {
            // The text module reads at most the first cMaxTextBytes bytes of Data.
            if (FPreviewText->GetData(FFileIndex, &FData, FTypes, CanAbort)) {
                AKind = ptText;
                Result = true;
            }
        }
    })();
    return Result;
}
