// A run's interruption by a signal (SIGINT, SIGTERM): the handler only notes
// the signal; every wait of the network layer and every pause between tries
// looks at the note and gives up at once, so the run can end early, report
// and mail what it did.
#pragma once

#include <chrono>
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

// Installs the handlers for SIGINT and SIGTERM: the first signal is noted,
// a second one ends the process at once with status 128 + its number.
void installInterruptHandlers();

// The signal that interrupted the run, or 0.
int interruptSignal();
// Raises ERunInterrupted while an interruption is noted and not yet settled.
void throwIfInterrupted();
// The run has taken note: waits no longer give up (the report can still go
// out), but the signal number stays known.
void settleInterruption();
// Notes an interruption as the handler does (for tests).
void noteInterruption(int signal);
// Clears everything (for tests).
void resetInterruption();

// Sleeps for the given time unless the run is interrupted first (then raises).
void pauseUnlessInterrupted(std::chrono::milliseconds duration);
