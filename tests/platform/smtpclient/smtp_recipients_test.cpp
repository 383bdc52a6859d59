// Recipients the mail server refuses are left out: the message goes to the
// others, and the refusals are told; only when every one is refused is
// nothing sent.
#include "case_names.h"
#include "platform/net/errors.h"
#include "platform/smtpclient/smtp_client.h"
#include "platform/system/host_name.h"
#include "tests/support/smtp_scripted_server.h"

#include <gtest/gtest.h>

// A refusal as a failed expectation shows it.
void PrintTo(const RefusedRecipient& r, std::ostream* out) { *out << r.address << ": " << r.reply; }

namespace {

using Commands = std::vector<std::string>;

// Builds the message every case sends: one sender, a body line, and the recipients parsed from a
// comma list. The tests always pass a, b and c in that order, so the nth RCPT the server sees
// names the nth address.
TIdMessage messageTo(const std::string& recipients) {
    TIdMessage message;
    message.Subject = "report";
    message.From = TIdEMailAddressItem::parse("bot@example.org");
    message.Recipients = parseRecipients(recipients);
    message.setBodyText("one line");
    return message;
}

// One envelope scenario: which RCPT replies the server changes, the refusals the client should
// then list in order, and the text of the error Send should throw.
struct RefusalCase {
    const char* label;
    std::vector<std::pair<int, std::string>> rcptReplies;  // occurrence, reply; the rest get 250
    std::vector<RefusedRecipient> refused;
    std::string failure;  // empty: the message went out
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }

class RefusedRecipients : public testing::TestWithParam<RefusalCase> {};

// The catch takes in the refusal that ends an all-refused send, so Disconnect and every check
// below run on both paths.
TEST_P(RefusedRecipients, AreLeftOutAndTold) {
    const RefusalCase& c = GetParam();
    SmtpScriptedServer server;
    // Only the scripted occurrences get a changed reply; every other RCPT is answered 250.
    for (const auto& [occurrence, reply] : c.rcptReplies) server.setAnswer("RCPT", occurrence, reply);
    TIdSMTP client;
    client.Host = "127.0.0.1";
    client.Port = server.port();
    std::string failure;
    client.Connect();
    try {
        client.Send(messageTo("a@example.org, b@example.org, c@example.org"));
    } catch (const EIdProtocolReplyError& refusal) {
        failure = refusal.what();
    }
    // The server's session is awaited only after this, so the command list read below is complete.
    client.Disconnect();
    EXPECT_EQ(failure, c.failure);
    // The refusal list is checked even when Send threw: in the all-refused case it holds all
    // three, not just the reply that became the error.
    EXPECT_EQ(client.RefusedRecipients(), c.refused);
    ASSERT_TRUE(server.waitForSessionsEnded(1));
    const Commands commands = server.commands();
    const bool dataSent = std::find(commands.begin(), commands.end(), "DATA") != commands.end();
    // A partial refusal still reaches DATA; only a failed send leaves DATA out of the session.
    EXPECT_EQ(dataSent, c.failure.empty());
    if (c.failure.empty()) {
        ASSERT_EQ(server.messages().size(), 1u);
        EXPECT_TRUE(server.lastMessage().accepted);
        // The header still names everyone the report was addressed to.
        EXPECT_NE(server.lastMessage().content.find("To: a@example.org, b@example.org, c@example.org\r\n"),
                  std::string::npos);
    } else {
        // With every recipient refused, the server stores no message at all.
        EXPECT_TRUE(server.messages().empty());
    }
}

// Traced for "two of three refused": RCPT 1 gets 550 and RCPT 2 gets 553, so a and b are listed
// with those replies, c gets 250, DATA is sent and no error is thrown. In the last row all three
// are refused, and the third reply, 552, is the error text.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, RefusedRecipients,
    testing::Values(
        RefusalCase{"none refused", {}, {}, ""},
        RefusalCase{"the first refused", {{1, "550 5.1.1 No such user"}}, {{"a@example.org", "550 5.1.1 No such user"}}, ""},
        RefusalCase{"the last refused for now", {{3, "450 4.2.1 Mailbox busy"}}, {{"c@example.org", "450 4.2.1 Mailbox busy"}}, ""},
        RefusalCase{"two of three refused",
                    {{1, "550 5.1.1 No such user"}, {2, "553 5.1.3 Bad address"}},
                    {{"a@example.org", "550 5.1.1 No such user"}, {"b@example.org", "553 5.1.3 Bad address"}},
                    ""},
        RefusalCase{"every one refused: the last refusal is the failure",
                    {{1, "550 5.1.1 No such user"}, {2, "550 5.1.1 No such user"}, {3, "552 5.2.2 Mailbox full"}},
                    {{"a@example.org", "550 5.1.1 No such user"},
                     {"b@example.org", "550 5.1.1 No such user"},
                     {"c@example.org", "552 5.2.2 Mailbox full"}},
                    "552 5.2.2 Mailbox full"}),
    ByLabel());

// 421 is the server closing the connection, not a word about the recipient.
TEST(RefusedRecipientsWithClosingServer, A421EndsTheSendAtOnce) {
    SmtpScriptedServer server;
    // The first RCPT is answered 421 and the server then closes the connection.
    server.setAnswer("RCPT", 1, SmtpAnswer::withClose("421 4.3.2 Shutting down"));
    TIdSMTP client;
    client.Host = "127.0.0.1";
    client.Port = server.port();
    client.Connect();
    std::string failure;
    try {
        client.Send(messageTo("a@example.org, b@example.org"));
    } catch (const EIdProtocolReplyError& refusal) {
        failure = refusal.what();
    }
    client.Disconnect();
    EXPECT_EQ(failure, "421 4.3.2 Shutting down");
    ASSERT_TRUE(server.waitForSessionsEnded(1));
    EXPECT_EQ(server.commands(), (Commands{"EHLO " + localHostName(), "RSET", "MAIL FROM:<bot@example.org>",
                                           "RCPT TO:<a@example.org>"}));
}

}  // namespace
