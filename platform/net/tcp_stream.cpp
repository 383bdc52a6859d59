#include "platform/net/tcp_stream.h"

#include "platform/net/errors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int SocketHandle::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void SocketHandle::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void throwSocketError(int err) {
    throw EIdSocketError(err, std::strerror(err));
}

namespace {

Endpoint endpointOf(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return Endpoint{text, ntohs(addr.sin_port)};
}

}  // namespace

TcpStream TcpStream::connect(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        // Name resolution has its own error space; its numbers are kept apart
        // from the system's error numbers.
        if (rc == EAI_SYSTEM) throwSocketError(errno);
        if (rc == EAI_NONAME || rc == EAI_NODATA) throw EIdSocketError(11001, "Host not found.");
        if (rc == EAI_AGAIN) throw EIdSocketError(11002, "Host not found, or the name server did not answer.");
        throw EIdSocketError(11003, ::gai_strerror(rc));
    }
    int lastError = ECONNREFUSED;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        SocketHandle socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!socket.valid()) {
            lastError = errno;
            continue;
        }
        int rcConnect;
        do {
            rcConnect = ::connect(socket.get(), ai->ai_addr, ai->ai_addrlen);
        } while (rcConnect != 0 && errno == EINTR);
        if (rcConnect == 0) {
            ::freeaddrinfo(found);
            int one = 1;
            ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return TcpStream(std::move(socket));
        }
        lastError = errno;
    }
    ::freeaddrinfo(found);
    throwSocketError(lastError);
}

void TcpStream::close() {
    socket_.reset();
    dropBuffered();
}

void TcpStream::writeAll(const char* data, size_t size) {
    if (!isOpen()) throw EIdConnClosedGracefully();
    while (size > 0) {
        ssize_t sent = ::send(socket_.get(), data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close();
            throwSocketError(err);
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
}

size_t TcpStream::receive(char* buffer, size_t size) {
    for (;;) {
        ssize_t got = ::recv(socket_.get(), buffer, size, 0);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        int err = errno;
        close();
        throwSocketError(err);
    }
}

Endpoint TcpStream::localEndpoint() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throwSocketError(errno);
    return endpointOf(addr);
}

Endpoint TcpStream::peerEndpoint() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throwSocketError(errno);
    return endpointOf(addr);
}

TcpListener TcpListener::listenOn(const std::string& address, int backlog) {
    TcpListener listener;
    listener.socket_ = SocketHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.socket_.valid()) throwSocketError(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throwSocketError(EADDRNOTAVAIL);
    if (::bind(listener.socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throwSocketError(errno);
    if (::listen(listener.socket_.get(), backlog) != 0) throwSocketError(errno);
    return listener;
}

Endpoint TcpListener::endpoint() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throwSocketError(errno);
    return endpointOf(addr);
}

std::unique_ptr<ByteStream> TcpListener::accept() { return std::make_unique<TcpStream>(acceptStream()); }

TcpStream TcpListener::acceptStream() {
    for (;;) {
        int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return TcpStream(SocketHandle(fd));
        if (errno == EINTR) continue;
        throwSocketError(errno);
    }
}

std::unique_ptr<ByteStream> TcpConnector::connect(const std::string& host, uint16_t port) {
    return std::make_unique<TcpStream>(TcpStream::connect(host, port));
}

std::unique_ptr<StreamListener> TcpConnector::listen(const std::string& localAddress) {
    return std::make_unique<TcpListener>(TcpListener::listenOn(localAddress, 1));
}

Connector& tcpConnector() {
    static TcpConnector connector;
    return connector;
}
