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

// Concatenates word lists in order, so each expected command line can be built from the shared
// blocks below.
Words joined(std::initializer_list<Words> parts) {
    Words all;
    for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The options that come before the user's words, so that ssh keeps them:
// the host key check's, and the prompts'.
Words guardOptions(const Words& knownHosts, bool withPassword) {
    // Host key checking and connection sharing are pinned here, ahead of any user words.
    Words options = {"-o", "StrictHostKeyChecking=yes", "-o", "UpdateHostKeys=no", "-o", "CheckHostIP=no",
                     "-o", "VerifyHostKeyDNS=no", "-o", "KnownHostsCommand=none", "-o", "ControlMaster=no",
                     "-o", "ControlPath=none"};
    // A known hosts file of our own goes between the guard options and the prompt options.
    options.insert(options.end(), knownHosts.begin(), knownHosts.end());
    // A password login allows exactly one password prompt and keeps BatchMode off; a key login
    // switches BatchMode on so ssh never prompts.
    const Words prompts = withPassword ? Words{"-o", "BatchMode=no", "-o", "NumberOfPasswordPrompts=1", "-o",
                                               "PasswordAuthentication=yes", "-o", "KbdInteractiveAuthentication=yes"}
                                       : Words{"-o", "BatchMode=yes"};
    options.insert(options.end(), prompts.begin(), prompts.end());
    return options;
}

// The options that come after the user's words.
Words laterOptions(int timeout, int aliveInterval) {
    // ServerAliveCountMax is fixed at 3. In the cases below the alive interval is the time-out
    // divided by three, at least 1: 30→10, 10→3, 1→1 and 90→30.
    return {"-T", "-x", "-a", "-e", "none", "-o", "ClearAllForwardings=yes", "-o", "PermitLocalCommand=no",
            "-o", "ConnectTimeout=" + std::to_string(timeout),
            "-o", "ServerAliveInterval=" + std::to_string(aliveInterval), "-o", "ServerAliveCountMax=3"};
}

struct CommandLineCase {
    std::string label;
    SshSettings settings;
    Words expected;
};

// The host is set before the change runs, so each case states only what differs, and a refusal
// case can still clear or replace the host.
SshSettings settingsWith(std::function<void(SshSettings&)> change) {
    SshSettings settings;
    settings.host = "sftp.example.org";
    change(settings);
    return settings;
}

// Expected order: the command's program words, guard options, the user's remaining words, later
// options, then identity, port, user, "-s", "--", the host and "sftp".
const CommandLineCase commandLineCases[] = {
    {"key login with known hosts of its own",
     settingsWith([](SshSettings& s) {
         s.port = 2222;
         s.user = "alice";
         s.identityFile = "/home/alice/.ssh/id_ed25519";
         // The known hosts path is wrapped in double quotes with its inner quotes and backslash
         // escaped, as the expected UserKnownHostsFile value shows.
         s.knownHostsFile = "/etc/orbpush/known \"hosts\" \\ file";
         s.timeoutSeconds = 30;
     }),
     joined({{"ssh"},
             guardOptions({"-o", "UserKnownHostsFile=\"/etc/orbpush/known \\\"hosts\\\" \\\\ file\"", "-o",
                           "GlobalKnownHostsFile=/dev/null"},
                          false),
             laterOptions(30, 10),
             {"-i", "/home/alice/.ssh/id_ed25519", "-o", "IdentitiesOnly=yes", "-p", "2222", "-l", "alice", "-s", "--",
              "sftp.example.org", "sftp"}})},
    {"password with ssh's own keys and known hosts",
     settingsWith([](SshSettings& s) {
         s.host = "192.0.2.7";
         s.user = "bob";
         s.timeoutSeconds = 10;
         s.withPassword = true;
     }),
     joined({{"ssh"}, guardOptions({}, true), laterOptions(10, 3),
             {"-p", "22", "-l", "bob", "-s", "--", "192.0.2.7", "sftp"}})},
    {"a wrapper with words of its own and no user",
     settingsWith([](SshSettings& s) {
         // The command is split on blanks and tabs only; single quotes are kept as plain
         // characters, so '-v x' becomes the two words "'-v" and "x'".
         s.sshCommand = "  /usr/local/bin/myssh\t--flag  '-v x' ";
         s.host = "::1";
         s.timeoutSeconds = 1;
     }),
     joined({{"/usr/local/bin/myssh"}, guardOptions({}, false), {"--flag", "'-v", "x'"}, laterOptions(1, 1),
             {"-p", "22", "-s", "--", "::1", "sftp"}})},
    {"words that would weaken the check come after ours",
     settingsWith([](SshSettings& s) {
         // These words come after the guard options, and ssh keeps the first value it gets for an
         // option, so StrictHostKeyChecking=no and the other known hosts file have no effect.
         s.sshCommand = "ssh -o StrictHostKeyChecking=no -oUserKnownHostsFile=/tmp/kh -F /home/u/config -v";
         s.knownHostsFile = "/etc/orbpush/known_hosts";
     }),
     joined({{"ssh"},
             guardOptions({"-o", "UserKnownHostsFile=\"/etc/orbpush/known_hosts\"", "-o",
                           "GlobalKnownHostsFile=/dev/null"},
                          false),
             {"-o", "StrictHostKeyChecking=no", "-oUserKnownHostsFile=/tmp/kh", "-F", "/home/u/config", "-v"},
             laterOptions(30, 10), {"-p", "22", "-s", "--", "sftp.example.org", "sftp"}})},
    {"a program in front of ssh keeps its words before ours",
     settingsWith([](SshSettings& s) { s.sshCommand = "env LC_ALL=C /usr/bin/ssh -4 -o StrictHostKeyChecking=no"; }),
     joined({{"env", "LC_ALL=C", "/usr/bin/ssh"}, guardOptions({}, false), {"-4", "-o", "StrictHostKeyChecking=no"},
             laterOptions(30, 10), {"-p", "22", "-s", "--", "sftp.example.org", "sftp"}})},
    {"-S as the value of another option is no option",
     settingsWith([](SshSettings& s) { s.sshCommand = "ssh -i -S -vE -S -o -S"; }),
     joined({{"ssh"}, guardOptions({}, false), {"-i", "-S", "-vE", "-S", "-o", "-S"}, laterOptions(30, 10),
             {"-p", "22", "-s", "--", "sftp.example.org", "sftp"}})},
    {"a user name that looks like a host and an option value",
     settingsWith([](SshSettings& s) {
         // Spaces and an "@" in the user name stay in the single word after -l, and "--" keeps the
         // host from being read as an option.
         s.user = "carol@example.org -oProxyCommand=x";
         s.timeoutSeconds = 90;
     }),
     joined({{"ssh"}, guardOptions({}, false), laterOptions(90, 30),
             {"-p", "22", "-l", "carol@example.org -oProxyCommand=x", "-s", "--", "sftp.example.org", "sftp"}})},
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

// Hosts must be bare names, with no leading dash, user, scheme or blank. Control characters are
// refused in every field, paths must be absolute with no ssh tokens, and -S is refused anywhere,
// even clustered ("-4S") or after a host word. Ports must be 1 to 65535 and the time-out at least
// one second.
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
    {"another connection's control socket", [](SshSettings& s) { s.sshCommand = "ssh -S /tmp/master"; },
     "[ftp_host] ssh_command: '-S' is refused"},
    {"a control socket among flags", [](SshSettings& s) { s.sshCommand = "ssh -v -4S/tmp/master"; },
     "[ftp_host] ssh_command: '-4S/tmp/master' is refused"},
    {"a control socket after the host", [](SshSettings& s) { s.sshCommand = "env A=B ssh other.example.org -S x"; },
     "[ftp_host] ssh_command: '-S' is refused"},
    {"port 0", [](SshSettings& s) { s.port = 0; }, "not 1 to 65535"},
    {"port 65536", [](SshSettings& s) { s.port = 65536; }, "not 1 to 65535"},
    {"no time-out", [](SshSettings& s) { s.timeoutSeconds = 0; }, "at least one second"},
};

class SshCommandLineRefusal : public testing::TestWithParam<RefusalCase> {};

// A case passes only if sshCommandLine throws ESshSettings and the reason text appears in what();
// if it returns instead, the test fails with "accepted".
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
    // "-G" goes right after the first word, the ssh program, so ssh prints its configuration
    // instead of connecting.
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
            // Repeated keys are joined with "|", so two identityfile lines "a" and "b" give "a|b";
            // a line with no blank gives an empty value.
            value += (value.empty() ? "" : "|") + (blank == std::string::npos ? "" : line.substr(blank + 1));
        }
    } catch (const std::runtime_error&) {
        // the output ended
    }
    // A non-zero exit means ssh rejected the command line, and that fails the test.
    EXPECT_EQ(ssh.wait(), 0);
    return configuration;
}

// What each option that weakens the host key check would set, as words of
// ssh_command and as a configuration file of the user's.
const char* const weakeningWords =
    " -o StrictHostKeyChecking=no -o UpdateHostKeys=yes -o CheckHostIP=yes -o VerifyHostKeyDNS=yes"
    " -o KnownHostsCommand=/bin/cat -o ControlMaster=auto -o ControlPath=/tmp/master -o BatchMode=no"
    " -o UserKnownHostsFile=/tmp/other_known_hosts -o GlobalKnownHostsFile=/tmp/other_known_hosts";
// The same weakening settings, given through a user configuration file instead of command-line
// words.
const char* const weakeningConfiguration =
    "Host *\n StrictHostKeyChecking accept-new\n UpdateHostKeys yes\n CheckHostIP yes\n VerifyHostKeyDNS yes\n"
    " KnownHostsCommand /bin/cat\n ControlMaster auto\n ControlPath /tmp/master\n BatchMode no\n"
    " UserKnownHostsFile /tmp/other_known_hosts\n GlobalKnownHostsFile /tmp/other_known_hosts\n";

struct ReadingCase {
    std::string label;
    bool withPassword;
    // The -F words are added by the test itself, so userWords holds only what follows them.
    std::string userWords;      // after ssh (a configuration file's path follows -F: the file's text below)
    std::string configuration;  // the text of that file
    std::map<std::string, std::string> expected;
};

// Each case's map overrides or adds to the base expectations. The weakening cases still expect
// BatchMode and the guard values to keep the settings sshCommandLine placed first.
const ReadingCase readingCases[] = {
    {"key login", false, "", "", {{"batchmode", "yes"}, {"identitiesonly", "yes"}}},
    {"password login", true, "", "",
     {{"batchmode", "no"}, {"numberofpasswordprompts", "1"}, {"passwordauthentication", "yes"}}},
    {"words that would weaken the check", false, weakeningWords, "", {{"batchmode", "yes"}}},
    {"a configuration file that would weaken the check", true, "", weakeningConfiguration,
     {{"batchmode", "no"}, {"numberofpasswordprompts", "1"}}},
};

class SshReadsTheCommandLine : public testing::TestWithParam<ReadingCase> {};

TEST_P(SshReadsTheCommandLine, AsMeant) {
    const char* const ssh = "/usr/bin/ssh";
    // Checks on the real ssh's reading need that program, so the test is skipped on systems
    // without it.
    if (!std::filesystem::exists(ssh)) GTEST_SKIP() << ssh << " is missing";
    TempDir folder;
    SshSettings settings;
    // Only the command line counts, and the file the case gives.
    const std::string configurationFile = folder / "config";
    writeFile(configurationFile, GetParam().configuration);
    // -F points at a file in the temporary folder, so ssh reads only that file and not the running
    // user's own configuration.
    settings.sshCommand = std::string(ssh) + " -F " + configurationFile + GetParam().userWords;
    settings.host = "sftp.example.org";
    settings.port = 2222;
    settings.user = "alice";
    settings.identityFile = folder / "id key";
    // An empty identity file is written so the identity path names a real file.
    writeFile(settings.identityFile, "");
    settings.knownHostsFile = folder / "known \"hosts\" \\ file";
    settings.timeoutSeconds = 30;
    settings.withPassword = GetParam().withPassword;

    // ssh -G prints some yes/no options as true/false, so StrictHostKeyChecking=yes appears as
    // "true" and ControlMaster=no as "false".
    std::map<std::string, std::string> expected = {
        {"hostname", "sftp.example.org"}, {"port", "2222"}, {"user", "alice"},
        {"sessiontype", "subsystem"}, {"stricthostkeychecking", "true"}, {"updatehostkeys", "false"},
        {"checkhostip", "no"}, {"verifyhostkeydns", "false"},
        {"userknownhostsfile", settings.knownHostsFile}, {"globalknownhostsfile", "/dev/null"},
        {"identityfile", settings.identityFile}, {"connecttimeout", "30"}, {"serveraliveinterval", "10"},
        {"serveralivecountmax", "3"}, {"requesttty", "false"}, {"forwardx11", "no"}, {"forwardagent", "no"},
        {"escapechar", "none"}, {"controlmaster", "false"}, {"clearallforwardings", "yes"},
        {"permitlocalcommand", "no"}};
    // Structured bindings over the case's map replace any base value with the same key.
    for (const auto& [key, value] : GetParam().expected) expected[key] = value;

    const std::map<std::string, std::string> configuration = configurationOf(sshCommandLine(settings));
    for (const auto& [key, value] : expected) {
        const auto found = configuration.find(key);
        ASSERT_NE(found, configuration.end()) << key;
        EXPECT_EQ(found->second, value) << key;
    }
    // No command supplies trusted keys, and no connection is shared.
    for (const std::string key : {"knownhostscommand", "controlpath"})
        EXPECT_FALSE(configuration.contains(key)) << key << " " << configuration.at(key);
}

INSTANTIATE_TEST_SUITE_P(SystemSsh, SshReadsTheCommandLine, testing::ValuesIn(readingCases), ByLabel());

}  // namespace
