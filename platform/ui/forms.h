// Forms and the application, as plain classes. A front end (console or
// desktop window, or a test's recorder) shows them; nothing here knows which.
#pragma once

#include "platform/ui/run_figures.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TApplication;

// Thrown to end the process from inside an event (the normal process exit):
// it unwinds to the application, which releases the forms newest first.
struct ProcessExit {
    int status = 0;
};

// What a front end does for the application. Every call comes from the
// thread that runs the loop (the run's own thread): a worker thread never
// calls a front end, the progress view or the log, but hands what it has to
// say to the run's thread, which passes it on. A desktop window's widgets
// allow no other thread.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // A line appended to the progress view (it may hold line feeds).
    virtual void progressLine(const std::string& text) = 0;
    // The run's figures changed; a front end redraws its status now and then.
    virtual void figuresChanged(const RunFigures& /*figures*/) {}
    // A line of the report (the summary and critical errors), also written
    // to the log; a quiet console shows only these.
    virtual void reportLine(const std::string& /*text*/) {}
    // A critical line of the report: a report line that says something failed.
    virtual void criticalLine(const std::string& text) { reportLine(text); }
    // A warning about the configuration: the run goes on.
    virtual void warning(const std::string& text) { progressLine(text); }
    // A modal message box with one OK button and no icon.
    virtual void messageBox(const std::string& text, const std::string& caption) = 0;
    // The standard error box for a failure that nothing handled.
    virtual void errorBox(const std::string& message, const std::string& title) = 0;
    // Whether the process waits for a person after an unhandled failure or
    // when no run can start (the window does; the console cannot).
    virtual bool waitsForUser() const = 0;
    // Runs the message loop until the main window closes; returns the exit status.
    virtual int runLoop(TApplication& application) = 0;
    // The run started inside an event and ends with it: close requests wait.
    virtual void runStarted() {}
};

// A timer whose tick handler runs Interval milliseconds after it was enabled.
class TTimer {
public:
    using Clock = std::chrono::steady_clock;
    explicit TTimer(int intervalMs = 1000);

    int Interval() const { return interval_; }
    bool Enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    Clock::time_point due() const { return armedAt_ + std::chrono::milliseconds(interval_); }

    std::function<void()> OnTimer;

private:
    int interval_;
    bool enabled_ = true;
    Clock::time_point armedAt_;
};

// The progress view: lines go to the front end as they are appended.
// Nothing reads them back, so the view keeps no copy of its own. It also
// keeps the run's figures for the status line.
class TMemo {
public:
    void Add(const std::string& text);
    size_t lineCount() const { return count_; }

    void fileFound();
    void fileSettled();
    void uploadDecided(int64_t bytes);
    void bytesUploaded(int64_t bytes);
    const RunFigures& figures() const { return figures_; }

private:
    void figuresChanged();

    size_t count_ = 0;
    RunFigures figures_;
};

struct TButton {
    std::string Caption;
    bool Enabled = true;
};

class TForm {
public:
    explicit TForm(std::string caption) : Caption(std::move(caption)) {}
    virtual ~TForm() = default;
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;

    // Create and destroy events: after construction, before destruction.
    virtual void FormCreate() {}
    virtual void FormDestroy() {}
    // The main window closes (the user closed it).
    virtual void FormClose() {}

    std::string Caption;
};

class TApplication {
public:
    explicit TApplication(FrontEnd& frontEnd, std::string title = "orbPush");
    ~TApplication();

    // Creates a form: the global reference is set, then the create event runs.
    // The first form created becomes the main form.
    template <class T>
    void CreateForm(T*& reference) {
        CreateForm(reference, [](T&) {});
    }
    // The same, with configure run on the new form before its create event.
    template <class T, class Configure>
    void CreateForm(T*& reference, Configure&& configure) {
        auto form = std::make_unique<T>();
        reference = form.get();
        T** slot = &reference;
        forms_.push_back(Entry{std::move(form), [slot] { *slot = nullptr; }});
        configure(*reference);
        reference->FormCreate();
    }

    TForm* mainForm() const { return forms_.empty() ? nullptr : forms_.front().form.get(); }
    FrontEnd& frontEnd() const { return frontEnd_; }
    const std::string& Title() const { return title_; }

    // Runs the message loop; returns the exit status.
    int Run();

    // Timers the loop drives.
    void addTimer(TTimer* timer);
    void removeTimer(TTimer* timer);
    // The enabled timer due first, or null.
    TTimer* nextTimer() const;
    // Runs a tick handler as the event dispatch does: an unhandled failure
    // shows the standard error box; ProcessExit passes on.
    void dispatchTimer(TTimer& timer);

    // Ends the process: unwinds to Run's caller, which releases the forms.
    [[noreturn]] void Halt(int status);
    // Shows the standard error box for a failure; where nobody waits for the
    // window, the process then ends with status 1.
    void ShowException(const std::string& message);

    // Releases the forms newest first, running their destroy events.
    void releaseForms();

private:
    struct Entry {
        std::unique_ptr<TForm> form;
        std::function<void()> clearReference;
    };
    FrontEnd& frontEnd_;
    std::string title_;
    std::vector<Entry> forms_;
    std::vector<TTimer*> timers_;
};

// The application of the process, set while one exists.
extern TApplication* Application;
