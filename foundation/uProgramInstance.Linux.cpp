// The single-instance guard on Linux. The running instance holds a lock in a private folder of the
// user's runtime folder and listens there on a local packet socket, so that every message arrives
// whole or not at all; a second start that finds the lock taken connects and sends its first
// argument. A listener thread accepts the messages of peers that run as the same user and watches
// the udev monitor of block devices; it hands both to the main thread.
#include "uProgramInstance.h"

#include "uFunctions.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* cChannelFolderName = "velmora-raid-recovery";
constexpr int cListenBacklog = 64;
constexpr int32_t cRetryInterval = 50;
// Events read at one wake at most; the rest wait for the next.
constexpr size_t cMaxEventsPerRead = 4096;

using TClock = std::chrono::steady_clock;

int64_t MillisecondsUntil(TClock::time_point ADeadline)
{
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
    return Left < 0 ? 0 : Left;
}

class TSteadyDeviceClock final : public TDeviceClock
{
public:
    TTimePoint Now() override { return TClock::now(); }
    int Wait(pollfd* APolls, size_t ACount, const TTimePoint* ADeadline) override
    {
        const int Timeout = ADeadline != nullptr ? static_cast<int>(MillisecondsUntil(*ADeadline)) : -1;
        return poll(APolls, static_cast<nfds_t>(ACount), Timeout);
    }
};

// A folder of this user's own.
bool IsOwnFolder(const std::string& APath)
{
    struct stat Status
    {};
    return !APath.empty() && APath.front() == '/' && lstat(APath.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode) &&
           Status.st_uid == geteuid();
}

// The folder, made when missing: a real folder (no link) of this user that no one else may enter.
bool MakePrivateFolder(const std::string& APath)
{
    if (mkdir(APath.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat Status
    {};
    if (lstat(APath.c_str(), &Status) != 0 || !S_ISDIR(Status.st_mode) || Status.st_uid != geteuid())
        return false;
    if ((Status.st_mode & 077) != 0 && chmod(APath.c_str(), 0700) != 0)
        return false;
    return true;
}

bool FillAddress(const std::string& APath, sockaddr_un& AAddress)
{
    std::memset(&AAddress, 0, sizeof(AAddress));
    AAddress.sun_family = AF_UNIX;
    if (APath.empty() || APath.size() >= sizeof(AAddress.sun_path))
        return false;
    std::memcpy(AAddress.sun_path, APath.c_str(), APath.size());
    return true;
}

// Reads one message within the read time; False for a message that is too long, carries a NUL
// (no argument can) or does not arrive. A peer that closes without sending gives an empty text.
bool ReadMessage(int ADescriptor, std::string& AText)
{
    const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(cMessageReadTime);
    std::vector<char> Buffer(cMaxCommandLength + 1);
    for (;;) {
        pollfd Poll{ADescriptor, POLLIN, 0};
        const int Ready = poll(&Poll, 1, static_cast<int>(MillisecondsUntil(Deadline)));
        if (Ready < 0 && errno == EINTR)
            continue;
        if (Ready <= 0)
            return false;
        iovec Vector{Buffer.data(), Buffer.size()};
        msghdr Header{};
        Header.msg_iov = &Vector;
        Header.msg_iovlen = 1;
        const ssize_t Count = recvmsg(ADescriptor, &Header, MSG_DONTWAIT);
        if (Count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (Count < 0 || (Header.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(Count) > cMaxCommandLength)
            return false;
        AText.assign(Buffer.data(), static_cast<size_t>(Count));
        return AText.find('\0') == std::string::npos;
    }
}

// Sends the message to the instance listening at the path. False when no instance answers there.
bool Forward(const std::string& ASocketPath, bool AHasMessage, const std::string& AMessage)
{
    sockaddr_un Address{};
    if (!FillAddress(ASocketPath, Address))
        return false;
    const int Descriptor = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (Descriptor < 0)
        return false;
    if (connect(Descriptor, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) != 0) {
        close(Descriptor);
        return false;
    }
    // The argument goes only to an instance of the same user; one that is too long to be accepted
    // is not sent, and the running window only comes to the front.
    if (IsPeerOfSameUser(Descriptor) && AHasMessage && AMessage.size() <= cMaxCommandLength) {
        timeval Timeout{cMessageReadTime / 1000, 0};
        setsockopt(Descriptor, SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof(Timeout));
        ssize_t Sent = 0;
        do {
            Sent = send(Descriptor, AMessage.data(), AMessage.size(), MSG_NOSIGNAL);
        } while (Sent < 0 && errno == EINTR);
    }
    close(Descriptor);
    return true;
}

int64_t ParseSize(const char* AText)
{
    if (AText == nullptr || *AText == '\0')
        return 0;
    int64_t Value = 0;
    for (const char* Char = AText; *Char != '\0' && *Char != '\n'; ++Char) {
        if (*Char < '0' || *Char > '9' || Value > (INT64_MAX - 9) / 10)
            return 0;
        Value = Value * 10 + (*Char - '0');
    }
    return Value;
}

class TUdevDeviceSource final : public TDeviceEventSource
{
public:
    TUdevDeviceSource()
    {
        FUdev = udev_new();
        if (FUdev == nullptr)
            return;
        // Where udev runs, its events come after its rules made the device nodes; without it (a
        // container) the kernel's own events are all there is.
        const char* Name = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
        FMonitor = udev_monitor_new_from_netlink(FUdev, Name);
        if (FMonitor != nullptr && (udev_monitor_filter_add_match_subsystem_devtype(FMonitor, "block", nullptr) < 0 ||
                                    udev_monitor_enable_receiving(FMonitor) < 0)) {
            udev_monitor_unref(FMonitor);
            FMonitor = nullptr;
        }
    }

    ~TUdevDeviceSource() override
    {
        if (FMonitor != nullptr)
            udev_monitor_unref(FMonitor);
        if (FUdev != nullptr)
            udev_unref(FUdev);
    }

    TUdevDeviceSource(const TUdevDeviceSource&) = delete;
    TUdevDeviceSource& operator=(const TUdevDeviceSource&) = delete;

    int Descriptor() const override { return FMonitor != nullptr ? udev_monitor_get_fd(FMonitor) : -1; }

    std::vector<TDeviceEvent> CurrentDevices() override
    {
        std::vector<TDeviceEvent> Result;
        if (FUdev == nullptr)
            return Result;
        udev_enumerate* Enumerate = udev_enumerate_new(FUdev);
        if (Enumerate == nullptr)
            return Result;
        if (udev_enumerate_add_match_subsystem(Enumerate, "block") >= 0 &&
            udev_enumerate_scan_devices(Enumerate) >= 0) {
            udev_list_entry* Entry = nullptr;
            udev_list_entry_foreach(Entry, udev_enumerate_get_list_entry(Enumerate))
            {
                udev_device* Device = udev_device_new_from_syspath(FUdev, udev_list_entry_get_name(Entry));
                if (Device == nullptr)
                    continue;
                Result.push_back(EventOf(Device, "add"));
                udev_device_unref(Device);
            }
        }
        udev_enumerate_unref(Enumerate);
        return Result;
    }

    std::vector<TDeviceEvent> ReadEvents() override
    {
        std::vector<TDeviceEvent> Result;
        while (FMonitor != nullptr && Result.size() < cMaxEventsPerRead) {
            udev_device* Device = udev_monitor_receive_device(FMonitor);
            if (Device == nullptr)
                break;
            const char* Action = udev_device_get_action(Device);
            Result.push_back(EventOf(Device, Action != nullptr ? Action : ""));
            udev_device_unref(Device);
        }
        return Result;
    }

private:
    static TDeviceEvent EventOf(udev_device* ADevice, const char* AAction)
    {
        TDeviceEvent Event;
        Event.Action = AAction;
        const char* Path = udev_device_get_syspath(ADevice);
        Event.Device = Path != nullptr ? Path : "";
        Event.Size = ParseSize(udev_device_get_sysattr_value(ADevice, "size"));
        Event.Sequence = udev_device_get_seqnum(ADevice);
        return Event;
    }

    udev* FUdev = nullptr;
    udev_monitor* FMonitor = nullptr;
};

} // namespace

bool IsPeerOfSameUser(int ADescriptor)
{
    ucred Credentials{};
    socklen_t Length = sizeof(Credentials);
    if (getsockopt(ADescriptor, SOL_SOCKET, SO_PEERCRED, &Credentials, &Length) != 0 || Length != sizeof(Credentials))
        return false;
    return Credentials.uid == geteuid();
}

std::unique_ptr<TDeviceEventSource> CreateDeviceEventSource()
{
    try {
        auto Source = std::make_unique<TUdevDeviceSource>();
        if (Source->Descriptor() < 0)
            return nullptr;
        return Source;
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<TDeviceClock> SteadyDeviceClock()
{
    // The clock keeps no state: one object for the program's lifetime, shared without an owner, so
    // that handing it out allocates nothing.
    static TSteadyDeviceClock Clock;
    return std::shared_ptr<TDeviceClock>(std::shared_ptr<TDeviceClock>(), &Clock);
}

TProgramInstance::TProgramInstance() : FDeviceClock(SteadyDeviceClock()) {}

std::string TProgramInstance::ChannelFolder()
{
    try {
        const uid_t User = geteuid();
        std::vector<std::string> Candidates;
        const char* RuntimeFolder = std::getenv("XDG_RUNTIME_DIR");
        if (RuntimeFolder != nullptr && IsOwnFolder(RuntimeFolder))
            Candidates.push_back(std::string(RuntimeFolder) + "/" + cChannelFolderName);
        const std::string UserRuntimeFolder = "/run/user/" + std::to_string(User);
        if (IsOwnFolder(UserRuntimeFolder))
            Candidates.push_back(UserRuntimeFolder + "/" + cChannelFolderName);
        // Without a runtime folder (sudo clears it): root has /run of its own, others /tmp, where
        // a folder someone else made first is refused.
        if (User == 0 && IsOwnFolder("/run"))
            Candidates.push_back(std::string("/run/") + cChannelFolderName);
        Candidates.push_back("/tmp/" + std::string(cChannelFolderName) + "-" + std::to_string(User));
        sockaddr_un Address{};
        for (const std::string& Candidate : Candidates) {
            const std::string Folder = Candidate + "/";
            if (FillAddress(Folder + cCommandChannelName, Address) && MakePrivateFolder(Candidate))
                return Folder;
        }
    } catch (...) {
        // No folder.
    }
    return {};
}

bool TProgramInstance::CanInitialize()
{
    bool Result = true;
    try {
        CloseChannel();
        const std::string Folder = ChannelFolder();
        if (Folder.empty())
            return false;
        const std::string SocketPath = Folder + cCommandChannelName;
        const int Lock = open((Folder + cCommandEventName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (Lock < 0)
            return false;
        const bool HasMessage = ParamCount() >= 1;
        std::string Message;
        if (HasMessage) {
            std::error_code Error;
            const std::string WorkingFolder = std::filesystem::current_path(Error).string();
            Message = PrepareCommand(ParamStr(1), Error ? std::string() : WorkingFolder);
        }
        const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(cChannelWaitTime);
        for (;;) {
            if (flock(Lock, LOCK_EX | LOCK_NB) == 0) {
                // The first instance. A socket left by one that ended without closing is stale.
                Result = false;
                unlink(SocketPath.c_str());
                sockaddr_un Address{};
                const int Listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (Listen < 0 || !FillAddress(SocketPath, Address) ||
                    bind(Listen, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) != 0 ||
                    chmod(SocketPath.c_str(), 0600) != 0 || listen(Listen, cListenBacklog) != 0) {
                    if (Listen >= 0)
                        close(Listen);
                    close(Lock);
                    return false;
                }
                FLockDescriptor = Lock;
                FListenDescriptor = Listen;
                FSocketPath = SocketPath;
                // The listener runs for the channel even when udev cannot be reached.
                StartDeviceWatch();
                return true;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                close(Lock);
                return false;
            }
            // Another instance holds the lock: it takes the message, or it is starting or ending
            // and the lock is tried again.
            if (Forward(SocketPath, HasMessage, Message) || TClock::now() >= Deadline) {
                close(Lock);
                return false;
            }
            usleep(cRetryInterval * 1000);
        }
    } catch (...) {
        return Result;
    }
}

void TProgramInstance::CloseChannel()
{
    try {
        StopListener();
        std::lock_guard<std::mutex> Lock(FMutex);
        FDeviceSource.reset();
        FDeviceTimerEnabled = false;
        if (FListenDescriptor >= 0) {
            close(FListenDescriptor);
            FListenDescriptor = -1;
            // Removed while the lock is still held, so that it never goes away under a new instance.
            unlink(FSocketPath.c_str());
        }
        FSocketPath.clear();
        if (FLockDescriptor >= 0) {
            close(FLockDescriptor);
            FLockDescriptor = -1;
        }
    } catch (...) {
        // Closed as far as it went.
    }
}

bool TProgramInstance::StartDeviceWatch(std::unique_ptr<TDeviceEventSource> ASource,
                                        std::shared_ptr<TDeviceClock> AClock)
{
    try {
        if (!ASource)
            ASource = CreateDeviceEventSource();
        if (!AClock)
            AClock = SteadyDeviceClock();
        const bool Works = ASource && ASource->Descriptor() >= 0;
        StopListener();
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            FDeviceSource.reset();
            FDeviceSizes.clear();
            FDeviceTimerEnabled = false;
            FDeviceClock = std::move(AClock);
        }
        if (Works) {
            const std::vector<TDeviceEvent> Present = ASource->CurrentDevices();
            std::lock_guard<std::mutex> Lock(FMutex);
            for (const TDeviceEvent& Event : Present)
                FDeviceSizes[Event.Device] = Event.Size;
            FDeviceSource = std::move(ASource);
        }
        StartListener();
        return Works;
    } catch (...) {
        return false;
    }
}

void TProgramInstance::StopDeviceWatch()
{
    try {
        StopListener();
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            FDeviceSource.reset();
            FDeviceTimerEnabled = false;
        }
        StartListener();
    } catch (...) {
        // The watch ends with the listener.
    }
}

void TProgramInstance::StartListener()
{
    if (FListener.joinable())
        return;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        if (FListenDescriptor < 0 && !FDeviceSource)
            return;
        FWakeDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (FWakeDescriptor < 0)
            return;
    }
    FStopping = false;
    FListener = std::thread([this] { Listen(); });
}

void TProgramInstance::StopListener()
{
    if (FListener.joinable()) {
        FStopping = true;
        WakeListener();
        FListener.join();
    }
    std::lock_guard<std::mutex> Lock(FMutex);
    if (FWakeDescriptor >= 0) {
        close(FWakeDescriptor);
        FWakeDescriptor = -1;
    }
}

void TProgramInstance::WakeListener()
{
    std::lock_guard<std::mutex> Lock(FMutex);
    if (FWakeDescriptor >= 0) {
        const uint64_t One = 1;
        ssize_t Ignored = write(FWakeDescriptor, &One, sizeof(One));
        (void)Ignored;
    }
}

void TProgramInstance::Listen()
{
    try {
        int Wake = -1;
        int Device = -1;
        std::shared_ptr<TDeviceClock> Clock;
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            Wake = FWakeDescriptor;
            Device = FDeviceSource ? FDeviceSource->Descriptor() : -1;
            Clock = FDeviceClock;
        }
        while (!FStopping) {
            bool Timed = false;
            TDeviceClock::TTimePoint Deadline;
            {
                std::lock_guard<std::mutex> Lock(FMutex);
                Timed = FDeviceTimerEnabled;
                Deadline = FDeviceDeadline;
            }
            pollfd Polls[3];
            nfds_t Count = 0;
            Polls[Count++] = pollfd{Wake, POLLIN, 0};
            const nfds_t ChannelIndex = Count;
            if (FListenDescriptor >= 0)
                Polls[Count++] = pollfd{FListenDescriptor, POLLIN, 0};
            const nfds_t DeviceIndex = Count;
            if (Device >= 0)
                Polls[Count++] = pollfd{Device, POLLIN, 0};
            const int Ready = Clock->Wait(Polls, Count, Timed ? &Deadline : nullptr);
            if (Ready < 0 && errno != EINTR)
                break;
            if (FStopping)
                break;
            if (Ready > 0) {
                if ((Polls[0].revents & POLLIN) != 0) {
                    uint64_t Value = 0;
                    ssize_t Ignored = read(Wake, &Value, sizeof(Value));
                    (void)Ignored;
                }
                if (FListenDescriptor >= 0 && (Polls[ChannelIndex].revents & POLLIN) != 0)
                    AcceptCommands();
                if (Device >= 0 && Polls[DeviceIndex].revents != 0) {
                    if ((Polls[DeviceIndex].revents & POLLIN) != 0) {
                        for (const TDeviceEvent& Event : FDeviceSource->ReadEvents())
                            CheckDeviceMessage(Event);
                    } else {
                        Device = -1; // the source has gone: stop watching it
                    }
                }
            }
            bool RunOut = false;
            {
                std::lock_guard<std::mutex> Lock(FMutex);
                if (FDeviceTimerEnabled && Clock->Now() >= FDeviceDeadline) {
                    FDeviceTimerEnabled = false;
                    RunOut = true;
                }
            }
            if (RunOut)
                Post([this] { DeviceTimerTick(); });
        }
    } catch (...) {
        // The listener ends.
    }
}

void TProgramInstance::AcceptCommands()
{
    // Every connection waiting now, in the order the second starts made them.
    for (;;) {
        const int Client = accept4(FListenDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (Client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::string Text;
        const bool Accepted = IsPeerOfSameUser(Client) && ReadMessage(Client, Text);
        close(Client);
        if (Accepted)
            QueueCommand(std::move(Text));
    }
}
