// Our SMTP client (RFC 821): greeting, EHLO or HELO, RSET, MAIL FROM,
// RCPT TO, DATA, QUIT; with STARTTLS (RFC 3207) or TLS from the first byte,
// and AUTH PLAIN or LOGIN (RFC 4954).
#pragma once

#include "platform/smtpclient/mail_message.h"
#include "platform/net/reply_reader.h"
#include "platform/net/byte_stream.h"
#include "platform/net/tls_stream.h"

#include <memory>
#include <string>
#include <vector>

enum class SmtpTls { None, StartTls, Implicit };

// A recipient the server would not take, and the last line of its reply.
struct RefusedRecipient {
    std::string address;
    std::string reply;
    bool operator==(const RefusedRecipient&) const = default;
};

class TIdSMTP {
public:
    std::string Host;
    int Port = 25;
    SmtpTls Tls = SmtpTls::None;
    TlsSettings TlsOptions;  // the certificate checks, against Host
    // With a user name, the client authenticates after EHLO (after the TLS
    // upgrade): PLAIN when offered, else LOGIN; 235 expected. Credentials go
    // only over TLS or to a loopback address.
    std::string Username;
    std::string Password;  // never written to any log, message or failure text
    // The longest wait for the server (the connect, each reply as a whole
    // from the moment it is awaited, each write that makes no progress);
    // zero waits forever.
    WaitLimit Timeout{0};

    // Connections come from the connector: plain TCP unless another is given.
    explicit TIdSMTP(Connector& connector = tcpConnector()) : connector_(&connector) {}
    void setConnector(Connector& connector) { connector_ = &connector; }
    TIdSMTP(const TIdSMTP&) = delete;
    TIdSMTP& operator=(const TIdSMTP&) = delete;

    // Opens the connection and exchanges greeting and EHLO/HELO, the TLS
    // upgrade and the authentication as set. A server that does not offer
    // STARTTLS, or a failed handshake or check, fails: plain text is never a
    // fallback. When the exchange fails, QUIT is sent (where the connection
    // is still safe to speak on) and the connection closed before the failure
    // is raised, so a failed Connect leaves nothing open.
    void Connect();
    bool Connected() const;
    // RSET, MAIL FROM, RCPT TO for each recipient, DATA, the message, ".".
    // CR, LF and NUL in the addresses are dropped before they are sent.
    void Send(const TIdMessage& message);
    // The envelope alone: RSET, MAIL FROM, RCPT TO for each recipient. A
    // recipient the server refuses is left out and listed in
    // RefusedRecipients(); when it refuses every one (or closes with 421),
    // the last refusal is raised as EIdProtocolReplyError and no message may follow.
    void StartMail(const std::string& from, const std::vector<TIdEMailAddressItem>& recipients);
    // DATA, the message, "." after StartMail.
    void SendMessageText(const TIdMessage& message);
    // The recipients refused by the latest StartMail (or Send).
    const std::vector<RefusedRecipient>& RefusedRecipients() const { return refused_; }
    // QUIT when still open, not waiting for its reply; then closes. Never raises.
    void Disconnect();

    // The authentication methods the server named in its EHLO reply; noted, not used.
    const std::vector<std::string>& authMethods() const { return authMethods_; }

private:
    void writeCommand(const std::string& line);
    // Writes a line; a time-out of its reply names awaited.
    void writeLine(const std::string& line, const std::string& awaited);
    Reply readServerReply();
    // Raises EIdProtocolReplyError with the reply's last line unless its code is expected.
    static void require(const Reply& reply, int expectedCode);

    void readGreeting();
    // The EHLO (or, where no TLS is asked for, HELO) reply.
    Reply sendEhloOrHelo();
    void sendRset();
    void sendMailFrom(const std::string& address);
    // The reply to RCPT TO; raises only when the connection cannot go on.
    Reply sendRcptTo(const std::string& address);
    void sendData();

    void noteAuthMethods(const Reply& ehloReply);
    void startTlsUpgrade(const Reply& ehloReply);
    void authenticate();
    bool offers(const std::string& method) const;

    Connector* connector_;
    std::unique_ptr<ByteStream> stream_;
    std::string awaited_;  // what the next reply answers, for a time-out's text
    std::vector<std::string> authMethods_;
    std::vector<RefusedRecipient> refused_;
};
