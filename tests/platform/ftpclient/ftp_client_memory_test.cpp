// The FTP client over in-memory connections, against a server script on a
// thread of its own. Every row cuts the bytes of each connection its own way,
// so a reply, a listing line or an upload split at any byte must still come
// out whole and the dialogue must stay in step.
#include "platform/ftpclient/ftp_client.h"
#include "case_names.h"
#include "platform/net/errors.h"
#include "tests/support/common_child_process.h"
#include "tests/support/common_memory_stream.h"
#include "tests/support/ftp_client_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <tuple>

using namespace ftp_test;

namespace {

// Not the client's own address, so a client that mixes the two up is caught.
const std::string serverAddress = "127.0.0.2";

// The server's side of the control connection.
class ControlScript {
public:
    explicit ControlScript(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

    ByteStream& stream() { return *stream_; }
    std::string nextCommand() { return readCrLfLine(*stream_); }
    void say(const std::string& reply) { stream_->writeAll(reply + "\r\n"); }
    void answer(const std::string& command, const std::string& reply) {
        EXPECT_EQ(nextCommand(), command);
        say(reply);
    }

    // Multi-line replies where one would do, so their lines get cut too.
    void logIn() {
        say("220-Memory FTP\r\n220 Ready.");
        answer("user " + userName, "331 Password required for alice.");
        answer("pass " + password, "230 Logged in.");
        answer("type I", "200 Type set to I.");
        answer("syst", "215-Extra information\r\n215 UNIX Type: L8");
    }

    void expectQuitAndClose() {
        EXPECT_EQ(nextCommand(), "Quit");
        expectEndOfStream(*stream_);
    }

private:
    std::unique_ptr<ByteStream> stream_;
};

// A client whose connector leads to the script; the members in this order so
// the client's connections close before the script is waited for.
class MemorySession {
public:
    explicit MemorySession(const StreamCutting& cutting) : connector(cutting.options(), serverAddress), client(connector) {
        configure(client, 21, true);
        client.Host = serverAddress;
    }

    // Starts the server: it greets and logs the client in, then runs afterLogin.
    void serve(std::function<void(ControlScript&)> afterLogin) {
        peer = std::make_unique<PeerThread>([this, afterLogin = std::move(afterLogin)] {
            ControlScript control(connector.takePeer());
            EXPECT_EQ(control.stream().localEndpoint().port, 21);
            control.logIn();
            afterLogin(control);
        });
    }

    // Quits and waits for the script to end.
    void finish() {
        client.Quit();
        EXPECT_FALSE(client.Connected());
        peer->join();
    }

    MemoryConnector connector;
    std::unique_ptr<PeerThread> peer;
    TIdFTP client;
};

// Every byte value, in an order that shows a lost or moved piece.
std::string patternBytes(size_t size) {
    std::mt19937 random(77);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

class FtpOverMemory : public testing::TestWithParam<StreamCutting> {};

INSTANTIATE_TEST_SUITE_P(Cuttings, FtpOverMemory, testing::ValuesIn(streamCuttings), ByLabel());

TEST_P(FtpOverMemory, LogsInWithRepliesInPieces) {
    MemorySession s(GetParam());
    s.serve([](ControlScript& control) { control.expectQuitAndClose(); });
    s.client.Connect();
    EXPECT_TRUE(s.client.Connected());
    // The last line of the multi-line syst reply, from its fourth character on.
    EXPECT_EQ(s.client.SystemDesc(), " UNIX Type: L8");
    s.finish();
}

TEST_P(FtpOverMemory, MakeDirStaysInStepAfterMultiLineAndRefusedReplies) {
    MemorySession s(GetParam());
    s.serve([](ControlScript& control) {
        control.answer("MKD /root/new dir", "257-Creating\r\n257 \"/root/new dir\" created.");
        control.answer("MKD /root/taken", "550 Directory exists.");
        control.answer("MKD /root/after", "257 \"/root/after\" created.");
        control.expectQuitAndClose();
    });
    s.client.Connect();
    s.client.MakeDir("/root/new dir");
    try {
        s.client.MakeDir("/root/taken");
        ADD_FAILURE() << "the 550 was accepted";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_EQ(e.code(), 550);
        EXPECT_STREQ(e.what(), "550 Directory exists.");
    }
    // Had a reply line been left unread, this would meet the wrong reply.
    s.client.MakeDir("/root/after");
    s.finish();
}

TEST_P(FtpOverMemory, PassiveListConnectsToTheControlPeerAndSplitsTheLines) {
    MemorySession s(GetParam());
    s.client.Passive = true;
    // CR LF, an empty line, a lone LF, a lone CR and an unended last line: a
    // CR LF cut between its two bytes must still end one line only.
    const std::string listing =
        "drwxr-xr-x 2 owner staff 4096 Mar 7 09:15 sub dir\r\n"
        "-rw-r--r-- 1 owner staff 20480 Mar 7 09:15 report.txt\r\n"
        "\r\n"
        "lone lf\n"
        "lone cr\r"
        "last without end";
    s.serve([&](ControlScript& control) {
        // An address the client cannot reach: only the port may be taken from it.
        control.answer("PASV", "227 Entering Passive Mode (10,9,8,7,8,70).");
        EXPECT_EQ(control.nextCommand(), "list /root");
        std::unique_ptr<ByteStream> data = s.connector.takePeer();
        EXPECT_EQ(data->localEndpoint().address, serverAddress);
        EXPECT_EQ(data->localEndpoint().port, 8 * 256 + 70);
        control.say("150 Opening ASCII mode data connection.");
        data->writeAll(listing);
        data->close();
        control.say("226 Transfer complete.");
        control.expectQuitAndClose();
    });
    s.client.Connect();
    std::vector<std::string> lines{"left over"};
    s.client.List(lines, "/root");
    EXPECT_EQ(lines, (std::vector<std::string>{"drwxr-xr-x 2 owner staff 4096 Mar 7 09:15 sub dir",
                                               "-rw-r--r-- 1 owner staff 20480 Mar 7 09:15 report.txt", "",
                                               "lone lf", "lone cr", "last without end"}));
    s.finish();
}

// ---- uploads, passive and active ----

class FtpStoreOverMemory : public testing::TestWithParam<std::tuple<StreamCutting, bool>> {};

INSTANTIATE_TEST_SUITE_P(Cuttings, FtpStoreOverMemory,
                         testing::Combine(testing::ValuesIn(streamCuttings), testing::Bool()), ByLabel());

TEST_P(FtpStoreOverMemory, TheFileArrivesWhole) {
    const auto& [cutting, passive] = GetParam();
    MemorySession s(cutting);
    s.client.Passive = passive;
    TempDir dir;
    const std::string content = patternBytes(20000);
    writeFile(dir / "upload.bin", content);

    std::string received;
    size_t reads = 0;
    size_t largestRead = 0;
    s.serve([&](ControlScript& control) {
        std::unique_ptr<ByteStream> data;
        if (passive) {
            control.answer("PASV", "227 Entering Passive Mode (127,0,0,2,19,137).");
            EXPECT_EQ(control.nextCommand(), "STOR /root/upload.bin");
            data = s.connector.takePeer();
            EXPECT_EQ(data->localEndpoint().port, 19 * 256 + 137);
            control.say("150 Opening BINARY mode data connection.");
        } else {
            const std::string portCommand = control.nextCommand();
            control.say("200 PORT command successful.");
            control.answer("STOR /root/upload.bin", "150 Opening BINARY mode data connection.");
            data = s.connector.takePeer();
            // The data connection went to the listener the PORT line named.
            const Endpoint listener = data->peerEndpoint();
            EXPECT_EQ(portCommand, "PORT 127,0,0,1," + std::to_string(listener.port / 256) + "," +
                                       std::to_string(listener.port % 256));
        }
        char chunk[4096];
        while (size_t got = data->readSome(chunk, sizeof chunk)) {
            received.append(chunk, got);
            ++reads;
            largestRead = std::max(largestRead, got);
        }
        control.say("226 Transfer complete.");
        control.expectQuitAndClose();
    });
    s.client.Connect();
    s.client.Put(dir / "upload.bin", "/root/upload.bin");
    s.finish();

    EXPECT_EQ(received.size(), content.size());
    EXPECT_TRUE(received == content) << "the bytes arrived changed or out of order";
    // The row's cutting really reached the reader.
    if (cutting.maxChunk > 0) {
        EXPECT_LE(largestRead, cutting.maxChunk);
        EXPECT_GE(reads, content.size() / cutting.maxChunk);
    }
}

// ---- the in-memory pair itself, as the tests above rely on it ----

TEST(MemoryStreamPair, ClosingOneEndBehavesLikeATcpConnection) {
    auto [a, b] = makeMemoryStreamPair({"127.0.0.1", 40000}, {"127.0.0.2", 21});
    EXPECT_EQ(a->peerEndpoint().port, 21);
    EXPECT_EQ(b->peerEndpoint().address, "127.0.0.1");
    a->writeAll("left behind\r\n");
    a->close();
    // What was written before the close still arrives, then the end.
    EXPECT_EQ(b->readLine(), "left behind\r");
    char byte = 0;
    EXPECT_EQ(b->readSome(&byte, 1), 0u);
    EXPECT_THROW(a->writeAll("x"), EIdConnClosedGracefully);
    try {
        b->writeAll("x");
        ADD_FAILURE() << "a write to a closed partner succeeded";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.errorNumber(), EPIPE);
    }
    EXPECT_FALSE(b->isOpen());
}

}  // namespace
