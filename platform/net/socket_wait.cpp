#include "platform/net/socket_wait.h"

#include "platform/net/errors.h"
#include "platform/system/interruption.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

std::string timedOutText(WaitLimit limit) {
    const long long seconds = std::max<long long>(1, (limit.count() + 999) / 1000);
    return "Connection timed out after " + std::to_string(seconds) + " s";
}

void waitForSocket(int fd, bool forWrite, WaitLimit limit) {
    using Clock = std::chrono::steady_clock;
    const bool forever = limit.count() <= 0;
    const Clock::time_point deadline = Clock::now() + limit;
    // A signal interrupts the poll of the thread it reaches only: waits on
    // other threads (further connections) look at the note at least this often.
    constexpr long long sliceMs = 250;
    for (;;) {
        throwIfInterrupted();
        long long waitMs = sliceMs;
        if (!forever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = std::clamp<long long>(left.count(), 0, sliceMs);
        }
        pollfd entry{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(waitMs));
        // An error or hang-up is "ready" too: the read or write that follows reports it.
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) throwSocketErrorNumber(errno);
        if (ready == 0 && !forever && Clock::now() >= deadline) throw EIdReadTimeout(timedOutText(limit));
    }
}
