// The on_done command: run through the shell once a run is reported (mail
// sent, record and metrics written), whatever its end, so a check-in
// service or a script hears of every run. It cannot change the run's status.
#pragma once

#include "report/run_log.h"

#include <chrono>
#include <string>

struct OnDoneRun {
    std::string command;
    int exitStatus = 0;
    std::string recordPath;  // absolute, or "" when no record is written
    std::string configPath;  // absolute
    // How long the command may take; zero or less: no bound.
    std::chrono::seconds bound{0};
};

// Runs the command with ORBPUSH_EXIT_STATUS, ORBPUSH_RECORD (only with a
// record) and ORBPUSH_CONFIG in its environment and no password of the
// program's there. Its output goes to the log at level 1, up to a cap (what
// lies beyond is counted in one line); processes it left running when it
// exited are ended, and said, at level 0, as are a failure, a time-out and a
// start that fails.
void runOnDone(const OnDoneRun& run, RunLog& log);
