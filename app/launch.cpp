#include "app/launch.h"

#include "app/Unit1.h"
#include "app/command_line.h"
#include "app/program.h"
#include "platform/system/interruption.h"
#include "platform/system/journal.h"
#include "platform/ui/console_front_end.h"
#include "platform/ui/display_probe.h"

#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The window program beside this one, started in its place with the same
// arguments. Returns only when it cannot be started.
void startWindowProgram(char** argv) {
    std::vector<char> self(PATH_MAX + 1, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), PATH_MAX);
    if (length <= 0) return;
    std::string path(self.data(), static_cast<size_t>(length));
    path = path.substr(0, path.rfind('/') + 1) + "orbpush-gui";
    if (::access(path.c_str(), X_OK) == 0) ::execv(path.c_str(), argv);
}

// A line of the launcher's own on standard error, with its priority where
// that is the journal.
void sayOnStandardError(const std::string& text, JournalPriority priority) {
    const std::string line = isJournalStream(stderr) ? withJournalPriority(text, priority) : text;
    std::fprintf(stderr, "%s\n", line.c_str());
}

int runOnTheConsole(const RunOptions& options) {
    // Unattended, a stop request ends the run early with its summary and mail.
    installInterruptHandlers();
    ConsoleFrontEnd console;
    console.setQuiet(options.quiet);
    // Only a person at a terminal wants a line that redraws itself.
    console.setStatusLine(!options.quiet && ::isatty(STDOUT_FILENO) == 1);
    return runProgram(console);
}

}  // namespace

int launch(int argc, char** argv, WindowMaker makeWindow) {
    std::setlocale(LC_ALL, "");
    // A peer that closes a connection must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const CommandLine line = parseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (!line.error.empty()) {
        sayOnStandardError("orbpush: " + line.error + "\nTry 'orbpush --help'.", JournalPriority::Error);
        return usageErrorStatus;
    }
    if (line.options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (line.options.version) {
        std::printf("orbpush %s\n", ORBPUSH_VERSION);
        return 0;
    }
    TMainForm::Options = line.options;

    const std::string display = displayName();
    if (line.options.console || display.empty()) return runOnTheConsole(line.options);
    // A stale display (an SSH or cron session) would end the window library
    // before anything is done.
    if (!displayReachable()) {
        sayOnStandardError("orbpush: the display " + display + " cannot be opened; the run stays on the console",
                           JournalPriority::Warning);
        return runOnTheConsole(line.options);
    }
    if (makeWindow != nullptr) {
        std::unique_ptr<FrontEnd> window = makeWindow(argc, argv);
        return runProgram(*window);
    }
    startWindowProgram(argv);
    sayOnStandardError("orbpush: the window is not installed (orbpush-gui); the run stays on the console",
                       JournalPriority::Warning);
    return runOnTheConsole(line.options);
}
