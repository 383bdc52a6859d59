// The SMTP client with TLS and a login: against aiosmtpd over STARTTLS and
// over TLS from the first byte, logging in with PLAIN or, where that is all
// the server offers, LOGIN; and, over in-memory connections, the rule that
// credentials go in plain text to a loopback address only.
#include "case_names.h"
#include "platform/net/errors.h"
#include "platform/net/tls_stream.h"
#include "platform/smtpclient/smtp_client.h"
#include "platform/system/host_name.h"
#include "tests/support/common_child_process.h"
#include "tests/support/common_memory_stream.h"
#include "tests/support/common_test_certificates.h"
#include "tests/support/smtp_real_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using ServerTls = SmtpRealServerOptions::Tls;

const std::string user = "reports@example.org";
const std::string password = "m4il-Secret!";

TIdMessage report() {
    TIdMessage message;
    message.Subject = "orbPush report";
    message.From = TIdEMailAddressItem::parse("orbPush <orbpush@example.org>");
    message.Recipients = parseRecipients("ops@example.org, web@example.org");
    message.setBodyText("new files uploaded to FTP: 3\n");
    return message;
}

struct Delivery {
    const char* label;
    ServerTls server;
    SmtpTls client;
    Lines mechanisms;         // offered by the server; empty: PLAIN and LOGIN
    const char* authCommand;  // as the server's log shows it
};

const Delivery deliveries[] = {
    {"STARTTLS and AUTH PLAIN", ServerTls::StartTls, SmtpTls::StartTls, {}, "AUTH PLAIN ********"},
    {"STARTTLS and AUTH LOGIN only", ServerTls::StartTls, SmtpTls::StartTls, {"LOGIN"}, "AUTH LOGIN"},
    {"implicit TLS and AUTH PLAIN", ServerTls::Implicit, SmtpTls::Implicit, {}, "AUTH PLAIN ********"},
};

SmtpRealServerOptions serverOptions(const Delivery& row) {
    SmtpRealServerOptions options;
    options.tls = row.server;
    options.tlsCertificateFile = testCertificates().signedServer.certificateFile;
    options.tlsKeyFile = testCertificates().signedServer.keyFile;
    options.authUser = user;
    options.authPassword = password;
    options.authMechanisms = row.mechanisms;
    return options;
}

// The client does not wait for the answer to QUIT but closes at once, and
// the server may drop the line with the connection before it reads it.
Lines withoutFinalQuit(Lines commands) {
    if (!commands.empty() && commands.back() == "QUIT") commands.pop_back();
    return commands;
}

class SecureDelivery : public testing::TestWithParam<Delivery> {
protected:
    TempDir folder;
    SmtpRealServer server{folder / "mail", serverOptions(GetParam())};
};

INSTANTIATE_TEST_SUITE_P(Rows, SecureDelivery, testing::ValuesIn(deliveries), ByLabel());

TEST_P(SecureDelivery, MailArrivesOverTlsAfterTheLogin) {
    const Delivery& row = GetParam();
    TIdSMTP client;
    client.Host = "127.0.0.1";
    client.Port = server.port();
    client.Tls = row.client;
    client.TlsOptions.caFile = testCertificates().authority.certificateFile;
    client.Username = user;
    client.Password = password;
    client.Timeout = WaitLimit{20000};
    client.Connect();
    client.Send(report());
    client.Disconnect();

    ASSERT_TRUE(server.waitForMessages(1));
    const SinkMessage got = server.message(0);
    EXPECT_EQ(got.mailFrom, "orbpush@example.org");
    EXPECT_EQ(got.rcptTos, (Lines{"ops@example.org", "web@example.org"}));
    EXPECT_EQ(got.authLogin, user);
    EXPECT_EQ(got.tlsVersion, "TLSv1.3");
    EXPECT_NE(got.data.find("new files uploaded to FTP: 3"), std::string::npos);

    ASSERT_TRUE(server.waitUntilClientsLeft());
    const std::string ehlo = "EHLO " + localHostName();
    const Lines upgrade = row.client == SmtpTls::StartTls ? Lines{ehlo, "STARTTLS"} : Lines{};
    Lines expected = upgrade;
    expected.insert(expected.end(), {ehlo, row.authCommand, "RSET", "MAIL FROM:<orbpush@example.org>",
                                     "RCPT TO:<ops@example.org>", "RCPT TO:<web@example.org>", "DATA"});
    EXPECT_EQ(withoutFinalQuit(server.commands()), expected);
    EXPECT_EQ(server.sessionEvents(), (Lines{"connect", "tls TLSv1.3", "disconnect"}));
    // The password never crossed in a form the log would show.
    for (const std::string& line : server.commands()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// ---------------------------------------------------------------------------
// Credentials in plain text: to a loopback address only. The server is in
// memory, so its address can be any; no traffic leaves the process.

struct PlainLogin {
    const char* label;
    const char* serverAddress;
    bool loggedIn;
    Lines commandsAfterEhlo;
};

// "\0reports@example.org\0m4il-Secret!" in Base64, worked out elsewhere.
const std::string plainCredentials = "AUTH PLAIN AHJlcG9ydHNAZXhhbXBsZS5vcmcAbTRpbC1TZWNyZXQh";

const PlainLogin plainLogins[] = {
    {"elsewhere 192.0.2.1 refused", "192.0.2.1", false, {"QUIT"}},
    {"elsewhere IPv6 2001:db8::1 refused", "2001:db8::1", false, {"QUIT"}},
    {"loopback 127.0.0.1 accepted", "127.0.0.1", true, {plainCredentials, "QUIT"}},
    {"loopback IPv6 ::1 accepted", "::1", true, {plainCredentials, "QUIT"}},
};

class PlainCredentials : public testing::TestWithParam<PlainLogin> {};

INSTANTIATE_TEST_SUITE_P(Rows, PlainCredentials, testing::ValuesIn(plainLogins), ByLabel());

TEST_P(PlainCredentials, GoInPlainTextToALoopbackAddressOnly) {
    const PlainLogin& row = GetParam();
    MemoryConnector connector({}, row.serverAddress);
    Lines commands;  // after EHLO
    PeerThread peer([&] {
        std::unique_ptr<ByteStream> stream = connector.takePeer();
        stream->writeAll("220 sink.test ready\r\n");
        EXPECT_EQ(readCrLfLine(*stream).rfind("EHLO ", 0), 0u);
        stream->writeAll("250-sink.test\r\n250 AUTH PLAIN LOGIN\r\n");
        for (;;) {
            const std::string line = readCrLfLine(*stream);
            commands.push_back(line);
            if (line == "QUIT") break;
            stream->writeAll("235 2.7.0 Authentication successful\r\n");
        }
        expectEndOfStream(*stream);
    });

    TIdSMTP client(connector);
    client.Host = row.serverAddress;
    client.Port = 25;
    client.Username = user;
    client.Password = password;
    if (row.loggedIn) {
        EXPECT_NO_THROW(client.Connect());
        client.Disconnect();
    } else {
        try {
            client.Connect();
            ADD_FAILURE() << "logged in over plain text to " << row.serverAddress;
        } catch (const EIdException& e) {
            EXPECT_STREQ(e.what(), "Credentials are sent only over TLS or to a loopback address; set [mail] tls");
        }
        EXPECT_FALSE(client.Connected());
    }
    peer.join();
    EXPECT_EQ(commands, row.commandsAfterEhlo);
}

// ---------------------------------------------------------------------------
// A server that does not offer STARTTLS is refused in the same words however
// its EHLO reply ends: a last line of the bare code is a complete reply too.

struct EhloWithoutStartTls {
    const char* label;
    const char* reply;
};

const EhloWithoutStartTls ehloReplies[] = {
    {"ends with a keyword", "250-sink.test\r\n250-AUTH PLAIN LOGIN\r\n250 HELP\r\n"},
    {"ends with the bare code", "250-sink.test\r\n250-AUTH PLAIN LOGIN\r\n250\r\n"},
    {"ends with the code and a blank", "250-sink.test\r\n250-AUTH PLAIN LOGIN\r\n250 \r\n"},
};

class StartTlsNotOffered : public testing::TestWithParam<EhloWithoutStartTls> {};

INSTANTIATE_TEST_SUITE_P(Rows, StartTlsNotOffered, testing::ValuesIn(ehloReplies), ByLabel());

TEST_P(StartTlsNotOffered, IsRefusedBeforeAnythingElseIsSent) {
    MemoryConnector connector;
    Lines commands;  // after EHLO
    PeerThread peer([&] {
        std::unique_ptr<ByteStream> stream = connector.takePeer();
        stream->writeAll("220 sink.test ready\r\n");
        EXPECT_EQ(readCrLfLine(*stream).rfind("EHLO ", 0), 0u);
        stream->writeAll(GetParam().reply);
        commands.push_back(readCrLfLine(*stream));
        expectEndOfStream(*stream);
    });

    TIdSMTP client(connector);
    client.Host = MemoryConnector::clientAddress;
    client.Tls = SmtpTls::StartTls;
    client.Username = user;
    client.Password = password;
    try {
        client.Connect();
        ADD_FAILURE() << "connected without TLS";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "The mail server does not offer STARTTLS");
    }
    peer.join();
    EXPECT_EQ(commands, Lines{"QUIT"});
}

}  // namespace
