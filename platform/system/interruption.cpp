#include "platform/system/interruption.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

namespace {

std::atomic<int> noted{0};
std::atomic<long long> notedAtNs{0};  // the steady clock's reading at the first signal
std::atomic<bool> settled{false};
std::atomic<int> graceScopes{0};

long long steadyNowNs() {
    // clock_gettime may be called from a signal handler; the steady clock reads the same clock.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

extern "C" void onInterrupt(int signal) {
    // The moment first, so whoever sees the signal sees its moment too; a
    // second signal ends the process anyway.
    notedAtNs.store(steadyNowNs());
    int expected = 0;
    if (!noted.compare_exchange_strong(expected, signal)) _exit(128 + signal);
}

}  // namespace

void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a blocked wait returns EINTR and looks at the note
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    struct sigaction hangUp {};
    // Started under nohup, the run is meant to outlive its terminal.
    if (::sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler == SIG_IGN) return;
    ::sigaction(SIGHUP, &action, nullptr);
}

int interruptSignal() { return noted.load(); }

void throwIfInterrupted() {
    const int signal = noted.load();
    if (signal != 0 && !settled.load() && graceScopes.load() == 0) throw ERunInterrupted(signal);
}

void settleInterruption() { settled.store(true); }

std::optional<std::chrono::steady_clock::time_point> interruptionDeadline() {
    if (noted.load() == 0) return std::nullopt;
    const auto since = std::chrono::nanoseconds(notedAtNs.load());
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(since)) +
           interruptionGrace;
}

void noteInterruption(int signal) { onInterrupt(signal); }

void resetInterruption() {
    noted.store(0);
    notedAtNs.store(0);
    settled.store(false);
}

GraceAfterInterruption::GraceAfterInterruption() { ++graceScopes; }

GraceAfterInterruption::~GraceAfterInterruption() { --graceScopes; }

void pauseUnlessInterrupted(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (;;) {
        throwIfInterrupted();
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        // A signal cuts the sleep short on the thread it reaches; other
        // threads look at the note at least every quarter second.
        const auto ms = std::min<long long>(250, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
}
