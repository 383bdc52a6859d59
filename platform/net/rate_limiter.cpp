#include "platform/net/rate_limiter.h"

#include "platform/system/interruption.h"

#include <algorithm>

namespace {

size_t pieceFor(int64_t rate) {
    // A tenth of a second's worth, within sensible bounds for a socket write.
    return static_cast<size_t>(std::clamp<int64_t>(rate / 10, 1024, 256 * 1024));
}

}  // namespace

RateLimiter::RateLimiter(int64_t bytesPerSecond) : rate_(std::max<int64_t>(1, bytesPerSecond)), piece_(pieceFor(rate_)) {}

void RateLimiter::take(size_t bytes) {
    Clock::time_point start;
    {
        // Each sender books its bytes' slot in turn; the slots of all
        // senders follow each other at the rate.
        const std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        start = std::max(now, nextFree_);
        const auto span = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
        nextFree_ = start + span;
    }
    // The slot's start: bytes are sent then, never sooner.
    const auto wait = start - Clock::now();
    if (wait > Clock::duration::zero())
        pauseUnlessInterrupted(std::chrono::ceil<std::chrono::milliseconds>(wait));
    else
        throwIfInterrupted();
}
