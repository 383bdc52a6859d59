/*
 * Holds the helpers that both ends of the askpass exchange use: a prompt filter that decides
 * whether a password may go out, a reader that gathers bytes until the peer ends its writing, a
 * sender that loops over partial writes, and a connect to the hand-over's socket. Every read is
 * bounded by a byte limit, an absolute deadline and an optional stop descriptor, so a caller waits
 * no longer than the deadline.
 */
#include "sftp/askpass_protocol.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>

namespace askpass_protocol {

namespace {

// Each byte goes to tolower as an unsigned char, so bytes above 127 never reach it as negative
// values.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// Both tests must pass: "user@host's password:" is answered, while a prompt naming a password
// together with "yes/no" or "'yes'" is refused.
bool looksLikePasswordPrompt(const std::string& prompt) {
    const std::string lower = lowerCase(prompt);
    const bool asksPassword = lower.find("password") != std::string::npos;
    // "(yes/no/[fingerprint])?" and "Please type 'yes', 'no' or ...".
    const bool asksYesOrNo = lower.find("yes/no") != std::string::npos || lower.find("'yes'") != std::string::npos;
    return asksPassword && !asksYesOrNo;
}

std::string readUntilEnd(int fd, std::size_t limit, std::chrono::steady_clock::time_point until, int stopFd) {
    std::string data;
    for (;;) {
        // The time left is worked out again on every pass, so retries never stretch the deadline:
        // 10 s allowed with 7 s spent gives a 3000 ms poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("askpass: the peer is silent");
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw std::system_error(errno, std::generic_category(), "askpass: poll");
        if (stopFd >= 0 && fds[1].revents != 0) throw std::runtime_error("askpass: stopped");
        // A poll that timed out goes back to the top, where the spent deadline raises.
        if (ready == 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "askpass: read");
        // Zero bytes means end of file: the peer ended its writing, and what was gathered is the
        // whole message.
        if (got == 0) return data;
        // The limit is checked before appending: with a limit of 4096 and 4000 bytes held, a
        // 200-byte read raises, so data never grows past the limit.
        if (data.size() + static_cast<std::size_t>(got) > limit) throw std::runtime_error("askpass: the peer says too much");
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

void sendAll(int socket, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL: a peer gone away is an error here, not a SIGPIPE.
        const ssize_t wrote = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) throw std::system_error(errno, std::generic_category(), "askpass: send");
        sent += static_cast<std::size_t>(wrote);
    }
}

SocketHandle connectTo(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, which the memcpy below copies too, so sun_path
    // takes at most one byte fewer than its size.
    if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("askpass: socket path too long: " + socketPath);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    SocketHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::system_error(errno, std::generic_category(), "askpass: socket");
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::system_error(errno, std::generic_category(), "askpass: connect to " + socketPath);
    return socket;
}

}  // namespace askpass_protocol
