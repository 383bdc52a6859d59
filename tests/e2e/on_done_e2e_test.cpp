// The on_done command ([local] on_done=): run through the shell after every
// run that read its configuration, once the record is written, with the
// run's status, record and configuration in its environment and none of
// the program's passwords; its output lands in the log up to a cap, a
// failure or a hang is said at level 0 and never changes the run's status,
// what it leaves running is ended and said, and a dry run runs nothing.
#include "config_builder.h"
#include "ftp_real_server.h"
#include "orbpush_run.h"
#include "tree_fixture.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class OnDone : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirs(work + "/tree");
        writeFileAt(work + "/tree/a.txt", "alpha\n", yesterdayMorning());
    }
    RunResult run(const std::string& command, const std::string& password = "p",
                  const std::vector<std::string>& options = {}) {
        writeFile(work + "/orbPush.ini", ConfigBuilder::treeOnSite(ftp.port())
                                             .set("ftp_host", "passive", "1")
                                             .set("ftp_host", "password", password)
                                             .set("local", "debug", "1")
                                             .set("local", "record", "last-run.json")
                                             .set("local", "on_done", command)
                                             .set("mail", "timeout", "2")
                                             .text());
        ::chmod((work + "/orbPush.ini").c_str(), 0600);
        return runOrbpush(work, options);
    }
    bool logged(const std::string& line) const {
        const std::vector<std::string> log = logMessages(work + "/run.log");
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    TempDir scratch;
    std::string work = scratch / "work";
    std::string serverRoot = [this] {
        makeDirs(scratch / "server");
        return scratch / "server";
    }();
    RealFtpServer ftp{serverRoot, "u", "p"};
};

TEST_F(OnDone, HearsTheRunsStatusRecordAndConfigurationButNoPassword) {
    // The mail password comes from the environment, as a scheduler gives it.
    ::setenv("ORBPUSH_MAIL_PASSWORD", "mail-secret", 1);
    const RunResult result =
        run("env | grep ^ORBPUSH_ | sort > env.txt; echo said on stdout; echo said on stderr >&2; "
            "read line || echo input is closed; test -s last-run.json && echo the record is there");
    ::unsetenv("ORBPUSH_MAIL_PASSWORD");
    EXPECT_EQ(result.status, 0);
    const std::string real = fs::canonical(work).string();
    EXPECT_EQ(splitLines(readFile(work + "/env.txt")),
              (std::vector<std::string>{"ORBPUSH_CONFIG=" + real + "/orbPush.ini", "ORBPUSH_EXIT_STATUS=0",
                                        "ORBPUSH_RECORD=" + real + "/last-run.json"}));
    for (const char* line : {"on_done: said on stdout", "on_done: said on stderr", "on_done: input is closed",
                             "on_done: the record is there"})
        EXPECT_TRUE(logged(line)) << line;
}

TEST_F(OnDone, AFailedRunIsToldAndAFailingCommandChangesNothing) {
    const RunResult result = run("echo status $ORBPUSH_EXIT_STATUS; exit 3", "wrong");
    EXPECT_EQ(result.status, 1) << "the refused login's status, not the command's";
    EXPECT_TRUE(logged("on_done: status 1"));
    EXPECT_TRUE(logged("The on_done command failed with status 3"));
}

TEST_F(OnDone, ACommandThatHangsIsEndedWithItsProcessGroupAtTheMailTimeout) {
    const RunResult result = run("sleep 300 & echo $! > sleeper.pid; wait");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(logged("The on_done command did not end within 2 seconds and was stopped"));
    const pid_t sleeper = static_cast<pid_t>(std::stol(readFile(work + "/sleeper.pid")));
    // Ended and reaped by its parent, the shell, which was ended too.
    for (int i = 0; i < 100 && ::kill(sleeper, 0) == 0; ++i) ::usleep(20 * 1000);
    EXPECT_NE(::kill(sleeper, 0), 0) << "the command's own child is gone too";
}

// A child started with "&" (curl ... &) once kept the run waiting to the
// time-out for the output it held open, and outlived it.
TEST_F(OnDone, WhatTheCommandLeavesRunningIsEndedWhenItExitsAndSaid) {
    const RunResult result = run("sleep 300 & echo $! > sleeper.pid; echo started it");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(logged("on_done: started it"));
    EXPECT_TRUE(logged("on_done: the command left 1 process running; it was ended"));
    EXPECT_FALSE(logged("The on_done command did not end within 2 seconds and was stopped"));
    // Ended: gone, or awaiting whoever took the orphan as its reaper.
    const std::string stat = "/proc/" + std::to_string(std::stol(readFile(work + "/sleeper.pid"))) + "/stat";
    const auto running = [&] {
        const std::string text = fs::exists(stat) ? readFile(stat) : "";
        const size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    };
    for (int i = 0; i < 100 && running(); ++i) ::usleep(20 * 1000);
    EXPECT_FALSE(running());
}

// Logs of 188 MB were seen: the first 1000 lines are kept, the rest counted.
TEST_F(OnDone, ItsOutputReachesTheLogUpToACap) {
    const RunResult result = run("seq 1 5000");
    EXPECT_EQ(result.status, 0);
    const std::vector<std::string> log = logMessages(work + "/run.log");
    std::vector<std::string> fromCommand;
    std::copy_if(log.begin(), log.end(), std::back_inserter(fromCommand),
                 [](const std::string& line) { return line.rfind("on_done: ", 0) == 0; });
    ASSERT_EQ(fromCommand.size(), 1001u);
    EXPECT_EQ(fromCommand[0], "on_done: 1");
    EXPECT_EQ(fromCommand[999], "on_done: 1000");
    // Lines 1001 to 5000: four digits and a break each.
    EXPECT_EQ(fromCommand[1000], "on_done: 20000 more bytes of output were left out of the log");
}

TEST_F(OnDone, ADryRunRunsNothing) {
    EXPECT_EQ(run("touch ran", "p", {"--dry-run"}).status, 0);
    EXPECT_FALSE(fs::exists(work + "/ran"));
}

}  // namespace
