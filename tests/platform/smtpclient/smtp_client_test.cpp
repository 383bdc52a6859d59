// The SMTP dialogue against the scripted server: what goes over the wire and
// what a refusal or a broken connection turns into.
#include "platform/system/host_name.h"
#include "case_names.h"
#include "platform/net/errors.h"
#include "platform/smtpclient/smtp_client.h"
#include "platform/smtpclient/smtp_data.h"
#include "platform/net/tcp_stream.h"
#include "tests/support/smtp_scripted_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using Commands = std::vector<std::string>;

// The EHLO line the client sends, built from the same local host name the client uses.
const std::string ehlo = "EHLO " + localHostName();

// By default, one bare recipient and one named recipient whose quoted name holds a comma.
TIdMessage reportMessage(const std::string& recipients = "a@example.org, \"B, C\" <b@example.org>") {
    TIdMessage message;
    message.Subject = "orbPush report from 16.12.2026";
    message.From = TIdEMailAddressItem::parse("Report Bot <bot@example.org>");
    message.Recipients = parseRecipients(recipients);
    message.setBodyText("Processing directory /data\n3 files found\n\n\nUpdate successful.");
    message.Date = 1797464400;
    return message;
}

// Builds the message text as the server stores it after unstuffing: each line followed by CR LF.
std::string crlfJoined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

// Each test gets its own scripted server, and the client is pointed at that server's port in
// SetUp.
class SmtpClient : public testing::Test {
protected:
    void SetUp() override {
        client.Host = "127.0.0.1";
        client.Port = server.port();
    }

    // Sends as the mail form does: connect, send, disconnect in every case
    // once connected. Returns the failure's message, empty on success.
    std::string sendLikeTheMailForm(const TIdMessage& message) {
        // If Connect throws, there is nothing to close. Once connected, Disconnect runs on both
        // success and failure, and the failure is rethrown so its text can be returned.
        try {
            client.Connect();
            try {
                client.Send(message);
            } catch (...) {
                client.Disconnect();
                throw;
            }
            client.Disconnect();
        } catch (const EIdException& failure) {
            // After any failure the client must report that it is no longer connected.
            EXPECT_FALSE(client.Connected());
            return failure.what();
        }
        EXPECT_FALSE(client.Connected());
        return {};
    }

    // The commands, once the server has seen the connection end.
    Commands commandsAfterTheSession() {
        // Waiting for the session to end means the client has closed the connection, so the
        // command list is complete when it is read.
        EXPECT_TRUE(server.waitForSessionsEnded(1)) << "the client left the connection open";
        return server.commands();
    }

    SmtpScriptedServer server;
    TIdSMTP client;
};

TEST_F(SmtpClient, SendsTheDialogueInOrder) {
    TIdMessage message = reportMessage();
    ASSERT_EQ(sendLikeTheMailForm(message), "");
    // RCPT and MAIL carry only the addresses. The display names appear only in the To header,
    // checked below.
    EXPECT_EQ(commandsAfterTheSession(), (Commands{ehlo, "RSET", "MAIL FROM:<bot@example.org>",
                                                   "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>", "DATA",
                                                   "QUIT"}));
    SmtpReceivedMessage received = server.lastMessage();
    EXPECT_TRUE(received.accepted);
    EXPECT_EQ(received.mailFrom, "bot@example.org");
    EXPECT_EQ(received.recipients, (Commands{"a@example.org", "b@example.org"}));
    EXPECT_EQ(received.content, crlfJoined(message.messageLines()));
    EXPECT_NE(received.content.find("\r\nTo: a@example.org, \"B, C\" <b@example.org>\r\n"), std::string::npos);
    EXPECT_NE(received.content.find("\r\n\r\nProcessing directory /data\r\n3 files found\r\n\r\n\r\nUpdate successful.\r\n"),
              std::string::npos);
}

TEST_F(SmtpClient, FallsBackToHeloWhenEhloIsRefused) {
    // A 502 to EHLO makes the client retry with HELO. The rest of the dialogue then goes on
    // unchanged.
    server.setAnswer("EHLO", "502 5.5.1 Unrecognized command");
    ASSERT_EQ(sendLikeTheMailForm(reportMessage("a@example.org")), "");
    EXPECT_EQ(commandsAfterTheSession(), (Commands{ehlo, "HELO " + localHostName(), "RSET",
                                                   "MAIL FROM:<bot@example.org>", "RCPT TO:<a@example.org>", "DATA",
                                                   "QUIT"}));
    EXPECT_EQ(server.messages().size(), 1u);
}

TEST_F(SmtpClient, AcceptsAnyReplyToRset) {
    // The client goes on whatever RSET is answered with.
    server.setAnswer("RSET", "502 5.5.2 RSET not here");
    EXPECT_EQ(sendLikeTheMailForm(reportMessage()), "");
    EXPECT_TRUE(server.waitForMessages(1));
}

TEST_F(SmtpClient, SendsNoRcptWithoutRecipients) {
    // With no recipients, no RCPT is sent and the To line is left out, but DATA is still sent and
    // the server gets the message.
    ASSERT_EQ(sendLikeTheMailForm(reportMessage("")), "");
    EXPECT_EQ(commandsAfterTheSession(), (Commands{ehlo, "RSET", "MAIL FROM:<bot@example.org>", "DATA", "QUIT"}));
    EXPECT_EQ(server.lastMessage().content.find("\r\nTo:"), std::string::npos);
}

TEST_F(SmtpClient, ReadsAMultiLineReplyThatArrivesInPieces) {
    // The server writes three bytes at a time, so every reply line arrives split across many
    // reads.
    server.setWriteChunkSize(3);
    server.setAnswer("EHLO", "250-scripted.test\r\n250-SIZE 1000000\r\n250-AUTH=LOGIN\r\n250-auth PLAIN CRAM-MD5\r\n250 HELP");
    ASSERT_EQ(sendLikeTheMailForm(reportMessage()), "");
    // Auth names are taken from both the "AUTH=" form and the lowercase "auth " form, in the order
    // they arrive.
    EXPECT_EQ(client.authMethods(), (Commands{"LOGIN", "PLAIN", "CRAM-MD5"}));
    // Had the client taken a continuation line for the whole reply, RSET would
    // have been answered by a left-over line and the dialogue would be out of step.
    EXPECT_EQ(commandsAfterTheSession().size(), 7u);
    EXPECT_EQ(server.messages().size(), 1u);
}

TEST_F(SmtpClient, DoublesLeadingDotsOnTheWire) {
    TIdMessage message = reportMessage();
    // Each line starting with a dot gains one more dot on the wire. For example, ".three" goes out
    // as "..three" and "." as "..".
    message.setBodyText("first\n.\n..two\n.three\nlast.");
    ASSERT_EQ(sendLikeTheMailForm(message), "");
    ASSERT_TRUE(server.waitForMessages(1));
    SmtpReceivedMessage received = server.lastMessage();
    // rawData is what came over the wire, still stuffed. content is the same text after the server
    // has removed one leading dot per line.
    EXPECT_NE(received.rawData.find("\r\n\r\nfirst\r\n..\r\n...two\r\n..three\r\nlast.\r\n"), std::string::npos)
        << received.rawData;
    EXPECT_NE(received.content.find("\r\n\r\nfirst\r\n.\r\n..two\r\n.three\r\nlast.\r\n"), std::string::npos);
}

// Text from the configuration or the report must never add a command or a header line.
TEST_F(SmtpClient, LineBreaksCannotInjectCommandsOrHeaders) {
    TIdMessage message;
    message.Subject = "report\r\nBcc: victim@example.org";
    message.From = {"", "bot@example.org\r\nRCPT TO:<evil@example.org>"};
    message.Recipients = {{"", "a@example.org\r\nDATA"}, {"Name\r\nBcc: x@example.org", "b@example.org\nRSET"}};
    // Line breaks in the body only make new body lines. The lone "." line is stuffed, so it does
    // not end the data early, and the text after it arrives as body.
    message.setBodyText("text\r\n.\r\nMAIL FROM:<evil@example.org>\r\nmore");
    message.Date = 1797464400;
    ASSERT_EQ(sendLikeTheMailForm(message), "");
    EXPECT_EQ(commandsAfterTheSession(), (Commands{ehlo, "RSET", "MAIL FROM:<bot@example.orgRCPT TO:<evil@example.org>>",
                                                   "RCPT TO:<a@example.orgDATA>", "RCPT TO:<b@example.orgRSET>", "DATA",
                                                   "QUIT"}));
    ASSERT_EQ(server.messages().size(), 1u);
    const std::string content = server.lastMessage().content;
    // The +2 keeps the CR LF of the last header line, so that every header line is found with a
    // leading CR LF.
    const std::string header = content.substr(0, content.find("\r\n\r\n") + 2);
    EXPECT_EQ(header.find("\r\nBcc:"), std::string::npos) << header;
    EXPECT_NE(header.find("Subject: reportBcc: victim@example.org\r\n"), std::string::npos) << header;
    EXPECT_NE(content.find("\r\ntext\r\n.\r\nMAIL FROM:<evil@example.org>\r\nmore\r\n"), std::string::npos);
}

struct Refusal {
    std::string label;
    // An occurrence above zero answers only that numbered use of the verb.
    std::string verb;  // "greeting" for the server's first reply
    int occurrence;    // 0: every command with the verb
    std::string reply;
    std::string expectedMessage;
    Commands expectedCommands;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

// Combines the scripted-server fixture with one Refusal row per instantiation.
class SmtpRefusal : public SmtpClient, public testing::WithParamInterface<Refusal> {};

// A refused step ends the send with the server's reply line as the message;
// QUIT still goes out on the open connection.
TEST_P(SmtpRefusal, EndsWithTheServerLineAndStillQuits) {
    const Refusal& r = GetParam();
    // The greeting, every command with the verb, or only one numbered occurrence is given the
    // refusing reply.
    if (r.verb == "greeting") server.setGreeting(r.reply);
    else if (r.occurrence == 0) server.setAnswer(r.verb, r.reply);
    else server.setAnswer(r.verb, r.occurrence, r.reply);
    EXPECT_EQ(sendLikeTheMailForm(reportMessage()), r.expectedMessage);
    EXPECT_EQ(commandsAfterTheSession(), r.expectedCommands);
    // Any message the server saw must have been left unaccepted.
    for (const SmtpReceivedMessage& message : server.messages()) EXPECT_FALSE(message.accepted);
}

// A refused greeting still gets QUIT. Every RCPT is sent before the send gives up, and 251 counts
// as a refusal. For a multi-line reply, the failure text is the last line only.
INSTANTIATE_TEST_SUITE_P(Steps, SmtpRefusal, testing::Values(
    Refusal{"greeting", "greeting", 0, "554 5.3.2 Not now", "554 5.3.2 Not now", {"QUIT"}},
    Refusal{"mail_from", "MAIL", 0, "553 5.1.8 Sender refused", "553 5.1.8 Sender refused",
            {ehlo, "RSET", "MAIL FROM:<bot@example.org>", "QUIT"}},
    // Every recipient refused: nothing to send (one refused among others is
    // left out: see smtp_recipients_test.cpp).
    Refusal{"every_rcpt", "RCPT", 0, "550 5.1.1 No such user", "550 5.1.1 No such user",
            {ehlo, "RSET", "MAIL FROM:<bot@example.org>", "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>", "QUIT"}},
    // 251 is a success in RFC 821, but the report asks for 250 and nothing else.
    Refusal{"rcpt_forwarded", "RCPT", 0, "251 2.1.5 User not local", "251 2.1.5 User not local",
            {ehlo, "RSET", "MAIL FROM:<bot@example.org>", "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>", "QUIT"}},
    Refusal{"multi_line_refusal_gives_last_line", "RCPT", 0, "550-5.1.1 The mailbox\r\n550 5.1.1 does not exist",
            "550 5.1.1 does not exist",
            {ehlo, "RSET", "MAIL FROM:<bot@example.org>", "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>", "QUIT"}},
    Refusal{"data", "DATA", 0, "554 5.5.1 No valid recipients", "554 5.5.1 No valid recipients",
            {ehlo, "RSET", "MAIL FROM:<bot@example.org>", "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>", "DATA", "QUIT"}},
    Refusal{"end_of_data", ".", 0, "552 5.3.4 Message too big", "552 5.3.4 Message too big",
            {ehlo, "RSET", "MAIL FROM:<bot@example.org>", "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>", "DATA", "QUIT"}}), ByLabel());

TEST_F(SmtpClient, RefusedHeloEndsTheConnectAndQuits) {
    // EHLO and HELO are both refused, so Connect fails before RSET is sent, and QUIT still goes
    // out.
    server.setAnswer("EHLO", "500 5.5.1 What?");
    server.setAnswer("HELO", "550 5.7.1 Go away");
    EXPECT_EQ(sendLikeTheMailForm(reportMessage()), "550 5.7.1 Go away");
    EXPECT_EQ(commandsAfterTheSession(), (Commands{ehlo, "HELO " + localHostName(), "QUIT"}));
}

struct Hangup {
    std::string label;
    std::string verb;  // "greeting": before the greeting
    Commands expectedCommands;
};

void PrintTo(const Hangup& h, std::ostream* os) { *os << h.label; }

class SmtpHangup : public SmtpClient, public testing::WithParamInterface<Hangup> {};

// The connection ends under the client: the connection layer's message, and no QUIT.
TEST_P(SmtpHangup, EndsWithConnectionClosed) {
    const Hangup& h = GetParam();
    // The server closes instead of answering, so the client cannot send QUIT on that connection.
    if (h.verb == "greeting") server.setGreeting(SmtpAnswer::closeConnection());
    else server.setAnswer(h.verb, SmtpAnswer::closeConnection());
    // At end_of_data the command list stops at DATA, because the data and its final "." are not
    // recorded as commands.
    EXPECT_EQ(sendLikeTheMailForm(reportMessage()), "Connection Closed Gracefully.");
    EXPECT_EQ(commandsAfterTheSession(), h.expectedCommands);
}

INSTANTIATE_TEST_SUITE_P(Steps, SmtpHangup, testing::Values(
    Hangup{"before_greeting", "greeting", {}},
    Hangup{"at_ehlo", "EHLO", {ehlo}},
    Hangup{"at_mail_from", "MAIL", {ehlo, "RSET", "MAIL FROM:<bot@example.org>"}},
    Hangup{"at_end_of_data", ".", {ehlo, "RSET", "MAIL FROM:<bot@example.org>", "RCPT TO:<a@example.org>",
                                   "RCPT TO:<b@example.org>", "DATA"}}), ByLabel());

TEST_F(SmtpClient, ReplyThenHangupMidDialogue) {
    // The server replies 421 to RSET and then closes. RSET accepts that reply, so the failure
    // comes from the next command.
    server.setAnswer("RSET", SmtpAnswer::withClose("421 4.3.2 Shutting down"));
    // RSET takes any reply; the next command finds the connection gone.
    std::string failure = sendLikeTheMailForm(reportMessage());
    // Depending on timing, the next write or read sees either a clean close or a socket error.
    EXPECT_TRUE(failure == "Connection Closed Gracefully." || failure.rfind("Socket Error # ", 0) == 0) << failure;
    EXPECT_EQ(server.messages().size(), 0u);
}

TEST(SmtpConnect, UnreachableServerGivesTheSocketError) {
    // A bound port that does not listen refuses every connection.
    SocketHandle closedPort(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel pick a free port. getsockname then reads back which port was picked.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(closedPort.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(closedPort.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    TIdSMTP client;
    client.Host = "127.0.0.1";
    client.Port = ntohs(address.sin_port);
    try {
        client.Connect();
        FAIL() << "connected to a port that does not listen";
    } catch (const EIdSocketError& failure) {
        // 111 is ECONNREFUSED on Linux, and it is followed by the system's text for that error.
        EXPECT_STREQ(failure.what(), "Socket Error # 111\r\nConnection refused");
    }
    EXPECT_FALSE(client.Connected());
    // Disconnect after a failed Connect must not throw.
    EXPECT_NO_THROW(client.Disconnect());
}

TEST(SmtpConnect, PortOutsideTheRangeIsRefusedBeforeConnecting) {
    SmtpScriptedServer server;
    // 65536 plus the server's port would become that port if it were cut to 16 bits. The empty
    // command list below shows that no connection reached the server.
    for (int port : {0, -1, 65536, 65536 + server.port()}) {
        TIdSMTP client;
        client.Host = "127.0.0.1";
        client.Port = port;
        try {
            client.Connect();
            ADD_FAILURE() << "port " << port << " accepted";
        } catch (const EIdException& failure) {
            EXPECT_EQ(failure.what(), "Invalid port number: " + std::to_string(port));
        }
        EXPECT_FALSE(client.Connected());
    }
    EXPECT_TRUE(server.commands().empty());
}

TEST(SmtpConnect, DisconnectWithoutConnectionDoesNothing) {
    TIdSMTP client;
    EXPECT_FALSE(client.Connected());
    EXPECT_NO_THROW(client.Disconnect());
}

}  // namespace
