#include "platform/ui/console_front_end.h"

#include "platform/system/journal.h"
#include "platform/system/text.h"

#include <unistd.h>

namespace {

// How many line breaks a run of CR and LF makes: a CR LF is one.
size_t lineBreaksIn(const std::string& run) {
    size_t breaks = 0;
    for (size_t i = 0; i < run.size(); ++i)
        if (!(run[i] == '\r' && i + 1 < run.size() && run[i + 1] == '\n')) ++breaks;
    return breaks;
}

// Each line as the console shows it: one line (a reason that spans lines
// reads on one, and a name can neither steer the terminal nor break the
// line), with the line breaks before and after it kept as the blank lines
// they make ("\nDirectory: ./sub\n" stands apart).
std::string consoleLine(const std::string& text) {
    const size_t first = text.find_first_not_of("\r\n");
    if (first == std::string::npos) return std::string(lineBreaksIn(text), '\n');
    const size_t end = text.find_last_not_of("\r\n") + 1;
    return std::string(lineBreaksIn(text.substr(0, first)), '\n') + printableLine(text) +
           std::string(lineBreaksIn(text.substr(end)), '\n');
}

}  // namespace

ConsoleFrontEnd::ConsoleFrontEnd(std::FILE* out, std::FILE* err)
    : out_(out), err_(err), outJournal_(isJournalStream(out)), errJournal_(isJournalStream(err)) {}

ConsoleFrontEnd::~ConsoleFrontEnd() {
    {
        std::lock_guard<std::mutex> lock(flushMutex_);
        stopFlusher_ = true;
    }
    flushWake_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    eraseStatus();
    std::fflush(out_);
}

void ConsoleFrontEnd::flushLater() {
    std::lock_guard<std::mutex> lock(flushMutex_);
    flushPending_ = true;
    if (flusher_.joinable()) return;
    flusher_ = std::thread([this] {
        std::unique_lock<std::mutex> waiting(flushMutex_);
        while (!stopFlusher_) {
            flushWake_.wait_for(waiting, std::chrono::milliseconds(100));
            if (!flushPending_) continue;
            flushPending_ = false;
            waiting.unlock();
            std::fflush(out_);
            waiting.lock();
        }
    });
}

void ConsoleFrontEnd::figuresChanged(const RunFigures& figures) {
    if (!statusLine_) return;
    const auto now = std::chrono::steady_clock::now();
    figures_ = figures;
    if (now - lastDrawn_ >= std::chrono::milliseconds(200)) drawStatus();
}

void ConsoleFrontEnd::drawStatus() {
    lastDrawn_ = std::chrono::steady_clock::now();
    const std::string text = "\r\033[K" + statusText(figures_, lastDrawn_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    statusShown_ = true;
}

void ConsoleFrontEnd::eraseStatus() {
    if (!statusShown_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    statusShown_ = false;
}

void ConsoleFrontEnd::writeLine(const std::string& text, JournalPriority priority) {
    eraseStatus();
    std::string shown = consoleLine(text);
    if (outJournal_) shown = withJournalPriority(shown, priority);
    std::fwrite(shown.data(), 1, shown.size(), out_);
    std::fputc('\n', out_);
    if (terminal_ < 0) terminal_ = ::isatty(::fileno(out_)) ? 1 : 0;
    if (terminal_ == 1)
        std::fflush(out_);
    else
        flushLater();
}

void ConsoleFrontEnd::progressLine(const std::string& text) {
    if (!quiet_) writeLine(text, JournalPriority::Info);
}

void ConsoleFrontEnd::reportLine(const std::string& text) {
    if (quiet_) writeLine(text, JournalPriority::Info);
}

void ConsoleFrontEnd::criticalLine(const std::string& text) {
    if (quiet_) writeLine(text, JournalPriority::Error);
}

void ConsoleFrontEnd::writeError(const std::string& text, JournalPriority priority) {
    eraseStatus();
    std::fflush(out_);  // what went before stays before
    const std::string shown = consoleLine(text);
    std::fprintf(err_, "%s\n", errJournal_ ? withJournalPriority(shown, priority).c_str() : shown.c_str());
    std::fflush(err_);
}

// On the console a box is a line on standard error; its message is why no
// run could start.
void ConsoleFrontEnd::messageBox(const std::string& text, const std::string& caption) {
    writeError(caption + ": " + text, JournalPriority::Error);
}

void ConsoleFrontEnd::warning(const std::string& text) { writeError(text, JournalPriority::Warning); }

void ConsoleFrontEnd::errorBox(const std::string& message, const std::string& title) {
    writeError(title + ": " + message, JournalPriority::Error);
}

int ConsoleFrontEnd::runLoop(TApplication& application) {
    for (;;) {
        TTimer* timer = application.nextTimer();
        // No timer left means no run can start: a window would wait to be
        // closed, which nobody does here.
        if (timer == nullptr) return 1;
        application.dispatchTimer(*timer);
    }
}
