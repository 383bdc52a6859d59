// Waiting on a socket with a deadline: the one place where the network
// layer waits, so no read, write, connect or accept can hang a run.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// A time limit for one wait; zero or less waits forever.
using WaitLimit = std::chrono::milliseconds;

// A moment past which no wait goes on, whatever each wait's own limit: the
// whole time granted to one reply. A wait it cuts short says `granted`.
struct WaitDeadline {
    std::chrono::steady_clock::time_point at;
    WaitLimit granted{0};
};

// The deadline `limit` from now; none for zero or less.
std::optional<WaitDeadline> deadlineIn(WaitLimit limit);

// Waits until fd is readable (forWrite false) or writable (forWrite true).
// Raises EIdReadTimeout "Connection timed out after N s" when limit or the
// deadline passes first, and ERunInterrupted when the run is interrupted by
// a signal; other interrupted waits go on with the time that is left. After
// an interruption that no longer stops waits (the report), no wait goes on
// past interruptionDeadline(): EIdReadTimeout "Connection given up N s after
// the interruption".
void waitForSocket(int fd, bool forWrite, WaitLimit limit, const std::optional<WaitDeadline>& deadline = std::nullopt);

// "Connection timed out after N s", N the limit in whole seconds (at least 1).
std::string timedOutText(WaitLimit limit);
