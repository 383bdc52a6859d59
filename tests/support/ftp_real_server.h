// A real FTP server for tests: the system's pyftpdlib, run by
// support/ftp_server.py on 127.0.0.1 (or ::1) with one user who may do
// everything in one root folder, in plain text or as an FTPS server that
// insists on TLS for the login and every data connection. Stopped when the
// object goes away; it also ends by itself should the test process die.
#pragma once

#include "common_child_process.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct RealFtpServerOptions {
    std::string address = "127.0.0.1";  // or "::1": control and passive data ports on IPv6
    long uploadBytesPerSecond = 0;      // the server reads uploads no faster (0: no limit)
    bool logCommands = false;           // keep every command for commands()
    int maxConnections = 0;             // connections at once from one address; more get 421 (0: no limit)

    // FTPS with tlsCertificateFile and tlsKeyFile: "AUTH TLS" on the usual
    // connection (Explicit) or TLS from the first byte (Implicit). USER and
    // PASS are refused before the control connection is TLS, and data
    // connections before "PROT P", so every data connection is TLS too.
    enum class Tls { None, Explicit, Implicit } tls = Tls::None;
    std::string tlsCertificateFile, tlsKeyFile;
    // A TLS data connection that does not resume a session is refused with
    // "522 SSL connection failed: session reuse required".
    bool requireSessionReuse = false;
    // "AUTH TLS" gets its 234 (implicit: the connection is taken), then the
    // server reads the client's first TLS record and hangs up.
    bool cutTlsHandshake = false;
    bool logSessions = false;  // keep what became of each connection for sessionEvents()
    bool foldCase = false;     // names match without regard to letter case, as on Windows servers
};

class RealFtpServer {
public:
    RealFtpServer(const std::string& root, const std::string& user, const std::string& password,
                  const RealFtpServerOptions& options = {});

    static constexpr const char* host = "127.0.0.1";
    uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }

    // Every command received so far, in order, as "VERB argument" (the
    // argument of PASS as ***); empty unless logCommands was set.
    std::vector<std::string> commands() const;

    // What became of the connections so far, one event a line: "connect",
    // "disconnect", "control TLSv1.3" (the control connection is TLS),
    // "data TLSv1.3 resumed" or "data TLSv1.2 new session" (a TLS data
    // connection), "hung up in the handshake"; empty unless logSessions was set.
    std::vector<std::string> sessionEvents() const;
    // Waits until as many control connections have ended as were made, at
    // least one: then commands() and sessionEvents() are complete. False
    // when that does not happen within the time-out. Needs logSessions.
    bool waitUntilClientsLeft(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    std::string address_;
    std::unique_ptr<TempDir> logFolder_;
    std::string commandLog_;
    std::string sessionLog_;
    std::unique_ptr<ChildProcess> process_;
    uint16_t port_ = 0;
};
