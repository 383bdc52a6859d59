// Two more real FTP servers for tests, beside pyftpdlib and vsftpd: Debian's
// pure-ftpd and proftpd, both offering MLSD. They are not installed as
// system services; scripts/setup test unpacks their packages into a cache
// folder (scripts/ftp-servers fetch) and scripts/ftp-servers serve runs one
// from there in the foreground: on 127.0.0.1 at a free high port, with a
// passive port range of its own, and one virtual user with a password who
// is confined to root() (a pure-ftpd puredb file; a proftpd AuthUserFile),
// so the machine's user database is never touched. That needs root;
// whyItCannotRun() says what is missing elsewhere (for GTEST_SKIP).
//
// The server is stopped, with the sessions it started, when the object goes
// away; it is killed should the test process die first.
#pragma once

#include "common_child_process.h"

#include <cstdint>
#include <memory>
#include <string>

class PackagedFtpServer {
public:
    enum class Kind { PureFtpd, Proftpd };

    // "pure-ftpd" or "proftpd": the name scripts/ftp-servers knows.
    static const char* nameOf(Kind kind);
    // Empty when the server can run here, else the reason it cannot.
    static std::string whyItCannotRun(Kind kind);

    // Serves root() as "/" to user with password. Raises std::runtime_error
    // when the server does not come up.
    PackagedFtpServer(Kind kind, const std::string& user, const std::string& password);
    PackagedFtpServer(const PackagedFtpServer&) = delete;
    PackagedFtpServer& operator=(const PackagedFtpServer&) = delete;
    ~PackagedFtpServer();

    static constexpr const char* host = "127.0.0.1";
    Kind kind() const { return kind_; }
    uint16_t port() const { return port_; }
    // The served folder, owned by the user's id.
    const std::string& root() const { return root_; }
    // What the server wrote about itself: its start-up and failures, and
    // for proftpd every command with its reply code.
    std::string log() const;
    // pure-ftpd's line for every transfer ("<time> <session> <user> <host>
    // U <bytes> <seconds> <file>"); empty for proftpd.
    std::string transfers() const;

private:
    Kind kind_;
    TempDir folder_;
    std::string root_;
    std::string state_;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

class PureFtpdServer : public PackagedFtpServer {
public:
    static std::string whyItCannotRun() { return PackagedFtpServer::whyItCannotRun(Kind::PureFtpd); }
    PureFtpdServer(const std::string& user, const std::string& password)
        : PackagedFtpServer(Kind::PureFtpd, user, password) {}
};

class ProftpdServer : public PackagedFtpServer {
public:
    static std::string whyItCannotRun() { return PackagedFtpServer::whyItCannotRun(Kind::Proftpd); }
    ProftpdServer(const std::string& user, const std::string& password)
        : PackagedFtpServer(Kind::Proftpd, user, password) {}
};
