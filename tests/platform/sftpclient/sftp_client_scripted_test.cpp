// The SFTP client against a scripted server on an in-memory stream: a whole
// conversation under every way of cutting the bytes, then the faults a real
// server won't give: silence at each step, refusals, broken replies, replies
// out of order, a stream that ends mid-upload.
#include "platform/sftpclient/sftp_client.h"

#include "platform/net/errors.h"
#include "tests/support/case_names.h"
#include "tests/support/sftp_scripted_server.h"
#include "tests/support/sftp_upload_source.h"
#include "tests/support/sftp_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <thread>
#include <sys/stat.h>

using namespace sftp_wire;
using Type = SftpPacketType;

namespace {

// Failure messages name a row by its label, not its bytes.
template <class Case>
    requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.label;
}

template <class E, class Action>
std::string failureOf(Action&& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected a failure, none was raised";
    return {};
}

std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

SftpAttributes sized(uint64_t size) {
    SftpAttributes a;
    a.size = size;
    return a;
}

// Answers WRITEs into `file` until CLOSE (and fsync on the way); the write sizes seen go to `sizes`.
void serveUpload(ScriptedSftpServer& server, std::string& file, std::vector<size_t>& sizes, bool& synced) {
    for (;;) {
        const auto request = server.read();
        if (request.type == Type::Close) {
            server.status(request.id, SftpCode::Ok);
            return;
        }
        if (request.type == Type::Extended) {
            EXPECT_EQ(request.firstString(), "fsync@openssh.com");
            synced = true;
            server.status(request.id, SftpCode::Ok);
            continue;
        }
        ASSERT_EQ(request.type, Type::Write);
        const auto write = ScriptedSftpServer::writeOf(request);
        EXPECT_EQ(write.handle, "fh");
        if (file.size() < write.offset + write.data.size()) file.resize(write.offset + write.data.size());
        file.replace(write.offset, write.data.size(), write.data);
        sizes.push_back(write.data.size());
        server.status(request.id, SftpCode::Ok);
    }
}

class SftpConversation : public testing::TestWithParam<StreamCutting> {};

TEST_P(SftpConversation, EveryOperationUnderEveryCutOfTheBytes) {
    ScriptedSftpServer server(GetParam().options());
    const std::string content = patterned(250000);
    std::string written;
    std::vector<size_t> writeSizes;
    bool synced = false;
    PeerThread peer([&] {
        server.handshake({{"posix-rename@openssh.com", "1"}, {"fsync@openssh.com", "1"}}, SftpLimits{262144, 261120, 100000, 64});
        auto request = server.expect(Type::RealPath);
        EXPECT_EQ(request.firstString(), ".");
        server.names(request.id, {{"/home/u", "", {}}});

        request = server.expect(Type::OpenDir);
        EXPECT_EQ(request.firstString(), "/d");
        server.handle(request.id, "dh");
        SftpAttributes file = sized(5);
        file.permissions = S_IFREG | 0644;
        file.modifiedTime = 1700000000;
        file.accessTime = 1;
        const std::vector<std::vector<SftpName>> batches = {
            {{".", "drwxr-xr-x", {}}, {"a b", "-rw-r--r--", file}, {"..", "drwxr-xr-x", {}}},
            {{"dé jà", "-rw-r--r--", file}, {"sub", "drwxr-xr-x 2 u g 0 Jan 1 sub", {}}},
        };
        size_t batch = 0;
        for (;;) {
            request = server.read();
            if (request.type == Type::Close) break;
            EXPECT_EQ(request.type, Type::ReadDir);
            if (batch < batches.size()) server.names(request.id, batches[batch++]);
            else server.status(request.id, SftpCode::Eof, "End of file");
        }
        EXPECT_EQ(request.firstString(), "dh");
        server.status(request.id, SftpCode::Ok);

        for (const char* path : {"/a", "/missing", "/c"}) {
            request = server.expect(Type::Lstat);
            EXPECT_EQ(request.firstString(), path);
            if (std::string(path) == "/missing") server.status(request.id, SftpCode::NoSuchFile, "No such file");
            else server.attrs(request.id, sized(path[1]));
        }

        request = server.expect(Type::Open);
        EXPECT_EQ(request.fields, str("/up") + u32(0x1a) + u32(0));
        server.handle(request.id, "fh");
        serveUpload(server, written, writeSizes, synced);

        request = server.expect(Type::Extended);
        EXPECT_EQ(request.fields, str("posix-rename@openssh.com") + str("/up") + str("/final"));
        server.status(request.id, SftpCode::Ok);
        request = server.expect(Type::SetStat);
        EXPECT_EQ(request.fields, str("/final") + u32(0x08) + u32(1700000000) + u32(1700000000));
        server.status(request.id, SftpCode::Ok);
    });

    SftpClientSettings settings;
    settings.replyTimeout = WaitLimit{10000};
    settings.fsyncUploads = true;
    SftpClient client(server.client(), settings);
    client.start();
    EXPECT_EQ(client.serverVersion(), 3u);
    EXPECT_TRUE(client.hasExtension("posix-rename@openssh.com"));
    EXPECT_EQ(client.writeLength(), 100000u);
    EXPECT_EQ(client.realPath("."), "/home/u");

    const auto entries = client.readDirectory("/d");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a b");
    EXPECT_EQ(entries[0].type, SftpFileType::Regular);
    EXPECT_EQ(entries[0].size, 5u);
    EXPECT_EQ(entries[0].modifiedTime, 1700000000u);
    EXPECT_EQ(entries[1].name, "dé jà");
    EXPECT_EQ(entries[2].name, "sub");
    EXPECT_EQ(entries[2].type, SftpFileType::Directory);

    const auto found = client.lstatMany({"/a", "/missing", "/c"});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], sized('a'));
    EXPECT_EQ(found[1], std::nullopt);
    EXPECT_EQ(found[2], sized('c'));

    size_t told = 0;
    client.upload(sourceOf(content, 7777), "/up", 0, [&](size_t bytes) { told += bytes; });
    client.posixRename("/up", "/final");
    client.setModifiedTime("/final", 1700000000);
    peer.join();
    EXPECT_EQ(written, content);
    EXPECT_EQ(told, content.size());
    EXPECT_TRUE(synced);
    EXPECT_EQ(writeSizes, (std::vector<size_t>{100000, 100000, 50000}));
}

INSTANTIATE_TEST_SUITE_P(Cuttings, SftpConversation, testing::ValuesIn(streamCuttings), ByLabel());

// --- Silence at each step: the reply time-out ends the wait. ---

struct SilenceCase {
    const char* label;
    std::function<void(ScriptedSftpServer&)> answered;  // what the server says before it falls silent
    std::function<void(SftpClient&)> action;            // after start(), unless the silence is in start()
    std::string awaited;
};

void handshakeOnly(ScriptedSftpServer& server) { server.handshake(); }

void openAnswered(ScriptedSftpServer& server) {
    server.handshake();
    server.handle(server.expect(Type::Open).id, "fh");
}

const SilenceCase silenceCases[] = {
    {"version", [](ScriptedSftpServer& s) { s.read(); }, nullptr, "INIT"},
    {"limits",
     [](ScriptedSftpServer& s) {
         s.read();
         s.send(packet(u8(2), u32(3), str("limits@openssh.com"), str("1")));
     },
     nullptr, "limits@openssh.com"},
    {"lstat", handshakeOnly, [](SftpClient& c) { c.lstat("/x"); }, "LSTAT /x"},
    {"lstat in a batch", handshakeOnly, [](SftpClient& c) { c.lstatMany({"/x", "/y"}); }, "LSTAT /x"},
    {"opendir", handshakeOnly, [](SftpClient& c) { c.readDirectory("/d"); }, "OPENDIR /d"},
    {"readdir",
     [](ScriptedSftpServer& s) {
         s.handshake();
         s.handle(s.expect(Type::OpenDir).id, "dh");
     },
     [](SftpClient& c) { c.readDirectory("/d"); }, "READDIR /d"},
    {"write", openAnswered, [](SftpClient& c) { c.upload(sourceOf("data"), "/f"); }, "WRITE /f"},
    {"close of an upload",
     [](ScriptedSftpServer& s) {
         openAnswered(s);
         s.status(s.expect(Type::Write).id, SftpCode::Ok);
     },
     [](SftpClient& c) { c.upload(sourceOf("data"), "/f"); }, "CLOSE /f"},
    {"mkdir", handshakeOnly, [](SftpClient& c) { c.makeDirectory("/d"); }, "MKDIR /d"},
};

class SftpSilence : public testing::TestWithParam<SilenceCase> {};

TEST_P(SftpSilence, RaisesTheTimeOutNamingWhatWasAwaitedAndClosesTheStream) {
    const SilenceCase& c = GetParam();
    ScriptedSftpServer server;
    PeerThread peer([&] {
        c.answered(server);
        server.silentUntilClosed();
    });
    SftpClientSettings settings;
    settings.replyTimeout = WaitLimit{300};
    SftpClient client(server.client(), settings);
    const std::string message = failureOf<EIdReadTimeout>([&] {
        client.start();
        if (c.action) c.action(client);
    });
    EXPECT_EQ(message, "Connection timed out after 1 s waiting for the reply to " + c.awaited);
    EXPECT_FALSE(server.client().isOpen());
}

INSTANTIATE_TEST_SUITE_P(Table, SftpSilence, testing::ValuesIn(silenceCases), ByLabel());

// --- Refusals: ESftpStatus, and the session stays in step for the next request. ---

struct RefusalCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> extensions;
    std::function<void(ScriptedSftpServer&)> script;  // after the handshake
    std::function<void(SftpClient&)> action;
    uint32_t code;
    std::string message;
};

// Answers `count` WRITEs, refusing the one at refusedIndex, then the CLOSE.
void refuseOneWrite(ScriptedSftpServer& server, size_t count, size_t refusedIndex) {
    server.handle(server.expect(Type::Open).id, "fh");
    for (size_t i = 0; i < count; ++i) {
        const auto write = server.expect(Type::Write);
        if (i == refusedIndex) server.status(write.id, SftpCode::Failure, "No space left on device");
        else server.status(write.id, SftpCode::Ok);
    }
    // The handle is closed once every WRITE in flight is answered.
    const auto close = server.expect(Type::Close);
    EXPECT_EQ(close.firstString(), "fh");
    server.status(close.id, SftpCode::Ok);
}

const std::string refusedUpload = patterned(10 * SftpClient::defaultWriteLength);

const RefusalCase refusalCases[] = {
    {"lstat refused", {},
     [](ScriptedSftpServer& s) { s.status(s.expect(Type::Lstat).id, SftpCode::PermissionDenied, "Permission denied"); },
     [](SftpClient& c) { c.lstat("/x"); }, SftpCode::PermissionDenied, "Permission denied (SSH_FX_PERMISSION_DENIED)"},
    {"one of a batch refused", {},
     [](ScriptedSftpServer& s) {
         for (int i = 0; i < 5; ++i) {
             const auto r = s.expect(Type::Lstat);
             if (i == 1) s.status(r.id, SftpCode::PermissionDenied, "Permission denied");
             else s.attrs(r.id, sized(i));
         }
     },
     [](SftpClient& c) { c.lstatMany({"/0", "/1", "/2", "/3", "/4"}); }, SftpCode::PermissionDenied,
     "Permission denied (SSH_FX_PERMISSION_DENIED)"},
    {"mkdir refused", {}, [](ScriptedSftpServer& s) { s.status(s.expect(Type::MakeDir).id, SftpCode::Failure, "Failure"); },
     [](SftpClient& c) { c.makeDirectory("/d"); }, SftpCode::Failure, "Failure (SSH_FX_FAILURE)"},
    {"status without a message", {}, [](ScriptedSftpServer& s) { s.send(packet(u8(101), u32(s.expect(Type::Remove).id), u32(4))); },
     [](SftpClient& c) { c.remove("/f"); }, SftpCode::Failure, "SSH_FX_FAILURE"},
    {"upload open refused", {},
     [](ScriptedSftpServer& s) { s.status(s.expect(Type::Open).id, SftpCode::PermissionDenied, "Permission denied"); },
     [](SftpClient& c) { c.upload(sourceOf("data"), "/f"); }, SftpCode::PermissionDenied, "Permission denied (SSH_FX_PERMISSION_DENIED)"},
    {"write refused mid-upload", {}, [](ScriptedSftpServer& s) { refuseOneWrite(s, 10, 2); },
     [](SftpClient& c) { c.upload(sourceOf(refusedUpload), "/f"); }, SftpCode::Failure,
     "No space left on device (SSH_FX_FAILURE) writing at offset 65536"},
    {"readdir refused", {},
     [](ScriptedSftpServer& s) {
         s.handle(s.expect(Type::OpenDir).id, "dh");
         for (;;) {
             const auto r = s.read();
             if (r.type == Type::Close) {
                 s.status(r.id, SftpCode::Ok);
                 return;
             }
             s.status(r.id, SftpCode::PermissionDenied, "Permission denied");
         }
     },
     [](SftpClient& c) { c.readDirectory("/d"); }, SftpCode::PermissionDenied, "Permission denied (SSH_FX_PERMISSION_DENIED)"},
    {"posix rename not offered", {}, [](ScriptedSftpServer&) {}, [](SftpClient& c) { c.posixRename("/a", "/b"); },
     SftpCode::OpUnsupported, "posix-rename@openssh.com is not offered by the server (SSH_FX_OP_UNSUPPORTED)"},
    {"continued upload of a missing file", {},
     [](ScriptedSftpServer& s) {
         const auto open = s.expect(Type::Open);
         EXPECT_EQ(open.fields, str("/f") + u32(0x02) + u32(0)) << "WRITE alone: no CREAT, no TRUNC";
         s.status(open.id, SftpCode::NoSuchFile, "No such file");
     },
     [](SftpClient& c) { c.upload(sourceOf("rest"), "/f", 100); }, SftpCode::NoSuchFile, "No such file (SSH_FX_NO_SUCH_FILE)"},
};

class SftpRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(SftpRefusal, RaisesTheStatusAndStaysInStep) {
    const RefusalCase& c = GetParam();
    ScriptedSftpServer server;
    PeerThread peer([&] {
        server.handshake(c.extensions);
        c.script(server);
        const auto after = server.expect(Type::Lstat);
        EXPECT_EQ(after.firstString(), "/after");
        server.attrs(after.id, sized(1));
    });
    SftpClientSettings settings;
    settings.replyTimeout = WaitLimit{10000};
    SftpClient client(server.client(), settings);
    client.start();
    try {
        c.action(client);
        ADD_FAILURE() << "no refusal was raised";
    } catch (const ESftpStatus& e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(client.lstat("/after"), sized(1));
}

INSTANTIATE_TEST_SUITE_P(Table, SftpRefusal, testing::ValuesIn(refusalCases), ByLabel());

// --- Broken replies: the session is out of step and the stream closed. ---

enum class Breakage { Protocol, StreamEnded };

struct BrokenCase {
    const char* label;
    std::function<void(ScriptedSftpServer&)> script;  // the whole server side
    std::function<void(SftpClient&)> action;          // after start()
    Breakage breakage;
};

const BrokenCase brokenCases[] = {
    {"version 2", [](ScriptedSftpServer& s) { s.read(), s.send(packet(u8(2), u32(2))); }, nullptr, Breakage::Protocol},
    {"a status where version belongs", [](ScriptedSftpServer& s) { s.read(), s.status(0, SftpCode::Ok); }, nullptr, Breakage::Protocol},
    {"wrong reply type", [](ScriptedSftpServer& s) { s.handshake(), s.handle(s.expect(Type::MakeDir).id, "h"); },
     [](SftpClient& c) { c.makeDirectory("/d"); }, Breakage::Protocol},
    {"status ok where attributes belong", [](ScriptedSftpServer& s) { s.handshake(), s.status(s.expect(Type::Stat).id, SftpCode::Ok); },
     [](SftpClient& c) { c.stat("/x"); }, Breakage::Protocol},
    {"oversized packet", [](ScriptedSftpServer& s) { s.handshake(), s.read(), s.send(u32(64 * 1024 * 1024) + "\x65"); },
     [](SftpClient& c) { c.lstat("/x"); }, Breakage::Protocol},
    {"reply to a request never sent", [](ScriptedSftpServer& s) { s.handshake(), s.read(), s.status(999, SftpCode::Ok); },
     [](SftpClient& c) { c.remove("/x"); }, Breakage::Protocol},
    {"two replies to one request",
     [](ScriptedSftpServer& s) {
         s.handshake();
         const auto first = s.expect(Type::Lstat);
         s.expect(Type::Lstat);
         s.attrs(first.id, {});
         s.attrs(first.id, {});
     },
     [](SftpClient& c) { c.lstatMany({"/a", "/b"}); }, Breakage::Protocol},
    {"name count beyond the packet",
     [](ScriptedSftpServer& s) { s.handshake(), s.send(packet(u8(104), u32(s.expect(Type::RealPath).id), u32(50), str("x"))); },
     [](SftpClient& c) { c.realPath("."); }, Breakage::Protocol},
    {"bad limits reply",
     [](ScriptedSftpServer& s) {
         s.read();
         s.send(packet(u8(2), u32(3), str("limits@openssh.com"), str("1")));
         s.extendedReply(s.expect(Type::Extended).id, u64(1));
     },
     nullptr, Breakage::Protocol},
    {"cut reply, then the end",
     [](ScriptedSftpServer& s) {
         s.handshake();
         s.expect(Type::Lstat);
         s.send(ScriptedSftpServer::attrsPacket(1, sized(3)).substr(0, 9));
         s.hangUp();
     },
     [](SftpClient& c) { c.lstat("/x"); }, Breakage::StreamEnded},
    {"the end before version", [](ScriptedSftpServer& s) { s.read(), s.hangUp(); }, nullptr, Breakage::StreamEnded},
};

class SftpBrokenReply : public testing::TestWithParam<BrokenCase> {};

TEST_P(SftpBrokenReply, RaisesAndClosesTheStream) {
    const BrokenCase& c = GetParam();
    ScriptedSftpServer server;
    PeerThread peer([&] {
        c.script(server);
        server.silentUntilClosed();
    });
    SftpClientSettings settings;
    settings.replyTimeout = WaitLimit{10000};
    SftpClient client(server.client(), settings);
    auto action = [&] {
        client.start();
        if (c.action) c.action(client);
    };
    if (c.breakage == Breakage::Protocol) {
        EXPECT_THROW(action(), ESftpProtocolError);
    } else {
        EXPECT_THROW(action(), EIdConnClosedGracefully);
    }
    EXPECT_FALSE(server.client().isOpen());
}

INSTANTIATE_TEST_SUITE_P(Table, SftpBrokenReply, testing::ValuesIn(brokenCases), ByLabel());

// --- Replies out of order are matched by their ids. ---

// Reads `count` requests, then answers them last first.
template <class Answer>
void answerBackwards(ScriptedSftpServer& server, size_t count, Answer answer) {
    std::vector<ScriptedSftpServer::Request> requests;
    for (size_t i = 0; i < count; ++i) requests.push_back(server.read());
    std::string replies;
    for (auto r = requests.rbegin(); r != requests.rend(); ++r) replies += answer(*r);
    server.send(replies);
}

TEST(SftpOutOfOrder, BatchResultsKeepTheOrderOfThePaths) {
    constexpr size_t paths = 20;
    constexpr size_t window = 8;
    ScriptedSftpServer server({7, 3});
    PeerThread peer([&] {
        server.handshake();
        for (size_t left = paths; left > 0; left -= std::min(left, window))
            answerBackwards(server, std::min(left, window), [](const ScriptedSftpServer::Request& r) {
                const std::string path = r.firstString();
                return path == "/7" ? ScriptedSftpServer::statusPacket(r.id, SftpCode::NoSuchFile)
                                    : ScriptedSftpServer::attrsPacket(r.id, sized(std::stoul(path.substr(1))));
            });
    });
    SftpClientSettings settings;
    settings.replyTimeout = WaitLimit{10000};
    settings.batchWindow = window;
    SftpClient client(server.client(), settings);
    client.start();
    std::vector<std::string> asked;
    for (size_t i = 0; i < paths; ++i) asked.push_back("/" + std::to_string(i));
    const auto results = client.lstatMany(asked);
    ASSERT_EQ(results.size(), paths);
    for (size_t i = 0; i < paths; ++i) {
        if (i == 7) EXPECT_EQ(results[i], std::nullopt);
        else EXPECT_EQ(results[i], sized(i)) << i;
    }
}

TEST(SftpOutOfOrder, UploadWritesAnsweredLastFirstStillCompleteTheFile) {
    const size_t length = SftpClient::defaultWriteLength;
    const std::string content = patterned(9 * length + 123);
    constexpr size_t window = 4;
    ScriptedSftpServer server({64, 11});
    std::string written(content.size(), '\0');
    PeerThread peer([&] {
        server.handshake();
        server.handle(server.expect(Type::Open).id, "fh");
        for (size_t left = 10; left > 0; left -= std::min(left, window))
            answerBackwards(server, std::min(left, window), [&](const ScriptedSftpServer::Request& r) {
                const auto write = ScriptedSftpServer::writeOf(r);
                written.replace(write.offset, write.data.size(), write.data);
                return ScriptedSftpServer::statusPacket(r.id, SftpCode::Ok);
            });
        server.status(server.expect(Type::Close).id, SftpCode::Ok);
    });
    SftpClientSettings settings;
    settings.replyTimeout = WaitLimit{10000};
    settings.uploadWindow = window * length;
    SftpClient client(server.client(), settings);
    client.start();
    size_t told = 0;
    client.upload(sourceOf(content), "/f", 0, [&](size_t bytes) { told += bytes; });
    peer.join();
    EXPECT_EQ(written, content);
    EXPECT_EQ(told, content.size());
}

// --- A small upload costs two round trips: its tail goes behind its bytes. ---

TEST(SftpUploadTail, TheTimeAndCloseGoWithTheBytesAndARefusedTimeIsOnlyTold) {
    ScriptedSftpServer server;
    PeerThread peer([&] {
        server.handshake();
        server.handle(server.expect(Type::Open).id, "fh");
        // All three come before any answer: the client did not wait between them.
        const auto write = server.expect(Type::Write);
        const auto times = server.expect(Type::FSetStat);
        EXPECT_EQ(times.fields, str("fh") + u32(0x08) + u32(1700000000) + u32(1700000000));
        const auto close = server.expect(Type::Close);
        server.status(write.id, SftpCode::Ok);
        server.status(times.id, SftpCode::PermissionDenied, "Permission denied");
        server.status(close.id, SftpCode::Ok);
        server.attrs(server.expect(Type::Lstat).id, sized(4));
    });
    SftpClientSettings settings;
    settings.replyTimeout = WaitLimit{10000};
    SftpClient client(server.client(), settings);
    client.start();
    const std::optional<ESftpStatus> refused = client.upload(sourceOf("data"), "/f", 0, {}, 1700000000u);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code(), SftpCode::PermissionDenied);
    EXPECT_EQ(client.lstat("/f"), sized(4)) << "the session is in step after it";
}

TEST(SftpUploadTail, ADurableUploadIsSyncedBeforeItsCloseWhereTheServerOffersIt) {
    ScriptedSftpServer server;
    PeerThread peer([&] {
        server.handshake({{"fsync@openssh.com", "1"}});
        for (const bool durable : {true, false}) {
            server.handle(server.expect(Type::Open).id, "fh");
            const auto write = server.expect(Type::Write);
            const auto times = server.expect(Type::FSetStat);
            std::optional<ScriptedSftpServer::Request> sync;
            if (durable) {
                sync = server.expect(Type::Extended);
                EXPECT_EQ(sync->fields, str("fsync@openssh.com") + str("fh"));
            }
            const auto close = server.expect(Type::Close);
            server.status(write.id, SftpCode::Ok);
            server.status(times.id, SftpCode::Ok);
            if (sync) server.status(sync->id, SftpCode::Ok);
            server.status(close.id, SftpCode::Ok);
        }
    });
    SftpClientSettings settings;
    settings.replyTimeout = WaitLimit{10000};
    SftpClient client(server.client(), settings);
    client.start();
    EXPECT_FALSE(client.upload(sourceOf("data"), "/replacing", 0, {}, 1700000000u, true).has_value());
    EXPECT_FALSE(client.upload(sourceOf("data"), "/new", 0, {}, 1700000000u, false).has_value());
}

// --- Threads sharing one client: each gets its own reply, or the session's failure. ---

TEST(SftpSharedClient, EachThreadGetsItsOwnReplyWhateverTheOrder) {
    constexpr size_t threads = 6;
    ScriptedSftpServer server;
    PeerThread peer([&] {
        server.handshake();
        answerBackwards(server, threads, [](const ScriptedSftpServer::Request& r) {
            return ScriptedSftpServer::attrsPacket(r.id, sized(std::stoul(r.firstString().substr(1))));
        });
    });
    SftpClientSettings settings;
    settings.replyTimeout = WaitLimit{10000};
    SftpClient client(server.client(), settings);
    client.start();
    std::vector<std::optional<SftpAttributes>> seen(threads);
    std::vector<std::thread> lanes;
    for (size_t i = 0; i < threads; ++i)
        lanes.emplace_back([&, i] { seen[i] = client.lstat("/" + std::to_string(i + 10)); });
    for (std::thread& lane : lanes) lane.join();
    for (size_t i = 0; i < threads; ++i) EXPECT_EQ(seen[i], sized(i + 10)) << "thread " << i;
}

TEST(SftpSharedClient, ALostStreamFailsEveryThreadWaitingOnIt) {
    constexpr size_t threads = 4;
    ScriptedSftpServer server;
    PeerThread peer([&] {
        server.handshake();
        for (size_t i = 0; i < threads; ++i) server.expect(Type::Lstat);
        server.hangUp();
    });
    SftpClientSettings settings;
    settings.replyTimeout = WaitLimit{10000};
    SftpClient client(server.client(), settings);
    client.start();
    std::atomic<size_t> failed{0};
    std::vector<std::thread> lanes;
    for (size_t i = 0; i < threads; ++i)
        lanes.emplace_back([&, i] {
            try {
                client.lstat("/" + std::to_string(i));
            } catch (const EIdConnClosedGracefully&) {
                ++failed;
            }
        });
    for (std::thread& lane : lanes) lane.join();
    EXPECT_EQ(failed, threads);
    EXPECT_FALSE(client.usable());
    EXPECT_THROW(client.lstat("/later"), EIdConnClosedGracefully) << "a later request gets the session's failure";
}

// --- The stream ends mid-upload: the stream's own failure, nothing else. ---

TEST(SftpStreamEnd, MidUploadRaisesTheStreamsOwnFailure) {
    const std::string content = patterned(100 * SftpClient::defaultWriteLength);
    ScriptedSftpServer server;
    PeerThread peer([&] {
        server.handshake();
        server.handle(server.expect(Type::Open).id, "fh");
        const auto first = server.expect(Type::Write);
        server.expect(Type::Write);
        server.status(first.id, SftpCode::Ok);
        server.hangUp();
    });
    SftpClientSettings settings;
    settings.replyTimeout = WaitLimit{10000};
    // Two WRITEs in flight: both reach the server before it goes.
    settings.uploadWindow = 2 * SftpClient::defaultWriteLength;
    SftpClient client(server.client(), settings);
    client.start();
    size_t told = 0;
    try {
        client.upload(sourceOf(content), "/f", 0, [&](size_t bytes) { told += bytes; });
        ADD_FAILURE() << "the upload went on after the stream ended";
    } catch (const EIdConnClosedGracefully&) {
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.errorNumber(), EPIPE);
    }
    EXPECT_EQ(told, SftpClient::defaultWriteLength) << "only what the server confirmed counts as sent";
    EXPECT_FALSE(server.client().isOpen());
}

}  // namespace
