#include "platform/net/socket_wait.h"

#include "platform/net/errors.h"
#include "platform/system/interruption.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;

// The earliest of the limits a wait has, and the text that tells it passed.
struct WaitEnd {
    std::optional<Clock::time_point> at;
    std::string text;

    void narrow(Clock::time_point candidate, const std::string& candidateText) {
        if (at && *at <= candidate) return;
        at = candidate;
        text = candidateText;
    }
};

}  // namespace

std::string timedOutText(WaitLimit limit) {
    const long long seconds = std::max<long long>(1, (limit.count() + 999) / 1000);
    return "Connection timed out after " + std::to_string(seconds) + " s";
}

std::optional<WaitDeadline> deadlineIn(WaitLimit limit) {
    if (limit.count() <= 0) return std::nullopt;
    return WaitDeadline{Clock::now() + limit, limit};
}

void waitForSocket(int fd, bool forWrite, WaitLimit limit, const std::optional<WaitDeadline>& deadline) {
    WaitEnd end;
    if (limit.count() > 0) end.narrow(Clock::now() + limit, timedOutText(limit));
    if (deadline) end.narrow(deadline->at, timedOutText(deadline->granted));
    // A signal interrupts the poll of the thread it reaches only: waits on
    // other threads (further connections) look at the note at least this often.
    constexpr long long sliceMs = 250;
    for (;;) {
        throwIfInterrupted();
        if (const auto graceEnd = interruptionDeadline()) {
            const auto grace = std::chrono::duration_cast<std::chrono::seconds>(interruptionGrace).count();
            end.narrow(*graceEnd, "Connection given up " + std::to_string(grace) + " s after the interruption");
        }
        long long waitMs = sliceMs;
        if (end.at) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end.at - Clock::now());
            if (left.count() <= 0) throw EIdReadTimeout(end.text);
            waitMs = std::clamp<long long>(left.count(), 1, sliceMs);
        }
        pollfd entry{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(waitMs));
        // An error or hang-up is "ready" too: the read or write that follows reports it.
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) throwSocketErrorNumber(errno);
    }
}
