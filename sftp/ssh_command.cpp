#include "sftp/ssh_command.h"

#include <algorithm>
#include <cctype>

namespace {

void refuse(const std::string& what) { throw ESshSettings(what); }

bool hasControlCharacter(const std::string& value) {
    return std::any_of(value.begin(), value.end(),
                       [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; });
}

void refuseControlCharacters(const std::string& value, const std::string& what) {
    if (hasControlCharacter(value)) refuse(what + " holds a control character (a line break, a NUL, ...)");
}

// Letters, digits, dots, dashes, underscores and colons (IPv6), not starting
// with a dash: nothing ssh could take for an option, a user ("user@host") or
// an address ("ssh://...").
void checkHost(const std::string& host) {
    if (host.empty()) refuse("the SSH host name is empty");
    refuseControlCharacters(host, "the SSH host name");
    const bool allAllowed = std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' || c == ':';
    });
    if (!allAllowed || host.front() == '-') refuse("the SSH host name '" + host + "' is not a host name or address");
}

void checkUser(const std::string& user) {
    refuseControlCharacters(user, "the SSH user name");
    if (!user.empty() && user.front() == '-') refuse("the SSH user name '" + user + "' starts with a dash");
}

// ssh expands "~", "%" tokens and "${VARIABLE}" in these paths; an absolute
// path without the last two means what it says.
void checkPath(const std::string& path, const std::string& what) {
    if (path.empty()) return;
    refuseControlCharacters(path, what);
    if (path.front() != '/') refuse(what + " '" + path + "' is not an absolute path");
    if (path.find('%') != std::string::npos || path.find("${") != std::string::npos)
        refuse(what + " '" + path + "' holds '%' or '${', which ssh would expand");
}

// A value of a "-o Key=value" option goes through ssh's configuration
// parser, which splits on blanks: quoted, with its quotes and backslashes
// escaped.
std::string configQuoted(const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::vector<std::string> commandWords(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    for (char c : command) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.empty()) refuse("the SSH command is empty");
    return words;
}

namespace {

// ssh's options that take a value (its getopt string), for reading the
// user's words as ssh would.
bool takesValue(char option) { return std::string("bceilmopBDEFIJLOPQRSWw").find(option) != std::string::npos; }

// Where our own options go: right after the word that runs ssh (one named
// "ssh": "env X=1 /usr/bin/ssh -v" or "sshpass -e ssh"), else after the
// first word (a wrapper of the user's that hands its arguments to ssh).
size_t sshWordOf(const std::vector<std::string>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const size_t slash = word.rfind('/');
        if (word.substr(slash == std::string::npos ? 0 : slash + 1) == "ssh") return i;
    }
    return 0;
}

// The user's words after the ssh word, read as ssh reads its options: a
// word that could still defeat the host key check whatever comes before it
// is refused. ssh keeps the first value of an -o option, so our options,
// which come first, win over the user's -o and over any configuration file
// (-F); but -S replaces the control path whatever came before, and a
// session through another ssh's control socket is never checked by ours.
void refuseWordsThatDefeatTheCheck(const std::vector<std::string>& words, size_t first) {
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") return;
        // Not an option: ssh goes on reading options after its host, too.
        if (word.size() < 2 || word.front() != '-') continue;
        for (size_t at = 1; at < word.size(); ++at) {
            const char option = word[at];
            if (option == 'S')
                refuse("[ftp_host] ssh_command: '" + word +
                       "' is refused: through another connection's control socket (-S) ssh would not check "
                       "the server's host key");
            if (!takesValue(option)) continue;
            if (at + 1 == word.size()) ++i;  // the value is the next word
            break;
        }
    }
}

}  // namespace

std::vector<std::string> sshCommandLine(const SshSettings& settings) {
    std::string commandWithoutTabs = settings.sshCommand;
    std::replace(commandWithoutTabs.begin(), commandWithoutTabs.end(), '\t', ' ');
    refuseControlCharacters(commandWithoutTabs, "the SSH command");
    checkHost(settings.host);
    checkUser(settings.user);
    checkPath(settings.identityFile, "the SSH identity file");
    checkPath(settings.knownHostsFile, "the SSH known hosts file");
    if (settings.port < 1 || settings.port > 65535) refuse("the SSH port " + std::to_string(settings.port) + " is not 1 to 65535");
    if (settings.timeoutSeconds < 1) refuse("the SSH time-out must be at least one second");

    const std::vector<std::string> words = commandWords(settings.sshCommand);
    const size_t sshWord = sshWordOf(words);
    refuseWordsThatDefeatTheCheck(words, sshWord + 1);

    std::vector<std::string> argv(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(sshWord) + 1);
    const auto option = [&argv](const std::string& keyAndValue) {
        argv.push_back("-o");
        argv.push_back(keyAndValue);
    };
    // Before the user's words, as ssh keeps the first value it is given:
    // a host key is never taken on trust and the known hosts file is never
    // written, whatever the user's words or configuration files say. No
    // other source of trusted keys (a command, DNS), no check of the
    // address that would add it to the file, and no shared connection,
    // whose host key another ssh checked by its own rules.
    option("StrictHostKeyChecking=yes");
    option("UpdateHostKeys=no");
    option("CheckHostIP=no");
    option("VerifyHostKeyDNS=no");
    option("KnownHostsCommand=none");
    option("ControlMaster=no");
    option("ControlPath=none");
    if (!settings.knownHostsFile.empty()) {
        option("UserKnownHostsFile=" + configQuoted(settings.knownHostsFile));
        option("GlobalKnownHostsFile=/dev/null");
    }
    if (settings.withPassword) {
        // One prompt, answered once by the askpass program.
        option("BatchMode=no");
        option("NumberOfPasswordPrompts=1");
        option("PasswordAuthentication=yes");
        option("KbdInteractiveAuthentication=yes");
    } else {
        // Nothing ever prompts.
        option("BatchMode=yes");
    }
    argv.insert(argv.end(), words.begin() + static_cast<std::ptrdiff_t>(sshWord) + 1, words.end());
    // After the user's words, as these flags take the last value given: no
    // terminal, no X11 or agent forwarding, no escape character: the
    // channel carries SFTP's bytes only.
    argv.insert(argv.end(), {"-T", "-x", "-a", "-e", "none"});
    // These the user's words may set otherwise. The configuration files may
    // ask for forwardings or local commands, none of which belongs in a file
    // transfer; the time-outs follow [ftp_host] timeout.
    option("ClearAllForwardings=yes");
    option("PermitLocalCommand=no");
    const int aliveInterval = std::max(1, settings.timeoutSeconds / 3);
    option("ConnectTimeout=" + std::to_string(settings.timeoutSeconds));
    option("ServerAliveInterval=" + std::to_string(aliveInterval));
    option("ServerAliveCountMax=3");
    if (!settings.identityFile.empty()) {
        argv.insert(argv.end(), {"-i", settings.identityFile});
        option("IdentitiesOnly=yes");
    }
    argv.insert(argv.end(), {"-p", std::to_string(settings.port)});
    if (!settings.user.empty()) argv.insert(argv.end(), {"-l", settings.user});
    // "--" ends the options, so the host is never read as one; with -s the
    // word after the host is the subsystem.
    argv.insert(argv.end(), {"-s", "--", settings.host, "sftp"});
    return argv;
}
