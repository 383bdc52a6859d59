// Our SMTP client (RFC 821): greeting, EHLO or HELO, RSET, MAIL FROM,
// RCPT TO, DATA, QUIT. No authentication.
#pragma once

#include "platform/smtpclient/mail_message.h"
#include "platform/net/reply_reader.h"
#include "platform/net/byte_stream.h"

#include <memory>
#include <string>
#include <vector>

class TIdSMTP {
public:
    std::string Host;
    int Port = 25;
    // The longest wait for the server (the connect, each reply, each write
    // that makes no progress); zero waits forever.
    WaitLimit Timeout{0};

    // Connections come from the connector: plain TCP unless another is given.
    explicit TIdSMTP(Connector& connector = tcpConnector()) : connector_(&connector) {}
    void setConnector(Connector& connector) { connector_ = &connector; }
    TIdSMTP(const TIdSMTP&) = delete;
    TIdSMTP& operator=(const TIdSMTP&) = delete;

    // Opens the connection and exchanges greeting and EHLO/HELO. When the
    // exchange fails, QUIT is sent and the connection closed before the
    // failure is raised, so a failed Connect leaves nothing open.
    void Connect();
    bool Connected() const;
    // RSET, MAIL FROM, RCPT TO for each recipient, DATA, the message, ".".
    // CR, LF and NUL in the addresses are dropped before they are sent.
    void Send(const TIdMessage& message);
    // QUIT when still open, not waiting for its reply; then closes. Never raises.
    void Disconnect();

    // The authentication methods the server named in its EHLO reply; noted, not used.
    const std::vector<std::string>& authMethods() const { return authMethods_; }

private:
    void writeCommand(const std::string& line);
    Reply readServerReply();
    // Raises EIdProtocolReplyError with the reply's last line unless its code is expected.
    static void require(const Reply& reply, int expectedCode);

    void readGreeting();
    void sendEhloOrHelo();
    void sendRset();
    void sendMailFrom(const std::string& address);
    void sendRcptTo(const std::string& address);
    void sendData();
    void sendMessageText(const TIdMessage& message);

    void noteAuthMethods(const Reply& ehloReply);

    Connector* connector_;
    std::unique_ptr<ByteStream> stream_;
    std::vector<std::string> authMethods_;
};
