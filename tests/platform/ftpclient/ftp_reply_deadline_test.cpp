// The time-out bounds a whole reply: a server that sends a reply one byte at
// a time, never silent for long, still fails the wait once the time-out has
// passed since the reply was awaited. Data transfers count progress instead,
// and the wait for an upload's final reply starts once the data has left.
#include "platform/ftpclient/ftp_client.h"
#include "platform/net/errors.h"
#include "case_names.h"
#include "tests/support/common_child_process.h"
#include "tests/support/ftp_client_helpers.h"
#include "tests/support/ftp_scripted_server.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ftp_test;
using namespace std::chrono_literals;

namespace {

// A byte every 150 ms: no single read waits long, the whole reply takes seconds.
constexpr std::chrono::milliseconds perByte{150};

struct TrickleCase {
    const char* label;
    const char* verb;  // trickled; "CONNECT" for the greeting
    std::function<void(ScriptedFtpServer&)> script;
    std::function<void(TIdFTP&, const std::string& localFile)> action;  // after the login (not for the greeting)
    std::string awaited;
};

class TrickledReply : public testing::TestWithParam<TrickleCase> {};

TEST_P(TrickledReply, FailsOnceTheTimeOutHasPassedSinceTheReplyWasAwaited) {
    const TrickleCase& c = GetParam();
    ScriptedFtpServer server;
    server.trickleAt(c.verb, 1, perByte);
    if (c.script) c.script(server);
    TempDir dir;
    writeFile(dir / "up.txt", "up");
    TIdFTP client;
    configure(client, server.port(), true);
    client.Timeout = 1s;
    const std::string message = failureOf<EIdReadTimeout>([&] {
        client.Connect();
        c.action(client, dir / "up.txt");
    });
    EXPECT_EQ(message, "Connection timed out after 1 s waiting for " + c.awaited);
    // The stream closed itself: a late reply would be out of step.
    EXPECT_FALSE(client.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TrickledReply,
    testing::Values(
        TrickleCase{"greeting", "CONNECT", nullptr, [](TIdFTP&, const std::string&) {}, "the greeting"},
        TrickleCase{"one line", "MKD", nullptr, [](TIdFTP& client, const std::string&) { client.MakeDir("/d"); },
                    "the reply to MKD"},
        TrickleCase{"multi-line", "FEAT",
                    [](ScriptedFtpServer& server) { server.reply("FEAT", "211-Features:\n MDTM\n MLST\n211 End"); },
                    [](TIdFTP& client, const std::string&) { client.Features(); }, "the reply to FEAT"},
        TrickleCase{"preliminary reply of an upload", "STOR", nullptr,
                    [](TIdFTP& client, const std::string& local) { client.Put(local, "/up.txt"); },
                    "the reply to STOR"}),
    ByLabel());

TEST(TrickledReplyWithinTheTimeOut, IsReadWhole) {
    ScriptedFtpServer server;
    server.trickleAt("FEAT", 1, 5ms).reply("FEAT", "211-Features:\n MDTM\n211 End");
    TIdFTP client;
    configure(client, server.port(), true);
    client.Timeout = 5s;
    client.Connect();
    EXPECT_EQ(client.Features(), std::vector<std::string>{"MDTM"});
    // Each reply has its own time: the next one is not cut short by the last.
    client.MakeDir("/d");
}

// A server that reads uploads slowly: the data sits in the system's buffers
// for longer than the time-out after the last write, and the final reply
// comes only once the server has read it all.
TEST(SlowlyReadUpload, WaitsForTheFinalReplyOnceTheDataHasLeft) {
    ScriptedFtpServer server;
    server.readUploadsAt(256 * 1024);
    TempDir dir;
    std::string bytes(768 * 1024, 'x');
    writeFile(dir / "big.bin", bytes);
    TIdFTP client;
    configure(client, server.port(), true);
    client.Timeout = 1s;
    client.Connect();
    client.Put(dir / "big.bin", "/big.bin");
    EXPECT_EQ(client.LastFinalReply(), "226 Transfer complete.");
    EXPECT_TRUE(server.storedFile("/big.bin") == bytes);
}

// ---- a transfer the server gives up ----

TEST(BareAbortReply, FailsTheUploadAtOnceWithItsText) {
    ScriptedFtpServer server;
    server.finalReply("426 Connection closed; transfer aborted.");
    TempDir dir;
    writeFile(dir / "up.txt", "up");
    TIdFTP client;
    configure(client, server.port(), true);
    client.Timeout = 30s;  // a wait for a 226 that never comes would outlast the test's limit
    client.Connect();
    EXPECT_EQ(failureOf<EIdProtocolReplyError>([&] { client.Put(dir / "up.txt", "/up.txt"); }),
              "426 Connection closed; transfer aborted.");
    // Nothing more was owed: the connection goes on.
    EXPECT_TRUE(client.Connected());
    EXPECT_FALSE(client.OutOfStep());
    client.MakeDir("/after");
}

}  // namespace
