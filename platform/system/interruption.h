// A run's interruption by a signal (SIGINT, SIGTERM, SIGHUP): the handler
// only notes the signal and its moment; every wait of the network layer,
// every read and write of a transfer and every pause between tries looks at
// the note and gives up at once, so the run can end early, report and mail
// what it did. What still has to be done after the signal (the report) gets
// interruptionGrace at most: no wait goes on past it.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

// Raised where a wait gives up because the run was interrupted.
class ERunInterrupted : public std::runtime_error {
public:
    explicit ERunInterrupted(int signal)
        : std::runtime_error("Run interrupted by signal " + std::to_string(signal)), signal_(signal) {}
    int signal() const { return signal_; }

private:
    int signal_;
};

// How long after the signal the last steps (the report mail) may still wait.
inline constexpr std::chrono::seconds interruptionGrace{10};

// Installs the handlers for SIGINT, SIGTERM and SIGHUP: the first signal is
// noted, a second one ends the process at once with status 128 + its number.
// A SIGHUP ignored from the start (nohup) stays ignored.
void installInterruptHandlers();

// The signal that interrupted the run, or 0.
int interruptSignal();
// Raises ERunInterrupted while an interruption is noted, not yet settled,
// and no GraceAfterInterruption lives.
void throwIfInterrupted();
// The run has taken note: waits no longer give up at once (the report can
// still go out), but the signal number stays known.
void settleInterruption();
// The moment interruptionGrace after the signal, once one is noted.
std::optional<std::chrono::steady_clock::time_point> interruptionDeadline();
// Notes an interruption as the handler does (for tests).
void noteInterruption(int signal);
// Clears everything (for tests).
void resetInterruption();

// While one lives (the report mail, the run's last step), a signal does not
// make the waits give up at once: they go on, but never past
// interruptionDeadline(), so the report still has its chance.
class GraceAfterInterruption {
public:
    GraceAfterInterruption();
    ~GraceAfterInterruption();
    GraceAfterInterruption(const GraceAfterInterruption&) = delete;
    GraceAfterInterruption& operator=(const GraceAfterInterruption&) = delete;
};

// Sleeps for the given time unless the run is interrupted first (then raises).
void pauseUnlessInterrupted(std::chrono::milliseconds duration);
