// The failures of the network clients. Their message texts are the system's
// own: callers write them into log lines unchanged.
#pragma once

#include <stdexcept>
#include <string>

// Base of every failure raised by the network clients.
class EIdException : public std::runtime_error {
public:
    explicit EIdException(const std::string& message) : std::runtime_error(message) {}
};

// A reply code outside the set accepted for a step; the message is the
// whole last line of the reply, code included.
class EIdProtocolReplyError : public EIdException {
public:
    EIdProtocolReplyError(int code, const std::string& lastLine)
        : EIdException(lastLine), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// A refused, unreachable or broken connection: "Socket Error # %d\r\n%s".
class EIdSocketError : public EIdException {
public:
    EIdSocketError(int errorNumber, const std::string& description);
    int errorNumber() const { return errorNumber_; }

private:
    int errorNumber_;
};

// The peer closed the connection while we waited for it.
class EIdConnClosedGracefully : public EIdException {
public:
    EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
};

// A wait on the network that took longer than its limit.
class EIdReadTimeout : public EIdException {
public:
    explicit EIdReadTimeout(const std::string& message) : EIdException(message) {}
};

// A handshake that failed, a certificate that was not accepted, or a broken
// TLS record. The text says why, in OpenSSL's words:
// "certificate verify failed: self-signed certificate",
// "certificate verify failed: hostname mismatch",
// "certificate fingerprint mismatch (...)",
// "TLS handshake failed: unexpected eof while reading".
class EIdTlsError : public EIdException {
public:
    explicit EIdTlsError(const std::string& message) : EIdException(message) {}
};

// The failure for errno-style error number err: "Socket Error # err" and the system's text.
[[noreturn]] void throwSocketErrorNumber(int err);
