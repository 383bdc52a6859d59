// A recipient the mail server refuses does not keep the report from the
// others: each refusal is a critical error of the run, in the log and in the
// report's own critical section; only when every recipient is refused does
// the report stay unsent.
#include "config_builder.h"
#include "ftp_scripted_server.h"
#include "program_fixture.h"
#include "smtp_scripted_server.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// The headers end at the first empty line, so the body starts four bytes after the first
// "\r\n\r\n"; a message with no such separator gives an empty body rather than the whole content.
std::string bodyOf(const SmtpReceivedMessage& message) {
    const size_t blank = message.content.find("\r\n\r\n");
    return blank == std::string::npos ? "" : message.content.substr(blank + 4);
}

// Counts only lines equal to the whole given text, so a test can check that one refusal was logged
// exactly once and not on each try.
size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Each test configures the program through configureFor before it touches LogFile or MailDialog,
// since createForms is what makes them from the written settings.
class ReportRecipients : public ::testing::Test {
protected:
    // The mail host is the scripted server's port, and "to" is the raw recipient list, commas
    // included. Retries default to 0, so a failed send is not tried again unless a test asks for
    // it.
    void configureFor(const SmtpScriptedServer& server, const std::string& to, int retries = 0) {
        program.writeConfig(ConfigBuilder()
                                .set("ftp_host", "hostname", "127.0.0.1")
                                .set("local", "log", "run.log")
                                .mail(server.port(), to)
                                .set("mail", "retries", std::to_string(retries)));
        program.createForms();
        // This seeded level-0 line becomes the first line of the report body, ahead of any refusal
        // that sendReport logs.
        LogFile->log(0, "Processing directory site");
    }

    ProgramFixture program;
};

TEST_F(ReportRecipients, OneRefusedTheOthersGetTheReportNamingIt) {
    SmtpScriptedServer server;
    server.setAnswer("RCPT", 2, "550 5.1.1 <gone@example.org>: Recipient address rejected");
    configureFor(server, "ops@example.org, gone@example.org, boss@example.org");

    // One refusal among three recipients still counts as a sent report: the call returns true and
    // lastError stays empty.
    ASSERT_TRUE(MailDialog->sendReport("orbPush report from 12/16/2026", "\n")) << MailDialog->lastError;
    EXPECT_EQ(MailDialog->lastError, "");
    const std::string refusal =
        "The mail server refused the recipient gone@example.org: 550 5.1.1 <gone@example.org>: Recipient address rejected";
    // The refusal is logged right after the seeded line and is the run's only critical error, so
    // criticalCount goes from 0 to 1.
    EXPECT_EQ(program.logMessages(), (std::vector<std::string>{"Processing directory site", refusal}));
    EXPECT_EQ(LogFile->criticalCount, 1);
    ASSERT_EQ(MailDialog->refusedRecipients.size(), 1u);
    EXPECT_EQ(MailDialog->refusedRecipients[0].address, "gone@example.org");

    ASSERT_TRUE(server.waitForMessages(1));
    const SmtpReceivedMessage message = server.lastMessage();
    EXPECT_TRUE(message.accepted);
    // The critical error caused by the refusal appends ", Critical Error" to the subject given to
    // sendReport.
    EXPECT_NE(message.content.find("\r\nSubject: orbPush report from 12/16/2026, Critical Error\r\n"),
              std::string::npos);
    // The body repeats the log lines, then two empty lines, then a "Critical Error occurred: "
    // section that lists the refusal again with the "Critical error: " prefix.
    EXPECT_EQ(bodyOf(message), "Processing directory site\r\n" + refusal + "\r\n\r\n\r\nCritical Error occurred: \r\n" +
                                   "Critical error: " + refusal + "\r\n");
}

TEST_F(ReportRecipients, EveryOneRefusedNothingIsSentAndEachIsNamed) {
    SmtpScriptedServer server;
    // Both RCPTs are refused with different replies; lastError keeps the later one (553), while
    // the log names each address with its own reply.
    server.setAnswer("RCPT", 1, "550 5.1.1 No such user");
    server.setAnswer("RCPT", 2, "553 5.1.3 Bad address");
    configureFor(server, "ops@example.org, gone@example.org");

    EXPECT_FALSE(MailDialog->sendReport("s", "\n"));
    EXPECT_EQ(MailDialog->lastError, "553 5.1.3 Bad address");
    const std::vector<std::string> log = program.logMessages();
    EXPECT_EQ(countOf(log, "The mail server refused the recipient ops@example.org: 550 5.1.1 No such user"), 1u);
    EXPECT_EQ(countOf(log, "The mail server refused the recipient gone@example.org: 553 5.1.3 Bad address"), 1u);
    ASSERT_TRUE(server.waitForSessionsEnded(1));
    const std::vector<std::string> commands = server.commands();
    // With no recipient accepted, the dialogue never reaches DATA, so the server receives no
    // message at all.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DATA"), 0);
    EXPECT_TRUE(server.messages().empty());
}

// Another try meets the same refusal: it is one critical error, told once.
TEST_F(ReportRecipients, ARefusalMetAgainOnAnotherTryIsToldOnce) {
    SmtpScriptedServer server;
    server.setAnswer("RCPT", 2, "550 5.1.1 No such user");
    server.setAnswer("RCPT", 4, "550 5.1.1 No such user");
    // The first final dot gets a transient 451, which with retries=1 makes the report go out again
    // on a new session where the refusal meets the same address a second time.
    server.setAnswer(".", 1, "451 4.3.0 Try again later");
    configureFor(server, "ops@example.org, gone@example.org", 1);

    ASSERT_TRUE(MailDialog->sendReport("s", "\n")) << MailDialog->lastError;
    const std::string refusal = "The mail server refused the recipient gone@example.org: 550 5.1.1 No such user";
    EXPECT_EQ(countOf(program.logMessages(), refusal), 1u);
    EXPECT_EQ(LogFile->criticalCount, 1);
    ASSERT_TRUE(server.waitForMessages(2));
    const SmtpReceivedMessage sent = server.lastMessage();
    EXPECT_TRUE(sent.accepted);
    const std::string body = bodyOf(sent);
    // The first and last positions of the refusal line are equal only if it appears at most once;
    // the next check rules out zero.
    EXPECT_EQ(body.find("Critical error: " + refusal), body.rfind("Critical error: " + refusal));
    EXPECT_NE(body.find("Critical error: " + refusal), std::string::npos) << body;
}

// In a run: the refusal is logged with the report's other lines, the
// others get the report, and the run ends with 2 as after any critical error.
TEST(ReportRecipientsInARun, ARefusedRecipientIsACriticalErrorOfTheRun) {
    ScriptedFtpServer ftp;
    SmtpScriptedServer smtp;
    smtp.setAnswer("RCPT", 1, "550 5.1.1 No such user");
    ProgramFixture program;
    makeDirs(program.dir / "empty");
    program.writeConfig(ConfigBuilder()
                            .ftp(ftp.port())
                            .set("local", "path", "empty")
                            .set("local", "log", "run.log")
                            .mail(smtp.port(), "gone@example.org, ops@example.org"));
    program.createForms();
    EXPECT_EQ(program.runOnce(), 2);
    const std::vector<std::string> log = program.logMessages();
    ASSERT_GE(log.size(), 2u);
    // The refusal is the last line before "done, exiting", because the mail step comes after the
    // report's other lines.
    EXPECT_EQ(log[log.size() - 2], "The mail server refused the recipient gone@example.org: 550 5.1.1 No such user");
    EXPECT_EQ(log.back(), "done, exiting");
    ASSERT_TRUE(smtp.waitForMessages(1));
    EXPECT_TRUE(smtp.lastMessage().accepted);
    // The server's recorded recipients list both configured addresses in their configured order,
    // the refused one included.
    EXPECT_EQ(smtp.lastMessage().recipients, (std::vector<std::string>{"gone@example.org", "ops@example.org"}));
}

// A recipient list longer than the INI reader takes: the report goes to the
// whole addresses before the cut, never to the one the cut fell inside.
TEST(ReportRecipientsInARun, ACutRecipientListMailsOnlyWholeAddresses) {
    ScriptedFtpServer ftp;
    SmtpScriptedServer smtp;
    ProgramFixture program;
    makeDirs(program.dir / "empty");
    const std::string longAddress = std::string(2040, 'b') + "@example.org";
    program.writeConfig(ConfigBuilder()
                            .ftp(ftp.port())
                            .set("local", "path", "empty")
                            .set("local", "log", "run.log")
                            .mail(smtp.port(), "ops@example.org, " + longAddress + ", boss@example.org"));
    program.createForms();
    EXPECT_EQ(program.runOnce(), 0);
    ASSERT_TRUE(smtp.waitForMessages(1));
    // Only the whole address before the cut is mailed; the partial address is never sent as an
    // RCPT.
    EXPECT_EQ(smtp.lastMessage().recipients, std::vector<std::string>{"ops@example.org"});
}

}  // namespace
