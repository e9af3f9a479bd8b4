// The host files of the virtual-disk layer on Linux: regular files only, opened read-only and
// never blocking, read with pread, a few descriptors kept open (snapshot chains and split disks
// alternate between their files); folder listings and file dates through std::filesystem.
#include "e_uVM.h"

#include "e_uGlobals.h"
#include "uFunctions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace {

constexpr size_t cMaxHostFiles = 8;

} // namespace

const TVM::THostFile* TVM::AcquireHost(const std::string& APath)
{
    if (APath.empty())
        return nullptr;
    const bool Repeated = FLastFileName == APath;
    FLastFileName = APath;
    for (auto It = FHandles.begin(); It != FHandles.end(); ++It) {
        if (It->Path != APath)
            continue;
        if (It != FHandles.begin())
            FHandles.splice(FHandles.begin(), FHandles, It);
        if (FHandles.front().Descriptor >= 0)
            return &FHandles.front();
        // A path that could not be opened fails at once until a read of another path comes in
        // between; then it is tried again.
        if (Repeated)
            return nullptr;
        FHandles.pop_front();
        break;
    }
    THostFile Entry;
    Entry.Path = APath;
    // Only a regular file is a disk file: a device, a FIFO or a link to one is never opened (a
    // FIFO would block, a device is not the user's file). stat follows links.
    struct stat Status;
    if (stat(APath.c_str(), &Status) == 0 && S_ISREG(Status.st_mode)) {
        if (FHostHooks.OnOpen)
            FHostHooks.OnOpen(APath);
        int Descriptor = -1;
        do {
            Descriptor = open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } while (Descriptor < 0 && errno == EINTR);
        // The file may have been swapped between the look and the open.
        struct stat Opened;
        if (Descriptor >= 0 && (fstat(Descriptor, &Opened) != 0 || !S_ISREG(Opened.st_mode))) {
            close(Descriptor);
            Descriptor = -1;
        }
        if (Descriptor >= 0) {
            Entry.Descriptor = Descriptor;
            Entry.Size = Opened.st_size;
        }
    }
    FHandles.push_front(std::move(Entry));
    while (FHandles.size() > cMaxHostFiles) {
        if (FHandles.back().Descriptor >= 0)
            close(FHandles.back().Descriptor);
        FHandles.pop_back();
    }
    return FHandles.front().Descriptor >= 0 ? &FHandles.front() : nullptr;
}

int64_t TVM::ReadHost(const THostFile& AFile, int64_t AOffset, int64_t ASize, uint8_t* ADest)
{
    if (AFile.Descriptor < 0 || AOffset < 0 || ASize <= 0 || ADest == nullptr)
        return 0;
    int64_t Done = 0;
    while (Done < ASize) {
        const ssize_t Read = pread(AFile.Descriptor, ADest + Done, static_cast<size_t>(ASize - Done),
                                   static_cast<off_t>(AOffset + Done));
        if (Read < 0 && errno == EINTR)
            continue;
        if (Read <= 0)
            break;
        Done += Read;
    }
    return Done;
}

void TVM::CloseHosts()
{
    for (THostFile& File : FHandles) {
        if (File.Descriptor >= 0)
            close(File.Descriptor);
    }
    FHandles.clear();
}

std::string TVM::CanonicalPath(const std::string& APath)
{
    if (APath.empty())
        return {};
    std::error_code Error;
    std::filesystem::path Result = std::filesystem::weakly_canonical(APath, Error);
    if (Error)
        Result = std::filesystem::absolute(APath, Error).lexically_normal();
    return Error ? APath : Result.string();
}

std::vector<std::string> TVM::ListFiles(const std::string& AFolder, const std::vector<std::string>& AExtensions)
{
    std::vector<std::string> Result;
    try {
        namespace fs = std::filesystem;
        std::error_code Error;
        // Folder links are not followed, so a listing cannot loop.
        fs::recursive_directory_iterator It(AFolder, fs::directory_options::skip_permission_denied, Error);
        const fs::recursive_directory_iterator End;
        while (!Error && It != End) {
            std::error_code TypeError;
            if (It->is_regular_file(TypeError)) {
                const std::string Extension = LowerCaseAscii(It->path().extension().string());
                if (AExtensions.empty() ||
                    std::find(AExtensions.begin(), AExtensions.end(), Extension) != AExtensions.end())
                    Result.push_back(It->path().string());
            }
            It.increment(Error);
        }
        std::sort(Result.begin(), Result.end());
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

TDateTime TVM::GetFileDate(const std::string& APath)
{
    struct stat Status;
    if (APath.empty() || stat(APath.c_str(), &Status) != 0)
        return 0;
    return ToLocalTime(UnixTimeToDateTime(static_cast<double>(Status.st_mtime)));
}
