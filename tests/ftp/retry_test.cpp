// Retries: a lost connection, a 421, a 450 to STOR or DELE are tried again
// on a fresh connection after 1 s, 2 s, ... as often as [ftp_host] retries
// says, each retry noted on a level 1 line; only the last failure writes the
// line a run without retries writes. A 5xx is final at once, and so is a 4xx
// (other than 421, which closes the connection) to the LIST of one file.
#include "case_names.h"
#include "config_builder.h"
#include "ftp_scripted_server.h"
#include "program_fixture.h"
#include "smtp_scripted_server.h"
#include "tree_fixture.h"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Fixed run time: old.txt at longAgo counts as old and is deleted, while the recent files count as
// new enough to upload or keep.
const DateTimeParts now{2026, 6, 1, 12, 0, 0, 0};
const DateTimeParts recent{2026, 5, 1, 10, 15, 30, 0};
const DateTimeParts longAgo{2020, 1, 1, 8, 0, 0, 0};

// The cause text logged when the scripted server closes the connection without sending a reply.
const std::string dropped = "Connection Closed Gracefully.";
const std::string closing421 = "421 Service not available, closing control connection.";

// One row of the retry table: the retry count, the failures to script, and the expected log lines,
// exit status, summary counts and number of FTP sessions.
struct RetryCase {
    const char* label;
    int retries;
    // Arms failures on the scripted server before the run, keyed by command name and by which
    // occurrence of that command fails.
    std::function<void(ScriptedFtpServer&)> script;
    // The log's retry, problem and critical lines, all of them, in order.
    std::vector<std::string> lines;
    // runOnce's result: 0 when every file settled, 2 when an upload or deletion failed, and 1 when
    // the run ended at the login.
    int status;
    // deleted, new, replaced, already, failed; none when the run ends at the login.
    std::optional<std::array<int, 5>> counts;
    // FTP connections the server accepted; each retry opens a fresh one, and so does the next file
    // after a dropped connection.
    int sessions;
};

class Retries : public ::testing::TestWithParam<RetryCase> {};

// Over a tree of three files settled in this order: tree/old.txt (old, on
// the server: deleted), tree/sub/new.txt (recent, not on the server:
// uploaded), tree/sub/deeper/last.txt (recent, on the server with its size:
// left).
TEST_P(Retries, TransientFailuresAreTriedAgainAndTheRestIsFinal) {
    const RetryCase& c = GetParam();
    Clock::setFixed(now);
    ScriptedFtpServer ftp;
    SmtpScriptedServer smtp;
    ProgramFixture program;
    const std::string tree = program.dir / "tree";
    makeDirs(tree + "/sub/deeper");
    writeFileAt(tree + "/old.txt", "old", longAgo);
    writeFileAt(tree + "/sub/new.txt", "new content", recent);
    writeFileAt(tree + "/sub/deeper/last.txt", "last", recent);
    // new.txt gets no listing, so it counts as missing and is uploaded. old.txt is listed and
    // deleted. last.txt is listed with its local size 4 and time, so it is left alone.
    ftp.listing("/site/old.txt", "-rw-r--r-- 1 o s 3 Jan 1 2020 old.txt\r\n");
    ftp.listing("/site/sub/deeper/last.txt", "-rw-r--r-- 1 o s 4 May 1 10:15 last.txt\r\n");
    c.script(ftp);
    // retries sets how many extra tries follow the first, so tries = retries + 1. debug=1 lets the
    // level 1 "Trying" lines reach the log.
    program.writeConfig(ConfigBuilder::treeOnSite(ftp.port())
                            .set("ftp_host", "ftp_type", "1")
                            .set("ftp_host", "passive", "1")
                            .set("ftp_host", "retries", std::to_string(c.retries))
                            .set("ftp_host", "timeout", "10")
                            .set("local", "debug", "1")
                            .mail(smtp.port()));
    program.createForms();
    EXPECT_EQ(program.runOnce(), c.status);
    // Every case expects one mail. Its critical text is copied before exitProgram so that it can
    // still be read afterwards.
    EXPECT_TRUE(smtp.waitForMessages(1));
    const std::string criticalText = MailDialog->criticalText;
    program.exitProgram();
    const std::vector<std::string> log = program.logMessages();

    std::vector<std::string> notable;
    for (const std::string& line : log) {
        // A log line counts as critical only if the mail contains it as "Critical error: <line>"
        // followed by a newline; "Trying" and "Problem while" lines are kept by their prefix.
        const bool critical = criticalText.find("Critical error: " + line + "\n") != std::string::npos;
        if (critical || line.rfind("Trying ", 0) == 0 || line.rfind("Problem while ", 0) == 0) notable.push_back(line);
    }
    EXPECT_EQ(notable, c.lines);

    std::vector<std::string> summary;
    for (const std::string& line : log)
        if (line.rfind("deleted from FTP: ", 0) == 0 || line.rfind("new files uploaded to FTP: ", 0) == 0 ||
            line.rfind("replaced files on FTP: ", 0) == 0 || line.rfind("already on FTP: ", 0) == 0 ||
            line.rfind("failed on FTP: ", 0) == 0)
            summary.push_back(line);
    if (c.counts) {
        const auto& n = *c.counts;
        std::vector<std::string> expected{"deleted from FTP: " + std::to_string(n[0]),
                                          "new files uploaded to FTP: " + std::to_string(n[1]),
                                          "replaced files on FTP: " + std::to_string(n[2]),
                                          "already on FTP: " + std::to_string(n[3])};
        // The "failed on FTP" line appears only when the failure count is above zero.
        if (n[4] > 0) expected.push_back("failed on FTP: " + std::to_string(n[4]));
        EXPECT_EQ(summary, expected);
        // Nothing is lost when the last try succeeded: the new file is there whole.
        if (c.status == 0) {
            // After a retried STOR, the server must hold the whole file, not a partial one left by
            // the dropped try.
            EXPECT_EQ(ftp.storedFile("/site/sub/new.txt"), "new content");
        }
    } else {
        EXPECT_TRUE(summary.empty());
    }
    EXPECT_EQ(ftp.sessionCount(), c.sessions);
    // The scripted server must have seen no protocol problems, such as a command sent on a
    // connection that was already closed.
    EXPECT_TRUE(ftp.problems().empty());
}

// Builds the expected retry line. For example, trying(storNew, 2, 3, 3, dropped) gives "Trying
// STOR /site/sub/new.txt again in 2 s (try 3 of 3) after: Connection Closed Gracefully.".
std::string trying(const std::string& operation, int pause, int tryNumber, int tries, const std::string& cause) {
    return "Trying " + operation + " again in " + std::to_string(pause) + " s (try " + std::to_string(tryNumber) +
           " of " + std::to_string(tries) + ") after: " + cause;
}

const std::array<int, 5> everyFileSettled{1, 1, 0, 1, 0};
// An upload or a deletion that failed is not counted as done: "failed on FTP".
const std::array<int, 5> uploadFailed{1, 0, 0, 1, 1};
const std::array<int, 5> deleteFailed{0, 1, 0, 1, 1};
const std::array<int, 5> oldFileUnlisted{0, 1, 0, 1, 0};  // the old file counts as already removed
// The operation names exactly as they appear in the retry lines.
const std::string listOld = "LIST /site/old.txt";
const std::string storNew = "STOR /site/sub/new.txt";
const std::string deleOld = "DELE /site/old.txt";
const std::string login = "the login to 127.0.0.1";

// Each operation is tested with a drop, a 421 and a 450 where retryable, then with a final error,
// with no retries, and with failure on every try. Statuses and session counts differ by case: a
// dropped LIST with no retries leaves old.txt counted as removed with status 0 but needs a second
// session, while a 450 to LIST stays in one session. A 530 at PASS or a dropped login with no
// retries ends the run at status 1 with no summary lines.
INSTANTIATE_TEST_SUITE_P(
    Operations, Retries,
    ::testing::Values(
        // ---- LIST ----
        RetryCase{"LIST dropped, tried again", 1, [](ScriptedFtpServer& s) { s.closeAt("LIST", 1); },
                  {trying(listOld, 1, 2, 2, dropped)}, 0, everyFileSettled, 2},
        RetryCase{"LIST answered 421, tried again", 1, [](ScriptedFtpServer& s) { s.closeAt("LIST", 1, closing421); },
                  {trying(listOld, 1, 2, 2, closing421)}, 0, everyFileSettled, 2},
        RetryCase{"LIST dropped, no retries", 0, [](ScriptedFtpServer& s) { s.closeAt("LIST", 1); },
                  {"Problem while comparing file tree/old.txt: " + dropped}, 0, oldFileUnlisted, 2},
        RetryCase{"LIST answered 450 is final", 1, [](ScriptedFtpServer& s) { s.replyAt("LIST", 1, "450 No files found"); },
                  {"Problem while comparing file tree/old.txt: 450 No files found"}, 0, oldFileUnlisted, 1},
        // ---- STOR ----
        RetryCase{"STOR dropped, tried again", 1, [](ScriptedFtpServer& s) { s.closeAt("STOR", 1); },
                  {trying(storNew, 1, 2, 2, dropped)}, 0, everyFileSettled, 2},
        RetryCase{"STOR answered 421, tried again", 1, [](ScriptedFtpServer& s) { s.closeAt("STOR", 1, closing421); },
                  {trying(storNew, 1, 2, 2, closing421)}, 0, everyFileSettled, 2},
        RetryCase{"STOR answered 450, tried again", 1,
                  [](ScriptedFtpServer& s) { s.replyAt("STOR", 1, "450 Requested file action not taken."); },
                  {trying(storNew, 1, 2, 2, "450 Requested file action not taken.")}, 0, everyFileSettled, 2},
        RetryCase{"STOR dropped twice, tried after 1 s and after 2 s", 2,
                  [](ScriptedFtpServer& s) {
                      // The first two STOR attempts are dropped and the third succeeds. With
                      // retries 2 this makes three tries, pausing 1 s and then 2 s across three
                      // sessions.
                      s.closeAt("STOR", 1);
                      s.closeAt("STOR", 2);
                  },
                  {trying(storNew, 1, 2, 3, dropped), trying(storNew, 2, 3, 3, dropped)}, 0, everyFileSettled, 3},
        RetryCase{"STOR refused with 550 is final", 1,
                  [](ScriptedFtpServer& s) { s.replyAt("STOR", 1, "550 Permission denied."); },
                  {"Problem while uploading file tree/sub/new.txt", "The reason: 550 Permission denied."}, 2,
                  uploadFailed, 1},
        RetryCase{"STOR dropped, no retries", 0, [](ScriptedFtpServer& s) { s.closeAt("STOR", 1); },
                  {"Problem while uploading file tree/sub/new.txt", "The reason: " + dropped}, 2, uploadFailed, 2},
        // A 421 ends the control connection: the next file must not meet it
        // half closed, even when the server's close comes late.
        RetryCase{"STOR answered 421, no retries", 0, [](ScriptedFtpServer& s) { s.farewellAt("STOR", 1, closing421); },
                  {"Problem while uploading file tree/sub/new.txt", "The reason: " + closing421}, 2, uploadFailed, 2},
        RetryCase{"STOR dropped on every try", 1,
                  [](ScriptedFtpServer& s) {
                      // With retries 1 both tries are dropped, so the retry line is followed by
                      // the problem pair. The third session serves last.txt after the second drop.
                      s.closeAt("STOR", 1);
                      s.closeAt("STOR", 2);
                  },
                  {trying(storNew, 1, 2, 2, dropped), "Problem while uploading file tree/sub/new.txt",
                   "The reason: " + dropped},
                  2, uploadFailed, 3},
        // ---- DELE ----
        RetryCase{"DELE dropped, tried again", 1, [](ScriptedFtpServer& s) { s.closeAt("DELE", 1); },
                  {trying(deleOld, 1, 2, 2, dropped)}, 0, everyFileSettled, 2},
        RetryCase{"DELE answered 421, tried again", 1, [](ScriptedFtpServer& s) { s.closeAt("DELE", 1, closing421); },
                  {trying(deleOld, 1, 2, 2, closing421)}, 0, everyFileSettled, 2},
        RetryCase{"DELE answered 450, tried again", 1,
                  [](ScriptedFtpServer& s) { s.replyAt("DELE", 1, "450 File busy."); },
                  {trying(deleOld, 1, 2, 2, "450 File busy.")}, 0, everyFileSettled, 2},
        RetryCase{"DELE refused with 550 is final", 1,
                  [](ScriptedFtpServer& s) { s.replyAt("DELE", 1, "550 Permission denied."); },
                  {"Problem while deleting file /site/old.txt", "The reason: 550 Permission denied."}, 2,
                  deleteFailed, 1},
        RetryCase{"DELE dropped, no retries", 0, [](ScriptedFtpServer& s) { s.closeAt("DELE", 1); },
                  {"Problem while deleting file /site/old.txt", "The reason: " + dropped}, 2, deleteFailed, 2},
        // ---- the login ----
        RetryCase{"login dropped at the greeting, tried again", 1, [](ScriptedFtpServer& s) { s.closeAt("CONNECT", 1); },
                  {trying(login, 1, 2, 2, dropped)}, 0, everyFileSettled, 2},
        RetryCase{"login greeted with 421, tried again", 1,
                  [](ScriptedFtpServer& s) { s.closeAt("CONNECT", 1, "421 Too many connections, try again later."); },
                  {trying(login, 1, 2, 2, "421 Too many connections, try again later.")}, 0, everyFileSettled, 2},
        RetryCase{"login answered 421 after USER, tried again", 1,
                  [](ScriptedFtpServer& s) { s.closeAt("USER", 1, closing421); },
                  {trying(login, 1, 2, 2, closing421)}, 0, everyFileSettled, 2},
        RetryCase{"login refused with 530 is final", 1,
                  [](ScriptedFtpServer& s) { s.reply("PASS", "530 Login incorrect."); }, {"530 Login incorrect."}, 1,
                  std::nullopt, 1},
        RetryCase{"login dropped, no retries", 0, [](ScriptedFtpServer& s) { s.closeAt("CONNECT", 1); }, {dropped}, 1,
                  std::nullopt, 1}),
    ByLabel());

}  // namespace
