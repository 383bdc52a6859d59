#include "platform/net/process_stream.h"

#include "platform/net/errors.h"
#include "platform/system/interruption.h"
#include "tests/support/case_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

constexpr WaitLimit shortGrace{200};

ProcessLaunch shell(const std::string& script) {
    ProcessLaunch launch;
    launch.argv = {"sh", "-c", script};
    launch.exitGrace = shortGrace;
    return launch;
}

std::string readToEnd(ByteStream& stream) {
    std::string all;
    char chunk[4096];
    while (size_t got = stream.readSome(chunk, sizeof chunk)) all.append(chunk, got);
    return all;
}

// Our child is gone and reaped: no zombie is left behind.
void expectReaped(pid_t pid) {
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessStream, EchoesThroughCatInPiecesAndExitsCleanlyWhenClosed) {
    ProcessLaunch launch;
    launch.argv = {"cat"};
    ProcessStream stream(launch);
    stream.setTimeout(WaitLimit{10000});
    const pid_t pid = stream.pid();
    std::string piece(64 * 1024, '\0');
    for (size_t round = 0; round < 16; ++round) {
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 7 + round) & 0xff);
        stream.writeAll(piece);
        std::string back(piece.size(), '\0');
        size_t got = 0;
        while (got < back.size()) {
            const size_t n = stream.readSome(back.data() + got, back.size() - got);
            ASSERT_GT(n, 0u) << "cat ended early";
            got += n;
        }
        ASSERT_EQ(back, piece) << "round " << round;
    }
    stream.close();
    EXPECT_FALSE(stream.isOpen());
    EXPECT_EQ(stream.exitStatus(), 0) << "cat ends on the end of its input, before any signal";
    expectReaped(pid);
}

TEST(ProcessStream, SilentChildTimesOutAndIsStopped) {
    ProcessStream stream(shell("exec sleep 30"));
    stream.setTimeout(WaitLimit{300});
    const pid_t pid = stream.pid();
    char byte = 0;
    EXPECT_THROW(stream.readSome(&byte, 1), EIdReadTimeout);
    EXPECT_FALSE(stream.isOpen()) << "a timed-out stream is out of step and closes";
    EXPECT_EQ(stream.exitStatus(), 128 + SIGTERM);
    expectReaped(pid);
}

TEST(ProcessStream, DeadlineBoundsTheReplyWhateverTheTimeout) {
    ProcessStream stream(shell("exec sleep 30"));
    stream.setTimeout(WaitLimit{0});
    ReplyDeadline deadline(stream, WaitLimit{300});
    char byte = 0;
    EXPECT_THROW(stream.readSome(&byte, 1), EIdReadTimeout);
}

TEST(ProcessStream, ChildIgnoringSigtermIsKilledAndReaped) {
    ProcessStream stream(shell("trap '' TERM; echo ready; while :; do sleep 1; done"));
    stream.setTimeout(WaitLimit{10000});
    const pid_t pid = stream.pid();
    ASSERT_EQ(stream.readLine(), "ready");
    stream.close();
    EXPECT_EQ(stream.exitStatus(), 128 + SIGKILL);
    expectReaped(pid);
}

TEST(ProcessStream, DestructorStopsAndReapsARunningChild) {
    pid_t pid = -1;
    {
        ProcessStream stream(shell("trap '' TERM; exec sleep 30"));
        pid = stream.pid();
    }
    expectReaped(pid);
}

struct ErrorOutputCase {
    const char* name;
    const char* script;
    const char* expectedEnd;
    int expectedStatus;
};

const ErrorOutputCase errorOutputCases[] = {
    {"a host key message", "echo 'Host key verification failed.' >&2; exit 255", "Host key verification failed.\n", 255},
    // Far more than is kept: the last bytes stay, and the child never blocks on a full pipe.
    {"long output keeps its tail", "i=0; while [ $i -lt 3000 ]; do echo \"line $i of noise\" >&2; i=$((i+1)); done; echo LAST >&2",
     "line 2999 of noise\nLAST\n", 0},
};

void PrintTo(const ErrorOutputCase& c, std::ostream* out) { *out << c.name; }

class ProcessStreamErrorOutput : public ::testing::TestWithParam<ErrorOutputCase> {};

TEST_P(ProcessStreamErrorOutput, KeepsTheLastBytesOfStandardError) {
    const ErrorOutputCase& c = GetParam();
    ProcessStream stream(shell(c.script));
    stream.setTimeout(WaitLimit{10000});
    EXPECT_EQ(readToEnd(stream), "") << "standard error stays apart from the stream";
    stream.close();
    const std::string text = stream.errorText();
    EXPECT_LE(text.size(), ProcessStream::errorTextLimit);
    EXPECT_TRUE(text.ends_with(c.expectedEnd)) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    EXPECT_EQ(stream.exitStatus(), c.expectedStatus);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessStreamErrorOutput, ::testing::ValuesIn(errorOutputCases), ByLabel());

TEST(ProcessStream, ChildDyingMidStreamEndsTheStreamAndFailsWrites) {
    ProcessStream stream(shell("read line; echo \"got $line\"; exit 3"));
    stream.setTimeout(WaitLimit{10000});
    stream.writeAll("first\n");
    EXPECT_EQ(stream.readLine(), "got first");
    char byte = 0;
    EXPECT_EQ(stream.readSome(&byte, 1), 0u) << "the end of the stream once the child has gone";
    try {
        stream.writeAll("second\n");
        ADD_FAILURE() << "a write to a child that has gone succeeded";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.errorNumber(), EPIPE);
    }
    EXPECT_FALSE(stream.isOpen());
    EXPECT_EQ(stream.exitStatus(), 3);
}

TEST(ProcessStream, EnvironmentChangesAreExplicitAndTheRestIsInherited) {
    ::setenv("ORBPUSH_TEST_DROPPED", "dropped", 1);
    ::setenv("ORBPUSH_TEST_KEPT", "kept", 1);
    ProcessLaunch launch = shell("echo \"${ORBPUSH_TEST_DROPPED-none}|$ORBPUSH_TEST_KEPT|$ORBPUSH_TEST_SET\"");
    launch.unsetEnvironment = {"ORBPUSH_TEST_DROPPED"};
    launch.setEnvironment = {{"ORBPUSH_TEST_SET", "a value with blanks"}};
    ProcessStream stream(launch);
    stream.setTimeout(WaitLimit{10000});
    EXPECT_EQ(stream.readLine(), "none|kept|a value with blanks");
    ::unsetenv("ORBPUSH_TEST_DROPPED");
    ::unsetenv("ORBPUSH_TEST_KEPT");
}

TEST(ProcessStream, ArgumentsReachTheChildUnsplitAndUnexpanded) {
    ProcessLaunch launch;
    launch.argv = {"printf", "%s|", "two words", "$HOME", "*"};
    ProcessStream stream(launch);
    stream.setTimeout(WaitLimit{10000});
    EXPECT_EQ(readToEnd(stream), "two words|$HOME|*|");
}

TEST(ProcessStream, MissingProgramFailsToStart) {
    ProcessLaunch launch;
    launch.argv = {"/nonexistent/orbpush-no-such-program"};
    try {
        ProcessStream stream(launch);
        ADD_FAILURE() << "a missing program started";
    } catch (const EIdException& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot start /nonexistent/orbpush-no-such-program: No such file or directory");
    }
}

TEST(ProcessStream, InterruptionStopsAWaitingRead) {
    ProcessStream stream(shell("exec sleep 30"));
    stream.setTimeout(WaitLimit{0});
    // The signal comes while the read waits, as the handler would note it.
    std::thread signal([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        noteInterruption(SIGTERM);
    });
    char byte = 0;
    EXPECT_THROW(stream.readSome(&byte, 1), ERunInterrupted);
    signal.join();
    resetInterruption();
}

}  // namespace
