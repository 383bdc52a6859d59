// Faulty servers: the server goes away at every step of a run in turn, data
// connections are refused, replies are malformed or huge. Each run ends as
// the program says it must, never crashes or hangs, leaves the local tree as
// it was, and loses no line it logged.
#include "ftp_scripted_server.h"
#include "config_builder.h"
#include "case_names.h"
#include "program_fixture.h"
#include "smtp_scripted_server.h"
#include "tree_fixture.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>

namespace fs = std::filesystem;

namespace {

const DateTimeParts now{2026, 6, 1, 12, 0, 0, 0};
const DateTimeParts recent{2026, 5, 1, 10, 15, 30, 0};
const DateTimeParts longAgo{2020, 1, 1, 8, 0, 0, 0};

std::map<std::string, std::string> contentOf(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files[entry.path().string()] = readFile(entry.path().string());
    return files;
}

enum class Ending { Finished, Stopped };

struct Fault {
    const char* name;
    std::function<void(ScriptedFtpServer&)> script;
    Ending ending;
};

class Faults : public ::testing::TestWithParam<std::tuple<Fault, bool>> {};

TEST_P(Faults, TheRunEndsAsItMustAndLosesNothing) {
    const Fault fault = std::get<0>(GetParam());
    const bool passive = std::get<1>(GetParam());
    Clock::setFixed(now);
    ScriptedFtpServer server(std::chrono::seconds(5));
    SmtpScriptedServer smtp;
    ProgramFixture program;
    const std::string tree = program.dir / "tree";
    makeDirs(tree + "/sub");
    writeFileAt(tree + "/a.txt", std::string(200000, 'a'), recent);
    writeFileAt(tree + "/sub/b.txt", "bee", recent);
    writeFileAt(tree + "/old.txt", "old", longAgo);
    server.listing("/site/a.txt", "-rw-r--r-- 1 o s 7 May 1 10:15 a.txt\r\n");
    server.listing("/site/old.txt", "-rw-r--r-- 1 o s 3 Jan 1 2020 old.txt\r\n");
    fault.script(server);
    const auto before = contentOf(tree);

    program.writeConfig(ConfigBuilder::treeOnSite(server.port())
                            .set("ftp_host", "ftp_type", "1")
                            .set("ftp_host", "passive", passive ? "1" : "0")
                            .set("local", "debug", "10")
                            .mail(smtp.port()));
    program.createForms();
    const std::optional<int> status = program.runOnce();

    // Under the console a failure that ends the run is logged as critical
    // and mailed, then the process ends with status 1; a run that finished
    // ends with 2 when it logged a critical error, else 0.
    EXPECT_TRUE(smtp.waitForMessages(1)) << fault.name;
    if (fault.ending == Ending::Stopped) {
        EXPECT_EQ(status, 1) << fault.name;
        ASSERT_EQ(program.frontEnd.errorBoxes.size(), 1u) << fault.name;
        const std::string reason = program.frontEnd.errorBoxes[0].second;
        EXPECT_NE(MailDialog->criticalText.find("Critical error: " + reason), std::string::npos) << fault.name;
        EXPECT_NE(smtp.lastMessage().content.find("Critical Error occurred"), std::string::npos) << fault.name;
    } else {
        EXPECT_EQ(status, MailDialog->criticalText.empty() ? 0 : 2) << fault.name;
        EXPECT_EQ(program.logMessages().back(), "done, exiting") << fault.name;
    }
    const std::string body = MailDialog->body;
    program.exitProgram();
    EXPECT_EQ(contentOf(tree), before) << fault.name;

    // Every level 0 line went into the log file at once, in order: the
    // report body collected the same lines as they were logged (a message's
    // line breaks the log drops, the report keeps).
    const std::vector<std::string> log = program.logMessages();
    size_t at = 0;
    for (const std::string& line : splitLines(body)) {
        if (line.empty()) break;  // the report's closing text begins here
        while (at < log.size() && log[at].find(line) == std::string::npos) ++at;
        EXPECT_LT(at, log.size()) << fault.name << ": not in the log: " << line;
    }
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Processing directory tree") << fault.name;
}

const std::string megabyte(1024 * 1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Steps, Faults,
    ::testing::Combine(::testing::Values(
        Fault{"CloseAtGreeting", [](ScriptedFtpServer& s) { s.closeAt("CONNECT", 1); }, Ending::Stopped},
        Fault{"CloseAtUser", [](ScriptedFtpServer& s) { s.closeAt("USER", 1); }, Ending::Stopped},
        Fault{"CloseAtPass", [](ScriptedFtpServer& s) { s.closeAt("PASS", 1); }, Ending::Stopped},
        Fault{"CloseAtType", [](ScriptedFtpServer& s) { s.closeAt("TYPE", 1); }, Ending::Stopped},
        Fault{"CloseAtSyst", [](ScriptedFtpServer& s) { s.closeAt("SYST", 1); }, Ending::Stopped},
        Fault{"CloseAtFirstMkd", [](ScriptedFtpServer& s) { s.closeAt("MKD", 1); }, Ending::Finished},
        Fault{"CloseAtSecondMkd", [](ScriptedFtpServer& s) { s.closeAt("MKD", 2); }, Ending::Finished},
        Fault{"CloseAtAList", [](ScriptedFtpServer& s) { s.closeAt("LIST", 2); }, Ending::Finished},
        Fault{"CloseInTheMiddleOfAnUpload", [](ScriptedFtpServer& s) { s.cutUploadsAfter(65536); }, Ending::Finished},
        Fault{"CloseAtDele", [](ScriptedFtpServer& s) { s.closeAt("DELE", 1); }, Ending::Finished},
        Fault{"ReconnectRefusedAfterALostConnection",
              [](ScriptedFtpServer& s) {
                  s.closeAt("LIST", 1);
                  s.closeAt("CONNECT", 2);
              },
              Ending::Stopped},
        Fault{"DataConnectionsRefused", [](ScriptedFtpServer& s) { s.refuseDataConnections(); }, Ending::Finished},
        Fault{"GreetingWithoutACode", [](ScriptedFtpServer& s) { s.greeting("hello there"); }, Ending::Stopped},
        Fault{"ListReplyWithoutACode", [](ScriptedFtpServer& s) { s.reply("LIST", "no code at all"); }, Ending::Finished},
        Fault{"MultiLineReplyThatNeverEnds",
              [](ScriptedFtpServer& s) { s.closeAt("SYST", 1, "215-first line\n215-second line\n"); }, Ending::Stopped},
        Fault{"MegabyteReplyLine", [](ScriptedFtpServer& s) { s.reply("MKD", "257 " + megabyte); }, Ending::Finished},
        Fault{"MegabyteSystLine", [](ScriptedFtpServer& s) { s.reply("SYST", "215 " + megabyte); }, Ending::Finished},
        Fault{"PasvNumbersOutOfRange",
              [](ScriptedFtpServer& s) { s.pasvReplyFormat("227 Entering Passive Mode (127,0,0,1,999,1)"); },
              Ending::Finished},
        Fault{"MillionLineListing",
              [](ScriptedFtpServer& s) {
                  std::string listing;
                  listing.reserve(50 * 1000 * 1000);
                  for (int i = 0; i < 1000000; ++i) listing += "-rw-r--r-- 1 o s 3 May 1 10:15 b.txt\r\n";
                  s.listing("/site/sub/b.txt", listing);
              },
              Ending::Finished}), ::testing::Bool()), ByLabel());

}  // namespace
