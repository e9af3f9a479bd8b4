// FTP servers of the tests.
#include "FTPTestSupport.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// True only if something accepts a TCP connection on the loopback address at this moment; the
// socket is closed at once, so the server sees a client that connects and leaves.
bool CanConnect(uint16_t APort)
{
    const int Socket = socket(AF_INET, SOCK_STREAM, 0);
    if (Socket < 0)
        return false;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(APort);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool Done = connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
    close(Socket);
    return Done;
}

// A file that is missing or can't be opened gives an empty string, the same as an empty file.
// Start and Children rely on this to skip what isn't there yet or is already gone.
std::string ReadAll(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(Stream), {});
}

std::string Script()
{
    return (SourceDir() / "tests/fixtures/ftp/ftpserver.py").string();
}

} // namespace

// Binds to port 0, so that the kernel picks a free port, and reads the choice back with
// getsockname. The socket is closed before the return so that the caller can bind the port; 0
// means that no port was got.
uint16_t FreeLoopbackPort()
{
    const int Socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    uint16_t Port = 0;
    if (bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 &&
        getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) == 0)
        Port = ntohs(Address.sin_port);
    close(Socket);
    return Port;
}

// Forks the Python script and polls until the port it writes to APortFile accepts a connection. On
// failure the result is nullptr and AError holds the reason, with the server's output where it
// ran. APortFile must not exist beforehand, or a port left by an earlier server would be taken for
// this one's.
std::unique_ptr<TFTPTestServer> TFTPTestServer::Start(const std::filesystem::path& AWork,
                                                      const std::vector<std::string>& AArguments,
                                                      const std::filesystem::path& APortFile,
                                                      const std::filesystem::path& ALog, std::string& AError)
{
    std::unique_ptr<TFTPTestServer> Server(new TFTPTestServer);
    Server->FLog = ALog;
    std::vector<std::string> Arguments = {"/usr/bin/python3", Script()};
    Arguments.insert(Arguments.end(), AArguments.begin(), AArguments.end());
    const std::string Output = (AWork / "server.out").string();
    const pid_t Pid = fork();
    if (Pid == 0) {
        // Its own process group lets the destructor kill the server together with its descendants
        // by one signal to -FPid.
        setpgid(0, 0);
        const int Out = open(Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (Out >= 0) {
            dup2(Out, 1);
            dup2(Out, 2);
        }
        std::vector<char*> Argv;
        for (const std::string& Argument : Arguments)
            Argv.push_back(const_cast<char*>(Argument.c_str()));
        Argv.push_back(nullptr);
        execv(Argv[0], Argv.data());
        // Reached only if execv failed. _exit leaves without the exit handlers and stdio buffers
        // copied from the parent; the parent's waitpid then sees the exit.
        _exit(127);
    }
    if (Pid < 0) {
        AError = "fork failed";
        return nullptr;
    }
    // Set by the parent too, so the group exists whichever process runs first. Once the child has
    // called execv this call fails, but by then the child has set the group itself.
    setpgid(Pid, Pid);
    Server->FPid = Pid;
    // Up within a minute on the busiest machine; a server that exits gives up at once.
    for (int I = 0; I < 3000; ++I) {
        int Status = 0;
        if (waitpid(Pid, &Status, WNOHANG) == Pid) {
            // waitpid has reaped the process and its number may be reused, so the destructor must
            // not signal it.
            Server->FPid = -1;
            AError = "the server exited: " + ReadAll(Output);
            return nullptr;
        }
        // The port file may appear before the server listens, so a port counts only once a
        // connection succeeds.
        const std::string Port = ReadAll(APortFile);
        if (!Port.empty()) {
            Server->FPort = static_cast<uint16_t>(std::stoi(Port));
            if (CanConnect(Server->FPort))
                return Server;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // 3000 rounds of 20 ms have passed. Returning drops Server, whose destructor kills the process
    // that is still running.
    AError = "the server did not come up: " + ReadAll(Output);
    return nullptr;
}

std::unique_ptr<TFTPTestServer> TFTPTestServer::StartPyftpd(const std::filesystem::path& AWork,
                                                            const std::filesystem::path& ARoot,
                                                            const std::vector<std::string>& AOptions,
                                                            std::string& AError)
{
    const std::filesystem::path PortFile = AWork / "pyftpd.port";
    const std::filesystem::path Log = AWork / "pyftpd.log";
    std::filesystem::remove(PortFile);
    std::vector<std::string> Arguments = {"pyftpd", ARoot.string(), PortFile.string(), Log.string()};
    Arguments.insert(Arguments.end(), AOptions.begin(), AOptions.end());
    return Start(AWork, Arguments, PortFile, Log, AError);
}

// Adds search permission for others to AWork and each folder above it except the root: for
// /tmp/a/b these are b, a and tmp. These changes stay after the test.
std::unique_ptr<TFTPTestServer> TFTPTestServer::StartProftpd(const std::filesystem::path& AWork,
                                                             const std::filesystem::path& ARoot,
                                                             const std::vector<std::string>& AOptions,
                                                             std::string& AError)
{
    const std::filesystem::path PortFile = AWork / "proftpd.port";
    const std::filesystem::path Log = AWork / "proftpd.log";
    std::filesystem::remove(PortFile);
    // nobody must reach the folders.
    for (std::filesystem::path Folder = AWork; Folder.has_relative_path() && Folder != Folder.root_path();
         Folder = Folder.parent_path())
        std::filesystem::permissions(Folder, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::vector<std::string> Arguments = {"proftpd", AWork.string(), ARoot.string(), PortFile.string(), Log.string()};
    Arguments.insert(Arguments.end(), AOptions.begin(), AOptions.end());
    return Start(AWork, Arguments, PortFile, Log, AError);
}

TFTPTestServer::~TFTPTestServer()
{
    if (FPid <= 0)
        return;
    // Children are listed while the server still lives, since orphans get another parent and could
    // no longer be found. Killing them singly also reaches those that left the server's group.
    for (pid_t Child : Children())
        kill(Child, SIGKILL);
    kill(-FPid, SIGKILL);
    kill(FPid, SIGKILL);
    int Status = 0;
    // Reaps the server, so that no zombie stays behind.
    waitpid(FPid, &Status, 0);
}

std::string TFTPTestServer::Log() const
{
    return ReadAll(FLog);
}

// Finds direct children only, by comparing the parent field of every /proc/PID/stat with FPid.
std::vector<pid_t> TFTPTestServer::Children() const
{
    std::vector<pid_t> Result;
    DIR* Folder = opendir("/proc");
    if (Folder == nullptr)
        return Result;
    while (dirent* Entry = readdir(Folder)) {
        const pid_t Pid = static_cast<pid_t>(std::atoi(Entry->d_name));
        if (Pid <= 0)
            continue;
        const std::string Stat = ReadAll(std::filesystem::path("/proc") / Entry->d_name / "stat");
        // The command name stands in parentheses and may itself hold spaces or parentheses, so
        // fields are counted from the last one. From "57 (a) b) S 41" the rest is "S 41", giving
        // state S and parent 41.
        const size_t Close = Stat.rfind(')');
        if (Close == std::string::npos)
            continue;
        std::istringstream Fields(Stat.substr(Close + 2));
        std::string State;
        pid_t Parent = 0;
        Fields >> State >> Parent;
        if (Parent == FPid)
            Result.push_back(Pid);
    }
    closedir(Folder);
    return Result;
}

// Writes key.pem and cert.pem into AFolder, which must exist, and returns true only if every
// command succeeded. AName and ASubjectAltName stand unquoted in the shell command, so each must
// be a single plain word such as DNS:localhost. The key has no passphrase, so a server can load it
// without a prompt, and is readable by all, so one running as another user can too.
bool MakeCertificate(const std::filesystem::path& AFolder, const std::string& AName, const std::string& ASubjectAltName)
{
    const std::string Command = "cd '" + AFolder.string() +
                                "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                                "-subj /CN=" +
                                AName + " -addext subjectAltName=" + ASubjectAltName +
                                " >/dev/null 2>&1 && chmod 644 key.pem cert.pem";
    return RunCommand(Command) == 0;
}
