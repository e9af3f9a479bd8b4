// The FTP client over libcurl.
#include "uFTP.h"

#include "e_uGlobals.h"
#include "uFunctions.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

// Pieces asked of an upload's data source, the most read ahead of the sender, and libcurl's upload
// buffer.
constexpr int64_t cUploadPiece = 1024 * 1024;
// The level is checked before a piece is read, so the buffer can pass this mark by less than one
// piece: a little under 4 MiB waiting still lets another 1 MiB in.
constexpr int64_t cUploadReadAhead = 4 * 1024 * 1024;
// 2 MiB is the largest upload buffer libcurl accepts.
constexpr long cUploadBufferSize = 2 * 1024 * 1024;
// In seconds, like the response timeout below; only the accept timeout is in milliseconds, as its
// libcurl option wants it.
constexpr long cConnectTimeout = 30;
constexpr long cResponseTimeout = 60;
constexpr long cAcceptTimeoutMs = 30000;
// A transfer that moves less than a byte a second for this long has stalled.
constexpr long cStallTime = 120;

// Servers whose users accepted a login without TLS, by "host:port" (one question per server and run).
std::set<std::string> GClearTextAccepted;

// Sets libcurl up once per process, before the first handle is made. A static local is initialised
// by one thread while others wait, so clients may be created on several threads.
void InitCurl()
{
    static const bool Done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)Done;
}

// True if the text holds a byte below 0x20 or the byte 0x7F. FTP commands end at a line break, so
// a CR or LF inside a name or password would cut the command short and send the rest as another
// one.
bool HasControlCharacters(const std::string& AText)
{
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, below 0x20, and
    // names with accented letters would be refused.
    return std::any_of(AText.begin(), AText.end(),
                       [](char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7F; });
}

// Removes blanks and tabs at both ends and leaves line breaks alone. Text of nothing but blanks
// gives an empty string.
std::string Trimmed(const std::string& AText)
{
    const size_t First = AText.find_first_not_of(" \t");
    if (First == std::string::npos)
        return {};
    const size_t Last = AText.find_last_not_of(" \t");
    return AText.substr(First, Last - First + 1);
}

// Splits at runs of blanks and tabs and notes where each word starts. The listing parsers need the
// starts to take a file name from the line itself, since joining the words again would lose double
// blanks as in "my  file.txt". AStarts is added to, not cleared, so callers pass it empty.
std::vector<std::string> Words(const std::string& ALine, std::vector<size_t>& AStarts)
{
    std::vector<std::string> Result;
    size_t I = 0;
    while (I < ALine.size()) {
        while (I < ALine.size() && (ALine[I] == ' ' || ALine[I] == '\t'))
            ++I;
        if (I >= ALine.size())
            break;
        const size_t Start = I;
        while (I < ALine.size() && ALine[I] != ' ' && ALine[I] != '\t')
            ++I;
        Result.push_back(ALine.substr(Start, I - Start));
        AStarts.push_back(Start);
    }
    return Result;
}

// Accepts digits only, without sign or blanks. Up to 18 digits fit into 64 bits, so stoll can't
// overflow and throw. AValue stays as it was when the text is refused.
bool ToInt64(const std::string& AText, int64_t& AValue)
{
    if (AText.empty() || AText.size() > 18 || !std::all_of(AText.begin(), AText.end(), ::isdigit))
        return false;
    AValue = std::stoll(AText);
    return true;
}

// Gives 1 to 12 for a three-letter English month in any letter case, and 0 for other text.
// ParseUnixLine uses that 0 to tell that a word isn't the month it looks for.
int32_t MonthOf(const std::string& AText)
{
    static const char* const cMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    if (AText.size() != 3)
        return 0;
    std::string Lower = AText;
    std::transform(Lower.begin(), Lower.end(), Lower.begin(), ::tolower);
    for (int32_t I = 0; I < 12; ++I)
        if (Lower == cMonths[I])
            return I + 1;
    return 0;
}

// "12:34" into hours and minutes.
bool ParseClock(const std::string& AText, int32_t& AHour, int32_t& AMinute)
{
    const size_t Colon = AText.find(':');
    int64_t Hour = 0;
    int64_t Minute = 0;
    // Only two characters after the colon are read, so "03:45PM" gives 3 and 45, and the DOS
    // parser deals with the suffix itself. The results are written only when both numbers are in
    // range.
    if (Colon == std::string::npos || !ToInt64(AText.substr(0, Colon), Hour) ||
        !ToInt64(AText.substr(Colon + 1, 2), Minute) || Hour > 23 || Minute > 59)
        return false;
    AHour = static_cast<int32_t>(Hour);
    AMinute = static_cast<int32_t>(Minute);
    return true;
}

// The year is taken in UTC; tm_year counts from 1900.
int32_t YearOf(TDateTime ADateTime)
{
    const time_t Seconds = static_cast<time_t>(DateTimeToUnixTime(ADateTime));
    tm Parts{};
    gmtime_r(&Seconds, &Parts);
    return Parts.tm_year + 1900;
}

// Reads a line in the style of "ls -l". The number of columns before the size differs between
// servers, so the month is searched for and the other fields are read relative to it. In
// "-rw-r--r-- 1 ann staff 1234 Jan 5 12:34 a b.txt" the month is word 5, the size word 4, the day
// word 6, the time word 7, and the name runs from word 8 to the end of the line.
bool ParseUnixLine(const std::string& ALine, TDateTime ANow, TIdFTPListItem& AItem)
{
    std::vector<size_t> Starts;
    const std::vector<std::string> Parts = Words(ALine, Starts);
    // The first word must be a mode of at least ten characters that starts with a known type
    // letter. This drops lines such as "total 12".
    if (Parts.size() < 6 || Parts[0].size() < 10 || std::string("-dlcbps").find(Parts[0][0]) == std::string::npos)
        return false;
    // The month names the date; the size before it, day and time (or year) after it, the name last.
    for (size_t M = 2; M + 3 < Parts.size(); ++M) {
        const int32_t Month = MonthOf(Parts[M]);
        int64_t Size = 0;
        int64_t Day = 0;
        // An owner or group may be called "may" or "jan". The word counts as the month only with a
        // number before it and a day from 1 to 31 after it; otherwise the search goes on to the
        // right.
        if (Month == 0 || !ToInt64(Parts[M - 1], Size) || !ToInt64(Parts[M + 1], Day) || Day < 1 || Day > 31)
            continue;
        int32_t Hour = 0;
        int32_t Minute = 0;
        int64_t Year = 0;
        bool WithClock = ParseClock(Parts[M + 2], Hour, Minute);
        // The word after the day is either a time or a year of four digits. With neither, this
        // wasn't the date after all.
        if (!WithClock && (!ToInt64(Parts[M + 2], Year) || Year < 1900 || Year > 9999))
            continue;
        // Cut from the line by position, so blanks inside the name survive.
        std::string Name = ALine.substr(Starts[M + 3]);
        while (!Name.empty() && (Name.back() == '\r' || Name.back() == '\n'))
            Name.pop_back();
        AItem = {};
        AItem.Directory = Parts[0][0] == 'd';
        AItem.Link = Parts[0][0] == 'l';
        if (AItem.Link) {
            // A link is listed as "name -> target"; only the part before the arrow is the name on
            // the server.
            const size_t Arrow = Name.find(" -> ");
            if (Arrow != std::string::npos)
                Name.resize(Arrow);
        }
        AItem.FileName = Name;
        AItem.Size = Size;
        TDateTime Date = 0;
        if (WithClock) {
            // The line gives no year, so the current one is tried first. If today is 10 January
            // 2025, "Dec 28 10:00" first becomes 28 December 2025, which lies ahead, and then 28
            // December 2024. The one day of slack keeps a file just written on a server whose
            // clock runs ahead from being put a year back.
            Year = YearOf(ANow);
            Date = EncodeDateTime(static_cast<int32_t>(Year), Month, static_cast<int32_t>(Day), Hour, Minute);
            // A date with a time of day lies within the last half year: a later one is last year's.
            if (Date > ANow + 1)
                Date = EncodeDateTime(static_cast<int32_t>(Year - 1), Month, static_cast<int32_t>(Day), Hour, Minute);
        } else {
            Date = EncodeDateTime(static_cast<int32_t>(Year), Month, static_cast<int32_t>(Day));
        }
        AItem.ModifiedDate = Date > 0 ? ToLocalTime(Date) : 0;
        return !Name.empty();
    }
    return false;
}

// Reads the listing style of Windows servers: date as month-day-year, time, "<DIR>" or a size,
// then the name. "01-15-24 03:45PM <DIR> My Files" gives a folder "My Files" of 15 January 2024,
// 15:45. The name again runs from its start to the end of the line.
bool ParseDosLine(const std::string& ALine, TIdFTPListItem& AItem)
{
    std::vector<size_t> Starts;
    const std::vector<std::string> Parts = Words(ALine, Starts);
    if (Parts.size() < 4)
        return false;
    const std::string& DateText = Parts[0];
    const size_t Dash1 = DateText.find('-');
    const size_t Dash2 = DateText.find('-', Dash1 == std::string::npos ? 0 : Dash1 + 1);
    int64_t Month = 0;
    int64_t Day = 0;
    int64_t Year = 0;
    if (Dash1 == std::string::npos || Dash2 == std::string::npos || !ToInt64(DateText.substr(0, Dash1), Month) ||
        !ToInt64(DateText.substr(Dash1 + 1, Dash2 - Dash1 - 1), Day) || !ToInt64(DateText.substr(Dash2 + 1), Year) ||
        Month < 1 || Month > 12 || Day < 1 || Day > 31)
        return false;
    // Two-digit years below 70 belong to this century, the others to the last: 24 becomes 2024 and
    // 98 becomes 1998. A four-digit year is kept.
    if (Year < 100)
        Year += Year < 70 ? 2000 : 1900;
    std::string Clock = Parts[1];
    int32_t Hour = 0;
    int32_t Minute = 0;
    if (!ParseClock(Clock, Hour, Minute))
        return false;
    std::string Suffix = Clock.size() >= 2 ? Clock.substr(Clock.size() - 2) : "";
    std::transform(Suffix.begin(), Suffix.end(), Suffix.begin(), ::toupper);
    // Twelve is the special hour of this clock: 12:05AM is 0:05 and 12:05PM stays 12:05, while
    // 03:45PM becomes 15:45. Without a suffix the hour is taken as it stands.
    if (Suffix == "PM" && Hour < 12)
        Hour += 12;
    else if (Suffix == "AM" && Hour == 12)
        Hour = 0;
    AItem = {};
    int64_t Size = 0;
    if (Parts[2] == "<DIR>")
        AItem.Directory = true;
    else if (ToInt64(Parts[2], Size))
        AItem.Size = Size;
    else
        return false;
    std::string Name = ALine.substr(Starts[3]);
    while (!Name.empty() && (Name.back() == '\r' || Name.back() == '\n'))
        Name.pop_back();
    AItem.FileName = Name;
    const TDateTime Date = EncodeDateTime(static_cast<int32_t>(Year), static_cast<int32_t>(Month),
                                          static_cast<int32_t>(Day), Hour, Minute);
    AItem.ModifiedDate = Date > 0 ? ToLocalTime(Date) : 0;
    return !Name.empty();
}

// The path of a "257" reply: the text between its first quote and the closing one, doubled quotes
// standing for one.
bool PathOfReply(const std::string& AReply, std::string& APath)
{
    // For the reply 257 "/a ""b""" the path is /a "b". Without a closing quote the result is false
    // and APath keeps its value, so callers can run through all replies and keep the last path
    // found.
    const size_t Open = AReply.find('"');
    if (AReply.compare(0, 3, "257") != 0 || Open == std::string::npos)
        return false;
    std::string Path;
    for (size_t I = Open + 1; I < AReply.size(); ++I) {
        if (AReply[I] == '"') {
            if (I + 1 < AReply.size() && AReply[I + 1] == '"') {
                Path += '"';
                ++I;
                continue;
            }
            APath = Path;
            return true;
        }
        Path += AReply[I];
    }
    return false;
}

// Tells the results after which the control connection counts as gone from those that concern a
// single command or file, such as a refused name. Perform reports the client as disconnected only
// for the first kind.
bool ConnectionLost(CURLcode ACode)
{
    switch (ACode) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_FTP_WEIRD_SERVER_REPLY:
        return true;
    default:
        return false;
    }
}

} // namespace

// Tries both listing styles. They can't be confused, since the Unix one needs a mode word in front
// and the DOS one a date in digits. An exception while a line is read only makes that line
// unreadable, so the rest of the listing still comes through.
bool ParseListLine(const std::string& ALine, TDateTime ANow, TIdFTPListItem& AItem)
{
    try {
        return ParseUnixLine(ALine, ANow, AItem) || ParseDosLine(ALine, AItem);
    } catch (...) {
        return false;
    }
}

// Splits "host:port" at the first colon. "ftp.example:2121" gives port 2121, and "ftp.example"
// gives the default port. If the text after the colon isn't an integer, the whole text is the
// host: "::1" therefore stays in one piece and gets the default port.
void ParseHostPort(const std::string& AText, uint16_t ADefaultPort, std::string& AHost, uint16_t& APort)
{
    const size_t Colon = AText.find(':');
    if (Colon != std::string::npos) {
        const std::string Rest = AText.substr(Colon + 1);
        // An integer as StrToInt takes it: optional blanks and sign, then digits only.
        const std::string Number = Trimmed(Rest);
        size_t Digits = Number.empty() || (Number[0] != '-' && Number[0] != '+') ? 0 : 1;
        // At most ten digits may follow the sign, which keeps stoll within its range.
        const bool IsInteger =
            Number.size() > Digits && Number.size() - Digits <= 10 &&
            std::all_of(Number.begin() + static_cast<std::ptrdiff_t>(Digits), Number.end(), ::isdigit);
        if (IsInteger) {
            AHost = Trimmed(AText.substr(0, Colon));
            // Only the low 16 bits are kept, so 70000 becomes 4464 and -1 becomes 65535.
            APort = static_cast<uint16_t>(std::stoll(Number) & 0xFFFF);
            return;
        }
    }
    AHost = Trimmed(AText);
    APort = ADefaultPort;
}

// What the caller's thread and the worker that runs libcurl share during one perform. The
// callbacks reach it through their user pointer. The upload pipe, WorkerDone and Result are
// guarded by Lock while the worker runs; the replies and the received data are filled by the
// worker and read by the caller after the join.
struct TIdFTP::TState
{
    CURL* Handle = nullptr;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    // libcurl keeps only a pointer to this list, so it has to live as long as a perform may use
    // it. It is freed when the next perform builds its own list, or in the destructor.
    curl_slist* Quote = nullptr;
    // The replies of the running perform, and the output of a listing or ranged download.
    std::vector<std::string> Replies;
    std::string Text;
    // Where received data goes: to DestFile if it is not negative, else to Dest if it is set, else
    // to Text. Listings therefore reset both before they start.
    TBytes* Dest = nullptr;
    // Bytes that Dest may still take; a negative value means no limit.
    int64_t DestLimit = -1;
    int DestFile = -1;
    bool WriteFailed = false;
    // The upload's pipe from the data source (caller's thread) to libcurl (worker).
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<TBytes> Pieces;
    // Bytes of the front piece already handed to libcurl. Buffered is the sum of all piece sizes
    // less this number.
    size_t FrontUsed = 0;
    int64_t Buffered = 0;
    // No more pieces will come. Together with an empty buffer it marks the end of the data, and
    // SourceShort tells whether that end came too early.
    bool SourceDone = false;
    bool SourceShort = false;
    bool WorkerDone = false;
    // Points to the client's own FAborted, so a stop requested on the object is seen by the
    // callbacks at once.
    std::atomic<bool>* Aborted = nullptr;
    bool RefusedPeer = false;
    CURLcode Result = CURLE_OK;
};

namespace {

// Collects the server's replies one line at a time, without line ends. Command, Connect and
// ChangeDir read them later. The full length has to be returned, as libcurl takes another number
// for a failure.
size_t HeaderCallback(char* AData, size_t ASize, size_t ACount, void* AUser)
{
    auto* State = static_cast<TIdFTP::TState*>(AUser);
    std::string Line(AData, ASize * ACount);
    while (!Line.empty() && (Line.back() == '\r' || Line.back() == '\n'))
        Line.pop_back();
    State->Replies.push_back(Line);
    return ASize * ACount;
}

size_t WriteCallback(char* AData, size_t ASize, size_t ACount, void* AUser)
{
    auto* State = static_cast<TIdFTP::TState*>(AUser);
    const size_t Length = ASize * ACount;
    if (State->DestFile >= 0) {
        size_t Done = 0;
        // write may take only part of the data, so the rest is offered again. Returning 0 on
        // failure makes libcurl end the transfer with a write error.
        while (Done < Length) {
            const ssize_t Written = write(State->DestFile, AData + Done, Length - Done);
            if (Written <= 0) {
                State->WriteFailed = true;
                return 0;
            }
            Done += static_cast<size_t>(Written);
        }
        return Length;
    }
    if (State->Dest != nullptr) {
        size_t Take = Length;
        // Bytes beyond the limit are dropped but still reported as taken. With 100 wanted and 160
        // received, 100 are stored and 160 returned; returning 100 would end the transfer as an
        // error.
        if (State->DestLimit >= 0)
            Take = std::min<size_t>(Take, static_cast<size_t>(State->DestLimit));
        State->Dest->insert(State->Dest->end(), AData, AData + Take);
        if (State->DestLimit >= 0)
            State->DestLimit -= static_cast<int64_t>(Take);
        return Length;
    }
    State->Text.append(AData, Length);
    return Length;
}

// Hands libcurl the next bytes of an upload, on the worker's thread, and waits while the caller's
// side has none ready. Returning 0 means the end of the file here, so it may be returned only once
// the source is really finished.
size_t ReadCallback(char* ABuffer, size_t ASize, size_t ACount, void* AUser)
{
    auto* State = static_cast<TIdFTP::TState*>(AUser);
    const size_t Room = ASize * ACount;
    std::unique_lock<std::mutex> Guard(State->Lock);
    // The wait is limited to 20 ms because a stop may be set without a notification; the loop then
    // looks at the flag again.
    while (State->Buffered == 0 && !State->SourceDone && !State->Aborted->load())
        State->Changed.wait_for(Guard, std::chrono::milliseconds(20));
    if (State->Aborted->load())
        return CURL_READFUNC_ABORT;
    // When the source ended early the transfer is aborted. Returning 0 would let the server keep
    // the part as a complete file.
    if (State->Buffered == 0)
        return State->SourceShort ? CURL_READFUNC_ABORT : 0;
    size_t Done = 0;
    // One call may use several pieces, or only part of one. With 1 MiB pieces and room for 1.5
    // MiB, it takes the first piece and half of the second, and FrontUsed is left at 512 KiB.
    while (Done < Room && !State->Pieces.empty()) {
        TBytes& Front = State->Pieces.front();
        const size_t Take = std::min(Room - Done, Front.size() - State->FrontUsed);
        std::memcpy(ABuffer + Done, Front.data() + State->FrontUsed, Take);
        Done += Take;
        State->FrontUsed += Take;
        if (State->FrontUsed == Front.size()) {
            State->Pieces.pop_front();
            State->FrontUsed = 0;
        }
    }
    State->Buffered -= static_cast<int64_t>(Done);
    // There is room again, so the caller's loop may read the next piece without waiting out its 20
    // ms.
    State->Changed.notify_all();
    return Done;
}

// A result other than 0 makes libcurl end the transfer. This is how a stop reaches listings and
// downloads, which don't go through ReadCallback.
int ProgressCallback(void* AUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* State = static_cast<TIdFTP::TState*>(AUser);
    return State->Aborted->load() ? 1 : 0;
}

// An active data connection is taken only from the host of the control connection.
int SocketOptionCallback(void* AUser, curl_socket_t ASocket, curlsocktype APurpose)
{
    auto* State = static_cast<TIdFTP::TState*>(AUser);
    // libcurl calls this for the sockets it opens itself as well; only one accepted from outside,
    // as in active mode, has a peer to compare.
    if (APurpose != CURLSOCKTYPE_ACCEPT)
        return CURL_SOCKOPT_OK;
    char* ControlPeer = nullptr;
    if (curl_easy_getinfo(State->Handle, CURLINFO_PRIMARY_IP, &ControlPeer) != CURLE_OK || ControlPeer == nullptr) {
        // Noted so that Perform can give the real reason instead of libcurl's general message
        // about the socket.
        State->RefusedPeer = true;
        return CURL_SOCKOPT_ERROR;
    }
    sockaddr_storage Address{};
    socklen_t Length = sizeof(Address);
    if (getpeername(ASocket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
        State->RefusedPeer = true;
        return CURL_SOCKOPT_ERROR;
    }
    char Peer[INET6_ADDRSTRLEN] = {};
    if (Address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&Address)->sin_addr, Peer, sizeof(Peer));
    else if (Address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&Address)->sin6_addr, Peer, sizeof(Peer));
    // Both addresses are compared as text. Peer stays empty for other address families, so these
    // are refused as well.
    if (std::strcmp(Peer, ControlPeer) != 0) {
        State->RefusedPeer = true;
        return CURL_SOCKOPT_ERROR;
    }
    return CURL_SOCKOPT_OK;
}

// Turns a server folder into the path part of a URL: "/a b/c" becomes "%2Fa%20b/c/". Without the
// %2F libcurl would take the path as relative to the login folder. The result ends in "/", which
// marks it as a folder and lets FileUrl add a name directly.
std::string EscapedPath(CURL* AHandle, const std::string& APath)
{
    // Each component escaped; the leading "/" as %2F, so that libcurl takes the path as absolute.
    std::string Result = "%2F";
    size_t Start = APath.empty() || APath[0] != '/' ? 0 : 1;
    while (Start < APath.size()) {
        size_t End = APath.find('/', Start);
        if (End == std::string::npos)
            End = APath.size();
        if (End > Start) {
            char* Part = curl_easy_escape(AHandle, APath.data() + Start, static_cast<int>(End - Start));
            if (Part != nullptr) {
                Result += Part;
                curl_free(Part);
            }
            Result += "/";
        }
        Start = End + 1;
    }
    // The root has no components, so its "/" is added here; "%2F" alone would be read as a file
    // name.
    if (Result == "%2F")
        Result += "/";
    return Result;
}

} // namespace

// The state keeps the address of FAborted, so it belongs to this one object. The handle has no
// options yet; Connect sets them through Setup.
TIdFTP::TIdFTP() : FState(new TState)
{
    InitCurl();
    FState->Aborted = &FAborted;
    FState->Handle = curl_easy_init();
}

TIdFTP::~TIdFTP()
{
    // The handle goes first, because it may still point to the quote list freed after it.
    if (FState->Handle != nullptr)
        curl_easy_cleanup(FState->Handle);
    if (FState->Quote != nullptr)
        curl_slist_free_all(FState->Quote);
    delete FState;
}

// Gives the address the control connection goes to. With a transparent proxy that is the proxy, on
// port 21 if none is set, and the real server is named only in the login. A bare IPv6 address gets
// brackets, since its colons would otherwise run into the port.
std::string TIdFTP::BaseUrl() const
{
    std::string UrlHost = Host;
    uint16_t UrlPort = Port;
    if (ProxyType == fpcmTransparent) {
        UrlHost = ProxyHost;
        UrlPort = ProxyPort == 0 ? 21 : ProxyPort;
    }
    if (UrlHost.find(':') != std::string::npos && UrlHost.front() != '[')
        UrlHost = "[" + UrlHost + "]";
    return "ftp://" + UrlHost + ":" + std::to_string(UrlPort) + "/";
}

// Makes a full server path out of a name and the current folder: "b" in "/a" becomes "/a/b", and a
// name that starts with "/" is kept. Commands are sent with full paths, so they don't depend on
// the folder libcurl last changed to.
std::string TIdFTP::Absolute(const std::string& AName) const
{
    if (!AName.empty() && AName[0] == '/')
        return AName;
    std::string Folder = FCurrentDir.empty() ? "/" : FCurrentDir;
    if (Folder.back() != '/')
        Folder += '/';
    return Folder + AName;
}

std::string TIdFTP::FolderUrl(const std::string& AFolder) const
{
    return BaseUrl() + EscapedPath(FState->Handle, AFolder.empty() ? "/" : AFolder);
}

// The folder's URL followed by the escaped name without a closing "/", which tells libcurl that
// the last part is a file.
std::string TIdFTP::FileUrl(const std::string& AName) const
{
    char* Name = curl_easy_escape(FState->Handle, AName.data(), static_cast<int>(AName.size()));
    std::string Result = FolderUrl(FCurrentDir) + (Name != nullptr ? Name : "");
    if (Name != nullptr)
        curl_free(Name);
    return Result;
}

// Takes only plain names within the current folder: not empty, without "/" and without control
// characters. On refusal it sets the error text, so callers just return.
bool TIdFTP::SafeName(const std::string& AName)
{
    if (AName.empty() || HasControlCharacters(AName) || AName.find('/') != std::string::npos) {
        FLastError = "The name \"" + AName + "\" cannot be used on the server.";
        return false;
    }
    return true;
}

// Puts all settings of a session on the handle. It has to run again after Disconnect, which makes
// a bare handle, and when the kind of encryption changes. What differs between single operations
// is set in Perform.
void TIdFTP::Setup(bool ARequireTLS)
{
    CURL* Handle = FState->Handle;
    // Takes back every option of an earlier session, including PRET, active mode and the
    // certificate file, none of which is switched off below.
    curl_easy_reset(Handle);
    curl_easy_setopt(Handle, CURLOPT_ERRORBUFFER, FState->ErrorBuffer);
    // Perform runs libcurl on a worker thread, where timeouts by signal must not be used.
    curl_easy_setopt(Handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Handle, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(Handle, CURLOPT_CONNECTTIMEOUT, cConnectTimeout);
    curl_easy_setopt(Handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, cResponseTimeout);
    curl_easy_setopt(Handle, CURLOPT_ACCEPTTIMEOUT_MS, cAcceptTimeoutMs);
    curl_easy_setopt(Handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(Handle, CURLOPT_LOW_SPEED_TIME, cStallTime);
    // One control connection is kept and reused from one operation to the next, so that a command
    // doesn't need a new login.
    curl_easy_setopt(Handle, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(Handle, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(Handle, CURLOPT_FTP_USE_EPSV, 1L);
    // Passive data connections go to the control connection's host, whatever the reply names.
    curl_easy_setopt(Handle, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    curl_easy_setopt(Handle, CURLOPT_SOCKOPTFUNCTION, SocketOptionCallback);
    curl_easy_setopt(Handle, CURLOPT_SOCKOPTDATA, FState);
    curl_easy_setopt(Handle, CURLOPT_HEADERFUNCTION, HeaderCallback);
    curl_easy_setopt(Handle, CURLOPT_HEADERDATA, FState);
    curl_easy_setopt(Handle, CURLOPT_WRITEFUNCTION, WriteCallback);
    curl_easy_setopt(Handle, CURLOPT_WRITEDATA, FState);
    curl_easy_setopt(Handle, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(Handle, CURLOPT_READDATA, FState);
    curl_easy_setopt(Handle, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(Handle, CURLOPT_XFERINFODATA, FState);
    // libcurl calls the progress function only with this at 0; otherwise a stop wouldn't reach a
    // running download.
    curl_easy_setopt(Handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(Handle, CURLOPT_UPLOAD_BUFFERSIZE, cUploadBufferSize);
    if (!Passive)
        curl_easy_setopt(Handle, CURLOPT_FTPPORT, "-");
    if (ARequireTLS) {
        // TLS is required for both control and data connections. A server without it makes the
        // perform fail with CURLE_USE_SSL_FAILED, which Connect waits for before it asks the user.
        curl_easy_setopt(Handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(Handle, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
        curl_easy_setopt(Handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(Handle, CURLOPT_SSL_VERIFYHOST, 2L);
        std::string Authorities = CAFile;
        // The order is CAFile, then the CURL_CA_BUNDLE variable, then libcurl's built-in choice.
        // The variable is read here because the library, unlike the curl tool, doesn't look at it.
        if (Authorities.empty()) {
            const char* Bundle = std::getenv("CURL_CA_BUNDLE");
            if (Bundle != nullptr)
                Authorities = Bundle;
        }
        if (!Authorities.empty())
            curl_easy_setopt(Handle, CURLOPT_CAINFO, Authorities.c_str());
    } else {
        curl_easy_setopt(Handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
    }
    if (ProxyType == fpcmTransparent && ProxyUsername.empty()) {
        const std::string Login = Username + "@" + Host + ":" + std::to_string(Port);
        curl_easy_setopt(Handle, CURLOPT_USERNAME, Login.c_str());
        curl_easy_setopt(Handle, CURLOPT_PASSWORD, Password.c_str());
    } else if (ProxyType == fpcmTransparent) {
        curl_easy_setopt(Handle, CURLOPT_USERNAME, ProxyUsername.c_str());
        curl_easy_setopt(Handle, CURLOPT_PASSWORD, ProxyPassword.c_str());
    } else {
        curl_easy_setopt(Handle, CURLOPT_USERNAME, Username.empty() ? "anonymous" : Username.c_str());
        curl_easy_setopt(Handle, CURLOPT_PASSWORD, Password.c_str());
    }
}

// Runs one libcurl operation on a worker thread while the caller's thread feeds an upload and
// handles messages, and returns when the worker has ended. The replies, text and result are then
// in FState until the next call.
bool TIdFTP::Perform(TPerformKind AKind, const std::string& AUrl, const std::vector<std::string>& AQuote)
{
    // Messages are handled during the wait, so a click may call in here again on the same thread.
    // The handle can serve only one operation, hence the refusal.
    if (FBusy) {
        FLastError = "Another operation is running.";
        return false;
    }
    FBusy = true;
    TState& State = *FState;
    CURL* Handle = State.Handle;
    if (State.Quote != nullptr) {
        curl_slist_free_all(State.Quote);
        State.Quote = nullptr;
    }
    for (const std::string& Line : AQuote)
        State.Quote = curl_slist_append(State.Quote, Line.c_str());
    curl_easy_setopt(Handle, CURLOPT_QUOTE, State.Quote);
    curl_easy_setopt(Handle, CURLOPT_URL, AUrl.c_str());
    // The handle keeps its options between performs, so each switch is set both ways; otherwise a
    // listing after an upload would still try to send.
    curl_easy_setopt(Handle, CURLOPT_NOBODY, AKind == pkCommand || AKind == pkSize ? 1L : 0L);
    curl_easy_setopt(Handle, CURLOPT_DIRLISTONLY, AKind == pkNames ? 1L : 0L);
    curl_easy_setopt(Handle, CURLOPT_UPLOAD, AKind == pkUpload ? 1L : 0L);
    State.Replies.clear();
    State.Text.clear();
    State.ErrorBuffer[0] = 0;
    State.WriteFailed = false;
    State.RefusedPeer = false;
    State.WorkerDone = false;
    State.Result = CURLE_OK;

    std::thread Worker([&State] {
        const CURLcode Code = curl_easy_perform(State.Handle);
        std::lock_guard<std::mutex> Guard(State.Lock);
        State.Result = Code;
        State.WorkerDone = true;
        State.Changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> Guard(State.Lock);
        while (!State.WorkerDone) {
            // The lock is released here because the producer takes it itself, ReadCallback needs
            // it to go on, and a message handler may call Abort, which takes it too.
            Guard.unlock();
            const bool Produced = FUploadProducer && FUploadProducer();
            ProcessMessages(false);
            Guard.lock();
            // The worker may have finished while the lock was free. Its notification is then
            // already past, and waiting for it would cost the full 20 ms.
            if (State.WorkerDone)
                break;
            // After a new piece the loop goes straight on to the next, so the buffer fills
            // quickly. Only with nothing to read does it wait, and the 20 ms keep messages
            // flowing.
            if (!Produced)
                State.Changed.wait_for(Guard, std::chrono::milliseconds(20));
        }
    }
    Worker.join();
    // What the running upload's source side leaves is settled by Put.
    const CURLcode Code = State.Result;
    for (const std::string& Reply : State.Replies)
        FReplies.push_back(Reply);
    // Cleared before the code below, since Disconnect would otherwise only note the request once
    // more.
    FBusy = false;
    // Behind a proxy whose own login comes first, a new control connection (its greeting among the
    // replies) is logged in to the proxy only.
    const bool Reconnected = std::any_of(State.Replies.begin(), State.Replies.end(),
                                         [](const std::string& AReply) { return AReply.compare(0, 3, "220") == 0; });
    // FConnected is still false during Connect's own login, so the greeting seen there isn't
    // mistaken for a reconnection.
    if (Reconnected && FConnected && ProxyType == fpcmTransparent && !ProxyUsername.empty())
        Lost();
    if (Code != CURLE_OK) {
        FLastError = State.ErrorBuffer[0] != 0 ? std::string(State.ErrorBuffer) : curl_easy_strerror(Code);
        if (State.RefusedPeer)
            FLastError = "A data connection from another host than the server was refused.";
        if (ConnectionLost(Code))
            Lost();
    } else {
        FLastError.clear();
    }
    // Disconnect was called during the wait. It destroys the handle, so it had to be put off until
    // the worker was joined.
    if (FDisconnectPending) {
        FDisconnectPending = false;
        Disconnect();
    }
    return Code == CURLE_OK;
}

// Marks the connection as gone but keeps the handle and its options. The status is reported only
// on the change from connected, so a second call doesn't report it again.
void TIdFTP::Lost()
{
    const bool Was = FConnected;
    FConnected = false;
    FCurrentDir.clear();
    if (Was && OnStatus)
        OnStatus(hsDisconnected);
}

// Tries TLS first and falls back to an open connection only if the server has none and the user
// agrees. It then learns the start folder from the login's replies and asks for the server's
// extensions. FConnected is set once the login has worked, and OnStatus is called last.
bool TIdFTP::Connect()
{
    try {
        if (FBusy)
            return false;
        if (FConnected)
            Disconnect();
        FReplies.clear();
        FAborted = false;
        FClearText = false;
        if (HasControlCharacters(Username) || HasControlCharacters(Password) || HasControlCharacters(ProxyUsername) ||
            HasControlCharacters(ProxyPassword) || HasControlCharacters(Host) || Host.empty()) {
            FLastError = "The server name, user name or password holds characters that cannot be sent.";
            return false;
        }
        // The proxy is part of the key, so consent given for a server reached directly doesn't
        // count for the same server behind a proxy.
        const std::string ServerKey =
            Host + ":" + std::to_string(Port) +
            (ProxyType == fpcmTransparent ? "@" + ProxyHost + ":" + std::to_string(ProxyPort) : "");
        std::vector<std::string> Login;
        if (ProxyType == fpcmTransparent && !ProxyUsername.empty()) {
            // The handle's own user name logs in to the proxy; these two commands then log in to
            // the server through it. They have to come before PWD, which should name the server's
            // folder.
            Login.push_back("USER " + Username + "@" + Host + ":" + std::to_string(Port));
            Login.push_back("PASS " + Password);
        }
        Login.push_back("PWD");
        bool RequireTLS = GClearTextAccepted.count(ServerKey) == 0;
        Setup(RequireTLS);
        bool Done = Perform(pkCommand, BaseUrl(), Login);
        if (!Done && RequireTLS) {
            CURLcode Code = FState->Result;
            // Only this result means that TLS isn't offered. A refused certificate is a different
            // one: it gets its own message and leads to no question.
            if (Code == CURLE_USE_SSL_FAILED) {
                // The server offers no TLS: the password would go out as it is typed.
                if (!OnConfirmClearText || !OnConfirmClearText(Host)) {
                    FLastError = "The server offers no encrypted connection.";
                    return false;
                }
                GClearTextAccepted.insert(ServerKey);
                // Setup resets the handle, so FRESH_CONNECT has to be set after it. It is switched
                // off again after the login, as otherwise each later command would open a new
                // connection.
                Setup(false);
                curl_easy_setopt(FState->Handle, CURLOPT_FRESH_CONNECT, 1L);
                Done = Perform(pkCommand, BaseUrl(), Login);
                curl_easy_setopt(FState->Handle, CURLOPT_FRESH_CONNECT, 0L);
            } else if (Code == CURLE_PEER_FAILED_VERIFICATION || Code == CURLE_SSL_CACERT_BADFILE ||
                       Code == CURLE_SSL_ISSUER_ERROR) {
                FLastError = "The server's certificate was refused: " + FLastError;
            }
        }
        if (!Done)
            return false;
        // RequireTLS still holds the value from before the question, so the set is asked again to
        // catch consent given just now.
        FClearText = !RequireTLS || GClearTextAccepted.count(ServerKey) > 0;
        // Whether PRET must come before a passive transfer (servers that list it among their extensions).
        // (The last one: libcurl asks PWD itself after its own login.)
        std::string Folder;
        for (const std::string& Reply : FState->Replies)
            PathOfReply(Reply, Folder);
        FCurrentDir = Folder.empty() ? "/" : Folder;
        FConnected = true;
        if (Passive) {
            curl_easy_setopt(FState->Handle, CURLOPT_QUOTE, nullptr);
            // A server that doesn't know FEAT is no reason to fail: PRET then stays off and the
            // error text is cleared. Extensions are listed with a leading blank, hence Trimmed.
            if (Perform(pkCommand, BaseUrl(), {"FEAT"})) {
                for (const std::string& Reply : FState->Replies)
                    if (Trimmed(Reply) == "PRET")
                        curl_easy_setopt(FState->Handle, CURLOPT_FTP_USE_PRET, 1L);
            }
            FLastError.clear();
        }
        // The FEAT exchange may have lost the connection, or a message handled during it may have
        // asked to disconnect.
        if (!FConnected)
            return false;
        if (OnStatus)
            OnStatus(hsConnected);
        return true;
    } catch (...) {
        FLastError = "The connection failed.";
        return false;
    }
}

// Closes the connection by destroying the handle and makes a new one, which has no options until
// Connect runs Setup. During an operation the worker still uses the handle, so the call only sets
// the stop flag and leaves the rest to the end of Perform.
void TIdFTP::Disconnect()
{
    if (FBusy) {
        FAborted = true;
        FDisconnectPending = true;
        return;
    }
    const bool Was = FConnected;
    if (FState->Handle != nullptr)
        curl_easy_cleanup(FState->Handle);
    FState->Handle = curl_easy_init();
    FConnected = false;
    FCurrentDir.clear();
    if (Was && OnStatus)
        OnStatus(hsDisconnected);
}

void TIdFTP::Abort()
{
    // Set before the notification, so that a ReadCallback woken by it finds the flag and ends the
    // transfer at once instead of after its wait.
    FAborted = true;
    std::lock_guard<std::mutex> Guard(FState->Lock);
    FState->Changed.notify_all();
}

// Sends raw commands over the control connection and succeeds only if each of them got a reply
// starting with 1, 2 or 3. The replies stay in FState->Replies, where ChangeDir looks for the
// path.
bool TIdFTP::Command(const std::vector<std::string>& AQuote)
{
    if (!FConnected) {
        FLastError = "Not connected.";
        return false;
    }
    for (const std::string& Line : AQuote)
        if (HasControlCharacters(Line)) {
            FLastError = "The name cannot be used on the server.";
            return false;
        }
    // Each command may fail without libcurl dropping the connection ("*"); its reply decides.
    std::vector<std::string> Quote;
    for (const std::string& Line : AQuote)
        Quote.push_back("*" + Line);
    if (!Perform(pkCommand, BaseUrl(), Quote))
        return false;
    // The commands' replies are the first final replies of the exchange, after the login of a new
    // connection (greeting, login and libcurl's own PWD); libcurl's own commands follow them.
    std::vector<std::string> Finals;
    // Without a 220 greeting the old connection was reused and the first final reply already
    // belongs to our commands. After a reconnection, "220", "331", "230" and libcurl's own "257"
    // are passed over: the 230 sets AfterLogin, the reply after it sets LoggedIn, and the next one
    // is the first that counts.
    bool LoggedIn = std::none_of(FState->Replies.begin(), FState->Replies.end(),
                                 [](const std::string& AReply) { return AReply.compare(0, 3, "220") == 0; });
    bool AfterLogin = LoggedIn;
    for (const std::string& Reply : FState->Replies) {
        // Three digits and a blank end a reply. Lines such as "211-Features" open a longer one and
        // are skipped, so each command counts once.
        const bool Final = Reply.size() >= 4 && std::isdigit(static_cast<unsigned char>(Reply[0])) &&
                           std::isdigit(static_cast<unsigned char>(Reply[1])) &&
                           std::isdigit(static_cast<unsigned char>(Reply[2])) && Reply[3] == ' ';
        if (!Final)
            continue;
        if (!LoggedIn) {
            if (AfterLogin)
                LoggedIn = true;
            else if (Reply.compare(0, 3, "230") == 0)
                AfterLogin = true;
            continue;
        }
        Finals.push_back(Reply);
    }
    if (Finals.size() < AQuote.size()) {
        FLastError = "The server did not answer.";
        return false;
    }
    // A 3 counts as success because RNFR is answered with 350, which asks for the RNTO that
    // follows.
    for (size_t I = 0; I < AQuote.size(); ++I)
        if (Finals[I][0] != '1' && Finals[I][0] != '2' && Finals[I][0] != '3') {
            FLastError = Finals[I];
            return false;
        }
    return true;
}

std::string TIdFTP::RetrieveCurrentDir()
{
    return FConnected ? FCurrentDir : std::string();
}

// Lets the server work out the new folder and keeps the path it answers. From "/a/b", ".." is sent
// as "CWD /a/b/.." and PWD then names the parent. FCurrentDir changes only when an absolute path
// came back, since later URLs and commands are built from it.
bool TIdFTP::ChangeDir(const std::string& AFolder)
{
    try {
        if (AFolder.empty())
            return false;
        if (!Command({"CWD " + Absolute(AFolder), "PWD"}))
            return false;
        std::string Folder;
        for (const std::string& Reply : FState->Replies)
            PathOfReply(Reply, Folder);
        if (Folder.empty() || Folder[0] != '/') {
            FLastError = "The server did not name its folder.";
            return false;
        }
        FCurrentDir = Folder;
        return true;
    } catch (...) {
        return false;
    }
}

bool TIdFTP::ChangeDirUp()
{
    return ChangeDir("..");
}

// Fetches the current folder's listing into FState->Text and parses it line by line. Lines in
// neither known style, such as "total 12", are left out without an error, so an empty result with
// true may also mean an unknown listing style.
bool TIdFTP::List(TIdFTPListItems& AItems)
{
    try {
        AItems.clear();
        if (!FConnected) {
            FLastError = "Not connected.";
            return false;
        }
        // With neither a buffer nor a file set, WriteCallback collects the listing in Text.
        FState->Dest = nullptr;
        FState->DestFile = -1;
        if (!Perform(pkList, FolderUrl(FCurrentDir), {}))
            return false;
        // The present time decides the year of entries listed without one; taken once, so the
        // whole listing is judged by the same moment.
        const TDateTime Now = UnixTimeToDateTime(static_cast<double>(time(nullptr)));
        std::istringstream Lines(FState->Text);
        std::string Line;
        while (std::getline(Lines, Line)) {
            if (!Line.empty() && Line.back() == '\r')
                Line.pop_back();
            TIdFTPListItem Item;
            if (ParseListLine(Line, Now, Item))
                AItems.push_back(Item);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Asks for bare names, which need no parsing but don't tell files from folders. Empty lines are
// dropped, and the names are kept as the server sends them.
bool TIdFTP::ListNames(std::vector<std::string>& ANames)
{
    try {
        ANames.clear();
        if (!FConnected) {
            FLastError = "Not connected.";
            return false;
        }
        FState->Dest = nullptr;
        FState->DestFile = -1;
        if (!Perform(pkNames, FolderUrl(FCurrentDir), {}))
            return false;
        std::istringstream Lines(FState->Text);
        std::string Line;
        while (std::getline(Lines, Line)) {
            if (!Line.empty() && Line.back() == '\r')
                Line.pop_back();
            if (!Line.empty())
                ANames.push_back(Line);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Asks for the size without fetching the file. Returns -1 both when the request fails and when the
// server gives no size, as libcurl reports an unknown length as -1.
int64_t TIdFTP::Size(const std::string& AFileName)
{
    try {
        if (!FConnected || !SafeName(AFileName))
            return -1;
        if (!Perform(pkSize, FileUrl(AFileName), {}))
            return -1;
        curl_off_t Length = -1;
        if (curl_easy_getinfo(FState->Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &Length) != CURLE_OK)
            return -1;
        return Length;
    } catch (...) {
        return -1;
    }
}

bool TIdFTP::MakeDir(const std::string& AName)
{
    return SafeName(AName) && Command({"MKD " + Absolute(AName)});
}

bool TIdFTP::Delete(const std::string& AName)
{
    return SafeName(AName) && Command({"DELE " + Absolute(AName)});
}

bool TIdFTP::RemoveDir(const std::string& AName)
{
    return SafeName(AName) && Command({"RMD " + Absolute(AName)});
}

// Both commands go in one call, because the server accepts RNTO only directly after RNFR.
bool TIdFTP::Rename(const std::string& AOldName, const std::string& ANewName)
{
    return SafeName(AOldName) && SafeName(ANewName) &&
           Command({"RNFR " + Absolute(AOldName), "RNTO " + Absolute(ANewName)});
}

// Uploads ASize bytes that OnGetData supplies piece by piece on the caller's thread, while the
// worker sends them. ASize counts what this call sends, not the whole file: when appending to 4
// MiB already on the server with ASize at 6 MiB, the source is asked for offsets from 4 to 10 MiB.
bool TIdFTP::Put(const std::string& ADestFile, int64_t ASize, const TOnGetData& OnGetData, bool AAppend)
{
    try {
        FLastUploaded = 0;
        if (ADestFile.empty()) {
            FLastError = "The destination filename can not be empty";
            return false;
        }
        if (!FConnected) {
            FLastError = "Not connected.";
            return false;
        }
        if (!SafeName(ADestFile) || ASize < 0)
            return false;
        int64_t Position = 0;
        if (AAppend) {
            Position = Size(ADestFile);
            if (Position < 0) {
                FLastError = "The server gave no size of the file to continue.";
                return false;
            }
        }
        FAborted = false;
        TState& State = *FState;
        {
            // A stopped upload may have left pieces behind, which would otherwise be sent at the
            // head of this file.
            std::lock_guard<std::mutex> Guard(State.Lock);
            State.Pieces.clear();
            State.FrontUsed = 0;
            State.Buffered = 0;
            // An empty file has nothing to ask for; the source counts as done at once and
            // ReadCallback reports the end.
            State.SourceDone = ASize == 0;
            State.SourceShort = false;
        }
        curl_easy_setopt(State.Handle, CURLOPT_APPEND, AAppend ? 1L : 0L);
        curl_easy_setopt(State.Handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ASize));
        int64_t Remaining = ASize;
        // The data source runs here, on the caller's thread, ahead of the worker that sends.
        bool Done = false;
        const std::string Url = FileUrl(ADestFile);
        // Reads one piece per call and returns whether it did, which tells Perform's loop to come
        // straight back. For 2.5 MiB it asks for 1 MiB, 1 MiB and 512 KiB. A piece shorter than
        // asked is fine; an empty one means that the source has ended.
        auto Produce = [&] {
            std::unique_lock<std::mutex> Guard(State.Lock);
            if (State.SourceDone || State.WorkerDone || State.Buffered >= cUploadReadAhead || FAborted)
                return false;
            // The source may be slow, so it is asked without the lock; otherwise ReadCallback
            // couldn't send what is already buffered.
            Guard.unlock();
            const int64_t Asked = std::min(Remaining, cUploadPiece);
            TBytes Piece;
            if (OnGetData)
                OnGetData(Position, Asked, Piece);
            // A source that hands over more than asked is cut to what remains.
            if (static_cast<int64_t>(Piece.size()) > Asked)
                Piece.resize(static_cast<size_t>(Asked));
            Guard.lock();
            if (Piece.empty()) {
                State.SourceDone = true;
                State.SourceShort = Remaining > 0;
            } else {
                const int64_t Length = static_cast<int64_t>(Piece.size());
                State.Pieces.push_back(std::move(Piece));
                State.Buffered += Length;
                Position += Length;
                Remaining -= Length;
                if (Remaining == 0)
                    State.SourceDone = true;
            }
            State.Changed.notify_all();
            return true;
        };
        FUploadProducer = Produce;
        Done = Perform(pkUpload, Url, {});
        // The producer refers to locals of this function, and Perform calls it whenever it is set,
        // so it must not outlive the upload.
        FUploadProducer = nullptr;
        curl_easy_setopt(State.Handle, CURLOPT_APPEND, 0L);
        curl_off_t Sent = 0;
        curl_easy_getinfo(State.Handle, CURLINFO_SIZE_UPLOAD_T, &Sent);
        // Taken from libcurl, so it counts what was sent and not what was merely read ahead.
        FLastUploaded = Sent;
        // Checked before the general result: ReadCallback aborts in this case, and libcurl's
        // message would speak of an abort instead of the missing data.
        if (State.SourceShort) {
            FLastError = "The data ended before the whole file was sent.";
            return false;
        }
        if (FAborted) {
            FLastError = "Stopped.";
            return false;
        }
        return Done && Remaining == 0;
    } catch (...) {
        FLastError = "The upload failed.";
        return false;
    }
}

// Adds a part of a file to ADest without clearing it. A negative ASize means everything from
// AOffset on, and 0 does nothing. There is no result, so the caller has to judge by how much ADest
// has grown.
void TIdFTP::Get(const std::string& ASourceFile, TBytes& ADest, int64_t AOffset, int64_t ASize)
{
    try {
        if (!FConnected || ASize == 0 || !SafeName(ASourceFile))
            return;
        FAborted = false;
        FState->Dest = &ADest;
        FState->DestLimit = ASize;
        FState->DestFile = -1;
        std::string Range;
        // Both ends of a range are included, hence the -1: offset 100 and size 50 give "100-149".
        if (ASize > 0)
            Range = std::to_string(std::max<int64_t>(AOffset, 0)) + "-" +
                    std::to_string(std::max<int64_t>(AOffset, 0) + ASize - 1);
        else if (AOffset > 0)
            Range = std::to_string(AOffset) + "-";
        curl_easy_setopt(FState->Handle, CURLOPT_RANGE, Range.empty() ? nullptr : Range.c_str());
        Perform(pkDownload, FileUrl(ASourceFile), {});
        // The handle would keep the range and cut the next download to it.
        curl_easy_setopt(FState->Handle, CURLOPT_RANGE, nullptr);
        FState->Dest = nullptr;
        FState->DestLimit = -1;
    } catch (...) {
        FState->Dest = nullptr;
    }
}

// Writes the whole file to an open descriptor from its current position and leaves it open for the
// caller. After a failure or a stop, the part already written stays in the file.
bool TIdFTP::Get(const std::string& ASourceFile, int AFile)
{
    try {
        if (!FConnected || !SafeName(ASourceFile) || AFile < 0)
            return false;
        FAborted = false;
        FState->Dest = nullptr;
        FState->DestFile = AFile;
        const bool Done = Perform(pkDownload, FileUrl(ASourceFile), {});
        FState->DestFile = -1;
        return Done && !FState->WriteFailed && !FAborted;
    } catch (...) {
        FState->DestFile = -1;
        return false;
    }
}
