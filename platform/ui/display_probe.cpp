/*
 * Checks, without a graphics toolkit, whether the display named in the environment accepts
 * connections. The Wayland socket is tried first, then the X11 local socket (in path and abstract
 * form) or its TCP port. Each check is a non-blocking connect given up to two seconds, and the
 * socket is closed at once: only whether the connect succeeded matters.
 */
#include "platform/ui/display_probe.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Connects a socket of the given kind to address, waiting at most two seconds.
bool connects(int family, const sockaddr* address, socklen_t length) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // EINPROGRESS means the connection is still being set up; its result is read from SO_ERROR
    // once poll reports the socket writable.
    bool connected = ::connect(fd, address, length) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::poll(&entry, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                    error == 0;
    }
    ::close(fd);
    return connected;
}

bool unixSocketAccepts(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract socket's name starts with a NUL byte in sun_path, so the path is shifted by one
    // and the length counts no trailing NUL. A filesystem path's length does include its
    // terminating NUL, which the zeroed address supplies.
    const size_t offset = abstract ? 1 : 0;
    // The >= leaves room for that NUL or leading byte; a path too long to fit counts as
    // unreachable.
    if (path.size() + offset >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    return connects(AF_UNIX, reinterpret_cast<sockaddr*>(&address), length);
}

bool tcpAccepts(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool accepted = false;
    // Tries each resolved address in turn until one connects, such as an IPv6 and an IPv4 address
    // of the same host.
    for (addrinfo* ai = found; ai != nullptr && !accepted; ai = ai->ai_next)
        accepted = connects(ai->ai_family, ai->ai_addr, ai->ai_addrlen);
    ::freeaddrinfo(found);
    return accepted;
}

bool x11Reachable(const std::string& display) {
    // [host]:number[.screen]
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = display.substr(0, colon);
    // find('.') from the colon gives npos when no screen is given, and substr then takes the rest:
    // ":0.1" gives number "0", and "host:12" gives "12".
    const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return unixSocketAccepts(path, false) || unixSocketAccepts(path, true);
    }
    // Display 2 on a named host is TCP port 6002.
    return tcpAccepts(host, 6000 + std::atoi(number.c_str()));
}

}  // namespace

std::string displayName() {
    const std::string wayland = environment("WAYLAND_DISPLAY");
    return wayland.empty() ? environment("DISPLAY") : wayland;
}

bool displayReachable() {
    const std::string wayland = environment("WAYLAND_DISPLAY");
    if (!wayland.empty()) {
        // A relative WAYLAND_DISPLAY, such as wayland-0, names a socket inside XDG_RUNTIME_DIR.
        const std::string path =
            wayland[0] == '/' ? wayland : environment("XDG_RUNTIME_DIR") + "/" + wayland;
        if (unixSocketAccepts(path, false)) return true;
    }
    const std::string x11 = environment("DISPLAY");
    return !x11.empty() && x11Reachable(x11);
}
