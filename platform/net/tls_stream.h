// TLS for the clients, in the stream layer alone: a TlsStream wraps any other
// ByteStream (TCP, or an in-memory pair in tests), so the FTP and SMTP code
// only asks for the upgrade (startTls) or for a connector that speaks TLS
// from the first byte (TlsConnector), and reads and writes as before.
#pragma once

#include "platform/net/byte_stream.h"
#include "platform/net/errors.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum class TlsVersion {
    Any,  // no limit of our own: whatever the library allows
    Tls1_2,
    Tls1_3,
};

struct TlsSettings {
    // Check the server's certificate: a chain up to a trusted certificate,
    // and a name or address that matches the host the client was given.
    bool verify = true;
    // PEM file of the certificates to trust instead of the system's store.
    std::string caFile;
    // SHA-256 of the server's certificate, hex with or without colons, any
    // letter case. When set, exactly that certificate is accepted, with no
    // chain or name check, whatever verify says.
    std::string fingerprint;
    // The protocol versions allowed; both the same pins one.
    TlsVersion minimumVersion = TlsVersion::Tls1_2;
    TlsVersion maximumVersion = TlsVersion::Any;
};

// A SHA-256 fingerprint in the form "AB:CD:...", 32 upper-case pairs. Takes
// 64 hex digits, or 32 pairs separated by single colons, any letter case;
// anything else raises EIdTlsError "Invalid certificate fingerprint: ...".
std::string normalisedFingerprint(const std::string& text);

// The TLS sessions one FTP control connection and its data connections share,
// so each data connection resumes the control connection's session: FTPS
// servers commonly refuse a data connection that does not. Keeps the newest
// session any member has received: with TLS 1.3 the tickets arrive after the
// handshake, during later reads, and a server may accept each only once.
// Streams hold on to the sessions they share, so the family may go before them.
class TlsSessionFamily {
public:
    TlsSessionFamily();
    TlsSessionFamily(const TlsSessionFamily&) = delete;
    TlsSessionFamily& operator=(const TlsSessionFamily&) = delete;
    ~TlsSessionFamily();

    // Whether a new member will offer a session to resume.
    bool hasSession() const;
    // Drops the session kept, so the next member starts afresh.
    void forget();

private:
    friend class TlsStream;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// A TLS client connection over another stream. Reads and writes wait as long
// as the inner stream's time-out allows; failures of the inner stream
// (EIdReadTimeout, EIdSocketError) come through as they are, TLS failures as
// EIdTlsError. Any failure closes the stream.
class TlsStream : public ByteStream {
public:
    // Runs the handshake over inner and checks the server's certificate for
    // host (a DNS name, or an IPv4 or IPv6 address) as settings say. A member
    // of family resumes the family's newest session and passes on the ones it
    // receives. Raises EIdTlsError when the handshake or a check fails; plain
    // text is never a fallback.
    TlsStream(std::unique_ptr<ByteStream> inner, const std::string& host, const TlsSettings& settings,
              TlsSessionFamily* family = nullptr);
    // Closes as close() does.
    ~TlsStream() override;

    bool isOpen() const override;
    // Sends close_notify and waits, within the time-out, for the server's
    // close_notify or the end of the stream, so nothing the server sent is
    // left unread (which would make the system reset the connection and drop
    // what was still unsent), then closes the inner stream. Never raises.
    void close() override;
    using ByteStream::writeAll;
    void writeAll(const char* data, size_t size) override;
    Endpoint localEndpoint() const override;
    Endpoint peerEndpoint() const override;
    // Passed on to the inner stream, which does all the waiting.
    void setTimeout(WaitLimit limit) override;
    void setDeadline(const std::optional<WaitDeadline>& deadline) override;
    void drain() override;
    // Passed on to the inner stream, which has the socket.
    void setKeepAlive() override;

    // Whether the handshake resumed an earlier session.
    bool sessionReused() const;
    // The protocol agreed on: "TLSv1.2", "TLSv1.3".
    std::string protocolVersion() const;

    struct State;  // known to tls_stream.cpp alone

protected:
    // 0 once the server has sent close_notify. A connection that ends without
    // it may have been cut short by a third party: EIdTlsError.
    size_t receive(char* buffer, size_t size) override;
    // Decrypted bytes not read yet, or anything waiting on the inner stream:
    // a record (data, an alert, or a TLS 1.3 ticket not yet taken in by a
    // read after the handshake) or its end.
    bool pendingInput() const override;
    // Decrypted bytes not read yet, or anything arriving on the inner stream
    // within limit (a record may hold no data: a reader then waits as usual).
    bool inputArrives(WaitLimit limit) override;

private:
    // Closes the stream and raises the inner stream's failure, or EIdTlsError what + OpenSSL's reason.
    [[noreturn]] void fail(const char* what);

    std::unique_ptr<State> state_;
};

// The upgrade the protocol code asks for: the handshake is done on return.
std::unique_ptr<TlsStream> startTls(std::unique_ptr<ByteStream> plain, const std::string& host,
                                    const TlsSettings& settings, TlsSessionFamily* family = nullptr);

// TLS from the first byte (FTPS on port 990, SMTP on 465): every connection
// from the inner connector is upgraded right after it is made, its
// certificate checked for the host that was asked for. Listeners stay plain:
// the protocol code upgrades each connection it accepts. inner and family
// must outlive the connector.
class TlsConnector : public Connector {
public:
    TlsConnector(Connector& inner, TlsSettings settings, TlsSessionFamily* family = nullptr);

    std::unique_ptr<ByteStream> connect(const std::string& host, uint16_t port, WaitLimit limit) override;
    std::unique_ptr<StreamListener> listen(const std::string& localAddress) override;

private:
    Connector& inner_;
    TlsSettings settings_;
    TlsSessionFamily* family_;
};
