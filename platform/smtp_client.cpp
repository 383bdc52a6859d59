/*
 * Runs an SMTP client session over a TcpStream. Connect opens the stream, requires the 220
 * greeting and says EHLO, falling back to HELO, and records the AUTH methods the server offers; if
 * any step throws, it disconnects before rethrowing. Send runs one mail transaction: RSET, MAIL
 * FROM, one RCPT TO per recipient, DATA, then the dot-stuffed text. Each step requires its reply
 * code, and a mismatch throws EIdProtocolReplyError. Send expects Connect to have succeeded first.
 */
#include "platform/smtp_client.h"

#include "platform/errors.h"
#include "platform/mail_header.h"
#include "platform/smtp_data.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <unistd.h>

std::string localHostName() {
    char buffer[256] = {};
    std::string name;
    // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name is
    // cut. If the call fails, name stays empty and "localhost" is used.
    if (::gethostname(buffer, sizeof buffer - 1) == 0) name = buffer;
    // Only the visible characters: the name goes into a command line.
    std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; });
    return name.empty() ? "localhost" : name;
}

void TIdSMTP::Connect() {
    // The range is checked before the cast to uint16_t, where 65536 would wrap to 0.
    if (Port < 1 || Port > 65535) throw EIdSocketError(EINVAL, std::strerror(EINVAL));
    // noteAuthMethods only appends, so the list is cleared before each new session.
    authMethods_.clear();
    stream_ = TcpStream::connect(Host, static_cast<uint16_t>(Port));
    try {
        readGreeting();
        sendEhloOrHelo();
    } catch (...) {
        // The stream is already open at this point, so a failed greeting or EHLO must close it
        // before the error propagates.
        Disconnect();
        throw;
    }
}

bool TIdSMTP::Connected() const { return stream_.isOpen(); }

void TIdSMTP::Send(const TIdMessage& message) {
    sendRset();
    sendMailFrom(message.From.Address);
    for (const TIdEMailAddressItem& recipient : message.Recipients) sendRcptTo(recipient.Address);
    sendData();
    sendMessageText(message);
}

void TIdSMTP::Disconnect() {
    if (!stream_.isOpen()) return;
    // The reply to QUIT tells nothing we would act on, so it is not awaited.
    try {
        stream_.writeAll("QUIT\r\n");
    } catch (const EIdException&) {
    }
    // The stream is closed even when QUIT could not be written.
    stream_.close();
}

void TIdSMTP::writeCommand(const std::string& line) { stream_.writeAll(line + "\r\n"); }

Reply TIdSMTP::readServerReply() {
    return readReply([this] { return stream_.readLine(); });
}

void TIdSMTP::require(const Reply& reply, int expectedCode) {
    if (reply.code != expectedCode) throw EIdProtocolReplyError(reply.code, reply.lastLine());
}

void TIdSMTP::readGreeting() { require(readServerReply(), 220); }

void TIdSMTP::sendEhloOrHelo() {
    const std::string hostName = localHostName();
    writeCommand("EHLO " + hostName);
    Reply ehlo = readServerReply();
    if (ehlo.code == 250) {
        noteAuthMethods(ehlo);
        return;
    }
    // A server of RFC 821 alone knows no EHLO.
    writeCommand("HELO " + hostName);
    require(readServerReply(), 250);
}

void TIdSMTP::sendRset() {
    // Any reply will do: RSET only clears what an earlier transaction may have left.
    writeCommand("RSET");
    readServerReply();
}

void TIdSMTP::sendMailFrom(const std::string& address) {
    // Line breaks are removed so an address cannot end the command line and start another command.
    writeCommand("MAIL FROM:<" + withoutLineBreaks(address) + ">");
    require(readServerReply(), 250);
}

void TIdSMTP::sendRcptTo(const std::string& address) {
    writeCommand("RCPT TO:<" + withoutLineBreaks(address) + ">");
    require(readServerReply(), 250);
}

void TIdSMTP::sendData() {
    writeCommand("DATA");
    require(readServerReply(), 354);
}

void TIdSMTP::sendMessageText(const TIdMessage& message) {
    // smtpDataText already ends the text with the closing ".\r\n" line, so the 250 reply that
    // follows is for the whole message.
    stream_.writeAll(smtpDataText(message.messageLines()));
    require(readServerReply(), 250);
}

void TIdSMTP::noteAuthMethods(const Reply& ehloReply) {
    // Extension lines after the first: "250-AUTH PLAIN LOGIN", or the older "250-AUTH=LOGIN".
    for (size_t i = 1; i < ehloReply.lines.size(); ++i) {
        const std::string& line = ehloReply.lines[i];
        // Nine characters is "250-AUTH "; substr(4, 5) takes the five characters after the reply
        // code and separator. Upper-casing makes the match case-insensitive, so "250-auth=login"
        // yields "LOGIN"... rather, yields "login" as a method.
        if (line.size() < 9) continue;
        std::string keyword = line.substr(4, 5);
        for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (keyword != "AUTH " && keyword != "AUTH=") continue;
        std::istringstream methods(line.substr(9));
        for (std::string method; methods >> method;) authMethods_.push_back(method);
    }
}
