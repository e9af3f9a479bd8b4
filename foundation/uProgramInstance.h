// The single-instance guard and device notifications. A second start of the program hands its
// first argument to the running instance over a per-user local channel and ends; the running
// instance hands every message, in order, to the main window on its main thread. The same object
// watches block devices arriving and leaving and reports them, debounced, to the main window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The names of the channel: the socket the running instance listens on, and the lock it holds for
// its lifetime.
constexpr const char* cCommandChannelName = "Velmora RAID Recovery 2.8 FileCommand";
constexpr const char* cCommandEventName = "Velmora RAID Recovery 2.8 Command_Event";
// The longest message the running instance accepts; a longer one is dropped whole.
constexpr size_t cMaxCommandLength = 64 * 1024;
// How long a second start tries to reach an instance that holds the lock but does not answer yet
// (it is starting or ending), and how long the running instance waits for a message to arrive.
constexpr int32_t cChannelWaitTime = 3000;
constexpr int32_t cMessageReadTime = 2000;
// Milliseconds after the last device event of a burst.
constexpr int32_t cDeviceTimerInterval = 500;

// Filled by the main window: the text of a second start (possibly empty), and True after a device
// arrival, False after a removal. Both are called on the main thread.
extern std::function<void(const std::string& AText)> OnCommandReceived;
extern std::function<void(bool AInserted)> OnDeviceChanged;

// The two commands a second start passes: "dsk_file " and an image file (the prefix in any
// letter case), "path_" and a folder.
constexpr const char* cMountImageCommand = "dsk_file ";
constexpr const char* cOpenFolderCommand = "path_";

enum TCommandKind : uint8_t
{
    ckNone,
    ckMountImage,
    ckOpenFolder
};

struct TCommand
{
    TCommandKind Kind = ckNone;
    std::string Path;
};

// What the main window acts on: a command whose path is absolute and names an existing image file
// (a regular file or a block device) or folder; anything else only brings the window to the front.
TCommand ParseCommand(const std::string& AText);
// The first argument as a second start forwards it: the path of a command made absolute against
// the folder the start was made in, anything else unchanged.
std::string PrepareCommand(const std::string& AArgument, const std::string& AWorkingFolder);

// One event of a block device: its action ("add", "remove", "change", ...), a key that names the
// device for as long as it exists, its size in sectors when the event was read, and the number the
// kernel gave the event (they rise in the order the kernel sent them; 0 for a device present).
struct TDeviceEvent
{
    std::string Action;
    std::string Device;
    int64_t Size = 0;
    uint64_t Sequence = 0;
};

// Where device events come from: udev in the program, a fake in tests.
class TDeviceEventSource
{
public:
    virtual ~TDeviceEventSource() = default;
    // A descriptor that polls readable while events wait; -1 when the source is not working.
    virtual int Descriptor() const = 0;
    // The devices present now, as "add" events with their sizes.
    virtual std::vector<TDeviceEvent> CurrentDevices() = 0;
    // Every event waiting now; none when there is none.
    virtual std::vector<TDeviceEvent> ReadEvents() = 0;
};

// The udev monitor of block devices; null when udev cannot be reached.
std::unique_ptr<TDeviceEventSource> CreateDeviceEventSource();

struct pollfd;

// The time of the device timer, and how the listener waits for it: the steady clock in the
// program; a test moves its own time.
class TDeviceClock
{
public:
    using TTimePoint = std::chrono::steady_clock::time_point;
    virtual ~TDeviceClock() = default;
    virtual TTimePoint Now() = 0;
    // Waits until one of the descriptors is ready or, when a deadline is given, the time reaches
    // it; the result of poll().
    virtual int Wait(pollfd* APolls, size_t ACount, const TTimePoint* ADeadline) = 0;
};

// The steady clock, shared by every instance.
std::shared_ptr<TDeviceClock> SteadyDeviceClock();

// Runs a procedure on the main thread later, in the order given; installed by the user interface.
using TMainThreadQueue = std::function<void(std::function<void()> AProcedure)>;

class TProgramInstance
{
public:
    TProgramInstance();
    ~TProgramInstance();
    TProgramInstance(const TProgramInstance&) = delete;
    TProgramInstance& operator=(const TProgramInstance&) = delete;

    // True when no other instance runs: the channel is open and the listener runs. False when
    // another instance runs (the first argument, ParamStr(1), was forwarded to it) or the channel
    // could not be made.
    bool CanInitialize();
    // Ends the listener and the device watch, and closes the channel.
    void CloseChannel();
    // Main thread: hands every waiting message, oldest first, to OnCommandReceived. Messages wait
    // while the handler is empty; the main window calls this once after filling it.
    void ReceiveCommand();
    // An event of a device: an arrival, a removal, or a change of its size restarts the device
    // timer; other events are ignored.
    void CheckDeviceMessage(const TDeviceEvent& AEvent);
    // Main thread: the device timer ran out.
    void DeviceTimerTick();

    void SetMainThreadQueue(TMainThreadQueue AQueue);
    // Watches the source (the udev monitor when none is given), timed by the clock (the steady
    // clock when none is given). False when the source does not work.
    bool StartDeviceWatch(std::unique_ptr<TDeviceEventSource> ASource = nullptr,
                          std::shared_ptr<TDeviceClock> AClock = nullptr);
    void StopDeviceWatch();
    // The private folder of the channel, made when missing; empty when no safe folder can be had.
    static std::string ChannelFolder();
    // Back to the state at program start (tests): channel closed, no watch, no waiting messages,
    // handler slots empty.
    void Reset();

private:
    void StartListener();
    void StopListener();
    void Listen();
    void AcceptCommands();
    void QueueCommand(std::string AText);
    void Post(std::function<void()> AProcedure);
    void WakeListener();

    std::mutex FMutex;
    std::deque<std::string> FCommands;
    bool FReceiving = false;
    TMainThreadQueue FMainThreadQueue;

    // The device timer.
    std::atomic<bool> FDeviceInserted{false};
    bool FDeviceTimerEnabled = false;
    std::shared_ptr<TDeviceClock> FDeviceClock;
    TDeviceClock::TTimePoint FDeviceDeadline;
    std::map<std::string, int64_t> FDeviceSizes;
    std::unique_ptr<TDeviceEventSource> FDeviceSource;

    // The channel and the listener.
    int FLockDescriptor = -1;
    int FListenDescriptor = -1;
    int FWakeDescriptor = -1;
    std::string FSocketPath;
    std::atomic<bool> FStopping{false};
    std::thread FListener;
};

extern TProgramInstance ProgramInstance;

// True when the peer of a connected local socket runs as the same user as this process.
bool IsPeerOfSameUser(int ADescriptor);
