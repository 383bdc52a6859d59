// The on_done command's process: the run waits for the shell itself, not for
// output its children still hold open; what the shell leaves running in its
// process group is ended once it has exited, and counted; past the bound the
// whole group is ended; a process in a session of its own is left alone; no
// child of ours is left unreaped; output beyond the cap is read and dropped.
#include "platform/system/shell_command.h"

#include "case_names.h"
#include "tests/support/common_child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Ran {
    ShellCommandEnd end;
    std::vector<std::string> lines;
};

Ran run(const std::string& command, std::chrono::milliseconds bound = std::chrono::minutes(5)) {
    Ran ran;
    ShellCommandRequest request;
    request.command = command;
    request.bound = bound;
    ran.end = runShellCommand(request, [&](const std::string& line) { ran.lines.push_back(line); });
    return ran;
}

// Alive, as /proc tells: neither gone nor exited and awaiting its reaper.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// A process sent SIGKILL takes a moment to go: waits for that, not for more.
bool gone(pid_t pid) {
    for (int i = 0; i < 500 && alive(pid); ++i) ::usleep(10 * 1000);
    return !alive(pid);
}

TEST(ShellCommand, LinesAndStatusOfTheShell) {
    const Ran ran = run("echo one; echo two >&2; printf 'no break'; exit 3");
    EXPECT_EQ(ran.end.kind, ShellCommandEnd::Kind::Exited);
    EXPECT_EQ(ran.end.code, 3);
    EXPECT_EQ(ran.lines, (std::vector<std::string>{"one", "two", "no break"}));
    EXPECT_EQ(ran.end.leftRunning, 0);
    EXPECT_EQ(ran.end.leftOutBytes, 0u);
}

TEST(ShellCommand, AShellEndedBySignalIsTold) {
    const Ran ran = run("kill -USR1 $$");
    EXPECT_EQ(ran.end.kind, ShellCommandEnd::Kind::Signalled);
    EXPECT_EQ(ran.end.code, SIGUSR1);
}

struct LeftCase {
    std::string label;
    std::string command;  // run in a scratch folder; prints the pids it leaves
    int leftRunning;
};

class LeftBehind : public ::testing::TestWithParam<LeftCase> {};

// The shell exits at once; its children would run for minutes.
TEST_P(LeftBehind, IsEndedOnceTheShellHasExitedAndCounted) {
    const TempDir scratch;
    const Ran ran = run("cd " + scratch.path() + " || exit 1; " + GetParam().command);
    EXPECT_EQ(ran.end.kind, ShellCommandEnd::Kind::Exited);
    EXPECT_EQ(ran.end.code, 0);
    EXPECT_EQ(ran.end.leftRunning, GetParam().leftRunning);
    ASSERT_EQ(ran.lines.size(), static_cast<size_t>(GetParam().leftRunning));
    for (const std::string& pid : ran.lines) EXPECT_TRUE(gone(std::stoi(pid))) << pid;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeftBehind,
    ::testing::Values(
        // It holds the output open: once, the run waited for it to the bound.
        LeftCase{"HoldingTheOutput", "sleep 300 & echo $!", 1},
        // Nothing of it is waited for; once, it outlived the run.
        LeftCase{"WithTheOutputClosed", "sleep 300 >/dev/null 2>&1 & echo $!", 1},
        LeftCase{"Two", "sleep 300 & echo $!; sleep 301 & echo $!", 2},
        // SIGTERM ignored (set before the shell goes on): SIGKILL after the grace.
        LeftCase{"IgnoringSigterm", "(trap '' TERM; touch ready; exec sleep 300) & "
                                    "while [ ! -e ready ]; do sleep 0.01; done; echo $!",
                 1},
        LeftCase{"Nothing", "true", 0}),
    ByLabel());

TEST(ShellCommand, WhatTheShellWroteBeforeItsEndIsReadWhileAChildHoldsTheOutput) {
    const Ran ran = run("seq 1 2000; sleep 300 &");
    EXPECT_EQ(ran.end.leftRunning, 1);
    ASSERT_EQ(ran.lines.size(), 1000u) << "the line cap";
    EXPECT_EQ(ran.lines.back(), "1000");
    // Lines 1001 to 2000, four digits and a break each.
    EXPECT_EQ(ran.end.leftOutBytes, 5000u);
}

// The way to outlive the command: a session of its own.
TEST(ShellCommand, AProcessInASessionOfItsOwnIsLeftAlone) {
    const TempDir scratch;
    const Ran ran = run("cd " + scratch.path() +
                        " || exit 1; setsid sh -c 'echo $$ > escaped.pid; exec sleep 300' </dev/null >/dev/null 2>&1 & "
                        "while [ ! -s escaped.pid ]; do sleep 0.01; done");
    const pid_t escaped = static_cast<pid_t>(std::stol(readFile(scratch / "escaped.pid")));
    EXPECT_EQ(ran.end.leftRunning, 0);
    EXPECT_TRUE(alive(escaped));
    ::kill(escaped, SIGKILL);
}

TEST(ShellCommand, PastTheBoundTheWholeGroupIsEnded) {
    const Ran ran = run("sleep 300 & echo $!; wait", std::chrono::milliseconds(300));
    EXPECT_EQ(ran.end.kind, ShellCommandEnd::Kind::TimedOut);
    ASSERT_EQ(ran.lines.size(), 1u);
    EXPECT_TRUE(gone(std::stoi(ran.lines[0])));
}

// As the first process of a container, the program is the reaper of every
// orphan: those of the command's group are reaped as the shell is.
TEST(ShellCommand, NoChildOfOursIsLeftUnreaped) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const Ran exited = run("sleep 300 & sleep 300 >/dev/null 2>&1 & (trap '' TERM; exec sleep 300) & true");
    const Ran timedOut = run("sleep 300 & wait", std::chrono::milliseconds(300));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(exited.end.kind, ShellCommandEnd::Kind::Exited);
    EXPECT_EQ(timedOut.end.kind, ShellCommandEnd::Kind::TimedOut);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The output beyond the cap is still read: the command never blocks on a full pipe.
TEST(ShellCommand, OutputBeyondTheCapIsReadAndCounted) {
    const Ran ran = run("head -c 3000000 /dev/zero | tr '\\0' x; echo; echo end", std::chrono::minutes(1));
    EXPECT_EQ(ran.end.kind, ShellCommandEnd::Kind::Exited);
    EXPECT_EQ(ran.end.code, 0);
    ASSERT_EQ(ran.lines.size(), 1u);
    EXPECT_EQ(ran.lines[0], std::string(64 * 1024, 'x'));
    EXPECT_EQ(ran.end.leftOutBytes, 3000000u + 1 + 4 - 64 * 1024);
}

}  // namespace
