// The stream seam: the FTP and SMTP clients read and write bytes through a
// ByteStream and get their connections from a Connector they are given. Plain
// TCP is one implementation; a TLS layer, deadlines or an in-memory pair for
// tests are others, and the protocol code does not change for them.
#pragma once

#include "platform/net/socket_wait.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// An address and port, numbers in host order.
struct Endpoint {
    std::string address;  // numeric address text
    uint16_t port = 0;
};

class ByteStream {
public:
    ByteStream() = default;
    ByteStream(ByteStream&&) noexcept = default;
    ByteStream& operator=(ByteStream&&) noexcept = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    virtual ~ByteStream() = default;

    virtual bool isOpen() const = 0;
    // Ends the connection; bytes still buffered are dropped.
    virtual void close() = 0;

    // Writes every byte or raises EIdSocketError (and closes the stream);
    // EIdConnClosedGracefully when the stream is closed already.
    virtual void writeAll(const char* data, size_t size) = 0;
    void writeAll(const std::string& text) { writeAll(text.data(), text.size()); }

    // Reads up to size bytes, those already buffered first; 0 at the end of
    // the stream. Raises EIdSocketError on a broken connection, and
    // ERunInterrupted once the run is interrupted: a peer that keeps sending
    // never lets a read wait, so the read itself looks at the note.
    size_t readSome(char* buffer, size_t size);

    // Waits until the bytes written have left: the peer has acknowledged
    // them. Raises EIdReadTimeout when none leaves within the time-out. A
    // stream that cannot tell returns at once.
    virtual void drain() {}

    // Whether bytes (or the end of the stream) are there or arrive within
    // limit, without reading them. Never raises a time-out.
    bool inputWithin(WaitLimit limit);

    // Reads one line up to LF, without the LF. Bytes of a line beyond
    // maxLineLength are dropped, so a hostile peer cannot make the line grow
    // without bound. Raises EIdConnClosedGracefully at the end of the stream
    // (and closes the stream) and EIdSocketError on a broken connection.
    std::string readLine();

    virtual Endpoint localEndpoint() const = 0;
    virtual Endpoint peerEndpoint() const = 0;

    // TCP keepalive probes, where the stream has a socket of its own.
    virtual void setKeepAlive() {}

    // Whether the peer spoke or closed the connection while nothing was asked
    // of it, seen without waiting: such a connection is over or out of step.
    bool unasked() const { return !isOpen() || bufferPos_ < buffer_.size() || pendingInput(); }

    // How long one read or write may wait for the peer to make progress;
    // zero or less waits forever. Past it the operation raises EIdReadTimeout.
    virtual void setTimeout(WaitLimit limit) { timeout_ = limit; }
    WaitLimit timeout() const { return timeout_; }
    // A moment no read or write goes on past, whatever the time-out (the
    // whole of one reply); none when empty.
    virtual void setDeadline(const std::optional<WaitDeadline>& deadline) { deadline_ = deadline; }
    const std::optional<WaitDeadline>& deadline() const { return deadline_; }

    static constexpr size_t maxLineLength = 64 * 1024;

protected:
    // Reads up to size bytes from the connection itself; 0 at its end.
    virtual size_t receive(char* buffer, size_t size) = 0;
    // Bytes or the end of the stream wait on the connection itself.
    virtual bool pendingInput() const { return false; }
    // The same, waiting at most limit for them.
    virtual bool inputArrives(WaitLimit) { return pendingInput(); }
    // Implementations call this from close().
    void dropBuffered();

    WaitLimit timeout_{0};
    std::optional<WaitDeadline> deadline_;

private:
    bool fillBuffer();

    std::string buffer_;
    size_t bufferPos_ = 0;
};

// One reply within limit as a whole, however the peer spreads its bytes:
// bounds every wait of the stream from now until it goes (an earlier
// deadline stays). Zero or less adds no bound.
class ReplyDeadline {
public:
    ReplyDeadline(ByteStream& stream, WaitLimit limit);
    // The same for a deadline reckoned before (none: no bound).
    ReplyDeadline(ByteStream& stream, const std::optional<WaitDeadline>& bound);
    ~ReplyDeadline() { stream_.setDeadline(previous_); }
    ReplyDeadline(const ReplyDeadline&) = delete;
    ReplyDeadline& operator=(const ReplyDeadline&) = delete;

private:
    ByteStream& stream_;
    std::optional<WaitDeadline> previous_;
};

// A listening socket for one incoming connection (active FTP data).
class StreamListener {
public:
    virtual ~StreamListener() = default;
    virtual Endpoint endpoint() const = 0;
    // Waits at most limit (zero or less: forever) for the connection.
    virtual std::unique_ptr<ByteStream> accept(WaitLimit limit) = 0;
};

// Where the clients get their connections.
class Connector {
public:
    virtual ~Connector() = default;
    // Resolves host (a name or a numeric address, IPv4 or IPv6) and connects
    // to each address it has in turn until one answers, each try within limit
    // (zero or less: no limit). Raises EIdSocketError when the name does not
    // resolve or no address connects, EIdReadTimeout when the last try timed out.
    virtual std::unique_ptr<ByteStream> connect(const std::string& host, uint16_t port, WaitLimit limit) = 0;
    // Listens on the given local address, on a port the system picks.
    virtual std::unique_ptr<StreamListener> listen(const std::string& localAddress) = 0;
};

// The connector of plain TCP connections, shared by every client that is
// given no other.
Connector& tcpConnector();

// The port of a client's settings, checked: 1 to 65535, else EIdException
// "Invalid port number: N".
uint16_t checkedPort(int port);
