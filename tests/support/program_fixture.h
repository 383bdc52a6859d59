// Builds the program's forms in a scratch folder, as start-up does, with a
// front end that records what a person would see. Header-only: it needs the
// whole program (orb_core), which the support libraries do not link.
#pragma once

#include "app/Unit1.h"
#include "app/program.h"
#include "common_child_process.h"
#include "platform/system/clock.h"
#include "platform/system/files.h"
#include "platform/ui/forms.h"
#include "platform/system/locale_format.h"
#include "report/LogFileForm.h"
#include "report/Mail.h"
#include "tree/DirectoryList.h"

#include <memory>
#include <optional>
#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// Also notes the thread of every call: the window may be touched by one
// thread only, the one that runs the loop.
class RecordingFrontEnd : public FrontEnd {
public:
    void progressLine(const std::string& text) override {
        noteThread();
        lines.push_back(text);
    }
    void figuresChanged(const RunFigures&) override { noteThread(); }
    void reportLine(const std::string&) override { noteThread(); }
    void messageBox(const std::string& text, const std::string& caption) override {
        noteThread();
        messageBoxes.emplace_back(caption, text);
    }
    void errorBox(const std::string& message, const std::string& title) override {
        noteThread();
        errorBoxes.emplace_back(title, message);
    }
    bool waitsForUser() const override { return waits; }
    // Fires the due timers at once, so no test waits a second.
    int runLoop(TApplication& application) override {
        while (TTimer* timer = application.nextTimer()) application.dispatchTimer(*timer);
        return waits ? 0 : 1;
    }

    // The calls made on another thread than the one that made the front end.
    size_t callsFromOtherThreads() const { return otherThreadCalls_; }

    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> messageBoxes;  // caption, text
    std::vector<std::pair<std::string, std::string>> errorBoxes;    // title, message
    bool waits = false;

private:
    void noteThread() {
        if (std::this_thread::get_id() != thread_) ++otherThreadCalls_;
    }

    const std::thread::id thread_ = std::this_thread::get_id();
    std::atomic<size_t> otherThreadCalls_{0};
};

class ProgramFixture {
public:
    ProgramFixture() : oldCwd_(currentDirectory()) {
        // A fixed locale, whatever the machine's environment says.
        setProcessLocale(LocaleFormats::fromFormats("%m/%d/%Y", "%H:%M:%S"));
        if (::chdir(dir.path().c_str()) != 0) throw std::runtime_error("chdir failed");
    }
    ~ProgramFixture() {
        application.reset();
        Clock::setFixed(std::nullopt);
        if (::chdir(oldCwd_.c_str()) != 0) {
        }
    }
    ProgramFixture(const ProgramFixture&) = delete;
    ProgramFixture& operator=(const ProgramFixture&) = delete;

    void writeConfig(const std::string& text) { writeFile(dir / "orbPush.ini", text); }

    // The four forms, in start-up order.
    void createForms() {
        application = std::make_unique<TApplication>(frontEnd);
        ::createForms(*application);
    }

    // The run, as the timer's first tick starts it; the exit status when it
    // ended the process, nothing when it stopped at an unhandled failure.
    std::optional<int> runOnce() {
        try {
            application->dispatchTimer(MainForm->Timer1);
        } catch (const ProcessExit& exit) {
            return exit.status;
        }
        return std::nullopt;
    }

    // Releases the forms newest first, as the exit does.
    void exitProgram() { application->releaseForms(); }

    std::string fileText(const std::string& name) const { return fileExists(dir / name) ? readFile(dir / name) : ""; }

    // The message parts of the log's lines (the 20-character stamps cut off).
    std::vector<std::string> logMessages(const std::string& name = "run.log") const {
        std::vector<std::string> messages;
        std::string text = fileText(name);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            messages.push_back(text.substr(start, end - start).substr(std::min<size_t>(20, end - start)));
            start = end + 1;
        }
        return messages;
    }

    TempDir dir;
    RecordingFrontEnd frontEnd;
    std::unique_ptr<TApplication> application;

private:
    std::string oldCwd_;
};
