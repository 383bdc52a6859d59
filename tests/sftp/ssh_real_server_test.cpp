// The ssh child's command line against a real sshd on loopback, with the
// system's sftp speaking SFTP over it: a file goes up with a key and with a
// password handed over through askpass; an unknown or changed host key is
// refused with ssh's own words, and nothing is written.
#include "sftp/askpass.h"
#include "sftp/ssh_command.h"

#include "case_names.h"
#include "common_child_process.h"
#include "ssh_real_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const sshBinary = "/usr/bin/ssh";
const char* const sftpBinary = "/usr/bin/sftp";

// The static lambda runs once per process. An empty string means the tests can run; anything else
// is the reason every test is skipped.
std::string whyNoServer() {
    static const std::string reason = [] {
        if (!fs::exists(sftpBinary)) return std::string(sftpBinary) + " is missing";
        return RealSshServer::whyItCannotRun();
    }();
    return reason;
}

// Wraps word in single quotes for /bin/sh, where nothing inside them is special. Each quote inside
// closes the quotes, adds an escaped quote and reopens them, so it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Settings shared by every test: the loopback host, port, user and known-hosts file. Each test
// then adds an identity file or password login, and the host-key tests swap the known-hosts file.
SshSettings settingsFor(const RealSshServer& server) {
    SshSettings settings;
    // No configuration file of the machine's user: only the command line.
    settings.sshCommand = std::string(sshBinary) + " -F /dev/null";
    settings.host = RealSshServer::host;
    settings.port = server.port();
    settings.user = server.user();
    settings.knownHostsFile = server.knownHostsFile();
    settings.timeoutSeconds = 10;
    return settings;
}

// Outcome of one upload: sftp's exit status and whatever the ssh child wrote to standard error.
struct Transfer {
    int status;
    std::string sshErrors;
};

// Puts localFile at remotePath with the system's sftp, whose connection is
// the ssh child: sshArgv run with the environment changes by a wrapper that
// ignores sftp's own arguments and keeps ssh's standard error.
Transfer putFile(const std::vector<std::string>& sshArgv, const EnvironmentChanges& environment,
                 const std::string& localFile, const std::string& remotePath) {
    TempDir scratch;
    // env unsets and sets the variables and then executes ssh's argv, so the shell adds no
    // arguments of its own. Quoting each word keeps spaces and quotes in values intact.
    std::string command = "exec /usr/bin/env";
    for (const std::string& name : environment.unset) command += " -u " + shellQuoted(name);
    for (const auto& [name, value] : environment.set) command += " " + shellQuoted(name + "=" + value);
    for (const std::string& word : sshArgv) command += " " + shellQuoted(word);
    // ssh's standard error goes to a file because only the child's standard output is piped back
    // to the test.
    command += " 2>" + shellQuoted(scratch / "ssh.err");
    writeFile(scratch / "connect", "#!/bin/sh\n" + command + "\n");
    fs::permissions(scratch / "connect", fs::perms::owner_all);
    // In batch mode sftp stops at a failing command and exits nonzero, so this one put decides the
    // status.
    writeFile(scratch / "batch", "put \"" + localFile + "\" \"" + remotePath + "\"\n");

    // -D makes sftp start the connect script and speak SFTP over its standard input and output
    // instead of starting its own ssh; -q keeps progress text out.
    ChildProcess sftp({sftpBinary, "-q", "-b", scratch / "batch", "-D", scratch / "connect"});
    try {
        // Draining standard output keeps sftp from blocking on a full pipe. readLine throws when
        // the output ends or no line comes within 20 seconds, and either way the loop stops.
        for (;;) sftp.readLine();
    } catch (const std::runtime_error&) {
        // the output ended
    }
    const int status = sftp.wait();
    // The error file is missing when the wrapper never ran, and that reads as no ssh errors.
    return {status, fs::exists(scratch / "ssh.err") ? readFile(scratch / "ssh.err") : std::string()};
}

class RealSshServerTest : public testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp also skips the test body, so no test starts a server on a machine
        // that cannot run one.
        if (const std::string reason = whyNoServer(); !reason.empty()) GTEST_SKIP() << reason;
        writeFile(localFile_, "one file's bytes\n");
    }
    TempDir local_;
    // Built from local_, which is declared above and so is initialised first.
    const std::string localFile_ = local_ / "report.txt";
};

TEST_F(RealSshServerTest, AKeyLoginPutsAFile) {
    RealSshServer server;
    SshSettings settings = settingsFor(server);
    settings.identityFile = server.privateKeyFile();
    const Transfer transfer =
        putFile(sshCommandLine(settings), sshEnvironment(nullptr, {}), localFile_, server.root() + "/report.txt");
    ASSERT_EQ(transfer.status, 0) << transfer.sshErrors << server.log();
    EXPECT_EQ(readFile(server.root() + "/report.txt"), "one file's bytes\n");
    // The log line shows that the key, and no other method, did the login.
    EXPECT_NE(server.log().find("Accepted publickey for " + server.user()), std::string::npos) << server.log();
}

struct HostKeyCase {
    std::string label;
    bool knownButDifferent;
    std::string sshSays;
    // Words of the user's after ssh that would let the key in or write it
    // down: {command} is a known-hosts command that vouches for the key the
    // server offers, {config} a configuration file that asks for no check.
    std::string userWords;
};

// Only the start of ssh's text, because the port follows the colon and differs from run to run.
const std::string unknownKey = "No ED25519 host key is known for [127.0.0.1]:";
const std::string changedKey = "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!";

// Every row must be refused, including those whose extra words ask ssh to skip or relax the check.
// The placeholders are filled in per test.
const HostKeyCase hostKeyCases[] = {
    {"unknown host key", false, unknownKey, ""},
    {"changed host key", true, changedKey, ""},
    {"unknown host key and no strict check asked for", false, unknownKey, " -o StrictHostKeyChecking=no"},
    {"unknown host key and new keys accepted", false, unknownKey, " -oStrictHostKeyChecking=accept-new"},
    {"changed host key and no strict check asked for", true, changedKey, " -o StrictHostKeyChecking=no"},
    {"unknown host key and a command that vouches for it", false, unknownKey, " -o KnownHostsCommand={command}"},
    {"unknown host key and a configuration file without the check", false, unknownKey, " -F {config}"},
};

// Replaces only the first occurrence. Text without the placeholder comes back unchanged, so rows
// that lack it pass through.
std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    if (const size_t at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

class RealSshServerHostKey : public RealSshServerTest, public testing::WithParamInterface<HostKeyCase> {};

TEST_P(RealSshServerHostKey, IsRefusedAndNothingIsWritten) {
    RealSshServer server;
    SshSettings settings = settingsFor(server);
    settings.identityFile = server.privateKeyFile();
    // A changed key comes from the server's known-hosts file that holds a different key. An
    // unknown key comes from an empty file of the test's own, which matches nothing.
    if (GetParam().knownButDifferent) {
        settings.knownHostsFile = server.wrongKnownHostsFile();
    } else {
        settings.knownHostsFile = local_ / "known_hosts";
        writeFile(settings.knownHostsFile, "");
    }
    const std::string command = local_ / "known-hosts-command";
    // The command prints the server's real host-key line, the answer that would vouch for the
    // offered key.
    writeFile(command, "#!/bin/sh\necho '" + server.hostKeyLine() + "'\n");
    fs::permissions(command, fs::perms::owner_all);
    const std::string config = local_ / "config";
    // A configuration that turns the check off and lets ssh update stored keys, used by the row
    // that names it with -F.
    writeFile(config, "Host *\n StrictHostKeyChecking no\n UpdateHostKeys yes\n");
    settings.sshCommand += replaced(replaced(GetParam().userWords, "{command}", command), "{config}", config);
    // Snapshot taken before the run, to show that ssh added or changed no key even when told to
    // accept new ones.
    const std::string knownHostsBefore = readFile(settings.knownHostsFile);

    const Transfer transfer =
        putFile(sshCommandLine(settings), sshEnvironment(nullptr, {}), localFile_, server.root() + "/report.txt");
    EXPECT_NE(transfer.status, 0);
    EXPECT_NE(transfer.sshErrors.find(GetParam().sshSays), std::string::npos) << transfer.sshErrors;
    EXPECT_NE(transfer.sshErrors.find("Host key verification failed."), std::string::npos) << transfer.sshErrors;
    // An empty root means the put never reached the server.
    EXPECT_TRUE(fs::is_empty(server.root()));
    EXPECT_EQ(readFile(settings.knownHostsFile), knownHostsBefore);
    // No Accepted line means authentication never happened, so the refusal came before login.
    EXPECT_EQ(server.log().find("Accepted"), std::string::npos) << server.log();
}

// ByLabel turns each label into the test name: "unknown host key" becomes UnknownHostKey.
INSTANTIATE_TEST_SUITE_P(Refusals, RealSshServerHostKey, testing::ValuesIn(hostKeyCases), ByLabel());

struct PasswordCase {
    std::string label;
    std::string handedOver;
    bool accepted;
};

// The spaces and single quotes make a word that breaks if any step quotes it wrongly.
const std::string serverPassword = "correct horse 'battery'";

const PasswordCase passwordCases[] = {
    {"the right password", serverPassword, true},
    {"a wrong password", "wrong horse", false},
};

class RealSshServerPassword : public RealSshServerTest, public testing::WithParamInterface<PasswordCase> {};

TEST_P(RealSshServerPassword, IsHandedOverOnceThroughAskpass) {
    RealSshServer server(serverPassword);
    SshSettings settings = settingsFor(server);
    // Password login, so no identity file is set.
    settings.withPassword = true;
    PasswordHandOver handOver(GetParam().handedOver);

    // The environment hands the password to ssh through askpass; the key-login test passes none.
    const Transfer transfer = putFile(sshCommandLine(settings), sshEnvironment(&handOver, ORBPUSH_ASKPASS_PROBE),
                                      localFile_, server.root() + "/report.txt");
    // Checked in both rows: the wrong password must also have been asked for and handed over.
    EXPECT_TRUE(handOver.answered());
    if (GetParam().accepted) {
        ASSERT_EQ(transfer.status, 0) << transfer.sshErrors << server.log();
        EXPECT_EQ(readFile(server.root() + "/report.txt"), "one file's bytes\n");
        EXPECT_NE(server.log().find("Accepted password for " + server.user()), std::string::npos) << server.log();
    } else {
        EXPECT_NE(transfer.status, 0);
        // Permission denied is ssh's text when the server rejects the login.
        EXPECT_NE(transfer.sshErrors.find("Permission denied"), std::string::npos) << transfer.sshErrors;
        EXPECT_TRUE(fs::is_empty(server.root()));
    }
}

INSTANTIATE_TEST_SUITE_P(Logins, RealSshServerPassword, testing::ValuesIn(passwordCases), ByLabel());

}  // namespace
