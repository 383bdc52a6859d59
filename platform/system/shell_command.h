// A command of the user's, run through /bin/sh -c once a run has ended:
// standard input from /dev/null, standard output and error read line by line
// for the log, an environment of the caller's choosing, and a bound.
//
// The command runs in a process group of its own. What counts is the shell
// itself: once it has exited, what it wrote until then is read, and whatever
// is left of its group (a child started with "&") is ended, SIGTERM, then
// SIGKILL after a grace; nothing waits for output such children still write.
// Past the bound, or when a signal interrupts the run meanwhile, the whole
// group is ended the same way. Every child of ours in the group, the shell and
// orphans handed to us as their reaper among them, is reaped. A process that
// is to outlive the command leaves the group (setsid).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ShellCommandEnd {
    enum class Kind { Exited, Signalled, TimedOut, Interrupted, NotStarted };
    Kind kind = Kind::NotStarted;
    int code = 0;         // the exit status, or the signal
    std::string problem;  // why it did not start
    // Exited or Signalled: how many processes of its group were still
    // running when the shell had exited (they were ended); -1 when /proc
    // could not tell (the group was ended all the same).
    int leftRunning = 0;
    // Bytes of output beyond the cap, read and dropped.
    uint64_t leftOutBytes = 0;
    bool succeeded() const { return kind == Kind::Exited && code == 0; }
};

struct ShellCommandRequest {
    std::string command;
    // Changes to the program's own environment for the command.
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    // Zero or less: no bound.
    std::chrono::milliseconds bound{0};
    // The cap on the output handed on, whichever is reached first: bytes
    // (each line's break counted) and lines. A line that crosses the byte cap
    // is handed on cut. Both at least 1.
    size_t maxOutputBytes = 64 * 1024;
    size_t maxOutputLines = 1000;
};

// Runs the command; line hears each line of its output (without the line
// break) on the calling thread, up to the request's cap.
ShellCommandEnd runShellCommand(const ShellCommandRequest& request, const std::function<void(const std::string&)>& line);
