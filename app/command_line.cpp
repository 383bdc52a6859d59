/*
 * Turns an argument vector into RunOptions or a one-line error. The arguments are copied into a
 * null-terminated C array, getopt_long reads them one option at a time, and each option sets its
 * field or flag. The first problem found ends the parse and comes back in error, together with the
 * options read so far. An argument left over after the options is also an error.
 */
#include "app/command_line.h"

#include <getopt.h>

#include <memory>

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    // "--console" has no letter in the short option string, so only its long name reaches it; "-C"
    // is reported as an unknown option.
    static const option longOptions[] = {
        {"config", required_argument, nullptr, 'c'}, {"dry-run", no_argument, nullptr, 'n'},
        {"quiet", no_argument, nullptr, 'q'},        {"console", no_argument, nullptr, 'C'},
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long wants mutable C strings and keeps its state in globals:
    // copies, and a fresh start for every call.
    std::vector<std::unique_ptr<char[]>> copies;
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        copies.push_back(std::make_unique<char[]>(argument.size() + 1));
        argument.copy(copies.back().get(), argument.size());
        copies.back()[argument.size()] = '\0';
        argv.push_back(copies.back().get());
    }
    // argc below counts only the arguments, so argv[argc] is this null, as getopt expects.
    argv.push_back(nullptr);
    // With optind at 0, glibc's getopt starts afresh; opterr at 0 keeps it from printing its own
    // messages, since every complaint goes into result.error.
    optind = 0;
    opterr = 0;

    CommandLine result;
    const int argc = static_cast<int>(arguments.size());
    for (;;) {
        // "+": stop at the first argument that is not an option.
        const int option = ::getopt_long(argc, argv.data(), "+:c:nqhV", longOptions, nullptr);
        if (option == -1) break;
        switch (option) {
            case 'c':
                result.options.configFile = optarg;
                // "--config=" gives an empty optarg, which would otherwise quietly mean
                // orbPush.ini.
                if (result.options.configFile.empty()) {
                    result.error = "option '--config' needs a file";
                    return result;
                }
                break;
            case 'n': result.options.dryRun = true; break;
            case 'q': result.options.quiet = true; break;
            case 'C': result.options.console = true; break;
            case 'h': result.options.help = true; break;
            case 'V': result.options.version = true; break;
            case ':':
                // The option is the argument just consumed: for {"orbpush", "-c"} optind is 2,
                // giving "option '-c' needs an argument".
                result.error = "option '" + std::string(argv[optind - 1]) + "' needs an argument";
                return result;
            default: {
                // An unknown short option sets optopt; when optopt is 0, the argument is quoted as
                // written.
                const std::string given = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                      : std::string(argv[optind - 1]);
                result.error = "unknown option '" + given + "'";
                return result;
            }
        }
    }
    // Parsing stopped at the first argument that is not an option, so optind points at it:
    // {"orbpush", "-n", "x"} gives "unexpected argument 'x'".
    if (optind < argc) {
        result.error = "unexpected argument '" + arguments[static_cast<size_t>(optind)] + "'";
        return result;
    }
    return result;
}

std::string usageText() {
    return "Usage: orbpush [OPTION]...\n"
           "Mirror one local folder onto one folder of an FTP server, as the\n"
           "configuration says, then log, list the recent files and mail a report.\n"
           "\n"
           "  -c, --config FILE  read FILE instead of orbPush.ini in the current directory\n"
           "  -n, --dry-run      ask the server and decide, but change nothing on it and\n"
           "                     send no mail; every action it would take is logged\n"
           "  -q, --quiet        write only the summary and critical errors\n"
           "      --console      stay on the console even when a display is set\n"
           "  -h, --help         show this help and end\n"
           "  -V, --version      show the version and end\n"
           "\n"
           "Exit status: 0 done, 1 no run or stopped early, 2 done with critical errors,\n"
           "3 another run with this configuration was in progress, 64 a command line\n"
           "that does not read, 128+N interrupted by signal N.\n";
}
