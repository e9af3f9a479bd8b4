// Tests of the single-instance guard and the device notifications: the commands a second start
// passes, the channel between two instances (order, once-only delivery, caps, peers of another
// user, stale and foreign folders), and the debounced device events from a fake source on a clock
// the test moves, and from a real loop device.
#include "uProgramInstance.h"

#include "TestSupport.h"
#include "uFunctions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// How long a test waits for what must come (a message, a device's notice) on a busy machine; only a
// fault uses it up.
constexpr int64_t cPatience = 30000;

int64_t MillisecondsBetween(TClock::time_point AFrom, TClock::time_point ATo)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(ATo - AFrom).count();
}

// Sets an environment variable for its lifetime.
class TScopedEnvironment
{
public:
    TScopedEnvironment(const char* AName, const std::string& AValue) : FName(AName)
    {
        const char* Old = std::getenv(AName);
        FHad = Old != nullptr;
        if (FHad)
            FOld = Old;
        setenv(AName, AValue.c_str(), 1);
    }
    ~TScopedEnvironment()
    {
        if (FHad)
            setenv(FName.c_str(), FOld.c_str(), 1);
        else
            unsetenv(FName.c_str());
    }
    TScopedEnvironment(const TScopedEnvironment&) = delete;
    TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

private:
    std::string FName;
    std::string FOld;
    bool FHad = false;
};

// The test's thread plays the program's main thread: it runs what the listener hands over.
class TMainThread
{
public:
    TMainThreadQueue Queue()
    {
        return [this](std::function<void()> AProcedure) {
            std::lock_guard<std::mutex> Lock(FMutex);
            FItems.push_back(std::move(AProcedure));
            FCondition.notify_all();
        };
    }

    // Runs the handed-over work until the condition holds or the time is up.
    bool RunUntil(const std::function<bool()>& ACondition, int64_t AMilliseconds)
    {
        const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(AMilliseconds);
        for (;;) {
            if (ACondition())
                return true;
            std::function<void()> Item;
            {
                std::unique_lock<std::mutex> Lock(FMutex);
                if (!FCondition.wait_until(Lock, Deadline, [this] { return !FItems.empty(); }))
                    return ACondition();
                Item = std::move(FItems.front());
                FItems.pop_front();
            }
            Item();
        }
    }

    void RunFor(int64_t AMilliseconds)
    {
        RunUntil([] { return false; }, AMilliseconds);
    }

    // Runs the work handed over so far.
    void RunWaiting() { RunFor(0); }

private:
    std::mutex FMutex;
    std::condition_variable FCondition;
    std::deque<std::function<void()>> FItems;
};

void SetArguments(const std::vector<std::string>& AArguments)
{
    std::vector<const char*> Pointers;
    for (const std::string& Argument : AArguments)
        Pointers.push_back(Argument.c_str());
    SetParams(static_cast<int>(Pointers.size()), Pointers.data());
}

// A second start of the program: its arguments, then the guard.
bool StartSecond(const std::vector<std::string>& AArguments)
{
    std::vector<std::string> Arguments{"velmora-raid-recovery"};
    Arguments.insert(Arguments.end(), AArguments.begin(), AArguments.end());
    SetArguments(Arguments);
    TProgramInstance Second;
    return Second.CanInitialize();
}

sockaddr_un AddressOf(const std::string& APath)
{
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    std::snprintf(Address.sun_path, sizeof(Address.sun_path), "%s", APath.c_str());
    return Address;
}

// A peer that speaks to the channel directly, with any bytes.
bool SendRaw(const std::string& ASocketPath, const std::string& AData)
{
    const sockaddr_un Address = AddressOf(ASocketPath);
    const int Descriptor = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (Descriptor < 0)
        return false;
    const bool Ok = connect(Descriptor, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) == 0 &&
                    send(Descriptor, AData.data(), AData.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(AData.size());
    close(Descriptor);
    return Ok;
}

class ProgramInstanceTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        ASSERT_FALSE(Runtime.Path().empty());
        RuntimeEnvironment = std::make_unique<TScopedEnvironment>("XDG_RUNTIME_DIR", Runtime.Path().string());
        OnCommandReceived = [this](const std::string& AText) { Received.push_back(AText); };
    }

    void TearDown() override
    {
        RuntimeEnvironment.reset();
        TEngineTest::TearDown();
    }

    std::string SocketPath() const { return (Runtime.Path() / "velmora-raid-recovery" / cCommandChannelName).string(); }

    TTempDir Runtime;
    std::unique_ptr<TScopedEnvironment> RuntimeEnvironment;
    std::vector<std::string> Received;
    TMainThread Main;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

TEST(CommandTest, OnlyTheTwoCommandsWithAnExistingAbsolutePathCount)
{
    TTempDir Temp;
    const std::string Folder = (Temp.Path() / "x y").string();
    std::filesystem::create_directory(Folder);
    const std::string Image = Folder + "/disk.dsk";
    std::ofstream(Image) << "sectors";
    const std::string Link = (Temp.Path() / "link").string();
    std::filesystem::create_directory_symlink(Folder, Link);
    struct
    {
        std::string Text;
        TCommandKind Kind;
        std::string Path;
    } const Cases[] = {
        {"path_" + Folder, ckOpenFolder, Folder},
        {"path_" + Folder + "/", ckOpenFolder, Folder},
        {"path_" + Folder + "/./../x y", ckOpenFolder, Folder},
        {"path_" + Link, ckOpenFolder, Link},
        {"path_/", ckOpenFolder, "/"},
        {"dsk_file " + Image, ckMountImage, Image},
        {"DSK_FILE " + Image, ckMountImage, Image},
        {"Dsk_File " + Image, ckMountImage, Image},
        {"PATH_" + Folder, ckNone, ""},
        {"dsk_file " + Folder, ckNone, ""},
        {"path_" + Image, ckNone, ""},
        {"dsk_file" + Image, ckNone, ""},
        {"path_x y", ckNone, ""},
        {"dsk_file disk.dsk", ckNone, ""},
        {"path_" + Folder + "/missing", ckNone, ""},
        {"path_", ckNone, ""},
        {"dsk_file ", ckNone, ""},
        {std::string("path_") + Folder + std::string(1, '\0') + "/etc", ckNone, ""},
        {"_helper", ckNone, ""},
        {"--help", ckNone, ""},
        {"", ckNone, ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        const TCommand Command = ParseCommand(Case.Text);
        EXPECT_EQ(Command.Kind, Case.Kind);
        EXPECT_EQ(Command.Path, Case.Path);
    }
}

TEST(CommandTest, ARelativePathIsMadeAbsoluteBeforeItIsForwarded)
{
    struct
    {
        const char* Argument;
        const char* WorkingFolder;
        const char* Forwarded;
    } const Cases[] = {
        {"path_Documents/old", "/home/u", "path_/home/u/Documents/old"},
        {"path_../shared", "/home/u/work", "path_/home/u/shared"},
        {"path_.", "/home/u", "path_/home/u/"},
        {"dsk_file images/a b.dsk", "/srv", "dsk_file /srv/images/a b.dsk"},
        {"DSK_FILE a.dsk", "/srv", "DSK_FILE /srv/a.dsk"},
        // An absolute path travels character for character.
        {"path_/tmp/x y", "/home/u", "path_/tmp/x y"},
        {"path_//tmp/./x/", "/home/u", "path_//tmp/./x/"},
        {"dsk_file /a.dsk", "/srv", "dsk_file /a.dsk"},
        // Anything else travels as it is.
        {"path_", "/home/u", "path_"},
        {"PATH_relative", "/home/u", "PATH_relative"},
        {"_helper", "/home/u", "_helper"},
        {"relative/file", "/home/u", "relative/file"},
        {"path_relative", "", "path_relative"},
        {"path_relative", "not-absolute", "path_relative"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Argument);
        EXPECT_EQ(PrepareCommand(Case.Argument, Case.WorkingFolder), Case.Forwarded);
    }
}

// ---------------------------------------------------------------------------------------------
// The channel
// ---------------------------------------------------------------------------------------------

TEST_F(ProgramInstanceTest, ASecondStartForwardsItsFirstArgumentOnceAndEnds)
{
    TProgramInstance First;
    First.SetMainThreadQueue(Main.Queue());
    SetArguments({"velmora-raid-recovery"});
    ASSERT_TRUE(First.CanInitialize());

    const std::string Folder = (Runtime.Path() / "velmora-raid-recovery").string();
    struct stat Status
    {};
    ASSERT_EQ(lstat(Folder.c_str(), &Status), 0);
    EXPECT_TRUE(S_ISDIR(Status.st_mode));
    EXPECT_EQ(Status.st_mode & 0777, 0700u);
    EXPECT_EQ(Status.st_uid, geteuid());
    ASSERT_EQ(lstat(SocketPath().c_str(), &Status), 0);
    EXPECT_TRUE(S_ISSOCK(Status.st_mode));

    EXPECT_FALSE(StartSecond({"path_/tmp/x y", "ignored second argument"}));
    EXPECT_TRUE(Main.RunUntil([this] { return !Received.empty(); }, 3000));
    Main.RunFor(300);
    EXPECT_EQ(Received, std::vector<std::string>{"path_/tmp/x y"});

    // Without an argument the running instance gets an empty text (it only comes to the front).
    Received.clear();
    EXPECT_FALSE(StartSecond({}));
    EXPECT_TRUE(Main.RunUntil([this] { return !Received.empty(); }, 3000));
    EXPECT_EQ(Received, std::vector<std::string>{""});

    // "_helper" as a second start is forwarded like any argument.
    Received.clear();
    EXPECT_FALSE(StartSecond({"_helper"}));
    EXPECT_TRUE(Main.RunUntil([this] { return !Received.empty(); }, 3000));
    EXPECT_EQ(Received, std::vector<std::string>{"_helper"});
}

TEST_F(ProgramInstanceTest, MessagesThatWaitAreAllDeliveredAtOneWakeInOrder)
{
    TProgramInstance First;
    First.SetMainThreadQueue(Main.Queue());
    SetArguments({"velmora-raid-recovery"});
    ASSERT_TRUE(First.CanInitialize());

    // The main window is not there yet: the messages wait.
    OnCommandReceived = nullptr;
    for (const char* Argument : {"path_/one", "path_/two", "dsk_file /three.dsk"})
        EXPECT_FALSE(StartSecond({Argument}));
    Main.RunFor(500);
    EXPECT_TRUE(Received.empty());

    OnCommandReceived = [this](const std::string& AText) { Received.push_back(AText); };
    First.ReceiveCommand();
    EXPECT_EQ(Received, (std::vector<std::string>{"path_/one", "path_/two", "dsk_file /three.dsk"}));

    // With the handler in place, quick starts arrive in the order they were made, each once.
    Received.clear();
    for (const char* Argument : {"path_/a", "path_/b", "path_/c"})
        EXPECT_FALSE(StartSecond({Argument}));
    EXPECT_TRUE(Main.RunUntil([this] { return Received.size() >= 3; }, 3000));
    Main.RunFor(300);
    EXPECT_EQ(Received, (std::vector<std::string>{"path_/a", "path_/b", "path_/c"}));
}

TEST_F(ProgramInstanceTest, AHandlerThatRunsANestedLoopKeepsTheOrder)
{
    TProgramInstance First;
    First.SetMainThreadQueue(Main.Queue());
    SetArguments({"velmora-raid-recovery"});
    ASSERT_TRUE(First.CanInitialize());
    OnCommandReceived = nullptr;
    for (const char* Argument : {"path_/1", "path_/2", "path_/3"})
        EXPECT_FALSE(StartSecond({Argument}));
    Main.RunFor(300);
    // A handler that shows a dialog runs the message loop, and with it the next hand-over.
    OnCommandReceived = [&](const std::string& AText) {
        Received.push_back("begin " + AText);
        First.ReceiveCommand();
        Received.push_back("end " + AText);
    };
    First.ReceiveCommand();
    EXPECT_EQ(Received, (std::vector<std::string>{"begin path_/1", "end path_/1", "begin path_/2", "end path_/2",
                                                  "begin path_/3", "end path_/3"}));
}

TEST_F(ProgramInstanceTest, MessagesAreCappedAndMayCarryNoNul)
{
    TProgramInstance First;
    First.SetMainThreadQueue(Main.Queue());
    SetArguments({"velmora-raid-recovery"});
    ASSERT_TRUE(First.CanInitialize());
    const std::string Longest = "path_/" + std::string(cMaxCommandLength - 6, 'a');
    ASSERT_EQ(Longest.size(), cMaxCommandLength);
    struct
    {
        const char* Name;
        std::string Data;
        bool Delivered;
    } const Cases[] = {
        {"the longest message", Longest, true},
        {"one byte more", Longest + "a", false},
        {"a NUL inside", std::string("path_/tmp") + std::string(1, '\0') + "/etc", false},
        {"a plain message", "path_/tmp", true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Received.clear();
        EXPECT_TRUE(SendRaw(SocketPath(), Case.Data));
        // A marker after it shows that the message was handled, one way or the other.
        EXPECT_TRUE(SendRaw(SocketPath(), "marker"));
        EXPECT_TRUE(Main.RunUntil([this] { return !Received.empty() && Received.back() == "marker"; }, 3000));
        std::vector<std::string> Expected;
        if (Case.Delivered)
            Expected.push_back(Case.Data);
        Expected.push_back("marker");
        EXPECT_EQ(Received, Expected);
    }

    // A second start with an argument beyond the cap sends none: the running window only comes to
    // the front.
    Received.clear();
    EXPECT_FALSE(StartSecond({Longest + "a"}));
    EXPECT_TRUE(Main.RunUntil([this] { return !Received.empty(); }, 3000));
    EXPECT_EQ(Received, std::vector<std::string>{""});
}

TEST_F(ProgramInstanceTest, APeerOfAnotherUserIsRefused)
{
    int Pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, Pair), 0);
    EXPECT_TRUE(IsPeerOfSameUser(Pair[0]));
    close(Pair[0]);
    close(Pair[1]);
    EXPECT_FALSE(IsPeerOfSameUser(-1));

    if (geteuid() != 0)
        GTEST_SKIP() << "a peer of another user needs root to be made";
    TProgramInstance First;
    First.SetMainThreadQueue(Main.Queue());
    SetArguments({"velmora-raid-recovery"});
    ASSERT_TRUE(First.CanInitialize());
    // Let the other user reach the socket, so that only the check stands in the way.
    const std::string Folder = (Runtime.Path() / "velmora-raid-recovery").string();
    ASSERT_EQ(chmod(Runtime.Path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(Folder.c_str(), 0711), 0);
    ASSERT_EQ(chmod(SocketPath().c_str(), 0666), 0);

    const sockaddr_un Address = AddressOf(SocketPath());
    const std::string Message = "path_/etc";
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const int Descriptor = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (Descriptor < 0 || connect(Descriptor, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) != 0)
            _exit(3);
        if (send(Descriptor, Message.data(), Message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Message.size()))
            _exit(4);
        close(Descriptor);
        _exit(0);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    // The listener may drop the refused peer before its send: a failed send (4) is a refusal too.
    ASSERT_TRUE(WEXITSTATUS(Status) == 0 || WEXITSTATUS(Status) == 4)
        << "the other user's peer could not reach the channel (2 rights, 3 connect): " << WEXITSTATUS(Status);

    // Connections are handled in order: once the marker is in, the peer's message was handled.
    EXPECT_TRUE(SendRaw(SocketPath(), "marker"));
    EXPECT_TRUE(Main.RunUntil([this] { return !Received.empty(); }, cPatience));
    EXPECT_EQ(Received, std::vector<std::string>{"marker"});
}

TEST_F(ProgramInstanceTest, ASocketLeftByAnInstanceThatDiedIsReplaced)
{
    // A socket file that no one listens on, as a crashed instance leaves it.
    const std::string Folder = TProgramInstance::ChannelFolder();
    ASSERT_EQ(Folder, (Runtime.Path() / "velmora-raid-recovery").string() + "/");
    const sockaddr_un Address = AddressOf(SocketPath());
    const int Stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(bind(Stale, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)), 0);
    close(Stale);

    TProgramInstance First;
    First.SetMainThreadQueue(Main.Queue());
    SetArguments({"velmora-raid-recovery"});
    ASSERT_TRUE(First.CanInitialize());
    EXPECT_FALSE(StartSecond({"path_/srv"}));
    EXPECT_TRUE(Main.RunUntil([this] { return !Received.empty(); }, 3000));
    EXPECT_EQ(Received, std::vector<std::string>{"path_/srv"});

    // Closing removes the socket; the next start is the first instance again.
    First.CloseChannel();
    struct stat Status
    {};
    EXPECT_NE(lstat(SocketPath().c_str(), &Status), 0);
    TProgramInstance Next;
    EXPECT_TRUE(Next.CanInitialize());
}

TEST_F(ProgramInstanceTest, AStartWhileTheRunningInstanceEndsBecomesTheFirst)
{
    const std::string Folder = TProgramInstance::ChannelFolder();
    ASSERT_FALSE(Folder.empty());
    // An instance that holds the lock but no longer listens, as one does while it ends.
    const int Lock = open((Folder + cCommandEventName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(Lock, 0);
    ASSERT_EQ(flock(Lock, LOCK_EX), 0);
    std::thread Ending([Lock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(Lock);
    });
    SetArguments({"velmora-raid-recovery", "path_/x"});
    TProgramInstance Starting;
    const TClock::time_point Start = TClock::now();
    EXPECT_TRUE(Starting.CanInitialize());
    EXPECT_GE(MillisecondsBetween(Start, TClock::now()), 250);
    Ending.join();
}

TEST_F(ProgramInstanceTest, OnlyAPrivateFolderOfTheUserHoldsTheChannel)
{
    const std::filesystem::path Folder = Runtime.Path() / "velmora-raid-recovery";
    // A folder of the user's own that others may enter is closed again.
    ASSERT_TRUE(std::filesystem::create_directory(Folder));
    ASSERT_EQ(chmod(Folder.c_str(), 0777), 0);
    EXPECT_EQ(TProgramInstance::ChannelFolder(), Folder.string() + "/");
    struct stat Status
    {};
    ASSERT_EQ(lstat(Folder.c_str(), &Status), 0);
    EXPECT_EQ(Status.st_mode & 0777, 0700u);

    // A link in its place, even to a folder of the user's own, is not used.
    std::filesystem::remove(Folder);
    const std::filesystem::path Elsewhere = Runtime.Path() / "elsewhere";
    std::filesystem::create_directory(Elsewhere);
    std::filesystem::create_directory_symlink(Elsewhere, Folder);
    const std::string Chosen = TProgramInstance::ChannelFolder();
    EXPECT_NE(Chosen, Folder.string() + "/");
    EXPECT_NE(Chosen, Elsewhere.string() + "/");

    if (geteuid() == 0) {
        // Nor is a folder that another user made.
        std::filesystem::remove(Folder);
        std::filesystem::create_directory(Folder);
        ASSERT_EQ(chown(Folder.c_str(), 65534, 65534), 0);
        EXPECT_NE(TProgramInstance::ChannelFolder(), Folder.string() + "/");
    }
}

// ---------------------------------------------------------------------------------------------
// Device notifications
// ---------------------------------------------------------------------------------------------

namespace {

// Device events written into a pipe as lines "action device size".
class TFakeDeviceSource final : public TDeviceEventSource
{
public:
    TFakeDeviceSource(int AReadEnd, std::vector<TDeviceEvent> APresent)
        : FReadEnd(AReadEnd), FPresent(std::move(APresent))
    {}
    ~TFakeDeviceSource() override { close(FReadEnd); }
    TFakeDeviceSource(const TFakeDeviceSource&) = delete;
    TFakeDeviceSource& operator=(const TFakeDeviceSource&) = delete;

    int Descriptor() const override { return FReadEnd; }
    std::vector<TDeviceEvent> CurrentDevices() override { return FPresent; }
    std::vector<TDeviceEvent> ReadEvents() override
    {
        char Buffer[4096];
        ssize_t Count = 0;
        while ((Count = read(FReadEnd, Buffer, sizeof(Buffer))) > 0)
            FPending.append(Buffer, static_cast<size_t>(Count));
        std::vector<TDeviceEvent> Result;
        size_t End = 0;
        while ((End = FPending.find('\n')) != std::string::npos) {
            std::istringstream Line(FPending.substr(0, End));
            FPending.erase(0, End + 1);
            TDeviceEvent Event;
            Line >> Event.Action >> Event.Device >> Event.Size;
            Result.push_back(Event);
        }
        return Result;
    }

private:
    int FReadEnd;
    std::vector<TDeviceEvent> FPresent;
    std::string FPending;
};

// Passes on only the events of one device and its partitions that the kernel sent after a given
// number: a device that `losetup -f` hands out may just have been freed by another process, whose
// events can still be on their way (udev delivers them after its rules ran).
class TDeviceFilter final : public TDeviceEventSource
{
public:
    TDeviceFilter(std::unique_ptr<TDeviceEventSource> ASource, std::string AName, const std::atomic<uint64_t>& AAfter)
        : FSource(std::move(ASource)), FName(std::move(AName)), FAfter(AAfter)
    {}
    int Descriptor() const override { return FSource->Descriptor(); }
    std::vector<TDeviceEvent> CurrentDevices() override { return Keep(FSource->CurrentDevices(), false); }
    std::vector<TDeviceEvent> ReadEvents() override { return Keep(FSource->ReadEvents(), true); }

private:
    std::vector<TDeviceEvent> Keep(std::vector<TDeviceEvent> AEvents, bool ASent) const
    {
        std::vector<TDeviceEvent> Result;
        for (TDeviceEvent& Event : AEvents) {
            if (ASent && Event.Sequence <= FAfter)
                continue;
            const std::string& Path = Event.Device;
            if (Path.size() >= FName.size() + 1 &&
                Path.compare(Path.size() - FName.size() - 1, std::string::npos, "/" + FName) == 0)
                Result.push_back(std::move(Event));
            else if (Path.find("/" + FName + "/") != std::string::npos)
                Result.push_back(std::move(Event));
        }
        return Result;
    }

    std::unique_ptr<TDeviceEventSource> FSource;
    std::string FName;
    const std::atomic<uint64_t>& FAfter;
};

// The loop devices that are free now, the highest number first: `losetup -f` hands others the lowest,
// so that a device of ours is not taken again the moment it is freed.
std::vector<std::string> FreeLoopDevices()
{
    std::vector<std::pair<int, std::string>> Found;
    std::error_code Error;
    for (std::filesystem::directory_iterator Entry("/sys/block", Error), End; !Error && Entry != End;
         Entry.increment(Error)) {
        const std::string Name = Entry->path().filename().string();
        if (Name.size() <= 4 || Name.compare(0, 4, "loop") != 0 ||
            Name.find_first_not_of("0123456789", 4) != std::string::npos)
            continue;
        // The folder "loop" is there while a file is attached.
        std::error_code Missing;
        if (std::filesystem::exists(Entry->path() / "loop", Missing) || access(("/dev/" + Name).c_str(), F_OK) != 0)
            continue;
        Found.emplace_back(std::stoi(Name.substr(4)), "/dev/" + Name);
    }
    std::sort(Found.rbegin(), Found.rend());
    std::vector<std::string> Result;
    for (const auto& Device : Found)
        Result.push_back(Device.second);
    return Result;
}

// The number of the last event the kernel sent; 0 when it cannot be read.
uint64_t LastEventNumber()
{
    std::ifstream Stream("/sys/kernel/uevent_seqnum");
    uint64_t Number = 0;
    Stream >> Number;
    return Stream ? Number : 0;
}

// A clock whose time moves only when the test moves it. The listener sleeps through it; the test
// acts (writes an event, moves the time) only while the listener cannot be deciding whether it has
// work, and then waits until it sleeps again with nothing left to do. So every event is stamped
// with the time it was sent at, and the timer runs out at its deadline, however the threads are
// scheduled.
class TManualClock final : public TDeviceClock
{
public:
    TManualClock() : FTick(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~TManualClock() override { close(FTick); }
    TManualClock(const TManualClock&) = delete;
    TManualClock& operator=(const TManualClock&) = delete;

    bool Works() const { return FTick >= 0; }

    TTimePoint Now() override
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        return FNow;
    }

    int Wait(pollfd* APolls, size_t ACount, const TTimePoint* ADeadline) override
    {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            const int Ready = poll(APolls, ACount, 0);
            if (Ready != 0 || (ADeadline != nullptr && FNow >= *ADeadline))
                return Ready;
            FTimed = ADeadline != nullptr;
            if (FTimed)
                FDeadline = *ADeadline;
            ++FSleeps;
            FCondition.notify_all();
        }
        std::vector<pollfd> Polls(APolls, APolls + ACount);
        Polls.push_back(pollfd{FTick, POLLIN, 0});
        int Ready = poll(Polls.data(), Polls.size(), -1);
        if (Ready > 0 && Polls.back().revents != 0) {
            uint64_t Value = 0;
            ssize_t Ignored = read(FTick, &Value, sizeof(Value));
            (void)Ignored;
            --Ready;
        }
        for (size_t I = 0; I < ACount; ++I)
            APolls[I].revents = Polls[I].revents;
        return Ready;
    }

    // Does the step while the listener cannot be deciding to sleep; Settle then waits for what the
    // step caused.
    void Act(const std::function<void()>& AStep)
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        AStep();
        FActedAt = FSleeps;
    }

    // Moves the time on by the milliseconds. It stops at each deadline the listener sleeps for on
    // the way, and what the listener hands over then runs on the main thread at that time.
    void RunFor(TMainThread& AMain, int64_t AMilliseconds)
    {
        const TTimePoint Target = Now() + std::chrono::milliseconds(AMilliseconds);
        for (;;) {
            ASSERT_TRUE(Settle()) << "the listener does not come to rest";
            AMain.RunWaiting();
            std::lock_guard<std::mutex> Lock(FMutex);
            if (!FTimed || FDeadline > Target) {
                FNow = Target;
                return;
            }
            FNow = FDeadline;
            const uint64_t One = 1;
            ASSERT_EQ(write(FTick, &One, sizeof(One)), static_cast<ssize_t>(sizeof(One)));
            FActedAt = FSleeps;
        }
    }

private:
    // Waits until the listener sleeps with nothing to do after the last step.
    bool Settle()
    {
        std::unique_lock<std::mutex> Lock(FMutex);
        return FCondition.wait_for(Lock, std::chrono::milliseconds(cPatience), [this] { return FSleeps > FActedAt; });
    }

    std::mutex FMutex;
    std::condition_variable FCondition;
    // Any start will do: only differences are looked at.
    TTimePoint FNow = TTimePoint() + std::chrono::hours(1);
    bool FTimed = false;
    TTimePoint FDeadline;
    uint64_t FSleeps = 0;
    uint64_t FActedAt = 0;
    int FTick;
};

struct TNotice
{
    int64_t At; // milliseconds after the last event written
    bool Inserted;
};

} // namespace

TEST_F(ProgramInstanceTest, DeviceEventsGiveOneNoticeAfterTheLastOfABurst)
{
    struct TStep
    {
        int64_t Delay; // milliseconds after the previous step
        const char* Line;
    };
    struct
    {
        const char* Name;
        std::vector<TStep> Steps;
        int64_t FromLast; // the notice comes this long after the last counting event
        int Notices;
        bool Inserted;
    } const Cases[] = {
        {"ten arrivals 100 ms apart",
         {{0, "add /d/sdb 100"},
          {100, "add /d/sdb/sdb1 90"},
          {100, "add /d/sdc 100"},
          {100, "add /d/sdd 100"},
          {100, "add /d/sde 100"},
          {100, "add /d/sdf 100"},
          {100, "add /d/sdg 100"},
          {100, "add /d/sdh 100"},
          {100, "add /d/sdi 100"},
          {100, "add /d/sdj 100"}},
         0,
         1,
         true},
        {"a burst that ends with a removal", {{0, "add /d/sdb 100"}, {200, "remove /d/sdb 0"}}, 0, 1, false},
        {"media put into a drive that stays", {{0, "change /d/sr0 2048"}}, 0, 1, true},
        {"media taken out", {{0, "change /d/sda 0"}}, 0, 1, false},
        {"a change that keeps the size, and other actions",
         {{0, "change /d/sda 1000"}, {50, "bind /d/sdx 5"}, {50, "move /d/sdy 5"}, {50, "online /d/sdz 5"}},
         0,
         0,
         false},
        // Events that do not count neither restart the timer nor change the kind.
        {"an arrival, then events that do not count",
         {{0, "add /d/sdk 10"}, {300, "change /d/sda 1000"}, {100, "bind /d/sdk 10"}},
         -400,
         1,
         true},
        // An event just before the timer would run out starts it again.
        {"the last event 1 ms before the deadline",
         {{0, "add /d/sdb 100"}, {cDeviceTimerInterval - 1, "remove /d/sdb 0"}},
         0,
         1,
         false},
        // At the deadline the first notice is given; a later event gives a second one.
        {"two events a whole interval apart",
         {{0, "add /d/sdb 100"}, {cDeviceTimerInterval, "remove /d/sdb 0"}},
         0,
         2,
         false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto Clock = std::make_shared<TManualClock>();
        ASSERT_TRUE(Clock->Works());
        int Pipe[2];
        ASSERT_EQ(pipe2(Pipe, O_CLOEXEC | O_NONBLOCK), 0);
        std::vector<TNotice> Notices;
        TClock::time_point Last = Clock->Now();
        OnDeviceChanged = [&](bool AInserted) {
            Notices.push_back(TNotice{MillisecondsBetween(Last, Clock->Now()), AInserted});
        };
        {
            TProgramInstance Instance;
            Instance.SetMainThreadQueue(Main.Queue());
            ASSERT_TRUE(Instance.StartDeviceWatch(
                std::make_unique<TFakeDeviceSource>(
                    Pipe[0], std::vector<TDeviceEvent>{{"add", "/d/sda", 1000}, {"add", "/d/sr0", 0}}),
                Clock));
            for (const TStep& Step : Case.Steps) {
                ASSERT_NO_FATAL_FAILURE(Clock->RunFor(Main, Step.Delay));
                const std::string Line = std::string(Step.Line) + "\n";
                Clock->Act(
                    [&] { ASSERT_EQ(write(Pipe[1], Line.data(), Line.size()), static_cast<ssize_t>(Line.size())); });
                Last = Clock->Now();
            }
            ASSERT_NO_FATAL_FAILURE(Clock->RunFor(Main, cDeviceTimerInterval + 700));
            Instance.StopDeviceWatch();
        }
        close(Pipe[1]);
        ASSERT_EQ(static_cast<int>(Notices.size()), Case.Notices);
        if (Case.Notices > 0) {
            // The last notice tells the kind of the last counting event, exactly one interval later.
            EXPECT_EQ(Notices.back().Inserted, Case.Inserted);
            EXPECT_EQ(Notices.back().At, cDeviceTimerInterval + Case.FromLast);
        }
        if (Case.Notices == 2) {
            // The first one came at its own deadline, one interval after the first event.
            EXPECT_TRUE(Notices[0].Inserted);
            EXPECT_EQ(Notices[0].At, cDeviceTimerInterval);
        }
    }
}

TEST_F(ProgramInstanceTest, ALoopDeviceAttachAndDetachGiveOneNoticeEach)
{
    if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "loop devices need root and /dev/loop-control";
    VELMORA_NEED_TOOL("losetup");
    std::unique_ptr<TDeviceEventSource> Udev = CreateDeviceEventSource();
    if (!Udev)
        GTEST_SKIP() << "the udev monitor cannot be reached here";
    ASSERT_GT(LastEventNumber(), 0u) << "the kernel's count of device events cannot be read";
    TTempDir Temp;
    const std::string Image = (Temp.Path() / "disk.img").string();
    {
        std::ofstream Stream(Image, std::ios::binary);
        Stream.seekp(8 * 1024 * 1024 - 1);
        Stream.put('\0');
    }
    const std::string Losetup = FindTool("losetup");
    // A free device first, so that only its events are watched; another process may take it first.
    // Only events the kernel sent after each step are counted.
    std::string Device;
    std::atomic<uint64_t> After{0};
    TClock::time_point Attached;
    std::vector<TNotice> Notices;
    TProgramInstance Instance;
    Instance.SetMainThreadQueue(Main.Queue());
    OnDeviceChanged = [&](bool AInserted) {
        Notices.push_back(TNotice{MillisecondsBetween(Attached, TClock::now()), AInserted});
    };
    for (int Attempt = 0; Attempt < 5 && Device.empty(); ++Attempt) {
        std::string Candidate;
        const std::vector<std::string> Free = FreeLoopDevices();
        if (!Free.empty()) {
            Candidate = Free.front();
        } else {
            // None made yet: losetup makes one.
            FILE* Pipe = popen((Losetup + " -f 2>/dev/null").c_str(), "r");
            char Buffer[256] = {};
            const bool Read = Pipe != nullptr && std::fgets(Buffer, sizeof(Buffer), Pipe) != nullptr;
            if (Pipe != nullptr)
                pclose(Pipe);
            Candidate = Read ? TrimText(Buffer) : std::string();
        }
        if (Candidate.rfind("/dev/", 0) != 0)
            GTEST_SKIP() << "no free loop device";
        After = LastEventNumber();
        ASSERT_TRUE(Instance.StartDeviceWatch(
            std::make_unique<TDeviceFilter>(CreateDeviceEventSource(), Candidate.substr(5), After)));
        Attached = TClock::now();
        if (std::system((Losetup + " " + Candidate + " '" + Image + "' 2>/dev/null").c_str()) == 0) {
            Device = Candidate;
        } else {
            // Another test took the device: what its attach announces is not ours, nor what the
            // listener handed over already.
            Instance.StopDeviceWatch();
            Main.RunWaiting();
            Notices.clear();
        }
    }
    if (Device.empty())
        GTEST_SKIP() << "no loop device could be attached";
    Main.RunUntil([&] { return !Notices.empty(); }, cPatience);
    Main.RunFor(cDeviceTimerInterval + 500);
    const std::vector<TNotice> AfterAttach = Notices;

    Notices.clear();
    After = LastEventNumber();
    Attached = TClock::now();
    ASSERT_EQ(std::system((Losetup + " -d " + Device).c_str()), 0);
    Main.RunUntil([&] { return !Notices.empty(); }, cPatience);
    Main.RunFor(cDeviceTimerInterval + 500);
    Instance.StopDeviceWatch();

    ASSERT_EQ(AfterAttach.size(), 1u) << Device;
    EXPECT_TRUE(AfterAttach[0].Inserted);
    EXPECT_GE(AfterAttach[0].At, cDeviceTimerInterval - 5);
    ASSERT_EQ(Notices.size(), 1u) << Device;
    EXPECT_FALSE(Notices[0].Inserted);
    EXPECT_GE(Notices[0].At, cDeviceTimerInterval - 5);
}
