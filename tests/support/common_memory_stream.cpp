/*
 * Joins two in-process byte streams as if they were connected by TCP, for tests that script a
 * peer. makeMemoryStreamPair builds two MemoryStream ends over one PairState. A write appends to
 * the partner's lane, cut into random pieces no larger than maxChunk by a generator seeded per
 * lane, so a given seed repeats the same cuts. A read waits on the shared condition variable for
 * bytes or a closed end. MemoryConnector opens a pair for each connect or listener accept, returns
 * the client end and queues the server end for takePeer, while PeerThread runs a peer script and
 * turns its exceptions into test failures.
 */
#include "tests/support/common_memory_stream.h"

#include "platform/net/errors.h"
#include "platform/net/tcp_stream.h"  // throwSocketError: the texts TCP gives

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>

namespace {

// The bytes on their way to one end, in the pieces they were cut into.
struct Lane {
    std::deque<std::string> pieces;
    size_t frontRead = 0;  // bytes of the front piece read already
    // Draws the piece sizes for this lane; makeMemoryStreamPair seeds it.
    std::mt19937 cutter;
};

// What the two ends of a pair share; every field under mutex.
struct PairState {
    std::mutex mutex;
    std::condition_variable changed;
    std::array<Lane, 2> lanes;  // lanes[i] holds what end i has still to read
    std::array<bool, 2> open{true, true};
    // Zero keeps each write as one piece and lets one read take several pieces.
    size_t maxChunk = 0;
    // How long a read waits when the stream has no earlier limit of its own; past it the read
    // fails as a socket time-out.
    std::chrono::milliseconds readTimeout{};
};

void append(Lane& lane, const char* data, size_t size, size_t maxChunk) {
    if (maxChunk == 0) {
        lane.pieces.emplace_back(data, size);
        return;
    }
    // With maxChunk 3, seven bytes might become pieces of 2, 3, 1 and 1; the min below keeps the
    // last piece within what is left.
    std::uniform_int_distribution<size_t> pieceSize(1, maxChunk);
    while (size > 0) {
        const size_t n = std::min(size, pieceSize(lane.cutter));
        lane.pieces.emplace_back(data, n);
        data += n;
        size -= n;
    }
}

class MemoryStream : public ByteStream {
public:
    MemoryStream(std::shared_ptr<PairState> state, int side, Endpoint local, Endpoint peer)
        : state_(std::move(state)), side_(side), local_(std::move(local)), peer_(std::move(peer)) {}
    // The partner sees the end of the stream, as it would when a socket goes away.
    ~MemoryStream() override { close(); }

    bool isOpen() const override {
        std::lock_guard lock(state_->mutex);
        return state_->open[side_];
    }

    void close() override {
        {
            std::lock_guard lock(state_->mutex);
            // Only this end's incoming bytes are dropped. What it sent stays in the partner's
            // lane, so the partner reads those bytes before it sees the end.
            state_->open[side_] = false;
            Lane& incoming = state_->lanes[side_];
            incoming.pieces.clear();
            incoming.frontRead = 0;
        }
        // Wakes any read or wait of either end that is blocked on the pair.
        state_->changed.notify_all();
        dropBuffered();
    }

    using ByteStream::writeAll;
    void writeAll(const char* data, size_t size) override {
        bool partnerOpen = false;
        {
            std::lock_guard lock(state_->mutex);
            // Writing after this end was closed fails as a gracefully closed connection.
            if (!state_->open[side_]) throw EIdConnClosedGracefully();
            partnerOpen = state_->open[partner()];
            // An empty piece would read as the end of the stream.
            if (partnerOpen && size > 0) append(state_->lanes[partner()], data, size, state_->maxChunk);
        }
        // close takes the mutex itself, so it runs only after the lock above has been released.
        if (!partnerOpen) {
            // What a socket whose peer has gone reports; TcpStream closes itself too.
            close();
            throwSocketError(EPIPE);
        }
        state_->changed.notify_all();
    }

    Endpoint localEndpoint() const override { return local_; }
    Endpoint peerEndpoint() const override { return peer_; }

protected:
    // Waits as a socket's poll does: for bytes, or either end closed.
    bool inputArrives(WaitLimit limit) override {
        std::unique_lock lock(state_->mutex);
        const Lane& incoming = state_->lanes[side_];
        // A closed end counts as input, so the caller goes on to read and meets the end of the
        // stream.
        return state_->changed.wait_for(lock, limit, [&] {
            return !incoming.pieces.empty() || !state_->open[side_] || !state_->open[partner()];
        });
    }

    size_t receive(char* buffer, size_t size) override {
        using Clock = std::chrono::steady_clock;
        // The stream's own time-out and deadline, as a socket's wait honours them.
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> ownEnd;
        std::string ownText;
        if (timeout_.count() > 0) {
            ownEnd = now + timeout_;
            ownText = timedOutText(timeout_);
        }
        // The earlier of the two limits wins. With a 5 s time-out and a deadline 2 s away, the
        // deadline and its text are used.
        if (deadline_ && (!ownEnd || deadline_->at < *ownEnd)) {
            ownEnd = deadline_->at;
            ownText = timedOutText(deadline_->granted);
        }
        const Clock::time_point patienceEnd = now + state_->readTimeout;
        // On a tie the stream's own limit counts as reached first, so the caller gets a read
        // time-out rather than a socket error.
        const bool ownLimitFirst = ownEnd && *ownEnd <= patienceEnd;
        std::unique_lock lock(state_->mutex);
        Lane& incoming = state_->lanes[side_];
        const bool ready = state_->changed.wait_until(lock, ownLimitFirst ? *ownEnd : patienceEnd, [&] {
            return !incoming.pieces.empty() || !state_->open[side_] || !state_->open[partner()];
        });
        if (!ready) {
            lock.unlock();
            // The stream is closed before either failure is thrown.
            close();
            if (ownLimitFirst) throw EIdReadTimeout(ownText);
            // A script waiting for the wrong thing fails the test instead of hanging it.
            throwSocketError(ETIMEDOUT);
        }
        // When the wait ended only because an end closed and the lane is empty, got stays 0, which
        // callers read as the end of the stream.
        size_t got = 0;
        while (got < size && !incoming.pieces.empty()) {
            const std::string& front = incoming.pieces.front();
            // With a 10-byte front piece of which 4 bytes are read and a 100-byte buffer, n is 6
            // and the piece is then popped.
            const size_t n = std::min(size - got, front.size() - incoming.frontRead);
            std::memcpy(buffer + got, front.data() + incoming.frontRead, n);
            got += n;
            incoming.frontRead += n;
            if (incoming.frontRead == front.size()) {
                incoming.pieces.pop_front();
                incoming.frontRead = 0;
            }
            // One piece per read, so the reader really meets every cut.
            if (state_->maxChunk > 0) break;
        }
        return got;
    }

private:
    // Sides are 0 and 1, so the partner of one is the other.
    int partner() const { return 1 - side_; }

    std::shared_ptr<PairState> state_;
    int side_;
    Endpoint local_;
    Endpoint peer_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> makeMemoryStreamPair(
    const Endpoint& firstLocal, const Endpoint& secondLocal, const MemoryStreamOptions& options) {
    auto state = std::make_shared<PairState>();
    state->maxChunk = options.maxChunk;
    state->readTimeout = options.readTimeout;
    for (uint32_t lane = 0; lane < 2; ++lane) {
        // Seeding with the options' seed and the lane number makes the two directions cut
        // differently, yet the same way in every run.
        std::seed_seq seed{options.seed, lane};
        state->lanes[lane].cutter.seed(seed);
    }
    // End 0 belongs to the first endpoint, and each end's peer is the other end's local endpoint.
    return {std::make_unique<MemoryStream>(state, 0, firstLocal, secondLocal),
            std::make_unique<MemoryStream>(state, 1, secondLocal, firstLocal)};
}

// Each accept() is a connection the server made to the client's listener.
class MemoryListener : public StreamListener {
public:
    MemoryListener(MemoryConnector& connector, Endpoint endpoint)
        : connector_(connector), endpoint_(std::move(endpoint)) {}
    Endpoint endpoint() const override { return endpoint_; }
    std::unique_ptr<ByteStream> accept(WaitLimit) override {
        // The listener's endpoint becomes the client end returned here. As with connect, the
        // server-side end goes to the queue for takePeer.
        return connector_.openPair(endpoint_, {connector_.serverAddress(), connector_.nextPort()});
    }

private:
    MemoryConnector& connector_;
    Endpoint endpoint_;
};

MemoryConnector::MemoryConnector(MemoryStreamOptions options, std::string serverAddress)
    : options_(options), serverAddress_(std::move(serverAddress)) {}

std::unique_ptr<ByteStream> MemoryConnector::connect(const std::string& host, uint16_t port, WaitLimit) {
    // Only the connector's server address answers; any other host is refused, as a closed port
    // would be.
    if (host != serverAddress_) throwSocketError(ECONNREFUSED);
    return openPair({clientAddress, nextPort()}, {serverAddress_, port});
}

std::unique_ptr<StreamListener> MemoryConnector::listen(const std::string& localAddress) {
    // Like binding a socket to an address this host does not have.
    if (localAddress != clientAddress) throwSocketError(EADDRNOTAVAIL);
    return std::make_unique<MemoryListener>(*this, Endpoint{localAddress, nextPort()});
}

std::unique_ptr<ByteStream> MemoryConnector::takePeer(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Reports the failure in the running test, then throws so the caller stops instead of going on
    // without a stream.
    if (!queued_.wait_for(lock, timeout, [this] { return !peers_.empty(); })) {
        ADD_FAILURE() << "no connection came within " << timeout.count() << " ms";
        throw std::runtime_error("no connection to take");
    }
    std::unique_ptr<ByteStream> peer = std::move(peers_.front());
    peers_.pop_front();
    return peer;
}

std::unique_ptr<ByteStream> MemoryConnector::openPair(const Endpoint& clientEnd, const Endpoint& serverEnd) {
    MemoryStreamOptions options = options_;
    {
        std::lock_guard lock(mutex_);
        // The pair adds the count of pairs made before it to the base seed.
        options.seed += pairsMade_++;  // each connection cut its own way
    }
    auto [client, server] = makeMemoryStreamPair(clientEnd, serverEnd, options);
    {
        std::lock_guard lock(mutex_);
        // The server end is queued before the wake-up, so takePeer's predicate finds it.
        peers_.push_back(std::move(server));
    }
    queued_.notify_all();
    return std::move(client);
}

// Each call hands out the next port under the mutex, so concurrent callers get different ports.
uint16_t MemoryConnector::nextPort() {
    std::lock_guard lock(mutex_);
    return nextPort_++;
}

PeerThread::PeerThread(std::function<void()> script)
    : thread_([script = std::move(script)] {
          // An exception escaping a std::thread would end the whole test process; here it becomes
          // a failure of the running test.
          try {
              script();
          } catch (const std::exception& e) {
              ADD_FAILURE() << "the peer script stopped: " << e.what();
          } catch (...) {
              ADD_FAILURE() << "the peer script stopped with an unknown failure";
          }
      }) {}

void PeerThread::join() {
    // The joinable check lets join be called more than once.
    if (thread_.joinable()) thread_.join();
}

std::string readCrLfLine(ByteStream& stream) {
    std::string line = stream.readLine();
    // A line without the CR is reported and returned as it was read.
    if (line.empty() || line.back() != '\r') {
        ADD_FAILURE() << "a line without CR LF: " << line;
        return line;
    }
    line.pop_back();
    return line;
}

void expectEndOfStream(ByteStream& stream) {
    char byte = 0;
    try {
        // Asks for one byte. Zero back means the end of the stream, a byte means more data came,
        // and an exception such as a time-out is reported instead.
        EXPECT_EQ(stream.readSome(&byte, 1), 0u) << "bytes came after the last expected line";
    } catch (const EIdException& e) {
        ADD_FAILURE() << "instead of the end of the stream: " << e.what();
    }
}
