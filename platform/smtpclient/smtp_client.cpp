/*
 * Runs one SMTP session over a ByteStream taken from the connector. Connect opens the stream,
 * wraps it in TLS at once when that is set, reads the greeting, sends EHLO (or HELO), upgrades
 * with STARTTLS and authenticates as configured; Send then runs StartMail and SendMessageText.
 * Every command goes out through writeCommand or writeLine, which store in awaited_ what the next
 * readServerReply answers, so that a time-out can name it. require turns an unexpected reply code
 * into EIdProtocolReplyError, and authMethods_ and refused_ carry state from one step to the next.
 */
#include "platform/smtpclient/smtp_client.h"

#include "platform/net/base64.h"
#include "platform/net/errors.h"
#include "platform/smtpclient/mail_header.h"
#include "platform/smtpclient/smtp_data.h"
#include "platform/system/host_name.h"
#include "platform/system/text.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <unistd.h>

void TIdSMTP::Connect() {
    const uint16_t port = checkedPort(Port);
    // Cleared first, so methods named on an earlier connection never count for this connection's
    // authentication.
    authMethods_.clear();
    stream_ = connector_->connect(Host, port, Timeout);
    try {
        // With implicit TLS the stream is wrapped before any byte is read, so even the greeting
        // arrives encrypted.
        if (Tls == SmtpTls::Implicit) stream_ = startTls(std::move(stream_), Host, TlsOptions);
        readGreeting();
        const Reply ehlo = sendEhloOrHelo();
        if (Tls == SmtpTls::StartTls) startTlsUpgrade(ehlo);
        if (!Username.empty()) authenticate();
    } catch (...) {
        // Any failure, whether from TLS, a reply code or a time-out, closes the connection first;
        // the same exception then travels on.
        Disconnect();
        throw;
    }
}

bool TIdSMTP::offers(const std::string& method) const {
    for (const std::string& offered : authMethods_)
        if (equalsIgnoringCase(offered, method)) return true;
    return false;
}

void TIdSMTP::startTlsUpgrade(const Reply& ehloReply) {
    bool offered = false;
    // Extension lines after the first: "250-STARTTLS"; the last may be a bare "250".
    for (size_t i = 1; i < ehloReply.lines.size(); ++i) {
        const std::string& line = ehloReply.lines[i];
        // The four characters skipped are the code and its separator: "250-STARTTLS" leaves
        // "STARTTLS". Requiring more than four characters keeps a bare "250" from being tested.
        offered = offered || (line.size() > 4 && equalsIgnoringCase(trimControls(line.substr(4)), "STARTTLS"));
    }
    if (!offered) throw EIdException("The mail server does not offer STARTTLS");
    writeCommand("STARTTLS");
    // The handshake starts only after a 220; any other code raises, and Connect then closes the
    // connection.
    require(readServerReply(), 220);
    stream_ = startTls(std::move(stream_), Host, TlsOptions);
    // What the server offered before the upgrade is forgotten (RFC 3207 4.2).
    authMethods_.clear();
    // The new EHLO refills authMethods_ from the reply given inside TLS, and authenticate consults
    // that list.
    sendEhloOrHelo();
}

namespace {

bool isLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

}  // namespace

void TIdSMTP::authenticate() {
    // StartTls and Implicit both count as encrypted here. The check fails before any credential is
    // written.
    if (Tls == SmtpTls::None && !isLoopback(stream_->peerEndpoint().address))
        throw EIdException("Credentials are sent only over TLS or to a loopback address; set [mail] tls");
    if (offers("PLAIN")) {
        // The PLAIN answer is an empty authorisation identity, the user and the password, each
        // separated by NUL and base64-encoded as one line: user "a" with password "b" gives
        // "AGEAYg==".
        writeLine("AUTH PLAIN " + base64Encode(std::string(1, '\0') + Username + '\0' + Password),
                  "the reply to AUTH");
        require(readServerReply(), 235);
    } else if (offers("LOGIN")) {
        writeCommand("AUTH LOGIN");
        // 334 is the server's prompt for the next base64 answer.
        require(readServerReply(), 334);
        // The answers to AUTH LOGIN are no commands: a time-out must not name them.
        writeLine(base64Encode(Username), "the reply to AUTH");
        require(readServerReply(), 334);
        writeLine(base64Encode(Password), "the reply to AUTH");
        require(readServerReply(), 235);
    } else {
        throw EIdException("The mail server offers neither AUTH PLAIN nor AUTH LOGIN");
    }
}

bool TIdSMTP::Connected() const { return stream_ != nullptr && stream_->isOpen(); }

void TIdSMTP::Send(const TIdMessage& message) {
    // The envelope uses From.Address alone; the display name appears only in the header.
    StartMail(message.From.Address, message.Recipients);
    SendMessageText(message);
}

void TIdSMTP::StartMail(const std::string& from, const std::vector<TIdEMailAddressItem>& recipients) {
    // Only the refusals of this transaction are kept.
    refused_.clear();
    sendRset();
    sendMailFrom(from);
    std::optional<Reply> lastRefusal;
    for (const TIdEMailAddressItem& recipient : recipients) {
        Reply reply = sendRcptTo(recipient.Address);
        if (reply.code == 250) continue;
        // 421: the server is closing the connection, whoever was asked for.
        if (reply.code == 421) require(reply, 250);
        refused_.push_back(RefusedRecipient{withoutLineBreaks(recipient.Address), reply.lastLine()});
        lastRefusal = std::move(reply);
    }
    // Three refusals, 550, 550 and 451, raise the 451 reply. When any recipient is accepted,
    // nothing is raised and the refusals stay in RefusedRecipients. An empty list raises nothing.
    if (lastRefusal && refused_.size() == recipients.size()) require(*lastRefusal, 250);
}

void TIdSMTP::SendMessageText(const TIdMessage& message) {
    sendData();
    // The message is written to stream_ directly rather than through writeLine, so the connection
    // check is repeated here.
    if (!Connected()) throw EIdConnClosedGracefully();
    // Set by hand, since this text does not go through writeLine.
    awaited_ = "the reply to the message";
    // smtpDataText ends with ".\r\n", so the 250 read next is the server's verdict on the whole
    // message.
    stream_->writeAll(smtpDataText(message.messageLines()));
    require(readServerReply(), 250);
}

void TIdSMTP::Disconnect() {
    if (!Connected()) return;
    // The reply to QUIT tells nothing we would act on, so it is not awaited.
    try {
        stream_->writeAll("QUIT\r\n");
    } catch (const EIdException&) {
    }
    // Closes even when the QUIT write failed.
    stream_->close();
}

void TIdSMTP::writeCommand(const std::string& line) { writeLine(line, "the reply to " + commandVerb(line)); }

void TIdSMTP::writeLine(const std::string& line, const std::string& awaited) {
    if (!Connected()) throw EIdConnClosedGracefully();
    awaited_ = awaited;
    // The line end is added here, so callers pass bare commands.
    stream_->writeAll(line + "\r\n");
}

Reply TIdSMTP::readServerReply() {
    if (!Connected()) throw EIdConnClosedGracefully();
    try {
        // The whole reply within the time-out, however the server spreads its bytes.
        const ReplyDeadline bound(*stream_, Timeout);
        return readReply([this] { return stream_->readLine(); });
    } catch (const EIdReadTimeout& timeout) {
        // Only a time-out is rewrapped: a greeting that never comes reads "... waiting for the
        // greeting". Other errors pass unchanged.
        throw EIdReadTimeout(std::string(timeout.what()) + " waiting for " + awaited_);
    }
}

void TIdSMTP::require(const Reply& reply, int expectedCode) {
    if (reply.code != expectedCode) throw EIdProtocolReplyError(reply.code, reply.lastLine());
}

void TIdSMTP::readGreeting() {
    awaited_ = "the greeting";
    require(readServerReply(), 220);
}

Reply TIdSMTP::sendEhloOrHelo() {
    const std::string hostName = localHostName();
    writeCommand("EHLO " + hostName);
    Reply ehlo = readServerReply();
    if (ehlo.code == 250) {
        // Only a 250 reply to EHLO is scanned. HELO is reached only with no TLS and no user name,
        // where authMethods_ is not needed.
        noteAuthMethods(ehlo);
        return ehlo;
    }
    // A server of RFC 821 alone knows no EHLO, nor TLS or AUTH.
    if (Tls != SmtpTls::None || !Username.empty()) require(ehlo, 250);
    writeCommand("HELO " + hostName);
    Reply helo = readServerReply();
    require(helo, 250);
    return helo;
}

void TIdSMTP::sendRset() {
    // Any reply will do: RSET only clears what an earlier transaction may have left.
    writeCommand("RSET");
    // The reply is read and dropped, so that the next reply read is the one to MAIL FROM.
    readServerReply();
}

void TIdSMTP::sendMailFrom(const std::string& address) {
    // Dropping the line breaks keeps the address from starting a second command.
    writeCommand("MAIL FROM:<" + withoutLineBreaks(address) + ">");
    require(readServerReply(), 250);
}

Reply TIdSMTP::sendRcptTo(const std::string& address) {
    writeCommand("RCPT TO:<" + withoutLineBreaks(address) + ">");
    return readServerReply();
}

void TIdSMTP::sendData() {
    writeCommand("DATA");
    require(readServerReply(), 354);
}

void TIdSMTP::noteAuthMethods(const Reply& ehloReply) {
    // Extension lines after the first: "250-AUTH PLAIN LOGIN", or the older "250-AUTH=LOGIN".
    for (size_t i = 1; i < ehloReply.lines.size(); ++i) {
        const std::string& line = ehloReply.lines[i];
        // Nine characters is the length of "250-AUTH " or "250-AUTH="; a shorter line can name no
        // method.
        if (line.size() < 9) continue;
        const std::string keyword = line.substr(4, 5);
        if (!equalsIgnoringCase(keyword, "AUTH ") && !equalsIgnoringCase(keyword, "AUTH=")) continue;
        std::istringstream methods(line.substr(9));
        // Methods are separated by white space: "250-AUTH PLAIN LOGIN" adds PLAIN and LOGIN.
        // Duplicates are kept, and offers finds a method just the same.
        for (std::string method; methods >> method;) authMethods_.push_back(method);
    }
}
