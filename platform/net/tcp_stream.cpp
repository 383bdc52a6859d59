/*
 * Builds TCP streams, a one-connection listener and a connector on an owning socket handle. Every
 * socket a TcpStream adopts is switched to non-blocking mode, so a read or write that would block
 * goes through waitOrClose, which waits under the stream's time-out and deadline. A failed send,
 * receive or wait closes the socket before the failure passes on, so later calls see isOpen false.
 * connect tries each resolved address in turn, and accepted and connected sockets both become
 * streams carrying their wait limit as time-out.
 */
#include "platform/net/tcp_stream.h"

#include "platform/net/errors.h"
#include "platform/system/interruption.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The guard keeps a self-move from closing the descriptor; otherwise the old descriptor is closed
// before the other's is taken, and other is left holding -1.
SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// The caller now owns the descriptor and must close it; this handle closes nothing.
int SocketHandle::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// fd_ is -1 afterwards, so a second reset or the destructor closes nothing.
void SocketHandle::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void throwSocketError(int err) { throwSocketErrorNumber(err); }

namespace {

Endpoint endpointOf(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return Endpoint{text, ntohs(v6.sin6_port)};
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return Endpoint{text, ntohs(v4.sin_port)};
}

template <class Query>
Endpoint queriedEndpoint(int fd, Query query) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (query(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throwSocketError(errno);
    return endpointOf(addr);
}

void setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// One connect within limit; the socket stays non-blocking, as every wait
// goes through poll. Returns 0 or the error number.
int connectWithin(int fd, const sockaddr* address, socklen_t length, WaitLimit limit) {
    setBlocking(fd, false);
    if (::connect(fd, address, length) == 0) return 0;
    // EINPROGRESS or EINTR means the connect goes on in the background; any other errno is its
    // result.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    // Writable means the connect has ended, either way; a time-out raises EIdReadTimeout out of
    // this function, and a limit of zero waits without end.
    waitForSocket(fd, true, limit);
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR holds the connect's outcome: 0 on success, an error number such as ECONNREFUSED
    // otherwise.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

}  // namespace

TcpStream TcpStream::connect(const std::string& host, uint16_t port, WaitLimit limit) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
        // Numeric addresses resolve without a configured address of their family too.
        hints.ai_flags = 0;
        rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    }
    if (rc != 0) {
        // Name resolution has its own error space; its numbers are kept apart
        // from the system's error numbers.
        if (rc == EAI_SYSTEM) throwSocketError(errno);
        if (rc == EAI_NONAME || rc == EAI_NODATA) throw EIdSocketError(11001, "Host not found.");
        if (rc == EAI_AGAIN) throw EIdSocketError(11002, "Host not found, or the name server did not answer.");
        throw EIdSocketError(11003, ::gai_strerror(rc));
    }
    // Frees the address list on every way out, including the throws below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    int lastError = ECONNREFUSED;
    bool lastTimedOut = false;
    // Addresses are tried in order and only the last one's outcome is reported. Example: the first
    // times out and the second refuses, so the refusal is thrown, not a time-out.
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // A socket left behind by continue is closed by its handle.
        SocketHandle socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!socket.valid()) {
            lastError = errno;
            lastTimedOut = false;
            continue;
        }
        try {
            lastError = connectWithin(socket.get(), ai->ai_addr, ai->ai_addrlen, limit);
            lastTimedOut = false;
        } catch (const EIdReadTimeout&) {
            lastTimedOut = true;
            continue;
        }
        if (lastError == 0) {
            // TCP_NODELAY sends short command lines at once instead of holding them back to fill a
            // segment.
            int one = 1;
            ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            TcpStream stream(std::move(socket));
            // The connect limit becomes the time-out of every later wait on the stream.
            stream.setTimeout(limit);
            return stream;
        }
    }
    if (lastTimedOut) throw EIdReadTimeout(timedOutText(limit));
    throwSocketError(lastError);
}

TcpStream::TcpStream(SocketHandle socket) { adopt(std::move(socket)); }

// Non-blocking here too, for sockets that did not come through connectWithin, such as accepted
// ones.
void TcpStream::adopt(SocketHandle socket) {
    socket_ = std::move(socket);
    if (socket_.valid()) setBlocking(socket_.get(), false);
}

void TcpStream::setKeepAlive() {
    int one = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // Probes after a minute of silence, so a router that forgets an idle
    // connection during a long upload is noticed within a few minutes.
    int idle = 60, interval = 15, count = 4;
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void TcpStream::close() {
    socket_.reset();
    dropBuffered();
}

void TcpStream::writeAll(const char* data, size_t size) {
    // A closed stream fails as a graceful close, not with an error number.
    if (!isOpen()) throw EIdConnClosedGracefully();
    while (size > 0) {
        // A peer that keeps reading never lets a write wait.
        throwIfInterrupted();
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
        // would end the process.
        ssize_t sent = ::send(socket_.get(), data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitOrClose(true);
                continue;
            }
            // errno is saved first, as close may change it.
            int err = errno;
            close();
            throwSocketError(err);
        }
        // send may take only part of the data; the loop sends the rest.
        data += sent;
        size -= static_cast<size_t>(sent);
    }
}

size_t TcpStream::receive(char* buffer, size_t size) {
    for (;;) {
        ssize_t got = ::recv(socket_.get(), buffer, size, 0);
        // 0 is passed on as is: the peer closed its side.
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitOrClose(false);
            continue;
        }
        int err = errno;
        close();
        throwSocketError(err);
    }
}

// Any failure of the wait, a time-out or an interruption, closes the stream before it passes on.
void TcpStream::waitOrClose(bool forWrite) {
    try {
        waitForSocket(socket_.get(), forWrite, timeout_, deadline_);
    } catch (...) {
        // A connection that timed out is out of step with its peer.
        close();
        throw;
    }
}

void TcpStream::drain() {
    using Clock = std::chrono::steady_clock;
    if (!isOpen()) return;
    // -1 marks that no queue size has been seen yet, so the first look counts as progress.
    int lastQueued = -1;
    Clock::time_point lastProgress = Clock::now();
    std::chrono::milliseconds pause(5);
    for (;;) {
        throwIfInterrupted();
        int queued = 0;
        // Bytes sent but not yet acknowledged by the peer (or not yet sent).
        if (::ioctl(socket_.get(), SIOCOUTQ, &queued) != 0 || queued <= 0) return;
        int error = 0;
        socklen_t size = sizeof error;
        // A pending socket error, such as a reset, ends the drain with that error and a closed
        // stream.
        if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) {
            close();
            throwSocketError(error);
        }
        const Clock::time_point now = Clock::now();
        // Only a shrinking queue restarts the clock. Example: with a 30 s time-out and a queue
        // stuck at 4096 bytes from the first look, EIdReadTimeout comes 30 s later.
        if (lastQueued < 0 || queued < lastQueued) {
            lastQueued = queued;
            lastProgress = now;
        } else if (timeout_.count() > 0 && now - lastProgress >= timeout_) {
            // The peer took nothing for the whole time-out: out of step, as any time-out.
            close();
            throw EIdReadTimeout(timedOutText(timeout_));
        }
        // Nothing tells when the peer acknowledges: look again soon, less often over time.
        timespec wait{0, static_cast<long>(pause.count()) * 1000000L};
        ::nanosleep(&wait, nullptr);
        // Pauses run 5, 10, 20, 40, then 50 ms each.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool TcpStream::inputArrives(WaitLimit limit) {
    if (pendingInput()) return true;
    // Unlike waitForSocket, a limit of zero here means no waiting at all, not waiting forever.
    if (limit.count() <= 0) return false;
    try {
        waitForSocket(socket_.get(), false, limit, deadline_);
    } catch (const EIdReadTimeout&) {
        // Only a time-out means no input; an interruption or a socket error still passes on.
        return false;
    }
    return true;
}

bool TcpStream::pendingInput() const {
    char byte = 0;
    const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // got 0 (the peer closed) and errors other than would-block count as input, so the next read
    // reports them.
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Endpoint TcpStream::localEndpoint() const { return queriedEndpoint(socket_.get(), ::getsockname); }

Endpoint TcpStream::peerEndpoint() const {
    // Asked once and kept in the mutable peer_.
    if (!peer_) peer_ = queriedEndpoint(socket_.get(), ::getpeername);
    return *peer_;
}

TcpListener TcpListener::listenOn(const std::string& address, int backlog) {
    // storage is zeroed, so the port is 0 and the system picks one.
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // The IPv4 form is tried first; a host name matches neither, gives EADDRNOTAVAIL and is never
    // resolved.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        family = AF_INET6;
        length = sizeof *v6;
    } else {
        throwSocketError(EADDRNOTAVAIL);
    }
    TcpListener listener;
    listener.socket_ = SocketHandle(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.socket_.valid()) throwSocketError(errno);
    if (::bind(listener.socket_.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) throwSocketError(errno);
    if (::listen(listener.socket_.get(), backlog) != 0) throwSocketError(errno);
    return listener;
}

Endpoint TcpListener::endpoint() const { return queriedEndpoint(socket_.get(), ::getsockname); }

std::unique_ptr<ByteStream> TcpListener::accept(WaitLimit limit) {
    return std::make_unique<TcpStream>(acceptStream(limit));
}

TcpStream TcpListener::acceptStream(WaitLimit limit) {
    for (;;) {
        // The listening socket itself blocks: with no limit accept4 waits until a connection
        // comes, with one the poll times out first.
        if (limit.count() > 0) waitForSocket(socket_.get(), false, limit);
        int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // The constructor makes the accepted socket non-blocking, and limit becomes its
            // time-out.
            TcpStream stream{SocketHandle(fd)};
            stream.setTimeout(limit);
            return stream;
        }
        if (errno == EINTR) continue;
        throwSocketError(errno);
    }
}

std::unique_ptr<ByteStream> TcpConnector::connect(const std::string& host, uint16_t port, WaitLimit limit) {
    return std::make_unique<TcpStream>(TcpStream::connect(host, port, limit));
}

std::unique_ptr<StreamListener> TcpConnector::listen(const std::string& localAddress) {
    return std::make_unique<TcpListener>(TcpListener::listenOn(localAddress, 1));
}

Connector& tcpConnector() {
    // One connector for the whole process, made on first use.
    static TcpConnector connector;
    return connector;
}
