// The orbpush program started as a scheduler starts it, in a folder of its
// own, on the console and in the C locale; its standard output and error go
// to files, so nothing blocks on a full pipe, and the test can signal it.
#pragma once

#include "common_child_process.h"
#include "tree_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

// The console front end and the C locale for every run started here.
inline void consoleEnvironment() {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("LC_ALL", "C", 1);
}

class OrbpushProcess {
public:
    explicit OrbpushProcess(const std::string& folder, const std::vector<std::string>& arguments = {})
        : process_((consoleEnvironment(), commandLine(outputs_, arguments)), folder) {}

    pid_t pid() const { return process_.pid(); }
    void signal(int number) { ::kill(process_.pid(), number); }
    // Generous bounds: they only prove that nothing hung.
    int wait(std::chrono::seconds limit = std::chrono::seconds(120)) { return process_.wait(limit); }
    std::vector<std::string> out() const { return splitLines(readFile(outputs_ / "stdout")); }
    std::vector<std::string> err() const { return splitLines(readFile(outputs_ / "stderr")); }

private:
    static std::vector<std::string> commandLine(const TempDir& outputs, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"/bin/sh", "-c", "out=$1 err=$2; shift 2; exec \"$0\" \"$@\" >\"$out\" 2>\"$err\"",
                                      ORBPUSH_BINARY, outputs / "stdout", outputs / "stderr"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    TempDir outputs_;
    ChildProcess process_;
};
