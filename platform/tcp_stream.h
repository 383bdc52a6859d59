// Blocking TCP connections for the FTP and SMTP clients. The protocol code
// reads and writes only through TcpStream, so that a TLS layer or time-outs
// can later be added here without touching it.
#pragma once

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

// An IPv4 address and port, numbers in host order.
struct Endpoint {
    std::string address;  // dotted IPv4 text
    uint16_t port = 0;
};

class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(SocketHandle socket) : socket_(std::move(socket)) {}

    // Resolves host (a name or a dotted address) and connects. Raises
    // EIdSocketError when the name does not resolve or the connection fails.
    static TcpStream connect(const std::string& host, uint16_t port);

    bool isOpen() const { return socket_.valid(); }
    void close();

    // Writes every byte or raises EIdSocketError (and closes the stream).
    void writeAll(const char* data, size_t size);
    void writeAll(const std::string& text) { writeAll(text.data(), text.size()); }

    // Reads up to size bytes; 0 at the end of the stream.
    size_t readSome(char* buffer, size_t size);

    // Reads one line up to LF, without the LF. Bytes of a line beyond
    // maxLineLength are dropped, so a hostile peer cannot make the line grow
    // without bound. Raises EIdConnClosedGracefully at the end of the stream
    // (and closes the stream) and EIdSocketError on a broken connection.
    std::string readLine();

    Endpoint localEndpoint() const;
    Endpoint peerEndpoint() const;

    static constexpr size_t maxLineLength = 64 * 1024;

private:
    bool fillBuffer();

    SocketHandle socket_;
    std::string buffer_;
    size_t bufferPos_ = 0;
};

// A listening socket for one incoming connection (active FTP data).
class TcpListener {
public:
    // Listens on the given local IPv4 address, on a port the system picks.
    static TcpListener listenOn(const std::string& address, int backlog = 1);
    Endpoint endpoint() const;
    TcpStream accept();

private:
    SocketHandle socket_;
};

// The failure for errno-style error number err.
[[noreturn]] void throwSocketError(int err);
