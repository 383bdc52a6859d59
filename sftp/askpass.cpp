/*
 * Lets this program serve as ssh's askpass helper and prepares ssh's environment for that.
 * sshEnvironment points SSH_ASKPASS at a given program and names a socket; when that program runs
 * with the socket variable set and one argument, runAskpassIfAsked sends the prompt over the
 * socket and prints the granted password for ssh.
 */
#include "sftp/askpass.h"

#include "sftp/askpass_protocol.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// ssh sets SSH_ASKPASS_PROMPT for questions that want no typed answer:
// "confirm" (yes or no) and "none" (a notice).
bool asksNoPassword() {
    const char* kind = std::getenv("SSH_ASKPASS_PROMPT");
    return kind != nullptr && (std::string(kind) == "confirm" || std::string(kind) == "none");
}

// Loops over short writes and retries writes cut off by a signal, so the password counts as
// printed only when all of it went out.
bool writeToStandardOutput(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return false;
        written += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

std::optional<std::string> askForPassword(const std::string& socketPath, const std::string& prompt) {
    using namespace askpass_protocol;
    SocketHandle socket = connectTo(socketPath);
    sendAll(socket.get(), prompt);
    // Closing the write side tells the other end the prompt is complete. The reply is bounded in
    // size and time, and only a reply led by the granted byte yields a password.
    if (::shutdown(socket.get(), SHUT_WR) != 0) throw std::system_error(errno, std::generic_category(), "askpass: shutdown");
    std::string reply = readUntilEnd(socket.get(), answerLimit, std::chrono::steady_clock::now() + timeLimit);
    if (reply.empty() || reply.front() != granted) return std::nullopt;
    std::string password = reply.substr(1);
    ::explicit_bzero(reply.data(), reply.size());
    return password;
}

int runAskpassIfAsked(int argc, char** argv) {
    const char* socketPath = std::getenv(askpassSocketVariable);
    // A return of -1 means the process was not started as the helper and should go on normally.
    if (socketPath == nullptr || argc != 2) return -1;
    const std::string prompt = argv[1];
    try {
        std::optional<std::string> password;
        if (!asksNoPassword()) password = askForPassword(socketPath, prompt);
        if (!password) {
            std::cerr << "orbpush: no answer to ssh's question: " << prompt << '\n';
            return 1;
        }
        *password += '\n';
        const bool printed = writeToStandardOutput(*password);
        ::explicit_bzero(password->data(), password->size());
        return printed ? 0 : 1;
    } catch (const std::exception& failure) {
        std::cerr << "orbpush: no password for ssh: " << failure.what() << '\n';
        return 1;
    }
}

EnvironmentChanges sshEnvironment(const PasswordHandOver* handOver, const std::string& askpassProgram) {
    EnvironmentChanges changes;
    changes.unset = {"ORBPUSH_FTP_PASSWORD", "ORBPUSH_MAIL_PASSWORD"};
    if (handOver == nullptr) {
        // Without a hand-over, askpass settings inherited from the parent are removed so ssh
        // cannot run an old helper; the two password variables are removed in both cases.
        changes.unset.insert(changes.unset.end(), {"SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", askpassSocketVariable});
        return changes;
    }
    changes.set = {{"SSH_ASKPASS", askpassProgram},
                   {"SSH_ASKPASS_REQUIRE", "force"},
                   {askpassSocketVariable, handOver->socketPath()}};
    return changes;
}

std::string ownProgramPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
