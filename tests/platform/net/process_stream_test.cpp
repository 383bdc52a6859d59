/*
 * Checks ProcessStream, a byte stream over a child process described by a ProcessLaunch: what is
 * written goes to the child's input, its output comes back through readSome and readLine, and
 * standard error is kept apart with only its tail retained. Each test sets a time-out before
 * reading and then ends the stream in one way: close(), a time-out, the child ending by itself,
 * destruction, or a noted interruption. After the end, tests check isOpen, exitStatus (128 plus
 * the signal number when a signal stopped the child) and, through expectReaped, that no unreaped
 * child is left. A table of child endings checks the EIdChildEnded text and that it also counts as
 * EIdConnClosedGracefully.
 */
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

// The grace a stopped shell child gets; kept short so a child ignoring SIGTERM, as some below do,
// is killed soon after.
constexpr WaitLimit shortGrace{200};

ProcessLaunch shell(const std::string& script) {
    ProcessLaunch launch;
    launch.argv = {"sh", "-c", script};
    launch.exitGrace = shortGrace;
    return launch;
}

// Collects until readSome returns 0, the end of the stream; exceptions from readSome pass through,
// which the child-end table relies on.
std::string readToEnd(ByteStream& stream) {
    std::string all;
    char chunk[4096];
    while (size_t got = stream.readSome(chunk, sizeof chunk)) all.append(chunk, got);
    return all;
}

// Our child is gone and reaped: no zombie is left behind.
void expectReaped(pid_t pid) {
    int raw = 0;
    // With WNOHANG, waitpid returns 0 for a running child and the pid for a zombie; only -1 with
    // ECHILD shows the pid is no longer a child of this process.
    EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessStream, EchoesThroughCatInPiecesAndExitsCleanlyWhenClosed) {
    ProcessLaunch launch;
    launch.argv = {"cat"};
    ProcessStream stream(launch);
    stream.setTimeout(WaitLimit{10000});
    const pid_t pid = stream.pid();
    // Sixteen rounds of 64 KiB each, every round written and then read back whole before the next.
    std::string piece(64 * 1024, '\0');
    for (size_t round = 0; round < 16; ++round) {
        // The pattern shifts with the round number, so bytes left over from an earlier round would
        // fail the comparison.
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 7 + round) & 0xff);
        stream.writeAll(piece);
        std::string back(piece.size(), '\0');
        size_t got = 0;
        while (got < back.size()) {
            // readSome may return fewer bytes than asked, so this loops until the round is back; 0
            // would mean cat's output ended.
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
    // sleep never writes, so the read waits out the limit of 300 and throws; the stream then stops
    // sleep with SIGTERM, giving status 128 + SIGTERM.
    EXPECT_THROW(stream.readSome(&byte, 1), EIdReadTimeout);
    EXPECT_FALSE(stream.isOpen()) << "a timed-out stream is out of step and closes";
    EXPECT_EQ(stream.exitStatus(), 128 + SIGTERM);
    expectReaped(pid);
}

TEST(ProcessStream, DeadlineBoundsTheReplyWhateverTheTimeout) {
    ProcessStream stream(shell("exec sleep 30"));
    // The stream's own time-out is 0 here, so only the ReplyDeadline of 300 can end the read
    // below.
    stream.setTimeout(WaitLimit{0});
    ReplyDeadline deadline(stream, WaitLimit{300});
    char byte = 0;
    EXPECT_THROW(stream.readSome(&byte, 1), EIdReadTimeout);
}

TEST(ProcessStream, ChildIgnoringSigtermIsKilledAndReaped) {
    // The trap makes the shell ignore SIGTERM and the loop keeps it alive, so close() has to go on
    // to SIGKILL after the grace; reading "ready" first ensures the trap is in place before
    // close() runs.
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
        // An ignored SIGTERM stays ignored across exec, so sleep ignores it too and the destructor
        // must kill the child to reap it.
        ProcessStream stream(shell("trap '' TERM; exec sleep 30"));
        pid = stream.pid();
    }
    expectReaped(pid);
}

TEST(ProcessStream, KeepsTheLastBytesOfStandardError) {
    // Far more than is kept: the last bytes stay, and the child never blocks on a full pipe.
    ProcessStream stream(
        shell("i=0; while [ $i -lt 3000 ]; do echo \"line $i of noise\" >&2; i=$((i+1)); done; echo LAST >&2"));
    stream.setTimeout(WaitLimit{10000});
    // The script writes nothing to standard output, so the stream ends empty while the 3001 lines
    // go to standard error.
    EXPECT_EQ(readToEnd(stream), "") << "standard error stays apart from the stream";
    stream.close();
    const std::string text = stream.errorText();
    // The retained text never grows past errorTextLimit, however much the child writes.
    EXPECT_LE(text.size(), ProcessStream::errorTextLimit);
    // On failure only the last 200 characters are shown, or all of them when the text is shorter.
    EXPECT_TRUE(text.ends_with("line 2999 of noise\nLAST\n")) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    EXPECT_EQ(stream.exitStatus(), 0);
}

// How the stream breaks when the child ends by itself.
enum class Break { AtTheEnd, WithOurBytesUnread, OnAWrite };

// One row of the child-end table: label names the test, script is run through sh -c, breaks picks
// how the stream meets the end, reason is the expected what() text and status the expected
// exitStatus.
struct ChildEndCase {
    std::string label;
    std::string script;
    std::string name;  // what the launch calls the child
    Break breaks;
    std::string reason;
    int status;
};

// gtest prints the label for a parameter instead of its raw fields.
void PrintTo(const ChildEndCase& c, std::ostream* out) { *out << c.label; }

// Prefixes a script with one line on standard error, which the expected reasons quote as the
// child's last words.
const std::string closedBy = "echo 'Connection closed by 127.0.0.1 port 2222' >&2; ";

// The CR LF row shows that the last line with text is quoted with its CR removed and blank lines
// after it passed over; the signal row expects "signal 9" and status 128 + SIGKILL.
const ChildEndCase childEndCases[] = {
    {"status 255 and a line", closedBy + "exit 255", "ssh", Break::AtTheEnd,
     "ssh ended with status 255: Connection closed by 127.0.0.1 port 2222", 255},
    {"the last line with words, CR LF ends", "printf 'first\\r\\nHost key verification failed.\\r\\n\\r\\n' >&2; exit 255",
     "ssh", Break::AtTheEnd, "ssh ended with status 255: Host key verification failed.", 255},
    {"no words", "exit 3", "", Break::AtTheEnd, "sh ended with status 3", 3},
    {"a signal", "kill -KILL $$", "ssh", Break::AtTheEnd, "ssh was ended by signal 9", 128 + SIGKILL},
    {"our bytes unread", "read line; " + closedBy + "exit 255", "ssh", Break::WithOurBytesUnread,
     "ssh ended with status 255: Connection closed by 127.0.0.1 port 2222", 255},
    {"a write after its end", closedBy + "exit 255", "ssh", Break::OnAWrite,
     "ssh ended with status 255: Connection closed by 127.0.0.1 port 2222", 255},
};

class ProcessStreamChildEnd : public ::testing::TestWithParam<ChildEndCase> {};

// A child that ends with a failure says so, instead of a socket error or a
// plain end of the stream; the retry rules take it for a closed connection.
TEST_P(ProcessStreamChildEnd, BreaksTheStreamWithItsStatusAndLastWords) {
    const ChildEndCase& c = GetParam();
    ProcessLaunch launch = shell(c.script);
    launch.name = c.name;
    ProcessStream stream(launch);
    stream.setTimeout(WaitLimit{10000});
    const pid_t pid = stream.pid();
    try {
        if (c.breaks == Break::OnAWrite) {
            // More than the socket holds: the write waits for a child that never reads.
            const std::string bytes(4 << 20, 'x');
            for (;;) stream.writeAll(bytes);
        }
        // The child reads only the first line, so "second, never read" is still unread when it
        // exits.
        if (c.breaks == Break::WithOurBytesUnread) stream.writeAll("first\nsecond, never read\n");
        readToEnd(stream);
        ADD_FAILURE() << "the stream ended without a failure";
    } catch (const EIdChildEnded& ended) {
        EXPECT_EQ(std::string(ended.what()), c.reason);
        // The same exception must also be an EIdConnClosedGracefully for retry rules that look for
        // a closed connection.
        EXPECT_TRUE(dynamic_cast<const EIdConnClosedGracefully*>(&ended) != nullptr);
    }
    EXPECT_FALSE(stream.isOpen());
    EXPECT_EQ(stream.exitStatus(), c.status);
    expectReaped(pid);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessStreamChildEnd, ::testing::ValuesIn(childEndCases), ByLabel());

TEST(ProcessStream, ChildEndingWellEndsTheStreamAndFailsWrites) {
    ProcessStream stream(shell("read line; echo \"got $line\"; exit 0"));
    stream.setTimeout(WaitLimit{10000});
    stream.writeAll("first\n");
    EXPECT_EQ(stream.readLine(), "got first");
    char byte = 0;
    // The child exited with status 0, so the stream ends with a plain 0 instead of an
    // EIdChildEnded.
    EXPECT_EQ(stream.readSome(&byte, 1), 0u) << "the end of the stream once the child has gone";
    try {
        stream.writeAll("second\n");
        ADD_FAILURE() << "a write to a child that has gone succeeded";
    } catch (const EIdSocketError& e) {
        // After a clean exit a write fails as a socket error with EPIPE.
        EXPECT_EQ(e.errorNumber(), EPIPE);
    }
    EXPECT_FALSE(stream.isOpen());
    EXPECT_EQ(stream.exitStatus(), 0);
}

TEST(ProcessStream, AChildThatOutlivesItsStreamIsNotSaidToHaveEnded) {
    // It closes its input and output and lives on: the end of the stream,
    // then a write that fails; closing stops it, which is no end of its own.
    ProcessStream stream(shell("exec 0<&- 1>&-; exec sleep 30"));
    stream.setTimeout(WaitLimit{10000});
    char byte = 0;
    EXPECT_EQ(stream.readSome(&byte, 1), 0u);
    try {
        stream.writeAll("late\n");
        ADD_FAILURE() << "a write to a closed socket succeeded";
    } catch (const EIdChildEnded& ended) {
        ADD_FAILURE() << ended.what();
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.errorNumber(), EPIPE);
    }
    // The status is the SIGTERM the stream sent, not an end the child reached by itself.
    EXPECT_EQ(stream.exitStatus(), 128 + SIGTERM);
}

TEST(ProcessStream, EnvironmentChangesAreExplicitAndTheRestIsInherited) {
    ::setenv("ORBPUSH_TEST_DROPPED", "dropped", 1);
    ::setenv("ORBPUSH_TEST_KEPT", "kept", 1);
    // ${VAR-none} prints none only when VAR is unset, so "none" shows the variable was removed
    // from the child's environment, not just emptied.
    ProcessLaunch launch = shell("echo \"${ORBPUSH_TEST_DROPPED-none}|$ORBPUSH_TEST_KEPT|$ORBPUSH_TEST_SET\"");
    launch.unsetEnvironment = {"ORBPUSH_TEST_DROPPED"};
    // The blanks check the value arrives as a single value, unsplit.
    launch.setEnvironment = {{"ORBPUSH_TEST_SET", "a value with blanks"}};
    ProcessStream stream(launch);
    stream.setTimeout(WaitLimit{10000});
    EXPECT_EQ(stream.readLine(), "none|kept|a value with blanks");
    ::unsetenv("ORBPUSH_TEST_DROPPED");
    ::unsetenv("ORBPUSH_TEST_KEPT");
}

TEST(ProcessStream, ArgumentsReachTheChildUnsplitAndUnexpanded) {
    ProcessLaunch launch;
    // printf repeats its format for each argument; no shell runs, so $HOME and * reach it as
    // written.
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
        // The message names the program and the system's error text for the failed start.
        EXPECT_EQ(std::string(e.what()), "Cannot start /nonexistent/orbpush-no-such-program: No such file or directory");
    }
}

TEST(ProcessStream, InterruptionStopsAWaitingRead) {
    ProcessStream stream(shell("exec sleep 30"));
    // With a time-out of 0 only the interruption below ends the read.
    stream.setTimeout(WaitLimit{0});
    // The signal comes while the read waits, as the handler would note it.
    std::thread signal([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Called from another thread 100 ms after the read starts, so the note arrives while the
        // read waits.
        noteInterruption(SIGTERM);
    });
    char byte = 0;
    EXPECT_THROW(stream.readSome(&byte, 1), ERunInterrupted);
    signal.join();
    // Clears the note so it cannot interrupt later tests.
    resetInterruption();
}

}  // namespace
