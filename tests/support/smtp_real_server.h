// A real SMTP server for tests: Debian's aiosmtpd running smtp_sink.py on
// 127.0.0.1 at a port the system picks. Every message it accepts is kept as
// files in the given folder; message() reads them back, together with what
// Python's mail parser made of the header (an opinion independent of ours).
// It may insist on STARTTLS or speak TLS from the first byte, and accept one
// user's login (see SmtpRealServerOptions); it logs the commands it reads.
// The server stops when the object goes away, and by itself when the test
// process dies.
#pragma once

#include "common_child_process.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct SinkMessage {
    std::string mailFrom;
    std::vector<std::string> rcptTos;
    std::string data;  // the message as received, transparency dots removed
    // Read by Python's mail parser from the header:
    std::string subject;  // RFC 2047 words decoded, folding undone
    std::vector<std::string> fromNames, fromAddresses, toNames, toAddresses;
    std::string dateTimestamp;         // seconds since 1970 named by Date; empty when unreadable
    std::vector<std::string> defects;  // what the parser found wrong; empty for a sound header
    std::string authLogin;   // the user who logged in before sending; empty without AUTH
    std::string tlsVersion;  // "TLSv1.3" when the mail came over TLS; empty in plain text
};

// The message's body: what follows the blank line after the headers.
inline std::string mailBody(const SinkMessage& message) {
    const size_t blank = message.data.find("\r\n\r\n");
    return blank == std::string::npos ? "" : message.data.substr(blank + 4);
}

struct SmtpRealServerOptions {
    // STARTTLS offered and required before mail, or TLS from the first byte,
    // with tlsCertificateFile and tlsKeyFile.
    enum class Tls { None, StartTls, Implicit } tls = Tls::None;
    std::string tlsCertificateFile, tlsKeyFile;
    // With a user: AUTH offered (after STARTTLS, or at once) and required
    // before mail; that user with that password alone is accepted, anybody
    // else gets "535 5.7.8 Authentication credentials invalid".
    std::string authUser, authPassword;
    std::vector<std::string> authMechanisms;  // offered: "PLAIN", "LOGIN"; empty: both
    // STARTTLS gets its 220, then the server reads the client's first TLS
    // record and hangs up.
    bool cutTlsHandshake = false;
};

class SmtpRealServer {
public:
    // Starts the sink; messages go to folder (created when missing).
    explicit SmtpRealServer(const std::string& folder, const SmtpRealServerOptions& options = {});

    uint16_t port() const { return port_; }
    const std::string& folder() const { return folder_; }

    size_t messageCount() const;
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The index-th message in the order of arrival, from 0.
    SinkMessage message(size_t index) const;

    // Every command line received so far, as sent, AUTH arguments as
    // "********" (what follows a 334 is not a command and is not kept).
    std::vector<std::string> commands() const;
    // What became of the connections so far, one event a line: "connect",
    // "tls TLSv1.3" once the connection is TLS, "hung up in the handshake",
    // "disconnect". With TLS from the first byte a connection counts from
    // its finished handshake: one that fails the handshake leaves no trace.
    std::vector<std::string> sessionEvents() const;
    // Waits until as many connections have ended as were made, at least
    // one: then commands() and sessionEvents() are complete. False when that
    // does not happen within the time-out.
    bool waitUntilClientsLeft(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    std::string folder_;
    std::string commandLog_, sessionLog_;
    ChildProcess process_;
    uint16_t port_ = 0;
};

// The sink's .json files: one object of texts and lists of texts.
using FlatJson = std::map<std::string, std::vector<std::string>>;
FlatJson parseFlatJson(const std::string& text);
