// The mail server's replies are each bounded as a whole: a server that sends
// a reply one byte at a time, never silent for long, still fails the send
// once the time-out has passed since the reply was awaited.
#include "case_names.h"
#include "platform/net/errors.h"
#include "platform/smtpclient/smtp_client.h"
#include "tests/support/smtp_scripted_server.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A byte every 150 ms: no single read waits long, the whole reply takes seconds.
constexpr std::chrono::milliseconds perByte{150};

TIdMessage shortMessage() {
    TIdMessage message;
    message.Subject = "report";
    message.From = TIdEMailAddressItem::parse("bot@example.org");
    message.Recipients = parseRecipients("a@example.org");
    message.setBodyText("one line");
    return message;
}

struct TrickleCase {
    const char* label;
    const char* verb;  // "greeting" for the server's first reply
    const char* reply;
    std::string awaited;
};

class TrickledSmtpReply : public testing::TestWithParam<TrickleCase> {};

TEST_P(TrickledSmtpReply, FailsOnceTheTimeOutHasPassedSinceTheReplyWasAwaited) {
    const TrickleCase& c = GetParam();
    SmtpScriptedServer server;
    const SmtpAnswer answer = SmtpAnswer::trickled(c.reply, perByte);
    if (std::string(c.verb) == "greeting")
        server.setGreeting(answer);
    else
        server.setAnswer(c.verb, answer);
    TIdSMTP client;
    client.Host = "127.0.0.1";
    client.Port = server.port();
    client.Timeout = 1s;
    std::string failure;
    try {
        client.Connect();
        client.Send(shortMessage());
        client.Disconnect();
    } catch (const EIdReadTimeout& timeout) {
        failure = timeout.what();
        client.Disconnect();
    }
    EXPECT_EQ(failure, "Connection timed out after 1 s waiting for " + c.awaited);
    EXPECT_FALSE(client.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TrickledSmtpReply,
    testing::Values(TrickleCase{"greeting", "greeting", "220 scripted.test ESMTP ready", "the greeting"},
                    TrickleCase{"multi-line EHLO", "EHLO", "250-scripted.test\r\n250-8BITMIME\r\n250 SIZE 1000000",
                                "the reply to EHLO"},
                    TrickleCase{"reply to the message", ".", "250 2.0.0 Ok: queued as 12345", "the reply to the message"}),
    ByLabel());

TEST(TrickledSmtpReplyWithinTheTimeOut, IsReadWhole) {
    SmtpScriptedServer server;
    server.setAnswer("EHLO", SmtpAnswer::trickled("250-scripted.test\r\n250 8BITMIME", 5ms));
    TIdSMTP client;
    client.Host = "127.0.0.1";
    client.Port = server.port();
    client.Timeout = 5s;
    client.Connect();
    client.Send(shortMessage());
    client.Disconnect();
    ASSERT_TRUE(server.waitForMessages(1));
    EXPECT_TRUE(server.lastMessage().accepted);
}

}  // namespace
