// A command of the user's, run through /bin/sh -c once a run has ended:
// standard input from /dev/null, standard output and error read line by line
// for the log, an environment of the caller's choosing, and a bound. Past the
// bound, or when a signal interrupts the run meanwhile, the command's whole
// process group is ended (SIGTERM, then SIGKILL) and reaped.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ShellCommandEnd {
    enum class Kind { Exited, Signalled, TimedOut, Interrupted, NotStarted };
    Kind kind = Kind::NotStarted;
    int code = 0;         // the exit status, or the signal
    std::string problem;  // why it did not start
    bool succeeded() const { return kind == Kind::Exited && code == 0; }
};

struct ShellCommandRequest {
    std::string command;
    // Changes to the program's own environment for the command.
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    // Zero or less: no bound.
    std::chrono::milliseconds bound{0};
};

// Runs the command; line hears each line of its output (without the line
// break) on the calling thread. A line longer than 64 KiB is cut.
ShellCommandEnd runShellCommand(const ShellCommandRequest& request, const std::function<void(const std::string&)>& line);
