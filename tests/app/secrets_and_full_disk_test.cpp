// The password never shows, and a full disk under the log and the directory
// list does not stop the run or the report.
#include "ftp_scripted_server.h"
#include "config_builder.h"
#include "case_names.h"
#include "program_fixture.h"
#include "smtp_scripted_server.h"

#include <gtest/gtest.h>

namespace {

// A value unlikely to occur by chance, so any match in the output points to the configured
// password.
const std::string secret = "Zebra-Quartz-7731";

// Joins everything a user could see: the log and listing files, the mail body the dialog held, the
// front end's lines, its message boxes and error boxes, and each mail the SMTP server received.
std::string everythingShown(const ProgramFixture& program, const SmtpScriptedServer& smtp, const std::string& body) {
    std::string all = program.fileText("run.log") + program.fileText("list.txt") + body;
    for (const std::string& line : program.frontEnd.lines) all += line + "\n";
    for (const auto& [caption, text] : program.frontEnd.messageBoxes) all += caption + text;
    for (const auto& [title, text] : program.frontEnd.errorBoxes) all += title + text;
    for (const SmtpReceivedMessage& m : smtp.messages()) all += m.content;
    return all;
}

struct SecretCase {
    const char* name;
    std::function<void(ScriptedFtpServer&)> script;
};

class Password : public ::testing::TestWithParam<SecretCase> {};

TEST_P(Password, AppearsInNothingTheProgramWritesOrShows) {
    ScriptedFtpServer ftp;
    GetParam().script(ftp);
    SmtpScriptedServer smtp;
    ProgramFixture program;
    makeDirs(program.dir / "tree/sub");
    writeFile(program.dir / "tree/sub/file.txt", "content");
    program.writeConfig(ConfigBuilder::treeOnSite(ftp.port())
                            .set("ftp_host", "password", secret)
                            .set("ftp_host", "ftp_type", "1")
                            .set("local", "dir", "list.txt")
                            .set("local", "debug", "10")
                            .mail(smtp.port()));
    program.createForms();
    program.runOnce();
    // The wait's result is not asserted. The search below covers whatever mail did arrive within
    // 500 ms.
    smtp.waitForMessages(1, std::chrono::milliseconds(500));
    const std::string body = MailDialog->body;
    program.exitProgram();
    const std::string all = everythingShown(program, smtp, body);
    // An empty text would pass the search trivially, so the test first requires that something was
    // written or shown.
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.find(secret), std::string::npos) << GetParam().name;
}

// In the later cases the server echoes the password back in its replies to PASS, SYST, LIST and
// MKD. The program must then keep that server text out of its own output as well.
INSTANTIATE_TEST_SUITE_P(
    Runs, Password,
    ::testing::Values(SecretCase{"AcceptedLogin", [](ScriptedFtpServer&) {}},
                      SecretCase{"RefusedLoginThatRepeatsIt",
                                 [](ScriptedFtpServer& s) { s.reply("PASS", "530 Wrong password " + secret); }},
                      SecretCase{"ServerThatRepeatsItEverywhere",
                                 [](ScriptedFtpServer& s) {
                                     s.reply("SYST", "215 UNIX " + secret);
                                     s.reply("LIST", "550 No " + secret);
                                     s.reply("MKD", "550 No " + secret);
                                 }}), ByLabel());

// The log and the directory list go to /dev/full, where each write fails with no space left. The
// file is still uploaded and the report is still mailed. The expected status 2 goes with the
// critical line the mail carries.
TEST(FullDisk, TheRunGoesOnAndTheMailCarriesTheReport) {
    ScriptedFtpServer ftp;
    SmtpScriptedServer smtp;
    ProgramFixture program;
    makeDirs(program.dir / "tree");
    writeFile(program.dir / "tree/file.txt", "content");
    program.writeConfig(ConfigBuilder()
                            .ftp(ftp.port())
                            .set("ftp_host", "path", "/site")
                            .set("local", "path", "tree")
                            .set("local", "log", "/dev/full")
                            .set("local", "dir", "/dev/full")
                            .set("local", "debug", "10")
                            .mail(smtp.port()));
    program.createForms();
    // The run goes on, but a log and a list that were not written are said.
    EXPECT_EQ(program.runOnce(), 2);
    ASSERT_TRUE(smtp.waitForMessages(1));
    const std::string content = smtp.lastMessage().content;
    // Mail lines end in CRLF. The CRLF on both sides shows that "1 files found" stands as a whole
    // line of the body.
    EXPECT_NE(content.find("\r\n1 files found\r\n"), std::string::npos);
    EXPECT_NE(content.find("new files uploaded to FTP: 1\r\n"), std::string::npos);
    EXPECT_NE(content.find("Critical error: Can't write the log file /dev/full: No space left on device"),
              std::string::npos);
    EXPECT_TRUE(ftp.storedFile("/site/file.txt").has_value());
}

}  // namespace
