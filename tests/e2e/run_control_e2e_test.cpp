// The orbpush program under a scheduler's hands: one run per configuration
// at a time (a second start ends with 3 and touches nothing), SIGTERM and
// SIGINT end a run early with its summary and mail (128 + N), a second
// signal ends it at once, and the exit status tells a clean run (0) from a
// run that stopped (1) and one that completed with a critical error (2).
#include "case_names.h"
#include "tree_fixture.h"
#include "config_builder.h"
#include "ftp_real_server.h"
#include "ftp_scripted_server.h"
#include "orbpush_process.h"
#include "smtp_real_server.h"
#include "smtp_scripted_server.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns the last n lines, or every line when there are fewer; the min keeps the iterator from
// going before begin, so tail of three lines with n = 5 gives all three.
std::vector<std::string> tail(const std::vector<std::string>& lines, size_t n) {
    return {lines.end() - static_cast<long>(std::min(n, lines.size())), lines.end()};
}

// Matches a whole log line exactly, not a part of one.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The four count lines a run writes at its end, in the order the log holds them; the tests compare
// them against the log's tail, so the order matters. A first run over two new files gives
// summary(0, 2, 0, 0).
std::vector<std::string> summary(int deleted, int fresh, int replaced, int already) {
    return {"deleted from FTP: " + std::to_string(deleted), "new files uploaded to FTP: " + std::to_string(fresh),
            "replaced files on FTP: " + std::to_string(replaced), "already on FTP: " + std::to_string(already)};
}

// The usual mirror: folder "site" onto "/site", logged to orbpush.log.
ConfigBuilder mirrorOf(uint16_t ftpPort, const std::string& user, const std::string& password) {
    // The settings every test here shares; callers add [mail] or [sync] settings to the builder
    // this returns before writing it out.
    return std::move(ConfigBuilder()
                         .ftp(ftpPort)
                         .set("ftp_host", "username", user)
                         .set("ftp_host", "password", password)
                         .set("ftp_host", "path", "/site")
                         .set("ftp_host", "passive", "1")
                         .set("ftp_host", "ftp_type", "1")
                         .set("local", "path", "site")
                         .set("local", "log", "orbpush.log"));
}

// ---- one run at a time ----

class RunLockTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the servers already have their ports when the
    // configuration is written.
    void SetUp() override {
        consoleEnvironment();
        makeDirs(work + "/site/sub");
        writeFile(work + "/site/a.txt", "first file\n");
        writeFile(work + "/site/sub/b.txt", "second file\n");
        writeFile(work + "/orbPush.ini", mirrorOf(ftp.port(), "u", "pw").mail(mail.port()));
        // The first run waits at its first listing until the test lets it go on.
        ftp.holdAt("LIST", 1);
    }

    // Members are built in the order declared: scratch has to come before work and mail, which
    // both name folders inside it.
    TempDir scratch;
    std::string work = scratch / "work";
    ScriptedFtpServer ftp{60s};
    SmtpRealServer mail{scratch / "mail"};
};

// The first run is held at its first LIST, so it holds the lock for as long as the test needs a
// second start to meet it.
TEST_F(RunLockTest, ASecondStartEndsAtOnceWithThreeAndTheFirstRunCompletes) {
    OrbpushProcess first(work);
    // Only once the first run is held is it certain to have taken the lock; starting the second
    // run earlier could race it for the lock.
    ASSERT_TRUE(ftp.waitUntilHeld(60s));
    // A snapshot to prove below that the second start wrote nothing to the shared log.
    const std::vector<std::string> logSoFar = logMessages(work + "/orbpush.log");

    // The same folder means the same orbPush.ini, the configuration the lock belongs to.
    OrbpushProcess second(work);
    EXPECT_EQ(second.wait(), 3);
    // The refusal names the process holding the lock, here the first run's pid.
    EXPECT_EQ(second.err(), (std::vector<std::string>{"Another run with this configuration is in progress (process " +
                                                      std::to_string(first.pid()) + ")"}));
    EXPECT_TRUE(second.out().empty());
    // It did nothing: no connection, no log line, no mail.
    EXPECT_EQ(ftp.sessionCount(), 1);
    EXPECT_EQ(logMessages(work + "/orbpush.log"), logSoFar);
    EXPECT_EQ(mail.messageCount(), 0u);

    // From here the first run finishes as if nothing had happened.
    ftp.release();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(ftp.storedFile("/site/a.txt"), "first file\n");
    EXPECT_EQ(ftp.storedFile("/site/sub/b.txt"), "second file\n");
    const std::vector<std::string> log = logMessages(work + "/orbpush.log");
    // One pass over the tree, so the second start did not make the first run process anything
    // twice.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Processing directory site"), 1);
    std::vector<std::string> expectedEnd = summary(0, 2, 0, 0);
    expectedEnd.push_back("done, exiting");
    // Five lines: the four counts and the closing line.
    EXPECT_EQ(tail(log, 5), expectedEnd);
    ASSERT_TRUE(mail.waitForMessages(1));
    EXPECT_EQ(mail.messageCount(), 1u);

    // The lock went with the first run.
    OrbpushProcess third(work);
    // Starts only after the first run has exited, so a zero proves the lock was given up.
    EXPECT_EQ(third.wait(), 0);
}

// SIGKILL gives the program no chance to remove its lock, yet the next run must start cleanly with
// nothing on standard error.
TEST_F(RunLockTest, ARunKilledOutrightLeavesNoLockBehind) {
    OrbpushProcess first(work);
    ASSERT_TRUE(ftp.waitUntilHeld(60s));
    first.signal(SIGKILL);
    // 128 + 9 = 137, the status wait reports for a process killed by SIGKILL.
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
    // The held session belonged to the killed run; releasing it lets the server go on for the next
    // one.
    ftp.release();

    OrbpushProcess next(work);
    EXPECT_EQ(next.wait(), 0);
    EXPECT_TRUE(next.err().empty());
    EXPECT_EQ(ftp.storedFile("/site/sub/b.txt"), "second file\n");
}

// ---- signals ----

TEST(Interruption, SigtermDuringAnUploadEndsWith143AndTheNextRunReplacesThePart) {
    consoleEnvironment();
    TempDir scratch;
    const std::string serverRoot = scratch / "server";
    const std::string work = scratch / "work";
    makeDirs(serverRoot);
    makeDirs(work + "/site/sub/deeper");
    // At the slow server's 1 MiB per second, 32 MiB take about half a minute, far longer than the
    // test waits before signalling.
    const std::string big = patternedBytes(32u * 1024 * 1024);
    writeFile(work + "/site/a.txt", "settled before the signal\n");
    writeFile(work + "/site/sub/big.bin", big);
    writeFile(work + "/site/sub/deeper/c.txt", "never reached\n");
    SmtpRealServer mail(scratch / "mail");
    std::optional<RealFtpServer> ftp;
    // A server that reads uploads slowly: the big file would take half a minute.
    RealFtpServerOptions slowReader;
    slowReader.uploadBytesPerSecond = 1024 * 1024;
    ftp.emplace(serverRoot, "u", "pw", slowReader);
    writeFile(work + "/orbPush.ini", mirrorOf(ftp->port(), "u", "pw").mail(mail.port()));

    OrbpushProcess run(work);
    const std::string part = serverRoot + "/site/sub/big.bin";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Waits until at least 256 KiB have arrived, so the signal certainly lands mid-upload; the 60
    // s deadline only keeps a broken run from hanging the test.
    while (!(fs::exists(part) && fs::file_size(part) >= 256 * 1024) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(part)) << "the upload never started";
    run.signal(SIGTERM);
    // 128 + 15 = 143; the 20 s bound shows the run did not finish the upload first.
    EXPECT_EQ(run.wait(20s), 128 + SIGTERM);

    // The summary counts what was done: the file settled before the signal,
    // not the one on its way nor the one after it.
    std::vector<std::string> expectedEnd = {"Run interrupted by signal 15"};
    for (const std::string& line : summary(0, 1, 0, 0)) expectedEnd.push_back(line);
    expectedEnd.push_back("done, exiting");
    // Six lines: the interruption, the four counts and the closing line.
    EXPECT_EQ(tail(logMessages(work + "/orbpush.log"), 6), expectedEnd);
    ASSERT_TRUE(mail.waitForMessages(1));
    const std::string body = mailBody(mail.message(0));
    EXPECT_NE(body.find("Run interrupted by signal 15\r\ndeleted from FTP: 0\r\nnew files uploaded to FTP: 1\r\n"
                        "replaced files on FTP: 0\r\nalready on FTP: 0\r\n"),
              std::string::npos)
        << body;
    // The interruption is reported in the mail as a critical error, not only in the summary.
    EXPECT_NE(body.find("Critical error: Run interrupted by signal 15"), std::string::npos) << body;
    EXPECT_EQ(readFile(serverRoot + "/site/a.txt"), "settled before the signal\n");
    // The server holds only a part of the big file under its own name.
    EXPECT_LT(fs::file_size(part), big.size());
    EXPECT_FALSE(fs::exists(serverRoot + "/site/sub/deeper/c.txt"));

    // The next run, at full speed, replaces the part and does the rest.
    ftp.reset();
    ftp.emplace(serverRoot, "u", "pw");
    writeFile(work + "/orbPush.ini", mirrorOf(ftp->port(), "u", "pw").mail(mail.port()));
    OrbpushProcess next(work);
    EXPECT_EQ(next.wait(), 0);
    EXPECT_TRUE(readFile(part) == big) << "the part was not replaced";
    EXPECT_EQ(readFile(serverRoot + "/site/sub/deeper/c.txt"), "never reached\n");
    // c.txt is new, big.bin replaces the part and a.txt is already on the server: summary(0, 1, 1,
    // 1).
    std::vector<std::string> nextEnd = summary(0, 1, 1, 1);
    nextEnd.push_back("done, exiting");
    EXPECT_EQ(tail(logMessages(work + "/orbpush.log"), 5), nextEnd);
}

// Folder mode with three connections: every transfer gives up at once, no
// half-written file ever stands under its own name, and the next run
// removes the hidden parts and finishes the work.
TEST(Interruption, SigtermStopsEveryConnectionOfAFolderRunAndTheNextRunCleansUp) {
    consoleEnvironment();
    TempDir scratch;
    const std::string serverRoot = scratch / "server";
    const std::string work = scratch / "work";
    makeDirs(serverRoot);
    makeDirs(work + "/site");
    // 16 MiB at 512 KiB per second take about 32 s per file, so all three uploads are still
    // running when the signal comes.
    const std::string big = patternedBytes(16u * 1024 * 1024);
    for (const char* name : {"one.bin", "two.bin", "three.bin"}) writeFile(work + "/site/" + name, big);
    std::optional<RealFtpServer> ftp;
    RealFtpServerOptions slowReader;
    slowReader.uploadBytesPerSecond = 512 * 1024;
    ftp.emplace(serverRoot, "u", "pw", slowReader);
    // Rewritten after the second server starts, since its port can differ.
    const auto config = [&] {
        writeFile(work + "/orbPush.ini", std::string(mirrorOf(ftp->port(), "u", "pw")
                                                         .set("sync", "listing", "folder")
                                                         .set("sync", "connections", "3")));
    };
    config();
    // The uploads in progress, found by the temporary prefix; empty until the run has made the
    // site folder.
    const auto parts = [&] {
        std::vector<std::string> found;
        if (!fs::exists(serverRoot + "/site")) return found;
        for (const auto& entry : fs::directory_iterator(serverRoot + "/site"))
            if (entry.path().filename().string().rfind(".orbpush-upload-", 0) == 0) found.push_back(entry.path());
        return found;
    };

    OrbpushProcess run(work);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (parts().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Three temporaries at once prove the three connections were uploading side by side.
    ASSERT_EQ(parts().size(), 3u) << "the three uploads never ran side by side";
    const auto signalled = std::chrono::steady_clock::now();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(20s), 128 + SIGTERM);
    // Every connection must give up within 5 s of the signal, well short of the half minute an
    // upload would take.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << "a connection kept the run waiting";
    // Files reach their own names only when complete, so none of the three may stand there after
    // the interruption.
    for (const char* name : {"one.bin", "two.bin", "three.bin"})
        EXPECT_FALSE(fs::exists(serverRoot + "/site/" + name)) << name << " stands half-written under its name";

    ftp.reset();
    ftp.emplace(serverRoot, "u", "pw");
    config();
    OrbpushProcess next(work);
    EXPECT_EQ(next.wait(), 0);
    for (const char* name : {"one.bin", "two.bin", "three.bin"})
        EXPECT_TRUE(readFile(serverRoot + "/site/" + name) == big) << name;
    // The next run removes the temporaries the broken run left.
    EXPECT_EQ(parts(), std::vector<std::string>{}) << "the hidden parts of the broken run are gone";
}

TEST(Interruption, ASecondSignalEndsTheRunAtOnceWhileTheReportWaits) {
    consoleEnvironment();
    TempDir scratch;
    const std::string work = scratch / "work";
    makeDirs(work + "/site");
    writeFile(work + "/site/a.txt", "a\n");
    ScriptedFtpServer ftp(60s);
    // Held at its first listing, the run is signalled before any upload, so every count in the
    // summary is zero.
    ftp.holdAt("LIST", 1);
    // A mail server that never speaks, and a client with no time-out of its
    // own: the report waits until the grace after the first signal ends
    // (interruptionGrace, 10 s) or the server drops the silent connection
    // (its idleTimeout, 10 s), and the second signal must come before either.
    SmtpScriptedServer smtp;
    smtp.setGreeting(SmtpAnswer::silence());
    // timeout 0 leaves the mail client waiting on the silent server with no limit of its own.
    writeFile(work + "/orbPush.ini", mirrorOf(ftp.port(), "u", "pw").mail(smtp.port()).set("mail", "timeout", "0"));

    OrbpushProcess run(work);
    ASSERT_TRUE(ftp.waitUntilHeld(60s));
    run.signal(SIGINT);
    // The second signal must come while the report is waiting, not before the report has started.
    ASSERT_TRUE(smtp.waitForSessionsStarted(1, 60s)) << "the report mail was not started";
    run.signal(SIGINT);
    // 128 + 2 = 130.
    EXPECT_EQ(run.wait(20s), 128 + SIGINT);

    const std::vector<std::string> log = logMessages(work + "/orbpush.log");
    std::vector<std::string> expectedEnd = {"Run interrupted by signal 2"};
    for (const std::string& line : summary(0, 0, 0, 0)) expectedEnd.push_back(line);
    EXPECT_EQ(tail(log, 5), expectedEnd);
    // The second signal ends the run before its closing line is written.
    EXPECT_FALSE(contains(log, "done, exiting"));
}

// ---- exit status ----

struct StatusCase {
    // The case's name, as ByLabel turns it into a test name.
    const char* label;
    // Adjusts the servers' replies or the configuration before the configuration is written.
    std::function<void(ScriptedFtpServer&, SmtpScriptedServer&, ConfigBuilder&)> arrange;
    int status;
    std::vector<std::string> logLines;  // each somewhere in the log
    std::vector<std::string> errLines;  // standard error, exactly
    // Either both servers saw a session or neither did.
    bool anythingSent = true;  // to the FTP server and the mail server
};

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, TellsHowTheRunEnded) {
    const StatusCase& c = GetParam();
    consoleEnvironment();
    TempDir scratch;
    const std::string work = scratch / "work";
    makeDirs(work + "/site");
    writeFile(work + "/site/a.txt", "a\n");
    ScriptedFtpServer ftp(60s);
    SmtpScriptedServer smtp;
    ConfigBuilder config = mirrorOf(ftp.port(), "u", "pw").mail(smtp.port());
    // Called before the configuration is written, so changes it makes to config take effect.
    c.arrange(ftp, smtp, config);
    writeFile(work + "/orbPush.ini", config);

    OrbpushProcess run(work);
    EXPECT_EQ(run.wait(), c.status);
    const std::vector<std::string> log = logMessages(work + "/orbpush.log");
    for (const std::string& line : c.logLines) EXPECT_TRUE(contains(log, line)) << line;
    // Compared exactly: an empty list means standard error stayed empty.
    EXPECT_EQ(run.err(), c.errLines);
    EXPECT_EQ(ftp.sessionCount() > 0, c.anythingSent);
    EXPECT_EQ(smtp.sessionsStarted() > 0, c.anythingSent);
}

// A refused upload or report ends with 2 although the run went on; a refused login or an invalid
// days_to_keep ends with 1, the latter before any connection; an unreadable number is only warned
// about.
INSTANTIATE_TEST_SUITE_P(
    Runs, ExitStatus,
    ::testing::Values(
        StatusCase{"a clean run ends with 0", [](ScriptedFtpServer&, SmtpScriptedServer&, ConfigBuilder&) {}, 0,
                   summary(0, 1, 0, 0), {}},
        StatusCase{"an upload refused with 553 ends with 2",
                   [](ScriptedFtpServer& f, SmtpScriptedServer&, ConfigBuilder&) { f.reply("STOR", "553 Could not create file."); },
                   2, {"Problem while uploading file site/a.txt", "The reason: 553 Could not create file."}, {}},
        StatusCase{"a report refused at RCPT with 550 ends with 2",
                   [](ScriptedFtpServer&, SmtpScriptedServer& s, ConfigBuilder&) {
                       // The upload succeeds; only the report fails, and that alone makes the
                       // status 2.
                       s.setAnswer("RCPT", "550 5.1.1 <ops@example.org>: Recipient address rejected");
                   },
                   2, {"Error while sending email: 550 5.1.1 <ops@example.org>: Recipient address rejected"}, {}},
        StatusCase{"a refused login ends with 1",
                   [](ScriptedFtpServer& f, SmtpScriptedServer&, ConfigBuilder&) { f.reply("PASS", "530 Login incorrect."); },
                   1, {"530 Login incorrect."}, {"orbPush: 530 Login incorrect."}},
        StatusCase{"days_to_keep 0 ends with 1 and sends nothing",
                   [](ScriptedFtpServer&, SmtpScriptedServer&, ConfigBuilder& config) {
                       // Checked before any connection is made, so neither server sees a session.
                       config.set("ftp_host", "days_to_keep", "0");
                   },
                   1, {}, {"Error: days_to_keep must be at least 1"}, false},
        StatusCase{"a value that is not a number is warned about on standard error and the run ends with 0",
                   [](ScriptedFtpServer&, SmtpScriptedServer&, ConfigBuilder& config) {
                       // The warning names the value used in its place, 0.
                       config.set("ftp_host", "retries", "twice");
                   },
                   0, summary(0, 1, 0, 0), {"Warning: [ftp_host] retries=twice is not a number; 0 is used."}}),
    ByLabel());

// Without a mail host the report has nowhere to go: that is a choice, not a failure.
TEST(ExitStatusWithoutMail, NoMailHostStillEndsWithZero) {
    consoleEnvironment();
    TempDir scratch;
    const std::string work = scratch / "work";
    makeDirs(work + "/site");
    writeFile(work + "/site/a.txt", "a\n");
    ScriptedFtpServer ftp(60s);
    writeFile(work + "/orbPush.ini", mirrorOf(ftp.port(), "u", "pw"));
    OrbpushProcess run(work);
    EXPECT_EQ(run.wait(), 0);
    const std::vector<std::string> log = logMessages(work + "/orbpush.log");
    // The run says in its log why no mail was sent, rather than treating it as an error.
    EXPECT_TRUE(contains(log, "No report was mailed: [mail] host is not set"));
    // rfind at position 0 tests whether the line starts with the text; no line may.
    for (const std::string& line : log) EXPECT_EQ(line.rfind("Error while sending email", 0), std::string::npos) << line;
    EXPECT_EQ(ftp.storedFile("/site/a.txt"), "a\n");
}

}  // namespace
