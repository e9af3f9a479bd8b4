// Tests of the FTP client against servers on 127.0.0.1: pyftpdlib (plain, active, a hostile PASV
// address) and proftpd as nobody (FTPS with its certificate checked, the classic proxy through
// mod_proxy, a session killed during an upload); listings of both line forms; host and port texts.
#include "uFTP.h"

#include "FTPTestSupport.h"
#include "UiTestSupport.h"

#include "uFunctions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace {

// A missing file reads as empty, so checks against non-empty data fail instead of throwing.
std::string ReadFile(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(Stream), {});
}

void WriteFile(const std::filesystem::path& APath, const std::string& AData)
{
    std::ofstream Stream(APath, std::ios::binary);
    Stream << AData;
}

// The fixed seed makes the same bytes on each run, so a failure can be repeated, and random
// content shows up pieces that are lost, doubled or swapped.
std::string RandomBytes(size_t ALength, uint32_t ASeed)
{
    std::mt19937 Generator(ASeed);
    std::string Result(ALength, '\0');
    for (char& C : Result)
        C = static_cast<char>(Generator() & 0xFF);
    return Result;
}

// A data source over a string; AExtra bytes more than asked on every call (a careless source).
TOnGetData SourceOf(const std::string& AData, std::vector<std::pair<int64_t, int64_t>>* ACalls = nullptr,
                    int64_t AExtra = 0)
{
    // The function keeps a reference to AData, so the string must outlive it. That is why the
    // tests keep their data in named variables instead of passing a temporary to a source that is
    // used later.
    return [&AData, ACalls, AExtra](int64_t APosition, int64_t ASize, TBytes& ADest) {
        // Emptied first, so that a request at or past the end hands back nothing, which is how a
        // source says it has run dry.
        ADest.clear();
        // Noted before the check for the end, so requests beyond the data are recorded as well.
        if (ACalls != nullptr)
            ACalls->push_back({APosition, ASize});
        if (APosition >= static_cast<int64_t>(AData.size()))
            return;
        // Limited by what remains: with 5000 bytes of data, a request for 1024 at position 4096
        // gets 904. AExtra raises the amount asked for but cannot go beyond the end.
        const int64_t Take = std::min<int64_t>(ASize + AExtra, static_cast<int64_t>(AData.size()) - APosition);
        ADest.assign(AData.begin() + APosition, AData.begin() + APosition + Take);
    };
}

// Runs the import in the interpreter and throws its output away; only the exit code counts.
bool HavePyftpdlib()
{
    return RunCommand("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0;
}

// A macro, because FAIL and GTEST_SKIP must return from the test itself. The do and while pair
// makes it one statement that takes a semicolon.
#define NEED_PYFTPDLIB()                                                                                               \
    do {                                                                                                               \
        if (!HavePyftpdlib()) {                                                                                        \
            if (IsCI())                                                                                                \
                FAIL() << "missing tool: python3-pyftpdlib";                                                           \
            GTEST_SKIP() << "missing tool: python3-pyftpdlib";                                                         \
        }                                                                                                              \
    } while (0)

// Without root the test is skipped on CI as well, since no installed package could change that.
#define NEED_PROFTPD()                                                                                                 \
    do {                                                                                                               \
        VELMORA_NEED_TOOL("proftpd");                                                                                  \
        VELMORA_NEED_TOOL("setpriv");                                                                                  \
        if (geteuid() != 0)                                                                                            \
            GTEST_SKIP() << "proftpd runs as nobody only when started by root";                                        \
    } while (0)

// Records every connection made to it (an address a server must not send us to).
class TRecordingListener
{
public:
    // Listens without ever calling accept. The kernel completes incoming connections into the
    // backlog by itself, and that is enough to see that somebody connected.
    TRecordingListener(const char* AAddress, uint16_t APort)
    {
        FSocket = socket(AF_INET, SOCK_STREAM, 0);
        const int On = 1;
        // Lets bind succeed although a connection closed shortly before may still occupy the port.
        setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &On, sizeof(On));
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(APort);
        inet_pton(AF_INET, AAddress, &Address.sin_addr);
        // A failure of bind or listen is only remembered here. The test must check Listening,
        // since a listener that never worked would report no connections either.
        FListening =
            bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 && listen(FSocket, 4) == 0;
    }
    ~TRecordingListener() { close(FSocket); }
    bool Listening() const { return FListening; }
    bool Connected() const
    {
        // A connection waiting to be accepted makes the socket readable. The timeout of 0 only
        // looks and does not wait, so this is to be asked after the transfer is over.
        pollfd Poll{FSocket, POLLIN, 0};
        return poll(&Poll, 1, 0) > 0;
    }

private:
    int FSocket = -1;
    bool FListening = false;
};

// Fixture for the client alone. A test first starts a server, since Prepare takes the port from
// FServer; the clear-text question is answered by FAcceptClearText and counted.
class TFTPClientTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // proftpd serves as nobody and needs the execute bit to get through the work folder to the
        // root.
        std::filesystem::permissions(FWork.Path(), std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        FRoot = FWork.Path() / "root";
        std::filesystem::create_directories(FRoot);
    }

    // Serves FRoot. The error text is reported here, and the result lets the test stop at once.
    bool StartPyftpd(const std::vector<std::string>& AOptions = {})
    {
        std::string Error;
        FServer = TFTPTestServer::StartPyftpd(FWork.Path(), FRoot, AOptions, Error);
        EXPECT_TRUE(FServer) << Error;
        return FServer != nullptr;
    }

    bool StartProftpd(const std::vector<std::string>& AOptions = {})
    {
        std::string Error;
        FServer = TFTPTestServer::StartProftpd(FWork.Path(), FRoot, AOptions, Error);
        EXPECT_TRUE(FServer) << Error;
        return FServer != nullptr;
    }

    // The client for the started server, accepting a login without TLS (counted).
    void Prepare(TIdFTP& AClient, bool APassive = true)
    {
        AClient.Host = "127.0.0.1";
        AClient.Port = FServer->Port();
        AClient.Username = "u";
        AClient.Password = "p";
        AClient.Passive = APassive;
        // Besides counting, this keeps the server's log as it stood when the question came, so a
        // test can prove what had not been sent by then.
        AClient.OnConfirmClearText = [this](const std::string&) {
            ++FClearTextAsked;
            FLogWhenAsked = FServer->Log();
            return FAcceptClearText;
        };
    }

    TTempDir FWork;
    std::filesystem::path FRoot;
    // Declared after FWork, so the server object is destroyed before the work folder.
    std::unique_ptr<TFTPTestServer> FServer;
    int FClearTextAsked = 0;
    bool FAcceptClearText = true;
    std::string FLogWhenAsked;
};

} // namespace

TEST(FTPParse, HostAndPortTexts)
{
    struct TCase
    {
        const char* Text;
        uint16_t DefaultPort;
        const char* Host;
        uint16_t Port;
    };
    // Blanks around the host go. Text after the colon that is no number leaves the whole text as
    // the host, colon included, with the default port. 65557 is above the largest port, 65535: the
    // host is still cut at the colon, and the port comes out as 21.
    const TCase Cases[] = {
        {"host", 21, "host", 21},         {"host:2121", 21, "host", 2121}, {" host :2121", 21, "host", 2121},
        {"host:abc", 21, "host:abc", 21}, {"host:", 21, "host:", 21},      {":21", 21, "", 21},
        {"proxy", 0, "proxy", 0},         {"host:65557", 21, "host", 21},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        std::string Host;
        // Starts at a value that no case expects, so a port left unset is noticed.
        uint16_t Port = 1;
        ParseHostPort(Case.Text, Case.DefaultPort, Host, Port);
        EXPECT_EQ(Host, Case.Host);
        EXPECT_EQ(Port, Case.Port);
    }
}

TEST(FTPParse, UnixAndDosListingLines)
{
    // A fixed present, because lines with a time of day carry no year. Seen from 15 June 2024, Mar
    // 03 10:20 lies in the past and belongs to 2024.
    const TDateTime Now = EncodeDateTime(2024, 6, 15, 12, 0);
    struct TCase
    {
        const char* Line;
        bool Parsed;
        const char* Name;
        bool Directory;
        bool Link;
        int64_t Size;
        int32_t Year;
    };
    // The lines cover names with a space, a link whose target is cut off at the arrow, and a line
    // without the group column. In DOS lines the month comes first, and the year has two digits or
    // four. A name with path parts comes back just as the server wrote it.
    const TCase Cases[] = {
        {"-rw-r--r--    1 owner    group        1234 Jan 02  2023 report.txt", true, "report.txt", false, false, 1234,
         2023},
        {"drwxr-xr-x    2 owner    group        4096 Mar 03 10:20 my folder", true, "my folder", true, false, 4096,
         2024},
        // A time of day later than now is last year's.
        {"-rw-r--r--    1 owner    group          10 Dec 24 08:00 late.txt", true, "late.txt", false, false, 10, 2023},
        {"lrwxrwxrwx    1 owner    group          11 Feb 01  2022 link -> target/dir", true, "link", false, true, 11,
         2022},
        {"-rw-r--r--    1 owner            77 Feb 01  2022 nogroup.bin", true, "nogroup.bin", false, false, 77, 2022},
        {"-rw-r--r--    1 owner    group           5 Jan 05  2024 ../../evil.txt", true, "../../evil.txt", false, false,
         5, 2024},
        {"01-02-24  03:04PM       <DIR>          Windows Folder", true, "Windows Folder", true, false, 0, 2024},
        {"12-30-1999  11:59AM             987654 old.dat", true, "old.dat", false, false, 987654, 1999},
        {"total 12", false, "", false, false, 0, 0},
        {"", false, "", false, false, 0, 0},
        {"-rw-r--r-- garbage", false, "", false, false, 0, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Line);
        TIdFTPListItem Item;
        ASSERT_EQ(ParseListLine(Case.Line, Now, Item), Case.Parsed);
        // For a refused line only the return value counts; the fields of Item are not looked at.
        if (!Case.Parsed)
            continue;
        EXPECT_EQ(Item.FileName, Case.Name);
        EXPECT_EQ(Item.Directory, Case.Directory);
        EXPECT_EQ(Item.Link, Case.Link);
        EXPECT_EQ(Item.Size, Case.Size);
        // Only the year is compared, the part that the parser may have to work out itself.
        EXPECT_EQ(DateTimeToCaption(Item.ModifiedDate, "yyyy"), std::to_string(Case.Year));
    }
}

// Folder commands, listings, sizes and both kinds of transfer against pyftpdlib, passive and active.
TEST_F(TFTPClientTest, FolderCommandsListingsAndTransfers)
{
    NEED_PYFTPDLIB();
    ASSERT_TRUE(StartPyftpd());
    // Both rounds use the same server and root, so they need different folders: the first round
    // leaves its folder and one file behind. One of the names holds a space, to test that it
    // survives the commands.
    for (const bool Passive : {true, false}) {
        SCOPED_TRACE(Passive ? "passive" : "active");
        TIdFTP Client;
        Prepare(Client, Passive);
        ASSERT_TRUE(Client.Connect()) << Client.LastError();
        EXPECT_TRUE(Client.ClearText());
        const std::string Home = Client.RetrieveCurrentDir();
        EXPECT_EQ(Home, "/");
        const std::string Folder = Passive ? "pub data" : "act";
        ASSERT_TRUE(Client.MakeDir(Folder)) << Client.LastError();
        // The folder exists now, so the server's refusal must come back as false.
        EXPECT_FALSE(Client.MakeDir(Folder));
        ASSERT_TRUE(Client.ChangeDir(Folder));
        EXPECT_EQ(Client.RetrieveCurrentDir(), "/" + Folder);

        // 3145805 bytes: the odd 77 at the end make sure that the last piece is a short one.
        const std::string Data = RandomBytes(3 * 1024 * 1024 + 77, 7);
        std::vector<std::pair<int64_t, int64_t>> Calls;
        ASSERT_TRUE(Client.Put("a #1.bin", static_cast<int64_t>(Data.size()), SourceOf(Data, &Calls), false))
            << Client.LastError();
        EXPECT_EQ(ReadFile(FRoot / Folder / "a #1.bin"), Data);
        // The source is asked for consecutive pieces that cover the file exactly.
        int64_t Next = 0;
        // Each request must start where the one before it ended, so a gap, an overlap or a
        // repeated piece fails here.
        for (const auto& [Position, Size] : Calls) {
            EXPECT_EQ(Position, Next);
            Next += Size;
        }
        EXPECT_EQ(Next, static_cast<int64_t>(Data.size()));
        EXPECT_EQ(Client.Size("a #1.bin"), static_cast<int64_t>(Data.size()));
        // -1 marks a missing file and keeps it apart from an empty one, whose size is 0.
        EXPECT_EQ(Client.Size("missing.bin"), -1);

        // Appending continues at the server's size.
        const std::string Head = Data.substr(0, 4096);
        ASSERT_TRUE(Client.Put("b.bin", 4096, SourceOf(Head), false));
        Calls.clear();
        const std::string Whole = Data.substr(0, 10000);
        // With append set, the size given is what is still to be sent, 5904 bytes, while the
        // positions passed to the source count from the start of the file. The source must
        // therefore hold the whole content and not just the rest.
        ASSERT_TRUE(Client.Put(
            "b.bin", 10000 - 4096,
            [&](int64_t APosition, int64_t ASize, TBytes& ADest) {
                Calls.push_back({APosition, ASize});
                SourceOf(Whole)(APosition, ASize, ADest);
            },
            true));
        ASSERT_FALSE(Calls.empty());
        // The first request is for 4096, the size the server reports, and not for 0.
        EXPECT_EQ(Calls.front().first, 4096);
        EXPECT_EQ(ReadFile(FRoot / Folder / "b.bin"), Whole);
        EXPECT_NE(FServer->Log().find("APPE b.bin"), std::string::npos);
        // An empty upload makes an empty file without asking the source.
        Calls.clear();
        ASSERT_TRUE(Client.Put("empty", 0, SourceOf(Data, &Calls), false));
        EXPECT_TRUE(Calls.empty());
        EXPECT_TRUE(std::filesystem::exists(FRoot / Folder / "empty"));
        EXPECT_EQ(std::filesystem::file_size(FRoot / Folder / "empty"), 0u);

        ASSERT_TRUE(Client.MakeDir("sub"));
        TIdFTPListItems Items;
        ASSERT_TRUE(Client.List(Items)) << Client.LastError();
        // Collected by name, since the order of a listing is up to the server.
        std::map<std::string, TIdFTPListItem> ByName;
        for (const TIdFTPListItem& Item : Items)
            ByName[Item.FileName] = Item;
        // Checked before the lookups below, because the index operator of a map would silently add
        // an empty item for a missing name.
        ASSERT_EQ(ByName.count("a #1.bin"), 1u);
        EXPECT_EQ(ByName["a #1.bin"].Size, static_cast<int64_t>(Data.size()));
        EXPECT_FALSE(ByName["a #1.bin"].Directory);
        EXPECT_TRUE(ByName["sub"].Directory);
        std::vector<std::string> Names;
        ASSERT_TRUE(Client.ListNames(Names));
        // Sorted for the same reason, so that the list can be compared as a whole.
        std::sort(Names.begin(), Names.end());
        EXPECT_EQ(Names, (std::vector<std::string>{"a #1.bin", "b.bin", "empty", "sub"}));

        ASSERT_TRUE(Client.Rename("b.bin", "c.bin"));
        EXPECT_TRUE(std::filesystem::exists(FRoot / Folder / "c.bin"));
        // The file has just lost this name, so a second rename must fail.
        EXPECT_FALSE(Client.Rename("b.bin", "d.bin"));
        ASSERT_TRUE(Client.Delete("c.bin"));
        EXPECT_FALSE(std::filesystem::exists(FRoot / Folder / "c.bin"));
        EXPECT_FALSE(Client.Delete("c.bin"));
        ASSERT_TRUE(Client.RemoveDir("sub"));
        EXPECT_FALSE(std::filesystem::exists(FRoot / Folder / "sub"));
        // A name that would smuggle a second command is refused before anything is sent.
        EXPECT_FALSE(Client.Delete("x\r\nDELE a #1.bin"));
        EXPECT_FALSE(Client.MakeDir("a/b"));
        // FTP commands are lines. Had the line break in the name reached the server, the rest
        // would have run as a command of its own and deleted this file.
        EXPECT_TRUE(std::filesystem::exists(FRoot / Folder / "a #1.bin"));

        ASSERT_TRUE(Client.ChangeDirUp());
        EXPECT_EQ(Client.RetrieveCurrentDir(), "/");
        Client.Disconnect();
        EXPECT_FALSE(Client.Connected());
    }
    // Only the active round sends EPRT; the 1 in it stands for IPv4, followed by the client's own
    // address.
    EXPECT_NE(FServer->Log().find("EPRT |1|127.0.0.1|"), std::string::npos);
    // One question per server and run.
    EXPECT_EQ(FClearTextAsked, 1);
}

// A ranged read sends REST and delivers exactly the bytes asked, as curl's own ranged read does.
TEST_F(TFTPClientTest, RangedGetReadsTheBytesAsked)
{
    NEED_PYFTPDLIB();
    VELMORA_NEED_TOOL("curl");
    const std::string Data = RandomBytes(9000, 3);
    WriteFile(FRoot / "r.bin", Data);
    ASSERT_TRUE(StartPyftpd());
    TIdFTP Client;
    Prepare(Client);
    ASSERT_TRUE(Client.Connect());
    struct TCase
    {
        int64_t Offset;
        int64_t Size;
        size_t ExpectedLength;
    };
    // 8800 plus 512 would go past the end, so only the last 200 of the 9000 bytes come. A size of
    // -1 means up to the end: from 4096 that is 4904 bytes.
    const TCase Cases[] = {{1024, 512, 512}, {0, 100, 100}, {8800, 512, 200}, {0, -1, 9000}, {4096, -1, 4904}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Offset) + "+" + std::to_string(Case.Size));
        TBytes Bytes;
        Client.Get("r.bin", Bytes, Case.Offset, Case.Size);
        // The length is checked first, so a short or long read is reported as such before the
        // content is compared.
        ASSERT_EQ(Bytes.size(), Case.ExpectedLength);
        EXPECT_EQ(std::string(Bytes.begin(), Bytes.end()), Data.substr(Case.Offset, Case.ExpectedLength));
    }
    // REST carries the start offset, which shows that the server skipped the first 1024 bytes and
    // the client did not load them only to drop them.
    EXPECT_NE(FServer->Log().find("REST 1024"), std::string::npos);
    std::string CurlOutput;
    // The range given to curl includes both ends, so 1024-1535 is 512 bytes, the same as the first
    // case above.
    ASSERT_EQ(RunCommand("curl -s -r 1024-1535 ftp://u:p@127.0.0.1:" + std::to_string(FServer->Port()) + "/r.bin",
                         &CurlOutput),
              0);
    EXPECT_EQ(CurlOutput, Data.substr(1024, 512));
    TBytes Missing;
    Client.Get("missing.bin", Missing, 0, 512);
    // A failed read leaves the buffer empty, which is the only sign of failure that the test looks
    // at.
    EXPECT_TRUE(Missing.empty());
    // The connection is still usable after an early close.
    EXPECT_EQ(Client.Size("r.bin"), 9000);
}

// A source that runs dry fails the upload; one that hands over more than asked sends only the size.
TEST_F(TFTPClientTest, SourcesThatDeliverTooLittleOrTooMuch)
{
    NEED_PYFTPDLIB();
    ASSERT_TRUE(StartPyftpd());
    TIdFTP Client;
    Prepare(Client);
    ASSERT_TRUE(Client.Connect());
    const std::string Data = RandomBytes(5000, 11);
    const std::string Short = Data.substr(0, 3000);
    // 5000 bytes are promised and the source has 3000. The upload has to report failure, or a cut
    // file would pass for a complete one.
    EXPECT_FALSE(Client.Put("short.bin", 5000, SourceOf(Short), false));
    EXPECT_FALSE(Client.LastError().empty());
    // Far longer than the 5000 bytes to send, so the surplus is really delivered and not cut off
    // by the end of the data.
    const std::string Long = RandomBytes(2 * 1024 * 1024 + 5000, 12);
    // A request for 5000 bytes is answered with 9096. Only the promised 5000 may reach the file.
    ASSERT_TRUE(Client.Put("cut.bin", 5000, SourceOf(Long, nullptr, 4096), false));
    EXPECT_EQ(ReadFile(FRoot / "cut.bin"), Long.substr(0, 5000));
    // An empty name fails with a message of the client's own.
    EXPECT_FALSE(Client.Put("", 10, SourceOf(Data), false));
    EXPECT_EQ(Client.LastError(), "The destination filename can not be empty");
}

// A PASV reply that names another host: the data connection still goes to the server, and nothing
// reaches the address named.
TEST_F(TFTPClientTest, PassiveAddressOfTheReplyIsIgnored)
{
    NEED_PYFTPDLIB();
    const uint16_t DataPort = FreeLoopbackPort();
    TRecordingListener Listener("127.0.0.2", DataPort);
    ASSERT_TRUE(Listener.Listening());
    WriteFile(FRoot / "ok.txt", "fine");
    // EPSV has to be off, because its reply holds only a port; just the older PASV reply carries
    // an address that could mislead the client.
    ASSERT_TRUE(StartPyftpd({"--masq", "127.0.0.2", "--no-epsv", "--pasv-port", std::to_string(DataPort)}));
    TIdFTP Client;
    Prepare(Client);
    ASSERT_TRUE(Client.Connect());
    TIdFTPListItems Items;
    ASSERT_TRUE(Client.List(Items)) << Client.LastError();
    ASSERT_EQ(Items.size(), 1u);
    EXPECT_EQ(Items[0].FileName, "ok.txt");
    // Proves that the server did name the other address. Without it the next check could pass
    // although the case never arose.
    EXPECT_NE(FServer->Log().find("227 Entering passive mode (127,0,0,2"), std::string::npos);
    EXPECT_FALSE(Listener.Connected());
}

// Without TLS on offer the user is asked before the login goes out; refusing sends no password.
TEST_F(TFTPClientTest, ClearTextLoginOnlyAfterTheWarning)
{
    NEED_PYFTPDLIB();
    ASSERT_TRUE(StartPyftpd());
    {
        TIdFTP Client;
        Prepare(Client);
        // Set after Prepare but read by the callback at the time of the question, so it still
        // takes effect.
        FAcceptClearText = false;
        Client.Host = "127.0.0.1";
        // (A server key of its own, so that no earlier answer of this run counts.)
        Client.Port = FServer->Port();
        EXPECT_FALSE(Client.Connect());
        EXPECT_EQ(FClearTextAsked, 1);
        const std::string Log = FServer->Log();
        // TLS was tried first; the question comes only once the server has turned it down.
        EXPECT_NE(Log.find("AUTH TLS"), std::string::npos);
        EXPECT_EQ(Log.find("PASS"), std::string::npos);
        // Not even the user name goes out after a refusal.
        EXPECT_EQ(Log.find("USER"), std::string::npos);
    }
    TIdFTP Client;
    Prepare(Client);
    FAcceptClearText = true;
    ASSERT_TRUE(Client.Connect());
    // A refusal is not remembered: the second client for the same server asks again.
    EXPECT_EQ(FClearTextAsked, 2);
    // The log kept by the callback shows that no password had been sent when the question was put;
    // the live log below has it afterwards.
    EXPECT_EQ(FLogWhenAsked.find("PASS"), std::string::npos);
    EXPECT_NE(FServer->Log().find("PASS"), std::string::npos);
}

// FTPS: AUTH TLS before the login, protected data, and a certificate for another name refused.
TEST_F(TFTPClientTest, TlsFirstWithTheCertificateChecked)
{
    NEED_PROFTPD();
    VELMORA_NEED_TOOL("openssl");
    const std::filesystem::path Good = FWork.Path() / "good";
    const std::filesystem::path Other = FWork.Path() / "other";
    std::filesystem::create_directories(Good);
    std::filesystem::create_directories(Other);
    // This certificate is for the address the client connects to, the next one for a name that
    // does not match it.
    ASSERT_TRUE(MakeCertificate(Good, "127.0.0.1", "IP:127.0.0.1"));
    ASSERT_TRUE(MakeCertificate(Other, "other.example", "DNS:other.example"));
    const std::string Data = RandomBytes(300000, 5);
    {
        ASSERT_TRUE(StartProftpd({"--tls", (Good / "cert.pem").string(), (Good / "key.pem").string()}));
        TIdFTP Client;
        Prepare(Client);
        // The server's certificate itself is given as the CA file, so the check does not depend on
        // the certificates installed on the machine.
        Client.CAFile = (Good / "cert.pem").string();
        ASSERT_TRUE(Client.Connect()) << Client.LastError();
        EXPECT_FALSE(Client.ClearText());
        // The login is encrypted, so there is nothing to ask the user.
        EXPECT_EQ(FClearTextAsked, 0);
        // proftpd shows full paths here, so the test has to change to the root folder first.
        ASSERT_TRUE(Client.ChangeDir(FRoot.string()));
        ASSERT_TRUE(Client.Put("s.bin", static_cast<int64_t>(Data.size()), SourceOf(Data), false))
            << Client.LastError();
        EXPECT_EQ(ReadFile(FRoot / "s.bin"), Data);
        TBytes Range;
        Client.Get("s.bin", Range, 1024, 512);
        EXPECT_EQ(std::string(Range.begin(), Range.end()), Data.substr(1024, 512));
        Client.Disconnect();
        const std::string Log = FServer->Log();
        // Offsets in the log stand for order in time. 234 is the reply that accepts AUTH TLS, and
        // the login lines must come after it.
        const size_t Auth = Log.find("AUTH TLS -> 234");
        ASSERT_NE(Auth, std::string::npos) << Log;
        EXPECT_NE(Log.find("PROT P -> 200"), std::string::npos);
        EXPECT_NE(Log.find("REST 1024 -> 350"), std::string::npos);
        EXPECT_GT(Log.find("USER u"), Auth);
        EXPECT_GT(Log.find("PASS"), Auth);
        // Ends the first server before the second one is started.
        FServer.reset();
    }
    // (A folder of its own, so that its log holds only this server's session.)
    std::string Error;
    FServer = TFTPTestServer::StartProftpd(
        Other, FRoot, {"--tls", (Other / "cert.pem").string(), (Other / "key.pem").string()}, Error);
    ASSERT_TRUE(FServer) << Error;
    TIdFTP Client;
    Prepare(Client);
    // The second certificate is trusted as well, so that only the wrong name in it can make the
    // connection fail.
    Client.CAFile = (Other / "cert.pem").string();
    EXPECT_FALSE(Client.Connect());
    EXPECT_NE(Client.LastError().find("certificate"), std::string::npos) << Client.LastError();
    // A failed certificate check ends the connection; it must not turn into an offer to log in
    // without TLS.
    EXPECT_EQ(FClearTextAsked, 0);
    EXPECT_EQ(FServer->Log().find("PASS"), std::string::npos);
}

// The classic proxy: with a proxy user (USER user@host:port sent after the proxy's login) and
// without one (the login's user names the server).
TEST_F(TFTPClientTest, ClassicProxyBothWays)
{
    NEED_PYFTPDLIB();
    NEED_PROFTPD();
    // The folder of the server behind the proxy. Files that arrive here have really been passed
    // on, as the proxy's own root is a different folder.
    const std::filesystem::path Behind = FWork.Path() / "behind";
    std::filesystem::create_directories(Behind);
    std::string Error;
    auto Server = TFTPTestServer::StartPyftpd(FWork.Path(), Behind, {}, Error);
    ASSERT_TRUE(Server) << Error;
    for (const bool WithProxyUser : {true, false}) {
        SCOPED_TRACE(WithProxyUser ? "proxy user" : "user@host");
        const std::filesystem::path ProxyWork = FWork.Path() / (WithProxyUser ? "proxy1" : "proxy2");
        std::filesystem::create_directories(ProxyWork / "root");
        auto Proxy = TFTPTestServer::StartProftpd(
            ProxyWork, ProxyWork / "root", {"--proxy", WithProxyUser ? "proxyuser,user@host" : "user@host"}, Error);
        ASSERT_TRUE(Proxy) << Error;
        TIdFTP Client;
        // Set up by hand, because Prepare takes its port from FServer, which this test leaves
        // empty. Host and Port name the final server; the address that is dialled comes from the
        // proxy fields.
        Client.Host = "127.0.0.1";
        Client.Port = Server->Port();
        Client.Username = "u";
        Client.Password = "p";
        Client.ProxyType = fpcmTransparent;
        Client.ProxyHost = "127.0.0.1";
        Client.ProxyPort = Proxy->Port();
        // Without a proxy user there is no login of the proxy's own, and the server's address
        // travels within the user name.
        if (WithProxyUser) {
            Client.ProxyUsername = "pu";
            Client.ProxyPassword = "pp";
        }
        Client.OnConfirmClearText = [](const std::string&) { return true; };
        ASSERT_TRUE(Client.Connect()) << Client.LastError();
        // Both rounds write to the same server, so each needs a name of its own.
        const std::string Name = WithProxyUser ? "via1.bin" : "via2.bin";
        const std::string Data = RandomBytes(70000, WithProxyUser ? 1 : 2);
        ASSERT_TRUE(Client.Put(Name, static_cast<int64_t>(Data.size()), SourceOf(Data), false)) << Client.LastError();
        EXPECT_EQ(ReadFile(Behind / Name), Data);
        std::vector<std::string> Names;
        ASSERT_TRUE(Client.ListNames(Names)) << Client.LastError();
        EXPECT_NE(std::find(Names.begin(), Names.end(), Name), Names.end());
    }
    const std::string Log = Server->Log();
    // The server behind saw the plain user name: the proxy had removed the host part before it
    // logged in.
    EXPECT_NE(Log.find("USER 'u' logged in"), std::string::npos);
}

// A session killed during a throttled upload: the upload fails, the server keeps fewer bytes than
// libcurl counted as sent, and appending from the server's size completes the file.
TEST_F(TFTPClientTest, DroppedUploadFailsAndResumesFromTheServersSize)
{
    NEED_PROFTPD();
    // Slowed down so that the session can be killed while the file is still growing.
    ASSERT_TRUE(StartProftpd({"--rate", "256"}));
    const std::string Data = RandomBytes(1000000, 9);
    TIdFTP Client;
    Prepare(Client);
    ASSERT_TRUE(Client.Connect());
    ASSERT_TRUE(Client.ChangeDir(FRoot.string()));
    // Once some data has arrived, the session goes.
    std::atomic<bool> Killed{false};
    // Put blocks until the transfer ends, so the kill has to come from a second thread, which
    // looks every 10 ms for at most a minute.
    std::thread Killer([&] {
        for (int I = 0; I < 6000 && !Killed; ++I) {
            std::error_code Code;
            // Code must be tested too: for a file that does not exist yet, file_size returns its
            // largest value, which would count as more than 100000.
            if (std::filesystem::file_size(FRoot / "g.bin", Code) > 100000 && !Code) {
                // The children are the sessions. The main process stays alive, so the client below
                // can connect to the same port.
                for (pid_t Child : FServer->Children())
                    kill(Child, SIGKILL);
                Killed = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const bool Done = Client.Put("g.bin", static_cast<int64_t>(Data.size()), SourceOf(Data), false);
    // The result of Put is checked only after the join, so that no failed ASSERT can leave while
    // the thread is still joinable.
    Killer.join();
    EXPECT_FALSE(Done);
    ASSERT_TRUE(Killed);
    const int64_t Stored = static_cast<int64_t>(std::filesystem::file_size(FRoot / "g.bin"));
    EXPECT_LT(Stored, static_cast<int64_t>(Data.size()));
    // The stored bytes must be an exact beginning of the data; appending completes a file
    // correctly only in that case.
    EXPECT_EQ(ReadFile(FRoot / "g.bin"), Data.substr(0, Stored));
    TIdFTP Again;
    Prepare(Again);
    ASSERT_TRUE(Again.Connect());
    ASSERT_TRUE(Again.ChangeDir(FRoot.string()));
    // A new session reports the same size that is on the disk, and this is the point where the
    // append starts.
    EXPECT_EQ(Again.Size("g.bin"), Stored);
    // The rest is counted from the server's size: with 150000 bytes stored, 850000 are sent, read
    // from position 150000 of the full data.
    ASSERT_TRUE(Again.Put("g.bin", static_cast<int64_t>(Data.size()) - Stored, SourceOf(Data), true));
    EXPECT_EQ(ReadFile(FRoot / "g.bin"), Data);
}
