// bench-ftp-upload FOLDER: uploads a file of 256 MiB, read through the sector-access path from an
// image in the page cache by a stand-in reader (the file lies in one run from the image's first
// sector), to pyftpdlib on 127.0.0.1 with the FTP client; and uploads the image with curl -T. The
// two alternate, best of several runs. The ratio is our time over curl's (lower is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFTP.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// main writes a pseudo-random image, starts a Python FTP server as a child process and adds the
// image as a drive whose reader hook turns file offsets into sector reads. Our client pulls its
// data piece by piece through a callback, while curl sends the image file itself from a child
// process. The server reports its port through a file, so StartServer has to succeed before either
// side can connect. Both uploads land in the server's root folder, and a run counts only if the
// file there has the full size.
constexpr int64_t cFileBytes = int64_t(256) << 20;
constexpr int32_t cRuns = 5;

// Writes the image in 256 blocks of 1 MiB. The generator's state carries on from block to block,
// so the blocks are not copies of each other, and a short write counts as a failure.
bool MakeImage(const std::string& APath)
{
    const int Descriptor = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Descriptor < 0)
        return false;
    std::vector<uint8_t> Block(1 << 20);
    uint32_t State = 12345;
    bool Ok = true;
    for (int64_t Position = 0; Ok && Position < cFileBytes; Position += static_cast<int64_t>(Block.size())) {
        for (uint8_t& Byte : Block) {
            State = State * 1103515245u + 12345u;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            Byte = static_cast<uint8_t>(State >> 24);
        }
        Ok = pwrite(Descriptor, Block.data(), Block.size(), Position) == static_cast<ssize_t>(Block.size());
    }
    close(Descriptor);
    return Ok;
}

// Reading the whole file brings it into the page cache before timing. read() gives 0 at the end of
// the file and -1 on an error, so the last value tells the two apart.
bool ReadAll(const std::string& APath)
{
    const int Descriptor = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
    if (Descriptor < 0)
        return false;
    std::vector<uint8_t> Block(1 << 20);
    ssize_t Got = 0;
    while ((Got = read(Descriptor, Block.data(), Block.size())) > 0) {
    }
    close(Descriptor);
    return Got == 0;
}

// A file that cannot be examined gives -1, which never equals an expected size.
int64_t FileSize(const std::string& APath)
{
    struct stat Status
    {};
    return stat(APath.c_str(), &Status) == 0 ? static_cast<int64_t>(Status.st_size) : -1;
}

// pyftpdlib serving ARoot on a port of its choosing; its pid, the port in APort.
pid_t StartServer(const std::filesystem::path& AWork, const std::filesystem::path& ARoot, uint16_t& APort)
{
    const std::string Script = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/ftp/ftpserver.py";
    const std::string PortFile = (AWork / "port").string();
    const std::string Log = (AWork / "server.log").string();
    const pid_t Child = fork();
    if (Child == 0) {
        // The child leads a process group of its own, so that kill with the negative pid also
        // reaches processes it starts.
        setpgid(0, 0);
        const int Null = open("/dev/null", O_WRONLY);
        dup2(Null, 1);
        dup2(Null, 2);
        execl("/usr/bin/python3", "/usr/bin/python3", Script.c_str(), "pyftpd", ARoot.c_str(), PortFile.c_str(),
              "/dev/null", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that the
        // child inherited from the parent.
        _exit(127);
    }
    // 3,000 tries with a pause of 20 ms wait for about a minute at most.
    for (int I = 0; I < 3000; ++I) {
        std::ifstream Stream(PortFile);
        int Port = 0;
        // While the port file is missing or still empty the extraction fails and the loop goes on.
        if (Stream >> Port && Port > 0) {
            APort = static_cast<uint16_t>(Port);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return Child;
        }
        int Status = 0;
        // A server that has already ended is reaped here, and the caller learns of it without
        // waiting out the minute.
        if (waitpid(Child, &Status, WNOHANG) == Child)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-Child, SIGKILL);
    waitpid(Child, nullptr, 0);
    return -1;
}

// The time covers starting curl, logging in and the transfer. A non-zero exit code or an end by a
// signal gives -1.
double TimeCurl(const std::string& ASource, uint16_t APort)
{
    const std::string Url = "ftp://u:p@127.0.0.1:" + std::to_string(APort) + "/curl.bin";
    const auto Start = std::chrono::steady_clock::now();
    const pid_t Child = fork();
    if (Child == 0) {
        execlp("curl", "curl", "-s", "-T", ASource.c_str(), Url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int Status = 0;
    if (waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        return -1;
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    const std::filesystem::path Root = Folder / "root";
    std::filesystem::create_directories(Root);
    const std::string Image = (Folder / "image.bin").string();
    if (!MakeImage(Image) || !ReadAll(Image)) {
        std::fprintf(stderr, "cannot write %s\n", Image.c_str());
        return 1;
    }
    uint16_t Port = 0;
    const pid_t Server = StartServer(Folder, Root, Port);
    if (Server < 0) {
        std::fprintf(stderr, "pyftpdlib did not start (python3-pyftpdlib)\n");
        return 1;
    }
    CreateEngine();
    if (!Drives->RegisterImagePath(Image)) {
        std::fprintf(stderr, "cannot register %s\n", Image.c_str());
        return 1;
    }
    TDriveInfo Drive;
    Drive.Drive = Image;
    Drive.DriveTypes = {dtMounted};
    // The image holds no real ext4 volume; the value selects the ReaderHooks entry that is
    // replaced below.
    Drive.FileSystem = fsExt4;
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = cFileBytes / 512;
    const int32_t DriveNumber = Drives->Add(Drive, false);
    Drives->ReaderHooks[fsExt4].GetFileData = [](PDriveInfo ADrive, TBytes& AResult, TFile& AFile, int64_t AStart,
                                                 int64_t ASize, int32_t, int32_t) {
        // Cuts the request at the end of the file. A start at or past the end leaves AResult as it
        // was passed in.
        const int64_t Size = std::min(ASize, AFile.FileInfo.aSize - AStart);
        if (Size <= 0)
            return;
        // Whole sectors are read and the surplus is cut off afterwards: 1,000 bytes need (1000 +
        // 511) / 512 = 2 sectors, and the 1,024 bytes read are trimmed to 1,000. AStart has to be
        // a multiple of 512, as the division below drops any remainder.
        const int64_t Sectors = (Size + 511) / 512;
        AResult.resize(static_cast<size_t>(Sectors * 512));
        if (General->ReadSectors(ADrive, ADrive->FirstSector + AStart / 512, Sectors, AResult.data(), true) <= 0)
            AResult.clear();
        else
            AResult.resize(static_cast<size_t>(Size));
    };
    TFile File;
    Files->ClearInfo(File.FileInfo, DriveNumber);
    File.FileInfo.blnFolder = false;
    File.FileInfo.aSize = cFileBytes;

    TIdFTP Client;
    Client.Host = "127.0.0.1";
    Client.Port = Port;
    Client.Username = "u";
    Client.Password = "p";
    Client.OnConfirmClearText = [](const std::string&) { return true; };
    const std::string Ours = (Root / "ours.bin").string();
    // Connecting falls inside the measured time, but happens only when no connection is open, so
    // later runs can reuse the one from the first.
    auto TimeOurs = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        if (!Client.Connected() && !Client.Connect())
            return -1.0;
        const bool Done = Client.Put(
            "ours.bin", cFileBytes,
            [&](int64_t APosition, int64_t ASize, TBytes& ADest) {
                General->GetFileData(ADest, File, APosition, ASize, -1);
            },
            false);
        const double Elapsed = Seconds(Start);
        // The size is checked after the clock is read; a short upload makes the run fail even if
        // Put reported success.
        return Done && FileSize(Ours) == cFileBytes ? Elapsed : -1.0;
    };
    double BestOurs = 1e9;
    double BestCurl = 1e9;
    int Status = 0;
    for (int32_t Run = 0; Run < cRuns && Status == 0; ++Run) {
        // Leftovers of the previous run are removed, or an old file of the right size could hide a
        // failed upload.
        std::filesystem::remove(Ours);
        std::filesystem::remove(Root / "curl.bin");
        const double OursTime = TimeOurs();
        // Removed before curl starts, so the root never holds both uploads at once.
        std::filesystem::remove(Ours);
        const double CurlTime = TimeCurl(Image, Port);
        if (OursTime < 0 || CurlTime < 0 || FileSize((Root / "curl.bin").string()) != cFileBytes) {
            std::fprintf(stderr, "a run failed: %s\n", Client.LastError().c_str());
            Status = 1;
            break;
        }
        BestOurs = std::min(BestOurs, OursTime);
        BestCurl = std::min(BestCurl, CurlTime);
    }
    Client.Disconnect();
    // The negative pid addresses the group made in StartServer; waitpid then reaps the server.
    kill(-Server, SIGKILL);
    waitpid(Server, nullptr, 0);
    std::filesystem::remove_all(Root);
    FreeEngine();
    if (Status != 0)
        return Status;
    std::printf("ftp-upload-seconds: %.3f s (256 MiB, best of %d)\n", BestOurs, cRuns);
    std::printf("curl-upload-seconds: %.3f s (256 MiB, best of %d)\n", BestCurl, cRuns);
    // 256 MiB over the best time gives the speed: 0.5 s would be 512 MiB per second.
    const double MiB = static_cast<double>(cFileBytes) / 1048576.0;
    std::printf("ftp-upload-time-vs-curl: %.2f ratio (target <= 1.0%s)\n", BestOurs / BestCurl,
                SpeedFacts("curl", MiB / BestCurl, MiB / BestOurs).c_str());
    return 0;
}
