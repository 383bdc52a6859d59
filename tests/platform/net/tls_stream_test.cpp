/*
 * Tests the TLS stream that startTls and TlsConnector build, against servers written directly on
 * OpenSSL. TlsTestServer accepts loopback connections on a background thread and serves each one
 * on a thread of its own, as its Conduct and Resumption say, recording a Served for each
 * connection that tests fetch with served(n) once that connection is done. Parameter tables cover
 * certificate and fingerprint checks, fingerprint normalising, handshakes that fail or stall, and
 * session resumption through a TlsSessionFamily. Other tests cover time-outs, input that arrives
 * unasked, close_notify on close, and, through PumpedServer over an in-memory stream pair cut in
 * the ways streamCuttings lists, lines and blocks that cross record and read boundaries.
 */
#include "platform/net/tls_stream.h"

#include "case_names.h"
#include "common_memory_stream.h"
#include "common_test_certificates.h"
#include "platform/net/errors.h"
#include "platform/net/tcp_stream.h"
#include "platform/net/tls_openssl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <ostream>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the server waits on a client that should have gone on or gone
// away, so a faulty client fails its test instead of hanging it.
constexpr auto serverPatience = 10s;

enum class ServerCertificate { SignedByAuthority, SelfSigned };

// What the server does with each connection.
enum class Conduct {
    Echo,              // TLS; sends back what it reads; answers close_notify with its own
    EchoWithoutClose,  // the same, but after the client's close_notify stays silent and open
    EchoOnceThenCut,   // TLS; sends back what it reads once, then hangs up without close_notify
    Sink,              // TLS; reads and counts without answering; answers close_notify
    CloseInHandshake,  // reads the client's first bytes and hangs up
    PlainText,         // answers as a server without TLS would
    Silent,            // takes the connection and never says a word
};

// How the server lets clients resume a session.
enum class Resumption {
    Default,           // OpenSSL's own: tickets that can be used again
    SingleUseTickets,  // each ticket resumes once; a resumed TLS 1.2 session gets a fresh one
    SessionIds,        // TLS 1.2 session ids from the server's cache, no tickets
};

// Tests fill it by position, so {certificate, conduct, maximumVersion, resumption} follows the
// order of the fields; {} takes every default.
struct ServerSetup {
    ServerCertificate certificate = ServerCertificate::SignedByAuthority;
    Conduct conduct = Conduct::Echo;
    int maximumVersion = TLS1_3_VERSION;
    Resumption resumption = Resumption::Default;
};

// What the server saw of one connection.
struct Served {
    bool handshakeDone = false;
    bool resumed = false;
    bool closeNotifyReceived = false;
    size_t bytesReceived = 0;
};

// A TLS server on 127.0.0.1, on a port the system picks, serving each
// connection on a thread of its own with plain OpenSSL on a blocking socket,
// so the client is checked against an implementation that shares none of its
// code.
class TlsTestServer {
public:
    // Binding to port 0 lets the system pick a free port, which getsockname reads back into port_;
    // the stop pipe lets the destructor wake run() and waitUntilGone.
    explicit TlsTestServer(ServerSetup setup) : setup_(setup) {
        makeContext();
        listening_ = SocketHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Any failed step skips the rest and throws before a thread exists, so no thread is left
        // for the destructor to stop.
        if (!listening_.valid() || ::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listening_.get(), 8) != 0 ||
            ::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the test server cannot listen");
        }
        port_ = ntohs(address.sin_port);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("the test server has no stop pipe");
        stopRead_ = SocketHandle(ends[0]);
        stopWrite_ = SocketHandle(ends[1]);
        // Started last in the constructor, so run() sees the listening socket and the stop pipe
        // already set.
        thread_ = std::thread([this] { run(); });
    }

    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    ~TlsTestServer() {
        // The byte is never read, so the pipe stays readable and every poll on it, in run() and in
        // each waitUntilGone, returns.
        const char stop = 's';
        [[maybe_unused]] const ssize_t written = ::write(stopWrite_.get(), &stop, 1);
        // run() joins every connection thread before it returns, so this waits for them as well.
        thread_.join();
    }

    uint16_t port() const { return port_; }

    // The n-th connection (from 0), once the server is done with it.
    Served served(size_t n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, serverPatience, [&] { return served_.count(n) != 0; })) {
            ADD_FAILURE() << "the server never finished connection " << n;
            return {};
        }
        return served_[n];
    }

    // Resumptions refused because the ticket had been used before.
    size_t ticketsRefused() {
        std::lock_guard lock(mutex_);
        return ticketsRefused_;
    }

private:
    void makeContext() {
        const TestCertificates& certificates = testCertificates();
        // A SelfSigned setup serves the self-signed certificate; any other uses the one the test
        // authority signed.
        const TestCertificate& own = setup_.certificate == ServerCertificate::SelfSigned
                                         ? certificates.selfSigned
                                         : certificates.signedServer;
        context_.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX* ctx = context_.get();
        // The version range is TLS 1.2 up to setup_.maximumVersion; the chain of checks stops at
        // the first failing call.
        if (!ctx || SSL_CTX_use_certificate_file(ctx, own.certificateFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, own.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(ctx, setup_.maximumVersion) != 1) {
            throw std::runtime_error("the test server cannot set up TLS");
        }
        static const unsigned char sessionContext[] = "tls stream test";
        // The length leaves out the array's terminating NUL, so the context is the text alone.
        SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
        if (setup_.resumption == Resumption::SingleUseTickets) {
            // One ticket per handshake, each numbered when issued and admitted at most once when
            // presented.
            SSL_CTX_set_num_tickets(ctx, 1);
            SSL_CTX_set_session_ticket_cb(ctx, numberTicket, admitTicketOnce, this);
        } else if (setup_.resumption == Resumption::SessionIds) {
            // No tickets at all, so a TLS 1.2 client can only resume through a session id from the
            // server's cache.
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        }
    }

    // Every ticket carries a number of its own...
    static int numberTicket(SSL* ssl, void* arg) {
        auto& server = *static_cast<TlsTestServer*>(arg);
        uint64_t number = 0;
        {
            std::lock_guard lock(server.mutex_);
            number = ++server.ticketsIssued_;
        }
        return SSL_SESSION_set1_ticket_appdata(SSL_get0_session(ssl), &number, sizeof number);
    }

    // ...and a number seen before means a full handshake instead.
    static SSL_TICKET_RETURN admitTicketOnce(SSL*, SSL_SESSION* session, const unsigned char*, size_t,
                                             SSL_TICKET_STATUS status, void* arg) {
        auto& server = *static_cast<TlsTestServer*>(arg);
        if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) return SSL_TICKET_RETURN_IGNORE_RENEW;
        void* data = nullptr;
        size_t size = 0;
        uint64_t number = 0;
        if (SSL_SESSION_get0_ticket_appdata(session, &data, &size) != 1 || size != sizeof number) {
            return SSL_TICKET_RETURN_IGNORE_RENEW;
        }
        std::memcpy(&number, data, sizeof number);
        std::lock_guard lock(server.mutex_);
        // insert reports whether the number was new; e.g. ticket 3 presented twice resumes once,
        // and the second try raises ticketsRefused_ to 1.
        if (server.ticketsUsed_.insert(number).second) return SSL_TICKET_RETURN_USE_RENEW;
        ++server.ticketsRefused_;
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }

    void run() {
        for (;;) {
            // No time-out: the loop waits until a connection arrives or the destructor writes to
            // the stop pipe.
            pollfd waits[2] = {{listening_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
            // The stop pipe wins even when a connection is waiting at the same moment.
            if (waits[1].revents != 0) break;
            if (waits[0].revents == 0) continue;
            // Shared so the handle lives inside the connection's lambda, which outlives this loop
            // iteration.
            auto connection = std::make_shared<SocketHandle>(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection->valid()) continue;
            // One thread each: a control connection stays open while its data connections come and go.
            const size_t index = accepted_++;
            connections_.emplace_back([this, connection, index] {
                const Served record = serve(connection->get());
                // Closing the socket here, after serve returns, is what the client sees as the
                // server hanging up.
                connection->reset();
                {
                    std::lock_guard lock(mutex_);
                    served_[index] = record;
                }
                changed_.notify_all();
            });
        }
        // Reached only after a stop, so every connection thread has been started and can be
        // joined.
        for (std::thread& connection : connections_) connection.join();
    }

    // Until the client hangs up or the server is stopped; nothing it sends matters.
    void waitUntilGone(int fd) {
        // Polls in 100 ms slices, so the stop pipe and the deadline are checked even when the
        // client is quiet.
        const auto deadline = Clock::now() + serverPatience;
        while (Clock::now() < deadline) {
            pollfd waits[2] = {{fd, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
            if (::poll(waits, 2, 100) < 0 && errno != EINTR) return;
            if (waits[1].revents != 0) return;
            if (waits[0].revents == 0) continue;
            char sink[4096];
            // recv returns 0 once the client has closed and a negative value on error; either ends
            // the wait, and any data received is dropped.
            if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
        }
    }

    Served serve(int fd) {
        // Socket time-outs make the blocking OpenSSL calls below give up after serverPatience
        // instead of waiting forever.
        const timeval patience{static_cast<time_t>(serverPatience.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        const int one = 1;  // an echo and a close_notify right behind it go out at once
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Served record;
        char buffer[16 * 1024];
        switch (setup_.conduct) {
        // Reads the client's first bytes, the start of its handshake, and returns without
        // answering; the caller then closes the socket.
        case Conduct::CloseInHandshake:
            [[maybe_unused]] ssize_t got;
            got = ::recv(fd, buffer, sizeof buffer, 0);
            return record;
        case Conduct::PlainText: {
            // sizeof minus 1 leaves out the NUL; MSG_NOSIGNAL makes a send to a closed peer return
            // an error instead of raising SIGPIPE.
            static const char greeting[] = "220 Service ready\r\n";
            [[maybe_unused]] const ssize_t sent = ::send(fd, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
            waitUntilGone(fd);
            return record;
        }
        case Conduct::Silent:
            waitUntilGone(fd);
            return record;
        default:
            break;
        }
        SslPtr ssl(SSL_new(context_.get()));
        SSL_set_fd(ssl.get(), fd);
        // A failed handshake leaves handshakeDone false; the error queue is cleared so it stays
        // empty for this thread's later calls.
        if (SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            return record;
        }
        record.handshakeDone = true;
        record.resumed = SSL_session_reused(ssl.get()) == 1;
        for (;;) {
            size_t got = 0;
            if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got) != 1) {
                // SSL_ERROR_ZERO_RETURN means the client sent close_notify; any other failure,
                // such as a bare end of the TCP stream or a time-out, leaves the flag false.
                record.closeNotifyReceived = SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN;
                break;
            }
            record.bytesReceived += got;
            size_t written = 0;
            // Sink counts the bytes it receives and sends nothing back.
            if (setup_.conduct != Conduct::Sink && SSL_write_ex(ssl.get(), buffer, got, &written) != 1) break;
            // Leaves right after one echo, so no close_notify goes out and the socket is then
            // closed.
            if (setup_.conduct == Conduct::EchoOnceThenCut) break;
        }
        // Only a client that ended TLS properly gets an answer: SSL_shutdown sends the server's
        // own close_notify, except under EchoWithoutClose, which stays silent until the client
        // goes.
        if (record.closeNotifyReceived) {
            if (setup_.conduct == Conduct::EchoWithoutClose) {
                waitUntilGone(fd);
            } else {
                SSL_shutdown(ssl.get());
            }
        }
        ERR_clear_error();
        return record;
    }

    ServerSetup setup_;
    SslCtxPtr context_;
    SocketHandle listening_;
    SocketHandle stopRead_;
    SocketHandle stopWrite_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<size_t, Served> served_;  // by the order the connections came in
    size_t accepted_ = 0;               // the accepting thread's alone
    std::vector<std::thread> connections_;
    // Last number handed out by numberTicket; guarded by mutex_.
    uint64_t ticketsIssued_ = 0;
    // Ticket numbers already admitted once; guarded by mutex_.
    std::set<uint64_t> ticketsUsed_;
    // Count of repeated tickets turned away; guarded by mutex_.
    size_t ticketsRefused_ = 0;
    std::thread thread_;  // last: starts once everything it uses exists
};

// A plain TCP connection to the test server; startTls upgrades it afterwards.
std::unique_ptr<ByteStream> connectTo(const TlsTestServer& server, WaitLimit timeout = 5s) {
    return tcpConnector().connect("127.0.0.1", server.port(), timeout);
}

// Trusts only the test authority's certificate file, so the server's signed certificate passes
// while the self-signed one fails.
TlsSettings trustingTestAuthority() {
    TlsSettings settings;
    settings.caFile = testCertificates().authority.certificateFile;
    return settings;
}

// compare returns 0 only when text begins with the whole of start; shorter text fails.
bool startsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

// A line there and back, through the echoing server.
void expectEcho(ByteStream& stream, const std::string& line) {
    stream.writeAll(line + "\r\n");
    EXPECT_EQ(stream.readLine(), line + "\r");
}

// --- Which certificates are accepted ---

enum class Trust { SystemStore, TestAuthority, FileWithoutCertificates };
// Ways of writing a pin: the self-signed certificate's fingerprint as given and in lower case
// without colons, or the other certificate's fingerprint.
enum class Pin { None, SelfSignedUpperWithColons, SelfSignedLowerWithout, SignedServer };

// One row of the certificate table: which certificate the server shows, the name or address the
// client asks for, what it trusts, whether it verifies, and what it pins.
struct CheckCase {
    const char* label;
    ServerCertificate certificate;
    const char* host;
    Trust trust;
    bool verify;
    Pin pin;
    const char* failure;  // how the failure text starts; empty: accepted
};

void PrintTo(const CheckCase& row, std::ostream* out) { *out << row.label; }

// Drops every colon and lowers the letters, e.g. "AB:CD" becomes "abcd".
std::string lowerWithoutColons(std::string text) {
    std::string plain;
    for (char c : text) {
        if (c != ':') plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return plain;
}

// SystemStore leaves caFile empty, so only what the system trusts applies; a pin is set only when
// the row names one.
TlsSettings settingsFor(const CheckCase& row) {
    const TestCertificates& certificates = testCertificates();
    TlsSettings settings;
    settings.verify = row.verify;
    if (row.trust == Trust::TestAuthority) settings.caFile = certificates.authority.certificateFile;
    if (row.trust == Trust::FileWithoutCertificates) settings.caFile = certificates.notACertificateFile;
    switch (row.pin) {
    case Pin::None:
        break;
    case Pin::SelfSignedUpperWithColons:
        settings.fingerprint = certificates.selfSigned.sha256;
        break;
    case Pin::SelfSignedLowerWithout:
        settings.fingerprint = lowerWithoutColons(certificates.selfSigned.sha256);
        break;
    case Pin::SignedServer:
        settings.fingerprint = certificates.signedServer.sha256;
        break;
    }
    return settings;
}

class TlsCertificateChecks : public testing::TestWithParam<CheckCase> {};

TEST_P(TlsCertificateChecks, AcceptOrRefuseTheServer) {
    const CheckCase& row = GetParam();
    TlsTestServer server({row.certificate, Conduct::Echo});
    const std::string failure = row.failure;
    try {
        // The handshake and every check happen inside startTls, which either returns the upgraded
        // stream or throws EIdTlsError.
        auto stream = startTls(connectTo(server), row.host, settingsFor(row));
        ASSERT_TRUE(failure.empty()) << "accepted, though it should have failed with: " << failure;
        expectEcho(*stream, "NOOP");
        stream->close();
        EXPECT_FALSE(stream->isOpen());
        const Served served = server.served(0);
        // The server received exactly "NOOP\r\n".
        EXPECT_EQ(served.bytesReceived, 6u);
        EXPECT_TRUE(served.closeNotifyReceived) << "close() sent no close_notify";
    } catch (const EIdTlsError& e) {
        EXPECT_FALSE(failure.empty()) << "refused: " << e.what();
        EXPECT_TRUE(startsWith(e.what(), failure)) << e.what();
        // A refused server did not receive a close_notify.
        EXPECT_FALSE(server.served(0).closeNotifyReceived);
    }
}

// A pinned fingerprint takes the place of the chain and name checks, as the pinned self-signed
// rows for another name show, but a pin that does not match fails even with verify off or a
// trusted chain.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsCertificateChecks,
    testing::Values(
        CheckCase{"trusted chain for the address", ServerCertificate::SignedByAuthority, "127.0.0.1",
                  Trust::TestAuthority, true, Pin::None, ""},
        CheckCase{"trusted chain for the name", ServerCertificate::SignedByAuthority, "localhost",
                  Trust::TestAuthority, true, Pin::None, ""},
        CheckCase{"trusted chain for the IPv6 address", ServerCertificate::SignedByAuthority, "::1",
                  Trust::TestAuthority, true, Pin::None, ""},
        CheckCase{"chain from an authority the system does not know", ServerCertificate::SignedByAuthority,
                  "127.0.0.1", Trust::SystemStore, true, Pin::None,
                  "certificate verify failed: unable to get local issuer certificate"},
        CheckCase{"self-signed", ServerCertificate::SelfSigned, "127.0.0.1", Trust::SystemStore, true, Pin::None,
                  "certificate verify failed: self-signed certificate"},
        CheckCase{"self-signed while another authority is trusted", ServerCertificate::SelfSigned, "localhost",
                  Trust::TestAuthority, true, Pin::None, "certificate verify failed: self-signed certificate"},
        CheckCase{"name not in the certificate", ServerCertificate::SignedByAuthority, "ftp.example.org",
                  Trust::TestAuthority, true, Pin::None, "certificate verify failed: hostname mismatch"},
        CheckCase{"address not in the certificate", ServerCertificate::SignedByAuthority, "127.0.0.2",
                  Trust::TestAuthority, true, Pin::None, "certificate verify failed: IP address mismatch"},
        CheckCase{"IPv6 address not in the certificate", ServerCertificate::SignedByAuthority, "::2",
                  Trust::TestAuthority, true, Pin::None, "certificate verify failed: IP address mismatch"},
        CheckCase{"unchecked self-signed for another name", ServerCertificate::SelfSigned, "ftp.example.org",
                  Trust::SystemStore, false, Pin::None, ""},
        CheckCase{"pinned upper case with colons, no chain or name check", ServerCertificate::SelfSigned,
                  "ftp.example.org", Trust::SystemStore, true, Pin::SelfSignedUpperWithColons, ""},
        CheckCase{"pinned lower case without colons", ServerCertificate::SelfSigned, "127.0.0.1",
                  Trust::SystemStore, true, Pin::SelfSignedLowerWithout, ""},
        CheckCase{"pinned another certificate", ServerCertificate::SelfSigned, "127.0.0.1", Trust::SystemStore,
                  true, Pin::SignedServer, "certificate fingerprint mismatch"},
        CheckCase{"pinned another certificate of a trusted chain", ServerCertificate::SignedByAuthority,
                  "127.0.0.1", Trust::TestAuthority, true, Pin::SelfSignedUpperWithColons,
                  "certificate fingerprint mismatch"},
        CheckCase{"pinned another certificate, unchecked", ServerCertificate::SelfSigned, "127.0.0.1",
                  Trust::SystemStore, false, Pin::SignedServer, "certificate fingerprint mismatch"},
        CheckCase{"trusted file without certificates", ServerCertificate::SignedByAuthority, "127.0.0.1",
                  Trust::FileWithoutCertificates, true, Pin::None, "Cannot load the trusted certificates from"}),
    ByLabel());

TEST(TlsCertificateChecks, FingerprintMismatchNamesTheServersFingerprint) {
    TlsTestServer server({ServerCertificate::SelfSigned, Conduct::Echo});
    TlsSettings settings;
    settings.fingerprint = testCertificates().signedServer.sha256;
    try {
        startTls(connectTo(server), "127.0.0.1", settings);
        FAIL() << "a certificate other than the pinned one was accepted";
    } catch (const EIdTlsError& e) {
        // The message adds the server's fingerprint in the same form as selfSigned.sha256, upper
        // case with colons.
        EXPECT_EQ(std::string(e.what()), "certificate fingerprint mismatch (the server's certificate has SHA-256 " +
                                             testCertificates().selfSigned.sha256 + ")");
    }
}

// --- Fingerprints as users write them ---

struct FingerprintCase {
    const char* label;
    std::string text;
    std::string normalised;  // empty: refused
};

void PrintTo(const FingerprintCase& row, std::ostream* out) { *out << row.label; }

// 32 pairs of hex digits, the 32 bytes of a SHA-256 fingerprint, in the normal form: upper case,
// colons between pairs.
const std::string pairs = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

class TlsFingerprints : public testing::TestWithParam<FingerprintCase> {};

TEST_P(TlsFingerprints, NormaliseOrRefuse) {
    const FingerprintCase& row = GetParam();
    // An empty expectation means the text must be refused.
    if (!row.normalised.empty()) {
        EXPECT_EQ(normalisedFingerprint(row.text), row.normalised);
        return;
    }
    try {
        const std::string accepted = normalisedFingerprint(row.text);
        ADD_FAILURE() << "accepted as " << accepted;
    } catch (const EIdTlsError& e) {
        // The refusal quotes the text exactly as given, between double quotes.
        EXPECT_TRUE(startsWith(e.what(), "Invalid certificate fingerprint: \"" + row.text + "\"")) << e.what();
    }
}

// substr(0, 59) leaves 20 pairs, the length of a SHA-1 fingerprint; "colon out of place" writes
// "0:011" where "00:11" belongs; blanks around the text are refused, not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsFingerprints,
    testing::Values(FingerprintCase{"upper case with colons", pairs, pairs},
                    FingerprintCase{"lower case without colons", lowerWithoutColons(pairs), pairs},
                    FingerprintCase{"mixed case with colons",
                                    "00:11:22:33:44:55:66:77:88:99:aA:Bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:"
                                    "AA:BB:CC:DD:EE:FF",
                                    pairs},
                    FingerprintCase{"empty", "", ""},
                    FingerprintCase{"one digit short", lowerWithoutColons(pairs).substr(1), ""},
                    FingerprintCase{"one pair too many", pairs + ":00", ""},
                    FingerprintCase{"SHA-1 length", pairs.substr(0, 59), ""},
                    FingerprintCase{"not hex", "zz" + pairs.substr(2), ""},
                    FingerprintCase{"colon out of place", "0:011" + pairs.substr(5), ""},
                    FingerprintCase{"colons only in part", "00:11" + lowerWithoutColons(pairs).substr(4), ""},
                    FingerprintCase{"blanks around", " " + pairs + " ", ""}),
    ByLabel());

// --- Servers that do not complete a handshake ---

enum class Expected { TlsFailure, TimeOut };

// One handshake that cannot complete: how the server behaves, the highest version it offers, the
// lowest the client accepts, and which exception and text start are expected.
struct BrokenCase {
    const char* label;
    Conduct conduct;
    int serverMaximum;
    TlsVersion clientMinimum;
    Expected expected;
    const char* text;  // how the failure text starts
};

void PrintTo(const BrokenCase& row, std::ostream* out) { *out << row.label; }

class TlsHandshakeFailures : public testing::TestWithParam<BrokenCase> {};

TEST_P(TlsHandshakeFailures, FailPromptlyWithTheReason) {
    const BrokenCase& row = GetParam();
    TlsTestServer server({ServerCertificate::SignedByAuthority, row.conduct, row.serverMaximum});
    TlsSettings settings = trustingTestAuthority();
    settings.minimumVersion = row.clientMinimum;
    // The connection gets a time-out of 300 ms, the limit for the handshake with a server that
    // never answers.
    auto plain = connectTo(server, 300ms);
    const auto started = Clock::now();
    try {
        startTls(std::move(plain), "127.0.0.1", settings);
        ADD_FAILURE() << "the handshake succeeded";
    } catch (const EIdReadTimeout& e) {
        EXPECT_EQ(row.expected, Expected::TimeOut) << e.what();
        EXPECT_TRUE(startsWith(e.what(), row.text)) << e.what();
    } catch (const EIdTlsError& e) {
        EXPECT_EQ(row.expected, Expected::TlsFailure) << e.what();
        EXPECT_TRUE(startsWith(e.what(), row.text)) << e.what();
    }
    // Every row, the silent server included, must fail within 3 s.
    EXPECT_LT(Clock::now() - started, 3s);
}

// A server capped at TLS 1.2 against a client that requires 1.3 fails with a protocol version
// alert.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsHandshakeFailures,
    testing::Values(BrokenCase{"server hangs up during the handshake", Conduct::CloseInHandshake, TLS1_3_VERSION,
                               TlsVersion::Tls1_2, Expected::TlsFailure,
                               "TLS handshake failed: unexpected eof while reading"},
                    BrokenCase{"server answers in plain text", Conduct::PlainText, TLS1_3_VERSION,
                               TlsVersion::Tls1_2, Expected::TlsFailure, "TLS handshake failed: wrong version number"},
                    BrokenCase{"server never answers", Conduct::Silent, TLS1_3_VERSION, TlsVersion::Tls1_2,
                               Expected::TimeOut, "Connection timed out after 1 s"},
                    BrokenCase{"server without TLS 1.3 for a client that needs it", Conduct::Echo, TLS1_2_VERSION,
                               TlsVersion::Tls1_3, Expected::TlsFailure,
                               "TLS handshake failed: tlsv1 alert protocol version"}),
    ByLabel());

// --- Time-outs and the end of a connection ---

TEST(TlsStreamTimeOuts, ReadAfterSetTimeoutWaitsNoLonger) {
    TlsTestServer server({});
    // The 20 s given to the connection is replaced by the 200 ms set below.
    auto stream = startTls(connectTo(server, 20s), "127.0.0.1", trustingTestAuthority());
    stream->setTimeout(200ms);
    expectEcho(*stream, "PWD");
    const auto started = Clock::now();
    // A read that times out also closes the stream, as the next line checks.
    EXPECT_THROW(stream->readLine(), EIdReadTimeout);  // the server has nothing more to say
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_FALSE(stream->isOpen());
}

TEST(TlsStreamTimeOuts, CloseWaitsForTheServersCloseNotifyAtMostTheTimeOut) {
    // After the client's close_notify this server stays open and silent, so close() cannot get an
    // answer.
    TlsTestServer server({ServerCertificate::SignedByAuthority, Conduct::EchoWithoutClose});
    auto stream = startTls(connectTo(server), "127.0.0.1", trustingTestAuthority());
    stream->setTimeout(300ms);
    expectEcho(*stream, "QUIT");
    const auto started = Clock::now();
    // close() sends close_notify and waits up to the 300 ms time-out for one in return, then
    // closes anyway.
    stream->close();
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_FALSE(stream->isOpen());
    EXPECT_TRUE(server.served(0).closeNotifyReceived);
}

TEST(TlsStreamUnaskedInput, SeenWithoutReading) {
    TlsTestServer server({});
    auto stream = startTls(connectTo(server), "127.0.0.1", trustingTestAuthority());
    // The first reply reads the TLS 1.3 tickets along with it, so they are not taken as unasked
    // input below.
    expectEcho(*stream, "TYPE I");  // takes in the TLS 1.3 tickets too
    EXPECT_FALSE(stream->unasked());
    stream->writeAll("NOOP\r\n");  // the echo comes back with nothing waiting for it
    const auto deadline = Clock::now() + 5s;
    while (!stream->unasked() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(stream->unasked());
    EXPECT_EQ(stream->readLine(), "NOOP\r");
    // Reading the waiting line clears unasked() again.
    EXPECT_FALSE(stream->unasked());
}

// An attacker can end a TCP connection; only the server can end TLS. Data
// that stops without close_notify may have been cut short.
TEST(TlsStreamClosing, EndWithoutCloseNotifyIsAFailureNotTheEndOfTheData) {
    // The server sends one echo and then closes TCP without close_notify.
    TlsTestServer server({ServerCertificate::SignedByAuthority, Conduct::EchoOnceThenCut});
    auto stream = startTls(connectTo(server), "127.0.0.1", trustingTestAuthority());
    expectEcho(*stream, "RETR file");
    try {
        const std::string line = stream->readLine();
        ADD_FAILURE() << "read after the cut: " << line;
    } catch (const EIdTlsError& e) {
        // The stream reports the bare end as a TLS read failure, not as the end of the data.
        EXPECT_EQ(std::string(e.what()), "TLS read failed: unexpected eof while reading");
    }
    EXPECT_FALSE(stream->isOpen());
}

// A TLS 1.3 server sends its tickets unasked. Were they still unread when the
// socket closes, the system would reset the connection and drop the tail of
// an upload still on its way; close() reads them first.
TEST(TlsStreamClosing, UploadArrivesWholeThoughTheClientNeverReads) {
    TlsTestServer server({ServerCertificate::SignedByAuthority, Conduct::Sink});
    auto stream = startTls(connectTo(server), "127.0.0.1", trustingTestAuthority());
    // TLS 1.3 is required, since in TLS 1.2 no tickets follow the handshake.
    ASSERT_EQ(stream->protocolVersion(), "TLSv1.3");
    const std::string block(64 * 1024, 'u');
    // 128 blocks of 64 KiB, 8 MiB in all, written without ever reading.
    constexpr size_t blocks = 128;
    for (size_t i = 0; i < blocks; ++i) stream->writeAll(block);
    stream->close();
    const Served served = server.served(0);
    // Every byte arrived, and the client's close_notify with it.
    EXPECT_EQ(served.bytesReceived, blocks * block.size());
    EXPECT_TRUE(served.closeNotifyReceived);
}

// --- Session reuse for FTPS data connections ---

struct ReuseCase {
    const char* label;
    TlsVersion version;
    Resumption resumption;
    const char* protocol;
};

void PrintTo(const ReuseCase& row, std::ostream* out) { *out << row.label; }

class TlsSessionReuse : public testing::TestWithParam<ReuseCase> {};

TEST_P(TlsSessionReuse, EveryDataConnectionResumes) {
    const ReuseCase& row = GetParam();
    TlsTestServer server({ServerCertificate::SignedByAuthority, Conduct::Echo, TLS1_3_VERSION, row.resumption});
    TlsSettings settings = trustingTestAuthority();
    // Equal minimum and maximum force the row's version.
    settings.minimumVersion = row.version;
    settings.maximumVersion = row.version;
    // Streams started with the same family share sessions: the control connection's session lets
    // each data connection resume.
    TlsSessionFamily family;
    auto control = startTls(connectTo(server), "127.0.0.1", settings, &family);
    EXPECT_EQ(control->protocolVersion(), row.protocol);
    EXPECT_FALSE(control->sessionReused());
    // The echo makes the control stream read the TLS 1.3 tickets, after which the family holds a
    // session.
    expectEcho(*control, "PBSZ 0");  // TLS 1.3 tickets come with the first reply
    EXPECT_TRUE(family.hasSession());
    constexpr int dataConnections = 4;
    for (int i = 0; i < dataConnections; ++i) {
        auto data = startTls(connectTo(server), "127.0.0.1", settings, &family);
        EXPECT_TRUE(data->sessionReused()) << "data connection " << i;
        // Even connections read an echo, odd ones only write, as an upload does; both kinds must
        // resume.
        if (i % 2 == 0) {
            expectEcho(*data, "listing line " + std::to_string(i));
        } else {
            data->writeAll("upload " + std::to_string(i));  // never reads: an upload
        }
        data->close();
        // Connection 0 is the control stream, so data connection i is the server's connection i +
        // 1.
        EXPECT_TRUE(server.served(static_cast<size_t>(i) + 1).resumed) << "data connection " << i;
    }
    // After forget the family has no session, so the next stream needs a full handshake.
    family.forget();
    auto afresh = startTls(connectTo(server), "127.0.0.1", settings, &family);
    EXPECT_FALSE(afresh->sessionReused());
    afresh->close();
    control->close();
    EXPECT_FALSE(server.served(0).resumed);
    // Under single-use tickets, no ticket was offered twice, so each data connection used a fresh
    // one; under the other modes the callback is not installed and the count stays 0.
    EXPECT_EQ(server.ticketsRefused(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsSessionReuse,
    testing::Values(ReuseCase{"TLS 1.3 tickets good for one use", TlsVersion::Tls1_3, Resumption::SingleUseTickets,
                              "TLSv1.3"},
                    ReuseCase{"TLS 1.2 tickets good for one use", TlsVersion::Tls1_2, Resumption::SingleUseTickets,
                              "TLSv1.2"},
                    ReuseCase{"TLS 1.2 session ids", TlsVersion::Tls1_2, Resumption::SessionIds, "TLSv1.2"},
                    ReuseCase{"TLS 1.3 reusable tickets", TlsVersion::Tls1_3, Resumption::Default, "TLSv1.3"}),
    ByLabel());

TEST(TlsSessionReuse, StreamsOutsideAFamilyStartAfresh) {
    TlsTestServer server({});
    for (int i = 0; i < 2; ++i) {
        // Without a family each stream starts with a full handshake, even on the second round.
        auto stream = startTls(connectTo(server), "127.0.0.1", trustingTestAuthority());
        expectEcho(*stream, "NOOP");
        EXPECT_FALSE(stream->sessionReused());
    }
}

// --- Implicit TLS through a connector ---

TEST(TlsConnector, UpgradesRightAfterConnecting) {
    TlsTestServer server({});
    // The connector makes the TCP connection with tcpConnector and runs the TLS handshake right
    // after it, with the settings given.
    TlsConnector connector(tcpConnector(), trustingTestAuthority());
    auto stream = connector.connect("localhost", server.port(), 5s);
    expectEcho(*stream, "EHLO orbpush");
    EXPECT_EQ(stream->peerEndpoint().port, server.port());
    // "localhost" reached the server on IPv4 loopback, as the peer endpoint shows.
    EXPECT_EQ(stream->peerEndpoint().address, "127.0.0.1");
    EXPECT_EQ(stream->localEndpoint().address, "127.0.0.1");
    stream->close();
    EXPECT_TRUE(server.served(0).closeNotifyReceived);
}

TEST(TlsConnector, RefusesWhatTheSettingsDoNotTrust) {
    TlsTestServer server({});
    // Default settings trust only the system's store.
    TlsConnector connector(tcpConnector(), TlsSettings{});  // the system's store knows no test authority
    EXPECT_THROW(connector.connect("127.0.0.1", server.port(), 5s), EIdTlsError);
}

// --- TLS over the in-memory pair, the bytes cut at random ---

// Serves one TLS connection on a peer stream through a BIO pair that it pumps
// itself: what the TLS engine writes goes to the stream, what the stream
// brings goes to the engine.
class PumpedServer {
public:
    // The engine side of the BIO pair goes to ssl_ for reading and writing, while network_ keeps
    // the other side; each side buffers 64 KiB.
    explicit PumpedServer(ByteStream& stream) : stream_(stream) {
        const TestCertificate& own = testCertificates().signedServer;
        context_.reset(SSL_CTX_new(TLS_server_method()));
        if (!context_ ||
            SSL_CTX_use_certificate_file(context_.get(), own.certificateFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_.get(), own.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("the pumped server cannot set up TLS");
        }
        ssl_.reset(SSL_new(context_.get()));
        BIO* engineSide = nullptr;
        BIO* networkSide = nullptr;
        BIO_new_bio_pair(&engineSide, 64 * 1024, &networkSide, 64 * 1024);
        network_.reset(networkSide);
        SSL_set_bio(ssl_.get(), engineSide, engineSide);
    }

    // Runs one OpenSSL call until it is done; its result.
    template <class Call>
    int drive(Call call) {
        for (;;) {
            const int result = call(ssl_.get());
            flush();
            if (result > 0) return result;
            const int error = SSL_get_error(ssl_.get(), result);
            if (error == SSL_ERROR_WANT_WRITE) continue;
            if (error != SSL_ERROR_WANT_READ || !feed()) return result;
        }
    }

    SSL* ssl() { return ssl_.get(); }

private:
    // Drains everything the engine has written into the BIO pair out to the peer stream, so the
    // client gets it before the server waits to read.
    void flush() {
        char chunk[16 * 1024];
        int got = 0;
        while ((got = BIO_read(network_.get(), chunk, sizeof chunk)) > 0) stream_.writeAll(chunk, static_cast<size_t>(got));
    }

    // One readSome of up to 16 KiB into the engine; false when the stream has ended or the BIO
    // takes less than was read.
    bool feed() {
        char chunk[16 * 1024];
        const size_t got = stream_.readSome(chunk, sizeof chunk);
        if (got == 0) return false;
        return BIO_write(network_.get(), chunk, static_cast<int>(got)) == static_cast<int>(got);
    }

    ByteStream& stream_;
    SslCtxPtr context_;
    BioPtr network_;
    SslPtr ssl_;
};

struct VersionRow {
    const char* label;
    TlsVersion version;
};

// Every cutting of the memory streams runs with each TLS version.
class TlsOverMemory : public testing::TestWithParam<std::tuple<StreamCutting, VersionRow>> {};

TEST_P(TlsOverMemory, LinesAndBlocksSurviveAnyCutting) {
    const StreamCutting& cutting = std::get<0>(GetParam());
    const TlsVersion version = std::get<1>(GetParam()).version;
    // The client end reports the server at port 990 and itself at port 50000.
    auto ends = makeMemoryStreamPair({"127.0.0.1", 50000}, {"127.0.0.1", 990}, cutting.options());
    // Shared so the peer thread's lambda keeps the server end alive while it runs.
    const std::shared_ptr<ByteStream> serverEnd = std::move(ends.second);
    bool closeNotifyReceived = false;
    PeerThread peer([&closeNotifyReceived, serverEnd] {
        PumpedServer server(*serverEnd);
        ASSERT_EQ(server.drive([](SSL* ssl) { return SSL_accept(ssl); }), 1);
        char buffer[8 * 1024];
        for (;;) {
            size_t got = 0;
            if (server.drive([&](SSL* ssl) { return SSL_read_ex(ssl, buffer, sizeof buffer, &got); }) != 1) {
                // SSL_ERROR_ZERO_RETURN marks the client's close_notify; any other failure ends
                // the loop with the flag false.
                closeNotifyReceived = SSL_get_error(server.ssl(), 0) == SSL_ERROR_ZERO_RETURN;
                break;
            }
            size_t written = 0;
            ASSERT_EQ(server.drive([&](SSL* ssl) { return SSL_write_ex(ssl, buffer, got, &written); }), 1);
        }
        // Answers the client's close_notify with its own, which the client's close() waits for.
        if (closeNotifyReceived) server.drive([](SSL* ssl) { return SSL_shutdown(ssl); });
    });

    TlsSettings settings = trustingTestAuthority();
    settings.minimumVersion = version;
    settings.maximumVersion = version;
    auto stream = startTls(std::move(ends.first), "127.0.0.1", settings);
    EXPECT_EQ(stream->peerEndpoint().port, 990);
    for (int i = 0; i < 5; ++i) expectEcho(*stream, "line " + std::to_string(i));
    // Longer than one TLS record, so a record ends and the next begins mid-read.
    std::string block;
    // Numbers until at least 40 KiB, more than one TLS record of at most 16 KiB, so records end in
    // the middle of reads.
    for (int i = 0; block.size() < 40 * 1024; ++i) block += std::to_string(i) + ' ';
    expectEcho(*stream, block);
    stream->close();
    // Joined before the check, since the peer thread writes closeNotifyReceived.
    peer.join();
    EXPECT_TRUE(closeNotifyReceived);
}

INSTANTIATE_TEST_SUITE_P(Table, TlsOverMemory,
                         testing::Combine(testing::ValuesIn(streamCuttings),
                                          testing::Values(VersionRow{"TLS 1.2", TlsVersion::Tls1_2},
                                                          VersionRow{"TLS 1.3", TlsVersion::Tls1_3})),
                         ByLabel());

}  // namespace
