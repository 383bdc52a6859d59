// The run as a whole, against the scripted FTP server: the level 0 lines in
// order, the summary, the exit, and a run stopped by a failed login.
#include "ftp_scripted_server.h"
#include "case_names.h"
#include "config_builder.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

namespace {

ConfigBuilder configFor(const ScriptedFtpServer& server) {
    return ConfigBuilder::treeOnSite(server.port())
        .set("ftp_host", "username", "user")
        .set("ftp_host", "password", "secret");
}

TEST(RunFrame, AnEmptyTreeLogsTheSummaryAndEnds) {
    ScriptedFtpServer server;
    ProgramFixture program;
    makeDirs(program.dir / "tree");
    program.writeConfig(configFor(server));
    program.createForms();
    EXPECT_EQ(program.runOnce(), 0);
    EXPECT_FALSE(MainForm->Timer1.Enabled());
    program.exitProgram();
    EXPECT_EQ(program.logMessages(), (std::vector<std::string>{
                                         "Processing directory tree",
                                         "0 files found",
                                         "sync with ftp directory /site",
                                         "deleted from FTP: 0",
                                         "new files uploaded to FTP: 0",
                                         "replaced files on FTP: 0",
                                         "already on FTP: 0",
                                         "No report was mailed: [mail] host is not set",
                                         "done, exiting",
                                     }));
    // The exit drops the control connection without a quit.
    for (const std::string& command : server.commands()) EXPECT_NE(command.substr(0, 4), "Quit");
}

// A refused login stops the run at the error box: the window then waits to
// be closed; the console logs the reason, mails the report and ends with
// status 1.
struct RefusedLoginCase {
    const char* label;
    bool waits;
    std::optional<int> status;
    std::vector<std::string> log;
};

class RefusedLogin : public ::testing::TestWithParam<RefusedLoginCase> {};

TEST_P(RefusedLogin, StopsTheRunWithTheErrorBox) {
    ScriptedFtpServer server;
    server.reply("PASS", "530 Login incorrect.");
    ProgramFixture program;
    makeDirs(program.dir / "tree");
    program.writeConfig(configFor(server));
    program.createForms();
    program.frontEnd.waits = GetParam().waits;
    EXPECT_EQ(program.runOnce(), GetParam().status);
    ASSERT_EQ(program.frontEnd.errorBoxes.size(), 1u);
    EXPECT_EQ(program.frontEnd.errorBoxes[0].second, "530 Login incorrect.");
    EXPECT_EQ(program.logMessages(), GetParam().log);
    // Closing the window afterwards sends no quit: the connection is closed already.
    MainForm->FormClose();
    program.exitProgram();
}

INSTANTIATE_TEST_SUITE_P(Fronts, RefusedLogin,
                         ::testing::Values(RefusedLoginCase{"window waits", true, std::nullopt,
                                                            {"Processing directory tree"}},
                                           // Unattended, the reason is logged and mailed (no mail host here).
                                           RefusedLoginCase{"console ends with one", false, 1,
                                                            {"Processing directory tree", "530 Login incorrect.",
                                                             "No report was mailed: [mail] host is not set"}}),
                         ByLabel());

TEST(RunFrame, ClosingTheWindowQuitsAnOpenConnection) {
    ScriptedFtpServer server;
    ProgramFixture program;
    program.writeConfig(configFor(server));
    program.createForms();
    MainForm->connectFtp();
    MainForm->FormClose();
    EXPECT_FALSE(MainForm->IdFTP1.Connected());
    ASSERT_TRUE(server.waitUntilIdle());
    EXPECT_EQ(server.commands().back(), "Quit");
}

}  // namespace
