// A second real FTP server for tests, stricter about TLS than pyftpdlib:
// the system's vsftpd on 127.0.0.1 at a free high port, with a passive port
// range of its own, logins and data connections that must be TLS, and data
// connections that must resume the control connection's TLS session
// (require_ssl_reuse), else "522 SSL connection failed: session reuse
// required"; or, made without a certificate, the same server in plain text.
//
// The one user is a local user who lives only in this server's view of the
// system: vsftpd runs in a mount namespace of its own where a copy of
// /etc/passwd with that user added, and a shadow file of that user alone,
// are bound over the real ones, so the machine's user database is never
// touched. That needs root; whyItCannotRun() says what is missing elsewhere
// (for GTEST_SKIP).
//
// vsftpd runs as a child process in the foreground and is stopped when the
// object goes away; it is killed should the test process die first.
#pragma once

#include "common_child_process.h"
#include "common_test_certificates.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class VsftpdServer {
public:
    // Empty when vsftpd can run here, else the reason it cannot.
    static std::string whyItCannotRun();

    // Serves root() as "/" (a chroot) to user with password, with the given
    // certificate. Raises std::runtime_error when the server does not come up.
    VsftpdServer(const std::string& user, const std::string& password, const TestCertificate& certificate);
    // The same server in plain text: no TLS at all.
    VsftpdServer(const std::string& user, const std::string& password);
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;
    ~VsftpdServer();

    static constexpr const char* host = "127.0.0.1";
    uint16_t port() const { return port_; }
    // The served folder, owned by the user.
    const std::string& root() const { return root_; }

    // The TLS handshakes the server made, in order, as its debug log words
    // them: "TLSv1.3, not reused" (a control connection), "TLSv1.3, reused"
    // (a data connection that resumed the control connection's session).
    std::vector<std::string> handshakes() const;
    // The server's whole log: every command and reply, transfers, TLS notes.
    std::string log() const;

private:
    VsftpdServer(const std::string& user, const std::string& password, const TestCertificate* certificate);

    TempDir folder_;
    std::string root_;
    std::string logFile_;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};
