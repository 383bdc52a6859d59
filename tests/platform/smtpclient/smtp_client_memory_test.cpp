// The SMTP client over in-memory connections, against a server script on a
// thread of its own, with the bytes cut into pieces as each row says: the
// replies must be read whole, the commands come in order, and the message
// text must reach the server dot-stuffed and ended by CR LF . CR LF.
#include "platform/net/errors.h"
#include "case_names.h"
#include "platform/smtpclient/smtp_client.h"
#include "platform/system/host_name.h"
#include "tests/support/common_memory_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

TIdMessage messageWithDottedLines() {
    TIdMessage message;
    message.Subject = "orbPush report";
    message.From = TIdEMailAddressItem::parse("Report Bot <bot@example.org>");
    message.Recipients = parseRecipients("a@example.org, \"B, C\" <b@example.org>");
    message.setBodyText("first\n.\n..two\n.three\nlast.");
    message.Date = 1797464400;
    return message;
}

// The data lines as the server keeps them: the end mark gone, one leading dot
// of each line taken away again, every line ended by CR LF.
std::string unstuffed(const Lines& wireLines) {
    std::string text;
    for (size_t i = 0; i + 1 < wireLines.size(); ++i) {
        const std::string& line = wireLines[i];
        text += (!line.empty() && line[0] == '.' ? line.substr(1) : line) + "\r\n";
    }
    return text;
}

std::string crlfJoined(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

class SmtpOverMemory : public testing::TestWithParam<StreamCutting> {};

INSTANTIATE_TEST_SUITE_P(Cuttings, SmtpOverMemory, testing::ValuesIn(streamCuttings), ByLabel());

TEST_P(SmtpOverMemory, SendsOneMessageWithItsDataDotStuffedAndEnded) {
    const TIdMessage message = messageWithDottedLines();
    MemoryConnector connector(GetParam().options());
    Lines commands;
    Lines dataLines;      // as they came, without CR LF
    bool eachLineEndsInCrLf = true;
    PeerThread peer([&] {
        std::unique_ptr<ByteStream> stream = connector.takePeer();
        auto answer = [&](const std::string& reply) {
            commands.push_back(readCrLfLine(*stream));
            stream->writeAll(reply + "\r\n");
        };
        stream->writeAll("220-memory.test ESMTP\r\n220 Ready\r\n");
        answer("250-memory.test greets you\r\n250-SIZE 1000000\r\n250-AUTH PLAIN LOGIN\r\n250 HELP");
        answer("250 2.0.0 Reset state");
        answer("250 2.1.0 Sender ok");
        answer("250 2.1.5 Recipient ok");
        answer("250 2.1.5 Recipient ok");
        answer("354 End data with <CR><LF>.<CR><LF>");
        for (;;) {
            std::string line = stream->readLine();
            eachLineEndsInCrLf = eachLineEndsInCrLf && !line.empty() && line.back() == '\r';
            if (!line.empty() && line.back() == '\r') line.pop_back();
            dataLines.push_back(line);
            if (line == ".") break;
        }
        stream->writeAll("250 2.0.0 Queued\r\n");
        // QUIT is not answered: the client closes without waiting.
        commands.push_back(readCrLfLine(*stream));
        expectEndOfStream(*stream);
    });

    TIdSMTP client(connector);
    client.Host = "127.0.0.1";
    client.Port = 25;
    client.Connect();
    client.Send(message);
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    peer.join();

    EXPECT_EQ(commands, (Lines{"EHLO " + localHostName(), "RSET", "MAIL FROM:<bot@example.org>",
                               "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>", "DATA", "QUIT"}));
    // Only a whole last line of the EHLO reply gives these names.
    EXPECT_EQ(client.authMethods(), (Lines{"PLAIN", "LOGIN"}));

    EXPECT_TRUE(eachLineEndsInCrLf);
    ASSERT_GE(dataLines.size(), 6u);
    EXPECT_EQ(dataLines.back(), ".") << "the data did not end with CR LF . CR LF";
    // The body's dotted lines, each with one more dot in front on the wire.
    const Lines body(dataLines.end() - 6, dataLines.end() - 1);
    EXPECT_EQ(body, (Lines{"first", "..", "...two", "..three", "last."}));
    EXPECT_EQ(unstuffed(dataLines), crlfJoined(message.messageLines()));
}

}  // namespace
