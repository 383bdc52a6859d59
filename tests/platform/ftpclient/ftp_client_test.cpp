// The FTP client's login, its one-line commands, quit, lost connections and
// the refusal of line breaks, against the scripted server.
#include "platform/net/errors.h"
#include "case_names.h"
#include "platform/ftpclient/ftp_client.h"
#include "tests/support/common_child_process.h"
#include "tests/support/ftp_client_helpers.h"
#include "tests/support/ftp_scripted_server.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ftp_test;

namespace {

// The exact message the client's exception carries when a command argument holds CR, LF or NUL;
// the login rows and the unsafe-argument rows below both compare against this one string.
const char* const refusedLineBreak = "Refused to send a command holding a line break or NUL";

// ---- login ----

struct LoginCase {
    // Shown as the test's label through PrintTo and ByLabel, so it must be unique within the
    // table.
    const char* name;
    // Runs on the scripted server before the client connects, so it can change the greeting as
    // well as later replies; noScript keeps the server's default answers.
    std::function<void(ScriptedFtpServer&)> script;
    std::function<void(TIdFTP&)> settings;  // changes to the usual settings, may be empty
    std::vector<std::string> commands;      // what the server receives (a closing "Quit" aside)
    std::string systemDesc;                 // after a successful login
    std::string failure;                    // empty: the login succeeds; else the failure's text
    // Checked only when the caught exception is an EIdProtocolReplyError; otherwise the row must
    // hold 0. ReplyWithoutCode expects 0, which covers either a non-protocol exception or a
    // protocol reply with no code.
    int failureCode = 0;                    // the reply code of a protocol failure
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

// Leaves the server unchanged, so the default greeting, login replies and "215 UNIX Type:
// L8"-style SYST reply apply.
void noScript(ScriptedFtpServer&) {}

// One greeting line of 200000 characters, to show that a single very long reply line is still read
// whole and the login completes.
const std::string hugeLine(200000, 'w');

// SystemDesc is the SYST reply text after the three-digit code, including its leading space: "200
// Windows_NT" gives " Windows_NT", and for a multi-line reply only the last line counts. SYST
// refused with 500 still logs in, with "Unknown", while 502 fails the login. The last two rows
// show that a refused user sends nothing at all, whereas a refused password is caught only after
// USER has gone out.
const LoginCase loginCases[] = {
    {"PasswordAfter331", noScript, {}, loginCommands(), " UNIX Type: L8", "", 0},
    {"User230SendsNoPassword", [](ScriptedFtpServer& s) { s.reply("USER", "230 Welcome, no password needed."); },
     {}, {"user alice", "type I", "syst"}, " UNIX Type: L8", "", 0},
    {"AsciiTransferType", noScript, [](TIdFTP& c) { c.TransferType = TIdFTPTransferType::ftASCII; },
     {"user alice", "pass " + password, "type A", "syst"}, " UNIX Type: L8", "", 0},
    {"Syst500GivesUnknown", [](ScriptedFtpServer& s) { s.reply("SYST", "500 SYST not understood"); },
     {}, loginCommands(), "Unknown", "", 0},
    {"Syst200GivesTextAfterCode", [](ScriptedFtpServer& s) { s.reply("SYST", "200 Windows_NT"); },
     {}, loginCommands(), " Windows_NT", "", 0},
    {"SystMultiLineUsesLastLine", [](ScriptedFtpServer& s) { s.reply("SYST", "215-Extra info\n215 UNIX emulated"); },
     {}, loginCommands(), " UNIX emulated", "", 0},
    {"MultiLineGreeting", [](ScriptedFtpServer& s) { s.greeting("220-Welcome\n220-to the test server\n\n220 Ready"); },
     {}, loginCommands(), " UNIX Type: L8", "", 0},
    {"HugeGreetingLine", [](ScriptedFtpServer& s) { s.greeting("220-" + hugeLine + "\n220 Ready"); },
     {}, loginCommands(), " UNIX Type: L8", "", 0},
    {"RepliesInPieces", [](ScriptedFtpServer& s) { s.splitReplies().reply("SYST", "215-a\n215 b"); },
     {}, loginCommands(), " b", "", 0},
    {"GreetingNot220", [](ScriptedFtpServer& s) { s.greeting("421 Too many users, try later."); },
     {}, {}, "", "421 Too many users, try later.", 421},
    {"UserRefused", [](ScriptedFtpServer& s) { s.reply("USER", "530 Not allowed."); },
     {}, {"user alice"}, "", "530 Not allowed.", 530},
    {"UserWantsAccount", [](ScriptedFtpServer& s) { s.reply("USER", "332 Need account for login."); },
     {}, {"user alice"}, "", "332 Need account for login.", 332},
    {"Pass530", [](ScriptedFtpServer& s) { s.reply("PASS", "530 Login incorrect."); },
     {}, {"user alice", "pass " + password}, "", "530 Login incorrect.", 530},
    {"Pass331Again", [](ScriptedFtpServer& s) { s.reply("PASS", "331 Still want a password."); },
     {}, {"user alice", "pass " + password}, "", "331 Still want a password.", 331},
    {"TypeRefused", [](ScriptedFtpServer& s) { s.reply("TYPE", "504 Type not supported."); },
     {}, {"user alice", "pass " + password, "type I"}, "", "504 Type not supported.", 504},
    {"Syst502Refused", [](ScriptedFtpServer& s) { s.reply("SYST", "502 Not implemented."); },
     {}, loginCommands(), "", "502 Not implemented.", 502},
    {"ReplyWithoutCode", [](ScriptedFtpServer& s) { s.reply("USER", "hello there"); },
     {}, {"user alice"}, "", "hello there", 0},
    {"UserWithLineFeedNotSent", noScript, [](TIdFTP& c) { c.User = "alice\nDELE /important"; },
     {}, "", refusedLineBreak, 0},
    {"PasswordWithLineBreakNotSent", noScript, [](TIdFTP& c) { c.Password = "pw\r\nDELE /important"; },
     {"user alice"}, "", refusedLineBreak, 0},
};

// Each row of loginCases becomes one instance, named through ByLabel.
class FtpLogin : public testing::TestWithParam<LoginCase> {};

// One login per row: it either succeeds and then quits, or throws. Both paths end with the
// server's view of the session.
TEST_P(FtpLogin, SendsTheLoginSequenceAndJudgesTheReplies) {
    const LoginCase& c = GetParam();
    ScriptedFtpServer server;
    // Must run before Connect, since the server answers from the greeting onward.
    c.script(server);
    TIdFTP client;
    // The final true picks passive mode; login itself opens no data connection, so either mode
    // would do here.
    configure(client, server.port(), true);
    // An empty std::function means the row keeps the usual settings; calling it unchecked would
    // throw std::bad_function_call.
    if (c.settings) c.settings(client);
    EXPECT_FALSE(client.Connected());

    // A copy, so that appending "Quit" in the success branch leaves the shared table row
    // untouched.
    std::vector<std::string> expected = c.commands;
    if (c.failure.empty()) {
        client.Connect();
        EXPECT_TRUE(client.Connected());
        EXPECT_EQ(client.SystemDesc(), c.systemDesc);
        // The server records the closing command as "Quit", which is appended to the expected list
        // next.
        client.Quit();
        expected.push_back("Quit");
    } else {
        try {
            client.Connect();
            // Reached only if Connect returned, which would mean a refused reply was taken as
            // success.
            ADD_FAILURE() << "the login succeeded";
        } catch (const EIdException& e) {
            // The whole message is compared, so a multi-line or coded reply must reach what()
            // exactly as listed in the row.
            EXPECT_EQ(e.what(), c.failure);
            // The failure text must not contain the configured password, even when the failure
            // happens at PASS.
            EXPECT_EQ(std::string(e.what()).find(client.Password), std::string::npos);
            // Tells protocol reply errors, which carry a code, apart from other EIdException
            // failures such as the refused line break.
            if (auto* protocol = dynamic_cast<const EIdProtocolReplyError*>(&e))
                EXPECT_EQ(protocol->code(), c.failureCode);
            else
                EXPECT_EQ(c.failureCode, 0) << "not a protocol reply error";
        }
    }
    // In both branches the client ends disconnected: Quit closes it on success, and a failed login
    // drops it.
    EXPECT_FALSE(client.Connected());
    // The server sees the client close the connection, in success and failure alike.
    ASSERT_TRUE(server.waitUntilIdle(std::chrono::seconds(5)));
    // Holds only after waitUntilIdle, because the server may still be recording the last command
    // when the client returns.
    EXPECT_EQ(server.commands(), expected);
    // Any complaint the scripted server logged about what the client sent fails the row, even when
    // the command list matches.
    EXPECT_TRUE(server.problems().empty());
}

// ByLabel names each instance after the row; PrintTo above keeps gtest's parameter printout to the
// name as well.
INSTANTIATE_TEST_SUITE_P(Table, FtpLogin, testing::ValuesIn(loginCases), ByLabel());

// Nothing listens on the port, so Connect fails at the socket level. The message puts the error
// number and the system's text on two lines joined by CR LF.
TEST(FtpConnect, RefusedConnectionIsSocketError) {
    TIdFTP client;
    configure(client, portNobodyListensOn(), true);
    EXPECT_EQ(failureOf<EIdSocketError>([&] { client.Connect(); }), "Socket Error # 111\r\nConnection refused");
    EXPECT_FALSE(client.Connected());
}

// 0, -1 and 65536 all lie outside 1..65535. The check runs before any socket is opened, so port 21
// from configure is overwritten and never contacted.
TEST(FtpConnect, PortOutsideTheRangeIsRefusedBeforeConnecting) {
    for (int port : {0, -1, 65536}) {
        TIdFTP client;
        configure(client, 21, true);
        client.Port = port;
        EXPECT_EQ(failureOf<EIdException>([&] { client.Connect(); }), "Invalid port number: " + std::to_string(port));
        EXPECT_FALSE(client.Connected());
    }
}

TEST(FtpConnect, FailedLoginLeavesTheClientReadyForAnotherTry) {
    ScriptedFtpServer server;
    // Only the first PASS is answered with 530; the second session's PASS gets the default reply,
    // so the second Connect succeeds.
    server.replyAt("PASS", 1, "530 Login incorrect.");
    TIdFTP client;
    configure(client, server.port(), true);
    EXPECT_THROW(client.Connect(), EIdProtocolReplyError);
    client.Connect();
    EXPECT_TRUE(client.Connected());
    // Two sessions show that the retry opened a new control connection instead of reusing the
    // failed one.
    EXPECT_EQ(server.sessionCount(), 2);
}

// The refused second Connect must not disturb the first session: MKD still goes through it, and
// the server saw only one session.
TEST(FtpConnect, SecondConnectWhileConnectedIsRefusedAndKeepsTheConnection) {
    ScriptedFtpServer server;
    TIdFTP client;
    configure(client, server.port(), true);
    client.Connect();
    EXPECT_THROW(client.Connect(), EIdException);
    client.MakeDir("/still-here");
    EXPECT_EQ(server.sessionCount(), 1);
}

// ---- one-line commands ----

struct SimpleCommandCase {
    const char* name;
    std::string verb;  // MKD or DELE
    // The server's answer to the first attempt; lines are separated by "\n" and may form a
    // multi-line reply.
    std::string reply;
    // MKD counts only 257 as success and DELE only 250, as the table rows show.
    bool accepted;
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const SimpleCommandCase& c, std::ostream* out) { *out << c.name; }

class FtpSimpleCommand : public testing::TestWithParam<SimpleCommandCase> {};

// After the first attempt, accepted or refused, the same command is repeated with a success reply.
// This proves that no stray reply is left to be misread.
TEST_P(FtpSimpleCommand, AcceptsOnlyItsCode) {
    const SimpleCommandCase& c = GetParam();
    ScriptedFtpServer server;
    server.reply(c.verb, c.reply);
    TIdFTP client;
    configure(client, server.port(), true);
    client.Connect();
    // The paths contain spaces and are sent unquoted, as the expected lines at the end show.
    auto run = [&] { c.verb == "MKD" ? client.MakeDir("/root/sub dir") : client.Delete("/root/old file.txt"); };
    if (c.accepted) {
        run();
    } else {
        // The expected text is the last reply line. For "550-Cannot\n550 Permission denied." rfind
        // finds the "\n" and gives "550 Permission denied."; for a single line, rfind returns npos
        // and npos + 1 wraps to 0, giving the whole reply.
        EXPECT_EQ(failureOf<EIdProtocolReplyError>(run), c.reply.substr(c.reply.rfind('\n') + 1));
    }
    // A refusal leaves the connection usable and in step.
    EXPECT_TRUE(client.Connected());
    // Switches the server to the code this verb accepts, so the second run must succeed if the
    // connection is still in step.
    server.reply(c.verb, c.verb == "MKD" ? "257 \"/x\" created." : "250 Deleted.");
    run();
    client.Quit();
    ASSERT_TRUE(server.waitUntilIdle());
    const std::string line = c.verb == "MKD" ? "MKD /root/sub dir" : "DELE /root/old file.txt";
    // afterLogin prefixes the login commands; the same line appears twice because both attempts
    // reached the server.
    EXPECT_EQ(server.commands(), afterLogin({line, line, "Quit"}));
}

// 250 is refused for MKD and 257 for DELE, so each verb accepts only its own success code, not any
// 2xx.
INSTANTIATE_TEST_SUITE_P(
    Table, FtpSimpleCommand,
    testing::Values(SimpleCommandCase{"Mkd257", "MKD", "257 \"/root/sub dir\" created.", true},
                    SimpleCommandCase{"Mkd257MultiLine", "MKD", "257-Created\n257 Done.", true},
                    SimpleCommandCase{"Mkd250Refused", "MKD", "250 Done.", false},
                    SimpleCommandCase{"Mkd550Refused", "MKD", "550 Directory exists.", false},
                    SimpleCommandCase{"Dele250", "DELE", "250 File deleted.", true},
                    SimpleCommandCase{"Dele257Refused", "DELE", "257 What?", false},
                    SimpleCommandCase{"Dele450Refused", "DELE", "450 No such file", false},
                    SimpleCommandCase{"Dele550MultiLineRefused", "DELE", "550-Cannot\n550 Permission denied.", false}), ByLabel());

// ---- line breaks in arguments ----

struct UnsafeCase {
    const char* name;
    // Gets the path of a real local file, so a Put row fails on its remote argument rather than on
    // a missing source.
    std::function<void(TIdFTP&, const std::string& localFile)> run;
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const UnsafeCase& c, std::ostream* out) { *out << c.name; }

class FtpUnsafeArgument : public testing::TestWithParam<UnsafeCase> {};

// Each row must throw before writing anything to the control connection, and the session must stay
// usable afterward.
TEST_P(FtpUnsafeArgument, IsRefusedBeforeAnythingIsSent) {
    ScriptedFtpServer server;
    TempDir dir;
    // The file exists, so the only reason for Put to fail is the line break in the remote name.
    writeFile(dir / "local.txt", "data");
    TIdFTP client;
    configure(client, server.port(), true);
    client.Connect();

    EXPECT_EQ(failureOf<EIdException>([&] { GetParam().run(client, dir / "local.txt"); }), refusedLineBreak);
    // Refusing the argument does not drop the connection; the next MKD is sent and answered
    // normally.
    EXPECT_TRUE(client.Connected());
    client.MakeDir("/after");
    client.Quit();
    ASSERT_TRUE(server.waitUntilIdle());
    // Not even the data connection was set up for the refused command.
    EXPECT_EQ(server.commands(), afterLogin({"MKD /after", "Quit"}));
}

// CR alone, LF alone, NUL, and CR LF placed inside a List path (not at its end) are all refused,
// as is a Put target with LF.
INSTANTIATE_TEST_SUITE_P(
    Table, FtpUnsafeArgument,
    testing::Values(
        UnsafeCase{"MakeDirWithLineFeed", [](TIdFTP& c, const std::string&) { c.MakeDir("/a\nDELE /b"); }},
        UnsafeCase{"DeleteWithCarriageReturn", [](TIdFTP& c, const std::string&) { c.Delete("/a\rDELE /b"); }},
        UnsafeCase{"DeleteWithNul", [](TIdFTP& c, const std::string&) { c.Delete(std::string("/a\0b", 4)); }},
        UnsafeCase{"ListWithLineBreakInside",
                   [](TIdFTP& c, const std::string&) {
                       std::vector<std::string> lines;
                       c.List(lines, "/a\r\nDELE /b");
                   }},
        UnsafeCase{"PutWithLineFeed", [](TIdFTP& c, const std::string& local) { c.Put(local, "/a\nDELE /b"); }}), ByLabel());

// ---- quit ----

TEST(FtpQuit, SendsQuitAndDoesNotWaitForTheFarewell) {
    ScriptedFtpServer server;
    // An empty reply text makes the server stay silent on QUIT.
    server.reply("QUIT", "");  // never answers; a client waiting for it would hit the server's time-out
    TIdFTP client;
    configure(client, server.port(), true);
    client.Connect();
    // Returns without reading a farewell, then leaves the client disconnected.
    client.Quit();
    EXPECT_FALSE(client.Connected());
    ASSERT_TRUE(server.waitUntilIdle());
    EXPECT_EQ(server.commands().back(), "Quit");
    // gtest evaluates the streamed message only when the check fails, so front() is read only when
    // there is at least one problem.
    EXPECT_TRUE(server.problems().empty()) << server.problems().front();
}

TEST(FtpQuit, AfterTheServerHasGoneRaisesNothing) {
    ScriptedFtpServer server;
    // The first MKD is answered with 257, and then the server closes the connection.
    server.closeAt("MKD", 1, "257 \"/d\" created.");
    TIdFTP client;
    // Quit on a client that never connected must not throw; an exception here would end the test.
    client.Quit();  // never connected
    configure(client, server.port(), true);
    client.Connect();
    client.MakeDir("/d");
    // Waits until the server has closed its side, so the following Quit meets a connection that is
    // already gone.
    ASSERT_TRUE(server.waitUntilIdle());
    EXPECT_NO_THROW(client.Quit());
    EXPECT_FALSE(client.Connected());
}

// ---- the commands of folder listing ----

TEST(FtpFolderCommands, MdtmQuestionsGoInOneWriteAndAreAnsweredInOrder) {
    ScriptedFtpServer server;
    // Each MDTM path gets its own reply, so the order of the results can be checked against the
    // order of the paths.
    server.replyFor("MDTM", "/s/a.txt", "213 20261217081500")
        .replyFor("MDTM", "/s/b c.txt", "550 No such file")
        .replyFor("MDTM", "/s/d.txt", "213 20200102030405.123")
        .reply("CWD", "250 OK");
    // Replies arrive split into pieces, so the client must join partial reads before it can tell
    // where each reply ends.
    server.splitReplies(true);
    TIdFTP client;
    configure(client, server.port(), true);
    client.Connect();
    // Returns one Reply per path, in the order given; a 550 comes back as data with code 550
    // rather than as an exception.
    const std::vector<Reply> replies = client.ModifiedTimeReplies({"/s/a.txt", "/s/b c.txt", "/s/d.txt"});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].lastLine(), "213 20261217081500");
    EXPECT_EQ(replies[1].code, 550);
    EXPECT_EQ(replies[2].lastLine(), "213 20200102030405.123");
    // The connection stays in step: the next command gets its own reply.
    client.ChangeDir("/s");
    client.Quit();
    ASSERT_TRUE(server.waitUntilIdle());
    const std::vector<std::string> commands = server.commands();
    // Only the last five commands are compared, which skips the login lines before them.
    EXPECT_EQ(std::vector<std::string>(commands.end() - 5, commands.end()),
              (std::vector<std::string>{"MDTM /s/a.txt", "MDTM /s/b c.txt", "MDTM /s/d.txt", "CWD /s", "Quit"}));
}

TEST(FtpFolderCommands, A421AmongTheAnswersDropsTheConnection) {
    ScriptedFtpServer server;
    // The second MDTM is answered with 421 and the others with 213. The 421 aborts the whole batch
    // with EIdProtocolReplyError and leaves the client disconnected.
    server.replyAt("MDTM", 2, "421 Too busy");
    server.reply("MDTM", "213 20261217081500");
    TIdFTP client;
    configure(client, server.port(), true);
    client.Connect();
    EXPECT_THROW(client.ModifiedTimeReplies({"/a", "/b", "/c"}), EIdProtocolReplyError);
    EXPECT_FALSE(client.Connected());
}

TEST(FtpFolderCommands, FeaturesRenameAndTimes) {
    ScriptedFtpServer server;
    // FEAT's multi-line reply lists one feature per indented line; Features returns those lines
    // without the leading space and without the 211 first and last lines.
    server.reply("FEAT", "211-Features:\n MLST type*;size*;modify*;\n MFMT\n UTF8\n211 End")
        .reply("RNFR", "350 Ready")
        .reply("RNTO", "250 Renamed")
        .reply("MFMT", "213 Modify=20200102030405; /s/a.txt")
        .reply("RMD", "250 Removed");
    TIdFTP client;
    configure(client, server.port(), true);
    client.Connect();
    EXPECT_EQ(client.Features(), (std::vector<std::string>{"MLST type*;size*;modify*;", "MFMT", "UTF8"}));
    client.Rename("/s/.tmp", "/s/a.txt");
    // With these arguments, the command sent is MFMT with the time first and the path second, as
    // the expected list shows.
    client.SetModifiedTime("/s/a.txt", "20200102030405", true);
    client.RemoveDir("/s/old");
    // A line break in the target is refused before RNFR goes out.
    EXPECT_THROW(client.Rename("/s/.tmp", "/s/a\r\nDELE /x"), EIdException);
    client.Quit();
    ASSERT_TRUE(server.waitUntilIdle());
    const std::vector<std::string> commands = server.commands();
    EXPECT_EQ(std::vector<std::string>(commands.end() - 5, commands.end()),
              (std::vector<std::string>{"RNFR /s/.tmp", "RNTO /s/a.txt", "MFMT 20200102030405 /s/a.txt",
                                        "RMD /s/old", "Quit"}));
}

// A refused FEAT gives an empty feature list, not an exception.
TEST(FtpFolderCommands, AServerWithoutFeatHasNoFeatures) {
    ScriptedFtpServer server;  // answers FEAT with 500
    TIdFTP client;
    configure(client, server.port(), true);
    client.Connect();
    EXPECT_TRUE(client.Features().empty());
}

}  // namespace
