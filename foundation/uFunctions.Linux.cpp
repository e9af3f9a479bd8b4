// General helpers on Linux: the program's folders, the per-user folder and the user the program
// works for when it runs through sudo or pkexec, the default language from the locale, opening
// links with the desktop's handler, and the protection of remembered connection values.
#include "uFunctions.h"

#include "e_uGlobals.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* cProgramFolderName = "velmora-raid-recovery";
constexpr const char* cProtectedPrefix = "vrr1:";
constexpr size_t cKeyBytes = crypto_secretbox_KEYBYTES;
constexpr const char* cOpener = "/usr/bin/xdg-open";

std::mutex ProgramFolderMutex;
std::string ProgramFolderOverride;

std::string WithDelimiter(std::string APath)
{
    if (!APath.empty() && APath.back() != '/')
        APath += '/';
    return APath;
}

bool ParseId(const char* AText, uint32_t& AValue)
{
    if (AText == nullptr || *AText == '\0')
        return false;
    uint64_t Value = 0;
    for (const char* Char = AText; *Char != '\0'; ++Char) {
        if (*Char < '0' || *Char > '9')
            return false;
        Value = Value * 10 + uint64_t(*Char - '0');
        if (Value > UINT32_MAX)
            return false;
    }
    AValue = static_cast<uint32_t>(Value);
    return true;
}

// The home folder of a user from the password database.
std::string HomeOf(uint32_t AUserId)
{
    std::vector<char> Buffer(16384);
    passwd Entry{};
    passwd* Found = nullptr;
    if (getpwuid_r(AUserId, &Entry, Buffer.data(), Buffer.size(), &Found) != 0 || Found == nullptr ||
        Found->pw_dir == nullptr)
        return {};
    return Found->pw_dir;
}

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
    if (GetInvokingUser(UserId, GroupId))
        return HomeOf(UserId);
    const char* Home = std::getenv("HOME");
    if (Home != nullptr && Home[0] == '/')
        return Home;
    return HomeOf(geteuid());
}

// Creates the folder and its parents with mode 0700 for the folders it makes; they belong to the
// invoking user.
bool MakePrivateFolder(const std::string& APath)
{
    std::error_code Error;
    std::filesystem::path Path(APath);
    std::vector<std::filesystem::path> Missing;
    for (std::filesystem::path Part = Path; !Part.empty() && !std::filesystem::exists(Part, Error);
         Part = Part.parent_path()) {
        Missing.push_back(Part);
        if (Part == Part.parent_path())
            break;
    }
    for (auto It = Missing.rbegin(); It != Missing.rend(); ++It) {
        if (mkdir(It->c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        UpdateFileOwner(It->string());
    }
    return std::filesystem::is_directory(Path, Error);
}

bool SodiumReady()
{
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
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
        const int Descriptor = open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (Descriptor >= 0) {
            struct stat Status
            {};
            bool Ok = fstat(Descriptor, &Status) == 0 && S_ISREG(Status.st_mode) && Status.st_size == cKeyBytes;
            size_t Done = 0;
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
        if (errno != ENOENT || !ACreate)
            return false;
        const size_t Slash = FileName.rfind('/');
        if (Slash == std::string::npos || !MakePrivateFolder(FileName.substr(0, Slash)))
            return false;
        const int NewFile = open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (NewFile < 0) {
            if (errno == EEXIST)
                continue; // made meanwhile: read it
            return false;
        }
        randombytes_buf(AKey, cKeyBytes);
        bool Ok = write(NewFile, AKey, cKeyBytes) == ssize_t(cKeyBytes) && fsync(NewFile) == 0;
        uint32_t UserId = 0;
        uint32_t GroupId = 0;
        if (Ok && GetInvokingUser(UserId, GroupId))
            Ok = fchown(NewFile, UserId, GroupId) == 0;
        Ok = close(NewFile) == 0 && Ok;
        if (!Ok) {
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
        const uint8_t Plain = static_cast<uint8_t>(Byte ^ (Key >> 8));
        Result.push_back(Plain);
        Key = static_cast<uint16_t>((((Plain + (Key & 0xFF)) & 0xFF) * AMultiplier + AAddend) & 0xFFFF);
    }
    return Result;
}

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
    if (LegacyScrambleMultiplier < 0 || LegacyScrambleAddend < 0 || LegacyScrambleKey < 0)
        return {};
    std::vector<uint8_t> Bytes;
    for (size_t Group = 0; Group + 4 <= AText.size(); Group += 4) {
        int32_t Unit = 0;
        bool IsHex = true;
        for (size_t I = 0; I < 4 && IsHex; ++I) {
            const int32_t Digit = HexDigit(AText[Group + I]);
            IsHex = Digit >= 0;
            Unit = Unit * 16 + Digit;
        }
        if (!IsHex)
            continue;
        Bytes.push_back(static_cast<uint8_t>(Unit & 0xFF));
        Bytes.push_back(static_cast<uint8_t>(Unit >> 8));
    }
    const std::vector<uint8_t> Plain =
        Unscramble(Bytes, static_cast<uint16_t>(LegacyScrambleMultiplier), static_cast<uint16_t>(LegacyScrambleAddend),
                   static_cast<uint16_t>(LegacyScrambleKey));
    return DecodeText(teUTF16LE, Plain.data(), Plain.size());
}

// The groups of a user, read before a child process drops its rights (reading them there would
// not be safe after fork in a program with threads).
std::vector<gid_t> GroupsOf(const std::string& AName, gid_t AGroupId)
{
    int Count = 64;
    std::vector<gid_t> Groups(static_cast<size_t>(Count));
    if (getgrouplist(AName.c_str(), AGroupId, Groups.data(), &Count) < 0) {
        Groups.resize(static_cast<size_t>(std::max(Count, 1)));
        if (getgrouplist(AName.c_str(), AGroupId, Groups.data(), &Count) < 0)
            return {AGroupId};
    }
    Groups.resize(static_cast<size_t>(Count));
    return Groups;
}

} // namespace

std::string GetExeName()
{
    try {
        std::error_code Error;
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
            std::lock_guard<std::mutex> Lock(ProgramFolderMutex);
            if (!ProgramFolderOverride.empty())
                return ProgramFolderOverride;
        }
        const std::string Name = GetExeName();
        const size_t Slash = Name.rfind('/');
        return Slash == std::string::npos ? std::string() : Name.substr(0, Slash + 1);
    } catch (...) {
        return {};
    }
}

void SetProgramFolder(const std::string& AFolder)
{
    std::lock_guard<std::mutex> Lock(ProgramFolderMutex);
    ProgramFolderOverride = WithDelimiter(AFolder);
}

std::string GetLanguagePath()
{
    const std::string Folder = GetExePath();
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
        uint32_t UserId = 0;
        uint32_t GroupId = 0;
        std::string Base;
        if (GetInvokingUser(UserId, GroupId)) {
            // The environment is root's here; the invoking user's folder comes from the database.
            const std::string Home = HomeOf(UserId);
            if (!Home.empty())
                Base = WithDelimiter(Home) + ".config";
        } else {
            const char* ConfigHome = std::getenv("XDG_CONFIG_HOME");
            if (ConfigHome != nullptr && ConfigHome[0] == '/')
                Base = ConfigHome;
            else if (const std::string Home = UserHome(); !Home.empty())
                Base = WithDelimiter(Home) + ".config";
        }
        if (Base.empty())
            return {};
        return WithDelimiter(Base) + cProgramFolderName + "/";
    } catch (...) {
        return {};
    }
}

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
        if (Status.st_uid == UserId)
            return (Status.st_mode & S_IWUSR) != 0;
        const std::vector<gid_t> Groups = GroupsOf(NameOf(UserId), GroupId);
        if (std::find(Groups.begin(), Groups.end(), Status.st_gid) != Groups.end())
            return (Status.st_mode & S_IWGRP) != 0;
        return (Status.st_mode & S_IWOTH) != 0;
    } catch (...) {
        return false;
    }
}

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

std::string GetSecretKeyFileName()
{
    const std::string Folder = GetUserConfigPath();
    return Folder.empty() ? std::string() : Folder + "secret.key";
}

std::vector<std::string> FindFiles(const std::string& AFolder, const std::string& AExtension, bool ASort)
{
    std::vector<std::string> Result;
    try {
        std::error_code Error;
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
        return std::filesystem::is_directory(APath, Error);
    } catch (...) {
        return true;
    }
}

std::string GetDefaultDiskImagePath()
{
    try {
        return WithDelimiter(UserHome());
    } catch (...) {
        return "/";
    }
}

bool GetInvokingUser(uint32_t& AUserId, uint32_t& AGroupId)
{
    if (geteuid() != 0)
        return false;
    uint32_t UserId = 0;
    if (!ParseId(std::getenv("SUDO_UID"), UserId) && !ParseId(std::getenv("PKEXEC_UID"), UserId))
        return false;
    if (UserId == 0)
        return false;
    uint32_t GroupId = 0;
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
    if (APath.empty() || lstat(APath.c_str(), &Status) != 0 || !S_ISREG(Status.st_mode))
        return;
    if ((Status.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
        chmod(APath.c_str(), (Status.st_mode & 07777) | S_IRUSR | S_IWUSR);
}

std::string LanguageOfLocale(const std::string& ALocale)
{
    struct TEntry
    {
        const char* Code;
        const char* Language;
    };
    static const TEntry Entries[] = {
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
    const size_t End = ALocale.find_first_of("_.@");
    const std::string Code = LowerCaseAscii(ALocale.substr(0, End));
    const size_t At = ALocale.find('@');
    const std::string Modifier = At == std::string::npos ? std::string() : LowerCaseAscii(ALocale.substr(At + 1));
    std::string Region;
    if (End != std::string::npos && ALocale[End] == '_')
        Region = UpperCaseAscii(ALocale.substr(End + 1, ALocale.find_first_of(".@", End + 1) - End - 1));
    if (Code == "zh")
        return (Region == "TW" || Region == "HK" || Region == "MO") ? "TradChinese" : "Chinese";
    if (Code == "pt")
        return Region == "BR" ? "PortugueseBR" : "Portuguese";
    if (Code == "sr")
        return Modifier == "latin" ? "SerbianLatin" : "Serbian";
    for (const TEntry& Entry : Entries)
        if (Code == Entry.Code)
            return Entry.Language;
    return "English";
}

std::string GetDefaultLanguage()
{
    try {
        std::string Locale;
        for (const char* Name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* Value = std::getenv(Name);
            if (Value != nullptr && *Value != '\0') {
                Locale = Value;
                break;
            }
        }
        const std::string Language = LanguageOfLocale(Locale);
        std::error_code Error;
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

void OpenURL(const std::string& AURL)
{
    try {
        const std::string URL = TrimText(AURL);
        if (URL.empty() || !IsOpenableURL(URL) || access(cOpener, X_OK) != 0)
            return;
        uint32_t UserId = 0;
        uint32_t GroupId = 0;
        const bool Elevated = GetInvokingUser(UserId, GroupId);
        // A browser never runs as root: as root without an invoking user nothing is opened.
        if (geteuid() == 0 && !Elevated)
            return;
        std::vector<gid_t> Groups;
        std::vector<std::string> Environment;
        for (char** Variable = environ; Variable != nullptr && *Variable != nullptr; ++Variable)
            Environment.emplace_back(*Variable);
        if (Elevated) {
            const std::string Name = NameOf(UserId);
            Groups = GroupsOf(Name, GroupId);
            const std::string Home = HomeOf(UserId);
            auto Replace = [&Environment](const std::string& AName, const std::string& AValue) {
                const std::string Prefix = AName + "=";
                Environment.erase(
                    std::remove_if(Environment.begin(), Environment.end(),
                                   [&Prefix](const std::string& AEntry) { return AEntry.rfind(Prefix, 0) == 0; }),
                    Environment.end());
                Environment.push_back(Prefix + AValue);
            };
            Replace("HOME", Home);
            Replace("USER", Name);
            Replace("LOGNAME", Name);
            Replace("XDG_RUNTIME_DIR", "/run/user/" + std::to_string(UserId));
            Replace("XDG_CONFIG_HOME", WithDelimiter(Home) + ".config");
        }
        std::vector<char*> EnvironmentPointers;
        for (std::string& Entry : Environment)
            EnvironmentPointers.push_back(Entry.data());
        EnvironmentPointers.push_back(nullptr);
        std::string Program = cOpener;
        std::string Argument = URL;
        char* Arguments[] = {Program.data(), Argument.data(), nullptr};

        const pid_t Child = fork();
        if (Child < 0)
            return;
        if (Child == 0) {
            // Only async-signal-safe calls from here on. The grandchild is adopted by init, so no
            // zombie stays behind and the program does not wait for the browser.
            setsid();
            const pid_t Grandchild = fork();
            if (Grandchild != 0)
                _exit(0);
            if (Elevated) {
                if (setgroups(Groups.size(), Groups.data()) != 0 || setgid(GroupId) != 0 || setuid(UserId) != 0)
                    _exit(127);
                if (setuid(0) == 0)
                    _exit(127); // the rights must be gone for good
            }
            const int Null = open("/dev/null", O_RDWR);
            if (Null >= 0) {
                dup2(Null, 0);
                dup2(Null, 1);
                dup2(Null, 2);
            }
            execve(cOpener, Arguments, EnvironmentPointers.data());
            _exit(127);
        }
        int Status = 0;
        while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
        }
    } catch (...) {
        // No browser, no network: nothing to tell.
    }
}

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
        randombytes_buf(Nonce, crypto_secretbox_NONCEBYTES);
        const bool Ok = crypto_secretbox_easy(Sealed.data() + crypto_secretbox_NONCEBYTES,
                                              reinterpret_cast<const unsigned char*>(AValue.data()), AValue.size(),
                                              Nonce, Key) == 0;
        sodium_memzero(Key, sizeof(Key));
        if (!Ok)
            return {};
        const int Variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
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
        if (AText.rfind(cProtectedPrefix, 0) != 0)
            return DecodeLegacyValue(AText);
        if (!SodiumReady())
            return {};
        const std::string Encoded = AText.substr(std::strlen(cProtectedPrefix));
        if (Encoded.empty())
            return {};
        std::vector<unsigned char> Sealed(Encoded.size());
        size_t Length = 0;
        if (sodium_base642bin(Sealed.data(), Sealed.size(), Encoded.c_str(), Encoded.size(), nullptr, &Length, nullptr,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
            Length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
            return {};
        unsigned char Key[cKeyBytes];
        if (!LoadKey(Key, false))
            return {};
        const size_t CipherLength = Length - crypto_secretbox_NONCEBYTES;
        std::string Plain(CipherLength - crypto_secretbox_MACBYTES, '\0');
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
