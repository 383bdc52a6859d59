// The ssh child's command line: what it holds for the main settings, what it
// refuses, and what the system's own ssh makes of it (ssh -G prints the
// configuration a command line gives, without connecting).
#include "sftp/ssh_command.h"

#include "case_names.h"
#include "common_child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

Words joined(std::initializer_list<Words> parts) {
    Words all;
    for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The options every command line carries.
Words ownOptions(int timeout, int aliveInterval) {
    return {"-T", "-x", "-a", "-e", "none",
            "-o", "StrictHostKeyChecking=yes", "-o", "UpdateHostKeys=no",
            "-o", "ClearAllForwardings=yes", "-o", "PermitLocalCommand=no", "-o", "ControlMaster=no",
            "-o", "ConnectTimeout=" + std::to_string(timeout),
            "-o", "ServerAliveInterval=" + std::to_string(aliveInterval), "-o", "ServerAliveCountMax=3"};
}

struct CommandLineCase {
    std::string label;
    SshSettings settings;
    Words expected;
};

SshSettings settingsWith(std::function<void(SshSettings&)> change) {
    SshSettings settings;
    settings.host = "sftp.example.org";
    change(settings);
    return settings;
}

const CommandLineCase commandLineCases[] = {
    {"key login with known hosts of its own",
     settingsWith([](SshSettings& s) {
         s.port = 2222;
         s.user = "alice";
         s.identityFile = "/home/alice/.ssh/id_ed25519";
         s.knownHostsFile = "/etc/orbpush/known \"hosts\" \\ file";
         s.timeoutSeconds = 30;
     }),
     joined({{"ssh"}, ownOptions(30, 10),
             {"-i", "/home/alice/.ssh/id_ed25519", "-o", "IdentitiesOnly=yes",
              "-o", "UserKnownHostsFile=\"/etc/orbpush/known \\\"hosts\\\" \\\\ file\"", "-o", "GlobalKnownHostsFile=/dev/null",
              "-o", "BatchMode=yes", "-p", "2222", "-l", "alice", "-s", "--", "sftp.example.org", "sftp"}})},
    {"password with ssh's own keys and known hosts",
     settingsWith([](SshSettings& s) {
         s.host = "192.0.2.7";
         s.user = "bob";
         s.timeoutSeconds = 10;
         s.withPassword = true;
     }),
     joined({{"ssh"}, ownOptions(10, 3),
             {"-o", "BatchMode=no", "-o", "NumberOfPasswordPrompts=1", "-o", "PasswordAuthentication=yes",
              "-o", "KbdInteractiveAuthentication=yes", "-p", "22", "-l", "bob", "-s", "--", "192.0.2.7", "sftp"}})},
    {"a wrapper with words of its own and no user",
     settingsWith([](SshSettings& s) {
         s.sshCommand = "  /usr/local/bin/myssh\t--flag  '-v x' ";
         s.host = "::1";
         s.timeoutSeconds = 1;
     }),
     joined({{"/usr/local/bin/myssh", "--flag", "'-v", "x'"}, ownOptions(1, 1),
             {"-o", "BatchMode=yes", "-p", "22", "-s", "--", "::1", "sftp"}})},
    {"a user name that looks like a host and an option value",
     settingsWith([](SshSettings& s) {
         s.user = "carol@example.org -oProxyCommand=x";
         s.timeoutSeconds = 90;
     }),
     joined({{"ssh"}, ownOptions(90, 30),
             {"-o", "BatchMode=yes", "-p", "22", "-l", "carol@example.org -oProxyCommand=x", "-s", "--",
              "sftp.example.org", "sftp"}})},
};

class SshCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(SshCommandLine, HoldsTheOptionsThenTheHostThenTheSubsystem) {
    EXPECT_EQ(sshCommandLine(GetParam().settings), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Settings, SshCommandLine, testing::ValuesIn(commandLineCases), ByLabel());

struct RefusalCase {
    std::string label;
    std::function<void(SshSettings&)> change;
    std::string reason;
};

const RefusalCase refusalCases[] = {
    {"a host that is an option", [](SshSettings& s) { s.host = "-oProxyCommand=touch /tmp/x"; }, "not a host name"},
    {"a host starting with a dash", [](SshSettings& s) { s.host = "-p"; }, "not a host name"},
    {"a user in the host name", [](SshSettings& s) { s.host = "mallory@sftp.example.org"; }, "not a host name"},
    {"an address for the host", [](SshSettings& s) { s.host = "ssh://sftp.example.org:22"; }, "not a host name"},
    {"a blank in the host", [](SshSettings& s) { s.host = "sftp.example.org other"; }, "not a host name"},
    {"no host", [](SshSettings& s) { s.host.clear(); }, "host name is empty"},
    {"a line break in the host", [](SshSettings& s) { s.host = "sftp.example.org\nProxyCommand x"; }, "control character"},
    {"a NUL in the host", [](SshSettings& s) { s.host = std::string("sftp\0x", 6); }, "control character"},
    {"a user that is an option", [](SshSettings& s) { s.user = "-oProxyCommand=x"; }, "starts with a dash"},
    {"a line break in the user", [](SshSettings& s) { s.user = "alice\nbob"; }, "control character"},
    {"a line break in the command", [](SshSettings& s) { s.sshCommand = "ssh\n-v"; }, "control character"},
    {"an empty command", [](SshSettings& s) { s.sshCommand = " \t "; }, "command is empty"},
    {"a relative identity file", [](SshSettings& s) { s.identityFile = "keys/id_ed25519"; }, "not an absolute path"},
    {"a home-relative identity file", [](SshSettings& s) { s.identityFile = "~/.ssh/id_ed25519"; }, "not an absolute path"},
    {"a token in the identity file", [](SshSettings& s) { s.identityFile = "/keys/%u"; }, "which ssh would expand"},
    {"a variable in the known hosts file", [](SshSettings& s) { s.knownHostsFile = "/keys/${HOME}"; }, "which ssh would expand"},
    {"a NUL in the known hosts file", [](SshSettings& s) { s.knownHostsFile = std::string("/k\0h", 4); }, "control character"},
    {"port 0", [](SshSettings& s) { s.port = 0; }, "not 1 to 65535"},
    {"port 65536", [](SshSettings& s) { s.port = 65536; }, "not 1 to 65535"},
    {"no time-out", [](SshSettings& s) { s.timeoutSeconds = 0; }, "at least one second"},
};

class SshCommandLineRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(SshCommandLineRefusal, RaisesWithTheReason) {
    const SshSettings settings = settingsWith(GetParam().change);
    try {
        sshCommandLine(settings);
        FAIL() << "accepted";
    } catch (const ESshSettings& refusal) {
        EXPECT_NE(std::string(refusal.what()).find(GetParam().reason), std::string::npos) << refusal.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, SshCommandLineRefusal, testing::ValuesIn(refusalCases), ByLabel());

// "key value" lines of ssh -G, keys in lower case.
std::map<std::string, std::string> configurationOf(Words argv) {
    argv.insert(argv.begin() + 1, "-G");
    ChildProcess ssh(argv);
    std::map<std::string, std::string> configuration;
    try {
        for (;;) {
            const std::string line = ssh.readLine();
            const size_t blank = line.find(' ');
            std::string key = line.substr(0, blank);
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string& value = configuration[key];
            value += (value.empty() ? "" : "|") + (blank == std::string::npos ? "" : line.substr(blank + 1));
        }
    } catch (const std::runtime_error&) {
        // the output ended
    }
    EXPECT_EQ(ssh.wait(), 0);
    return configuration;
}

struct ReadingCase {
    std::string label;
    bool withPassword;
    std::map<std::string, std::string> expected;
};

const ReadingCase readingCases[] = {
    {"key login", false, {{"batchmode", "yes"}, {"identitiesonly", "yes"}}},
    {"password login", true, {{"batchmode", "no"}, {"numberofpasswordprompts", "1"}, {"passwordauthentication", "yes"}}},
};

class SshReadsTheCommandLine : public testing::TestWithParam<ReadingCase> {};

TEST_P(SshReadsTheCommandLine, AsMeant) {
    const char* const ssh = "/usr/bin/ssh";
    if (!std::filesystem::exists(ssh)) GTEST_SKIP() << ssh << " is missing";
    TempDir folder;
    SshSettings settings;
    // No configuration file: only the command line counts.
    settings.sshCommand = std::string(ssh) + " -F /dev/null";
    settings.host = "sftp.example.org";
    settings.port = 2222;
    settings.user = "alice";
    settings.identityFile = folder / "id key";
    writeFile(settings.identityFile, "");
    settings.knownHostsFile = folder / "known \"hosts\" \\ file";
    settings.timeoutSeconds = 30;
    settings.withPassword = GetParam().withPassword;

    std::map<std::string, std::string> expected = {
        {"hostname", "sftp.example.org"}, {"port", "2222"}, {"user", "alice"},
        {"sessiontype", "subsystem"}, {"stricthostkeychecking", "true"}, {"updatehostkeys", "false"},
        {"userknownhostsfile", settings.knownHostsFile}, {"globalknownhostsfile", "/dev/null"},
        {"identityfile", settings.identityFile}, {"connecttimeout", "30"}, {"serveraliveinterval", "10"},
        {"serveralivecountmax", "3"}, {"requesttty", "false"}, {"forwardx11", "no"}, {"forwardagent", "no"},
        {"escapechar", "none"}, {"controlmaster", "false"}, {"clearallforwardings", "yes"},
        {"permitlocalcommand", "no"}};
    for (const auto& [key, value] : GetParam().expected) expected[key] = value;

    const std::map<std::string, std::string> configuration = configurationOf(sshCommandLine(settings));
    for (const auto& [key, value] : expected) {
        const auto found = configuration.find(key);
        ASSERT_NE(found, configuration.end()) << key;
        EXPECT_EQ(found->second, value) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(SystemSsh, SshReadsTheCommandLine, testing::ValuesIn(readingCases), ByLabel());

}  // namespace
