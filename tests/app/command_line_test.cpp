// The command line as a table: each option alone and together, the long and
// short forms, and what does not read.
#include "app/command_line.h"

#include "case_names.h"

#include <gtest/gtest.h>

namespace {

// One row of the table: the arguments, the options they should read as, and the expected error
// text, which is "" when the line reads.
struct LineCase {
    const char* label;
    std::vector<std::string> arguments;  // without the program's name
    // Left default in the failing rows: once an error is expected, only the error text is
    // compared.
    RunOptions options;
    std::string error;
};

// Builds the expected options in RunOptions' order (config file, dry run, quiet, console, help,
// version), so that most rows can leave help and version false.
RunOptions with(std::string config, bool dryRun, bool quiet, bool console, bool help = false, bool version = false) {
    return RunOptions{std::move(config), dryRun, quiet, console, help, version};
}

class CommandLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineTable, ReadsAsDocumented) {
    const LineCase& c = GetParam();
    // parseCommandLine takes the whole argv, program name first, so each row's arguments go after
    // one; {"-c", "site.ini"} becomes {"orbpush", "-c", "site.ini"}.
    std::vector<std::string> argv{"orbpush"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CommandLine line = parseCommandLine(argv);
    EXPECT_EQ(line.error, c.error);
    // A line with an error has no options worth checking.
    if (!c.error.empty()) return;
    EXPECT_EQ(line.options.configFile, c.options.configFile);
    EXPECT_EQ(line.options.dryRun, c.options.dryRun);
    EXPECT_EQ(line.options.quiet, c.options.quiet);
    EXPECT_EQ(line.options.console, c.options.console);
    EXPECT_EQ(line.options.help, c.options.help);
    EXPECT_EQ(line.options.version, c.options.version);
}

// The failing rows cover both a missing argument ("--config" at the end) and an empty one
// ("--config="), each with its own text. "--" ends the options, so a following "-n" is a stray
// argument.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTable,
    ::testing::Values(
        LineCase{"no arguments", {}, with("", false, false, false), ""},
        LineCase{"config long", {"--config", "/etc/orbpush/site.ini"}, with("/etc/orbpush/site.ini", false, false, false), ""},
        LineCase{"config long with equals", {"--config=site.ini"}, with("site.ini", false, false, false), ""},
        LineCase{"config short", {"-c", "site.ini"}, with("site.ini", false, false, false), ""},
        LineCase{"config short joined", {"-csite.ini"}, with("site.ini", false, false, false), ""},
        LineCase{"dry run", {"--dry-run"}, with("", true, false, false), ""},
        LineCase{"quiet", {"-q"}, with("", false, true, false), ""},
        LineCase{"console", {"--console"}, with("", false, false, true), ""},
        LineCase{"short options joined", {"-nq"}, with("", true, true, false), ""},
        LineCase{"all together", {"--console", "-n", "--quiet", "-c", "a.ini"}, with("a.ini", true, true, true), ""},
        LineCase{"help", {"--help"}, with("", false, false, false, true), ""},
        LineCase{"version", {"-V"}, with("", false, false, false, false, true), ""},
        LineCase{"unknown long option", {"--pasive"}, {}, "unknown option '--pasive'"},
        LineCase{"unknown short option", {"-x"}, {}, "unknown option '-x'"},
        LineCase{"stray argument", {"site.ini"}, {}, "unexpected argument 'site.ini'"},
        LineCase{"stray argument after options", {"-n", "now"}, {}, "unexpected argument 'now'"},
        LineCase{"config without its file", {"--config"}, {}, "option '--config' needs an argument"},
        LineCase{"config with an empty file", {"--config="}, {}, "option '--config' needs a file"},
        LineCase{"option after the end of options", {"--", "-n"}, {}, "unexpected argument '-n'"}),
    ByLabel());

TEST(CommandLine, ReadsAfreshEveryTime) {
    // getopt keeps its place in globals: a second reading must start over.
    EXPECT_EQ(parseCommandLine({"orbpush", "-x"}).error, "unknown option '-x'");
    // Had the first call's place carried over, this "-n" would be passed over and dryRun would
    // stay false.
    EXPECT_TRUE(parseCommandLine({"orbpush", "-n"}).options.dryRun);
}

}  // namespace
