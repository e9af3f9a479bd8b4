// FTP servers of the tests on 127.0.0.1 (tests/fixtures/ftp/ftpserver.py): pyftpdlib on a port of
// its own choosing and proftpd as the user nobody, each started by a test and stopped (with every
// process it forked) when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class TFTPTestServer
{
public:
    ~TFTPTestServer();
    TFTPTestServer(const TFTPTestServer&) = delete;
    TFTPTestServer& operator=(const TFTPTestServer&) = delete;

    // pyftpdlib serving ARoot to the user u/p; AOptions as the script takes them. Null and AError
    // when it did not come up.
    static std::unique_ptr<TFTPTestServer> StartPyftpd(const std::filesystem::path& AWork,
                                                       const std::filesystem::path& ARoot,
                                                       const std::vector<std::string>& AOptions, std::string& AError);
    // proftpd as nobody (needs root); AWork and ARoot are handed to nobody.
    static std::unique_ptr<TFTPTestServer> StartProftpd(const std::filesystem::path& AWork,
                                                        const std::filesystem::path& ARoot,
                                                        const std::vector<std::string>& AOptions, std::string& AError);

    uint16_t Port() const { return FPort; }
    pid_t Pid() const { return FPid; }
    // The server's log of commands so far.
    std::string Log() const;
    // The processes the server forked (proftpd's sessions).
    std::vector<pid_t> Children() const;

private:
    TFTPTestServer() = default;
    static std::unique_ptr<TFTPTestServer> Start(const std::filesystem::path& AWork,
                                                 const std::vector<std::string>& AArguments,
                                                 const std::filesystem::path& APortFile,
                                                 const std::filesystem::path& ALog, std::string& AError);
    pid_t FPid = -1;
    uint16_t FPort = 0;
    std::filesystem::path FLog;
};

// A self-signed certificate and its key for ACommonName (an IP address or a DNS name) in AFolder;
// False when openssl failed.
bool MakeCertificate(const std::filesystem::path& AFolder, const std::string& AName,
                     const std::string& ASubjectAltName);

// A free TCP port on 127.0.0.1 at the time of asking.
uint16_t FreeLoopbackPort();
