#include "platform/net/tls_stream.h"

#include "platform/net/tls_openssl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <netinet/in.h>

struct TlsSessionFamily::Shared {
    void keep(SslSessionPtr session) {
        std::lock_guard lock(mutex);
        newest = std::move(session);
    }

    SslSessionPtr newestShared() const {
        std::lock_guard lock(mutex);
        if (!newest) return {};
        SSL_SESSION_up_ref(newest.get());
        return SslSessionPtr(newest.get());
    }

    // The context the members share: making one costs more than a resumed
    // handshake, and a control connection may have thousands of data connections.
    SslCtxPtr sharedContext() {
        std::lock_guard lock(mutex);
        if (!context) return {};
        SSL_CTX_up_ref(context.get());
        return SslCtxPtr(context.get());
    }
    void keepContext(SSL_CTX* made) {
        std::lock_guard lock(mutex);
        if (context) return;
        SSL_CTX_up_ref(made);
        context.reset(made);
    }

    mutable std::mutex mutex;  // members may run on different threads
    SslSessionPtr newest;
    SslCtxPtr context;  // the settings of a family do not change
};

struct TlsStream::State {
    std::unique_ptr<ByteStream> inner;
    StreamLink link;
    std::string expectedFingerprint;   // normalised; empty: no pinning
    std::string presentedFingerprint;  // the server's, once pinning refused it
    std::shared_ptr<TlsSessionFamily::Shared> family;
    SslCtxPtr context;
    SslPtr ssl;           // after inner and link: freed before what its BIO points to
    bool usable = false;  // handshake done, no failure and no close since
};

namespace {

// How long close() waits for the server when the stream has no time-out.
constexpr WaitLimit closeLimitWithoutTimeout{10000};
// What close() reads at most while it waits for the server's close_notify:
// tickets and an alert are small, so a server still sending more is not
// about to close and is left to the reset.
constexpr size_t closeReadLimit = 64 * 1024;

int stateIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

TlsStream::State& stateOf(SSL* ssl) { return *static_cast<TlsStream::State*>(SSL_get_ex_data(ssl, stateIndex())); }

int protocolNumber(TlsVersion version) {
    switch (version) {
    case TlsVersion::Tls1_2:
        return TLS1_2_VERSION;
    case TlsVersion::Tls1_3:
        return TLS1_3_VERSION;
    case TlsVersion::Any:
        break;
    }
    return 0;  // OpenSSL's own limit
}

bool isIpAddress(const std::string& host) {
    in6_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::string colonSeparated(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0) text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string fingerprintOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return "none";
    return colonSeparated(digest, size);
}

// Called by OpenSSL with every session the server offers for resumption: a
// TLS 1.2 session at the end of a full handshake, each TLS 1.3 ticket
// whenever it arrives.
int keepNewSession(SSL* ssl, SSL_SESSION* session) {
    TlsStream::State& state = stateOf(ssl);
    if (!state.family) return 0;
    state.family->keep(SslSessionPtr(session));  // returning 1 hands the reference over to us
    return 1;
}

// In place of the chain check when a fingerprint is pinned: the server's own
// certificate must be exactly the one pinned; issuer, dates and names do not count.
int checkPinnedCertificate(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TlsStream::State& state = stateOf(ssl);
    const std::string presented = fingerprintOf(X509_STORE_CTX_get0_cert(store));
    if (presented == state.expectedFingerprint) return 1;
    state.presentedFingerprint = presented;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

SslCtxPtr makeContext(const TlsSettings& settings, bool pinned, bool inFamily) {
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) throw EIdTlsError("Cannot set up TLS: " + takeOpenSslError("no context"));
    SSL_CTX* ctx = context.get();
    if (SSL_CTX_set_min_proto_version(ctx, protocolNumber(settings.minimumVersion)) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, protocolNumber(settings.maximumVersion)) != 1) {
        throw EIdTlsError("Cannot set up TLS: " + takeOpenSslError("unsupported protocol version"));
    }
    if (pinned) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, checkPinnedCertificate, nullptr);
    } else if (settings.verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (!settings.caFile.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1) {
                throw EIdTlsError("Cannot load the trusted certificates from " + settings.caFile + ": " +
                                  takeOpenSslError("no certificate found"));
            }
        } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            throw EIdTlsError("Cannot load the system's trusted certificates: " + takeOpenSslError("not found"));
        }
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    if (inFamily) {
        // Sessions are handed to the family, not kept in the context's cache.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, keepNewSession);
    }
    return context;
}

// "[::1]" is the address ::1.
std::string hostName(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

std::string normalisedFingerprint(const std::string& text) {
    std::string digits;
    bool wellFormed = true;
    if (text.find(':') != std::string::npos) {
        // 32 pairs, each after the first behind one colon.
        wellFormed = text.size() == 32 * 3 - 1;
        for (size_t i = 0; wellFormed && i < text.size(); ++i) {
            wellFormed = i % 3 == 2 ? text[i] == ':' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
            if (i % 3 != 2) digits += text[i];
        }
    } else {
        wellFormed = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                         return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                     });
        digits = text;
    }
    if (!wellFormed) {
        throw EIdTlsError("Invalid certificate fingerprint: \"" + text +
                          "\" (a SHA-256 fingerprint is 64 hex digits, pairs optionally separated by colons)");
    }
    std::string normalised;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0) normalised += ':';
        normalised += static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
        normalised += static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i + 1])));
    }
    return normalised;
}

TlsSessionFamily::TlsSessionFamily() : shared_(std::make_shared<Shared>()) {}

TlsSessionFamily::~TlsSessionFamily() = default;

bool TlsSessionFamily::hasSession() const { return static_cast<bool>(shared_->newestShared()); }

void TlsSessionFamily::forget() { shared_->keep(nullptr); }

TlsStream::TlsStream(std::unique_ptr<ByteStream> inner, const std::string& host, const TlsSettings& settings,
                     TlsSessionFamily* family)
    : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.inner = std::move(inner);
    if (!state.inner || !state.inner->isOpen()) throw EIdConnClosedGracefully();
    ByteStream::setTimeout(state.inner->timeout());
    ByteStream::setDeadline(state.inner->deadline());
    state.link.stream = state.inner.get();

    const bool pinned = !settings.fingerprint.empty();
    if (pinned) state.expectedFingerprint = normalisedFingerprint(settings.fingerprint);
    const std::string name = hostName(host);
    const bool checkName = settings.verify && !pinned;
    if (checkName && name.empty()) throw EIdTlsError("certificate verify failed: no host name to check it against");
    if (family != nullptr) state.family = family->shared_;

    if (state.family) state.context = state.family->sharedContext();
    if (!state.context) {
        state.context = makeContext(settings, pinned, family != nullptr);
        if (state.family) state.family->keepContext(state.context.get());
    }
    state.ssl.reset(SSL_new(state.context.get()));
    if (!state.ssl) throw EIdTlsError("Cannot set up TLS: " + takeOpenSslError("no connection object"));
    SSL* ssl = state.ssl.get();
    SSL_set_ex_data(ssl, stateIndex(), &state);

    const bool address = isIpAddress(name);
    // Server Name Indication carries names only, never addresses.
    if (!address && !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (checkName) {
        const bool named = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                                   : SSL_set1_host(ssl, name.c_str()) == 1;
        if (!named) throw EIdTlsError("Cannot set up TLS: cannot check certificates for " + name);
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    if (state.family) {
        if (SslSessionPtr session = state.family->newestShared()) SSL_set_session(ssl, session.get());
    }

    BioPtr bio = makeStreamBio(state.link);
    SSL_set_bio(ssl, bio.get(), bio.get());  // one reference, for reading and writing
    bio.release();

    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
        std::string reason;
        if (!state.presentedFingerprint.empty()) {
            reason = "certificate fingerprint mismatch (the server's certificate has SHA-256 " +
                     state.presentedFingerprint + ")";
        } else if (const long result = SSL_get_verify_result(ssl); checkName && result != X509_V_OK) {
            // Unchecked, OpenSSL still notes what it found wrong; it did not end the handshake.
            reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
        } else {
            reason = "TLS handshake failed: " +
                     takeOpenSslError(state.link.ended ? "the server closed the connection" : "no reason given");
        }
        ERR_clear_error();
        state.inner->close();
        // A time-out or a broken connection says more than what OpenSSL made of it.
        state.link.rethrowFailure();
        throw EIdTlsError(reason);
    }
    if (state.family && SSL_version(ssl) < TLS1_3_VERSION) {
        // A TLS 1.2 server may renew its ticket within a resumed handshake,
        // and OpenSSL announces only the sessions of full handshakes.
        SslSessionPtr session(SSL_get1_session(ssl));
        if (session && SSL_SESSION_is_resumable(session.get()) == 1) state.family->keep(std::move(session));
    }
    state.usable = true;
}

TlsStream::~TlsStream() {
    if (state_) close();
}

bool TlsStream::isOpen() const { return state_->usable && state_->inner->isOpen(); }

void TlsStream::close() {
    State& state = *state_;
    if (state.usable) {
        state.usable = false;
        const WaitLimit limit = timeout_.count() > 0 ? timeout_ : closeLimitWithoutTimeout;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        SSL* ssl = state.ssl.get();
        try {
            state.inner->setTimeout(limit);
            ERR_clear_error();
            int done = SSL_shutdown(ssl);  // sends close_notify; 1 when the server's came already
            char unread[16 * 1024];
            size_t read = 0;
            while (done == 0 && read <= closeReadLimit) {
                const auto left = std::chrono::duration_cast<WaitLimit>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                state.inner->setTimeout(left);
                size_t got = 0;
                // Ends at the server's close_notify, the end of the stream, or a failure.
                done = SSL_read_ex(ssl, unread, sizeof unread, &got) == 1 ? 0 : 1;
                read += got;
            }
        } catch (...) {
            // Best effort: the connection goes anyway.
        }
        state.link.failure = nullptr;
        ERR_clear_error();
    }
    state.inner->close();
    dropBuffered();
}

void TlsStream::fail(const char* what) {
    State& state = *state_;
    state.usable = false;
    const std::string reason = takeOpenSslError(state.link.ended ? "the connection ended" : "no reason given");
    state.inner->close();
    dropBuffered();
    state.link.rethrowFailure();
    throw EIdTlsError(what + reason);
}

size_t TlsStream::receive(char* buffer, size_t size) {
    if (!state_->usable) throw EIdConnClosedGracefully();
    SSL* ssl = state_->ssl.get();
    size_t got = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl, buffer, size, &got);
    if (result == 1) return got;
    if (SSL_get_error(ssl, result) == SSL_ERROR_ZERO_RETURN) return 0;
    fail("TLS read failed: ");
}

void TlsStream::writeAll(const char* data, size_t size) {
    if (!isOpen()) throw EIdConnClosedGracefully();
    SSL* ssl = state_->ssl.get();
    while (size > 0) {
        size_t written = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl, data, size, &written) != 1) fail("TLS write failed: ");
        data += written;
        size -= written;
    }
}

Endpoint TlsStream::localEndpoint() const { return state_->inner->localEndpoint(); }

Endpoint TlsStream::peerEndpoint() const { return state_->inner->peerEndpoint(); }

void TlsStream::setTimeout(WaitLimit limit) {
    ByteStream::setTimeout(limit);
    state_->inner->setTimeout(limit);
}

void TlsStream::setDeadline(const std::optional<WaitDeadline>& deadline) {
    ByteStream::setDeadline(deadline);
    state_->inner->setDeadline(deadline);
}

void TlsStream::drain() {
    if (isOpen()) state_->inner->drain();
}

void TlsStream::setKeepAlive() { state_->inner->setKeepAlive(); }

bool TlsStream::pendingInput() const {
    return SSL_pending(state_->ssl.get()) > 0 || state_->inner->unasked();
}

bool TlsStream::inputArrives(WaitLimit limit) {
    return SSL_pending(state_->ssl.get()) > 0 || state_->inner->inputWithin(limit);
}

bool TlsStream::sessionReused() const { return SSL_session_reused(state_->ssl.get()) == 1; }

std::string TlsStream::protocolVersion() const { return SSL_get_version(state_->ssl.get()); }

std::unique_ptr<TlsStream> startTls(std::unique_ptr<ByteStream> plain, const std::string& host,
                                    const TlsSettings& settings, TlsSessionFamily* family) {
    return std::make_unique<TlsStream>(std::move(plain), host, settings, family);
}

TlsConnector::TlsConnector(Connector& inner, TlsSettings settings, TlsSessionFamily* family)
    : inner_(inner), settings_(std::move(settings)), family_(family) {}

std::unique_ptr<ByteStream> TlsConnector::connect(const std::string& host, uint16_t port, WaitLimit limit) {
    return startTls(inner_.connect(host, port, limit), host, settings_, family_);
}

std::unique_ptr<StreamListener> TlsConnector::listen(const std::string& localAddress) {
    return inner_.listen(localAddress);
}
