// The analysis-state file on Linux: a new file made beside the target with mkostemp, flushed with
// fsync and renamed over the target; an existing file read with pread.
#include "uSaveAnalysisInfo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// The folder part and the name part of a path ("." for a name alone).
void SplitFileName(const std::string& APath, std::string& AFolder, std::string& AName)
{
    const size_t Slash = APath.find_last_of('/');
    if (Slash == std::string::npos) {
        AFolder = ".";
        AName = APath;
    } else {
        AFolder = Slash == 0 ? std::string("/") : APath.substr(0, Slash);
        AName = APath.substr(Slash + 1);
    }
}

int MakeTempFile(const std::string& ATemplate, std::string& AName)
{
    std::vector<char> Buffer(ATemplate.begin(), ATemplate.end());
    Buffer.push_back('\0');
    const int Descriptor = mkostemp(Buffer.data(), O_CLOEXEC);
    if (Descriptor >= 0)
        AName = Buffer.data();
    return Descriptor;
}

} // namespace

TAnalysisStateFile::~TAnalysisStateFile()
{
    if (!FTempName.empty())
        Discard();
    else
        Close();
}

bool TAnalysisStateFile::Create(const std::string& AFileName)
try {
    Discard();
    Close();
    std::string Folder;
    std::string Name;
    SplitFileName(AFileName, Folder, Name);
    if (Name.empty() || Name == "." || Name == "..")
        return false;
    const std::string Prefix = Folder == "/" ? Folder : Folder + "/";
    std::string Temp;
    int Descriptor = MakeTempFile(Prefix + "." + Name + ".XXXXXX", Temp);
    // A name near the file system's limit leaves no room for the suffix.
    if (Descriptor < 0 && errno == ENAMETOOLONG)
        Descriptor = MakeTempFile(Prefix + ".velmora-state.XXXXXX", Temp);
    if (Descriptor < 0)
        return false;
    // The new file takes the mode of the file it replaces, or the one a new file gets.
    struct stat Existing
    {};
    mode_t Mode = 0;
    if (stat(AFileName.c_str(), &Existing) == 0 && S_ISREG(Existing.st_mode)) {
        Mode = Existing.st_mode & 07777;
    } else {
        const mode_t Mask = umask(022);
        umask(Mask);
        Mode = 0666 & ~Mask;
    }
    if (fchmod(Descriptor, Mode) != 0) {
        // The file keeps the owner-only mode it was made with.
    }
    FDescriptor = Descriptor;
    FTempName = Temp;
    FFileName = AFileName;
    return true;
} catch (...) {
    return false;
}

bool TAnalysisStateFile::Write(const uint8_t* AData, size_t ALength)
{
    if (FDescriptor < 0 || FTempName.empty())
        return false;
    size_t Done = 0;
    while (Done < ALength) {
        const ssize_t Written = ::write(FDescriptor, AData + Done, ALength - Done);
        if (Written < 0 && errno == EINTR)
            continue;
        if (Written <= 0)
            return false;
        Done += static_cast<size_t>(Written);
    }
    return true;
}

bool TAnalysisStateFile::Commit()
try {
    if (FDescriptor < 0 || FTempName.empty())
        return false;
    if (fsync(FDescriptor) != 0) {
        Discard();
        return false;
    }
    const int Descriptor = FDescriptor;
    FDescriptor = -1;
    if (close(Descriptor) != 0 || rename(FTempName.c_str(), FFileName.c_str()) != 0) {
        unlink(FTempName.c_str());
        FTempName.clear();
        return false;
    }
    FTempName.clear();
    // The new name itself reaches the disk too.
    std::string Folder;
    std::string Name;
    SplitFileName(FFileName, Folder, Name);
    const int FolderDescriptor = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FolderDescriptor >= 0) {
        if (fsync(FolderDescriptor) != 0) {
            // The file is in place; only its durability across a power cut is not assured.
        }
        close(FolderDescriptor);
    }
    return true;
} catch (...) {
    return false;
}

void TAnalysisStateFile::Discard()
{
    if (FDescriptor >= 0) {
        close(FDescriptor);
        FDescriptor = -1;
    }
    if (!FTempName.empty()) {
        unlink(FTempName.c_str());
        FTempName.clear();
    }
}

bool TAnalysisStateFile::Open(const std::string& AFileName)
{
    Discard();
    Close();
    if (AFileName.empty())
        return false;
    // Not blocking on a FIFO or a terminal that stands where a file was expected.
    const int Descriptor = open(AFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (Descriptor < 0)
        return false;
    struct stat Status
    {};
    if (fstat(Descriptor, &Status) != 0 || !S_ISREG(Status.st_mode)) {
        close(Descriptor);
        return false;
    }
    const int Flags = fcntl(Descriptor, F_GETFL);
    if (Flags >= 0)
        fcntl(Descriptor, F_SETFL, Flags & ~O_NONBLOCK);
    FDescriptor = Descriptor;
    return true;
}

int64_t TAnalysisStateFile::Size() const
{
    struct stat Status
    {};
    if (FDescriptor < 0 || fstat(FDescriptor, &Status) != 0)
        return -1;
    return static_cast<int64_t>(Status.st_size);
}

int64_t TAnalysisStateFile::Read(int64_t AOffset, uint8_t* AData, size_t ALength)
{
    if (FDescriptor < 0 || AOffset < 0)
        return -1;
    size_t Done = 0;
    while (Done < ALength) {
        const ssize_t Got = pread(FDescriptor, AData + Done, ALength - Done, static_cast<off_t>(AOffset + Done));
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got < 0)
            return -1;
        if (Got == 0)
            break;
        Done += static_cast<size_t>(Got);
    }
    return static_cast<int64_t>(Done);
}

void TAnalysisStateFile::Close()
{
    if (!FTempName.empty()) {
        Discard();
        return;
    }
    if (FDescriptor >= 0) {
        close(FDescriptor);
        FDescriptor = -1;
    }
}
