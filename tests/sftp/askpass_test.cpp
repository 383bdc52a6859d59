// The password hand-over and the program as ssh's askpass helper: one
// answer, to our own user, for a password prompt only; nothing left behind.
#include "sftp/askpass.h"
#include "sftp/askpass_protocol.h"

#include "case_names.h"
#include "common_child_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A typical password prompt from ssh, used as the prompt that must be answered.
const std::string passwordPrompt = "alice@sftp.example.org's password: ";
// A host key question that contains no password request; it must never be answered, or the helper
// would accept an unknown host key.
const std::string hostKeyQuestion =
    "The authenticity of host '[127.0.0.1]:2222' can't be established.\n"
    "ED25519 key fingerprint is SHA256:abc.\n"
    "Are you sure you want to continue connecting (yes/no/[fingerprint])? ";

// One prompt text and whether looksLikePasswordPrompt must treat it as a password request.
struct PromptCase {
    std::string label;
    std::string prompt;
    bool password;
};

// Asking for a password in any letter case counts, but a yes/no question that mentions a password
// does not, and neither does a passphrase or a one-time code.
const PromptCase promptCases[] = {
    {"password authentication", passwordPrompt, true},
    {"keyboard interactive", "Password: ", true},
    {"a server's own words", "Enter your PASSWORD for the vault:", true},
    {"a host key question", hostKeyQuestion, false},
    {"the question asked again", "Please type 'yes', 'no' or the fingerprint: ", false},
    {"a yes/no question about a password", "Store the password (yes/no)? ", false},
    {"a key passphrase", "Enter passphrase for key '/home/alice/.ssh/id_ed25519': ", false},
    {"a one-time code", "Verification code: ", false},
};

class AskpassPrompt : public testing::TestWithParam<PromptCase> {};

TEST_P(AskpassPrompt, IsAnsweredOnlyWhenItAsksForAPassword) {
    EXPECT_EQ(askpass_protocol::looksLikePasswordPrompt(GetParam().prompt), GetParam().password);
}

INSTANTIATE_TEST_SUITE_P(Prompts, AskpassPrompt, testing::ValuesIn(promptCases), ByLabel());

// A refused question does not use up the single answer, but once the password has been given, a
// second password prompt gets nothing.
TEST(PasswordHandOver, AnswersOnePasswordPromptOnceAndNothingElse) {
    PasswordHandOver handOver("s3cret with blanks");
    EXPECT_EQ(askForPassword(handOver.socketPath(), hostKeyQuestion), std::nullopt);
    EXPECT_FALSE(handOver.answered());
    EXPECT_EQ(askForPassword(handOver.socketPath(), passwordPrompt), "s3cret with blanks");
    EXPECT_TRUE(handOver.answered());
    EXPECT_EQ(askForPassword(handOver.socketPath(), passwordPrompt), std::nullopt);
}

// The inner block lets the hand-over be destroyed before the final check, so the removal of its
// directory can be tested.
TEST(PasswordHandOver, KeepsItsSocketInAPrivateDirectoryAndRemovesBoth) {
    std::string directory;
    {
        PasswordHandOver handOver("pw");
        directory = handOver.directory();
        struct stat st {};
        ASSERT_EQ(::stat(directory.c_str(), &st), 0);
        // Only the owner may enter the directory, and the owner is the effective user, so no other
        // user can reach the socket through it.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(fs::path(handOver.socketPath()).parent_path(), fs::path(directory));
        EXPECT_TRUE(fs::is_socket(handOver.socketPath()));
    }
    EXPECT_FALSE(fs::exists(directory));
}

// Only root can switch the child to another user, so without root the test is skipped rather than
// failed.
TEST(PasswordHandOver, RefusesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    PasswordHandOver handOver("pw");
    // Past the guards of the directory and the socket's own rights, to
    // reach the peer check.
    fs::permissions(handOver.directory(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(handOver.socketPath(), fs::perms::all);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uid_t nobody = 65534;
        // The group is changed before the user, because once the user id is dropped the process
        // can no longer change its group; exit code 2 reports that failure.
        if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(2);
        SocketHandle socket;
        try {
            socket = askpass_protocol::connectTo(handOver.socketPath());
        } catch (const std::exception&) {
            ::_exit(3);
        }
        // The hand-over may hang up before reading: a refusal too.
        std::string reply;
        try {
            askpass_protocol::sendAll(socket.get(), passwordPrompt);
            ::shutdown(socket.get(), SHUT_WR);
            reply = askpass_protocol::readUntilEnd(socket.get(), 100, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        } catch (const std::exception&) {
        }
        ::_exit(reply.empty() || reply.front() != askpass_protocol::granted ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not change user, 3: could not connect";
    // Refusing the peer must not use up the single answer.
    EXPECT_FALSE(handOver.answered());
}

// The probe program, started the way ssh starts askpass.
struct EntryCase {
    std::string label;
    bool socketGiven;
    std::string promptKind;  // SSH_ASKPASS_PROMPT, "" for none
    std::vector<std::string> arguments;
    int status;
    std::string output;
};

// Status 0 with the password on standard output answers the prompt, and 1 with no output refuses
// it. Status 3 with "not asked" comes from the probe itself when runAskpassIfAsked returned a
// negative value, either because no socket variable or no prompt argument was given.
const EntryCase entryCases[] = {
    {"a password prompt", true, "", {passwordPrompt}, 0, "pw\n"},
    {"a host key question", true, "", {hostKeyQuestion}, 1, ""},
    {"a confirmation", true, "confirm", {"Allow use of key? password"}, 1, ""},
    {"no socket", false, "", {passwordPrompt}, 3, "not asked\n"},
    {"no prompt", true, "", {}, 3, "not asked\n"},
};

class AskpassEntryPoint : public testing::TestWithParam<EntryCase> {};

TEST_P(AskpassEntryPoint, AnswersOnStandardOutputWithItsStatus) {
    PasswordHandOver handOver("pw");
    // env -u clears both variables from the test's own environment, so only what this case sets
    // reaches the probe.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", askpassSocketVariable, "-u", "SSH_ASKPASS_PROMPT"};
    if (GetParam().socketGiven) argv.push_back(std::string(askpassSocketVariable) + "=" + handOver.socketPath());
    if (!GetParam().promptKind.empty()) argv.push_back("SSH_ASKPASS_PROMPT=" + GetParam().promptKind);
    argv.push_back(ORBPUSH_ASKPASS_PROBE);
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    ChildProcess probe(argv);
    std::string output;
    // readLine throws runtime_error when the output ends; that exception is the loop's only way
    // out.
    try {
        for (;;) output += probe.readLine() + "\n";
    } catch (const std::runtime_error&) {
        // the output ended
    }
    EXPECT_EQ(probe.wait(), GetParam().status);
    EXPECT_EQ(output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Starts, AskpassEntryPoint, testing::ValuesIn(entryCases), ByLabel());

TEST(SshEnvironment, NamesTheAskpassProgramAndSocketAndKeepsPasswordsOut) {
    PasswordHandOver handOver("pw");
    // With a hand-over, ssh is pointed at this program as askpass, forced, together with the
    // socket's path.
    const EnvironmentChanges withPassword = sshEnvironment(&handOver, "/usr/bin/orbpush");
    using Set = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(withPassword.set, (Set{{"SSH_ASKPASS", "/usr/bin/orbpush"},
                                     {"SSH_ASKPASS_REQUIRE", "force"},
                                     {"ORBPUSH_ASKPASS_SOCKET", handOver.socketPath()}}));
    // Both password variables are always removed from ssh's environment, whether or not a
    // hand-over exists.
    EXPECT_EQ(withPassword.unset, (std::vector<std::string>{"ORBPUSH_FTP_PASSWORD", "ORBPUSH_MAIL_PASSWORD"}));

    const EnvironmentChanges withoutPassword = sshEnvironment(nullptr, "/usr/bin/orbpush");
    EXPECT_TRUE(withoutPassword.set.empty());
    // Without a hand-over, the askpass variables are also removed, so none inherited from the
    // caller reaches ssh.
    EXPECT_EQ(withoutPassword.unset, (std::vector<std::string>{"ORBPUSH_FTP_PASSWORD", "ORBPUSH_MAIL_PASSWORD",
                                                               "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE",
                                                               "ORBPUSH_ASKPASS_SOCKET"}));
}

TEST(OwnProgramPath, IsThisTestProgram) {
    // The path names the running test binary, which is the program ssh would start as askpass.
    EXPECT_EQ(fs::path(ownProgramPath()).filename(), "sftp_tests");
}

}  // namespace
