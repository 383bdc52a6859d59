// The FTP client's data connections (LIST and STOR, passive and active) and
// lost control connections, against the scripted server.
#include "platform/net/errors.h"
#include "case_names.h"
#include "platform/system/errors.h"
#include "platform/ftpclient/ftp_client.h"
#include "tests/support/common_child_process.h"
#include "tests/support/ftp_client_helpers.h"
#include "tests/support/ftp_scripted_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

using namespace ftp_test;

namespace {

// Appends CR LF after every line, the last included, so the result matches a transcript of
// complete command lines; an empty vector gives "".
std::string joinedWithCrLf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// Bytes that differ from position to position, so a lost or moved chunk shows.
std::string patternBytes(size_t size) {
    // Starts as zeros and is overwritten byte by byte below.
    std::string bytes(size, '\0');
    // A fixed seed makes the sequence the same on every run for a given size.
    uint32_t state = 12345;
    for (char& c : bytes) {
        // A 32-bit linear congruential step; unsigned arithmetic wraps modulo 2^32, so the
        // overflow is well defined.
        state = state * 1103515245u + 12345u;
        // Takes the top 8 bits of the state, which vary more than the low bits of this kind of
        // generator.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A client logged in to the scripted server in the mode under test.
class ScriptedSession {
public:
    // The mode is fixed at construction and applied only when connect() configures the client.
    explicit ScriptedSession(bool passive) : passive_(passive) {}
    // Declared before client and dir, so it is destroyed last, after the client has gone.
    ScriptedFtpServer server;
    TIdFTP client;
    TempDir dir;

    // Must come after any server scripting, because the login starts as soon as Connect runs.
    void connect() {
        configure(client, server.port(), passive_);
        client.Connect();
    }
    std::string localFile(const std::string& name, const std::string& content) {
        writeFile(dir / name, content);
        // Returns the full path, for use as the local side of Put.
        return dir / name;
    }
    // The commands the server received, once the client has quit.
    std::vector<std::string> commandsAfterQuit() {
        // Quits first, so that waitUntilIdle sees the session end and commands() is complete.
        client.Quit();
        EXPECT_TRUE(server.waitUntilIdle());
        // The port numbers in PASV or PORT lines change from run to run. Hiding them lets these
        // lines equal setup(), which gives the data-setup line in the same form.
        return withPortNumbersHidden(server.commands());
    }
    std::string setup() const { return dataSetupCommand(passive_); }

private:
    bool passive_;
};

// The bool parameter is the passive flag; testing::Bool runs every test in both active and passive
// mode.
class FtpTransfer : public testing::TestWithParam<bool> {
protected:
    bool passive() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, FtpTransfer, testing::Bool(), ByLabel());

// ---- a whole session, exactly ----

class FtpWholeSession : public testing::TestWithParam<std::tuple<bool, bool>> {};

// Runs one of each operation in both modes, with whole and with split replies, and checks both the
// command list and the raw bytes.
TEST_P(FtpWholeSession, SendsExactlyTheseLines) {
    const auto [passive, inPieces] = GetParam();
    ScriptedSession s(passive);
    // With true, the server delivers replies in pieces, so reply parsing must not rely on one read
    // per reply.
    s.server.splitReplies(inPieces);
    s.server.listing("/root/a.txt", "-rw-r--r-- 1 owner staff 5 Mar 7 09:15 a.txt\r\n");
    const std::string local = s.localFile("b.txt", "hello world");
    s.connect();

    std::vector<std::string> lines;
    s.client.List(lines, "/root/a.txt");
    s.client.Put(local, "/root/b.txt");
    s.client.MakeDir("/root/dir");
    s.client.Delete("/root/c.txt");

    EXPECT_EQ(lines, std::vector<std::string>{"-rw-r--r-- 1 owner staff 5 Mar 7 09:15 a.txt"});
    EXPECT_EQ(s.server.storedFile("/root/b.txt"), "hello world");
    // A data-setup line comes before each of LIST and STOR but not before MKD or DELE; the listing
    // command is recorded as lowercase "list".
    EXPECT_EQ(s.commandsAfterQuit(),
              afterLogin({s.setup(), "list /root/a.txt", s.setup(), "STOR /root/b.txt",
                                                         "MKD /root/dir", "DELE /root/c.txt", "Quit"}));
    // Each command went out as one line ending in CR LF, nothing in between.
    EXPECT_EQ(s.server.transcript(), joinedWithCrLf(s.server.commands()));
    EXPECT_TRUE(s.server.problems().empty());
}

// Names each instance from the mode and the split flag, since a tuple of two bools has no readable
// name of its own.
INSTANTIATE_TEST_SUITE_P(Modes, FtpWholeSession, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>>& tested) {
                             return modeName(std::get<0>(tested.param)) +
                                    (std::get<1>(tested.param) ? "RepliesInPieces" : "WholeReplies");
                         });

// ---- listings ----

struct ListingCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

// CR LF, LF alone and CR alone each end a line. An empty line in the middle is kept, a last line
// without an end still counts, and no data gives no lines.
const ListingCase listingCases[] = {
    {"NoDataNoLines", "", {}},
    {"CrLf", "one\r\ntwo\r\n", {"one", "two"}},
    {"LoneLf", "one\ntwo\n", {"one", "two"}},
    {"LoneCr", "one\rtwo\r", {"one", "two"}},
    {"EmptyLineInTheMiddleKept", "one\r\n\r\nthree\r\n", {"one", "", "three"}},
    {"LastLineWithoutEnd", "one\r\ntwo", {"one", "two"}},
    {"UnixListingLine", "-rw-r--r-- 1 owner staff 20480 Mar 7 09:15 report.txt\r\n",
     {"-rw-r--r-- 1 owner staff 20480 Mar 7 09:15 report.txt"}},
};

class FtpListing : public testing::TestWithParam<std::tuple<bool, ListingCase>> {};

// Runs every listing row in both modes and checks that the result replaces, rather than extends,
// the caller's vector.
TEST_P(FtpListing, CutsTheDataIntoLinesAndReplacesTheList) {
    const auto& [passive, c] = GetParam();
    ScriptedSession s(passive);
    s.server.listing("/root/x", c.bytes);
    s.connect();
    // Preloaded with a line, so that an appending List would leave "stale line from before" in
    // front and fail.
    std::vector<std::string> lines{"stale line from before"};
    s.client.List(lines, "/root/x");
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(s.client.Connected());
}

INSTANTIATE_TEST_SUITE_P(Table, FtpListing, testing::Combine(testing::Bool(), testing::ValuesIn(listingCases)), ByLabel());

// Trailing spaces, tabs and a trailing CR LF are trimmed from the path, while the inner space is
// kept. An empty path sends a bare "list" with no argument.
TEST_P(FtpTransfer, ListCommandIsTrimmedAsAWholeLine) {
    ScriptedSession s(passive());
    s.server.listing("/root/a b.txt", "found\r\n");
    s.connect();
    std::vector<std::string> lines;
    s.client.List(lines, "/root/a b.txt  \t ");
    EXPECT_EQ(lines, std::vector<std::string>{"found"});
    s.client.List(lines, "/root/a b.txt\r\n");  // a line break at the very end is trimmed, not refused
    EXPECT_EQ(lines, std::vector<std::string>{"found"});
    s.client.List(lines, "");
    EXPECT_EQ(s.commandsAfterQuit(), afterLogin({s.setup(), "list /root/a b.txt", s.setup(),
                                                                                "list /root/a b.txt", s.setup(), "list",
                                                                                "Quit"}));
}

// One million lines check that a large listing arrives complete and in order; the first, a middle
// and the last line are sampled.
TEST_P(FtpTransfer, MillionLineListing) {
    ScriptedSession s(passive());
    std::string bytes;
    for (int i = 0; i < 1000000; ++i) bytes += "-rw-r--r-- 1 o g 1 Mar 7 09:15 f" + std::to_string(i) + "\r\n";
    s.server.listing("/big", bytes);
    // Releases the test's own buffer once listing() has it, since the test no longer needs it.
    bytes = std::string();
    s.connect();
    std::vector<std::string> lines;
    s.client.List(lines, "/big");
    ASSERT_EQ(lines.size(), 1000000u);
    EXPECT_EQ(lines.front(), "-rw-r--r-- 1 o g 1 Mar 7 09:15 f0");
    // Index 654321 must hold f654321, so no line was dropped, merged or reordered before it.
    EXPECT_EQ(lines[654321], "-rw-r--r-- 1 o g 1 Mar 7 09:15 f654321");
    EXPECT_EQ(lines.back(), "-rw-r--r-- 1 o g 1 Mar 7 09:15 f999999");
}

// A 450 on LIST throws with the reply's text and code, empties the caller's vector, and leaves the
// session usable.
TEST_P(FtpTransfer, RefusedListLeavesAnEmptyListAndAUsableConnection) {
    ScriptedSession s(passive());
    s.server.replyFor("LIST", "/root/missing.txt", "450 No such file");
    s.server.listing("/root/present.txt", "present\r\n");
    s.connect();
    std::vector<std::string> lines{"stale"};
    try {
        s.client.List(lines, "/root/missing.txt");
        ADD_FAILURE() << "the refused list succeeded";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_STREQ(e.what(), "450 No such file");
        EXPECT_EQ(e.code(), 450);
    }
    // The stale line is gone even though List failed.
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(s.client.Connected());
    s.client.List(lines, "/root/present.txt");
    EXPECT_EQ(lines, std::vector<std::string>{"present"});
    EXPECT_TRUE(s.server.problems().empty());
}

// ---- uploads ----

TEST_P(FtpTransfer, UploadsLargeAndEmptyFilesByteForByte) {
    ScriptedSession s(passive());
    // The extra 7 bytes keep the size off any power-of-two boundary, so the last chunk of the
    // upload is only partly full.
    const std::string large = patternBytes(3 * 1024 * 1024 + 7);
    const std::string largeFile = s.localFile("large.bin", large);
    const std::string emptyFile = s.localFile("empty.bin", "");
    s.connect();
    s.client.Put(largeFile, "/root/large.bin");
    // An empty file must still create the remote file, with no data.
    s.client.Put(emptyFile, "/root/empty.bin");
    EXPECT_EQ(s.server.storedFile("/root/large.bin"), large);
    EXPECT_EQ(s.server.storedFile("/root/empty.bin"), "");
    EXPECT_TRUE(s.server.problems().empty());
}

// A missing local file throws EInOutError naming the path. Only Quit follows login, so neither
// data setup nor STOR was sent.
TEST_P(FtpTransfer, MissingLocalFileFailsBeforeAnythingIsSent) {
    ScriptedSession s(passive());
    s.connect();
    const std::string missing = s.dir / "not-there.txt";
    const std::string message = failureOf<EInOutError>([&] { s.client.Put(missing, "/root/x.txt"); });
    EXPECT_NE(message.find(missing), std::string::npos) << message;
    EXPECT_TRUE(s.client.Connected());
    EXPECT_EQ(s.commandsAfterQuit(), afterLogin({"Quit"}));
}

// A 553 on STOR raises that text, but the next upload on the same connection succeeds.
TEST_P(FtpTransfer, RefusedStoreLeavesAUsableConnection) {
    ScriptedSession s(passive());
    s.server.replyFor("STOR", "/root/ro.txt", "553 Not allowed.");
    const std::string local = s.localFile("ro.txt", "x");
    s.connect();
    EXPECT_EQ(failureOf<EIdProtocolReplyError>([&] { s.client.Put(local, "/root/ro.txt"); }), "553 Not allowed.");
    EXPECT_TRUE(s.client.Connected());
    s.client.Put(local, "/root/ok.txt");
    EXPECT_EQ(s.server.storedFile("/root/ok.txt"), "x");
    // storedFile gives a false value for the refused path, meaning nothing was stored there.
    EXPECT_FALSE(s.server.storedFile("/root/ro.txt"));
}

// ---- replies around a transfer ----

struct FinalReplyCase {
    const char* name;
    // The reply or replies the server sends after the data transfer, lines separated by "\n".
    std::string replies;
    std::string failure;  // empty: the transfer counts as done
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const FinalReplyCase& c, std::ostream* out) { *out << c.name; }

// 225, 226 and 250 count as done. After a 426, only a following 226 counts, so 426 then 250 fails
// with "250 Done.". 451 and 200 fail, and the failure text is the last reply line.
const FinalReplyCase finalReplyCases[] = {
    {"Code225", "225 Data connection open; no transfer in progress.", ""},
    {"Code226", "226 Transfer complete.", ""},
    {"Code250", "250 Requested file action okay.", ""},
    {"Code226MultiLine", "226-Transfer\n226 complete.", ""},
    {"Code426Then226", "426 Connection closed; transfer aborted.\n226 Closing data connection.", ""},
    {"Code426Then250", "426 Connection closed; transfer aborted.\n250 Done.", "250 Done."},
    {"Code426Then426", "426 Connection closed; transfer aborted.\n426 Again.", "426 Again."},
    {"Code451", "451 Local error in processing.", "451 Local error in processing."},
    {"Code200", "200 Fine?", "200 Fine?"},
};

class FtpFinalReply : public testing::TestWithParam<std::tuple<bool, FinalReplyCase>> {};

// The same final reply follows both LIST and STOR, so both commands must judge it the same way.
TEST_P(FtpFinalReply, DecidesWhetherTheTransferCounts) {
    const auto& [passive, c] = GetParam();
    ScriptedSession s(passive);
    s.server.finalReply(c.replies).listing("/l", "line\r\n");
    const std::string local = s.localFile("up.txt", "up");
    s.connect();
    std::vector<std::string> lines;
    if (c.failure.empty()) {
        s.client.List(lines, "/l");
        EXPECT_EQ(lines, std::vector<std::string>{"line"});
        s.client.Put(local, "/up.txt");
    } else {
        // Put runs on the same connection after the failed List, which holds only if every line of
        // that final reply was read.
        EXPECT_EQ(failureOf<EIdProtocolReplyError>([&] { s.client.List(lines, "/l"); }), c.failure);
        EXPECT_EQ(failureOf<EIdProtocolReplyError>([&] { s.client.Put(local, "/up.txt"); }), c.failure);
    }
    // Every reply was read: the next command gets its own answer.
    EXPECT_TRUE(s.client.Connected());
    s.client.MakeDir("/after");
    // Even when the client reports failure, the bytes reached the server; the verdict concerns
    // only the final reply.
    EXPECT_EQ(s.server.storedFile("/up.txt"), "up");
}

INSTANTIATE_TEST_SUITE_P(Table, FtpFinalReply, testing::Combine(testing::Bool(), testing::ValuesIn(finalReplyCases)), ByLabel());

struct PreliminaryCase {
    const char* name;
    std::string reply;
    bool listAccepted;
    // STOR's accepted preliminary codes differ by mode: 110 counts in passive mode only, as the
    // table shows.
    bool storeAcceptedPassive;
    bool storeAcceptedActive;
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const PreliminaryCase& c, std::ostream* out) { *out << c.name; }

// 150 and 125 are accepted everywhere and 120 nowhere; 110 is accepted only for passive STOR.
const PreliminaryCase preliminaryCases[] = {
    {"Code150", "150 Opening data connection.", true, true, true},
    {"Code125", "125 Data connection already open.", true, true, true},
    {"Code110", "110 Restart marker reply.", false, true, false},
    {"Code120", "120 Service ready in 5 minutes.", false, false, false},
};

class FtpPreliminaryReply : public testing::TestWithParam<std::tuple<bool, PreliminaryCase>> {};

// A refused 1xx reply means the server still owes a final reply, so the
// client drops the connection; the next connect starts clean.
TEST_P(FtpPreliminaryReply, AcceptsOnlyTheCodesOfTheCommandAndMode) {
    // Each refused preliminary reply raises its own text and drops the connection; a reconnect
    // lets the next step run on a clean session.
    const auto& [passive, c] = GetParam();
    ScriptedSession s(passive);
    s.server.preliminaryReply(c.reply).listing("/l", "line\r\n");
    const std::string local = s.localFile("up.txt", "up");
    s.connect();

    std::vector<std::string> lines;
    if (c.listAccepted) {
        s.client.List(lines, "/l");
        EXPECT_EQ(lines, std::vector<std::string>{"line"});
    } else {
        EXPECT_EQ(failureOf<EIdProtocolReplyError>([&] { s.client.List(lines, "/l"); }), c.reply);
        EXPECT_FALSE(s.client.Connected());
        // Reconnects, so the Put check below starts from a fresh session.
        s.client.Connect();
    }
    if (passive ? c.storeAcceptedPassive : c.storeAcceptedActive) {
        s.client.Put(local, "/up.txt");
        EXPECT_EQ(s.server.storedFile("/up.txt"), "up");
    } else {
        EXPECT_EQ(failureOf<EIdProtocolReplyError>([&] { s.client.Put(local, "/up.txt"); }), c.reply);
        EXPECT_FALSE(s.client.Connected());
        s.client.Connect();
    }
    // MKD must succeed at the end, whichever path was taken.
    s.client.MakeDir("/after");
}

INSTANTIATE_TEST_SUITE_P(Table, FtpPreliminaryReply,
                         testing::Combine(testing::Bool(), testing::ValuesIn(preliminaryCases)), ByLabel());

// ---- setting up the data connection ----

TEST(FtpPassive, ReplyWithoutParenthesesGivesTheSameAddress) {
    ScriptedSession s(true);
    // The reply carries the address numbers without parentheses, and the client still reaches the
    // data port.
    s.server.pasvReplyFormat("227 Entering Passive Mode {}").listing("/l", "line\r\n");
    s.connect();
    std::vector<std::string> lines;
    s.client.List(lines, "/l");
    EXPECT_EQ(lines, std::vector<std::string>{"line"});
}

// The letters in the PASV reply cannot be read as numbers. The client throws before LIST goes out
// and keeps the control connection.
TEST(FtpPassive, UnreadableReplyFailsBeforeTheCommandIsSent) {
    ScriptedSession s(true);
    s.server.reply("PASV", "227 Entering Passive Mode (a,b,c,d,e,f)");
    s.connect();
    std::vector<std::string> lines;
    EXPECT_THROW(s.client.List(lines, "/l"), EIdException);
    EXPECT_TRUE(s.client.Connected());
    s.client.MakeDir("/after");
    EXPECT_EQ(s.commandsAfterQuit(), afterLogin({"PASV", "MKD /after", "Quit"}));
}

TEST(FtpPassive, RefusedPasvFails) {
    ScriptedSession s(true);
    // A 502 on PASV raises EIdProtocolReplyError with that text, and the control connection stays
    // up.
    s.server.reply("PASV", "502 Command not implemented.");
    s.connect();
    std::vector<std::string> lines;
    EXPECT_EQ(failureOf<EIdProtocolReplyError>([&] { s.client.List(lines, "/l"); }), "502 Command not implemented.");
    EXPECT_TRUE(s.client.Connected());
}

TEST(FtpPassive, UnreachableDataPortIsSocketErrorAndDropsTheConnection) {
    ScriptedSession s(true);
    const uint16_t closedPort = portNobodyListensOn();
    // PASV encodes the port as two bytes, high then low: port 50000 gives 195 (50000 / 256) and 80
    // (50000 % 256).
    s.server.pasvReplyFormat("227 Entering Passive Mode (127,0,0,1," + std::to_string(closedPort / 256) + "," +
                             std::to_string(closedPort % 256) + ")");
    s.connect();
    std::vector<std::string> lines;
    EXPECT_EQ(failureOf<EIdSocketError>([&] { s.client.List(lines, "/l"); }), "Socket Error # 111\r\nConnection refused");
    // Unlike a refused PASV, a failed data connect drops the control connection.
    EXPECT_FALSE(s.client.Connected());
    ASSERT_TRUE(s.server.waitUntilIdle());
    EXPECT_TRUE(s.server.problems().empty());
}

TEST(FtpActive, RefusedPortFailsBeforeTheCommandIsSent) {
    ScriptedSession s(false);
    // A 500 on PORT stops the operation: the recorded commands hold only the setup line, never
    // LIST.
    s.server.reply("PORT", "500 Illegal PORT command.");
    s.connect();
    std::vector<std::string> lines;
    EXPECT_EQ(failureOf<EIdProtocolReplyError>([&] { s.client.List(lines, "/l"); }), "500 Illegal PORT command.");
    EXPECT_TRUE(s.client.Connected());
    EXPECT_EQ(s.commandsAfterQuit(), afterLogin({s.setup(), "Quit"}));
}

// ---- the server closes the control connection ----

struct ClosureCase {
    const char* name;
    // "SETUP" stands for PASV or PORT, chosen by the mode when the test runs.
    std::string verb;  // the command at which the server goes away; "SETUP" for PASV or PORT
    std::function<void(TIdFTP&, const std::string& localFile)> run;
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const ClosureCase& c, std::ostream* out) { *out << c.name; }

// The server closes at the first command of the named verb. Each run function is repeated after
// the reconnect to show that the new session works.
const ClosureCase closureCases[] = {
    {"AtList", "LIST", [](TIdFTP& c, const std::string&) { std::vector<std::string> l; c.List(l, "/root/a.txt"); }},
    {"AtStore", "STOR", [](TIdFTP& c, const std::string& local) { c.Put(local, "/root/a.txt"); }},
    {"AtDataSetup", "SETUP", [](TIdFTP& c, const std::string&) { std::vector<std::string> l; c.List(l, "/root/a.txt"); }},
    {"AtMakeDir", "MKD", [](TIdFTP& c, const std::string&) { c.MakeDir("/root/d"); }},
    {"AtDelete", "DELE", [](TIdFTP& c, const std::string&) { c.Delete("/root/a.txt"); }},
};

class FtpServerCloses : public testing::TestWithParam<std::tuple<bool, ClosureCase>> {};

TEST_P(FtpServerCloses, OperationFailsGracefullyAndANewConnectWorks) {
    const auto& [passive, c] = GetParam();
    ScriptedSession s(passive);
    // Turns "SETUP" into the data-setup verb of the current mode; closeAt is given no reply text
    // here.
    s.server.closeAt(c.verb == "SETUP" ? (passive ? "PASV" : "PORT") : c.verb, 1);
    const std::string local = s.localFile("a.txt", "content");
    s.connect();

    // Every row fails with EIdConnClosedGracefully and exactly this message, whichever command met
    // the closed connection.
    EXPECT_EQ(failureOf<EIdConnClosedGracefully>([&] { c.run(s.client, local); }), "Connection Closed Gracefully.");
    EXPECT_FALSE(s.client.Connected());
    // Operations on the closed connection fail the same way, without sending.
    EXPECT_THROW(s.client.Put(local, "/root/b.txt"), EIdConnClosedGracefully);

    // A new Connect opens a second session, counted by sessionCount below.
    s.client.Connect();
    EXPECT_TRUE(s.client.Connected());
    c.run(s.client, local);
    EXPECT_EQ(s.server.sessionCount(), 2);
    // The streamed front() is evaluated only when problems() is non-empty.
    EXPECT_TRUE(s.server.problems().empty()) << s.server.problems().front();
}

INSTANTIATE_TEST_SUITE_P(Table, FtpServerCloses, testing::Combine(testing::Bool(), testing::ValuesIn(closureCases)), ByLabel());

TEST_P(FtpTransfer, ClosureWhileIdleIsNoticedAtTheNextOperation) {
    ScriptedSession s(passive());
    // The server answers the first MKD with 257 and then closes while the client is idle.
    s.server.closeAt("MKD", 1, "257 \"/root/d\" created.");
    s.connect();
    s.client.MakeDir("/root/d");
    ASSERT_TRUE(s.server.waitUntilIdle());
    // The client learns of the closure only when it next uses the connection.
    EXPECT_TRUE(s.client.Connected());  // not noticed yet
    std::vector<std::string> lines;
    // The next operation throws and leaves the client disconnected.
    EXPECT_THROW(s.client.List(lines, "/root/a.txt"), EIdException);
    EXPECT_FALSE(s.client.Connected());
}

}  // namespace

namespace {

TEST(FtpPassive, AnotherAddressNamedInTheReplyIsNotFollowed) {
    // The data connection goes to the server itself, whatever host the reply names.
    ScriptedSession s(true);
    s.server.pasvReplyFormat("227 Entering Passive Mode (10,20,30,40,{port})").listing("/l", "line\r\n");
    s.connect();
    std::vector<std::string> lines;
    s.client.List(lines, "/l");
    EXPECT_EQ(lines, std::vector<std::string>{"line"});
}

// The server repeats the password in its 530 reply; in the exception text the password is replaced
// by "***".
TEST(FtpLogin, APasswordRepeatedByTheServerIsHiddenInTheFailure) {
    ScriptedFtpServer server;
    server.reply("PASS", "530 Login incorrect for alice with " + password);
    TIdFTP client;
    configure(client, server.port(), true);
    EXPECT_EQ(failureOf<EIdProtocolReplyError>([&] { client.Connect(); }), "530 Login incorrect for alice with ***");
}

}  // namespace
