// In-memory connections for the network client tests: the clients get their
// streams from a MemoryConnector, and a peer thread in the test takes the
// other ends and plays the server. No sockets, so a test can cut the bytes
// into whatever pieces it likes and still run the same way every time.
#pragma once

#include "platform/net/byte_stream.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

class MemoryListener;

// How long a test waits for a byte or a connection that should come before
// it counts as a failure rather than a hang.
inline constexpr std::chrono::milliseconds memoryStreamPatience{10000};

struct MemoryStreamOptions {
    // 0: bytes arrive as written. Else every write is cut into random pieces
    // of 1..maxChunk bytes, and one read returns at most one piece, so a line
    // can reach the reader split at any byte.
    size_t maxChunk = 0;
    uint32_t seed = 1;  // the same seed cuts the same writes the same way
    // A read that waits longer raises EIdSocketError (ETIMEDOUT). A stream's
    // own time-out and deadline (setTimeout, ReplyDeadline) are honoured as a
    // socket's are: EIdReadTimeout, and the end closes.
    std::chrono::milliseconds readTimeout = memoryStreamPatience;
};

// Ways to cut the bytes, for the tables of the client tests: as written,
// one byte at a time, and random pieces under a few seeds.
struct StreamCutting {
    const char* name;  // the test name part
    size_t maxChunk;
    uint32_t seed;
    MemoryStreamOptions options() const { return {maxChunk, seed}; }
};

inline constexpr StreamCutting streamCuttings[] = {
    {"AsWritten", 0, 1},
    {"OneByteAtATime", 1, 1},
    {"UpTo2BytesSeed5", 2, 5},
    {"UpTo7BytesSeed42", 7, 42},
    {"UpTo64BytesSeed2024", 64, 2024},
};

// Test names and failure messages show the name, not the bytes of the row.
inline void PrintTo(const StreamCutting& cutting, std::ostream* out) { *out << cutting.name; }

// Two connected ends: what one writes, the other reads. Closing an end makes
// the other read what was left and then the end of the stream; writing to an
// end whose partner is closed raises EIdSocketError (EPIPE) and closes it.
// firstLocal and secondLocal are the ends' own endpoints; each sees the
// other's as its peer. Each end may be used by a different thread.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> makeMemoryStreamPair(
    const Endpoint& firstLocal, const Endpoint& secondLocal, const MemoryStreamOptions& options = {});

// A network of one server host. connect() to the server's address gives the
// client its end of a new pair; listen() gives a listener whose accept()
// does the same for a connection the server makes (active FTP data). The
// server's ends queue up, in the order the connections were made, for the
// test to take. The client side has the address 127.0.0.1; every end gets a
// port of its own.
class MemoryConnector : public Connector {
public:
    explicit MemoryConnector(MemoryStreamOptions options = {}, std::string serverAddress = "127.0.0.1");
    MemoryConnector(const MemoryConnector&) = delete;
    MemoryConnector& operator=(const MemoryConnector&) = delete;

    // Names are not resolved: any host but the server's address is refused,
    // as a TCP connection to a host without a listener is.
    std::unique_ptr<ByteStream> connect(const std::string& host, uint16_t port, WaitLimit limit) override;
    std::unique_ptr<StreamListener> listen(const std::string& localAddress) override;

    // The server's end of the next connection; its localEndpoint() is the
    // address and port the client asked for. Adds a test failure and raises
    // std::runtime_error when none comes within the time-out.
    std::unique_ptr<ByteStream> takePeer(std::chrono::milliseconds timeout = memoryStreamPatience);

    const std::string& serverAddress() const { return serverAddress_; }
    static constexpr const char* clientAddress = "127.0.0.1";

private:
    friend class MemoryListener;
    // A new pair whose server end is queued; returns the client end.
    std::unique_ptr<ByteStream> openPair(const Endpoint& clientEnd, const Endpoint& serverEnd);
    uint16_t nextPort();

    MemoryStreamOptions options_;
    std::string serverAddress_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::unique_ptr<ByteStream>> peers_;
    uint16_t nextPort_ = 40000;
    uint32_t pairsMade_ = 0;  // gives each pair its own seed
};

// A peer script on a thread of its own. A failure the script raises (a
// closed stream, a time-out) becomes a test failure instead of ending the
// program; the thread is joined at the latest when the object goes away.
class PeerThread {
public:
    explicit PeerThread(std::function<void()> script);
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;
    ~PeerThread() { join(); }
    void join();

private:
    std::thread thread_;
};

// The next line from stream without its CR LF; a test failure when the line
// does not end in CR LF.
std::string readCrLfLine(ByteStream& stream);

// A test failure unless the partner of stream has closed and nothing more arrives.
void expectEndOfStream(ByteStream& stream);
