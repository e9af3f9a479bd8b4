// Sector access on Linux: device keys to device nodes and image files, one read-only descriptor
// per key kept open (RAID and volume-manager reads alternate between members on every stripe),
// positioned reads that split a failing request down to single sectors, and the write handle of
// the engineer tools; the recovery writer's files, folders, times, attributes and owners.
#include "e_uGeneral.h"

#include "e_uDrives.h"
#include "uFunctions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>

#ifdef VELMORA_HAVE_LIBURING
#include <liburing.h>
#endif

namespace {

// More open descriptors than this and the one used longest ago is closed.
constexpr size_t cMaxOpenDevices = 64;

struct TDeviceHandle
{
    int Descriptor = -1;
    std::string Path;

    TDeviceHandle() = default;
    TDeviceHandle(const TDeviceHandle&) = delete;
    TDeviceHandle& operator=(const TDeviceHandle&) = delete;
    ~TDeviceHandle()
    {
        if (Descriptor >= 0)
            close(Descriptor);
    }
};

// A key shorter than four characters that is a decimal integer names a disk by its number.
bool IsDecimalKey(const std::string& AKey, int32_t& ANumber)
{
    if (AKey.empty() || AKey.size() >= 4)
        return false;
    size_t Position = 0;
    bool Negative = false;
    if (AKey[0] == '-' || AKey[0] == '+') {
        Negative = AKey[0] == '-';
        Position = 1;
    }
    if (Position == AKey.size())
        return false;
    int32_t Value = 0;
    for (; Position < AKey.size(); ++Position) {
        if (AKey[Position] < '0' || AKey[Position] > '9')
            return false;
        Value = Value * 10 + (AKey[Position] - '0');
    }
    ANumber = Negative ? -Value : Value;
    return true;
}

// The node or file a key names, empty when the key names nothing this program may open: the
// enumerated disks and volumes, and the image files the user mounted or a checked analysis
// state named. A name taken from on-disk metadata never reaches a device this way.
std::string ResolveKey(const std::string& AKey)
{
    if (Drives == nullptr)
        return {};
    if (AKey.size() >= 4)
        return Drives->IsReadablePath(AKey) ? AKey : std::string();
    int32_t Number = 0;
    if (IsDecimalKey(AKey, Number))
        return Drives->GetPhysicalDriveNode(Number);
    return Drives->GetVolumeNode(AKey);
}

// Opens a regular file or block device; a FIFO or terminal is refused before it could block.
int OpenDevice(const std::string& APath, int AFlags)
{
    const int Descriptor = open(APath.c_str(), AFlags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (Descriptor < 0)
        return -1;
    struct stat Status;
    if (fstat(Descriptor, &Status) != 0 || !(S_ISREG(Status.st_mode) || S_ISBLK(Status.st_mode))) {
        close(Descriptor);
        return -1;
    }
    const int Flags = fcntl(Descriptor, F_GETFL);
    if (Flags >= 0)
        fcntl(Descriptor, F_SETFL, Flags & ~O_NONBLOCK);
    return Descriptor;
}

} // namespace

struct TDeviceCache
{
    struct TSlot
    {
        std::shared_ptr<TDeviceHandle> Handle;
        uint64_t LastUse = 0;
    };

    std::mutex ReadLock;
    std::unordered_map<std::string, TSlot> Reads;
    uint64_t Clock = 0;

    std::mutex WriteLock;
    std::string WriteKey;
    int WriteDescriptor = -1;

    // The open handle of a key, opened on first use; empty when the key cannot be opened (the
    // next read tries again).
    std::shared_ptr<TDeviceHandle> Acquire(const std::string& AKey, const TDeviceHooks& AHooks)
    {
        {
            std::lock_guard Lock(ReadLock);
            const auto Found = Reads.find(AKey);
            if (Found != Reads.end()) {
                Found->second.LastUse = ++Clock;
                return Found->second.Handle;
            }
        }
        const std::string Path = ResolveKey(AKey);
        if (Path.empty())
            return {};
        if (AHooks.OnOpen)
            AHooks.OnOpen(Path);
        auto Handle = std::make_shared<TDeviceHandle>();
        Handle->Path = Path;
        Handle->Descriptor = OpenDevice(Path, O_RDONLY);
        if (Handle->Descriptor < 0)
            return {};
        std::lock_guard Lock(ReadLock);
        // Another thread may have opened the key meanwhile: keep one descriptor.
        const auto Found = Reads.find(AKey);
        if (Found != Reads.end()) {
            Found->second.LastUse = ++Clock;
            return Found->second.Handle;
        }
        if (Reads.size() >= cMaxOpenDevices) {
            auto Oldest = Reads.begin();
            for (auto It = Reads.begin(); It != Reads.end(); ++It) {
                if (It->second.LastUse < Oldest->second.LastUse)
                    Oldest = It;
            }
            Reads.erase(Oldest);
        }
        Reads[AKey] = {Handle, ++Clock};
        return Handle;
    }

    void CloseReads()
    {
        std::lock_guard Lock(ReadLock);
        Reads.clear();
    }

    void CloseWrite()
    {
        std::lock_guard Lock(WriteLock);
        // What was written is on the disk before the caller reports it done.
        if (WriteDescriptor >= 0) {
            fsync(WriteDescriptor);
            close(WriteDescriptor);
        }
        WriteDescriptor = -1;
        WriteKey.clear();
    }

    ~TDeviceCache()
    {
        CloseReads();
        CloseWrite();
    }
};

void TDeviceCacheDeleter::operator()(TDeviceCache* ACache) const
{
    delete ACache;
}

TDeviceCache* TGeneral::CreateDeviceCache()
{
    return new TDeviceCache;
}

namespace {

// Reads ALength bytes at AOffset, going on after short reads; ABytesRead gets what arrived.
// False when the device reported an error (an end of file is not one).
bool ReadFully(const TDeviceHandle& AHandle, const TDeviceHooks& AHooks, uint8_t* ABuffer, int64_t AOffset,
               int64_t ALength, int64_t& ABytesRead)
{
    ABytesRead = 0;
    while (ABytesRead < ALength) {
        const int64_t Position = AOffset + ABytesRead;
        const int64_t Wanted = ALength - ABytesRead;
        if (AHooks.OnRead && !AHooks.OnRead(AHandle.Path, Position, Wanted))
            return false;
        if (AHooks.OnRequest)
            AHooks.OnRequest(AHandle.Path, Position, Wanted);
        const ssize_t Got = pread(AHandle.Descriptor, ABuffer + ABytesRead, static_cast<size_t>(Wanted), Position);
        if (Got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (Got == 0)
            return true;
        if (AHooks.OnData)
            AHooks.OnData(AHandle.Path, Position, ABuffer + ABytesRead, Got);
        ABytesRead += Got;
    }
    return true;
}

// Reads ASectorCount sectors from AFirstSector into ABuffer and answers the bytes read. A
// request the device fails is split in halves down to single sectors, so only the sectors that
// cannot be read stay unread; those, and the sectors past the end of the device, become zeros
// and are reported in AStatus.
int64_t ReadSpan(const TDeviceHandle& AHandle, const TDeviceHooks& AHooks, uint8_t* ABuffer, int64_t AFirstSector,
                 int64_t ASectorCount, int64_t ASectorSize, TReadStatus& AStatus)
{
    const int64_t Length = ASectorCount * ASectorSize;
    int64_t BytesRead = 0;
    if (ReadFully(AHandle, AHooks, ABuffer, AFirstSector * ASectorSize, Length, BytesRead)) {
        if (BytesRead < Length) {
            std::memset(ABuffer + BytesRead, 0, static_cast<size_t>(Length - BytesRead));
            const int64_t Delivered = (BytesRead + ASectorSize - 1) / ASectorSize;
            AStatus.AddUnreadable(AFirstSector + Delivered, ASectorCount - Delivered);
        }
        return BytesRead;
    }
    // The sectors before the failing one arrived whole; the rest is read again in halves.
    const int64_t Good = BytesRead / ASectorSize;
    const int64_t Rest = ASectorCount - Good;
    uint8_t* RestBuffer = ABuffer + Good * ASectorSize;
    if (Rest <= 1) {
        std::memset(RestBuffer, 0, static_cast<size_t>(Rest * ASectorSize));
        AStatus.AddUnreadable(AFirstSector + Good, Rest);
        return Good * ASectorSize;
    }
    const int64_t Half = Rest / 2;
    const int64_t First = ReadSpan(AHandle, AHooks, RestBuffer, AFirstSector + Good, Half, ASectorSize, AStatus);
    const int64_t Second = ReadSpan(AHandle, AHooks, RestBuffer + Half * ASectorSize, AFirstSector + Good + Half,
                                    Rest - Half, ASectorSize, AStatus);
    return Good * ASectorSize + First + Second;
}

} // namespace

void TGeneral::AdviseDevice(const std::string& Drive, bool ASequential)
{
    const std::shared_ptr<TDeviceHandle> Handle = FDevices->Acquire(Drive, FHooks);
    if (Handle &&
        posix_fadvise(Handle->Descriptor, 0, 0, ASequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_NORMAL) == 0 &&
        FHooks.OnAdvise)
        FHooks.OnAdvise(Handle->Path, ASequential);
}

int64_t TGeneral::CopyDeviceRange(const std::string& Drive, int64_t AOffset, int ATarget, int64_t ALength)
{
    if (FHooks.OnOpen || FHooks.OnRead || FHooks.OnData || ATarget < 0 || AOffset < 0 || ALength <= 0)
        return 0;
    const std::shared_ptr<TDeviceHandle> Handle = FDevices->Acquire(Drive, FHooks);
    struct stat Status
    {};
    if (!Handle || fstat(Handle->Descriptor, &Status) != 0 || !S_ISREG(Status.st_mode))
        return 0;
    // The source's offset is passed, never its file position: other threads read the same
    // descriptor. The target's position moves on with the bytes copied.
    loff_t Offset = AOffset;
    int64_t Done = 0;
    while (Done < ALength) {
        const ssize_t Copied =
            copy_file_range(Handle->Descriptor, &Offset, ATarget, nullptr, static_cast<size_t>(ALength - Done), 0);
        if (Copied < 0 && errno == EINTR)
            continue;
        if (Copied <= 0)
            break;
        Done += Copied;
    }
    return Done;
}

int32_t TGeneral::ReadDevice(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, uint8_t* Buffer,
                             int32_t BytesPerSector, TReadStatus& AStatus)
{
    const std::shared_ptr<TDeviceHandle> Handle = FDevices->Acquire(Drive, FHooks);
    if (!Handle) {
        std::memset(Buffer, 0, static_cast<size_t>(SectorCount * BytesPerSector));
        AStatus.AddUnreadable(StartingSector, SectorCount);
        return 0;
    }
    return static_cast<int32_t>(
        ReadSpan(*Handle, FHooks, Buffer, StartingSector, SectorCount, BytesPerSector, AStatus));
}

bool TGeneral::ReadDeviceScattered(const std::string& Drive, int64_t AOffset, int64_t ALength,
                                   const TReadSegment* ASegments, size_t ACount)
{
    if (FHooks.OnRead || FHooks.OnData)
        return false;
    const std::shared_ptr<TDeviceHandle> Handle = FDevices->Acquire(Drive, FHooks);
    if (!Handle)
        return false;
    // A batch of segments per request; a short or failed request ends the scattered read.
    constexpr size_t cBatch = 64;
    iovec Vectors[cBatch];
    int64_t Offset = AOffset;
    for (size_t First = 0; First < ACount; First += cBatch) {
        const size_t Count = std::min(cBatch, ACount - First);
        int64_t Wanted = 0;
        for (size_t I = 0; I < Count; ++I) {
            Vectors[I].iov_base = ASegments[First + I].Data;
            Vectors[I].iov_len = static_cast<size_t>(ASegments[First + I].Length);
            Wanted += ASegments[First + I].Length;
        }
        if (FHooks.OnRequest)
            FHooks.OnRequest(Handle->Path, Offset, Wanted);
        ssize_t Got = -1;
        do
            Got = preadv(Handle->Descriptor, Vectors, static_cast<int>(Count), Offset);
        while (Got < 0 && errno == EINTR);
        if (Got != Wanted)
            return false;
        Offset += Wanted;
    }
    return Offset - AOffset == ALength;
}

#ifdef VELMORA_HAVE_LIBURING
namespace {

// The submission ring of a thread, made on its first batched read. Usable False when the system
// refuses rings (a kernel without them, a sandbox, io_uring_disabled): the reads then go one by
// one.
// What the ring buys is the members read at the same time when their data comes from the devices.
// Reads the page cache holds are done within the submission, one after another, the copy from the
// cache being most of their time; the ring's own work there is a few percent, about what a
// system call per read would cost instead.
struct TThreadRing
{
    static constexpr unsigned cEntries = 32;
    io_uring Ring{};
    bool Usable = false;

    // Only its own thread submits to it and takes its completions, which lets the kernel skip
    // the work of rings shared between threads (kernels before 6.1 take the plain ring).
    TThreadRing()
    {
        Usable = io_uring_queue_init(cEntries, &Ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) == 0 ||
                 io_uring_queue_init(cEntries, &Ring, 0) == 0;
    }
    TThreadRing(const TThreadRing&) = delete;
    TThreadRing& operator=(const TThreadRing&) = delete;
    ~TThreadRing() { Close(); }
    void Close()
    {
        if (Usable)
            io_uring_queue_exit(&Ring);
        Usable = false;
    }
};

TThreadRing& ThreadRing()
{
    static thread_local TThreadRing Ring;
    return Ring;
}

} // namespace
#endif

void TGeneral::ReadDeviceScattered(const TDeviceRead* AReads, size_t ACount)
{
    if (AReads == nullptr || ACount == 0 || FHooks.OnRead || FHooks.OnData)
        return;
    // Each read one by one, with one request per batch of its segments.
    const auto OneByOne = [&](size_t AFrom) {
        for (size_t I = AFrom; I < ACount; ++I)
            *AReads[I].Done = ReadDeviceScattered(*AReads[I].Drive, AReads[I].Offset, AReads[I].Length,
                                                  AReads[I].Segments, AReads[I].Count);
    };
#ifdef VELMORA_HAVE_LIBURING
    if (!SubmissionRings) {
        OneByOne(0);
        return;
    }
    // The segments of one submission, and the handles kept open until its reads are back.
    constexpr size_t cMaxVectors = 256;
    constexpr size_t cMaxReads = TThreadRing::cEntries;
    TThreadRing& Ring = ThreadRing();
    size_t First = 0;
    while (First < ACount && Ring.Usable) {
        iovec Vectors[cMaxVectors];
        std::shared_ptr<TDeviceHandle> Handles[cMaxReads];
        size_t Reads = 0;
        size_t Used = 0;
        // A read of more segments than one submission holds goes its own way.
        if (AReads[First].Count > cMaxVectors) {
            *AReads[First].Done = ReadDeviceScattered(*AReads[First].Drive, AReads[First].Offset, AReads[First].Length,
                                                      AReads[First].Segments, AReads[First].Count);
            ++First;
            continue;
        }
        // Handles first: nothing may fail once requests are in flight.
        while (First + Reads < ACount && Reads < cMaxReads && Used + AReads[First + Reads].Count <= cMaxVectors) {
            const TDeviceRead& Read = AReads[First + Reads];
            Handles[Reads] = FDevices->Acquire(*Read.Drive, FHooks);
            for (size_t K = 0; K < Read.Count; ++K)
                Vectors[Used + K] = {Read.Segments[K].Data, static_cast<size_t>(Read.Segments[K].Length)};
            Used += Read.Count;
            ++Reads;
        }
        size_t Queued = 0;
        Used = 0;
        for (size_t I = 0; I < Reads; ++I) {
            const TDeviceRead& Read = AReads[First + I];
            *Read.Done = false;
            if (Handles[I]) {
                io_uring_sqe* Entry = io_uring_get_sqe(&Ring.Ring);
                if (Entry == nullptr)
                    break;
                io_uring_prep_readv(Entry, Handles[I]->Descriptor, Vectors + Used, static_cast<unsigned>(Read.Count),
                                    static_cast<uint64_t>(Read.Offset));
                io_uring_sqe_set_data64(Entry, I);
                if (FHooks.OnRequest)
                    FHooks.OnRequest(Handles[I]->Path, Read.Offset, Read.Length);
                ++Queued;
            }
            Used += Read.Count;
        }
        // Submitted requests write into the caller's buffers until their completions are taken:
        // every one is waited for. Requests the kernel did not take stay in the ring, which is
        // then closed unused.
        size_t Submitted = 0;
        for (int Tries = 0; Submitted < Queued && Tries < 100;) {
            const int Result = io_uring_submit(&Ring.Ring);
            if (Result > 0)
                Submitted += static_cast<size_t>(Result);
            else if (Result != -EINTR && Result != -EAGAIN)
                break;
            else
                ++Tries;
        }
        bool Lost = false;
        for (size_t Reaped = 0; Reaped < Submitted;) {
            io_uring_cqe* Completion = nullptr;
            const int Result = io_uring_wait_cqe(&Ring.Ring, &Completion);
            if (Result == -EINTR || Result == -EAGAIN)
                continue;
            if (Result < 0 || Completion == nullptr) {
                Lost = true;
                break;
            }
            const size_t I = static_cast<size_t>(io_uring_cqe_get_data64(Completion));
            if (I < Reads)
                *AReads[First + I].Done =
                    Completion->res >= 0 && static_cast<int64_t>(Completion->res) == AReads[First + I].Length;
            io_uring_cqe_seen(&Ring.Ring, Completion);
            ++Reaped;
        }
        if (Lost || Submitted < Queued)
            Ring.Close();
        // What the ring did not bring whole (a short read, an error, a handle that did not open)
        // is read again the ordinary way.
        for (size_t I = 0; I < Reads; ++I) {
            const TDeviceRead& Read = AReads[First + I];
            if (!*Read.Done && Handles[I])
                *Read.Done = ReadDeviceScattered(*Read.Drive, Read.Offset, Read.Length, Read.Segments, Read.Count);
        }
        First += Reads;
    }
    OneByOne(First);
#else
    OneByOne(0);
#endif
}

int32_t TGeneral::WriteSectors(const std::string& Drive, int64_t StartingSector, int64_t SectorCount,
                               const void* Buffer, int32_t BytesPerSector)
try {
    int64_t Length = 0;
    int64_t Offset = 0;
    if (Buffer == nullptr || SectorCount <= 0 || BytesPerSector <= 0 || StartingSector < 0 ||
        __builtin_mul_overflow(SectorCount, int64_t(BytesPerSector), &Length) || Length > INT32_MAX ||
        __builtin_mul_overflow(StartingSector, int64_t(BytesPerSector), &Offset))
        return 0;
    std::lock_guard Lock(FDevices->WriteLock);
    if (FDevices->WriteDescriptor < 0 || FDevices->WriteKey != Drive) {
        if (FDevices->WriteDescriptor >= 0)
            close(FDevices->WriteDescriptor);
        FDevices->WriteDescriptor = -1;
        FDevices->WriteKey.clear();
        const std::string Path = ResolveKey(Drive);
        if (Path.empty())
            return 0;
        struct stat Status;
        if (stat(Path.c_str(), &Status) != 0 || !(S_ISREG(Status.st_mode) || S_ISBLK(Status.st_mode)))
            return 0;
        if (FHooks.OnOpen)
            FHooks.OnOpen(Path);
        // On a block device O_EXCL fails while the device is mounted or claimed by anyone else; an
        // image file is written only where it lies itself, never through a link put in its place.
        const int Descriptor = OpenDevice(Path, O_WRONLY | (S_ISBLK(Status.st_mode) ? O_EXCL : O_NOFOLLOW));
        if (Descriptor < 0)
            return 0;
        FDevices->WriteDescriptor = Descriptor;
        FDevices->WriteKey = Drive;
    }
    const uint8_t* Bytes = static_cast<const uint8_t*>(Buffer);
    int64_t Written = 0;
    while (Written < Length) {
        const ssize_t Put =
            pwrite(FDevices->WriteDescriptor, Bytes + Written, static_cast<size_t>(Length - Written), Offset + Written);
        if (Put < 0 && errno == EINTR)
            continue;
        if (Put <= 0)
            break;
        Written += Put;
    }
    return static_cast<int32_t>(Written);
} catch (...) {
    return 0;
}

void TGeneral::CloseReadSectorInfo()
{
    if (FDevices)
        FDevices->CloseReads();
}

void TGeneral::CloseWriteSectorInfo()
{
    if (FDevices)
        FDevices->CloseWrite();
}

// ---------------------------------------------------------------------------------------------
// The recovery writer's platform layer
// ---------------------------------------------------------------------------------------------

namespace {

// The largest value of an extended attribute the kernel takes (XATTR_SIZE_MAX); a file system
// may take less, and then the stream goes to a file of its own.
constexpr int64_t cMaxAttributeSize = 65536;
// Numbered names are tried up to this number; beyond it the name counts as taken.
constexpr int32_t cMaxNumberedName = 100000;

// Run through sudo or pkexec, what the program makes belongs to the invoking user.
void GiveToInvokingUser(int ADescriptor)
{
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
    if (ADescriptor >= 0 && GetInvokingUser(UserId, GroupId) && fchown(ADescriptor, UserId, GroupId) != 0) {
        // The file stays root's; it is written all the same.
    }
}

// A found time stamp (local time) as a file time; a time stamp of 0 (unknown) leaves the time alone.
timespec ToFileTime(TDateTime ALocalTime)
{
    timespec Result{0, UTIME_OMIT};
    if (!(ALocalTime > 0))
        return Result;
    // The wall-clock fields of the local time, read as if they were UTC, then placed in the zone.
    const double Milliseconds = std::round(DateTimeToUnixTime(ALocalTime) * 1000.0);
    if (!(std::fabs(Milliseconds) < 9.0e15))
        return Result;
    const int64_t Whole = static_cast<int64_t>(std::floor(Milliseconds / 1000.0));
    const int64_t Fraction = static_cast<int64_t>(Milliseconds) - Whole * 1000;
    const time_t Wall = static_cast<time_t>(Whole);
    tm Fields{};
    if (gmtime_r(&Wall, &Fields) == nullptr)
        return Result;
    Fields.tm_isdst = -1;
    errno = 0;
    const time_t Universal = mktime(&Fields);
    if (Universal == static_cast<time_t>(-1) && errno != 0)
        return Result;
    Result.tv_sec = Universal;
    Result.tv_nsec = static_cast<long>(Fraction * 1000000);
    return Result;
}

// Makes the folder with its missing parents; each folder made belongs to the invoking user.
void MakeFolders(const std::string& AFolder)
{
    size_t Position = 0;
    while (Position != std::string::npos) {
        Position = AFolder.find('/', Position + 1);
        const std::string Prefix = AFolder.substr(0, Position);
        if (Prefix.empty())
            continue;
        if (mkdir(Prefix.c_str(), 0777) == 0) {
            uint32_t UserId = 0;
            uint32_t GroupId = 0;
            if (GetInvokingUser(UserId, GroupId) && lchown(Prefix.c_str(), UserId, GroupId) != 0) {
                // The folder stays root's.
            }
        }
    }
}

// The folder AName of ADir, made when missing; never through a link. -1 and AError when it cannot
// be had (ENOTDIR or ELOOP: a file or a link has that name).
int OpenOrMakeFolder(int ADir, const std::string& AName, int32_t& AError)
{
    constexpr int cFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    AError = 0;
    // Twice: a folder that someone else made between the look and the making is used.
    for (int32_t Attempt = 0; Attempt < 2; ++Attempt) {
        int Folder = openat(ADir, AName.c_str(), cFlags);
        if (Folder >= 0)
            return Folder;
        if (errno != ENOENT) {
            AError = errno;
            return -1;
        }
        if (mkdirat(ADir, AName.c_str(), 0777) == 0) {
            Folder = openat(ADir, AName.c_str(), cFlags);
            if (Folder < 0) {
                AError = errno;
                return -1;
            }
            GiveToInvokingUser(Folder);
            return Folder;
        }
        if (errno != EEXIST) {
            AError = errno;
            return -1;
        }
    }
    AError = EEXIST;
    return -1;
}

} // namespace

bool LocalTimeToFileTime(TDateTime ALocalTime, int64_t& ASeconds, int32_t& ANanoseconds)
{
    const timespec Time = ToFileTime(ALocalTime);
    if (Time.tv_nsec == UTIME_OMIT)
        return false;
    ASeconds = static_cast<int64_t>(Time.tv_sec);
    ANanoseconds = static_cast<int32_t>(Time.tv_nsec);
    return true;
}

TRecoveryFolder::TRecoveryFolder(const std::string& AFolder) : FPath(AFolder)
{
    try {
        if (AFolder.empty()) {
            FErrorCode = ENOENT;
            return;
        }
        MakeFolders(AFolder);
        FDescriptor = open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (FDescriptor < 0)
            FErrorCode = errno != 0 ? errno : EIO;
    } catch (...) {
        FErrorCode = ENOMEM;
    }
}

TRecoveryFolder::~TRecoveryFolder()
{
    if (FDescriptor >= 0)
        close(FDescriptor);
}

int TRecoveryFolder::OpenFolders(const std::vector<std::string>& ANames, int32_t& AError,
                                 std::vector<std::string>* ATaken)
{
    AError = 0;
    if (ATaken != nullptr)
        ATaken->clear();
    if (FDescriptor < 0) {
        AError = FErrorCode != 0 ? FErrorCode : EBADF;
        return -1;
    }
    int Current = fcntl(FDescriptor, F_DUPFD_CLOEXEC, 0);
    if (Current < 0) {
        AError = errno;
        return -1;
    }
    try {
        for (const std::string& Name : ANames) {
            int Next = -1;
            std::string Taken;
            for (int32_t Number = 1; Next < 0 && Number <= cMaxNumberedName; ++Number) {
                int32_t Error = 0;
                Taken = NumberedName(Name, Number);
                Next = OpenOrMakeFolder(Current, Taken, Error);
                // A file or a link of that name: the folder takes the next numbered name.
                if (Next < 0 && Error != ENOTDIR && Error != ELOOP && Error != EEXIST) {
                    AError = Error;
                    close(Current);
                    return -1;
                }
            }
            close(Current);
            if (Next < 0) {
                AError = EEXIST;
                return -1;
            }
            if (ATaken != nullptr)
                ATaken->push_back(Taken);
            Current = Next;
        }
    } catch (...) {
        close(Current);
        AError = ENOMEM;
        return -1;
    }
    return Current;
}

namespace {

// The folder the names lead to below ADir, opened without making anything and never through a
// link; -1 and AError when one of them is missing or is not a folder.
int OpenExistingFolders(int ADir, const std::vector<std::string>& ANames, int32_t& AError)
{
    AError = 0;
    int Current = fcntl(ADir, F_DUPFD_CLOEXEC, 0);
    if (Current < 0) {
        AError = errno;
        return -1;
    }
    for (const std::string& Name : ANames) {
        const int Next = openat(Current, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int Error = errno;
        close(Current);
        if (Next < 0) {
            AError = Error;
            return -1;
        }
        Current = Next;
    }
    return Current;
}

} // namespace

bool TRecoveryFolder::RemoveWritten(const TRecoveredTarget& ATarget, int32_t& AError)
{
    AError = 0;
    try {
        if (FDescriptor < 0) {
            AError = FErrorCode != 0 ? FErrorCode : EBADF;
            return false;
        }
        if (ATarget.Name.empty() || ATarget.Name.find('/') != std::string::npos) {
            AError = EINVAL;
            return false;
        }
        const int Folder = OpenExistingFolders(FDescriptor, ATarget.Folders, AError);
        if (Folder < 0)
            return AError == ENOENT;
        struct stat Status
        {};
        bool Result = false;
        if (fstatat(Folder, ATarget.Name.c_str(), &Status, AT_SYMLINK_NOFOLLOW) != 0) {
            AError = errno;
            Result = AError == ENOENT;
        } else if (!S_ISREG(Status.st_mode) ||
                   FWritten.count({static_cast<uint64_t>(Status.st_dev), static_cast<uint64_t>(Status.st_ino)}) == 0) {
            // Not a file this recovery made: it stays.
            AError = EPERM;
        } else if (!ATarget.Attribute.empty()) {
            const int File = openat(Folder, ATarget.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (File < 0) {
                AError = errno;
            } else {
                Result = fremovexattr(File, ATarget.Attribute.c_str()) == 0 || errno == ENODATA;
                if (!Result)
                    AError = errno;
                close(File);
            }
        } else if (unlinkat(Folder, ATarget.Name.c_str(), 0) == 0 || errno == ENOENT) {
            Result = true;
        } else {
            AError = errno;
        }
        close(Folder);
        return Result;
    } catch (...) {
        AError = ENOMEM;
        return false;
    }
}

bool TRecoveryFolder::Exists(const std::vector<std::string>& AFolders, const std::string& AName) const
{
    try {
        if (FDescriptor < 0 || AName.empty())
            return false;
        int32_t Error = 0;
        const int Folder = OpenExistingFolders(FDescriptor, AFolders, Error);
        if (Folder < 0)
            return false;
        struct stat Status
        {};
        const bool Result = fstatat(Folder, AName.c_str(), &Status, AT_SYMLINK_NOFOLLOW) == 0;
        close(Folder);
        return Result;
    } catch (...) {
        return false;
    }
}

int TRecoveryFolder::CreateFile(int ADir, const std::string& AName, int32_t AFirstNumber, bool AReplace,
                                std::string& ATaken, int32_t& AError)
{
    AError = 0;
    try {
        bool MayReplace = AReplace;
        for (int32_t Number = std::max(AFirstNumber, 1); Number <= cMaxNumberedName; ++Number) {
            const std::string Candidate = NumberedName(AName, Number);
            const int File =
                openat(ADir, Candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (File >= 0) {
                struct stat Status
                {};
                if (fstat(File, &Status) == 0)
                    FWritten.insert({static_cast<uint64_t>(Status.st_dev), static_cast<uint64_t>(Status.st_ino)});
                GiveToInvokingUser(File);
                ATaken = Candidate;
                return File;
            }
            if (errno != EEXIST) {
                AError = errno;
                return -1;
            }
            if (!MayReplace)
                continue;
            MayReplace = false;
            // Only a file (or a link, which goes itself) that was there before this recovery.
            struct stat Status
            {};
            if (fstatat(ADir, Candidate.c_str(), &Status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !(S_ISREG(Status.st_mode) || S_ISLNK(Status.st_mode)) ||
                FWritten.count({static_cast<uint64_t>(Status.st_dev), static_cast<uint64_t>(Status.st_ino)}) != 0)
                continue;
            if (unlinkat(ADir, Candidate.c_str(), 0) == 0)
                --Number;
        }
        AError = EEXIST;
        return -1;
    } catch (...) {
        AError = ENOMEM;
        return -1;
    }
}

int TRecoveryFolder::OpenExistingFile(int ADir, const std::string& AName, int32_t& AError)
{
    AError = 0;
    const int File = openat(ADir, AName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (File < 0) {
        AError = errno;
        return -1;
    }
    struct stat Status
    {};
    if (fstat(File, &Status) != 0 || !S_ISREG(Status.st_mode)) {
        close(File);
        AError = EINVAL;
        return -1;
    }
    return File;
}

bool TRecoveryFolder::WriteAll(int AFile, const uint8_t* AData, int64_t ALength, int32_t& AError)
{
    AError = 0;
    int64_t Done = 0;
    while (Done < ALength) {
        const ssize_t Written = write(AFile, AData + Done, static_cast<size_t>(ALength - Done));
        if (Written < 0 && errno == EINTR)
            continue;
        if (Written <= 0) {
            AError = Written < 0 ? errno : EIO;
            return false;
        }
        Done += Written;
    }
    return true;
}

int64_t TRecoveryFolder::BlockSize(int AFile)
{
    struct stat Status
    {};
    if (AFile < 0 || fstat(AFile, &Status) != 0 || Status.st_blksize <= 0)
        return 0;
    return static_cast<int64_t>(Status.st_blksize);
}

void TRecoveryFolder::Reserve(int AFile, int64_t ALength)
{
    if (AFile >= 0 && ALength > 0)
        fallocate(AFile, FALLOC_FL_KEEP_SIZE, 0, ALength);
}

void TRecoveryFolder::ReleaseReserve(int AFile)
{
    struct stat Status
    {};
    // Cutting a file at its own size frees the blocks reserved beyond it.
    if (AFile >= 0 && fstat(AFile, &Status) == 0 && S_ISREG(Status.st_mode) && ftruncate(AFile, Status.st_size) != 0) {
        // The reserved blocks stay with the file; its data and size are whole.
    }
}

int64_t TRecoveryFolder::MaxAttributeSize()
{
    return cMaxAttributeSize;
}

bool TRecoveryFolder::SetAttribute(int AFile, const std::string& AName, const TBytes& AValue, int32_t& AError)
{
    AError = 0;
    if (static_cast<int64_t>(AValue.size()) > cMaxAttributeSize) {
        AError = E2BIG;
        return false;
    }
    if (fsetxattr(AFile, AName.c_str(), AValue.data(), AValue.size(), 0) != 0) {
        AError = errno;
        return false;
    }
    return true;
}

bool TRecoveryFolder::CloseFile(int AFile, const TTimeStamp* ATimeStamp, int32_t& AError)
{
    AError = 0;
    if (AFile < 0)
        return true;
    if (ATimeStamp != nullptr) {
        // Linux keeps no settable creation time: only the access and modification times are set.
        const timespec Times[2] = {ToFileTime(ATimeStamp->dtAccessed), ToFileTime(ATimeStamp->dtModified)};
        if (futimens(AFile, Times) != 0) {
            // The data is written; the times stay those of the writing.
        }
    }
    if (close(AFile) != 0 && errno != EINTR) {
        AError = errno;
        return false;
    }
    return true;
}

void TRecoveryFolder::CloseDescriptor(int ADescriptor)
{
    if (ADescriptor >= 0)
        close(ADescriptor);
}
