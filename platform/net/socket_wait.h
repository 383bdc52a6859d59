// Waiting on a socket with a deadline: the one place where the network
// layer waits, so no read, write, connect or accept can hang a run.
#pragma once

#include <chrono>
#include <string>

// A time limit for one wait; zero or less waits forever.
using WaitLimit = std::chrono::milliseconds;

// Waits until fd is readable (forWrite false) or writable (forWrite true).
// Raises EIdReadTimeout "Connection timed out after N s" when limit passes
// first, and ERunInterrupted when the run is interrupted by a signal; other
// interrupted waits go on with the time that is left.
void waitForSocket(int fd, bool forWrite, WaitLimit limit);

// "Connection timed out after N s", N the limit in whole seconds (at least 1).
std::string timedOutText(WaitLimit limit);
