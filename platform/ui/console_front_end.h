// The console front end: progress lines on standard output, boxes on
// standard error. Under a scheduler nobody closes a window, so where the
// window would wait for a person the process ends with status 1.
//
// Each text is one line there: a line break inside it becomes a blank (a
// reason such as a socket error's spans two), other control characters are
// shown as \xHH; line breaks before and after it stay, as blank lines.
//
// A stream that is the journal (JOURNAL_STREAM names its device and inode)
// gets each line's syslog priority before it: <3> for a critical line and
// for the failure that ends the run, <4> for a warning, <6> for the rest, so
// that journalctl -p err shows the failures alone.
#pragma once

#include "platform/system/journal.h"
#include "platform/ui/forms.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <mutex>
#include <thread>

class ConsoleFrontEnd : public FrontEnd {
public:
    explicit ConsoleFrontEnd(std::FILE* out = stdout, std::FILE* err = stderr);

    // Erases the status line, if one is shown.
    ~ConsoleFrontEnd() override;

    // Only the report's lines (the summary and critical errors) on standard
    // output, instead of every progress line.
    void setQuiet(bool quiet) { quiet_ = quiet; }
    // One status line under the scrolling progress lines, for a terminal:
    // redrawn at most five times a second, erased before every other line
    // and at the end, so what scrolls is exactly the progress lines.
    void setStatusLine(bool on) { statusLine_ = on; }
    void figuresChanged(const RunFigures& figures) override;

    void progressLine(const std::string& text) override;
    void reportLine(const std::string& text) override;
    void criticalLine(const std::string& text) override;
    void messageBox(const std::string& text, const std::string& caption) override;
    // On standard error, where a scheduler's mail of failures looks.
    void warning(const std::string& text) override;
    void errorBox(const std::string& message, const std::string& title) override;
    bool waitsForUser() const override { return false; }
    // Fires the timers at once: the window's second before the run lets it
    // show; on the console it would only delay a scheduled run.
    int runLoop(TApplication& application) override;

private:
    void writeLine(const std::string& text, JournalPriority priority);
    // The text on standard error, each line with its priority where that is the journal.
    void writeError(const std::string& text, JournalPriority priority);
    void eraseStatus();
    void drawStatus();

    std::FILE* out_;
    std::FILE* err_;
    bool outJournal_ = false;  // standard output is the journal
    bool errJournal_ = false;  // standard error is the journal
    bool quiet_ = false;
    bool statusLine_ = false;
    bool statusShown_ = false;
    RunFigures figures_;
    std::chrono::steady_clock::time_point lastDrawn_{};
    // Into a file or a pipe, lines go out in batches, at the latest a tenth
    // of a second after they were written (a write per line cost a run over
    // thousands of files more than its own work); on a terminal each line at once.
    void flushLater();
    int terminal_ = -1;  // unknown until the first line
    std::thread flusher_;
    std::mutex flushMutex_;
    std::condition_variable flushWake_;
    bool flushPending_ = false;
    bool stopFlusher_ = false;
};
