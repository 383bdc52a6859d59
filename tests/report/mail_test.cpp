// The report mail of the mail form, against the scripted SMTP server.
#include "platform/system/host_name.h"
#include "config_builder.h"
#include "ftp_scripted_server.h"
#include "program_fixture.h"
#include "smtp_scripted_server.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// The body starts four bytes past the first "\r\n\r\n"; a message without that separator yields an
// empty string.
std::string bodyOf(const SmtpReceivedMessage& message) {
    size_t blank = message.content.find("\r\n\r\n");
    return blank == std::string::npos ? "" : message.content.substr(blank + 4);
}

// Keeps the headers through the CRLF that ends the last header line, so every header, the last one
// included, can be found as "\r\nName: value\r\n". It expects the content to contain the
// blank-line separator.
std::string headerOf(const SmtpReceivedMessage& message) {
    return message.content.substr(0, message.content.find("\r\n\r\n") + 2);
}

class ReportMail : public ::testing::Test {
protected:
    // Writes a fixed [ftp_host] section plus the caller's [mail] lines, then creates the forms so
    // MailDialog reads these settings.
    void configure(const std::string& mail) {
        program.writeConfig("[ftp_host]\nhostname=127.0.0.1\n[mail]\n" + mail);
        program.createForms();
    }
    // By default the report goes to one recipient from a fixed sender; tests pass their own "to"
    // only when the address rules are what they check.
    void configureFor(const SmtpScriptedServer& server, const std::string& to = "ops@example.org",
                      const std::string& from = "orbpush@example.org") {
        configure("host=127.0.0.1\nport=" + std::to_string(server.port()) + "\nto=" + to + "\nfrom=" + from + "\n");
    }

    ProgramFixture program;
};

TEST_F(ReportMail, ARunWithoutCriticalErrorsEndsUpdateSuccessful) {
    SmtpScriptedServer server;
    configureFor(server);
    // Only level-0 lines enter the report, so the level-1 line below must be missing from the
    // body.
    LogFile->log(0, "Processing directory site");
    LogFile->log(1, "not in the report");
    LogFile->log(0, "3 files found");
    ASSERT_TRUE(MailDialog->sendReport("orbPush report from 12/16/2026", "\n"));
    EXPECT_EQ(MailDialog->lastError, "");
    ASSERT_TRUE(server.waitForSessionsEnded(1));
    const SmtpReceivedMessage message = server.lastMessage();
    EXPECT_NE(headerOf(message).find("\r\nSubject: orbPush report from 12/16/2026\r\n"), std::string::npos);
    // Each report line ends in CRLF on the wire; after the lines come two empty lines and "Update
    // successful." because nothing critical was logged.
    EXPECT_EQ(bodyOf(message), "Processing directory site\r\n3 files found\r\n\r\n\r\nUpdate successful.\r\n");
    // The expected dialogue, in order: EHLO with the local host name, RSET, MAIL FROM, one RCPT,
    // DATA and QUIT.
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"EHLO " + localHostName(), "RSET", "MAIL FROM:<orbpush@example.org>",
                                                           "RCPT TO:<ops@example.org>", "DATA", "QUIT"}));
}

TEST_F(ReportMail, CriticalErrorsMarkTheSubjectAndCloseTheBody) {
    SmtpScriptedServer server;
    configureFor(server);
    LogFile->log(0, "Processing directory site");
    LogFile->logCritical("Exception while reading directory site/x");
    LogFile->log(0, "sync with ftp directory /www");
    // Critical lines appear in their place among the ordinary lines and again in the closing
    // section, each prefixed with "Critical error: ".
    LogFile->logCritical("Problem while uploading file site/a.txt");
    ASSERT_TRUE(MailDialog->sendReport("orbPush report from 12/16/2026", "\n"));
    const SmtpReceivedMessage message = server.lastMessage();
    EXPECT_NE(headerOf(message).find("\r\nSubject: orbPush report from 12/16/2026, Critical Error\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(message),
              "Processing directory site\r\nException while reading directory site/x\r\n"
              "sync with ftp directory /www\r\nProblem while uploading file site/a.txt\r\n\r\n\r\n"
              "Critical Error occurred: \r\n"
              "Critical error: Exception while reading directory site/x\r\n"
              "Critical error: Problem while uploading file site/a.txt\r\n");
}

TEST_F(ReportMail, NoHostCompletesTheBodyAndSendsNothing) {
    // With no host set, sendReport returns false but leaves lastError empty, since no send was
    // tried.
    configure("to=ops@example.org\n");
    LogFile->log(0, "line");
    EXPECT_FALSE(MailDialog->sendReport("s", "\n"));
    EXPECT_EQ(MailDialog->lastError, "");
    // The body is still completed, joined with the "\n" given to sendReport: "line", two empty
    // lines, then the closing line, with no trailing separator.
    EXPECT_EQ(MailDialog->body, "line\n\n\nUpdate successful.");
}

TEST_F(ReportMail, RecipientsAndSenderFollowTheAddressRule) {
    struct Case {
        const char* to;
        std::vector<std::string> rcpt;
        // A null toHeader means the message must carry no To header at all.
        const char* toHeader;
    };
    // A comma inside a quoted display name does not split addresses, a semicolon is not a
    // separator, and an empty list sends with no RCPT and no To header and still returns true.
    const Case cases[] = {
        {"a@x.org, b@y.org", {"RCPT TO:<a@x.org>", "RCPT TO:<b@y.org>"}, "To: a@x.org, b@y.org"},
        {"\"Doe, John\" <j@x.org>", {"RCPT TO:<j@x.org>"}, "To: \"Doe, John\" <j@x.org>"},
        {"a@x.org; b@y.org", {"RCPT TO:<a@x.org; b@y.org>"}, "To: a@x.org; b@y.org"},
        {"", {}, nullptr},
    };
    for (const Case& c : cases) {
        SmtpScriptedServer server;
        // Each case gets its own server and program, so commands and messages from earlier cases
        // do not mix into later ones.
        ProgramFixture program2;
        program2.writeConfig("[ftp_host]\nhostname=h\n[mail]\nhost=127.0.0.1\nport=" + std::to_string(server.port()) +
                             "\nto=" + c.to + "\nfrom=orbPush Reports <reports@x.org>\n");
        program2.createForms();
        ASSERT_TRUE(MailDialog->sendReport("s", "\n")) << c.to << ": " << MailDialog->lastError;
        std::vector<std::string> rcpt;
        for (const std::string& command : server.commands())
            if (command.rfind("RCPT", 0) == 0) rcpt.push_back(command);
        EXPECT_EQ(rcpt, c.rcpt) << c.to;
        const std::string header = headerOf(server.lastMessage());
        if (c.toHeader != nullptr)
            EXPECT_NE(header.find(std::string("\r\n") + c.toHeader + "\r\n"), std::string::npos) << header;
        else
            EXPECT_EQ(header.find("\r\nTo:"), std::string::npos) << header;
        // The sender's display name is quoted in the From header, which is the first header of the
        // message.
        EXPECT_EQ(header.find("From: \"orbPush Reports\" <reports@x.org>\r\n"), 0u) << header;
        const std::vector<std::string> commands = server.commands();
        // MAIL FROM carries only the bare address from inside the angle brackets, and it is sent
        // once.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "MAIL FROM:<reports@x.org>"), 1);
    }
}

TEST_F(ReportMail, DotsAndLineBreaksInReportLines) {
    SmtpScriptedServer server;
    configureFor(server);
    LogFile->log(0, ".hidden line");
    LogFile->log(0, "first\nsecond");
    ASSERT_TRUE(MailDialog->sendReport("s", "\n"));
    const SmtpReceivedMessage message = server.lastMessage();
    // On the wire a line that starts with a dot is doubled to "..", while the received content
    // shows the single dot again.
    EXPECT_NE(message.rawData.find("\r\n..hidden line\r\n"), std::string::npos);
    // A line break inside one logged line splits it into two CRLF-ended report lines.
    EXPECT_EQ(bodyOf(message), ".hidden line\r\nfirst\r\nsecond\r\n\r\n\r\nUpdate successful.\r\n");
}

TEST_F(ReportMail, EhloRefusedFallsBackToHelo) {
    SmtpScriptedServer server;
    server.setAnswer("EHLO", "502 Command not implemented");
    configureFor(server);
    ASSERT_TRUE(MailDialog->sendReport("s", "\n"));
    // After the refused EHLO at index 0, the next command at index 1 is HELO with the same host
    // name.
    EXPECT_EQ(server.commands()[1], "HELO " + localHostName());
}

TEST_F(ReportMail, FailuresLeaveTheMessageInLastError) {
    SmtpScriptedServer server;
    server.setAnswer("RCPT", "550 5.1.1 No such user");
    configureFor(server);
    EXPECT_FALSE(MailDialog->sendReport("s", "\n"));
    EXPECT_EQ(MailDialog->lastError, "550 5.1.1 No such user");
    ASSERT_TRUE(server.waitForSessionsEnded(1));
    // A refused recipient still ends the session with QUIT, and the server's reply text becomes
    // lastError.
    EXPECT_EQ(server.commands().back(), "QUIT");
}

TEST_F(ReportMail, AnUnreachableServerGivesTheSocketError) {
    // Nothing listens on port 1 here, so the connection itself fails before any SMTP dialogue.
    configure("host=127.0.0.1\nport=1\nto=a@b.org\n");
    EXPECT_FALSE(MailDialog->sendReport("s", "\n"));
    // lastError holds the socket error text, number and CRLF included, as given by the connection.
    EXPECT_EQ(MailDialog->lastError, "Socket Error # 111\r\nConnection refused");
}

TEST(ReportMailInARun, AFailedSendIsLoggedAfterTheReportAndBeforeTheEnd) {
    ScriptedFtpServer ftp;
    SmtpScriptedServer smtp;
    smtp.setAnswer("RCPT", "550 5.1.1 No such user");
    ProgramFixture program;
    makeDirs(program.dir / "empty");
    program.writeConfig(ConfigBuilder()
                            .ftp(ftp.port())
                            .set("local", "path", "empty")
                            .set("local", "log", "run.log")
                            .mail(smtp.port(), "nobody@example.org"));
    program.createForms();
    // The fixed clock keeps the subject's date the same on every run.
    Clock::setFixed(DateTimeParts{2026, 12, 16, 9, 0, 0, 0});
    EXPECT_EQ(program.runOnce(), 2);  // a report that did not go out is a failure a scheduler must see
    const std::vector<std::string> log = program.logMessages();
    ASSERT_GE(log.size(), 2u);
    // The send error is the last line before "done, exiting", after every report line.
    EXPECT_EQ(log[log.size() - 2], "Error while sending email: 550 5.1.1 No such user");
    EXPECT_EQ(log.back(), "done, exiting");
    ASSERT_TRUE(smtp.waitForSessionsEnded(1));
    const std::vector<std::string> commands = smtp.commands();
    // The recipient is refused, so the dialogue stops before DATA.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DATA"), 0);
}

TEST(ReportMailInARun, TheSubjectCarriesTodaysShortDate) {
    ScriptedFtpServer ftp;
    SmtpScriptedServer smtp;
    ProgramFixture program;
    makeDirs(program.dir / "empty");
    program.writeConfig(ConfigBuilder().ftp(ftp.port()).set("local", "path", "empty").mail(smtp.port()));
    program.createForms();
    // With the day-first format and the fixed date, the short date in the subject becomes
    // "16.12.2026".
    setProcessLocale(LocaleFormats::fromFormats("%d.%m.%Y", "%H:%M:%S"));
    Clock::setFixed(DateTimeParts{2026, 12, 16, 9, 0, 0, 0});
    EXPECT_EQ(program.runOnce(), 0);
    ASSERT_TRUE(smtp.waitForMessages(1));
    EXPECT_NE(headerOf(smtp.lastMessage()).find("\r\nSubject: orbPush report from 16.12.2026\r\n"), std::string::npos);
    // An empty directory still produces the full summary block, every count 0, followed by "Update
    // successful.".
    EXPECT_EQ(bodyOf(smtp.lastMessage()),
              "Processing directory empty\r\n0 files found\r\nsync with ftp directory /\r\ndeleted from FTP: 0\r\n"
              "new files uploaded to FTP: 0\r\nreplaced files on FTP: 0\r\nalready on FTP: 0\r\n\r\n\r\n"
              "Update successful.\r\n");
}

}  // namespace
