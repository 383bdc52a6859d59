// One run of the orbpush program as a scheduler starts it: the console
// front end (no display), the C locale, in the given folder.
#pragma once

#include "common_child_process.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;
    std::vector<std::string> output;
};

inline RunResult runOrbpush(const std::string& folder, const std::vector<std::string>& options = {}) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("LC_ALL", "C", 1);
    std::vector<std::string> argv{ORBPUSH_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    ChildProcess process(argv, folder);
    RunResult result;
    try {
        for (;;) result.output.push_back(process.readLine(std::chrono::seconds(120)));
    } catch (const std::runtime_error&) {
        // the output ended
    }
    result.status = process.wait(std::chrono::seconds(120));
    return result;
}
