// The command line: argv in, what the run is asked to do out. Pure, so every
// case can be tested as a table.
#pragma once

#include <string>
#include <vector>

struct RunOptions {
    std::string configFile;  // empty: orbPush.ini in the current directory
    bool dryRun = false;     // ask and decide, change nothing on the server, send no mail
    bool quiet = false;      // the console writes only the summary and critical errors
    bool console = false;    // the console even when a display is set
    bool help = false;
    bool version = false;
};

struct CommandLine {
    RunOptions options;
    std::string error;  // a one-line complaint; empty when the line reads
};

// Reads orbpush's arguments (argv[0] is the program). getopt_long's rules:
// short options may be joined (-nq), "--config=FILE" and "-cFILE" work, and
// "--" ends the options. Any argument that is not an option is an error.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The text --help prints.
std::string usageText();

// The status of a command line that does not read (EX_USAGE).
constexpr int usageErrorStatus = 64;
