// Plain TCP connections: the stream, the listener and the connector the
// clients use unless they are given another.
#pragma once

#include "platform/net/byte_stream.h"

#include <cstddef>
#include <cstdint>
#include <optional>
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
    // Takes a connected socket; every wait on it goes through poll.
    explicit TcpStream(SocketHandle socket);
    TcpStream(TcpStream&&) noexcept = default;
    TcpStream& operator=(TcpStream&&) noexcept = default;

    // Resolves host and connects, as Connector::connect says; the stream
    // takes limit as its time-out.
    static TcpStream connect(const std::string& host, uint16_t port, WaitLimit limit = WaitLimit{0});

    // TCP keepalive probes on this connection.
    void setKeepAlive() override;


    bool isOpen() const override { return socket_.valid(); }
    void close() override;
    using ByteStream::writeAll;
    void writeAll(const char* data, size_t size) override;
    Endpoint localEndpoint() const override;
    Endpoint peerEndpoint() const override;
    // Until the system's send queue of the socket is empty; the time-out
    // counts from the last time it shrank.
    void drain() override;

protected:
    size_t receive(char* buffer, size_t size) override;
    bool pendingInput() const override;
    bool inputArrives(WaitLimit limit) override;

    // Takes a connected socket after construction (a stream over another
    // kind of socket, made by a subclass).
    void adopt(SocketHandle socket);

private:
    void waitOrClose(bool forWrite);

    SocketHandle socket_;
    // The peer never changes: asked once (every data connection needs it).
    mutable std::optional<Endpoint> peer_;
};

// A listening socket for one incoming connection (active FTP data).
class TcpListener : public StreamListener {
public:
    // Listens on the given local address (IPv4 or IPv6), on a port the system picks.
    static TcpListener listenOn(const std::string& address, int backlog = 1);
    Endpoint endpoint() const override;
    std::unique_ptr<ByteStream> accept(WaitLimit limit) override;
    TcpStream acceptStream(WaitLimit limit = WaitLimit{0});

private:
    SocketHandle socket_;
};

// Plain TCP for the clients.
class TcpConnector : public Connector {
public:
    std::unique_ptr<ByteStream> connect(const std::string& host, uint16_t port, WaitLimit limit) override;
    std::unique_ptr<StreamListener> listen(const std::string& localAddress) override;
};

// The failure for errno-style error number err.
[[noreturn]] void throwSocketError(int err);
