// The found-file list: adding entries and the pseudo-folders, the passes around an analysis,
// removing a drive's entries in one compaction, the questions of the views, and the extension
// lists of the file filter.
#include "e_uFiles.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <filesystem>
#include <new>
#include <set>
#include <sys/mman.h>
#include <unordered_set>

TFiles* Files = nullptr;

namespace {

// The lost-folder pass shows its progress only when it compares this many parents and folders.
constexpr double cLostFolderProgressComparisons = 3000000000.0;
// The lost-folder pass pumps messages after this many parents.
constexpr size_t cLostFolderPumpInterval = 100;
// Characters a file name may not contain, in the order they are looked for.
constexpr std::string_view cWrongNameCharacters = "\\/:*?\"<>|";

constexpr std::array<std::string_view, 321> cArchiveExtensions = {"0",
                                                                  "000",
                                                                  "001",
                                                                  "002",
                                                                  "7z",
                                                                  "a00",
                                                                  "a01",
                                                                  "a02",
                                                                  "ace",
                                                                  "agg",
                                                                  "ain",
                                                                  "alz",
                                                                  "apex",
                                                                  "apz",
                                                                  "ar",
                                                                  "arc",
                                                                  "archiver",
                                                                  "arduboy",
                                                                  "arh",
                                                                  "ari",
                                                                  "arj",
                                                                  "ark",
                                                                  "asr",
                                                                  "ayt",
                                                                  "b1",
                                                                  "b64",
                                                                  "b6z",
                                                                  "ba",
                                                                  "bdoc",
                                                                  "bh",
                                                                  "bndl",
                                                                  "boo",
                                                                  "bpl",
                                                                  "bundle",
                                                                  "bz",
                                                                  "bz2",
                                                                  "bza",
                                                                  "bzip",
                                                                  "bzip2",
                                                                  "c00",
                                                                  "c01",
                                                                  "c02",
                                                                  "c10",
                                                                  "cab",
                                                                  "car",
                                                                  "cb7",
                                                                  "cba",
                                                                  "cbr",
                                                                  "cbt",
                                                                  "cbz",
                                                                  "cdz",
                                                                  "chi",
                                                                  "chm",
                                                                  "chq",
                                                                  "chw",
                                                                  "comppkg_hauptwerk_rar",
                                                                  "cp9",
                                                                  "cpgz",
                                                                  "cpio",
                                                                  "cpt",
                                                                  "ctx",
                                                                  "ctz",
                                                                  "cxarchive",
                                                                  "czip",
                                                                  "daf",
                                                                  "dar",
                                                                  "dd",
                                                                  "deb",
                                                                  "dgc",
                                                                  "dist",
                                                                  "dl_",
                                                                  "dmg",
                                                                  "dz",
                                                                  "ecs",
                                                                  "ecsbx",
                                                                  "edz",
                                                                  "efw",
                                                                  "egg",
                                                                  "epi",
                                                                  "f",
                                                                  "f3z",
                                                                  "fat",
                                                                  "fdp",
                                                                  "fp8",
                                                                  "fzbz",
                                                                  "fzpz",
                                                                  "gar",
                                                                  "gca",
                                                                  "gmz",
                                                                  "gz",
                                                                  "gz2",
                                                                  "gza",
                                                                  "gzi",
                                                                  "gzip",
                                                                  "ha",
                                                                  "hbc",
                                                                  "hbc2",
                                                                  "hbe",
                                                                  "hfs",
                                                                  "hki",
                                                                  "hki1",
                                                                  "hki2",
                                                                  "hki3",
                                                                  "hpk",
                                                                  "hpkg",
                                                                  "hxi",
                                                                  "hxq",
                                                                  "hxr",
                                                                  "hxs",
                                                                  "hxw",
                                                                  "hyp",
                                                                  "iadproj",
                                                                  "ice",
                                                                  "img",
                                                                  "ipg",
                                                                  "ipk",
                                                                  "ish",
                                                                  "iso",
                                                                  "isx",
                                                                  "ita",
                                                                  "ize",
                                                                  "j",
                                                                  "jar",
                                                                  "jex",
                                                                  "jgz",
                                                                  "jhh",
                                                                  "jic",
                                                                  "jsonlz4",
                                                                  "kgb",
                                                                  "kz",
                                                                  "layout",
                                                                  "lbr",
                                                                  "lemon",
                                                                  "lha",
                                                                  "lhzd",
                                                                  "libzip",
                                                                  "lit",
                                                                  "lnx",
                                                                  "lpkg",
                                                                  "lqr",
                                                                  "lz",
                                                                  "lzh",
                                                                  "lzm",
                                                                  "lzma",
                                                                  "lzma86",
                                                                  "lzo",
                                                                  "lzx",
                                                                  "mbr",
                                                                  "mbz",
                                                                  "md",
                                                                  "mint",
                                                                  "mou",
                                                                  "mpkg",
                                                                  "msi",
                                                                  "msp",
                                                                  "mzp",
                                                                  "nex",
                                                                  "npk",
                                                                  "nsis",
                                                                  "ntfs",
                                                                  "nz",
                                                                  "oar",
                                                                  "opk",
                                                                  "oz",
                                                                  "p01",
                                                                  "p19",
                                                                  "p7z",
                                                                  "pa",
                                                                  "pack",
                                                                  "package",
                                                                  "pae",
                                                                  "pak",
                                                                  "paq6",
                                                                  "paq7",
                                                                  "paq8",
                                                                  "paq8f",
                                                                  "paq8l",
                                                                  "paq8p",
                                                                  "par",
                                                                  "par2",
                                                                  "pax",
                                                                  "pbi",
                                                                  "pcv",
                                                                  "pea",
                                                                  "pet",
                                                                  "pf",
                                                                  "pim",
                                                                  "pit",
                                                                  "piz",
                                                                  "pkg",
                                                                  "prs",
                                                                  "psz",
                                                                  "pup",
                                                                  "puz",
                                                                  "pvmz",
                                                                  "pwa",
                                                                  "qda",
                                                                  "r0",
                                                                  "r00",
                                                                  "r01",
                                                                  "r02",
                                                                  "r03",
                                                                  "r04",
                                                                  "r1",
                                                                  "r2",
                                                                  "r21",
                                                                  "r30",
                                                                  "rar",
                                                                  "rev",
                                                                  "rk",
                                                                  "rnc",
                                                                  "rp9",
                                                                  "rpm",
                                                                  "rss",
                                                                  "rte",
                                                                  "rz",
                                                                  "s00",
                                                                  "s01",
                                                                  "s02",
                                                                  "s09",
                                                                  "s7z",
                                                                  "sar",
                                                                  "sbx",
                                                                  "sdc",
                                                                  "sdn",
                                                                  "sea",
                                                                  "sen",
                                                                  "sfg",
                                                                  "sfs",
                                                                  "sfx",
                                                                  "sh",
                                                                  "shar",
                                                                  "shk",
                                                                  "shr",
                                                                  "si",
                                                                  "sifz",
                                                                  "sit",
                                                                  "sitx",
                                                                  "smpf",
                                                                  "snappy",
                                                                  "snb",
                                                                  "spd",
                                                                  "spl",
                                                                  "spm",
                                                                  "spt",
                                                                  "sqx",
                                                                  "sqz",
                                                                  "srep",
                                                                  "stproj",
                                                                  "swm",
                                                                  "sy_",
                                                                  "tar",
                                                                  "taz",
                                                                  "tbz",
                                                                  "tbz2",
                                                                  "tcx",
                                                                  "tg",
                                                                  "tgz",
                                                                  "tlz",
                                                                  "tlzma",
                                                                  "tpz",
                                                                  "trs",
                                                                  "tx_",
                                                                  "txz",
                                                                  "tz",
                                                                  "tzst",
                                                                  "uc2",
                                                                  "uha",
                                                                  "uzip",
                                                                  "vem",
                                                                  "vfs",
                                                                  "vhd",
                                                                  "vip",
                                                                  "vmcz",
                                                                  "voca",
                                                                  "vpk",
                                                                  "vsi",
                                                                  "vwi",
                                                                  "wa",
                                                                  "waff",
                                                                  "war",
                                                                  "warc",
                                                                  "wastickers",
                                                                  "wdz",
                                                                  "whl",
                                                                  "wim",
                                                                  "wlb",
                                                                  "wot",
                                                                  "wux",
                                                                  "xapk",
                                                                  "xar",
                                                                  "xef",
                                                                  "xez",
                                                                  "xip",
                                                                  "xmcdz",
                                                                  "xpi",
                                                                  "xx",
                                                                  "xz",
                                                                  "xzm",
                                                                  "y",
                                                                  "yz",
                                                                  "yz1",
                                                                  "z",
                                                                  "z01",
                                                                  "z02",
                                                                  "z03",
                                                                  "z04",
                                                                  "zap",
                                                                  "zfsendtotarget",
                                                                  "zi",
                                                                  "zi_",
                                                                  "zip",
                                                                  "zipx",
                                                                  "zix",
                                                                  "zl",
                                                                  "zoo",
                                                                  "zpi",
                                                                  "zsplit",
                                                                  "zst",
                                                                  "zw",
                                                                  "zz"};

constexpr std::array<std::string_view, 320> cAudioExtensions = {
    "3ga",         "4mp",    "5xb",     "5xe",     "669",     "a2m",   "aa",     "aa3",   "aac",     "abc",    "abm",
    "ac3",         "acd",    "acd-bak", "acd-zip", "acm",     "acp",   "act",    "afc",   "agm",     "agr",    "aif",
    "aiff",        "aimppl", "akp",     "alc",     "als",     "amf",   "amr",    "amxd",  "ang",     "aob",    "apl",
    "aria",        "asd",    "at3",     "aud",     "aup",     "b4s",   "band",   "bdd",   "bidule",  "bnk",    "brstm",
    "bun",         "bwg",    "bww",     "caf",     "caff",    "cda",   "cdda",   "cdo",   "cdr",     "cfa",    "cgrp",
    "cidb",        "ckb",    "conform", "copy",    "cpr",     "csh",   "cts",    "cwb",   "cwp",     "cwt",    "dcf",
    "dcm",         "dct",    "dfc",     "dff",     "dig",     "dm",    "dmsa",   "dmse",  "dra",     "ds",     "dsf",
    "dsm",         "dss",    "dtm",     "dts",     "dtshd",   "dvf",   "efs",    "emd",   "emp",     "emx",    "f32",
    "f4a",         "fev",    "flac",    "flm",     "flp",     "fpa",   "frg",    "ftm",   "ftmx",    "g726",   "gbs",
    "gp5",         "gpbank", "gpk",     "gpx",     "groove",  "gsf",   "gsflib", "gsm",   "h0",      "h5b",    "h5s",
    "hbe",         "ics",    "iff",     "igp",     "igr",     "ins",   "isma",   "iti",   "itls",    "kar",    "kmp",
    "koz",         "krz",    "kt3",     "l",       "lof",     "logic", "logicx", "lwv",   "m3u",     "m3u8",   "m4a",
    "m4b",         "m4r",    "ma1",     "mbr",     "mdr",     "med",   "mid",    "midi",  "minigsf", "mka",    "mmlp",
    "mmm",         "mmpz",   "mo3",     "mod",     "mogg",    "mp3",   "mpa",    "mpdp",  "mpga",    "mpu",    "mscz",
    "mtf",         "mti",    "mtm",     "mtp",     "mui",     "mus",   "musx",   "mux",   "mx3",     "mx4",    "mx5",
    "mx5template", "mxl",    "myr",     "nbs",     "ncw",     "nkc",   "nki",    "nkm",   "nkx",     "nml",    "npl",
    "nra",         "nrt",    "nvf",     "nwc",     "obw",     "odm",   "oga",    "ogg",   "okt",     "oma",    "omf",
    "omg",         "omx",    "opus",    "ovw",     "pandora", "pca",   "pcast",  "pcg",   "pek",     "phy",    "pk",
    "pkf",         "pla",    "ply",     "ppcx",    "psm",     "ptm",   "pts",    "ptt",   "ptx",     "ptxt",   "q1",
    "qcp",         "ra",     "ram",     "rcy",     "rex",     "rgrp",  "rip",    "rmj",   "rmx",     "rns",    "rol",
    "rsn",         "rso",    "rta",     "rti",     "rx2",     "s3i",   "s3m",    "saf",   "sap",     "sbg",    "sbi",
    "sd",          "sdat",   "sds",     "sdt",     "seq",     "sesx",  "sf2",    "sfk",   "sfl",     "sfpack", "sgp",
    "shn",         "sib",    "slp",     "smf",     "sng",     "sngx",  "sns",    "sou",   "sph",     "sseq",   "ssnd",
    "stap",        "stm",    "sty",     "svd",     "swa",     "sxt",   "syh",    "syn",   "syw",     "syx",    "tak",
    "tg",          "toc",    "trak",    "tta",     "u",       "uax",   "uni",    "ust",   "uw",      "uwf",    "vag",
    "vap",         "vc3",    "vdj",     "vgm",     "vip",     "vlc",   "vmd",    "vox",   "vpl",     "vpm",    "vpr",
    "vpw",         "vqf",    "vsq",     "vsqx",    "vyf",     "w01",   "w64",    "wav",   "wave",    "wax",    "wem",
    "wfb",         "wfm",    "wfp",     "wma",     "wow",     "wpk",   "wpp",    "wproj", "wrk",     "wtpt",   "wus",
    "wut",         "wv",     "wvc",     "wve",     "xa",      "xfs",   "xm",     "xrns",  "xspf",    "yookoo", "zpa",
    "zvd"};

constexpr std::array<std::string_view, 100> cDatabaseExtensions = {
    "$er", "3db",  "4mp", "acad",  "accdb", "accdt", "ade",    "adp", "apx", "awdb", "bib",  "btr", "cdb",
    "clg", "cma",  "crp", "cwdb",  "db",    "db2",   "db3",    "dbf", "dbs", "dbw",  "dbx",  "dcx", "df1",
    "df2", "df3",  "df4", "dnl",   "dsd",   "dtf",   "fdb",    "fp5", "fp7", "fw2",  "fw3",  "fw4", "gdb",
    "ind", "inx",  "ipd", "itdb",  "jod",   "kdb",   "laccdb", "ldb", "lk",  "mdb",  "mde",  "mdf", "mdn",
    "mn4", "modb", "mpd", "ncb",   "ndb",   "ndf",   "ndx",    "ns2", "ns3", "ns4",  "ns5",  "nsf", "ntf",
    "od1", "od2",  "od3", "od4-9", "odb",   "oecl",  "oif",    "ov",  "pdb", "pdt",  "phd",  "pho", "px",
    "rfp", "rpd",  "rsd", "sd2",   "sdb",   "sql",   "sqlite", "ssd", "svy", "swd",  "swdb", "tdb", "thm",
    "usr", "wd2",  "wdb", "xg0",   "xg1",   "xg2",   "xg3",    "xvu", "zbd"};

constexpr std::array<std::string_view, 371> cDocumentExtensions = {"_doc",
                                                                   "_docx",
                                                                   "_xls",
                                                                   "_xlsx",
                                                                   "123",
                                                                   "12m",
                                                                   "1st",
                                                                   "602",
                                                                   "abw",
                                                                   "act",
                                                                   "adoc",
                                                                   "aim",
                                                                   "ans",
                                                                   "apkg",
                                                                   "apt",
                                                                   "asc",
                                                                   "ascii",
                                                                   "ase",
                                                                   "ast",
                                                                   "aty",
                                                                   "awp",
                                                                   "aws",
                                                                   "awt",
                                                                   "aww",
                                                                   "bad",
                                                                   "bbs",
                                                                   "bdp",
                                                                   "bdr",
                                                                   "bean",
                                                                   "bib",
                                                                   "bibtex",
                                                                   "bks",
                                                                   "bml",
                                                                   "bna",
                                                                   "boc",
                                                                   "brx",
                                                                   "btd",
                                                                   "bzabw",
                                                                   "calca",
                                                                   "cell",
                                                                   "charset",
                                                                   "chord",
                                                                   "cnm",
                                                                   "cod",
                                                                   "crwl",
                                                                   "css",
                                                                   "csv",
                                                                   "cws",
                                                                   "cyi",
                                                                   "dca",
                                                                   "def",
                                                                   "del",
                                                                   "dex",
                                                                   "dfg",
                                                                   "dfti",
                                                                   "dgs",
                                                                   "dis",
                                                                   "diz",
                                                                   "dm",
                                                                   "dne",
                                                                   "doc",
                                                                   "docm",
                                                                   "docx",
                                                                   "docxml",
                                                                   "docz",
                                                                   "dot",
                                                                   "dox",
                                                                   "dropbox",
                                                                   "dsc",
                                                                   "dvi",
                                                                   "dwd",
                                                                   "dx",
                                                                   "dxb",
                                                                   "dxp",
                                                                   "edx",
                                                                   "edxz",
                                                                   "eio",
                                                                   "eit",
                                                                   "emf",
                                                                   "eml",
                                                                   "emlx",
                                                                   "emulecollection",
                                                                   "epp",
                                                                   "err",
                                                                   "ess",
                                                                   "etf",
                                                                   "etx",
                                                                   "euc",
                                                                   "faq",
                                                                   "fbl",
                                                                   "fcf",
                                                                   "fcs",
                                                                   "fdf",
                                                                   "fdr",
                                                                   "fds",
                                                                   "fdt",
                                                                   "fdx",
                                                                   "fdxt",
                                                                   "fft",
                                                                   "fgs",
                                                                   "flr",
                                                                   "fm",
                                                                   "fods",
                                                                   "fodt",
                                                                   "fountain",
                                                                   "fp",
                                                                   "fpt",
                                                                   "frt",
                                                                   "fwdn",
                                                                   "gmd",
                                                                   "gnm",
                                                                   "gnumeric",
                                                                   "gpd",
                                                                   "gpn",
                                                                   "gsd",
                                                                   "gsheet",
                                                                   "gthr",
                                                                   "gv",
                                                                   "hbk",
                                                                   "hcdt",
                                                                   "hht",
                                                                   "highland",
                                                                   "hs",
                                                                   "htm",
                                                                   "html",
                                                                   "hwp",
                                                                   "hz",
                                                                   "idx",
                                                                   "iil",
                                                                   "imp",
                                                                   "inf",
                                                                   "ini",
                                                                   "ipf",
                                                                   "ipspot",
                                                                   "jarvis",
                                                                   "jis",
                                                                   "jnp",
                                                                   "joe",
                                                                   "jp1",
                                                                   "jrtf",
                                                                   "js",
                                                                   "jtd",
                                                                   "kes",
                                                                   "klg",
                                                                   "knt",
                                                                   "kon",
                                                                   "kwd",
                                                                   "latex",
                                                                   "lbt",
                                                                   "license",
                                                                   "lis",
                                                                   "lnt",
                                                                   "log",
                                                                   "lp2",
                                                                   "lst",
                                                                   "ltr",
                                                                   "ltx",
                                                                   "lue",
                                                                   "luf",
                                                                   "lwp",
                                                                   "lxfml",
                                                                   "lyt",
                                                                   "lyx",
                                                                   "man",
                                                                   "mar",
                                                                   "mbox",
                                                                   "mcw",
                                                                   "me",
                                                                   "mell",
                                                                   "mellel",
                                                                   "min",
                                                                   "mnt",
                                                                   "msg",
                                                                   "mss",
                                                                   "mw",
                                                                   "mwd",
                                                                   "mwp",
                                                                   "nb",
                                                                   "ncss",
                                                                   "ndoc",
                                                                   "nfo",
                                                                   "ngloss",
                                                                   "njx",
                                                                   "nmbtemplate",
                                                                   "note",
                                                                   "notes",
                                                                   "now",
                                                                   "numbers",
                                                                   "numbers-tef",
                                                                   "nwctxt",
                                                                   "nwm",
                                                                   "nwp",
                                                                   "ocr",
                                                                   "odif",
                                                                   "odm",
                                                                   "odo",
                                                                   "odp",
                                                                   "ods",
                                                                   "odt",
                                                                   "ofl",
                                                                   "ogw",
                                                                   "ogwu",
                                                                   "opeico",
                                                                   "openbsd",
                                                                   "ort",
                                                                   "ots",
                                                                   "ott",
                                                                   "p7s",
                                                                   "pages",
                                                                   "pages-tef",
                                                                   "pdb",
                                                                   "pdf",
                                                                   "pdpcmd",
                                                                   "pfx",
                                                                   "php",
                                                                   "pimx",
                                                                   "plain",
                                                                   "plantuml",
                                                                   "pmd",
                                                                   "pmdx",
                                                                   "pmo",
                                                                   "pmv",
                                                                   "pmvx",
                                                                   "prt",
                                                                   "psw",
                                                                   "pu",
                                                                   "pvj",
                                                                   "pvm",
                                                                   "pwd",
                                                                   "pwdp",
                                                                   "pwdpl",
                                                                   "pwi",
                                                                   "pwr",
                                                                   "qbl",
                                                                   "qdl",
                                                                   "qpf",
                                                                   "qpw",
                                                                   "quid",
                                                                   "rad",
                                                                   "rdf",
                                                                   "readme",
                                                                   "rft",
                                                                   "ris",
                                                                   "rpt",
                                                                   "rst",
                                                                   "rtd",
                                                                   "rtf",
                                                                   "rtfd",
                                                                   "rtx",
                                                                   "run",
                                                                   "rvf",
                                                                   "rzk",
                                                                   "rzn",
                                                                   "saf",
                                                                   "safetext",
                                                                   "sam",
                                                                   "save",
                                                                   "scc",
                                                                   "scm",
                                                                   "scriv",
                                                                   "scrivx",
                                                                   "sct",
                                                                   "scw",
                                                                   "sdc",
                                                                   "sdm",
                                                                   "sdoc",
                                                                   "sdw",
                                                                   "se",
                                                                   "session",
                                                                   "sgm",
                                                                   "shtml",
                                                                   "sig",
                                                                   "skcard",
                                                                   "sla",
                                                                   "smf",
                                                                   "sms",
                                                                   "ssa",
                                                                   "stc",
                                                                   "story",
                                                                   "strings",
                                                                   "stw",
                                                                   "sty",
                                                                   "sublime-project",
                                                                   "sublime-workspace",
                                                                   "sxc",
                                                                   "sxg",
                                                                   "sxw",
                                                                   "tab",
                                                                   "tdf",
                                                                   "template",
                                                                   "tex",
                                                                   "text",
                                                                   "textclipping",
                                                                   "thp",
                                                                   "tif",
                                                                   "tiff",
                                                                   "tlb",
                                                                   "tm",
                                                                   "tmd",
                                                                   "tmdx",
                                                                   "tmv",
                                                                   "tmvt",
                                                                   "tmvx",
                                                                   "tpc",
                                                                   "trelby",
                                                                   "tvj",
                                                                   "txt",
                                                                   "u3i",
                                                                   "unauth",
                                                                   "unx",
                                                                   "uof",
                                                                   "uos",
                                                                   "uot",
                                                                   "upd",
                                                                   "utf8",
                                                                   "utxt",
                                                                   "vct",
                                                                   "vnt",
                                                                   "vw",
                                                                   "wbk",
                                                                   "webdoc",
                                                                   "wki",
                                                                   "wkq",
                                                                   "wks",
                                                                   "wku",
                                                                   "wn",
                                                                   "wp",
                                                                   "wp4",
                                                                   "wp5",
                                                                   "wp6",
                                                                   "wp7",
                                                                   "wpa",
                                                                   "wpd",
                                                                   "wpl",
                                                                   "wps",
                                                                   "wpt",
                                                                   "wpw",
                                                                   "wq1",
                                                                   "wq2",
                                                                   "wr1",
                                                                   "wri",
                                                                   "wsd",
                                                                   "wtt",
                                                                   "wtx",
                                                                   "xar",
                                                                   "xbdoc",
                                                                   "xbplate",
                                                                   "xdl",
                                                                   "xl",
                                                                   "xla",
                                                                   "xlam",
                                                                   "xlr",
                                                                   "xls",
                                                                   "xlsb",
                                                                   "xlshtml",
                                                                   "xlsm",
                                                                   "xlsmhtml",
                                                                   "xlsx",
                                                                   "xlt",
                                                                   "xlthtml",
                                                                   "xltm",
                                                                   "xltx",
                                                                   "xml",
                                                                   "xwp",
                                                                   "xy",
                                                                   "xy3",
                                                                   "xyp",
                                                                   "xyw",
                                                                   "zabw",
                                                                   "zrtf",
                                                                   "zw"};

constexpr std::array<std::string_view, 1038> cImageExtensions = {"001",
                                                                 "032",
                                                                 "2bp",
                                                                 "360",
                                                                 "3d",
                                                                 "3d2",
                                                                 "3d4",
                                                                 "3da",
                                                                 "3dc",
                                                                 "3df",
                                                                 "3dl",
                                                                 "3dm",
                                                                 "3dmf",
                                                                 "3dmk",
                                                                 "3don",
                                                                 "3dp",
                                                                 "3ds",
                                                                 "3dv",
                                                                 "3dw",
                                                                 "3dx",
                                                                 "3dxml",
                                                                 "3fr",
                                                                 "3mf",
                                                                 "411",
                                                                 "73i",
                                                                 "8ca",
                                                                 "8ci",
                                                                 "8pbs",
                                                                 "8xi",
                                                                 "9.png",
                                                                 "a2c",
                                                                 "a3d",
                                                                 "a8s",
                                                                 "abc",
                                                                 "abm",
                                                                 "ac5",
                                                                 "ac6",
                                                                 "accountpicture-ms",
                                                                 "acorn",
                                                                 "acr",
                                                                 "act",
                                                                 "adc",
                                                                 "af2",
                                                                 "af3",
                                                                 "afdesign",
                                                                 "afphoto",
                                                                 "afx",
                                                                 "agif",
                                                                 "agp",
                                                                 "ai",
                                                                 "aic",
                                                                 "ais",
                                                                 "albm",
                                                                 "album",
                                                                 "amdn",
                                                                 "amf",
                                                                 "an8",
                                                                 "anim",
                                                                 "animset",
                                                                 "animset_ingame",
                                                                 "anm",
                                                                 "aof",
                                                                 "aoi",
                                                                 "apd",
                                                                 "apm",
                                                                 "apng",
                                                                 "aps",
                                                                 "apx",
                                                                 "ari",
                                                                 "arr",
                                                                 "art",
                                                                 "artb",
                                                                 "artwork",
                                                                 "arw",
                                                                 "asat",
                                                                 "ase",
                                                                 "aseprite",
                                                                 "asy",
                                                                 "atf",
                                                                 "atl",
                                                                 "atm",
                                                                 "avatar",
                                                                 "avb",
                                                                 "avif",
                                                                 "awd",
                                                                 "awg",
                                                                 "b3d",
                                                                 "bay",
                                                                 "bbmodel",
                                                                 "bio",
                                                                 "bip",
                                                                 "bld",
                                                                 "blend",
                                                                 "blk",
                                                                 "blkrt",
                                                                 "blz",
                                                                 "bm2",
                                                                 "bmc",
                                                                 "bmf",
                                                                 "bmp",
                                                                 "bmq",
                                                                 "bmx",
                                                                 "bmz",
                                                                 "bpg",
                                                                 "br3",
                                                                 "br4",
                                                                 "br5",
                                                                 "br6",
                                                                 "br7",
                                                                 "brg",
                                                                 "brk",
                                                                 "brn",
                                                                 "bro",
                                                                 "brt",
                                                                 "bsk",
                                                                 "bss",
                                                                 "bti",
                                                                 "bto",
                                                                 "bvh",
                                                                 "bw",
                                                                 "c3d",
                                                                 "c3z",
                                                                 "c4",
                                                                 "c4d",
                                                                 "caf",
                                                                 "cag",
                                                                 "cal",
                                                                 "cals",
                                                                 "cam",
                                                                 "can",
                                                                 "cas",
                                                                 "cbddlp",
                                                                 "ccb",
                                                                 "ccp",
                                                                 "ccx",
                                                                 "cd5",
                                                                 "cdc",
                                                                 "cdd",
                                                                 "cddz",
                                                                 "cdg",
                                                                 "cdlx",
                                                                 "cdmm",
                                                                 "cdmt",
                                                                 "cdmtz",
                                                                 "cdmz",
                                                                 "cdr",
                                                                 "cdrapp",
                                                                 "cds",
                                                                 "cdsx",
                                                                 "cdt",
                                                                 "cdtx",
                                                                 "cdx",
                                                                 "ce",
                                                                 "cel",
                                                                 "cfg",
                                                                 "cg",
                                                                 "cg3",
                                                                 "cga",
                                                                 "cgfx",
                                                                 "cgm",
                                                                 "chr",
                                                                 "chrparams",
                                                                 "cid",
                                                                 "cil",
                                                                 "cimg",
                                                                 "cin",
                                                                 "cit",
                                                                 "clarify",
                                                                 "clip",
                                                                 "cm2",
                                                                 "cmf",
                                                                 "cmod",
                                                                 "cmr",
                                                                 "cms",
                                                                 "cmx",
                                                                 "cmz",
                                                                 "cnv",
                                                                 "colz",
                                                                 "cor",
                                                                 "cpbitmap",
                                                                 "cpc",
                                                                 "cpd",
                                                                 "cpg",
                                                                 "cps",
                                                                 "cpt",
                                                                 "cpx",
                                                                 "cpy",
                                                                 "cr2",
                                                                 "cr3",
                                                                 "crf",
                                                                 "crw",
                                                                 "crz",
                                                                 "cs1",
                                                                 "csd",
                                                                 "csf",
                                                                 "csm",
                                                                 "cso",
                                                                 "csy",
                                                                 "ct",
                                                                 "cut",
                                                                 "cv5",
                                                                 "cvg",
                                                                 "cvi",
                                                                 "cvs",
                                                                 "cvx",
                                                                 "cwt",
                                                                 "cxi",
                                                                 "d3d",
                                                                 "dae",
                                                                 "daz",
                                                                 "dbc",
                                                                 "dbl",
                                                                 "dbm",
                                                                 "dbs",
                                                                 "dc2",
                                                                 "dcm",
                                                                 "dcr",
                                                                 "dcs",
                                                                 "dcx",
                                                                 "ddb",
                                                                 "ddd",
                                                                 "ddrw",
                                                                 "dds",
                                                                 "ddt",
                                                                 "ded",
                                                                 "des",
                                                                 "design",
                                                                 "dff",
                                                                 "dfs",
                                                                 "dgt",
                                                                 "dhs",
                                                                 "dia",
                                                                 "dib",
                                                                 "dic",
                                                                 "dicom",
                                                                 "dif",
                                                                 "djv",
                                                                 "djvu",
                                                                 "dm3",
                                                                 "dmc",
                                                                 "dmi",
                                                                 "dn",
                                                                 "dng",
                                                                 "dpp",
                                                                 "dpr",
                                                                 "dpx",
                                                                 "drawing",
                                                                 "drawit",
                                                                 "drf",
                                                                 "drw",
                                                                 "drz",
                                                                 "ds",
                                                                 "dsa",
                                                                 "dsb",
                                                                 "dsd",
                                                                 "dse",
                                                                 "dsf",
                                                                 "dsg",
                                                                 "dsi",
                                                                 "dso",
                                                                 "dsv",
                                                                 "dt2",
                                                                 "dtw",
                                                                 "duf",
                                                                 "dvl",
                                                                 "dwf",
                                                                 "dxb",
                                                                 "e57",
                                                                 "ecw",
                                                                 "egc",
                                                                 "egg",
                                                                 "eip",
                                                                 "emf",
                                                                 "emz",
                                                                 "ep",
                                                                 "epp",
                                                                 "eps",
                                                                 "epsf",
                                                                 "erf",
                                                                 "esc",
                                                                 "exp",
                                                                 "exr",
                                                                 "ezdraw",
                                                                 "f3d",
                                                                 "fac",
                                                                 "face",
                                                                 "facefx",
                                                                 "facefx_ingame",
                                                                 "fal",
                                                                 "fax",
                                                                 "fbm",
                                                                 "fbx",
                                                                 "fc2",
                                                                 "fcp",
                                                                 "fcz",
                                                                 "fff",
                                                                 "fg",
                                                                 "fh10",
                                                                 "fh11",
                                                                 "fh3",
                                                                 "fh4",
                                                                 "fh5",
                                                                 "fh6",
                                                                 "fh7",
                                                                 "fh8",
                                                                 "fh9",
                                                                 "fhd",
                                                                 "fif",
                                                                 "fig",
                                                                 "fil",
                                                                 "fits",
                                                                 "flif",
                                                                 "flt",
                                                                 "fmv",
                                                                 "fnc",
                                                                 "fp",
                                                                 "fp3",
                                                                 "fpe",
                                                                 "fpf",
                                                                 "fpg",
                                                                 "fpj",
                                                                 "fpos",
                                                                 "fppx",
                                                                 "fpx",
                                                                 "frm",
                                                                 "fry",
                                                                 "fs",
                                                                 "fsh",
                                                                 "fsq",
                                                                 "ft10",
                                                                 "ft11",
                                                                 "ft7",
                                                                 "ft8",
                                                                 "ft9",
                                                                 "ftn",
                                                                 "fun",
                                                                 "fuse",
                                                                 "fx",
                                                                 "fxa",
                                                                 "fxg",
                                                                 "fxl",
                                                                 "fxm",
                                                                 "fxs",
                                                                 "fxt",
                                                                 "g3",
                                                                 "g4",
                                                                 "gbr",
                                                                 "gcdp",
                                                                 "gdraw",
                                                                 "gem",
                                                                 "geo",
                                                                 "gfb",
                                                                 "gfie",
                                                                 "ggr",
                                                                 "gif",
                                                                 "gih",
                                                                 "gim",
                                                                 "gks",
                                                                 "glb",
                                                                 "glf",
                                                                 "glm",
                                                                 "glox",
                                                                 "gls",
                                                                 "gltf",
                                                                 "gmbck",
                                                                 "gmf",
                                                                 "gmmod",
                                                                 "gmspr",
                                                                 "gmt",
                                                                 "gp4",
                                                                 "gpd",
                                                                 "graffle",
                                                                 "grn",
                                                                 "gro",
                                                                 "grob",
                                                                 "gry",
                                                                 "gsd",
                                                                 "gstencil",
                                                                 "gtemplate",
                                                                 "gvdesign",
                                                                 "hd2",
                                                                 "hdp",
                                                                 "hdr",
                                                                 "hdrp",
                                                                 "hdz",
                                                                 "heic",
                                                                 "heif",
                                                                 "hf",
                                                                 "hgl",
                                                                 "hip",
                                                                 "hipnc",
                                                                 "hlsl",
                                                                 "hpg",
                                                                 "hpgl",
                                                                 "hpi",
                                                                 "hpl",
                                                                 "hr",
                                                                 "hr2",
                                                                 "hrf",
                                                                 "hrz",
                                                                 "hvif",
                                                                 "hxn",
                                                                 "i3d",
                                                                 "ic1",
                                                                 "ic2",
                                                                 "ic3",
                                                                 "ica",
                                                                 "icb",
                                                                 "icn",
                                                                 "ico",
                                                                 "icon",
                                                                 "icpr",
                                                                 "idea",
                                                                 "ifc",
                                                                 "iges",
                                                                 "igi",
                                                                 "igm",
                                                                 "igs",
                                                                 "igt",
                                                                 "igx",
                                                                 "iiq",
                                                                 "ik",
                                                                 "ilbm",
                                                                 "imd",
                                                                 "img",
                                                                 "imj",
                                                                 "info",
                                                                 "ink",
                                                                 "insp",
                                                                 "int",
                                                                 "iphotoproject",
                                                                 "ipick",
                                                                 "ipx",
                                                                 "irr",
                                                                 "irrmesh",
                                                                 "itc2",
                                                                 "ithmb",
                                                                 "iv",
                                                                 "ive",
                                                                 "ivr",
                                                                 "ivue",
                                                                 "iwi",
                                                                 "j",
                                                                 "j2c",
                                                                 "j2k",
                                                                 "j3o",
                                                                 "j6i",
                                                                 "jas",
                                                                 "jb2",
                                                                 "jbf",
                                                                 "jbg",
                                                                 "jbig",
                                                                 "jbig2",
                                                                 "jbmp",
                                                                 "jbr",
                                                                 "jfi",
                                                                 "jfif",
                                                                 "jia",
                                                                 "jif",
                                                                 "jiff",
                                                                 "jls",
                                                                 "jng",
                                                                 "jp2",
                                                                 "jpc",
                                                                 "jpd",
                                                                 "jpe",
                                                                 "jpeg",
                                                                 "jpf",
                                                                 "jpg",
                                                                 "jpg2",
                                                                 "jpg-large",
                                                                 "jps",
                                                                 "jpx",
                                                                 "jsl",
                                                                 "jtf",
                                                                 "jwl",
                                                                 "jxr",
                                                                 "k25",
                                                                 "kc2",
                                                                 "kdc",
                                                                 "kdi",
                                                                 "kdk",
                                                                 "kfm",
                                                                 "kfx",
                                                                 "kic",
                                                                 "kmc",
                                                                 "kmcobj",
                                                                 "kodak",
                                                                 "kpg",
                                                                 "kra",
                                                                 "ktz",
                                                                 "lb",
                                                                 "lbm",
                                                                 "ldm",
                                                                 "lif",
                                                                 "lip",
                                                                 "ljp",
                                                                 "llm",
                                                                 "lmk",
                                                                 "lnd",
                                                                 "lp",
                                                                 "lps",
                                                                 "lrpreview",
                                                                 "lt2",
                                                                 "ltz",
                                                                 "lwo",
                                                                 "lws",
                                                                 "lxf",
                                                                 "lxo",
                                                                 "lzp",
                                                                 "m3",
                                                                 "m3d",
                                                                 "ma",
                                                                 "mac",
                                                                 "makerbot",
                                                                 "mat",
                                                                 "max",
                                                                 "maxc",
                                                                 "mb",
                                                                 "mbm",
                                                                 "mc5",
                                                                 "mc6",
                                                                 "mcs",
                                                                 "mcz",
                                                                 "md5anim",
                                                                 "md5camera",
                                                                 "md5mesh",
                                                                 "mdc",
                                                                 "mdd",
                                                                 "mdl",
                                                                 "mdp",
                                                                 "mdx",
                                                                 "meb",
                                                                 "mef",
                                                                 "mesh",
                                                                 "met",
                                                                 "mfw",
                                                                 "mgc",
                                                                 "mgcb",
                                                                 "mgf",
                                                                 "mgmf",
                                                                 "mgmt",
                                                                 "mgmx",
                                                                 "mgs",
                                                                 "mgtx",
                                                                 "mic",
                                                                 "miff",
                                                                 "mip",
                                                                 "mipmaps",
                                                                 "mix",
                                                                 "mmat",
                                                                 "mng",
                                                                 "mnm",
                                                                 "mnr",
                                                                 "mos",
                                                                 "mot",
                                                                 "mp",
                                                                 "mpf",
                                                                 "mpj",
                                                                 "mpo",
                                                                 "mqo",
                                                                 "mrb",
                                                                 "mrml",
                                                                 "mrw",
                                                                 "mrxs",
                                                                 "ms3d",
                                                                 "msh",
                                                                 "msk",
                                                                 "msp",
                                                                 "mtl",
                                                                 "mtx",
                                                                 "mtz",
                                                                 "mu",
                                                                 "mud",
                                                                 "mvg",
                                                                 "mxi",
                                                                 "mxm",
                                                                 "mxs",
                                                                 "myl",
                                                                 "n2",
                                                                 "n3d",
                                                                 "nap",
                                                                 "ncd",
                                                                 "ncr",
                                                                 "nct",
                                                                 "nef",
                                                                 "neo",
                                                                 "nff",
                                                                 "nif",
                                                                 "nlm",
                                                                 "nm",
                                                                 "nol",
                                                                 "nrw",
                                                                 "nsbta",
                                                                 "nwm",
                                                                 "obp",
                                                                 "obz",
                                                                 "oc3",
                                                                 "oc4",
                                                                 "oc5",
                                                                 "oci",
                                                                 "oct",
                                                                 "odg",
                                                                 "odi",
                                                                 "off",
                                                                 "ogf",
                                                                 "ol",
                                                                 "omf",
                                                                 "oplc",
                                                                 "ora",
                                                                 "orf",
                                                                 "ota",
                                                                 "otb",
                                                                 "otg",
                                                                 "oti",
                                                                 "ovp",
                                                                 "ovr",
                                                                 "ozb",
                                                                 "ozj",
                                                                 "ozt",
                                                                 "p21",
                                                                 "p2z",
                                                                 "p3d",
                                                                 "p3l",
                                                                 "p3m",
                                                                 "p3r",
                                                                 "p4d",
                                                                 "p5d",
                                                                 "pac",
                                                                 "pal",
                                                                 "pano",
                                                                 "pap",
                                                                 "par",
                                                                 "pat",
                                                                 "pbm",
                                                                 "pc1",
                                                                 "pc2",
                                                                 "pc3",
                                                                 "pcc",
                                                                 "pcd",
                                                                 "pcs",
                                                                 "pcx",
                                                                 "pd",
                                                                 "pdd",
                                                                 "pdn",
                                                                 "pe4",
                                                                 "pef",
                                                                 "pen",
                                                                 "pfd",
                                                                 "pfi",
                                                                 "pfr",
                                                                 "pfv",
                                                                 "pgal",
                                                                 "pgf",
                                                                 "pgm",
                                                                 "phy",
                                                                 "pi1",
                                                                 "pi2",
                                                                 "pi3",
                                                                 "pi4",
                                                                 "pi5",
                                                                 "pi6",
                                                                 "pic",
                                                                 "picnc",
                                                                 "pict",
                                                                 "pictclipping",
                                                                 "pigm",
                                                                 "pigs",
                                                                 "piskel",
                                                                 "pix",
                                                                 "pixadex",
                                                                 "pixela",
                                                                 "pjp",
                                                                 "pjpeg",
                                                                 "pjpg",
                                                                 "pkg",
                                                                 "pl",
                                                                 "pl0",
                                                                 "pl1",
                                                                 "pl2",
                                                                 "plt",
                                                                 "ply",
                                                                 "pm",
                                                                 "pm3",
                                                                 "pmd",
                                                                 "pmg",
                                                                 "pmx",
                                                                 "pnc",
                                                                 "png",
                                                                 "pni",
                                                                 "pnm",
                                                                 "pns",
                                                                 "pnt",
                                                                 "pntg",
                                                                 "pobj",
                                                                 "pop",
                                                                 "pov",
                                                                 "pp2",
                                                                 "pp4",
                                                                 "pp5",
                                                                 "ppf",
                                                                 "ppm",
                                                                 "ppz",
                                                                 "prc",
                                                                 "prefab",
                                                                 "primitives",
                                                                 "primitives_processed",
                                                                 "prm",
                                                                 "pro",
                                                                 "procreate",
                                                                 "prv",
                                                                 "prw",
                                                                 "ps",
                                                                 "psa",
                                                                 "psb",
                                                                 "psd",
                                                                 "psdc",
                                                                 "psdx",
                                                                 "pse",
                                                                 "psf",
                                                                 "psid",
                                                                 "psk",
                                                                 "psp",
                                                                 "pspbrush",
                                                                 "pspimage",
                                                                 "ptex",
                                                                 "ptg",
                                                                 "ptk",
                                                                 "pts",
                                                                 "ptx",
                                                                 "puppet",
                                                                 "pvr",
                                                                 "pwp",
                                                                 "pws",
                                                                 "px",
                                                                 "pxd",
                                                                 "pxicon",
                                                                 "pxm",
                                                                 "pxn",
                                                                 "pxr",
                                                                 "pyxel",
                                                                 "pz2",
                                                                 "pz3",
                                                                 "pza",
                                                                 "pzp",
                                                                 "pzs",
                                                                 "pzz",
                                                                 "qc",
                                                                 "qcc",
                                                                 "qif",
                                                                 "qmg",
                                                                 "qti",
                                                                 "qtif",
                                                                 "qtk",
                                                                 "r3d",
                                                                 "rad",
                                                                 "raf",
                                                                 "ras",
                                                                 "raw",
                                                                 "ray",
                                                                 "rcl",
                                                                 "rcs",
                                                                 "rcu",
                                                                 "rdc",
                                                                 "rdl",
                                                                 "rds",
                                                                 "reality",
                                                                 "rft",
                                                                 "rgb",
                                                                 "rgba",
                                                                 "rgf",
                                                                 "ric",
                                                                 "rif",
                                                                 "riff",
                                                                 "rig",
                                                                 "rix",
                                                                 "rla",
                                                                 "rle",
                                                                 "rli",
                                                                 "rpf",
                                                                 "rri",
                                                                 "rs",
                                                                 "rsb",
                                                                 "rsr",
                                                                 "rtl",
                                                                 "rvg",
                                                                 "rw2",
                                                                 "rwl",
                                                                 "rwz",
                                                                 "s",
                                                                 "s2mv",
                                                                 "s3g",
                                                                 "sai",
                                                                 "sar",
                                                                 "sbp",
                                                                 "sbsar",
                                                                 "sc4model",
                                                                 "scg",
                                                                 "sci",
                                                                 "scn",
                                                                 "scp",
                                                                 "scr",
                                                                 "sct",
                                                                 "scu",
                                                                 "scv",
                                                                 "sda",
                                                                 "sdb",
                                                                 "sdr",
                                                                 "sep",
                                                                 "session",
                                                                 "sfc",
                                                                 "sff",
                                                                 "sfw",
                                                                 "sgd",
                                                                 "sgi",
                                                                 "sgn",
                                                                 "sh3d",
                                                                 "sh3f",
                                                                 "shg",
                                                                 "shp",
                                                                 "si",
                                                                 "sid",
                                                                 "sig",
                                                                 "sim",
                                                                 "sis",
                                                                 "sk1",
                                                                 "sk2",
                                                                 "sketch",
                                                                 "sketchpad",
                                                                 "skitch",
                                                                 "skl",
                                                                 "skm",
                                                                 "skp",
                                                                 "skypeemoticonset",
                                                                 "sld",
                                                                 "slddrt",
                                                                 "sm",
                                                                 "smc",
                                                                 "smd",
                                                                 "smf",
                                                                 "smp",
                                                                 "snagitstamps",
                                                                 "snagstyles",
                                                                 "sob",
                                                                 "spa",
                                                                 "spc",
                                                                 "spe",
                                                                 "sph",
                                                                 "spiff",
                                                                 "spj",
                                                                 "spp",
                                                                 "spr",
                                                                 "sprite",
                                                                 "sprite2",
                                                                 "sprite3",
                                                                 "spu",
                                                                 "sr",
                                                                 "sr2",
                                                                 "srf",
                                                                 "srw",
                                                                 "ssk",
                                                                 "stc",
                                                                 "std",
                                                                 "ste",
                                                                 "step",
                                                                 "stex",
                                                                 "stn",
                                                                 "sto",
                                                                 "stp",
                                                                 "sumo",
                                                                 "sun",
                                                                 "suniff",
                                                                 "sup",
                                                                 "sva",
                                                                 "svf",
                                                                 "svg",
                                                                 "svgz",
                                                                 "svm",
                                                                 "sxd",
                                                                 "t2b",
                                                                 "t2k",
                                                                 "t3d",
                                                                 "taac",
                                                                 "targa",
                                                                 "tb0",
                                                                 "tbn",
                                                                 "tcn",
                                                                 "tddd",
                                                                 "tex",
                                                                 "tex.emz",
                                                                 "texture",
                                                                 "tfc",
                                                                 "tg4",
                                                                 "tga",
                                                                 "tgo",
                                                                 "thing",
                                                                 "thl",
                                                                 "thm",
                                                                 "thumb",
                                                                 "tif",
                                                                 "tiff",
                                                                 "tjp",
                                                                 "tlc",
                                                                 "tm2",
                                                                 "tmd",
                                                                 "tme",
                                                                 "tmo",
                                                                 "tn",
                                                                 "tn1",
                                                                 "tn2",
                                                                 "tn3",
                                                                 "tne",
                                                                 "tny",
                                                                 "tpf",
                                                                 "tpi",
                                                                 "tpl",
                                                                 "tps",
                                                                 "tri",
                                                                 "trif",
                                                                 "truck",
                                                                 "ts1",
                                                                 "tsr",
                                                                 "tub",
                                                                 "tvm",
                                                                 "u",
                                                                 "u3d",
                                                                 "ufo",
                                                                 "ufr",
                                                                 "uga",
                                                                 "ugoira",
                                                                 "ums",
                                                                 "upf",
                                                                 "urt",
                                                                 "usd",
                                                                 "usdz",
                                                                 "usertile-ms",
                                                                 "v",
                                                                 "v3d",
                                                                 "v3o",
                                                                 "v3v",
                                                                 "vac",
                                                                 "vbr",
                                                                 "vda",
                                                                 "vec",
                                                                 "veg",
                                                                 "vert",
                                                                 "vff",
                                                                 "vic",
                                                                 "vicar",
                                                                 "viff",
                                                                 "visual",
                                                                 "visual_processed",
                                                                 "vmd",
                                                                 "vml",
                                                                 "vmo",
                                                                 "vna",
                                                                 "vob",
                                                                 "vox",
                                                                 "vp",
                                                                 "vpd",
                                                                 "vpe",
                                                                 "vrimg",
                                                                 "vrl",
                                                                 "vrphoto",
                                                                 "vs",
                                                                 "vsd",
                                                                 "vsdm",
                                                                 "vsdx",
                                                                 "vsh",
                                                                 "vso",
                                                                 "vss",
                                                                 "vst",
                                                                 "vstm",
                                                                 "vstx",
                                                                 "vtx",
                                                                 "vue",
                                                                 "vvd",
                                                                 "w3d",
                                                                 "wb0",
                                                                 "wb1",
                                                                 "wb2",
                                                                 "wbc",
                                                                 "wbd",
                                                                 "wbm",
                                                                 "wbmp",
                                                                 "wbp",
                                                                 "wbz",
                                                                 "wdp",
                                                                 "webp",
                                                                 "wft",
                                                                 "wi",
                                                                 "wic",
                                                                 "win",
                                                                 "wmf",
                                                                 "wmp",
                                                                 "wmz",
                                                                 "wow",
                                                                 "wpb",
                                                                 "wpe",
                                                                 "wpg",
                                                                 "wpi",
                                                                 "wrl",
                                                                 "wrp",
                                                                 "wrz",
                                                                 "wvl",
                                                                 "x",
                                                                 "x3d",
                                                                 "x3f",
                                                                 "x3g",
                                                                 "xaf",
                                                                 "xar",
                                                                 "xbm",
                                                                 "xcf",
                                                                 "xface",
                                                                 "xmf",
                                                                 "xmm",
                                                                 "xmmap",
                                                                 "xof",
                                                                 "xpm",
                                                                 "xpr",
                                                                 "xr",
                                                                 "xrf",
                                                                 "xsf",
                                                                 "xsi",
                                                                 "xv0",
                                                                 "xwd",
                                                                 "y",
                                                                 "yal",
                                                                 "yaodl",
                                                                 "ydl",
                                                                 "ydr",
                                                                 "ysp",
                                                                 "yuv",
                                                                 "z3d",
                                                                 "zgm",
                                                                 "zif",
                                                                 "zt",
                                                                 "zvi"};

constexpr std::array<std::string_view, 487> cVideoExtensions = {"264",          "3g2",        "3gp",
                                                                "3gp2",         "3gpp",       "3gpp2",
                                                                "3mm",          "3p2",        "60d",
                                                                "890",          "aaf",        "aec",
                                                                "aecap",        "aegraphic",  "aep",
                                                                "aepx",         "aet",        "aetx",
                                                                "ajp",          "ale",        "am",
                                                                "amc",          "amv",        "amx",
                                                                "anm",          "anx",        "aqt",
                                                                "arcut",        "arf",        "asf",
                                                                "asx",          "av",         "av3",
                                                                "avb",          "avc",        "avchd",
                                                                "avd",          "ave",        "avi",
                                                                "avm",          "avp",        "avr",
                                                                "avs",          "avv",        "awlive",
                                                                "axm",          "axv",        "bdm",
                                                                "bdmv",         "bdt2",       "bdt3",
                                                                "bik",          "bik2",       "bin",
                                                                "bk2",          "blz",        "bmc",
                                                                "bmk",          "bnp",        "box",
                                                                "bs4",          "bsf",        "bu",
                                                                "bvr",          "byu",        "cam",
                                                                "camproj",      "camrec",     "camv",
                                                                "cdxl",         "ced",        "cel",
                                                                "cine",         "cip",        "clk",
                                                                "clpi",         "cme",        "cmmp",
                                                                "cmmtpl",       "cmproj",     "cmrec",
                                                                "cmv",          "cpi",        "cpvc",
                                                                "crec",         "cst",        "cx3",
                                                                "d2v",          "d3v",        "dad",
                                                                "dash",         "dat",        "dav",
                                                                "db2",          "dce",        "dck",
                                                                "dcr",          "ddat",       "dif",
                                                                "dir",          "divx",       "dlx",
                                                                "dmb",          "dmsd",       "dmsd3d",
                                                                "dmsm",         "dmsm3d",     "dmss",
                                                                "dmx",          "dnc",        "dpa",
                                                                "dpg",          "drc",        "dream",
                                                                "dsy",          "dv",         "dv4",
                                                                "dv-avi",       "dvdmedia",   "dvr",
                                                                "dvr-ms",       "dvx",        "dxr",
                                                                "dzm",          "dzp",        "dzt",
                                                                "edl",          "evo",        "exo",
                                                                "exp",          "eye",        "eyetv",
                                                                "ezt",          "f4f",        "f4m",
                                                                "f4p",          "f4v",        "fbr",
                                                                "fbz",          "fcarch",     "fcp",
                                                                "fcproject",    "ffd",        "ffm",
                                                                "flc",          "flh",        "fli",
                                                                "flic",         "flv",        "flx",
                                                                "fpdx",         "ftc",        "fvt",
                                                                "g2m",          "g64",        "g64x",
                                                                "gcs",          "gfp",        "gifv",
                                                                "gl",           "gom",        "grasp",
                                                                "gts",          "gvi",        "gvp",
                                                                "gxf",          "h263",       "h264",
                                                                "hdmov",        "hdv",        "hevc",
                                                                "hkm",          "ifo",        "imovielibrary",
                                                                "imoviemobile", "imovieproj", "imovieproject",
                                                                "infovid",      "inp",        "insv",
                                                                "int",          "ircp",       "irf",
                                                                "ism",          "ismc",       "ismclip",
                                                                "ismv",         "iva",        "ivf",
                                                                "ivr",          "ivs",        "izz",
                                                                "izzy",         "jdr",        "jmv",
                                                                "jnr",          "jss",        "jts",
                                                                "jtv",          "jv",         "k3g",
                                                                "kdenlive",     "kmv",        "ktn",
                                                                "lrec",         "lrv",        "lsx",
                                                                "lvf",          "lvix",       "m15",
                                                                "m1pg",         "m1v",        "m21",
                                                                "m2a",          "m2p",        "m2t",
                                                                "m2ts",         "m2v",        "m4e",
                                                                "m4u",          "m4v",        "m75",
                                                                "mani",         "mepx",       "meta",
                                                                "mgv",          "mj2",        "mjp",
                                                                "mjpeg",        "mjpg",       "mk3d",
                                                                "mkv",          "mmv",        "mnv",
                                                                "mob",          "mod",        "modd",
                                                                "moff",         "moi",        "moov",
                                                                "mov",          "movie",      "mp21",
                                                                "mp2v",         "mp4",        "mp4v",
                                                                "mpc",          "mpe",        "mpeg",
                                                                "mpeg1",        "mpeg2",      "mpeg4",
                                                                "mpf",          "mpg",        "mpg2",
                                                                "mpg4",         "mpgindex",   "mpl",
                                                                "mpls",         "mproj",      "mpsub",
                                                                "mpv",          "mpv2",       "mqv",
                                                                "msdvd",        "mse",        "msh",
                                                                "mswmm",        "mt2s",       "mts",
                                                                "mtv",          "mv",         "mvc",
                                                                "mvd",          "mve",        "mvex",
                                                                "mvp",          "mvy",        "mxf",
                                                                "mxv",          "mys",        "n3r",
                                                                "ncor",         "nfv",        "nsv",
                                                                "ntp",          "nut",        "nuv",
                                                                "nvc",          "ogm",        "ogv",
                                                                "ogx",          "orv",        "osp",
                                                                "otrkey",       "pac",        "par",
                                                                "pds",          "pgi",        "photoshow",
                                                                "pic",          "piv",        "pjs",
                                                                "playlist",     "plproj",     "pmf",
                                                                "pmv",          "pns",        "ppj",
                                                                "prel",         "pro",        "pro4dvd",
                                                                "pro5dvd",      "proqc",      "prproj",
                                                                "prtl",         "psb",        "psh",
                                                                "pssd",         "psv",        "pva",
                                                                "pvr",          "pxv",        "pz",
                                                                "qsv",          "qt",         "qtch",
                                                                "qtindex",      "qtl",        "qtm",
                                                                "qtz",          "r3d",        "ravi",
                                                                "rcd",          "rcproject",  "rcrec",
                                                                "rcut",         "rdb",        "rec",
                                                                "rm",           "rmd",        "rmp",
                                                                "rms",          "rmv",        "rmvb",
                                                                "roq",          "rp",         "rsx",
                                                                "rts",          "rum",        "rv",
                                                                "rvid",         "rvl",        "san",
                                                                "sbk",          "sbt",        "sbz",
                                                                "scc",          "scm",        "scn",
                                                                "screenflow",   "sdv",        "sec",
                                                                "sedprj",       "seq",        "ser",
                                                                "sfd",          "sfera",      "sfvidcap",
                                                                "siv",          "smi",        "smil",
                                                                "smk",          "sml",        "smv",
                                                                "snagproj",     "spl",        "sqz",
                                                                "srt",          "ssf",        "stl",
                                                                "str",          "stx",        "svi",
                                                                "swf",          "swi",        "swt",
                                                                "tda3mt",       "tdt",        "theater",
                                                                "thp",          "tid",        "tivo",
                                                                "tix",          "tmv",        "tod",
                                                                "tp",           "tp0",        "tpd",
                                                                "tpr",          "trec",       "trp",
                                                                "ts",           "tsp",        "tsv",
                                                                "ttxt",         "tvlayer",    "tvrecording",
                                                                "tvs",          "tvshow",     "usf",
                                                                "usm",          "v264",       "vbc",
                                                                "vc1",          "vcpf",       "vcr",
                                                                "vcv",          "vdo",        "vdr",
                                                                "vdx",          "veg",        "vem",
                                                                "vep",          "vf",         "vft",
                                                                "vfw",          "vfz",        "vgz",
                                                                "vid",          "video",      "viewlet",
                                                                "viv",          "vivo",       "vix",
                                                                "vlab",         "vmlf",       "vmlt",
                                                                "vob",          "vp3",        "vp5",
                                                                "vp6",          "vp7",        "vpj",
                                                                "vr",           "vro",        "vs4",
                                                                "vse",          "vsh",        "vsp",
                                                                "vsr",          "vtt",        "w32",
                                                                "wcp",          "webm",       "wfsp",
                                                                "wgi",          "wlmp",       "wm",
                                                                "wmd",          "wmmp",       "wmv",
                                                                "wmx",          "wot",        "wp3",
                                                                "wpl",          "wsve",       "wtv",
                                                                "wvm",          "wvx",        "wxp",
                                                                "xej",          "xel",        "xesc",
                                                                "xfl",          "xlmv",       "xml",
                                                                "xmv",          "xvid",       "y4m",
                                                                "yog",          "yuv",        "zeg",
                                                                "zm1",          "zm2",        "zm3",
                                                                "zmv"};

// The lists as sets, built once on first use.
const std::unordered_set<std::string_view>& ExtensionSet(TExtensionList AList)
{
    static const std::array<std::unordered_set<std::string_view>, 6> Sets = [] {
        std::array<std::unordered_set<std::string_view>, 6> Result;
        for (size_t I = 0; I < Result.size(); ++I) {
            const std::span<const std::string_view> Entries = GetExtensionList(static_cast<TExtensionList>(I));
            Result[I].insert(Entries.begin(), Entries.end());
        }
        return Result;
    }();
    return Sets[AList];
}

// Now, as the time stamps of found entries are kept: local time.
TDateTime NowDateTime()
{
    const double Seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ToLocalTime(UnixTimeToDateTime(Seconds));
}

void SetTimeStampsToNow(TFileInfo& AFile)
{
    const TDateTime Now = NowDateTime();
    AFile.TimeStamp.dtCreated = Now;
    AFile.TimeStamp.dtModified = Now;
    AFile.TimeStamp.dtAccessed = Now;
}

// The extension of a name: the text after its last dot, lower-cased; empty without a dot.
std::string ExtensionOf(const std::string& AName)
{
    const size_t Dot = AName.rfind('.');
    if (Dot == std::string::npos)
        return {};
    return LowerCaseAscii(AName.substr(Dot + 1));
}

// Adds the runs of consecutive indexes the predicate picks, ascending.
template <typename TPredicate>
std::vector<TFileIndexRun> CollectRuns(const TFileList& AList, TPredicate APredicate)
{
    std::vector<TFileIndexRun> Runs;
    for (size_t I = 0; I < AList.size(); ++I) {
        if (!APredicate(AList[I]))
            continue;
        const int64_t Index = static_cast<int64_t>(I);
        if (!Runs.empty() && Runs.back().Index + Runs.back().Count == Index)
            ++Runs.back().Count;
        else
            Runs.push_back({Index, 1});
    }
    return Runs;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Extension lists
// ---------------------------------------------------------------------------------------------

std::span<const std::string_view> GetExtensionList(TExtensionList AList)
{
    switch (AList) {
    case elArchive:
        return cArchiveExtensions;
    case elAudio:
        return cAudioExtensions;
    case elDatabase:
        return cDatabaseExtensions;
    case elDocument:
        return cDocumentExtensions;
    case elImage:
        return cImageExtensions;
    case elVideo:
        return cVideoExtensions;
    }
    return {};
}

bool IsInExtensionList(TExtensionList AList, std::string_view AExtension)
try {
    if (AList > elVideo || AExtension.empty())
        return false;
    return ExtensionSet(AList).count(AExtension) != 0;
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Compactions
// ---------------------------------------------------------------------------------------------

TFileCompaction::TFileCompaction(std::vector<TFileIndexRun> ARuns) : FRuns(std::move(ARuns))
{
    int64_t Removed = 0;
    FRemovedBefore.reserve(FRuns.size());
    for (const TFileIndexRun& Run : FRuns) {
        Removed += Run.Count;
        FRemovedBefore.push_back(Removed);
    }
}

int64_t TFileCompaction::Remap(int64_t AOldIndex) const
{
    if (AOldIndex < 0)
        return AOldIndex;
    // The last run that starts at or before the index.
    const auto After = std::upper_bound(FRuns.begin(), FRuns.end(), AOldIndex,
                                        [](int64_t AIndex, const TFileIndexRun& ARun) { return AIndex < ARun.Index; });
    if (After == FRuns.begin())
        return AOldIndex;
    const size_t Run = static_cast<size_t>(After - FRuns.begin()) - 1;
    if (AOldIndex < FRuns[Run].Index + FRuns[Run].Count)
        return -1;
    return AOldIndex - FRemovedBefore[Run];
}

// ---------------------------------------------------------------------------------------------
// The entries
// ---------------------------------------------------------------------------------------------

namespace {

constexpr size_t cLargePage = size_t(2) << 20;

} // namespace

void* AllocateFileChunk(size_t ABytes)
{
    if (ABytes < cLargePage)
        return ::operator new(ABytes);
    // Whole large pages, on a boundary of one: the mapping is made a large page longer and its
    // ends are trimmed.
    const size_t Length = (ABytes + cLargePage - 1) & ~(cLargePage - 1);
    if (Length < ABytes || Length > SIZE_MAX - cLargePage)
        throw std::bad_alloc();
    void* Mapped = mmap(nullptr, Length + cLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Mapped == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t Begin = reinterpret_cast<uintptr_t>(Mapped);
    const uintptr_t Aligned = (Begin + cLargePage - 1) & ~(uintptr_t(cLargePage) - 1);
    if (Aligned > Begin)
        munmap(Mapped, Aligned - Begin);
    if (Aligned + Length < Begin + Length + cLargePage)
        munmap(reinterpret_cast<void*>(Aligned + Length), Begin + cLargePage - Aligned);
    void* Result = reinterpret_cast<void*>(Aligned);
    // Without large pages the mapping serves as it is.
    madvise(Result, Length, MADV_HUGEPAGE);
    return Result;
}

void FreeFileChunk(void* APointer, size_t ABytes) noexcept
{
    if (APointer == nullptr)
        return;
    if (ABytes < cLargePage) {
        ::operator delete(APointer);
        return;
    }
    munmap(APointer, (ABytes + cLargePage - 1) & ~(cLargePage - 1));
}

template <class... TArgs>
TFile& TFileList::Append(TArgs&&... AArgs)
{
    if (FChunks.empty() || FChunks.back().size() >= cChunkSize) {
        TChunk Chunk;
        if (!FChunks.empty())
            Chunk.reserve(cChunkSize);
        FChunks.push_back(std::move(Chunk));
    }
    try {
        FChunks.back().emplace_back(std::forward<TArgs>(AArgs)...);
    } catch (...) {
        if (FChunks.back().empty())
            FChunks.pop_back();
        throw;
    }
    ++FSize;
    return FChunks.back().back();
}

TFile& TFileList::push_back(TFile AFile)
{
    return Append(std::move(AFile));
}

TFile& TFileList::emplace_back(int64_t AParentCluster, const TFileInfo& AFileInfo)
{
    return Append(TFile{AParentCluster, AFileInfo});
}

TFile& TFileList::emplace_back(int64_t AParentCluster, TFileInfo&& AFileInfo)
{
    // Made in its place and then given the details: no entry is moved twice.
    TFile& Added = Append();
    Added.ParentCluster = AParentCluster;
    Added.FileInfo = std::move(AFileInfo);
    return Added;
}

void TFileList::pop_back()
{
    if (FSize == 0)
        return;
    FChunks.back().pop_back();
    --FSize;
    if (FChunks.back().empty())
        FChunks.pop_back();
}

void TFileList::Remove(const std::vector<TFileIndexRun>& ARuns)
{
    // Only runs that are ascending, apart and inside the list are removed.
    int64_t Previous = 0;
    for (const TFileIndexRun& Run : ARuns) {
        if (Run.Index < Previous || Run.Count <= 0 || Run.Index > static_cast<int64_t>(FSize) - Run.Count)
            return;
        Previous = Run.Index + Run.Count;
    }
    if (ARuns.empty())
        return;
    size_t Write = static_cast<size_t>(ARuns.front().Index);
    size_t Read = Write;
    size_t Next = 0;
    while (Read < FSize) {
        if (Next < ARuns.size() && Read == static_cast<size_t>(ARuns[Next].Index)) {
            Read += static_cast<size_t>(ARuns[Next].Count);
            ++Next;
            continue;
        }
        (*this)[Write++] = std::move((*this)[Read++]);
    }
    const size_t Chunks = (Write + cChunkSize - 1) >> cChunkShift;
    FChunks.resize(Chunks);
    if (Chunks > 0)
        FChunks.back().resize(Write - ((Chunks - 1) << cChunkShift));
    FSize = Write;
}

void TFileList::clear()
{
    FChunks.clear();
    FSize = 0;
}

// ---------------------------------------------------------------------------------------------
// The found-file list
// ---------------------------------------------------------------------------------------------

int32_t TFiles::AddCompactedHandler(TFilesCompactedEvent AHandler)
try {
    TEngineWriteLock Lock;
    const int32_t Handle = FNextHandle++;
    FCompactedHandlers[Handle] = std::move(AHandler);
    return Handle;
} catch (...) {
    return 0;
}

void TFiles::RemoveCompactedHandler(int32_t AHandle)
try {
    TEngineWriteLock Lock;
    FCompactedHandlers.erase(AHandle);
} catch (...) {
}

int32_t TFiles::Add(const TFileInfo& AFileInfo, int64_t ParentCluster, bool& RamFull, bool CanIncFoundCount)
{
    return AddEntry(AFileInfo, nullptr, ParentCluster, RamFull, CanIncFoundCount);
}

int32_t TFiles::Add(TFileInfo&& AFileInfo, int64_t ParentCluster, bool& RamFull, bool CanIncFoundCount)
{
    return AddEntry(AFileInfo, &AFileInfo, ParentCluster, RamFull, CanIncFoundCount);
}

int32_t TFiles::Add(TFileInfo&& AFileInfo, int64_t ParentCluster, bool CanIncFoundCount)
{
    bool RamFull = false;
    return AddEntry(AFileInfo, &AFileInfo, ParentCluster, RamFull, CanIncFoundCount);
}

int32_t TFiles::AddUnlisted(TFileInfo&& AFileInfo, int64_t ParentCluster, bool CanIncFoundCount)
{
    bool RamFull = false;
    return AddEntry(AFileInfo, &AFileInfo, ParentCluster, RamFull, CanIncFoundCount, AFileInfo.DataStartingSector >= 0);
}

// AMovable, when given, is AFileInfo itself, and the entry takes its contents over. Without
// ALookUpEqual the caller knows that no equal entry is listed.
int32_t TFiles::AddEntry(const TFileInfo& AFileInfo, TFileInfo* AMovable, int64_t ParentCluster, bool& RamFull,
                         bool CanIncFoundCount, bool ALookUpEqual)
{
    RamFull = false;
    try {
        // A folder cannot contain itself.
        if (AFileInfo.blnFolder && AFileInfo.FirstCluster == ParentCluster)
            return -1;
        if (OnCanBeAdded && !OnCanBeAdded(AFileInfo))
            return -1;
        TEngineWriteLock Lock;
        // Every entry belongs to a drive of the list.
        if (Drives == nullptr || Drives->IsWrongNumber(AFileInfo.aDriveNumber))
            return -1;
        if (ALookUpEqual && IsFullPartRecAnalyse()) {
            const int32_t Existing = GetAddedNumber(AFileInfo, ParentCluster);
            if (Existing >= 0)
                return Existing;
        }
        if (List.size() >= static_cast<size_t>(INT32_MAX))
            return -1;

        RamFull = true;
        try {
            // The entry is made in its place: a found file costs one copy of its details.
            if (AMovable != nullptr)
                List.emplace_back(ParentCluster, std::move(*AMovable));
            else
                List.emplace_back(ParentCluster, AFileInfo);
        } catch (const std::bad_alloc&) {
            // A found file the list cannot hold: the analysis is not complete.
            NoteAnalyseFailure();
            return -1;
        }
        RamFull = false;
        const int32_t Index = static_cast<int32_t>(List.size() - 1);
        TFileInfo& Info = List.back().FileInfo;
        Info.DefaultSize = Info.aSize;
        if (Info.blnFolder && Info.IconIndex < 0)
            Info.IconIndex = Info.blnDeleted ? StandardIcons.FolderDeleted : StandardIcons.FolderNormal;
        const TFileInfo& Added = Info;

        // The drive's bookkeeping; an entry that cannot be indexed does not stay.
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(Added.aDriveNumber)];
        bool FolderListed = false;
        try {
            if (Added.blnFolder) {
                Drive.FileFirstClusters.push_back(Added.FirstCluster);
                FolderListed = true;
            }
            // The drive's index of found files (the work of TDrives::AddParentCluster, which
            // would hide a failure to grow).
            Drive.ParentClusters[ParentCluster].push_back(Index);
        } catch (...) {
            if (FolderListed)
                Drive.FileFirstClusters.pop_back();
            List.pop_back();
            NoteAnalyseFailure();
            return -1;
        }

        if (OnAdded)
            OnAdded(Index);
        if (CanIncFoundCount) {
            ++FoundCount;
            if (Added.blnFolder && Folders.IncFoundCount)
                Folders.IncFoundCount();
        }
        if (Added.aDeepAnalyse && Added.blnFolder && Folders.AddDeep)
            Folders.AddDeep(Index);
        return Index;
    } catch (...) {
        NoteAnalyseFailure();
        return -1;
    }
}

int32_t TFiles::Add(const TFileInfo& AFileInfo, int64_t ParentCluster, bool CanIncFoundCount)
{
    bool RamFull = false;
    return Add(AFileInfo, ParentCluster, RamFull, CanIncFoundCount);
}

void TFiles::AddDeepAnalyseDir(int32_t ADriveNumber, bool CanAddNil)
try {
    bool Exists = false;
    if (Folders.HasDeepAnalyseDir) {
        Exists = Folders.HasDeepAnalyseDir(ADriveNumber);
    } else {
        TEngineReadLock Lock;
        for (const TFile& Entry : List) {
            if (Entry.FileInfo.aDriveNumber == ADriveNumber && Entry.FileInfo.blnFolder &&
                Entry.FileInfo.FirstCluster == cDeepAnalyseCluster) {
                Exists = true;
                break;
            }
        }
    }
    if (Exists)
        return;
    TFileInfo Folder;
    ClearInfo(Folder, ADriveNumber);
    Folder.blnFolder = true;
    Folder.FirstCluster = cDeepAnalyseCluster;
    Folder.aDeepAnalyse = true;
    Folder.strName = Lang::e_General[18];
    Folder.IconIndex = StandardIcons.DeepAnalyse;
    SetTimeStampsToNow(Folder);
    const int32_t Index = Add(Folder, cRootCluster, false);
    if (Index >= 0 && Folders.DeepAnalyseDirAdded)
        Folders.DeepAnalyseDirAdded(Index, CanAddNil);
} catch (...) {
    NoteAnalyseFailure();
}

void TFiles::AddLostAndFoundDir(int32_t ADriveNumber)
try {
    TFileInfo Folder;
    ClearInfo(Folder, ADriveNumber);
    Folder.blnFolder = true;
    Folder.blnDeleted = true;
    Folder.FirstCluster = cLostAndFoundCluster;
    Folder.strName = Lang::e_General[17];
    SetTimeStampsToNow(Folder);
    Add(Folder, cRootCluster, false);
} catch (...) {
    NoteAnalyseFailure();
}

void TFiles::ClearInfo(TFileInfo& AFile, int32_t ADriveNumber)
{
    AFile = TFileInfo();
    AFile.aDriveNumber = ADriveNumber;
}

bool TFiles::IsAdded(const TFileInfo& AFileInfo, int64_t AParentCluster) const
{
    return GetAddedNumber(AFileInfo, AParentCluster) >= 0;
}

int32_t TFiles::GetAddedNumber(const TFileInfo& AFileInfo, int64_t AParentCluster) const
{
    const int64_t Found =
        FindListed(AFileInfo.aDriveNumber, AParentCluster, AFileInfo.strName, [&AFileInfo](const TFileInfo& AListed) {
            const bool SameData =
                AListed.FirstCluster == AFileInfo.FirstCluster ||
                (AFileInfo.DataStartingSector >= 0 && AFileInfo.DataStartingSector == AListed.DataStartingSector);
            return SameData && AListed.blnFolder == AFileInfo.blnFolder;
        });
    return static_cast<int32_t>(Found);
}

namespace {

uint64_t ListedNameKey(int32_t AList, std::string_view AName)
{
    uint64_t Key = static_cast<uint64_t>(std::hash<std::string_view>()(AName));
    Key ^= (static_cast<uint64_t>(AList) + 1) * 0x9E3779B97F4A7C15ULL;
    Key ^= Key >> 29;
    Key *= 0xBF58476D1CE4E5B9ULL;
    Key ^= Key >> 32;
    // 0 marks a free slot.
    return Key == 0 ? 1 : Key;
}

} // namespace

void TFiles::ListedNamesChanged() const
{
    FListedNames = TListedNames();
}

int64_t TFiles::FindListed(int32_t ADriveNumber, int64_t AParentCluster, std::string_view AName,
                           const std::function<bool(const TFileInfo& AListed)>& AAccept) const
try {
    TEngineReadLock Lock;
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return -1;
    const TParentClusters& Index = Drives->List[static_cast<size_t>(ADriveNumber)].ParentClusters;
    const auto Entry = Index.find(AParentCluster);
    if (Entry == Index.end())
        return -1;
    const TParentFiles& Source = Entry->second;
    const auto Matches = [&](int64_t AFileIndex) {
        if (IsWrongNumber(AFileIndex))
            return false;
        const TFileInfo& Listed = List[static_cast<size_t>(AFileIndex)].FileInfo;
        return Listed.strName == AName && AAccept(Listed);
    };
    const auto Scan = [&]() -> int64_t {
        for (const int64_t FileIndex : Source) {
            if (Matches(FileIndex))
                return FileIndex;
        }
        return -1;
    };
    // Other threads only read: the lookups are kept by the engine's thread, which alone changes
    // the lists.
    if (!IsEngineThread() || Source.size() < 8)
        return Scan();
    try {
        // Passed by reference: a function object of the whole lambda would be allocated per lookup.
        return FindListedByName(ADriveNumber, AParentCluster, Source, AName, std::cref(Matches));
    } catch (...) {
        ListedNamesChanged();
        return Scan();
    }
} catch (...) {
    return -1;
}

int64_t TFiles::FindListedByName(int32_t ADriveNumber, int64_t AParentCluster, const TParentFiles& Source,
                                 std::string_view AName, const std::function<bool(int64_t AFileIndex)>& Matches) const
{
    const auto Scan = [&]() -> int64_t {
        for (const int64_t FileIndex : Source) {
            if (Matches(FileIndex))
                return FileIndex;
        }
        return -1;
    };

    TListedNames& Names = FListedNames;
    const TListedNames::TListKey ListKey{ADriveNumber, AParentCluster};
    // The list asked about last is mostly asked about again (the items of one folder).
    int32_t ListNumber = -1;
    if (Names.LastList >= 0 && Names.LastKey == ListKey) {
        ListNumber = Names.LastList;
    } else {
        const auto Known = Names.ListOf.find(ListKey);
        if (Known != Names.ListOf.end())
            ListNumber = Known->second;
    }
    if (ListNumber >= 0) {
        const TListedNames::TParentList& Taken = Names.Lists[static_cast<size_t>(ListNumber)];
        // Anything but growth at the end is a change these lookups cannot follow.
        if (Taken.Source != &Source || Taken.Taken > Source.size() ||
            (Taken.Taken > 0 && (Source.front() != Taken.First || Source[Taken.Taken - 1] != Taken.Last))) {
            ListedNamesChanged();
            ListNumber = -1;
        }
    }
    if (ListNumber < 0) {
        if (Names.Lists.size() >= static_cast<size_t>(INT32_MAX))
            return Scan();
        ListNumber = static_cast<int32_t>(Names.Lists.size());
        Names.ListOf.emplace(ListKey, ListNumber);
        Names.Lists.emplace_back().Source = &Source;
    }
    Names.LastKey = ListKey;
    Names.LastList = ListNumber;
    TListedNames::TParentList& Taken = Names.Lists[static_cast<size_t>(ListNumber)];
    if (Taken.Linear)
        return Scan();

    const auto Insert = [&Names](uint64_t AKey, int32_t AFileIndex) {
        if ((Names.Used + 1) * 2 > Names.Slots.size()) {
            std::vector<TListedNames::TSlot> Old(std::max<size_t>(1024, Names.Slots.size() * 2));
            Old.swap(Names.Slots);
            const size_t Mask = Names.Slots.size() - 1;
            for (const TListedNames::TSlot& Slot : Old) {
                if (Slot.Key == 0)
                    continue;
                size_t At = Slot.Key & Mask;
                while (Names.Slots[At].Key != 0)
                    At = (At + 1) & Mask;
                Names.Slots[At] = Slot;
            }
        }
        const size_t Mask = Names.Slots.size() - 1;
        size_t At = AKey & Mask;
        while (Names.Slots[At].Key != 0 && Names.Slots[At].Key != AKey)
            At = (At + 1) & Mask;
        TListedNames::TSlot& Slot = Names.Slots[At];
        if (Slot.Key == 0) {
            Slot.Key = AKey;
            ++Names.Used;
        }
        Names.Previous[static_cast<size_t>(AFileIndex)] = Slot.Newest;
        Slot.Newest = AFileIndex;
    };
    // The entries added to the list since it was last asked about.
    for (; Taken.Taken < Source.size(); ++Taken.Taken) {
        const int64_t FileIndex = Source[Taken.Taken];
        if (IsWrongNumber(FileIndex) || FileIndex >= INT32_MAX) {
            Taken.Linear = true;
            return Scan();
        }
        const size_t At = static_cast<size_t>(FileIndex);
        if (Names.ListOfFile.size() <= At) {
            // Grown ahead of the list, which mostly grows one entry at a time.
            const size_t Size = std::max({List.size(), At + 1, Names.ListOfFile.size() * 2});
            Names.ListOfFile.resize(Size, -1);
            Names.Previous.resize(Size, -1);
        }
        if (Names.ListOfFile[At] >= 0) {
            Taken.Linear = true;
            return Scan();
        }
        Names.ListOfFile[At] = ListNumber;
        Insert(ListedNameKey(ListNumber, List[At].FileInfo.strName), static_cast<int32_t>(FileIndex));
        if (Taken.Taken == 0)
            Taken.First = FileIndex;
        Taken.Last = FileIndex;
    }

    // The chain runs from the last entry taken in to the first: the first of the list that
    // matches is the last one met.
    if (Names.Slots.empty())
        return -1;
    const uint64_t Key = ListedNameKey(ListNumber, AName);
    const size_t Mask = Names.Slots.size() - 1;
    size_t At = Key & Mask;
    while (Names.Slots[At].Key != 0 && Names.Slots[At].Key != Key)
        At = (At + 1) & Mask;
    int64_t Result = -1;
    for (int32_t FileIndex = Names.Slots[At].Key == 0 ? -1 : Names.Slots[At].Newest; FileIndex >= 0;
         FileIndex = Names.Previous[static_cast<size_t>(FileIndex)]) {
        if (Names.ListOfFile[static_cast<size_t>(FileIndex)] == ListNumber && Matches(FileIndex))
            Result = FileIndex;
    }
    return Result;
}

void TFiles::DoBeforeAnalyse(int32_t ADriveNumber)
try {
    TEngineWriteLock Lock;
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    Drives->List[static_cast<size_t>(ADriveNumber)].FileFirstClusters = {cRootCluster, cSystemDataCluster};
} catch (...) {
    NoteAnalyseFailure();
}

void TFiles::ClearLostState(int32_t ADriveNumber)
{
    LostAndFoundNumbers.clear();
    TEngineWriteLock Lock;
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber))
        Drives->List[static_cast<size_t>(ADriveNumber)].FileFirstClusters.clear();
}

void TFiles::DoAfterAnalyse(int32_t ADriveNumber, bool AShowProgress)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    {
        TEngineWriteLock Lock;
        for (TFile& Entry : List) {
            if (Entry.FileInfo.aDriveNumber == ADriveNumber && IsRecycleBin(Entry, cRootCluster))
                Entry.FileInfo.IconIndex = StandardIcons.RecycleBin;
        }
    }
    LostAndFoundNumbers.clear();
    // The lookups by name served the analysis; their memory goes with it.
    ListedNamesChanged();

    if (ContinueAnalyse) {
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
        const std::vector<int64_t> Parents = Drives->GetFoundPosParentClusters(&Drive);
        // The parents are compared with the drive's found folders through a sorted copy: the
        // result is that of comparing each with each, which the progress display still measures.
        std::vector<int64_t> FolderClusters = Drive.FileFirstClusters;
        if (!Parents.empty() && static_cast<double>(Parents.size()) * static_cast<double>(FolderClusters.size()) <
                                    cLostFolderProgressComparisons)
            AShowProgress = false;
        if (AShowProgress) {
            if (OnFileListBuilding) {
                OnFileListBuilding();
                ProcessMessages(true);
                if (!ContinueAnalyse) {
                    ClearLostState(ADriveNumber);
                    return;
                }
            }
            DoAnalyseProgressChanged(0);
        }
        std::sort(FolderClusters.begin(), FolderClusters.end());
        std::set<int64_t> Lost;
        for (size_t K = 0; K < Parents.size(); ++K) {
            AddLostParent(ADriveNumber, Parents[K], FolderClusters, Lost);
            if (K % cLostFolderPumpInterval == 0) {
                if (AShowProgress)
                    DoAnalyseProgressChanged(static_cast<double>(K + 1) / static_cast<double>(Parents.size()));
                ProcessMessages();
                if (!ContinueAnalyse)
                    break;
            }
        }
        if (AShowProgress && ContinueAnalyse)
            DoAnalyseProgressChanged(1);
    }
    AddLostFolders(ADriveNumber);
    ClearLostState(ADriveNumber);
} catch (...) {
    // Files whose folders were not found may be left out of the tree: the listing is not complete.
    NoteAnalyseFailure();
}

void TFiles::AddLostParent(int32_t, int64_t ANumber, const std::vector<int64_t>& ASortedFolders,
                           std::set<int64_t>& ALost)
{
    if (ANumber == cUnselectedCluster || std::binary_search(ASortedFolders.begin(), ASortedFolders.end(), ANumber) ||
        ALost.count(ANumber) != 0)
        return;
    LostAndFoundNumbers.push_back(ANumber);
    ALost.insert(ANumber);
}

void TFiles::AddLostFolders(int32_t ADriveNumber)
{
    if (LostAndFoundNumbers.empty())
        return;
    AddLostAndFoundDir(ADriveNumber);
    for (const int64_t Number : LostAndFoundNumbers) {
        TFileInfo Folder;
        ClearInfo(Folder, ADriveNumber);
        Folder.blnFolder = true;
        Folder.blnDeleted = true;
        Folder.FirstCluster = Number;
        SetTimeStampsToNow(Folder);
        Folder.strName = GetLostFolderName(ADriveNumber, Number, true);
        Add(Folder, cLostAndFoundCluster, false);
    }
}

std::string TFiles::GetLostFolderName(int32_t ADriveNumber, int64_t AFolderNumber, bool AIsFolder) const
try {
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber)) {
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
        if (Drive.FileSystem == fsZFS || Drive.FileSystem == fsVMFS) {
            const TReaderHooks& Hooks = Drives->ReaderHooks[Drive.FileSystem];
            if (Hooks.GetLostAndFoundName)
                return Hooks.GetLostAndFoundName(&Drive, AFolderNumber, AIsFolder);
        }
    }
    return FormatText(Lang::e_General[8], {std::to_string(AFolderNumber)});
} catch (...) {
    return {};
}

void TFiles::RemoveRuns(std::vector<TFileIndexRun> ARuns)
{
    if (ARuns.empty())
        return;
    const TFileCompaction Compaction(std::move(ARuns));
    ListedNamesChanged();
    List.Remove(Compaction.Runs());
    if (Drives != nullptr)
        Drives->RemapParentClusters(Compaction);
    // A handler may end its subscription while it is told.
    const std::map<int32_t, TFilesCompactedEvent> Handlers = FCompactedHandlers;
    for (const auto& [Handle, Handler] : Handlers) {
        if (Handler)
            Handler(Compaction);
    }
}

void TFiles::Clear(int32_t ADriveNumber, bool ADeleteDrive)
try {
    TEngineWriteLock Lock;
    if (OnBeforeCleared)
        OnBeforeCleared(ADriveNumber, ADeleteDrive);
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber)) {
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
        Drive.Analysed = aiNone;
        Drive.FullAnalysed = aiNone;
        Drives->ClearParentClusters(&Drive);
    }
    if (Folders.DeleteDriveNodes)
        Folders.DeleteDriveNodes(ADriveNumber, ADeleteDrive);
    // Entries of parent -1 (the folder model's pseudo entries) survive a clear of the drive's
    // files. With the drive deleted, every drive number above it goes one down, the inner drive of
    // a signature-search file too, and one that named the deleted drive names none.
    std::vector<TFileIndexRun> Runs = CollectRuns(List, [ADriveNumber, ADeleteDrive](const TFile& AEntry) {
        return AEntry.FileInfo.aDriveNumber == ADriveNumber &&
               (ADeleteDrive || AEntry.ParentCluster != cPseudoEntryParent);
    });
    if (ADeleteDrive) {
        for (TFile& Entry : List) {
            TFileInfo& Info = Entry.FileInfo;
            if (Info.aDriveNumber > ADriveNumber)
                --Info.aDriveNumber;
            if (Info.InnerDriveNumber == ADriveNumber)
                Info.InnerDriveNumber = -1;
            else if (Info.InnerDriveNumber > ADriveNumber)
                --Info.InnerDriveNumber;
        }
    }
    RemoveRuns(std::move(Runs));
    if (Drives != nullptr && Drives->Current == ADriveNumber && OnRefreshFileList)
        OnRefreshFileList();
} catch (...) {
}

void TFiles::ClearDeep(int32_t ADriveNumber)
try {
    TEngineWriteLock Lock;
    if (OnBeforeDeepCleared)
        OnBeforeDeepCleared(ADriveNumber);
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber))
        Drives->List[static_cast<size_t>(ADriveNumber)].FullAnalysed = aiNone;
    if (Folders.DeleteDeepNodes)
        Folders.DeleteDeepNodes(ADriveNumber);
    RemoveRuns(CollectRuns(List, [ADriveNumber](const TFile& AEntry) {
        return AEntry.FileInfo.aDriveNumber == ADriveNumber && AEntry.FileInfo.aDeepAnalyse &&
               AEntry.FileInfo.FirstCluster != cDeepAnalyseCluster;
    }));
    if (Drives != nullptr && Drives->Current == ADriveNumber && OnRefreshFileList)
        OnRefreshFileList();
} catch (...) {
}

void TFiles::DeleteFiles(int64_t Index, int64_t Count)
try {
    TEngineWriteLock Lock;
    if (Count <= 0 || Index < 0 || IsWrongNumber(Index + Count - 1))
        return;
    RemoveRuns({{Index, Count}});
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// Questions
// ---------------------------------------------------------------------------------------------

bool TFiles::IsWrongNumber(int64_t AFileNumber) const
{
    return AFileNumber < 0 || AFileNumber >= static_cast<int64_t>(List.size());
}

bool TFiles::IsRootDir(int64_t AFileNumber) const
try {
    TEngineReadLock Lock;
    return !IsWrongNumber(AFileNumber) && IsRootDir(List[static_cast<size_t>(AFileNumber)]);
} catch (...) {
    return false;
}

bool TFiles::IsRootDir(const TFile& AFile) const
{
    return AFile.FileInfo.FirstCluster == cRootCluster;
}

bool TFiles::IsLostAndFound(int64_t AFileNumber) const
try {
    TEngineReadLock Lock;
    return !IsWrongNumber(AFileNumber) && IsLostAndFound(List[static_cast<size_t>(AFileNumber)]);
} catch (...) {
    return false;
}

bool TFiles::IsLostAndFound(const TFile& AFile) const
{
    return AFile.FileInfo.FirstCluster == cLostAndFoundCluster;
}

bool TFiles::IsDeepAnalyse(int64_t AFileNumber) const
try {
    TEngineReadLock Lock;
    return !IsWrongNumber(AFileNumber) && IsDeepAnalyse(List[static_cast<size_t>(AFileNumber)]);
} catch (...) {
    return false;
}

bool TFiles::IsDeepAnalyse(const TFile& AFile) const
{
    return AFile.FileInfo.FirstCluster == cDeepAnalyseCluster;
}

bool TFiles::IsUnselected(int64_t AFileNumber) const
try {
    TEngineReadLock Lock;
    return !IsWrongNumber(AFileNumber) && IsUnselected(List[static_cast<size_t>(AFileNumber)]);
} catch (...) {
    return false;
}

bool TFiles::IsUnselected(const TFile& AFile) const
{
    return AFile.FileInfo.FirstCluster == cUnselectedCluster;
}

bool TFiles::IsFontBold(int64_t AFileNumber) const
{
    return IsDeepAnalyse(AFileNumber) || IsLostAndFound(AFileNumber);
}

bool TFiles::IsCustomFolder(int64_t AFileNumber) const
{
    return GetCustomFolder(AFileNumber) >= 0;
}

int32_t TFiles::GetCustomFolder(int64_t AFileNumber) const
try {
    if (IsWrongNumber(AFileNumber) || !Folders.GetCustomFolder)
        return -1;
    return Folders.GetCustomFolder(AFileNumber);
} catch (...) {
    return -1;
}

bool TFiles::IsRecycleBin(const TFile& AFile, int64_t ParentCluster) const
try {
    if (!AFile.FileInfo.blnFolder || AFile.ParentCluster != ParentCluster)
        return false;
    const std::string Name = UpperCaseAscii(AFile.FileInfo.strName);
    // A deleted FAT entry shows the first letter of its name as "?".
    return Name == "$RECYCLE.BIN" || Name == "RECYCLER" || Name == "?ECYCLER" || Name == ".TRASHES" ||
           Name.rfind(".TRASH-", 0) == 0;
} catch (...) {
    return false;
}

bool TFiles::IsFiltered(int64_t AFileNumber, bool AParentDeleted, const TFileFilter& AFilter) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(AFileNumber))
        return false;
    if (IsCustomFolder(AFileNumber))
        return true;
    const TFileInfo& Info = List[static_cast<size_t>(AFileNumber)].FileInfo;
    bool Result = false;
    if (AParentDeleted || Info.blnDeleted)
        Result = AFilter.Deleted;
    else if (Info.blnFolder)
        Result = AFilter.Existing || AFilter.Deleted;
    else
        Result = AFilter.Existing;
    // Folders pass the kind switches untouched.
    if (Result && !AFilter.AllFiles && !Info.blnFolder) {
        const std::string Extension = ExtensionOf(Info.strName);
        Result = (AFilter.Archive && IsInExtensionList(elArchive, Extension)) ||
                 (AFilter.Audio && IsInExtensionList(elAudio, Extension)) ||
                 (AFilter.Database && IsInExtensionList(elDatabase, Extension)) ||
                 (AFilter.Document && IsInExtensionList(elDocument, Extension)) ||
                 (AFilter.Image && IsInExtensionList(elImage, Extension)) ||
                 (AFilter.Video && IsInExtensionList(elVideo, Extension));
    }
    return Result;
} catch (...) {
    return false;
}

bool TFiles::IsFiltered(bool AFileDeleted, bool AParentDeleted, bool AShowExisting, bool AShowDeleted)
{
    return (AFileDeleted || AParentDeleted) ? AShowDeleted : AShowExisting;
}

int64_t TFiles::GetSizeOnDisk(const TFile& AFile) const
try {
    const TFileInfo& Info = AFile.FileInfo;
    if (Drives == nullptr)
        return Info.aSize;
    if (Info.aDeepAnalyse) {
        const TReaderHooks& Hooks = Drives->SignatureSearchHooks;
        return Hooks.GetSizeOnDisk ? Hooks.GetSizeOnDisk(AFile) : Info.aSize;
    }
    TEngineReadLock Lock;
    if (Drives->IsWrongNumber(Info.aDriveNumber))
        return Info.aSize;
    const TFileSystem FileSystem = Drives->List[static_cast<size_t>(Info.aDriveNumber)].FileSystem;
    if (FileSystem == fsUnknown || FileSystem >= cFileSystemCount)
        return Info.aSize;
    const TReaderHooks& Hooks = Drives->ReaderHooks[FileSystem];
    return Hooks.GetSizeOnDisk ? Hooks.GetSizeOnDisk(AFile) : Info.aSize;
} catch (...) {
    return AFile.FileInfo.aSize;
}

std::string TFiles::GetSizeInKB(int64_t AFileNumber) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(AFileNumber))
        return {};
    const TFileInfo& Info = List[static_cast<size_t>(AFileNumber)].FileInfo;
    if (Info.blnFolder)
        return {};
    const std::string Number = TrimText(FormatFloatNumber(static_cast<double>(Info.aSize) / 1024.0, 15, 0, true));
    return Number + " " + Lang::e_General[1];
} catch (...) {
    return {};
}

std::vector<std::string> TFiles::GetProperties(const TFile& AFile) const
try {
    const TAtributes& Atributes = AFile.FileInfo.Atributes;
    const std::pair<bool, int32_t> Properties[] = {
        {Atributes.blnReadOnly, 5}, {Atributes.blnHidden, 6},     {Atributes.blnSystem, 7},
        {Atributes.blnArchive, 8},  {Atributes.blnCompressed, 9}, {Atributes.blnEncrypted, 10},
    };
    std::vector<std::string> Result;
    for (const auto& [Set, Text] : Properties) {
        if (Set)
            Result.push_back(Lang::e_Files[Text]);
    }
    return Result;
} catch (...) {
    return {};
}

std::string TFiles::GetPropertiesText(const TFile& AFile) const
try {
    std::string Result;
    for (const std::string& Property : GetProperties(AFile)) {
        if (!Result.empty())
            Result += ", ";
        Result += Property;
    }
    return Result;
} catch (...) {
    return {};
}

std::string TFiles::GetMountPath(const TFile& AFile) const
try {
    const TFileInfo& Info = AFile.FileInfo;
    // Only icon indexes up to 255 are compared.
    if (!Info.blnFolder || Info.IconIndex < 0 || Info.IconIndex > 255 ||
        (Info.IconIndex != StandardIcons.DiskNormal && Info.IconIndex != StandardIcons.DiskDeleted))
        return {};
    TEngineReadLock Lock;
    if (Drives == nullptr || Drives->IsWrongNumber(Info.aDriveNumber) ||
        Drives->List[static_cast<size_t>(Info.aDriveNumber)].FileSystem != fsVMFS)
        return {};
    const TReaderHooks& Hooks = Drives->ReaderHooks[fsVMFS];
    return Hooks.GetDatastoreUUID ? Hooks.GetDatastoreUUID(AFile) : std::string();
} catch (...) {
    return {};
}

int32_t TFiles::RightName(const std::string& AFileName)
try {
    for (const char Character : cWrongNameCharacters) {
        const size_t Position = AFileName.find(Character);
        if (Position != std::string::npos)
            return static_cast<int32_t>(Utf8Length(AFileName.substr(0, Position))) + 1;
    }
    return 0;
} catch (...) {
    return 0;
}

void TFiles::UpdateIcon(TFileInfo& AFile) const
try {
    if (AFile.blnFolder) {
        if (AFile.IconIndex < 0)
            AFile.IconIndex = AFile.blnDeleted ? StandardIcons.FolderDeleted : StandardIcons.FolderNormal;
        return;
    }
    const int32_t Icon = OnGetFileIcon ? OnGetFileIcon(AFile.strName, AFile.blnDeleted) : -1;
    if (Icon >= 0)
        AFile.IconIndex = Icon;
    else if (AFile.IconIndex < 0)
        AFile.IconIndex = AFile.blnDeleted ? StandardIcons.FileDeleted : StandardIcons.FileNormal;
} catch (...) {
}

void TFiles::UpdateIcon(int64_t AFileNumber)
try {
    TEngineWriteLock Lock;
    if (!IsWrongNumber(AFileNumber))
        UpdateIcon(List[static_cast<size_t>(AFileNumber)].FileInfo);
} catch (...) {
}

void TFiles::UpdateLanguage()
try {
    TEngineWriteLock Lock;
    ListedNamesChanged();
    for (TFile& Entry : List) {
        TFileInfo& Info = Entry.FileInfo;
        if (Info.FirstCluster == cSystemDataCluster)
            Info.strName = "$ " + Lang::e_General[19];
        else if (Info.FirstCluster == cLostAndFoundCluster)
            Info.strName = Lang::e_General[17];
        else if (Info.FirstCluster == cDeepAnalyseCluster)
            Info.strName = Lang::e_General[18];
        else if (Entry.ParentCluster == cLostAndFoundCluster)
            Info.strName = GetLostFolderName(Info.aDriveNumber, Info.FirstCluster, Info.blnFolder);
    }
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// The folder model
// ---------------------------------------------------------------------------------------------

TFolders* Folders = nullptr;

namespace {

// Lets pending messages run, unless a change of the engine's lists is under way on this thread.
void PumpMessages()
{
    if (!IsEngineWriteLocked())
        ProcessMessages();
}

const TFile* FileAt(int64_t AFileNumber)
{
    if (Files == nullptr || Files->IsWrongNumber(AFileNumber))
        return nullptr;
    return &Files->List[static_cast<size_t>(AFileNumber)];
}

TFile* MutableFileAt(int64_t AFileNumber)
{
    if (Files == nullptr || Files->IsWrongNumber(AFileNumber))
        return nullptr;
    return &Files->List[static_cast<size_t>(AFileNumber)];
}

bool IsValidDrive(int32_t ADriveNumber)
{
    return Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber);
}

int32_t StandardIcon(TIconType AType)
{
    if (TIconLookup* Lookup = GetIconLookup()) {
        const int32_t Index = Lookup->GetStandardIcon(AType, false);
        if (Index >= 0)
            return Index;
    }
    return AType == itFolder ? StandardIcons.FolderNormal : StandardIcons.DiskNormal;
}

std::vector<std::string> SplitPathText(const std::string& APath)
{
    std::vector<std::string> Result;
    size_t Start = 0;
    for (;;) {
        const size_t End = APath.find(cPathDelimiter, Start);
        Result.push_back(APath.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
        if (End == std::string::npos)
            return Result;
        Start = End + 1;
    }
}

// The last component of a path, without trailing delimiters.
std::string LastComponent(std::string APath)
{
    while (APath.size() > 1 && APath.back() == cPathDelimiter)
        APath.pop_back();
    const size_t Slash = APath.find_last_of(cPathDelimiter);
    return Slash == std::string::npos ? APath : APath.substr(Slash + 1);
}

} // namespace

// A bracket of bulk changes, opened only when the tree is not inside one already.
class TFolders::TUpdate
{
public:
    explicit TUpdate(TFolderTree* ATree) : FTree(ATree != nullptr && !ATree->IsUpdating() ? ATree : nullptr)
    {
        if (FTree != nullptr)
            FTree->BeginUpdate();
    }
    ~TUpdate()
    {
        if (FTree != nullptr)
            FTree->EndUpdate();
    }
    TUpdate(const TUpdate&) = delete;
    TUpdate& operator=(const TUpdate&) = delete;

private:
    TFolderTree* FTree;
};

std::vector<TTreeViewItem*> TFolderTree::AddSortedItems(TTreeViewItem* AParent, const std::vector<TNewItem>& AItems)
{
    std::vector<TTreeViewItem*> Result;
    Result.reserve(AItems.size());
    for (const TNewItem& New : AItems) {
        TTreeViewItem* Item = AddItem(AParent, std::string(New.Text));
        Result.push_back(Item);
        if (Item == nullptr)
            continue;
        SetTag(Item, New.Tag);
        SetImageIndex(Item, New.ImageIndex);
        if (New.Bold)
            SetBold(Item, true);
        if (New.Placeholder)
            if (TTreeViewItem* Placeholder = AddItem(Item, std::string())) {
                SetTag(Placeholder, cNodePlaceholder);
                SetImageIndex(Placeholder, -1);
            }
    }
    SortChildren(AParent);
    return Result;
}

void TFolders::AssignTreeView(TFolderTree* ATreeView)
{
    FolderTreeView = ATreeView;
}

TTreeViewItem* TFolders::GetRootGroupNode(int64_t ANodeData) const
try {
    if (FolderTreeView == nullptr)
        return nullptr;
    for (int32_t I = 0; I < FolderTreeView->Count(nullptr); ++I) {
        TTreeViewItem* Item = FolderTreeView->Child(nullptr, I);
        if (Item != nullptr && FolderTreeView->Tag(Item) == ANodeData)
            return Item;
    }
    return nullptr;
} catch (...) {
    return nullptr;
}

int32_t TFolders::DriveRootEntry(int32_t ADriveNumber) const
{
    for (size_t I = 0; I < List.size(); ++I) {
        const TFile* File = FileAt(List[I].Id);
        if (File != nullptr && File->FileInfo.FirstCluster == cRootCluster &&
            File->FileInfo.aDriveNumber == ADriveNumber)
            return static_cast<int32_t>(I);
    }
    return -1;
}

TTreeViewItem* TFolders::GetRootNode(int32_t ADriveNumber) const
{
    return GetDriveRootItem(ADriveNumber);
}

TTreeViewItem* TFolders::GetDriveRootItem(int32_t ADriveNumber) const
try {
    const int32_t Entry = DriveRootEntry(ADriveNumber);
    return Entry < 0 ? nullptr : List[static_cast<size_t>(Entry)].Item;
} catch (...) {
    return nullptr;
}

TTreeViewItem* TFolders::GetSubDriveParentNode(int32_t SubDriveNumber) const
try {
    for (const TFolder& Folder : List) {
        const TFile* File = FileAt(Folder.Id);
        if (File == nullptr || File->FileInfo.FirstCluster != cRootCluster ||
            !IsValidDrive(File->FileInfo.aDriveNumber))
            continue;
        const std::vector<int32_t>& SubDrives =
            Drives->List[static_cast<size_t>(File->FileInfo.aDriveNumber)].SubDrives;
        if (std::find(SubDrives.begin(), SubDrives.end(), SubDriveNumber) != SubDrives.end())
            return Folder.Item;
    }
    return nullptr;
} catch (...) {
    return nullptr;
}

bool TFolders::NodeCanBeAnalysed(TTreeViewItem* Item) const
try {
    if (FolderTreeView == nullptr || Item == nullptr)
        return false;
    if (FolderTreeView->PlaceholderPending(Item))
        return true;
    if (FolderTreeView->Count(Item) == 0)
        return false;
    TTreeViewItem* First = FolderTreeView->Child(Item, 0);
    return First != nullptr && FolderTreeView->Tag(First) == cNodePlaceholder;
} catch (...) {
    return false;
}

TTreeViewItem* TFolders::NewItem(TTreeViewItem* AParent, const std::string& AText, int64_t ATag, int32_t AImageIndex)
{
    TTreeViewItem* Item = FolderTreeView->AddItem(AParent, AText);
    if (Item != nullptr) {
        FolderTreeView->SetTag(Item, ATag);
        FolderTreeView->SetImageIndex(Item, AImageIndex);
    }
    return Item;
}

TTreeViewItem* TFolders::AddGroup(int64_t ATag, const std::string& ACaption, int32_t AImageIndex, bool AAtTop)
try {
    if (FolderTreeView == nullptr)
        return nullptr;
    if (TTreeViewItem* Existing = GetRootGroupNode(ATag))
        return Existing;
    TTreeViewItem* Group = NewItem(nullptr, ACaption, ATag, AImageIndex);
    if (Group == nullptr)
        return nullptr;
    if (AAtTop) {
        InsertUnselectedNode(nullptr);
        FolderTreeView->Move(Group, 0);
    } else {
        AddUnselectedNode();
    }
    return Group;
} catch (...) {
    return nullptr;
}

TTreeViewItem* TFolders::AddMyComputer()
{
    return AddGroup(cNodeMyComputer, Lang::e_General[15], StandardIcons.MyComputer, false);
}

TTreeViewItem* TFolders::AddPhysicalDrives()
{
    return AddGroup(cNodePhysicalDrives, Lang::e_Drives[1], StandardIcon(itDrive), false);
}

TTreeViewItem* TFolders::AddRaidPhysicalDrives()
{
    return AddGroup(cNodeRaidPhysicalDrives, Lang::e_Raid[0], StandardIcon(itDrive), true);
}

TTreeViewItem* TFolders::AddRaidVolumes()
{
    return AddGroup(cNodeRaidVolumes, Lang::e_Raid[1], StandardIcon(itDrive), true);
}

TTreeViewItem* TFolders::AddFoundPartitions()
{
    return AddGroup(cNodeFoundPartitions, Lang::e_Drives[2], StandardIcon(itDrive), false);
}

TTreeViewItem* TFolders::AddMountedPartitions()
{
    return AddGroup(cNodeMountedPartitions, Lang::e_Drives[3], StandardIcons.DiskMounted, false);
}

void TFolders::AddUnselectedNode()
try {
    if (FolderTreeView != nullptr)
        NewItem(nullptr, std::string(), cNodeSeparator, -1);
} catch (...) {
}

void TFolders::InsertUnselectedNode(TTreeViewItem* Sibling)
try {
    if (FolderTreeView == nullptr)
        return;
    const int32_t Index = Sibling != nullptr ? FolderTreeView->IndexOf(Sibling) : 0;
    TTreeViewItem* Separator = NewItem(nullptr, std::string(), cNodeSeparator, -1);
    if (Separator != nullptr)
        FolderTreeView->Move(Separator, std::max(Index, 0));
} catch (...) {
}

void TFolders::DeleteRootGroupNode(int64_t ANodeData)
try {
    TTreeViewItem* Group = GetRootGroupNode(ANodeData);
    if (Group == nullptr || FolderTreeView->Count(Group) > 0)
        return;
    const int32_t Index = FolderTreeView->IndexOf(Group);
    if (Index >= 0 && Index + 1 < FolderTreeView->Count(nullptr)) {
        TTreeViewItem* Next = FolderTreeView->Child(nullptr, Index + 1);
        if (Next != nullptr && FolderTreeView->Tag(Next) == cNodeSeparator)
            FreeItem(Next);
    }
    if (OnBeforeItemDeleted)
        OnBeforeItemDeleted(Group);
    FreeItem(Group);
} catch (...) {
}

void TFolders::AddNil(TTreeViewItem* AParent)
try {
    if (FolderTreeView != nullptr && AParent != nullptr)
        NewItem(AParent, std::string(), cNodePlaceholder, -1);
} catch (...) {
}

void TFolders::DeleteNil(TTreeViewItem* Item)
try {
    if (FolderTreeView != nullptr && Item != nullptr && FolderTreeView->PlaceholderPending(Item)) {
        FolderTreeView->DropPendingPlaceholder(Item);
        return;
    }
    if (NodeCanBeAnalysed(Item))
        FreeItem(FolderTreeView->Child(Item, 0));
} catch (...) {
}

void TFolders::FreeItem(TTreeViewItem* AItem, std::unordered_set<TTreeViewItem*>* AFreed)
{
    if (AItem != nullptr)
        FreeItems({AItem}, AFreed);
}

void TFolders::FreeItems(const std::vector<TTreeViewItem*>& AItems, std::unordered_set<TTreeViewItem*>* AFreed)
{
    if (FolderTreeView == nullptr || AItems.empty())
        return;
    // Every item of the subtrees, so that no entry keeps one of them; an item inside another's
    // subtree goes with that one.
    const std::unordered_set<TTreeViewItem*> Tops(AItems.begin(), AItems.end());
    std::vector<TTreeViewItem*> Outermost;
    for (TTreeViewItem* Item : AItems) {
        bool Inside = false;
        for (TTreeViewItem* Parent = FolderTreeView->Parent(Item); Parent != nullptr && !Inside;
             Parent = FolderTreeView->Parent(Parent))
            Inside = Tops.count(Parent) != 0;
        if (!Inside && Item != nullptr)
            Outermost.push_back(Item);
    }
    std::unordered_set<TTreeViewItem*> Subtree;
    std::vector<TTreeViewItem*> Pending = Outermost;
    while (!Pending.empty()) {
        TTreeViewItem* Item = Pending.back();
        Pending.pop_back();
        // A pending placeholder is no item yet: nothing below to free.
        if (!Subtree.insert(Item).second || FolderTreeView->PlaceholderPending(Item))
            continue;
        for (int32_t I = 0; I < FolderTreeView->Count(Item); ++I)
            Pending.push_back(FolderTreeView->Child(Item, I));
    }
    for (TFolder& Folder : List) {
        if (Folder.Item != nullptr && Subtree.count(Folder.Item) != 0)
            Folder.Item = nullptr;
    }
    for (TCustomFolder& Folder : CustomFolders) {
        if (Folder.Item != nullptr && Subtree.count(Folder.Item) != 0)
            Folder.Item = nullptr;
    }
    if (AFreed != nullptr)
        AFreed->insert(Subtree.begin(), Subtree.end());
    for (TTreeViewItem* Item : Outermost)
        FolderTreeView->DeleteItem(Item);
}

void TFolders::FreeChildren(TTreeViewItem* AItem, std::unordered_set<TTreeViewItem*>* AFreed)
{
    if (FolderTreeView == nullptr || AItem == nullptr)
        return;
    std::vector<TTreeViewItem*> Children;
    for (int32_t I = FolderTreeView->Count(AItem) - 1; I >= 0; --I)
        Children.push_back(FolderTreeView->Child(AItem, I));
    FreeItems(Children, AFreed);
}

TTreeViewItem* TFolders::AddParent(const std::string& ACaption, int32_t ADriveNumber, int64_t AFirstCluster,
                                   int32_t AImageIndex, TTreeViewItem* AParent)
try {
    if (FolderTreeView == nullptr || Files == nullptr)
        return nullptr;
    TFileInfo Info;
    Files->ClearInfo(Info, ADriveNumber);
    Info.blnFolder = true;
    Info.FirstCluster = AFirstCluster;
    Info.strName = ACaption;
    Info.IconIndex = AImageIndex;
    const int32_t Index = Files->Add(Info, cPseudoEntryParent, false);
    if (Index < 0)
        return nullptr;
    TTreeViewItem* Item = NewItem(AParent, ACaption, Index, AImageIndex);
    if (Item == nullptr)
        return nullptr;
    List.push_back({Index, Item});
    if (AParent != nullptr)
        FolderTreeView->SortChildren(AParent);
    AddNil(Item);
    PumpMessages();
    return Item;
} catch (...) {
    return nullptr;
}

TTreeViewItem* TFolders::UpdateParent(const std::string& ACaption, int32_t ADriveNumber, int32_t AImageIndex,
                                      TTreeViewItem* AParent)
try {
    if (FolderTreeView == nullptr)
        return nullptr;
    const int32_t Entry = DriveRootEntry(ADriveNumber);
    if (Entry < 0)
        return nullptr;
    FreeItem(List[static_cast<size_t>(Entry)].Item);
    TTreeViewItem* Item = NewItem(AParent, ACaption, List[static_cast<size_t>(Entry)].Id, AImageIndex);
    List[static_cast<size_t>(Entry)].Item = Item;
    if (Item == nullptr)
        return nullptr;
    if (AParent != nullptr)
        FolderTreeView->SortChildren(AParent);
    AddNil(Item);
    PumpMessages();
    return Item;
} catch (...) {
    return nullptr;
}

TFolderTree::TNewItem TFolders::FolderItem(TTreeViewItem* AParent, const TFile& AFile, int64_t AFileNumber) const
{
    const TFileInfo& Info = AFile.FileInfo;
    TFolderTree::TNewItem New;
    New.Text = Info.strName;
    New.Tag = AFileNumber;
    New.ImageIndex = Info.IconIndex;
    // A folder inside a deleted folder shows as deleted too.
    if (!Info.blnDeleted && New.ImageIndex == StandardIcons.FolderNormal && AParent != nullptr &&
        FolderTreeView->ImageIndex(AParent) == StandardIcons.FolderDeleted)
        New.ImageIndex = StandardIcons.FolderDeleted;
    New.Bold = Files->IsFontBold(AFileNumber);
    return New;
}

bool TFolders::Add(TTreeViewItem* AParent, int64_t AFileNumber)
try {
    const TFile* File = FileAt(AFileNumber);
    if (FolderTreeView == nullptr || File == nullptr)
        return false;
    const TFolderTree::TNewItem New = FolderItem(AParent, *File, AFileNumber);
    TTreeViewItem* Item = NewItem(AParent, std::string(New.Text), AFileNumber, New.ImageIndex);
    if (Item == nullptr)
        return false;
    if (New.Bold)
        FolderTreeView->SetBold(Item, true);
    List.push_back({static_cast<int32_t>(AFileNumber), Item});
    return true;
} catch (...) {
    return false;
}

void TFolders::AddDeep(int64_t AFileNumber)
try {
    const TFile* File = FileAt(AFileNumber);
    if (FolderTreeView == nullptr || File == nullptr)
        return;
    for (const TFolder& Folder : List) {
        const TFile* Parent = FileAt(Folder.Id);
        if (Parent == nullptr || Parent->FileInfo.aDriveNumber != File->FileInfo.aDriveNumber ||
            Parent->FileInfo.FirstCluster != File->ParentCluster)
            continue;
        TTreeViewItem* ParentItem = Folder.Item;
        if (ParentItem != nullptr && Add(ParentItem, AFileNumber))
            FolderTreeView->SortChildren(ParentItem);
        return;
    }
} catch (...) {
}

bool TFolders::HasDeepFolder(int32_t ADriveNumber) const
try {
    for (const TFolder& Folder : List) {
        const TFile* File = FileAt(Folder.Id);
        if (File != nullptr && File->FileInfo.aDriveNumber == ADriveNumber &&
            File->FileInfo.FirstCluster == cDeepAnalyseCluster)
            return true;
    }
    return false;
} catch (...) {
    return false;
}

void TFolders::DeepAnalyseDirAdded(int64_t AFileNumber, bool ACanAddNil)
try {
    if (FolderTreeView == nullptr || List.empty() || List.back().Id != AFileNumber || List.back().Item == nullptr)
        return;
    const TFile* File = FileAt(AFileNumber);
    if (File == nullptr)
        return;
    TTreeViewItem* Item = List.back().Item;
    FolderTreeView->SetImageIndex(Item, File->FileInfo.IconIndex);
    if (TTreeViewItem* Parent = FolderTreeView->Parent(Item))
        FolderTreeView->SortChildren(Parent);
    if (ACanAddNil)
        AddNil(Item);
} catch (...) {
}

void TFolders::FillChildren(TTreeViewItem* Item)
try {
    if (FolderTreeView == nullptr || Item == nullptr || Drives == nullptr)
        return;
    const int64_t Tag = FolderTreeView->Tag(Item);
    const TFile* File = FileAt(Tag);
    if (File == nullptr)
        return;
    const int32_t Drive = File->FileInfo.aDriveNumber;
    const std::vector<int64_t> Children = Drives->GetParentClusters(Drive, File->FileInfo.FirstCluster);
    // The signature search's folder keeps its button while the search has found nothing.
    if (!(Files->IsDeepAnalyse(Tag) && Children.empty()))
        DeleteNil(Item);
    if (!Children.empty()) {
        bool Filled = false;
        for (int32_t I = 0; I < FolderTreeView->Count(Item) && !Filled; ++I) {
            const int64_t ChildTag = FolderTreeView->Tag(FolderTreeView->Child(Item, I));
            if (ChildTag == cNodePlaceholder || Files->IsDeepAnalyse(ChildTag) || Files->IsRootDir(ChildTag))
                continue;
            Filled = true;
        }
        if (!Filled) {
            // All sub-folders in one batch, sorted once, each with its placeholder.
            std::vector<TFolderTree::TNewItem> Batch;
            std::vector<int64_t> Numbers;
            Batch.reserve(Children.size());
            Numbers.reserve(Children.size());
            // The drive shows one signature-search folder at most.
            bool DeepShown = false;
            for (const int64_t Child : Children) {
                const TFile* ChildFile = FileAt(Child);
                if (ChildFile == nullptr || !ChildFile->FileInfo.blnFolder)
                    continue;
                if (Files->IsDeepAnalyse(*ChildFile)) {
                    if (DeepShown || HasDeepFolder(Drive))
                        continue;
                    DeepShown = true;
                }
                Batch.push_back(FolderItem(Item, *ChildFile, Child));
                Batch.back().Placeholder = true;
                Numbers.push_back(Child);
            }
            if (!Batch.empty()) {
                const std::vector<TTreeViewItem*> Added = FolderTreeView->AddSortedItems(Item, Batch);
                for (size_t I = 0; I < Added.size() && I < Numbers.size(); ++I)
                    if (Added[I] != nullptr)
                        List.push_back({static_cast<int32_t>(Numbers[I]), Added[I]});
                return;
            }
        }
    }
    FolderTreeView->SortChildren(Item);
} catch (...) {
}

void TFolders::FillNodes(TTreeViewItem* Item)
try {
    if (FolderTreeView == nullptr || Item == nullptr || FolderTreeView->Count(Item) == 0)
        return;
    // Every child that still has its placeholder: the first child alone does not tell, since the
    // signature search's folder may stand first without one.
    TUpdate Update(FolderTreeView);
    for (int32_t I = 0; I < FolderTreeView->Count(Item); ++I) {
        TTreeViewItem* Child = FolderTreeView->Child(Item, I);
        if (NodeCanBeAnalysed(Child))
            FillChildren(Child);
    }
} catch (...) {
}

void TFolders::FillDriveNodes(TTreeViewItem* Item)
try {
    if (FolderTreeView == nullptr || Item == nullptr)
        return;
    FillChildren(Item);
    FillNodes(Item);
    const TFile* File = FileAt(FolderTreeView->Tag(Item));
    if (File == nullptr)
        return;
    const int32_t Drive = File->FileInfo.aDriveNumber;
    ResolveCustomFolders(Drive);
    RefillCustomFolders(Drive);
} catch (...) {
}

bool TFolders::AnalyseNode(TTreeViewItem* const Item, bool CanShowProgress)
try {
    if (FolderTreeView == nullptr || Item == nullptr || Drives == nullptr)
        return false;
    const int64_t Tag = FolderTreeView->Tag(Item);
    const TFile* File = FileAt(Tag);
    if (File == nullptr)
        return false;
    const int32_t Drive = File->FileInfo.aDriveNumber;
    if (Drives->NeedsFullDiskAccess(Drive))
        return false;
    const bool IsCustomFolder = GetCustomFolder(Tag) >= 0;
    if (!IsCustomFolder && IsFullPartRecAnalyse()) {
        FolderTreeView->SetExpanded(Item, false);
        DeleteNil(Item);
    }
    if (CanShowProgress && OnGetIsAnalyseProgressShowing && OnGetIsAnalyseProgressShowing())
        return false;
    if (CanShowProgress && OnShowAnalyseProgress)
        OnShowAnalyseProgress(Drive);
    else if (General != nullptr)
        General->AnalyseSystem(Drive);
    if (IsCustomFolder)
        FillDriveNodes(GetDriveRootItem(Drive));
    else
        FillDriveNodes(Item);
    return true;
} catch (...) {
    return false;
}

void TFolders::ChangeDriveCaption(int32_t ADriveNumber, const std::string& ANewName)
try {
    const int32_t Entry = DriveRootEntry(ADriveNumber);
    if (Entry < 0)
        return;
    const TFolder& Folder = List[static_cast<size_t>(Entry)];
    {
        TEngineWriteLock Lock;
        if (TFile* File = MutableFileAt(Folder.Id)) {
            File->FileInfo.strName = ANewName;
            Files->ListedNamesChanged();
        }
    }
    if (FolderTreeView != nullptr && Folder.Item != nullptr)
        FolderTreeView->SetText(Folder.Item, ANewName);
} catch (...) {
}

void TFolders::UpdateLanguage()
try {
    UpdateCustomFolderCaptions();
    SortCustomFolders();
    if (FolderTreeView == nullptr)
        return;
    for (const TFolder& Folder : List) {
        const TFile* File = FileAt(Folder.Id);
        if (File == nullptr || Folder.Item == nullptr)
            continue;
        std::string Text;
        switch (File->FileInfo.FirstCluster) {
        case cSystemDataCluster:
            Text = "$ " + Lang::e_General[19];
            break;
        case cLostAndFoundCluster:
            Text = Lang::e_General[17];
            break;
        case cDeepAnalyseCluster:
            Text = Lang::e_General[18];
            break;
        default:
            if (File->ParentCluster == cLostAndFoundCluster)
                FolderTreeView->SetText(Folder.Item, Files->GetLostFolderName(File->FileInfo.aDriveNumber,
                                                                              File->FileInfo.FirstCluster, true));
            continue;
        }
        FolderTreeView->SetText(Folder.Item, Text);
        FolderTreeView->SortChildren(FolderTreeView->Parent(Folder.Item));
    }
} catch (...) {
}

void TFolders::FolderListCleared(int32_t ADriveNumber)
try {
    if (IsValidDrive(ADriveNumber)) {
        const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives;
        for (const int32_t SubDrive : SubDrives)
            DeleteDriveFolders(SubDrive, true);
    }
    DeleteDriveFolders(ADriveNumber, true);
    for (TFolder& Folder : List)
        Folder.Item = nullptr;
    for (TCustomFolder& Folder : CustomFolders)
        Folder.Item = nullptr;
} catch (...) {
}

// ---- Custom folders

TTreeViewItem* TFolders::AddCustomFolders()
try {
    if (FolderTreeView == nullptr)
        return nullptr;
    TTreeViewItem* Group = nullptr;
    for (int32_t Type = cftDesktop; Type <= cftVideo; ++Type) {
        const TCustomFolderType FolderType = static_cast<TCustomFolderType>(Type);
        int32_t Drive = -1;
        std::string Path;
        GetCustomFolderPath(FolderType, Drive, Path);
        // The user's folders that the desktop names but nobody made are not shown.
        std::error_code Error;
        if (Path.empty() || !std::filesystem::is_directory(Path, Error))
            continue;
        if (Group == nullptr)
            Group = AddCustomFoldersRoot();
        if (Group == nullptr)
            return nullptr;
        int32_t Icon = -1;
        if (TIconLookup* Lookup = GetIconLookup())
            Icon = Lookup->GetFolderIconByFullPath(Path, false);
        AddCustomFolder(Group, Path, FolderType, Drive, GetCustomFolderCaption(FolderType), Icon);
    }
    return Group;
} catch (...) {
    return nullptr;
}

TTreeViewItem* TFolders::AddCustomFoldersRoot()
try {
    if (FolderTreeView == nullptr)
        return nullptr;
    TTreeViewItem* Group = NewItem(nullptr, Lang::e_General[10], cNodeCustomFolders, StandardIcons.FolderNormal);
    if (Group != nullptr)
        AddUnselectedNode();
    return Group;
} catch (...) {
    return nullptr;
}

std::string TFolders::GetCustomFolderCaption(TCustomFolderType AType)
{
    switch (AType) {
    case cftDesktop:
        return Lang::e_General[9];
    case cftDocuments:
        return Lang::e_General[11];
    case cftDownloads:
        return Lang::e_General[23];
    case cftMusic:
        return Lang::e_General[13];
    case cftPictures:
        return Lang::e_General[12];
    case cftVideo:
        return Lang::e_General[14];
    default:
        return {};
    }
}

int32_t TFolders::GetDriveOfCustomPath(const std::string& APath)
try {
    if (Drives == nullptr)
        return -1;
    const int32_t Number = Drives->GetNumberByPath(APath);
    return Number >= 0 ? Number : Drives->GetDriveOfPath(APath);
} catch (...) {
    return -1;
}

int32_t TFolders::AddCustomFolder(TTreeViewItem* ParentItem, const std::string& APath, TCustomFolderType AType,
                                  int32_t ADriveNumber, const std::string& ACaption, int32_t IconIndex)
try {
    if (TrimText(APath).empty())
        return -1;
    for (size_t I = 0; I < CustomFolders.size(); ++I) {
        if (CustomFolders[I].Path == APath)
            return static_cast<int32_t>(I);
    }
    if (ParentItem == nullptr)
        return -1;
    if (!IsValidDrive(ADriveNumber))
        ADriveNumber = GetDriveOfCustomPath(APath);
    if (!IsValidDrive(ADriveNumber))
        return -1;
    TCustomFolder Folder;
    Folder.FolderType = AType;
    Folder.Path = APath;
    Folder.Caption = ACaption.empty() ? LastComponent(APath) : ACaption;
    Folder.IconIndex = IconIndex >= 0 ? IconIndex : StandardIcon(itFolder);
    Folder.FileIndex = -1;
    Folder.Item = nullptr;
    CustomFolders.push_back(Folder);
    const size_t Index = CustomFolders.size() - 1;
    AddCustomFolderNode(ParentItem, Index, -1);
    return static_cast<int32_t>(Index);
} catch (...) {
    return -1;
}

void TFolders::AddCustomFolderNode(TTreeViewItem* AParent, size_t AIndex, int32_t ADriveFilter)
try {
    if (FolderTreeView == nullptr || AIndex >= CustomFolders.size() || CustomFolders[AIndex].Path.empty())
        return;
    const int32_t Drive = GetDriveOfCustomPath(CustomFolders[AIndex].Path);
    if (!IsValidDrive(Drive) || (ADriveFilter >= 0 && ADriveFilter != Drive))
        return;
    const std::string Caption = CustomFolders[AIndex].Caption;
    const int32_t Icon = CustomFolders[AIndex].IconIndex;
    TTreeViewItem* Item = AddParent(Caption, Drive, cUnresolvedCustomFolder, Icon, AParent);
    // Messages ran inside: the folder is looked up again.
    if (Item == nullptr || AIndex >= CustomFolders.size())
        return;
    CustomFolders[AIndex].Item = Item;
    CustomFolders[AIndex].FileIndex = static_cast<int32_t>(FolderTreeView->Tag(Item));
    PumpMessages();
    if (IsValidDrive(Drive) && Drives->List[static_cast<size_t>(Drive)].Analysed != aiNone) {
        ResolveCustomFolder(AIndex, Drive);
        RefillCustomFolder(AIndex);
    }
} catch (...) {
}

void TFolders::MovePseudoFolder(int64_t AFileNumber, int32_t ADriveNumber)
{
    TEngineWriteLock Lock;
    TFile* File = MutableFileAt(AFileNumber);
    if (File == nullptr || !IsValidDrive(ADriveNumber))
        return;
    const int32_t Old = File->FileInfo.aDriveNumber;
    if (Old == ADriveNumber)
        return;
    if (IsValidDrive(Old))
        Drives->DeleteParentCluster(&Drives->List[static_cast<size_t>(Old)], File->ParentCluster, AFileNumber);
    Drives->AddParentCluster(&Drives->List[static_cast<size_t>(ADriveNumber)], File->ParentCluster, AFileNumber);
    File->FileInfo.aDriveNumber = ADriveNumber;
}

void TFolders::ResolveCustomFolder(size_t AIndex, int32_t ADriveNumber)
try {
    if (AIndex >= CustomFolders.size() || !IsValidDrive(ADriveNumber))
        return;
    const int64_t FileIndex = CustomFolders[AIndex].FileIndex;
    const TFile* File = FileAt(FileIndex);
    if (File == nullptr || File->FileInfo.aDriveNumber != ADriveNumber)
        return;
    // When the partition search found the volume's own file system again, the folder belongs to
    // the partition it found.
    int32_t Target = ADriveNumber;
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
    for (size_t I = Drive.SubDrives.size(); I-- > 0;) {
        const int32_t SubDrive = Drive.SubDrives[I];
        if (!IsValidDrive(SubDrive))
            continue;
        const TDriveInfo& Sub = Drives->List[static_cast<size_t>(SubDrive)];
        if (Sub.FileSystem == Drive.FileSystem && Sub.FirstSector == Drive.FirstSector &&
            Sub.BytesPerSector == Drive.BytesPerSector) {
            Target = SubDrive;
            break;
        }
    }
    MovePseudoFolder(FileIndex, Target);
    // The folder's names inside the file system that holds it.
    std::vector<std::string> Names;
    std::string InnerPath;
    int32_t Holder = -1;
    const std::string& Path = CustomFolders[AIndex].Path;
    if (!Drives->GetDriveOfFolder(Path, Holder, InnerPath))
        InnerPath = Path;
    for (const std::string& Name : SplitPathText(InnerPath)) {
        if (!Name.empty())
            Names.push_back(Name);
    }
    // Several Linux file systems keep the letter case of names but ignore it (vfat shows short
    // names in lower case): an exact match first, a match that ignores case only without one.
    int64_t Found = -1;
    int64_t FirstCluster = 0;
    if (Names.empty()) {
        FirstCluster = cRootCluster;
    } else if (FindFileByPath(Target, Names, Found, true) && FileAt(Found) != nullptr) {
        FirstCluster = FileAt(Found)->FileInfo.FirstCluster;
    } else {
        return;
    }
    TEngineWriteLock Lock;
    if (TFile* Pseudo = MutableFileAt(FileIndex))
        Pseudo->FileInfo.FirstCluster = FirstCluster;
} catch (...) {
}

void TFolders::ResolveCustomFolders(int32_t ADriveNumber)
{
    for (size_t I = 0; I < CustomFolders.size(); ++I)
        ResolveCustomFolder(I, ADriveNumber);
}

void TFolders::RefillCustomFolder(size_t AIndex)
try {
    if (FolderTreeView == nullptr || AIndex >= CustomFolders.size() || CustomFolders[AIndex].Item == nullptr)
        return;
    TTreeViewItem* Item = CustomFolders[AIndex].Item;
    // What the node showed came from an earlier analysis, or from another drive before the folder
    // moved to the partition found on its volume: it is listed anew.
    std::unordered_set<TTreeViewItem*> Going;
    for (int32_t I = 0; I < FolderTreeView->Count(Item); ++I) {
        std::vector<TTreeViewItem*> Pending{FolderTreeView->Child(Item, I)};
        while (!Pending.empty()) {
            TTreeViewItem* Next = Pending.back();
            Pending.pop_back();
            Going.insert(Next);
            if (FolderTreeView->PlaceholderPending(Next))
                continue;
            for (int32_t J = 0; J < FolderTreeView->Count(Next); ++J)
                Pending.push_back(FolderTreeView->Child(Next, J));
        }
    }
    for (size_t I = List.size(); I-- > 0;) {
        if (List[I].Item != nullptr && Going.count(List[I].Item) != 0) {
            if (OnBeforeItemDeleted)
                OnBeforeItemDeleted(List[I].Item);
            List.erase(List.begin() + static_cast<std::ptrdiff_t>(I));
        }
    }
    FreeChildren(Item);
    AddNil(Item);
    FillChildren(Item);
} catch (...) {
}

void TFolders::RefillCustomFolders(int32_t ADriveNumber)
try {
    if (!IsValidDrive(ADriveNumber))
        return;
    const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives;
    for (size_t I = 0; I < CustomFolders.size(); ++I) {
        const TFile* File = FileAt(CustomFolders[I].FileIndex);
        if (File == nullptr)
            continue;
        const int32_t Drive = File->FileInfo.aDriveNumber;
        if (Drive == ADriveNumber || std::find(SubDrives.begin(), SubDrives.end(), Drive) != SubDrives.end())
            RefillCustomFolder(I);
    }
} catch (...) {
}

void TFolders::ReturnCustomFoldersToParent(int32_t ADriveNumber)
try {
    if (Drives == nullptr || !Drives->IsSubDrive(ADriveNumber))
        return;
    const int32_t Parent = Drives->GetParentDriveForSubDrive(ADriveNumber);
    if (!IsValidDrive(Parent))
        return;
    for (const TCustomFolder& Folder : CustomFolders) {
        const TFile* File = FileAt(Folder.FileIndex);
        if (File != nullptr && File->FileInfo.aDriveNumber == ADriveNumber)
            MovePseudoFolder(Folder.FileIndex, Parent);
    }
} catch (...) {
}

void TFolders::RenameCustomFolder(const std::string& APath, const std::string& ACaption)
try {
    for (TCustomFolder& Folder : CustomFolders) {
        if (Folder.Path != APath)
            continue;
        Folder.Caption = ACaption;
        if (Folder.Item != nullptr && FolderTreeView != nullptr) {
            FolderTreeView->SetText(Folder.Item, ACaption);
            TEngineWriteLock Lock;
            if (TFile* File = MutableFileAt(Folder.FileIndex)) {
                File->FileInfo.strName = ACaption;
                Files->ListedNamesChanged();
            }
        }
        return;
    }
} catch (...) {
}

void TFolders::UpdateCustomFolderCaptions()
try {
    for (int32_t Type = cftDesktop; Type <= cftVideo; ++Type) {
        const TCustomFolderType FolderType = static_cast<TCustomFolderType>(Type);
        int32_t Drive = -1;
        std::string Path;
        GetCustomFolderPath(FolderType, Drive, Path);
        if (!Path.empty())
            RenameCustomFolder(Path, GetCustomFolderCaption(FolderType));
    }
} catch (...) {
}

void TFolders::SortCustomFolders()
try {
    if (FolderTreeView == nullptr || CustomFolders.empty() || CustomFolders.front().Item == nullptr)
        return;
    FolderTreeView->SortChildren(FolderTreeView->Parent(CustomFolders.front().Item));
} catch (...) {
}

void TFolders::UpdateCustomFolders(TTreeViewItem* ParentItem, int32_t DriveNumber)
try {
    for (size_t I = 0; I < CustomFolders.size(); ++I) {
        // A folder shown already keeps its node.
        if (CustomFolders[I].Item == nullptr)
            AddCustomFolderNode(ParentItem, I, DriveNumber);
    }
} catch (...) {
}

int32_t TFolders::CustomFoldersInDrive(int32_t ADriveNumber) const
try {
    int32_t Result = 0;
    for (const TCustomFolder& Folder : CustomFolders) {
        if (GetDriveOfCustomPath(Folder.Path) == ADriveNumber)
            ++Result;
    }
    return Result;
} catch (...) {
    return 0;
}

int32_t TFolders::GetCustomFolder(int64_t AFileNumber) const
{
    if (AFileNumber < 0)
        return -1;
    for (size_t I = 0; I < CustomFolders.size(); ++I) {
        if (CustomFolders[I].FileIndex == AFileNumber)
            return static_cast<int32_t>(I);
    }
    return -1;
}

// ---- What the found-file list tells the model

void TFolders::DeleteFolders(int32_t AIndex, int32_t ACount, bool ADeleteItems, std::vector<TTreeViewItem*>* AKeptItems)
{
    if (ACount <= 0 || AIndex < 0 || static_cast<size_t>(AIndex) + static_cast<size_t>(ACount) > List.size())
        return;
    std::vector<TTreeViewItem*> Items;
    for (int32_t I = AIndex + ACount - 1; I >= AIndex; --I) {
        TTreeViewItem* Item = List[static_cast<size_t>(I)].Item;
        if (Item == nullptr)
            continue;
        if (OnBeforeItemDeleted)
            OnBeforeItemDeleted(Item);
        Items.push_back(Item);
        List[static_cast<size_t>(I)].Item = nullptr;
    }
    List.erase(List.begin() + AIndex, List.begin() + AIndex + ACount);
    if (ADeleteItems)
        FreeItems(Items);
    else if (AKeptItems != nullptr)
        AKeptItems->insert(AKeptItems->end(), Items.begin(), Items.end());
}

void TFolders::DeleteDriveFolders(int32_t ADriveNumber, bool ADeleteRoot)
try {
    if (List.empty())
        return;
    if (OnBeforeCleared)
        OnBeforeCleared(ADriveNumber, ADeleteRoot);
    TUpdate Update(FolderTreeView);
    TTreeViewItem* Root = GetDriveRootItem(ADriveNumber);
    if (ADeleteRoot)
        ReturnCustomFoldersToParent(ADriveNumber);
    const auto IsGoing = [ADriveNumber, ADeleteRoot](const TFolder& AFolder) {
        const TFile* File = FileAt(AFolder.Id);
        return File != nullptr && File->FileInfo.aDriveNumber == ADriveNumber &&
               (ADeleteRoot || File->ParentCluster != cPseudoEntryParent);
    };
    // Runs of consecutive entries, from the last entry to the first.
    std::vector<TTreeViewItem*> Kept;
    for (int32_t End = static_cast<int32_t>(List.size()); End > 0;) {
        if (!IsGoing(List[static_cast<size_t>(End - 1)])) {
            --End;
            continue;
        }
        int32_t Start = End - 1;
        while (Start > 0 && IsGoing(List[static_cast<size_t>(Start - 1)]))
            --Start;
        DeleteFolders(Start, End - Start, false, &Kept);
        End = Start;
    }
    if (FolderTreeView == nullptr)
        return;
    std::unordered_set<TTreeViewItem*> Freed;
    if (Root != nullptr) {
        FreeChildren(Root, &Freed);
        if (ADeleteRoot)
            FreeItem(Root, &Freed);
    }
    // The nodes of the removed entries that lie elsewhere (below a custom folder, or a custom
    // folder of the drive itself) would stand for files that are gone: they go too, outermost first.
    std::vector<TTreeViewItem*> Others;
    for (TTreeViewItem* Item : Kept) {
        if (Freed.count(Item) == 0)
            Others.push_back(Item);
    }
    FreeItems(Others);
} catch (...) {
}

void TFolders::DeleteDeepFolders(int32_t ADriveNumber)
try {
    TUpdate Update(FolderTreeView);
    const auto IsDeep = [ADriveNumber](const TFolder& AFolder) {
        const TFile* File = FileAt(AFolder.Id);
        return File != nullptr && File->FileInfo.aDriveNumber == ADriveNumber && File->FileInfo.aDeepAnalyse;
    };
    const auto IsDeepFolder = [](const TFolder& AFolder) {
        const TFile* File = FileAt(AFolder.Id);
        return File != nullptr && File->FileInfo.FirstCluster == cDeepAnalyseCluster;
    };
    for (int32_t End = static_cast<int32_t>(List.size()); End > 0;) {
        const TFolder& Last = List[static_cast<size_t>(End - 1)];
        if (!IsDeep(Last)) {
            --End;
            continue;
        }
        if (IsDeepFolder(Last)) {
            DeleteNil(Last.Item);
            --End;
            continue;
        }
        int32_t Start = End - 1;
        while (Start > 0 && IsDeep(List[static_cast<size_t>(Start - 1)]) &&
               !IsDeepFolder(List[static_cast<size_t>(Start - 1)]))
            --Start;
        DeleteFolders(Start, End - Start, true);
        End = Start;
    }
} catch (...) {
}

void TFolders::FilesDeleted(int64_t AIndex, int64_t ACount)
try {
    if (AIndex < 0 || ACount <= 0)
        return;
    FilesCompacted(TFileCompaction({{AIndex, ACount}}));
} catch (...) {
}

void TFolders::FilesCompacted(const TFileCompaction& ACompaction)
try {
    for (size_t I = List.size(); I-- > 0;) {
        TFolder& Folder = List[I];
        const int64_t NewIndex = ACompaction.Remap(Folder.Id);
        if (NewIndex >= 0 || Folder.Id < 0) {
            Folder.Id = static_cast<int32_t>(NewIndex);
            if (Folder.Item != nullptr && FolderTreeView != nullptr)
                FolderTreeView->SetTag(Folder.Item, NewIndex);
            continue;
        }
        // The file of the node is gone: so is the node.
        TTreeViewItem* Item = Folder.Item;
        if (Item != nullptr) {
            if (OnBeforeItemDeleted)
                OnBeforeItemDeleted(Item);
            FreeItem(Item);
        }
        List.erase(List.begin() + static_cast<std::ptrdiff_t>(I));
    }
    for (TCustomFolder& Folder : CustomFolders) {
        if (Folder.FileIndex < 0)
            continue;
        Folder.FileIndex = static_cast<int32_t>(ACompaction.Remap(Folder.FileIndex));
        if (Folder.FileIndex < 0 && Folder.Item != nullptr) {
            FreeItem(Folder.Item);
            Folder.Item = nullptr;
        }
    }
} catch (...) {
}

std::string TFolders::CheckInvariants() const
try {
    if (FolderTreeView == nullptr)
        return List.empty() ? std::string() : "entries without a tree";
    std::unordered_map<TTreeViewItem*, int64_t> Items;
    std::vector<TTreeViewItem*> Pending;
    for (int32_t I = 0; I < FolderTreeView->Count(nullptr); ++I)
        Pending.push_back(FolderTreeView->Child(nullptr, I));
    while (!Pending.empty()) {
        TTreeViewItem* Item = Pending.back();
        Pending.pop_back();
        const int64_t Tag = FolderTreeView->Tag(Item);
        if (!Items.emplace(Item, Tag).second)
            return "an item is in the tree twice";
        if (Tag == cNodePlaceholder && (FolderTreeView->Parent(Item) == nullptr || FolderTreeView->IndexOf(Item) != 0))
            return "a placeholder that is not the first child of a node";
        // A pending placeholder is the item's only child by definition.
        if (FolderTreeView->PlaceholderPending(Item))
            continue;
        for (int32_t I = 0; I < FolderTreeView->Count(Item); ++I)
            Pending.push_back(FolderTreeView->Child(Item, I));
    }
    std::unordered_map<TTreeViewItem*, int32_t> Entries;
    for (const TFolder& Folder : List) {
        if (FileAt(Folder.Id) == nullptr)
            return "entry of file " + std::to_string(Folder.Id) + " names no file";
        if (Folder.Item == nullptr)
            continue;
        const auto Found = Items.find(Folder.Item);
        if (Found == Items.end())
            return "entry of file " + std::to_string(Folder.Id) + " keeps an item that is not in the tree";
        if (Found->second != Folder.Id)
            return "entry of file " + std::to_string(Folder.Id) + " has a node tagged " + std::to_string(Found->second);
        ++Entries[Folder.Item];
    }
    for (const auto& [Item, Tag] : Items) {
        if (Tag >= 0 && Entries[Item] != 1)
            return "node tagged " + std::to_string(Tag) + " has " + std::to_string(Entries[Item]) + " entries";
    }
    std::set<int64_t> Groups;
    const int32_t RootCount = FolderTreeView->Count(nullptr);
    for (int32_t I = 0; I < RootCount; ++I) {
        const int64_t Tag = FolderTreeView->Tag(FolderTreeView->Child(nullptr, I));
        if (Tag > cNodeCustomFolders || Tag < cNodePhysicalDrives)
            continue;
        if (Tag != cNodeCustomFolders && !Groups.insert(Tag).second)
            return "group " + std::to_string(Tag) + " is at the root twice";
        if (I + 1 >= RootCount || FolderTreeView->Tag(FolderTreeView->Child(nullptr, I + 1)) != cNodeSeparator)
            return "group " + std::to_string(Tag) + " is not followed by a separator";
    }
    for (const TCustomFolder& Folder : CustomFolders) {
        if (Folder.Item == nullptr)
            continue;
        const auto Found = Items.find(Folder.Item);
        if (Found == Items.end() || Found->second != Folder.FileIndex)
            return "custom folder " + Folder.Path + " keeps a node that does not show its file";
    }
    return {};
} catch (...) {
    return "the check failed";
}

// ---------------------------------------------------------------------------------------------
// Paths of found files and folder-tree items
// ---------------------------------------------------------------------------------------------

namespace {

// A drive root keeps its delimiter after the colon ("C:/"); any other path has none at its end.
void DropTrailingDelimiter(std::string& APath)
{
    if (APath.size() > 1 && APath.back() == cPathDelimiter && APath[APath.size() - 2] != ':')
        APath.pop_back();
}

std::string TreeItemName(TFolderTree* ATree, TTreeViewItem* AItem, bool& AIsFileNode, bool ACustomFolders)
{
    if (ATree == nullptr || AItem == nullptr)
        return {};
    std::string Name = ATree->Text(AItem);
    const int64_t Tag = ATree->Tag(AItem);
    if (ACustomFolders && Folders != nullptr) {
        const int32_t Custom = Folders->GetCustomFolder(Tag);
        if (Custom >= 0) {
            AIsFileNode = true;
            return Folders->CustomFolders[static_cast<size_t>(Custom)].Path;
        }
    }
    if (Tag < 0) {
        AIsFileNode = false;
        return Name;
    }
    const TFile* File = FileAt(Tag);
    if (File == nullptr)
        return Name;
    AIsFileNode = true;
    const int32_t Drive = File->FileInfo.aDriveNumber;
    if (File->FileInfo.FirstCluster == cRootCluster && Drives != nullptr && Drives->IsVolume(Drive) &&
        !Drives->List[static_cast<size_t>(Drive)].DriveLetter.empty())
        Name = Drives->List[static_cast<size_t>(Drive)].DriveLetter + ":";
    return Name;
}

std::string TreeItemPath(TFolderTree* ATree, TTreeViewItem* AItem, bool ACustomFolders)
{
    std::string Path;
    bool IsFileNode = false;
    // A broken tree cannot hold the walk: no path is deeper than the tree has items.
    for (int32_t Steps = 0; ATree != nullptr && AItem != nullptr && Steps < INT32_MAX; ++Steps) {
        const std::string Name = TreeItemName(ATree, AItem, IsFileNode, ACustomFolders);
        if (Name.empty() || (!Path.empty() && !IsFileNode))
            break;
        Path = Name + cPathDelimiter + Path;
        AItem = ATree->Parent(AItem);
    }
    DropTrailingDelimiter(Path);
    return Path;
}

TFolderTree* ModelTree()
{
    return Folders != nullptr ? Folders->FolderTreeView : nullptr;
}

// The name of the tree item of the first shown root of the drive, with the delimiter; empty when
// none is shown.
std::string DriveRootName(TFolderTree* ATree, int32_t ADriveNumber)
{
    if (Folders == nullptr)
        return {};
    for (const TFolder& Folder : Folders->List) {
        const TFile* File = FileAt(Folder.Id);
        if (File != nullptr && File->FileInfo.FirstCluster == cRootCluster &&
            File->FileInfo.aDriveNumber == ADriveNumber) {
            bool IsFileNode = false;
            const std::string Name = TreeItemName(ATree, Folder.Item, IsFileNode, false);
            return Name.empty() ? std::string() : Name + cPathDelimiter;
        }
    }
    return {};
}

bool SameNameIgnoringCase(const std::string& A, const std::string& B)
{
    return A.size() == B.size() && LowerCaseAscii(A) == LowerCaseAscii(B);
}

} // namespace

std::string GetTreeItemName(TTreeViewItem* AItem, bool& AIsFileNode, bool ACustomFolders)
try {
    return TreeItemName(ModelTree(), AItem, AIsFileNode, ACustomFolders);
} catch (...) {
    return {};
}

std::string GetTreeItemPath(TTreeViewItem* AItem, bool ACustomFolders)
try {
    return TreeItemPath(ModelTree(), AItem, ACustomFolders);
} catch (...) {
    return {};
}

std::string GetFilePath(TFolderTree* ATree, const TFile& AFile)
try {
    if (Files == nullptr || Drives == nullptr)
        return {};
    const int32_t Drive = AFile.FileInfo.aDriveNumber;
    if (ATree != nullptr) {
        TTreeViewItem* Selected = ATree->Selected();
        const TFile* Shown = Selected != nullptr ? FileAt(ATree->Tag(Selected)) : nullptr;
        // The selected folder of another drive with the same first cluster is not the file's.
        if (Shown != nullptr && Shown->FileInfo.FirstCluster == AFile.ParentCluster &&
            Shown->FileInfo.aDriveNumber == Drive)
            return TreeItemPath(ATree, Selected, true);
    }
    if (Files->List.empty() || Folders == nullptr || Folders->List.empty())
        return {};
    std::string Text;
    int64_t Cluster = AFile.ParentCluster;
    // Two folders that name each other as parents would hold the walk for ever.
    std::unordered_set<int64_t> Visited;
    while (Cluster != cRootCluster) {
        int64_t Found = -1;
        for (size_t I = 0; I < Files->List.size(); ++I) {
            const TFile& Candidate = Files->List[I];
            const TFileInfo& Info = Candidate.FileInfo;
            if (Info.aDriveNumber == Drive && Info.blnFolder && Info.FirstCluster == Cluster &&
                Candidate.ParentCluster != Cluster && !Files->IsCustomFolder(static_cast<int64_t>(I))) {
                Found = static_cast<int64_t>(I);
                break;
            }
        }
        if (Found < 0)
            break;
        if (!Visited.insert(Found).second)
            return {};
        const TFile& Folder = Files->List[static_cast<size_t>(Found)];
        Text = Text.empty() ? Folder.FileInfo.strName : Folder.FileInfo.strName + cPathDelimiter + Text;
        Cluster = Folder.ParentCluster;
        PumpMessages();
    }
    std::string Result;
    if (Cluster == cRootCluster) {
        Result = DriveRootName(ATree, Drive) + Text;
        if (Drives->IsSubDrive(Drive))
            Result = DriveRootName(ATree, Drives->GetParentDriveForSubDrive(Drive)) + Result;
    } else if (Cluster == cPseudoEntryParent) {
        Result = Text;
    }
    DropTrailingDelimiter(Result);
    return Result;
} catch (...) {
    return {};
}

std::string GetFolderPath(TFolderTree* ATree, int64_t AFileIndex)
try {
    if (Folders != nullptr) {
        const int32_t Custom = Folders->GetCustomFolder(AFileIndex);
        if (Custom >= 0)
            return Folders->CustomFolders[static_cast<size_t>(Custom)].Path;
    }
    const TFile* File = FileAt(AFileIndex);
    return File != nullptr ? GetFilePath(ATree, *File) : std::string();
} catch (...) {
    return {};
}

std::string GetFileFolderPath(int64_t AFileIndex)
try {
    if (Files == nullptr)
        return {};
    std::string Result;
    std::unordered_set<int64_t> Visited;
    int64_t Current = AFileIndex;
    for (;;) {
        const TFile* File = FileAt(Current);
        // A loop in the chain of parents gives no path at all.
        if (File == nullptr || !Visited.insert(Current).second)
            return {};
        const int32_t Drive = File->FileInfo.aDriveNumber;
        const int64_t Parent = File->ParentCluster;
        if (Folders != nullptr) {
            const TFolder* Shown = nullptr;
            for (const TFolder& Folder : Folders->List) {
                const TFile* Candidate = FileAt(Folder.Id);
                if (Candidate != nullptr && Candidate->FileInfo.aDriveNumber == Drive &&
                    Candidate->FileInfo.FirstCluster == Parent) {
                    Shown = &Folder;
                    break;
                }
            }
            if (Shown != nullptr && Shown->Item != nullptr) {
                std::string Path = TreeItemPath(ModelTree(), Shown->Item, false);
                if (!Path.empty()) {
                    // A drive root's path ends with its delimiter already.
                    if (Path.back() != cPathDelimiter)
                        Path += cPathDelimiter;
                    return Path + Result;
                }
            }
        }
        int64_t Found = -1;
        for (size_t I = 0; I < Files->List.size(); ++I) {
            const TFileInfo& Info = Files->List[I].FileInfo;
            if (Info.aDriveNumber == Drive && Info.blnFolder && Info.FirstCluster == Parent) {
                Found = static_cast<int64_t>(I);
                break;
            }
        }
        if (Found < 0)
            return Result;
        Result = Files->List[static_cast<size_t>(Found)].FileInfo.strName + cPathDelimiter + Result;
        Current = Found;
    }
} catch (...) {
    return {};
}

bool FindFileByPath(int32_t ADriveNumber, const std::string& APath, int64_t& AFileIndex)
try {
    AFileIndex = -1;
    std::vector<std::string> Names = SplitPathText(APath);
    if (Names.size() < 2)
        return false;
    // The first component is the drive part.
    Names.erase(Names.begin());
    return FindFileByPath(ADriveNumber, Names, AFileIndex, false);
} catch (...) {
    AFileIndex = -1;
    return false;
}

bool FindFileByPath(int32_t ADriveNumber, const std::vector<std::string>& ANames, int64_t& AFileIndex,
                    bool ACaseFallback)
try {
    AFileIndex = -1;
    if (ANames.empty() || Files == nullptr || Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    int64_t Cluster = cRootCluster;
    int64_t Last = -1;
    for (const std::string& Name : ANames) {
        const std::vector<int64_t> Children = Drives->GetParentClusters(ADriveNumber, Cluster);
        int64_t Match = -1;
        for (const int64_t Child : Children) {
            const TFile* File = FileAt(Child);
            if (File != nullptr && File->FileInfo.strName == Name) {
                Match = Child;
                break;
            }
        }
        if (Match < 0 && ACaseFallback) {
            for (const int64_t Child : Children) {
                const TFile* File = FileAt(Child);
                if (File != nullptr && SameNameIgnoringCase(File->FileInfo.strName, Name)) {
                    Match = Child;
                    break;
                }
            }
        }
        if (Match < 0)
            return false;
        Last = Match;
        Cluster = FileAt(Match)->FileInfo.FirstCluster;
    }
    AFileIndex = Last;
    return true;
} catch (...) {
    AFileIndex = -1;
    return false;
}

TFileFolderNames::TFileFolderNames(int32_t ADriveNumber) : FDriveNumber(ADriveNumber)
{
    try {
        if (Files == nullptr)
            return;
        for (size_t I = 0; I < Files->List.size(); ++I) {
            const TFileInfo& Info = Files->List[I].FileInfo;
            if (Info.aDriveNumber == ADriveNumber && Info.blnFolder)
                FFolders.emplace(Info.FirstCluster, static_cast<int64_t>(I));
        }
    } catch (...) {
        FFolders.clear();
    }
}

bool TFileFolderNames::Get(int64_t AFileIndex, std::vector<std::string>& ANames) const
try {
    ANames.clear();
    const TFile* File = FileAt(AFileIndex);
    if (File == nullptr || File->FileInfo.aDriveNumber != FDriveNumber)
        return false;
    std::unordered_set<int64_t> Visited{AFileIndex};
    while (File->ParentCluster != cRootCluster) {
        const auto Found = FFolders.find(File->ParentCluster);
        if (Found == FFolders.end() || !Visited.insert(Found->second).second || FileAt(Found->second) == nullptr) {
            ANames.clear();
            return false;
        }
        File = FileAt(Found->second);
        ANames.push_back(File->FileInfo.strName);
    }
    std::reverse(ANames.begin(), ANames.end());
    return true;
} catch (...) {
    ANames.clear();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Connecting the folder model
// ---------------------------------------------------------------------------------------------

void ConnectFolderModel()
{
    if (Files == nullptr || Folders == nullptr)
        return;
    TFolderHooks& Hooks = Files->Folders;
    Hooks.IncFoundCount = [] {
        if (Folders != nullptr)
            ++Folders->FoundCount;
    };
    Hooks.AddDeep = [](int32_t AFileNumber) {
        if (Folders != nullptr)
            Folders->AddDeep(AFileNumber);
    };
    Hooks.HasDeepAnalyseDir = [](int32_t ADriveNumber) {
        if (Folders != nullptr && Folders->FolderTreeView != nullptr)
            return Folders->HasDeepFolder(ADriveNumber);
        // Without a tree (tools, tests) the found-file list itself tells.
        for (const TFile& Entry : Files->List) {
            if (Entry.FileInfo.aDriveNumber == ADriveNumber && Entry.FileInfo.blnFolder &&
                Entry.FileInfo.FirstCluster == cDeepAnalyseCluster)
                return true;
        }
        return false;
    };
    Hooks.DeepAnalyseDirAdded = [](int32_t AFileNumber, bool ACanAddNil) {
        if (Folders != nullptr)
            Folders->DeepAnalyseDirAdded(AFileNumber, ACanAddNil);
    };
    Hooks.DeleteDriveNodes = [](int32_t ADriveNumber, bool ADeleteRoot) {
        if (Folders != nullptr)
            Folders->DeleteDriveFolders(ADriveNumber, ADeleteRoot);
    };
    Hooks.DeleteDeepNodes = [](int32_t ADriveNumber) {
        if (Folders != nullptr)
            Folders->DeleteDeepFolders(ADriveNumber);
    };
    Hooks.GetCustomFolder = [](int64_t AFileNumber) {
        return Folders != nullptr ? Folders->GetCustomFolder(AFileNumber) : -1;
    };
    Hooks.DeleteRootGroupNode = [](int32_t AGroup) {
        if (Folders != nullptr)
            Folders->DeleteRootGroupNode(AGroup);
    };
    Files->AddCompactedHandler([](const TFileCompaction& ACompaction) {
        if (Folders != nullptr)
            Folders->FilesCompacted(ACompaction);
    });
    if (Drives != nullptr)
        Drives->OnCaptionChanged = [](int32_t ADriveNumber, const std::string& ANewName) {
            if (Folders != nullptr)
                Folders->ChangeDriveCaption(ADriveNumber, ANewName);
        };
}
