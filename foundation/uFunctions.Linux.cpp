// General helpers on Linux: the program's folders, the per-user folder, the user's own folders and
// the user the program works for when it runs through sudo or pkexec, the rights check, the
// default language from the locale, file-type names from the shared MIME database, starting
// desktop programs (links, the calculator) as the desktop user, and the protection of remembered
// connection values.
#include "uFunctions.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable. StartAsDesktopUser copies the
// environment from it.
extern char** environ;

namespace {

// Part of the path of both the settings and the key, so another name makes the program look for
// them in a new folder.
constexpr const char* cProgramFolderName = "velmora-raid-recovery";
// Tells sealed values from scrambled ones: UnprotectValue hands any text without this prefix to
// DecodeLegacyValue.
constexpr const char* cProtectedPrefix = "vrr1:";
// LoadKey accepts a key file of exactly this size.
constexpr size_t cKeyBytes = crypto_secretbox_KEYBYTES;
// An absolute path, because StartAsDesktopUser refuses anything else.
constexpr const char* cOpener = "/usr/bin/xdg-open";

// Guards ProgramFolderOverride, which GetExePath reads and SetProgramFolder writes.
std::mutex ProgramFolderMutex;
// Empty means that the folder of the executable counts. Any other value ends in a slash.
std::string ProgramFolderOverride;

// An empty path stays empty. With a slash added, an unknown folder would turn into the root
// folder.
std::string WithDelimiter(std::string APath)
{
    if (!APath.empty() && APath.back() != '/')
        APath += '/';
    return APath;
}

// Takes decimal digits and nothing else, so "-1", "+5" and "1000 " fail, and so does a missing or
// empty variable. AValue keeps its old value on failure.
bool ParseId(const char* AText, uint32_t& AValue)
{
    if (AText == nullptr || *AText == '\0')
        return false;
    uint64_t Value = 0;
    for (const char* Char = AText; *Char != '\0'; ++Char) {
        if (*Char < '0' || *Char > '9')
            return false;
        Value = Value * 10 + uint64_t(*Char - '0');
        // Checked after each digit, so the 64-bit value stays far from overflowing however long
        // the text is. "4294967296" is the first number refused.
        if (Value > UINT32_MAX)
            return false;
    }
    AValue = static_cast<uint32_t>(Value);
    return true;
}

// The home folder of a user from the password database.
std::string HomeOf(uint32_t AUserId)
{
    // The strings of Entry point into this buffer. An entry too large for it makes the lookup
    // fail, and the result is then empty.
    std::vector<char> Buffer(16384);
    passwd Entry{};
    passwd* Found = nullptr;
    if (getpwuid_r(AUserId, &Entry, Buffer.data(), Buffer.size(), &Found) != 0 || Found == nullptr ||
        Found->pw_dir == nullptr)
        return {};
    // Becomes a std::string while Buffer still exists; the bare pointer would dangle after the
    // return.
    return Found->pw_dir;
}

// Empty for an unknown id or a failed lookup, as in HomeOf.
std::string NameOf(uint32_t AUserId)
{
    std::vector<char> Buffer(16384);
    passwd Entry{};
    passwd* Found = nullptr;
    if (getpwuid_r(AUserId, &Entry, Buffer.data(), Buffer.size(), &Found) != 0 || Found == nullptr ||
        Found->pw_name == nullptr)
        return {};
    return Found->pw_name;
}

// The home of the user the program works for.
std::string UserHome()
{
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
    // Asked before HOME, which may be root's when the program runs elevated.
    if (GetInvokingUser(UserId, GroupId))
        return HomeOf(UserId);
    const char* Home = std::getenv("HOME");
    // A relative HOME would depend on the current folder, so it is passed over in favour of the
    // password database.
    if (Home != nullptr && Home[0] == '/')
        return Home;
    return HomeOf(geteuid());
}

// The base folder of the user's configuration: the invoking user's when run through sudo or
// pkexec (the environment is root's then).
std::string UserConfigBase()
{
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
    if (GetInvokingUser(UserId, GroupId)) {
        // When the invoking user's home is unknown the result is empty. There is no fallback to
        // the environment, so nothing lands in root's folder by accident.
        const std::string Home = HomeOf(UserId);
        return Home.empty() ? std::string() : WithDelimiter(Home) + ".config";
    }
    // XDG_CONFIG_HOME counts only as an absolute path; the XDG rules tell programs to ignore a
    // relative one.
    const char* ConfigHome = std::getenv("XDG_CONFIG_HOME");
    if (ConfigHome != nullptr && ConfigHome[0] == '/')
        return ConfigHome;
    const std::string Home = UserHome();
    return Home.empty() ? std::string() : WithDelimiter(Home) + ".config";
}

// Creates the folder and its parents with mode 0700 for the folders it makes; they belong to the
// invoking user.
bool MakePrivateFolder(const std::string& APath)
{
    std::error_code Error;
    std::filesystem::path Path(APath);
    std::vector<std::filesystem::path> Missing;
    // Walks upwards and collects what is missing, deepest folder first. For /home/u/.config/x
    // without .config the list is x, then .config.
    for (std::filesystem::path Part = Path; !Part.empty() && !std::filesystem::exists(Part, Error);
         Part = Part.parent_path()) {
        Missing.push_back(Part);
        // The parent of "/" is "/" itself, so without this test the walk could go on for ever.
        if (Part == Part.parent_path())
            break;
    }
    // Backwards through the list, because a folder can only be made once its parent exists.
    for (auto It = Missing.rbegin(); It != Missing.rend(); ++It) {
        // EEXIST is no failure: another process may have made the folder since the walk.
        if (mkdir(It->c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        // A folder with mode 0700 left to root would shut the user out of it in the next run
        // without elevation.
        UpdateFileOwner(It->string());
    }
    // Catches a plain file at this path, which both the walk and the EEXIST case let through.
    return std::filesystem::is_directory(Path, Error);
}

bool SodiumReady()
{
    // sodium_init returns 0 the first time and 1 when the library is already set up, so both count
    // as ready. The static runs it once, even with several threads.
    static const bool Ready = sodium_init() >= 0;
    return Ready;
}

// Reads the per-user key; with ACreate a missing key file is made with a new random key.
bool LoadKey(unsigned char (&AKey)[cKeyBytes], bool ACreate)
{
    if (!SodiumReady())
        return false;
    const std::string FileName = GetSecretKeyFileName();
    if (FileName.empty())
        return false;
    // The second round is needed only when another process makes the key file between the failed
    // open and the exclusive create.
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
        // With O_NOFOLLOW a link in place of the key file fails with an error other than ENOENT,
        // so it is neither read nor replaced by a new key.
        const int Descriptor = open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (Descriptor >= 0) {
            struct stat Status
            {};
            // A file of any other size is refused and left in place, even with ACreate.
            bool Ok = fstat(Descriptor, &Status) == 0 && S_ISREG(Status.st_mode) && Status.st_size == cKeyBytes;
            size_t Done = 0;
            // A read may return fewer bytes than asked for, so it repeats until the key is
            // complete. Zero bytes means that the file ended early, which is a failure.
            while (Ok && Done < cKeyBytes) {
                const ssize_t Count = read(Descriptor, AKey + Done, cKeyBytes - Done);
                if (Count < 0 && errno == EINTR)
                    continue;
                Ok = Count > 0;
                if (Ok)
                    Done += static_cast<size_t>(Count);
            }
            close(Descriptor);
            return Ok;
        }
        // A new key is made only when the file does not exist. A file that exists but cannot be
        // opened must not lead to a new key, as older values would then stay sealed for good.
        if (errno != ENOENT || !ACreate)
            return false;
        const size_t Slash = FileName.rfind('/');
        if (Slash == std::string::npos || !MakePrivateFolder(FileName.substr(0, Slash)))
            return false;
        // O_EXCL lets one process create the file; a second one gets EEXIST and reads the first
        // one's key. Mode 0600 keeps the key from other users.
        const int NewFile = open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (NewFile < 0) {
            if (errno == EEXIST)
                continue; // made meanwhile: read it
            return false;
        }
        randombytes_buf(AKey, cKeyBytes);
        // The key must be on disk before a value is sealed with it, since the value cannot be
        // opened without it. A short write counts as a failure.
        bool Ok = write(NewFile, AKey, cKeyBytes) == ssize_t(cKeyBytes) && fsync(NewFile) == 0;
        uint32_t UserId = 0;
        uint32_t GroupId = 0;
        // A key file made through sudo or pkexec goes to the invoking user, who could not read it
        // from a normal run otherwise.
        if (Ok && GetInvokingUser(UserId, GroupId))
            Ok = fchown(NewFile, UserId, GroupId) == 0;
        // close stands first in the expression so that it runs even when Ok is already false.
        Ok = close(NewFile) == 0 && Ok;
        if (!Ok) {
            // A partial file would fail the size check in each later run, so it is removed and the
            // next call can start afresh.
            unlink(FileName.c_str());
            sodium_memzero(AKey, cKeyBytes);
        }
        return Ok;
    }
    return false;
}

// The scrambling of earlier versions: the same steps scramble and unscramble.
std::vector<uint8_t> Unscramble(const std::vector<uint8_t>& AData, uint16_t AMultiplier, uint16_t AAddend,
                                uint16_t AStartKey)
{
    std::vector<uint8_t> Result;
    Result.reserve(AData.size());
    uint16_t Key = AStartKey;
    for (uint8_t Byte : AData) {
        // The high byte of the key masks the data. With key 0x1234 the byte 0x41 becomes 0x41 ^
        // 0x12 = 0x53.
        const uint8_t Plain = static_cast<uint8_t>(Byte ^ (Key >> 8));
        Result.push_back(Plain);
        // The next key depends on the byte just produced and on the low byte of the old key. After
        // 0x53 with key 0x1234 that sum is 0x87, which is multiplied, increased by the addend and
        // cut to 16 bits. Bytes therefore have to be handled in order.
        Key = static_cast<uint16_t>((((Plain + (Key & 0xFF)) & 0xFF) * AMultiplier + AAddend) & 0xFFFF);
    }
    return Result;
}

// Gives -1 for anything that is not a hex digit, which DecodeLegacyValue uses to drop a group.
int32_t HexDigit(char AChar)
{
    if (AChar >= '0' && AChar <= '9')
        return AChar - '0';
    if (AChar >= 'A' && AChar <= 'F')
        return AChar - 'A' + 10;
    if (AChar >= 'a' && AChar <= 'f')
        return AChar - 'a' + 10;
    return -1;
}

std::string DecodeLegacyValue(const std::string& AText)
{
    // A negative parameter switches the old format off: such values then read as empty.
    if (LegacyScrambleMultiplier < 0 || LegacyScrambleAddend < 0 || LegacyScrambleKey < 0)
        return {};
    std::vector<uint8_t> Bytes;
    // Four hex digits form one 16-bit unit. One to three characters left over at the end are
    // ignored.
    for (size_t Group = 0; Group + 4 <= AText.size(); Group += 4) {
        int32_t Unit = 0;
        bool IsHex = true;
        for (size_t I = 0; I < 4 && IsHex; ++I) {
            const int32_t Digit = HexDigit(AText[Group + I]);
            IsHex = Digit >= 0;
            // A bad digit adds -1 here, but IsHex is false by then and the unit is never used.
            Unit = Unit * 16 + Digit;
        }
        // Only the bad group is left out; decoding goes on with the next four characters.
        if (!IsHex)
            continue;
        // Low byte first: "1A2B" gives 0x2B, then 0x1A. Unscramble depends on this order, and so
        // does the UTF-16LE decoding below.
        Bytes.push_back(static_cast<uint8_t>(Unit & 0xFF));
        Bytes.push_back(static_cast<uint8_t>(Unit >> 8));
    }
    const std::vector<uint8_t> Plain =
        Unscramble(Bytes, static_cast<uint16_t>(LegacyScrambleMultiplier), static_cast<uint16_t>(LegacyScrambleAddend),
                   static_cast<uint16_t>(LegacyScrambleKey));
    return DecodeText(teUTF16LE, Plain.data(), Plain.size());
}

// Language codes of locales and the names of the program's languages.
struct TLocaleLanguage
{
    // Lower case, because LanguageOfLocale compares it with a lower-cased code.
    const char* Code;
    const char* Language;
};
// Read in both directions: LanguageOfLocale goes from code to name, CommentLanguagesOf from name
// to code. The first match wins, so "Hebrew" leads back to "he" and not to "iw". Chinese,
// Portuguese and Serbian are absent because their code alone does not settle the language.
constexpr TLocaleLanguage LocaleLanguages[] = {
    {"ar", "Arabic"},    {"bg", "Bulgarian"},  {"ca", "Catalan"},       {"cs", "Czech"},      {"da", "Danish"},
    {"de", "Deutsch"},   {"el", "Greek"},      {"en", "English"},       {"es", "Spanish"},    {"fi", "Finnish"},
    {"fr", "French"},    {"he", "Hebrew"},     {"iw", "Hebrew"},        {"hu", "Hungarian"},  {"is", "Icelandic"},
    {"it", "Italian"},   {"ja", "Japanese"},   {"ko", "Korean"},        {"nl", "Dutch"},      {"nb", "Norwegian"},
    {"nn", "Norwegian"}, {"no", "Norwegian"},  {"pl", "Polish"},        {"ro", "Romanian"},   {"ru", "Russian"},
    {"hr", "Croatian"},  {"sk", "Slovak"},     {"sq", "Albanian"},      {"sv", "Swedish"},    {"th", "Thai"},
    {"tr", "Turkish"},   {"id", "Indonesian"}, {"uk", "Ukrainian"},     {"be", "Belarusian"}, {"sl", "Slovenian"},
    {"et", "Estonian"},  {"lv", "Latvian"},    {"lt", "Lithuanian"},    {"fa", "Farsi"},      {"mk", "Macedonian"},
    {"ms", "Malaysian"}, {"mn", "Mongolian"},  {"lb", "Luxembourgish"}, {"br", "Breton"},
};

// The groups of a user, read before a child process drops its rights (reading them there would
// not be safe after fork in a program with threads).
std::vector<gid_t> GroupsOf(const std::string& AName, gid_t AGroupId)
{
    // Goes in as the room available and comes back as the number of groups.
    int Count = 64;
    std::vector<gid_t> Groups(static_cast<size_t>(Count));
    // A negative result means that 64 entries were too few. Count then holds the number needed,
    // and the second call uses it.
    if (getgrouplist(AName.c_str(), AGroupId, Groups.data(), &Count) < 0) {
        Groups.resize(static_cast<size_t>(std::max(Count, 1)));
        // Falls back to the primary group alone, which can only give the user fewer rights than he
        // has.
        if (getgrouplist(AName.c_str(), AGroupId, Groups.data(), &Count) < 0)
            return {AGroupId};
    }
    // Cut to the real number, since StartAsDesktopUser passes the size of this list to setgroups.
    Groups.resize(static_cast<size_t>(Count));
    return Groups;
}

} // namespace

std::string GetExeName()
{
    try {
        std::error_code Error;
        // The kernel points this link at the running executable, so the result depends neither on
        // the current folder nor on how the program was called.
        const std::filesystem::path Path = std::filesystem::read_symlink("/proc/self/exe", Error);
        return Error ? std::string() : Path.string();
    } catch (...) {
        return {};
    }
}

std::string GetExePath()
{
    try {
        {
            // The inner block releases the lock before the file system is asked.
            std::lock_guard<std::mutex> Lock(ProgramFolderMutex);
            if (!ProgramFolderOverride.empty())
                return ProgramFolderOverride;
        }
        const std::string Name = GetExeName();
        const size_t Slash = Name.rfind('/');
        // Keeps the slash, so "/opt/app/run" gives "/opt/app/" and callers can append a name
        // directly. An unknown executable gives an empty folder.
        return Slash == std::string::npos ? std::string() : Name.substr(0, Slash + 1);
    } catch (...) {
        return {};
    }
}

// An empty folder removes the override, because WithDelimiter leaves it empty. Whether the folder
// exists is not checked.
void SetProgramFolder(const std::string& AFolder)
{
    std::lock_guard<std::mutex> Lock(ProgramFolderMutex);
    ProgramFolderOverride = WithDelimiter(AFolder);
}

std::string GetLanguagePath()
{
    const std::string Folder = GetExePath();
    // Stays empty when the program folder is unknown; "Language/" alone would be searched for
    // below the current folder.
    return Folder.empty() ? std::string() : Folder + "Language/";
}

std::string GetCommonLanguagePath()
{
    const std::string Folder = GetLanguagePath();
    return Folder.empty() ? std::string() : Folder + "Common/";
}

std::string GetUserConfigPath()
{
    try {
        const std::string Base = UserConfigBase();
        // The empty base must be caught here, or the result would be a folder directly below the
        // root.
        if (Base.empty())
            return {};
        return WithDelimiter(Base) + cProgramFolderName + "/";
    } catch (...) {
        return {};
    }
}

// Decides whether the settings lie beside the program or in the user's folder. An unknown folder
// or a failed check counts as not portable.
bool IsPortableProgramFolder()
{
    try {
        const std::string Folder = GetExePath();
        if (Folder.empty())
            return false;
        // An installed program keeps no user files beside itself.
        if (Folder.rfind("/usr/", 0) == 0 || Folder.rfind("/bin/", 0) == 0 || Folder.rfind("/sbin/", 0) == 0)
            return false;
        uint32_t UserId = 0;
        uint32_t GroupId = 0;
        if (!GetInvokingUser(UserId, GroupId))
            return access(Folder.c_str(), W_OK) == 0;
        // Through sudo or pkexec: the folder counts as portable only when its invoking user could
        // write there without the elevation.
        struct stat Status
        {};
        if (stat(Folder.c_str(), &Status) != 0 || !S_ISDIR(Status.st_mode))
            return false;
        // The classes are tried in the order Unix uses, and the first that fits decides. The owner
        // of a folder with mode 0575 may not write there, although its group may.
        if (Status.st_uid == UserId)
            return (Status.st_mode & S_IWUSR) != 0;
        // The user's full group list is needed, as the folder may belong to one of his
        // supplementary groups.
        const std::vector<gid_t> Groups = GroupsOf(NameOf(UserId), GroupId);
        if (std::find(Groups.begin(), Groups.end(), Status.st_gid) != Groups.end())
            return (Status.st_mode & S_IWGRP) != 0;
        return (Status.st_mode & S_IWOTH) != 0;
    } catch (...) {
        return false;
    }
}

// The answer can change between runs when the program folder becomes writable or stops being so.
// The folder is not created here.
std::string GetSettingsFileName()
{
    try {
        if (IsPortableProgramFolder())
            return GetExePath() + "Settings.ini";
        const std::string Folder = GetUserConfigPath();
        return Folder.empty() ? std::string() : Folder + "Settings.ini";
    } catch (...) {
        return {};
    }
}

// The key lies in the user's folder even when the settings are portable, so a program folder
// carried to another machine arrives without the key to its sealed values.
std::string GetSecretKeyFileName()
{
    const std::string Folder = GetUserConfigPath();
    return Folder.empty() ? std::string() : Folder + "secret.key";
}

// Returns bare names, not paths, and does not enter subfolders. A folder that cannot be opened
// gives an empty list.
std::vector<std::string> FindFiles(const std::string& AFolder, const std::string& AExtension, bool ASort)
{
    std::vector<std::string> Result;
    try {
        std::error_code Error;
        // The extension comes without its dot, and case does not matter: "lng" also finds
        // "GERMAN.LNG".
        const std::string Suffix = "." + LowerCaseAscii(AExtension);
        for (const auto& Entry : std::filesystem::directory_iterator(AFolder, Error)) {
            if (!Entry.is_regular_file(Error))
                continue;
            const std::string Name = Entry.path().filename().string();
            if (Name.size() >= Suffix.size() && LowerCaseAscii(Name.substr(Name.size() - Suffix.size())) == Suffix)
                Result.push_back(Name);
        }
        if (ASort)
            std::sort(Result.begin(), Result.end(), [](const std::string& A, const std::string& B) {
                const std::string LowerA = LowerCaseAscii(A);
                const std::string LowerB = LowerCaseAscii(B);
                // Names that differ only in case are ordered by their exact spelling, so the
                // result does not depend on the order in the folder.
                return LowerA != LowerB ? LowerA < LowerB : A < B;
            });
    } catch (...) {
        // What was found so far.
    }
    return Result;
}

bool CreateFolder(const std::string& APath)
{
    try {
        std::error_code Error;
        std::filesystem::create_directories(APath, Error);
        // The folder is checked afterwards because create_directories also returns false when it
        // was already there. Unlike MakePrivateFolder this leaves owner and mode alone.
        return std::filesystem::is_directory(APath, Error);
    } catch (...) {
        return false;
    }
}

std::string GetDefaultDiskImagePath()
{
    try {
        // Empty when no home is known; "/" is the answer to an exception only.
        return WithDelimiter(UserHome());
    } catch (...) {
        return "/";
    }
}

// Tells on whose behalf a root process runs; home, configuration, file ownership and program
// starts all rest on it. The two outputs are written only when the result is true.
bool GetInvokingUser(uint32_t& AUserId, uint32_t& AGroupId)
{
    // Without root rights the variables are ignored, since they then say nothing about an
    // elevation.
    if (geteuid() != 0)
        return false;
    uint32_t UserId = 0;
    if (!ParseId(std::getenv("SUDO_UID"), UserId) && !ParseId(std::getenv("PKEXEC_UID"), UserId))
        return false;
    // Root calling sudo has no other user behind it.
    if (UserId == 0)
        return false;
    uint32_t GroupId = 0;
    // pkexec sets no group variable, so the group is then the user's primary one from the password
    // database.
    if (!ParseId(std::getenv("SUDO_GID"), GroupId)) {
        std::vector<char> Buffer(16384);
        passwd Entry{};
        passwd* Found = nullptr;
        if (getpwuid_r(UserId, &Entry, Buffer.data(), Buffer.size(), &Found) != 0 || Found == nullptr)
            return false;
        GroupId = Found->pw_gid;
    }
    AUserId = UserId;
    AGroupId = GroupId;
    return true;
}

void UpdateFileOwner(const std::string& APath)
{
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
    // Does nothing in a normal run, where new files belong to the user already.
    if (APath.empty() || !GetInvokingUser(UserId, GroupId))
        return;
    // lchown: a link in the user's folder never hands another file to the user.
    if (lchown(APath.c_str(), UserId, GroupId) != 0) {
        // Nothing more to do: the file stays root's.
    }
}

void UpdateFilePermissions(const std::string& APath)
{
    struct stat Status
    {};
    // Links, folders and devices are left alone.
    if (APath.empty() || lstat(APath.c_str(), &Status) != 0 || !S_ISREG(Status.st_mode))
        return;
    // Adds the owner's read and write rights and keeps the other bits: 0444 becomes 0644, while
    // 0640 is not touched.
    if ((Status.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
        chmod(APath.c_str(), (Status.st_mode & 07777) | S_IRUSR | S_IWUSR);
}

// Splits language_REGION.charset@modifier. "pt_BR.UTF-8" gives pt and BR, hence "PortugueseBR";
// "sr_RS@latin" gives "SerbianLatin". Empty text, "C" and "POSIX" end as English.
std::string LanguageOfLocale(const std::string& ALocale)
{
    const size_t End = ALocale.find_first_of("_.@");
    const std::string Code = LowerCaseAscii(ALocale.substr(0, End));
    const size_t At = ALocale.find('@');
    const std::string Modifier = At == std::string::npos ? std::string() : LowerCaseAscii(ALocale.substr(At + 1));
    std::string Region;
    // Without a charset or modifier the search finds nothing and the length becomes huge, which
    // substr cuts to the end of the text: "zh_TW" gives "TW".
    if (End != std::string::npos && ALocale[End] == '_')
        Region = UpperCaseAscii(ALocale.substr(End + 1, ALocale.find_first_of(".@", End + 1) - End - 1));
    // Languages whose region or modifier picks the variant come before the table, which knows
    // nothing but codes.
    if (Code == "zh")
        return (Region == "TW" || Region == "HK" || Region == "MO") ? "TradChinese" : "Chinese";
    if (Code == "pt")
        return Region == "BR" ? "PortugueseBR" : "Portuguese";
    if (Code == "sr")
        return Modifier == "latin" ? "SerbianLatin" : "Serbian";
    for (const TLocaleLanguage& Entry : LocaleLanguages)
        if (Code == Entry.Code)
            return Entry.Language;
    return "English";
}

std::string GetDefaultLanguage()
{
    try {
        std::string Locale;
        // The order in which POSIX lets these variables override each other. An empty one counts
        // as not set.
        for (const char* Name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* Value = std::getenv(Name);
            if (Value != nullptr && *Value != '\0') {
                Locale = Value;
                break;
            }
        }
        const std::string Language = LanguageOfLocale(Locale);
        std::error_code Error;
        // A language counts only when its file is there, otherwise English is used.
        if (std::filesystem::is_regular_file(GetLanguagePath() + Language + ".lng", Error))
            return Language;
    } catch (...) {
        // English.
    }
    return "English";
}

bool IsWindows11()
{
    // The full-featured branch of the program: thumbnails and the preview pane are available.
    return true;
}

// Starts a program through a double fork and returns true once its execve has succeeded; what it
// does afterwards is not known. Strings, groups and pointer lists are prepared before the first
// fork, because a child of a program with threads must not allocate memory.
bool StartAsDesktopUser(const std::string& AProgram, const std::vector<std::string>& AArguments)
{
    try {
        // Only an absolute path is accepted, so PATH plays no part.
        if (AProgram.empty() || AProgram.front() != '/' || access(AProgram.c_str(), X_OK) != 0)
            return false;
        uint32_t UserId = 0;
        uint32_t GroupId = 0;
        const bool Elevated = GetInvokingUser(UserId, GroupId);
        // A desktop program never runs as root: as root without an invoking user nothing starts.
        if (geteuid() == 0 && !Elevated)
            return false;
        std::vector<gid_t> Groups;
        std::vector<std::string> Environment;
        for (char** Variable = environ; Variable != nullptr && *Variable != nullptr; ++Variable)
            Environment.emplace_back(*Variable);
        if (Elevated) {
            const std::string Name = NameOf(UserId);
            Groups = GroupsOf(Name, GroupId);
            const std::string Home = HomeOf(UserId);
            // Removes each old entry of the name before adding the new one, as a duplicate would
            // leave it open which one counts. The "=" in the prefix keeps "USER" from matching
            // "USERNAME".
            auto Replace = [&Environment](const std::string& AName, const std::string& AValue) {
                const std::string Prefix = AName + "=";
                Environment.erase(
                    std::remove_if(Environment.begin(), Environment.end(),
                                   [&Prefix](const std::string& AEntry) { return AEntry.rfind(Prefix, 0) == 0; }),
                    Environment.end());
                Environment.push_back(Prefix + AValue);
            };
            // Only these five variables change; the rest, such as DISPLAY, pass on as they are.
            Replace("HOME", Home);
            Replace("USER", Name);
            Replace("LOGNAME", Name);
            Replace("XDG_RUNTIME_DIR", "/run/user/" + std::to_string(UserId));
            Replace("XDG_CONFIG_HOME", WithDelimiter(Home) + ".config");
        }
        // The pointers lead into the strings of Environment, which must not change from here until
        // execve.
        std::vector<char*> EnvironmentPointers;
        for (std::string& Entry : Environment)
            EnvironmentPointers.push_back(Entry.data());
        EnvironmentPointers.push_back(nullptr);
        std::string Program = AProgram;
        std::vector<std::string> ArgumentTexts = AArguments;
        // By convention the first argument is the program itself.
        std::vector<char*> Arguments{Program.data()};
        for (std::string& Argument : ArgumentTexts)
            Arguments.push_back(Argument.data());
        Arguments.push_back(nullptr);

        // The program's own start is reported through a pipe that closes when it runs.
        int Report[2];
        // O_CLOEXEC makes a successful execve close the write end, and the reader sees the end of
        // the pipe. A failure sends one byte first.
        if (pipe2(Report, O_CLOEXEC) != 0)
            return false;
        const pid_t Child = fork();
        if (Child < 0) {
            close(Report[0]);
            close(Report[1]);
            return false;
        }
        if (Child == 0) {
            // Only async-signal-safe calls from here on. The grandchild is adopted by init, so no
            // zombie stays behind and the program does not wait for the one it started.
            close(Report[0]);
            // A session of its own detaches the program from this one's terminal and its signals.
            setsid();
            const pid_t Grandchild = fork();
            // The middle process ends at once, so the parent's waitpid is short. _exit skips the
            // exit handlers and buffered output inherited from the parent.
            if (Grandchild != 0)
                _exit(Grandchild < 0 ? 1 : 0);
            const char Failed = 1;
            if (Elevated) {
                // Groups first, then the group id, then the user id: once setuid has given up
                // root, the other two calls are no longer permitted.
                if (setgroups(Groups.size(), Groups.data()) != 0 || setgid(GroupId) != 0 || setuid(UserId) != 0 ||
                    setuid(0) == 0) { // the rights must be gone for good
                    ssize_t Ignored = write(Report[1], &Failed, 1);
                    (void)Ignored;
                    _exit(127);
                }
            }
            // Keeps the started program from reading or writing this one's standard streams. If
            // the device cannot be opened, they stay as inherited.
            const int Null = open("/dev/null", O_RDWR);
            if (Null >= 0) {
                dup2(Null, 0);
                dup2(Null, 1);
                dup2(Null, 2);
            }
            // Returns only on failure, so the lines after it are the error path.
            execve(Program.c_str(), Arguments.data(), EnvironmentPointers.data());
            ssize_t Ignored = write(Report[1], &Failed, 1);
            (void)Ignored;
            _exit(127);
        }
        // The parent's own write end has to go first, or the read below would never see the end of
        // the pipe.
        close(Report[1]);
        int Status = 0;
        // Collects the middle process; a signal only makes the wait start again.
        while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
        }
        char Byte = 0;
        ssize_t Count = 0;
        do {
            // Blocks until the grandchild has either started the program or reported a failure.
            Count = read(Report[0], &Byte, 1);
        } while (Count < 0 && errno == EINTR);
        close(Report[0]);
        // Exit code 0 says that the second fork worked, and zero bytes read says that no failure
        // was reported.
        return WIFEXITED(Status) && WEXITSTATUS(Status) == 0 && Count == 0;
    } catch (...) {
        return false;
    }
}

void OpenURL(const std::string& AURL)
{
    try {
        const std::string URL = TrimText(AURL);
        if (URL.empty() || !IsOpenableURL(URL))
            return;
        // The address travels as one argument with no shell in between, so its characters need no
        // quoting. Whether the start worked is not reported.
        StartAsDesktopUser(cOpener, {URL});
    } catch (...) {
        // No browser, no network: nothing to tell.
    }
}

// ---------------------------------------------------------------------------------------------
// Folders of the program and of the user
// ---------------------------------------------------------------------------------------------

namespace {

// ReadCappedFile refuses files above these sizes, since it loads a file as a whole: 65,536 bytes
// here, then 4,194,304 and 1,048,576.
constexpr int64_t cMaxUserDirsFileSize = 64 * 1024;
constexpr int64_t cMaxMimeGlobsFileSize = 4 * 1024 * 1024;
constexpr int64_t cMaxMimeTypeFileSize = 1024 * 1024;

// The whole file when it is a regular file no larger than the cap.
bool ReadCappedFile(const std::string& AFileName, int64_t AMaxSize, std::string& AText)
{
    // Links are followed here, unlike for the key file in LoadKey.
    const int Descriptor = open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (Descriptor < 0)
        return false;
    struct stat Status
    {};
    bool Ok = fstat(Descriptor, &Status) == 0 && S_ISREG(Status.st_mode) && Status.st_size <= AMaxSize;
    std::string Text;
    if (Ok) {
        // The size is fixed now. A file that shrinks meanwhile makes a read return 0, which counts
        // as a failure.
        Text.resize(static_cast<size_t>(Status.st_size));
        size_t Done = 0;
        while (Ok && Done < Text.size()) {
            const ssize_t Count = read(Descriptor, Text.data() + Done, Text.size() - Done);
            if (Count < 0 && errno == EINTR)
                continue;
            Ok = Count > 0;
            if (Ok)
                Done += static_cast<size_t>(Count);
        }
    }
    close(Descriptor);
    // AText changes only on success. An empty file is a success with empty text.
    if (Ok)
        AText = std::move(Text);
    return Ok;
}

// A folder of user-dirs.dirs: XDG_<AKey>_DIR="$HOME/..." or an absolute path; empty when the file
// does not name it.
std::string ReadUserDir(const std::string& AText, const std::string& AKey, const std::string& AHome)
{
    const std::string Prefix = "XDG_" + AKey + "_DIR=";
    std::string Result;
    for (const std::string& Line : SplitLines(AText)) {
        const std::string Trimmed = TrimText(Line);
        // The prefix must stand at the start, so lines commented out with "#" drop out as well.
        if (Trimmed.rfind(Prefix, 0) != 0)
            continue;
        std::string Value = Trimmed.substr(Prefix.size());
        // Values without both quotes are skipped and leave an earlier result standing.
        if (Value.size() < 2 || Value.front() != '"' || Value.back() != '"')
            continue;
        Value = Value.substr(1, Value.size() - 2);
        std::string Unescaped;
        for (size_t I = 0; I < Value.size(); ++I) {
            // A backslash makes the next character literal, so "a\$b" reads as "a$b".
            if (Value[I] == '\\' && I + 1 < Value.size())
                ++I;
            Unescaped += Value[I];
        }
        // $HOME is understood only as the first part of the path. Relative paths and other
        // variables leave Result as it was.
        if (Unescaped == "$HOME")
            Result = AHome;
        else if (Unescaped.rfind("$HOME/", 0) == 0)
            Result = WithDelimiter(AHome) + Unescaped.substr(6);
        else if (!Unescaped.empty() && Unescaped.front() == '/')
            Result = Unescaped;
        // The last line naming the folder counts, as when the file is read by the shell.
    }
    // "$HOME/" therefore ends as the home folder itself, while "/" alone keeps its slash.
    while (Result.size() > 1 && Result.back() == '/')
        Result.pop_back();
    return Result;
}

// ---------------------------------------------------------------------------------------------
// The shared MIME database
// ---------------------------------------------------------------------------------------------

// The folders of the database, the user's first.
std::vector<std::string> MimeFolders()
{
    // The order matters: between patterns of equal rank MimeTypeOfExtension keeps the one read
    // first, so the user's own database comes before the system's.
    std::vector<std::string> Result;
    const char* DataHome = std::getenv("XDG_DATA_HOME");
    if (DataHome != nullptr && DataHome[0] == '/')
        Result.push_back(WithDelimiter(DataHome) + "mime/");
    else if (const std::string Home = UserHome(); !Home.empty())
        Result.push_back(WithDelimiter(Home) + ".local/share/mime/");
    const char* DataDirs = std::getenv("XDG_DATA_DIRS");
    // The default list the XDG rules give for an unset or empty variable.
    std::string Dirs = (DataDirs != nullptr && *DataDirs != '\0') ? DataDirs : "/usr/local/share/:/usr/share/";
    size_t Start = 0;
    while (Start <= Dirs.size()) {
        size_t End = Dirs.find(':', Start);
        if (End == std::string::npos)
            End = Dirs.size();
        const std::string Folder = Dirs.substr(Start, End - Start);
        // Empty and relative entries are passed over.
        if (!Folder.empty() && Folder.front() == '/')
            Result.push_back(WithDelimiter(Folder) + "mime/");
        // After the last entry this is one past the size, which ends the loop.
        Start = End + 1;
    }
    return Result;
}

// The MIME type whose simple pattern "*.<extension>" matches best: the highest weight, then a
// case-sensitive pattern, then the database read first.
std::string MimeTypeOfExtension(const std::string& AExtension, std::string& AFolder)
{
    // Expects the extension in lower case and without its dot. The line "50:image/png:*.png" gives
    // "png" the type image/png with weight 50.
    std::string Best;
    int32_t BestWeight = -1;
    bool BestCaseSensitive = false;
    for (const std::string& Folder : MimeFolders()) {
        std::string Text;
        if (!ReadCappedFile(Folder + "globs2", cMaxMimeGlobsFileSize, Text))
            continue;
        for (const std::string& Line : SplitLines(Text)) {
            // weight:type:pattern[:flags]
            if (Line.empty() || Line.front() == '#')
                continue;
            const size_t First = Line.find(':');
            // Carries a missing first colon on, so that one test covers both.
            const size_t Second = First == std::string::npos ? First : Line.find(':', First + 1);
            if (Second == std::string::npos)
                continue;
            size_t Third = Line.find(':', Second + 1);
            const std::string Pattern =
                Line.substr(Second + 1, Third == std::string::npos ? std::string::npos : Third - Second - 1);
            const bool CaseSensitive =
                Third != std::string::npos && Line.substr(Third + 1).find("cs") != std::string::npos;
            if (Pattern.size() < 3 || Pattern.compare(0, 2, "*.") != 0)
                continue;
            // A double extension such as "tar.gz" never matches here, because GetFileTypeName
            // passes only what follows the last dot.
            const std::string Suffix = Pattern.substr(2);
            if (Suffix.find_first_of("*?[]") != std::string::npos)
                continue;
            // The extension is lower-cased already, so a case-sensitive pattern fits only when it
            // is written in lower case itself.
            if (CaseSensitive ? Suffix != AExtension : LowerCaseAscii(Suffix) != AExtension)
                continue;
            int32_t Weight = 0;
            for (size_t I = 0; I < First; ++I) {
                // The test against 1000 comes before the next digit, so the weight cannot exceed
                // 10009 and never overflows.
                if (Line[I] < '0' || Line[I] > '9' || Weight > 1000) {
                    Weight = -1;
                    break;
                }
                Weight = Weight * 10 + (Line[I] - '0');
            }
            // A line replaces the best one with a higher weight, or with the same weight when it
            // alone is case-sensitive. Of two plain patterns with weight 50 the first stays.
            if (Weight < BestWeight || (Weight == BestWeight && (BestCaseSensitive || !CaseSensitive)))
                continue;
            Best = Line.substr(First + 1, Second - First - 1);
            BestWeight = Weight;
            BestCaseSensitive = CaseSensitive;
            // Stays set even when the type is rejected below, so the caller has to check the
            // returned type first.
            AFolder = Folder;
        }
    }
    // A type names a file below the database's folder: nothing but letters, digits and "+-._" in
    // two parts.
    const size_t Slash = Best.find('/');
    // The case without any match leaves here too, since an empty text has no slash.
    if (Slash == std::string::npos || Slash == 0 || Slash + 1 == Best.size() ||
        Best.find('/', Slash + 1) != std::string::npos || Best.find("..") != std::string::npos)
        return {};
    for (char Char : Best)
        if (!std::isalnum(static_cast<unsigned char>(Char)) && std::strchr("+-._/", Char) == nullptr)
            return {};
    return Best;
}

// Handles the five named XML entities and numeric references. Anything else, such as a lone "&",
// is kept as it stands.
std::string DecodeXmlText(const std::string& AText)
{
    std::string Result;
    for (size_t I = 0; I < AText.size(); ++I) {
        if (AText[I] != '&') {
            Result += AText[I];
            continue;
        }
        const size_t End = AText.find(';', I);
        // A semicolon further away than 12 characters belongs to ordinary text, not to a
        // reference.
        if (End == std::string::npos || End - I > 12) {
            Result += AText[I];
            continue;
        }
        const std::string Name = AText.substr(I + 1, End - I - 1);
        static const std::pair<const char*, const char*> Named[] = {
            {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}};
        bool Done = false;
        for (const auto& Entry : Named) {
            if (Name == Entry.first) {
                Result += Entry.second;
                Done = true;
            }
        }
        if (!Done && Name.size() > 1 && Name[0] == '#') {
            uint32_t Code = 0;
            // "&#233;" and "&#xE9;" both give the same letter.
            const bool Hex = Name[1] == 'x' || Name[1] == 'X';
            bool Valid = Name.size() > (Hex ? 2u : 1u);
            for (size_t J = Hex ? 2 : 1; Valid && J < Name.size(); ++J) {
                const char Char = Name[J];
                int32_t Digit = -1;
                if (Char >= '0' && Char <= '9')
                    Digit = Char - '0';
                else if (Hex && Char >= 'a' && Char <= 'f')
                    Digit = Char - 'a' + 10;
                else if (Hex && Char >= 'A' && Char <= 'F')
                    Digit = Char - 'A' + 10;
                // Code is tested before it grows, so the largest step is 0x10FFFF * 16 + 15, which
                // fits 32 bits.
                Valid = Digit >= 0 && Code <= 0x10FFFF;
                Code = Code * (Hex ? 16 : 10) + static_cast<uint32_t>(std::max(Digit, 0));
            }
            // Zero, the surrogate range and numbers beyond Unicode are no characters; such a
            // reference stays as text.
            if (Valid && Code != 0 && Code <= 0x10FFFF && (Code < 0xD800 || Code > 0xDFFF)) {
                std::u16string Unit;
                if (Code >= 0x10000) {
                    // Characters beyond 16 bits need two units: 0x1F600 leaves 0xF600, which gives
                    // 0xD83D and 0xDE00.
                    Unit += static_cast<char16_t>(0xD800 + ((Code - 0x10000) >> 10));
                    Unit += static_cast<char16_t>(0xDC00 + ((Code - 0x10000) & 0x3FF));
                } else {
                    Unit += static_cast<char16_t>(Code);
                }
                Result += Utf16ToUtf8(Unit);
                Done = true;
            }
        }
        // Jumps to the semicolon, and the loop steps past it. Otherwise only the "&" is copied and
        // the following characters are read normally.
        if (Done)
            I = End;
        else
            Result += AText[I];
    }
    return Result;
}

// The xml:lang codes of the database's comments that fit a language of the program, best first.
std::vector<std::string> CommentLanguagesOf(const std::string& ALanguage)
{
    // Languages that need several codes, or none at all. The empty list for English makes
    // MimeComment fall through to the comment without a language.
    static const std::pair<const char*, std::vector<std::string>> Special[] = {
        {"Chinese", {"zh_CN", "zh"}},      {"TradChinese", {"zh_TW", "zh_HK"}},
        {"PortugueseBR", {"pt_BR", "pt"}}, {"Portuguese", {"pt", "pt_BR"}},
        {"SerbianLatin", {"sr@latin"}},    {"Serbian", {"sr"}},
        {"Norwegian", {"nb", "no", "nn"}}, {"English", {}},
    };
    for (const auto& Entry : Special)
        if (SameTextAscii(ALanguage, Entry.first))
            return Entry.second;
    for (const TLocaleLanguage& Entry : LocaleLanguages)
        if (SameTextAscii(ALanguage, Entry.Language))
            return {Entry.Code};
    return {};
}

// The comment of a MIME type's description file in the first of the languages that it has, else
// its comment without a language.
std::string MimeComment(const std::string& AText, const std::vector<std::string>& ALanguages)
{
    std::string Default;
    // One slot for each wanted language, in the same order, so the preference decides and not the
    // order in the file.
    std::vector<std::string> ByLanguage(ALanguages.size());
    size_t Position = 0;
    while ((Position = AText.find("<comment", Position)) != std::string::npos) {
        const size_t TagEnd = AText.find('>', Position);
        if (TagEnd == std::string::npos)
            break;
        // Position + 8 is the character after "<comment". Anything but a space or ">" there means
        // a longer tag name.
        const char After = AText[Position + 8];
        const std::string Attributes = AText.substr(Position + 8, TagEnd - Position - 8);
        // Moved on before the checks below, since their continue would otherwise find the same tag
        // again.
        Position = TagEnd + 1;
        if (After != '>' && After != ' ' && After != '\t' && After != '\n' && After != '\r')
            continue;
        // An empty element has no closing tag, and the search below would run into the next
        // comment.
        if (!Attributes.empty() && Attributes.back() == '/')
            continue; // an empty element
        const size_t Close = AText.find("</comment>", TagEnd);
        if (Close == std::string::npos)
            break;
        const std::string Text = TrimText(DecodeXmlText(AText.substr(TagEnd + 1, Close - TagEnd - 1)));
        std::string Language;
        const size_t LangAt = Attributes.find("xml:lang=");
        // 9 is the length of "xml:lang=", so the quote stands there and the code begins one
        // further.
        if (LangAt != std::string::npos && LangAt + 9 < Attributes.size()) {
            const char Quote = Attributes[LangAt + 9];
            const size_t LangEnd = Attributes.find(Quote, LangAt + 10);
            if ((Quote == '"' || Quote == '\'') && LangEnd != std::string::npos)
                Language = Attributes.substr(LangAt + 10, LangEnd - LangAt - 10);
        }
        if (Language.empty()) {
            if (Default.empty())
                Default = Text;
        } else {
            for (size_t I = 0; I < ALanguages.size(); ++I)
                if (ByLanguage[I].empty() && Language == ALanguages[I])
                    ByLanguage[I] = Text;
        }
        // 10 is the length of "</comment>".
        Position = Close + 10;
    }
    for (const std::string& Text : ByLanguage)
        if (!Text.empty())
            return Text;
    return Default;
}

// Works in two steps: globs2 turns the extension into a type, and the type's own XML file gives
// the text in the program's language. Empty when either step finds nothing.
std::string MimeDescriptionOfExtension(const std::string& AExtension)
{
    std::string Folder;
    const std::string Type = MimeTypeOfExtension(AExtension, Folder);
    if (Type.empty())
        return {};
    // The description may live in any folder of the database, the one that names the type first.
    std::vector<std::string> Folders = MimeFolders();
    // The same folder comes again later in the list, which at most reads its file a second time.
    Folders.insert(Folders.begin(), Folder);
    const std::vector<std::string> Languages = CommentLanguagesOf(MainLanguage);
    for (const std::string& Candidate : Folders) {
        std::string Text;
        if (ReadCappedFile(Candidate + Type + ".xml", cMaxMimeTypeFileSize, Text)) {
            const std::string Comment = MimeComment(Text, Languages);
            // A file without a usable comment does not end the search; the next folder may have
            // one.
            if (!Comment.empty())
                return Comment;
        }
    }
    return {};
}

// Whole disks whose node the process may read, as the drive list enumerates them.
bool CanReadAnyDisk()
{
    std::error_code Error;
    for (const auto& Entry : std::filesystem::directory_iterator("/sys/block", Error)) {
        const std::string Name = Entry.path().filename().string();
        if (Name.rfind("ram", 0) == 0)
            continue;
        // A loop device without a backing file has no image attached.
        if (Name.rfind("loop", 0) == 0 && !std::filesystem::exists(Entry.path() / "loop" / "backing_file", Error))
            continue;
        std::string Node = Name;
        std::replace(Node.begin(), Node.end(), '!', '/'); // cciss!c0d0 is /dev/cciss/c0d0
        // AT_EACCESS asks for the effective user, whose rights count when the disk is opened;
        // plain access() would ask for the real one.
        if (faccessat(AT_FDCWD, ("/dev/" + Node).c_str(), R_OK, AT_EACCESS) == 0)
            return true;
    }
    return false;
}

} // namespace

std::string GetResourcesPath()
{
    const std::string Folder = GetExePath();
    return Folder.empty() ? std::string() : Folder + "Resources/";
}

std::string GetResourcesDir()
{
    return GetResourcesPath();
}

std::string GetContextMenuLibraryPath()
{
    const std::string Folder = GetExePath();
    return Folder.empty() ? std::string() : Folder + "Explorer/ContextMenu.dll";
}

std::string GetDefaultRecoveryFolder()
{
    try {
        const std::string Home = UserHome();
        if (Home.empty())
            return {};
        // A language's text is a name, never a path of its own.
        const std::string Name = TrimText(ReplaceWrongSymbols(Lang::MasterSaveOptions[8], '_'));
        // "." and ".." would mean the home folder or its parent, so these and an empty name give
        // the home folder itself.
        return Name.empty() || Name == "." || Name == ".." ? WithDelimiter(Home) : WithDelimiter(Home) + Name + "/";
    } catch (...) {
        return {};
    }
}

bool IsAdministrator()
{
    try {
        // Root is not required: a user whose group may read a disk node counts as well.
        return geteuid() == 0 || CanReadAnyDisk();
    } catch (...) {
        return false;
    }
}

std::string GetCustomFolderPath(TCustomFolderType AFolderType, int32_t& ADriveNumber, std::string& APath)
{
    // Both outputs are reset first, so each early return leaves -1 and an empty path.
    ADriveNumber = -1;
    APath.clear();
    try {
        struct TUserFolder
        {
            TCustomFolderType Type;
            const char* Key;
            const char* DefaultName;
        };
        static const TUserFolder Folders[] = {
            {cftDesktop, "DESKTOP", "Desktop"},      {cftDocuments, "DOCUMENTS", "Documents"},
            {cftDownloads, "DOWNLOAD", "Downloads"}, {cftMusic, "MUSIC", "Music"},
            {cftPictures, "PICTURES", "Pictures"},   {cftVideo, "VIDEOS", "Videos"},
        };
        const TUserFolder* Folder = nullptr;
        for (const TUserFolder& Candidate : Folders)
            if (Candidate.Type == AFolderType)
                Folder = &Candidate;
        // Folder types missing from the table have no path.
        if (Folder == nullptr)
            return {};
        const std::string Home = UserHome();
        if (Home.empty())
            return {};
        std::string Text;
        std::string Path;
        const std::string Config = UserConfigBase();
        // UserConfigBase leads to the invoking user's file under sudo or pkexec, which fits the
        // home folder used beside it.
        if (!Config.empty() && ReadCappedFile(WithDelimiter(Config) + "user-dirs.dirs", cMaxUserDirsFileSize, Text))
            Path = ReadUserDir(Text, Folder->Key, Home);
        // Used when the file is missing or does not name the folder. Whether the path exists is
        // not checked.
        if (Path.empty())
            Path = WithDelimiter(Home) + Folder->DefaultName;
        APath = Path;
        // The hook is optional; without it the drive number stays -1.
        if (OnGetDriveOfPath)
            ADriveNumber = OnGetDriveOfPath(Path);
        return Path;
    } catch (...) {
        // An exception may come after APath was set, so both outputs go back to match the empty
        // result.
        ADriveNumber = -1;
        APath.clear();
        return {};
    }
}

std::string GetFileTypeName(const std::string& AFileName)
{
    try {
        const size_t Slash = AFileName.rfind('/');
        const size_t Dot = AFileName.rfind('.');
        std::string Ext;
        // The dot must follow the last slash: "/a.b/file" has no extension, "/x/photo.JPG" has
        // ".jpg".
        if (Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash))
            Ext = LowerCaseAscii(TrimText(AFileName.substr(Dot)));
        std::string Description;
        // Asked first, because the MIME lookup reads whole files for each extension.
        if (FindCachedFileType(Ext, Description))
            return Description;
        const std::string Bare = Ext.size() > 1 ? Ext.substr(1) : std::string();
        if (!Bare.empty())
            Description = MimeDescriptionOfExtension(Bare);
        // Without a description the text is built from the extension in capitals, or is a fixed
        // one when there is no extension.
        if (Description.empty())
            Description = Bare.empty() ? Lang::e_General[5] : FormatText(Lang::e_General[7], {UpperCaseAscii(Bare)});
        // The fallback text is stored too, so an unknown extension is not searched for again.
        if (!Description.empty())
            CacheFileType(Ext, Description);
        return Description;
    } catch (...) {
        return {};
    }
}

bool ContextMenuLibraryExists()
{
    return false;
}

bool IsContextMenuRegistered()
{
    return false;
}

// Reports failure whether it is asked to register or to unregister.
bool RegisterContextMenu(bool ARegister)
{
    (void)ARegister;
    return false;
}

void RunCalculator()
{
    try {
        // Fixed paths only: the program never looks a calculator up on a PATH it was handed.
        static const char* const Calculators[] = {"/usr/bin/gnome-calculator", "/usr/bin/kcalc",
                                                  "/usr/bin/mate-calc",        "/usr/bin/galculator",
                                                  "/usr/bin/qalculate-gtk",    "/usr/bin/xcalc"};
        // The first calculator found is used. If its start fails, the others are not tried.
        for (const char* Calculator : Calculators) {
            if (access(Calculator, X_OK) == 0) {
                StartAsDesktopUser(Calculator, {});
                return;
            }
        }
    } catch (...) {
        // No calculator.
    }
}

// The result is the prefix and the base64 text of nonce, authentication code and encrypted value.
// Ten characters give 24 + 16 + 10 = 50 bytes, which become 67 characters and 72 with the prefix.
// An empty value stays empty.
std::string ProtectValue(const std::string& AValue)
{
    try {
        if (AValue.empty())
            return {};
        unsigned char Key[cKeyBytes];
        if (!LoadKey(Key, true))
            return {}; // never the value in the clear
        std::vector<unsigned char> Sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + AValue.size());
        unsigned char* Nonce = Sealed.data();
        // One key serves many values, so each needs a fresh nonce. The same value sealed twice
        // therefore gives different texts.
        randombytes_buf(Nonce, crypto_secretbox_NONCEBYTES);
        const bool Ok = crypto_secretbox_easy(Sealed.data() + crypto_secretbox_NONCEBYTES,
                                              reinterpret_cast<const unsigned char*>(AValue.data()), AValue.size(),
                                              Nonce, Key) == 0;
        // Wiped before the result is looked at, so the key does not stay in memory on either way
        // out.
        sodium_memzero(Key, sizeof(Key));
        if (!Ok)
            return {};
        const int Variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
        // The length includes the terminating zero, which the resize below takes off again.
        std::string Text(sodium_base64_encoded_len(Sealed.size(), Variant), '\0');
        sodium_bin2base64(Text.data(), Text.size(), Sealed.data(), Sealed.size(), Variant);
        Text.resize(std::strlen(Text.c_str()));
        return cProtectedPrefix + Text;
    } catch (...) {
        return {};
    }
}

std::string UnprotectValue(const std::string& AText)
{
    try {
        if (AText.empty())
            return {};
        // Text without the prefix is taken for the older scrambled form.
        if (AText.rfind(cProtectedPrefix, 0) != 0)
            return DecodeLegacyValue(AText);
        if (!SodiumReady())
            return {};
        const std::string Encoded = AText.substr(std::strlen(cProtectedPrefix));
        if (Encoded.empty())
            return {};
        // Decoding makes text shorter, so the encoded size is always enough room.
        std::vector<unsigned char> Sealed(Encoded.size());
        size_t Length = 0;
        // No characters are set to be ignored and no end pointer is given, so a stray character
        // anywhere makes decoding fail.
        if (sodium_base642bin(Sealed.data(), Sealed.size(), Encoded.c_str(), Encoded.size(), nullptr, &Length, nullptr,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
            Length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
            return {};
        unsigned char Key[cKeyBytes];
        // Reading never makes a key, as a new one could not open an existing value.
        if (!LoadKey(Key, false))
            return {};
        const size_t CipherLength = Length - crypto_secretbox_NONCEBYTES;
        // The length check above keeps both subtractions from going below zero. For 50 bytes they
        // leave 26, then the 10 of the value.
        std::string Plain(CipherLength - crypto_secretbox_MACBYTES, '\0');
        // Checks the authentication code before it decrypts, so altered text or another key gives
        // a failure and not garbled output.
        const bool Ok = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(Plain.data()),
                                                   Sealed.data() + crypto_secretbox_NONCEBYTES, CipherLength,
                                                   Sealed.data(), Key) == 0;
        sodium_memzero(Key, sizeof(Key));
        // Another user's or machine's value: the user enters it again.
        return Ok ? Plain : std::string();
    } catch (...) {
        return {};
    }
}
