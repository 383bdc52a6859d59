// The client against a real SMTP server (aiosmtpd), whose mail parser
// reads our header back independently of our own code.
#include "platform/net/errors.h"
#include "platform/smtpclient/smtp_client.h"
#include "tests/support/common_child_process.h"
#include "tests/support/smtp_real_server.h"

#include <gtest/gtest.h>

namespace {

using Texts = std::vector<std::string>;

// A temporary folder and a real SMTP server that stores received mail under that folder's "mail"
// path.
class SmtpRealServerTest : public testing::Test {
protected:
    // Connect is outside the try, so a failed connect throws without calling Disconnect. A failed
    // Send disconnects first and then rethrows.
    void send(const TIdMessage& message) {
        TIdSMTP client;
        client.Host = "127.0.0.1";
        client.Port = server.port();
        client.Connect();
        try {
            client.Send(message);
        } catch (...) {
            client.Disconnect();
            throw;
        }
        client.Disconnect();
    }

    // Waits for a message and checks that exactly one arrived before returning it.
    SinkMessage onlyMessage() {
        EXPECT_TRUE(server.waitForMessages(1)) << "no message arrived";
        EXPECT_EQ(server.messageCount(), 1u);
        return server.message(0);
    }

    TempDir folder;
    // Declared after folder, so the server is built after the folder exists and is destroyed
    // before the folder is removed.
    SmtpRealServer server{folder / "mail"};
};

TEST_F(SmtpRealServerTest, ReportArrivesWithHeaderAndBody) {
    TIdMessage message;
    message.Subject = "orbPush report from 16.12.2026, Critical Error";
    // The quoted display name holds a backslash, which the server's parser must read back as one
    // backslash in the name.
    message.From = TIdEMailAddressItem::parse("\"Report \\ Bot\" <bot@example.org>");
    message.Recipients = parseRecipients("admin@example.org, \"Ops, Night\" <ops@example.org>");
    // Leading-dot lines, a lone ".", 8-bit bytes, two empty lines and a trailing blank must all
    // arrive unchanged.
    const std::string body =
        "Processing directory /data\n.hidden file gone\n..\n.\n8-bit \xE4\xF6\xFC\n\n\nCritical Error occurred: \n";
    message.setBodyText(body);
    message.Date = 1797464400;
    ASSERT_NO_THROW(send(message));

    SinkMessage got = onlyMessage();
    EXPECT_EQ(got.mailFrom, "bot@example.org");
    EXPECT_EQ(got.rcptTos, (Texts{"admin@example.org", "ops@example.org"}));
    // The parser reported no defects in the header.
    EXPECT_EQ(got.defects, Texts{});
    EXPECT_EQ(got.subject, "orbPush report from 16.12.2026, Critical Error");
    EXPECT_EQ(got.fromNames, Texts{"Report \\ Bot"});
    EXPECT_EQ(got.fromAddresses, Texts{"bot@example.org"});
    // The bare recipient comes back with an empty name.
    EXPECT_EQ(got.toNames, (Texts{"", "Ops, Night"}));
    EXPECT_EQ(got.toAddresses, (Texts{"admin@example.org", "ops@example.org"}));
    // No time zone is set here. The Date header must still parse back to the same instant,
    // whatever the local offset is.
    EXPECT_EQ(got.dateTimestamp, "1797464400");

    size_t headerEnd = got.data.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    // After the empty line, each body line arrives ended by CR LF, with the dots already unstuffed
    // by the server.
    EXPECT_EQ(got.data.substr(headerEnd + 4),
              "Processing directory /data\r\n.hidden file gone\r\n..\r\n.\r\n8-bit \xE4\xF6\xFC\r\n\r\n\r\n"
              "Critical Error occurred: \r\n");
    std::string header = got.data.substr(0, headerEnd + 2);
    EXPECT_NE(header.find("\r\nX-Priority: 3\r\n"), std::string::npos) << header;
    EXPECT_NE(header.find("\r\nX-Mailer: orbPush report mailer 1.0\r\n"), std::string::npos) << header;
    // The header holds only the fields the message sets; no MIME or reply headers are added.
    for (const char* absent : {"Cc:", "Reply-To:", "MIME-Version:", "Content-Type:", "Content-Transfer-Encoding:"})
        EXPECT_EQ(header.find(std::string("\r\n") + absent), std::string::npos) << absent;
}

TEST_F(SmtpRealServerTest, NonAsciiSubjectAndNamesDecodeBack) {
    std::string subject;
    // Five repeats of multibyte text make the subject far longer than one 78-character line, so it
    // must be folded.
    for (int i = 0; i < 5; ++i) subject += "Gr\xC3\xB6\xC3\x9F" "enbericht f\xC3\xBCr M\xC3\xBCller \xE2\x80\x94 Teil " + std::to_string(i) + " ";
    subject += "\xE2\x9C\x93";
    TIdMessage message;
    message.Subject = subject;
    message.From = {"M\xC3\xBCller, Hans", "hans@example.org"};
    // The first name is not valid UTF-8 and is encoded under another label. The second recipient
    // has no name.
    message.Recipients = {{"Gr\xFC\xDF" "e", "latin@example.org"}, {"", "plain@example.org"}};
    message.setBodyText("body");
    ASSERT_NO_THROW(send(message));

    SinkMessage got = onlyMessage();
    EXPECT_EQ(got.defects, Texts{});
    EXPECT_EQ(got.subject, subject);
    EXPECT_EQ(got.fromNames, Texts{"M\xC3\xBCller, Hans"});
    // The Latin-1 name comes back as the same letters, in UTF-8.
    EXPECT_EQ(got.toNames, (Texts{"Gr\xC3\xBC\xC3\x9F" "e", ""}));
    EXPECT_EQ(got.toAddresses, (Texts{"latin@example.org", "plain@example.org"}));

    std::string header = got.data.substr(0, got.data.find("\r\n\r\n") + 2);
    size_t subjectLines = 0;
    for (size_t pos = 0, end; (end = header.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
        std::string line = header.substr(pos, end - pos);
        EXPECT_LE(line.size(), 78u) << line;
        // Every header line must be printable ASCII, so all non-ASCII text must travel as encoded
        // words.
        for (char c : line) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "8-bit byte in header line: " << line;
        // Counts the Subject line and the continuation lines that follow it, each starting with a
        // blank.
        if (line.rfind("Subject:", 0) == 0 || (subjectLines > 0 && line.front() == ' ')) ++subjectLines;
    }
    EXPECT_GT(subjectLines, 1u) << "the long subject should have been folded";
}

TEST_F(SmtpRealServerTest, TwoMessagesOverTwoConnections) {
    TIdMessage first;
    first.From = {"", "a@example.org"};
    first.Recipients = {{"", "b@example.org"}};
    first.Subject = "one";
    // A copy that differs only in its subject, sent over a second connection.
    TIdMessage second = first;
    second.Subject = "two";
    ASSERT_NO_THROW(send(first));
    ASSERT_NO_THROW(send(second));
    ASSERT_TRUE(server.waitForMessages(2));
    // The server keeps messages in arrival order, so index 0 is the first one sent.
    EXPECT_EQ(server.message(0).subject, "one");
    EXPECT_EQ(server.message(1).subject, "two");
}

}  // namespace
