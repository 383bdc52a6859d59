/*
 * TApplication sets itself as the global Application and holds timers and forms. Its Run hands
 * control to the front end's loop, which picks timers through nextTimer and fires them through
 * dispatchTimer. TMemo turns log lines and upload counts into front-end calls through that global,
 * so it reports only while an application exists.
 */
#include "platform/ui/forms.h"

#include <algorithm>
#include <exception>

TApplication* Application = nullptr;

TTimer::TTimer(int intervalMs) : interval_(intervalMs), armedAt_(Clock::now()) {}

void TTimer::setEnabled(bool enabled) {
    // Re-arms only on a change from off to on, so enabling a timer that is already running does
    // not push its next tick back.
    if (enabled && !enabled_) armedAt_ = Clock::now();
    enabled_ = enabled;
}

void TMemo::Add(const std::string& text) {
    ++count_;
    if (Application != nullptr) Application->frontEnd().progressLine(text);
}

void TMemo::fileFound() {
    ++figures_.filesFound;
    figuresChanged();
}

void TMemo::fileSettled() {
    ++figures_.filesSettled;
    figuresChanged();
}

void TMemo::uploadDecided(int64_t bytes) {
    figures_.bytesToUpload += bytes;
    figuresChanged();
}

void TMemo::bytesUploaded(int64_t bytes) {
    // A zero time_point means no byte has been sent yet; the first positive count records when the
    // upload started.
    if (bytes > 0 && figures_.uploadStarted == std::chrono::steady_clock::time_point{})
        figures_.uploadStarted = std::chrono::steady_clock::now();
    figures_.bytesUploaded += bytes;
    figuresChanged();
}

void TMemo::figuresChanged() {
    if (Application != nullptr) Application->frontEnd().figuresChanged(figures_);
}

TApplication::TApplication(FrontEnd& frontEnd, std::string title) : frontEnd_(frontEnd), title_(std::move(title)) {
    Application = this;
}

TApplication::~TApplication() {
    releaseForms();
    // Cleared only while it still points to this instance, so destroying an older application does
    // not unset a newer one.
    if (Application == this) Application = nullptr;
}

int TApplication::Run() { return frontEnd_.runLoop(*this); }

void TApplication::addTimer(TTimer* timer) { timers_.push_back(timer); }

void TApplication::removeTimer(TTimer* timer) { timers_.erase(std::remove(timers_.begin(), timers_.end(), timer), timers_.end()); }

TTimer* TApplication::nextTimer() const {
    TTimer* next = nullptr;
    for (TTimer* t : timers_) {
        // Skips disabled timers and timers without a handler. Among the rest, the one due soonest
        // wins, and the first one listed wins a tie.
        if (t->Enabled() && t->OnTimer && (next == nullptr || t->due() < next->due())) next = t;
    }
    return next;
}

void TApplication::dispatchTimer(TTimer& timer) {
    try {
        timer.OnTimer();
    } catch (const ProcessExit&) {
        throw;
    } catch (const std::exception& e) {
        ShowException(e.what());
    }
}

void TApplication::Halt(int status) { throw ProcessExit{status}; }

void TApplication::ShowException(const std::string& message) {
    frontEnd_.errorBox(message, title_);
    if (!frontEnd_.waitsForUser()) Halt(1);
}

void TApplication::releaseForms() {
    // Forms are released from the back of the list forward, and each one is taken off the list
    // before its FormDestroy runs.
    while (!forms_.empty()) {
        Entry entry = std::move(forms_.back());
        forms_.pop_back();
        entry.form->FormDestroy();
        entry.clearReference();
        entry.form.reset();
    }
}
