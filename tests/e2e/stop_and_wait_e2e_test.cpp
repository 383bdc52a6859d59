// How soon a signal ends a run, and what the run still does first: SIGHUP,
// SIGTERM and SIGINT each end it with 128 + N after its summary and mail;
// a transfer in flight is dropped at once, even one that never has to wait;
// the report mail then gets the grace of ten seconds and one try, however
// slow the mail server; and a signal that comes while the mail is being
// sent lets the report go out and still ends the run with 128 + N.
#include "case_names.h"
#include "config_builder.h"
#include "ftp_scripted_server.h"
#include "orbpush_process.h"
#include "smtp_scripted_server.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::vector<std::string> tail(const std::vector<std::string>& lines, size_t n) {
    return {lines.end() - static_cast<long>(std::min(n, lines.size())), lines.end()};
}

std::vector<std::string> summary(int deleted, int fresh, int replaced, int already) {
    return {"deleted from FTP: " + std::to_string(deleted), "new files uploaded to FTP: " + std::to_string(fresh),
            "replaced files on FTP: " + std::to_string(replaced), "already on FTP: " + std::to_string(already)};
}

std::string bodyOf(const SmtpReceivedMessage& message) {
    const size_t blank = message.content.find("\r\n\r\n");
    return blank == std::string::npos ? "" : message.content.substr(blank + 4);
}

// A run of one file ("site/a.txt" onto "/site", one LIST a file) that the
// test stops at a point of its choosing.
class StoppedRun : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirs(work + "/site");
        writeFile(work + "/site/a.txt", "a\n");
    }
    void configure(ConfigBuilder mail) {
        writeFile(work + "/orbPush.ini", std::string(mail.ftp(ftp.port())
                                                         .set("ftp_host", "username", "u")
                                                         .set("ftp_host", "password", "pw")
                                                         .set("ftp_host", "path", "/site")
                                                         .set("ftp_host", "passive", "1")
                                                         .set("ftp_host", "ftp_type", "1")
                                                         .set("local", "path", "site")
                                                         .set("local", "log", "orbpush.log")));
    }
    std::vector<std::string> log() const { return logMessages(work + "/orbpush.log"); }
    // The log's end after a run stopped before it settled anything.
    static std::vector<std::string> stoppedEnd(int signal, const std::vector<std::string>& beforeTheEnd = {}) {
        std::vector<std::string> end{"Run interrupted by signal " + std::to_string(signal)};
        for (const std::string& line : summary(0, 0, 0, 0)) end.push_back(line);
        end.insert(end.end(), beforeTheEnd.begin(), beforeTheEnd.end());
        end.push_back("done, exiting");
        return end;
    }

    TempDir scratch;
    std::string work = scratch / "work";
    ScriptedFtpServer ftp{60s};
    SmtpScriptedServer smtp;
};

// ---- every stop signal ----

struct SignalCase {
    const char* label;
    int signal;
};

class StopSignal : public StoppedRun, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StopSignal, EndsTheRunWithItsSummaryAndMail) {
    const int signal = GetParam().signal;
    ftp.holdAt("LIST", 1);
    configure(ConfigBuilder().mail(smtp.port()));
    OrbpushProcess run(work);
    ASSERT_TRUE(ftp.waitUntilHeld(60s));
    run.signal(signal);
    EXPECT_EQ(run.wait(), 128 + signal);
    ftp.release();

    EXPECT_EQ(tail(log(), 6), stoppedEnd(signal));
    ASSERT_TRUE(smtp.waitForMessages(1));
    const std::string body = bodyOf(smtp.lastMessage());
    EXPECT_NE(body.find("Critical error: Run interrupted by signal " + std::to_string(signal)), std::string::npos)
        << body;
    EXPECT_FALSE(ftp.storedFile("/site/a.txt"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(SignalCase{"hang-up", SIGHUP}, SignalCase{"terminate", SIGTERM},
                                           SignalCase{"interrupt", SIGINT}),
                         ByLabel());

// ---- a transfer that never waits ----

// The server sends a folder's listing as fast as the client takes it, a
// quarter of a gigabyte: no read ever waits, so only the reads themselves
// can see the signal.
TEST_F(StoppedRun, AListingThatNeverPausesIsDroppedAtOnce) {
    ftp.generatedListing("-a", "-rw-r--r-- 1 owner group 5 Dec 17 08:15 another-file.txt\r\n",
                         size_t{255} << 20);
    ftp.reply("CWD", "250 OK");
    configure(std::move(ConfigBuilder().mail(smtp.port()).set("sync", "listing", "folder")));
    OrbpushProcess run(work);
    const auto listed = [&] {
        for (const std::string& command : ftp.commands())
            if (command.rfind("LIST", 0) == 0) return true;
        return false;
    };
    const auto deadline = SteadyClock::now() + 60s;
    while (!listed() && SteadyClock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(listed()) << "the listing never started";
    std::this_thread::sleep_for(200ms);  // the data is flowing
    const auto signalled = SteadyClock::now();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 128 + SIGTERM);
    EXPECT_LT(SteadyClock::now() - signalled, 2s) << "the listing was read on after the signal";
    EXPECT_EQ(tail(log(), 6), stoppedEnd(SIGTERM));
    ASSERT_TRUE(smtp.waitForMessages(1));
}

// ---- the report after a signal ----

// The mail server greets nobody; without the signal the client would wait
// its 20 s time-out twice (one retry).
TEST_F(StoppedRun, AStalledMailServerGetsTheGraceOnceAndNoRetry) {
    ftp.holdAt("LIST", 1);
    smtp.setGreeting(SmtpAnswer::silence());
    configure(ConfigBuilder().mail(smtp.port()).set("mail", "timeout", "20").set("mail", "retries", "1"));
    OrbpushProcess run(work);
    ASSERT_TRUE(ftp.waitUntilHeld(60s));
    const auto signalled = SteadyClock::now();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 128 + SIGTERM);
    const auto took = SteadyClock::now() - signalled;
    ftp.release();

    EXPECT_GE(took, 9s) << "the report was not given its grace";
    EXPECT_LT(took, 15s) << "the report outlasted its grace";
    EXPECT_EQ(smtp.sessionsStarted(), 1u) << "the report was tried again after the signal";
    EXPECT_EQ(tail(log(), 7),
              stoppedEnd(SIGTERM, {"Error while sending email: Connection given up 10 s after the interruption "
                                   "waiting for the greeting"}));
}

// The signal comes while the client waits for a greeting that takes three
// seconds to arrive: the report still goes out, and the run ends with the
// signal's status, the log telling why.
TEST_F(StoppedRun, ASignalDuringTheMailLetsTheReportGoOutAndEndsWithItsStatus) {
    smtp.setGreeting(SmtpAnswer::trickled("220 scripted.test ESMTP ready", 100ms));
    configure(ConfigBuilder().mail(smtp.port()).set("mail", "timeout", "20"));
    OrbpushProcess run(work);
    ASSERT_TRUE(smtp.waitForSessionsStarted(1, 60s));
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 128 + SIGTERM);

    ASSERT_TRUE(smtp.waitForMessages(1));
    EXPECT_TRUE(smtp.lastMessage().accepted);
    const std::vector<std::string> end = {"Run interrupted by signal 15", "done, exiting"};
    EXPECT_EQ(tail(log(), 2), end);
    EXPECT_EQ(ftp.storedFile("/site/a.txt"), "a\n") << "the run was over before the mail";
}

}  // namespace
