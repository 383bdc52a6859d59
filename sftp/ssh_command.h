// The command line of the ssh child that carries an SFTP session: the
// user's own OpenSSH client, asked for the "sftp" subsystem. A pure function
// of the settings; it refuses values that ssh could read as something else
// (an option, a user in the host name, a token in a path).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

struct SshSettings {
    // The program and any words of its own, split on blanks without a shell
    // ("/usr/local/bin/myssh --flag"): no quoting, no expansion.
    std::string sshCommand = "ssh";
    std::string host;
    int port = 22;
    // Empty: ssh's own choice (its configuration, else the local user).
    std::string user;
    // Absolute paths; empty: ssh's own keys and known_hosts files.
    std::string identityFile;
    std::string knownHostsFile;
    // For connecting, and for a silent server (three keep-alives unanswered).
    int timeoutSeconds = 30;
    // Whether a password may be asked for (through ssh's askpass program);
    // without one ssh never prompts.
    bool withPassword = false;
};

// Settings that cannot be put on an ssh command line safely.
class ESshSettings : public std::invalid_argument {
public:
    explicit ESshSettings(const std::string& message) : std::invalid_argument(message) {}
};

// The blank-separated words of a command; raises ESshSettings when there
// are none.
std::vector<std::string> commandWords(const std::string& command);

// argv of the ssh child, argv[0] being the first word of sshCommand. The
// options that keep the host key check strict come right after the word
// that runs ssh (one named "ssh", else the first), before the user's own
// words: ssh keeps the first value it is given, so the user's words and
// configuration files cannot weaken the check. Raises ESshSettings on
// settings it refuses, and on a word of sshCommand that would defeat the
// check all the same (-S, another connection's control socket).
std::vector<std::string> sshCommandLine(const SshSettings& settings);
