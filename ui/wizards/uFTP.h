// The FTP client of the folder browser and the upload: one libcurl easy handle per server keeps the
// control connection. Folder commands go as quote commands with absolute paths; uploads pull their
// data from a callback on the caller's thread while libcurl sends it from a worker; a ranged
// download reads a byte range of a remote file. Logins are encrypted (AUTH TLS, certificate and host
// checked) unless the user accepts a server without TLS; a classic FTP proxy is supported.
#pragma once

#include "e_uTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The data source of an upload: at most ASize bytes from APosition into ADest (emptied first); an
// empty ADest means that no more data follows.
using TOnGetData = std::function<void(int64_t APosition, int64_t ASize, TBytes& ADest)>;

enum TIdFtpProxyType : uint8_t
{
    fpcmNone,
    fpcmTransparent
};

enum TIdStatus : uint8_t
{
    hsConnected,
    hsDisconnected
};

// One entry of a directory listing.
struct TIdFTPListItem
{
    std::string FileName;
    bool Directory = false;
    bool Link = false;
    int64_t Size = 0;
    // Local time of the last change, 0 when the listing gave none.
    TDateTime ModifiedDate = 0;
};
using TIdFTPListItems = std::vector<TIdFTPListItem>;

// A line of a LIST reply in the Unix ("drwxr-xr-x 2 u g 4096 Jan 1 12:00 name") or the DOS
// ("01-02-24 03:04PM <DIR> name") form; False for a line of neither (totals, blanks). Unix dates
// given with a time of day lie in the year before ANow (UTC) at the latest.
bool ParseListLine(const std::string& ALine, TDateTime ANow, TIdFTPListItem& AItem);

// "host", "host:2121": the host (trimmed) and the port; the default port when the text after the
// first colon is not an integer (the port is its low 16 bits).
void ParseHostPort(const std::string& AText, uint16_t ADefaultPort, std::string& AHost, uint16_t& APort);

class TIdFTP
{
public:
    TIdFTP();
    ~TIdFTP();
    TIdFTP(const TIdFTP&) = delete;
    TIdFTP& operator=(const TIdFTP&) = delete;

    std::string Host;
    uint16_t Port = 21;
    std::string Username;
    std::string Password;
    bool Passive = true;
    TIdFtpProxyType ProxyType = fpcmNone;
    std::string ProxyHost;
    uint16_t ProxyPort = 0;
    std::string ProxyUsername;
    std::string ProxyPassword;
    // Certificate authorities that the server's certificate must chain to: empty for the system's
    // (or the file that CURL_CA_BUNDLE names).
    std::string CAFile;
    // Asked once per server and process before a login goes out unencrypted to a server that offers
    // no TLS; False (or none set) refuses.
    std::function<bool(const std::string& AHost)> OnConfirmClearText;
    std::function<void(TIdStatus AStatus)> OnStatus;

    // Why the last operation failed (never holds a password), empty after a success.
    const std::string& LastError() const { return FLastError; }
    // The replies of the server since the last Connect, one line each (PASS hidden).
    const std::vector<std::string>& Replies() const { return FReplies; }
    bool Connected() const { return FConnected; }
    // True while an operation runs (the caller's events are pumped meanwhile).
    bool Busy() const { return FBusy; }
    // The login went out without TLS.
    bool ClearText() const { return FClearText; }

    bool Connect();
    // Ends the control connection; while an operation runs it is stopped first and the connection
    // ends when it returns.
    void Disconnect();
    // Stops the running transfer at its next piece.
    void Abort();

    // The working folder as the server reports it ("/pub"), empty when unknown.
    std::string RetrieveCurrentDir();
    bool ChangeDir(const std::string& AFolder);
    bool ChangeDirUp();
    bool List(TIdFTPListItems& AItems);
    // The names of the working folder (NLST without a pattern).
    bool ListNames(std::vector<std::string>& ANames);
    // The size the server gives (SIZE), -1 when none.
    int64_t Size(const std::string& AFileName);
    bool MakeDir(const std::string& AName);
    bool Delete(const std::string& AName);
    bool RemoveDir(const std::string& AName);
    bool Rename(const std::string& AOldName, const std::string& ANewName);
    // Sends ASize bytes pulled from OnGetData (from position 0, or appended after the server's SIZE of
    // the file with AAppend). True only when the source delivered them all and the server
    // confirmed the transfer; a source that runs dry ends the transfer as a failure.
    bool Put(const std::string& ADestFile, int64_t ASize, const TOnGetData& OnGetData, bool AAppend);
    // Appends at most ASize bytes of the remote file from AOffset to ADest (ASize < 0: to its end);
    // what arrived stays, errors are not reported.
    void Get(const std::string& ASourceFile, TBytes& ADest, int64_t AOffset, int64_t ASize);
    // Downloads the whole remote file into the open file descriptor; True when the server confirmed.
    bool Get(const std::string& ASourceFile, int AFile);

    // The bytes of the last Put that left through the data connection (what libcurl counted; the
    // server may hold fewer).
    int64_t LastUploaded() const { return FLastUploaded; }

public:
    struct TState;

private:
    enum TPerformKind : uint8_t
    {
        pkCommand,
        pkList,
        pkNames,
        pkSize,
        pkUpload,
        pkDownload
    };
    bool Perform(TPerformKind AKind, const std::string& AUrlPath, const std::vector<std::string>& AQuote);
    std::string BaseUrl() const;
    std::string FolderUrl(const std::string& AFolder) const;
    std::string FileUrl(const std::string& AName) const;
    std::string Absolute(const std::string& AName) const;
    bool SafeName(const std::string& AName);
    bool Command(const std::vector<std::string>& AQuote);
    void Setup(bool ARequireTLS);
    void Lost();

    TState* FState;
    // While an upload runs: hands the next piece of its source to the sender (False: nothing to do).
    std::function<bool()> FUploadProducer;
    std::string FLastError;
    std::vector<std::string> FReplies;
    std::string FCurrentDir;
    bool FConnected = false;
    bool FBusy = false;
    bool FClearText = false;
    bool FDisconnectPending = false;
    std::atomic<bool> FAborted{false};
    int64_t FLastUploaded = 0;
};
