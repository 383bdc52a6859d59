// The FTP client over TLS against real servers on loopback: pyftpdlib's FTPS
// handler, explicit and implicit, which refuses logins and data connections
// in plain text; and vsftpd, which also refuses every data connection that
// does not resume the control connection's TLS session. Both are pinned to
// TLS 1.2 and to TLS 1.3 through the client's settings.
#include "case_names.h"
#include "platform/ftpclient/ftp_client.h"
#include "platform/ftpclient/ftp_pasv.h"
#include "platform/net/errors.h"
#include "platform/net/reply_reader.h"
#include "platform/net/tcp_stream.h"
#include "platform/net/tls_stream.h"
#include "tests/support/common_child_process.h"
#include "tests/support/common_test_certificates.h"
#include "tests/support/ftp_client_helpers.h"
#include "tests/support/ftp_real_server.h"
#include "tests/support/ftp_vsftpd_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace ftp_test;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using ServerTls = RealFtpServerOptions::Tls;

struct TlsMode {
    const char* label;
    ServerTls server;
    FtpTls client;
};
const TlsMode tlsModes[] = {{"Explicit", ServerTls::Explicit, FtpTls::Explicit},
                            {"Implicit", ServerTls::Implicit, FtpTls::Implicit}};

struct Version {
    const char* label;
    TlsVersion version;
    const char* name;  // as OpenSSL names it
};
const Version versions[] = {{"TLS 1.2", TlsVersion::Tls1_2, "TLSv1.2"}, {"TLS 1.3", TlsVersion::Tls1_3, "TLSv1.3"}};

// The client checks the server's chain up to the test authority and its
// address, and speaks exactly the version given.
void secure(TIdFTP& client, FtpTls mode, const Version& version) {
    client.Tls = mode;
    client.TlsOptions.caFile = testCertificates().authority.certificateFile;
    client.TlsOptions.minimumVersion = version.version;
    client.TlsOptions.maximumVersion = version.version;
    client.Timeout = WaitLimit{20000};
}

RealFtpServerOptions ftpsOptions(ServerTls mode) {
    RealFtpServerOptions options;
    options.tls = mode;
    options.tlsCertificateFile = testCertificates().signedServer.certificateFile;
    options.tlsKeyFile = testCertificates().signedServer.keyFile;
    options.requireSessionReuse = true;
    options.logCommands = true;
    options.logSessions = true;
    return options;
}

std::string patternBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// The server's command log with the blank after argument-less commands
// dropped and the numbers of PORT hidden.
Lines commandsOf(const RealFtpServer& server) {
    Lines commands = server.commands();
    for (std::string& line : commands) line = trimControls(line);
    return withPortNumbersHidden(commands);
}

Lines repeated(const std::string& line, size_t count) { return Lines(count, line); }

Lines joined(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// ---------------------------------------------------------------------------
// pyftpdlib: every command of the program over explicit and implicit TLS.

class FtpsOnPyftpdlib : public testing::TestWithParam<std::tuple<TlsMode, Version, bool>> {
protected:
    const TlsMode& mode() const { return std::get<0>(GetParam()); }
    const Version& version() const { return std::get<1>(GetParam()); }
    bool passive() const { return std::get<2>(GetParam()); }

    TempDir root;
    TempDir local;
    RealFtpServer server{root.path(), userName, password, ftpsOptions(mode().server)};
    TIdFTP client;
};

INSTANTIATE_TEST_SUITE_P(Servers, FtpsOnPyftpdlib,
                         testing::Combine(testing::ValuesIn(tlsModes), testing::ValuesIn(versions), testing::Bool()),
                         ByLabel());

TEST_P(FtpsOnPyftpdlib, LogsInUploadsListsAndDeletesWithEveryConnectionSecured) {
    configure(client, server.port(), passive());
    secure(client, mode().client, version());
    const std::string big = patternBytes(300 * 1024, 7);  // many TLS records
    writeFile(local / "big.bin", big);
    writeFile(local / "note.txt", "a note\n");

    client.Connect();
    EXPECT_EQ(client.SystemDesc(), " UNIX Type: L8");
    client.MakeDir("/up");
    client.Put(local / "big.bin", "/up/big.bin");
    client.Put(local / "note.txt", "/up/note.txt");
    Lines listing;
    client.List(listing, "/up");
    EXPECT_EQ(listing.size(), 2u);
    client.Delete("/up/note.txt");
    client.List(listing, "/up");
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_NE(listing[0].find("big.bin"), std::string::npos) << listing[0];
    client.Quit();

    EXPECT_EQ(readFile(root / "up/big.bin"), big);
    EXPECT_FALSE(fs::exists(root / "up/note.txt"));
    ASSERT_TRUE(server.waitUntilClientsLeft());
    const std::string setup = dataSetupCommand(passive());
    const Lines upgrade = mode().client == FtpTls::Explicit ? Lines{"AUTH TLS"} : Lines{};
    EXPECT_EQ(commandsOf(server),
              joined({upgrade,
                      {"USER " + userName, "PASS ***", "PBSZ 0", "PROT P", "TYPE I", "SYST", "MKD /up", setup,
                       "STOR /up/big.bin", setup, "STOR /up/note.txt", setup, "LIST /up", "DELE /up/note.txt", setup,
                       "LIST /up", "QUIT"}}));
    // The control connection, then four data connections, each resuming its session.
    const std::string v = version().name;
    EXPECT_EQ(server.sessionEvents(),
              joined({{"connect", "control " + v}, repeated("data " + v + " resumed", 4), {"disconnect"}}));
}

// ---------------------------------------------------------------------------
// Many data connections in one session, each resuming the control
// connection's session, on both servers: with TLS 1.3 the tickets come
// after the handshakes, and a server may take each only once.

enum class ServerKind { Pyftpdlib, Vsftpd };

struct Kind {
    const char* label;
    ServerKind kind;
};
const Kind kinds[] = {{"pyftpdlib", ServerKind::Pyftpdlib}, {"vsftpd", ServerKind::Vsftpd}};

// One of the two servers, explicit TLS, refusing data connections that do
// not resume; the data handshakes as "TLSv1.3 resumed" or "TLSv1.3 new".
class StrictServer {
public:
    explicit StrictServer(ServerKind kind) {
        if (kind == ServerKind::Vsftpd) {
            vsftpd_.emplace(userName, password, testCertificates().signedServer);
        } else {
            pyftpdlib_.emplace(root_.path(), userName, password, ftpsOptions(ServerTls::Explicit));
        }
    }
    uint16_t port() const { return vsftpd_ ? vsftpd_->port() : pyftpdlib_->port(); }
    std::string root() const { return vsftpd_ ? vsftpd_->root() : root_.path(); }

    Lines dataHandshakes() const {
        Lines found;
        if (vsftpd_) {
            // The first is the control connection's.
            const Lines all = vsftpd_->handshakes();
            for (size_t i = 1; i < all.size(); ++i) found.push_back(verdict(all[i], ", reused", ", not reused"));
        } else {
            EXPECT_TRUE(pyftpdlib_->waitUntilClientsLeft());
            for (const std::string& event : pyftpdlib_->sessionEvents())
                if (event.rfind("data ", 0) == 0) found.push_back(verdict(event.substr(5), " resumed", " new session"));
        }
        return found;
    }
    std::string log() const { return vsftpd_ ? vsftpd_->log() : ""; }

private:
    static std::string verdict(const std::string& text, const std::string& resumed, const std::string& fresh) {
        const auto endsWith = [&text](const std::string& end) {
            return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
        };
        if (endsWith(resumed)) return text.substr(0, text.size() - resumed.size()) + " resumed";
        if (endsWith(fresh)) return text.substr(0, text.size() - fresh.size()) + " new";
        return text;
    }

    TempDir root_;
    std::optional<RealFtpServer> pyftpdlib_;
    std::optional<VsftpdServer> vsftpd_;
};

void skipWithoutVsftpd(ServerKind kind) {
    if (kind != ServerKind::Vsftpd) return;
    const std::string reason = VsftpdServer::whyItCannotRun();
    if (!reason.empty()) GTEST_SKIP() << "vsftpd cannot run here: " << reason;
}

class SessionReuse : public testing::TestWithParam<std::tuple<Kind, Version, bool>> {
protected:
    void SetUp() override {
        skipWithoutVsftpd(kind());
        if (IsSkipped()) return;
        server = std::make_unique<StrictServer>(kind());
    }
    ServerKind kind() const { return std::get<0>(GetParam()).kind; }
    const Version& version() const { return std::get<1>(GetParam()); }
    bool passive() const { return std::get<2>(GetParam()); }

    std::unique_ptr<StrictServer> server;
    TempDir local;
};

INSTANTIATE_TEST_SUITE_P(Servers, SessionReuse,
                         testing::Combine(testing::ValuesIn(kinds), testing::ValuesIn(versions), testing::Bool()),
                         ByLabel());

TEST_P(SessionReuse, EveryOneOfFortyDataConnectionsResumesTheControlSession) {
    constexpr int rounds = 20;
    TIdFTP client;
    configure(client, server->port(), passive());
    secure(client, FtpTls::Explicit, version());
    client.Connect();
    client.MakeDir("/many");
    std::vector<std::string> sent;
    for (int i = 0; i < rounds; ++i) {
        // Small files and ones of many records, one after the other.
        sent.push_back(patternBytes(i % 2 == 0 ? 100 + i : 200 * 1024 + i, static_cast<uint32_t>(i)));
        writeFile(local / "file.bin", sent.back());
        const std::string name = "/many/f" + std::to_string(i) + ".bin";
        ASSERT_NO_THROW(client.Put(local / "file.bin", name)) << "upload " << i << "\n" << server->log();
        Lines listing;
        ASSERT_NO_THROW(client.List(listing, "/many")) << "listing " << i << "\n" << server->log();
        EXPECT_EQ(listing.size(), static_cast<size_t>(i + 1)) << "listing " << i;
    }
    client.Quit();

    for (int i = 0; i < rounds; ++i)
        EXPECT_EQ(readFile(server->root() + "/many/f" + std::to_string(i) + ".bin"), sent[i]) << "file " << i;
    EXPECT_EQ(server->dataHandshakes(), repeated(std::string(version().name) + " resumed", 2 * rounds));
}

// ---------------------------------------------------------------------------
// The check the tests above rely on is real: vsftpd refuses a data
// connection that starts a new session, whatever the client does next.

struct DataSession {
    const char* label;
    bool resumes;
    int reply;  // to LIST, once the data connection is made
    const char* lastLine;
};
const DataSession dataSessions[] = {
    {"resumes the control session", true, 226, "226 Directory send OK."},
    {"starts a new session", false, 522, "522 SSL connection failed: session reuse required"},
};

class VsftpdReuseCheck : public testing::TestWithParam<std::tuple<DataSession, Version>> {};

INSTANTIATE_TEST_SUITE_P(Rows, VsftpdReuseCheck,
                         testing::Combine(testing::ValuesIn(dataSessions), testing::ValuesIn(versions)), ByLabel());

// The server's log, when the test has failed, to tell why.
struct ShowLogOnFailure {
    const VsftpdServer& server;
    ~ShowLogOnFailure() {
        if (testing::Test::HasFailure()) std::cerr << "vsftpd's log:\n" << server.log();
    }
};

Reply nextReply(ByteStream& stream) {
    return readReply([&stream] { return stream.readLine(); });
}

Reply command(ByteStream& stream, const std::string& line) {
    stream.writeAll(line + "\r\n");
    return nextReply(stream);
}

TEST_P(VsftpdReuseCheck, DataConnectionIsServedOnlyWhenItResumes) {
    skipWithoutVsftpd(ServerKind::Vsftpd);
    if (IsSkipped()) return;
    const DataSession& row = std::get<0>(GetParam());
    const Version& version = std::get<1>(GetParam());
    VsftpdServer server(userName, password, testCertificates().signedServer);
    const ShowLogOnFailure showLog{server};
    TlsSettings settings;
    settings.caFile = testCertificates().authority.certificateFile;
    settings.minimumVersion = settings.maximumVersion = version.version;
    TlsSessionFamily controlFamily;
    TlsSessionFamily otherFamily;  // never given a session

    std::unique_ptr<ByteStream> control = tcpConnector().connect(VsftpdServer::host, server.port(), WaitLimit{20000});
    ASSERT_EQ(nextReply(*control).code, 220);
    ASSERT_EQ(command(*control, "AUTH TLS").code, 234);
    control = startTls(std::move(control), VsftpdServer::host, settings, &controlFamily);
    ASSERT_EQ(command(*control, "USER " + userName).code, 331);
    ASSERT_EQ(command(*control, "PASS " + password).code, 230);
    ASSERT_EQ(command(*control, "PBSZ 0").code, 200);
    ASSERT_EQ(command(*control, "PROT P").code, 200);
    const Endpoint target = parsePasvReply(command(*control, "PASV").lastLine());
    control->writeAll("LIST\r\n");
    // The server answers once the data connection is there, before its handshake.
    std::unique_ptr<ByteStream> plainData = tcpConnector().connect(VsftpdServer::host, target.port, WaitLimit{20000});
    ASSERT_EQ(nextReply(*control).code, 150);
    auto data = startTls(std::move(plainData), VsftpdServer::host, settings,
                         row.resumes ? &controlFamily : &otherFamily);
    EXPECT_EQ(data->sessionReused(), row.resumes);
    char buffer[4096];
    try {
        while (data->readSome(buffer, sizeof buffer) > 0) {
        }
    } catch (const EIdException&) {
        // a refused connection may end without close_notify
    }
    data->close();
    const Reply reply = nextReply(*control);
    EXPECT_EQ(reply.code, row.reply);
    EXPECT_EQ(reply.lastLine(), row.lastLine);
    EXPECT_EQ(server.handshakes(), (Lines{std::string(version.name) + ", not reused",
                                          std::string(version.name) + (row.resumes ? ", reused" : ", not reused")}));
}

}  // namespace
