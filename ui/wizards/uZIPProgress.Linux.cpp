// The archive's files on Linux: volumes created below the archive folder's descriptor with
// O_EXCL and O_NOFOLLOW, given to the invoking user, and removed again by name in that folder.
#include "uZIPProgress.h"

#include "uFunctions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Finds, deletes and tries out archive files by name, and writes a new archive as one file or as a
// row of numbered volumes. Paths are split into folder and name so that files can be created and
// removed relative to an open folder descriptor. TZIPVolumeFiles needs Open first; Write then
// moves on to a new volume whenever one is full, Close ends the last one, and RemoveAll discards
// what was created. FFiles lists the created paths and so also gives the next volume's number.
void SplitPath(const std::string& APath, std::string& AFolder, std::string& AName)
{
    const size_t Slash = APath.rfind('/');
    if (Slash == std::string::npos) {
        AFolder = ".";
        AName = APath;
        return;
    }
    // For "/x.zip" the part before the slash is empty, so the root is named outright. A path
    // ending in a slash gives an empty name.
    AFolder = Slash == 0 ? std::string("/") : APath.substr(0, Slash);
    AName = APath.substr(Slash + 1);
}

int OpenFolder(const std::string& AFolder)
{
    return open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// True when AEntry is ABase, a dot and digits only.
bool IsVolumeName(const std::string& AEntry, const std::string& ABase)
{
    // Two more characters than the base are the least: the dot and one digit. "x.zip.004" and
    // "x.zip.1000" pass for "x.zip"; "x.zip." and "x.zip.txt" do not.
    if (AEntry.size() < ABase.size() + 2 || AEntry.compare(0, ABase.size(), ABase) != 0 || AEntry[ABase.size()] != '.')
        return false;
    return AEntry.find_first_not_of("0123456789", ABase.size() + 1) == std::string::npos;
}

void GiveToInvokingUser(int ADescriptor)
{
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
    if (GetInvokingUser(UserId, GroupId) && fchown(ADescriptor, UserId, GroupId) != 0) {
        // The file stays root's; it is written all the same.
    }
}

} // namespace

// The paths come in the order of readdir, not sorted by number. A folder that cannot be opened
// gives an empty list, like one without volumes.
std::vector<std::string> FindZIPVolumes(const std::string& AFileName)
{
    std::vector<std::string> Result;
    try {
        std::string Folder;
        std::string Base;
        SplitPath(AFileName, Folder, Base);
        if (Base.empty())
            return Result;
        DIR* Entries = opendir(Folder.c_str());
        if (Entries == nullptr)
            return Result;
        while (const dirent* Entry = readdir(Entries)) {
            if (IsVolumeName(Entry->d_name, Base))
                Result.push_back(Folder == "/" ? "/" + std::string(Entry->d_name) : Folder + "/" + Entry->d_name);
        }
        closedir(Entries);
    } catch (...) {
        return Result;
    }
    return Result;
}

bool DeleteZIPArchive(const std::string& AFileName, bool AVolumes, int32_t& AError)
{
    AError = 0;
    try {
        std::string Folder;
        std::string Base;
        SplitPath(AFileName, Folder, Base);
        const int Descriptor = OpenFolder(Folder);
        if (Descriptor < 0) {
            AError = errno;
            // Without the folder there is nothing to delete, which counts as success.
            return AError == ENOENT;
        }
        std::vector<std::string> Names;
        if (AVolumes) {
            // Volumes are taken from the folder's listing, not counted up from 1, so a gap in the
            // numbers does not end the search.
            for (const std::string& Volume : FindZIPVolumes(AFileName))
                Names.push_back(Volume.substr(Volume.rfind('/') + 1));
        } else {
            Names.push_back(Base);
        }
        for (const std::string& Name : Names) {
            // A failure does not stop the loop; the first error is kept for the caller. A file
            // already gone is no error.
            if (unlinkat(Descriptor, Name.c_str(), 0) != 0 && errno != ENOENT && AError == 0)
                AError = errno;
        }
        close(Descriptor);
        return AError == 0;
    } catch (...) {
        AError = ENOMEM;
        return false;
    }
}

bool TestCreateFile(const std::string& AFileName, int32_t& AError)
{
    AError = 0;
    std::string Folder;
    std::string Name;
    SplitPath(AFileName, Folder, Name);
    const int Descriptor = OpenFolder(Folder);
    if (Descriptor < 0) {
        AError = errno;
        return false;
    }
    // O_EXCL makes the call fail on an existing name, so the unlinkat below removes only the file
    // made here.
    const int File = Name.empty()
                         ? -1
                         : openat(Descriptor, Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (File < 0) {
        // With an empty name openat was not called and errno means nothing, hence EISDIR. errno is
        // read before close, which may change it.
        AError = Name.empty() ? EISDIR : errno;
        close(Descriptor);
        return false;
    }
    close(File);
    unlinkat(Descriptor, Name.c_str(), 0);
    close(Descriptor);
    return true;
}

std::string TZIPVolumeFiles::VolumeName(const std::string& AFileName, int32_t ANumber)
{
    char Number[16];
    // At least three digits: 1 gives ".001", 1000 gives ".1000".
    std::snprintf(Number, sizeof(Number), ".%.3d", ANumber);
    return AFileName + Number;
}

TZIPVolumeFiles::TZIPVolumeFiles(std::string AFileName, int64_t AVolumeSize)
    : FFileName(std::move(AFileName)), FVolumeSize(AVolumeSize)
{}

// Closes the descriptors but leaves the files on disk; an unwanted archive needs RemoveAll first.
TZIPVolumeFiles::~TZIPVolumeFiles()
{
    if (FFile >= 0)
        close(FFile);
    if (FFolder >= 0)
        close(FFolder);
}

bool TZIPVolumeFiles::Open(int32_t& AError)
{
    AError = 0;
    std::string Folder;
    std::string Name;
    SplitPath(FFileName, Folder, Name);
    // Stays open until the destructor, so later volumes land in the same folder even if it is
    // renamed meanwhile.
    FFolder = OpenFolder(Folder);
    if (FFolder < 0) {
        AError = errno;
        return false;
    }
    return OpenNext(AError);
}

bool TZIPVolumeFiles::OpenNext(int32_t& AError)
{
    // close can report a write error that came late, so its result counts. FFile is cleared even
    // then, as a descriptor must not be closed twice.
    if (FFile >= 0 && close(FFile) != 0) {
        FFile = -1;
        AError = errno;
        return false;
    }
    FFile = -1;
    const int32_t Number = static_cast<int32_t>(FFiles.size()) + 1;
    if (FVolumeSize > 0 && Number > cMaxVolumes) {
        AError = EFBIG;
        return false;
    }
    const std::string Path = FVolumeSize > 0 ? VolumeName(FFileName, Number) : FFileName;
    const std::string Name = Path.substr(Path.rfind('/') == std::string::npos ? 0 : Path.rfind('/') + 1);
    // An existing file fails with EEXIST instead of being overwritten, so FFiles holds only files
    // created here.
    FFile = openat(FFolder, Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (FFile < 0) {
        AError = errno;
        return false;
    }
    GiveToInvokingUser(FFile);
    FFiles.push_back(Path);
    FInVolume = 0;
    return true;
}

bool TZIPVolumeFiles::Write(const void* AData, size_t ASize, int32_t& AError)
{
    AError = 0;
    const auto* Data = static_cast<const uint8_t*>(AData);
    size_t Done = 0;
    while (Done < ASize) {
        if (FFile < 0) {
            AError = EBADF;
            return false;
        }
        // The next volume is opened only when more data waits, so an archive that ends exactly at
        // a boundary gets no empty last volume. With volumes of 100 bytes, 90 of them used, 30
        // bytes are written as 10 and 20.
        if (FVolumeSize > 0 && FInVolume >= FVolumeSize && !OpenNext(AError))
            return false;
        size_t Piece = ASize - Done;
        if (FVolumeSize > 0)
            Piece = std::min<size_t>(Piece, static_cast<size_t>(FVolumeSize - FInVolume));
        const ssize_t Written = write(FFile, Data + Done, Piece);
        if (Written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes is treated as EIO, since repeating it might never end.
        if (Written <= 0) {
            AError = Written < 0 ? errno : EIO;
            return false;
        }
        Done += static_cast<size_t>(Written);
        FInVolume += Written;
    }
    return true;
}

// The folder stays open, so RemoveAll still works afterwards. A second call finds no file and
// returns true.
bool TZIPVolumeFiles::Close(int32_t& AError)
{
    AError = 0;
    if (FFile >= 0 && close(FFile) != 0)
        AError = errno;
    FFile = -1;
    return AError == 0;
}

void TZIPVolumeFiles::RemoveAll()
{
    if (FFile >= 0)
        close(FFile);
    FFile = -1;
    if (FFolder < 0)
        return;
    for (const std::string& Path : FFiles) {
        const std::string Name = Path.substr(Path.rfind('/') == std::string::npos ? 0 : Path.rfind('/') + 1);
        unlinkat(FFolder, Name.c_str(), 0);
    }
    // With the list empty, another call removes nothing.
    FFiles.clear();
}
