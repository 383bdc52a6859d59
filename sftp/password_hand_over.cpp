/*
 * Runs the serving side of the hand-over. The constructor makes a private directory, binds a
 * listening Unix socket in it, makes an eventfd that serves as the stop signal, and starts a
 * thread that takes connections one at a time. A peer with the same effective user id has its
 * prompt read and gets either the refusal byte or the grant byte followed by the password, and
 * answered_ lets the grant happen only once. The destructor signals the eventfd and joins the
 * thread before it removes the socket and the directory and wipes the password.
 */
#include "sftp/password_hand_over.h"

#include "sftp/askpass_protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace {

// errno is read when the exception is built, so this must be called right after the call that
// failed.
[[noreturn]] void failWith(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// $XDG_RUNTIME_DIR when it names a directory of ours, else /tmp.
std::string baseDirectory() {
    // The variable is used only when it is absolute, names a directory and is owned by the
    // effective user.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid())
        return runtime;
    return "/tmp";
}

// mkdtemp makes it 0700 under a random name nobody else can have taken.
std::string makePrivateDirectory() {
    std::string pattern = baseDirectory() + "/orbpush-askpass-XXXXXX";
    // mkdtemp replaces the X's in pattern's own buffer, so pattern becomes the path of the
    // directory it made.
    if (::mkdtemp(pattern.data()) == nullptr) failWith("askpass: cannot make a directory in " + baseDirectory());
    return pattern;
}

SocketHandle listenAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("askpass: socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    SocketHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) failWith("askpass: socket");
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        failWith("askpass: bind " + path);
    if (::listen(socket.get(), 4) != 0) failWith("askpass: listen");
    return socket;
}

bool peerIsOurUser(int connection) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED reports the peer's user id as it was at connect; a failed getsockopt counts as
    // another user.
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

}  // namespace

PasswordHandOver::PasswordHandOver(std::string password)
    : password_(std::move(password)), directory_(makePrivateDirectory()), socketPath_(directory_ + "/socket") {
    // A constructor that throws gets no destructor call, so this block removes the socket and
    // directory itself before rethrowing.
    try {
        listener_ = listenAt(socketPath_);
        stopEvent_ = SocketHandle(::eventfd(0, EFD_CLOEXEC));
        if (!stopEvent_.valid()) failWith("askpass: eventfd");
        server_ = std::thread([this] { serve(); });
    } catch (...) {
        ::unlink(socketPath_.c_str());
        ::rmdir(directory_.c_str());
        throw;
    }
}

PasswordHandOver::~PasswordHandOver() {
    const uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which wakes serve's poll and also stops an answer that
    // is waiting in readUntilEnd on the same descriptor.
    [[maybe_unused]] const ssize_t woken = ::write(stopEvent_.get(), &one, sizeof one);
    server_.join();
    // The listener is closed only after the join, so the thread never polls a closed descriptor.
    listener_.reset();
    ::unlink(socketPath_.c_str());
    ::rmdir(directory_.c_str());
    ::explicit_bzero(password_.data(), password_.size());
}

void PasswordHandOver::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
        // A poll error other than EINTR ends the thread, and later connections are then never
        // accepted.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop is checked before accept, so a pending connection left when the object is
        // destroyed gets no reply.
        if (fds[1].revents != 0) return;
        SocketHandle connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        try {
            answer(connection.get());
        } catch (const std::exception&) {
            // A peer that went away or said too much gets nothing.
        }
    }
}

void PasswordHandOver::answer(int connection) {
    using namespace askpass_protocol;
    // A peer of another user gets no byte at all, not even a refusal.
    if (!peerIsOurUser(connection)) return;
    const std::string prompt =
        readUntilEnd(connection, promptLimit, std::chrono::steady_clock::now() + timeLimit, stopEvent_.get());
    // Only the first password prompt is answered: a second one means the
    // password was wrong, and asking again would only repeat it.
    const bool give = looksLikePasswordPrompt(prompt) && !answered_.exchange(true);
    if (!give) {
        sendAll(connection, std::string(1, refused));
        return;
    }
    // The grant byte and the password are built into one string so they go out in a single
    // sendAll.
    std::string reply = granted + password_;
    sendAll(connection, reply);
    ::explicit_bzero(reply.data(), reply.size());
}
