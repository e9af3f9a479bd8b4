// The single-instance guard and device notifications: the commands of a second start, the hand-over
// of messages to the main thread and the device timer.
#include "uProgramInstance.h"

#include "uFunctions.h"

#include <filesystem>

std::function<void(const std::string& AText)> OnCommandReceived;
std::function<void(bool AInserted)> OnDeviceChanged;

TProgramInstance ProgramInstance;

namespace {

bool StartsWithCommand(const std::string& AText, const char* ACommand, bool ACaseSensitive, std::string& ARest)
{
    const std::string Command = ACommand;
    if (AText.size() <= Command.size())
        return false;
    const std::string Prefix = AText.substr(0, Command.size());
    if (ACaseSensitive ? Prefix != Command : !SameTextAscii(Prefix, Command))
        return false;
    ARest = AText.substr(Command.size());
    return true;
}

// The command's path, and whether the text is one of the two commands.
bool SplitCommand(const std::string& AText, TCommandKind& AKind, std::string& APath)
{
    if (StartsWithCommand(AText, cMountImageCommand, false, APath)) {
        AKind = ckMountImage;
        return true;
    }
    if (StartsWithCommand(AText, cOpenFolderCommand, true, APath)) {
        AKind = ckOpenFolder;
        return true;
    }
    return false;
}

} // namespace

TCommand ParseCommand(const std::string& AText)
{
    TCommand Result;
    try {
        TCommandKind Kind = ckNone;
        std::string Path;
        // A path with a NUL would name another file at the system's interface.
        if (!SplitCommand(AText, Kind, Path) || Path.find('\0') != std::string::npos)
            return Result;
        const std::filesystem::path Name(Path);
        if (!Name.is_absolute())
            return Result;
        std::error_code Error;
        const std::filesystem::file_status Status = std::filesystem::status(Name, Error);
        if (Error)
            return Result;
        const bool Fits = Kind == ckOpenFolder
                              ? std::filesystem::is_directory(Status)
                              : std::filesystem::is_regular_file(Status) || std::filesystem::is_block_file(Status);
        if (!Fits)
            return Result;
        Result.Kind = Kind;
        Result.Path = Name.lexically_normal().string();
        // A folder keeps no trailing delimiter but the root's.
        if (Result.Path.size() > 1 && Result.Path.back() == '/')
            Result.Path.pop_back();
    } catch (...) {
        Result = TCommand();
    }
    return Result;
}

std::string PrepareCommand(const std::string& AArgument, const std::string& AWorkingFolder)
{
    try {
        TCommandKind Kind = ckNone;
        std::string Path;
        if (!SplitCommand(AArgument, Kind, Path) || Path.empty() || Path.front() == '/' || AWorkingFolder.empty() ||
            AWorkingFolder.front() != '/')
            return AArgument;
        const std::string Absolute = (std::filesystem::path(AWorkingFolder) / Path).lexically_normal().string();
        return AArgument.substr(0, AArgument.size() - Path.size()) + Absolute;
    } catch (...) {
        return AArgument;
    }
}

TProgramInstance::~TProgramInstance()
{
    CloseChannel();
}

void TProgramInstance::SetMainThreadQueue(TMainThreadQueue AQueue)
{
    bool Waiting = false;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        FMainThreadQueue = std::move(AQueue);
        Waiting = FMainThreadQueue && !FCommands.empty();
    }
    if (Waiting)
        Post([this] { ReceiveCommand(); });
}

void TProgramInstance::Post(std::function<void()> AProcedure)
{
    try {
        TMainThreadQueue Queue;
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            Queue = FMainThreadQueue;
        }
        if (Queue)
            Queue(std::move(AProcedure));
    } catch (...) {
        // The work waits for a later hand-over.
    }
}

void TProgramInstance::QueueCommand(std::string AText)
{
    try {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            FCommands.push_back(std::move(AText));
        }
        Post([this] { ReceiveCommand(); });
    } catch (...) {
        // A message that cannot be kept is lost.
    }
}

void TProgramInstance::ReceiveCommand()
{
    try {
        if (!OnCommandReceived)
            return;
        {
            // A handler that runs a nested message loop (a dialog) may get here again: the outer
            // call goes on delivering, in order.
            std::lock_guard<std::mutex> Lock(FMutex);
            if (FReceiving)
                return;
            FReceiving = true;
        }
        while (OnCommandReceived) {
            std::string Text;
            {
                std::lock_guard<std::mutex> Lock(FMutex);
                if (FCommands.empty())
                    break;
                Text = std::move(FCommands.front());
                FCommands.pop_front();
            }
            try {
                OnCommandReceived(Text);
            } catch (...) {
                // The next message is still delivered.
            }
        }
    } catch (...) {
        // Messages left wait for the next wake.
    }
    std::lock_guard<std::mutex> Lock(FMutex);
    FReceiving = false;
}

void TProgramInstance::CheckDeviceMessage(const TDeviceEvent& AEvent)
{
    try {
        bool Counts = false;
        bool Inserted = false;
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            if (AEvent.Action == "add") {
                Counts = true;
                Inserted = true;
                FDeviceSizes[AEvent.Device] = AEvent.Size;
            } else if (AEvent.Action == "remove") {
                Counts = true;
                FDeviceSizes.erase(AEvent.Device);
            } else if (AEvent.Action == "change") {
                // Media put into or taken out of a drive that stays (a card reader, a loop device
                // given a file or freed) change its size; any other change is not an arrival.
                const auto Known = FDeviceSizes.find(AEvent.Device);
                const int64_t OldSize = Known == FDeviceSizes.end() ? 0 : Known->second;
                if (AEvent.Size != OldSize) {
                    Counts = true;
                    Inserted = AEvent.Size > 0;
                    FDeviceSizes[AEvent.Device] = AEvent.Size;
                }
            }
            if (Counts) {
                FDeviceInserted = Inserted;
                FDeviceTimerEnabled = true;
                FDeviceDeadline = FDeviceClock->Now() + std::chrono::milliseconds(cDeviceTimerInterval);
            }
        }
        if (Counts)
            WakeListener();
    } catch (...) {
        // The event is lost.
    }
}

void TProgramInstance::DeviceTimerTick()
{
    try {
        // The listener stopped the timer when it ran out; a later event has started it again.
        if (OnDeviceChanged)
            OnDeviceChanged(FDeviceInserted);
    } catch (...) {
        // Nothing to report.
    }
}

void TProgramInstance::Reset()
{
    CloseChannel();
    std::lock_guard<std::mutex> Lock(FMutex);
    FCommands.clear();
    FReceiving = false;
    FMainThreadQueue = nullptr;
    FDeviceInserted = false;
    FDeviceTimerEnabled = false;
    FDeviceClock = SteadyDeviceClock();
    FDeviceSizes.clear();
    OnCommandReceived = nullptr;
    OnDeviceChanged = nullptr;
}
