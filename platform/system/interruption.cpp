#include "platform/system/interruption.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

namespace {

std::atomic<int> noted{0};
std::atomic<bool> settled{false};

extern "C" void onInterrupt(int signal) {
    int expected = 0;
    if (!noted.compare_exchange_strong(expected, signal)) _exit(128 + signal);  // the second signal
}

}  // namespace

void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a blocked wait returns EINTR and looks at the note
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

int interruptSignal() { return noted.load(); }

void throwIfInterrupted() {
    const int signal = noted.load();
    if (signal != 0 && !settled.load()) throw ERunInterrupted(signal);
}

void settleInterruption() { settled.store(true); }

void noteInterruption(int signal) { onInterrupt(signal); }

void resetInterruption() {
    noted.store(0);
    settled.store(false);
}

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
