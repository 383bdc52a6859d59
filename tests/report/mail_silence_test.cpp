// A mail server that stops talking, at every step of the dialogue in turn,
// with [mail] timeout=1: the send fails after a second, the run logs
// "Error while sending email: Connection timed out after 1 s waiting for
// ..." and ends with status 2; and [mail] retries sends the report on a
// fresh connection after a transient failure, but not after a refusal.
#include "case_names.h"
#include "config_builder.h"
#include "ftp_scripted_server.h"
#include "program_fixture.h"
#include "smtp_scripted_server.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

struct MailRun {
    std::optional<int> status;
    std::vector<std::string> log;
    SteadyClock::duration took{};
};

// A run over a tree of one file against a friendly FTP server, mailing to
// the given server with these [mail] settings.
MailRun runMailingTo(const SmtpScriptedServer& smtp, int retries) {
    ScriptedFtpServer ftp;
    ProgramFixture program;
    makeDirs(program.dir / "tree");
    writeFile(program.dir / "tree/a.txt", "a");
    program.writeConfig(ConfigBuilder::treeOnSite(ftp.port())
                            .set("local", "debug", "1")
                            .mail(smtp.port())
                            .set("mail", "timeout", "1")
                            .set("mail", "retries", std::to_string(retries)));
    program.createForms();
    MailRun run;
    const auto start = SteadyClock::now();
    run.status = program.runOnce();
    run.took = SteadyClock::now() - start;
    program.exitProgram();
    run.log = program.logMessages();
    EXPECT_EQ(ftp.storedFile("/site/a.txt"), "a") << "the mail step is the last one";
    return run;
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : log)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

// ---- silence: a failed send ----

struct MailSilence {
    const char* label;
    std::function<void(SmtpScriptedServer&)> script;
};

class SilentMailServer : public ::testing::TestWithParam<MailSilence> {};

TEST_P(SilentMailServer, FailsTheSendAfterTheTimeOutAndTheRunEndsWithTwo) {
    SmtpScriptedServer smtp;
    GetParam().script(smtp);
    const MailRun run = runMailingTo(smtp, 0);

    EXPECT_EQ(run.status, 2);
    const std::vector<std::string> errors = linesStartingWith(run.log, "Error while sending email: ");
    ASSERT_EQ(errors.size(), 1u);
    // The time-out says how long it waited and for what.
    EXPECT_EQ(errors[0].rfind("Error while sending email: Connection timed out after 1 s waiting for ", 0), 0u)
        << errors[0];
    EXPECT_EQ(run.log.back(), "done, exiting");
    EXPECT_TRUE(smtp.messages().empty() || !smtp.lastMessage().accepted);
    EXPECT_LT(run.took, std::chrono::seconds(20)) << "the run hung";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SilentMailServer,
    ::testing::Values(MailSilence{"no greeting", [](SmtpScriptedServer& s) { s.setGreeting(SmtpAnswer::silence()); }},
                      MailSilence{"no reply to EHLO", [](SmtpScriptedServer& s) { s.setAnswer("EHLO", SmtpAnswer::silence()); }},
                      MailSilence{"no reply to MAIL", [](SmtpScriptedServer& s) { s.setAnswer("MAIL", SmtpAnswer::silence()); }},
                      MailSilence{"no reply to RCPT", [](SmtpScriptedServer& s) { s.setAnswer("RCPT", SmtpAnswer::silence()); }},
                      MailSilence{"no reply to DATA", [](SmtpScriptedServer& s) { s.setAnswer("DATA", SmtpAnswer::silence()); }},
                      MailSilence{"no reply to the final dot",
                                  [](SmtpScriptedServer& s) { s.setAnswer(".", SmtpAnswer::silence()); }}),
    ByLabel());

// ---- retries of the report mail ----

struct MailRetry {
    const char* label;
    std::function<void(SmtpScriptedServer&)> script;
    int retries;
    std::string triedAgainAfter;  // the start of the cause on the retry line; empty: no retry
    std::string failure;          // the send's error text; empty: the report went out
};

class MailRetries : public ::testing::TestWithParam<MailRetry> {};

TEST_P(MailRetries, TransientFailuresAreTriedAgainOnAFreshConnection) {
    const MailRetry& c = GetParam();
    SmtpScriptedServer smtp;
    c.script(smtp);
    const MailRun run = runMailingTo(smtp, c.retries);

    const std::vector<std::string> retries = linesStartingWith(run.log, "Trying ");
    if (c.triedAgainAfter.empty()) {
        EXPECT_TRUE(retries.empty());
    } else {
        ASSERT_EQ(retries.size(), 1u);
        const std::string start = "Trying the report mail to 127.0.0.1 again in 1 s (try 2 of 2) after: " + c.triedAgainAfter;
        EXPECT_EQ(retries[0].rfind(start, 0), 0u) << retries[0];
    }
    const std::vector<std::string> errors = linesStartingWith(run.log, "Error while sending email: ");
    if (c.failure.empty()) {
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(errors.empty());
        ASSERT_TRUE(smtp.waitForMessages(1));
        EXPECT_TRUE(smtp.lastMessage().accepted);
        EXPECT_EQ(smtp.messages().size(), 1u);
    } else {
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(errors, (std::vector<std::string>{"Error while sending email: " + c.failure}));
    }
    EXPECT_EQ(smtp.sessionsStarted(), c.triedAgainAfter.empty() ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MailRetries,
    ::testing::Values(
        MailRetry{"silent greeting, sent on the second try",
                  [](SmtpScriptedServer& s) { s.setGreeting(1, SmtpAnswer::silence()); }, 1,
                  "Connection timed out after 1 s", ""},
        MailRetry{"greeted with 421, sent on the second try",
                  [](SmtpScriptedServer& s) { s.setGreeting(1, SmtpAnswer::withClose("421 4.3.2 Try again later")); }, 1,
                  "421 4.3.2 Try again later", ""},
        MailRetry{"dropped at MAIL, sent on the second try",
                  [](SmtpScriptedServer& s) { s.setAnswer("MAIL", 1, SmtpAnswer::closeConnection()); }, 1,
                  "Connection Closed Gracefully.", ""},
        MailRetry{"recipient refused with 550 is final",
                  [](SmtpScriptedServer& s) { s.setAnswer("RCPT", "550 5.1.1 No such user"); }, 1, "",
                  "550 5.1.1 No such user"},
        MailRetry{"dropped at MAIL without retries",
                  [](SmtpScriptedServer& s) { s.setAnswer("MAIL", 1, SmtpAnswer::closeConnection()); }, 0, "",
                  "Connection Closed Gracefully."}),
    ByLabel());

}  // namespace
