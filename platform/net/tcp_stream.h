// Plain TCP connections: the stream, the listener and the connector the
// clients use unless they are given another.
#pragma once

#include "platform/net/byte_stream.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Owns one socket descriptor.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(int fd) : fd_(fd) {}
    SocketHandle(SocketHandle&& other) noexcept : fd_(other.release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept;
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

class TcpStream : public ByteStream {
public:
    TcpStream() = default;
    explicit TcpStream(SocketHandle socket) : socket_(std::move(socket)) {}
    TcpStream(TcpStream&&) noexcept = default;
    TcpStream& operator=(TcpStream&&) noexcept = default;

    // Resolves host (a name or a dotted address) and connects. Raises
    // EIdSocketError when the name does not resolve or the connection fails.
    static TcpStream connect(const std::string& host, uint16_t port);

    bool isOpen() const override { return socket_.valid(); }
    void close() override;
    using ByteStream::writeAll;
    void writeAll(const char* data, size_t size) override;
    Endpoint localEndpoint() const override;
    Endpoint peerEndpoint() const override;

protected:
    size_t receive(char* buffer, size_t size) override;

private:
    SocketHandle socket_;
};

// A listening socket for one incoming connection (active FTP data).
class TcpListener : public StreamListener {
public:
    // Listens on the given local IPv4 address, on a port the system picks.
    static TcpListener listenOn(const std::string& address, int backlog = 1);
    Endpoint endpoint() const override;
    std::unique_ptr<ByteStream> accept() override;
    TcpStream acceptStream();

private:
    SocketHandle socket_;
};

// Plain TCP for the clients.
class TcpConnector : public Connector {
public:
    std::unique_ptr<ByteStream> connect(const std::string& host, uint16_t port) override;
    std::unique_ptr<StreamListener> listen(const std::string& localAddress) override;
};

// The failure for errno-style error number err.
[[noreturn]] void throwSocketError(int err);
