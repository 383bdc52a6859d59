// The rate limit of a run: every upload of every connection takes its bytes
// from one budget, so the run as a whole stays at or below the rate. A
// sender asks before each piece and waits its turn; the wait looks at the
// run's interruption at least every quarter second, and the pieces are small
// enough (a tenth of a second's worth) that a server never sees a long
// silence on a data connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

class RateLimiter {
public:
    // bytesPerSecond > 0.
    explicit RateLimiter(int64_t bytesPerSecond);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // The largest piece a sender should hand over at once.
    size_t pieceSize() const { return piece_; }
    // Waits until bytes may be sent: the bytes of all senders together never
    // run ahead of the rate by more than one piece. Raises ERunInterrupted
    // once the run is interrupted.
    void take(size_t bytes);

    int64_t bytesPerSecond() const { return rate_; }

private:
    using Clock = std::chrono::steady_clock;

    const int64_t rate_;
    const size_t piece_;
    std::mutex mutex_;
    Clock::time_point nextFree_{};  // when the budget has room again
};
