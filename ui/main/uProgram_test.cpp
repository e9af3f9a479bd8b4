// Tests of the program's start-up, run as the real program: the helper start, two instances and
// the commands that pass between them, the splash window and the main window after it, closing with
// and without the question, and a start from inside an archive.
#include "uProgram.h"

#include "TestSupport.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uProgramInstance.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace {

using TClock = std::chrono::steady_clock;
using TEnvironment = std::map<std::string, std::optional<std::string>>;

// How long a test waits for a line or an exit that must come, on a busy machine; only a fault uses
// it up.
constexpr int64_t cPatience = 20000;

// Measured on the steady clock, so a change of the system time during a test does not disturb it.
// Parts of a millisecond are cut off.
int64_t MillisecondsSince(TClock::time_point AStart)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}

// One run of a program, with its standard input, output and error through pipes.
class TRun
{
public:
    TRun() = default;
    // The object owns a process and three descriptors; a copy would kill and close them a second
    // time.
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;
    ~TRun()
    {
        // The check matters: kill with -1 would signal every process the user may signal. A child
        // that Wait has reaped is already -1 here, so a reused process number is not hit. The
        // waitpid keeps a killed child from staying as a zombie.
        if (FChild > 0) {
            kill(FChild, SIGKILL);
            waitpid(FChild, nullptr, 0);
        }
        for (int Descriptor : {FInput, FOutput, FError})
            if (Descriptor >= 0)
                close(Descriptor);
    }

    // The child gets the environment of the test process with AChanges applied: a value sets or
    // replaces a variable, an empty optional removes it. False means that a pipe or the process
    // could not be made.
    bool Start(const std::string& AProgram, const std::vector<std::string>& AArguments, const TEnvironment& AChanges)
    {
        // A map keeps one entry a name, so a changed variable replaces the inherited one and
        // cannot appear twice.
        std::map<std::string, std::string> Environment;
        for (char** Variable = environ; *Variable != nullptr; ++Variable) {
            const std::string Entry = *Variable;
            const size_t Equals = Entry.find('=');
            if (Equals != std::string::npos)
                Environment[Entry.substr(0, Equals)] = Entry.substr(Equals + 1);
        }
        for (const auto& [Name, Value] : AChanges) {
            if (Value)
                Environment[Name] = *Value;
            else
                Environment.erase(Name);
        }
        std::vector<std::string> Entries;
        for (const auto& [Name, Value] : Environment)
            Entries.push_back(Name + "=" + Value);
        // The pointers are taken once Entries is complete: a growing vector moves its strings, and
        // a short string keeps its characters inside itself, so earlier pointers would dangle.
        // Both pointer lists end with null, as posix_spawn requires.
        std::vector<char*> EnvironmentPointers;
        for (std::string& Entry : Entries)
            EnvironmentPointers.push_back(Entry.data());
        EnvironmentPointers.push_back(nullptr);
        // By convention the first argument is the program itself, so the arguments of the test
        // begin at index 1 in the child.
        std::vector<std::string> Texts{AProgram};
        Texts.insert(Texts.end(), AArguments.begin(), AArguments.end());
        std::vector<char*> Arguments;
        for (std::string& Text : Texts)
            Arguments.push_back(Text.data());
        Arguments.push_back(nullptr);

        int Input[2];
        int Output[2];
        int Error[2];
        // Close-on-exec keeps these ends out of each process started here. An inherited write end
        // would hold the pipe open, and the end of the output would not be seen. The copies made
        // by dup2 below do not carry the flag, so the child keeps its three standard streams.
        if (pipe2(Input, O_CLOEXEC) != 0 || pipe2(Output, O_CLOEXEC) != 0 || pipe2(Error, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_adddup2(&Actions, Input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&Actions, Output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&Actions, Error[1], STDERR_FILENO);
        // Taken before the spawn, so times measured from it include the loading of the program.
        FStarted = TClock::now();
        const int Result =
            posix_spawn(&FChild, AProgram.c_str(), &Actions, nullptr, Arguments.data(), EnvironmentPointers.data());
        posix_spawn_file_actions_destroy(&Actions);
        // The child's ends are closed here, since a read reports the end of the output only after
        // the last write end is gone.
        close(Input[0]);
        close(Output[1]);
        close(Error[1]);
        FInput = Input[1];
        FOutput = Output[0];
        FError = Error[0];
        // ReadOutput reads until nothing is left, which on a blocking descriptor would wait for
        // more output.
        fcntl(FOutput, F_SETFL, O_NONBLOCK);
        fcntl(FError, F_SETFL, O_NONBLOCK);
        // After a failed spawn the process number is not defined; -1 keeps the destructor and Wait
        // away from it.
        if (Result != 0)
            FChild = -1;
        return Result == 0;
    }

    // Reads the output until a line begins with the prefix; the line, or nothing after the time.
    std::optional<std::string> WaitForLine(const std::string& APrefix, int64_t AMilliseconds)
    {
        // One fixed deadline for the whole call: output that does not match uses up the time and
        // does not extend it.
        const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(AMilliseconds);
        for (;;) {
            // The search goes on behind the last line found, so repeated calls walk forward
            // through the output. After "splash", "ready", "title x", "ready" a wait for "title "
            // leaves just the last "ready" for the next call.
            for (size_t I = FLinesSeen; I < FLines.size(); ++I) {
                if (FLines[I].rfind(APrefix, 0) == 0) {
                    FLinesSeen = I + 1;
                    return FLines[I];
                }
            }
            // Lines tried in vain count as passed, so a later call with another prefix does not
            // find them. For lines whose order is open, ReadUntil is the one to use.
            FLinesSeen = FLines.size();
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
            if (Left <= 0 || !ReadOutput(static_cast<int>(Left)))
                return std::nullopt;
        }
    }

    // Reads the output until the condition holds of the lines read so far; its last answer.
    bool ReadUntil(const std::function<bool(const std::vector<std::string>&)>& ACondition, int64_t AMilliseconds)
    {
        const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(AMilliseconds);
        while (!ACondition(FLines)) {
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
            // The read that failed may still have brought lines, so the condition is asked once
            // more. The condition sees the lines from the start of the run, and the place of
            // WaitForLine is not moved.
            if (Left <= 0 || !ReadOutput(static_cast<int>(Left)))
                return ACondition(FLines);
        }
        return true;
    }

    // Collects output for a fixed time, or until it ends. The tests use it before counting, to
    // give an unwanted repeat the time to arrive.
    void ReadFor(int64_t AMilliseconds)
    {
        const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(AMilliseconds);
        for (;;) {
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
            if (Left <= 0 || !ReadOutput(static_cast<int>(Left)))
                return;
        }
    }

    // The assertion needs a function returning void, and a failure leaves this function alone, not
    // the test that called it.
    void Send(const std::string& AText) { ASSERT_EQ(write(FInput, AText.data(), AText.size()), ssize_t(AText.size())); }

    // The exit status, or -1 when the program has not ended in time (it is killed then).
    int Wait(int64_t AMilliseconds)
    {
        const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(AMilliseconds);
        // The child is polled rather than waited for, with the output read in between: a child
        // blocked on a full pipe would otherwise never reach its end.
        while (FChild > 0) {
            int Status = 0;
            const pid_t Done = waitpid(FChild, &Status, WNOHANG);
            if (Done == FChild) {
                // Once reaped, the process number may be given to another process, so it is
                // forgotten at once.
                FChild = -1;
                // Picks up what the program wrote just before it ended, so that Lines and
                // ErrorText can be checked after Wait.
                ReadOutput(0);
                // A death by signal becomes 128 plus its number, as shells report it: SIGKILL, 9,
                // gives 137.
                return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
            }
            // The child is still running at this point; the destructor ends it.
            if (TClock::now() >= Deadline)
                break;
            ReadOutput(20);
        }
        return -1;
    }

    const std::vector<std::string>& Lines() const { return FLines; }
    const std::string& ErrorText() const { return FErrorText; }
    TClock::time_point Started() const { return FStarted; }

private:
    // False once the output has ended.
    bool ReadOutput(int ATimeout)
    {
        // Standard error is emptied along with the output, since a child that fills an unread pipe
        // stops.
        pollfd Polls[2] = {{FOutput, POLLIN, 0}, {FError, POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, is not the end of the output;
        // the callers try again until their deadline.
        if (poll(Polls, 2, ATimeout) < 0)
            return true;
        bool Open = true;
        char Buffer[4096];
        for (int I = 0; I < 2; ++I) {
            ssize_t Count = 0;
            // Ends with 0 at the end of the stream and with -1 when nothing more is there for now.
            while ((Count = read(Polls[I].fd, Buffer, sizeof(Buffer))) > 0) {
                if (I == 0)
                    FPending.append(Buffer, static_cast<size_t>(Count));
                else
                    FErrorText.append(Buffer, static_cast<size_t>(Count));
            }
            // The end of standard error is ignored, because the lines come on standard output
            // alone.
            if (Count == 0 && I == 0)
                Open = false;
        }
        size_t End = 0;
        // A line may arrive in parts: "rea" stays in FPending until "dy" and its line break
        // complete it. Text without a line break is not yet a line.
        while ((End = FPending.find('\n')) != std::string::npos) {
            FLines.push_back(FPending.substr(0, End));
            FPending.erase(0, End + 1);
        }
        return Open;
    }

    pid_t FChild = -1;
    int FInput = -1;
    int FOutput = -1;
    int FError = -1;
    std::string FPending;
    std::string FErrorText;
    std::vector<std::string> FLines;
    // The index of the first line that WaitForLine has not tried yet.
    size_t FLinesSeen = 0;
    TClock::time_point FStarted;
};

// Each test has a temporary root holding the home, configuration and runtime folders, so the
// instances it starts meet each other there and not a program the user is running.
class ProgramStartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(Program())) << Program();
        std::filesystem::create_directories(FRoot.Path() / "home");
        std::filesystem::create_directories(FRoot.Path() / "config");
        std::filesystem::create_directories(FRoot.Path() / "runtime");
        // The XDG rules ask for a runtime folder that its owner alone can enter.
        chmod((FRoot.Path() / "runtime").c_str(), 0700);
    }

    std::string Program() const { return (BuildDir() / "velmora-raid-recovery").string(); }

    // A copy of the program with its language files in a folder of the test, where it keeps its
    // settings file; by default it closes without asking.
    std::string InstallProgram(bool AAskOnClose = false) const
    {
        const std::filesystem::path Folder = FRoot.Path() / "app";
        // A second call in the same test keeps the copied program and writes just the settings
        // file anew, so each start begins from the same settings.
        if (!std::filesystem::exists(Folder / "velmora-raid-recovery")) {
            std::filesystem::create_directories(Folder);
            std::filesystem::copy_file(Program(), Folder / "velmora-raid-recovery");
            std::filesystem::copy(BuildDir() / "Language", Folder / "Language",
                                  std::filesystem::copy_options::recursive);
        }
        // The setting is the inverse of the argument: AAskOnClose true writes DontAskOnClose=0.
        std::ofstream(Folder / "Settings.ini")
            << "[Main]\nLanguage=English\nMaximize=0\nDontAskOnClose=" << (AAskOnClose ? 0 : 1) << "\n";
        return (Folder / "velmora-raid-recovery").string();
    }
    std::string SocketPath() const
    {
        return (FRoot.Path() / "runtime" / "velmora-raid-recovery" / cCommandChannelName).string();
    }

    // The environment of a start: the test's own folders, English, and a display or none.
    TEnvironment Environment(bool AWithDisplay, bool AReport = true) const
    {
        // An empty optional removes the variable. LC_ALL and LC_MESSAGES would override LANG and
        // change the language, and a display of the desktop must not leak in. Qt's offscreen
        // platform makes windows without a display server.
        TEnvironment Result = {
            {"XDG_RUNTIME_DIR", (FRoot.Path() / "runtime").string()},
            {"HOME", (FRoot.Path() / "home").string()},
            {"XDG_CONFIG_HOME", (FRoot.Path() / "config").string()},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", std::nullopt},
            {"LC_MESSAGES", std::nullopt},
            {"SUDO_UID", std::nullopt},
            {"SUDO_GID", std::nullopt},
            {"PKEXEC_UID", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", AWithDisplay ? std::optional<std::string>("offscreen") : std::nullopt},
            {"VELMORA_TEST_REPORT", AReport ? std::optional<std::string>("1") : std::nullopt},
            {"VELMORA_TEST_SPLASH_MS", std::nullopt},
        };
        return Result;
    }

    // A second start: it must end at once, with no window and no display to make one on.
    void StartSecond(const std::vector<std::string>& AArguments)
    {
        TRun Second;
        // Starts the program from the build folder while the running instance is the installed
        // copy, so the two must find each other by the runtime folder and not by their own place.
        ASSERT_TRUE(Second.Start(Program(), AArguments, Environment(false)));
        EXPECT_EQ(Second.Wait(cPatience), 0) << Second.ErrorText();
        EXPECT_EQ(Second.ErrorText(), "");
        // The report is switched on here, so an empty output shows that nothing was displayed.
        EXPECT_TRUE(Second.Lines().empty());
    }

    // Counts whole lines that are equal, unlike WaitForLine, which compares beginnings.
    static int Count(const std::vector<std::string>& ALines, const std::string& ALine)
    {
        return static_cast<int>(std::count(ALines.begin(), ALines.end(), ALine));
    }

    TTempDir FRoot;
};

} // namespace

TEST_F(ProgramStartTest, HelperStartEndsAtOnce)
{
    for (bool Running : {false, true}) {
        SCOPED_TRACE(Running ? "while an instance runs" : "alone");
        TRun First;
        if (Running) {
            TEnvironment Changes = Environment(true);
            Changes["VELMORA_TEST_SPLASH_MS"] = "0";
            ASSERT_TRUE(First.Start(InstallProgram(), {}, Changes));
            // A "ready" follows the splash window as well, so this may return before the main
            // window is there; the instance is running by then.
            ASSERT_TRUE(First.WaitForLine("ready", cPatience)) << First.ErrorText();
        }
        TRun Helper;
        // Without a display an attempt to make a window would end in an error and not in status 0.
        ASSERT_TRUE(Helper.Start(Program(), {"_helper"}, Environment(false)));
        EXPECT_EQ(Helper.Wait(cPatience), 0) << Helper.ErrorText();
        // No splash window, no application: the start reports neither.
        for (const std::string& Line : Helper.Lines()) {
            EXPECT_NE(Line, "splash");
            EXPECT_NE(Line, "ready");
        }
        EXPECT_EQ(Helper.ErrorText(), "");
        if (Running) {
            // As a second start it hands the argument over like any other.
            EXPECT_TRUE(First.WaitForLine("command 7 _helper", cPatience));
            // The first instance closes without a question because InstallProgram wrote the
            // setting that way by default.
            First.Send("close\n");
            EXPECT_EQ(First.Wait(cPatience), 0);
        } else {
            EXPECT_FALSE(std::filesystem::exists(SocketPath())) << "the helper start leaves no channel behind";
        }
    }
}

TEST_F(ProgramStartTest, ASecondStartHandsItsArgumentToTheRunningInstance)
{
    TRun First;
    TEnvironment Changes = Environment(true);
    Changes["VELMORA_TEST_SPLASH_MS"] = "100";
    ASSERT_TRUE(First.Start(InstallProgram(), {}, Changes));
    ASSERT_TRUE(First.WaitForLine("ready", cPatience)) << First.ErrorText();

    // Just the first argument is handed over. Its length is 13, five characters of "path_" and
    // eight of "/tmp/x y", and the blank stays inside it.
    StartSecond({"path_/tmp/x y", "path_/not/this/one"});
    EXPECT_TRUE(First.WaitForLine("command 13 path_/tmp/x y", cPatience));
    // Time for a second copy, or for the other argument, to arrive before the lines are counted.
    First.ReadFor(500);
    EXPECT_EQ(Count(First.Lines(), "command 13 path_/tmp/x y"), 1);

    // Quick starts one after another arrive in their order.
    for (const char* Argument : {"path_/1", "path_/2", "path_/3"})
        StartSecond({Argument});
    EXPECT_TRUE(First.ReadUntil([](const auto& ALines) { return Count(ALines, "command 7 path_/3") > 0; }, cPatience));
    First.ReadFor(500);
    // Comparing the full list shows the order and also that nothing was lost, repeated or added.
    std::vector<std::string> Commands;
    for (const std::string& Line : First.Lines())
        if (Line.rfind("command ", 0) == 0)
            Commands.push_back(Line);
    EXPECT_EQ(Commands, (std::vector<std::string>{"command 13 path_/tmp/x y", "command 7 path_/1", "command 7 path_/2",
                                                  "command 7 path_/3"}));

    First.Send("close\n");
    EXPECT_EQ(First.Wait(cPatience), 0) << First.ErrorText();
    // A clean end must take the socket file away as well as close the channel.
    EXPECT_FALSE(std::filesystem::exists(SocketPath())) << "the channel is closed at the end";
}

TEST_F(ProgramStartTest, TheSplashShowsForASecondThenTheMainWindow)
{
    TRun First;
    // No shorter splash time is set here, so the real minimum applies.
    ASSERT_TRUE(First.Start(InstallProgram(), {}, Environment(true)));
    ASSERT_TRUE(First.WaitForLine("splash", cPatience)) << First.ErrorText();
    // Taken when the line has been read, a little after the window appeared. The first time check
    // therefore allows 100 milliseconds less, while the one from the start of the process needs no
    // such margin.
    const TClock::time_point Splash = TClock::now();
    // A command that comes while the splash window shows is not lost.
    StartSecond({"path_/early"});
    const std::optional<std::string> Title = First.WaitForLine("title ", cPatience);
    ASSERT_TRUE(Title) << First.ErrorText();
    EXPECT_EQ(*Title, "title Velmora RAID Recovery 2.8");
    ASSERT_TRUE(First.WaitForLine("ready", cPatience));
    EXPECT_GE(MillisecondsSince(Splash), cSplashMinimumTime - 100);
    EXPECT_GE(MillisecondsSince(First.Started()), cSplashMinimumTime);
    // ReadUntil looks at the lines from the beginning: the command may have been reported before
    // the title, and WaitForLine would already have passed it.
    EXPECT_TRUE(
        First.ReadUntil([](const auto& ALines) { return Count(ALines, "command 11 path_/early") > 0; }, cPatience));
    First.ReadFor(300);
    EXPECT_EQ(Count(First.Lines(), "command 11 path_/early"), 1);

    First.Send("close\n");
    EXPECT_EQ(First.Wait(cPatience), 0) << First.ErrorText();
    EXPECT_TRUE(std::filesystem::exists(FRoot.Path() / "app" / "Settings.ini"));
}

TEST_F(ProgramStartTest, TheHelperArgumentEndsTheProgramOnlyInItsOwnLetterCase)
{
    struct
    {
        const char* Argument;
        bool Window;
    } const Cases[] = {{"_helper", false}, {"_HELPER", true}, {"_Helper", true}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Argument);
        TRun Run;
        TEnvironment Changes = Environment(true);
        Changes["VELMORA_TEST_SPLASH_MS"] = "0";
        ASSERT_TRUE(Run.Start(InstallProgram(), {Case.Argument}, Changes));
        // The exact argument ends the program although a display is there, so it is the argument
        // and not a missing display that decides.
        if (!Case.Window) {
            EXPECT_EQ(Run.Wait(cPatience), 0);
            EXPECT_EQ(Count(Run.Lines(), "splash"), 0);
            EXPECT_EQ(Count(Run.Lines(), "ready"), 0);
            continue;
        }
        ASSERT_TRUE(Run.WaitForLine("title ", cPatience)) << Run.ErrorText();
        Run.Send("close\n");
        EXPECT_EQ(Run.Wait(cPatience), 0) << Run.ErrorText();
    }
}

TEST_F(ProgramStartTest, ClosingAsksFirstUnlessTheSettingSaysNotTo)
{
    TRun Run;
    TEnvironment Changes = Environment(true);
    Changes["VELMORA_TEST_SPLASH_MS"] = "0";
    // The argument true writes DontAskOnClose=0, the opposite of the other tests.
    ASSERT_TRUE(Run.Start(InstallProgram(true), {}, Changes));
    ASSERT_TRUE(Run.WaitForLine("title ", cPatience)) << Run.ErrorText();
    Run.Send("close\n");
    const std::optional<std::string> Question = Run.WaitForLine("question ", cPatience);
    ASSERT_TRUE(Question) << Run.ErrorText();
    // Loads the texts into the test process, which is separate from the program it started, so
    // that the expected question can be taken from the same table.
    UseEnglishTexts();
    EXPECT_EQ(*Question, "question " + Lang::e_Message[16]);
    Run.Send("ok\n");
    EXPECT_EQ(Run.Wait(cPatience), 0) << Run.ErrorText();
}

TEST_F(ProgramStartTest, ARunFromInsideAnArchiveIsRefused)
{
    // No archive is made: a folder whose name ends like one is enough for the start to be refused
    // while the language files are missing.
    const std::filesystem::path Folder = FRoot.Path() / "download.zip" / "app";
    std::filesystem::create_directories(Folder);
    const std::filesystem::path Copy = Folder / "velmora-raid-recovery";
    std::filesystem::copy_file(Program(), Copy);
    TRun Run;
    ASSERT_TRUE(Run.Start(Copy.string(), {}, Environment(true)));
    const std::optional<std::string> Warning = Run.WaitForLine("warning ", cPatience);
    ASSERT_TRUE(Warning) << Run.ErrorText();
    EXPECT_EQ(*Warning, "warning Please extract the archive for running the program.");
    ASSERT_TRUE(Run.WaitForLine("ready", cPatience));
    Run.Send("ok\n");
    // The refusal ends with status 1 after the message has been answered, unlike the 0 of a normal
    // close.
    EXPECT_EQ(Run.Wait(cPatience), 1);
    EXPECT_EQ(Count(Run.Lines(), "splash"), 0) << "nothing else of the program started";

    // With its language files beside it, the same folder starts.
    std::filesystem::copy(BuildDir() / "Language", Folder / "Language", std::filesystem::copy_options::recursive);
    // The path still contains "download.zip", so the name alone does not cause a refusal; the
    // language files beside the program make the difference.
    TRun Extracted;
    TEnvironment Changes = Environment(true);
    Changes["VELMORA_TEST_SPLASH_MS"] = "0";
    ASSERT_TRUE(Extracted.Start(Copy.string(), {}, Changes));
    ASSERT_TRUE(Extracted.WaitForLine("title Velmora RAID Recovery 2.8", cPatience)) << Extracted.ErrorText();
    ASSERT_TRUE(Extracted.WaitForLine("ready", cPatience));
    Extracted.Send("close\n");
    // Without a settings file it asks before it closes.
    ASSERT_TRUE(Extracted.WaitForLine("question ", cPatience));
    Extracted.Send("ok\n");
    EXPECT_EQ(Extracted.Wait(cPatience), 0);
}
